// The request record: everything one render, pick, brush, extent or script request is given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::params {

enum class GraphicsFormat : uint8_t { Raster = 0, Vector = 1 };
enum class ViewMode : uint8_t { TwoD = 0, ThreeD = 1 };
enum class RenderBackend : uint8_t { Gpu = 0, Cpu = 1 };
enum class BrushMode : uint8_t { Rect = 0, RangeX = 1, RangeY = 2, Polygon = 3 };
enum class CodeFormat : uint8_t {
  ExpressionRust = 0,
  ScriptRust = 1,
  ExpressionPython = 2,
  ScriptPython = 3,
  ExpressionR = 4,
  ScriptR = 5,
  ExpressionJs = 6,
  ScriptJs = 7,
  ExpressionJsx = 8,
  ScriptReact = 9,
  ScriptHtml = 10,
  ScriptHtmlReact = 11,
  Json = 12,
  ScriptBash = 13,
};
enum class ZarrStoreExtension : uint8_t {
  TiffAsVirtualZarr = 0,
  OmeTiffAsVirtualZarr = 1,
  Hdf5AsVirtualZarr = 2,
  ParquetAsVirtualZarr = 3,
  ZipAsVirtualZarr = 4,
};

// One layer of the plot: the registry name of its type and its parameters, unread.
struct LayerParams {
  std::string layer_type;
  json::Value layer_params;
};

struct LayeredPlotRenderParams {
  std::vector<LayerParams> layers;
};

// The plot choice (tag `plot_type`, content `plot_params`); `LayeredPlot` is its one variant.
struct PlotParams {
  LayeredPlotRenderParams layered_plot;
};

struct RequestInit {
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> mode;
  std::optional<std::string> credentials;
  std::optional<std::string> cache;
  std::optional<std::string> redirect;
  std::optional<std::string> referrer;
  std::optional<std::string> integrity;
};

struct HttpStoreParams {
  std::string url;
  std::optional<RequestInit> options;
};
struct LocalStoreParams {
  std::string path;
};
struct MemoryStoreParams {
  std::string message;
};

// Tag `store_type`, content `store_params`; the engine never interprets these.
using ZarrStoreParams = std::variant<HttpStoreParams, LocalStoreParams, MemoryStoreParams>;

struct ZarrStoreInfo {
  ZarrStoreParams store;
  std::optional<std::vector<ZarrStoreExtension>> store_extensions;
};

inline constexpr const char* kDefaultSchemaVersion = "0.1.23";

struct RenderParams {
  // Absent only when the host passes None explicitly.
  std::optional<std::string> schema_version = std::string(kDefaultSchemaVersion);
  uint32_t width = 100;
  uint32_t height = 100;
  GraphicsFormat format = GraphicsFormat::Raster;
  float device_pixel_ratio = 1.0f;
  std::optional<std::array<float, 16>> camera_view;
  // The camera as the host gave it, before narrowing: the view transform is composed in double
  // from these digits. Not a key of the record: never read from JSON, written or compared.
  std::optional<std::array<double, 16>> camera_view_f64;
  render_traits::AspectRatioMode aspect_ratio_mode = render_traits::AspectRatioMode::Contain;
  render_traits::AspectRatioAlignmentMode aspect_ratio_alignment_mode =
      render_traits::AspectRatioAlignmentMode::Center;
  ViewMode view_mode = ViewMode::TwoD;
  PlotParams plot;
  std::string plot_id = "default_plot";
  std::optional<std::map<std::string, ZarrStoreInfo>> stores;
  bool wait_for_store_gets = true;
  std::optional<uint32_t> timeout;
  bool cache_enabled = true;
  bool svg_compression_enabled = false;
  bool svg_include_document = true;
  std::optional<float> margin_left;
  std::optional<float> margin_right;
  std::optional<float> margin_top;
  std::optional<float> margin_bottom;
  bool pickable = false;
  std::optional<RenderBackend> render_backend;
  std::optional<RenderBackend> compute_backend;
};

// Reads the plot from its two keys (either may be null when not given): "missing field" for
// an absent `plot_type` or `plot_params`, the undeclared-variant message for another type.
PlotParams read_plot(const json::Value* plot_type, const json::Value* plot_params);

// Reads the store choice of one `stores` entry from its two keys, as `read_plot` does.
ZarrStoreParams read_store_params(const json::Value* store_type, const json::Value* store_params);

// The record as a JSON object: 25 members in declaration order, unset optionals as null,
// 32-bit floats widened to 64 bits.
json::Value to_json(const RenderParams& params);

}  // namespace orvel_core::params

