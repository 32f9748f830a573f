"""Children made by `fork` use the engine on their own: after requests, with requests in flight,
and in a fork-context process pool; the parent goes on as before.

Each case runs in a child process of its own with a time limit: a child that inherited a
runtime without its threads would never answer.
"""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import CHILD_GUARD
from zarr_fixtures import CHILD_LAYERS, write_points

# Each case's script: the store "s" registered (`_HEAD`), the layers (`CHILD_LAYERS`), then
# `render_three` (a raster, an SVG and a Zarr-backed raster of "s") and `summary`, which prints
# what a test compares: the status bytes and whether the raster has anything drawn.
_HEAD = """\
import asyncio, os, sys
import orvel_deded.zarr as host
from orvel_deded import _internal

host.register_store("s", {store!r})

"""

_TAIL = """\

def request(fmt, layer):
    return dict(format=fmt, width=60, height=40, stores=STORES, cache_enabled=False,
                plot_type="LayeredPlot", plot_params={"layers": [layer]})

async def render_three():
    raster = await _internal.render_py(**request("Raster", POINTS))
    svg = await _internal.render_py(**request("Vector", POINTS))
    zarr_raster = await _internal.render_py(**request("Raster", ZARR_POINTS))
    return raster, svg, zarr_raster

def summary(outputs):
    raster, svg, zarr_raster = outputs
    drawn = lambda out: any(out[3:-1:4])  # some pixel has alpha
    return (f"raster {raster[-1]} {drawn(raster)} svg {svg[-1]} {b'<circle' in svg} "
            f"zarr {zarr_raster[-1]} {drawn(zarr_raster)}")

EXPECTED = "raster 0 True svg 0 True zarr 0 True"

def in_child(work):
    # Runs `work` in a forked child; its printed lines come back, and its exit status is checked.
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 1
        try:
            text = work()
            os.write(write_end, text.encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    return text
"""


def run_script(store: Path, body: str) -> subprocess.CompletedProcess:
    script = _HEAD.format(store=str(store)) + CHILD_LAYERS + _TAIL + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("PYTHONUNBUFFERED", None)  # what a child leaves in its buffers must reach the pipe
    # Python 3.12 warns of any fork in a process with threads; the engine's are expected.
    return subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", script],
                          env=env, capture_output=True,
                          text=True, timeout=CHILD_GUARD)


def points_store(tmp_path: Path) -> Path:
    return write_points(tmp_path / "points.zarr", n=8)


def test_a_child_forked_after_requests_renders_and_logs_and_the_parent_goes_on(tmp_path):
    result = run_script(points_store(tmp_path), """
        import logging

        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        logging.getLogger("orvel_core").addHandler(Keep())
        logging.getLogger("orvel_core").setLevel(logging.INFO)

        def child_logs():
            _internal.log_info("from the child")
            return str(seen[-1:] == ["from the child"])

        _internal.log_info("from the parent")
        print("parent", summary(asyncio.run(render_three())))
        print("child log", in_child(child_logs))
        print("child", in_child(lambda: summary(asyncio.run(render_three()))))
        # A second generation: a child of the child.
        print("grandchild", in_child(
            lambda: in_child(lambda: summary(asyncio.run(render_three())))))
        print("parent again", summary(asyncio.run(render_three())))
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines.pop(1) == "child log True"
    assert lines == [
        f"{who} raster 0 True svg 0 True zarr 0 True"
        for who in ("parent", "child", "grandchild", "parent again")
    ]
    assert result.stderr == ""


def test_a_child_forked_before_any_request_renders(tmp_path):
    result = run_script(points_store(tmp_path), """
        print("child", in_child(lambda: summary(asyncio.run(render_three()))))
        print("parent", summary(asyncio.run(render_three())))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "child raster 0 True svg 0 True zarr 0 True", "parent raster 0 True svg 0 True zarr 0 True"]


