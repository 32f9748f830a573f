"""The package as a user meets it: help() explains each call, and the shipped type information
matches the compiled module."""

import inspect
import os
import pydoc
import subprocess
import sys

import pytest

import orvel_deded.zarr as stores
from orvel_deded import _internal
from conftest import CHILD_GUARD

# Words help() must show for each function: its keywords, its result and how to call it.
REQUEST = ["plot_type", "plot_params", "width", "camera_view", "timeout", "stores",
           "margin_left", "asyncio.run", "EngineFault", "BaseException", "RequestFault"]
HELP = [
    ("log_info", ["log_info(s)", "orvel_core.bindings.python"]),
    ("render_py", ["render_py(**kwds)", "RGBA", "rows top first", "status byte", "SVG",
                   *REQUEST]),
    ("pick_py", ["pick_py(screen_x, screen_y, **kwds)", "BOTTOM edge", "data_coord",
                 "layer_results", *REQUEST]),
    ("brush_py", ["brush_py(brush_params, **kwds)", "screen_vertices", "BOTTOM edge",
                  "brush_mode", "element_info", *REQUEST]),
    ("extent_py", ["extent_py(**kwds)", "layer_results", "(min, max)", *REQUEST]),
    ("render_to_script_py", ["render_to_script_py(**kwds)", "code_format", "ScriptPython",
                             "Json", "plot_params", "EngineFault"]),
]


@pytest.mark.parametrize("name, words", HELP, ids=[name for name, _ in HELP])
def test_help_lists_keywords_and_result(name, words):
    text = pydoc.render_doc(getattr(_internal, name), renderer=pydoc.plaintext)
    assert [w for w in words if w not in text] == []


def test_signatures_stay_introspectable():
    assert str(inspect.signature(_internal.pick_py)) == "(screen_x, screen_y, **kwds)"
    assert str(inspect.signature(_internal.render_py)) == "(**kwds)"


def test_every_public_function_of_the_store_module_is_documented():
    undocumented = [name for name in stores.__all__ if not inspect.getdoc(getattr(stores, name))]
    assert undocumented == []


def test_type_stub_matches_the_module(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "orvel_deded._internal"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=CHILD_GUARD)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
