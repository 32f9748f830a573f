"""The bar plot: bars on category bands, its two axes, the shared margins and bar picking."""

import logging

import numpy as np
import pytest

from orvel_deded import _internal
from conftest import F32_TEXTS, layered
from svg_shapes import groups, lines, rasterise, rects, texts

W, H = 400, 300
MARGINS = {"margin_left": 40, "margin_right": 10, "margin_top": 20, "margin_bottom": 30}
RED = [255, 0, 0]


def bars(**kw):
    return {
        "layer_id": "bars",
        "data_unit_mode_for_identifier_dim": "Pixels",
        "data_unit_mode_for_quantity_dim": "Data",
        "orientation": "Vertical",
        "identifier": ["a", "b", "c"],
        "quantity": [0.25, 0.5, 0.75],
        "fill_color": {"color_mode": "UniformRgb", "color_params": RED},
        **kw,
    }


def request(*layers, **kw):
    return layered(*layers, width=W, height=H, aspect_ratio_mode="Ignore", **{**MARGINS, **kw})


async def svg_of(kwargs):
    out = await _internal.render_py(format="Vector", **kwargs)
    assert out[-1] == 0
    return out[:-1].decode()


async def raster_of(kwargs):
    out = await _internal.render_py(**kwargs)
    assert out[-1] == 0
    return np.frombuffer(out[:-1], np.uint8).reshape(H, W, 4)


async def test_vertical_bars_fill_their_bands_inset_by_two_pixels():
    svg = await svg_of(request(("BarPlotLayer", bars(quantity=[1, 2, 3]))))
    bar_group, *axes = groups(svg)
    step = 350 / 3
    got = rects(bar_group)
    assert len(got) == 3
    for i, (x, _, width, _) in enumerate(got):
        assert x == pytest.approx(step * i + 2, abs=1e-3)
        assert x + width == pytest.approx(step * (i + 1) - 2, abs=1e-3)
    # the quantitative axis on the left (line and labels), the categorical one at the bottom
    assert len(axes) == 4
    assert lines(axes[0])[0] == pytest.approx((40, 270, 40, 20))
    assert [t.text for t in texts(axes[3])] == ["a", "b", "c"]
    tick_xs = [seg[0] for seg in lines(axes[2])[1:]]
    assert tick_xs == pytest.approx([40 + step * (i + 0.5) for i in range(3)], abs=1e-3)


async def test_bar_pixels_at_centres_and_gaps_agree_with_the_svg():
    kwargs = request(("BarPlotLayer", bars()))
    img = await raster_of(kwargs)
    step = 350 / 3
    for i, q in enumerate([0.25, 0.5, 0.75]):
        cx = int(40 + step * (i + 0.5))
        top = int(H - 30 - 250 * q)
        assert list(img[top + 5, cx, :3]) == RED and img[top + 5, cx, 3] == 255
        assert img[top - 5, cx, 3] == 0  # above the bar
    for i in range(1, 3):
        gap = int(round(40 + step * i))
        assert img[H - 40, gap, 3] == 0  # between two bars
    # The SVG drawn by cairosvg shows the same picture outside the labels.
    svg_img = rasterise(await svg_of(kwargs), W, H)
    # inside the axes, whose 1-px lines cairo spreads over two rows or columns
    area = (slice(21, 268), slice(42, 389))
    diff = np.abs(img[area].astype(int) - svg_img[area].astype(int)).max(axis=2)
    assert (diff > 64).mean() < 0.01


async def test_bars_and_axes_share_the_bars_bounds():
    bounds = {"margin_left": 60, "margin_right": 10, "margin_top": 20, "margin_bottom": 30}
    svg = await svg_of(request(("BarPlotLayer", bars(bounds=bounds))))
    bar_group, _, _, band_lines, _ = groups(svg)
    step = 330 / 3
    centres = [60 + x + w / 2 for x, _, w, _ in rects(bar_group)]
    ticks = [seg[0] for seg in lines(band_lines)[1:]]
    assert centres == pytest.approx([60 + step * (i + 0.5) for i in range(3)], abs=1e-3)
    assert ticks == pytest.approx(centres, abs=1e-3)


async def test_repeated_names_keep_their_own_bars():
    svg = await svg_of(request(("BarPlotLayer", bars(identifier=["a", "b", "a"]))))
    bar_group, *_ = groups(svg)
    xs = [x for x, *_ in rects(bar_group)]
    assert xs == pytest.approx([2 + 350 / 3 * i for i in range(3)], abs=1e-3)


async def test_axis_flags_and_empty_identifier():
    cases = [
        (bars(render_quantitative_axis=False, render_categorical_axis=False), 1),
        (bars(render_quantitative_axis=None, render_categorical_axis=None), 5),
        (bars(render_quantitative_axis=False), 3),
        # bars (none), the quantitative axis and a categorical axis that is only a line
        (bars(identifier=[], quantity=[]), 4),
    ]
    for params, count in cases:
        assert len(groups(await svg_of(request(("BarPlotLayer", params))))) == count, params


