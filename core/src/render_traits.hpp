// Small records shared by many layers, and (with the request work) the layer object interface.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "reader.hpp"
#include "runtime.hpp"

namespace orvel_core::gpu {
class GpuContext;
class RenderPass;
}  // namespace orvel_core::gpu

namespace orvel_core::two {
struct SvgContext;
}  // namespace orvel_core::two

namespace orvel_core::zarr {
class AsyncReadableStorage;
}  // namespace orvel_core::zarr

namespace orvel_core::params {
struct ZarrStoreInfo;
struct RenderParams;
enum class BrushMode : uint8_t;
}  // namespace orvel_core::params

namespace orvel_core::render_traits {

// Unit of a position or size; the number is what shaders receive.
enum class UnitsMode : uint32_t { Pixels = 0, Data = 1, Normalized = 2 };
enum class AspectRatioMode : uint32_t { Ignore = 0, Contain = 1, Cover = 2 };
enum class AspectRatioAlignmentMode : uint32_t { Center = 0, Start = 1, End = 2 };
enum class FontStyle : uint8_t { Normal = 0, Italic = 1, Oblique = 2 };
enum class FontWeight : uint8_t { Normal = 0, Bold = 1 };

// Margins in canvas pixels; an absent side counts as 0 wherever margins are applied.
struct MarginParams {
  std::optional<float> margin_left;
  std::optional<float> margin_right;
  std::optional<float> margin_top;
  std::optional<float> margin_bottom;
  bool operator==(const MarginParams&) const = default;
};

// Whether a layer's preparation got everything it needs (a store read may time out).
enum class PrepareResult : uint8_t { Complete = 0, Incomplete = 1 };

// A point in data space.
// A picked point in data space. Host answers give it in f32; the layers get the view's double
// result, so that a pick far from the origin (a model matrix placing data centimetres away, at
// nanometre pixels) answers the element drawn under the point.
struct DataCoord {
  enum class Kind : uint8_t { TwoD, ThreeD };
  Kind kind = Kind::TwoD;
  double x = 0;
  double y = 0;
  double z = 0;  // ThreeD only
  static DataCoord two_d(double x, double y) { return DataCoord{Kind::TwoD, x, y, 0}; }
  static DataCoord three_d(double x, double y, double z) {
    return DataCoord{Kind::ThreeD, x, y, z};
  }
};

struct ScreenVertex {
  float x = 0;
  float y = 0;
};

struct BrushParams {
  std::vector<ScreenVertex> screen_vertices;
  UnitsMode brush_units_mode_x = UnitsMode::Pixels;
  UnitsMode brush_units_mode_y = UnitsMode::Pixels;
  params::BrushMode brush_mode{};
};

struct LayerPickingResult {
  std::string layer_id;
  std::map<std::string, std::string> info;
};

struct LayerBrushingResult {
  std::string layer_id;
  std::map<std::string, std::string> info;
  std::map<std::string, std::vector<std::string>> element_info;
};

struct LayerExtentResult {
  std::string layer_id;
  std::pair<float, float> x;
  std::pair<float, float> y;
  std::optional<std::pair<float, float>> z;
};

using SharedStore = std::shared_ptr<zarr::AsyncReadableStorage>;
using StoreMap = std::map<std::string, SharedStore>;

// The view every layer is built with (copied by every factory; store objects are shared).
struct ViewParams {
  std::string plot_id;
  std::optional<uint32_t> timeout;  // milliseconds; unset means 86,400 seconds
  // How long the request waited for a device slot: it counts toward `timeout`. Shared by every
  // copy of the view (the layers hold copies made before the wait).
  std::shared_ptr<std::atomic<std::int64_t>> device_wait_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<MarginParams> margins;
  std::shared_ptr<const std::map<std::string, params::ZarrStoreInfo>> stores;  // declared stores
  std::optional<StoreMap> opened_stores;
  std::optional<std::array<float, 16>> camera_view;
  // The caller's digits of `camera_view`, for the double-precision view transform
  // (`positioning::camera_f64`); used only while it narrows to `camera_view`.
  std::optional<std::array<double, 16>> camera_view_f64;
  uint32_t width = 100;
  uint32_t height = 100;
  float device_pixel_ratio = 1.0f;
  bool wait_for_store_gets = true;
  bool cache_enabled = true;
  // The request draws raster output (a device's work in preparation is then not wasted).
  bool raster_output = false;
  AspectRatioMode aspect_ratio_mode = AspectRatioMode::Contain;
  AspectRatioAlignmentMode aspect_ratio_alignment_mode = AspectRatioAlignmentMode::Center;

