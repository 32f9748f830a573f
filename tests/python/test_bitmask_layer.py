import base64
import io
import re

import cairosvg
import numpy as np
import pytest
from PIL import Image

from orvel_deded import _internal
from conftest import F32_TEXTS, layered

UNWRAP = "called `Result::unwrap()` on an `Err` value: "


def mask(labels, channels, dtype="Uint32", order="CYX", **extra):
    """Layer parameters of a label array given as a numpy array in `order`."""
    labels = np.asarray(labels)
    values = labels.ravel().tolist()
    if dtype.startswith("Float"):
        values = [float(v) for v in values]
    return {
        "layer_id": "mask",
        "dimension_order": order,
        "shape": list(labels.shape),
        "channel_settings": channels,
        "data": {"dtype": dtype, "values": values},
        **extra,
    }


async def render(params, width=10, height=10, **kwargs):
    out = await _internal.render_py(
        **layered(("BitmaskLayer", params), width=width, height=height, **kwargs)
    )
    assert out[-1] == 0
    return out[:-1]


async def raster_of(params, width=10, height=10, **kwargs):
    out = await render(params, width, height, **kwargs)
    return np.frombuffer(out, np.uint8).reshape(height, width, 4)


async def svg_of(params, width=10, height=10, **kwargs):
    return (await render(params, width, height, format="Vector", **kwargs)).decode()


CHANNEL_20 = [False, True, None, None, None, None, None, [], [], None, None, None, None, None,
              True, True, False, False, False, 1]


@pytest.mark.parametrize(
    "params,message",
    [
        ({}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)"),
        ({"shape": [2, 3, 4], "channel_settings": [{}, {}],
          "data": {"dtype": "Uint8", "values": [0] * 23}},
         "data length (23) must equal the product of shape dimensions [2, 3, 4] (= 24)"),
        (mask(np.zeros((1, 1, 1), int), []), "channel_settings must contain at least one channel"),
        (mask(np.zeros((100, 200, 2), int), [{}], order="YXC"),
         "channel_settings length 1 did not match C dimension size (2)"),
        (mask(np.zeros((1, 1, 1), int), [{}], stroke_width_unit_mode="Data",
              data_unit_mode_y="Pixels"),
         "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or "
         "'normalized'"),
        (["", None, "Data", "Data", "Pixels", None, None, "CYX", [], [], 1.0, ["Uint8", []], 0],
         UNWRAP + "invalid length 13, expected fewer elements in array"),
        (mask(np.zeros((1, 1, 1), int), [CHANNEL_20]),
         UNWRAP + "invalid length 20, expected fewer elements in array"),
        (mask(np.zeros((1, 1, 1), int), [3]),
         UNWRAP + "invalid type: integer `3`, expected struct BitmaskChannelSettings"),
    ],
)
async def test_parameter_faults(params, message):
    with pytest.raises(_internal.RequestFault) as info:
        await svg_of(params)
    assert str(info.value).endswith(message)


RED = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}
BLUE = {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}
PIXELS = {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}


