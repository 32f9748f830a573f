// What the composites of a fill part under a stroke part share: the fields of their records
// other than the geometry, the order of their drawing, and the records of their parts.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "model_matrix.hpp"
#include "reader.hpp"
#include "render_traits.hpp"
#include "scalar_mode.hpp"

namespace orvel_core::composite_layers::fill_and_stroke {

using render_traits::UnitsMode;

// A composite's record holds these and its geometry.
struct FillAndStrokeParams {
  std::string layer_id;
  std::optional<render_traits::MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<model_matrix::ModelMatrix> model_matrix;
  bool stroked = true;
  bool filled = false;
  std::optional<color_mode::ColorMode> stroke_color;
  std::optional<scalar_mode::SizeMode> stroke_width = scalar_mode::SizeMode{1.0f};
  std::optional<color_mode::ColorMode> fill_color;
  std::optional<scalar_mode::OpacityMode> stroke_opacity = scalar_mode::OpacityMode{1.0f};
  std::optional<scalar_mode::OpacityMode> fill_opacity = scalar_mode::OpacityMode{1.0f};
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  std::optional<color_mode::Rgb> background_stroke_color;
  std::optional<color_mode::Rgb> background_fill_color;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_fill_opacity;
  std::optional<float> background_stroke_width;
  bool enable_background_stroke_color = true;
  bool enable_background_fill_color = true;
  bool enable_background_stroke_opacity = false;
  bool enable_background_fill_opacity = false;
  bool enable_background_stroke_width = false;
};

// The record fields before the geometry, in their order (an array form reads by position).
constexpr auto placement_fields() {
  using T = FillAndStrokeParams;
  return std::make_tuple(reader::field("layer_id", &T::layer_id),
                         reader::field("bounds", &T::bounds),
                         reader::field("data_unit_mode_x", &T::data_unit_mode_x),
                         reader::field("data_unit_mode_y", &T::data_unit_mode_y),
                         reader::field("stroke_width_unit_mode", &T::stroke_width_unit_mode),
                         reader::field("model_matrix", &T::model_matrix));
}

// The record fields after the encodings, in their order.
constexpr auto emphasis_fields() {
  using T = FillAndStrokeParams;
  return std::make_tuple(
      reader::field("selection_criteria", &T::selection_criteria),
      reader::field("filtering_criteria", &T::filtering_criteria),
      reader::field("background_stroke_color", &T::background_stroke_color),
      reader::field("background_fill_color", &T::background_fill_color),
      reader::field("background_stroke_opacity", &T::background_stroke_opacity),
      reader::field("background_fill_opacity", &T::background_fill_opacity),
      reader::field("background_stroke_width", &T::background_stroke_width),
      reader::field("enable_background_stroke_color", &T::enable_background_stroke_color),
      reader::field("enable_background_fill_color", &T::enable_background_fill_color),
      reader::field("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
      reader::field("enable_background_fill_opacity", &T::enable_background_fill_opacity),
      reader::field("enable_background_stroke_width", &T::enable_background_stroke_width));
}

// The stroke part's share of `p`, all but its id and geometry.
template <class StrokedParams>
void copy_stroke_fields(const FillAndStrokeParams& p, StrokedParams& s) {
  s.bounds = p.bounds;
  s.data_unit_mode_x = p.data_unit_mode_x;
  s.data_unit_mode_y = p.data_unit_mode_y;
  s.stroke_width_unit_mode = p.stroke_width_unit_mode;
  s.model_matrix = p.model_matrix;
  s.stroke_color = p.stroke_color;
  s.stroke_width = p.stroke_width;
  s.stroke_opacity = p.stroke_opacity;
  s.selection_criteria = p.selection_criteria;
  s.filtering_criteria = p.filtering_criteria;
  s.background_stroke_color = p.background_stroke_color;
  s.background_stroke_opacity = p.background_stroke_opacity;
  s.background_stroke_width = p.background_stroke_width;
  s.enable_background_stroke_color = p.enable_background_stroke_color;
  s.enable_background_stroke_opacity = p.enable_background_stroke_opacity;
  s.enable_background_stroke_width = p.enable_background_stroke_width;
}

// The fill part's share of `p`, all but its id and geometry; the encodings and criteria are
// moved out, so the stroke part takes its share first.
template <class FilledParams>
void move_fill_fields(FillAndStrokeParams& p, FilledParams& f) {
  f.bounds = p.bounds;
  f.data_unit_mode_x = p.data_unit_mode_x;
  f.data_unit_mode_y = p.data_unit_mode_y;
  f.model_matrix = p.model_matrix;
  f.fill_color = std::move(p.fill_color);
  f.fill_opacity = std::move(p.fill_opacity);
  f.selection_criteria = std::move(p.selection_criteria);
  f.filtering_criteria = std::move(p.filtering_criteria);
  f.background_fill_color = p.background_fill_color;
  f.background_fill_opacity = p.background_fill_opacity;
  f.enable_background_fill_color = p.enable_background_fill_color;
  f.enable_background_fill_opacity = p.enable_background_fill_opacity;
}

// Whether a pick at `coord` is answered in data space: a 2D data coordinate, both axes in data
// units.
inline bool picks_in_data(const std::optional<render_traits::DataCoord>& coord, UnitsMode x,
                          UnitsMode y) {
  return coord && coord->kind == render_traits::DataCoord::Kind::TwoD && x == UnitsMode::Data &&
         y == UnitsMode::Data;
}

// Owns the two parts, either of which may be absent, and draws the fill under the stroke.
template <class Filled, class Stroked>
class FillAndStrokeLayer : public render_traits::PreparedAndDraw {
 public:
  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext*) override {
    co_return render_traits::PrepareResult::Complete;
  }
  runtime::Task<void> draw_svg(two::SvgContext& svg) override {
    if (filled_) co_await filled_->draw_svg(svg);
    if (stroked_) co_await stroked_->draw_svg(svg);
  }
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override {
    if (filled_) co_await filled_->draw_gpu(gpu, pass);
    if (stroked_) co_await stroked_->draw_gpu(gpu, pass);
  }

 protected:
  FillAndStrokeLayer(std::unique_ptr<Filled> filled, std::unique_ptr<Stroked> stroked)
      : filled_(std::move(filled)), stroked_(std::move(stroked)) {}

  std::unique_ptr<Filled> filled_;
  std::unique_ptr<Stroked> stroked_;
};

}  // namespace orvel_core::composite_layers::fill_and_stroke
