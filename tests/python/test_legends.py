"""Colour-map and point-size legends: strip, axis, sample points and their labels."""

import base64
import io
import re

import numpy as np
import pytest
from PIL import Image

from orvel_deded import _internal
from conftest import layered
from svg_shapes import NS, groups, lines, rasterise, tag, texts

import xml.etree.ElementTree as ET

VIRIDIS_0 = (68, 1, 84)
VIRIDIS_1 = (253, 231, 37)


async def svg_of(kwargs):
    out = await _internal.render_py(format="Vector", **kwargs)
    assert out[-1] == 0
    return out[:-1].decode()


def strip(svg, height):
    """The strip image: its rectangle in canvas pixels (x0, x1, y0, y1 with y up) and pixels."""
    root = ET.fromstring(svg)
    parent = next(g for g in root.iter(f"{NS}g") if any(tag(c) == "image" for c in g))
    image = next(c for c in parent if tag(c) == "image")
    tx, ty, sx, sy = map(float, re.findall(r"[-\d.]+", parent.attrib["transform"]))
    w, h = float(image.attrib["width"]), float(image.attrib["height"])
    png = base64.b64decode(image.attrib["href"].split(",", 1)[1])
    pixels = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))
    return (tx, tx + w * sx, height - (ty + h * sy), height - ty), pixels


def near(a, b, tol=3):
    return all(abs(int(p) - q) <= tol for p, q in zip(a, b))


async def test_colour_legend_defaults():
    svg = await svg_of(layered(("LegendColormapQuantitativeLayer", {}), width=200, height=100))
    rect, pixels = strip(svg, 100)
    assert rect == pytest.approx((0, 200, 70, 84))
    assert pixels.shape == (1, 256, 3)
    assert near(pixels[0, 0], VIRIDIS_0) and near(pixels[0, -1], VIRIDIS_1)
    axis_lines, axis_texts = groups(svg)[-2:]
    assert lines(axis_lines)[0] == pytest.approx((0, 100 - 68, 200, 100 - 68))
    assert [seg[0] for seg in lines(axis_lines)[1:]] == pytest.approx([0, 200])
    assert [t.text for t in texts(axis_texts)] == ["0", "1"]


async def test_colour_legend_labels_and_reverse():
    cases = [
        ({"scale": {"domain": [5, 50], "range": [0, 1], "clamp": False}}, ["5", "50"], False),
        ({"scale": {"domain": [5, 50], "range": [0, 1], "clamp": False}, "reverse": True},
         ["5", "50"], True),
        # close ends read distinctly
        ({"scale": {"domain": [0.001, 0.002], "range": [0, 1], "clamp": True}},
         ["0.001", "0.002"], False),
    ]
    for params, labels, reversed_ in cases:
        svg = await svg_of(layered(("LegendColormapQuantitativeLayer", params), width=200,
                                   height=100))
        _, pixels = strip(svg, 100)
        low, high = (VIRIDIS_1, VIRIDIS_0) if reversed_ else (VIRIDIS_0, VIRIDIS_1)
        assert near(pixels[0, 0], low) and near(pixels[0, -1], high)
        assert [t.text for t in texts(groups(svg)[-1])] == labels


async def test_vertical_colour_legend_with_title():
    params = {"orientation": "Vertical", "title": "T", "colormap": "Plasma",
              "bounds": {"margin_left": 10, "margin_top": 20, "margin_bottom": 30}}
    svg = await svg_of(layered(("LegendColormapQuantitativeLayer", params), width=100,
                               height=100))
    rect, pixels = strip(svg, 100)
    assert rect == pytest.approx((10, 24, 30, 64))
    assert pixels.shape == (256, 1, 3)
    # the map's high end at the top
    assert pixels[0, 0].sum() > pixels[-1, 0].sum()
    title, *_, axis_lines, axis_texts = groups(svg)
    assert [t.text for t in texts(title)] == ["T"]
    assert lines(axis_lines)[0] == pytest.approx((26, 100 - 30, 26, 100 - 64))
    assert [float(t.attrib["y"]) for t in texts(axis_texts)] == pytest.approx([70, 36])


