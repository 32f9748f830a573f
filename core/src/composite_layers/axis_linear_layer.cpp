/*
 * Turns an axis request into line and text sub-layers during preparation. `prepare` finds the
 * side's pixel placement and takes the domain from the parameters or from the view's visible
 * range. It then generates or takes the tick values and formats the labels past `tick_labels` as
 * one group so they stay distinct. `AxisMarks` collects each tick's segment and label anchor as
 * floats in canvas pixels, and `build` moves these buffers into the sub-layers. The band axis
 * reuses the placement and the mark builder.
 */
#include "composite_layers/axis_linear_layer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "d3/scale.hpp"
#include "layers/line_layer.hpp"
#include "layers/text_layer.hpp"
#include "numeric_data.hpp"
#include "viewport.hpp"

namespace orvel_core::composite_layers::axis_linear_layer {
namespace {

using render_traits::UnitsMode;

// Tick mark length in pixels, measured from the axis line in the placement's outward direction.
constexpr double kTickLength = 6.0;
// Label anchor distance from the axis line, 3 pixels past the tick's end.
constexpr double kLabelOffset = 9.0;
constexpr int kLabelDecimals = 2;
// Enough decimals to tell apart any two doubles the two decimal forms are used for.
constexpr int kMaxLabelDecimals = 20;
// A finite domain yields about 10 to 50 ticks; the cap only keeps an arithmetic surprise from
// sizing an allocation.
constexpr uint64_t kMaxGeneratedTicks = 1'000'000;

// A float count as an unsigned count: negative and NaN give 0, too large saturates.
uint64_t saturating_count(double x) {
  // The comparison is negated so that NaN, which fails every comparison, also lands here.
  if (!(x > 0.0)) return 0;
  // Values at or above this bound are outside the uint64_t range, where the cast would be
  // undefined.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Zero, Whole and NonFinite texts never depend on the decimal count; Exponent and Fixed texts do.
enum class LabelForm : uint8_t { Zero, Exponent, Whole, Fixed, NonFinite };

LabelForm label_form(double v) {
  const double a = std::abs(v);
  if (std::isnan(v)) return LabelForm::NonFinite;
  // A near-zero value reads "0" rather than an exponent form such as 1.00e-17.
  if (a < 1e-10) return LabelForm::Zero;
  // Infinity is caught here, before the magnitude test below, which it would otherwise pass and be
  // written in exponent form.
  if (std::isinf(v)) return LabelForm::NonFinite;
  if (a >= 1e6 || a < 0.001) return LabelForm::Exponent;
  // A value within 1e-10 of its truncation counts as whole.
  if (std::abs(v - std::trunc(v)) < 1e-10) return LabelForm::Whole;
  return LabelForm::Fixed;
}

std::string to_chars_text(double v, std::chars_format format, int precision) {
  // 512 characters leave ample room: fixed form is used only for magnitudes below 1e6, with at
  // most 20 decimals.
  std::array<char, 512> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, format,
                                    precision);
  return std::string(buffer.data(), result.ptr);
}

// "1.50e+06" -> "1.50e6", "2.50e-04" -> "2.50e-4". The mantissa comes rounded with its carry
// (9.999e6 is 1.00e7), as the C formatting rules give it.
std::string exponent_text(double v, int decimals) {
  std::string text = to_chars_text(v, std::chars_format::scientific, decimals);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string out = text.substr(0, e + 1);
  std::size_t i = e + 1;
  // A '+' sign is dropped and a '-' sign kept. Leading exponent zeros are then skipped while at
  // least one digit remains, so "1.00e+00" becomes "1.00e0".
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') out.push_back('-');
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text, i, std::string::npos);
  return out;
}

std::string format_with(double v, LabelForm form, int decimals) {
  switch (form) {
    case LabelForm::Zero: return "0";
    case LabelForm::NonFinite: return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    case LabelForm::Exponent: return exponent_text(v, decimals);
    // Whole values are rounded before they are printed with no decimals, so 3.00000000001 reads
    // "3".
    case LabelForm::Whole: return to_chars_text(std::round(v), std::chars_format::fixed, 0);
    case LabelForm::Fixed: return to_chars_text(v, std::chars_format::fixed, decimals);
  }
  return {};
}

bool uses_decimals(LabelForm form) {
  return form == LabelForm::Exponent || form == LabelForm::Fixed;
}

// Whether two distinct values among those written with decimals got the same text.
bool labels_collide(std::span<const double> values, std::span<const LabelForm> forms,
                    const std::vector<std::string>& labels) {
  // Only values whose text depends on the decimal count are compared, since more decimals cannot
  // separate the others.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (uses_decimals(forms[i])) order.push_back(i);
  }
  // Sorting the indices by label puts equal texts next to each other, so one pass over neighbours
  // finds every repeat.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return labels[a] < labels[b];
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t a = order[k - 1];
    const std::size_t b = order[k];
    // The same value given twice is not a collision; only distinct values that share a text count.
    if (labels[a] == labels[b] && values[a] != values[b]) return true;
  }
  return false;
}

