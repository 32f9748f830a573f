"""Peak memory of 10 M inline points drawn to a 1000x1000 raster by "PointLayer".

Each figure comes from a child process that imports the same modules: one makes the x and y
columns (float32, 76 MiB together) and renders them, the other renders an empty 1000x1000
request (the fixed cost of a request). The goal: the engine child's peak above the empty
child's peak at most 3 times the columns' bytes (the columns themselves included).

The software driver's binning memory while it draws depends on how fast its threads drain it,
so the points child runs several times and every run is printed with the worst. The growth of
the request alone (peak above the level before the request, against the empty child's) is
printed beside it: the caller's arrays are made before the request and are not the engine's."""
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
RUNS = 3
GOAL = 3.0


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
    empty = child("--empty")
    empty_growth = empty["peak"] - empty["before"]
    ratios = []
    for run in range(RUNS):
        points = child("--points")
        above = points["peak"] - empty["peak"]
        request_only = points["peak"] - points["before"] - empty_growth
        ratios.append(above / columns)
        print(f"10M inline points to a {SIZE}x{SIZE} raster, run {run + 1}: peak "
              f"{points['peak']:.0f} MiB, empty request {empty['peak']:.0f} MiB; above the empty "
              f"request {above:.0f} MiB = {above / columns:.2f}x the {columns:.0f} MiB of columns "
              f"(goal <= {GOAL:g}); the request alone {request_only:.0f} MiB = "
              f"{request_only / columns:.2f}x (columns made before the request: "
              f"{points['before']:.0f} MiB)", flush=True)
    worst = max(ratios)
    print(f"worst of {RUNS} runs: {worst:.2f}x the columns above the empty request, goal <= "
          f"{GOAL:g}: {'met' if worst <= GOAL else 'NOT met'}")


if __name__ == "__main__":
    if sys.argv[1:2] in (["--points"], ["--empty"]):
        child_main(sys.argv[1])
    else:
        main()
