import logging
import os
import re

import numpy as np
import pytest

import orvel_deded.zarr as host_stores
from orvel_deded import _internal
from conftest import guarded, layered
from zarr_fixtures import never_answered

FONT_DIR = "/usr/share/fonts/opentype/urw-base35"
# Enough sequential renders that at least two land on the same worker thread.
RENDERS_PER_WORKER = (os.cpu_count() or 1) + 1


def column(*values, dtype="Float32"):
    return {"dtype": dtype, "values": list(values)}


def text_params(texts=("A",), xs=None, ys=None, **extra):
    xs = xs if xs is not None else [20.0] * len(texts)
    ys = ys if ys is not None else [20.0] * len(texts)
    return {
        "layer_id": "labels",
        "text_vec": list(texts),
        "position_x": column(*xs),
        "position_y": column(*ys),
        "data_unit_mode_x": "Pixels",
        "data_unit_mode_y": "Pixels",
        **extra,
    }


async def raster(params, width=40, height=40, **kwargs):
    out = await _internal.render_py(
        **layered(("TextLayer", params), width=width, height=height, **kwargs)
    )
    pixels = np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)
    return pixels, out[-1]


async def vector(params, **kwargs):
    out = await _internal.render_py(**layered(("TextLayer", params), format="Vector", **kwargs))
    return out[:-1].decode(), out[-1]


class FontStore:
    """Answers of the host's font store: a peek answer, and fetched bytes or (`silent`) none."""

    def __init__(self, monkeypatch, status=1, payload=b"", silent=False):
        self.status = status
        self.payload = payload
        self.silent = silent
        self.peeks = []
        self.fetches = []
        monkeypatch.setattr(host_stores, "zarr_get_status", self._peek)
        monkeypatch.setattr(host_stores, "zarr_get", self._get)

    def _peek(self, store, key):
        self.peeks.append((store, key))
        return self.status

    async def _get(self, store, key):
        self.fetches.append((store, key))
        if self.silent:
            await never_answered()
        return self.payload


async def test_label_covers_pixels_at_its_anchor():
    pixels, status = await raster(text_params(["A"], [20.0], [20.0], text_size=12))
    assert status == 0
    alpha = pixels[:, :, 3]
    rows, cols = np.nonzero(alpha)
    assert len(rows) > 10
    # Start alignment, alphabetic baseline: the glyph sits right of and above the anchor
    # (row 20 from the top is y 20 from the bottom).
    assert cols.min() >= 19 and cols.max() <= 30
    assert rows.max() <= 21 and rows.min() >= 9
    # Black text.
    assert pixels[alpha > 200][:, :3].max() == 0


async def test_svg_text_carries_font_anchor_baseline_and_rotation():
    params = text_params(
        ["hi"],
        [10.0],
        [30.0],
        text_size=20,
        font_family="Courier",
        font_weight="Bold",
        font_style="Oblique",
        text_align_mode="Middle",
        text_baseline_mode="Top",
        text_rotation=30,
        fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
    )
    svg, status = await vector(params, width=100, height=100)
    assert status == 0
    text = re.search(r"<text [^>]*>hi</text>", svg).group(0)
    for attribute in [
        'font-family="Courier"',
        'font-size="20"',
        'font-weight="bold"',
        'font-style="oblique"',
        'text-anchor="middle"',
        'dominant-baseline="text-before-edge"',
        'transform="rotate(30 10 70)"',
        'x="10"',
        'y="70"',
        'fill="rgb(255, 0, 0)"',
    ]:
        assert attribute in text


async def test_svg_defaults_and_filtered_strings():
    params = text_params(
        ["keep", "drop"],
        [1.0, 2.0],
        [1.0, 2.0],
        filtering_criteria=[
            {"criteria_mode": "Categorical",
             "criteria_params": {"codes": column(1, 2, dtype="Int32"), "included_codes": [1]}}
        ],
    )
    svg, _ = await vector(params)
    assert ">keep</text>" in svg and ">drop</text>" not in svg
    assert 'font-family="Helvetica"' in svg and 'font-weight="normal"' in svg
    assert 'dominant-baseline="alphabetic"' in svg and 'transform="rotate(0 1 99)"' in svg


