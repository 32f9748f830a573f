"""Precomputed and computed histograms: bars, axes, extents, memoised counts."""

import numpy as np
import pytest

from orvel_deded import _internal
from conftest import layered
from svg_shapes import groups, rasterise, rects

# The camera shows x from 0 to 10 in a 500 x 100 plot without margins (and y from 0 to 1).
TEN_WIDE = dict(width=500, height=100, aspect_ratio_mode="Ignore",
                camera_view=[0.1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.9, 0, 0, 1])


async def svg_of(kwargs):
    out = await _internal.render_py(format="Vector", **kwargs)
    assert out[-1] == 0
    return out[:-1].decode()


async def test_precomputed_extent_is_its_ranges():
    cases = [
        ({}, (0.0, 1.0), (0.0, 1.0)),
        ({"bin_min": 2, "bin_max": 5, "quantity_max": 9}, (2.0, 5.0), (0.0, 9.0)),
        ({"orientation": "Horizontal", "bin_min": 2, "bin_max": 5, "quantity_max": 9},
         (0.0, 9.0), (2.0, 5.0)),
    ]
    for params, x, y in cases:
        res = await _internal.extent_py(**layered(("PrecomputedHistogramLayer", params)))
        assert res["layer_results"] == [
            {"layer_id": params.get("layer_id", ""), "x": x, "y": y, "z": None}
        ]


async def test_precomputed_bars_are_a_pixel_apart():
    params = {"layer_id": "h", "bin_min": 0, "bin_max": 10, "num_bins": 5,
              "quantity": [0.2, 0.4, 0.6, 0.8, 1.0]}
    svg = await svg_of(layered(("PrecomputedHistogramLayer", params), **TEN_WIDE))
    bars = rects(groups(svg)[0])
    # data 0.01 .. 1.99 is pixels 0.5 .. 99.5
    assert bars[0][0] == pytest.approx(0.5, abs=1e-3)
    assert bars[0][2] == pytest.approx(99, abs=1e-3)
    assert bars[1][0] == pytest.approx(100.5, abs=1e-3)
    assert [h for *_, h in bars] == pytest.approx([20, 40, 60, 80, 100], abs=1e-3)


async def test_precomputed_reading_rules():
    ok = [{"bar_margin": None}, ["h", None, "Vertical", 0, 1, 2, 0, 1, [1, 2]]]
    for params in ok:
        await _internal.render_py(**layered(("PrecomputedHistogramLayer", params)))
    bad = [
        ({"bin_min": None}, "invalid type: null, expected f32"),
        (["", None, "Vertical", 0, 1, 2, 0, 1, [], None, None, None, None, None],
         "invalid length 14"),
        ({"fill_color": [1, 2, 3, 4]}, "invalid length"),
        ({"num_bins": -1}, "invalid value"),
    ]
    for params, fragment in bad:
        with pytest.raises(Exception, match="called `Result::unwrap\\(\\)`") as e:
            await _internal.render_py(**layered(("PrecomputedHistogramLayer", params)))
        assert fragment in str(e.value), (params, str(e.value))


# ----- Computed histogram -----

FILL = [76, 120, 168]
# A 100 x 100 plot whose camera shows x from 0 to 1 and y from 0 to 2.
ZERO_TO_TWO = dict(width=100, height=100, aspect_ratio_mode="Ignore",
                   camera_view=[1, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, 0, -0.5, 0, 1])


def histogram(data, num_bins, **kw):
    return {"layer_id": "hist", "orientation": "Vertical", "data": data, "num_bins": num_bins,
            **kw}


def premultiplied(rgba):
    rgba = rgba.astype(float)
    return np.concatenate([rgba[..., :3] * rgba[..., 3:] / 255, rgba[..., 3:]], axis=-1)


def heights(svg, plot_height=100):
    """Bar heights in data units (the first group holds the bars)."""
    return [h / plot_height * 2 for *_, h in rects(groups(svg)[0])]


