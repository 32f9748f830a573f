"""Curve layer stroke throughput against matplotlib.

A random walk of 100 000 segments, stroked 1.5 px wide with round joins and caps, into a
1000x1000 RGBA buffer and into SVG text: the engine's whole request (decoding the path
commands, flattening, device opening, draw, read-back or SVG writing) against a matplotlib
LineCollection of the same walk (Agg to an RGBA buffer, and the SVG back end). Ratios above 1
mean the engine is faster.
"""
from __future__ import annotations

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

from peer_timing import compare, layered_request, unit_square_axes  # noqa: E402

SIZE = 1000
SEGMENTS = 100_000
WIDTH_PX = 1.5


def walk(n: int, seed: int = 0) -> np.ndarray:
    """n + 1 points of a random walk scaled into the unit square."""
    rng = np.random.default_rng(seed)
    xy = np.cumsum(rng.normal(size=(n + 1, 2)), axis=0)
    xy -= xy.min(axis=0)
    xy /= xy.max(axis=0)
    return xy.astype(np.float32)


def request(xy: np.ndarray, fmt: str) -> dict:
    commands = [{"type": "move_to", "x": float(xy[0, 0]), "y": float(xy[0, 1])}]
    commands += [{"type": "line_to", "x": float(x), "y": float(y)} for x, y in xy[1:]]
    params = {
        "commands": commands,
        "subdivisions": 1,
        "stroke_width": {"size_mode": "UniformSize", "size_params": WIDTH_PX},
        "stroke_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]},
    }
    return layered_request("CurveLayer", params, SIZE, fmt)


def figure(xy: np.ndarray):
    fig, ax = unit_square_axes(SIZE)
    # One polyline, as the curve layer strokes it: points are 1/72 in, the figure 100 dpi.
    ax.add_collection(LineCollection([xy], linewidths=WIDTH_PX * 72 / 100, colors="#1f77b4",
                                     joinstyle="round", capstyle="round"))
    return fig


def main() -> None:
    xy = walk(SEGMENTS)
    compare(lambda fmt: request(xy, fmt), lambda: figure(xy), SIZE,
            ("100k-segment walk", "100k-segment walk"), ("above 1", "above 1"))


if __name__ == "__main__":
    main()
