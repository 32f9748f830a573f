#include "d3/scale.hpp"

#include <algorithm>
#include <cmath>

#include "fault.hpp"

namespace orvel_core::d3::scale {

namespace {

constexpr double kDegenerateSpan = 1e-6;

// Maps `x` from the interval `from` onto `to`. A span of (nearly) zero maps everything to the
// middle of `to`; a NaN clamps to the low end. fmin/fmax ignore NaN operands.
double map_linear(double x, const std::pair<double, double>& from,
                  const std::pair<double, double>& to, bool clamp) {
  const auto [f0, f1] = from;
  const auto [t0, t1] = to;
  if (clamp) {
    const double lo = std::fmin(f0, f1);
    const double hi = std::fmax(f0, f1);
    x = std::fmin(std::fmax(x, lo), hi);
  }
  if (f1 < f0) {
    const double span = f0 - f1;
    const double t = std::abs(span) <= kDegenerateSpan ? 0.5 : (x - f1) / span;
    return t1 + (t0 - t1) * t;
  }
  const double span = f1 - f0;
  const double t = (std::abs(span) <= kDegenerateSpan || std::isnan(span)) ? 0.5 : (x - f0) / span;
  return t0 + (t1 - t0) * t;
}

}  // namespace

double ScaleLinear::scale(double x) const { return map_linear(x, domain, range, clamp); }

double ScaleLinear::invert(double y) const { return map_linear(y, range, domain, clamp); }

void ScaleBand::set_domain(std::vector<std::string> names) {
  domain = std::move(names);
  rescale();
}

void ScaleBand::rescale() {
  const auto [r0, r1] = range;
  const bool reversed = r1 < r0;
  const double lo = std::fmin(r0, r1);
  const double hi = std::fmax(r0, r1);
  const double extent = hi - lo;
  const double n = static_cast<double>(domain.size());

  step = extent / std::max(n - padding_inner + 2.0 * padding_outer, 1.0);
  if (round) step = std::floor(step);
  double start = lo + align * (extent - (n - padding_inner) * step);
  bandwidth = (1.0 - padding_inner) * step;
  if (round) {
    start = std::round(start);
    bandwidth = std::round(bandwidth);
  }

  positions.clear();
  ordered_positions.clear();
  ordered_positions.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const double offset = start + step * static_cast<double>(i);
    // Over a reversed range a position is the upper edge of its band, counted down from r0.
    const double position = reversed ? r0 - (offset - lo) : offset;
    positions.insert_or_assign(domain[i], position);
    ordered_positions.push_back(position);
  }
}

double ScaleBand::scale(std::string_view name) const {
  const auto found = positions.find(name);
  if (found == positions.end()) missing_value();
  return found->second;
}

}  // namespace orvel_core::d3::scale
