"""Soak: 1,000 concurrent requests against a slow host, half of them cancelled, all with short
time-outs. Prints the process's RSS after gc against RSS after a warm-up round, the threads left,
the host calls started more than 50 ms after their request was cancelled (goal 0) and the requests
that never finished (goal 0).

Then raster rounds, each plot and mode in a fresh process: six rounds of 500 raster requests (all
500 at once, or one after another) of a two-point PointLayer and of a mixed plot (points, axes,
a legend and text). Prints RSS after gc and trim after request 500 and after request 3,000
(goal: at most 20 MiB more), and the process's peak RSS. `--raster` runs only these."""
from __future__ import annotations

import asyncio
import ctypes
import gc
import json
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr

import orvel_deded.zarr as host
from orvel_deded import _internal

REQUESTS = int(os.environ.get("SOAK_REQUESTS", 1000))
RASTER_ROUNDS = int(os.environ.get("SOAK_RASTER_ROUNDS", 6))
RASTER_PER_ROUND = int(os.environ.get("SOAK_RASTER_PER_ROUND", 500))
RASTER_GOAL_MIB = 20
HOST_FUNCTIONS = ["zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end",
                  "zarr_get_range_from_offset_status", "zarr_get_range_from_end_status"]


def release_free_heap() -> None:
    """Hands the allocator's free pages back, so RSS shows memory in use, not cached."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def write_points(root: Path, n: int = 64) -> None:
    group = zarr.open_group(str(root), mode="w")
    for name, data in [("x", np.linspace(0, 1, n, dtype=np.float32)),
                       ("y", np.linspace(1, 0, n, dtype=np.float32)),
                       ("codes", np.arange(n, dtype=np.int64) % 3)]:
        arr = group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=(n // 4,),
                                 shards=(n,))
        arr[:] = data


class SlowHost:
    """Wraps the host callbacks: a status peek blocks briefly, a fetch waits on the loop; every
    call's start time is kept by store name (one store name per request)."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.starts: dict[str, list[float]] = {}
        for name in HOST_FUNCTIONS:
            setattr(host, name, self._wrap(getattr(host, name), name.endswith("_status")))

    def _wrap(self, fn, is_status):
        def wrapped(store_name, *args):
            self.starts.setdefault(store_name, []).append(time.monotonic())
            if is_status:
                time.sleep(self.rng.choice([0.0, 0.0, 0.002, 0.02]))
                return fn(store_name, *args)

            async def delayed():
                await asyncio.sleep(self.rng.random() * 0.05)
                return await fn(store_name, *args)

            return delayed()

        return wrapped


async def round_of(count: int, path: Path, slow: SlowHost, rng: random.Random, tag: str):
    cancelled_at: dict[str, float] = {}
    tasks = []
    for i in range(count):
        name = f"{tag}{i}"
        host.register_store(name, path)
        layer = {"layer_type": "ZarrPointLayer",
                 "layer_params": {"x_key": "x", "y_key": "y", "color_key": "codes",
                                  "point_radius": 2.0, "point_opacity": 1.0}}
        # Most requests are vector ones drawn without a device; one in ten opens its own.
        raster = rng.random() < 0.1
        backends = {} if raster else {"render_backend": "Cpu", "compute_backend": "Cpu"}
        kwargs = {"format": "Raster" if raster else "Vector", "width": 32, "height": 32, **backends,
                  "stores": {name: {"store_type": "LocalStore", "store_params": {"path": "x"}}},
                  "wait_for_store_gets": rng.random() < 0.5, "cache_enabled": False,
                  "timeout": rng.choice([20, 50, 200, 5000]),
                  "plot_type": "LayeredPlot", "plot_params": {"layers": [layer]}}
        tasks.append((name, asyncio.ensure_future(_internal.render_py(**kwargs))))

    async def cancel_later(name, task):
        await asyncio.sleep(rng.random() * 0.1)
        if not task.done():
            task.cancel()
            cancelled_at[name] = time.monotonic()

    cancellers = [cancel_later(n, t) for n, t in tasks if rng.random() < 0.5]
    await asyncio.gather(*cancellers)
    done, pending = await asyncio.wait([t for _, t in tasks], timeout=600)
    outcomes: dict[str, int] = {}
    for t in done:
        if t.cancelled():
            kind = "cancelled"
        elif t.exception() is not None:
            kind = f"failed ({str(t.exception())[:60]})"
        else:
            kind = "incomplete (timed out)" if t.result()[-1] == 1 else "complete"
        outcomes[kind] = outcomes.get(kind, 0) + 1
    for name, _ in tasks:
        host.unregister_store(name)
    return cancelled_at, len(pending), outcomes


