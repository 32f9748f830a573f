"""The Zarr point layer over stores written by zarr-python, and the store callback protocol."""
from __future__ import annotations

import asyncio
import os
import threading
import time
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import guarded, layered, until
from zarr_fixtures import ControlledHost, run_counting_on_one_worker, write_points

CATEGORY10 = ["rgb(31, 119, 180)", "rgb(255, 127, 14)", "rgb(44, 160, 44)"]
STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}


@pytest.fixture
def points_store(tmp_path):
    write_points(tmp_path / "points.zarr", n=8)
    host.register_store("s", tmp_path / "points.zarr")
    yield "s"
    host.unregister_store("s")


@pytest.fixture
def sharded_store(tmp_path):
    write_points(tmp_path / "sharded.zarr", n=8, sharded=True)
    host.register_store("s", tmp_path / "sharded.zarr")
    yield "s"
    host.unregister_store("s")


def point_layer(**extra):
    params = {"x_key": "x", "y_key": "y", "color_key": "codes", "point_radius": 4.0,
              "point_opacity": 1.0, **extra}
    return ("ZarrPointLayer", params)


def circles(svg: bytes):
    root = ET.fromstring(svg[:-1].decode())
    return [e for e in root.iter() if e.tag.endswith("circle")]


async def test_vector_has_one_circle_per_point_in_category10(points_store):
    out = await _internal.render_py(
        format="Vector", stores=STORES, **layered(point_layer(), width=100, height=100)
    )
    assert out[-1] == 0
    found = circles(out)
    assert len(found) == 8
    assert [c.get("fill") for c in found] == [CATEGORY10[i % 3] for i in range(8)]


async def test_raster_covers_the_points(points_store):
    out = await _internal.render_py(stores=STORES, **layered(point_layer(), width=100, height=100))
    assert out[-1] == 0
    pixels = np.frombuffer(out[:-1], dtype=np.uint8).reshape(100, 100, 4)
    assert (pixels[..., 3] > 0).sum() > 8 * 10


async def test_pick_returns_the_nearest_point(points_store):
    picked = await _internal.pick_py(1, 99, stores=STORES, **layered(point_layer(), width=100, height=100))
    (result,) = picked["layer_results"]
    assert result["info"]["index"] == "0"
    assert set(result["info"]) >= {"index", "x", "y"}


@pytest.mark.parametrize(
    "stores,store_name,message",
    [
        (None, None, "requires a `store_name` present in the top-level `stores` map"),
        ({}, None, "the top-level `stores` map is empty"),
        ({**STORES, "t": STORES["s"]}, None, "must specify a `store_name` when multiple stores"),
        (STORES, "u", 'store_name "u" is not present in the top-level `stores` map (available store names: ["s"])'),
    ],
)
async def test_store_name_messages(points_store, stores, store_name, message):
    extra = {} if store_name is None else {"store_name": store_name}
    kwargs = layered(point_layer(**extra))
    if stores is not None:
        kwargs["stores"] = stores
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(format="Vector", **kwargs)
    assert message in str(info.value)


async def test_not_ready_range_leaves_the_layer_incomplete(sharded_store, monkeypatch):
    controlled = ControlledHost(monkeypatch)
    controlled.status_answer = 0
    out = await _internal.render_py(
        format="Vector", stores=STORES, wait_for_store_gets=False, cache_enabled=False,
        **layered(point_layer()),
    )
    assert out[-1] == 1
    assert circles(out) == []
    assert controlled.calls["zarr_get_range_from_offset_status"] + controlled.calls["zarr_get_range_from_end_status"] > 0


async def test_silent_host_times_out(points_store, monkeypatch):
    ControlledHost(monkeypatch).silent = True
    out = await guarded(_internal.render_py(
        format="Vector", stores=STORES, timeout=50, cache_enabled=False, **layered(point_layer())
    ))
    assert out[-1] == 1


async def test_criteria_from_the_store(points_store):
    selection = [{"criteria_mode": "Categorical",
                  "criteria_params": {"codes_key": "codes", "included_codes": [0]}}]
    filtering = [["Quantitative", ["x", None, 0.6, None, None]]]
    out = await _internal.render_py(
        format="Vector", stores=STORES,
        **layered(point_layer(selection_criteria=selection, filtering_criteria=filtering)),
    )
    found = circles(out)
    # x = i / 7 <= 0.6 keeps points 0..4; of those, code 0 (points 0 and 3) stay coloured.
    assert len(found) == 5
    grey = "rgb(200, 200, 200)"
    assert [c.get("fill") == grey for c in found] == [False, True, True, False, True]


