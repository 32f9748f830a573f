"""Type information of the engine's extension module; help() of each function has the details.

The request functions take the plot as keywords (listed here for type checkers) and return an
asyncio future to await inside a running event loop.
"""

from asyncio import Future
from collections.abc import Mapping, Sequence
from typing import Any, Literal, TypedDict

__all__ = [
    "log_info",
    "render_py",
    "pick_py",
    "brush_py",
    "extent_py",
    "render_to_script_py",
]

class EngineFault(BaseException):
    """Raised by a call whose arguments cannot be read (not an Exception subclass)."""

class RequestFault(Exception):
    """Raised by awaiting a request that failed."""

class _Point2(TypedDict):
    x: float
    y: float

class _Point3(TypedDict):
    x: float
    y: float
    z: float

class _TwoD(TypedDict):
    TwoD: _Point2

class _ThreeD(TypedDict):
    ThreeD: _Point3

class _LayerPickResult(TypedDict):
    layer_id: str
    info: dict[str, str]

class _PickResult(TypedDict):
    data_coord: _TwoD | _ThreeD | None
    screen_coord: _Point2
    layer_results: list[_LayerPickResult]

class _LayerBrushResult(TypedDict):
    layer_id: str
    info: dict[str, str]
    element_info: dict[str, list[str]]

class _BrushResult(TypedDict):
    layer_results: list[_LayerBrushResult]

class _LayerExtentResult(TypedDict):
    layer_id: str
    x: tuple[float, float]
    y: tuple[float, float]
    z: tuple[float, float] | None

class _ExtentResult(TypedDict):
    layer_results: list[_LayerExtentResult]

class _ScreenVertex(TypedDict):
    x: float
    y: float

class _BrushParams(TypedDict):
    screen_vertices: Sequence[_ScreenVertex]
    brush_units_mode_x: Literal["Pixels", "Data", "Normalized"]
    brush_units_mode_y: Literal["Pixels", "Data", "Normalized"]
    brush_mode: Literal["Rect", "RangeX", "RangeY", "Polygon"]

_CodeFormat = Literal[
    "ExpressionRust",
    "ScriptRust",
    "ExpressionPython",
    "ScriptPython",
    "ExpressionR",
    "ScriptR",
    "ExpressionJs",
    "ScriptJs",
    "ExpressionJsx",
    "ScriptReact",
    "ScriptHtml",
    "ScriptHtmlReact",
    "Json",
    "ScriptBash",
]

