import numpy as np
import pytest

from orvel_deded import _internal
from conftest import layered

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
