"""The OME-Zarr image and label layers over arrays written by zarr-python."""
from __future__ import annotations

import base64
import io
import json
import re

import numpy as np
import pytest
import zarr
from PIL import Image

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import guarded, layered
from zarr_fixtures import ControlledHost, run_counting_on_one_worker

STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
SIZE = 32
# Array pixels onto the unit square of a SIZE x SIZE plot: one pixel per array element.
MODEL = [1 / SIZE, 0, 0, 0, 0, 1 / SIZE, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
RED_GREEN = [{"c_index": 0, "window": [0, 1000], "color": [1, 0, 0]},
             {"c_index": 1, "window": [100, 900], "color": [0, 1, 0]}]


def write_array(root, path, data, chunks, shards=None, dtype=None):
    group = zarr.open_group(str(root), mode="a", zarr_format=3)
    kwargs = {"shards": shards} if shards else {}
    arr = group.create_array(path, shape=data.shape, dtype=dtype or data.dtype, chunks=chunks,
                             fill_value=0, **kwargs)
    arr[...] = data
    return arr


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "image.zarr"
    zarr.open_group(str(root), mode="w", zarr_format=3)
    host.register_store("s", root)
    yield root
    host.unregister_store("s")


@pytest.fixture
def image(store):
    """A CYX uint16 image of 2 channels, 32 x 32 in chunks of 8 x 8."""
    data = np.random.default_rng(1).integers(0, 1000, size=(2, SIZE, SIZE)).astype(np.uint16)
    write_array(store, "img", data, chunks=(1, 8, 8))
    return data


def image_layer(**extra):
    params = {"array_path": "img", "array_shape": [2, SIZE, SIZE],
              "array_dimension_order": "CYX", "channel_settings": RED_GREEN,
              "model_matrix": MODEL, "layer_id": "image", **extra}
    return ("OmeZarrBitmapLayer", params)


def composite(planes, channels):
    """RGBA8 of channel planes by the bitmap layer's CPU rule."""
    rgb = np.zeros(planes.shape[1:] + (3,), np.float32)
    for plane, channel in zip(planes, channels):
        lo, hi = channel["window"]
        w = np.clip((plane.astype(np.float32) - lo) / np.float32(hi - lo), 0, 1)
        rgb += w[..., None] * np.asarray(channel["color"], np.float32)
    rgb = np.minimum(np.floor(np.clip(rgb, 0, 1) * 255 + 0.5), 255).astype(np.uint8)
    return np.dstack([rgb, np.full(rgb.shape[:2], 255, np.uint8)])


def embedded_pngs(svg: bytes):
    hrefs = re.findall(r'href="data:image/png;base64,([^"]+)"', svg[:-1].decode())
    return [np.asarray(Image.open(io.BytesIO(base64.b64decode(h))).convert("RGBA")) for h in hrefs]


async def render(*layers, fmt="Vector", **kwargs):
    # Every test writes its own store under the same name: memoised planes would be stale.
    kwargs = {"stores": STORES, "width": SIZE, "height": SIZE, "cache_enabled": False, **kwargs}
    return await _internal.render_py(format=fmt, **layered(*layers, **kwargs))


def raster(out):
    return np.frombuffer(out[:-1], np.uint8).reshape(SIZE, SIZE, 4).copy()


@pytest.mark.parametrize("order", ["CYX", "CXY"])
async def test_two_channels_composite_in_svg_and_on_the_gpu(store, order):
    data = np.random.default_rng(1).integers(0, 1000, size=(2, SIZE, SIZE)).astype(np.uint16)
    stored = data if order == "CYX" else data.transpose(0, 2, 1)
    write_array(store, "img", stored, chunks=(1, 8, 8))
    layer = image_layer(array_dimension_order=order)
    expected = composite(data, RED_GREEN)
    out = await render(layer)
    assert out[-1] == 0
    [png] = embedded_pngs(out)
    assert np.array_equal(png, expected)
    pixels = raster(await render(layer, fmt="Raster"))
    assert np.abs(pixels.astype(int) - expected).max() <= 2


async def test_slices_draw_their_region_in_place_and_fetch_only_its_chunks(image, monkeypatch):
    controlled = ControlledHost(monkeypatch)
    layer = image_layer(slice_x=[16, 32], slice_y=[8, 24])
    out = await render(layer)
    expected = composite(image, RED_GREEN)
    [png] = embedded_pngs(out)
    assert np.array_equal(png, expected[8:24, 16:32])
    chunks = {f"img/c/{c}/{r}/{col}" for c in (0, 1) for r in (1, 2) for col in (2, 3)}
    assert controlled.keys == {key: 1 for key in chunks | {"img/zarr.json"}}

    pixels = raster(await render(layer, fmt="Raster"))
    assert np.abs(pixels[8:24, 16:32].astype(int) - expected[8:24, 16:32]).max() <= 2
    pixels[8:24, 16:32] = 0
    assert not pixels.any()


async def test_array_metadata_replaces_the_metadata_read(image, store, monkeypatch):
    metadata = json.loads((store / "img" / "zarr.json").read_text())
    controlled = ControlledHost(monkeypatch)
    out = await render(image_layer(array_metadata=metadata))
    [png] = embedded_pngs(out)
    assert np.array_equal(png, composite(image, RED_GREEN))
    assert "img/zarr.json" not in controlled.keys


async def test_pick_in_a_tczyx_array_reads_the_chosen_planes(store):
    data = np.random.default_rng(2).integers(0, 60000, size=(2, 3, 4, SIZE, SIZE)).astype(np.uint16)
    write_array(store, "img", data, chunks=(1, 1, 1, 16, 16))
    channels = [{"c_index": 2, "window": [0, 1], "color": [1, 0, 0]},
                {"c_index": 0, "window": [0, 1], "color": [0, 1, 0]}]
    layer = image_layer(array_shape=list(data.shape), array_dimension_order="TCZYX",
                        channel_settings=channels, target_z=2, target_t=1, slice_y=[8, 24])
    row, col = 12, 5  # in the whole array
    picked = await _internal.pick_py(col + 0.5, SIZE - row - 0.5, stores=STORES,
                                     **layered(layer, width=SIZE, height=SIZE, cache_enabled=False))
    [result] = picked["layer_results"]
    assert result["layer_id"] == "image"
    assert result["info"] == {
        "0": str(data[1, 2, 2, row, col]), "1": str(data[1, 0, 2, row, col]),
        "x": str(col), "y": str(row - 8), "array_x": str(col), "array_y": str(row),
    }


@pytest.mark.parametrize(
    "extra,message",
    [
        ({"array_dimension_order": "Y X"}, "Invalid dimension character ' '"),
        ({"array_dimension_order": "TCZYXT"}, "Too many dimensions: 6"),
        ({"array_dimension_order": "XYYX"}, "Duplicate dimension 'X'"),
        ({"array_dimension_order": "CZT"}, "OmeDimensionOrder must contain X"),
        ({"channel_settings": [[0, [0, 1]]]},
         "invalid length 2, expected struct OmeZarrChannelSetting with 3 elements"),
        ({"array_path": "missing"}, "Failed to open array at missing: "),
        ({"array_path": "flags"}, "Unsupported zarr data type: bool"),
        ({"channel_settings": []}, "channel_settings must contain at least one channel"),
        ({"array_shape": [2, SIZE]}, "array_shape has 2 entries but array_dimension_order CYX"),
        ({"slice_x": [10, 5]}, "slice_x (10, 5) must be an increasing range"),
        ({"slice_y": [0, SIZE + 1]}, "slice_y (0, 33) must be an increasing range"),
        ({"array_shape": [2, 2**32, SIZE]}, "The region's height 4294967296 does not fit"),
        ({"array_shape": [2, 2**33, SIZE], "slice_y": [0, 4]},
         "The region's y offset 8589934588 does not fit"),
    ],
)
async def test_messages(image, store, monkeypatch, extra, message):
    write_array(store, "flags", np.zeros((2, 4, 4), bool), chunks=(1, 4, 4))
    controlled = ControlledHost(monkeypatch)
    with pytest.raises(_internal.RequestFault) as info:
        await render(image_layer(**extra))
    assert message in str(info.value)
    if "shape" in str(extra) or "slice" in str(extra):
        assert not controlled.keys  # refused before any read


async def test_metadata_that_disagrees_with_the_chunks_is_a_store_error(image, store):
    metadata = json.loads((store / "img" / "zarr.json").read_text())
    # The stored chunks are 8 x 8; read as 16 x 16 they decode to too few bytes.
    metadata["chunk_grid"]["configuration"]["chunk_shape"] = [1, 16, 16]
    with pytest.raises(_internal.RequestFault) as info:
        await render(image_layer(array_metadata=metadata))
    assert "error during OmeZarrBitmapLayer prepare: " in str(info.value)


async def test_not_ready_shards_leave_the_layer_incomplete(store, monkeypatch):
    data = np.ones((2, SIZE, SIZE), np.uint16) * 500
    write_array(store, "img", data, chunks=(1, 8, 8), shards=(1, 16, 16))
    controlled = ControlledHost(monkeypatch)
    controlled.status_answer = 0
    kwargs = {"wait_for_store_gets": False, "cache_enabled": False}
    out = await render(image_layer(), **kwargs)
    assert out[-1] == 1
    assert embedded_pngs(out) == []
    picked = await _internal.pick_py(5, 5, stores=STORES,
                                     **layered(image_layer(), width=SIZE, height=SIZE, **kwargs))
    assert picked["layer_results"] == []


async def test_silent_host_times_out(image, monkeypatch):
    ControlledHost(monkeypatch).silent = True
    out = await guarded(render(image_layer(), timeout=50))
    assert out[-1] == 1
    assert embedded_pngs(out) == []


# Settings that repeat the two channels 2,000 times each, dim enough that their sum stays below 1.
MANY_SETTINGS = [{"c_index": i % 2, "window": [0, 1000], "color": [0.0004, 0.0003, 0.0002]}
                 for i in range(4000)]


async def test_repeated_channel_indices_read_each_plane_once(image, monkeypatch):
    controlled = ControlledHost(monkeypatch)
    out = await render(image_layer(channel_settings=MANY_SETTINGS))
    assert out[-1] == 0
    [png] = embedded_pngs(out)
    expected = composite(image[[c["c_index"] for c in MANY_SETTINGS]], MANY_SETTINGS)
    assert np.abs(png.astype(int) - expected).max() <= 1
    chunks = {k: n for k, n in controlled.keys.items() if "/c/" in k}
    assert len(chunks) == 2 * 16 and set(chunks.values()) == {1}


async def test_a_time_out_bounds_many_channel_settings(image, monkeypatch):
    # 4,000 settings once took half a minute whatever the time-out.
    ControlledHost(monkeypatch).silent = True
    out = await guarded(render(image_layer(channel_settings=MANY_SETTINGS), timeout=100))
    assert out[-1] == 1
    assert embedded_pngs(out) == []


RED = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}
BLUE = {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}


