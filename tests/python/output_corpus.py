"""A corpus of requests whose outputs are kept byte for byte in golden/output_corpus/.

The requests cover every store-free layer type, vector output with and without the document,
compressed and plain, and margins; raster cases cover the point, line and rect layers. Raster
goldens were rendered on this project's software Vulkan driver: another driver (or another
driver version) may round differently, so they hold for the machines the project runs on.

Regenerate after an intended output change with
    PYTHONPATH=../../python python3 output_corpus.py --write
"""
from __future__ import annotations

import asyncio
import base64
import gzip
import json
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent / "golden" / "output_corpus"


def _decode(v):
    if isinstance(v, dict):
        if "__nd__" in v:
            data = base64.b64decode(v["b64"])
            return np.frombuffer(data, dtype=np.dtype(v["__nd__"])).reshape(v["shape"]).copy()
        if "__bytes__" in v:
            return base64.b64decode(v["__bytes__"])
        if "__float__" in v:
            return float(v["__float__"])
        return {k: _decode(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_decode(x) for x in v]
    return v


def cases() -> list[dict]:
    return json.loads((HERE / "requests.json").read_text())


def kwargs_of(case: dict) -> dict:
    return _decode(case["kwargs"])


def golden_path(case: dict) -> Path:
    k = case["kwargs"]
    if k.get("format") != "Vector":
        return HERE / f"{case['name']}.rgba.gz"
    if k.get("svg_compression_enabled"):
        return HERE / f"{case['name']}.lz"
    return HERE / f"{case['name']}.svg"


def read_golden(case: dict) -> bytes:
    path = golden_path(case)
    data = path.read_bytes()
    return gzip.decompress(data) if path.suffix == ".gz" else data


async def render(case: dict) -> bytes:
    """The payload of the case's response; the status byte must be 0."""
    from orvel_deded import _internal

    out = await _internal.render_py(**kwargs_of(case))
    assert out[-1] == 0, bytes(out[:-1])[:200]
    return bytes(out[:-1])


def write_all() -> None:
    for case in cases():
        payload = asyncio.run(render(case))
        path = golden_path(case)
        if path.suffix == ".gz":
            payload = gzip.compress(payload, mtime=0)
        path.write_bytes(payload)


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    write_all()
