"""Resident memory across identical requests: 200 renders of 1 M points to a 1000x1000 raster,
RSS after the tenth against RSS after the last (goal: at most 20 MiB more), and the same for
400 empty requests."""
from __future__ import annotations

import asyncio
import gc
import sys

import numpy as np

from orvel_deded import _internal


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def point_request(n: int) -> dict:
    rng = np.random.default_rng(1)
    layer = {"position_x": {"dtype": "Float32", "values": rng.random(n, dtype=np.float32)},
             "position_y": {"dtype": "Float32", "values": rng.random(n, dtype=np.float32)},
             "point_radius": {"size_mode": "UniformSize", "size_params": 1}}
    return {"width": 1000, "height": 1000, "plot_type": "LayeredPlot",
            "plot_params": {"layers": [{"layer_type": "PointLayer", "layer_params": layer}]}}


async def measure(kwargs: dict, repeats: int, mark: int) -> tuple[float, float]:
    at_mark = 0.0
    for i in range(repeats):
        await _internal.render_py(**kwargs)
        import ctypes; ctypes.CDLL("libc.so.6").malloc_trim(0)
        if i + 1 == mark:
            gc.collect()
            at_mark = rss_mib()
    gc.collect()
    return at_mark, rss_mib()


if __name__ == "__main__":
    points = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    tenth, last = asyncio.run(measure(point_request(points), repeats, 10))
    print(f"{repeats} identical {points}-point requests: RSS after the 10th {tenth:.0f} MiB, after "
          f"the last {last:.0f} MiB, growth {last - tenth:+.1f} MiB (goal <= +20 MiB)")
    empty = {"width": 400, "height": 300, "plot_type": "LayeredPlot", "plot_params": {"layers": []}}
    tenth, last = asyncio.run(measure(empty, 400, 10))
    print(f"400 empty requests: RSS after the 10th {tenth:.0f} MiB, after the last {last:.0f} MiB, "
          f"growth {last - tenth:+.1f} MiB")