async def test_pick_returns_nearest_index_and_text():
    params = {
        "layer_id": "labels",
        "text_vec": ["near", "far"],
        "position_x": column(0.2, 0.8),
        "position_y": column(0.2, 0.8),
    }
    picked = await _internal.pick_py(30, 30, **layered(("TextLayer", params)))
    [result] = picked["layer_results"]
    assert result["layer_id"] == "labels"
    print(result)
    assert result["info"] == {"index": "0", "text": "near"}
    # Pixel units answer nothing.
    picked = await _internal.pick_py(30, 30, **layered(("TextLayer", text_params(["a"]))))
    assert picked["layer_results"] == []


@pytest.mark.parametrize("texts", [[], [""], [" ", "  "]])
async def test_layer_without_glyph_pixels_draws_nothing(texts):
    pixels, status = await raster(text_params(texts))
    assert status == 0 and not pixels.any()


async def test_repeated_letters_share_atlas_cells_and_oversized_text_fails_clearly():
    # Thousands of glyphs of one letter fit: identical glyphs share a cell.
    many = ["A" * 200] * 50
    pixels, status = await raster(text_params(many, [0.0] * 50, [0.0] * 50, text_size=30))
    assert status == 0 and pixels.any()
    # Distinct glyphs at a huge size cannot fit one atlas: a clear fault, not a device error.
    big = text_params(["ABCDEFGHIJKLMNOP"], text_size=1500)
    with pytest.raises(_internal.RequestFault, match="do not fit the text atlas"):
        await raster(big)
    # Vector output does not need the atlas.
    svg, status = await vector(big)
    assert status == 0 and ">ABCDEFGHIJKLMNOP</text>" in svg


async def test_second_identical_render_reuses_glyph_data(caplog):
    caplog.set_level(logging.DEBUG, logger="orvel_core.layers.text_glyphs")
    # A text that no other request of the suite draws (the output corpus holds "memo test"): on a
    # machine of few processors, earlier requests would have left it in every worker's memo.
    params = text_params(["glyphs drawn twice"], layer_id="memo_layer")

    def builds():
        return sum("building glyph data" in r.getMessage() for r in caplog.records)

    for _ in range(RENDERS_PER_WORKER):
        await vector(params)
    assert 1 <= builds() < RENDERS_PER_WORKER
    caplog.clear()
    for _ in range(3):
        await vector(params, cache_enabled=False)
    assert builds() == 3


