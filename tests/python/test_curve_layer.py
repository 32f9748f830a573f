"""The curve layer through the module: fill and stroke on the software driver and in SVG,
picks, and the checks of its factory."""

import asyncio
import math
import re
import time

import pytest

from orvel_deded import _internal
from shape_helpers import (BLUE, EMPTY, GREY, RED, assert_raster_matches_svg, at, f32, not_selected,
                           plot, raster, rgb, svg_text, uniform_size)


def move(x, y):
    return {"type": "move_to", "x": x, "y": y}


def line(x, y):
    return {"type": "line_to", "x": x, "y": y}


CLOSE = {"type": "close"}


def ring(*points, close=True):
    (x0, y0), *rest = points
    return [move(x0, y0)] + [line(x, y) for x, y in rest] + ([CLOSE] if close else [])


def curve(**kw):
    return ("CurveLayer", {"subdivisions": 1, **kw})


def pixels(**kw):
    return curve(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **kw)


SQUARE_PX = ring((30, 30), (70, 30), (70, 70), (30, 70))


async def test_filled_stroked_square_in_raster_and_svg():
    kwargs = plot(pixels(layer_id="sq", commands=SQUARE_PX, filled=True, fill_color=rgb(255, 0, 0),
                         stroke_color=rgb(0, 0, 255), stroke_width=uniform_size(4.0)))
    img, svg = await assert_raster_matches_svg(kwargs)
    assert at(img, 50, 50) == RED
    assert at(img, 30, 50) == BLUE and at(img, 69, 50) == BLUE
    assert at(img, 34, 50) == RED
    # Round corners: a pixel just inside the corner is stroked, one on the diagonal 2.1 px out is not.
    assert at(img, 29, 29) == BLUE
    assert at(img, 28, 28) == EMPTY

    assert svg.count('clip-path="url(#') == 2
    fill = svg.index('fill="rgb(255, 0, 0)"')
    stroke = svg.index('stroke="rgb(0, 0, 255)"')
    assert fill < stroke
    assert 'd="M 30 70 L 70 70 L 70 30 L 30 30 L 30 70"' in svg
    assert 'stroke-linecap="round"' in svg and 'stroke-linejoin="round"' in svg


@pytest.mark.parametrize("points, subdivisions, d", [
    # A repeated point is dropped from the raster's polyline but stays in the path data.
    (((30, 30), (30, 30), (70, 30)), 1, "M 30 70 L 30 70 L 70 70"),
    (((30, 30), (70, 30), (70, 30)), 2, "M 30 70 L 50 70 L 70 70 L 70 70 L 70 70"),
    (((30, 30), (70, 30), (70, 70)), 2, "M 30 70 L 50 70 L 70 70 L 70 50 L 70 30"),
])
async def test_svg_path_data_keeps_every_sample(points, subdivisions, d):
    kwargs = plot(pixels(commands=ring(*points, close=False), subdivisions=subdivisions,
                         stroke_color=rgb(0, 0, 255), stroke_width=uniform_size(2.0)))
    assert f'd="{d}"' in await svg_text(kwargs)


async def test_pick_fill_first_then_nearest_stroke_segment():
    square = ring((0.3, 0.3), (0.7, 0.3), (0.7, 0.7), (0.3, 0.7))
    kwargs = plot(curve(layer_id="shape", commands=square, filled=True))
    res = await _internal.pick_py(50, 50, **kwargs)
    assert res["layer_results"] == [{"layer_id": "shape_filled", "info": {"subpath_index": "0"}}]
    # Outside the fill, at any distance: the nearest stroke segment (the right edge).
    res = await _internal.pick_py(99, 52, **kwargs)
    assert res["layer_results"] == [
        {"layer_id": "shape_stroked", "info": {"subpath_index": "0", "segment_index": "1"}}
    ]
    # Of two overlapping subpaths the later one answers.
    inner = ring((0.4, 0.4), (0.6, 0.4), (0.6, 0.6), (0.4, 0.6))
    res = await _internal.pick_py(50, 50, **plot(curve(layer_id="s", commands=square + inner,
                                                       filled=True, stroked=False)))
    assert res["layer_results"] == [{"layer_id": "s_filled", "info": {"subpath_index": "1"}}]
    # Positions not in data units, or a model matrix that cannot be inverted: nothing.
    res = await _internal.pick_py(50, 50, **plot(pixels(commands=SQUARE_PX, filled=True)))
    assert res["layer_results"] == []
    singular = plot(curve(commands=square, filled=True, model_matrix=[0.0] * 16))
    assert (await _internal.pick_py(50, 50, **singular))["layer_results"] == []
    assert not (await raster(singular)).any()