def log_info(s: str) -> None: ...
def render_py(
    *,
    plot_type: Literal["LayeredPlot"] = ...,
    plot_params: Mapping[str, Any] = ...,
    width: int = 100,
    height: int = 100,
    format: Literal["Raster", "Vector"] = "Raster",
    device_pixel_ratio: float = 1.0,
    camera_view: Sequence[float] | None = None,
    aspect_ratio_mode: Literal["Ignore", "Contain", "Cover"] = "Contain",
    aspect_ratio_alignment_mode: Literal["Center", "Start", "End"] = "Center",
    view_mode: Literal["2d", "3d"] = "2d",
    plot_id: str = "default_plot",
    stores: Mapping[str, Mapping[str, Any]] | None = None,
    wait_for_store_gets: bool = True,
    timeout: int | None = None,
    cache_enabled: bool = True,
    svg_compression_enabled: bool = False,
    svg_include_document: bool = True,
    margin_left: float | None = None,
    margin_right: float | None = None,
    margin_top: float | None = None,
    margin_bottom: float | None = None,
    pickable: bool = False,
    schema_version: str | None = "0.1.23",
    render_backend: Literal["Gpu", "Cpu"] | None = None,
    compute_backend: Literal["Gpu", "Cpu"] | None = None,
    **kwds: Any,
) -> Future[bytes]: ...
def pick_py(
    screen_x: float,
    screen_y: float,
    *,
    plot_type: Literal["LayeredPlot"] = ...,
    plot_params: Mapping[str, Any] = ...,
    width: int = 100,
    height: int = 100,
    format: Literal["Raster", "Vector"] = "Raster",
    device_pixel_ratio: float = 1.0,
    camera_view: Sequence[float] | None = None,
    aspect_ratio_mode: Literal["Ignore", "Contain", "Cover"] = "Contain",
    aspect_ratio_alignment_mode: Literal["Center", "Start", "End"] = "Center",
    view_mode: Literal["2d", "3d"] = "2d",
    plot_id: str = "default_plot",
    stores: Mapping[str, Mapping[str, Any]] | None = None,
    wait_for_store_gets: bool = True,
    timeout: int | None = None,
    cache_enabled: bool = True,
    svg_compression_enabled: bool = False,
    svg_include_document: bool = True,
    margin_left: float | None = None,
    margin_right: float | None = None,
    margin_top: float | None = None,
    margin_bottom: float | None = None,
    pickable: bool = False,
    schema_version: str | None = "0.1.23",
    render_backend: Literal["Gpu", "Cpu"] | None = None,
    compute_backend: Literal["Gpu", "Cpu"] | None = None,
    **kwds: Any,
) -> Future[_PickResult]: ...
def brush_py(
    brush_params: _BrushParams | Any,
    *,
    plot_type: Literal["LayeredPlot"] = ...,
    plot_params: Mapping[str, Any] = ...,
    width: int = 100,
    height: int = 100,
    format: Literal["Raster", "Vector"] = "Raster",
    device_pixel_ratio: float = 1.0,
    camera_view: Sequence[float] | None = None,
    aspect_ratio_mode: Literal["Ignore", "Contain", "Cover"] = "Contain",
    aspect_ratio_alignment_mode: Literal["Center", "Start", "End"] = "Center",
    view_mode: Literal["2d", "3d"] = "2d",
    plot_id: str = "default_plot",
    stores: Mapping[str, Mapping[str, Any]] | None = None,
    wait_for_store_gets: bool = True,
    timeout: int | None = None,
    cache_enabled: bool = True,
    svg_compression_enabled: bool = False,
    svg_include_document: bool = True,
    margin_left: float | None = None,
    margin_right: float | None = None,
    margin_top: float | None = None,
    margin_bottom: float | None = None,
    pickable: bool = False,
    schema_version: str | None = "0.1.23",
    render_backend: Literal["Gpu", "Cpu"] | None = None,
    compute_backend: Literal["Gpu", "Cpu"] | None = None,
    **kwds: Any,
) -> Future[_BrushResult]: ...
def extent_py(
    *,
    plot_type: Literal["LayeredPlot"] = ...,
    plot_params: Mapping[str, Any] = ...,
    width: int = 100,
    height: int = 100,
    format: Literal["Raster", "Vector"] = "Raster",
    device_pixel_ratio: float = 1.0,
    camera_view: Sequence[float] | None = None,
    aspect_ratio_mode: Literal["Ignore", "Contain", "Cover"] = "Contain",
    aspect_ratio_alignment_mode: Literal["Center", "Start", "End"] = "Center",
    view_mode: Literal["2d", "3d"] = "2d",
    plot_id: str = "default_plot",
    stores: Mapping[str, Mapping[str, Any]] | None = None,
    wait_for_store_gets: bool = True,
    timeout: int | None = None,
    cache_enabled: bool = True,
    svg_compression_enabled: bool = False,
    svg_include_document: bool = True,
    margin_left: float | None = None,
    margin_right: float | None = None,
    margin_top: float | None = None,
    margin_bottom: float | None = None,
    pickable: bool = False,
    schema_version: str | None = "0.1.23",
    render_backend: Literal["Gpu", "Cpu"] | None = None,
    compute_backend: Literal["Gpu", "Cpu"] | None = None,
    **kwds: Any,
) -> Future[_ExtentResult]: ...
def render_to_script_py(
    *,
    code_format: _CodeFormat,
    plot_type: Literal["LayeredPlot"] = ...,
    plot_params: Mapping[str, Any] = ...,
    width: int = 100,
    height: int = 100,
    format: Literal["Raster", "Vector"] = "Raster",
    device_pixel_ratio: float = 1.0,
    camera_view: Sequence[float] | None = None,
    aspect_ratio_mode: Literal["Ignore", "Contain", "Cover"] = "Contain",
    aspect_ratio_alignment_mode: Literal["Center", "Start", "End"] = "Center",
    view_mode: Literal["2d", "3d"] = "2d",
    plot_id: str = "default_plot",
    stores: Mapping[str, Mapping[str, Any]] | None = None,
    wait_for_store_gets: bool = True,
    timeout: int | None = None,
    cache_enabled: bool = True,
    svg_compression_enabled: bool = False,
    svg_include_document: bool = True,
    margin_left: float | None = None,
    margin_right: float | None = None,
    margin_top: float | None = None,
    margin_bottom: float | None = None,
    pickable: bool = False,
    schema_version: str | None = "0.1.23",
    render_backend: Literal["Gpu", "Cpu"] | None = None,
    compute_backend: Literal["Gpu", "Cpu"] | None = None,
    **kwds: Any,
) -> str: ...