@pytest.mark.parametrize(
    "extra,message",
    [
        ({"text_size_unit_mode": "Data"},
         "text_size_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
        ({"position_y": column(1.0, 2.0)}, "position_y has length 2 but text_vec has length 3"),
        ({"text_baseline_mode": "Baseline"}, "unknown variant `Baseline`"),
        ({"background_fill_color": [1, 2]}, "invalid length 2"),
    ],
)
async def test_parameter_faults(extra, message):
    params = text_params(["a", "b", "c"], **extra)
    with pytest.raises(_internal.RequestFault, match=re.escape(message)):
        await vector(params)


# ----- fonts from the store "__fonts__" -----


async def test_builtin_family_never_asks_the_store(monkeypatch):
    store = FontStore(monkeypatch)
    params = text_params(["x"], font_family="Helvetica", font_weight="Bold", font_style="Italic")
    _, status = await raster(params)
    assert status == 0 and store.peeks == []


async def test_unknown_family_asks_the_store_with_its_key(monkeypatch):
    store = FontStore(monkeypatch, status=2)
    pixels, status = await raster(text_params(["x"], font_family="helvetica",
                                              layer_id="lower"))
    assert status == 0 and pixels.any()
    assert store.peeks == [("__fonts__", "helvetica/Normal/Normal.ttf")]
    assert store.fetches == []


async def test_fetched_font_is_drawn(monkeypatch):
    with open(os.path.join(FONT_DIR, "C059-Bold.otf"), "rb") as f:
        payload = f.read()
    store = FontStore(monkeypatch, status=1, payload=payload)
    params = text_params(["Wm"], [2.0], [10.0], text_size=16, layer_id="fetched",
                         font_family="Century", font_weight="Bold")
    fetched, status = await raster(params)
    assert status == 0 and fetched.any()
    assert store.fetches == [("__fonts__", "Century/Bold/Normal.ttf")]
    fallback, _ = await raster({**params, "font_family": None})
    assert not np.array_equal(fetched, fallback)


async def test_not_ready_font_is_incomplete_and_asked_again(monkeypatch):
    store = FontStore(monkeypatch, status=0)
    params = text_params(["x"], font_family="Pending", layer_id="pending")
    for _ in range(RENDERS_PER_WORKER):
        pixels, status = await raster(params)
        assert status == 1 and pixels.any()  # drawn with the fallback face
    assert len(store.peeks) == RENDERS_PER_WORKER


async def test_timed_out_font_is_incomplete_and_never_kept(monkeypatch):
    store = FontStore(monkeypatch, status=1, payload=b"unused", silent=True)
    params = text_params(["x"], font_family="Slow", layer_id="slow")
    for _ in range(RENDERS_PER_WORKER):
        pixels, status = await guarded(raster(params, timeout=50))
        assert status == 1 and pixels.any()
    # Every render asked again: no worker kept the fallback under the family's key. (Whether a
    # render's fetch started too depends on how far it got before its 50 ms deadline.)
    assert len(store.peeks) == RENDERS_PER_WORKER


async def test_malformed_font_is_a_request_fault(monkeypatch):
    FontStore(monkeypatch, status=1, payload=b"\x00\x01\x00\x00garbage" * 10)
    params = text_params(["x"], font_family="Broken", layer_id="broken")
    with pytest.raises(_internal.RequestFault, match="load font"):
        await raster(params)


async def test_rotation_turns_clockwise_on_screen():
    upright, _ = await raster(text_params(["l"], [20.0], [20.0], text_size=20))
    turned, _ = await raster(text_params(["l"], [20.0], [20.0], text_size=20, text_rotation=90))
    rows, cols = np.nonzero(upright[:, :, 3] > 128)
    assert np.ptp(rows) > 3 * max(np.ptp(cols), 1)  # tall and thin, above the anchor
    assert rows.max() <= 20
    rows, cols = np.nonzero(turned[:, :, 3] > 128)
    assert np.ptp(cols) > 3 * max(np.ptp(rows), 1)  # lying down, right of the anchor
    assert cols.min() >= 19


async def test_unselected_labels_take_the_background_colour():
    selection = [{"criteria_mode": "Categorical",
                  "criteria_params": {"codes": column(0, dtype="Int32"), "included_codes": [1]}}]
    params = text_params(["H"], text_size=20, selection_criteria=selection,
                         fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]})
    pixels, _ = await raster(params)
    solid = pixels[pixels[:, :, 3] == 255]
    assert len(solid) > 0 and (solid[:, :3] == 200).all()
    svg, _ = await vector(params)
    assert 'fill="rgb(200, 200, 200)"' in svg


@pytest.mark.parametrize(
    "bounds",
    [
        {"margin_left": 50.0},  # wider than the canvas
        {"margin_left": -1e30, "margin_right": 1e30},
    ],
)
async def test_empty_or_broken_plot_area_draws_nothing(bounds):
    pixels, status = await raster(text_params(["A"], bounds=bounds))
    assert status == 0 and not pixels.any()
