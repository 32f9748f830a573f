"""Keyword and brush decoding, observed through the request JSON and the raised faults."""
import dataclasses
import json
import math

import pytest

from orvel_deded import _internal
from conftest import EMPTY_PLOT


def request_json(**kwargs):
    return json.loads(_internal.render_to_script_py(code_format="Json", **kwargs))


def decode_error(**kwargs):
    with pytest.raises(_internal.EngineFault) as info:
        _internal.render_to_script_py(code_format="Json", **kwargs)
    return str(info.value)


def test_default_request_json_has_25_members_in_order():
    written = request_json(**EMPTY_PLOT)
    assert list(written) == [
        "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view",
        "aspect_ratio_mode", "aspect_ratio_alignment_mode", "view_mode", "plot_type",
        "plot_params", "plot_id", "stores", "wait_for_store_gets", "timeout", "cache_enabled",
        "svg_compression_enabled", "svg_include_document", "margin_left", "margin_right",
        "margin_top", "margin_bottom", "pickable", "render_backend", "compute_backend",
    ]
    assert written["schema_version"] == "0.1.23"
    assert written["plot_params"] == {"layers": []}
    assert written["view_mode"] == "2d"
    for key in ["stores", "camera_view", "timeout", "margin_left", "render_backend"]:
        assert written[key] is None


def test_values_read_by_kind():
    written = request_json(
        **EMPTY_PLOT,
        device_pixel_ratio=2,
        cache_enabled=None,
        wait_for_store_gets="no",
        timeout=None,
        margin_left=0.1,
        aspect_ratio_mode={"Cover": 5},
        misspelt_key=3,
    )
    assert written["device_pixel_ratio"] == 2.0
    assert written["cache_enabled"] is False
    assert written["wait_for_store_gets"] is True
    assert written["timeout"] is None
    assert written["margin_left"] == 0.10000000149011612
    assert written["aspect_ratio_mode"] == "Cover"


def test_layer_params_keep_order_and_nan_becomes_null():
    layer = {"b": 1, "a": [1.5, float("nan"), math.inf], "c": {"z": None}}
    written = request_json(
        plot_type="LayeredPlot",
        plot_params={"layers": [["PointLayer", layer]]},
    )
    params = written["plot_params"]["layers"][0]["layer_params"]
    assert list(params) == ["b", "a", "c"]
    assert params["a"] == [1.5, None, None]


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"width": 200}, "missing field `plot_type`"),
        ({"plot_params": {"layers": []}}, "missing field `plot_type`"),
        ({"plot_type": "LayeredPlot"}, "missing field `plot_params`"),
        ({"plot_type": "Bars", "plot_params": {}}, "unknown variant `Bars`, expected `LayeredPlot`"),
        ({**EMPTY_PLOT, "width": -1}, "out of range integral type conversion attempted"),
        ({**EMPTY_PLOT, "width": 2**32}, "out of range integral type conversion attempted"),
        ({**EMPTY_PLOT, "format": "raster"}, "unknown variant `raster`, expected `Raster` or `Vector`"),
        ({**EMPTY_PLOT, "format": 1}, "expected either a str or dict for enum"),
        ({**EMPTY_PLOT, "format": {"Raster": 1, "Vector": 1}}, "expected tagged enum dict to have exactly 1 key"),
        ({**EMPTY_PLOT, "camera_view": [0.0] * 15}, "expected sequence of length 16, got 15"),
        ({**EMPTY_PLOT, "unknown": object()}, "unsupported type object"),
        ({"plot_type": "LayeredPlot", "plot_params": {"layers": [["PointLayer"]]}},
         "invalid length 1, expected struct LayerParams with 2 elements"),
        ({"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_type": "X"}]}},
         "missing field `layer_params`"),
        ({**EMPTY_PLOT, "stores": {"s": {"store_type": "MemoryStore"}}}, "missing field `store_params`"),
        ({**EMPTY_PLOT, "stores": {"s": {1: "x"}}}, "dict keys must have type str"),
        ({**EMPTY_PLOT, "big": 2**70}, "invalid type: integer `1180591620717411303424` as u128"),
        ({**EMPTY_PLOT, "device_pixel_ratio": 0}, "device_pixel_ratio must be a positive finite number (got 0)"),
        ({**EMPTY_PLOT, "device_pixel_ratio": float("nan")}, "device_pixel_ratio must be a positive finite number (got NaN)"),
    ],
)
def test_decoding_failures(kwargs, message):
    assert message in decode_error(**kwargs)


class Record(dict):
    """A dict subclass: read through the general mapping path, never the plain-dict one."""


def curve_outcome(records):
    """A curve request's decoded parameters as JSON text, or its fault."""
    kwargs = {"plot_type": "LayeredPlot",
              "plot_params": {"layers": [{"layer_type": "CurveLayer",
                                          "layer_params": {"commands": records}}]}}
    try:
        return json.dumps(request_json(**kwargs))
    except _internal.EngineFault as e:
        return "fault: " + str(e)


