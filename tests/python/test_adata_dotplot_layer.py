"""The AnnData dot plot over stores written by anndata: summaries, layout, picks, failures,
time-outs and memoisation."""
from __future__ import annotations

import logging
import warnings
import xml.etree.ElementTree as ET
from collections import Counter
from pathlib import Path

import anndata as ad
import numpy as np
import pytest
import zarr

import orvel_deded.zarr as host
from orvel_deded import _internal
from adata_fixtures import GENES, GROUPS, dense, expected_summary, make_adata, write_adata
from conftest import guarded, layered
from zarr_fixtures import never_answered, run_counting_on_one_worker

STORES = {"s": {"store_type": "LocalStore", "store_params": {"path": "unused"}}}
W, H = 400, 300


@pytest.fixture
def store(tmp_path):
    """Registers an AnnData store written by the test; yields a writer."""

    def register(adata, **kwargs):
        path = write_adata(tmp_path / "a.zarr", adata, **kwargs)
        host.register_store("s", path)
        return path

    yield register
    host.unregister_store("s")


def dotplot(**params):
    return ("AdataZarrDotPlotLayer", {"var_names": GENES, **params})


def point_group(svg: bytes):
    """The group of the dots: the first clipped group, the point sub-layer being drawn first
    (clip paths are shared by equal rectangles, so their ids do not tell the layers apart)."""
    root = ET.fromstring(svg[:-1].decode())
    for g in root.iter():
        if g.tag.endswith("g") and g.get("clip-path"):
            return g
    return None


def circles(svg: bytes):
    """(cx, cy, r, fill) of the dots."""
    group = point_group(svg)
    if group is None:
        return []
    return [(float(c.get("cx")), float(c.get("cy")), float(c.get("r")), c.get("fill"))
            for c in group if c.tag.endswith("circle")]


def labels(svg: bytes):
    """{text: (x, y)} of the text elements."""
    root = ET.fromstring(svg[:-1].decode())
    return {t.text: (float(t.get("x")), float(t.get("y"))) for t in root.iter()
            if t.tag.endswith("text")}


def translation(svg: bytes):
    x, y = point_group(svg).get("transform")[len("translate("):-1].split(",")
    return float(x), float(y)


async def render(layer, **kwargs):
    kwargs = {"format": "Vector", "width": W, "height": H, "stores": STORES, **kwargs}
    return await _internal.render_py(**layered(layer), **kwargs)


async def pick_at(layer, cx, cy, **kwargs):
    """A pick at the SVG position (cx, cy); the pick's screen y counts from the bottom."""
    kwargs = {"width": W, "height": H, "stores": STORES, **kwargs}
    return await _internal.pick_py(cx, H - cy, **{**layered(layer), **kwargs})


@pytest.mark.parametrize("layout", ["dense", "csr", "csc"])
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("layer", ["X", "counts"])
@pytest.mark.parametrize("cutoff", [0.0, 0.5])
async def test_picked_summaries_equal_numpy_and_scanpy(store, layout, zarr_format, layer, cutoff):
    sc = pytest.importorskip("scanpy", reason="scanpy, a benchmark peer, is not installed")

    adata = make_adata(layout)
    store(adata, zarr_format=zarr_format)
    layer_params = dotplot(layer=layer, expression_cutoff=cutoff)
    out = await render(layer_params)
    assert out[-1] == 0
    dots = circles(out)
    assert len(dots) == len(GENES) * len(GROUPS)

    fig = sc.pl.dotplot(adata, GENES, groupby="bulk_labels", layer=None if layer == "X" else layer,
                        expression_cutoff=cutoff, return_fig=True, use_raw=False)
    for cx, cy, _, _ in dots:
        picked = await pick_at(layer_params, cx, cy)
        (result,) = picked["layer_results"]
        assert result["layer_id"] == "_point_sublayer"
        info = result["info"]
        assert set(info) == {"var_name", "obs_value", "mean_expression", "fraction_expressing"}
        mean, fraction = expected_summary(adata, layer, info["var_name"], info["obs_value"], cutoff)
        assert np.float32(info["mean_expression"]) == mean
        assert np.float32(info["fraction_expressing"]) == fraction
        peer_mean = fig.dot_color_df.loc[info["obs_value"], info["var_name"]]
        peer_fraction = fig.dot_size_df.loc[info["obs_value"], info["var_name"]]
        assert float(info["mean_expression"]) == pytest.approx(peer_mean, rel=1e-5, abs=1e-7)
        assert float(info["fraction_expressing"]) == pytest.approx(peer_fraction, rel=1e-5)


