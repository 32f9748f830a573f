import asyncio
from pathlib import Path

import lzstring
import pytest

from orvel_deded import _internal
from conftest import EMPTY_PLOT, layered

EMPTY_SVG = (
    '<svg height="100" width="100" xmlns="http://www.w3.org/2000/svg">\n'
    '<g height="100" width="100"/>\n'
    "</svg>"
)


async def test_default_render_is_transparent_raster():
    out = await _internal.render_py()
    assert len(out) == 40_001
    assert out == bytes(40_001)


async def test_empty_vector_document_and_status_byte():
    out = await _internal.render_py(format="Vector", **EMPTY_PLOT)
    assert out == EMPTY_SVG.encode() + b"\x00"
    inner = await _internal.render_py(format="Vector", svg_include_document=False, **EMPTY_PLOT)
    assert inner == b'<g height="100" width="100"/>\x00'


async def test_compressed_vector_matches_lzstring():
    out = await _internal.render_py(format="Vector", svg_compression_enabled=True, **EMPTY_PLOT)
    payload = out[:-1]
    assert out[-1] == 0 and len(payload) % 2 == 0
    units = "".join(chr(payload[i] << 8 | payload[i + 1]) for i in range(0, len(payload), 2))
    assert lzstring.LZString().decompress(units) == EMPTY_SVG
    expected = lzstring.LZString().compress(EMPTY_SVG)
    assert payload == b"".join(ord(u).to_bytes(2, "big") for u in expected)


async def test_raster_sizes_and_padding_are_invisible():
    out = await _internal.render_py(width=65, height=3, **EMPTY_PLOT)
    assert len(out) == 65 * 3 * 4 + 1


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (layered(("Foo", {})), "Unknown layer type: Foo"),
        (layered(("rectlayer", {})), "Unknown layer type: rectlayer"),
        ({**EMPTY_PLOT, "render_backend": "Cpu", "compute_backend": "Cpu"},
         "GPU context should be available for raster rendering"),
        ({**EMPTY_PLOT, "width": 0}, "Invalid render size 0 x 100"),
        ({**EMPTY_PLOT, "height": 9000}, "must be between 1 and 8192"),
    ],
)
async def test_request_faults_raise_on_await(kwargs, message):
    with pytest.raises(Exception) as info:
        await _internal.render_py(**kwargs)
    assert isinstance(info.value, _internal.RequestFault)
    assert message in str(info.value)


async def test_vector_without_any_device():
    out = await _internal.render_py(
        format="Vector", render_backend="Cpu", compute_backend="Cpu", **EMPTY_PLOT
    )
    assert out.endswith(b"\x00")


def test_undecodable_keywords_raise_at_the_call():
    with pytest.raises(_internal.EngineFault, match="missing field `plot_type`"):
        _internal.render_py(width=200)
    with pytest.raises(TypeError):
        _internal.render_py(1)


def test_no_running_loop_raises_runtime_error():
    with pytest.raises(RuntimeError):
        _internal.render_py()
    with pytest.raises(_internal.EngineFault):
        _internal.extent_py(width=1)


async def test_pick_brush_extent_without_layers():
    picked = await _internal.pick_py(10, 20, **EMPTY_PLOT)
    assert list(picked) == ["data_coord", "screen_coord", "layer_results"]
    assert picked["data_coord"] == {"TwoD": {"x": pytest.approx(0.1), "y": pytest.approx(0.2)}}
    assert picked["screen_coord"] == {"x": 10.0, "y": 20.0}
    assert picked["layer_results"] == []
    in_margin = await _internal.pick_py(5, 50, margin_left=10, **EMPTY_PLOT)
    assert in_margin["data_coord"] is None
    brush = {
        "screen_vertices": [],
        "brush_units_mode_x": "Pixels",
        "brush_units_mode_y": "Pixels",
        "brush_mode": "Rect",
    }
    assert await _internal.brush_py(brush, **EMPTY_PLOT) == {"layer_results": []}
    assert await _internal.extent_py(**EMPTY_PLOT) == {"layer_results": []}
    with pytest.raises(TypeError, match="screen_x"):
        _internal.pick_py("a", 2)


