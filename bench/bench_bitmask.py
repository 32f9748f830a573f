"""Bitmask layer throughput against the usual Python peers.

A 2048x2048 label mask of about 10 000 objects, filled through a categorical palette, alone and
with a second channel that outlines the same objects:
(a) into a 1000x1000 RGBA buffer: the engine's whole raster request against matplotlib Agg
    (imshow through a ListedColormap, drawn to an RGBA buffer) and a numpy palette[labels]
    lookup at the mask's own size (the physical bound: one gather per texel);
(b) to SVG text: the engine's vector request against matplotlib's SVG output, time and bytes.
    The outlined case prints the render scale of its embedded PNG.
"""
from __future__ import annotations

import asyncio
import base64
import io
import re
import struct
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402

from orvel_deded import _internal  # noqa: E402

SIZE = 1000
MASK = 2048
CELLS = 100  # CELLS x CELLS objects, one disc per cell
REPEATS = 3
TABLEAU10 = np.array([
    [31, 119, 180], [255, 127, 14], [44, 160, 44], [214, 39, 40], [148, 103, 189],
    [140, 86, 75], [227, 119, 194], [127, 127, 127], [188, 189, 34], [23, 190, 207],
], dtype=np.uint8)


def labels(seed: int = 0) -> np.ndarray:
    """Discs of random radius, one per cell of a CELLS x CELLS grid; 0 between them."""
    rng = np.random.default_rng(seed)
    cell = MASK / CELLS
    radius = rng.uniform(0.25, 0.5, CELLS * CELLS) * cell
    y, x = np.mgrid[0:MASK, 0:MASK]
    cx = np.minimum((x / cell).astype(np.int32), CELLS - 1)
    cy = np.minimum((y / cell).astype(np.int32), CELLS - 1)
    index = cy * CELLS + cx
    dx = x - (cx + 0.5) * cell
    dy = y - (cy + 0.5) * cell
    inside = dx * dx + dy * dy < radius[index] ** 2
    return np.where(inside, index + 1, 0).astype(np.uint32)


def best_of(fn, repeats: int = REPEATS) -> float:
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def request(mask: np.ndarray, fmt: str, outlined: bool) -> dict:
    objects = CELLS * CELLS
    codes = (np.arange(objects) % 10).astype(np.uint8)
    channels = [{
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": {"dtype": "Uint8", "values": codes},
                                        "colormap": "Tableau10"}},
    }]
    planes = [mask]
    if outlined:
        channels.append({"filled": False, "stroked": True,
                         "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 0]},
                         "stroke_width": {"size_mode": "UniformSize", "size_params": 1.0}})
        planes.append(mask)
    data = np.stack(planes).ravel()
    params = {
        "shape": [len(planes), MASK, MASK],
        "channel_settings": channels,
        "data": {"dtype": "Uint32", "values": data},
        # The mask fills the data square [0, 1]^2.
        "model_matrix": [1 / MASK, 0, 0, 0, 0, 1 / MASK, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
    }
    return {
        "width": SIZE,
        "height": SIZE,
        "format": fmt,
        "aspect_ratio_mode": "Ignore",
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": "BitmaskLayer", "layer_params": params}]},
    }


async def render(kwargs: dict) -> bytes:
    return await _internal.render_py(**kwargs)


def engine(kwargs: dict) -> tuple[float, bytes]:
    out = b""

    def once() -> None:
        nonlocal out
        out = asyncio.run(render(kwargs))[:-1]

    return best_of(once), out


def png_width(svg: bytes) -> int:
    encoded = re.search(rb'href="data:image/png;base64,([^"]+)"', svg).group(1)
    head = base64.b64decode(encoded[:32])
    return struct.unpack(">I", head[16:20])[0]


def matplotlib_figure(mask: np.ndarray):
    colours = np.zeros((CELLS * CELLS + 1, 4))
    colours[1:, :3] = TABLEAU10[np.arange(CELLS * CELLS) % 10] / 255.0
    colours[1:, 3] = 1.0
    fig = plt.figure(figsize=(SIZE / 100, SIZE / 100), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.imshow(mask, cmap=ListedColormap(colours), vmin=-0.5, vmax=CELLS * CELLS + 0.5,
              interpolation="nearest", aspect="auto")
    return fig


def matplotlib_raster_seconds(mask: np.ndarray) -> float:
    def once() -> None:
        fig = matplotlib_figure(mask)
        fig.canvas.draw()
        assert len(bytes(fig.canvas.buffer_rgba())) == SIZE * SIZE * 4
        plt.close(fig)

    return best_of(once, 1)


def matplotlib_svg(mask: np.ndarray) -> tuple[float, int]:
    size = 0

    def once() -> None:
        nonlocal size
        fig = matplotlib_figure(mask)
        buf = io.BytesIO()
        fig.savefig(buf, format="svg")
        size = len(buf.getvalue())
        plt.close(fig)

    return best_of(once, 1), size


def numpy_lookup_seconds(mask: np.ndarray) -> float:
    palette = np.zeros((CELLS * CELLS + 1, 4), np.uint8)
    palette[1:, :3] = TABLEAU10[np.arange(CELLS * CELLS) % 10]
    palette[1:, 3] = 255

    def once() -> None:
        rgba = palette[mask]
        assert rgba.shape == (MASK, MASK, 4)

    return best_of(once)


def main() -> None:
    mask = labels()
    mpl = matplotlib_raster_seconds(mask)
    lookup = numpy_lookup_seconds(mask)
    mpl_svg, mpl_bytes = matplotlib_svg(mask)
    for outlined in (False, True):
        label = "fill + outline" if outlined else "fill only"
        ours, _ = engine(request(mask, "Raster", outlined))
        print(
            f"{MASK}x{MASK} mask, {CELLS * CELLS} objects, {label}, {SIZE}x{SIZE} RGBA: "
            f"engine {ours * 1e3:.0f} ms, matplotlib Agg {mpl * 1e3:.0f} ms, numpy lookup "
            f"{lookup * 1e3:.0f} ms; ratio engine/matplotlib {ours / mpl:.2f}, "
            f"engine/numpy {ours / lookup:.2f}",
            flush=True,
        )
        ours_svg, svg = engine(request(mask, "Vector", outlined))
        scale = png_width(svg) // MASK
        print(
            f"{MASK}x{MASK} mask, {label}, to SVG: engine {ours_svg * 1e3:.0f} ms "
            f"{len(svg) / 1e6:.1f} MB (render scale {scale}), matplotlib {mpl_svg * 1e3:.0f} ms "
            f"{mpl_bytes / 1e6:.1f} MB; ratio time {ours_svg / mpl_svg:.2f}, "
            f"bytes {len(svg) / mpl_bytes:.2f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
