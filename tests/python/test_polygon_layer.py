"""The polygon layer through the module: mitred outlines and ear-clipped fills on the
software driver and in SVG, picks by polygon index, and the checks of its factory."""

import pytest

from orvel_deded import _internal
from shape_helpers import (BLUE, EMPTY, GREY, RED, assert_raster_matches_svg, at, f32, not_selected,
                           plot, raster, rgb, svg_text, uniform_size)


def rings(*rings):
    """`polygons` and `polygon_offsets` of a list of rings."""
    coords, offsets = [], [0]
    for ring in rings:
        for x, y in ring:
            coords += [x, y]
        offsets.append(offsets[-1] + len(ring))
    return {"polygons": f32(coords), "polygon_offsets": {"dtype": "Uint32", "values": offsets}}


def polygons(*ring_list, **kw):
    return ("PolygonLayer", {**rings(*ring_list), **kw})


def pixels(*ring_list, **kw):
    return polygons(*ring_list, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **kw)


def codes(*values):
    return {"dtype": "Uint8", "values": list(values)}


TRIANGLE = [(10, 10), (45, 10), (27, 45)]
QUAD = [(55, 15), (90, 15), (90, 50), (55, 50)]


async def test_two_rings_filled_and_stroked_in_raster_and_svg():
    kwargs = plot(pixels(TRIANGLE, QUAD, layer_id="p", filled=True, fill_color=rgb(255, 0, 0),
                         stroke_color=rgb(0, 0, 255), stroke_width=uniform_size(4.0)))
    img, svg = await assert_raster_matches_svg(kwargs)
    assert at(img, 27, 20) == RED and at(img, 72, 32) == RED
    assert at(img, 27, 10) == BLUE and at(img, 90, 32) == BLUE
    assert at(img, 50, 32) == EMPTY
    assert svg.count('clip-path="url(#') == 2
    fills = [svg.index(f'd="{d}"') for d in ("M 10 90 L 45 90 L 27 55 Z", "M 55 85 L 90 85 L 90 50 L 55 50 Z")]
    assert svg.count(" Z\"") == 4
    assert svg.count('fill="rgb(255, 0, 0)"') == 2 and svg.count('stroke="rgb(0, 0, 255)"') == 2
    assert max(fills) < svg.index('stroke="rgb(0, 0, 255)"')


async def test_square_outline_has_mitred_corners_and_normalized_width():
    square = [(30, 30), (70, 30), (70, 70), (30, 70)]
    img = await raster(plot(pixels(square, stroke_width=uniform_size(10.0), stroke_color=rgb(0, 0, 255))))
    band = {(x, y) for x in range(100) for y in range(100) if at(img, x, y) == BLUE}
    expected = {(x, y) for x in range(25, 75) for y in range(25, 75)
                if not (35 <= x < 65 and 35 <= y < 65)}
    assert band == expected  # full corners out to the bisector, no gaps, nothing outside

    big = [(100, 100), (400, 100), (400, 400), (100, 400)]
    kwargs = plot(pixels(big, stroke_width_unit_mode="Normalized", stroke_width=uniform_size(0.01)),
                  width=500, height=500)
    img = await raster(kwargs)
    assert sum(1 for y in range(250) if at(img, 250, y)[3]) == 5  # the bottom edge
    assert 'stroke-width="5"' in await svg_text(kwargs)


async def test_concave_fill_nested_picks_and_nearest_edge():
    l_ring = [(10, 10), (90, 10), (90, 50), (50, 50), (50, 90), (10, 90)]
    img = await raster(plot(pixels(l_ring, filled=True, stroked=False, fill_color=rgb(255, 0, 0))))
    assert at(img, 30, 70) == RED and at(img, 70, 30) == RED
    assert at(img, 70, 70) == EMPTY

    outer = [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9)]
    inner = [(0.4, 0.4), (0.6, 0.4), (0.6, 0.6), (0.4, 0.6)]
    kwargs = plot(polygons(outer, inner, layer_id="p", filled=True,
                           fill_color={"color_mode": "InstancedRgb", "color_params": {
                               "r_values": f32([0, 255]), "g_values": f32([0, 0]), "b_values": f32([255, 0])}}))
    img = await raster(kwargs)
    assert at(img, 50, 50)[:3] == (255, 0, 0)  # the inner ring is drawn over the outer
    res = await _internal.pick_py(50, 50, **kwargs)
    assert res["layer_results"] == [{"layer_id": "p_filled", "info": {"index": "1"}}]
    res = await _internal.pick_py(30, 50, **kwargs)
    assert res["layer_results"] == [{"layer_id": "p_filled", "info": {"index": "0"}}]
    res = await _internal.pick_py(99, 99, **kwargs)
    assert res["layer_results"] == [{"layer_id": "p_stroked", "info": {"index": "0"}}]
    res = await _internal.pick_py(50, 50, **plot(pixels(outer, inner, filled=True)))
    assert res["layer_results"] == []


