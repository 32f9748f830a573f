"""Many requests at once: a bounded number hold a GPU device, the others wait their turn (the
wait counts toward `timeout` and ends with a cancellation), a request the host starts from
inside another request's store read never waits behind it, answers whose event loop has
closed are dropped without a word, and requests left pending do not hold up the exit.

Each case runs in a child process with one worker thread, where four requests hold a device
at once; the store's reads wait at a gate the case opens.
"""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import CHILD_GUARD
from zarr_fixtures import CHILD_LAYERS, ONE_WORKER, write_points

_HEAD = """\
import asyncio, gc, os, sys, time, weakref
import orvel_deded.zarr as host
from orvel_deded import _internal

host.register_store("s", {store!r})

"""

_TAIL = """\

def render(fmt, layer, **extra):
    extra.setdefault("stores", STORES)
    return _internal.render_py(format=fmt, width=60, height=40, cache_enabled=False,
                               plot_type="LayeredPlot", plot_params={"layers": [layer]},
                               **extra)

# Every store read waits until `gate` is set (an asyncio.Event of the running loop); `reading`
# holds the names of the stores read so far.
gate = None
reading = set()
def gated(fn):
    def call(*args):
        reading.add(args[0])
        async def later():
            await gate.wait()
            return await fn(*args)
        return later()
    return call
for name in ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"):
    setattr(host, name, gated(getattr(host, name)))
"""


# The engine's exit waits at most this long for the requests still running to end.
EXIT_GRACE = 5.0

# Around the engine's import: exit hooks run in the reverse order of their registration, so these
# two run just before and just after the engine's own, and the second prints how long it took.
_BEFORE_ENGINE = """\
import atexit, time
exit_started = []
atexit.register(lambda: print("engine exit took", time.monotonic() - exit_started[0], flush=True))
"""
_AFTER_ENGINE = "atexit.register(lambda: exit_started.append(time.monotonic()))\n"


def run_script(tmp_path: Path, body: str, timed_exit: bool = False) -> subprocess.CompletedProcess:
    store = write_points(tmp_path / "points.zarr", n=8)
    script = (_BEFORE_ENGINE + ONE_WORKER + _AFTER_ENGINE if timed_exit else ONE_WORKER)
    script += _HEAD.format(store=str(store)) + CHILD_LAYERS + _TAIL + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", script], env=env, text=True, capture_output=True,
                          timeout=CHILD_GUARD)


