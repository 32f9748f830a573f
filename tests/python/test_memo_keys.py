"""Memo keys of the store-backed layers: with the cache on, every answer is that of the same
request with the cache off, whatever other requests the worker thread answered before.

One table: per layer type, requests on the same stores and arrays, valid and invalid, that read
other arrays or read them otherwise (shape, dimension order, slices, planes, channels, metadata,
keys naming other arrays). All of them run in one sequence, twice, in a child process with one
worker thread (one memo map): in the second pass every request meets what any other put in the
memo first."""
from __future__ import annotations

import json
import pickle
from pathlib import Path

import numpy as np
import zarr

from adata_fixtures import GENES, make_adata, write_adata
from zarr_fixtures import run_counting_on_one_worker

SIZE = 32
UM = 1e-6
LOCAL = {"store_type": "LocalStore", "store_params": {"path": "unused"}}


def camera(x0, x1, y0, y1):
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -(2 * x0 - 1) * sx - 1, -(2 * y0 - 1) * sy - 1,
            0, 1]


def write_store(root: Path) -> None:
    """The arrays of the "s" store: columns, an OME image (C, Y, X) and a pyramid "p" (Y, X)."""
    group = zarr.open_group(str(root), mode="w", zarr_format=3)

    def array(path, data, chunks=None, **kwargs):
        data = np.asarray(data)
        text = data.dtype.kind in "OU"
        arr = group.create_array(path, shape=data.shape, dtype=str if text else data.dtype,
                                 chunks=chunks or data.shape, **kwargs)
        arr[...] = data

    n = 8
    array("x", np.linspace(0.1, 0.9, n, dtype=np.float32), chunks=(4,))
    array("y", np.linspace(0.9, 0.2, n, dtype=np.float32), chunks=(4,))
    array("x64", np.linspace(0.2, 0.8, n))
    array("y64", np.linspace(0.3, 0.7, n))
    array("z64", np.linspace(-0.5, 0.5, n))
    array("codes", np.arange(n, dtype=np.int64) % 3, chunks=(4,))
    array("codes32", (np.arange(n, dtype=np.int32) * 7) % 5)
    array("v", np.arange(n, dtype=np.float32) * 0.5)
    array("names", np.array(["a", "b", "c", "d"], dtype=object))
    array("other_names", np.array(["w", "x", "y", "z"], dtype=object))
    array("q", np.array([3, 1, 4, 2], np.int64))
    array("q2", np.array([1, 4, 2, 3], np.int64))
    # Every element of the image differs, so a plane read from elsewhere shows.
    image = (np.arange(2 * 8 * 12).reshape(2, 8, 12) * 5 + 20).astype(np.uint16)
    array("img", image, chunks=(1, 4, 6), fill_value=0)
    labels = (np.arange(16)[:, None] // 2 * 3 + np.arange(16)[None, :] // 4 + 1).astype(np.uint16)
    for level, data in enumerate([labels, labels[::2, ::2].copy()]):
        array(f"p/{level}", data, chunks=(8, 16), fill_value=0)
    axes = [{"name": "y", "type": "space", "unit": "micrometer"},
            {"name": "x", "type": "space", "unit": "micrometer"}]
    datasets = [{"path": str(level), "coordinateTransformations": [
        {"type": "scale", "scale": [2.0**level, 2.0**level]}]} for level in (0, 1)]
    zarr.open_group(str(root), mode="a", path="p").attrs["ome"] = {
        "version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}


def write_root_array_store(root: Path) -> None:
    """A store whose root is an integer array (the path "" names it), with float64 arrays "x",
    "y" and "z" below it."""
    zarr.open_array(str(root), mode="w", shape=(8,), dtype=np.int32, chunks=(8,),
                    zarr_format=3)[:] = np.arange(8, dtype=np.int32) % 4
    for name, values in [("x", np.linspace(0.2, 0.8, 8)), ("y", np.linspace(0.8, 0.2, 8)),
                         ("z", np.zeros(8))]:
        zarr.create_array(str(root / name), shape=(8,), dtype=np.float64, chunks=(8,),
                          zarr_format=3)[:] = values


def image_metadata(root: Path, **changes) -> dict:
    metadata = json.loads((root / "img" / "zarr.json").read_text())
    return {**metadata, **changes}


# ----- the table -----

IMAGE_MODEL = [1 / 12, 0, 0, 0, 0, 1 / 8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
GREY = {"window": [0, 1000], "color": [1, 1, 1]}
LEVEL0 = camera(0.0, 16 * UM, 0.0, 16 * UM)  # level 0 fills the canvas
LEVEL1 = camera(0.0, 64 * UM, 0.0, 64 * UM)  # the view chooses level 1


def row(request, pick, variants):
    """`variants`: layer parameters, or (layer parameters, request keywords)."""
    return {"request": request, "pick": pick,
            "variants": [v if isinstance(v, tuple) else (v, {}) for v in variants]}


def table(root: Path) -> dict:
    missing_chunks = image_metadata(root, fill_value=7, chunk_key_encoding={
        "name": "v2", "configuration": {"separator": "."}})
    as_int16 = image_metadata(root, data_type="int16")
    other_chunks = image_metadata(root, chunk_grid={
        "name": "regular", "configuration": {"chunk_shape": [1, 8, 12]}})
    image = {"array_path": "img", "array_shape": [2, 8, 12], "array_dimension_order": "CYX",
             "model_matrix": IMAGE_MODEL}
    image_variants = [
        {},
        {"array_dimension_order": "ZYX", "target_z": 1},
        {"target_z": 1},
        {"array_shape": [2, 8, 6]},
        {"array_dimension_order": "YX"},  # a typo for CYX: "rows" 0..2 on the C axis
        {"array_metadata": missing_chunks},
        {"array_metadata": as_int16},
        {"array_metadata": other_chunks},
        {"array_metadata": image_metadata(root, shape=[2, 8, 6])},  # the read leaves its extent
        {"slice_x": [2, 10], "slice_y": [1, 5]},
        {"array_dimension_order": "CXY", "array_shape": [2, 12, 8]},  # axis 1 holds only 8
        {"array_dimension_order": "CXY", "array_shape": [2, 12, 8], "slice_x": [1, 5],
         "slice_y": [2, 6]},
        {"array_dimension_order": "CXY", "slice_x": [0, 8], "slice_y": [0, 12]},  # the same region
        {"array_path": "p/0", "array_shape": [16, 16], "array_dimension_order": "YX"},
    ]
    bitmap = [{**image, "channel_settings": [{"c_index": 0, **GREY}, {"c_index": 1, **GREY}],
               **v} for v in image_variants]
    bitmap.append({**image, "channel_settings": [{"c_index": 1, **GREY}, {"c_index": 2, **GREY}]})
    labels = [{**image, "channel_settings": [{"c_index": 0}], **v} for v in image_variants]
    labels += [
        # Reads of the pyramid's level 0 before the pyramid: its top tile's region in the order
        # of the tile, and the same slices in the other order.
        {"array_path": "p/0", "array_shape": [16, 16], "array_dimension_order": "XY",
         "slice_x": [0, 16], "slice_y": [0, 8], "channel_settings": [{"c_index": 0}]},
        {"array_path": "p/0", "array_shape": [16, 16], "slice_x": [0, 16], "slice_y": [0, 8],
         "channel_settings": [{"c_index": 0}]},
    ]
    pyramid = {"group_path": "p"}
    filter_v = [{"criteria_mode": "Quantitative", "criteria_params": {"values_key": "v", "min": 1}}]
    select_1 = [{"criteria_mode": "Categorical",
                 "criteria_params": {"codes_key": "codes", "included_codes": [1]}}]
    grid = {"stores": {"s": LOCAL}, "width": SIZE, "height": SIZE}
    # The path "" names the root array of "r": a color key left out is another request.
    root_codes = {"store_name": "r", "x_key": "x", "y_key": "y", "point_radius": 3.0}
    in_r = {"stores": {"r": LOCAL}}
    return {
        "ZarrPointLayer": row(grid, (SIZE / 2, SIZE / 2), [
            {"x_key": "x", "y_key": "y", "color_key": "codes", "point_radius": 3.0},
            {"x_key": "y", "y_key": "x", "color_key": "codes", "point_radius": 3.0},
            {"x_key": "x64", "y_key": "y64", "color_key": "codes32", "point_radius": 3.0},
            {"x_key": "x", "y_key": "y", "color_key": "codes"},  # radius from the extent
            {"x_key": "x64", "y_key": "y64", "color_key": "codes"},
            {"x_key": "x", "y_key": "y", "point_radius": 3.0},  # no color key
            {"x_key": "x", "y_key": "y", "color_key": "", "point_radius": 3.0},
            ({**root_codes, "color_key": ""}, in_r),
            (root_codes, in_r),
            {"x_key": "names", "y_key": "y", "color_key": "codes"},
            {"x_key": "x", "y_key": "img", "color_key": "codes"},
            {"x_key": "x", "y_key": "y", "color_key": "codes", "point_radius": 3.0,
             "filtering_criteria": filter_v, "selection_criteria": select_1},
            {"x_key": "x", "y_key": "y", "color_key": "codes", "point_radius": 3.0,
             "selection_criteria": [{"criteria_mode": "Categorical", "criteria_params": {
                 "codes_key": "missing", "included_codes": [1]}}]},
        ]),
        "ZarrPoint3dLayer": row({**grid, "view_mode": "3d",
                                 "camera_view": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -3, 1]},
                                None, [
            {"x_key": "x64", "y_key": "y64", "z_key": "z64", "color_key": "codes",
             "point_radius": 3.0},
            {"x_key": "z64", "y_key": "x64", "z_key": "y64", "color_key": "codes32",
             "point_radius": 3.0},
            {"x_key": "x", "y_key": "y64", "z_key": "z64", "color_key": "codes"},
            {"x_key": "x64", "y_key": "y64", "z_key": "z64"},
            {"x_key": "x64", "y_key": "y64", "z_key": "z64", "color_key": "v"},
            ({**root_codes, "z_key": "z", "color_key": ""}, in_r),
            ({**root_codes, "z_key": "z"}, in_r),
        ]),
        "ZarrHistogramLayer": row({**grid, "aspect_ratio_mode": "Ignore",
                                   "camera_view": camera(0, 4, 0, 4)}, None, [
            {"data_key": "v", "num_bins": 4},
            {"data_key": "v", "num_bins": 8},
            {"data_key": "x", "num_bins": 4},
            {"data_key": "v", "num_bins": 4, "filtering_criteria": filter_v},
            {"data_key": "v", "num_bins": 4, "selection_criteria": select_1},
            {"data_key": "v", "num_bins": 4, "cache_data": False},
            {"data_key": "names", "num_bins": 4},
            {"data_key": "missing", "num_bins": 4},
        ]),
        "ZarrBarPlotLayer": row({**grid, "aspect_ratio_mode": "Ignore",
                                 "camera_view": camera(0, 1, 0, 5)}, (SIZE * 3 / 8, 2.5), [
            {"identifier_key": "names", "quantity_key": "q"},
            {"identifier_key": "names", "quantity_key": "q2"},
            {"identifier_key": "other_names", "quantity_key": "q"},
            {"identifier_key": "names", "quantity_key": "v"},
            {"identifier_key": "q", "quantity_key": "q"},
            {"identifier_key": "", "quantity_key": "q"},
        ]),
        "OmeZarrBitmapLayer": row(grid, (10.5, 20.5), bitmap),
        "OmeZarrBitmaskLayer": row(grid, (10.5, 20.5), labels),
        "OmeZarrBitmapMultiscaleLayer": row({**grid, "camera_view": LEVEL0}, (10.5, 26.5), [
            {**pyramid, "channel_settings": [{"c_index": 0, "window": [0, 30], "color": [1, 1, 1]}]},
            ({**pyramid, "channel_settings": [{"c_index": 0, "window": [0, 30], "color": [1, 0, 0]}]},
             {"camera_view": LEVEL1}),
            {**pyramid, "channel_settings": [{"c_index": 0, "window": [0, 30], "color": [1, 1, 1]}],
             "target_z": 3},
            {**pyramid, "multiscale_index": 1, "channel_settings": [{"c_index": 0, **GREY}]},
            {"group_path": "img", "channel_settings": [{"c_index": 0, **GREY}]},
        ]),
        "OmeZarrBitmaskMultiscaleLayer": row({**grid, "camera_view": LEVEL0}, (10.5, 26.5), [
            {**pyramid, "channel_settings": [{"c_index": 0}]},
            ({**pyramid, "channel_settings": [{"c_index": 0, "stroked": True}]},
             {"camera_view": LEVEL1}),
            {**pyramid, "channel_settings": [{"c_index": 0}, {"c_index": 1}]},
            {"channel_settings": [{"c_index": 0}]},  # the store's root has no "ome"
        ]),
        "AdataZarrDotPlotLayer": row(
            {"stores": {"a": LOCAL}, "width": 160, "height": 200, "margin_left": 20, "margin_bottom": 20,
             "margin_top": 10, "margin_right": 60}, (50.5, 100.5), [
                {"var_names": GENES},
                {"var_names": GENES, "layer": "counts"},
                {"var_names": ["Sg0", "Sg2"], "gene_symbols": "symbol"},
                {"var_names": GENES, "gene_symbols": "index"},
                {"var_names": GENES, "categories": ["c", "a"]},
                {"var_names": GENES, "expression_cutoff": 0.5},
                {"var_names": ["g1", "g1", "g9"]},
                {"var_names": GENES, "categories": ["z", "b"]},
                {"var_names": GENES, "gene_symbols": "kind"},
                {"var_names": GENES, "layer": "missing"},
            ]),
    }


# ----- the child process -----

async def answers(root: Path, cache: bool):
    """Each request of the table, in table order: (type, index, raster or fault, pick or None)."""
    from orvel_deded import _internal

    out = []
    for layer_type, entry in table(root).items():
        for index, (params, extra) in enumerate(entry["variants"]):
            request = {**entry["request"], **extra, "cache_enabled": cache,
                       "plot_type": "LayeredPlot",
                       "plot_params": {"layers": [{"layer_type": layer_type,
                                                   "layer_params": params}]}}
            try:
                raster = bytes(await _internal.render_py(format="Raster", **request))
            except _internal.RequestFault as e:
                raster = str(e)
            picked = None
            if entry["pick"] and isinstance(raster, bytes):
                picked = await _internal.pick_py(*entry["pick"], **request)
            out.append((layer_type, index, raster, picked))
    return out


CHILD = """
import pickle
from pathlib import Path
from test_memo_keys import answers

host.register_store("a", {adata!r})
host.register_store("r", {root_array!r})
root = Path({root!r})

async def main():
    reference = await answers(root, cache=False)
    passes = [await answers(root, cache=True) for _ in range(2)]
    with open({result!r}, "wb") as f:
        pickle.dump((reference, passes), f)
asyncio.run(main())
"""


def test_every_answer_with_the_cache_is_the_answer_without_it(tmp_path):
    root = tmp_path / "s.zarr"
    write_store(root)
    write_root_array_store(tmp_path / "r.zarr")
    adata = write_adata(tmp_path / "a.zarr", make_adata("csr"))
    result = tmp_path / "answers.pickle"
    child = CHILD.format(adata=str(adata), root_array=str(tmp_path / "r.zarr"), root=str(root),
                         result=str(result))
    out = run_counting_on_one_worker(root, child)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    reference, passes = pickle.loads(result.read_bytes())

    # The table means something: each type's first request draws (and picks where the type
    # answers picks), and each type has requests that end with a fault.
    rows = table(root)
    assert len(rows) == 9
    for layer_type, entry in rows.items():
        mine = [a for a in reference if a[0] == layer_type]
        _, _, raster, picked = mine[0]
        assert isinstance(raster, bytes) and any(raster[3:-1:4]), (layer_type, raster)
        assert not entry["pick"] or picked["layer_results"], layer_type
        assert any(isinstance(a[2], str) for a in mine), layer_type

    differing = [(cached[:2], cached[2:], expected[2:])
                 for answers_ in passes for cached, expected in zip(answers_, reference)
                 if cached != expected]
    assert not differing, [(where, str(got)[:200], str(want)[:200])
                           for where, got, want in differing]
