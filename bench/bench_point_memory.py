"""Peak memory of 10 M inline points drawn to a 1000x1000 raster by "PointLayer".

Each figure comes from a child process that imports the same modules: one makes the x and y
columns (float32, 76 MiB together) and renders them, the other renders an empty 1000x1000
request (the fixed cost of a request). The goal: the engine child's peak above the empty
child's peak at most 3 times the columns' bytes (the columns themselves included)."""
from __future__ import annotations

import asyncio
import json
import resource
import subprocess
import sys

import numpy as np

from orvel_deded import _internal

N = 10_000_000
SIZE = 1000


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def request(layers: list) -> dict:
    return {"width": SIZE, "height": SIZE, "plot_type": "LayeredPlot",
            "plot_params": {"layers": layers}}


async def render(kwargs: dict) -> int:
    out = await _internal.render_py(**kwargs)
    assert len(out) == SIZE * SIZE * 4 + 1 and out[-1] == 0
    return len(out)


def child_main(mode: str) -> None:
    layers = []
    if mode == "--points":
        rng = np.random.default_rng(0)
        x = rng.random(N, dtype=np.float32)
        y = rng.random(N, dtype=np.float32)
        layers = [{"layer_type": "PointLayer", "layer_params": {
            "position_x": {"dtype": "Float32", "values": x},
            "position_y": {"dtype": "Float32", "values": y},
            "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
            "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}}]
    before = peak_mib()
    asyncio.run(render(request(layers)))
    print(json.dumps({"before": before, "peak": peak_mib()}))


def child(mode: str) -> dict:
    out = subprocess.run([sys.executable, __file__, mode], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    columns = N * 8 / 2**20
    points = child("--points")
    empty = child("--empty")
    above = points["peak"] - empty["peak"]
    print(f"10M inline points to a {SIZE}x{SIZE} raster: peak {points['peak']:.0f} MiB, empty "
          f"request {empty['peak']:.0f} MiB; above the empty request {above:.0f} MiB = "
          f"{above / columns:.2f}x the {columns:.0f} MiB of columns (goal <= 3); after making "
          f"the columns, before the request: {points['before']:.0f} MiB")


if __name__ == "__main__":
    if sys.argv[1:2] in (["--points"], ["--empty"]):
        child_main(sys.argv[1])
    else:
        main()
