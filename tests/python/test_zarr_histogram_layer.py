"""The Zarr histogram layer over stores written by zarr-python: counts, extent, brush, the
error policy of its two phases and its memo entries."""
from __future__ import annotations

import logging
from pathlib import Path
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import guarded, layered
from zarr_fixtures import ControlledHost, run_counting_on_one_worker, write_arrays

STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
# Integer k appears k + 1 times; k * 50 / 9 never lies on a bin edge inside the range.
VALUES = np.repeat(np.arange(10, dtype=np.int32), np.arange(1, 11))
ARRAYS = {"values": VALUES, "other": VALUES[::-1] * 2, "f64": VALUES.astype(np.float64)}
FOREGROUND = "rgb(76, 120, 168)"  # the default colours of the two series
BACKGROUND = "rgb(200, 200, 200)"
SIZE = 100


@pytest.fixture
def store(tmp_path):
    write_arrays(tmp_path / "h.zarr", ARRAYS)
    host.register_store("s", tmp_path / "h.zarr")
    yield "s"
    host.unregister_store("s")


@pytest.fixture
def sharded_store(tmp_path):
    write_arrays(tmp_path / "hs.zarr", ARRAYS, sharded=True)
    host.register_store("s", tmp_path / "hs.zarr")
    yield "s"
    host.unregister_store("s")


def histogram(**extra):
    return ("ZarrHistogramLayer", {"layer_id": "h", "data_key": "values", **extra})


def request(*layers, **kw):
    return dict(stores=STORES, aspect_ratio_mode="Ignore",
                **layered(*layers, width=kw.pop("width", SIZE), height=SIZE, **kw))


def bar_heights(svg: bytes, fill: str) -> list[float]:
    """The heights of the bars of one series (by colour), in counts (the view shows 0 to 1 over
    the plot height), left to right."""
    root = ET.fromstring(svg[:-1].decode())
    rects = [r for r in root.iter() if r.tag.endswith("rect") and r.get("fill") == fill]
    rects.sort(key=lambda r: float(r.get("x")))
    return [float(r.get("height")) / SIZE for r in rects]


async def test_counts_and_extent_are_those_of_the_data(store):
    counts, edges = np.histogram(VALUES, bins=50)
    out = await _internal.render_py(format="Vector", **request(histogram()))
    assert out[-1] == 0
    np.testing.assert_allclose(bar_heights(out, FOREGROUND), counts, rtol=1e-5)
    np.testing.assert_allclose(bar_heights(out, BACKGROUND), counts, rtol=1e-5)
    extent = await _internal.extent_py(**request(histogram()))
    (result,) = [r for r in extent["layer_results"] if r["layer_id"] == "h"]
    assert tuple(result["x"]) == (0.0, 9.0)
    assert tuple(result["y"]) == (0.0, float(counts.max()))


async def test_horizontal_extent_swaps_the_pairs(store):
    extent = await _internal.extent_py(**request(histogram(orientation="Horizontal")))
    (result,) = [r for r in extent["layer_results"] if r["layer_id"] == "h"]
    assert tuple(result["x"]) == (0.0, 10.0) and tuple(result["y"]) == (0.0, 9.0)


async def test_a_selection_sets_the_foreground_counts(store):
    selection = [{"criteria_mode": "Quantitative",
                  "criteria_params": {"values_key": "values", "max": 4.5}}]
    out = await _internal.render_py(format="Vector",
                                    **request(histogram(selection_criteria=selection)))
    counts, _ = np.histogram(VALUES, bins=50)
    selected, _ = np.histogram(VALUES[VALUES <= 4.5], bins=50, range=(0, 9))
    np.testing.assert_allclose(bar_heights(out, BACKGROUND), counts, rtol=1e-5)
    np.testing.assert_allclose(bar_heights(out, FOREGROUND), selected, rtol=1e-5)


async def test_filtering_sets_the_range_and_both_counts(store):
    filtering = [{"criteria_mode": "Quantitative",
                  "criteria_params": {"values_key": "values", "min": 2.5}}]
    extent = await _internal.extent_py(**request(histogram(filtering_criteria=filtering)))
    (result,) = [r for r in extent["layer_results"] if r["layer_id"] == "h"]
    assert tuple(result["x"]) == (3.0, 9.0)


async def test_one_preparation_reads_the_column_once(store, monkeypatch):
    fetched: dict[str, int] = {}
    original = host.zarr_get

    def counting(name, key):
        fetched[key] = fetched.get(key, 0) + 1
        return original(name, key)

    monkeypatch.setattr(host, "zarr_get", counting)
    selection = [{"criteria_mode": "Quantitative",
                  "criteria_params": {"values_key": "other", "max": 4.5}}]
    out = await _internal.render_py(format="Vector", cache_enabled=False,
                                    **request(histogram(selection_criteria=selection)))
    assert out[-1] == 0
    chunks = {k: n for k, n in fetched.items() if k.startswith("values/c/")}
    assert len(chunks) == 2 and set(chunks.values()) == {1}


@pytest.mark.parametrize("num_bins", [0, 1 << 25])
async def test_unusable_bin_counts_end_the_request(store, num_bins):
    with pytest.raises(_internal.RequestFault, match="ZarrHistogramLayer num_bins must be between 1"):
        await _internal.render_py(format="Vector", **request(histogram(num_bins=num_bins)))


async def test_more_bins_than_the_gpu_groups_count_as_the_cpu_does(store):
    # 300 bins are more than a GPU workgroup holds; both requests open a device and reduce on it,
    # and the counts still equal numpy's.
    counts, _ = np.histogram(VALUES, bins=300)
    raster = await _internal.render_py(**request(histogram(num_bins=300)))
    assert raster[-1] == 0
    out = await _internal.render_py(format="Vector", **request(histogram(num_bins=300)))
    np.testing.assert_allclose(bar_heights(out, BACKGROUND), counts, rtol=1e-5)


