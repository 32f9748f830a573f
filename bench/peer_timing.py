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


def best_of(fn: Callable[[], None], repeats: int = REPEATS) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


async def render(kwargs: dict) -> bytes:
    return await _internal.render_py(**kwargs)


def engine(kwargs: dict) -> tuple[float, int]:
    """Best time of the whole request and the length of its output without the status byte."""
    size = 0

    def once() -> None:
        nonlocal size
        out = asyncio.run(render(kwargs))
        size = len(out) - 1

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
