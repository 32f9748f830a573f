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
