"""Timing the shape benchmarks share: best-of runs, the engine's whole request, and a
matplotlib figure drawn to an RGBA buffer and to SVG text.
"""
from __future__ import annotations

import asyncio
import io
import time
from typing import Callable

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from orvel_deded import _internal  # noqa: E402

REPEATS = 3


def layered_request(layer_type: str, params: dict, size: int, fmt: str) -> dict:
    """A square request of one layer, stretched over the whole plot."""
    return {
        "width": size,
        "height": size,
        "format": fmt,
        "aspect_ratio_mode": "Ignore",
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": layer_type, "layer_params": params}]},
    }


def unit_square_axes(size: int) -> tuple["plt.Figure", "plt.Axes"]:
    """A figure of `size` pixels at 100 dpi whose bare axes span the unit square."""
    fig = plt.figure(figsize=(size / 100, size / 100), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    return fig, ax


def best_of(fn: Callable[[], None], repeats: int = REPEATS) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


async def render(kwargs: dict) -> int:
    """The length of the request's output. The output itself stays inside: on Python 3.11,
    asyncio.run formats its main task, result and all, when it restores the SIGINT handler,
    which for megabytes of output costs more than some requests."""
    return len(await _internal.render_py(**kwargs))


def engine(kwargs: dict) -> tuple[float, int]:
    """Best time of the whole request and the length of its output without the status byte."""
    size = 0

    def once() -> None:
        nonlocal size
        size = asyncio.run(render(kwargs)) - 1

    return best_of(once), size


def matplotlib_raster(figure: Callable[[], "plt.Figure"], size: int) -> float:
    def once() -> None:
        fig = figure()
        fig.canvas.draw()
        assert len(bytes(fig.canvas.buffer_rgba())) == size * size * 4
        plt.close(fig)

    return best_of(once)


def matplotlib_svg(figure: Callable[[], "plt.Figure"]) -> tuple[float, int]:
    size = 0

    def once() -> None:
        nonlocal size
        fig = figure()
        buf = io.BytesIO()
        fig.savefig(buf, format="svg")
        size = len(buf.getvalue())
        plt.close(fig)

    return best_of(once), size


def compare(request: Callable[[str], dict], figure: Callable[[], "plt.Figure"], size: int,
            labels: tuple[str, str], goals: tuple[str, str]) -> None:
    """Prints the engine against matplotlib, raster then SVG; `labels` and `goals` in that order."""
    ours, _ = engine(request("Raster"))
    mpl = matplotlib_raster(figure, size)
    print(
        f"{labels[0]}, {size}x{size} RGBA: engine {ours * 1e3:.0f} ms, "
        f"matplotlib Agg {mpl * 1e3:.0f} ms; speed-up over matplotlib {mpl / ours:.2f}x "
        f"(goal: {goals[0]})",
        flush=True,
    )
    ours, ours_bytes = engine(request("Vector"))
    mpl, mpl_bytes = matplotlib_svg(figure)
    print(
        f"{labels[1]} to SVG: engine {ours * 1e3:.0f} ms {ours_bytes / 1e6:.1f} MB, "
        f"matplotlib {mpl * 1e3:.0f} ms {mpl_bytes / 1e6:.1f} MB; speed-up over matplotlib "
        f"{mpl / ours:.2f}x (goal: {goals[1]}), bytes {ours_bytes / mpl_bytes:.2f}",
        flush=True,
    )