def test_memo_caches_skip_store_reads_on_one_worker(tmp_path):
    # One worker thread, so every lookup sees the same memo.
    write_points(tmp_path / "points.zarr", n=8)
    out = run_counting_on_one_worker(tmp_path / "points.zarr", """
from conftest import layered
from test_zarr_point_layer import STORES, point_layer

async def main():
    kwargs = dict(format="Vector", stores=STORES, **layered(point_layer()))
    for cache in (True, True, False):
        calls.clear()
        await _internal.render_py(cache_enabled=cache, **kwargs)
        print(sum(calls.values()))
asyncio.run(main())
""")
    first, second, uncached = (int(line) for line in out.stdout.split())
    assert first > 0
    assert second == 0
    assert uncached == first


@pytest.mark.parametrize(
    "answer,message",
    [
        (lambda name, key: 3, "Invalid ZarrPeekResult value from Python"),
    ],
)
async def test_invalid_peek_answer(sharded_store, monkeypatch, answer, message):
    controlled = ControlledHost(monkeypatch)
    controlled.status_answer = 3
    with pytest.raises(_internal.RequestFault, match=message):
        await _internal.render_py(
            format="Vector", stores=STORES, wait_for_store_gets=False, cache_enabled=False,
            **layered(point_layer()),
        )


@pytest.mark.parametrize(
    "fetch,message",
    [
        # Each message ends with the description of the Python error.
        (lambda name, key: _coro("text"),
         "Failed to extract bytes from Python object: TypeError: 'str' object cannot be converted"),
        (lambda name, key: _coro([1, 300]),
         "Failed to extract bytes from Python object: ValueError: element 1 is not an integer"),
        (lambda name, key: b"not awaitable",
         "Failed to await future: TypeError: An asyncio.Future, a coroutine or an awaitable"),
        (lambda name, key: _raise(), "Failed to await future: RuntimeError: host failure"),
    ],
)
async def test_bad_fetch_answers_end_the_request(points_store, monkeypatch, fetch, message):
    controlled = ControlledHost(monkeypatch)
    controlled.fetch_answer = fetch
    with pytest.raises(_internal.RequestFault, match=message):
        await _internal.render_py(format="Vector", stores=STORES, cache_enabled=False,
                                  **layered(point_layer()))


async def test_bytearray_and_integer_lists_are_accepted(points_store, monkeypatch):
    controlled = ControlledHost(monkeypatch)
    original = host.registered_stores()["s"]

    async def as_list(name, key):
        from zarr.core.buffer import default_buffer_prototype

        buffer = await original.get(key, prototype=default_buffer_prototype())
        return None if buffer is None else list(buffer.to_bytes())

    controlled.fetch_answer = as_list
    out = await _internal.render_py(format="Vector", stores=STORES, cache_enabled=False,
                                    **layered(point_layer()))
    assert len(circles(out)) == 8


async def _coro(value):
    return value


async def _raise():
    raise RuntimeError("host failure")


async def test_automatic_radius_and_opacity_with_a_small_pixel_ratio(points_store):
    layer = ("ZarrPointLayer", {"x_key": "x", "y_key": "y", "color_key": "codes"})
    for fmt in ("Vector", "Raster"):
        out = await _internal.render_py(
            format=fmt, stores=STORES, device_pixel_ratio=0.1, **layered(layer)
        )
        assert out[-1] == 0
    assert len(circles(await _internal.render_py(format="Vector", stores=STORES, **layered(layer)))) == 8


async def test_cancel_while_a_store_read_is_pending(points_store, monkeypatch):
    controlled = ControlledHost(monkeypatch)
    controlled.silent = True
    future = _internal.render_py(format="Vector", stores=STORES, cache_enabled=False,
                                 **layered(point_layer()))
    await until(lambda: controlled.calls["zarr_get"] > 0)  # the first reads wait
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    controlled.silent = False
    out = await _internal.render_py(format="Vector", stores=STORES, cache_enabled=False,
                                    **layered(point_layer()))
    assert len(circles(out)) == 8


class BlockingStatus:
    """Status callbacks that block for `seconds` (None: until `release()`); each call is recorded
    as it starts, and the calls under way are counted."""

    def __init__(self, monkeypatch, seconds=None):
        self.calls = []
        self.running = 0
        self.released = threading.Event()
        for name in ("zarr_get_range_from_offset_status", "zarr_get_range_from_end_status"):
            monkeypatch.setattr(host, name, self._make(name, seconds))

    def _make(self, name, seconds):
        def status(*args):
            self.calls.append(name)
            self.running += 1
            self.released.wait(seconds)
            self.running -= 1
            return 1

        return status

    def release(self):
        self.released.set()


