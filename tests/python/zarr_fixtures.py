"""Zarr stores written at test time by zarr-python, and a host whose answers tests control."""
from __future__ import annotations

import asyncio
import subprocess
import sys
import textwrap
from collections import Counter
from pathlib import Path

import numpy as np
import zarr

import orvel_deded.zarr as host
from conftest import CHILD_GUARD


def write_points(root: Path, n: int = 8, *, sharded: bool = False, zarr_format: int = 3) -> Path:
    """x, y (float32) and codes (int64) arrays of a small point cloud under `root`."""
    group = zarr.open_group(str(root), mode="w", zarr_format=zarr_format)
    x = np.linspace(0.0, 1.0, n, dtype=np.float32)
    y = np.linspace(1.0, 0.0, n, dtype=np.float32)
    codes = np.arange(n, dtype=np.int64) % 3
    chunks = (max(1, n // 2),)
    kwargs = {"shards": (n,)} if sharded else {}
    for name, data in [("x", x), ("y", y), ("codes", codes)]:
        arr = group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=chunks, **kwargs)
        arr[:] = data
    return root


async def never_answered(*args):
    """A store read whose answer never comes: only a time-out or a cancellation ends it."""
    await asyncio.get_running_loop().create_future()


class ControlledHost:
    """Wraps the host module's callbacks: counts calls and lets a test change answers."""

    def __init__(self, monkeypatch):
        self.calls: Counter[str] = Counter()
        self.keys: Counter[str] = Counter()  # fetches (whole or ranged) per store key
        self.status_answer: int | None = None
        self.silent = False  # fetches never answer
        self.fetch_answer = None  # a callable (name, key) -> awaitable or value, replacing zarr_get
        originals = {
            name: getattr(host, name)
            for name in [
                "zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end",
                "zarr_get_status", "zarr_get_range_from_offset_status",
                "zarr_get_range_from_end_status",
            ]
        }
        for name, fn in originals.items():
            monkeypatch.setattr(host, name, self._wrap(name, fn))

    def _wrap(self, name, fn):
        def wrapped(*args):
            self.calls[name] += 1
            if not name.endswith("_status"):
                self.keys[args[1]] += 1
            if name.endswith("_status") and self.status_answer is not None:
                return self.status_answer
            if name == "zarr_get" and self.fetch_answer is not None:
                return self.fetch_answer(*args)
            if self.silent and not name.endswith("_status"):
                return never_answered()
            return fn(*args)

        return wrapped


def write_arrays(root: Path, arrays: dict, *, sharded: bool = False) -> Path:
    """One 1D array per name under `root` (zarr format 3), two chunks each (one shard when
    `sharded`); text arrays (numpy object or str) are variable-length strings."""
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    for name, data in arrays.items():
        data = np.asarray(data)
        text = data.dtype.kind in "OU"
        half = max(1, (len(data) + 1) // 2)
        chunks = (half,)
        kwargs = {"shards": (2 * half,)} if sharded else {}
        arr = group.create_array(name, shape=data.shape, dtype=str if text else data.dtype,
                                 chunks=chunks, **kwargs)
        arr[:] = data
    return root


# What a child process runs first to have one worker thread, so that a repeated request finds its
# memo entries. The engine sizes its worker pools and device slots by the processors the process
# may use when its first request runs: that request runs on one of them, and then every thread
# may use them all again, so that a loaded machine's other processors still serve the child.
ONE_WORKER = """\
import asyncio, os
from orvel_deded import _internal

def _first_request_on_one_processor():
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})

    async def first():
        await _internal.render_py(format="Raster", width=1, height=1, plot_type="LayeredPlot",
                                  plot_params={"layers": []})
    asyncio.run(first())
    for task in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(task), allowed)
        except ProcessLookupError:  # a thread that has ended meanwhile
            pass
_first_request_on_one_processor()
"""

# What a child process runs after ONE_WORKER and before a test's own lines: the tests folder
# importable, the store "s" registered, and every whole-value read counted per key in `calls`.
_COUNTING = """\
import sys
sys.path.insert(0, {tests!r})
from collections import Counter
import orvel_deded.zarr as host

calls = Counter()
original_get = host.zarr_get
def counting(*args):
    calls[args[1]] += 1
    return original_get(*args)
host.zarr_get = counting
host.register_store("s", {store!r})
"""


def run_counting_on_one_worker(store: Path, body: str) -> subprocess.CompletedProcess:
    """Runs `body` after ONE_WORKER and the counting lines in a child process; its output is
    returned."""
    script = ONE_WORKER + _COUNTING.format(tests=str(Path(__file__).parent), store=str(store))
    return subprocess.run([sys.executable, "-c", script + textwrap.dedent(body)],
                          capture_output=True, text=True, timeout=CHILD_GUARD)


# What the child-process tests (forks, request bursts) draw: two points given in the request,
# the points of the store "s" (`write_points`), and that store's declaration.
CHILD_LAYERS = """\
def f32(v):
    return {"dtype": "Float32", "values": v}

POINTS = {"layer_type": "PointLayer", "layer_params": {
    "position_x": f32([0.2, 0.8]), "position_y": f32([0.3, 0.7]),
    "point_radius": {"size_mode": "UniformSize", "size_params": 6}}}
ZARR_POINTS = {"layer_type": "ZarrPointLayer", "layer_params": {
    "x_key": "x", "y_key": "y", "color_key": "codes", "point_radius": 4.0}}
STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
"""
