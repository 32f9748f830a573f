"""Vector output is a well-formed XML document whatever the strings and numbers of a request
hold: characters XML cannot hold become U+FFFD, and shapes whose geometry is not finite are
left out."""

import re
import xml.dom.minidom
import xml.etree.ElementTree as ET

import lzstring
import numpy as np
import pytest
import zarr

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import layered
from svg_shapes import NS, tag

FFFD = "\ufffd"
# Characters XML 1.0 does not allow, and neighbours it does.
NOT_XML = ["\x00", "\x01", "\x08", "\x0b", "\x0c", "\x0e", "\x1b", "\x1f", "\ufffe", "\uffff"]
HOSTILE = [
    *(f"a{c}b" for c in NOT_XML),
    '"double" and \'single\'', "<&>", "]]>", "&amp;", "é 中 😀", "\x7f\x85\ufdd0", "\ufffd",
    "tab\there", "x" * 5000 + "é",
]
ALL = "|".join(HOSTILE)
SIZE = dict(width=200, height=150, aspect_ratio_mode="Ignore", margin_left=20, margin_bottom=20)


def xml_text(text: str) -> str:
    """What a parser reads back from a text node the engine wrote for `text`."""
    return "".join(FFFD if c in NOT_XML else c for c in text)


def xml_attribute(text: str) -> str:
    """The same for an attribute value, whose white space a parser reads as spaces."""
    return re.sub("[\t\n\r]", " ", xml_text(text))


def f32(*values):
    return {"dtype": "Float32", "values": list(values)}


# Where a caller's strings reach the document: each layer's id, and the texts it draws.
PLACES = {
    "TextLayer": {"text_vec": HOSTILE, "position_x": f32(*[0.5] * len(HOSTILE)),
                  "position_y": f32(*[0.5] * len(HOSTILE))},
    "AxisLinearLayer": {"domain": [0, 1], "tick_values": [i / 20 for i in range(len(HOSTILE))],
                        "tick_labels": HOSTILE},
    "AxisBandLayer": {"domain": HOSTILE},
    "BarPlotLayer": {"data_unit_mode_for_identifier_dim": "Pixels",
                     "data_unit_mode_for_quantity_dim": "Data", "orientation": "Vertical",
                     "identifier": HOSTILE, "quantity": [0.5] * len(HOSTILE)},
    "LegendColormapQuantitativeLayer": {"title": ALL},
    "LegendPointSizeQuantitativeLayer": {"title": ALL},
    "RectLayer": {"position_x0": f32(0.1), "position_y0": f32(0.1), "position_x1": f32(0.5),
                  "position_y1": f32(0.5)},
}
DRAWN_TEXTS = {layer_type: HOSTILE for layer_type in PLACES}
DRAWN_TEXTS.update({"LegendColormapQuantitativeLayer": [ALL],
                    "LegendPointSizeQuantitativeLayer": [ALL], "RectLayer": []})


def decompressed(payload: bytes) -> str:
    units = "".join(chr(payload[i] << 8 | payload[i + 1]) for i in range(0, len(payload), 2))
    text = lzstring.LZString().decompress(units)
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le")


async def vector_outputs(kwargs) -> dict[str, str]:
    """The document, the bare drawing group and the compressed document, as text."""
    out = {}
    for name, extra in [("document", {}), ("fragment", {"svg_include_document": False}),
                        ("compressed", {"svg_compression_enabled": True})]:
        raw = await _internal.render_py(format="Vector", **kwargs, **extra)
        assert raw[-1] == 0
        out[name] = decompressed(raw[:-1]) if name == "compressed" else raw[:-1].decode()
    return out


def parse(text: str) -> ET.Element:
    """Both parsers of the standard library accept the text; the element tree of it."""
    xml.dom.minidom.parseString(text.encode())
    return ET.fromstring(text)