  // Makes the request's view; every margin is set (0.0 where the request has none).
  static ViewParams from_request(const params::RenderParams& request,
                                 std::optional<StoreMap> opened_stores);

  // The time-out of one store read: `timeout`, less the time the request waited for a device.
  std::chrono::milliseconds store_timeout() const;

  // The store object for a name: the request's own, or the process-wide fallback store.
  SharedStore get_store(const std::string& name) const;
};

// The store name a Zarr-backed layer reads from, checked against the declared stores.
std::string resolve_store_name(const std::optional<std::string>& store_name, const ViewParams& view);

// The layer object: every layer type answers these seven operations. Drawing and preparation
// are asynchronous; pick, brush and extent answer at once and answer nothing by default.
class PreparedAndDraw {
 public:
  virtual ~PreparedAndDraw() = default;

  // `gpu` is present only when the request opened a device.
  virtual runtime::Task<PrepareResult> prepare(const gpu::GpuContext* gpu) = 0;
  virtual runtime::Task<void> draw_svg(two::SvgContext& svg) = 0;
  virtual runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) = 0;
  // No request draws on the CPU; raster output is always drawn on the GPU.
  virtual runtime::Task<void> draw_cpu() { co_return; }

  virtual std::optional<LayerPickingResult> pick(const std::optional<DataCoord>& coord,
                                                 float screen_x, float screen_y) {
    (void)coord, (void)screen_x, (void)screen_y;
    return std::nullopt;
  }
  virtual std::optional<LayerBrushingResult> brush(BrushParams brush,
                                                   std::optional<std::vector<DataCoord>> data) {
    (void)brush, (void)data;
    return std::nullopt;
  }
  virtual std::optional<LayerExtentResult> extent() { return std::nullopt; }
};

using LayerPtr = std::unique_ptr<PreparedAndDraw>;

}  // namespace orvel_core::render_traits

namespace orvel_core::reader {

template <>
struct Choice<render_traits::UnitsMode> {
  static constexpr std::array<std::pair<std::string_view, render_traits::UnitsMode>, 3> variants{{
      {"Pixels", render_traits::UnitsMode::Pixels},
      {"Data", render_traits::UnitsMode::Data},
      {"Normalized", render_traits::UnitsMode::Normalized},
  }};
};

template <>
struct Choice<render_traits::AspectRatioMode> {
  static constexpr std::array<std::pair<std::string_view, render_traits::AspectRatioMode>, 3>
      variants{{
          {"Ignore", render_traits::AspectRatioMode::Ignore},
          {"Contain", render_traits::AspectRatioMode::Contain},
          {"Cover", render_traits::AspectRatioMode::Cover},
      }};
};

template <>
struct Choice<render_traits::AspectRatioAlignmentMode> {
  static constexpr std::array<std::pair<std::string_view, render_traits::AspectRatioAlignmentMode>,
                              3>
      variants{{
          {"Center", render_traits::AspectRatioAlignmentMode::Center},
          {"Start", render_traits::AspectRatioAlignmentMode::Start},
          {"End", render_traits::AspectRatioAlignmentMode::End},
      }};
};

template <>
struct Choice<render_traits::FontStyle> {
  static constexpr std::array<std::pair<std::string_view, render_traits::FontStyle>, 3> variants{{
      {"Normal", render_traits::FontStyle::Normal},
      {"Italic", render_traits::FontStyle::Italic},
      {"Oblique", render_traits::FontStyle::Oblique},
  }};
};

template <>
struct Choice<render_traits::FontWeight> {
  static constexpr std::array<std::pair<std::string_view, render_traits::FontWeight>, 2> variants{{
      {"Normal", render_traits::FontWeight::Normal},
      {"Bold", render_traits::FontWeight::Bold},
  }};
};

template <>
struct Record<render_traits::MarginParams> {
  using T = render_traits::MarginParams;
  static constexpr std::string_view name = "MarginParams";
  static constexpr bool finite_floats = true;
  static constexpr auto fields =
      std::make_tuple(field("margin_left", &T::margin_left), field("margin_right", &T::margin_right),
                      field("margin_top", &T::margin_top), field("margin_bottom", &T::margin_bottom));
};

}  // namespace orvel_core::reader