def expected_dots(adata, swap: bool, left=0.0, right=0.0, top=0.0, bottom=0.0):
    """Positions, radii and colour values of the dots, computed with numpy in f32."""
    pw, ph = np.float32(max(W - (left + right), 1)), np.float32(max(H - (top + bottom), 1))
    gene_extent, group_extent = (ph, pw) if swap else (pw, ph)
    gene_bw = np.float32(gene_extent / len(GENES))
    group_bw = np.float32(group_extent / len(GROUPS))
    r_max = max(min(gene_bw, group_bw) * np.float32(0.45), np.float32(1.0))
    xs, ys, radii, means = [], [], [], []
    for i, gene in enumerate(GENES):
        for j, group in enumerate(GROUPS):
            mean, fraction = expected_summary(adata, "X", gene, group, 0.0)
            gene_c = np.float32(np.float64(gene_extent) / len(GENES) * i) + gene_bw * np.float32(0.5)
            group_c = np.float32(np.float64(group_extent) / len(GROUPS) * j) + group_bw * np.float32(0.5)
            x, y = (group_c, gene_c) if swap else (gene_c, group_c)
            xs.append(float(x))
            ys.append(float(y))
            radii.append(float(np.float32(float(fraction) * float(r_max))))
            means.append(float(mean))
    return xs, ys, radii, means


def f32(values):
    return {"dtype": "Float32", "values": values}


async def expected_svg(adata, swap):
    """The SVG of a point layer drawing the dots numpy computes."""
    xs, ys, radii, means = expected_dots(adata, swap)
    reference = ("PointLayer", {
        "layer_id": "_point_sublayer",
        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
        "position_x": f32(xs), "position_y": f32(ys),
        "point_radius": {"size_mode": "InstancedSize", "size_params": {"values": f32(radii)}},
        "fill_color": {"color_mode": "Quantitative", "color_params": {
            "values": f32(means), "colormap": "Viridis", "domain": [min(means), max(means)]}},
    })
    return await _internal.render_py(format="Vector", width=W, height=H, **layered(reference))


@pytest.mark.parametrize("swap", [False, True])
async def test_dots_equal_a_point_layer_of_numpy_positions(store, swap):
    adata = make_adata("csr")
    store(adata)
    out = await render(dotplot(swap_axes=swap))
    expected = await expected_svg(adata, swap)
    got = circles(out)
    assert got == circles(expected)
    # Genes run along x unless the axes are swapped.
    gene_axis = [c[1] if swap else c[0] for c in got]
    assert len(set(gene_axis)) == len(GENES)


@pytest.mark.parametrize("layout", ["dense", "csr", "csc"])
async def test_dots_over_many_cells_equal_numpy(store, layout):
    # Enough cells that each gene's groups are summed away from the request's own thread.
    adata = make_adata(layout, 70_000)
    store(adata)
    out = await render(dotplot(), cache_enabled=False)
    assert out[-1] == 0
    expected = await expected_svg(adata, False)
    assert circles(out) == circles(expected)


async def test_raster_dots_have_their_colours(store):
    store(make_adata("csr"))
    layer = dotplot(bounds={"margin_right": 100, "margin_bottom": 40, "margin_left": 40})
    vector = await render(layer)
    raster = await render(layer, format="Raster")
    assert raster[-1] == 0
    pixels = np.frombuffer(raster[:-1], dtype=np.uint8).reshape(H, W, 4)
    dx, dy = translation(vector)
    for cx, cy, r, fill in circles(vector):
        if r < 3:
            continue
        rgb = [int(v) for v in fill[4:-1].split(",")]
        x, y = int(cx + dx), int(cy + dy)
        assert np.abs(pixels[y, x, :3].astype(int) - rgb).max() <= 2, (cx, cy, fill)


async def test_legends_stand_in_the_right_margin(store):
    store(make_adata("csr"))
    out = await render(dotplot(bounds={"margin_right": 120, "margin_top": 20}))
    shown = labels(out)
    assert shown["Mean expression"][0] == W - 120 + 5
    assert shown["Fraction expressing"][0] == W - 120 + 5
    assert shown["Fraction expressing"][1] - shown["Mean expression"][1] == 100
    # The size legend's largest sample is the largest dot radius R.
    root = ET.fromstring(out[:-1].decode())
    radii = [float(c.get("r")) for c in root.iter() if c.tag.endswith("circle")]
    dots = [c[2] for c in circles(out)]
    r_max = min((W - 120) / len(GENES), (H - 20) / len(GROUPS)) * 0.45
    assert max(radii) == pytest.approx(r_max, rel=1e-6)
    assert min(r for r in radii if r not in dots) == pytest.approx(0.2 * r_max, rel=1e-6)


