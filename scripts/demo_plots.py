"""Example plots of the composite, shape, mask and Zarr-backed layers."""
from __future__ import annotations

from pathlib import Path

import numpy as np
import zarr


def plot(width: int, height: int, *layers: tuple[str, dict], **kwargs) -> dict:
    return {
        "width": width,
        "height": height,
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]},
        **kwargs,
    }


def column(values, dtype: str = "Float32") -> dict:
    return {"dtype": dtype, "values": np.asarray(values).ravel().tolist()}


def camera(x0: float, x1: float, y0: float, y1: float) -> list[float]:
    """A camera showing data x in [x0, x1] and y in [y0, y1] (with aspect ratio "Ignore")."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0,
            -(2 * x0 - 1) * sx - 1, -(2 * y0 - 1) * sy - 1, 0, 1]


def uniform(rgb) -> dict:
    return {"color_mode": "UniformRgb", "color_params": list(rgb)}


def size(value: float) -> dict:
    return {"size_mode": "UniformSize", "size_params": value}


def axis(position: str, domain, **extra) -> tuple[str, dict]:
    return ("AxisLinearLayer", {"layer_id": f"axis_{position.lower()}", "position": position,
                                "domain": list(domain), **extra})


def scatter_with_axes(rng) -> dict:
    """Expression of two genes per cell, coloured by a third value, with a colour bar."""
    n = 3000
    x = rng.gamma(4.0, 1.5, n)
    y = 0.8 * x + rng.normal(0, 1.5, n)
    score = np.clip(0.1 * x + 0.1 * y + rng.normal(0, 0.15, n), 0, 2)
    view = (0, 20, -4, 20)
    points = ("PointLayer", {
        "layer_id": "cells", "position_x": column(x), "position_y": column(y),
        "point_radius": size(2.0),
        "fill_color": {"color_mode": "Quantitative",
                       "color_params": {"values": column(score), "colormap": "Viridis",
                                        "domain": [0, 2]}},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.8},
    })
    legend = ("LegendColormapQuantitativeLayer", {
        "layer_id": "legend", "title": "score", "colormap": "Viridis",
        "orientation": "Vertical",
        "scale": {"domain": [0, 2], "range": [0, 1], "clamp": False},
        "bounds": {"margin_left": 430, "margin_right": 10, "margin_top": 30,
                   "margin_bottom": 200},
    })
    return plot(500, 400, points, axis("Bottom", view[:2]), axis("Left", view[2:]), legend,
                aspect_ratio_mode="Ignore", camera_view=camera(*view), margin_left=50,
                margin_right=100, margin_top=20, margin_bottom=40)


def bar_plot() -> dict:
    bars = ("BarPlotLayer", {
        "layer_id": "bars",
        "data_unit_mode_for_identifier_dim": "Pixels",
        "data_unit_mode_for_quantity_dim": "Data",
        "orientation": "Vertical",
        "identifier": ["T cell", "B cell", "NK", "Monocyte", "DC"],
        "quantity": [42.0, 23.0, 9.0, 31.0, 5.0],
        "fill_color": uniform([76, 120, 168]),
    })
    # Category names run down from the bottom axis: leave them room.
    return plot(400, 300, bars, aspect_ratio_mode="Ignore", camera_view=camera(0, 1, 0, 50),
                margin_left=50, margin_right=10, margin_top=20, margin_bottom=70)


def histogram(rng) -> dict:
    data = rng.normal(0.0, 1.0, 10000).astype(np.float32)
    hist = ("HistogramLayer", {
        "layer_id": "hist", "orientation": "Vertical", "data": data.tolist(), "num_bins": 30,
        "data_min": -4.0, "data_max": 4.0, "fill_color": [225, 87, 89],
    })
    # 10000 normal values in 30 bins over [-4, 4]: the tallest bin holds about 1060.
    return plot(400, 300, hist, aspect_ratio_mode="Ignore", camera_view=camera(-4, 4, 0, 1200),
                margin_left=50, margin_right=10, margin_top=20, margin_bottom=40)


def path(points, close: bool = True) -> list[dict]:
    (x0, y0), *rest = points
    return ([{"type": "move_to", "x": x0, "y": y0}]
            + [{"type": "line_to", "x": x, "y": y} for x, y in rest]
            + ([{"type": "close"}] if close else []))


def shapes() -> dict:
    """Hand-drawn regions of interest over a tissue outline."""
    t = np.linspace(0, 2 * np.pi, 64, endpoint=False)
    blob = np.stack([0.5 + 0.38 * np.cos(t) * (1 + 0.1 * np.sin(3 * t)),
                     0.5 + 0.3 * np.sin(t) * (1 + 0.1 * np.cos(5 * t))], axis=1)
    outline = ("CurveLayer", {
        "layer_id": "tissue", "commands": path(blob.tolist()), "filled": True,
        "fill_color": uniform([240, 228, 210]), "stroke_color": uniform([120, 90, 60]),
        "stroke_width": size(3.0),
    })
    wave = ("CurveLayer", {
        "layer_id": "boundary",
        "commands": [{"type": "move_to", "x": 0.15, "y": 0.45},
                     {"type": "cubic_to", "x1": 0.35, "y1": 0.75, "x2": 0.6, "y2": 0.2,
                      "x": 0.85, "y": 0.5}],
        "stroke_color": uniform([31, 119, 180]), "stroke_width": size(2.5),
    })
    rings = [[(0.25, 0.55), (0.4, 0.62), (0.38, 0.72), (0.24, 0.7)],
             [(0.55, 0.3), (0.7, 0.28), (0.74, 0.42), (0.62, 0.46), (0.52, 0.4)],
             [(0.62, 0.6), (0.72, 0.62), (0.67, 0.72)]]
    coords = [c for ring in rings for point in ring for c in point]
    offsets = np.cumsum([0] + [len(r) for r in rings])
    regions = ("PolygonLayer", {
        "layer_id": "regions", "polygons": column(coords),
        "polygon_offsets": column(offsets, "Uint32"), "filled": True,
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": column([0, 1, 2], "Int32"),
                                        "colormap": "Category10"}},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.6},
        "stroke_color": uniform([40, 40, 40]), "stroke_width": size(1.5),
    })
    return plot(400, 300, outline, wave, regions, aspect_ratio_mode="Ignore")


def nuclei(rng, width: int = 96, height: int = 72, count: int = 14) -> np.ndarray:
    """A label image of non-overlapping discs (labels 1..count, 0 the background)."""
    yy, xx = np.mgrid[0:height, 0:width]
    labels = np.zeros((height, width), np.uint32)
    label = 0
    while label < count:
        cx, cy, r = rng.uniform(8, width - 8), rng.uniform(8, height - 8), rng.uniform(4, 9)
        disc = (xx - cx) ** 2 + ((yy - cy) * 1.2) ** 2 < r * r
        if labels[disc].any():
            continue
        label += 1
        labels[disc] = label
    return labels


def label_image(rng) -> dict:
    labels = nuclei(rng)
    height, width = labels.shape
    n = int(labels.max())
    mask = ("BitmaskLayer", {
        "layer_id": "nuclei", "dimension_order": "CYX", "shape": [1, height, width],
        # One data unit a texel: fit the image into the unit square.
        "model_matrix": [1 / width, 0, 0, 0, 0, 1 / height, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
        "channel_settings": [{
            "filled": True, "stroked": True,
            "fill_color": {"color_mode": "Categorical",
                           "color_params": {"codes": column(np.arange(n), "Int32"),
                                            "colormap": "Tableau10"}},
            "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.85},
            "stroke_color": uniform([20, 20, 20]), "stroke_width": size(1.0),
        }],
        "data": column(labels[None], "Uint32"),
    })
    return plot(384, 288, mask, aspect_ratio_mode="Ignore")


def write_pyramid(root: Path, rng) -> None:
    """A two-channel image of 256 x 256 micrometre pixels and its half-size level, with the
    "ome" attribute of a multiscale image."""
    yy, xx = np.mgrid[0:256, 0:256] / 256.0
    cells = nuclei(rng, 256, 256, 40) > 0
    membrane = 600 + 400 * np.sin(12 * xx) * np.cos(10 * yy)
    level0 = np.stack([cells * 900 + rng.integers(0, 100, (256, 256)),
                       membrane]).astype(np.uint16)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    datasets = []
    for i, data in enumerate([level0, level0[:, ::2, ::2].copy()]):
        arr = group.create_array(str(i), shape=data.shape, dtype=data.dtype,
                                 chunks=(1, 128, 128), fill_value=0)
        arr[...] = data
        datasets.append({"path": str(i), "coordinateTransformations": [
            {"type": "scale", "scale": [1.0, 2.0**i, 2.0**i]}]})
    axes = [{"name": "c", "type": "channel"},
            {"name": "y", "type": "space", "unit": "micrometer"},
            {"name": "x", "type": "space", "unit": "micrometer"}]
    group.attrs["ome"] = {"version": "0.5",
                          "multiscales": [{"axes": axes, "datasets": datasets}]}


def zarr_image(store_name: str) -> dict:
    image = ("OmeZarrBitmapMultiscaleLayer", {
        "layer_id": "image", "store_name": store_name,
        "channel_settings": [{"c_index": 0, "window": [0, 1000], "color": [1, 0, 1]},
                             {"c_index": 1, "window": [100, 1100], "color": [0, 1, 0]}],
    })
    um = 1e-6  # the pyramid's space unit, in metres
    stores = {store_name: {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
    return plot(256, 256, image, stores=stores, camera_view=camera(0, 256 * um, 0, 256 * um),
                aspect_ratio_mode="Ignore")


def examples(rng, zarr_root: Path, store_name: str) -> dict[str, dict]:
    """Requests of the examples; the Zarr example's pyramid is written under `zarr_root`."""
    write_pyramid(zarr_root, rng)
    return {
        "scatter_axes": scatter_with_axes(rng),
        "bar_plot": bar_plot(),
        "histogram": histogram(rng),
        "shapes_curves": shapes(),
        "label_image": label_image(rng),
        "zarr_pyramid": zarr_image(store_name),
    }