def test_requests_beyond_the_device_slots_wait_their_turn_and_every_slot_comes_back(tmp_path):
    result = run_script(tmp_path, """
        async def main():
            global gate
            gate = asyncio.Event()
            # Four requests take the four slots and wait at their store reads, each reading a
            # store of its own (a request reads only once it holds its slot).
            for i in range(4):
                host.register_store(f"held{i}", host.registered_stores()["s"])
            stores = {f"held{i}": STORES["s"] for i in range(4)}
            held = [asyncio.ensure_future(render(
                        "Raster", {**ZARR_POINTS, "layer_params": {
                            **ZARR_POINTS["layer_params"], "store_name": f"held{i}"}},
                        stores=stores)) for i in range(4)]
            while not all(f"held{i}" in reading for i in range(4)):
                await asyncio.sleep(0.01)
            plain = asyncio.ensure_future(render("Raster", POINTS))
            timed = asyncio.ensure_future(render("Raster", ZARR_POINTS, timeout=300))
            dropped = asyncio.ensure_future(render("Raster", POINTS))
            # A request that opens no device does not wait.
            cpu = await asyncio.wait_for(render("Vector", POINTS, render_backend="Cpu",
                                                compute_backend="Cpu"), 120)
            print("no device", cpu[-1])
            await asyncio.sleep(1.0)
            print("waiting", plain.done(), timed.done(), dropped.done())
            dropped.cancel()
            gate.set()
            outputs = await asyncio.gather(*held, plain, timed)
            # The four held, then the plain one, then the one whose time-out passed in the queue.
            print("statuses", [out[-1] for out in outputs])
            print("dropped", dropped.cancelled())
            # Every slot came back: a burst answers in full.
            burst = await asyncio.gather(*[render("Raster", POINTS) for _ in range(24)])
            print("burst", len(burst), {out[-1] for out in burst}, len({bytes(o) for o in burst}))

        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "no device 0",
        "waiting False False False",
        "statuses [0, 0, 0, 0, 0, 1]",
        "dropped True",
        "burst 24 {0} 1",
    ]
    assert result.stderr == ""


def test_a_request_started_inside_a_store_read_of_a_request_holding_a_slot_completes(tmp_path):
    # Every store read first renders through the engine and waits for it; with eight such
    # requests, all four slots are held by requests waiting for requests of their own.
    result = run_script(tmp_path, """
        inner = []
        def reentering(fn):
            def call(*args):
                async def later():
                    inner.append((await render("Raster", POINTS))[-1])
                    return await fn(*args)
                return later()
            return call
        for name in ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"):
            setattr(host, name, reentering(getattr(host, name)))

        async def main():
            global gate
            gate = asyncio.Event()
            gate.set()
            outer = [render("Raster", ZARR_POINTS) for _ in range(8)]
            try:
                outputs = await asyncio.wait_for(asyncio.gather(*outer), 300)
            except asyncio.TimeoutError:
                print("deadlock")
                os._exit(0)
            print("outer", [out[-1] for out in outputs])
            print("inner", len(inner) >= 8, set(inner))

        asyncio.run(main())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["outer [0, 0, 0, 0, 0, 0, 0, 0]", "inner True {0}"]


def test_answers_for_a_loop_that_has_closed_are_dropped_quietly(tmp_path):
    result = run_script(tmp_path, """
        loop_ref = None

        async def start_and_leave():
            global loop_ref, gate
            loop_ref = weakref.ref(asyncio.get_running_loop())
            gate = asyncio.Event()
            gate.set()
            for i in range(20):
                # Never awaited: `asyncio.run` returns with all of them pending.
                render(("Raster", "Vector")[i % 2], (POINTS, ZARR_POINTS)[i % 3 == 0])

        asyncio.run(start_and_leave())
        deadline = time.monotonic() + 120
        while loop_ref() is not None and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.05)
        # Nothing of the closed loop is left: every request released its loop, future and
        # context once its answer was dropped.
        print("loop released", loop_ref() is None)
        print("futures left", sum(isinstance(o, asyncio.Future) for o in gc.get_objects()))
        async def later():
            return await render("Raster", POINTS)
        print("later", asyncio.run(later())[-1])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["loop released True", "futures left 0", "later 0"]
    assert result.stderr == ""


# Requests left pending as the process exits: every store read answers with a future of the
# request's loop that is never set (`asyncio.run` cancels the tasks left at its end, not plain
# futures), so each request waits for its reads until it is let go. A raster request holds its
# device, or waits for one, meanwhile; a vector request drawn on the processor opens none.
_NEVER_ANSWERED = """
    import threading
    loop = None
    reads = threading.Semaphore(0)
    def never_answered(*args):
        reads.release()
        return asyncio.Future(loop=loop)
    for name in ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"):
        setattr(host, name, never_answered)

    async def start(n):
        global loop
        loop = asyncio.get_running_loop()
        pending = [render(FORMAT, ZARR_POINTS, **ON) for _ in range(n)]
        await asyncio.to_thread(reads.acquire)  # a request reads
        return pending
"""

_LEFT_PENDING = {
    # `asyncio.run` returns with the requests pending, never awaited.
    "a loop closed over 1": "asyncio.run(start(1))",
    "a loop closed over 50": "asyncio.run(start(50))",
    # A daemon thread's loop still awaits them as the main thread leaves (once that loop has seen
    # a read: it may not start a thread of its own after the exit has begun).
    "a daemon thread's loop awaiting 50": (
        "awaiting = threading.Event()\n"
        "async def serve():\n"
        "    pending = await start(50)\n"
        "    awaiting.set()\n"
        "    await asyncio.gather(*pending)\n"
        "threading.Thread(target=lambda: asyncio.run(serve()), daemon=True).start()\n"
        "awaiting.wait()"),
}


_ON_THE_PROCESSOR = {"render_backend": "Cpu", "compute_backend": "Cpu"}


@pytest.mark.parametrize("fmt", ["Raster", "Vector"])
@pytest.mark.parametrize("case", list(_LEFT_PENDING))
def test_requests_left_pending_are_let_go_and_the_process_exits_at_once(tmp_path, case, fmt):
    on = _ON_THE_PROCESSOR if fmt == "Vector" else {}
    body = (f"FORMAT, ON = {fmt!r}, {on!r}\n" + textwrap.dedent(_NEVER_ANSWERED)
            + _LEFT_PENDING[case] + "\nprint('leaving', flush=True)")
    result = run_script(tmp_path, body, timed_exit=True)
    # Devices still held are closed before the process lets go of the driver.
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == "leaving", result.stdout
    took = lines[1]
    assert took.startswith("engine exit took "), took
    # Nobody can take their answers: they are cancelled, not waited out for the exit's grace.
    # Requests without a device are let go at next to no cost, however busy the machine. Closing
    # a device joins the driver's threads, among them a cache writer the driver runs at the
    # lowest priority, which a loaded machine can starve for seconds: that exit is only checked
    # to end cleanly.
    if fmt == "Vector":
        assert float(took.split()[-1]) < EXIT_GRACE
