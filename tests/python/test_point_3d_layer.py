"""The 3D point layer through the module: perspective placement, pixel-sized markers, checks
and its absence from SVG. (Its pick needs a 3D coordinate, which no pick request makes: see the
C++ tests.)"""

import numpy as np
import pytest

from orvel_deded import _internal
from conftest import EMPTY_PLOT, layered


def f32(values):
    return {"dtype": "Float32", "values": list(values)}


def points(xs, ys, zs, **kw):
    return ("Point3dLayer", {"position_x": f32(xs), "position_y": f32(ys), "position_z": f32(zs),
                             "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
                             **kw})


async def raster(*layers, width=100, height=100, **kw):
    out = await _internal.render_py(**layered(*layers, width=width, height=height, **kw))
    assert out[-1] == 0
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)


def covered_box(img):
    """(x0, y0, x1, y1) of the pixels with any alpha, ends exclusive; None when none."""
    ys, xs = np.nonzero(img[..., 3])
    if len(xs) == 0:
        return None
    return int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1


@pytest.mark.parametrize("z,lit", [(-5.0, True), (-50.0, True), (5.0, False), (-0.15, False),
                                   (-150.0, False)])
async def test_only_points_in_front_of_the_camera_within_the_depth_range_are_drawn(z, lit):
    img = await raster(points([0], [0], [z], point_radius=4.0, point_shape_mode="Square"))
    if lit:
        # Centred whatever the depth: a square of 8 x 8 pixels around the centre.
        assert covered_box(img) == (46, 46, 54, 54)
        assert tuple(img[50, 50]) == (255, 0, 0, 255)
        assert int((img[..., 3] > 0).sum()) == 64
    else:
        assert covered_box(img) is None


async def test_circles_are_discs_inscribed_in_the_square():
    img = await raster(points([0], [0], [-5], point_radius=4.0))
    assert covered_box(img) == (46, 46, 54, 54)
    assert tuple(img[50, 50]) == (255, 0, 0, 255)
    for x, y in [(46, 46), (53, 46), (46, 53), (53, 53)]:
        assert img[y, x, 3] < 128  # the corners fade out


@pytest.mark.parametrize(
    "bounds,margins,centre",
    [
        # The layer's own bounds replace the view's margins whole; absent sides count 0.
        ({"margin_left": 10}, 20, (55, 50)),
        ({}, 20, (50, 50)),
        (None, 20, (50, 50)),
        (None, 0, (50, 50)),
    ],
)
async def test_the_drawing_area_follows_bounds_or_the_view_margins(bounds, margins, centre):
    extra = {} if bounds is None else {"bounds": bounds}
    img = await raster(points([0], [0], [-5], point_radius=2.0, point_shape_mode="Square", **extra),
                       margin_left=margins, margin_right=margins, margin_top=margins,
                       margin_bottom=margins)
    x0, y0, x1, y1 = covered_box(img)
    assert ((x0 + x1) / 2, (y0 + y1) / 2) == centre


async def test_without_a_colour_markers_are_black_and_later_ones_cover_earlier_ones():
    # No depth test: the nearer point (index 0) is covered by the farther one drawn after it.
    layer = points([0, 0], [0, 0], [-2, -20], point_radius=3.0, point_shape_mode="Square")
    img = await raster(layer)
    assert tuple(img[50, 50]) == (255, 0, 0, 255)
    del layer[1]["fill_color"]
    img = await raster(layer)
    assert tuple(img[50, 50]) == (0, 0, 0, 255)


async def test_the_camera_moves_the_points():
    # A camera translated by +0.5 in x puts a point at x = 0 right of the centre.
    camera = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5, 0, 0, 1]
    img = await raster(points([0], [0], [-5], point_radius=1.0, point_shape_mode="Square"),
                       camera_view=camera)
    x0, _, x1, _ = covered_box(img)
    assert (x0 + x1) / 2 > 55


async def test_alone_it_writes_the_empty_scene():
    empty = await _internal.render_py(format="Vector", **EMPTY_PLOT)
    out = await _internal.render_py(format="Vector", **layered(points([0], [0], [-5])))
    assert out == empty


@pytest.mark.parametrize(
    "layer,message",
    [
        (points([0, 1, 2], [0, 1, 2], [0, 1]), "position_z has length 2 but position_x has length 3"),
        (points([0, 1, 2], [0], [0, 1]), "position_y has length 1 but position_x has length 3"),
        (("Point3dLayer", ["", None, 1.0, "Circle", None, f32([]), f32([]), f32([]), 0]),
         "called `Result::unwrap()` on an `Err` value: "),
        (points([0], [0], [0], point_shape_mode="circle"), "Circle"),
    ],
)
async def test_invalid_parameters_end_the_request(layer, message):
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(**layered(layer))
    assert message in str(info.value)
