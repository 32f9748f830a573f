"""Requests and image checks shared by the curve and polygon layer tests."""

import io

import cairosvg
import numpy as np
from PIL import Image

from orvel_deded import _internal
from conftest import layered

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
GREY = (200, 200, 200, 255)
EMPTY = (0, 0, 0, 0)


def f32(values):
    return {"dtype": "Float32", "values": list(values)}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def uniform_size(v):
    return {"size_mode": "UniformSize", "size_params": v}


def not_selected():
    """Selection criteria that element 0 fails."""
    return [{
        "criteria_mode": "Categorical",
        "criteria_params": {"codes": {"dtype": "Uint8", "values": [0]}, "included_codes": [1]},
    }]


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
    """The pixel whose centre is (x + 0.5, y + 0.5) measured from the bottom-left corner."""
    return tuple(int(c) for c in img[img.shape[0] - 1 - y, x])


async def assert_raster_matches_svg(kwargs):
    """The raster and a rasterisation of the SVG cover the same pixels up to their edges."""
    img = await raster(kwargs)
    svg = await svg_text(kwargs)
    h, w = img.shape[:2]
    png = cairosvg.svg2png(bytestring=svg.encode(), output_width=w, output_height=h)
    ref = np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))
    ours = img[..., 3] > 127
    theirs = ref[..., 3] > 127
    differ = ours != theirs
    edges = np.zeros_like(theirs)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            edges |= np.roll(np.roll(theirs, dy, 0), dx, 1) != theirs
    assert theirs.sum() > 500 and ours.sum() > 500
    assert not (differ & ~edges).any()
    assert differ.sum() <= 0.03 * theirs.sum() + 40
    return img, svg