async def test_a_blocking_status_callback_does_not_defeat_the_time_out(sharded_store, monkeypatch):
    # A time-out ample for the first calls to start, and each call blocking past its deadline
    # (which is at most 1 s after the call starts).
    status = BlockingStatus(monkeypatch, 1.1)
    out = await guarded(_internal.render_py(
        format="Vector", stores=STORES, wait_for_store_gets=False, cache_enabled=False,
        timeout=1000, **layered(point_layer()),
    ))
    assert out[-1] == 1
    # Each load started one call before its deadline, none after it.
    assert 1 <= len(status.calls) <= 3


async def test_no_host_call_starts_after_the_request_is_cancelled(sharded_store, monkeypatch):
    status = BlockingStatus(monkeypatch)
    layers = [point_layer(layer_id=f"p{i}") for i in range(20)]
    task = asyncio.ensure_future(_internal.render_py(
        format="Vector", stores=STORES, wait_for_store_gets=False, cache_enabled=False,
        **layered(*layers),
    ))
    try:
        # Cancel once every thread that runs host calls is busy and further calls wait for one.
        threads = max(2, len(os.sched_getaffinity(0)))
        await until(lambda: status.running >= threads or task.done())
        task.cancel()
        at_cancel = len(status.calls)
    finally:
        status.release()
    await asyncio.sleep(2.0)  # time for a call that should not start to start
    # The calls under way end; none of those waiting starts.
    assert len(status.calls) - at_cancel <= 1


class GatedHost:
    """Store reads that wait at a gate the test opens; each host call is counted as it starts."""

    def __init__(self, monkeypatch):
        self.started = 0
        self.gate = asyncio.Event()
        for name in ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end",
                     "zarr_get_range_from_offset_status", "zarr_get_range_from_end_status"):
            monkeypatch.setattr(host, name, self._make(name, getattr(host, name)))

    def _make(self, name, fn):
        def call(*args):
            self.started += 1
            if name.endswith("_status"):
                return fn(*args)

            async def later():
                await self.gate.wait()
                return await fn(*args)

            return later()

        return call


@pytest.mark.parametrize("wait_for_store_gets", [True, False])
async def test_reads_answered_after_a_cancellation_start_no_further_host_call(
    sharded_store, monkeypatch, wait_for_store_gets
):
    # Several layers, each waiting on its first reads: once the request is cancelled, the reads
    # answered afterwards must not lead to the next ones (chunks after metadata), however many
    # joins and time-outs stand between the request and its reads.
    gated = GatedHost(monkeypatch)
    layers = [point_layer(layer_id=f"p{i}") for i in range(4)]
    for _ in range(5):
        gated.gate.clear()
        future = _internal.render_py(
            format="Vector", stores=STORES, wait_for_store_gets=wait_for_store_gets,
            cache_enabled=False, timeout=60_000, **layered(*layers),
        )
        await until(lambda: gated.started >= 4 * 3)  # the first read of every array of every layer
        future.cancel()
        at_cancel = gated.started
        gated.gate.set()  # answered in the same turn of the loop as the cancellation
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0.3)
        assert gated.started == at_cancel
        gated.started = 0


async def test_no_host_call_starts_once_cancel_has_returned(tmp_path, monkeypatch):
    # The loop runs the future's done callback on a later turn, here only once other work on the
    # loop has let it: the engine must see the cancellation from the future itself meanwhile.
    import zarr

    group = zarr.open_group(str(tmp_path / "many_chunks.zarr"), mode="w", zarr_format=3)
    for name, data in [("x", np.linspace(0, 1, 256, dtype=np.float32)),
                       ("y", np.linspace(1, 0, 256, dtype=np.float32)),
                       ("codes", np.arange(256, dtype=np.int64) % 3)]:
        group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=(4,))[:] = data
    host.register_store("s", tmp_path / "many_chunks.zarr")
    starts = []
    read = host.zarr_get

    def slow_read(*args):
        starts.append(time.monotonic())
        time.sleep(0.01)
        return read(*args)

    monkeypatch.setattr(host, "zarr_get", slow_read)
    try:
        future = _internal.render_py(format="Vector", stores=STORES, cache_enabled=False,
                                     **layered(point_layer()))
        await until(lambda: starts)
        future.cancel()
        cancelled_at = time.monotonic()
        started_before = len(starts)
        while time.monotonic() < cancelled_at + 0.3:
            pass  # the loop is busy with other work
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.sleep(0.2)
    finally:
        host.unregister_store("s")
    assert started_before < 3 * 64  # reads were left when it was cancelled
    assert [t - cancelled_at for t in starts if t > cancelled_at] == []
