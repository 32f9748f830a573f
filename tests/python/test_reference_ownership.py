"""Python objects crossing the engine's boundary: a refused call releases only the references it
took, and a host awaitable the engine drops (its request timed out or was cancelled while the
host function ran) is released, silently."""

import os
import subprocess
import sys
import textwrap

import pytest

from orvel_deded import _internal
from zarr_fixtures import write_points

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


def test_host_awaitables_dropped_by_a_time_out_or_a_cancellation_are_released(tmp_path):
    write_points(tmp_path / "p.zarr", n=64)
    result = run_child(f"""
        import asyncio, gc, time, weakref
        import orvel_deded.zarr as host
        from orvel_deded import _internal

        host.register_store("s", {str(tmp_path / "p.zarr")!r})
        made = []
        original = host.zarr_get

        def slow_get(*args):
            time.sleep(0.05)  # the request's time-out fires meanwhile
            awaitable = original(*args)
            made.append(weakref.ref(awaitable))
            return awaitable

        host.zarr_get = slow_get
        layer = {{"layer_type": "ZarrPointLayer",
                  "layer_params": {{"x_key": "x", "y_key": "y", "color_key": "codes"}}}}
        request = dict(format="Vector", cache_enabled=False, plot_type="LayeredPlot",
                       plot_params={{"layers": [layer] * 4}},
                       stores={{"s": {{"store_type": "LocalStore", "store_params": {{"path": "unused"}}}}}})

        async def main():
            statuses = [(await _internal.render_py(timeout=10, **request))[-1] for _ in range(5)]
            for _ in range(5):
                future = _internal.render_py(**request)
                await asyncio.sleep(0.01)
                future.cancel()
            await asyncio.sleep(0.5)  # every host call under way has returned
            return statuses

        statuses = asyncio.run(main())
        gc.collect()
        print(statuses, len(made), sum(r() is not None for r in made))
    """)
    assert result.returncode == 0, result.stderr
    # No coroutine is reported as never awaited, and none is kept.
    assert result.stderr == ""
    statuses, made, alive = result.stdout.rsplit(" ", 2)
    assert statuses == "[1, 1, 1, 1, 1]"
    assert int(made) >= 10
    assert int(alive) == 0
