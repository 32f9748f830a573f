"""Positions stay exact when the numbers are small: pyramids placed in metres at nanometre
pixels, and points 1e-7 apart, land where the view puts them in raster, SVG and picks."""
from __future__ import annotations

import re

import numpy as np
import pytest

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import layered
from test_ome_zarr_layers import STORES, composite
from test_ome_zarr_multiscale_layers import write_pyramid

ROWS, COLS = 384, 512
CHUNK = 128
CANVAS = 128
# Each texel's colour tells its row and column modulo 16: a pixel showing a neighbouring texel
# (or one three texels away) shows another colour.
CODED = [{"c_index": 0, "window": [0, 1000], "color": [1, 0, 0]},
         {"c_index": 1, "window": [0, 1000], "color": [0, 1, 0]}]


def coded_level0():
    rows, cols = np.mgrid[0:ROWS, 0:COLS]
    return np.stack([(rows % 16) * 60 + 30, (cols % 16) * 60 + 30]).astype(np.uint16)


@pytest.fixture(scope="module")
def coded_store(tmp_path_factory):
    """One coded pyramid per pixel size (micrometres), registered under its own store name."""
    level0 = coded_level0()
    levels = [level0[:, :: 2**i, :: 2**i].copy() for i in range(3)]
    names = {}
    for um in (0.004, 0.02, 0.1, 0.5):
        root = tmp_path_factory.mktemp("coded") / "pyramid.zarr"
        write_pyramid(root, levels, chunks=(1, CHUNK, CHUNK),
                      scales=[[1.0, um * 2**i, um * 2**i] for i in range(3)])
        names[um] = f"coded_{um}"
        host.register_store(names[um], root)
    yield names, level0
    for name in names.values():
        host.unregister_store(name)


