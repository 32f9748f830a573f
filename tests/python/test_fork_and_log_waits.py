"""A fork or a log call made while the engine's requests run always ends.

The waits these tests guard against come and go with thread timing: they happen when a fresh
process's first requests look up their loggers at the same moment, or when a child is forked while
an engine thread is in a Python call or half-way through its first steps, or when a fork hook of
the application runs inside something the engine holds across the fork. So each case runs a
script in a fresh interpreter, a few times over. A script that never ends fails its case at the
time limit. The forking scripts also watch their own children: a child still alive long after the
fork is killed and reported as "hung".

The first steps of an engine thread (making its Python thread state, and any static it would
initialise) are too short for a fork to meet by chance in a test: the preloaded scenarios widen
them with `slow_first_steps.c`, so that a fork lands in them nearly every time.
"""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

# The first requests of a fresh process, sixteen at once on a loop of another thread. The axis
# draws its labels through the text layer, so the engine's threads look up the same loggers for
# the first time together.
_FIRST_REQUESTS = """\
import asyncio, os, signal, sys, threading, time
from orvel_deded import _internal

REQUEST = dict(width=200, height=150, plot_type="LayeredPlot", plot_params={"layers": [
    {"layer_type": "AxisLinearLayer", "layer_params": {}}]})
COUNT = 16
"""

# A hundred Zarr-backed requests, each with a host call per chunk, from an in-memory store.
_ZARR_REQUESTS = """\
import asyncio, os, signal, sys, threading, time
import numpy as np, zarr
from zarr.storage import MemoryStore
from orvel_deded import _internal, zarr as stores

root = zarr.open_group(memory := MemoryStore(), mode="w", zarr_format=3)
for key in "xy":
    root.create_array(key, data=np.random.default_rng(1).random(400), chunks=(4,))
root.create_array("c", data=(np.arange(400) % 4).astype(np.int8), chunks=(4,))
stores.register_store("s", memory)
REQUEST = dict(width=64, height=64, plot_type="LayeredPlot",
               stores={"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}},
               plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": {
                   "x_key": "x", "y_key": "y", "color_key": "c"}}]})
COUNT = 100
"""

# Points coloured by a quantitative colormap, whose tables and shader text the engine makes once.
_QUANTITATIVE_REQUESTS = """\
import asyncio, os, signal, sys, threading, time
from orvel_deded import _internal

values = {"dtype": "Float32", "values": [i / 63 for i in range(64)]}
REQUEST = dict(width=64, height=64, plot_type="LayeredPlot", plot_params={"layers": [
    {"layer_type": "PointLayer", "layer_params": {
        "position_x": values, "position_y": values,
        "fill_color": {"color_mode": "Quantitative", "color_params": {
            "values": values, "colormap": "Viridis", "domain": [0.0, 1.0]}}}}]})
COUNT = 16

def render_in_child():
    async def one():
        return await _internal.render_py(**REQUEST)
    return 0 if asyncio.run(one())[-1] == 0 else 3
"""

# Two threads make their first requests at once, each on a loop of its own. The preload runs a
# full collection inside `PyContextVar_New` off the main thread, and a full collection there lets
# the interpreter lock go for 0.5 s, as a slow `gc.callbacks` entry or finaliser would.
_TWO_FIRST_REQUESTS_SLOW_COLLECTIONS = """\
import asyncio, gc, threading, time
from orvel_deded import _internal

REQUEST = dict(width=64, height=64, plot_type="LayeredPlot", plot_params={"layers": [
    {"layer_type": "AxisLinearLayer", "layer_params": {}}]})
def slow_collection(phase, info):
    if (phase == "start" and info["generation"] == 2
            and threading.current_thread() is not threading.main_thread()):
        time.sleep(0.5)
gc.callbacks.append(slow_collection)

answers = []
together = threading.Barrier(2)
def first_request():
    async def one():
        together.wait()
        return await _internal.render_py(**REQUEST)
    answers.append(asyncio.run(one()))
def run_both():
    threads = [threading.Thread(target=first_request) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
requests = threading.Thread(target=run_both, daemon=True)
requests.start()
"""

# Runs COUNT requests at once on a loop of its own thread, `requests`; `answers` gets their outputs.
# The event-loop policy is made first: a child forked while that thread made it would inherit
# asyncio's own module lock held, and its own `asyncio.run` would wait for it forever.
_ON_A_THREAD = """\
asyncio.get_event_loop_policy()
answers = []
def run_requests():
    async def all_at_once():
        return await asyncio.gather(*[_internal.render_py(**REQUEST) for _ in range(COUNT)])
    answers.extend(asyncio.run(all_at_once()))
requests = threading.Thread(target=run_requests, daemon=True)
requests.start()
"""

