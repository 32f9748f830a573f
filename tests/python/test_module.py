import logging
import subprocess
import sys

import pytest

from orvel_deded import _internal
from conftest import CHILD_GUARD

FUNCTIONS = [
    ("log_info", "(s)"),
    ("render_py", "(**kwds)"),
    ("pick_py", "(screen_x, screen_y, **kwds)"),
    ("brush_py", "(brush_params, **kwds)"),
    ("extent_py", "(**kwds)"),
    ("render_to_script_py", "(**kwds)"),
]


def test_module_exports_six_functions_in_order_with_signatures():
    assert _internal.__all__ == [name for name, _ in FUNCTIONS]
    for name, signature in FUNCTIONS:
        fn = getattr(_internal, name)
        assert fn.__text_signature__ == signature
        assert fn.__module__ == "orvel_deded._internal"


def test_fault_types():
    assert issubclass(_internal.EngineFault, BaseException)
    assert not issubclass(_internal.EngineFault, Exception)
    assert issubclass(_internal.RequestFault, Exception)


def test_log_info_emits_one_info_record(caplog):
    with caplog.at_level(logging.DEBUG, logger="orvel_core.bindings.python"):
        _internal.log_info("hi")
        _internal.log_info(s="there")
    records = [r for r in caplog.records if r.name == "orvel_core.bindings.python"]
    assert [(r.levelno, r.getMessage()) for r in records] == [
        (logging.INFO, "hi"),
        (logging.INFO, "there"),
    ]


@pytest.mark.parametrize(
    "args,kwargs",
    [((1,), {}), ((), {}), (("a", "b"), {}), ((), {"x": "a"}), (("a",), {"s": "b"})],
)
def test_log_info_argument_errors(args, kwargs, caplog):
    with caplog.at_level(logging.DEBUG, logger="orvel_core.bindings.python"):
        with pytest.raises(TypeError):
            _internal.log_info(*args, **kwargs)
    assert not [r for r in caplog.records if r.name == "orvel_core.bindings.python"]


def test_second_module_execution_fails_and_first_keeps_working():
    code = """
import sys, importlib
from orvel_deded import _internal as first
del sys.modules["orvel_deded._internal"]
try:
    importlib.import_module("orvel_deded._internal")
except BaseException as e:
    print(type(e).__name__)
first.log_info("still works")
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=CHILD_GUARD)
    assert out.stdout.split() == ["EngineFault", "ok"], out.stderr