async def test_colour_legend_raster_agrees_with_its_svg():
    kwargs = layered(("LegendColormapQuantitativeLayer", {"colormap": "Magma"}), width=200,
                     height=100)
    out = await _internal.render_py(**kwargs)
    img = np.frombuffer(out[:-1], np.uint8).reshape(100, 200, 4)
    svg_img = rasterise(await svg_of(kwargs), 200, 100)
    # the strip's colours (cairo fades the one-row image's alpha towards its edges)
    area = (slice(17, 29), slice(2, 198), slice(0, 3))
    assert np.abs(img[area].astype(int) - svg_img[area].astype(int)).max() <= 3
    assert (img[16:30, 2:198, 3] == 255).all() and (img[30, 50:150, 3] == 0).all()


# ----- Point-size legend -----


def circles(svg):
    root = ET.fromstring(svg)
    return [tuple(float(c.attrib[k]) for k in ("cx", "cy", "r")) for c in root.iter(f"{NS}circle")]


async def test_point_size_legend_defaults():
    for title, y in [(None, 90), ("Size", 74)]:
        params = {"title": title} if title else {}
        svg = await svg_of(layered(("LegendPointSizeQuantitativeLayer", params), height=100,
                                   width=200))
        found = [v for c in circles(svg) for v in c]
        want = [10, 100 - y, 2, 40, 100 - y, 14 / 3, 70, 100 - y, 22 / 3, 100, 100 - y, 10]
        assert found == pytest.approx(want, abs=1e-4)
        labels = texts(groups(svg)[-1])
        assert [t.text for t in labels] == ["0", "0.33", "0.67", "1"]
        assert all(float(t.attrib["y"]) == pytest.approx(100 - (y - 14)) for t in labels)
        assert all(t.attrib["text-anchor"] == "middle" for t in labels)
        if title:
            first = texts(groups(svg)[0])[0]
            assert (first.text, float(first.attrib["x"]), float(first.attrib["y"])) == (
                "Size", 0, 0)


async def test_point_size_legend_vertical_and_degenerate_domain():
    svg = await svg_of(layered(("LegendPointSizeQuantitativeLayer", {"orientation": "Vertical"}),
                               height=100, width=200))
    assert [v for x, y, _ in circles(svg) for v in (x, 100 - y)] == pytest.approx(
        [10, 0, 10, 30, 10, 60, 10, 90])
    assert {float(t.attrib["x"]) for t in texts(groups(svg)[-1])} == {24}
    scale = {"domain": [5, 5], "range": [2, 10], "clamp": False}
    svg = await svg_of(layered(("LegendPointSizeQuantitativeLayer", {"scale": scale}),
                               height=100))
    assert {r for *_, r in circles(svg)} == {6}


async def test_point_size_legend_step_limits():
    cases = [
        (1, "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 1), so both ends of "
            "the domain are represented"),
        (0, "must be >= 2 (got 0)"),
        (65537, "LegendPointSizeQuantitativeLayer num_steps must be <= 65536 (got 65537)"),
        (-1, "invalid value"),
    ]
    for steps, message in cases:
        with pytest.raises(Exception) as e:
            await _internal.render_py(
                **layered(("LegendPointSizeQuantitativeLayer", {"num_steps": steps})))
        assert message in str(e.value)


async def test_point_size_legend_raster_agrees_with_its_svg():
    kwargs = layered(("LegendPointSizeQuantitativeLayer", {"point_color": [200, 30, 30]}),
                     width=200, height=100)
    out = await _internal.render_py(**kwargs)
    img = np.frombuffer(out[:-1], np.uint8).reshape(100, 200, 4)
    svg_img = rasterise(await svg_of(kwargs), 200, 100)
    area = (slice(0, 21), slice(0, 120))  # the points, above the labels
    diff = np.abs(img[area].astype(int) - svg_img[area].astype(int)).max(axis=2)
    assert img[10, 100, 3] == 255 and list(img[10, 100, :3]) == [200, 30, 30]
    assert (diff > 64).mean() < 0.03
