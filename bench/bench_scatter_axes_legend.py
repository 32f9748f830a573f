"""A scatter plot with its axes and legend against matplotlib.

(a) 100 k points coloured by a value through Viridis, two linear axes (bottom and left) and a
    vertical colour-map legend, into a 1000x800 RGBA buffer: the engine's whole request against
    matplotlib's `scatter` with its two axes and a colour bar drawn by Agg (goal: engine time at
    most 0.5 of matplotlib's).
(b) 300 equal one-point "PointLayer"s in one raster request against one of them: what a layer
    beyond the first costs (goal: about a millisecond).
"""
from __future__ import annotations

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from peer_timing import best_of, engine  # noqa: E402

W, H = 1000, 800
N = 100_000
MARGINS = dict(margin_left=60, margin_right=120, margin_top=20, margin_bottom=50)


def data(n: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    x = rng.random(n, dtype=np.float32)
    y = rng.random(n, dtype=np.float32)
    return x, y, (x + y) / 2


def scatter_request(x, y, v) -> dict:
    points = {
        "position_x": {"dtype": "Float32", "values": x},
        "position_y": {"dtype": "Float32", "values": y},
        "point_radius": {"size_mode": "UniformSize", "size_params": 1.5},
        "fill_color": {"color_mode": "Quantitative", "color_params": {
            "values": {"dtype": "Float32", "values": v}, "colormap": "Viridis",
            "domain": [0.0, 1.0]}},
    }
    legend = {"orientation": "Vertical", "colormap": "Viridis", "domain": [0.0, 1.0],
              "bounds": {"margin_left": W - 100, "margin_right": 40, "margin_top": 20,
                         "margin_bottom": 50}}
    layers = [("PointLayer", points),
              ("AxisLinearLayer", {"position": "Bottom", "domain": [0, 1]}),
              ("AxisLinearLayer", {"position": "Left", "domain": [0, 1]}),
              ("LegendColormapQuantitativeLayer", legend)]
    return dict(width=W, height=H, format="Raster", aspect_ratio_mode="Ignore", **MARGINS,
                plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]})


def point_layers_request(n_layers: int) -> dict:
    layer = {"layer_type": "PointLayer", "layer_params": {
        "position_x": {"dtype": "Float32", "values": [0.5]},
        "position_y": {"dtype": "Float32", "values": [0.5]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 3.0},
        "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}}}
    return dict(width=400, height=300, plot_type="LayeredPlot",
                plot_params={"layers": [layer] * n_layers})


def engine_seconds(kwargs: dict) -> float:
    return engine(kwargs)[0]


def matplotlib_seconds(x, y, v) -> float:
    def once() -> None:
        fig = plt.figure(figsize=(W / 100, H / 100), dpi=100)
        ax = fig.add_axes((60 / W, 50 / H, (W - 180) / W, (H - 70) / H))
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        sc = ax.scatter(x, y, s=9, c=v, cmap="viridis", vmin=0, vmax=1, linewidths=0)
        cax = fig.add_axes(((W - 100) / W, 50 / H, 20 / W, (H - 70) / H))
        fig.colorbar(sc, cax=cax)
        fig.canvas.draw()
        assert len(bytes(fig.canvas.buffer_rgba())) == W * H * 4
        plt.close(fig)

    return best_of(once)


def main() -> None:
    x, y, v = data(N)
    ours = engine_seconds(scatter_request(x, y, v))
    mpl = matplotlib_seconds(x, y, v)
    print(f"100k-point scatter, two linear axes and a colour-map legend, {W}x{H} RGBA: engine "
          f"{ours * 1e3:.0f} ms, matplotlib Agg {mpl * 1e3:.0f} ms; ratio engine/matplotlib "
          f"{ours / mpl:.2f} (goal <= 0.5)", flush=True)
    one = engine_seconds(point_layers_request(1))
    many = engine_seconds(point_layers_request(300))
    print(f"300 equal one-point PointLayers to raster: {many * 1e3:.0f} ms, one of them "
          f"{one * 1e3:.0f} ms; each layer beyond the first {(many - one) / 299 * 1e3:.2f} ms "
          f"(goal: about 1 ms)", flush=True)


if __name__ == "__main__":
    main()
