// The data side of the AnnData dot plot: gene names, the categorical obs column that defines
// the groups, and the summary of one gene over one group of cells, with their memos.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache.hpp"
#include "numeric_data.hpp"
#include "reader/error.hpp"
#include "runtime.hpp"
#include "zarr/storage.hpp"

namespace orvel_zarr::dotplot_data {

using orvel_core::numeric_data::NumericData;
using orvel_core::runtime::Task;
using orvel_core::zarr::SharedStorage;
template <typename T>
using Result = reader::Result<T>;

using Names = std::shared_ptr<const std::vector<std::string>>;
using Codes = std::shared_ptr<const NumericData>;

// One gene over one group of cells.
struct GeneSummary {
  std::string var_column;  // the column the gene names came from, or "index"
  std::string var_name;
  std::string obs_column;
  std::string obs_value;
  float sum = 0.0f;
  uint32_t n_cells = 0;
  uint32_t n_expressing = 0;
};

// USE_MEMO_CACHE_GENE_SUMMARY: per-thread gene summaries, never evicted.
using GeneSummaryMemo = orvel_core::cache::MemoMap<GeneSummary>;
template <typename Compute>
auto use_memo_gene_summary(orvel_core::cache::MemoKey key, bool use_cache, Compute compute) {
  return orvel_core::cache::use_memo<GeneSummaryMemo>(std::move(key), use_cache,
                                                      std::move(compute));
}

// The var label as it enters memo keys: "index" for the var dataframe's index, and a prefixed
// text for a named column, so that a column literally named "index" keys apart from the index.
std::string var_label_key(const std::optional<std::string>& var_column);

struct ObsCategorical {
  Names categories;  // in code order
  Codes codes;       // one per cell, in the codes array's own element type
};

struct DotplotInputs {
  Names var_names;
  ObsCategorical obs;
};

// The gene names: the var column `var_column` ("/var/{}", a string or nullable string array),
// or the "/var" dataframe index.
Task<Result<Names>> load_var_names(SharedStorage store, std::string store_name,
                                   std::optional<std::string> var_column, bool use_cache);

// "/obs/{}/categories" and "/obs/{}/codes", read together; the first read error ends both, and a
// load already finished keeps its memo entry.
Task<Result<ObsCategorical>> load_obs_categorical(SharedStorage store, std::string store_name,
                                                  std::string obs_column, bool use_cache);

// The gene names and the obs column, read together; the first read error ends both.
Task<Result<DotplotInputs>> load_dotplot_inputs(SharedStorage store, std::string store_name,
                                                std::optional<std::string> var_column,
                                                std::string obs_column, bool use_cache);

// Sum (f32, in cell order) and counts of one gene over the cells `cells`; a value counts as
// expressing when strictly above `cutoff` (NaN never does). Every cell index must be below the
// number of values.
GeneSummary summarize_gene_category(std::span<const float> values,
                                    std::span<const uint32_t> cells, float cutoff,
                                    std::string var_column, std::string var_name,
                                    std::string obs_column, std::string obs_value);

// ---- the summary phase of the dot plot ---------------------------------------------------------

// A requested gene found among the var names.
struct FoundGene {
  std::string name;
  uint64_t var_index = 0;      // its column in the expression matrix
  uint32_t request_index = 0;  // its position among the requested genes
};

// The requested genes that exist, in request order (a repeated var name: its last position).
// Writes one INFO record per missing gene.
std::vector<FoundGene> match_var_names(const std::vector<std::string>& var_names,
                                       const std::vector<std::string>& genes);

using CellsByGroup = std::unordered_map<std::string, std::vector<uint32_t>>;

// The cells of each group, ascending. Negative codes belong to no group; others are truncated
// toward zero (NaN to 0). Writes one INFO record per group that is not a category.
CellsByGroup group_cells_by_category(const std::vector<std::string>& groups,
                                     const std::vector<std::string>& categories,
                                     const NumericData& codes);

// "/X" for the main matrix (`layer` exactly "X"), else "/layers/{}".
std::string matrix_path(const std::string& layer);

// What the summaries of one gene are computed over, shared by every gene of a phase.
struct GroupedCells {
  std::string obs_column;
  std::vector<std::string> groups;
  CellsByGroup cells;
  uint64_t n_cells = 0;  // the number of codes, which every gene column must match
};

// One summary per group, in group order; absent when the gene's column read timed out.
Task<std::optional<std::vector<GeneSummary>>> load_gene_summaries_for_gene(
    SharedStorage store, std::string store_name, std::string matrix,
    std::optional<std::string> var_column, std::string gene, uint64_t var_index,
    std::shared_ptr<const GroupedCells> grouped, float cutoff, bool use_cache);

struct SummaryRequest {
  SharedStorage store;
  std::string store_name;
  std::vector<std::string> genes;  // `var_names`
  std::optional<std::string> var_column;
  std::string layer = "X";
  std::string obs_column;
  std::optional<std::vector<std::string>> categories;
  float cutoff = 0.0f;
  std::chrono::milliseconds limit{86'400'000};
  bool use_cache = true;
};

struct SummaryPhase {
  std::vector<std::string> groups;
  std::vector<GeneSummary> summaries;
  // For each summary, the positions of its gene among the requested genes and of its group in
  // the group list, so that repeated names keep their own bands.
  std::vector<std::pair<uint32_t, uint32_t>> bands;
  bool incomplete = false;
};

// Loads the inputs under one time limit, then summarises every found gene over every group,
// all genes together, under a second limit whose expiry keeps the genes already finished.
Task<SummaryPhase> compute_gene_summaries(SummaryRequest request);

}  // namespace orvel_zarr::dotplot_data
