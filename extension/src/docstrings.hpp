// Documentation of the module's functions, as help() and inspect show it. Each text starts with
// the function's text signature ("name(parameters)", a line "--", an empty line).
#pragma once

namespace orvel_deded::docs {

// The request keywords, shared by the four request functions and render_to_script_py.
#define ORVEL_REQUEST_KEYWORDS                                                               \
  "Request keywords (a call with no keyword at all renders the default request, a\n"         \
  "100 x 100 raster with no layers; any keyword makes plot_type and plot_params required;\n" \
  "unknown keywords are ignored):\n"                                                         \
  "  plot_type: str                     \"LayeredPlot\" (the only plot type)\n"              \
  "  plot_params: dict                  {\"layers\": [{\"layer_type\": str,\n"               \
  "                                       \"layer_params\": dict}, ...]}, drawn in order\n"  \
  "  width, height: int = 100           canvas size in pixels\n"                             \
  "  format: str = \"Raster\"             \"Raster\" or \"Vector\" (SVG)\n"                  \
  "  camera_view: 16 floats | None      column-major 4x4 matrix; None is the identity,\n"    \
  "                                     which shows data 0..1 on both axes\n"                \
  "  aspect_ratio_mode: str = \"Contain\" \"Ignore\", \"Contain\" or \"Cover\"\n"            \
  "  aspect_ratio_alignment_mode: str = \"Center\"   \"Center\", \"Start\" or \"End\"\n"     \
  "  view_mode: str = \"2d\"              \"2d\" or \"3d\"\n"                                \
  "  margin_left, margin_right, margin_top, margin_bottom: float | None = None\n"            \
  "                                     pixels between canvas edge and plot area (0)\n"      \
  "  device_pixel_ratio: float = 1.0    chooses pyramid levels and automatic point sizes\n"  \
  "  stores: dict | None = None         store name -> {\"store_type\": \"LocalStore\",\n"    \
  "                                       \"store_params\": {\"path\": str}} (or\n"          \
  "                                       \"HttpStore\" {url, options}, \"MemoryStore\"\n"   \
  "                                       {message}); the bytes come from the store\n"       \
  "                                       registered under that name in orvel_deded.zarr\n"  \
  "  wait_for_store_gets: bool = True   False: a range read whose value is not ready\n"      \
  "                                     makes its layer incomplete instead of waiting\n"     \
  "  timeout: int | None = None         milliseconds for each layer's store reads\n"         \
  "                                     (None: 24 hours); late layers are incomplete\n"      \
  "  cache_enabled: bool = True         reuse loaded data between requests\n"                \
  "  svg_compression_enabled: bool = False   Vector: LZ-string compressed bytes\n"           \
  "  svg_include_document: bool = True  Vector: the whole <svg> document, else its body\n"   \
  "  plot_id: str = \"default_plot\"\n"                                                      \
  "  pickable: bool = False             kept in the request (and in scripts) only\n"         \
  "  schema_version: str | None = \"0.1.23\"\n"                                              \
  "  render_backend, compute_backend: str | None = None   \"Gpu\" or \"Cpu\"\n"

// This macro and the other two are spliced into the request docstrings by adjacent-literal
// concatenation. Each ends with a line feed, and the docstrings put a further "\n" after it, which
// leaves one blank line between sections. All three are undefined at the end of the namespace, so
// they do not leak into files that include this header.
#define ORVEL_FUTURE_NOTE                                                                   \
  "The call returns an asyncio future at once; await it inside a coroutine running on an\n" \
  "event loop (the call needs the running loop, so asyncio.run(f(...)) cannot work: wrap\n" \
  "it as `async def main(): return await f(...)` and run main()). task.cancel() on the\n"   \
  "awaiting task drops the request.\n"

// Only the four request functions use this note; render_to_script_py returns without a future, so
// it writes its own error paragraph. Sharing one macro keeps the wording of the four the same, and
// because this note comes last, each of those texts ends with a line feed.
#define ORVEL_FAULTS_NOTE                                                                     \
  "Errors: keywords that cannot be read raise EngineFault at the call; EngineFault derives\n" \
  "from BaseException, not Exception, so `except Exception` does not catch it. A fault\n"     \
  "inside the request (an unknown layer type, bad layer parameters, a failing store)\n"       \
  "raises RequestFault (an Exception) from the await.\n"

// Each text is an inline constexpr char array: one object shared by every file that includes the
// header, with static storage, so a pointer to it stays valid for the life of the program. The
// "\n--\n\n" after the signature is the marker CPython looks for when it splits a docstring into
// __text_signature__ and the body that help() shows.
inline constexpr char kLogInfo[] =
    "log_info(s)\n--\n\n"
    "Log `s` (a str) as one INFO record on the logger \"orvel_core.bindings.python\".\n"
    "Returns None.";

// For the default 100 x 100 request the raster answer is 100 * 100 * 4 = 40000 pixel bytes plus
// the status byte, 40001 in all. The text puts the status byte last in both formats, so a reader
// takes the final byte as the status and the rest as the payload.
inline constexpr char kRenderPy[] =
    "render_py(**kwds)\n--\n\n"
    "Render a plot. Returns an asyncio future of bytes:\n"
    "  format \"Raster\": width * height * 4 bytes of straight-alpha RGBA, rows top first,\n"
    "    then one status byte;\n"
    "  format \"Vector\": the SVG text's UTF-8 bytes (LZ-string compressed bytes with\n"
    "    svg_compression_enabled), then one status byte.\n"
    "The status byte is 0 when every layer drew all of its data, 1 when a layer is\n"
    "incomplete (a store read timed out, or was not ready with wait_for_store_gets=False).\n"
    "\n" ORVEL_FUTURE_NOTE "\n" ORVEL_REQUEST_KEYWORDS "\n" ORVEL_FAULTS_NOTE;

// The bottom-edge origin is spelled out because pixel rows count from the top: on a canvas 100
// pixels high, row 0 is at screen_y 100 and row 99 is at screen_y 1.
inline constexpr char kPickPy[] =
    "pick_py(screen_x, screen_y, **kwds)\n--\n\n"
    "Ask each layer what lies at the canvas point (screen_x, screen_y), in pixels: x from\n"
    "the left edge, y from the BOTTOM edge of the canvas (a pixel row r counted from the\n"
    "top is at screen_y = height - r). Returns an asyncio future of a dict:\n"
    "  {\"data_coord\": None | {\"TwoD\": {\"x\": float, \"y\": float}}\n"
    "                 | {\"ThreeD\": {\"x\": float, \"y\": float, \"z\": float}},\n"
    "   \"screen_coord\": {\"x\": float, \"y\": float},\n"
    "   \"layer_results\": [{\"layer_id\": str, \"info\": {str: str}}, ...]}\n"
    "with one entry for each layer that found something, in layer order.\n"
    "\n" ORVEL_FUTURE_NOTE "\n" ORVEL_REQUEST_KEYWORDS "\n" ORVEL_FAULTS_NOTE;

// brush_params comes first in the signature, as screen_x and screen_y do for pick_py. Its vertices
// use the same bottom-edge origin, so the row conversion given for pick_py applies here too.
inline constexpr char kBrushPy[] =
    "brush_py(brush_params, **kwds)\n--\n\n"
    "Ask each layer which of its elements a brush covers. brush_params is a dict (or a\n"
    "dataclass) with:\n"
    "  screen_vertices: [{\"x\": float, \"y\": float}, ...]   canvas pixels, x from the left\n"
    "                   edge, y from the BOTTOM edge of the canvas\n"
    "  brush_units_mode_x, brush_units_mode_y: \"Pixels\", \"Data\" or \"Normalized\"\n"
    "  brush_mode: \"Rect\", \"RangeX\", \"RangeY\" or \"Polygon\"\n"
    "Returns an asyncio future of a dict:\n"
    "  {\"layer_results\": [{\"layer_id\": str, \"info\": {str: str},\n"
    "                       \"element_info\": {str: [str, ...]}}, ...]}\n"
    "\n" ORVEL_FUTURE_NOTE "\n" ORVEL_REQUEST_KEYWORDS "\n" ORVEL_FAULTS_NOTE;

// Each entry gives its bounds as (min, max) pairs rather than as dicts, and z may be None.
inline constexpr char kExtentPy[] =
    "extent_py(**kwds)\n--\n\n"
    "Ask each layer for the extent of its data. Returns an asyncio future of a dict:\n"
    "  {\"layer_results\": [{\"layer_id\": str, \"x\": (min, max), \"y\": (min, max),\n"
    "                       \"z\": None | (min, max)}, ...]}\n"
    "with float bounds, one entry for each layer that answers, in layer order.\n"
    "\n" ORVEL_FUTURE_NOTE "\n" ORVEL_REQUEST_KEYWORDS "\n" ORVEL_FAULTS_NOTE;

// This is the one text without the future and fault notes, since nothing is awaited; it keeps the
// request keywords and closes with its own error paragraph, with no trailing line feed. The text
// lists fourteen code_format names and describes two failure kinds: ValueError for a missing
// code_format and an Exception for an unknown one.
inline constexpr char kRenderToScriptPy[] =
    "render_to_script_py(**kwds)\n--\n\n"
    "Write the request as source text that reproduces the plot elsewhere; returns a str at\n"
    "once (no future, nothing is drawn, no store is read, the script is never run).\n"
    "code_format (required) names the output:\n"
    "  \"Json\" (the request as JSON), \"ExpressionPython\", \"ScriptPython\",\n"
    "  \"ExpressionR\", \"ScriptR\", \"ExpressionJs\", \"ScriptJs\", \"ExpressionJsx\",\n"
    "  \"ScriptReact\", \"ScriptHtml\", \"ScriptHtmlReact\", \"ExpressionRust\",\n"
    "  \"ScriptRust\" or \"ScriptBash\".\n"
    "A missing code_format raises ValueError, an unknown name an Exception naming the\n"
    "accepted ones.\n"
    "\n" ORVEL_REQUEST_KEYWORDS
    "\n"
    "Keywords that cannot be read raise EngineFault (a BaseException, not an Exception),\n"
    "and so does a request that the chosen language could not read back (a value nested\n"
    "deeper than its parser takes, text that R cannot hold), with a message naming the\n"
    "language and, for a nested value, how many levels it takes.";

#undef ORVEL_REQUEST_KEYWORDS
#undef ORVEL_FUTURE_NOTE
#undef ORVEL_FAULTS_NOTE

}  // namespace orvel_deded::docs
