"""A fork or a log call made while the engine's requests run always ends.

The waits these tests guard against come and go with thread timing: they happen when a fresh
process's first requests look up their loggers at the same moment, or when a child is forked while
an engine thread is in a Python call. So each case runs a script in a fresh interpreter, a few
times over. A script that never ends fails its case at the time limit. The forking scripts also
watch their own children: a child still alive long after the fork is killed and reported as
"hung".
"""
from __future__ import annotations

import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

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

# Runs COUNT requests at once on a loop of its own thread, `requests`; `answers` gets their outputs.
_ON_A_THREAD = """\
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
    for _ in range(3000):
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
    # The host module's registry lock is taken by the engine's threads for each store read; a
    # child must find it free. A short switch interval lets the fork land while it is held.
    "children forked during Zarr-backed requests read the store registry": (
        "import sys\nsys.setswitchinterval(1e-5)\n" + _ZARR_REQUESTS + _ON_A_THREAD
        + _FORK_LOOP.replace("CHILD", "0 if list(stores.registered_stores()) == ['s'] else 3"),
        8, 4, ["forked True children failed 0", "requests 100 [0]"]),
}


def run_fresh(script: str) -> tuple[str, str] | str:
    """The script's stdout and stderr, or a note that it did not end within the limit (its
    whole process group, forked children included, is then killed)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # Python 3.12 warns of any fork in a process with threads; the engine's are expected.
    proc = subprocess.Popen(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", script + _END],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    try:
        return proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        return f"did not end within 120 s; its output so far: {out!r}"


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_every_fresh_run_ends(scenario):
    script, runs, at_once, expected = SCENARIOS[scenario]
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        runs = 2  # a few times slower there; the plain run repeats each case
    with ThreadPoolExecutor(at_once) as pool:
        results = list(pool.map(run_fresh, [script] * runs))
    for run, result in enumerate(results, 1):
        if isinstance(result, str):
            pytest.fail(f"{scenario}, run {run} of {runs}: {result}")
        out, err = result
        assert out.splitlines() == expected + ["ok"], f"{scenario}, run {run}: {out!r} {err!r}"
        assert err == "", f"{scenario}, run {run}"
