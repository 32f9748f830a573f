"""The Zarr 3D point layer over stores written by zarr-python. (Its pick needs a 3D coordinate,
which no pick request makes: see the C++ tests.)"""
from __future__ import annotations


import numpy as np
import pytest

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import EMPTY_PLOT, guarded, layered
from zarr_fixtures import ControlledHost, run_counting_on_one_worker, write_arrays

STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
TABLEAU10 = [(76, 120, 168), (245, 133, 24), (228, 87, 86)]

ARRAYS = {
    "x": np.array([0.0, 0.5], np.float64),
    "y": np.array([0.0, 0.5], np.float64),
    "z": np.array([-5.0, -5.0], np.float64),
    "x_far": np.array([0.5, 0.0], np.float64),
    "codes": np.array([2, 1], np.int8),
    "x32": np.array([0.0, 0.5], np.float32),
    "short": np.array([0.0], np.float64),
}


@pytest.fixture
def store(tmp_path):
    write_arrays(tmp_path / "p3.zarr", ARRAYS)
    host.register_store("s", tmp_path / "p3.zarr")
    yield "s"
    host.unregister_store("s")


@pytest.fixture
def sharded_store(tmp_path):
    write_arrays(tmp_path / "p3s.zarr", ARRAYS, sharded=True)
    host.register_store("s", tmp_path / "p3s.zarr")
    yield "s"
    host.unregister_store("s")


def layer(**extra):
    params = {"x_key": "x", "y_key": "y", "z_key": "z", "color_key": "codes", "store_name": "s",
              "point_radius": 3.0, "point_shape_mode": "Square", **extra}
    return ("ZarrPoint3dLayer", params)


async def raster(*layers, **kw):
    out = await _internal.render_py(stores=STORES, **layered(*layers, width=100, height=100, **kw))
    return out[-1], np.frombuffer(out[:-1], np.uint8).reshape(100, 100, 4)


async def test_points_are_coloured_by_their_code_in_tableau10(store):
    status, img = await raster(layer())
    assert status == 0
    # (0, 0, -5) lies at the centre without a camera; its code is 2.
    assert tuple(img[50, 50]) == (*TABLEAU10[2], 255)
    # (0.5, 0.5, -5): right of and above the centre, code 1.
    ys, xs = np.nonzero(np.all(img[..., :3] == TABLEAU10[1], axis=-1) & (img[..., 3] == 255))
    assert len(xs) == 36 and xs.min() > 55 and ys.max() < 45


async def test_the_defaults_draw_circles_of_radius_one(store):
    params = {k: v for k, v in layer()[1].items() if k not in ("point_radius", "point_shape_mode")}
    _, img = await raster(("ZarrPoint3dLayer", params))
    assert 0 < int((img[..., 3] > 0).sum()) <= 2 * 4


async def test_vector_output_has_nothing_of_it(store):
    empty = await _internal.render_py(format="Vector", **EMPTY_PLOT)
    out = await _internal.render_py(format="Vector", stores=STORES, **layered(layer()))
    assert out == empty


@pytest.mark.parametrize(
    "extra,message",
    [
        ({"x_key": "x32"}, "Zarr reader error during ZarrPoint3dLayer prepare: "),
        ({"z_key": "codes"}, "Zarr reader error during ZarrPoint3dLayer prepare: "),
        ({"color_key": "x"}, "Zarr reader error during ZarrPoint3dLayer prepare: "),
        ({"color_key": None}, "Color key"),
        ({"y_key": "missing"}, "Failed to open Zarr array: "),
        ({"z_key": "short"}, "position_z has length 1 but position_x has length 2"),
        ({"point_shape_mode": "Disc"}, "called `Result::unwrap()` on an `Err` value: "),
    ],
)
async def test_errors_end_the_request(store, extra, message):
    with pytest.raises(_internal.RequestFault) as info:
        await raster(layer(**extra), cache_enabled=False)
    assert message in str(info.value)


async def test_the_first_failing_layer_ends_the_request_and_drops_the_rest(store, monkeypatch):
    # Every layer refuses its float32 x; the request once read all 20,000 layers' arrays (over a
    # minute) before it raised.
    controlled = ControlledHost(monkeypatch)
    with pytest.raises(_internal.RequestFault) as info:
        await raster(*[layer(x_key="x32")] * 20_000, cache_enabled=False)
    assert str(info.value) == (
        'request failed: Zarr reader error during ZarrPoint3dLayer prepare: '
        'TypeMismatch("the array holds \\"float32\\" elements, read as another type")')
    assert sum(controlled.calls.values()) < 2_000


async def test_not_ready_arrays_leave_the_layer_incomplete(sharded_store, monkeypatch):
    controlled = ControlledHost(monkeypatch)
    controlled.status_answer = 0
    status, img = await raster(layer(), wait_for_store_gets=False, cache_enabled=False)
    assert status == 1
    assert not img[..., 3].any()


async def test_a_slow_host_times_out(store, monkeypatch):
    ControlledHost(monkeypatch).silent = True  # only the 50 ms time-out can end the load
    status, _ = await guarded(raster(layer(), timeout=50, cache_enabled=False))
    assert status == 1


def test_memo_entries_follow_the_array_paths_on_one_worker(tmp_path):
    # One worker thread, so every lookup sees the same memo map.
    write_arrays(tmp_path / "p3.zarr", ARRAYS)
    out = run_counting_on_one_worker(tmp_path / "p3.zarr", """
import numpy as np
from conftest import layered
from test_zarr_point_3d_layer import STORES, layer

async def main():
    for x_key in ("x", "x", "x_far"):
        calls.clear()
        out = await _internal.render_py(stores=STORES, **layered(layer(x_key=x_key)))
        img = np.frombuffer(out[:-1], np.uint8).reshape(100, 100, 4)
        print(sum(calls.values()), tuple(int(c) for c in img[50, 50]))
asyncio.run(main())
""")
    lines = [line.split(" ", 1) for line in out.stdout.splitlines()]
    assert len(lines) == 3, out.stderr
    (first, centre), (second, centre_again), (_, moved) = lines
    assert int(first) > 0 and int(second) == 0
    assert centre == centre_again == str((*TABLEAU10[2], 255))
    # The same layer_id with another x array: no point is at the centre any more.
    assert moved == str((0, 0, 0, 0))
