"""Rect, line and point layers through the module: raster pixels on the software driver, SVG
structure, picks and the parameter checks of the three layer types."""

import io
import re

import cairosvg
import numpy as np
import pytest
from PIL import Image

from orvel_deded import _internal
from conftest import layered

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
GREY = (200, 200, 200, 255)


def f32(values):
    return {"dtype": "Float32", "values": list(values)}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def uniform_size(v):
    return {"size_mode": "UniformSize", "size_params": v}


def pixels(**kw):
    return {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels", **kw}


def plot(*layers, **kw):
    return layered(*layers, aspect_ratio_mode="Ignore", **kw)


async def raster(kwargs):
    out = await _internal.render_py(**kwargs)
    w, h = kwargs.get("width", 100), kwargs.get("height", 100)
    assert len(out) == w * h * 4 + 1 and out[-1] == 0
    return np.frombuffer(out[:-1], np.uint8).reshape(h, w, 4)


async def svg_text(kwargs):
    out = await _internal.render_py(format="Vector", **kwargs)
    assert out[-1] == 0
    return out[:-1].decode()


def at(img, x, y):
    """The pixel at (x, y) counted from the top-left corner."""
    return tuple(int(c) for c in img[y, x])


def close(a, b, tol=2):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


# ----- Rect layer -----

RECT = pixels(
    layer_id="r",
    position_x0=f32([40]),
    position_y0=f32([45]),
    position_x1=f32([60]),
    position_y1=f32([55]),
    fill_color=rgb(255, 0, 0),
    stroke_color=rgb(0, 0, 255),
    stroke_width=uniform_size(2.0),
)


async def test_rect_interior_border_and_outside_pixels():
    img = await raster(plot(("RectLayer", RECT)))
    # The 2 px border straddles the edge: 1 px outside, 1 px inside each side.
    for x, y in [(50, 50), (42, 47), (57, 52)]:
        assert at(img, x, y) == RED
    for x, y in [(39, 50), (40, 50), (60, 50), (50, 44), (50, 45), (50, 54), (50, 55), (39, 44)]:
        assert at(img, x, y) == BLUE, (x, y)
    for x, y in [(38, 50), (61, 50), (50, 43), (50, 56), (0, 0), (99, 99)]:
        assert at(img, x, y)[3] == 0, (x, y)


async def test_rect_svg_is_one_rect_in_a_clipped_translated_group():
    svg = await svg_text(plot(("RectLayer", RECT)))
    assert '<clipPath id="r_clip_path">\n<rect height="100" width="100" x="0" y="0"/>' in svg
    assert (
        '<g clip-path="url(#r_clip_path)" transform="translate(0,0)">\n'
        '<rect fill="rgb(255, 0, 0)" height="10" opacity="1" stroke="rgb(0, 0, 255)" '
        'stroke-width="2" width="20" x="40" y="45"/>\n</g>'
    ) in svg


async def test_rect_group_follows_the_layer_bounds():
    bounded = {**RECT, "bounds": {"margin_left": 10, "margin_top": 20, "margin_right": 30}}
    svg = await svg_text(plot(("RectLayer", bounded)))
    assert '<rect height="80" width="60" x="0" y="0"/>' in svg
    assert 'transform="translate(10,20)"' in svg
    img = await raster(plot(("RectLayer", bounded)))
    # Pixel positions start at the plot area's left and bottom edges (bottom margin absent: 0).
    assert at(img, 10 + 50, 100 - 50) == RED
    assert at(img, 46, 50)[3] == 0  # where it would be without the bounds: now outside


async def test_rect_pick_returns_the_topmost_hit_with_its_corners():
    params = {
        "layer_id": "bars",
        "position_x0": f32([0.25, 0.375]),
        "position_y0": f32([0.25, 0.25]),
        "position_x1": f32([0.5, 0.75]),
        "position_y1": f32([0.75, 0.5]),
    }
    kwargs = plot(("RectLayer", params))
    # Pick points are measured from the bottom-left corner.
    res = await _internal.pick_py(45, 40, **kwargs)  # data (0.45, 0.4): inside both
    assert res["layer_results"] == [
        {
            "layer_id": "bars",
            "info": {"index": "1", "x0": "0.375", "y0": "0.25", "x1": "0.75", "y1": "0.5"},
        }
    ]
    res = await _internal.pick_py(30, 70, **kwargs)  # data (0.3, 0.7): only the first
    assert res["layer_results"][0]["info"]["index"] == "0"
    res = await _internal.pick_py(90, 10, **kwargs)
    assert res["layer_results"] == []


async def test_empty_layers_draw_nothing_and_write_empty_groups():
    for name in ["RectLayer", "LineLayer", "PointLayer"]:
        img = await raster(plot((name, {"layer_id": "e"})))
        assert not img.any()
        svg = await svg_text(plot((name, {"layer_id": "e"})))
        assert '<g clip-path="url(#e_clip_path)" transform="translate(0,0)"/>' in svg
        res = await _internal.pick_py(50, 50, **plot((name, {})))
        assert res["layer_results"] == []


@pytest.mark.parametrize(
    "margins",
    [
        {"margin_left": 150},  # wider than the view
        {"margin_top": 60, "margin_bottom": 60},
        {"margin_left": -50, "margin_right": -50},  # reaching past the target
        {"margin_left": 1e30},
    ],
)
async def test_bad_plot_areas_never_reach_the_device(margins):
    for name in ["RectLayer", "LineLayer", "PointLayer"]:
        kwargs = plot((name, {**RECT, "bounds": margins}))
        img = await raster(kwargs)  # no GPU validation error, no crash
        assert img.shape == (100, 100, 4)


async def test_a_plot_area_past_the_target_is_clamped_not_refused():
    kwargs = plot(("RectLayer", {**RECT, "bounds": {"margin_left": -50, "margin_right": -50}}))
    img = await raster(kwargs)
    assert img[..., 3].any()


# ----- Line layer -----

def lines(**kw):
    return pixels(
        layer_id="l",
        source_position_x=f32([10, 50]),
        source_position_y=f32([50, 10]),
        target_position_x=f32([90, 50]),
        target_position_y=f32([50, 90]),
        stroke_width=uniform_size(4.0),
        **kw,
    )


async def test_line_width_covers_two_pixels_each_side():
    img = await raster(plot(("LineLayer", lines())))
    column = img[:, 20, 3]  # crosses only the horizontal segment (y = 50 from the bottom)
    assert [y for y in range(100) if column[y]] == [48, 49, 50, 51]
    row = img[30, :, 3]  # crosses only the vertical segment (x = 50)
    assert [x for x in range(100) if row[x]] == [48, 49, 50, 51]
    assert at(img, 20, 49) == (0, 0, 0, 255)


async def test_zero_length_segment_draws_nothing():
    params = pixels(
        source_position_x=f32([30]),
        source_position_y=f32([30]),
        target_position_x=f32([30]),
        target_position_y=f32([30]),
        stroke_width=uniform_size(10.0),
    )
    img = await raster(plot(("LineLayer", params)))
    assert not img.any()
    svg = await svg_text(plot(("LineLayer", params)))
    assert 'x1="30" x2="30" y1="70" y2="70"' in svg


async def test_normalized_line_width_and_background_lines():
    params = pixels(
        source_position_x=f32([10, 10]),
        source_position_y=f32([30, 70]),
        target_position_x=f32([90, 90]),
        target_position_y=f32([30, 70]),
        stroke_width=uniform_size(0.06),
        stroke_width_unit_mode="Normalized",
        stroke_color=rgb(255, 0, 0),
        selection_criteria=[
            {
                "criteria_mode": "Categorical",
                "criteria_params": {"codes": {"dtype": "Uint8", "values": [1, 0]}, "included_codes": [1]},
            }
        ],
    )
    img = await raster(plot(("LineLayer", params)))
    assert [y for y in range(100) if img[y, 50, 3]] == [27, 28, 29, 30, 31, 32, 67, 68, 69, 70, 71, 72]
    assert at(img, 50, 70) == RED  # y = 30 from the bottom: selected
    assert at(img, 50, 30) == GREY  # y = 70 from the bottom: background


async def test_line_pick_nearest_segment_lower_index_on_ties():
    params = {
        "layer_id": "l",
        "source_position_x": f32([0.0, 0.0, 0.0]),
        "source_position_y": f32([0.25, 0.75, 0.9]),
        "target_position_x": f32([1.0, 1.0, 1.0]),
        "target_position_y": f32([0.25, 0.75, 0.9]),
    }
    kwargs = plot(("LineLayer", params))
    res = await _internal.pick_py(50, 50, **kwargs)  # data y 0.5: segments 0 and 1 tie
    assert res["layer_results"] == [
        {
            "layer_id": "l",
            "info": {"index": "0", "source_x": "0", "source_y": "0.25", "target_x": "1", "target_y": "0.25"},
        }
    ]
    res = await _internal.pick_py(50, 85, **kwargs)  # data y 0.85: nearest is segment 2
    assert res["layer_results"][0]["info"]["index"] == "2"
    filtered = {
        **params,
        "filtering_criteria": [
            {
                "criteria_mode": "Quantitative",
                "criteria_params": {"values": f32([0, 1, 1]), "min": 0.5},
            }
        ],
    }
    res = await _internal.pick_py(50, 50, **plot(("LineLayer", filtered)))
    assert res["layer_results"][0]["info"]["index"] == "1"


# ----- Point layer -----

def points(**kw):
    return pixels(
        layer_id="p",
        position_x=f32([25, 75]),
        position_y=f32([50, 50]),
        point_radius=uniform_size(10.0),
        fill_color=rgb(255, 0, 0),
        stroke_color=rgb(0, 0, 255),
        **kw,
    )


@pytest.mark.parametrize("shape", ["Circle", "Square"])
async def test_points_fill_and_inner_stroke(shape):
    img = await raster(plot(("PointLayer", points(point_shape_mode=shape, stroke_width=uniform_size(3.0)))))
    assert at(img, 25, 50) == RED
    assert at(img, 25 + 8, 50) == BLUE  # within 3 px inside the edge
    assert at(img, 25 + 5, 50) == RED
    assert at(img, 25 + 12, 50)[3] == 0
    if shape == "Square":
        assert at(img, 25 + 9, 50 + 9) == BLUE
    else:
        assert at(img, 25 + 9, 50 + 9)[3] == 0


@pytest.mark.parametrize(
    "unit,radius,expected",
    [("Pixels", 10.0, 10), ("Normalized", 0.1, 10), ("Data", 0.1, 10)],
)
async def test_point_radius_units(unit, radius, expected):
    params = {
        "position_x": f32([0.5]),
        "position_y": f32([0.5]),
        "point_shape_mode": "Square",
        "point_radius": uniform_size(radius),
        "point_radius_unit_mode_x": unit,
        "point_radius_unit_mode_y": unit,
    }
    img = await raster(plot(("PointLayer", params)))
    covered = [x for x in range(100) if img[50, x, 3]]
    assert covered[0] == 50 - expected and covered[-1] == 50 + expected - 1


async def test_point_filtered_in_not_selected_is_grey():
    criteria = [
        {
            "criteria_mode": "Categorical",
            "criteria_params": {"codes": {"dtype": "Int32", "values": [1, 0]}, "included_codes": [1]},
        }
    ]
    img = await raster(plot(("PointLayer", points(selection_criteria=criteria))))
    assert at(img, 25, 50) == RED
    assert at(img, 75, 50) == GREY
    svg = await svg_text(plot(("PointLayer", points(selection_criteria=criteria))))
    assert svg.count('fill="rgb(200, 200, 200)"') == 1
    # Filtered out: not drawn at all.
    img = await raster(plot(("PointLayer", points(filtering_criteria=criteria))))
    assert at(img, 75, 50)[3] == 0


async def test_point_svg_shapes():
    svg = await svg_text(plot(("PointLayer", points(stroke_width=uniform_size(3.0)))))
    assert '<circle cx="25" cy="50" fill="rgb(255, 0, 0)" opacity="1" r="8.5" stroke="rgb(0, 0, 255)" stroke-width="3"/>' in svg
    svg = await svg_text(plot(("PointLayer", points(point_shape_mode="Square", stroke_width=uniform_size(30.0)))))
    assert re.search(r'<rect [^>]*height="0"[^>]*width="0"', svg)


async def test_point_pick_in_data_and_pixel_units():
    data = {"layer_id": "d", "position_x": f32([0.2, 0.8, 0.8]), "position_y": f32([0.5, 0.5, 0.5])}
    res = await _internal.pick_py(70, 50, **plot(("PointLayer", data)))
    assert res["layer_results"] == [{"layer_id": "d", "info": {"index": "1", "x": "0.8", "y": "0.5"}}]
    px = points()
    res = await _internal.pick_py(30, 50, **plot(("PointLayer", px)))
    assert res["layer_results"][0]["info"] == {"index": "0", "x": "25", "y": "50"}
    res = await _internal.pick_py(30, 50, **plot(("PointLayer", {**px, "bounds": {"margin_left": 40}})))
    assert res["layer_results"] == []  # in the margin


# ----- Parameter checks -----

@pytest.mark.parametrize(
    "layer,message",
    [
        (
            ("RectLayer", {"position_x0": f32([1, 2, 3]), "position_y0": f32([1, 2, 3]),
                           "position_x1": f32([1, 2, 3]), "position_y1": f32([1, 2])}),
            "position_y1 has length 2 but position_x0 has length 3",
        ),
        (
            ("RectLayer", {"stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels"}),
            "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'",
        ),
        (
            ("LineLayer", {"source_position_x": f32([1]), "source_position_y": f32([1]),
                           "target_position_x": f32([])}),
            "target_position_x has length 0 but source_position_x has length 1",
        ),
        (
            ("LineLayer", {"stroke_width_unit_mode": "Data", "data_unit_mode_y": "Normalized"}),
            "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'",
        ),
        (
            ("PointLayer", {"position_x": f32([1, 2]), "position_y": f32([1])}),
            "position_y has length 1 but position_x has length 2",
        ),
        (
            ("PointLayer", {"point_radius_unit_mode_x": "Data"}),
            "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse support",
        ),
        (
            ("PointLayer", {"point_shape_mode": "circle"}),
            "called `Result::unwrap()` on an `Err` value: unknown variant `circle`, expected `Square` or `Circle`",
        ),
        (
            ("PointLayer", {"background_fill_color": [256, 0, 0]}),
            "called `Result::unwrap()` on an `Err` value: ",
        ),
        (("RectLayer", 5), "called `Result::unwrap()` on an `Err` value: invalid type: integer `5`, expected struct RectLayerParams"),
        (("rectlayer", {}), "Unknown layer type: rectlayer"),
    ],
)
async def test_layer_parameter_faults(layer, message):
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(**plot(layer))
    assert message in str(info.value)


async def test_length_fault_carries_both_lengths():
    layer = ("PointLayer", {"position_x": f32([1, 2]), "position_y": f32([1])})
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(**plot(layer))
    assert str(info.value).endswith("\n  left: 1\n right: 2")


# ----- Raster and SVG agree -----

MIXED = [
    ("RectLayer", pixels(position_x0=f32([10, 60]), position_y0=f32([10, 20]), position_x1=f32([40, 90]),
                         position_y1=f32([30, 35]), fill_color=rgb(255, 0, 0), stroke_width=uniform_size(4.0),
                         stroke_color=rgb(0, 0, 255))),
    ("LineLayer", pixels(source_position_x=f32([10, 20]), source_position_y=f32([50, 90]),
                         target_position_x=f32([90, 80]), target_position_y=f32([60, 45]),
                         stroke_width=uniform_size(3.0))),
    ("PointLayer", pixels(position_x=f32([20, 50, 80]), position_y=f32([75, 80, 75]), point_radius=uniform_size(6.0),
                          point_shape_mode="Circle", fill_color=rgb(0, 128, 0))),
    ("PointLayer", pixels(position_x=f32([35, 65]), position_y=f32([8, 8]), point_radius=uniform_size(5.0),
                          point_shape_mode="Square", stroke_width=uniform_size(2.0))),
]


async def test_raster_and_svg_cover_the_same_pixels():
    kwargs = plot(*MIXED, margin_left=5, margin_top=3)
    img = await raster(kwargs)
    svg = await svg_text(kwargs)
    png = cairosvg.svg2png(bytestring=svg.encode(), output_width=100, output_height=100)
    ref = np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))
    ours = img[..., 3] > 127
    theirs = ref[..., 3] > 127
    differ = ours != theirs
    # Only anti-aliased edges may differ: every differing pixel touches a pixel both cover or
    # both leave empty differently, i.e. lies on an edge of the other image.
    edges = np.zeros_like(theirs)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            edges |= np.roll(np.roll(theirs, dy, 0), dx, 1) != theirs
    assert theirs.sum() > 1500 and ours.sum() > 1500
    assert not (differ & ~edges).any()
    assert differ.sum() <= 0.02 * theirs.sum() + 40
