"""A corpus of requests whose outputs are kept byte for byte in golden/output_corpus/.

The requests cover every store-free layer type, vector output with and without the document,
compressed and plain, and margins; raster cases cover the point, line and rect layers, polygons,
curves, axes and legends. A case naming a "store" reads a store this module writes at test time
with fixed data (an OME-Zarr pyramid, a label pyramid or an AnnData dot-plot source) and
registers under the store name its request uses. Raster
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
import tempfile
import warnings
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


def _write_pyramid(root: Path, levels: list, chunks: tuple) -> None:
    """Level arrays "0", "1", ... of a CYX multiscale image, each level halving x and y."""
    import zarr

    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    for i, data in enumerate(levels):
        arr = group.create_array(str(i), shape=data.shape, dtype=data.dtype, chunks=chunks,
                                 fill_value=0)
        arr[...] = data
    axes = [{"name": "c", "type": "channel"},
            {"name": "y", "type": "space", "unit": "micrometer"},
            {"name": "x", "type": "space", "unit": "micrometer"}]
    datasets = [{"path": str(i), "coordinateTransformations": [
        {"type": "scale", "scale": [1.0, 2.0**i, 2.0**i]}]} for i in range(len(levels))]
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}


def _image_pyramid(root: Path) -> None:
    """Two uint16 channels of 256x256 in 32x32 chunks, three levels: smooth with some noise."""
    rng = np.random.default_rng(30)
    y, x = np.mgrid[0:256, 0:256].astype(np.float32)
    level0 = np.stack([500 + 400 * np.sin(x / 23) * np.cos(y / 31),
                       500 + 400 * np.cos((x + y) / 41)])
    level0 = (level0 + rng.integers(0, 50, size=level0.shape)).astype(np.uint16)
    _write_pyramid(root, [level0[:, :: 2**i, :: 2**i].copy() for i in range(3)], (1, 32, 32))


def _label_pyramid(root: Path) -> None:
    """uint32 labels of 128x128 in 32x32 chunks, two levels: rectangles across chunk edges."""
    labels = np.zeros((1, 128, 128), np.uint32)
    labels[0, 10:50, 20:70] = 3
    labels[0, 60:120, 5:40] = 7
    labels[0, 70:100, 60:125] = 9
    _write_pyramid(root, [labels, labels[:, ::2, ::2].copy()], (1, 32, 32))


def _adata(root: Path) -> None:
    """The AnnData store of the dot-plot tests: four genes, three groups, CSR X."""
    from adata_fixtures import make_adata, write_adata

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        write_adata(root, make_adata("csr"))


STORE_WRITERS = {"image_pyramid": _image_pyramid, "label_pyramid": _label_pyramid,
                 "adata": _adata}


async def render(case: dict) -> bytes:
    """The payload of the case's response; the status byte must be 0."""
    from orvel_deded import _internal
    from orvel_deded import zarr as host

    store = case.get("store")
    if store is None:
        out = await _internal.render_py(**kwargs_of(case))
    else:
        (name,) = kwargs_of(case)["stores"]
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp) / f"{store}.zarr"
            STORE_WRITERS[store](root)
            host.register_store(name, root)
            try:
                out = await _internal.render_py(**kwargs_of(case))
            finally:
                host.unregister_store(name)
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