@pytest.mark.parametrize("record", [
    {"type": "move_to", "x": 0.5, "y": -1},
    {"type": "line_to", "x": float("nan"), "y": -math.inf, "z": None},
    {"large_arc": True, "sweep": False, "t\u00e9": "\u00e9t\u00e9", "big": 2**64 - 1, "neg": -2**63},
    {},
    {"x": 2**64},
    {"x": -2**63 - 1},
    {"x": "\ud800"},
    {"\ud800": 1.0},
    {"x": 1.0, 1: 2.0},
    {"x": 1.0, "y": b"1"},
    {"x": [1.0, {"a": 1}], "y": Record(b=2)},
    {"x": 1.0, "y": object()},
])
def test_plain_dicts_decode_like_any_mapping(record):
    # Long lists of plain dicts are read in place; every record must come out, or fail, as a
    # mapping of any other kind would.
    commands = [{"type": "line_to", "x": float(i), "y": 0.5} for i in range(40)]
    commands[25] = record
    assert curve_outcome(commands) == curve_outcome([Record(c) for c in commands])


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("position", [0, 1, 39])
@pytest.mark.parametrize("record", [{"x": [1.0]}, Record(x=1.0), 7, "move_to", None])
def test_lists_of_records_decode_whatever_element_breaks_the_plain_run(container, position,
                                                                       record):
    # A run of plain dicts is read in place; the elements from the first other one on are read
    # one by one. Where the run ends must not change the outcome.
    commands = [{"type": "line_to", "x": float(i), "y": 0.5} for i in range(40)]
    commands[position] = record
    as_records = [Record(c) if type(c) is dict else c for c in commands]
    assert curve_outcome(container(commands)) == curve_outcome(as_records)


def test_wrong_python_types_raise_the_converters_text():
    assert "cannot be interpreted as an integer" in decode_error(**EMPTY_PLOT, width=200.0)
    assert "PyString" in decode_error(**EMPTY_PLOT, stores={1: {}})


def test_stores_are_written_back():
    stores = {
        "a": {"store_type": "LocalStore", "store_params": {"path": "/data"}, "extra": 1},
        "b": {"store_type": "HttpStore", "store_params": ["http://x", None], "store_extensions": ["ZipAsVirtualZarr"]},
    }
    written = request_json(**EMPTY_PLOT, stores=stores)
    assert written["stores"]["a"] == {
        "store_type": "LocalStore", "store_params": {"path": "/data"}, "store_extensions": None,
    }
    assert written["stores"]["b"]["store_params"] == {"url": "http://x", "options": None}
    assert written["stores"]["b"]["store_extensions"] == ["ZipAsVirtualZarr"]


def test_render_to_script_entry_errors():
    with pytest.raises(ValueError, match="Missing required 'code_format' keyword argument"):
        _internal.render_to_script_py(**EMPTY_PLOT)
    with pytest.raises(TypeError, match="expected either a str or dict for enum"):
        _internal.render_to_script_py(code_format=3)
    with pytest.raises(Exception, match="unknown variant `Yaml`, expected one of `ExpressionRust`"):
        _internal.render_to_script_py(code_format="Yaml")
    with pytest.raises(_internal.EngineFault, match=r"called `Result::unwrap\(\)` on an `Err` value: missing field `plot_type`"):
        _internal.render_to_script_py(code_format="Json", width=3)


@dataclasses.dataclass
class Vertex:
    x: float
    y: float


@dataclasses.dataclass
class Brush:
    screen_vertices: list
    brush_units_mode_x: str
    brush_units_mode_y: str
    brush_mode: str


GOOD_BRUSH = {
    "screen_vertices": [{"x": 1, "y": 2}, {"x": 3, "y": 4}],
    "brush_units_mode_x": "Pixels",
    "brush_units_mode_y": "Pixels",
    "brush_mode": "Rect",
}


async def test_brush_forms_accepted():
    for brush in [
        GOOD_BRUSH,
        Brush([Vertex(1, 2)], "Pixels", "Data", "Polygon"),
        {**GOOD_BRUSH, "screen_vertices": [], "extra": object()},
    ]:
        assert await _internal.brush_py(brush, **EMPTY_PLOT) == {"layer_results": []}


@pytest.mark.parametrize(
    "brush,message",
    [
        ({**GOOD_BRUSH, "screen_vertices": [(1, 2)]}, "cannot be converted"),
        ({k: v for k, v in GOOD_BRUSH.items() if k != "brush_mode"}, "missing field `brush_mode`"),
        ({**GOOD_BRUSH, "brush_mode": "Lasso"},
         "unknown variant `Lasso`, expected one of `Rect`, `RangeX`, `RangeY`, `Polygon`"),
        ({**GOOD_BRUSH, "screen_vertices": [{"x": 1}]}, "missing field `y`"),
        ([1, 2], "cannot be converted"),
    ],
)
def test_brush_failures_raise_at_the_call(brush, message):
    with pytest.raises(_internal.EngineFault) as info:
        _internal.brush_py(brush, **EMPTY_PLOT)
    assert message in str(info.value)


def test_keyword_errors_win_over_brush_errors():
    with pytest.raises(_internal.EngineFault, match="missing field `plot_type`"):
        _internal.brush_py([1], width=3)
