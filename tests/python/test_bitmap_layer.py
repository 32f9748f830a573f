import base64
import io
import re

import numpy as np
import pytest
from PIL import Image

from orvel_deded import _internal
from conftest import layered

RED_GREEN = [{"window": [0, 255], "color": [1, 0, 0]}, [[0, 255], [0, 1, 0]]]


def bitmap(shape, values, channels, dtype="Uint8", **extra):
    return {
        "layer_id": "image",
        "shape": list(shape),
        "channel_settings": channels,
        "data": {"dtype": dtype, "values": [float(v) if dtype.startswith("Float") else int(v)
                                            for v in values]},
        **extra,
    }


async def svg_of(params, **kwargs):
    out = await _internal.render_py(**layered(("BitmapLayer", params), format="Vector", **kwargs))
    assert out[-1] == 0
    return out[:-1].decode()


def embedded_pngs(svg):
    hrefs = re.findall(r'href="data:image/png;base64,([^"]+)"', svg)
    return [np.asarray(Image.open(io.BytesIO(base64.b64decode(h))).convert("RGBA")) for h in hrefs]


async def raster_of(params, width=10, height=10, **kwargs):
    out = await _internal.render_py(
        **layered(("BitmapLayer", params), width=width, height=height, **kwargs)
    )
    assert out[-1] == 0
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)


async def test_red_plus_green_in_svg_and_on_the_gpu():
    params = bitmap([2, 1, 1], [255, 128], RED_GREEN)
    [png] = embedded_pngs(await svg_of(params))
    assert png.shape == (1, 1, 4)
    assert tuple(png[0, 0]) == (255, 128, 0, 255)
    pixels = await raster_of(params)
    # The 1 x 1 image spans the data square, which fills the square plot.
    assert np.abs(pixels.astype(int) - [255, 128, 0, 255]).max() <= 1


async def test_svg_image_element_attributes():
    svg = await svg_of(bitmap([1, 2, 3], range(6), [RED_GREEN[0]], opacity=0.5,
                              data_unit_mode_x="Pixels", data_unit_mode_y="Pixels"))
    image = re.search(r"<image [^>]*>", svg).group(0)
    assert 'width="3"' in image and 'height="2"' in image and 'opacity="0.5"' in image
    assert "pixelated" in image
    assert 'y="98"' in image  # bottom-left corner at the plot's bottom edge


# Element (c, x, y) of every order for one 2-channel, 4 x 3 picture.
def reorder(picture, order):
    axes = {"C": 0, "X": 2, "Y": 1}  # picture is indexed [c, y, x]
    return np.transpose(picture, [axes[a] for a in order])


@pytest.mark.parametrize("order", ["CXY", "CYX", "XCY", "XYC", "YCX", "YXC"])
async def test_dimension_orders_give_the_same_picture(order):
    rng = np.random.default_rng(5)
    picture = rng.integers(0, 256, size=(2, 3, 4))
    data = reorder(picture, order)
    params = bitmap(data.shape, data.ravel(), RED_GREEN, dimension_order=order)
    reference = bitmap(picture.shape, picture.ravel(), RED_GREEN, dimension_order="CYX")
    [png] = embedded_pngs(await svg_of(params))
    [expected] = embedded_pngs(await svg_of(reference))
    assert png.shape == (3, 4, 4)
    assert np.array_equal(png, expected)
    assert np.array_equal(png[:, :, 0], picture[0]) and np.array_equal(png[:, :, 1], picture[1])
    gpu = await raster_of(params, width=40, height=30, aspect_ratio_mode="Ignore")
    gpu_reference = await raster_of(reference, width=40, height=30, aspect_ratio_mode="Ignore")
    assert np.array_equal(gpu, gpu_reference)


@pytest.mark.parametrize(
    "order,shape,channel_values",
    [
        # C = 2, Y = 3, X = 4: strides [12, 4, 1]; pixel (1, 2) is 9 and 21.
        ("CYX", [2, 3, 4], {"0": "9", "1": "21"}),
        # X = 4, Y = 3, C = 2: strides [6, 2, 1]; pixel (1, 2) is 10 and 11.
        ("XYC", [4, 3, 2], {"0": "10", "1": "11"}),
    ],
)
async def test_pick_reads_the_pixel_through_the_strides(order, shape, channel_values):
    params = bitmap(shape, range(24), RED_GREEN, dimension_order=order,
                    # 4 x 3 image pixels onto the unit square of the plot.
                    model_matrix=[0.25, 0, 0, 0, 0, 1 / 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    # Column 1 is x in [0.25, 0.5]; row 2 from the top is y in [0, 1/3].
    picked = await _internal.pick_py(37.5, 16.0, **layered(("BitmapLayer", params)))
    [result] = picked["layer_results"]
    assert result["layer_id"] == "image"
    assert result["info"] == {"x": "1", "y": "2", **channel_values}


async def test_empty_window_and_out_of_range_values():
    channel = [{"window": [10, 10], "color": [1, 1, 1]}]
    [png] = embedded_pngs(await svg_of(bitmap([1, 1, 3], [5, 10, 20], channel)))
    assert png[0, :, 0].tolist() == [0, 0, 255]


@pytest.mark.parametrize("shape", [[1, 0, 3], [1, 3, 0], [2, 0, 0]])
async def test_image_without_pixels_draws_nothing(shape):
    params = bitmap(shape, [], RED_GREEN[: shape[0]])
    assert not (await raster_of(params)).any()
    svg = await svg_of(params)
    assert "<image" not in svg
    picked = await _internal.pick_py(5, 5, **layered(("BitmapLayer", params)))
    assert picked["layer_results"] == []


@pytest.mark.parametrize(
    "params,message",
    [
        ({}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)"),
        (bitmap([2, 2, 2], range(7), RED_GREEN),
         "data length (7) must equal the product of shape dimensions [2, 2, 2] (= 8)"),
        (bitmap([1, 1, 1], [1], []), "channel_settings must contain at least one channel"),
        (bitmap([2, 1, 1], [1, 2], RED_GREEN + [RED_GREEN[0]]),
         "channel_settings length 3 did not match C dimension size (2)"),
        (bitmap([1, 1, 1], [1], [{"window": [0, 1], "color": [1.5, 0, 0]}]),
         "Channel 0 color (1.5, 0, 0) has components outside the range [0.0, 1.0]."),
        (bitmap([1, 1, 1], [1], [{"window": [0, 1]}]), "missing field `color`"),
        (bitmap([1, 1, 1], [1], [{}]), "missing field `window`"),
        (bitmap([1, 1, 1], [1], [RED_GREEN[0]], dimension_order="cyx"), "unknown variant `cyx`"),
    ],
)
async def test_parameter_faults(params, message):
    with pytest.raises(_internal.RequestFault) as info:
        await svg_of(params)
    assert message in str(info.value)
