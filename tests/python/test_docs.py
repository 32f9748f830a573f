"""Every Python block of the README, the guide and the layer reference runs as written, so they
cannot drift; each layer type's example in the reference draws something visible."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CHILD_GUARD

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
GUIDE = ROOT / "docs" / "guide.md"
LAYERS = ROOT / "docs" / "layers.md"
DOCS = [README, GUIDE, LAYERS]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)

# The registered layer types; the C++ layer reference test holds this list to the registry.
LAYER_TYPES = (
    "PointLayer", "Point3dLayer", "LineLayer", "RectLayer", "TextLayer", "BitmapLayer",
    "BitmaskLayer", "CurveLayer", "PolygonLayer", "AxisLinearLayer", "AxisBandLayer",
    "BarPlotLayer", "HistogramLayer", "PrecomputedHistogramLayer",
    "LegendColormapQuantitativeLayer", "LegendPointSizeQuantitativeLayer", "ZarrPointLayer",
    "ZarrPoint3dLayer", "ZarrHistogramLayer", "ZarrBarPlotLayer", "OmeZarrBitmapLayer",
    "OmeZarrBitmaskLayer", "OmeZarrBitmapMultiscaleLayer", "OmeZarrBitmaskMultiscaleLayer",
    "AdataZarrDotPlotLayer",
)
# The layers that write nothing into SVG output.
NO_SVG = {"Point3dLayer", "ZarrPoint3dLayer"}
DRAWN_SVG = re.compile(r"<(path|rect|circle|ellipse|line|polyline|polygon|text|image)\b")
# Clip paths hold a rectangle of their own, which draws nothing.
DEFS = re.compile(r"<defs>.*?</defs>|<clipPath\b.*?</clipPath>", re.DOTALL)

# Runs before a layer's example: records the format and the bytes of every render_py result
# (the future is returned as it is, so the example sees no difference), and writes what each
# result showed to the file named by ORVEL_DOCS_RESULTS when the interpreter ends.
PRELUDE = """\
import atexit as _docs_atexit
import json as _docs_json
import os as _docs_os

from orvel_deded import _internal as _docs_internal

_docs_results = []
_docs_render = _docs_internal.render_py


def _docs_record(fmt, future):
    if future.cancelled() or future.exception() is not None:
        return
    _docs_results.append((fmt, bytes(future.result())))


def _docs_recording_render(*args, **kwargs):
    future = _docs_render(*args, **kwargs)
    fmt = kwargs.get("format", "Raster")
    future.add_done_callback(lambda done: _docs_record(fmt, done))
    return future


def _docs_summary():
    summary = []
    for fmt, data in _docs_results:
        if fmt == "Vector":
            summary.append({"format": fmt, "svg": data[:-1].decode("utf-8", "replace")})
        else:
            summary.append({"format": fmt, "alpha": any(data[:-1][3::4])})
    with open(_docs_os.environ["ORVEL_DOCS_RESULTS"], "w", encoding="utf-8") as out:
        _docs_json.dump(summary, out)


_docs_internal.render_py = _docs_recording_render
_docs_atexit.register(_docs_summary)
"""


def sections(text):
    """Heading -> the text under it up to the next heading, headings inside code blocks aside."""
    out, heading, lines, in_code = {}, None, [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and re.match(r"#+ ", line):
            if heading is not None:
                out.setdefault(heading, []).append("".join(lines))
            heading, lines = line.strip(), []
            continue
        lines.append(line)
    if heading is not None:
        out.setdefault(heading, []).append("".join(lines))
    return out


def layer_examples():
    """Layer type -> the Python blocks of its section (every section of that heading)."""
    found = sections(LAYERS.read_text(encoding="utf-8")) if LAYERS.exists() else {}
    return {name: [block for body in found.get(f"### {name}", [])
                   for block in BLOCK.findall(body)] for name in LAYER_TYPES}


def blocks():
    """The blocks of the README, the guide and the reference, except the layer examples, which
    `test_layer_example_draws` runs."""
    examples = {block for found in layer_examples().values() for block in found}
    for doc in DOCS:
        if not doc.exists():
            continue
        text = doc.read_text(encoding="utf-8")
        for match in BLOCK.finditer(text):
            if doc == LAYERS and match.group(1) in examples:
                continue
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{doc.name}:{line}")


def run(code, cwd, **env):
    # A fresh interpreter in an empty folder: a block may register stores and write files.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=CHILD_GUARD)


def test_the_readme_links_the_guide():
    assert "docs/guide.md" in README.read_text(encoding="utf-8")


def test_the_readme_and_the_guide_link_the_layer_reference():
    assert "docs/layers.md" in README.read_text(encoding="utf-8")
    assert "(layers.md" in GUIDE.read_text(encoding="utf-8")


def slug(heading):
    """The anchor a Markdown renderer gives a heading ("### Columns (`NumericData`)" ->
    "columns-numericdata")."""
    text = re.sub(r"[^\w\- ]", "", heading.lstrip("#").strip().lower())
    return text.replace(" ", "-")


def test_the_layer_reference_links_resolve():
    text = LAYERS.read_text(encoding="utf-8")
    anchors = set(re.findall(r'<a id="([^"]+)"></a>', text))
    anchors |= {slug(heading) for heading in sections(text)}
    missing = sorted({link for link in re.findall(r"\]\(#([^)]+)\)", text)} - anchors)
    assert not missing, f"{LAYERS.name} links to anchors it does not have: {missing}"


@pytest.mark.parametrize("code", blocks())
def test_block_runs(code, tmp_path):
    result = run(code, tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]


def test_each_layer_section_holds_one_example():
    counts = {name: len(found) for name, found in layer_examples().items()}
    wrong = {name: n for name, n in counts.items() if n != 1}
    assert not wrong, f"{LAYERS.name}: layer sections without exactly one ```python block: {wrong}"


@pytest.mark.parametrize("layer_type", LAYER_TYPES)
def test_layer_example_draws(layer_type, tmp_path):
    found = layer_examples()[layer_type]
    assert len(found) == 1, f"{LAYERS.name}: ### {layer_type} holds {len(found)} python blocks"
    results_file = tmp_path / "results.json"
    work = tmp_path / "work"
    work.mkdir()
    result = run(PRELUDE + found[0], work, ORVEL_DOCS_RESULTS=str(results_file))
    assert result.returncode == 0, result.stderr[-3000:]
    results = json.loads(results_file.read_text(encoding="utf-8"))
    rasters = [r for r in results if r["format"] != "Vector"]
    svgs = [r["svg"] for r in results if r["format"] == "Vector"]
    assert any(r["alpha"] for r in rasters), f"{layer_type}: no raster with a visible pixel"
    if layer_type not in NO_SVG:
        assert any(DRAWN_SVG.search(DEFS.sub("", svg)) for svg in svgs), \
            f"{layer_type}: no SVG with a drawn element"