std::pair<float, float> f32_pair(double x, double y) {
  return {static_cast<float>(x), static_cast<float>(y)};
}

}  // namespace

// ----- Ticks and labels -----

std::vector<double> resolve_ticks(const AxisLinearLayerParams& params, double start, double end) {
  // Given tick values are returned as they are, in their given order, without being checked
  // against the domain.
  if (params.tick_values) return *params.tick_values;
  // The step aims at about ten intervals. A tenth of the domain's length is rounded down to a
  // power of ten `d`, then scaled by 1, 2, 5 or 10 depending on how far `c` lies above `d`.
  // Example: domain 0..35 gives c = 3.5, d = 1 and ratio 3.5, so d becomes 5.
  const double c = std::abs(end - start) / 10.0;
  double d = std::pow(10.0, std::floor(std::log10(c)));
  const double ratio = c / d;
  if (ratio >= 7.0710678118654755) {
    d *= 10.0;
  } else if (ratio >= 3.1622776601683795) {
    d *= 5.0;
  } else if (ratio >= 1.4142135623730951) {
    d *= 2.0;
  }
  // A reversed domain steps negatively, so the ticks still run from start to end.
  const double step = end < start ? -d : d;
  // A domain end that misses a multiple of the step by rounding alone (a bound computed from the
  // camera, or 0.7 / 0.05) still has its tick.
  constexpr double kSlack = 1e-9;
  // `s` is the index of the first step multiple at or past the start. The slack lets an index less
  // than 1e-9 above a whole number round down to that number.
  const double s = std::ceil(start / step - kSlack);
  // Example: domain 0..1 gives step 0.1, s = 0 and floor(10 + slack) - 0 + 1 = 11 ticks, from 0 to
  // 1. A degenerate domain gives step 0, so the quotients are NaN or infinite and the count is 0.
  const uint64_t n = std::min(
      saturating_count(std::ceil(std::floor(end / step + kSlack) - s + 1.0)), kMaxGeneratedTicks);
  std::vector<double> ticks;
  ticks.reserve(n);
  // Each tick is the step times an integer index rather than a running sum, so rounding error does
  // not build up across ticks.
  for (uint64_t i = 0; i < n; ++i) ticks.push_back(step * (s + static_cast<double>(i)));
  return ticks;
}

std::string resolve_tick_label(const AxisLinearLayerParams& params, std::size_t index,
                               double value) {
  // A short `tick_labels` covers only the first ticks; later indices fall back to formatting.
  if (params.tick_labels && index < params.tick_labels->size()) {
    return (*params.tick_labels)[index];
  }
  return format_tick_value(value);
}

std::string format_tick_value(double value) {
  // Always two decimals: unlike `format_tick_values`, this cannot widen one value's text to tell
  // it apart from its neighbours.
  return format_with(value, label_form(value), kLabelDecimals);
}

std::vector<std::string> format_tick_values(std::span<const double> values) {
  std::vector<LabelForm> forms;
  forms.reserve(values.size());
  for (const double v : values) forms.push_back(label_form(v));
  std::vector<std::string> labels;
  // Tries 2 up to 20 decimals and keeps the first count with no collision; if none clears them,
  // the 20-decimal texts remain. Empty input stops at 2 with no labels.
  for (int decimals = kLabelDecimals; decimals <= kMaxLabelDecimals; ++decimals) {
    labels.clear();
    labels.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      labels.push_back(format_with(values[i], forms[i], decimals));
    }
    if (!labels_collide(values, forms, labels)) break;
  }
  return labels;
}

// ----- Placement -----

