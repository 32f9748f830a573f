"""Reading the SVG the engine writes: the top-level layer groups and their shapes."""

from __future__ import annotations

import io
import xml.etree.ElementTree as ET

import cairosvg
import numpy as np
from PIL import Image

NS = "{http://www.w3.org/2000/svg}"


def groups(svg: str) -> list[list[ET.Element]]:
    """The children of each top-level drawing group, in document order."""
    root = ET.fromstring(svg)
    out = []
    for g in root.iter(f"{NS}g"):
        if "clip-path" in g.attrib:
            out.append(list(g))
    return out


def tag(e: ET.Element) -> str:
    return e.tag.removeprefix(NS)


def lines(group) -> list[tuple[float, float, float, float]]:
    return [
        tuple(float(e.attrib[k]) for k in ("x1", "y1", "x2", "y2"))
        for e in group
        if tag(e) == "line"
    ]


def texts(group) -> list[ET.Element]:
    return [e for e in group if tag(e) == "text"]


def rects(group) -> list[tuple[float, float, float, float]]:
    return [
        tuple(float(e.attrib[k]) for k in ("x", "y", "width", "height"))
        for e in group
        if tag(e) == "rect"
    ]


def rasterise(svg: str, width: int, height: int) -> np.ndarray:
    png = cairosvg.svg2png(bytestring=svg.encode(), output_width=width, output_height=height)
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))
