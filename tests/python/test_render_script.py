"""Render to script: the fourteen code formats, checked against golden files, by each
language's own checker, and by running the outputs against stubs that report what they got."""
from __future__ import annotations

import html.parser
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from orvel_deded import _internal
from conftest import CHILD_GUARD, EMPTY_PLOT

GOLDEN = Path(__file__).parent / "golden" / "render_script"

FORMATS = [
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR",
    "ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact",
    "Json", "ScriptBash",
]
PIN_FORMATS = ["ScriptPython", "ScriptR", "ScriptHtml", "ScriptHtmlReact", "ScriptBash"]

HOSTILE = [
    '"', "\\", "\n", "\t", "</script><!--", "$(touch PWNED)", "`touch PWNED`", "'", "&amp;",
    "if", "a-b", "2d", "é", "\nJSON\n",
]
HOSTILE_TEXT = "|".join(HOSTILE)

CAMERA = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.5, -0.25, 0.1, 1.0]

CASES = {
    "default": dict(EMPTY_PLOT),
    "vector": {
        **EMPTY_PLOT,
        "format": "Vector",
        "margin_left": 10,
        "margin_top": 20,
        "camera_view": CAMERA,
        "device_pixel_ratio": 0.1,
        "schema_version": "0.2.0",
    },
    "hostile": {
        "plot_type": "LayeredPlot",
        "plot_params": {"layers": [
            {"layer_type": "PointLayer", "layer_params": {
                **{text: text for text in HOSTILE},
                "nested": {"none": None, "mixed": [1, None, "x"], "deep": [[]], "empty": {}},
            }},
            {"layer_type": HOSTILE_TEXT, "layer_params": [True, 2.5, None]},
        ]},
        "plot_id": HOSTILE_TEXT,
        "stores": {
            "my-store": {"store_type": "HttpStore",
                         "store_params": {"url": "https://example.org/a.zarr", "options": None},
                         "store_extensions": None},
            "2d": {"store_type": "LocalStore", "store_params": {"path": "/data/b.zarr"},
                   "store_extensions": ["ZipAsVirtualZarr"]},
            HOSTILE_TEXT: {"store_type": "MemoryStore", "store_params": {"message": HOSTILE_TEXT},
                           "store_extensions": None},
        },
    },
}

DEFAULT_REQUEST = {
    "schema_version": "0.1.23", "width": 100, "height": 100, "format": "Raster",
    "device_pixel_ratio": 1.0, "camera_view": None, "aspect_ratio_mode": "Contain",
    "aspect_ratio_alignment_mode": "Center", "view_mode": "2d", "plot_type": "LayeredPlot",
    "plot_params": {"layers": []}, "plot_id": "default_plot", "stores": None,
    "wait_for_store_gets": True, "timeout": None, "cache_enabled": True,
    "svg_compression_enabled": False, "svg_include_document": True, "margin_left": None,
    "margin_right": None, "margin_top": None, "margin_bottom": None, "pickable": False,
    "render_backend": None, "compute_backend": None,
}

JSX_PROPS = {
    "schema_version": "schemaVersion", "width": "width", "height": "height", "format": "format",
    "camera_view": "cameraMatrix", "aspect_ratio_mode": "aspectRatioMode",
    "aspect_ratio_alignment_mode": "aspectRatioAlignmentMode", "view_mode": "viewMode",
    "plot_type": "plotType", "plot_params": "plotParams", "plot_id": "plotId", "stores": "stores",
    "margin_left": "marginLeft", "margin_right": "marginRight", "margin_top": "marginTop",
    "margin_bottom": "marginBottom",
}


def script(code_format: str, **kwargs) -> str:
    return _internal.render_to_script_py(code_format=code_format, **kwargs)


def request_of(case: str) -> dict:
    return json.loads(script("Json", **CASES[case]))


def checker(program: str, package: str) -> str:
    path = shutil.which(program)
    if path is None:
        pytest.skip(f"needs {program} from the Debian package {package}")
    return path