async def test_fills_concave_nested_and_degenerate_subpaths():
    l_shape = ring((10, 10), (90, 10), (90, 50), (50, 50), (50, 90), (10, 90))
    img = await raster(plot(pixels(commands=l_shape, filled=True, stroked=False,
                                   fill_color=rgb(255, 0, 0))))
    assert at(img, 30, 70) == RED and at(img, 70, 30) == RED
    assert at(img, 70, 70) == EMPTY  # the notch

    donut = ring((10, 10), (90, 10), (90, 90), (10, 90)) + ring((30, 30), (70, 30), (70, 70), (30, 70))
    kwargs = plot(pixels(commands=donut, filled=True, stroked=False, fill_color=rgb(255, 0, 0)))
    img = await raster(kwargs)
    assert at(img, 50, 50) == RED and at(img, 20, 20) == RED
    assert (await svg_text(kwargs)).count("<path") == 2

    collinear = plot(pixels(commands=ring((10, 10), (50, 50), (90, 90), close=False), filled=True,
                            stroked=False))
    assert not (await raster(collinear)).any()
    assert (await svg_text(collinear)).count('<path d="M 10 90 L 50 50 L 90 10"') == 1


async def test_normalized_width_and_background_colour():
    params = dict(commands=ring((50, 150), (250, 150), close=False), stroke_width_unit_mode="Normalized",
                  stroke_width=uniform_size(0.1), stroke_color=rgb(0, 0, 255))
    kwargs = plot(pixels(**params), width=300, height=300)
    img = await raster(kwargs)
    assert [y for y in range(300) if img[y, 150, 3]] == list(range(135, 165))
    assert 'stroke-width="30"' in await svg_text(kwargs)

    kwargs = plot(pixels(**params, selection_criteria=not_selected()), width=300, height=300)
    img = await raster(kwargs)
    assert at(img, 150, 150) == GREY
    assert 'stroke="rgb(200, 200, 200)"' in await svg_text(kwargs)


async def test_empty_layer_draws_nothing_and_writes_an_empty_group():
    kwargs = plot(("CurveLayer", {"layer_id": "e"}))
    assert not (await raster(kwargs)).any()
    svg = await svg_text(kwargs)
    assert re.findall(r"<g [^>]*/>", svg) == ['<g clip-path="url(#e_stroked_clip_path)" transform="translate(0,0)"/>']
    assert (await _internal.pick_py(50, 50, **kwargs))["layer_results"] == []


UNIT_MESSAGE = "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"


@pytest.mark.parametrize(
    "params, message",
    [
        ({"stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels"}, UNIT_MESSAGE),
        ({"stroke_width_unit_mode": "Data", "data_unit_mode_y": "Normalized", "stroked": False,
          "filled": True}, UNIT_MESSAGE),
        ([""] * 28, "called `Result::unwrap()` on an `Err` value: "),
        # Many subpaths, each within the bound, over it together.
        ({"commands": ring((0, 0), (1, 0), (1, 1)) * 600, "subdivisions": 10000},
         "samples per segment: more than 16777216 points"),
        ({"filled": True, "fill_color": {"color_mode": "Quantitative",
                                         "color_params": {"values": f32([]), "colormap": "Viridis"}}},
         "has length 0 but layer has 1 elements"),
        ({"filled": True, "fill_opacity": {"opacity_mode": "InstancedOpacity",
                                           "opacity_params": {"values": f32([])}}},
         "has length 0 but layer has 1 elements"),
        ({"stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": f32([1, 2])}}},
         "has length 2 but layer has 1 elements"),
        # Without the stroke's checks the fill checks its criteria for element 0.
        ({"stroked": False, "filled": True, "filtering_criteria": [
            {"criteria_mode": "Quantitative", "criteria_params": {"values": f32([])}}]},
         "has length 0 but layer has 1 elements"),
    ],
)
async def test_factory_faults(params, message):
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(**plot(("CurveLayer", params)))
    assert message in str(info.value)


