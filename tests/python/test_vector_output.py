"""Vector output is a well-formed XML document whatever the strings of a request hold:
characters XML cannot hold become U+FFFD."""

import re
import xml.dom.minidom
import xml.etree.ElementTree as ET

import lzstring
import pytest

from orvel_deded import _internal
from conftest import layered
from svg_shapes import NS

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