async def test_picks_outside_the_dots_or_without_dots_answer_nothing(store):
    store(make_adata("csr"))
    layer = dotplot(bounds={"margin_left": 100})
    assert (await pick_at(layer, 50, H / 2))["layer_results"] == []
    assert (await pick_at(dotplot(var_names=["nope"]), W / 2, H / 2))["layer_results"] == []
    # Between dots, the nearest answers.
    (hit,) = (await pick_at(layer, 101, 1))["layer_results"]
    assert (hit["info"]["var_name"], hit["info"]["obs_value"]) == ("g0", GROUPS[-1])


async def test_missing_gene_and_category_keep_their_bands(store, caplog):
    adata = make_adata("csc")
    store(adata)
    layer = dotplot(var_names=["g0", "nope", "g2"], categories=["a", "zz", "c"])
    with caplog.at_level(logging.INFO, logger="orvel_core.bindings.python"):
        out = await render(layer)
    assert out[-1] == 0
    messages = [r.getMessage() for r in caplog.records if r.name == "orvel_core.bindings.python"]
    assert 'dotplot_data: gene "nope" not found in var names; skipping' in messages
    assert 'dotplot_data: obs category "zz" not found; skipping' in messages
    dots = circles(out)
    # Two genes found, each over three groups; the missing gene's middle band stays empty.
    assert sorted({round(c[0], 3) for c in dots}) == [round(W / 6, 3), round(5 * W / 6, 3)]
    # The missing category's dots have radius 0 and sit in the middle band.
    assert [c[2] for c in dots if c[1] == H / 2] == [0.0, 0.0]
    assert all(c[2] > 0 for c in dots if c[1] != H / 2)


async def test_repeated_names_keep_their_own_bands(store):
    store(make_adata("csr"))
    out = await render(dotplot(var_names=["g1", "g1"], categories=["b", "b"]))
    dots = circles(out)
    assert sorted({(c[0], c[1]) for c in dots}) == sorted(
        {(W / 4, H * 3 / 4), (W / 4, H / 4), (W * 3 / 4, H * 3 / 4), (W * 3 / 4, H / 4)})


@pytest.mark.parametrize("spoil,message", [
    ("codes", 'The obs column "bulk_labels" holds 5 codes but the expression matrix "/X" has 12 '
              'rows'),
    ("var_column", 'Unsupported var column encoding at "/var/kind": Categorical { ordered: false, '
                   'encoding_version: V0_2_0 }'),
    ("data_chunk", 'error loading AnnData expression column for gene "g0" at "/X": Codec('),
    ("codes_chunk", "error during AdataZarrDotPlotLayer prepare: Codec("),
])
async def test_broken_stores_end_the_request(store, spoil, message):
    path = store(make_adata("csr"))
    params = {}
    if spoil == "codes":
        group = zarr.open_group(path, mode="a", use_consolidated=False)
        attrs = dict(group["obs/bulk_labels/codes"].attrs)
        del group["obs/bulk_labels/codes"]
        codes = group.create_array("obs/bulk_labels/codes", shape=(5,), dtype="int8")
        codes[:] = np.zeros(5, dtype=np.int8)
        codes.attrs.update(attrs)
    elif spoil == "var_column":
        params["gene_symbols"] = "kind"
    else:
        spoilt = path / ("X/data" if spoil == "data_chunk" else "obs/bulk_labels/codes")
        for chunk in spoilt.rglob("*"):
            if chunk.is_file() and chunk.name not in ("zarr.json",):
                chunk.write_bytes(b"\x28\xb5\x2f\xfd garbage")
    with pytest.raises(_internal.RequestFault) as info:
        await render(dotplot(**params), cache_enabled=False)
    assert message in str(info.value)


def refuse_ranges(monkeypatch, prefix: str):
    """Status peeks answer "not ready" for keys under `prefix`."""
    for name in ["zarr_get_range_from_offset_status", "zarr_get_range_from_end_status"]:
        original = getattr(host, name)

        def peek(store_name, key, *rest, _original=original):
            return 0 if key.startswith(prefix) else _original(store_name, key, *rest)

        monkeypatch.setattr(host, name, peek)


