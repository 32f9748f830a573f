"""Bar plots and axes against matplotlib.

(a) 10,000 bars with both axes: the engine's whole request to a 1000x600 raster and to SVG,
    against matplotlib's `bar` with its axes drawn by Agg to an RGBA buffer and written as SVG.
(b) Four linear axes (one per side) to SVG: the engine's first and warm request against
    matplotlib drawing the same four axes into an SVG.
Goals, reported and not asserted: (a) 5x faster than matplotlib; (b) warm under 5 ms.
SVG requests name the CPU back ends: nothing in them needs a device, and opening one per request
would dominate (b).
"""
from __future__ import annotations

import asyncio
import io
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from orvel_deded import _internal  # noqa: E402

W, H = 1000, 600
N_BARS = 10_000
REPEATS = 3
MARGINS = dict(margin_left=60, margin_right=10, margin_top=10, margin_bottom=40)
CPU = dict(render_backend="Cpu", compute_backend="Cpu")


def bars_request(fmt: str, names: list[str], values: np.ndarray) -> dict:
    params = {
        "layer_id": "bars",
        "data_unit_mode_for_identifier_dim": "Pixels",
        "data_unit_mode_for_quantity_dim": "Data",
        "orientation": "Vertical",
        "identifier": names,
        "quantity": values,
        "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]},
    }
    backends = {} if fmt == "Raster" else CPU
    return dict(width=W, height=H, format=fmt, aspect_ratio_mode="Ignore", **MARGINS, **backends,
                plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "BarPlotLayer", "layer_params": params}]})


def axes_request() -> dict:
    layers = [
        {"layer_type": "AxisLinearLayer",
         "layer_params": {"layer_id": side, "position": side, "domain": [0, 100]}}
        for side in ("Top", "Right", "Bottom", "Left")
    ]
    return dict(width=600, height=400, format="Vector", **MARGINS, **CPU, plot_type="LayeredPlot",
                plot_params={"layers": layers})


async def best_of(make, repeats: int = REPEATS) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        await make()
        times.append(time.perf_counter() - start)
    return min(times)


def best_of_sync(fn, repeats: int = REPEATS) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def mpl_bars(names, values, fmt: str) -> None:
    fig = plt.figure(figsize=(W / 100, H / 100), dpi=100)
    ax = fig.add_axes((0.06, 0.067, 0.93, 0.916))
    ax.bar(np.arange(len(names)), values, width=1.0, color="#1f77b4")
    ax.set_xticks(np.arange(len(names)), names)
    if fmt == "raster":
        fig.canvas.draw()
        assert len(bytes(fig.canvas.buffer_rgba())) == W * H * 4
    else:
        fig.savefig(io.BytesIO(), format="svg")
    plt.close(fig)


def mpl_axes() -> None:
    fig = plt.figure(figsize=(6, 4), dpi=100)
    ax = fig.add_axes((0.1, 0.1, 0.8, 0.8))
    ax.set_xlim(0, 100)
    ax.set_ylim(0, 100)
    ax.tick_params(top=True, right=True, labeltop=True, labelright=True)
    fig.savefig(io.BytesIO(), format="svg")
    plt.close(fig)


async def main() -> None:
    rng = np.random.default_rng(0)
    names = [f"c{i}" for i in range(N_BARS)]
    values = rng.random(N_BARS, dtype=np.float32)

    for fmt, kind in (("Raster", "raster"), ("Vector", "svg")):
        request = bars_request(fmt, names, values)
        await _internal.render_py(**request)  # first device, fonts
        ours = await best_of(lambda: _internal.render_py(**request))
        mpl_bars(names[:10], values[:10], kind)  # warm matplotlib's imports and fonts
        mpl = best_of_sync(lambda: mpl_bars(names, values, kind), 1)
        print(f"(a) {N_BARS} bars with both axes, {kind} {W}x{H}: engine {ours * 1e3:.0f} ms, "
              f"matplotlib {mpl * 1e3:.0f} ms; ratio matplotlib/engine {mpl / ours:.1f}x "
              f"(goal 5x)", flush=True)

    request = axes_request()
    start = time.perf_counter()
    await _internal.render_py(**request)
    first = time.perf_counter() - start
    warm = await best_of(lambda: _internal.render_py(**request), 10)
    mpl_axes()
    mpl = best_of_sync(mpl_axes)
    print(f"(b) four linear axes to SVG: engine first {first * 1e3:.1f} ms, warm "
          f"{warm * 1e3:.2f} ms (goal under 5 ms), matplotlib {mpl * 1e3:.1f} ms; ratio "
          f"matplotlib/engine warm {mpl / warm:.1f}x", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
