"""Python objects crossing the engine's boundary: a refused call releases only the references it
took."""

import os
import subprocess
import sys
import textwrap

import pytest

from orvel_deded import _internal

X, Y = 1.5, 2.5
BRUSH = {"screen_vertices": [], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels",
         "brush_mode": "Rect"}

# Calls refused while their arguments are bound, and calls refused just after.
REFUSED = [
    ("pick_py", (X,), {}),
    ("pick_py", (), {"screen_y": Y}),
    ("pick_py", (X,), {"screen_x": Y}),
    ("pick_py", (X, Y, X), {}),
    ("pick_py", (X, "not a number"), {}),
    ("pick_py", (X, Y), {"width": "wide"}),
    ("brush_py", (), {}),
    ("brush_py", (BRUSH,), {"brush_params": BRUSH}),
    ("brush_py", (), {"brush_params": BRUSH, "height": -1}),
]


@pytest.mark.parametrize("fn, args, kwargs", REFUSED)
def test_a_refused_call_leaves_the_reference_counts_of_its_arguments_alone(fn, args, kwargs):
    given = [*args, *kwargs.values()]
    before = [sys.getrefcount(v) for v in given]
    with pytest.raises((TypeError, _internal.EngineFault)):
        getattr(_internal, fn)(*args, **kwargs)
    assert [sys.getrefcount(v) for v in given] == before


def run_child(code: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=300)


def test_refused_calls_followed_by_many_allocations_keep_the_interpreter_whole():
    # A reference released twice frees the argument while its caller still holds it; the
    # interpreter's free lists are then corrupt and later allocations crash.
    result = run_child("""
        import gc
        from orvel_deded import _internal

        x = float("1.25")
        for _ in range(3):
            try:
                _internal.pick_py(x)
            except TypeError:
                pass
        gc.collect()
        objects = [(i, str(i)) for i in range(300_000)]
        print(x, len(objects))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1.25", "300000"]