async def main() -> int:
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "points.zarr"
        write_points(path)
        slow = SlowHost(rng)
        await round_of(100, path, slow, rng, "warm")
        await asyncio.sleep(1.0)
        gc.collect()
        release_free_heap()
        rss_start, threads_start = rss_mib(), threads()

        t0 = time.monotonic()
        cancelled_at, unfinished, outcomes = await round_of(REQUESTS, path, slow, rng, "soak")
        elapsed = time.monotonic() - t0
        await asyncio.sleep(2.0)  # cancelled work in flight ends and is released
        gc.collect()
        release_free_heap()
        late = sum(1 for name, at in cancelled_at.items()
                   for start in slow.starts.get(name, []) if start > at + 0.05)
        rss_end, threads_end = rss_mib(), threads()

    print(f"soak: {REQUESTS} requests ({len(cancelled_at)} cancelled) in {elapsed:.1f} s")
    print("soak: outcomes: " + ", ".join(f"{n} {k}" for k, n in sorted(outcomes.items())))
    print(f"soak: RSS after gc and trim {rss_end:.0f} MiB vs {rss_start:.0f} MiB after warm-up: "
          f"{rss_end - rss_start:+.0f} MiB (goal within 50 MiB)")
    print(f"soak: threads {threads_end} vs {threads_start} after warm-up (left: "
          f"{threads_end - threads_start})")
    print(f"soak: host calls started > 50 ms after cancellation: {late} (goal 0)")
    print(f"soak: requests unfinished: {unfinished} (goal 0)")
    return 0


def f32(*values: float) -> dict:
    return {"dtype": "Float32", "values": list(values)}


TWO_POINTS = {"layer_type": "PointLayer", "layer_params": {
    "position_x": f32(0.2, 0.8), "position_y": f32(0.3, 0.6),
    "point_radius": {"size_mode": "UniformSize", "size_params": 5.0},
    "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}}
MIXED = [
    TWO_POINTS,
    {"layer_type": "AxisLinearLayer",
     "layer_params": {"layer_id": "x", "domain": [0, 1], "position": "Bottom"}},
    {"layer_type": "AxisLinearLayer",
     "layer_params": {"layer_id": "y", "domain": [0, 1], "position": "Left"}},
    {"layer_type": "LegendColormapQuantitativeLayer",
     "layer_params": {"layer_id": "legend", "title": "value"}},
    {"layer_type": "TextLayer", "layer_params": {
        "text_vec": ["a", "b"], "position_x": f32(0.2, 0.8), "position_y": f32(0.3, 0.6)}},
]
RASTER_PLOTS = {"two-point PointLayer": [TWO_POINTS],
                "mixed plot (points, axes, legend, text)": MIXED}
RASTER_MODES = ["concurrent", "sequential"]


async def raster_rounds(plot: str, mode: str) -> list[float]:
    """RSS after gc and trim after each round."""
    kwargs = {"format": "Raster", "width": 200, "height": 150, "margin_left": 30,
              "margin_bottom": 30, "plot_type": "LayeredPlot",
              "plot_params": {"layers": RASTER_PLOTS[plot]}}
    after_round = []
    for _ in range(RASTER_ROUNDS):
        if mode == "concurrent":
            outs = await asyncio.gather(*[_internal.render_py(**kwargs)
                                          for _ in range(RASTER_PER_ROUND)])
        else:
            outs = [await _internal.render_py(**kwargs) for _ in range(RASTER_PER_ROUND)]
        assert all(out[-1] == 0 for out in outs)
        del outs
        gc.collect()
        release_free_heap()
        after_round.append(rss_mib())
    return after_round


def peak_rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def how_it_ended(returncode: int) -> str:
    """A child's exit status, or the signal that ended it."""
    if returncode >= 0:
        return f"exit status {returncode}"
    try:
        return f"ended by {signal.Signals(-returncode).name}"
    except ValueError:
        return f"ended by signal {-returncode}"


def raster_soak() -> int:
    """Each plot and mode in a child process, so that one's heap does not weigh on the next."""
    missed = 0
    for plot in RASTER_PLOTS:
        for mode in RASTER_MODES:
            # With faulthandler on, a child that crashes names the signal and where it was.
            child = subprocess.run(
                [sys.executable, "-X", "faulthandler", __file__, "--raster-child", plot, mode],
                capture_output=True, text=True)
            if child.returncode != 0:
                print(f"raster soak: {plot}, {mode}: failed: {how_it_ended(child.returncode)}; "
                      f"its last output: {child.stdout.strip()[-300:]!r}; its stderr: "
                      f"{child.stderr.strip()[-3000:]!r}", flush=True)
                missed += 1
                continue
            result = json.loads(child.stdout.strip().splitlines()[-1])
            rss, peak = result["rss"], result["peak"]
            first, last = rss[0], rss[-1]
            met = last <= first + RASTER_GOAL_MIB
            missed += not met
            print(f"raster soak: {plot}, {RASTER_PER_ROUND} {mode} x {RASTER_ROUNDS}: RSS after "
                  f"request {RASTER_PER_ROUND:,} {first:.0f} MiB, after request "
                  f"{RASTER_PER_ROUND * RASTER_ROUNDS:,} {last:.0f} MiB: {last - first:+.1f} MiB "
                  f"(goal <= +{RASTER_GOAL_MIB} MiB): {'met' if met else 'NOT MET'}; rounds "
                  f"{', '.join(f'{r:.0f}' for r in rss)} MiB; peak {peak:.0f} MiB", flush=True)
    return missed


if __name__ == "__main__":
    if sys.argv[1:2] == ["--raster-child"]:
        rss = asyncio.run(raster_rounds(sys.argv[2], sys.argv[3]))
        print(json.dumps({"rss": rss, "peak": peak_rss_mib()}))
        sys.exit(0)
    if sys.argv[1:] != ["--raster"]:
        asyncio.run(main())
    sys.exit(1 if raster_soak() else 0)