async def test_filtered_ring_is_not_drawn_or_picked_and_unselected_is_grey():
    left = [(0.1, 0.1), (0.4, 0.1), (0.4, 0.9), (0.1, 0.9)]
    right = [(0.6, 0.1), (0.9, 0.1), (0.9, 0.9), (0.6, 0.9)]
    criteria = [{"criteria_mode": "Categorical",
                 "criteria_params": {"codes": codes(0, 1), "included_codes": [1]}}]
    kwargs = plot(polygons(left, right, layer_id="p", filled=True, fill_color=rgb(255, 0, 0),
                           filtering_criteria=criteria))
    img = await raster(kwargs)
    assert at(img, 25, 50) == EMPTY and at(img, 75, 50) == RED
    assert (await svg_text(kwargs)).count("<path") == 2  # the right ring's fill and stroke
    res = await _internal.pick_py(25, 50, **kwargs)
    assert res["layer_results"] == [{"layer_id": "p_stroked", "info": {"index": "1"}}]

    kwargs = plot(polygons(left, right, filled=True, stroked=False, fill_color=rgb(255, 0, 0),
                           selection_criteria=criteria))
    img = await raster(kwargs)
    assert at(img, 25, 50) == GREY and at(img, 75, 50) == RED
    assert (await svg_text(kwargs)).count('fill="rgb(200, 200, 200)"') == 1


async def test_two_point_ring_is_stroked_on_the_gpu_only():
    kwargs = plot(pixels([(20, 50), (80, 50)], stroke_width=uniform_size(4.0), filled=True))
    img = await raster(kwargs)
    assert at(img, 50, 50)[3] == 255 and at(img, 50, 55)[3] == 0
    assert "<path" not in await svg_text(kwargs)


def offsets(*values):
    return {"dtype": "Float64", "values": list(values)}


THREE_POINTS = f32([0, 0, 1, 0, 1, 1])
TWO_RINGS = rings(TRIANGLE, QUAD)


@pytest.mark.parametrize(
    "params, message",
    [
        ({"polygons": THREE_POINTS, "polygon_offsets": offsets(0, 3, 2)},
         "Polygon ring offsets must not decrease: offset 2 at index 2 follows 3"),
        ({"polygons": THREE_POINTS, "polygon_offsets": offsets(0, 5), "stroked": False, "filled": True},
         "Polygon ring offset 5 at index 1 is outside the 3 points of the coordinates"),
        ({"polygons": THREE_POINTS, "polygon_offsets": offsets(-1, 3)},
         "Polygon ring offset -1 at index 0 is outside the 3 points"),
        ({**TWO_RINGS, "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": f32([1, 2, 3])}}},
         "has length 3 but layer has 2 elements"),
        ({**TWO_RINGS, "filled": True, "fill_color": {"color_mode": "Quantitative",
                                                       "color_params": {"values": f32([1]), "colormap": "Viridis"}}},
         "has length 1 but layer has 2 elements"),
        ({**TWO_RINGS, "filled": True, "stroked": False, "filtering_criteria": [
            {"criteria_mode": "Categorical", "criteria_params": {"codes": codes(1), "included_codes": [1]}}]},
         "has length 1 but layer has 2 elements"),
        ([""] * 28, "called `Result::unwrap()` on an `Err` value: "),
    ],
)
async def test_factory_faults(params, message):
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(**plot(("PolygonLayer", params)))
    assert message in str(info.value)


async def test_empty_and_partless_layers_draw_and_pick_nothing():
    for params in ({"layer_id": "e"}, {**TWO_RINGS, "stroked": False, "filled": False}):
        kwargs = plot(("PolygonLayer", params))
        assert not (await raster(kwargs)).any()
        assert "<path" not in await svg_text(kwargs)
        assert (await _internal.pick_py(50, 50, **kwargs))["layer_results"] == []