AxisPlacement axis_placement(const render_traits::ViewParams& view, AxisPosition position) {
  // The axis has no bounds of its own, so it sits on the view's margins, with absent sides
  // counting as 0.
  const auto m = composite_layer::resolve_margins(std::nullopt, view);
  const double w = view.width;
  const double h = view.height;
  const double l = *m.margin_left;
  const double r = *m.margin_right;
  const double t = *m.margin_top;
  const double b = *m.margin_bottom;
  AxisPlacement p;
  p.position = position;
  // Top and Right face the larger coordinates, so their outward sign is +1; Bottom and Left face 0
  // and use -1, since y grows upward.
  switch (position) {
    case AxisPosition::Top:
      p.range = {l, w - r};
      p.along_x = true;
      p.base = h - t;
      p.outward = 1.0;
      p.line_x0 = l, p.line_y0 = h - t, p.line_x1 = w - r, p.line_y1 = h - t;
      break;
    case AxisPosition::Right:
      p.range = {b, h - t};
      p.along_x = false;
      p.base = w - r;
      p.outward = 1.0;
      p.line_x0 = w - r, p.line_y0 = b, p.line_x1 = w - r, p.line_y1 = h - t;
      break;
    // Example: an 800 by 600 view with margins left 50, right 20 and bottom 40 gives range
    // 50..780, base 40 and a line from (50, 40) to (780, 40).
    case AxisPosition::Bottom:
      p.range = {l, w - r};
      p.along_x = true;
      p.base = b;
      p.outward = -1.0;
      p.line_x0 = l, p.line_y0 = b, p.line_x1 = w - r, p.line_y1 = b;
      break;
    case AxisPosition::Left:
      p.range = {b, h - t};
      p.along_x = false;
      p.base = l;
      p.outward = -1.0;
      p.line_x0 = l, p.line_y0 = b, p.line_x1 = l, p.line_y1 = h - t;
      break;
  }
  return p;
}

std::pair<double, double> visible_range(const render_traits::ViewParams& view,
                                        AxisPosition position) {
  // In double precision: narrowed to f32, a round end such as 0.1 would lose its tick.
  const viewport::BoundsF64 bounds = viewport::get_bounds_f64(view);
  if (position == AxisPosition::Top || position == AxisPosition::Bottom) {
    return {bounds.x_min, bounds.x_max};
  }
  return {bounds.y_min, bounds.y_max};
}

AxisMarks::AxisMarks(const AxisPlacement& placement) : placement_(placement) {
  // The axis line becomes segment 0, ahead of every tick, so it is drawn even when there are no
  // ticks.
  const auto [x0, y0] = f32_pair(placement.line_x0, placement.line_y0);
  const auto [x1, y1] = f32_pair(placement.line_x1, placement.line_y1);
  source_x_.push_back(x0);
  source_y_.push_back(y0);
  target_x_.push_back(x1);
  target_y_.push_back(y1);
}

void AxisMarks::add_tick(double pixel, std::string label) {
  const double base = placement_.base;
  // Example: on a Bottom axis with base 40, the tick runs from y = 40 down to 34, and its label
  // anchor sits at y = 31.
  const double tick_end = base + kTickLength * placement_.outward;
  const double anchor = base + kLabelOffset * placement_.outward;
  auto push = [](std::vector<float>& xs, std::vector<float>& ys, std::pair<float, float> p) {
    xs.push_back(p.first);
    ys.push_back(p.second);
  };
  if (placement_.along_x) {
    push(source_x_, source_y_, f32_pair(pixel, base));
    push(target_x_, target_y_, f32_pair(pixel, tick_end));
    push(label_x_, label_y_, f32_pair(pixel, anchor));
  } else {
    push(source_x_, source_y_, f32_pair(base, pixel));
    push(target_x_, target_y_, f32_pair(tick_end, pixel));
    push(label_x_, label_y_, f32_pair(anchor, pixel));
  }
  labels_.push_back(std::move(label));
}

