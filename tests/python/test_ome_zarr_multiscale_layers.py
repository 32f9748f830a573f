"""The OME-Zarr pyramid layers over pyramids written by zarr-python."""
from __future__ import annotations

import numpy as np
import pytest
import zarr

import orvel_deded.zarr as host
from orvel_deded import _internal
from conftest import layered
from test_ome_zarr_layers import RED_GREEN, STORES, composite, embedded_pngs
from zarr_fixtures import ControlledHost, run_counting_on_one_worker

UM = 1e-6  # one level-0 pixel, in metres
VIEW = 100


def write_pyramid(root, levels, chunks=(1, 256, 256), shards=None, *, axes=None, scales=None,
                  group_path="", attrs=None, dtype=None):
    """Level arrays "0", "1", ... and the "ome" attribute of a multiscale image."""
    zarr.open_group(str(root), mode="w", zarr_format=3)
    group = zarr.open_group(str(root), mode="a", zarr_format=3, path=group_path or None)
    for i, data in enumerate(levels):
        kwargs = {"shards": shards} if shards else {}
        arr = group.create_array(str(i), shape=data.shape, dtype=dtype or data.dtype,
                                 chunks=chunks, fill_value=0, **kwargs)
        arr[...] = data
    if axes is None:
        axes = [{"name": "c", "type": "channel"}, {"name": "y", "type": "space", "unit": "micrometer"},
                {"name": "x", "type": "space", "unit": "micrometer"}]
    if scales is None:
        scales = [[1.0, 2.0**i, 2.0**i] for i in range(len(levels))]
    datasets = [{"path": str(i), "coordinateTransformations": [{"type": "scale", "scale": s}]}
                for i, s in enumerate(scales)]
    group.attrs["ome"] = attrs if attrs is not None else {
        "version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}


def pyramid_levels(size=1000, n=3, channels=2, seed=3):
    rng = np.random.default_rng(seed)
    level0 = rng.integers(0, 1000, size=(channels, size, size)).astype(np.uint16)
    return [level0[:, :: 2**i, :: 2**i].copy() for i in range(n)]


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "pyramid.zarr"
    host.register_store("s", root)
    yield root
    host.unregister_store("s")


def camera(x0, x1, y0, y1):
    """A camera showing data x in [x0, x1] and y in [y0, y1] in a square plot."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -(2 * x0 - 1) * sx - 1, -(2 * y0 - 1) * sy - 1, 0, 1]


def pyramid_layer(**extra):
    return ("OmeZarrBitmapMultiscaleLayer",
            {"layer_id": "img", "channel_settings": RED_GREEN, **extra})


async def render(*layers, fmt="Vector", **kwargs):
    kwargs = {"stores": STORES, "width": VIEW, "height": VIEW, "cache_enabled": False, **kwargs}
    return await _internal.render_py(format=fmt, **layered(*layers, **kwargs))


def raster(out):
    return np.frombuffer(out[:-1], np.uint8).reshape(VIEW, VIEW, 4)


def chunk_keys(keys):
    return {k for k in keys if "/c/" in k}


@pytest.mark.parametrize("corner", ["top", "bottom"])
async def test_corner_views_of_level_zero(store, monkeypatch, corner):
    levels = pyramid_levels()
    write_pyramid(store, levels)
    rows = slice(0, 100) if corner == "top" else slice(900, 1000)
    y0 = 900 * UM if corner == "top" else 0.0
    view = camera(0.0, 100 * UM, y0, y0 + 100 * UM)
    controlled = ControlledHost(monkeypatch)
    out = await render(pyramid_layer(), fmt="Raster", camera_view=view)
    assert out[-1] == 0
    expected = composite(levels[0][:, rows, 0:100], RED_GREEN)
    assert np.abs(raster(out).astype(int) - expected).max() <= 2
    # Level 0 and the coarser levels, one chunk each per channel.
    row0, row1 = (0, 0) if corner == "top" else (3, 1)
    expected_keys = {f"{level}/c/{c}/{row}/0" for c in (0, 1)
                     for level, row in [(0, row0), (1, row1), (2, 0)]}
    assert chunk_keys(controlled.keys) == expected_keys
    assert all(controlled.keys[k] == 1 for k in expected_keys)


async def test_not_ready_fine_shard_shows_the_coarser_level(store):
    levels = pyramid_levels()
    write_pyramid(store, levels, shards=(1, 512, 512))
    not_ready = {"0/c/0/0/0", "0/c/1/0/0"}
    host.register_store("s", store, readiness=lambda key, rng: 0 if key in not_ready else 1)
    view = camera(0.0, 100 * UM, 900 * UM, 1000 * UM)
    kwargs = {"camera_view": view, "wait_for_store_gets": False}
    out = await render(pyramid_layer(), **kwargs)
    assert out[-1] == 1
    # Tiles are shards: level 1 is one tile, which hides level 2; the incomplete level 0 draws
    # nothing and hides nothing.
    [png] = embedded_pngs(out)
    assert np.array_equal(png, composite(levels[1], RED_GREEN))
    picked = await _internal.pick_py(10.5, 90.5, stores=STORES, cache_enabled=False,
                                     **layered(pyramid_layer(), width=VIEW, height=VIEW, **kwargs))
    [result] = picked["layer_results"]
    assert result["layer_id"] == "img_level1_tile_0_0"
    # Screen (10.5, 90.5) is level-0 pixel (10, 9): level-1 pixel (5, 4).
    assert result["info"]["array_x"] == "5" and result["info"]["array_y"] == "4"
    assert result["info"]["0"] == str(levels[1][0, 4, 5])


async def test_a_view_beside_the_image_reads_and_draws_nothing(store, monkeypatch):
    write_pyramid(store, pyramid_levels(size=64, n=2), chunks=(1, 32, 32))
    controlled = ControlledHost(monkeypatch)
    out = await render(pyramid_layer(), camera_view=camera(1.0, 2.0, 1.0, 2.0))
    assert out[-1] == 0
    assert embedded_pngs(out) == []
    assert not chunk_keys(controlled.keys)


async def test_bounds_choose_the_level_and_tiles(store, monkeypatch):
    write_pyramid(store, pyramid_levels(size=256, n=2), chunks=(1, 64, 64))
    view = camera(0.0, 100 * UM, 0.0, 100 * UM)
    controlled = ControlledHost(monkeypatch)
    await render(pyramid_layer(), camera_view=view)
    assert {k.split("/")[0] for k in chunk_keys(controlled.keys)} == {"0", "1"}
    controlled.keys.clear()
    # The same data span over half the pixels: level 1 is fine enough.
    bounds = {"margin_left": 50.0, "margin_right": 0.0, "margin_top": 0.0, "margin_bottom": 0.0}
    out = await render(pyramid_layer(bounds=bounds), camera_view=view)
    assert out[-1] == 0
    assert {k.split("/")[0] for k in chunk_keys(controlled.keys)} == {"1"}


def scale(*values):
    return {"type": "scale", "scale": list(values)}


@pytest.mark.parametrize(
    "dataset_scale,multiscale_transformations",
    [
        # The OME-NGFF example "multiscales_transformations": 10 um per pixel, set by the
        # multiscale rather than by its dataset.
        ([1, 1], [scale(10, 10)]),
        ([10, 10], None),
        ([2, 5], [scale(1, 1), scale(5, 2)]),  # the last scale counts
    ],
)
async def test_multiscale_scale_multiplies_each_datasets(store, dataset_scale,
                                                        multiscale_transformations):
    size = 32
    level0 = np.random.default_rng(5).integers(0, 1000, size=(size, size)).astype(np.uint16)
    axes = [{"name": "y", "type": "space", "unit": "micrometer"},
            {"name": "x", "type": "space", "unit": "micrometer"}]
    multiscale = {
        "axes": axes,
        "datasets": [{"path": "0",
                      "coordinateTransformations": [scale(*dataset_scale)]}],
        "name": "image_with_coordinateTransformations",
    }
    if multiscale_transformations is not None:
        multiscale["coordinateTransformations"] = multiscale_transformations
    write_pyramid(store, [level0], chunks=(size, size),
                  attrs={"version": "0.5", "multiscales": [multiscale]})
    gray = [{"c_index": 0, "window": [0, 1000], "color": [1, 1, 1]}]
    layer = ("OmeZarrBitmapMultiscaleLayer", {"layer_id": "img", "channel_settings": gray})
    view = camera(0.0, 320 * UM, 0.0, 320 * UM)
    out = await render(layer, fmt="Raster", width=size, height=size, camera_view=view)
    assert out[-1] == 0
    pixels = np.frombuffer(out[:-1], np.uint8).reshape(size, size, 4)
    assert np.abs(pixels.astype(int) - composite(level0[None], gray)).max() <= 1


async def test_a_hundred_thousand_channel_settings_read_each_tile_plane_once(store, monkeypatch):
    # 100,002 settings of two channels once ran for minutes, one plane read per setting and tile.
    write_pyramid(store, pyramid_levels(size=16, n=1), chunks=(1, 8, 8))
    settings = [{"c_index": i % 2, "window": [0, 1000], "color": [0, 0, 0]} for i in range(100_002)]
    controlled = ControlledHost(monkeypatch)
    out = await render(pyramid_layer(channel_settings=settings), timeout=100)
    assert out[-1] in (0, 1)  # complete unless the loaded machine let the time-out pass
    assert set(controlled.keys[k] for k in chunk_keys(controlled.keys)) <= {1}
    assert len(chunk_keys(controlled.keys)) <= 2 * 4


def test_memo_on_one_worker(tmp_path):
    write_pyramid(tmp_path / "p.zarr", pyramid_levels(size=64, n=2), chunks=(1, 32, 32))
    out = run_counting_on_one_worker(tmp_path / "p.zarr", """
from conftest import layered
from test_ome_zarr_layers import RED_GREEN, STORES

async def main():
    for channels in (RED_GREEN[:1], RED_GREEN[:1], RED_GREEN):
        calls.clear()
        layer = ("OmeZarrBitmapMultiscaleLayer", {"channel_settings": channels})
        await _internal.render_py(format="Vector", stores=STORES, **layered(layer))
        print(" ".join(sorted(calls)) or "-")
asyncio.run(main())
""")
    first, second, added = out.stdout.split("\n")[:3]
    assert "zarr.json" in first.split() and "1/c/0/0/0" in first.split()
    assert second == "-"
    assert added.split() == ["1/c/1/0/0"]  # the whole image is one chunk of level 1 here


def bad_attrs(multiscale):
    return {"version": "0.5", "multiscales": [multiscale]}


AXES = [{"name": "y"}, {"name": "x"}]
DATASETS = [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1]}]}]


@pytest.mark.parametrize(
    "attrs,extra,message",
    [
        ({}, {}, "OME attribute missing"),
        ({"ome": {"multiscales": 5}}, {}, "Failed to parse OME attributes: "),
        ({"ome": {"version": "0.5"}}, {}, "Expected OME-NGFF multiscales metadata"),
        ({"ome": bad_attrs({"axes": [{"name": ""}] + AXES, "datasets": DATASETS})}, {},
         "Invalid OME-Zarr dimension order '?yx': Invalid dimension character '?'"),
        ({"ome": bad_attrs({"axes": [{"name": "y"}, {"name": "x", "unit": "second"}],
                            "datasets": DATASETS})}, {},
         'Expected space unit for X axis, got non-space unit: Some("second")'),
        ({"ome": bad_attrs({"axes": [{"name": "y", "unit": "second"}, {"name": "x"}],
                            "datasets": DATASETS})}, {},
         'Expected space unit for Y axis, got non-space unit: Some("second")'),
        (None, {"group_path": "nope"}, "Failed to open zarr group for OME-Zarr metadata: "),
        ({"ome": bad_attrs({"axes": AXES, "datasets": [{"path": "9"}]})}, {},
         "Failed to open array at /9: "),
        (None, {"multiscale_index": 1}, "multiscale_index 1 is out of range"),
        ({"ome": bad_attrs({"axes": AXES, "datasets": []})}, {}, "has no datasets"),
        ({"ome": bad_attrs({"axes": AXES, "datasets": [
            {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1]}]}]})}, {},
         "The scale of the dataset 0 has 1 entries"),
        ({"ome": bad_attrs({"axes": AXES, "datasets": DATASETS,
                            "coordinateTransformations": [{"type": "scale", "scale": [10]}]})},
         {}, "The scale of the multiscale image 0 has 1 entries, too few for axis position 1"),
        ({"ome": bad_attrs({"axes": [{"name": "c"}] + AXES, "datasets": DATASETS})}, {},
         "The shape of the array at /0 has 2 entries"),
        ({"ome": bad_attrs({"axes": AXES, "datasets": [{"path": "tall"}]})}, {},
         "The Y extent 4294967296 of the array at /tall is above 4294967295"),
    ],
)
async def test_metadata_messages(store, attrs, extra, message):
    write_pyramid(store, [np.ones((8, 8), np.uint16)], chunks=(4, 4), scales=[[1, 1]],
                  axes=AXES)
    # Metadata only: no chunk of it is ever written.
    zarr.open_group(str(store), mode="a").create_array("tall", shape=(2**32, 4), dtype="uint8",
                                                       chunks=(4, 4))
    if attrs is not None:
        zarr.open_group(str(store), mode="a").attrs.put(attrs)
    layer = ("OmeZarrBitmapMultiscaleLayer",
             {"channel_settings": [{"c_index": 0, "window": [0, 1], "color": [1, 1, 1]}], **extra})
    with pytest.raises(_internal.RequestFault) as info:
        await render(layer)
    assert message in str(info.value)


async def test_label_pyramid_fills_and_picks_labels(store):
    labels = np.zeros((1, 64, 64), np.uint32)
    labels[0, 40:60, 4:20] = 9
    write_pyramid(store, [labels, labels[:, ::2, ::2].copy()], chunks=(1, 32, 32))
    assert not (store / "0" / "c" / "0" / "0" / "1").exists()  # zero chunks left out
    red = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}
    layer = ("OmeZarrBitmaskMultiscaleLayer",
             {"layer_id": "img", "channel_settings": [[0, False, True, None, None, None, red]],
              "stroke_width_unit_mode": "Data"})
    kwargs = {"camera_view": camera(0.0, 64 * UM, 0.0, 64 * UM)}
    out = await render(layer, fmt="Raster", **kwargs)
    assert out[-1] == 0
    pixels = raster(out)
    px = VIEW / 64  # output pixels per level-0 pixel
    assert tuple(pixels[int(50.5 * px), int(10.5 * px)]) == (255, 0, 0, 255)
    assert pixels[int(10.5 * px), int(10.5 * px), 3] == 0
    picked = await _internal.pick_py(10.5 * px, (63 - 50 + 0.5) * px, stores=STORES,
                                     cache_enabled=False,
                                     **layered(layer, width=VIEW, height=VIEW, **kwargs))
    [result] = picked["layer_results"]
    assert result["layer_id"] == "img_level0_tile_1_0"
    assert result["info"] == {"0": "9", "x": "10", "y": "18", "array_x": "10", "array_y": "50"}


# A pyramid whose coarser level halves one more axis: level 0 has the planes 20, 20, 120, 120
# along it, level 1 the planes 20 and 120, so each level shows the plane at the same depth or
# time. Both layers draw a plane's value as the red channel: the image through a window of
# [0, 255], the labels through one colour per label whose red is the label itself.
PLANES = np.array([20, 20, 120, 120], np.uint16)
AXIS_NAMES = {"z": ("z", "space"), "t": ("t", "time")}
RED_BY_VALUE = {
    "OmeZarrBitmapMultiscaleLayer": {
        "channel_settings": [{"c_index": 0, "window": [0, 255], "color": [1, 0, 0]}]},
    "OmeZarrBitmaskMultiscaleLayer": {
        "channel_settings": [[0, False, True, None, None, None, {
            "color_mode": "InstancedRgb",
            "color_params": {"r_values": {"dtype": "Uint8", "values": list(range(1, 121))},
                             "g_values": {"dtype": "Uint8", "values": [0] * 120},
                             "b_values": {"dtype": "Uint8", "values": [0] * 120}}}]]},
}


def write_stack(root, axis, kept=False):
    """A 4-plane, 8 x 8 level 0 and a 4 x 4 level 1 of 2 planes along `axis` (4 when `kept`)."""
    level0 = np.repeat(PLANES, 64).reshape(4, 8, 8)
    level1 = level0[:, ::2, ::2] if kept else level0[::2, ::2, ::2]
    name, kind = AXIS_NAMES[axis]
    axes = [{"name": name, "type": kind}, {"name": "y", "type": "space"},
            {"name": "x", "type": "space"}]
    write_pyramid(root, [level0, level1.copy()], chunks=(1, 8, 8), axes=axes,
                  scales=[[1.0, 1.0, 1.0], [1.0 if kept else 2.0, 2.0, 2.0]])


# Level 1 pixels are 2 um: a 3-pixel plot of the 8 um image shows level 1, a 16-pixel one level 0.
ZOOMS = {"out": (3, 1), "in": (16, 0)}


@pytest.mark.parametrize("layer_type", sorted(RED_BY_VALUE))
@pytest.mark.parametrize("axis,kept", [("z", False), ("t", False), ("z", True)])
@pytest.mark.parametrize("target", [1, 3])
@pytest.mark.parametrize("zoom", sorted(ZOOMS))
async def test_each_level_draws_and_picks_the_plane_at_the_same_depth(
        store, layer_type, axis, kept, target, zoom):
    write_stack(store, axis, kept)
    size, level = ZOOMS[zoom]
    layer = (layer_type, {"layer_id": "img", **RED_BY_VALUE[layer_type], f"target_{axis}": target})
    kwargs = {"width": size, "height": size, "camera_view": camera(0.0, 8 * UM, 0.0, 8 * UM)}
    out = await render(layer, fmt="Raster", **kwargs)
    assert out[-1] == 0
    pixels = np.frombuffer(out[:-1], np.uint8).reshape(size, size, 4).astype(int)
    assert np.abs(pixels[..., 0] - PLANES[target]).max() <= 1
    picked = await _internal.pick_py(size / 2, size / 2, stores=STORES,
                                     cache_enabled=False, **layered(layer, **kwargs))
    [result] = picked["layer_results"]
    assert result["layer_id"] == f"img_level{level}_tile_0_0"
    assert result["info"]["0"] == str(PLANES[target])



# A plane beyond level 0 once failed on whichever level the view chose, naming the coarsest
# level's extent and no key. An axis the image does not have ignores its key.
@pytest.mark.parametrize("layer_type", sorted(RED_BY_VALUE))
@pytest.mark.parametrize("axis,kept,key,target,message", [
    ("z", False, "target_z", 4, "target_z 4 is out of range: level 0 has 4 planes along Z"),
    ("z", True, "target_z", 4, "target_z 4 is out of range: level 0 has 4 planes along Z"),
    ("z", False, "target_z", 2**32 - 1,
     "target_z 4294967295 is out of range: level 0 has 4 planes along Z"),
    ("t", False, "target_t", 7, "target_t 7 is out of range: level 0 has 4 planes along T"),
    ("z", False, "target_t", 7, None),
    ("t", False, "target_z", 7, None),
])
@pytest.mark.parametrize("zoom", sorted(ZOOMS))
async def test_a_plane_beyond_level_zero_ends_the_request_naming_the_key(
        store, layer_type, axis, kept, key, target, message, zoom):
    write_stack(store, axis, kept)
    size, _ = ZOOMS[zoom]
    layer = (layer_type, {"layer_id": "img", **RED_BY_VALUE[layer_type], key: target})
    kwargs = {"width": size, "height": size, "camera_view": camera(0.0, 8 * UM, 0.0, 8 * UM)}
    if message is None:
        out = await render(layer, fmt="Raster", **kwargs)
        assert out[-1] == 0
        pixels = np.frombuffer(out[:-1], np.uint8).reshape(size, size, 4).astype(int)
        assert np.abs(pixels[..., 0] - PLANES[0]).max() <= 1
        return
    with pytest.raises(_internal.RequestFault) as info:
        await render(layer, fmt="Raster", **kwargs)
    assert str(info.value) == "request failed: " + message
    with pytest.raises(_internal.RequestFault) as info:
        await _internal.pick_py(size / 2, size / 2, stores=STORES, cache_enabled=False,
                                **layered(layer, **kwargs))
    assert str(info.value) == "request failed: " + message

def test_tiles_of_one_coarse_plane_share_their_memo_and_others_do_not(tmp_path):
    write_stack(tmp_path / "p.zarr", "z")
    out = run_counting_on_one_worker(tmp_path / "p.zarr", """
from conftest import layered
from test_ome_zarr_multiscale_layers import RED_BY_VALUE, STORES, UM, camera
layer_type = "OmeZarrBitmapMultiscaleLayer"

async def main():
    # Level 1 alone: planes 1 and 3 of level 0 are its planes 0 and 1, plane 2 its plane 1.
    for target in (1, 3, 2):
        calls.clear()
        layer = (layer_type, {**RED_BY_VALUE[layer_type], "target_z": target})
        out = await _internal.render_py(
            format="Raster", stores=STORES, width=3, height=3,
            camera_view=camera(0.0, 8 * UM, 0.0, 8 * UM), **layered(layer))
        print(out[0], " ".join(sorted(k for k in calls if "/c/" in k)) or "-")
asyncio.run(main())
""")
    assert out.stderr == ""
    assert out.stdout.split("\n")[:3] == ["20 1/c/0/0/0", "120 1/c/1/0/0", "120 -"]