namespace orvel_core::reader {

template <>
struct Choice<params::GraphicsFormat> {
  static constexpr std::array<std::pair<std::string_view, params::GraphicsFormat>, 2> variants{{
      {"Raster", params::GraphicsFormat::Raster},
      {"Vector", params::GraphicsFormat::Vector},
  }};
};

template <>
struct Choice<params::ViewMode> {
  static constexpr std::array<std::pair<std::string_view, params::ViewMode>, 2> variants{{
      {"2d", params::ViewMode::TwoD},
      {"3d", params::ViewMode::ThreeD},
  }};
};

template <>
struct Choice<params::RenderBackend> {
  static constexpr std::array<std::pair<std::string_view, params::RenderBackend>, 2> variants{{
      {"Gpu", params::RenderBackend::Gpu},
      {"Cpu", params::RenderBackend::Cpu},
  }};
};

template <>
struct Choice<params::BrushMode> {
  static constexpr std::array<std::pair<std::string_view, params::BrushMode>, 4> variants{{
      {"Rect", params::BrushMode::Rect},
      {"RangeX", params::BrushMode::RangeX},
      {"RangeY", params::BrushMode::RangeY},
      {"Polygon", params::BrushMode::Polygon},
  }};
};

template <>
struct Choice<params::CodeFormat> {
  using C = params::CodeFormat;
  static constexpr std::array<std::pair<std::string_view, C>, 14> variants{{
      {"ExpressionRust", C::ExpressionRust},
      {"ScriptRust", C::ScriptRust},
      {"ExpressionPython", C::ExpressionPython},
      {"ScriptPython", C::ScriptPython},
      {"ExpressionR", C::ExpressionR},
      {"ScriptR", C::ScriptR},
      {"ExpressionJs", C::ExpressionJs},
      {"ScriptJs", C::ScriptJs},
      {"ExpressionJsx", C::ExpressionJsx},
      {"ScriptReact", C::ScriptReact},
      {"ScriptHtml", C::ScriptHtml},
      {"ScriptHtmlReact", C::ScriptHtmlReact},
      {"Json", C::Json},
      {"ScriptBash", C::ScriptBash},
  }};
};

template <>
struct Choice<params::ZarrStoreExtension> {
  using E = params::ZarrStoreExtension;
  static constexpr std::array<std::pair<std::string_view, E>, 5> variants{{
      {"TiffAsVirtualZarr", E::TiffAsVirtualZarr},
      {"OmeTiffAsVirtualZarr", E::OmeTiffAsVirtualZarr},
      {"Hdf5AsVirtualZarr", E::Hdf5AsVirtualZarr},
      {"ParquetAsVirtualZarr", E::ParquetAsVirtualZarr},
      {"ZipAsVirtualZarr", E::ZipAsVirtualZarr},
  }};
};

template <>
struct Record<params::LayerParams> {
  using T = params::LayerParams;
  static constexpr std::string_view name = "LayerParams";
  static constexpr auto fields =
      std::make_tuple(field("layer_type", &T::layer_type), field("layer_params", &T::layer_params));
};

template <>
struct Record<params::LayeredPlotRenderParams> {
  using T = params::LayeredPlotRenderParams;
  static constexpr std::string_view name = "LayeredPlotRenderParams";
  static constexpr auto fields = std::make_tuple(field("layers", &T::layers));
};

template <>
struct Record<params::RequestInit> {
  using T = params::RequestInit;
  static constexpr std::string_view name = "RequestInit";
  static constexpr auto fields = std::make_tuple(
      field("method", &T::method), field("headers", &T::headers), field("body", &T::body),
      field("mode", &T::mode), field("credentials", &T::credentials), field("cache", &T::cache),
      field("redirect", &T::redirect), field("referrer", &T::referrer),
      field("integrity", &T::integrity));
};

template <>
struct Record<params::HttpStoreParams> {
  using T = params::HttpStoreParams;
  static constexpr std::string_view name = "HttpStoreParams";
  static constexpr auto fields = std::make_tuple(field("url", &T::url), field("options", &T::options));
};

template <>
struct Record<params::LocalStoreParams> {
  using T = params::LocalStoreParams;
  static constexpr std::string_view name = "LocalStoreParams";
  static constexpr auto fields = std::make_tuple(field("path", &T::path));
};

template <>
struct Record<params::MemoryStoreParams> {
  using T = params::MemoryStoreParams;
  static constexpr std::string_view name = "MemoryStoreParams";
  static constexpr auto fields = std::make_tuple(field("message", &T::message));
};

}  // namespace orvel_core::reader