// Called on an rvalue: the collected buffers are moved into the sub-layers, so each marks object
// builds only once.
composite_layer::SubLayers AxisMarks::build(const render_traits::ViewParams& view,
                                            std::string_view layer_id,
                                            std::string_view line_suffix,
                                            std::string_view text_suffix) && {
  composite_layer::SubLayers layers;

  layers::line_layer::LineLayerParams line;
  line.layer_id = composite_layer::sub_layer_id(layer_id, line_suffix);
  // Zero margins and pixel units make the segment coordinates absolute canvas pixels, exactly as
  // `AxisMarks` computed them.
  line.bounds = composite_layer::zero_margins();
  line.data_unit_mode_x = UnitsMode::Pixels;
  line.data_unit_mode_y = UnitsMode::Pixels;
  line.stroke_width_unit_mode = UnitsMode::Pixels;
  line.stroke_width = scalar_mode::SizeMode{1.0f};
  line.stroke_opacity.reset();
  line.source_position_x = NumericData(std::move(source_x_));
  line.source_position_y = NumericData(std::move(source_y_));
  line.target_position_x = NumericData(std::move(target_x_));
  line.target_position_y = NumericData(std::move(target_y_));
  layers.push_back(std::make_unique<layers::line_layer::LineLayer>(view, std::move(line)));

  // With no ticks, no text sub-layer is added and only the axis line remains.
  if (!labels_.empty()) {
    using layers::text_glyphs::TextAlignMode;
    using layers::text_glyphs::TextBaselineMode;
    layers::text_layer::TextLayerParams text;
    text.layer_id = composite_layer::sub_layer_id(layer_id, text_suffix);
    text.bounds = composite_layer::zero_margins();
    text.data_unit_mode_x = UnitsMode::Pixels;
    text.data_unit_mode_y = UnitsMode::Pixels;
    text.text_size = 12.0f;
    text.text_size_unit_mode = UnitsMode::Pixels;
    text.text_baseline_mode = TextBaselineMode::Middle;
    // Only the Left side aligns labels to End, so its text ends at the anchor beside the axis; the
    // other sides start their text at the anchor.
    switch (placement_.position) {
      case AxisPosition::Top:
        text.text_align_mode = TextAlignMode::Start;
        text.text_rotation = -90.0f;
        break;
      case AxisPosition::Right:
        text.text_align_mode = TextAlignMode::Start;
        text.text_rotation = 0.0f;
        break;
      case AxisPosition::Bottom:
        text.text_align_mode = TextAlignMode::Start;
        text.text_rotation = 90.0f;
        break;
      case AxisPosition::Left:
        text.text_align_mode = TextAlignMode::End;
        text.text_rotation = 0.0f;
        break;
    }
    text.position_x = NumericData(std::move(label_x_));
    text.position_y = NumericData(std::move(label_y_));
    text.text_vec = std::move(labels_);
    layers.push_back(std::make_unique<layers::text_layer::TextLayer>(std::move(text), view));
  }
  return layers;
}

// ----- The layer -----

AxisLinearLayer::AxisLinearLayer(render_traits::ViewParams view, AxisLinearLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {}

runtime::Task<render_traits::PrepareResult> AxisLinearLayer::prepare(const gpu::GpuContext* gpu) {
  const AxisPlacement placement = axis_placement(view_, params_.position);
  std::pair<double, double> domain;
  // An explicit domain takes precedence; otherwise the axis spans the view's visible range.
  if (params_.domain) {
    domain = *params_.domain;
  } else {
    domain = visible_range(view_, params_.position);
  }
  const d3::scale::ScaleLinear scale{domain, placement.range, false};
  const std::vector<double> ticks = resolve_ticks(params_, domain.first, domain.second);

  // Ticks past the end of `tick_labels` are labelled together, so that they read distinctly.
  const std::size_t given = params_.tick_labels ? params_.tick_labels->size() : 0;
  // Example: with 6 ticks and 2 given labels, ticks 0 and 1 take those labels and ticks 2 to 5 are
  // formatted as one group. Given labels beyond the tick count go unused.
  const std::size_t first_formatted = std::min(given, ticks.size());
  const std::vector<std::string> formatted = format_tick_values(
      std::span<const double>(ticks).subspan(first_formatted));

  AxisMarks marks(placement);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    std::string label = i < first_formatted ? (*params_.tick_labels)[i]
                                            : formatted[i - first_formatted];
    marks.add_tick(scale.scale(ticks[i]), std::move(label));
  }
  sub_layers_ = std::move(marks).build(view_, params_.layer_id, "_axis_layer_line_sublayer",
                                       "_axis_layer_text_sublayer");
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, gpu);
}

runtime::Task<void> AxisLinearLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> AxisLinearLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, gpu, pass);
}

render_traits::LayerPtr create_layer(json::Value layer_params,
                                     const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<AxisLinearLayerParams>(layer_params);
  return std::make_unique<AxisLinearLayer>(view, std::move(params));
}

}  // namespace orvel_core::composite_layers::axis_linear_layer
