// `TextLayer`: one string per element at an anchor, with a font, size, alignment, baseline,
// rotation and colour. Preparation resolves the font (built in, or fetched from the store
// "__fonts__") and builds the glyph atlas, memoised per worker thread; the GPU draw is one
// instanced quad per glyph, the SVG draw one `text` element per string.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_mode.hpp"
#include "json.hpp"
#include "layers/text_glyphs.hpp"
#include "model_matrix.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_core::layers::text_layer {

using render_traits::FontStyle;
using render_traits::FontWeight;
using render_traits::MarginParams;
using render_traits::UnitsMode;
using text_glyphs::CachedInternalTextLayerData;
using text_glyphs::TextAlignMode;
using text_glyphs::TextBaselineMode;

// Decoded from JSON through the `Record` below, so each member here is also an accepted key.
// `position_x`, `position_y` and `text_vec` are per-element columns that give each element an
// anchor and a string. `text_size` is read in `text_size_unit_mode` units, which default to
// pixels, so 12 means 12 pixels unless the mode is changed.
struct TextLayerParams {
  std::string layer_id;
  // Optional margins of the plot area inside the view.
  std::optional<MarginParams> bounds;
  // Whether x positions are read as data values or in another unit; `data_unit_mode_y` is the same
  // for y.
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  float text_size = 12.0f;
  UnitsMode text_size_unit_mode = UnitsMode::Pixels;
  TextAlignMode text_align_mode = TextAlignMode::Start;
  TextBaselineMode text_baseline_mode = TextBaselineMode::Alphabetic;
  // Absent means no rotation is set.
  std::optional<float> text_rotation;
  std::optional<model_matrix::ModelMatrix> model_matrix;
  std::optional<std::string> font_family;
  FontWeight font_weight = FontWeight::Normal;
  FontStyle font_style = FontStyle::Normal;
  // Absent leaves the colour to the fill encoding's own default.
  std::optional<color_mode::ColorMode> fill_color;
  NumericData position_x;
  NumericData position_y;
  std::vector<std::string> text_vec;
  // Emphasis criteria: selection marks elements and filtering limits which ones are shown.
  std::vector<emphasis_mode::EmphasisCriteria> selection_criteria;
  std::vector<emphasis_mode::EmphasisCriteria> filtering_criteria;
  // Three 8-bit channels; it is used only while `enable_background_fill_color` is true.
  std::optional<std::array<uint8_t, 3>> background_fill_color;
  bool enable_background_fill_color = true;
};

// `prepare` fills `data_` with the glyph data that `draw_gpu` and `pick` then read, so `prepare`
// must run first.
class TextLayer : public render_traits::PreparedAndDraw {
 public:
  // Checks the parameters; a broken check ends the request with its message.
  TextLayer(TextLayerParams params, render_traits::ViewParams view);

  const TextLayerParams& params() const { return params_; }
  // The prepared glyph data (null before `prepare`).
  const std::shared_ptr<const CachedInternalTextLayerData>& glyph_data() const { return data_; }

  // Receives a null `gpu` when no GPU context is available.
  runtime::Task<render_traits::PrepareResult> prepare(const gpu::GpuContext* gpu) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) override;
  // `coord` is the data position under the cursor when one is known; `screen_x` and `screen_y`
  // give the screen position.
  std::optional<render_traits::LayerPickingResult> pick(
      const std::optional<render_traits::DataCoord>& coord, float screen_x,
      float screen_y) override;

  // The seven texts every memo key of this layer starts with.
  std::vector<std::string> base_memo_key() const;

 private:
  // Stored at construction after the checks pass and never changed afterwards.
  TextLayerParams params_;
  render_traits::ViewParams view_;
  // Shared and const, so the memoised glyph atlas can be held by several layers or threads at
  // once.
  std::shared_ptr<const CachedInternalTextLayerData> data_;
};

// The registry's factory for "TextLayer".
render_traits::LayerPtr text_layer_factory(json::Value layer_params,
                                           const render_traits::ViewParams& view);

}  // namespace orvel_core::layers::text_layer

namespace orvel_core::reader {

// Maps the JSON strings "Start", "Middle" and "End" to align modes; a name not in the list has no
// matching variant.
template <>
struct Choice<layers::text_glyphs::TextAlignMode> {
  static constexpr std::array<std::pair<std::string_view, layers::text_glyphs::TextAlignMode>, 3>
      variants{{
          {"Start", layers::text_glyphs::TextAlignMode::Start},
          {"Middle", layers::text_glyphs::TextAlignMode::Middle},
          {"End", layers::text_glyphs::TextAlignMode::End},
      }};
};

// Lists the four baseline names the reader accepts; each string must match its enum case exactly.
template <>
struct Choice<layers::text_glyphs::TextBaselineMode> {
  static constexpr std::array<std::pair<std::string_view, layers::text_glyphs::TextBaselineMode>,
                              4>
      variants{{
          {"Top", layers::text_glyphs::TextBaselineMode::Top},
          {"Middle", layers::text_glyphs::TextBaselineMode::Middle},
          {"Bottom", layers::text_glyphs::TextBaselineMode::Bottom},
          {"Alphabetic", layers::text_glyphs::TextBaselineMode::Alphabetic},
      }};
};

// The key strings are what the JSON must use, so renaming one changes the accepted input even if
// the member keeps its name.
template <>
struct Record<layers::text_layer::TextLayerParams> {
  using T = layers::text_layer::TextLayerParams;
  static constexpr std::string_view name = "TextLayerParams";
  // `defaults` is set, so members keep their initialisers above unless the JSON supplies them.
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("data_unit_mode_x", &T::data_unit_mode_x),
      field("data_unit_mode_y", &T::data_unit_mode_y), field("text_size", &T::text_size),
      field("text_size_unit_mode", &T::text_size_unit_mode),
      field("text_align_mode", &T::text_align_mode),
      field("text_baseline_mode", &T::text_baseline_mode),
      field("text_rotation", &T::text_rotation), field("model_matrix", &T::model_matrix),
      field("font_family", &T::font_family), field("font_weight", &T::font_weight),
      field("font_style", &T::font_style), field("fill_color", &T::fill_color),
      field("position_x", &T::position_x), field("position_y", &T::position_y),
      field("text_vec", &T::text_vec), field("selection_criteria", &T::selection_criteria),
      field("filtering_criteria", &T::filtering_criteria),
      field("background_fill_color", &T::background_fill_color),
      field("enable_background_fill_color", &T::enable_background_fill_color));
};

}  // namespace orvel_core::reader
