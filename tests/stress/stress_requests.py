#!/usr/bin/env python3
"""Mixed requests against hostile Zarr hosts, one process per seed, under PYTHONMALLOC=debug.

Each process runs `--requests` requests drawn from its seed, a few at a time on one event loop:
Zarr layers whose host never answers, answers late, blocks before answering, raises, or answers
with the wrong type or size; time-outs of 1-50 ms; cancellations at random points; refused calls;
and ordinary renders, picks and extents in between. Between groups the process collects garbage
and allocates many small objects, so that a corrupt free list shows itself early.

A process fails when it ends by a signal or with an error status, when it does not finish in
time, when the interpreter reports a damaged heap or a memory call without the lock, or when a
request ends with an exception of a kind no request may raise (SystemError above all).

    python3 tests/stress/stress_requests.py [--seeds 1 2 3 4 5] [--requests 2000] [--jobs 5]

The module under test is the one `import orvel_deded` finds (set PYTHONPATH for an in-place
build). Exits 0 when every process passes, 1 otherwise.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve()

# Texts on stderr that mean the interpreter found its heap or its lock state damaged.
CORRUPTION_MARKS = ("Fatal Python error", "Debug memory block", "without holding the GIL",
                    "SystemError", "Segmentation fault", "Assertion", "AddressSanitizer")

# Each host behaviour is served under its own store name, so that one request can mix them.
HOST_MODES = ["plain", "never", "late", "blocking", "raise_sync", "raise_async", "not_awaitable",
              "wrong_type", "wrong_size", "absent", "self_cancelled", "bytearray", "int_list"]
# Modes whose reads may never end: a request using one always has a time-out or is cancelled.
ENDLESS = {"never"}
# Status peek behaviours (reads of sharded arrays with wait_for_store_gets=False).
STATUS_MODES = ["available", "not_ready", "raise", "wrong_type", "blocking"]


# ---- The stores (written once by the parent) -----------------------------------------------

def write_stores(root: Path) -> dict[str, str]:
    import numpy as np
    import zarr

    def write(path: Path, arrays: dict, sharded: bool) -> str:
        group = zarr.open_group(str(path), mode="w", zarr_format=3)
        for name, data in arrays.items():
            half = max(1, len(data) // 2)
            extra = {"shards": (2 * half,)} if sharded else {}
            arr = group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=(half,),
                                     **extra)
            arr[:] = data
        return str(path)

    n = 64
    arrays = {
        "x": np.linspace(0.0, 1.0, n, dtype=np.float32),
        "y": np.linspace(1.0, 0.0, n, dtype=np.float32),
        "codes": np.arange(n, dtype=np.int64) % 5,
        "values": np.repeat(np.arange(8, dtype=np.int32), 8),
    }
    return {"chunked": write(root / "chunked.zarr", arrays, False),
            "sharded": write(root / "sharded.zarr", arrays, True)}


# ---- One process: the requests of one seed ---------------------------------------------------

def install_hosts(stores: dict[str, str], rng) -> None:
    """Registers every store under `<mode>-<layout>[-<status>]` and routes each callback by the
    store name's mode."""
    import asyncio

    import orvel_deded.zarr as host

    originals = {name: getattr(host, name) for name in (
        "zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end",
        "zarr_get_status", "zarr_get_range_from_offset_status", "zarr_get_range_from_end_status")}
    for mode in HOST_MODES:
        for layout, path in stores.items():
            host.register_store(f"{mode}-{layout}", path)
            for status in STATUS_MODES:
                host.register_store(f"{mode}-{layout}-{status}", path)

    def fetch(name):
        original = originals[name]

        def answer(store_name, *args):
            mode = store_name.split("-")[0]
            if mode == "raise_sync":
                raise RuntimeError("the host refuses")
            if mode == "not_awaitable":
                return rng.choice([b"bytes", 7, None, "text"])
            if mode == "blocking":
                time.sleep(rng.uniform(0.001, 0.03))

            async def later():
                if mode == "never":
                    await asyncio.Event().wait()
                if mode == "late":
                    await asyncio.sleep(rng.uniform(0.001, 0.08))
                if mode == "raise_async":
                    raise ValueError("the host fails")
                if mode == "self_cancelled":
                    raise asyncio.CancelledError()
                if mode == "absent":
                    return None
                if mode == "wrong_type":
                    return rng.choice([12345, "text", [1, 2, 300], {"a": 1}, object(), 1.5])
                value = await original(store_name, *args)
                if value is None:
                    return None
                if mode == "wrong_size":
                    return value[: len(value) // 2] + b"\x00" * rng.randrange(0, 3)
                if mode == "bytearray":
                    return bytearray(value)
                if mode == "int_list":
                    return list(value)
                return value

            return later()

        return answer

    def status(name):
        original = originals[name]

        def answer(store_name, *args):
            parts = store_name.split("-")
            kind = parts[2] if len(parts) > 2 else "available"
            if kind == "not_ready":
                return 0
            if kind == "raise":
                raise RuntimeError("the host cannot tell")
            if kind == "wrong_type":
                return rng.choice([7, -1, None, "1", 2**70])
            if kind == "blocking":
                time.sleep(rng.uniform(0.001, 0.02))
            return original(store_name, *args)

        return answer

    for name in originals:
        setattr(host, name, status(name) if name.endswith("_status") else fetch(name))


def f32(values):
    return {"dtype": "Float32", "values": [float(v) for v in values]}


def ordinary_layer(rng):
    n = rng.randrange(1, 6)
    xs, ys = [rng.uniform(0, 1) for _ in range(n)], [rng.uniform(0, 1) for _ in range(n)]
    if rng.random() < 0.5:
        return {"layer_type": "PointLayer",
                "layer_params": {"position_x": f32(xs), "position_y": f32(ys)}}
    return {"layer_type": "RectLayer",
            "layer_params": {"position_x0": f32(xs), "position_y0": f32(ys),
                             "position_x1": f32([x + 0.1 for x in xs]),
                             "position_y1": f32([y + 0.1 for y in ys])}}


def zarr_layer(rng, store_name, layer_id):
    if rng.random() < 0.7:
        params = {"x_key": "x", "y_key": "y", "point_radius": 3.0, "point_opacity": 1.0}
        if rng.random() < 0.6:
            params["color_key"] = "codes"
        if rng.random() < 0.2:
            params["selection_criteria"] = [{"criteria_mode": "Categorical",
                                             "criteria_params": {"codes_key": "codes",
                                                                 "included_codes": [0, 2]}}]
        layer_type = "ZarrPointLayer"
    else:
        params = {"data_key": "values", "num_bins": rng.randrange(1, 12)}
        layer_type = "ZarrHistogramLayer"
    params.update(layer_id=layer_id, store_name=store_name)
    return {"layer_type": layer_type, "layer_params": params}


def plot(layers, size=64, **extra):
    return {"plot_type": "LayeredPlot", "plot_params": {"layers": layers}, "width": size,
            "height": size, **extra}


def zarr_request(rng):
    """(function name, positional arguments, keywords, whether it may never end)."""
    layers, stores, endless = [], {}, False
    for i in range(rng.choice([1, 1, 1, 2, 3])):
        mode = rng.choice(HOST_MODES)
        layout = rng.choice(["chunked", "sharded"])
        name = f"{mode}-{layout}"
        if layout == "sharded" and rng.random() < 0.5:
            name += "-" + rng.choice(STATUS_MODES)
        stores[name] = {"store_type": "LocalStore", "store_params": {"path": "unused"}}
        layers.append(zarr_layer(rng, name, f"z{i}"))
        endless |= mode in ENDLESS
    if rng.random() < 0.2:
        layers.append(ordinary_layer(rng))
    kwargs = plot(layers, rng.choice([32, 64, 96]), stores=stores,
                  format=rng.choice(["Raster", "Vector"]),
                  cache_enabled=rng.random() < 0.2, wait_for_store_gets=rng.random() < 0.5)
    if endless or rng.random() < 0.8:
        kwargs["timeout"] = rng.randrange(1, 51)
    fn = rng.choices(["render_py", "pick_py", "extent_py"], [8, 1, 1])[0]
    args = (rng.uniform(0, 64), rng.uniform(0, 64)) if fn == "pick_py" else ()
    return fn, args, kwargs, endless and "timeout" not in kwargs


def ordinary_request(rng):
    layers = [ordinary_layer(rng) for _ in range(rng.randrange(0, 3))]
    kwargs = plot(layers, rng.choice([32, 64, 96]), format=rng.choice(["Raster", "Vector"]))
    fn = rng.choices(["render_py", "pick_py", "extent_py"], [6, 1, 1])[0]
    args = (rng.uniform(0, 64), rng.uniform(0, 64)) if fn == "pick_py" else ()
    return fn, args, kwargs, False


# Calls refused before any request starts (a TypeError or the engine's fault).
REFUSED = [
    ("pick_py", (1.0,), {}),
    ("pick_py", (), {"screen_y": 1.0}),
    ("pick_py", (1.0,), {"screen_x": 2.0}),
    ("pick_py", (1.0, 2.0, 3.0), {}),
    ("pick_py", (1.0, "y"), {}),
    ("brush_py", (), {}),
    ("brush_py", ({},), {}),
    ("render_py", (1,), {}),
    ("render_py", (), {"width": "wide"}),
    ("extent_py", (), {"stores": 5}),
]


def child(seed: int, requests: int, stores: dict[str, str]) -> int:
    import asyncio
    import collections
    import gc
    import logging
    import random

    rng = random.Random(seed)
    records = collections.Counter()
    errors = set()

    class Count(logging.Handler):
        def emit(self, record):
            records[record.levelname] += 1
            if record.levelno >= logging.ERROR:
                errors.add(f"{record.name}: {record.getMessage().splitlines()[0]}"[:200])

    # Records of the engine and of asyncio are counted, not printed: stderr is for faults.
    logging.getLogger().addHandler(Count())
    logging.getLogger().setLevel(logging.DEBUG)

    from orvel_deded import _internal

    install_hosts(stores, random.Random(-seed))  # host answers draw apart from the requests
    outcomes = collections.Counter()
    unexpected = []
    expected_faults = (_internal.RequestFault, _internal.EngineFault, TypeError)

    async def one(fn, args, kwargs, must_cancel):
        try:
            future = getattr(_internal, fn)(*args, **kwargs)
        except expected_faults as e:
            return f"refused:{type(e).__name__}"
        cancel_at = None
        if must_cancel or rng.random() < 0.25:
            cancel_at = rng.choice([0.0, rng.uniform(0.0, 0.005), rng.uniform(0.0, 0.06)])
        try:
            if cancel_at is None:
                result = await future
            else:
                done, _ = await asyncio.wait([future], timeout=cancel_at)
                if not done:
                    future.cancel()
                result = await future
        except asyncio.CancelledError:
            return "cancelled"
        except expected_faults as e:
            return f"fault:{type(e).__name__}"
        if isinstance(result, bytes):
            return "complete" if result[-1] == 0 else "incomplete"
        return f"answer:{type(result).__name__}"

    async def group(calls):
        return await asyncio.gather(*(one(*c) for c in calls), return_exceptions=True)

    made = 0
    while made < requests:
        calls = []
        for _ in range(min(requests - made, rng.randrange(1, 7))):
            roll = rng.random()
            if roll < 0.6:
                calls.append(zarr_request(rng))
            elif roll < 0.9:
                calls.append(ordinary_request(rng))
            else:
                fn, args, kwargs = rng.choice(REFUSED)
                calls.append((fn, args, {**plot([]), **kwargs}, False))
        made += len(calls)
        for call, outcome in zip(calls, asyncio.run(group(calls))):
            if isinstance(outcome, BaseException):
                unexpected.append(f"{call[0]}: {type(outcome).__name__}: {outcome}"[:300])
                outcome = f"unexpected:{type(outcome).__name__}"
            outcomes[outcome] += 1
        if rng.random() < 0.3:
            gc.collect()
            churn = [(i, str(i)) for i in range(rng.randrange(1_000, 50_000))]
            del churn

    # Late host calls end; what they leave is released; the heap is walked once more.
    asyncio.run(asyncio.sleep(0.2))
    gc.collect()
    churn = [(i, str(i), [i]) for i in range(200_000)]
    del churn
    summary = {"seed": seed, "requests": made, "outcomes": dict(sorted(outcomes.items())),
               "log_records": dict(records), "error_records": sorted(errors)[:10],
               "unexpected": unexpected[:10]}
    print(json.dumps(summary), flush=True)
    return 1 if unexpected else 0


# ---- The parent: one process per seed ------------------------------------------------------

def run(seeds: list[int], requests: int, jobs: int, limit: float) -> int:
    tmp = Path(tempfile.mkdtemp(prefix="orvel-stress-"))
    stores = write_stores(tmp)
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1",
               PYTHONDONTWRITEBYTECODE="1")
    pending = list(seeds)
    running: dict[int, tuple[subprocess.Popen, float]] = {}
    failures = 0
    start = time.monotonic()

    def launch(seed):
        cmd = [sys.executable, str(HERE), "--child", str(seed), "--requests", str(requests),
               "--stores", json.dumps(stores)]
        with open(tmp / f"{seed}.out", "w") as out, open(tmp / f"{seed}.err", "w") as err:
            proc = subprocess.Popen(cmd, env=env, cwd=tmp, stdout=out, stderr=err)
        running[seed] = (proc, time.monotonic())

    def report(seed, proc, timed_out):
        nonlocal failures
        out = (tmp / f"{seed}.out").read_text(errors="replace")
        err = (tmp / f"{seed}.err").read_text(errors="replace")
        elapsed = time.monotonic() - running[seed][1]
        problems = []
        if timed_out:
            problems.append(f"did not finish within {limit:.0f} s")
        elif proc.returncode < 0:
            problems.append(f"ended by {signal.Signals(-proc.returncode).name}")
        elif proc.returncode != 0:
            problems.append(f"exit status {proc.returncode}")
        marks = [m for m in CORRUPTION_MARKS if m in err]
        if marks:
            problems.append("interpreter reports: " + ", ".join(marks))
        summary = out.strip().splitlines()[-1] if out.strip() else "{}"
        print(f"seed {seed}: {elapsed:.1f} s {'FAILED: ' + '; '.join(problems) if problems else 'ok'}")
        print(f"  {summary}")
        if problems or err.strip():
            print("  stderr:\n    " + "\n    ".join(err.strip().splitlines()[-40:]))
        failures += bool(problems)

    while pending or running:
        while pending and len(running) < jobs:
            launch(pending.pop(0))
        time.sleep(0.1)
        for seed, (proc, began) in list(running.items()):
            timed_out = proc.poll() is None and time.monotonic() - began > limit
            if proc.poll() is None and not timed_out:
                continue
            if timed_out:
                proc.kill()
            proc.wait()
            report(seed, proc, timed_out)
            del running[seed]
    print(f"{len(seeds)} processes, {failures} failed, {time.monotonic() - start:.1f} s")
    return 1 if failures else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3, 4, 5])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--jobs", type=int, default=0, help="processes at once (default: all)")
    parser.add_argument("--limit", type=float, default=600.0, help="seconds per process")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--stores", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child is not None:
        return child(opts.child, opts.requests, json.loads(opts.stores))
    return run(opts.seeds, opts.requests, opts.jobs or len(opts.seeds), opts.limit)


if __name__ == "__main__":
    sys.exit(main())