async def test_histogram_counts_on_both_paths():
    for data in ([0, 0.5, 1], np.array([0, 0.5, 1], np.float32)):
        kwargs = layered(("HistogramLayer", histogram(data, 2)), **ZERO_TO_TWO)
        cpu = await svg_of({**kwargs, "render_backend": "Cpu", "compute_backend": "Cpu"})
        gpu = await svg_of({**kwargs, "compute_backend": "Gpu"})
        assert heights(cpu) == pytest.approx([1, 2], abs=1e-3)
        assert heights(gpu) == pytest.approx([1, 2], abs=1e-3)
        out = await _internal.render_py(**kwargs)
        img = np.frombuffer(out[:-1], np.uint8).reshape(100, 100, 4)
        # bin 0 reaches half way up, bin 1 to the top
        assert list(img[70, 25, :3]) == FILL and img[30, 25, 3] == 0
        assert list(img[30, 75, :3]) == FILL and list(img[2, 75, :3]) == FILL


async def test_histogram_range_and_edge_values():
    cases = [
        # values outside the given range count in the end bins
        (histogram([-5, 12, 5], 5, data_min=0, data_max=10), [1, 0, 1, 0, 1]),
        # one end alone is not used: the range comes from the data
        (histogram([0, 1, 2, 3], 2, data_max=100), [2, 2]),
        # an empty range puts everything in bin 0
        (histogram([4, 4, 4], 3), [3, 0, 0]),
        (histogram([1, 2], 2, data_min=5, data_max=1), [2, 0]),
    ]
    for params, counts in cases:
        svg = await svg_of(layered(("HistogramLayer", params), **ZERO_TO_TWO))
        assert heights(svg) == pytest.approx(counts, abs=1e-3), params


async def test_empty_histogram_draws_axes_without_nan():
    svg = await svg_of(layered(("HistogramLayer", histogram([], 4)), width=200, height=100))
    assert "NaN" not in svg and "inf" not in svg
    found = groups(svg)
    assert rects(found[0]) == []
    assert len(found) == 5  # no bars; each axis a line and labels


async def test_histogram_params_errors():
    cases = [
        (histogram([1], 0), "Histogram bin count must be at least 1, got 0"),
        ({"layer_id": "h", "data": [1], "num_bins": 2}, "missing field `orientation`"),
        (histogram([1], 2, fill_color=[1, 2, 3, 4]), "invalid length"),
        (["h", None, "Vertical", [1], 2], "expected struct HistogramLayerParams with 8 elements"),
        (["h", None, "Vertical", [1], 2, None, None, None, 9], "fewer elements in array"),
        ("h", "expected struct HistogramLayerParams"),
    ]
    for params, message in cases:
        with pytest.raises(Exception) as e:
            await _internal.render_py(**layered(("HistogramLayer", params)))
        assert message in str(e.value), (params, str(e.value))


async def test_histogram_raster_agrees_with_its_svg():
    rng = np.random.default_rng(1)
    params = histogram(rng.normal(0.5, 0.15, 1000).astype(np.float32), 20, data_min=0,
                       data_max=1, fill_color=[200, 30, 30])
    kwargs = layered(("HistogramLayer", params), width=300, height=200,
                     aspect_ratio_mode="Ignore", margin_left=40, margin_bottom=30,
                     margin_top=10, margin_right=10,
                     camera_view=[1, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1, 0, 0, -0.99, 0, 1])
    out = await _internal.render_py(**kwargs)
    img = np.frombuffer(out[:-1], np.uint8).reshape(200, 300, 4)
    svg_img = rasterise(await svg_of(kwargs), 300, 200)
    area = (slice(11, 168), slice(42, 289))
    diff = np.abs(premultiplied(img[area]) - premultiplied(svg_img[area])).max(axis=2)
    assert (img[area][..., 3] > 0).mean() > 0.05  # something is drawn
    # bar edges at half pixels are shared by cairo and whole on the GPU
    assert (diff > 64).mean() < 0.05
    assert (diff > 140).mean() < 0.001


async def test_bars_starting_at_a_half_pixel_have_no_dark_edge():
    # 1-pixel gaps put bar edges on pixel centres
    params = {"bin_min": 0, "bin_max": 1, "num_bins": 4, "quantity": [1, 1, 1, 1],
              "fill_color": [200, 30, 30]}
    out = await _internal.render_py(**layered(("PrecomputedHistogramLayer", params), width=100,
                                              height=100, aspect_ratio_mode="Ignore"))
    img = np.frombuffer(out[:-1], np.uint8).reshape(100, 100, 4)
    row = img[50]
    drawn = row[row[:, 3] > 0]
    assert len(drawn) > 90
    assert (drawn[:, :3] == [200, 30, 30]).all()