@pytest.mark.parametrize("prefix,groups_shown", [("obs/bulk_labels/codes", False), ("X/", True)])
async def test_refused_ranges_leave_the_plot_incomplete(store, monkeypatch, prefix, groups_shown):
    store(make_adata("csr"), sharded=True)
    refuse_ranges(monkeypatch, prefix)
    out = await render(dotplot(categories=["a", "b"]), wait_for_store_gets=False,
                       cache_enabled=False)
    assert out[-1] == 1
    assert circles(out) == []
    shown = labels(out)
    assert set(GENES) | {"Mean expression", "Fraction expressing"} <= set(shown)
    # Without the obs column the group axis is empty, even with `categories` given.
    assert ({"a", "b"} <= set(shown)) == groups_shown


@pytest.mark.parametrize("swap", [False, True])
async def test_axis_labels_sit_on_the_dots_with_bounds_unlike_the_view(store, swap):
    store(make_adata("csr"))
    layer = dotplot(swap_axes=swap, bounds={"margin_left": 50, "margin_bottom": 40})
    out = await render(layer, margins={"margin_left": 10, "margin_right": 10, "margin_top": 10,
                                       "margin_bottom": 10})
    dx, dy = translation(out)
    assert dx == 50
    columns = sorted({cx + dx for cx, _, _, _ in circles(out)})
    rows = sorted({cy + dy for _, cy, _, _ in circles(out)})
    shown = labels(out)
    along_x, along_y = (GROUPS, GENES) if swap else (GENES, GROUPS)
    assert sorted(shown[name][0] for name in along_x) == pytest.approx(columns, abs=1e-3)
    assert sorted(shown[name][1] for name in along_y) == pytest.approx(rows, abs=1e-3)


async def test_silent_host_times_out(store, monkeypatch):
    store(make_adata("csr"))
    monkeypatch.setattr(host, "zarr_get", never_answered)
    out = await guarded(render(dotplot(), timeout=50, cache_enabled=False))
    assert out[-1] == 1
    assert circles(out) == []


async def test_raster_request_whose_host_is_silent_times_out_and_draws_the_rest(store,
                                                                               monkeypatch):
    # Under raster output a time-out still ends the load at once and leaves the plot
    # incomplete, with the axes drawn.
    store(make_adata("csr"))
    layer = dotplot(bounds={"margin_left": 40, "margin_bottom": 40, "margin_right": 100})
    drawn = await render(layer, format="Raster", cache_enabled=False)
    monkeypatch.setattr(host, "zarr_get", never_answered)
    out = await guarded(render(layer, format="Raster", timeout=50, cache_enabled=False))
    assert out[-1] == 1
    pixels = np.frombuffer(out[:-1], dtype=np.uint8).reshape(H, W, 4)
    full = np.frombuffer(drawn[:-1], dtype=np.uint8).reshape(H, W, 4)
    # No dot, no legend; the axis lines of the left and bottom margins are drawn.
    assert pixels[:, :, 3].any()
    assert (pixels[:, :, 3] > 0).sum() < (full[:, :, 3] > 0).sum()


async def test_raster_requests_dropped_at_any_moment_leave_the_next_one_whole(store,
                                                                             monkeypatch):
    # A raster dot plot compiles its sub-layers on the device while the data loads: requests
    # dropped at every stage of that (slow host reads) end cleanly, and the next request draws
    # the same pixels as before.
    import asyncio

    store(make_adata("csr"))
    layer = dotplot()
    reference = await render(layer, format="Raster", cache_enabled=False)
    original = host.zarr_get

    def slow(*args):
        async def read():
            await asyncio.sleep(0.004)
            return await original(*args)

        return read()

    monkeypatch.setattr(host, "zarr_get", slow)
    for delay in [0.0, 0.001, 0.003, 0.006, 0.01, 0.02, 0.03, 0.05, 0.08]:
        task = asyncio.ensure_future(render(layer, format="Raster", cache_enabled=False))
        await asyncio.sleep(delay)
        if task.cancel():
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            assert await task == reference
    # A time-out mid-load too, however fast the machine: the first 7 of the 14 reads answer,
    # the others never do.
    reads = []

    def half_then_silent(*args):
        reads.append(args)
        return slow(*args) if len(reads) <= 7 else never_answered()

    monkeypatch.setattr(host, "zarr_get", half_then_silent)
    timed_out = await guarded(render(layer, format="Raster", cache_enabled=False, timeout=15))
    assert timed_out[-1] == 1
    monkeypatch.setattr(host, "zarr_get", slow)
    assert await render(layer, format="Raster", cache_enabled=False) == reference