# The checkers run in a UTF-8 locale, without the sanitizer runtime a test run may preload.
UTF8_ENV = {**{k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def run(args, cwd=None, stdin=None, env=None) -> str:
    done = subprocess.run(args, cwd=cwd, input=stdin, capture_output=True, text=True,
                          env=env or UTF8_ENV, timeout=CHILD_GUARD)
    assert done.returncode == 0, done.stderr
    return done.stdout


class ScriptElements(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.scripts: list[str] = []
        self._inside = False

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self._inside = True
            self.scripts.append("")

    def handle_endtag(self, tag):
        if tag == "script":
            self._inside = False

    def handle_data(self, data):
        if self._inside:
            self.scripts[-1] += data


def script_element(page: str) -> str:
    parser = ScriptElements()
    parser.feed(page)
    parser.close()
    assert len(parser.scripts) == 1
    return parser.scripts[0]


# ---- Golden files ------------------------------------------------------------------------


@pytest.mark.parametrize("code_format", FORMATS)
@pytest.mark.parametrize("case", list(CASES))
def test_output_matches_golden_file(case, code_format):
    expected = (GOLDEN / case / code_format).read_text(encoding="utf-8")
    assert script(code_format, **CASES[case]) == expected


def test_json_is_the_request():
    assert request_of("default") == DEFAULT_REQUEST
    assert request_of("vector") == {
        **DEFAULT_REQUEST, **CASES["vector"], "margin_left": 10.0, "margin_top": 20.0,
        "device_pixel_ratio": 0.10000000149011612,
        "camera_view": [*CAMERA[:14], 0.10000000149011612, 1.0],
    }
    assert request_of("hostile") == {**DEFAULT_REQUEST, **CASES["hostile"]}


def test_every_output_ends_with_one_line_feed_except_json_and_has_no_trailing_spaces():
    for case, kwargs in CASES.items():
        for code_format in FORMATS:
            text = script(code_format, **kwargs)
            if code_format == "Json":
                assert not text.endswith("\n")
            else:
                assert text.endswith("\n") and not text.endswith("\n\n"), (case, code_format)
            assert not any(line.endswith(" ") for line in text.split("\n")), (case, code_format)


# ---- Syntax, by each language's checker --------------------------------------------------


@pytest.mark.parametrize("case", list(CASES))
def test_bash_and_python_outputs_parse(case):
    bash = checker("bash", "bash")
    run([bash, "-n"], stdin=script("ScriptBash", **CASES[case]))
    compile(script("ExpressionPython", **CASES[case]), "expression", "eval")
    compile(script("ScriptPython", **CASES[case]), "script.py", "exec")


@pytest.mark.parametrize("case", list(CASES))
def test_javascript_outputs_pass_node_check(case, tmp_path):
    node = checker("node", "nodejs")
    sources = {
        "expression.js": script("ExpressionJs", **CASES[case]),
        "module.mjs": script("ScriptJs", **CASES[case]),
        "page.mjs": script_element(script("ScriptHtml", **CASES[case])),
        "react_page.mjs": script_element(script("ScriptHtmlReact", **CASES[case])),
    }
    for name, source in sources.items():
        (tmp_path / name).write_text(source, encoding="utf-8")
        run([node, "--check", str(tmp_path / name)])


@pytest.mark.parametrize("case", list(CASES))
def test_jsx_outputs_pass_esbuild(case):
    esbuild = checker("esbuild", "esbuild")
    for code_format in ["ExpressionJsx", "ScriptReact"]:
        run([esbuild, "--loader=jsx", "--log-level=error"],
            stdin=script(code_format, **CASES[case]))


@pytest.mark.parametrize("case", list(CASES))
def test_r_outputs_parse(case, tmp_path):
    rscript = checker("Rscript", "r-base-core")
    for code_format in ["ExpressionR", "ScriptR"]:
        path = tmp_path / f"{code_format}.R"
        path.write_text(script(code_format, **CASES[case]), encoding="utf-8")
        run([rscript, "-e", f'invisible(parse(file="{path}", encoding="UTF-8"))'], env=UTF8_ENV)


def test_r_names_keep_every_control_character(tmp_path):
    # A hex letter follows each character, so an escape must stop on its own.
    keys = [f"k{chr(c)}ab" for c in [*range(0x01, 0x20), 0x7F]]
    stores = {k: {"store_type": "LocalStore", "store_params": {"path": "p"}} for k in keys}
    paths = []
    for code_format in ["ExpressionR", "ScriptR"]:
        path = tmp_path / f"{code_format}.R"
        path.write_text(script(code_format, **EMPTY_PLOT, stores=stores), encoding="utf-8")
        paths.append(path.as_posix())
    program = """
for (path in commandArgs(trailingOnly = TRUE)) {
  for (e in parse(file = path, encoding = "UTF-8", keep.source = FALSE)) {
    if (identical(e[[1]], as.name("<-"))) e <- e[[3]]
    if (is.call(e) && !is.null(e$stores)) {
      for (name in names(as.list(e$stores))[-1]) cat(utf8ToInt(name), fill = TRUE)
    }
  }
}
"""
    rscript = checker("Rscript", "r-base-core")
    lines = run([rscript, "-e", program, *paths], env=UTF8_ENV).splitlines()
    assert lines == [" ".join(str(ord(c)) for c in k) for k in keys] * len(paths)


@pytest.mark.parametrize("case", list(CASES))
def test_rust_outputs_parse_inside_a_function_body(case, tmp_path):
    rustfmt = checker("rustfmt", "rustfmt")
    bodies = {
        "expression.rs": "fn main() {\n" + script("ExpressionRust", **CASES[case]) + ";\n}\n",
        "script.rs": "async fn main() {\n" + script("ScriptRust", **CASES[case]) + "}\n",
    }
    for name, body in bodies.items():
        (tmp_path / name).write_text(body, encoding="utf-8")
        run([rustfmt, "--edition", "2021", "--emit", "stdout", str(tmp_path / name)])


# ---- Values come back unchanged when the outputs run against stubs -----------------------


def test_bash_script_passes_plot_id_and_plot_json_and_expands_nothing(tmp_path):
    bash = checker("bash", "bash")
    stubs = tmp_path / "bin"
    stubs.mkdir()
    cli = stubs / "orvel_cli"
    cli.write_text('#!/usr/bin/env bash\nprintf "%s\\0" "$@" > args\ncat > stdin\n')
    cli.chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    (work / "render.sh").write_text(script("ScriptBash", **CASES["hostile"]), encoding="utf-8")
    env = {**UTF8_ENV, "PATH": f"{stubs}{os.pathsep}{os.environ['PATH']}"}
    run([bash, "render.sh"], cwd=work, env=env)

    args = (work / "args").read_text(encoding="utf-8").split("\0")[:-1]
    assert args[args.index("--plot-id") + 1] == HOSTILE_TEXT
    request = request_of("hostile")
    assert json.loads((work / "stdin").read_text(encoding="utf-8")) == {
        "plot_type": request["plot_type"], "plot_params": request["plot_params"],
        "stores": request["stores"],
    }
    assert not list(tmp_path.rglob("PWNED"))


@pytest.mark.parametrize("plot_id", ["plain id é", "it's", 'say "hi"', "a\\b", "$HOME", "`x`",
                                     "two\nlines"])
def test_bash_plot_id_reaches_the_tool_unchanged(plot_id, tmp_path):
    bash = checker("bash", "bash")
    text = script("ScriptBash", **EMPTY_PLOT, plot_id=plot_id)
    flags = text.split("orvel_cli \\\n", 1)[1].split("  <<'JSON'", 1)[0]
    echoed = run([bash, "-c", f'orvel_cli() {{ printf "%s\\0" "$@"; }}\norvel_cli \\\n{flags}\n'],
                 env=UTF8_ENV)
    args = echoed.split("\0")[:-1]
    assert args[args.index("--plot-id") + 1] == plot_id


def test_bash_default_flag_lines():
    text = script("ScriptBash", **EMPTY_PLOT)
    assert text.split("orvel_cli \\\n", 1)[1].split("{", 1)[0] == (
        "  --output plot.png \\\n"
        "  --schema-version 0.1.23 \\\n"
        "  --graphics-format Raster \\\n"
        "  --width 100 \\\n"
        "  --height 100 \\\n"
        "  --device-pixel-ratio 1.0 \\\n"
        "  --aspect-ratio-mode contain \\\n"
        "  --view-mode 2d \\\n"
        '  --plot-id "default_plot" \\\n'
        "  <<'JSON'\n"
    )
    assert '"stores"' not in text


@pytest.mark.parametrize("case", list(CASES))
def test_python_outputs_call_the_function_with_the_request(case, tmp_path):
    request = request_of(case)
    expected = {k: v for k, v in request.items() if k != "format"}
    function = "render_to_svg" if request["format"] == "Vector" else "render_to_image"

    calls = []
    stub = {name: (lambda name: lambda **kw: calls.append((name, kw)))(name)
            for name in ["render_to_svg", "render_to_image"]}
    eval(script("ExpressionPython", **CASES[case]), stub)
    assert calls == [(function, expected)]

    (tmp_path / "orvel.py").write_text(
        "import json, os\n"
        "async def _record(name, kw):\n"
        "    with open(os.environ['CALL_LOG'], 'w', encoding='utf-8') as f:\n"
        "        json.dump([name, kw], f)\n"
        "async def render_to_svg(**kw): return await _record('render_to_svg', kw)\n"
        "async def render_to_image(**kw): return await _record('render_to_image', kw)\n")
    (tmp_path / "script.py").write_text(script("ScriptPython", **CASES[case]), encoding="utf-8")
    log = tmp_path / "call.json"
    run([sys.executable, "script.py"], cwd=tmp_path,
        env={**UTF8_ENV, "PYTHONPATH": str(tmp_path), "CALL_LOG": str(log)})
    assert json.loads(log.read_text(encoding="utf-8")) == [function, expected]


def node_stub_package(root: Path) -> None:
    """A package "@orvel/core" whose functions print what they were given."""
    package = root / "node_modules" / "@orvel" / "core"
    package.mkdir(parents=True)
    (package / "package.json").write_text('{"name": "@orvel/core", "type": "module", '
                                          '"exports": "./index.js"}')
    (package / "index.js").write_text(
        "const report = (name) => (params, options) => "
        "{ console.log(JSON.stringify([name, params])); };\n"
        'export const renderToString = report("renderToString");\n'
        'export const renderToArray = report("renderToArray");\n'
        'export const renderToElement = report("renderToElement");\n')


@pytest.mark.parametrize("case", list(CASES))
def test_javascript_outputs_call_the_function_with_the_request(case, tmp_path):
    node = checker("node", "nodejs")
    request = request_of(case)
    function = "renderToString" if request["format"] == "Vector" else "renderToArray"
    node_stub_package(tmp_path)

    (tmp_path / "expression.mjs").write_text(
        'import * as core from "@orvel/core";\n'
        "const { renderToString, renderToArray } = core;\n"
        + script("ExpressionJs", **CASES[case]), encoding="utf-8")
    (tmp_path / "module.mjs").write_text(script("ScriptJs", **CASES[case]), encoding="utf-8")
    page = script_element(script("ScriptHtml", **CASES[case]))
    address = page.split('import { renderToElement } from "', 1)[1].split('"', 1)[0]
    assert address.startswith("https://") and address.endswith("/@orvel/core@"
                                                               + request["schema_version"])
    (tmp_path / "page.mjs").write_text(page.replace(address, "@orvel/core"), encoding="utf-8")

    for name, called in [("expression.mjs", function), ("module.mjs", function),
                         ("page.mjs", "renderToElement")]:
        out = run([node, str(tmp_path / name)], cwd=tmp_path)
        assert json.loads(out) == [called, request], name


@pytest.mark.parametrize("case", list(CASES))
def test_jsx_element_built_by_esbuild_carries_the_request(case, tmp_path):
    esbuild = checker("esbuild", "esbuild")
    node = checker("node", "nodejs")
    request = request_of(case)
    source = ("const h = (type, props) => props;\nconst Orvel = null;\n"
              "console.log(JSON.stringify(\n" + script("ExpressionJsx", **CASES[case]) + "));\n")
    built = run([esbuild, "--loader=jsx", "--jsx-factory=h", "--log-level=error"], stdin=source)
    (tmp_path / "element.js").write_text(built, encoding="utf-8")
    props = json.loads(run([node, str(tmp_path / "element.js")]))
    assert props == {prop: request[key] for key, prop in JSX_PROPS.items()
                     if request[key] is not None}


# "__proto__" as a key at every depth: an object literal must keep it as an own property
# rather than set the prototype (a null value would otherwise make a prototype-less object).
PROTO = {
    "plot_type": "LayeredPlot",
    "plot_params": {"layers": [
        {"layer_type": "PointLayer", "layer_params": {"__proto__": {"layer_id": "a"},
                                                      "nested": [{"__proto__": None}]}},
    ]},
    "stores": {"__proto__": {"store_type": "MemoryStore", "store_params": {"message": "m"},
                             "store_extensions": None}},
}

REACT_STUB = """
globalThis.document = { getElementById: () => null };
const modules = {
  "react": { createElement: (type, props) =>
    typeof type === "function" ? type(props ?? {}) : console.log(JSON.stringify(props)) },
  "react-dom/client": { createRoot: () => ({ render: () => {} }) },
  "@orvel/react": { Orvel: "Orvel" },
};
export const importWithMap = async (name) => modules[name];
"""


def test_proto_keys_stay_own_properties_in_every_javascript_format(tmp_path):
    node = checker("node", "nodejs")
    request = json.loads(script("Json", **PROTO))
    node_stub_package(tmp_path)
    (tmp_path / "expression.mjs").write_text(
        'import { renderToArray } from "@orvel/core";\n' + script("ExpressionJs", **PROTO),
        encoding="utf-8")
    (tmp_path / "module.mjs").write_text(script("ScriptJs", **PROTO), encoding="utf-8")
    page = script_element(script("ScriptHtml", **PROTO))
    address = page.split('import { renderToElement } from "', 1)[1].split('"', 1)[0]
    (tmp_path / "page.mjs").write_text(page.replace(address, "@orvel/core"), encoding="utf-8")
    for name, called in [("expression.mjs", "renderToArray"), ("module.mjs", "renderToArray"),
                         ("page.mjs", "renderToElement")]:
        assert json.loads(run([node, str(tmp_path / name)], cwd=tmp_path)) == [called, request]

    props = {prop: request[key] for key, prop in JSX_PROPS.items() if request[key] is not None}
    react_page = script_element(script("ScriptHtmlReact", **PROTO))
    loader = react_page.split('import { importWithMap } from "', 1)[1].split('"', 1)[0]
    (tmp_path / "importmap.mjs").write_text(REACT_STUB, encoding="utf-8")
    (tmp_path / "react_page.mjs").write_text(react_page.replace(loader, "./importmap.mjs"),
                                             encoding="utf-8")
    assert json.loads(run([node, str(tmp_path / "react_page.mjs")])) == props

    esbuild = checker("esbuild", "esbuild")
    source = ("const h = (type, props) => props;\nconst Orvel = null;\n"
              "console.log(JSON.stringify(\n" + script("ExpressionJsx", **PROTO) + "));\n")
    built = run([esbuild, "--loader=jsx", "--jsx-factory=h", "--log-level=error"], stdin=source)
    (tmp_path / "element.js").write_text(built, encoding="utf-8")
    assert json.loads(run([node, str(tmp_path / "element.js")])) == props


# Strings go out as \u escapes of their UTF-16 units, so every character reads back as it is.
R_STUB = r"""
json_string <- function(s) {
  units <- unlist(lapply(utf8ToInt(s), function(c)
    if (c < 0x10000) c else c(0xD7C0 + c %/% 1024, 0xDC00 + c %% 1024)))
  paste0('"', paste0(sprintf("\\u%04x", units), collapse = ""), '"')
}
to_json <- function(x) {
  if (is.null(x)) return("null")
  if (is.list(x)) {
    items <- vapply(x, to_json, "")
    if (!is.null(names(x))) {
      keys <- vapply(names(x), json_string, "", USE.NAMES = FALSE)
      return(paste0("{", paste0(keys, ":", items, collapse = ","), "}"))
    }
    return(paste0("[", paste(items, collapse = ","), "]"))
  }
  if (length(x) != 1) return(to_json(as.list(x)))
  if (is.character(x)) return(json_string(x))
  if (is.logical(x)) return(if (x) "true" else "false")
  sprintf("%.17g", x)
}
render_to_raster <- function(...) cat(to_json(list("render_to_raster", list(...))))
render_to_svg <- function(...) cat(to_json(list("render_to_svg", list(...))))
"""


def as_r_sees(value):
    """R holds c(x) as x, list() for both empty containers, and every number as a double."""
    if isinstance(value, dict):
        return {k: as_r_sees(v) for k, v in value.items()} if value else []
    if isinstance(value, list):
        items = [as_r_sees(v) for v in value]
        scalar = len(value) == 1 and value[0] is not None and not isinstance(value[0], (list, dict))
        return items[0] if scalar else items
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    return value


@pytest.mark.parametrize("case", list(CASES))
def test_r_expression_calls_the_function_with_the_request(case, tmp_path):
    rscript = checker("Rscript", "r-base-core")
    request = request_of(case)
    path = tmp_path / "call.R"
    path.write_text(R_STUB + script("ExpressionR", **CASES[case]), encoding="utf-8")
    function, args = json.loads(run([rscript, str(path)], env=UTF8_ENV))
    expected = {"layers": request["plot_params"]["layers"],
                **{k: v for k, v in request.items()
                   if k not in ("plot_type", "plot_params", "format")}}
    assert function == ("render_to_svg" if request["format"] == "Vector" else "render_to_raster")
    assert as_r_sees(args) == as_r_sees(expected)


# ---- Text that R or rustc refuses written as it is ---------------------------------------

# Bidirectional controls, which R and rustc refuse raw in a literal, and marks both let through.
BIDI = "".join(map(chr, [*range(0x202A, 0x202F), *range(0x2066, 0x206A)]))
INVISIBLE = "\u200e\u200f\u061c\u2028\u2029\ufeff"


def layer(params) -> dict:
    return {"plot_params": {"layers": [{"layer_type": "PointLayer", "layer_params": params}]}}


# Requests holding text that R or rustc refuses written as it is.
REFUSED_RAW = {
    "bidi": {
        **layer({f"k{BIDI}": f"v{BIDI}{INVISIBLE}", "long": "-" * 9997 + BIDI}),
        "plot_id": f"a{BIDI}b",
        "stores": {f"s{BIDI}": {"store_type": "LocalStore",
                                "store_params": {"path": f"/d{BIDI}.zarr"}}},
    },
    # A bare name of more than 8190 characters; names in backticks of up to 10000 bytes.
    "long_names": layer({"a" * 8191: 1, "é" * 5000: 2, "-" * 9997 + "\u202e": 3}),
    # 9999 characters or more with a character R writes as a \u escape in a shorter string.
    "long_strings": layer({"control": "é" * 9998 + "\x1b", "bidi": "a" * 9998 + "\u2067",
                           "both": "x" * 20000 + "\x01\n" + BIDI + "\x1f"}),
    "hashes": {**layer({"k" + "#" * 600: "#" * 254 + "x" + "#" * 510}), "plot_id": "#" * 255},
}


def passed_on(kwargs, *also_left_out) -> dict:
    """The request that the R and Rust scripts pass on: the plot's layers beside the other
    fields (but those left out)."""
    request = json.loads(script("Json", **kwargs))
    left_out = ("plot_type", "plot_params", *also_left_out)
    return {"layers": request["plot_params"]["layers"],
            **{k: v for k, v in request.items() if k not in left_out}}


def refused_raw_case(case, *also_left_out):
    """The case's keyword arguments, and the request its scripts pass on."""
    kwargs = {**EMPTY_PLOT, **REFUSED_RAW[case]}
    return kwargs, passed_on(kwargs, *also_left_out)


@pytest.mark.parametrize("case", list(REFUSED_RAW))
def test_r_outputs_read_back_text_r_refuses_raw(case, tmp_path):
    rscript = checker("Rscript", "r-base-core")
    kwargs, expected = refused_raw_case(case, "format")
    # Evaluated from parse(): `Rscript file` reads a line in 4095-byte pieces and stops where
    # one ends inside a character or an escape, and keys longer than that stay on one line.
    program = R_STUB + """library <- function(...) invisible()
for (e in parse(file = commandArgs(trailingOnly = TRUE), encoding = "UTF-8")) eval(e)
"""
    for code_format in ["ExpressionR", "ScriptR"]:
        path = tmp_path / f"{code_format}.R"
        path.write_text(script(code_format, **kwargs), encoding="utf-8")
        function, args = json.loads(run([rscript, "-e", program, str(path)], env=UTF8_ENV))
        assert function == "render_to_raster", code_format
        assert as_r_sees(args) == as_r_sees(expected), code_format


# Stand-ins for the two crates, so that rustc compiles and runs the outputs: `from_str`
# prints the JSON it is given.
RUST_STUB = """
mod serde_json {
    pub fn from_str<T: Default>(json: &str) -> Result<T, ()> {
        print!("{json}\\0");
        Ok(T::default())
    }
}
mod orvel {
    #[derive(Default)]
    pub struct RenderParams;
    pub async fn render(_: RenderParams) -> Vec<u8> { Vec::new() }
}
"""


def rust_read_back(kwargs_list, tmp_path) -> list:
    """What the Expression and Script outputs of each request give serde_json, in turn, once
    rustc has compiled them against the stand-ins."""
    rustc = checker("rustc", "rustc")
    scripts = "".join(f"async fn script{i}() {{\n" + script("ScriptRust", **kwargs) + "}\n"
                      for i, kwargs in enumerate(kwargs_list))
    calls = "".join(f"    let _ = {script('ExpressionRust', **kwargs)};\n"
                    f"    let mut script = std::pin::pin!(script{i}());\n"
                    "    assert!(std::future::Future::poll(script.as_mut(), &mut context)"
                    ".is_ready());\n"
                    for i, kwargs in enumerate(kwargs_list))
    source = (RUST_STUB + scripts + "fn main() {\n"
              "    let mut context = std::task::Context::from_waker(std::task::Waker::noop());\n"
              + calls + "}\n")
    (tmp_path / "main.rs").write_text(source, encoding="utf-8")
    run([rustc, "--edition", "2021", "-o", str(tmp_path / "main"), str(tmp_path / "main.rs")])
    printed = run([str(tmp_path / "main")]).split("\0")
    return [json.loads(text) for text in printed[:-1]]


@pytest.mark.parametrize("case", list(REFUSED_RAW))
def test_rust_outputs_compile_and_read_back_text_rustc_refuses_raw(case, tmp_path):
    kwargs, expected = refused_raw_case(case)
    assert rust_read_back([kwargs], tmp_path) == [expected, expected]


# ---- Deep values, and lines that Rscript reads in pieces ---------------------------------


def nested(levels: int, kind: str):
    value = "x"
    for _ in range(levels):
        value = {"k": value} if kind == "dict" else [value]
    return value


# The most levels a layer parameter's value may nest for each format to read it back: R's parser
# holds 50 open brackets and serde_json 127 nested arrays and objects; the Python formats stop a
# level short of where CPython 3.11 to 3.13 still parse every output (the script sooner, its
# call sitting inside a function). The call (in Rust the RenderParams object), the layers, the
# layer and its parameters come first (and plot_params in Python). The JavaScript formats
# refuse none.
PYTHON_BRACKETS = {"ExpressionPython": 198, "ScriptPython": 197}
DEEPEST = {"ExpressionR": 46, "ScriptR": 46, "ExpressionRust": 123, "ScriptRust": 123,
           **{code_format: brackets - 5 for code_format, brackets in PYTHON_BRACKETS.items()}}


def python_refusal(brackets: int) -> str:
    return (f"Python cannot read a value nested more than {brackets} levels deep (the call's "
            "parentheses are the first level): past that, CPython's parser can run out of stack")


REFUSALS = {
    **dict.fromkeys(["ExpressionR", "ScriptR"],
                    "R cannot read a value nested more than 50 levels deep (the call's "
                    "parentheses are the first level)"),
    **dict.fromkeys(["ExpressionRust", "ScriptRust"],
                    "Rust's serde_json cannot read a value nested more than 127 levels deep (the "
                    "RenderParams object is the first level)"),
    **{code_format: python_refusal(brackets) for code_format, brackets in PYTHON_BRACKETS.items()},
}
FAMILIES = {"R": ["ExpressionR", "ScriptR"], "Python": ["ExpressionPython", "ScriptPython"],
            "Rust": ["ExpressionRust", "ScriptRust"]}


def at_twelve_offsets(text: str) -> dict:
    """The text behind 0 to 11 bytes of ASCII, as values and as list items, so that a 4095-byte
    piece of its line would end at each place in its characters and escapes."""
    shifted = ["-" * i + text for i in range(12)]
    return layer({**{f"label_{i:02}": t for i, t in enumerate(shifted)}, "labels": shifted})


# Values at the deepest level each format reads and one level deeper, as dicts and lists.
DEEP = {f"{kind}_{levels}": (levels, kind) for deepest in sorted(set(DEEPEST.values()))
        for levels in (deepest, deepest + 1) for kind in ("dict", "list")}
EDGES = {
    **{case: layer({"p": nested(*shape)}) for case, shape in DEEP.items()},
    "short_line_then_escape": {"plot_id": "a" * 4081 + "\n" + "a" * 100},
    "japanese": at_twelve_offsets("日本語のラベル、" * 170),
    "cyrillic": at_twelve_offsets("Подпись оси, " * 180),
    "ascii_quotes_newlines": at_twelve_offsets('say "hi"\n' * 450),
    # A name cannot be split: this one leaves room on its line for " = paste0(".
    "long_key": layer({"日" * 1349 + "ab": "日本" * 700}),
}


def refusing(case: str) -> set:
    """The formats that cannot read the case: those it nests deeper than they read."""
    levels = DEEP.get(case, (0, ""))[0]
    return {code_format for code_format, deepest in DEEPEST.items() if levels > deepest}


def read_by(family: str) -> list:
    """The cases that every format of the family reads."""
    return [case for case in EDGES if not refusing(case) & set(FAMILIES[family])]


def edge(case: str) -> dict:
    return {**EMPTY_PLOT, **EDGES[case]}


def test_deep_values_are_refused_only_by_the_languages_that_cannot_read_them():
    for case in EDGES:
        for code_format in FORMATS:
            if code_format in refusing(case):
                with pytest.raises(_internal.EngineFault) as info:
                    script(code_format, **edge(case))
                assert str(info.value) == REFUSALS[code_format], (case, code_format)
            else:
                script(code_format, **edge(case))


def store_named(name: str) -> dict:
    return {"stores": {name: {"store_type": "LocalStore", "store_params": {"path": "a.zarr"}}}}


LONGEST_NUMBER = -1.7976931348623157e308


def deepest_key(key: str, value=LONGEST_NUMBER) -> dict:
    """A key at the deepest level R reads, its value by default the longest scalar text."""
    value = {key: value, "z": 1}
    for _ in range(45):
        value = [value]
    return layer({"p": value})


# Keys that R cannot split, as the README gives them: (request, whether its line is too long for
# Rscript to read whole). The bytes as written count the backticks around a name that is not
# syntactic.
LONG_KEYS = {
    "store name, 4,083 bytes": (store_named("a" * 4083), False),
    "store name, 4,084 bytes": (store_named("a" * 4084), True),
    "store name in backticks, 4,083 bytes as written": (store_named("-" * 4081), False),
    "store name in backticks, 4,084 bytes as written": (store_named("-" * 4082), True),
    "layer parameter, 4,077 bytes, paste0 value": (layer({"a" * 4077: "x" * 5000}), False),
    "layer parameter, 4,078 bytes, paste0 value": (layer({"a" * 4078: "x" * 5000}), True),
    "layer parameter in backticks, 4,078 bytes as written": (layer({"-" * 4076: "x" * 5000}), True),
    "layer parameter, 4,059 bytes, longest number": (layer({"a" * 4059: LONGEST_NUMBER, "z": 1}),
                                                     False),
    "layer parameter, 4,060 bytes, longest number": (layer({"a" * 4060: LONGEST_NUMBER, "z": 1}),
                                                     True),
    "layer parameter, 4,082 bytes, c(": (layer({"a" * 4082: [1], "z": 1}), False),
    "layer parameter, 4,083 bytes, c(": (layer({"a" * 4083: [1], "z": 1}), True),
    "one level deeper, 4,075 bytes": (layer({"p": {"a" * 4075: "x" * 5000}}), False),
    "one level deeper, 4,076 bytes": (layer({"p": {"a" * 4076: "x" * 5000}}), True),
    "deepest, 3,967 bytes": (deepest_key("a" * 3967), False),
    "deepest, 3,968 bytes": (deepest_key("a" * 3968), True),
    # A string at the deepest level stays on its key's line whatever its length.
    "deepest, 3,960 bytes, a string of 29": (deepest_key("a" * 3960, "x" * 29), False),
    "deepest, 3,960 bytes, a string of 30": (deepest_key("a" * 3960, "x" * 30), True),
}


def test_long_keys_make_their_lines_too_long_from_the_lengths_the_readme_gives():
    for case, (kwargs, too_long) in LONG_KEYS.items():
        for code_format in FAMILIES["R"]:
            text = script(code_format, **{**EMPTY_PLOT, **kwargs})
            longest = max(len(line.encode()) for line in text.split("\n"))
            assert (longest > 4095) == too_long, (case, code_format, longest)


@pytest.mark.parametrize("case", read_by("R"))
def test_r_scripts_run_by_rscript_as_files_pass_the_request_on(case, tmp_path):
    rscript = checker("Rscript", "r-base-core")
    expected = as_r_sees(passed_on(edge(case), "format"))
    for code_format in FAMILIES["R"]:
        text = script(code_format, **edge(case))
        assert max(len(line.encode()) for line in text.split("\n")) <= 4095, code_format
        path = tmp_path / f"{code_format}.R"
        path.write_text(R_STUB + "library <- function(...) invisible()\n" + text,
                        encoding="utf-8")
        function, args = json.loads(run([rscript, str(path)], env=UTF8_ENV))
        assert function == "render_to_raster", code_format
        assert args == expected, code_format


# The script reads no deeper than the expression.
@pytest.mark.parametrize("case", [c for c in EDGES if "ExpressionPython" not in refusing(c)])
def test_python_outputs_pass_deep_and_long_values_on(case, tmp_path):
    expected = {k: v for k, v in json.loads(script("Json", **edge(case))).items()
                if k != "format"}
    calls = []
    eval(script("ExpressionPython", **edge(case)),
         {"render_to_image": lambda **kw: calls.append(kw)})
    assert calls == [expected]
    if "ScriptPython" in refusing(case):
        return

    (tmp_path / "orvel.py").write_text(
        "import json, os\n"
        "async def render_to_image(**kw):\n"
        "    with open(os.environ['CALL_LOG'], 'w', encoding='utf-8') as f:\n"
        "        json.dump(kw, f)\n")
    (tmp_path / "script.py").write_text(script("ScriptPython", **edge(case)), encoding="utf-8")
    log = tmp_path / "call.json"
    run([sys.executable, "script.py"], cwd=tmp_path,
        env={**UTF8_ENV, "PYTHONPATH": str(tmp_path), "CALL_LOG": str(log)})
    assert json.loads(log.read_text(encoding="utf-8")) == expected


def test_rust_outputs_pass_deep_and_long_values_on(tmp_path):
    cases = [edge(c) for c in read_by("Rust")]
    expected = [passed_on(kwargs) for kwargs in cases for _ in ("expression", "script")]
    assert rust_read_back(cases, tmp_path) == expected


# CPython's parser stops at a fixed count of the rules it is inside, so how deep a value may go
# depends on what its levels hold; the Python formats refuse what lies past a fixed depth, under
# which every shape parses on CPython 3.11 to 3.13. Each shape makes one level around the value
# below it (`i` counts the levels from the innermost, of `count`): every kind of level the
# writers produce, and mixtures that the parser finds costlier than their parts.
PYTHON_LEVELS = {
    "list_alone": lambda v, i, count: [v],
    "dict_alone": lambda v, i, count: {"k": v},
    "value_first": lambda v, i, count: [v, 1],
    "int_before": lambda v, i, count: [1, v],
    "negative_before": lambda v, i, count: [-1.5, v],
    "string_before_in_dict": lambda v, i, count: {"a": "s", "k": v},
    "none_around": lambda v, i, count: [None, v, None],
    "list_before": lambda v, i, count: [[1], v],
    "dict_before_in_dict": lambda v, i, count: {"a": {"k": 1}, "k": v},
    "several_before": lambda v, i, count: [1, "s", None, [2], {"b": -3}, v],
    "lists_and_dicts_alternating": lambda v, i, count: [True, v] if i % 2 else {"a": -1, "k": v},
    "bare_innermost_levels": lambda v, i, count: [v] if i < 6 else [1, v],
    "dicts_before_on_the_innermost_levels": lambda v, i, count: (
        [{"k": 1}, v] if i < count - 8 else [v]),
}


def python_levels(shape: str, brackets: int):
    """A layer parameter's value of `shape` whose deepest value sits in `brackets` brackets."""
    count = brackets - 8
    while True:
        value = 1
        for i in range(count):
            value = PYTHON_LEVELS[shape](value, i, count)
        request = {**EMPTY_PLOT, **layer({"p": value})}
        depth = 5 + json_nesting(value)
        if depth == brackets:
            return request
        assert depth < brackets, shape
        count += 1


def json_nesting(value) -> int:
    if isinstance(value, (list, dict)):
        items = value.values() if isinstance(value, dict) else value
        return 1 + max((json_nesting(v) for v in items), default=0)
    return 0


def cpython(minor: int):
    """CPython 3.`minor` of this machine (pyenv's shims run every installed version when all
    are named), or skips the test."""
    if sys.version_info[:2] == (3, minor):
        return sys.executable, UTF8_ENV
    env = dict(UTF8_ENV)
    if shutil.which("pyenv"):
        versions = subprocess.run(["pyenv", "versions", "--bare"], capture_output=True,
                                  text=True).stdout.split()
        env["PYENV_VERSION"] = ":".join(versions)
    program = shutil.which(f"python3.{minor}")
    check = f"import sys; assert sys.version_info[:2] == (3, {minor})"
    if program is None or subprocess.run([program, "-c", check], env=env,
                                         capture_output=True).returncode != 0:
        pytest.skip(f"CPython 3.{minor} is not installed here (neither on PATH nor in pyenv)")
    return program, env


@pytest.fixture(scope="module")
def python_outputs_at_the_limit(tmp_path_factory):
    folder = tmp_path_factory.mktemp("python_outputs")
    for code_format, brackets in PYTHON_BRACKETS.items():
        for shape in PYTHON_LEVELS:
            text = script(code_format, **python_levels(shape, brackets))
            (folder / f"{code_format}-{shape}.py").write_text(text, encoding="utf-8")
    return folder


@pytest.mark.parametrize("minor", [11, 12, 13])
def test_python_outputs_at_the_deepest_level_compile_on_cpython_3_11_to_3_13(
        minor, python_outputs_at_the_limit):
    program, env = cpython(minor)
    compile_each = (
        "import pathlib, sys\n"
        "for path in sorted(pathlib.Path(sys.argv[1]).glob('*.py')):\n"
        "    try:\n"
        "        compile(path.read_text(encoding='utf-8'), str(path), 'exec')\n"
        "    except (SyntaxError, MemoryError, RecursionError) as e:\n"
        "        print(path.stem, type(e).__name__, e)\n")
    failed = run([program, "-c", compile_each, str(python_outputs_at_the_limit)], env=env)
    assert failed == ""
    assert len(list(python_outputs_at_the_limit.glob("*.py"))) == 2 * len(PYTHON_LEVELS)


def test_python_outputs_one_level_deeper_are_refused():
    for code_format, brackets in PYTHON_BRACKETS.items():
        for shape in PYTHON_LEVELS:
            with pytest.raises(_internal.EngineFault) as info:
                script(code_format, **python_levels(shape, brackets + 1))
            assert str(info.value) == python_refusal(brackets), (code_format, shape)


@pytest.mark.parametrize("refuse_compile", [False, True])
def test_deep_python_outputs_are_written_from_a_thread_with_a_small_stack(refuse_compile):
    # CPython's parser recurses on the calling thread's stack, and an application may refuse
    # compile() with an audit hook: nothing in a request parses. The address sanitizer's
    # redzones make the engine's own frames several times larger.
    stack_kib = 192 * (4 if "asan" in os.environ.get("LD_PRELOAD", "") else 1)
    code = textwrap.dedent("""
        import json, sys, threading
        from orvel_deded import _internal
        cases = json.loads(sys.argv[1])
        stack_kib = int(sys.argv[2])
        answers = []

        def refuse_compile(event, args):
            if event == "compile":
                raise RuntimeError("compile refused")

        if sys.argv[3] == "True":
            sys.addaudithook(refuse_compile)

        def write_all():
            for code_format, _, request in cases:
                try:
                    answers.append(len(_internal.render_to_script_py(code_format=code_format,
                                                                     **request)))
                except BaseException as error:
                    answers.append(f"{type(error).__name__}: {error}")

        threading.stack_size(stack_kib * 1024)
        thread = threading.Thread(target=write_all)
        thread.start()
        thread.join()
        print(json.dumps(answers))
    """)
    # (format, levels past its limit, request)
    cases = [(code_format, extra, python_levels("several_before", brackets + extra))
             for code_format, brackets in PYTHON_BRACKETS.items() for extra in (-60, 0, 1)]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run(
        [sys.executable, "-c", code, json.dumps(cases), str(stack_kib), str(refuse_compile)],
        env=env, capture_output=True, text=True, timeout=CHILD_GUARD)
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout)
    assert len(answers) == len(cases)
    for (code_format, extra, _), answer in zip(cases, answers):
        if extra > 0:
            assert answer == "EngineFault: " + python_refusal(PYTHON_BRACKETS[code_format])
        else:
            assert isinstance(answer, int) and answer > 0, (code_format, answer)


# ---- Pins, function names and written forms ----------------------------------------------


def test_a_version_that_is_not_version_like_fails_only_where_it_is_written_raw():
    bad = '0.1"; x'
    for code_format in FORMATS:
        if code_format in PIN_FORMATS:
            with pytest.raises(_internal.EngineFault) as info:
                script(code_format, **EMPTY_PLOT, schema_version=bad)
            assert str(info.value) == (
                "schema_version must be a version (ASCII letters, digits, '.', '+', '-') for "
                f'{code_format}, got "0.1\\"; x"')
        else:
            assert '"0.1\\"; x"' in script(code_format, **EMPTY_PLOT, schema_version=bad)
    with pytest.raises(_internal.EngineFault):
        script("ScriptBash", **EMPTY_PLOT, schema_version="")


def test_schema_version_none_is_the_default_everywhere():
    for code_format in FORMATS:
        text = script(code_format, **EMPTY_PLOT, schema_version=None)
        assert text == script(code_format, **EMPTY_PLOT), code_format
        assert "0.1.23" in text


def test_device_pixel_ratio_is_written_widened_wherever_it_appears():
    for code_format in FORMATS:
        text = script(code_format, **EMPTY_PLOT, device_pixel_ratio=0.1)
        if code_format in ("ExpressionJsx", "ScriptReact", "ScriptHtmlReact"):
            assert "0.1000" not in text  # not a prop of the component
        else:
            assert "0.10000000149011612" in text, code_format


def test_rust_outputs_use_the_ergonomic_key_order_and_enough_hashes():
    text = script("ExpressionRust", **EMPTY_PLOT, plot_id="a##b#")
    assert 'r###"{"schema_version"' in text and text.endswith('}"###).unwrap())\n')
    params = json.loads(text.split('r###"', 1)[1].rsplit('"###', 1)[0])
    assert list(params) == [
        "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view",
        "aspect_ratio_mode", "aspect_ratio_alignment_mode", "view_mode", "compute_backend",
        "render_backend", "plot_id", "stores", "wait_for_store_gets", "timeout", "cache_enabled",
        "svg_compression_enabled", "svg_include_document", "margin_left", "margin_right",
        "margin_top", "margin_bottom", "pickable", "layers",
    ]
    assert params["plot_id"] == "a##b#"


def test_function_names_follow_the_resolved_format():
    names = {"ExpressionPython": ("render_to_svg(", "render_to_image("),
             "ExpressionR": ("render_to_svg(", "render_to_raster("),
             "ExpressionJs": ("renderToString(", "renderToArray("),
             "ScriptBash": ("--output plot.svg", "--output plot.png")}
    for code_format, (vector, raster) in names.items():
        assert vector in script(code_format, **EMPTY_PLOT, format="Vector")
        assert raster in script(code_format, **EMPTY_PLOT, format="Raster")


def test_jsx_string_props_needing_escapes_go_in_braces():
    for plot_id, written in [("plain", 'plotId="plain"'), ("a&amp;b", 'plotId={"a&amp;b"}'),
                             ('q"', 'plotId={"q\\""}'), ("n\n", 'plotId={"n\\n"}')]:
        assert written in script("ExpressionJsx", **EMPTY_PLOT, plot_id=plot_id)


def test_r_formats_refuse_what_r_cannot_hold():
    for kwargs in [{"plot_id": "a\0b"},
                   {"plot_params": {"layers": [{"layer_type": "X", "layer_params": {"": 1}}]}},
                   layer({"é" * 5000 + "a": 1})]:
        for code_format in ["ExpressionR", "ScriptR"]:
            with pytest.raises(_internal.EngineFault, match="R"):
                script(code_format, **{**EMPTY_PLOT, **kwargs})
        script("ExpressionPython", **{**EMPTY_PLOT, **kwargs})


def test_bash_refuses_a_plot_id_holding_nul():
    with pytest.raises(_internal.EngineFault, match="U\\+0000"):
        script("ScriptBash", **EMPTY_PLOT, plot_id="a\0b")


def test_layer_parameters_are_written_unvalidated():
    layers = [{"layer_type": "NoSuchLayer", "layer_params": {"width": "wide", "n": [1, 2]}}]
    for code_format in FORMATS:
        assert "NoSuchLayer" in script(code_format, plot_type="LayeredPlot",
                                       plot_params={"layers": layers})