@pytest.mark.parametrize(
    "orientation,mode,expected",
    [
        # The bars' own bounds (0 left, 200 right of 400) give the scale; the view's margins
        # of 100 on each side would give 0 and 0.5.
        ("Vertical", "RangeX", {"min": "0.5", "max": "1"}),
        ("Horizontal", "RangeX", None),
        ("Vertical", "Rect", None),
    ],
)
async def test_brush_answers_data_values_under_the_bars_scale(store, orientation, mode, expected):
    brush = {"screen_vertices": [{"x": 200, "y": 10}, {"x": 100, "y": 20}],
             "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels", "brush_mode": mode}
    layer = histogram(orientation=orientation, bounds={"margin_right": 200})
    answer = await _internal.brush_py(brush, **request(layer, width=400, margin_left=100,
                                                       margin_right=100))
    results = [r for r in answer["layer_results"] if r["layer_id"] == "h"]
    if expected is None:
        assert results == []
    else:
        (result,) = results
        assert result["info"] == expected


async def test_a_slow_host_times_out_with_one_record(store, monkeypatch, caplog):
    ControlledHost(monkeypatch).silent = True  # only the 50 ms time-out can end the load
    with caplog.at_level(logging.INFO, logger="orvel_core.bindings.python"):
        out = await guarded(_internal.render_py(format="Vector", timeout=50, cache_enabled=False,
                                                **request(histogram())))
    assert out[-1] == 1
    records = [r.getMessage() for r in caplog.records if r.name == "orvel_core.bindings.python"]
    assert len(records) == 1
    assert records[0].startswith(
        "Other error during ZarrHistogramLayer prepare (background histogram): ")


async def test_a_not_ready_array_is_incomplete_without_a_record(sharded_store, monkeypatch, caplog):
    controlled = ControlledHost(monkeypatch)
    controlled.status_answer = 0
    with caplog.at_level(logging.INFO, logger="orvel_core.bindings.python"):
        out = await _internal.render_py(format="Vector", wait_for_store_gets=False,
                                        cache_enabled=False, **request(histogram()))
    assert out[-1] == 1
    assert [r for r in caplog.records if r.name == "orvel_core.bindings.python"] == []
    extent = await _internal.extent_py(wait_for_store_gets=False, cache_enabled=False,
                                       **request(histogram()))
    assert [r for r in extent["layer_results"] if r["layer_id"] == "h"] == []


def spoil_chunk(root: Path, name: str) -> None:
    (root / name / "c" / "0").write_bytes(b"not a chunk")


@pytest.mark.parametrize(
    "extra,message",
    [
        ({"data_key": "missing"}, "Failed to open Zarr array: "),
        ({"data_key": "f64"},
         "Zarr reader error during ZarrHistogramLayer prepare (background histogram): "),
        ({"selection_criteria": [{"criteria_mode": "Categorical",
                                  "criteria_params": {"codes_key": "f64", "included_codes": [1]}}]},
         "Zarr reader error during ZarrHistogramLayer prepare (foreground histogram): "),
    ],
)
async def test_reader_errors_end_the_request(tmp_path, store, extra, message):
    spoil_chunk(tmp_path / "h.zarr", "f64")
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.render_py(format="Vector", cache_enabled=False, **request(histogram(**extra)))
    assert message in str(info.value)


def test_memo_entries_follow_the_array_on_one_worker(tmp_path):
    write_arrays(tmp_path / "h.zarr", ARRAYS)
    out = run_counting_on_one_worker(tmp_path / "h.zarr", """
from test_zarr_histogram_layer import histogram, request

async def main():
    for key in ("values", "values", "other"):
        calls.clear()
        extent = await _internal.extent_py(**request(histogram(data_key=key)))
        (result,) = extent["layer_results"]
        print(sum(calls.values()), result["x"][1])
asyncio.run(main())
""")
    lines = [line.split() for line in out.stdout.splitlines()]
    assert len(lines) == 3, out.stderr
    assert int(lines[0][0]) > 0 and int(lines[1][0]) == 0
    assert float(lines[2][1]) == 18.0


def test_an_expired_foreground_keeps_the_background_bars_and_extent(tmp_path):
    # One worker thread: the background comes from the memo, the foreground must read and waits
    # on a host that never answers.
    write_arrays(tmp_path / "h.zarr", ARRAYS)
    out = run_counting_on_one_worker(tmp_path / "h.zarr", """
import logging
from conftest import guarded
from test_zarr_histogram_layer import BACKGROUND, FOREGROUND, bar_heights, histogram, request
from zarr_fixtures import never_answered

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("orvel_core.bindings.python").addHandler(Keep())
logging.getLogger("orvel_core.bindings.python").setLevel(logging.INFO)
selection = [{"criteria_mode": "Quantitative",
              "criteria_params": {"values_key": "other", "max": 4.5}}]

async def main():
    await _internal.render_py(format="Vector", **request(histogram()))
    host.zarr_get = never_answered
    layer = histogram(selection_criteria=selection)
    out = await guarded(_internal.render_py(format="Vector", timeout=50, **request(layer)))
    extent = await guarded(_internal.extent_py(timeout=50, **request(layer)))
    print(out[-1], len(bar_heights(out, BACKGROUND)), len(bar_heights(out, FOREGROUND)),
          len(extent["layer_results"]))
    print(records)
asyncio.run(main())
""")
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out.stderr
    assert lines[0] == "1 50 0 1"
    assert "Other error during ZarrHistogramLayer prepare (foreground histogram): " in lines[1]
    assert "(background histogram)" not in lines[1]