@pytest.fixture
def labels(store):
    """uint32 labels: one square per channel, every other chunk all zero (and so unwritten)."""
    data = np.zeros((2, SIZE, SIZE), np.uint32)
    data[0, 2:6, 2:6] = 5
    data[1, 20:28, 20:28] = 7
    write_array(store, "labels", data, chunks=(1, 8, 8))
    assert len(list((store / "labels" / "c").rglob("*"))) < 2 * 16  # zero chunks left out
    return data


def label_layer(channels, **extra):
    params = {"array_path": "labels", "array_shape": [2, SIZE, SIZE],
              "array_dimension_order": "CYX", "channel_settings": channels,
              "model_matrix": MODEL, "layer_id": "labels", **extra}
    return ("OmeZarrBitmaskLayer", params)


async def test_labels_fill_per_channel_and_pick(labels):
    layer = label_layer([{"c_index": 0, "fill_color": RED}, {"c_index": 1, "fill_color": BLUE}],
                        slice_x=[0, 30])
    pixels = raster(await render(layer, fmt="Raster"))
    assert tuple(pixels[3, 3]) == (255, 0, 0, 255)
    assert tuple(pixels[24, 24]) == (0, 0, 255, 255)
    assert pixels[12, 12, 3] == 0 and pixels[3, 10, 3] == 0  # label 0 is transparent
    row, col = 24, 25
    picked = await _internal.pick_py(col + 0.5, SIZE - row - 0.5, stores=STORES,
                                     **layered(layer, width=SIZE, height=SIZE, cache_enabled=False))
    [result] = picked["layer_results"]
    assert result["info"] == {"0": "0", "1": "7", "x": "25", "y": "24", "array_x": "25",
                              "array_y": "24"}


