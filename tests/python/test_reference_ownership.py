"""Python objects crossing the engine's boundary: a refused call releases only the references it
took, and a host awaitable the engine drops (its request timed out or was cancelled while the
host function ran) is released, silently."""

import os
import subprocess
import sys
import textwrap

import pytest

from orvel_deded import _internal
from conftest import CHILD_GUARD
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
                          capture_output=True, text=True, timeout=CHILD_GUARD)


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
        import asyncio, gc, threading, time, weakref
        import orvel_deded.zarr as host
        from orvel_deded import _internal

        host.register_store("s", {str(tmp_path / "p.zarr")!r})
        made = []
        returned = []
        release = threading.Event()
        hold = [None]  # seconds a call blocks unless released first (None: until released)
        original = host.zarr_get

        def held_get(*args):
            # Meanwhile the request times out or is cancelled.
            awaitable = original(*args)
            made.append(weakref.ref(awaitable))
            release.wait(hold[0])
            returned.append(True)
            return awaitable

        host.zarr_get = held_get
        layer = {{"layer_type": "ZarrPointLayer",
                  "layer_params": {{"x_key": "x", "y_key": "y", "color_key": "codes"}}}}
        request = dict(format="Vector", cache_enabled=False, plot_type="LayeredPlot",
                       plot_params={{"layers": [layer] * 4}},
                       stores={{"s": {{"store_type": "LocalStore", "store_params": {{"path": "unused"}}}}}})

        async def until(condition):
            while not condition():
                await asyncio.sleep(0.001)

        async def main():
            # A time-out ample for the first host calls to start, and each call blocking past
            # its deadline (which is at most 500 ms after the call starts).
            hold[0] = 0.55
            statuses = [(await _internal.render_py(timeout=500, **request))[-1] for _ in range(5)]
            by_time_outs = len(made)
            hold[0] = None
            for _ in range(5):
                release.clear()
                future = _internal.render_py(**request)
                before = len(made)
                await until(lambda: len(made) > before)
                future.cancel()
                release.set()
            await until(lambda: len(returned) == len(made))  # no host call is under way
            return statuses, by_time_outs

        statuses, by_time_outs = asyncio.run(main())
        # The engine lets go of each dropped awaitable on its own threads: wait for that, within
        # a guard against a leak.
        deadline = time.monotonic() + 60
        while any(r() is not None for r in made) and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.01)
        print(statuses, by_time_outs, len(made) - by_time_outs, sum(r() is not None for r in made))
    """)
    assert result.returncode == 0, result.stderr
    # No coroutine is reported as never awaited, and none is kept.
    assert result.stderr == ""
    statuses, by_time_outs, by_cancellations, alive = result.stdout.rsplit(" ", 3)
    assert statuses == "[1, 1, 1, 1, 1]"
    assert int(by_time_outs) >= 1 and int(by_cancellations) >= 5
    assert int(alive) == 0