# Forks children while the requests run. Each child runs CHILD (an expression giving its exit
# code) and leaves at once; the parent waits for it up to a generous limit.
_FORK_LOOP = """\
def in_child():
    code = 4
    try:
        code = CHILD
    finally:
        os._exit(code)

forks = failed = 0
while requests.is_alive():
    pid = os.fork()
    if pid == 0:
        in_child()
    forks += 1
    limit = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < limit:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += os.waitstatus_to_exitcode(status) != 0
            break
        time.sleep(0.01)
    else:
        print("hung: child", pid, "after fork", forks, flush=True)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        break
print("forked", forks > 0, "children failed", failed)
"""

# Whether the preload slowed any thread-state making at all (see `slow_first_steps.c`).
_SLOWED_HOLDS = """\
import ctypes
print("slowed holds", ctypes.c_int.in_dll(ctypes.CDLL(None), "slowed_holds").value > 0)
"""

_LOG_LOOP = """\
calls = 0
while requests.is_alive():
    _internal.log_info("from the main thread")
    calls += 1
print("logged", calls > 0)
"""

_LOG_THREADS = """\
calls = [0] * 4
def log_until_done(i):
    while requests.is_alive():
        _internal.log_info(f"from thread {i}")
        calls[i] += 1
loggers = [threading.Thread(target=log_until_done, args=(i,)) for i in range(4)]
for t in loggers:
    t.start()
for t in loggers:
    t.join()
print("logged", all(calls))
"""

_END = """\
requests.join()
print("requests", len(answers), sorted({out[-1] for out in answers}))
print("ok", flush=True)
"""

# name: (script, fresh runs, runs at once, the lines the script prints before "ok")
SCENARIOS = {
    "fork loop during first requests": (
        _FIRST_REQUESTS + _ON_A_THREAD + _FORK_LOOP.replace("CHILD", "0"), 12, 1,
        ["forked True children failed 0", "requests 16 [0]"]),
    "log_info loop during first requests": (
        _FIRST_REQUESTS + _ON_A_THREAD + _LOG_LOOP, 12, 1, ["logged True", "requests 16 [0]"]),
    "log_info from four threads during first requests": (
        _FIRST_REQUESTS + _ON_A_THREAD + _LOG_THREADS, 12, 1, ["logged True", "requests 16 [0]"]),
    "children forked during Zarr-backed requests": (
        _ZARR_REQUESTS + _ON_A_THREAD + _FORK_LOOP.replace("CHILD", "0"), 8, 4,
        ["forked True children failed 0", "requests 100 [0]"]),
    # The engine's threads look up the host module's store registry for each store read; a
    # child must find it whole and readable. A short switch interval lets the fork land amid
    # those lookups.
    "children forked during Zarr-backed requests read the store registry": (
        "import sys\nsys.setswitchinterval(1e-5)\n" + _ZARR_REQUESTS + _ON_A_THREAD
        + _FORK_LOOP.replace("CHILD", "0 if list(stores.registered_stores()) == ['s'] else 3"),
        8, 4, ["forked True children failed 0", "requests 100 [0]"]),
}


# name: (script, fresh runs, runs at once, the lines the script prints before "ok"), each run with
# `slow_first_steps.c` preloaded. Each fails nearly every run on a build whose engine threads make
# their thread states, tables or Python objects where a fork or the interpreter lock can meet them.
PRELOADED_SCENARIOS = {
    # An engine thread makes its Python thread state while the parent forks.
    "children forked while engine threads make their thread states": (
        _ZARR_REQUESTS + _ON_A_THREAD + _FORK_LOOP.replace("CHILD", "0") + _SLOWED_HOLDS, 12, 4,
        ["forked True children failed 0", "slowed holds True", "requests 100 [0]"]),
    # The children render with the colormap tables that the parent's first requests use.
    "children that render, forked during the first quantitative-colour requests": (
        _QUANTITATIVE_REQUESTS + _ON_A_THREAD + _FORK_LOOP.replace("CHILD", "render_in_child()"),
        8, 4, ["forked True children failed 0", "requests 16 [0]"]),
    # Python objects of the engine made inside a C++ static's guard would have the second thread
    # wait for the guard with the interpreter lock held, and the first for that lock.
    "two first requests while a collection lets the interpreter lock go": (
        _TWO_FIRST_REQUESTS_SLOW_COLLECTIONS, 4, 4, ["requests 2 [0]"]),
}


# Fork hooks of the application, registered before or after the engine's import. Python runs
# `before` hooks in the reverse order of their registration and `after` hooks in that order, so a
# hook registered before the import runs outside whatever hooks the engine's import registers.
_HOOKS_HEAD = """\
import asyncio, os, signal, sys, threading, time
V = {"dtype": "Float32", "values": [0.0, 0.5, 1.0]}
REQUEST = dict(width=16, height=16, plot_type="LayeredPlot", format="Vector",
               plot_params={"layers": [{"layer_type": "PointLayer",
                                        "layer_params": {"position_x": V, "position_y": V}}]})
def render():
    from orvel_deded import _internal
    async def one():
        return await _internal.render_py(**REQUEST)
    return asyncio.run(one())[-1]
statuses, threads = [], []
def render_on_a_thread():
    threads.append(threading.Thread(target=lambda: statuses.append(render())))
    threads[-1].start()
    time.sleep(0.3)  # lets the thread's request reach the engine's threads before the hook returns
def wait_for_child(pid):
    limit = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < limit:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"
"""

