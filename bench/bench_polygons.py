"""Polygon layer throughput against matplotlib.

10 000 random 16-gons (every other one concave), filled and stroked 1 px wide, into a
1000x1000 RGBA buffer and into SVG text: the engine's whole request (decoding, ear clipping,
device opening, draw, read-back or SVG writing) against a matplotlib PolyCollection of the same
polygons (Agg to an RGBA buffer; the SVG back end, time and bytes). Ratios above 1 mean the
engine is faster.
"""
from __future__ import annotations

import matplotlib

matplotlib.use("Agg")
import numpy as np  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402

from peer_timing import compare, layered_request, unit_square_axes  # noqa: E402

SIZE = 1000
POLYGONS = 10_000
CORNERS = 16


def polygons(n: int, seed: int = 0) -> np.ndarray:
    """n rings of CORNERS points in the unit square, shape (n, CORNERS, 2)."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0.02, 0.98, size=(n, 1, 2))
    radius = rng.uniform(0.004, 0.015, size=(n, 1))
    angles = np.linspace(0.0, 2.0 * np.pi, CORNERS, endpoint=False)[None, :]
    # Every other polygon is a star: its inner corners make it concave.
    dents = np.where(np.arange(CORNERS) % 2 == 1, 0.5, 1.0)[None, :]
    scale = np.where((np.arange(n) % 2 == 0)[:, None], dents, 1.0) * radius
    offsets = np.stack([np.cos(angles) * scale, np.sin(angles) * scale], axis=-1)
    return (centres + offsets).astype(np.float32)


def request(rings: np.ndarray, fmt: str) -> dict:
    n = rings.shape[0]
    params = {
        "polygons": {"dtype": "Float32", "values": rings.reshape(-1)},
        "polygon_offsets": {"dtype": "Uint32",
                            "values": (np.arange(n + 1) * CORNERS).astype(np.uint32)},
        "filled": True,
        "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]},
        "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 0]},
        "stroke_width": {"size_mode": "UniformSize", "size_params": 1.0},
    }
    return layered_request("PolygonLayer", params, SIZE, fmt)


def figure(rings: np.ndarray):
    fig, ax = unit_square_axes(SIZE)
    ax.add_collection(PolyCollection(rings, facecolors="#1f77b4", edgecolors="black",
                                     linewidths=72 / 100))
    return fig


def main() -> None:
    rings = polygons(POLYGONS)
    compare(lambda fmt: request(rings, fmt), lambda: figure(rings), SIZE,
            ("10k 16-gons filled and stroked", "10k 16-gons"), ("5x; at least above 1", "at least 1"))


if __name__ == "__main__":
    main()