async def test_horizontal_bars_grow_along_x():
    svg = await svg_of(request(("BarPlotLayer", bars(orientation="Horizontal"))))
    bar_group, quantity_line, _, band_line, band_text = groups(svg)
    step = 250 / 3
    # rows from the top of the plot area: band 0 is at the bottom
    got = rects(bar_group)
    assert [w for _, _, w, _ in got] == pytest.approx([350 * q for q in (0.25, 0.5, 0.75)])
    assert [h for *_, h in got] == pytest.approx([step - 4] * 3, abs=1e-3)
    assert lines(quantity_line)[0] == pytest.approx((40, 270, 390, 270))
    assert lines(band_line)[0] == pytest.approx((40, 270, 40, 20))


# ----- Picking -----

PICK = dict(width=450, height=H, aspect_ratio_mode="Ignore", **MARGINS)
FOUR = bars(identifier=["a", "b", "c", "d"], quantity=[1, 2.5, 3, 4])


async def test_pick_answers_the_bar_under_the_screen_x(caplog):
    kwargs = layered(("BarPlotLayer", FOUR), **PICK)
    with caplog.at_level(logging.INFO, logger="orvel_core.bindings.python"):
        for y in [31, 150, 279]:
            res = await _internal.pick_py(40 + 250, y, **kwargs)
            assert res["layer_results"] == [
                {"layer_id": "bars", "info": {"index": "2", "identifier": "c", "quantity": "3"}}
            ]
    assert [r.getMessage() for r in caplog.records if r.name == "orvel_core.bindings.python"] == [
        "bar_idx is 2."
    ] * 3
    cases = [(40, "0", "1"), (40 + 199, "1", "2.5"), (40 + 400, "3", "4")]
    for x, index, quantity in cases:
        res = await _internal.pick_py(x, 100, **kwargs)
        info = res["layer_results"][0]["info"]
        assert (info["index"], info["quantity"]) == (index, quantity)
    # outside the plot area: nothing
    assert (await _internal.pick_py(20, 100, **kwargs))["layer_results"] == []


async def test_picked_quantity_is_the_shortest_f32_text():
    values, texts = zip(*F32_TEXTS)
    names = [str(i) for i in range(len(values))]
    kwargs = layered(("BarPlotLayer", bars(identifier=names, quantity=list(values))), **PICK)
    band = 400 / len(values)
    got = []
    for i in range(len(values)):
        res = await _internal.pick_py(40 + band * (i + 0.5), 100, **kwargs)
        got.append(res["layer_results"][0]["info"]["quantity"])
    assert got == list(texts)


async def test_pick_uses_the_bars_bounds():
    bounds = {"margin_left": 50, "margin_right": 0, "margin_top": 0, "margin_bottom": 0}
    kwargs = layered(("BarPlotLayer", {**FOUR, "bounds": bounds}), **PICK)
    # 400 px over four bars from x = 50
    res = await _internal.pick_py(50 + 150, 10, **kwargs)
    assert res["layer_results"][0]["info"]["index"] == "1"
    assert (await _internal.pick_py(45, 100, **kwargs))["layer_results"] == []


async def test_unsupported_picks_answer_nothing():
    point = {
        "layer_id": "p",
        "data_unit_mode_x": "Pixels",
        "data_unit_mode_y": "Pixels",
        "position_x": {"dtype": "Float32", "values": [250]},
        "position_y": {"dtype": "Float32", "values": [100]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 5},
    }
    for params in [{**FOUR, "orientation": "Horizontal"},
                   {**FOUR, "data_unit_mode_for_identifier_dim": "Data"},
                   {**FOUR, "identifier": [], "quantity": []}]:
        kwargs = layered(("BarPlotLayer", params), ("PointLayer", point), **PICK)
        res = await _internal.pick_py(40 + 250, 30 + 100, **kwargs)
        assert [r["layer_id"] for r in res["layer_results"]] == ["p"]


async def test_bad_params_end_the_request():
    missing = {k: v for k, v in FOUR.items() if k != "orientation"}
    cases = [
        (bars(quantity=[1, 2]), "BarPlotLayer quantity has length 2 but identifier has length 3"),
        (missing, "missing field `orientation`"),
        (["bars", None, "Pixels", "Data", "Vertical", ["a"], [1]], "invalid length 7"),
        (bars(orientation="Diagonal"), "unknown variant `Diagonal`"),
    ]
    for params, message in cases:
        with pytest.raises(Exception) as e:
            await _internal.pick_py(100, 100, **layered(("BarPlotLayer", params), **PICK))
        assert message in str(e.value)
    # more quantities than names are allowed
    svg = await svg_of(request(("BarPlotLayer", bars(quantity=[1, 2, 3, 4]))))
    assert len(rects(groups(svg)[0])) == 3