def texels_of(px_per_texel):
    """A model matrix placing one texel on `px_per_texel` pixels."""
    s = px_per_texel
    return [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def two_channels():
    # Channel 0: two touching objects over the top half, red, with a 1-px black outline.
    # Channel 1: object 1 (blue, half opaque) over the top-left texel; object 2 (opaque, not
    # selected) in the bottom-right texel, where channel 0 has no object.
    labels = np.array([
        [[1, 1, 2, 2], [1, 1, 2, 2], [0, 0, 0, 0], [0, 0, 0, 0]],
        [[1, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 2]],
    ])
    channels = [
        {"stroked": True, "fill_color": RED},
        {"fill_color": BLUE,
         "fill_opacity": {"opacity_mode": "InstancedOpacity",
                          "opacity_params": {"values": {"dtype": "Float32",
                                                        "values": [0.5, 1.0]}}},
         "selection_criteria": [{"criteria_mode": "Categorical",
                                 "criteria_params": {"codes": ["Uint8", [0, 1]],
                                                     "included_codes": [0]}}]},
    ]
    return mask(labels, channels, model_matrix=texels_of(4), **PIXELS)


async def test_two_channels_fill_outline_overlap_and_background():
    pixels = (await raster_of(two_channels(), 16, 16)).astype(int)
    expected = {
        (5, 2): (255, 0, 0, 255),      # inside object 1 of channel 0
        (5, 0): (255, 0, 0, 255),      # along the image's top border: no band
        (0, 5): (255, 0, 0, 255),      # along its left border: no band
        (7, 2): (0, 0, 0, 255),        # the band between objects 1 and 2, on both sides
        (8, 2): (0, 0, 0, 255),
        (5, 7): (0, 0, 0, 255),        # the band towards label 0
        (5, 8): (0, 0, 0, 0),          # label 0 in both channels
        (1, 1): (128, 0, 128, 255),    # red at alpha 1, then blue at 0.5: halfway, alpha 1
        (13, 13): (200, 200, 200, 255),  # unselected object
    }
    for (x, y), rgba in expected.items():
        assert np.abs(pixels[y, x] - rgba).max() <= 1, ((x, y), pixels[y, x])
    # The SVG raster of a quarter-texel band has 4 pixels per texel: the same picture.
    [_], [png] = images_of(await svg_of(two_channels(), 16, 16))
    assert np.abs(png.astype(int) - pixels).max() <= 1


def images_of(svg):
    """The <image> elements of an SVG text and their decoded PNGs (RGBA arrays)."""
    tags = re.findall(r"<image [^>]*>", svg)
    pngs = [np.asarray(Image.open(io.BytesIO(base64.b64decode(h))).convert("RGBA"))
            for h in re.findall(r'href="data:image/png;base64,([^"]+)"', svg)]
    return tags, pngs


def labelled(width, height, seed=3):
    """Two channels of blocky objects (labels 0..5) over `width` x `height` texels."""
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, 6, size=(2, (height + 2) // 3, (width + 2) // 3))
    return np.repeat(np.repeat(blocks, 3, axis=1), 3, axis=2)[:, :height, :width]


def fill_and_outline(labels, **extra):
    palette = {"color_mode": "Categorical",
               "color_params": {"codes": ["Int32", list(range(6))], "colormap": "Tableau10"}}
    channels = [{"fill_color": palette},
                {"filled": False, "stroked": True, "stroke_color": BLUE, "stroke_width":
                 {"size_mode": "UniformSize", "size_params": 1.0}}]
    return mask(labels, channels, **extra)


async def test_svg_at_one_pixel_per_texel_is_the_raster():
    labels = labelled(12, 9)
    params = fill_and_outline(labels, **PIXELS)
    svg = await svg_of(params, 20, 15)
    assert svg.count("<image") == 1
    # The image sits in the layer's group, clipped to the plot area.
    assert re.search(r'<g clip-path="url\(#mask_clip_path\)"[^>]*>\s*<image ', svg)
    assert "scale(" not in svg
    [tag], [png] = images_of(svg)
    assert 'width="12"' in tag and 'height="9"' in tag and 'opacity="1"' in tag
    pixels = await raster_of(params, 20, 15)
    # Pixel units: the mask's bottom-left texel sits on the plot's bottom-left pixel.
    gpu = pixels[15 - 9:, :12].astype(int)
    assert png.shape == (9, 12, 4)
    assert np.abs(gpu - png).max() <= 1
    # The whole document, rasterised, agrees with the GPU.
    drawn = np.asarray(Image.open(io.BytesIO(cairosvg.svg2png(bytestring=svg.encode())))
                       .convert("RGBA")).astype(int)
    assert np.abs(drawn - pixels).max() <= 1


@pytest.mark.parametrize(
    "px_per_texel,stroked,scale,png_scale",
    [
        (2, False, "scale(2,2)", 1),  # no outline: one raster pixel per texel, scaled up
        (2.5, True, "scale(0.833", 3),  # a 1-px band at 2.5 px per texel needs 3 per texel
    ],
)
async def test_svg_scale_group_and_render_scale(px_per_texel, stroked, scale, png_scale):
    labels = labelled(8, 6)[:1]
    channels = [{"stroked": stroked, "fill_color": RED}]
    svg = await svg_of(mask(labels, channels, model_matrix=texels_of(px_per_texel), **PIXELS),
                       40, 40)
    assert scale in svg
    [tag], [png] = images_of(svg)
    assert png.shape[:2] == (6 * png_scale, 8 * png_scale)
    assert 'x="0"' in tag and 'y="0"' in tag


async def test_svg_opacity_is_in_the_alpha():
    svg = await svg_of(mask([[[1]]], [{}], opacity=0.5))
    [tag], [png] = images_of(svg)
    assert 'opacity="1"' in tag
    assert png[0, 0].tolist() == [0, 0, 0, 128]


def corner_view(labels):
    """The mask spread over the data square [0, 1]^2 of a 10 x 10 plot."""
    c, h, w = np.asarray(labels).shape
    return [1 / w, 0, 0, 0, 0, 1 / h, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


async def test_pick_reports_labels_with_filtering_only():
    labels = np.array([[[1, 2], [3, 0]], [[2, 2], [2, 2]]])
    codes = {"codes": ["Uint8", [0, 1, 2]], "included_codes": [0, 2]}
    channels = [
        {"filtering_criteria": [{"criteria_mode": "Categorical", "criteria_params": codes}]},
        {"selection_criteria": [{"criteria_mode": "Categorical", "criteria_params": codes}]},
    ]
    params = mask(labels, channels, model_matrix=corner_view(labels))

    async def pick(x, y, **changes):
        out = await _internal.pick_py(
            x, y, **layered(("BitmaskLayer", {**params, **changes}), width=10, height=10))
        return [r["info"] for r in out["layer_results"]]

    # Top-left texel: object 0 is included; channel 1's object 1 is not selected, still shown.
    # (Screen points count upward from the plot's bottom edge.)
    assert await pick(2.5, 7.5) == [{"x": "0", "y": "0", "0": "1", "1": "2"}]
    # Top-right texel: object 1 is filtered out of channel 0.
    assert await pick(7.5, 7.5) == [{"x": "1", "y": "0", "0": "0", "1": "2"}]
    # The upper-right corner of the extent (P = W, Q = H) is column W - 1, row 0.
    assert await pick(10, 10) == [{"x": "1", "y": "0", "0": "0", "1": "2"}]
    assert await pick(2.5, 2.5) == [{"x": "0", "y": "1", "0": "3", "1": "2"}]
    assert await pick(2.5, 2.5, data_unit_mode_x="Pixels") == []


@pytest.mark.parametrize(
    "dtype,labels,top_left",
    [
        ("Int32", [[[-1, 1], [-5, 0]]], "-1"),
        # Floats truncate toward zero: -1.5 and 0.4 are no object, 1.9 is label 1.
        ("Float32", [[[-1.5, 1.9], [-5.0, 0.4]]], "-1.5"),
    ],
)
async def test_negative_labels_are_no_object(dtype, labels, top_left):
    labels = np.array(labels)
    params = mask(labels, [{"stroked": True, "fill_color": RED}], dtype=dtype,
                  model_matrix=texels_of(5), **PIXELS)
    pixels = (await raster_of(params)).astype(int)
    assert pixels[2, 2, 3] == 0 and pixels[7, 2, 3] == 0
    assert pixels[2, 7].tolist() == [255, 0, 0, 255]
    # A negative neighbour is a boundary like 0.
    assert pixels[2, 5].tolist() == [0, 0, 0, 255]
    [_], [png] = images_of(await svg_of(params))
    assert np.abs(png.astype(int) - pixels).max() <= 1
    picked = await _internal.pick_py(
        2.5, 7.5, **layered(("BitmaskLayer", mask(labels, [{}], dtype=dtype,
                                                  model_matrix=corner_view(labels))),
                            width=10, height=10))
    assert picked["layer_results"][0]["info"] == {"x": "0", "y": "0", "0": top_left}


async def test_picked_float_label_is_the_shortest_f32_text():
    values, texts = zip(*F32_TEXTS)
    labels = np.array([[values]])
    kwargs = layered(("BitmaskLayer", mask(labels, [{}], dtype="Float32",
                                           model_matrix=corner_view(labels))),
                     width=10, height=10)
    got = []
    for i in range(len(values)):
        picked = await _internal.pick_py((i + 0.5) * 10 / len(values), 5, **kwargs)
        got.append(picked["layer_results"][0]["info"]["0"])
    assert got == list(texts)


async def test_mask_without_texels_draws_nothing():
    params = mask(np.zeros((1, 2, 0), int), [{}])
    assert not (await raster_of(params)).any()
    svg = await svg_of(params)
    assert "<image" not in svg and "clipPath" not in svg
    picked = await _internal.pick_py(5, 5, **layered(("BitmaskLayer", params)))
    assert picked["layer_results"] == []


async def test_mirrored_mask_partly_inside_is_kept_in_svg():
    mirrored = [-4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 8, 0, 0, 1]  # x from 8 down to -8
    svg = await svg_of(mask(labelled(4, 2)[:1], [{}], model_matrix=mirrored, **PIXELS))
    assert svg.count("<image") == 1


async def test_too_many_textures_end_the_request_with_the_counts():
    per_object = {"opacity_mode": "InstancedOpacity",
                  "opacity_params": {"values": {"dtype": "Float32", "values": [1.0]}}}
    params = mask(np.ones((16, 1, 1), int), [{"fill_opacity": per_object}] * 16)
    with pytest.raises(_internal.RequestFault) as info:
        await raster_of(params)
    assert str(info.value).endswith(
        'BitmaskLayer "mask" needs 17 textures in the fragment stage; the device allows 16')


def column(dtype, values):
    return {"dtype": dtype, "values": list(values)}


async def test_every_encoding_draws_alike_on_the_gpu_and_in_svg():
    labels = labelled(12, 9)  # labels 0..5 in both channels
    n = 5
    viridis = {"color_mode": "Quantitative",
               "color_params": {"values": column("Float32", [0.1, 0.3, 0.5, 0.7, 0.9]),
                                "colormap": "Viridis"}}
    channels = [
        {"stroked": True,
         "fill_color": {"color_mode": "InstancedRgb",
                        "color_params": {"r_values": column("Uint8", [250, 10, 90, 160, 40]),
                                         "g_values": column("Uint16", [5, 200, 60, 30, 220]),
                                         "b_values": column("Float32", [0, 50, 250, 100, 10])}},
         "stroke_color": viridis,
         "stroke_width": {"size_mode": "InstancedSize",
                          "size_params": {"values": column("Float32", [1, 2, 0, 1, 3])}},
         "filtering_criteria": [{"criteria_mode": "Quantitative",
                                 "criteria_params": {"values": column("Int16", range(n)),
                                                     "min": 1}}]},
        {"stroked": True,
         "fill_color": {"color_mode": "InstancedRgbInterleaved",
                        "color_params": {"rgb_values": column("Uint8", range(3 * n))}},
         # The same colormap as channel 0's outline: one function in the shader.
         "stroke_color": {**viridis, "color_params": {**viridis["color_params"],
                                                      "reverse": True}},
         "fill_opacity": {"opacity_mode": "InstancedOpacity",
                          "opacity_params": {"values": column("Float32", [0.2, 0.4, 0.6, 0.8, 1])}},
         "stroke_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.7},
         "selection_criteria": [{"criteria_mode": "Categorical",
                                 "criteria_params": {"codes": column("Int8", [-1, 2, 2, -1, 0]),
                                                     "included_codes": [2]}}],
         "background_fill_color": [10, 20, 30],
         "background_fill_opacity": 0.9, "enable_background_fill_opacity": True},
    ]
    params = mask(labels, channels, opacity=0.8, **PIXELS)
    pixels = (await raster_of(params, 12, 9)).astype(int)
    [_], [png] = images_of(await svg_of(params, 12, 9))
    assert pixels[:, :, 3].any()
    assert np.abs(pixels - png).max() <= 1


@pytest.mark.parametrize(
    "bounds", [{"margin_left": 50.0}, {"margin_left": -1e30, "margin_right": 1e30}]
)
async def test_empty_or_broken_plot_area_draws_nothing(bounds):
    pixels = await raster_of(mask([[[1]]], [{}], bounds=bounds))
    assert not pixels.any()


@pytest.mark.parametrize("unit,width", [("Data", 0.05), ("Normalized", 0.05), ("Pixels", 2.0)])
async def test_outline_width_units_alike_on_the_gpu_and_in_svg(unit, width):
    # 4 x 4 texels over the data square of a 40 x 40 plot: 10 px per texel; each width is 2 px.
    labels = labelled(4, 4)[:1]
    params = mask(labels, [{"stroked": True, "fill_color": RED,
                            "stroke_width": {"size_mode": "UniformSize", "size_params": width}}],
                  model_matrix=corner_view(labels), stroke_width_unit_mode=unit)
    pixels = (await raster_of(params, 40, 40)).astype(int)
    [_], [png] = images_of(await svg_of(params, 40, 40))
    assert png.shape == (40, 40, 4)
    assert np.abs(png.astype(int) - pixels).max() <= 1
    assert (pixels == [0, 0, 0, 255]).all(axis=2).any()  # some band is drawn