async def test_cancelled_request_stays_cancelled_and_next_works():
    future = _internal.render_py(width=2048, height=2048, **EMPTY_PLOT)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    assert future.cancelled()
    assert len(await _internal.render_py(width=4, height=4, **EMPTY_PLOT)) == 65


async def test_fifty_concurrent_renders_complete():
    futures = [
        _internal.render_py(width=8 + i, height=8, format="Raster", **EMPTY_PLOT) for i in range(50)
    ]
    results = await asyncio.gather(*futures)
    assert [len(r) for r in results] == [(8 + i) * 8 * 4 + 1 for i in range(50)]


def test_request_outliving_its_loop_does_not_crash():
    async def start_and_leave():
        _internal.render_py(width=512, height=512, **EMPTY_PLOT)  # never awaited

    loop = asyncio.new_event_loop()
    loop.run_until_complete(start_and_leave())
    loop.close()
    # The completion finds a closed loop; the interpreter keeps running.
    import time

    time.sleep(0.5)

    async def again():
        return await _internal.render_py(width=2, height=2, **EMPTY_PLOT)

    assert len(asyncio.run(again())) == 17


def compiled_code_mappings():
    """Anonymous executable mappings: code a software driver compiled for shaders."""
    with open("/proc/self/maps") as f:
        return sum(1 for line in f if len(fields := line.split()) == 5 and "x" in fields[1])


def raster_request_per_gpu_layer_type():
    """The first corpus request of each layer type with a GPU draw, as a small raster, and a
    histogram counted by a compute pass."""
    import output_corpus

    types = ["PointLayer", "LineLayer", "RectLayer", "Point3dLayer", "TextLayer", "PolygonLayer",
             "CurveLayer", "BitmapLayer", "BitmaskLayer", "AxisLinearLayer"]
    requests = {}
    for case in output_corpus.cases():
        kwargs = output_corpus.kwargs_of(case)
        for layer in kwargs.get("plot_params", {}).get("layers", []):
            if layer["layer_type"] in types and layer["layer_type"] not in requests:
                requests[layer["layer_type"]] = {**kwargs, "format": "Raster", "width": 48,
                                                 "height": 32, "plot_params": {"layers": [layer]}}
    assert sorted(requests) == sorted(types)
    histogram = {"layer_id": "h", "orientation": "Vertical", "data": [0, 0.5, 1], "num_bins": 2}
    return [*requests.values(),
            layered(("HistogramLayer", histogram), compute_backend="Gpu", width=48, height=32)]


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc/self/maps")
async def test_raster_requests_leave_no_compiled_shader_behind():
    # Each request opens its own device; the shaders compiled for it go with it. A driver that
    # specialises shaders on uniform buffer contents keeps one copy per draw, forever.
    requests = raster_request_per_gpu_layer_type()
    for kwargs in requests:  # first use: libraries and one-time set-up
        assert (await _internal.render_py(**kwargs))[-1] == 0
    before = compiled_code_mappings()
    for _ in range(4):
        for kwargs in requests:
            assert (await _internal.render_py(**kwargs))[-1] == 0
    assert compiled_code_mappings() - before < len(requests)


async def test_raster_stack_of_every_gpu_layer_type_twice_draws_the_same_each_time():
    # A raster request lets each layer go once its draw is recorded, before the device runs
    # it: what the recorded draws use must outlive the layers that made them. The second copy
    # of each layer type reuses the pipelines the first one's device made.
    requests = raster_request_per_gpu_layer_type()
    layers = [layer for kwargs in requests for layer in kwargs["plot_params"]["layers"]]
    stack = {**requests[0], "compute_backend": "Gpu",
             "plot_params": {"layers": [*layers, *layers]}}
    first = await _internal.render_py(**stack)
    assert first[-1] == 0 and any(first[3:-1:4])
    assert await _internal.render_py(**stack) == first
