"""The 3D point layer against the 2D point layer: 1 M points into a 1000x1000 RGBA buffer,
one colour, radius 1, the whole raster request each (device opening, upload, draw, read-back).
Both draw one instanced quad per point, so the ratio shows what the three columns and the
perspective cost. Goal (not asserted): the 3D layer within 1.5x of the 2D one.
"""
from __future__ import annotations

import asyncio
import time

import numpy as np

from orvel_deded import _internal

SIZE = 1000
N = 1_000_000
REPEATS = 3
BLUE = {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}


def best_of(fn, repeats: int = REPEATS) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def request(layer_type: str, params: dict) -> dict:
    return {
        "width": SIZE,
        "height": SIZE,
        "aspect_ratio_mode": "Ignore",
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": layer_type, "layer_params": params}]},
    }


async def render(kwargs: dict) -> bytes:
    return await _internal.render_py(**kwargs)


def seconds(kwargs: dict) -> float:
    def once() -> None:
        out = asyncio.run(render(kwargs))
        assert len(out) == SIZE * SIZE * 4 + 1

    return best_of(once)


def main() -> None:
    rng = np.random.default_rng(0)
    x = rng.random(N, dtype=np.float32)
    y = rng.random(N, dtype=np.float32)
    # In front of the camera, inside the 45-degree view at depth 4 to 6.
    z = rng.uniform(-6.0, -4.0, N).astype(np.float32)
    col = lambda v: {"dtype": "Float32", "values": v}  # noqa: E731
    flat = seconds(request("PointLayer", {
        "position_x": col(x), "position_y": col(y), "fill_color": BLUE,
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
        "point_shape_mode": "Square",
    }))
    deep = seconds(request("Point3dLayer", {
        "position_x": col(x * 2 - 1), "position_y": col(y * 2 - 1), "position_z": col(z),
        "fill_color": BLUE, "point_radius": 1.0, "point_shape_mode": "Square",
    }))
    print(
        f"1M points, {SIZE}x{SIZE} RGBA: Point3dLayer {deep * 1e3:.0f} ms, "
        f"PointLayer {flat * 1e3:.0f} ms; ratio 3D/2D {deep / flat:.2f} (goal <= 1.5)",
        flush=True,
    )


if __name__ == "__main__":
    main()
