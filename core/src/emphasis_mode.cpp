/*
 * Evaluates emphasis criteria lists in two forms. cpu_is_included tests one element directly.
 * plan_emphasis_criteria writes a WGSL predicate with one term function per criterion, each
 * reading its column from a texture at a binding counted up from base_binding. Both forms go
 * through effective_bounds and fits_i32, so infinite bounds and out-of-range codes are treated
 * alike on each side. prepare_emphasis_criteria uploads the plan's columns in plan order, so
 * texture k belongs to binding base_binding + k.
 */
#include "emphasis_mode.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "fault.hpp"
#include "shader_modules.hpp"

std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::emphasis_mode {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMaxFinite = std::numeric_limits<float>::max();

// Bounds as both forms apply them. An infinite bound that every non-NaN value satisfies
// (min -inf, max +inf) is no bound; one that only an infinity can meet is turned into a finite
// comparison (v >= +inf is v > f32::MAX), and an exclusive one that nothing meets makes the
// criterion fail every element. The shader text never holds a non-finite literal this way.
struct Bounds {
  std::optional<float> min;
  std::optional<float> max;
  bool min_exclusive = false;
  bool max_exclusive = false;
  // Set when an exclusive infinite bound can be met by no value; passes and the plan then ignore
  // the other fields.
  bool never = false;
};

Bounds effective_bounds(const QuantitativeCriteriaParams& p) {
  Bounds b{p.min, p.max, p.min_exclusive.value_or(false), p.max_exclusive.value_or(false), false};
  if (b.min && *b.min == -kInf) b.min.reset();
  if (b.max && *b.max == kInf) b.max.reset();
  // Example: an inclusive min of +inf becomes v > f32::MAX, which only +inf meets. An exclusive
  // min of +inf would be v > +inf, which nothing meets, so never is set.
  if (b.min && *b.min == kInf) {
    if (b.min_exclusive) b.never = true;
    b.min = kMaxFinite;
    b.min_exclusive = true;
  }
  if (b.max && *b.max == -kInf) {
    if (b.max_exclusive) b.never = true;
    b.max = -kMaxFinite;
    b.max_exclusive = true;
  }
  return b;
}

// Codes the shader can hold; a code outside i32 can never equal a 32-bit texel and matches
// nothing in either form.
bool fits_i32(int64_t code) {
  return code >= std::numeric_limits<int32_t>::min() && code <= std::numeric_limits<int32_t>::max();
}

// Truncates toward zero like a cast (2.9 -> 2, -2.9 -> -2), but gives defined results where the
// cast would not: NaN maps to 0, and values at or beyond ±2^63 saturate to the int64 limits. Those
// limits lie outside i32, so fits_i32 keeps them from matching.
int64_t truncate_code(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Example: with min 1 exclusive and max 3, v = 1 fails and v = 3 passes. A NaN fails against any
// remaining bound, because every comparison with NaN is false.
bool passes(const QuantitativeCriteriaParams& p, float v) {
  const Bounds b = effective_bounds(p);
  if (b.never) return false;
  const bool min_ok = !b.min || v > *b.min || (v == *b.min && !b.min_exclusive);
  const bool max_ok = !b.max || v < *b.max || (v == *b.max && !b.max_exclusive);
  return min_ok && max_ok;
}

// Included codes outside i32 are skipped here, just as the plan leaves them out of the shader
// list.
bool passes(const CategoricalCriteriaParams& p, float v) {
  const int64_t code = truncate_code(v);
  for (const int64_t included : p.included_codes) {
    if (included == code && fits_i32(included)) return true;
  }
  return false;
}

std::string i32_literal(int64_t code) {
  // The most negative i32 has no literal of its own in i32 arithmetic.
  if (code == std::numeric_limits<int32_t>::min()) return "(-2147483647 - 1)";
  return std::to_string(code);
}

void check_not_nan(const std::optional<float>& bound, std::string_view which) {
  if (bound && std::isnan(*bound)) {
    fault("EmphasisCriteria " + std::string(which) +
          " bound is NaN; give a number or leave the bound out");
  }
}

}  // namespace

// Each criterion column must hold one entry per layer element, since both forms read it at the
// element's index.
void EmphasisCriteria::validate_len(uint64_t n) const {
  const bool categorical = value.index() == 0;
  const NumericData& column = categorical ? std::get<0>(value).codes : std::get<1>(value).values;
  const uint64_t len = column.len();
  if (len != n) {
    assert_eq_failed(std::string("EmphasisCriteria ") + (categorical ? "codes" : "values") +
                         " has length " + std::to_string(len) + " but layer has " +
                         std::to_string(n) + " elements",
                     len, n);
  }
}

// Stops at the first criterion that fails. Each column is read as f32 at `index`, the same type
// the bounds and code truncation in passes work on.
bool cpu_is_included(const std::vector<EmphasisCriteria>& criteria, uint64_t index) {
  for (const EmphasisCriteria& c : criteria) {
    const bool ok = std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, CategoricalCriteriaParams>) {
            return passes(p, p.codes.get_f32(index));
          } else {
            return passes(p, p.values.get_f32(index));
          }
        },
        c.value);
    if (!ok) return false;
  }
  return true;
}