async def test_longer_fill_columns_stay_valid():
    params = {"commands": SQUARE_PX, "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
              "filled": True, "stroked": False, "subdivisions": 1,
              "fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32([1, 0])}}}
    img = await raster(plot(("CurveLayer", params)))
    assert at(img, 50, 50)[3] == 255


class Record(dict):
    """A dict subclass: its list is read record by record, never from the packed tables."""


ARC = {"type": "arc_to", "rx": 20, "ry": 10, "x_axis_rotation": 30.0, "large_arc": True,
       "sweep": False, "x": 60, "y": 20}


@pytest.mark.parametrize("command", [
    line(40, 60),
    {"y": 60, "x": 40, "type": "line_to", "z": "ignored"},
    {"type": "move_to", "x": 2**64 - 1, "y": -2**63},
    {"type": "cubic_to", "x1": 10, "y1": 90, "x2": 50.5, "y2": 5, "x": 90, "y": 50},
    {"type": "quadratic_to", "x1": 10, "y1": 90, "x": 90, "y": 50},
    ARC,
    {"type": "close", "x": "not read"},
    {"type": "line_to", "x": 40},
    {"type": "line_to", "x": "40", "y": 60},
    {"type": "line_to", "x": None, "y": 60},
    {"type": "line_to", "x": float("nan"), "y": 60},
    {"type": "line_to", "x": True, "y": 60},
    {**ARC, "large_arc": 1},
    {**ARC, "sweep": None},
    {"type": "curve_to", "x": 40, "y": 60},
    {"type": 5, "x": 40, "y": 60},
    {"type": None, "x": 40, "y": 60},
    {"x": 40, "y": 60},
    {},
])
async def test_long_command_lists_read_like_each_record_alone(command):
    # A long list of plain dicts is read from packed tables; each command must come out, or
    # fail, exactly as reading its record alone does, wherever it stands in the list.
    async def outcome(commands):
        try:
            return await svg_text(plot(pixels(commands=commands)))
        except _internal.RequestFault as e:
            return "fault: " + str(e)

    commands = ring((10, 10), (90, 10), (90, 90), (10, 90)) * 10
    for position in (1, 24, len(commands) - 1):
        listed = commands[:position] + [command] + commands[position + 1:]
        assert await outcome(listed) == await outcome([Record(c) for c in listed])


async def test_long_curve_svg_cancelled_at_any_point_leaves_later_requests_whole():
    # A long path is formatted in pieces on other threads; a request dropped while they run must
    # leave them nothing freed to read (checked under the sanitizers) and change no later output.
    # The cancellations are spread over the time one request takes, to land in every phase.
    walk = [move(50, 50)] + [line(50 + 40 * math.sin(i * 0.01), 50 + 40 * math.cos(i * 0.013))
                             for i in range(50000)]
    kwargs = plot(pixels(commands=walk), format="Vector")
    start = time.perf_counter()
    whole = await _internal.render_py(**kwargs)
    took = time.perf_counter() - start
    for step in range(24):
        future = _internal.render_py(**kwargs)
        await asyncio.sleep(took * step / 16)
        future.cancel()
        try:
            assert await future == whole
        except asyncio.CancelledError:
            pass
    assert await _internal.render_py(**kwargs) == whole