@pytest.mark.parametrize("layer_type", list(PLACES))
async def test_hostile_strings_give_well_formed_vector_output(layer_type):
    # Two layers with ids that differ only in characters XML cannot hold, and a third sharing one.
    ids = [f"id{NOT_XML[0]}{ALL}", f"id{NOT_XML[1]}{ALL}", f"id{NOT_XML[0]}{ALL}"]
    layers = [(layer_type, {**PLACES[layer_type], "layer_id": i, "bounds": {"margin_top": k}})
              for k, i in enumerate(ids)]
    outputs = await vector_outputs(layered(*layers, **SIZE))
    assert outputs["compressed"] == outputs["document"]
    parse("<root>" + outputs["fragment"] + "</root>")
    root = parse(outputs["document"])

    texts = [e.text for e in root.iter(f"{NS}text")]
    for wanted in DRAWN_TEXTS[layer_type]:
        assert xml_text(wanted) in texts
    # Every clip path has its own id, and every reference names one of them.
    clip_ids = [e.attrib["id"] for e in root.iter(f"{NS}clipPath")]
    assert len(set(clip_ids)) == len(clip_ids)
    refs = {e.attrib["clip-path"] for e in root.iter() if "clip-path" in e.attrib}
    assert refs <= {f"url(#{i})" for i in clip_ids}
    assert any(i.startswith(xml_attribute(ids[0])) for i in clip_ids)


async def test_strings_xml_can_hold_are_written_unchanged():
    kept = [h for h in HOSTILE if not any(c in h for c in NOT_XML)]
    kwargs = layered(("TextLayer", {**PLACES["TextLayer"], "text_vec": kept,
                                    "position_x": f32(*[0.5] * len(kept)),
                                    "position_y": f32(*[0.5] * len(kept))}), **SIZE)
    root = parse((await vector_outputs(kwargs))["document"])
    assert [e.text for e in root.iter(f"{NS}text")] == kept


# ----- Numbers: shapes whose geometry is not finite in f32 are left out -----

BIG = 1e39  # finite in the request, beyond the range of f32
RED = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}
WIDTH = {"size_mode": "UniformSize", "size_params": 2.0}


def f64(*values):
    return {"dtype": "Float64", "values": list(values)}


def commands(bad):
    """Three subpaths; the second passes through a point at `bad`."""
    def move(x, y):
        return {"type": "move_to", "x": x, "y": y}

    def line(x, y):
        return {"type": "line_to", "x": x, "y": y}

    close = {"type": "close"}
    return [move(0.1, 0.1), line(0.4, 0.1), line(0.4, 0.4), close,
            move(0.5, 0.5), line(bad, 0.6), line(0.9, 0.9), close,
            move(0.6, 0.1), {"type": "cubic_to", "x1": 0.7, "y1": 0.3, "x2": 0.8, "y2": 0.0,
                             "x": 0.9, "y": 0.2}]


HUGE_VIEW = [1, 0, 0, 0, 0, 3.4028235e38, 0, 18446744073709551615, 0, 0, 1, 0, 0, 0, 0, 1]
IMAGE = {"data": {"dtype": "Uint8", "values": [0, 60, 120, 180, 240]},
         "channel_settings": [{"window": [0, 255], "color": [1, 1, 1]}]}
MASK = {"data": {"dtype": "Uint32", "values": [1, 1, 2, 2, 0]},
        "channel_settings": [{"fill_color": RED}]}

