"""Soak: 1,000 concurrent requests against a slow host, half of them cancelled, all with short
time-outs. Prints the process's RSS after gc against RSS after a warm-up round, the threads left,
the host calls started more than 50 ms after their request was cancelled (goal 0) and the requests
that never finished (goal 0)."""
from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import random
import resource
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import zarr

import orvel_deded.zarr as host
from orvel_deded import _internal

REQUESTS = int(os.environ.get("SOAK_REQUESTS", 1000))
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


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