def test_a_child_forked_with_twenty_requests_in_flight_renders_and_they_finish(tmp_path):
    # The fork happens inside the parent's loop while its requests run on the engine's threads;
    # the child leaves them alone (it never awaits them) and renders on a loop of its own, in a
    # thread, since its copy of the running loop cannot be run again.
    result = run_script(points_store(tmp_path), """
        import threading

        def child_work():
            box = []
            worker = threading.Thread(target=lambda: box.append(asyncio.run(render_three())))
            worker.start()
            worker.join()
            return summary(box[0])

        reads = []
        def counted(fn):
            def call(*args):
                reads.append(args)
                return fn(*args)
            return call
        for name in ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"):
            setattr(host, name, counted(getattr(host, name)))

        async def main():
            kinds = [("Raster", POINTS), ("Vector", POINTS), ("Raster", ZARR_POINTS)]
            pending = [asyncio.ensure_future(_internal.render_py(**request(*kinds[i % 3])))
                       for i in range(20)]
            while not reads:  # the engine's threads are at work on the requests
                await asyncio.sleep(0.001)
            child = in_child(child_work)
            outputs = await asyncio.gather(*pending)
            return child, [out[-1] for out in outputs]

        child, statuses = asyncio.run(main())
        print("child", child)
        print("parent statuses", set(statuses), len(statuses))
        print("parent again", summary(asyncio.run(render_three())))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "child raster 0 True svg 0 True zarr 0 True",
        "parent statuses {0} 20",
        "parent again raster 0 True svg 0 True zarr 0 True",
    ]


def test_a_fork_context_pool_after_a_request_answers_every_job(tmp_path):
    result = run_script(points_store(tmp_path), """
        import multiprocessing

        def render_one(i):
            return summary(asyncio.run(render_three()))

        if __name__ == "__main__":
            print("parent", summary(asyncio.run(render_three())))
            with multiprocessing.get_context("fork").Pool(4) as pool:
                answers = pool.map(render_one, range(8))
            print("jobs", len(answers), set(answers) == {EXPECTED})
            print("parent again", summary(asyncio.run(render_three())))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "parent raster 0 True svg 0 True zarr 0 True",
        "jobs 8 True",
        "parent again raster 0 True svg 0 True zarr 0 True",
    ]


# How a child forked while the parent's requests run leaves: its code, its exit status, and whether
# it ends through the normal exit (its atexit callbacks run, its buffered output is written).
_LEAVING = {
    "sys.exit at once": ("sys.exit(0)", 0, True),
    "sys.exit after a render": (
        "async def render():\n"
        "    return await _internal.render_py(**request('Raster', POINTS))\n"
        "out = asyncio.run(render())\n"
        "print('child rendered', out[-1], any(out[3:-1:4]))\n"
        "sys.exit(3)", 3, True),
    "the end of the script": ("pass", 0, True),
    # A pre-forking server's worker, stopped: by the default action, or by a handler that
    # raises SystemExit as the workers of such servers do.
    "SIGTERM, default action": (
        "signal.signal(signal.SIGTERM, signal.SIG_DFL)\n"
        "os.write(ready_w, b'r')\n"
        "time.sleep(60)", -signal.SIGTERM, False),
    "SIGTERM, handler raising SystemExit": (
        "def stop(*_):\n"
        "    sys.exit(0)\n"
        "signal.signal(signal.SIGTERM, stop)\n"
        "os.write(ready_w, b'r')\n"
        "time.sleep(60)", 0, True),
}


@pytest.mark.parametrize("way", list(_LEAVING))
def test_a_child_forked_while_requests_hold_devices_exits_with_its_own_status(tmp_path, way):
    # The parent's requests run on a loop of another thread and wait at a gate in their store
    # reads, so each holds an open device when the child is forked; then they finish.
    leave, status, normal_exit = _LEAVING[way]
    body = """
        import atexit, ctypes, signal, threading, time

        gate = threading.Event()
        reading = threading.Semaphore(0)
        def gated(fn):
            def call(*args):
                reading.release()
                async def later():
                    while not gate.is_set():
                        await asyncio.sleep(0.005)
                    return await fn(*args)
                return later()
            return call
        for name in ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"):
            setattr(host, name, gated(getattr(host, name)))

        answers = []
        async def four():
            return await asyncio.gather(
                *[_internal.render_py(**request("Raster", ZARR_POINTS)) for _ in range(4)])
        loop_thread = threading.Thread(target=lambda: answers.extend(asyncio.run(four())))
        loop_thread.start()
        reading.acquire()  # a request has opened its device and reads its store
        sys.stdout.flush()
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(ready_r)
            atexit.register(lambda: print("child atexit"))  # stdout is a pipe: buffered
            libc = ctypes.CDLL(None)  # a C stream left open, written at the exit
            libc.fopen.restype = ctypes.c_void_p
            libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
            libc.fputs(b"C file", libc.fopen(b"TMP/c.txt", b"w"))
            LEAVE
        else:
            os.close(ready_w)
            if os.read(ready_r, 1):  # the child is ready to be stopped
                os.kill(pid, signal.SIGTERM)
            _, child_status = os.waitpid(pid, 0)
            print("child status", os.waitstatus_to_exitcode(child_status))
            print("child C file", repr(open("TMP/c.txt").read()))
            gate.set()
            loop_thread.join()
            print("parent", [out[-1] for out in answers], all(any(out[3:-1:4]) for out in answers))
            print("parent again", summary(asyncio.run(render_three())))
    """
    body = body.replace("LEAVE", leave.replace("\n", "\n" + " " * 12))
    result = run_script(points_store(tmp_path), body.replace("TMP", str(tmp_path)))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:-4] == (["child rendered 0 True"] if "render" in way else []) + (
        ["child atexit"] if normal_exit else [])
    assert lines[-4:] == [
        f"child status {status}",
        f"child C file {'C file' if normal_exit else ''!r}",
        "parent [0, 0, 0, 0] True",
        "parent again raster 0 True svg 0 True zarr 0 True",
    ]
    assert result.stderr == ""
