/*
 * Turns criteria that name arrays in a store into core emphasis criteria by loading each named
 * array as a numeric column. Every load is created first and awaited together through join_all.
 * The results are then walked in the same order as the criteria, pairing each column with its
 * criterion's codes or bounds.
 */
#include "zarr_emphasis_criteria.hpp"

namespace orvel_zarr::zarr_emphasis_criteria {

using orvel_core::emphasis_mode::CategoricalCriteriaParams;
using orvel_core::emphasis_mode::EmphasisCriteria;
using orvel_core::emphasis_mode::QuantitativeCriteriaParams;
using orvel_core::numeric_data::NumericData;
using orvel_core::runtime::Task;

namespace {
// Categorical criteria read their codes array and quantitative ones their values array.
const std::string& array_path(const ZarrEmphasisCriteria& criterion) {
  if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&criterion)) return c->codes_key;
  return std::get<ZarrQuantitativeCriteriaParams>(criterion).values_key;
}
}  // namespace

Task<zarr_numeric_data::LoadResult<std::vector<EmphasisCriteria>>> resolve_zarr_emphasis_criteria(
    orvel_core::zarr::SharedStorage store, std::string store_name,
    std::vector<ZarrEmphasisCriteria> criteria, bool use_cache) {
  std::vector<Task<zarr_numeric_data::LoadResult<NumericData>>> loads;
  loads.reserve(criteria.size());
  for (const auto& criterion : criteria) {
    loads.push_back(zarr_numeric_data::load_arr_as_numeric_data_memoized(
        store, store_name, array_path(criterion), use_cache));
  }
  auto columns = co_await orvel_core::runtime::join_all(std::move(loads));
  std::vector<EmphasisCriteria> resolved;
  resolved.reserve(criteria.size());
  // columns[i] belongs to criteria[i] because the loads were pushed in list order. Once a failure
  // is met, later results are ignored.
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    if (!columns[i]) co_return std::move(columns[i]).error();  // the first failure in list order
    NumericData column = std::move(columns[i]).value();
    if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&criteria[i])) {
      // The loaded column is paired with the included codes; the quantitative branch carries the
      // min, max and exclusivity flags unchanged.
      resolved.push_back(EmphasisCriteria{CategoricalCriteriaParams{column, c->included_codes}});
    } else {
      const auto& q = std::get<ZarrQuantitativeCriteriaParams>(criteria[i]);
      resolved.push_back(EmphasisCriteria{
          QuantitativeCriteriaParams{column, q.min, q.max, q.min_exclusive, q.max_exclusive}});
    }
  }
  co_return resolved;
}

}  // namespace orvel_zarr::zarr_emphasis_criteria
