"""Renders the example plots into a folder: a PNG and an SVG for each."""
from __future__ import annotations

import asyncio
import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

import orvel_deded.zarr as zarr_host
from orvel_deded import _internal

import demo_plots
from demo_plots import column, plot


def examples() -> dict[str, dict]:
    """Keyword arguments of each example request (without `format`)."""
    rng = np.random.default_rng(7)
    n = 5000
    x = rng.normal(size=n).astype(np.float32)
    y = (0.6 * x + rng.normal(scale=0.6, size=n)).astype(np.float32)
    codes = (x > 0).astype(np.int32) + 2 * (y > 0).astype(np.int32)
    # The view shows data from 0 to 1 on both axes.
    x = (0.5 + x / 8).astype(np.float32)
    y = (0.5 + y / 8).astype(np.float32)
    scatter = ("PointLayer", {
        "layer_id": "cells",
        "position_x": column(x), "position_y": column(y),
        "point_radius": {"size_mode": "UniformSize", "size_params": 2.5},
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": column(codes, "Int32"), "colormap": "Category10"}},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.6},
    })
    t = np.linspace(0, 4 * np.pi, 200, dtype=np.float32)
    wave = ("LineLayer", {
        "layer_id": "wave",
        "source_position_x": column(t[:-1] / t[-1]), "source_position_y": column(0.5 + 0.3 * np.sin(t[:-1])),
        "target_position_x": column(t[1:] / t[-1]), "target_position_y": column(0.5 + 0.3 * np.sin(t[1:])),
        "stroke_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]},
        "stroke_width": {"size_mode": "UniformSize", "size_params": 3.0},
    })
    bars = ("RectLayer", {
        "layer_id": "bars",
        "position_x0": column([0.05 + 0.1 * i for i in range(9)]),
        "position_x1": column([0.12 + 0.1 * i for i in range(9)]),
        "position_y0": column([0.0] * 9),
        "position_y1": column([0.1 + 0.08 * i for i in range(9)]),
        "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 127, 14]},
    })
    label = ("TextLayer", {
        "layer_id": "title", "text_vec": ["orvel_deded"],
        "position_x": column([0.5]), "position_y": column([0.92]),
        "text_size": 20.0, "text_align_mode": "Middle",
    })
    image = ("BitmapLayer", {
        "layer_id": "image", "shape": [2, 32, 32], "dimension_order": "CYX",
        # One data unit a pixel: scale the 32 x 32 image into the unit square.
        "model_matrix": [1 / 32, 0, 0, 0, 0, 1 / 32, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
        "channel_settings": [{"window": [0, 31], "color": [1, 0, 0]},
                             {"window": [0, 31], "color": [0, 1, 0]}],
        "data": column([float(i % 32) for i in range(1024)] + [float(i // 32) for i in range(1024)]),
    })
    return {
        "empty": plot(400, 300),
        "scatter": plot(400, 400, scatter, margin_left=10, margin_right=10, margin_top=10,
                        margin_bottom=10),
        "shapes": plot(400, 300, bars, wave, label, aspect_ratio_mode="Ignore"),
        "image": plot(256, 256, image),
    }


async def render_all(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        # The Zarr-backed example reads a pyramid written here through a registered store.
        zarr_host.register_store("demo", Path(tmp) / "pyramid.zarr")
        try:
            more = demo_plots.examples(np.random.default_rng(11), Path(tmp) / "pyramid.zarr",
                                       "demo")
            await render_examples(out, {**examples(), **more})
        finally:
            zarr_host.unregister_store("demo")


async def render_examples(out: Path, requests: dict[str, dict]) -> None:
    for name, kwargs in requests.items():
        raster = await _internal.render_py(**kwargs)
        width, height = kwargs["width"], kwargs["height"]
        Image.frombytes("RGBA", (width, height), raster[:-1]).save(out / f"{name}.png")
        vector = await _internal.render_py(format="Vector", **kwargs)
        (out / f"{name}.svg").write_bytes(vector[:-1])
        print(f"demo: wrote {out / name}.png and .svg (status {raster[-1]})")


if __name__ == "__main__":
    asyncio.run(render_all(Path(sys.argv[1] if len(sys.argv) > 1 else "out")))