// std::to_chars with only a format gives the shortest digits that round-trip, so only the exponent
// is rewritten. Its plus sign and leading zeros are dropped, and an all-zero exponent becomes 0
// (1e+00 -> 1e0).
std::string format_exponent(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, end);
  // "5e-01" -> "5e-1", "1e+01" -> "1e1".
  const std::size_t e = text.find('e');
  // Non-finite values print without an exponent and come back unchanged. The plan never passes
  // them, because effective_bounds replaces infinities and NaN bounds are rejected first.
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const std::size_t nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

EmphasisCriteriaPlan plan_emphasis_criteria(const std::vector<EmphasisCriteria>& criteria,
                                            std::string_view predicate_name,
                                            std::string_view data_prefix, uint32_t base_binding) {
  EmphasisCriteriaPlan plan;
  std::vector<std::string> modules;
  std::vector<std::string> terms;
  bool has_never = false;
  for (std::size_t n = 0; n < criteria.size(); ++n) {
    const std::string fn_name = std::string(predicate_name) + "_" + std::to_string(n);
    const std::string data_var = std::string(data_prefix) + "_" + std::to_string(n);
    // Counts the textures added so far, not the criteria, because a criterion that is skipped or
    // can never pass adds no texture.
    const uint32_t binding = base_binding + static_cast<uint32_t>(plan.textures.size());

    auto with_texture = [&](std::string_view file, const NumericData& column,
                            std::string_view what) {
      ShaderBuilder b(embedded_shader(file));
      b.define("criteria_fn_name", fn_name)
          .define("criteria_data_var", data_var)
          .define_u32("criteria_data_bidx", binding)
          .define("criteria_data_dtype", numeric_data::wgsl_scalar_name(numeric_data::wgsl_scalar(
                                             numeric_data::texel_kind_for(column.dtype()))));
      // The binding defined above equals this entry's position in plan.textures. The column is
      // cloned so that prepare_emphasis_criteria can upload it later.
      plan.textures.push_back({data_var + " " + std::string(what) + " Texture", column.clone()});
      return b;
    };
    auto never = [&] {
      // One criterion that nothing meets decides the whole list: the others add nothing.
      if (has_never) return;
      has_never = true;
      ShaderBuilder b(embedded_shader("criteria_none.wgsl"));
      b.define("criteria_fn_name", fn_name);
      modules.push_back(std::move(b).build());
      terms.push_back(fn_name + "(instance_index)");
    };

    if (const auto* q = std::get_if<QuantitativeCriteriaParams>(&criteria[n].value)) {
      check_not_nan(q->min, "min");
      check_not_nan(q->max, "max");
      const Bounds b = effective_bounds(*q);
      if (b.never) {
        never();
        continue;
      }
      if (!b.min && !b.max) continue;  // passes every element
      const std::string min_op = b.min_exclusive ? ">" : ">=";
      const std::string max_op = b.max_exclusive ? "<" : "<=";
      if (b.min && b.max) {
        ShaderBuilder m = with_texture("criteria_two_bounds.wgsl", q->values, "values");
        m.define("criteria_min_op", min_op)
            .define("criteria_min_value", format_exponent(*b.min))
            .define("criteria_max_op", max_op)
            .define("criteria_max_value", format_exponent(*b.max));
        modules.push_back(std::move(m).build());
      } else {
        ShaderBuilder m = with_texture("criteria_one_bound.wgsl", q->values, "values");
        m.define("criteria_op", b.min ? min_op : max_op)
            .define("criteria_value", format_exponent(b.min ? *b.min : *b.max));
        modules.push_back(std::move(m).build());
      }
      terms.push_back(fn_name + "(instance_index)");
      continue;
    }

    const auto& c = std::get<CategoricalCriteriaParams>(criteria[n].value);
    std::vector<int64_t> codes;
    for (const int64_t code : c.included_codes) {
      // If no code survives this filter, the criterion can match nothing and takes the never path.
      if (fits_i32(code)) codes.push_back(code);
    }
    if (codes.empty()) {
      never();
      continue;
    }
    std::string list;
    for (std::size_t k = 0; k < codes.size(); ++k) {
      if (k > 0) list += ", ";
      list += i32_literal(codes[k]);
    }
    ShaderBuilder m = with_texture("criteria_categorical.wgsl", c.codes, "codes");
    m.define_u32("criteria_included_len", static_cast<uint32_t>(codes.size()))
        .define("criteria_included_codes", list);
    modules.push_back(std::move(m).build());
    terms.push_back(fn_name + "(instance_index)");
  }

  // One statement per criterion: a single `a && b && ...` expression nests as deep as there are
  // criteria, and the shader compiler's recursion overflows its stack on long lists.
  std::string body;
  for (const std::string& term : terms) {
    body += "    if (!" + term + ") {\n        return false;\n    }\n";
  }
  // With no terms the predicate is just `return true`, which matches an empty list on the CPU.
  modules.push_back("fn " + std::string(predicate_name) + "(instance_index: u32) -> bool {\n" +
                    body + "    return true;\n}\n");
  for (std::size_t k = 0; k < modules.size(); ++k) {
    if (k > 0) plan.wgsl += "\n";
    plan.wgsl += modules[k];
  }
  return plan;
}

