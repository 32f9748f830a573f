"""Renders the example plots into a folder: a PNG and an SVG for each."""
from __future__ import annotations

import asyncio
import sys
from pathlib import Path

from PIL import Image

from orvel_deded import _internal


def plot(width: int, height: int, *layers: tuple[str, dict], **kwargs) -> dict:
    return {
        "width": width,
        "height": height,
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]},
        **kwargs,
    }


def examples() -> dict[str, dict]:
    """Keyword arguments of each example request (without `format`)."""
    return {"empty": plot(400, 300)}


async def render_all(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for name, kwargs in examples().items():
        raster = await _internal.render_py(**kwargs)
        width, height = kwargs["width"], kwargs["height"]
        Image.frombytes("RGBA", (width, height), raster[:-1]).save(out / f"{name}.png")
        vector = await _internal.render_py(format="Vector", **kwargs)
        (out / f"{name}.svg").write_bytes(vector[:-1])
        print(f"demo: wrote {out / name}.png and .svg (status {raster[-1]})")


if __name__ == "__main__":
    asyncio.run(render_all(Path(sys.argv[1] if len(sys.argv) > 1 else "out")))