def write_small_chunks(path: Path, adata, layout: str, sharded: bool) -> Path:
    """The store of `adata` with X rewritten in chunks (or shards of several inner chunks)
    smaller than a gene's share of it, so that genes share chunks."""
    write_adata(path, adata)
    if layout == "dense":
        kwargs = {"chunks": (7, 1), "shards": (14, 2)} if sharded else {"chunks": (7, 3)}
    else:
        kwargs = {"chunks": (5,), "shards": (10,)} if sharded else {"chunks": (5,)}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        group = zarr.open_group(path, mode="a", use_consolidated=False)
        ad.io.write_elem(group, "X", adata.X, dataset_kwargs=kwargs)
    return path


@pytest.mark.parametrize("sharded", [False, True])
@pytest.mark.parametrize("layout", ["dense", "csr", "csc"])
async def test_each_stored_key_is_fetched_once_per_request(tmp_path, monkeypatch, layout,
                                                           sharded):
    # The process's runtime has a worker per processor: the phases of one request resume on
    # any of them, with or without the memo.
    adata = make_adata(layout, 40)
    name = f"once_{layout}"
    stores = {name: STORES["s"]}
    host.register_store(name, write_adata(tmp_path / "whole.zarr", adata))
    reference = await render(dotplot(), stores=stores, cache_enabled=False)
    host.register_store(name, write_small_chunks(tmp_path / "a.zarr", adata, layout, sharded))
    calls = Counter()
    for fn in ["zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end"]:
        def counting(store_name, *args, _original=getattr(host, fn), _fn=fn):
            calls[(_fn, *args)] += 1
            return _original(store_name, *args)

        monkeypatch.setattr(host, fn, counting)
    try:
        for cache in [False, True]:
            fetched = []
            for _ in range(20):
                calls.clear()
                out = await render(dotplot(), stores=stores, cache_enabled=cache)
                assert circles(out) == circles(reference)
                assert max(calls.values(), default=1) == 1, calls.most_common(3)
                fetched.append(set(calls))
            if not cache:
                assert all(keys == fetched[0] for keys in fetched)
                assert any(key[1].startswith("X/") for key in fetched[0])
    finally:
        host.unregister_store(name)


def test_memo_on_one_worker(tmp_path):
    # One worker thread, so every lookup sees the same memo.
    adata = make_adata("csr")
    write_adata(tmp_path / "a.zarr", adata)
    out = run_counting_on_one_worker(tmp_path / "a.zarr", """
from conftest import layered
from test_adata_dotplot_layer import STORES, circles, dotplot

for name in ["zarr_get_range_from_offset", "zarr_get_range_from_end"]:
    def ranged(*args, _original=getattr(host, name)):
        calls[args[1]] += 1
        return _original(*args)
    setattr(host, name, ranged)

async def main():
    runs = [("X", True, None), ("X", True, None), ("counts", True, None), ("X", False, None),
            ("X", True, "index")]
    for layer, cache, symbols in runs:
        calls.clear()
        layer = dotplot(layer=layer, **({"gene_symbols": symbols} if symbols else {}))
        out = await _internal.render_py(format="Vector", width=400, height=300, stores=STORES,
                                        cache_enabled=cache, **layered(layer))
        dots = ";".join(c[3].replace(" ", "") + "/" + str(c[2]) for c in circles(out))
        print(sum(calls.values()), dots)
asyncio.run(main())
""")
    lines = [line.split(" ") for line in out.stdout.split("\n") if line]
    assert len(lines) == 5, out.stderr
    (first, dots_x), (second, again), (counts_calls, dots_counts), (uncached, _), rest = lines
    assert int(first) > 0
    assert int(second) == 0 and again == dots_x
    # Changing only the matrix reads again and shows its own numbers.
    assert int(counts_calls) > 0 and dots_counts != dots_x
    assert int(uncached) == int(first)
    # A var column named "index" (genes in reverse) keys apart from the var index.
    index_calls, dots_reversed = rest
    assert int(index_calls) > 0
    assert dots_reversed.split(";") == [
        d for k in reversed(range(len(GENES))) for d in dots_x.split(";")[3 * k:3 * k + 3]]