# Each forks three children. A child leaves with 0 once every render of its own hook answered.
_FORK_THREE = """\
codes = []
for _ in range(3):
    pid = os.fork()
    if pid == 0:
        for t in threads:
            t.join()
        os._exit(0 if statuses == [0] * len(statuses) else 3)
    codes.append(wait_for_child(pid))
    statuses.clear()
print("children", codes)
print("ok", flush=True)
"""

# name: (the lines between the head and the forks, the parent's own renders each fork makes)
HOOKS = {
    "a hook registered before the import renders in the child": (
        "os.register_at_fork(after_in_child=lambda: statuses.append(render()))\n"
        "from orvel_deded import _internal\n"
        "render()\n"),
    "a hook registered before the import renders in the parent, before its first request": (
        "parent_statuses = []\n"
        "os.register_at_fork(after_in_parent=lambda: parent_statuses.append(render()))\n"
        "from orvel_deded import _internal\n"
        "import atexit\n"
        "atexit.register(lambda: print('parent renders', parent_statuses))\n"),
    "a hook registered before the import starts a render on a thread in the child": (
        "os.register_at_fork(after_in_child=render_on_a_thread)\n"
        "from orvel_deded import _internal\n"
        "render()\n"),
    "a hook registered after the import renders in the child": (
        "from orvel_deded import _internal\n"
        "os.register_at_fork(after_in_child=lambda: statuses.append(render()))\n"
        "render()\n"),
}


@pytest.mark.parametrize("hook", list(HOOKS))
def test_fork_hooks_of_the_application_may_render_whenever_they_were_registered(hook):
    script = _HOOKS_HEAD + HOOKS[hook] + _FORK_THREE
    expected = ["children [0, 0, 0]", "ok"]
    if "in the parent" in hook:
        expected.append("parent renders [0, 0, 0]")
    runs = 2 if under_sanitizers() else 6
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(run_fresh, [script] * runs))
    for run, result in enumerate(results, 1):
        if isinstance(result, str):
            pytest.fail(f"{hook}, run {run}: {result}")
        out, err = result
        assert out.splitlines() == expected, f"{hook}, run {run}: {out!r} {err!r}"
        assert err == "", f"{hook}, run {run}"


@pytest.fixture(scope="module")
def slow_first_steps(tmp_path_factory) -> str:
    """The preload library, built with the C compiler of the build (CC) or the system's."""
    compiler = os.environ.get("CC") or shutil.which("clang-19") or shutil.which("cc")
    library = tmp_path_factory.mktemp("preload") / "slow_first_steps.so"
    source = Path(__file__).with_name("slow_first_steps.c")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                   check=True)
    return str(library)


# Guards against a hang only: a run takes seconds, and a child a fraction of one, on a quiet
# machine; these allow for many times that on a loaded one.
RUN_LIMIT_S = 600
CHILD_LIMIT_S = 120


def run_fresh(script: str, preload: str | None = None) -> tuple[str, str] | str:
    """The script's stdout and stderr, or a note that it did not end within the limit (its
    whole process group, forked children included, is then killed)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if preload is not None:
        env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), preload) if p)
    # Python 3.12 warns of any fork in a process with threads; the engine's are expected.
    script = f"WAIT_LIMIT = {CHILD_LIMIT_S}\n" + script
    proc = subprocess.Popen(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", script],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    try:
        return proc.communicate(timeout=RUN_LIMIT_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        return f"did not end within {RUN_LIMIT_S} s; its output so far: {out!r}"


def under_sanitizers() -> bool:
    """A few times slower there; the plain run repeats each case."""
    return "asan" in os.environ.get("LD_PRELOAD", "")


def check_runs(scenario, scenarios, preload=None):
    script, runs, at_once, expected = scenarios[scenario]
    if under_sanitizers():
        runs = 2
    with ThreadPoolExecutor(at_once) as pool:
        results = list(pool.map(lambda s: run_fresh(s, preload), [script + _END] * runs))
    for run, result in enumerate(results, 1):
        if isinstance(result, str):
            pytest.fail(f"{scenario}, run {run} of {runs}: {result}")
        out, err = result
        assert out.splitlines() == expected + ["ok"], f"{scenario}, run {run}: {out!r} {err!r}"
        assert err == "", f"{scenario}, run {run}"


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_every_fresh_run_ends(scenario):
    check_runs(scenario, SCENARIOS)


@pytest.mark.parametrize("scenario", list(PRELOADED_SCENARIOS))
def test_every_fresh_run_ends_with_first_steps_widened(scenario, slow_first_steps):
    if "thread states" in scenario and sys.version_info >= (3, 13):
        pytest.skip("Python 3.13 makes a thread state under a lock it holds across fork() itself, "
                    "and takes that lock without PyThread_acquire_lock: no window to widen")
    check_runs(scenario, PRELOADED_SCENARIOS, slow_first_steps)
