/*
 * Turns path commands into filled shapes and draws them. The constructor checks that each
 * per-element column present has a value for element 0. It then flattens each subpath into a ring
 * and ear-clips it into one flat x,y triangle list, built once and reused by every GPU draw. Every
 * vertex points at colour index 0. The SVG draw instead emits the subpaths as paths, using element
 * 0's fill or, for background-emphasised elements, the enabled background overrides; `prepare` has
 * nothing to do.
 */
#include "layers/filled_curve_layer.hpp"

#include <cmath>
#include <type_traits>

#include "layers/mark_layer.hpp"
#include "layers/triangulated_layer.hpp"
#include "triangulation.hpp"

namespace orvel_core::layers::filled_curve_layer {

namespace ml = mark_layer;
namespace cpu = curve_and_polygon_utils;
using render_traits::PrepareResult;

namespace {

// Whether a per-element colour has no value for element 0 (every column of it must have one).
bool lacks_element_zero(const color_mode::ColorMode& mode) {
  // Per-element colour kinds lack element 0 when any column they read is empty; the interleaved
  // form needs three values (r, g, b of element 0). Every other kind always has a value.
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, color_mode::InstancedRgbParams>) {
          return p.r_values.len() == 0 || p.g_values.len() == 0 || p.b_values.len() == 0;
        } else if constexpr (std::is_same_v<P, color_mode::InstancedRgbInterleavedParams>) {
          return p.rgb_values.len() < 3;
        } else if constexpr (std::is_same_v<P, color_mode::CategoricalParams>) {
          return p.codes.len() == 0;
        } else if constexpr (std::is_same_v<P, color_mode::CategoricalCustomParams> ||
                             std::is_same_v<P, color_mode::QuantitativeParams>) {
          return p.values.len() == 0;
        } else {
          return false;
        }
      },
      mode.value);
}

bool lacks_element_zero(const emphasis_mode::EmphasisCriteria& c) {
  // The first alternative keeps its column in `codes`, the second in `values`.
  const NumericData& column =
      c.value.index() == 0 ? std::get<0>(c.value).codes : std::get<1>(c.value).values;
  return column.len() == 0;
}

// The ring a subpath fills: its flattening without a closing repeat of the start point.
cpu::Ring fill_ring(const cpu::Subpath& subpath, uint32_t samples) {
  cpu::Ring ring = cpu::flatten_subpath(subpath, samples);
  // Fewer than two flattened points cannot form a ring, so the result is empty and the caller
  // skips it.
  if (ring.size() < 2) return {};
  const auto& first = ring.front();
  const auto& last = ring.back();
  // A closed subpath's flattening ends on its start point; dropping that repeat keeps the ring
  // free of a zero-length edge before ear clipping.
  if (std::abs(double{first.x} - last.x) < 1e-9 && std::abs(double{first.y} - last.y) < 1e-9) {
    ring.pop_back();
  }
  return ring;
}

}  // namespace

FilledCurveLayer::FilledCurveLayer(render_traits::ViewParams view, FilledCurveLayerParams params,
                                   bool check_criteria)
    : view_(std::move(view)), params_(std::move(params)) {
  const FilledCurveLayerParams& p = params_;
  // Only element 0 is read; a column without it would leave the vector output nothing to
  // read while the raster read padding.
  if (p.fill_color && lacks_element_zero(*p.fill_color)) p.fill_color->validate_len(1);
  // Only an opacity mode that has a column can be empty; a constant opacity is never checked.
  if (p.fill_opacity && p.fill_opacity->column() && p.fill_opacity->column()->len() == 0) {
    p.fill_opacity->validate_len(1);
  }
  if (check_criteria) {
    for (const auto& c : p.selection_criteria) {
      if (lacks_element_zero(c)) c.validate_len(1);
    }
    for (const auto& c : p.filtering_criteria) {
      if (lacks_element_zero(c)) c.validate_len(1);
    }
  }

  if (p.commands) subpaths_ = cpu::commands_to_subpaths(*p.commands);
  // Zero subdivisions is read as one sample per segment.
  const uint32_t samples = std::max<uint32_t>(p.subdivisions, 1);
  cpu::check_flattened_points(subpaths_, samples);
  std::vector<float> vertices;
  for (const auto& subpath : subpaths_) {
    const cpu::Ring ring = fill_ring(subpath, samples);
    if (ring.size() < 3) continue;
    // Shoelace sum, twice the signed area: for (0,0),(1,0),(0,1) it is 0 + 1 + 0 = 1, which is
    // kept.
    double area2 = 0.0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const auto& a = ring[i];
      const auto& b = ring[(i + 1) % ring.size()];
      area2 += double{a.x} * b.y - double{b.x} * a.y;
    }
    // Negated comparison also skips a NaN area, along with collinear rings.
    if (!(std::abs(area2) > 1e-12)) continue;
    // Each index into the ring becomes one x,y pair in the triangle list.
    for (const uint32_t k : triangulation::ear_clip(ring)) {
      vertices.push_back(ring[k].x);
      vertices.push_back(ring[k].y);
    }
  }
  const std::size_t vertex_count = vertices.size() / 2;
  vertices_ = NumericData(std::move(vertices));
  // All zeros, since only element 0's colour is ever read.
  vertex_color_index_ = NumericData(std::vector<uint32_t>(vertex_count, 0));
}

runtime::Task<PrepareResult> FilledCurveLayer::prepare(const gpu::GpuContext*) {
  co_return PrepareResult::Complete;
}

runtime::Task<void> FilledCurveLayer::draw_gpu(const gpu::GpuContext& gpu,
                                               gpu::RenderPass& pass) {
  // With no triangles there is nothing to record.
  if (vertices_.len() == 0) co_return;
  triangulated_layer::record_fill(view_, params_, vertices_, vertex_color_index_, gpu, pass);
  co_return;
}

runtime::Task<void> FilledCurveLayer::draw_svg(two::SvgContext& svg) {
  const FilledCurveLayerParams& p = params_;
  co_await stroked_curve_layer::append_subpath_paths(
      svg, view_, p, subpaths_, [&](const ml::Emphasis& e, const ml::ViewTransform&) {
        // The background colour is used only when the element is emphasised as background and that
        // override is enabled; otherwise element 0's fill colour over its resolved domain.
        const uint32_t colour =
            e.background && p.enable_background_fill_color
                ? ml::background_packed(p.background_fill_color)
                : color_mode::cpu_fill_color(p.fill_color, 0,
                                             color_mode::resolved_domain(p.fill_color));
        const float opacity = ml::with_scalar_override(
            e.background, p.enable_background_fill_opacity, p.background_fill_opacity,
            scalar_mode::cpu_opacity(p.fill_opacity, 0, 1.0f));
        // Captures by value, so the returned setter still holds the colour and opacity after this
        // lambda returns.
        return [=](two::TwoElement::Path& path) {
          path.fill = ml::svg_rgb(colour);
          path.fill_opacity = opacity;
        };
      });
}

}  // namespace orvel_core::layers::filled_curve_layer