PreparedEmphasisCriteria prepare_emphasis_criteria(const gpu::GpuContext& gpu,
                                                   const std::vector<EmphasisCriteria>& criteria,
                                                   std::string_view predicate_name,
                                                   std::string_view data_prefix,
                                                   uint32_t base_binding) {
  // Textures are prepared in plan order, so each one lands at its planned binding. Any upload may
  // end the request if its column needs more rows than the device allows.
  EmphasisCriteriaPlan plan =
      plan_emphasis_criteria(criteria, predicate_name, data_prefix, base_binding);
  PreparedEmphasisCriteria out;
  for (const CriteriaTextureSource& source : plan.textures) {
    out.textures.push_back(data_texture::prepare_column_texture(gpu, source.column, source.label));
  }
  out.wgsl = std::move(plan.wgsl);
  return out;
}

}  // namespace orvel_core::emphasis_mode

namespace orvel_core::reader {

// Rejects a NaN bound while the record is read, before cpu_is_included, which does no NaN check of
// its own, can see it. The bound is reported as the invalid value.
emphasis_mode::EmphasisCriteria Tagged<emphasis_mode::EmphasisCriteria>::read_content(
    std::size_t variant, const json::Value& content) {
  using V = decltype(emphasis_mode::EmphasisCriteria::value);
  emphasis_mode::EmphasisCriteria out{read_alternative<V>(variant, content)};
  if (const auto* q = std::get_if<emphasis_mode::QuantitativeCriteriaParams>(&out.value)) {
    for (const auto& bound : {q->min, q->max}) {
      if (bound && std::isnan(*bound)) {
        invalid_value(json::Value(static_cast<double>(*bound)), "a bound that is not NaN");
      }
    }
  }
  return out;
}

}  // namespace orvel_core::reader
