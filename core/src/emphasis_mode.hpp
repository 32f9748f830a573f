// Filtering and selection: the `EmphasisCriteria` record, its GPU form (a WGSL predicate with
// the data textures of its terms) and its CPU test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data_texture.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"

namespace orvel_core::emphasis_mode {

struct CategoricalCriteriaParams {
  NumericData codes;
  std::vector<int64_t> included_codes;
};

struct QuantitativeCriteriaParams {
  NumericData values;
  std::optional<float> min;
  std::optional<float> max;
  std::optional<bool> min_exclusive;
  std::optional<bool> max_exclusive;
};

struct EmphasisCriteria {
  std::variant<CategoricalCriteriaParams, QuantitativeCriteriaParams> value;
  void validate_len(uint64_t n) const;
};

// An element passes a list when it passes every criterion; an empty list passes everything.
bool cpu_is_included(const std::vector<EmphasisCriteria>& criteria, uint64_t index);

// ----- GPU form -----

struct CriteriaTextureSource {
  std::string label;
  NumericData column;
};

struct EmphasisCriteriaPlan {
  std::vector<CriteriaTextureSource> textures;  // binding = base + position
  std::string wgsl;
};

// The predicate `predicate_name(instance_index: u32) -> bool` and its term functions; bounds and
// included codes are written into the text. A NaN bound ends the request with a clear message.
EmphasisCriteriaPlan plan_emphasis_criteria(const std::vector<EmphasisCriteria>& criteria,
                                            std::string_view predicate_name,
                                            std::string_view data_prefix, uint32_t base_binding);

// What a layer's draw or a reduction needs of a criteria list: the predicate module and the
// textures of its terms in binding order from `base_binding`. No uniform fields are needed.
struct PreparedEmphasisCriteria {
  std::vector<data_texture::PreparedColorTexture> textures;
  std::string wgsl;
};

PreparedEmphasisCriteria prepare_emphasis_criteria(const gpu::GpuContext& gpu,
                                                   const std::vector<EmphasisCriteria>& criteria,
                                                   std::string_view predicate_name,
                                                   std::string_view data_prefix,
                                                   uint32_t base_binding);

// An f32 in the shortest exponent form that reads back to the same f32 (0.5 -> "5e-1").
std::string format_exponent(float value);

}  // namespace orvel_core::emphasis_mode

namespace orvel_core::render_traits {
using emphasis_mode::EmphasisCriteria;
}

namespace orvel_core::reader {

template <>
struct Record<emphasis_mode::CategoricalCriteriaParams> {
  using T = emphasis_mode::CategoricalCriteriaParams;
  static constexpr std::string_view name = "CategoricalCriteriaParams";
  static constexpr auto fields =
      std::make_tuple(field("codes", &T::codes), field("included_codes", &T::included_codes));
};

template <>
struct Record<emphasis_mode::QuantitativeCriteriaParams> {
  using T = emphasis_mode::QuantitativeCriteriaParams;
  static constexpr std::string_view name = "QuantitativeCriteriaParams";
  static constexpr auto fields =
      std::make_tuple(field("values", &T::values), field("min", &T::min), field("max", &T::max),
                      field_with_default("min_exclusive", &T::min_exclusive),
                      field_with_default("max_exclusive", &T::max_exclusive));
};

template <>
struct Tagged<emphasis_mode::EmphasisCriteria> {
  static constexpr std::string_view name = "EmphasisCriteria";
  static constexpr std::string_view tag = "criteria_mode";
  static constexpr std::string_view content = "criteria_params";
  static constexpr std::array<std::string_view, 2> variants = {"Categorical", "Quantitative"};
  static emphasis_mode::EmphasisCriteria read_content(std::size_t variant,
                                                      const json::Value& content);
  static std::pair<std::size_t, json::Value> write_content(
      const emphasis_mode::EmphasisCriteria& criteria) {
    return write_alternative(criteria.value);
  }
};

}  // namespace orvel_core::reader
