// Filtering and selection criteria whose per-element codes or values lie in arrays of the
// layer's store, and their resolution into the core criteria records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "emphasis_mode.hpp"
#include "reader.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::zarr_emphasis_criteria {

struct ZarrCategoricalCriteriaParams {
  std::string codes_key;
  std::vector<int64_t> included_codes;
};

struct ZarrQuantitativeCriteriaParams {
  std::string values_key;
  std::optional<float> min;
  std::optional<float> max;
  std::optional<bool> min_exclusive;
  std::optional<bool> max_exclusive;
};

using ZarrEmphasisCriteria = std::variant<ZarrCategoricalCriteriaParams, ZarrQuantitativeCriteriaParams>;

// Loads every criterion's array (concurrently, memoised per thread when `use_cache`) and
// builds the core records in list order; the error of the first failing load otherwise.
orvel_core::runtime::Task<
    zarr_numeric_data::LoadResult<std::vector<orvel_core::emphasis_mode::EmphasisCriteria>>>
resolve_zarr_emphasis_criteria(orvel_core::zarr::SharedStorage store, std::string store_name,
                               std::vector<ZarrEmphasisCriteria> criteria, bool use_cache);

}  // namespace orvel_zarr::zarr_emphasis_criteria

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::zarr_emphasis_criteria::ZarrCategoricalCriteriaParams> {
  using T = orvel_zarr::zarr_emphasis_criteria::ZarrCategoricalCriteriaParams;
  static constexpr std::string_view name = "ZarrCategoricalCriteriaParams";
  static constexpr auto fields = std::make_tuple(field("codes_key", &T::codes_key),
                                                 field("included_codes", &T::included_codes));
};

template <>
struct Record<orvel_zarr::zarr_emphasis_criteria::ZarrQuantitativeCriteriaParams> {
  using T = orvel_zarr::zarr_emphasis_criteria::ZarrQuantitativeCriteriaParams;
  static constexpr std::string_view name = "ZarrQuantitativeCriteriaParams";
  static constexpr auto fields = std::make_tuple(
      field("values_key", &T::values_key), field("min", &T::min), field("max", &T::max),
      field("min_exclusive", &T::min_exclusive), field("max_exclusive", &T::max_exclusive));
};

template <>
struct Tagged<orvel_zarr::zarr_emphasis_criteria::ZarrEmphasisCriteria> {
  using T = orvel_zarr::zarr_emphasis_criteria::ZarrEmphasisCriteria;
  static constexpr std::string_view name = "ZarrEmphasisCriteria";
  static constexpr std::string_view tag = "criteria_mode";
  static constexpr std::string_view content = "criteria_params";
  static constexpr std::array<std::string_view, 2> variants = {"Categorical", "Quantitative"};
  static T read_content(std::size_t variant, const json::Value& value) {
    return read_alternative<T>(variant, value);
  }
  static std::pair<std::size_t, json::Value> write_content(const T& x) {
    return write_alternative(x);
  }
};

}  // namespace orvel_core::reader