async def test_label_record_array_form_and_unit_mode(labels):
    channels = [{"c_index": 0, "fill_color": RED}]
    by_key = label_layer(channels, stroke_width_unit_mode="Data")
    p = by_key[1]
    keys = ["store_name", "array_path", "array_metadata", "array_shape", "array_chunk_shape",
            "array_dimension_order", "target_z", "target_t", "model_matrix", "slice_x",
            "slice_y", "channel_settings", "stroke_width_unit_mode", "bounds", "opacity",
            "layer_id"]
    by_position = ("OmeZarrBitmaskLayer", [
        None, "labels", None, [2, SIZE, SIZE], [], "CYX", None, None, MODEL, None, None,
        [[0, False, True, {"color_mode": "UniformRgb", "color_params": [0, 0, 0]}, None, None,
          RED]], "Data", None, 1.0, "labels"])
    assert len(by_position[1]) == len(keys)
    out_key, out_position = await render(by_key), await render(by_position)
    assert out_key[-1] == 0 and out_key == out_position


@pytest.mark.parametrize(
    "channels,message",
    [
        ([[]], "invalid length 0, expected struct OmeZarrBitmaskChannelSetting with 20 elements"),
        ([[0, False, True, None, None, None, None, None, [], [], None, None, None, None, None,
           True, True, False, False, False, 1]],
         "invalid length 21, expected fewer elements in array"),
        ([{"filled": True}], "missing field `c_index`"),
        ([], "channel_settings must contain at least one channel"),
    ],
)
async def test_label_messages(labels, channels, message):
    with pytest.raises(_internal.RequestFault) as info:
        await render(label_layer(channels))
    assert message in str(info.value)


def test_label_and_image_layers_share_planes_on_one_worker(tmp_path):
    data = np.arange(2 * 16 * 16, dtype=np.uint16).reshape(2, 16, 16)
    root = tmp_path / "s.zarr"
    zarr.open_group(str(root), mode="w", zarr_format=3)
    write_array(root, "img", data, chunks=(1, 8, 8))
    out = run_counting_on_one_worker(root, """
from conftest import layered
from test_ome_zarr_layers import STORES
common = {"array_path": "img", "array_shape": [2, 16, 16], "array_dimension_order": "CYX"}
image = ("OmeZarrBitmapLayer", {**common, "channel_settings": [[1, [0, 1], [1, 1, 1]]]})
mask = ("OmeZarrBitmaskLayer", {**common, "channel_settings": [[1]]})

async def main():
    for cache in (True, False):
        for layer in (image, mask):
            calls.clear()
            await _internal.render_py(format="Vector", stores=STORES, cache_enabled=cache,
                                      **layered(layer))
            print(sum(v for k, v in calls.items() if "/c/" in k))
asyncio.run(main())
""")
    assert [int(v) for v in out.stdout.split()] == [4, 0, 4, 4], out.stderr