# (layer type, parameters, shape tag, how many of its shapes have finite geometry[, request
# arguments])
NON_FINITE = [
    ("RectLayer", {"position_x0": f64(0.1, BIG, 0.2), "position_y0": f64(0.1, 0.2, -BIG),
                   "position_x1": f64(0.5, 0.6, 0.7), "position_y1": f64(0.5, 0.6, 0.7),
                   "fill_color": RED}, "rect", 1),
    ("PointLayer", {"position_x": f64(0.2, BIG, 0.8), "position_y": f64(0.3, 0.5, -BIG),
                    "point_radius": WIDTH}, "circle", 1),
    ("PointLayer", {"position_x": f64(0.2, BIG), "position_y": f64(0.3, 0.5),
                    "point_shape_mode": "Square"}, "rect", 1),
    ("LineLayer", {"source_position_x": f64(0.1, BIG), "source_position_y": f64(0.1, 0.2),
                   "target_position_x": f64(0.9, 0.8), "target_position_y": f64(0.9, 0.3),
                   "stroke_width": WIDTH}, "line", 1),
    ("TextLayer", {"text_vec": ["ab", "cd"], "position_x": f64(20.0, BIG),
                   "position_y": f64(20.0, 30.0), "data_unit_mode_x": "Pixels",
                   "data_unit_mode_y": "Pixels"}, "text", 1),
    # A fill path and a stroke path for each ring left.
    ("PolygonLayer", {"polygons": f64(0.1, 0.1, 0.4, 0.1, 0.4, 0.4, 0.5, 0.5, BIG, 0.5, 0.9, 0.9,
                                      0.6, 0.1, 0.9, 0.1, 0.9, 0.3),
                      "polygon_offsets": {"dtype": "Uint32", "values": [0, 3, 6, 9]},
                      "filled": True, "stroked": True, "fill_color": RED,
                      "stroke_width": WIDTH}, "path", 4),
    ("CurveLayer", {"subdivisions": 4, "commands": commands(BIG), "filled": True,
                    "fill_color": RED, "stroke_width": WIDTH}, "path", 4),
    ("BarPlotLayer", {**PLACES["BarPlotLayer"], "identifier": ["a", "b", "c"],
                      "quantity": [0.25, BIG, 0.75]}, "rect", 2),
    ("PrecomputedHistogramLayer", {"bin_min": 0, "bin_max": 1, "num_bins": 3,
                                   "quantity": [0.2, 3e38, 0.5], "quantity_max": 1}, "rect", 2),
    ("PrecomputedHistogramLayer", {"bin_min": 0, "bin_max": 1, "num_bins": 3,
                                   "quantity": [0.2, 0.4, 0.5], "quantity_min": -3e38,
                                   "quantity_max": 3e38}, "rect", 0),
    ("LegendPointSizeQuantitativeLayer",
     {"scale": {"domain": [0, 1], "range": [2, BIG], "clamp": False}}, "circle", 0),
    # Images: a placement that overflows f32 (the view's y scale near the largest f32), first
    # through the view, then through the model matrix; the view's size gives a finite twin.
    ("BitmapLayer", {**IMAGE, "dimension_order": "XCY", "shape": [1, 1, 5]}, "image", 0,
     {"camera_view": HUGE_VIEW}),
    ("BitmapLayer", {**IMAGE, "shape": [1, 5, 1], "model_matrix": HUGE_VIEW}, "image", 0),
    ("BitmapLayer", {**IMAGE, "shape": [1, 5, 1]}, "image", 1),
    ("BitmaskLayer", {**MASK, "shape": [1, 5, 1]}, "image", 0, {"camera_view": HUGE_VIEW}),
    ("BitmaskLayer", {**MASK, "shape": [1, 5, 1]}, "image", 1),
]


def drawn(root: ET.Element, shape: str) -> list[ET.Element]:
    """The shapes of the layer groups (not of the clip paths)."""
    return [e for g in root.iter(f"{NS}g") if "clip-path" in g.attrib
            for e in g if tag(e) == shape]


def assert_all_numbers_finite(root: ET.Element):
    for e in root.iter():
        for key, value in e.attrib.items():
            assert not re.search(r"NaN|inf", value), (tag(e), key, value)


@pytest.mark.parametrize("layer_type,params,shape,finite,request_args",
                         [(*c, {})[:5] for c in NON_FINITE],
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(NON_FINITE)])
async def test_shapes_without_finite_geometry_are_left_out(layer_type, params, shape, finite,
                                                           request_args):
    kwargs = layered((layer_type, {"layer_id": "l", **params}), **SIZE, **request_args)
    root = parse((await vector_outputs(kwargs))["document"])
    assert_all_numbers_finite(root)
    # Images sit in a group of their own when scaled.
    found = root.iter(f"{NS}image") if shape == "image" else drawn(root, shape)
    assert len(list(found)) == finite
    raster = await _internal.render_py(**kwargs)
    assert raster[-1] == 0


async def test_zarr_points_with_nan_chunk_data_are_left_out(tmp_path):
    group = zarr.open_group(str(tmp_path / "nan.zarr"), mode="w", zarr_format=3)
    for name, data in [("x", np.array([0.1, np.nan, 0.5, 0.9], np.float32)),
                       ("y", np.array([0.1, 0.5, np.nan, 0.9], np.float32)),
                       ("codes", np.arange(4, dtype=np.int64) % 3)]:
        group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=(2,))[:] = data
    host.register_store("nan", tmp_path / "nan.zarr")
    try:
        kwargs = layered(("ZarrPointLayer", {"x_key": "x", "y_key": "y", "color_key": "codes",
                                             "point_radius": 4.0, "point_opacity": 1.0}),
                         stores={"nan": {"store_type": "LocalStore",
                                         "store_params": {"path": "unused"}}}, **SIZE)
        root = parse((await vector_outputs(kwargs))["document"])
    finally:
        host.unregister_store("nan")
    assert_all_numbers_finite(root)
    assert len(drawn(root, "circle")) == 2