def camera(x0, x1, y0, y1):
    """A camera showing model x in [x0, x1] and y in [y0, y1] in a square plot."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -(2 * x0 - 1) * sx - 1,
            -(2 * y0 - 1) * sy - 1, 0, 1]


def coded_view(um, zoom):
    """An off-centre view of CANVAS / zoom texels a side, in metres, away from chunk edges."""
    s = um * 1e-6
    side = CANVAS / zoom * s
    x0 = 211.3 * s
    y_top = (ROWS - 97.6) * s  # image row 97.6 at the top edge; y counts up from the bottom
    return x0, x0 + side, y_top - side, y_top


def texels_under(x0, x1, y0, y1, s, play=0.1):
    """For every pixel centre: the level-0 texel under it, and the texels within `play` of it."""
    centres = (np.arange(CANVAS) + 0.5) / CANVAS
    col = x0 / s + centres * (x1 - x0) / s          # texel units, across
    row = ROWS - (y1 - centres * (y1 - y0)) / s     # texel units, down from the image top
    return col, row


def request(name, view, **kwargs):
    stores = {name: STORES["s"]}
    layer = ("OmeZarrBitmapMultiscaleLayer", {"layer_id": "img", "channel_settings": CODED,
                                               "store_name": name})
    return layered(layer, stores=stores, width=CANVAS, height=CANVAS, cache_enabled=False,
                   camera_view=camera(*view), **kwargs)


def wrong_fraction(pixels, level0, view, s):
    """Share of pixels whose colour is that of no texel within 0.1 texel of the pixel centre."""
    col, row = texels_under(*view, s)
    expected = composite(level0, CODED)[..., :3].astype(int)
    ok = np.zeros((CANVAS, CANVAS), bool)
    for dr in (-0.1, 0.0, 0.1):
        for dc in (-0.1, 0.0, 0.1):
            r = np.clip(np.floor(row + dr).astype(int), 0, ROWS - 1)
            c = np.clip(np.floor(col + dc).astype(int), 0, COLS - 1)
            want = expected[r[:, None], c[None, :]]
            ok |= np.abs(pixels[..., :3].astype(int) - want).max(axis=2) <= 2
    return 1.0 - ok.mean()


@pytest.mark.parametrize("zoom", [4, 16])
@pytest.mark.parametrize("um", [0.004, 0.02, 0.1, 0.5])
async def test_coded_pyramid_shows_the_texel_under_each_pixel(coded_store, um, zoom):
    names, level0 = coded_store
    view = coded_view(um, zoom)
    out = await _internal.render_py(format="Raster", **request(names[um], view))
    assert out[-1] == 0
    pixels = np.frombuffer(out[:-1], np.uint8).reshape(CANVAS, CANVAS, 4)
    assert wrong_fraction(pixels, level0, view, um * 1e-6) <= 0.005

    # The SVG places every tile with its corner on a chunk corner (in level-0 texels).
    svg = (await _internal.render_py(format="Vector", **request(names[um], view)))[:-1].decode()
    x0, x1, y0, y1 = view
    s = um * 1e-6
    placements = re.findall(r'translate\(([-\d.e]+),([-\d.e]+)\) scale\(([-\d.e]+),', svg)
    assert placements
    for tx, ty, _ in placements:
        col = (x0 + float(tx) / CANVAS * (x1 - x0)) / s
        row = ROWS - (y1 - float(ty) / CANVAS * (y1 - y0)) / s
        assert abs(col - CHUNK * round(col / CHUNK)) < 0.01
        assert abs(row - CHUNK * round(row / CHUNK)) < 0.01


@pytest.mark.parametrize("fmt", ["Raster", "Vector"])
@pytest.mark.parametrize("um", [0.004, 0.02, 0.1, 0.5])
async def test_coded_pyramid_picks_the_array_pixel_under_the_point(coded_store, um, fmt):
    names, level0 = coded_store
    view = coded_view(um, 16)
    x0, x1, y0, y1 = view
    s = um * 1e-6
    # Screen points from the bottom-left corner, each well inside a texel (16 px a texel).
    for sx, sy in [(3.0, 5.0), (64.5, 64.5), (100.25, 20.75), (127.0, 126.0)]:
        col = int(np.floor((x0 + sx / CANVAS * (x1 - x0)) / s))
        row = int(np.floor(ROWS - (y0 + sy / CANVAS * (y1 - y0)) / s))
        picked = await _internal.pick_py(sx, sy, format=fmt, **request(names[um], view))
        [result] = picked["layer_results"]
        info = result["info"]
        assert (info["array_x"], info["array_y"]) == (str(col), str(row)), (sx, sy)
        assert info["0"] == str(level0[0, row, col]) and info["1"] == str(level0[1, row, col])


# Points 1e-7 apart near x = 2e-6: a view 3e-7 wide on a 300-pixel canvas.
POINT_X = np.array([2.0e-6, 2.1e-6, 2.2e-6], np.float32)
POINT_Y = np.array([3.05e-6, 3.15e-6, 3.25e-6], np.float32)
POINT_VIEW = (1.95e-6, 2.25e-6, 3.0e-6, 3.3e-6)
POINT_COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]


def point_request(**kwargs):
    layers = [("PointLayer", {
        "layer_id": f"p{i}",
        "position_x": {"dtype": "Float32", "values": [float(POINT_X[i])]},
        "position_y": {"dtype": "Float32", "values": [float(POINT_Y[i])]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 6.0},
        "fill_color": {"color_mode": "UniformRgb", "color_params": list(POINT_COLOURS[i])},
    }) for i in range(3)]
    return layered(*layers, width=300, height=300, camera_view=camera(*POINT_VIEW), **kwargs)


def where_the_view_puts_them():
    """Pixel centres from the top-left corner, in double precision from the f32 data."""
    x0, x1, y0, y1 = POINT_VIEW
    px = (POINT_X.astype(np.float64) - x0) / (x1 - x0) * 300
    py = (y1 - POINT_Y.astype(np.float64)) / (y1 - y0) * 300
    return px, py


async def assert_points_land(request, px, py):
    """The three coloured points of `request` are centred within 0.25 px of (px, py), pixel
    centres from the top-left corner, in raster and SVG."""
    out = await _internal.render_py(format="Raster", **request)
    assert out[-1] == 0
    pixels = np.frombuffer(out[:-1], np.uint8).reshape(300, 300, 4).astype(int)
    for i, colour in enumerate(POINT_COLOURS):
        mask = np.abs(pixels[..., :3] - colour).max(axis=2) <= 8
        ys, xs = np.nonzero(mask)
        assert len(xs) > 50, i
        assert abs(xs.mean() + 0.5 - px[i]) <= 0.25 and abs(ys.mean() + 0.5 - py[i]) <= 0.25, i

    svg = (await _internal.render_py(format="Vector", **request))[:-1].decode()
    centres = [(float(a), float(b)) for a, b in re.findall(r'<circle cx="([^"]+)" cy="([^"]+)"', svg)]
    assert len(centres) == 3
    for (cx, cy), x, y in zip(centres, px, py):
        assert abs(cx - x) <= 0.25 and abs(cy - y) <= 0.25


async def test_points_close_together_land_where_the_view_puts_them():
    await assert_points_land(point_request(), *where_the_view_puts_them())


# A single-array image of 4 nm pixels placed by its model matrix at x = t metres (stage
# positions of electron microscopy tiles sit centimetres from the origin), viewed 16x zoomed.
PLACED_UM = 0.004
PLACED_AT = [0.0, 0.01, 0.025, 0.1, 1.0]


def placed_request(name, t, view, **kwargs):
    s = PLACED_UM * 1e-6
    layer = ("OmeZarrBitmapLayer", {
        "layer_id": "img", "store_name": name, "array_path": "0",
        "array_shape": [2, ROWS, COLS], "array_dimension_order": "CYX",
        "channel_settings": CODED,
        "model_matrix": [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, t, 0, 0, 1]})
    x0, x1, y0, y1 = view
    return layered(layer, stores={name: STORES["s"]}, width=CANVAS, height=CANVAS,
                   cache_enabled=False, camera_view=camera(x0 + t, x1 + t, y0, y1), **kwargs)


@pytest.mark.parametrize("t", PLACED_AT)
async def test_model_matrix_places_and_picks_with_the_callers_digits(coded_store, t):
    names, level0 = coded_store
    name = names[PLACED_UM]
    view = coded_view(PLACED_UM, 16)
    s = PLACED_UM * 1e-6
    out = await _internal.render_py(format="Raster", **placed_request(name, t, view))
    assert out[-1] == 0
    pixels = np.frombuffer(out[:-1], np.uint8).reshape(CANVAS, CANVAS, 4)
    assert wrong_fraction(pixels, level0, view, s) <= 0.005

    # Screen points 1.6 px (a tenth of a texel) inside texel edges, both sides of each edge.
    x0, x1, y0, y1 = view
    first_col, first_row = np.ceil(x0 / s), np.ceil(ROWS - y1 / s)
    for k in range(7):
        for frac in (0.1, 0.9):
            col_f, row_f = first_col + k + frac, first_row + (6 - k) + (1 - frac)
            sx = (col_f * s - x0) / (x1 - x0) * CANVAS
            sy = ((ROWS - row_f) * s - y0) / (y1 - y0) * CANVAS
            col, row = int(np.floor(col_f)), int(np.floor(row_f))
            for fmt in ("Raster", "Vector"):
                picked = await _internal.pick_py(sx, sy, format=fmt,
                                                 **placed_request(name, t, view))
                [result] = picked["layer_results"]
                info = result["info"]
                assert (info["x"], info["y"]) == (str(col), str(row)), (k, frac, fmt)
                assert info["0"] == str(level0[0, row, col])


# Points in nanometres placed by a model matrix 10 cm and 20 cm from the origin: the f32 of 0.1
# alone is 1.5 nm off, 45 pixels at this zoom.
NM_POINTS = [(0.0, 0.0), (2.0, 1.0), (4.0, -1.0)]
NM_VIEW = (0.1 - 1e-9, 0.1 + 5e-9, 0.2 - 3e-9, 0.2 + 3e-9)


def nm_points_request(**kwargs):
    layers = [("PointLayer", {
        "layer_id": f"p{i}",
        "position_x": {"dtype": "Float32", "values": [x]},
        "position_y": {"dtype": "Float32", "values": [y]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 6.0},
        "fill_color": {"color_mode": "UniformRgb", "color_params": list(POINT_COLOURS[i])},
        "model_matrix": [1e-9, 0, 0, 0, 0, 1e-9, 0, 0, 0, 0, 1, 0, 0.1, 0.2, 0, 1],
    }) for i, (x, y) in enumerate(NM_POINTS)]
    return layered(*layers, width=300, height=300, camera_view=camera(*NM_VIEW), **kwargs)


async def test_points_placed_by_a_model_matrix_land_and_pick_where_its_digits_say():
    x0, x1, y0, y1 = NM_VIEW
    px = [((0.1 + x * 1e-9) - x0) / (x1 - x0) * 300 for x, _ in NM_POINTS]
    py = [(y1 - (0.2 + y * 1e-9)) / (y1 - y0) * 300 for _, y in NM_POINTS]
    await assert_points_land(nm_points_request(), px, py)

    # One layer of the three points: a pick 4 px from a point's centre answers that point.
    together = ("PointLayer", {
        "position_x": {"dtype": "Float32", "values": [x for x, _ in NM_POINTS]},
        "position_y": {"dtype": "Float32", "values": [y for _, y in NM_POINTS]},
        "model_matrix": [1e-9, 0, 0, 0, 0, 1e-9, 0, 0, 0, 0, 1, 0, 0.1, 0.2, 0, 1]})
    for i in range(3):
        picked = await _internal.pick_py(px[i] + 4, 300 - py[i], **layered(
            together, width=300, height=300, camera_view=camera(*NM_VIEW)))
        [result] = picked["layer_results"]
        assert result["info"]["index"] == str(i)
