"""The Zarr bar plot layer over stores written by zarr-python: bars, pick, the error policy of
its two loads and its memo entries."""
from __future__ import annotations

import xml.etree.ElementTree as ET

import numpy as np
import pytest

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import guarded, layered
from zarr_fixtures import ControlledHost, run_counting_on_one_worker, write_arrays

STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
ARRAYS = {
    "names": np.array(["a", "b", "c"], dtype=object),
    "other_names": np.array(["x", "y", "z"], dtype=object),
    "counts": np.array([1, 2, 3], np.int64),
    "short": np.array([1, 2], np.int64),
    "f32": np.array([1, 2, 3], np.float32),
}
SIZE = 300


@pytest.fixture
def store(tmp_path):
    write_arrays(tmp_path / "b.zarr", ARRAYS)
    host.register_store("s", tmp_path / "b.zarr")
    yield "s"
    host.unregister_store("s")


@pytest.fixture
def sharded_store(tmp_path):
    write_arrays(tmp_path / "bs.zarr", ARRAYS, sharded=True)
    host.register_store("s", tmp_path / "bs.zarr")
    yield "s"
    host.unregister_store("s")


def bars(**extra):
    return ("ZarrBarPlotLayer", {"layer_id": "b", "identifier_key": "names",
                                 "quantity_key": "counts", **extra})


def request(*layers, **kw):
    return dict(stores=STORES, **layered(*layers, width=SIZE, height=SIZE, **kw))


def group_rects(svg: bytes, layer_id: str):
    """The rects of the groups clipped to the layer's own clip path."""
    root = ET.fromstring(svg[:-1].decode())
    clip = f"url(#{layer_id}_clip_path)"
    groups = [g for g in root.iter() if g.get("clip-path") == clip]
    return [r for g in groups for r in g if r.tag.endswith("rect")]


async def test_three_bars_in_the_core_bar_plot_group(store):
    out = await _internal.render_py(format="Vector", **request(bars()))
    assert out[-1] == 0
    rects = group_rects(out, "b_bar_plot_sublayer")
    assert len(rects) == 3
    heights = sorted(float(r.get("height")) for r in rects)
    assert heights[0] < heights[1] < heights[2]


async def test_a_pick_in_a_bars_column_answers_its_name_and_quantity(store):
    # Bar 1 of 3 spans the middle third of the 300-pixel plot area, whatever the height.
    picked = await _internal.pick_py(150, 280, **request(bars()))
    (result,) = [r for r in picked["layer_results"] if r["layer_id"] == "b_bar_plot_sublayer"]
    assert result["info"]["identifier"] == "b"
    assert result["info"]["quantity"] == "2"


async def test_a_pick_on_horizontal_bars_answers_nothing_and_keeps_other_answers(store):
    other = ("PointLayer", {"layer_id": "p", "position_x": {"dtype": "Float32", "values": [0.5]},
                            "position_y": {"dtype": "Float32", "values": [0.5]}})
    picked = await _internal.pick_py(150, 150, **request(bars(orientation="Horizontal"), other))
    assert [r["layer_id"] for r in picked["layer_results"]] == ["p"]


@pytest.mark.parametrize(
    "extra,message",
    [
        ({"quantity_key": "f32"}, "Zarr reader error during ZarrBarLayer prepare: "),
        ({"identifier_key": "counts"}, "Zarr reader error during ZarrBarLayer prepare: "),
        ({"quantity_key": "short"},
         'the quantity array "short" has 2 elements but the identifier array "names" has 3'),
        ({"identifier_key": "missing"}, "Failed to open Zarr array: "),
        ({"orientation": "Sideways"}, "called `Result::unwrap()` on an `Err` value: "),
    ],
)
async def test_errors_end_the_request(store, extra, message):
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(format="Vector", cache_enabled=False, **request(bars(**extra)))
    assert message in str(info.value)


async def test_not_ready_arrays_leave_the_layer_incomplete(sharded_store, monkeypatch):
    controlled = ControlledHost(monkeypatch)
    controlled.status_answer = 0
    out = await _internal.render_py(format="Vector", wait_for_store_gets=False,
                                    cache_enabled=False, **request(bars(quantity_key="counts")))
    assert out[-1] == 1
    assert group_rects(out, "b_bar_plot_sublayer") == []


async def test_a_slow_host_times_out(store, monkeypatch):
    ControlledHost(monkeypatch).silent = True  # only the 50 ms time-out can end the load
    out = await guarded(_internal.render_py(format="Vector", timeout=50, cache_enabled=False,
                                            **request(bars())))
    assert out[-1] == 1


def test_memo_entries_follow_the_array_paths_on_one_worker(tmp_path):
    write_arrays(tmp_path / "b.zarr", ARRAYS)
    out = run_counting_on_one_worker(tmp_path / "b.zarr", """
from test_zarr_bar_plot_layer import bars, request

async def main():
    for key in ("names", "names", "other_names"):
        calls.clear()
        picked = await _internal.pick_py(150, 150, **request(bars(identifier_key=key)))
        (result,) = picked["layer_results"]
        print(sum(calls.values()), result["info"]["identifier"])
asyncio.run(main())
""")
    lines = [line.split() for line in out.stdout.splitlines()]
    assert len(lines) == 3, out.stderr
    assert int(lines[0][0]) > 0 and int(lines[1][0]) == 0
    assert [line[1] for line in lines] == ["b", "b", "y"]
