"""Point layer throughput against the usual Python peers.

(a) 1 M points into a 1000x1000 RGBA buffer, one colour and 16 categories: the engine's whole
    raster request (device opening, upload, draw, read-back) against datashader (Canvas.points
    plus shade, timed on the second call so its JIT is warm) and matplotlib Agg (scatter drawn
    to an RGBA buffer).
(b) 100 k points to SVG text: the engine's vector request against matplotlib's SVG output,
    time and bytes.

With ORVEL_REFERENCE_PYTHONPATH naming the python/ folder of another build (for example one
made from an earlier commit), the 1 M-point requests are also timed on that build, in a child
process of the same run, and the engine's ratio to it is printed.
"""
from __future__ import annotations

import asyncio
import io
import json
import os
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import datashader as ds  # noqa: E402
import datashader.transfer_functions as tf  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from orvel_deded import _internal  # noqa: E402

SIZE = 1000
N_RASTER = 1_000_000
N_SVG = 100_000
REPEATS = 3
TABLEAU20 = [
    "#1f77b4", "#aec7e8", "#ff7f0e", "#ffbb78", "#2ca02c", "#98df8a", "#d62728", "#ff9896",
    "#9467bd", "#c5b0d5", "#8c564b", "#c49c94", "#e377c2", "#f7b6d2", "#7f7f7f", "#c7c7c7",
]


def data(n: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    x = rng.random(n, dtype=np.float32)
    y = rng.random(n, dtype=np.float32)
    codes = rng.integers(0, 16, n, dtype=np.uint8)
    return x, y, codes


def best_of(fn, repeats: int = REPEATS) -> float:
    fn()  # warm-up (JIT, caches, first device)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def request(x, y, codes, fmt: str, categorical: bool) -> dict:
    params = {
        "position_x": {"dtype": "Float32", "values": x},
        "position_y": {"dtype": "Float32", "values": y},
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
    }
    if categorical:
        params["fill_color"] = {
            "color_mode": "Categorical",
            "color_params": {"codes": {"dtype": "Uint8", "values": codes}, "colormap": "Tableau20"},
        }
    else:
        params["fill_color"] = {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}
    return {
        "width": SIZE,
        "height": SIZE,
        "format": fmt,
        "aspect_ratio_mode": "Ignore",
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": "PointLayer", "layer_params": params}]},
    }


async def render(kwargs: dict) -> bytes:
    return await _internal.render_py(**kwargs)


def engine_seconds(kwargs: dict, expected_len: int | None = None) -> tuple[float, int]:
    size = 0

    def once() -> None:
        nonlocal size
        out = asyncio.run(render(kwargs))
        size = len(out) - 1
        if expected_len is not None:
            assert size == expected_len

    return best_of(once), size


def datashader_seconds(x, y, codes, categorical: bool) -> float:
    df = pd.DataFrame({"x": x, "y": y, "c": pd.Categorical(codes)})
    canvas = ds.Canvas(plot_width=SIZE, plot_height=SIZE, x_range=(0, 1), y_range=(0, 1))

    def once() -> None:
        if categorical:
            agg = canvas.points(df, "x", "y", agg=ds.count_cat("c"))
            img = tf.shade(agg, color_key=TABLEAU20)
        else:
            img = tf.shade(canvas.points(df, "x", "y"))
        rgba = img.to_numpy()
        assert rgba.size == SIZE * SIZE

    return best_of(once)


def matplotlib_figure(x, y, colours):
    fig = plt.figure(figsize=(SIZE / 100, SIZE / 100), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.scatter(x, y, s=4, c=colours, linewidths=0, marker="o")
    return fig


def matplotlib_raster_seconds(x, y, codes, categorical: bool) -> float:
    colours = np.asarray(TABLEAU20)[codes] if categorical else "#1f77b4"

    def once() -> None:
        fig = matplotlib_figure(x, y, colours)
        fig.canvas.draw()
        assert len(bytes(fig.canvas.buffer_rgba())) == SIZE * SIZE * 4
        plt.close(fig)

    return best_of(once, 1)


def matplotlib_svg(x, y) -> tuple[float, int]:
    size = 0

    def once() -> None:
        nonlocal size
        fig = matplotlib_figure(x, y, "#1f77b4")
        buf = io.BytesIO()
        fig.savefig(buf, format="svg")
        size = len(buf.getvalue())
        plt.close(fig)

    return best_of(once, 1), size


def reference_seconds(categorical: bool) -> float | None:
    """The 1 M-point raster time on the build at ORVEL_REFERENCE_PYTHONPATH, if set."""
    path = os.environ.get("ORVEL_REFERENCE_PYTHONPATH")
    if not path:
        return None
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, "--raster-only", str(int(categorical))],
                         env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["seconds"]


def main() -> None:
    x, y, codes = data(N_RASTER)
    for categorical in (False, True):
        label = "16 categories" if categorical else "one colour"
        ours, _ = engine_seconds(request(x, y, codes, "Raster", categorical), SIZE * SIZE * 4)
        reference = reference_seconds(categorical)
        dsh = datashader_seconds(x, y, codes, categorical)
        mpl = matplotlib_raster_seconds(x, y, codes, categorical)
        print(
            f"1M points {label}, {SIZE}x{SIZE} RGBA: engine {ours * 1e3:.0f} ms, "
            f"datashader {dsh * 1e3:.0f} ms, matplotlib Agg {mpl * 1e3:.0f} ms; "
            f"ratio engine/datashader {ours / dsh:.2f}, engine/matplotlib {ours / mpl:.2f}",
            flush=True,
        )
        if reference is None:
            print("  (set ORVEL_REFERENCE_PYTHONPATH to compare with a reference build; "
                  "goal <= 0.7x the time before the vertex-stage work)", flush=True)
        else:
            print(f"  reference build {reference * 1e3:.0f} ms; ratio engine/reference "
                  f"{ours / reference:.2f} (goal <= 0.7)", flush=True)

    xs, ys, cs = data(N_SVG, seed=1)
    ours, ours_bytes = engine_seconds(request(xs, ys, cs, "Vector", False))
    mpl, mpl_bytes = matplotlib_svg(xs, ys)
    print(
        f"100k points to SVG: engine {ours * 1e3:.0f} ms {ours_bytes / 1e6:.1f} MB, "
        f"matplotlib {mpl * 1e3:.0f} ms {mpl_bytes / 1e6:.1f} MB; "
        f"ratio time {ours / mpl:.2f} (goal <= 0.2), bytes {ours_bytes / mpl_bytes:.2f}",
        flush=True,
    )


if __name__ == "__main__":
    if sys.argv[1:2] == ["--raster-only"]:
        x, y, codes = data(N_RASTER)
        seconds, _ = engine_seconds(request(x, y, codes, "Raster", sys.argv[2] == "1"),
                                    SIZE * SIZE * 4)
        print(json.dumps({"seconds": seconds}))
    else:
        main()
