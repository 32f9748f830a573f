"""The whole cost of an empty 400x300 raster request (device opening included) against an
empty 400x300 matplotlib Agg figure rendered to an RGBA buffer."""
from __future__ import annotations

import asyncio
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from orvel_deded import _internal  # noqa: E402

REPEATS = 20
KWARGS = {"width": 400, "height": 300, "plot_type": "LayeredPlot", "plot_params": {"layers": []}}


async def engine_seconds() -> float:
    await _internal.render_py(**KWARGS)  # warm-up: first use makes the runtime
    start = time.perf_counter()
    for _ in range(REPEATS):
        out = await _internal.render_py(**KWARGS)
    assert len(out) == 400 * 300 * 4 + 1
    return (time.perf_counter() - start) / REPEATS


def matplotlib_seconds() -> float:
    def once() -> None:
        fig = plt.figure(figsize=(4, 3), dpi=100)
        fig.canvas.draw()
        rgba = fig.canvas.buffer_rgba()
        assert len(bytes(rgba)) == 400 * 300 * 4
        plt.close(fig)

    once()
    start = time.perf_counter()
    for _ in range(REPEATS):
        once()
    return (time.perf_counter() - start) / REPEATS


if __name__ == "__main__":
    ours = asyncio.run(engine_seconds())
    peer = matplotlib_seconds()
    print(f"empty 400x300 raster: engine {ours * 1e3:.2f} ms, matplotlib Agg {peer * 1e3:.2f} ms, "
          f"ratio engine/matplotlib {ours / peer:.2f}")
