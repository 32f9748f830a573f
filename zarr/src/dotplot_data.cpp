/*
 * Loads the inputs of a dot plot from an AnnData store in Zarr and reduces them to per-gene,
 * per-group expression summaries. The inputs are the var names and an obs categorical (its
 * categories and codes). They are read concurrently and memoised, and each read records its error
 * in a shared slot, because the memo's compute only yields an optional. compute_gene_summaries
 * wraps the store so node metadata is fetched once, loads the inputs under a time limit, maps the
 * requested genes to var positions and the requested groups to cell lists, and then reads the
 * missing expression columns in one batch. Each gene's summaries are then computed per group and
 * memoised per group. A gene whose column read times out is left out, and the phase is marked
 * incomplete.
 */
#include "dotplot_data.hpp"

#include <cmath>

#include "adata_io.hpp"
#include "adata_metadata.hpp"
#include "bindings/python.hpp"
#include "fault.hpp"
#include "json.hpp"
#include "metadata_keeping_storage.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::dotplot_data {

namespace {

using orvel_core::cache::MemoKey;
using ErrorSlot = std::shared_ptr<std::optional<reader::Error>>;

// Thrown by a load of a join to stop the join at its read error.
struct StopAtReadError {
  // The read error of the failing load, handed to join_until_read_error.
  reader::Error error;
};

// Adapts a load returning Result into a join member: success fills the shared slot, and failure
// throws so the join stops.
template <typename T>
Task<void> fill_slot(Task<Result<T>> task, std::shared_ptr<std::optional<T>> slot) {
  Task<Result<T>> own = std::move(task);
  std::shared_ptr<std::optional<T>> out = std::move(slot);
  auto result = co_await std::move(own);
  // Throwing rather than returning is what lets try_join_all end the other loads at once.
  if (!result) throw StopAtReadError{std::move(result).error()};
  out->emplace(std::move(result).value());
}

// Like fill_slot but for a task with no error channel: the whole result, success or failure, goes
// into the slot.
template <typename T>
Task<void> fill_result(Task<T> task, std::shared_ptr<std::optional<T>> slot) {
  Task<T> own = std::move(task);
  std::shared_ptr<std::optional<T>> out = std::move(slot);
  out->emplace(co_await std::move(own));
}

// Runs the loads together; the first read error ends the join at once and drops the loads
// still running. Request faults pass through.
Task<std::optional<reader::Error>> join_until_read_error(std::vector<Task<void>> loads) {
  std::vector<Task<void>> own = std::move(loads);
  std::optional<reader::Error> error;
  try {
    // Only StopAtReadError is caught; any other exception thrown by a load leaves this coroutine
    // unchanged.
    co_await orvel_core::runtime::try_join_all(std::move(own));
  } catch (StopAtReadError& stop) {
    error = std::move(stop.error);
  }
  co_return error;
}

// Reads the var names either from a named var column or from the var dataframe's index. On a read
// error it fills the error slot and returns nullopt, so the memo caller can fetch the error.
Task<std::optional<std::vector<std::string>>> read_var_names(SharedStorage store,
                                                             std::optional<std::string> column,
                                                             ErrorSlot error) {
  Result<std::vector<std::string>> read;
  if (column) {
    std::string path = "/var/" + *column;
    const adata_io::AnnDataEncoding encoding = co_await adata_io::read_encoding(store, path);
    std::string values_path;
    // A nullable string array keeps its strings under "values"; a plain string array holds them at
    // the column path itself. Any other encoding is a fault that names the encoding's debug text.
    if (std::holds_alternative<adata_metadata::NullableStringArray>(encoding)) {
      values_path = path + "/values";
    } else if (std::holds_alternative<adata_metadata::StringArray>(encoding)) {
      values_path = path;
    } else {
      orvel_core::fault("Unsupported var column encoding at \"" + path +
                        "\": " + adata_metadata::debug_text(encoding));
    }
    read = co_await adata_io::read_string_array(std::move(store), std::move(values_path));
  } else {
    // With no column, the names are the index of the /var dataframe.
    std::string path = "/var";
    read = co_await adata_io::read_dataframe_index(std::move(store), std::move(path));
  }
  // The error slot is filled on exactly the path that yields nullopt, so callers may dereference
  // it whenever the memo gives no value.
  if (!read) {
    *error = std::move(read).error();
    co_return std::nullopt;
  }
  co_return std::move(read).value();
}

Task<std::optional<std::vector<std::string>>> read_categories(SharedStorage store,
                                                              std::string path, ErrorSlot error) {
  auto read = co_await adata_io::read_string_array(std::move(store), std::move(path));
  if (!read) {
    *error = std::move(read).error();
    co_return std::nullopt;
  }
  co_return std::move(read).value();
}

Task<std::optional<NumericData>> read_codes(SharedStorage store, std::string path,
                                            ErrorSlot error) {
  auto read = co_await zarr_numeric_data::load_arr_as_numeric_data(std::move(store),
                                                                   std::move(path));
  if (!read) {
    *error = std::move(read).error();
    co_return std::nullopt;
  }
  co_return std::move(read).value();
}

Task<Result<Names>> load_categories(SharedStorage store, std::string store_name,
                                    std::string obs_column, bool use_cache) {
  // The key names the obs column rather than the path; the path is derived from the column, so the
  // two agree.
  MemoKey key{"dotplot_obs_categories", store_name, obs_column};
  auto error = std::make_shared<std::optional<reader::Error>>();
  std::string path = "/obs/" + obs_column + "/categories";
  // The lambda holds its own copies of store and path and shares the error slot, so a deferred run
  // still reports into this call's slot.
  auto compute = [store, path, error]() { return read_categories(store, path, error); };
  auto names = co_await orvel_core::cache::use_memo_vec_string(std::move(key), use_cache,
                                                               std::move(compute));
  // No value from the memo means compute ran and failed, so the slot holds that read's error.
  if (!names) co_return std::move(**error);
  co_return Names(std::move(names));
}

Task<Result<Codes>> load_codes(SharedStorage store, std::string store_name,
                               std::string obs_column, bool use_cache) {
  // Codes are memoised apart from categories, so either can be found in the memo without the
  // other.
  MemoKey key{"dotplot_obs_codes", store_name, obs_column};
  auto error = std::make_shared<std::optional<reader::Error>>();
  std::string path = "/obs/" + obs_column + "/codes";
  auto compute = [store, path, error]() { return read_codes(store, path, error); };
  auto codes = co_await orvel_core::cache::use_memo_numeric_data(std::move(key), use_cache,
                                                                 std::move(compute));
  if (!codes) co_return std::move(**error);
  co_return Codes(std::move(codes));
}

}  // namespace

// The var-name part of memo keys; for example, the column "gene_ids" gives "var/gene_ids", and no
// column gives "index".
std::string var_label_key(const std::optional<std::string>& var_column) {
  return var_column ? "var/" + *var_column : std::string("index");
}

Task<Result<Names>> load_var_names(SharedStorage store, std::string store_name,
                                   std::optional<std::string> var_column, bool use_cache) {
  MemoKey key{"dotplot_var_names", store_name, var_label_key(var_column)};
  auto error = std::make_shared<std::optional<reader::Error>>();
  auto compute = [store, var_column, error]() { return read_var_names(store, var_column, error); };
  auto names = co_await orvel_core::cache::use_memo_vec_string(std::move(key), use_cache,
                                                               std::move(compute));
  if (!names) co_return std::move(**error);
  co_return Names(std::move(names));
}

// Categories and codes load together; the first read error stops both and is returned.
Task<Result<ObsCategorical>> load_obs_categorical(SharedStorage store, std::string store_name,
                                                  std::string obs_column, bool use_cache) {
  auto categories = std::make_shared<std::optional<Names>>();
  auto codes = std::make_shared<std::optional<Codes>>();
  std::vector<Task<void>> loads;
  auto categories_load = load_categories(store, store_name, obs_column, use_cache);
  auto codes_load = load_codes(store, store_name, obs_column, use_cache);
  loads.push_back(fill_slot<Names>(std::move(categories_load), categories));
  loads.push_back(fill_slot<Codes>(std::move(codes_load), codes));
  auto error = co_await join_until_read_error(std::move(loads));
  if (error) co_return std::move(*error);
  // With no error, the join completed every load, so both slots were filled.
  co_return ObsCategorical{std::move(**categories), std::move(**codes)};
}

// Var names and the obs categorical load together. A read error inside the nested categorical join
// returns as its Result, and the outer fill_slot turns it into a stop here too.
Task<Result<DotplotInputs>> load_dotplot_inputs(SharedStorage store, std::string store_name,
                                                std::optional<std::string> var_column,
                                                std::string obs_column, bool use_cache) {
  auto names = std::make_shared<std::optional<Names>>();
  auto obs = std::make_shared<std::optional<ObsCategorical>>();
  std::vector<Task<void>> loads;
  auto names_load = load_var_names(store, store_name, std::move(var_column), use_cache);
  auto obs_load = load_obs_categorical(store, store_name, std::move(obs_column), use_cache);
  loads.push_back(fill_slot<Names>(std::move(names_load), names));
  loads.push_back(fill_slot<ObsCategorical>(std::move(obs_load), obs));
  auto error = co_await join_until_read_error(std::move(loads));
  if (error) co_return std::move(*error);
  co_return DotplotInputs{std::move(**names), std::move(**obs)};
}

// Sums the values of the listed cells and counts those strictly above the cutoff; for example,
// values [0, 2, 5], cells [0, 2] and cutoff 1 give sum 5, 2 cells and 1 expressing cell.
GeneSummary summarize_gene_category(std::span<const float> values,
                                    std::span<const uint32_t> cells, float cutoff,
                                    std::string var_column, std::string var_name,
                                    std::string obs_column, std::string obs_value) {
  float sum = 0.0f;
  uint32_t expressing = 0;
  for (const uint32_t cell : cells) {
    // A cell index past the column is a fault, not skipped.
    if (cell >= values.size()) orvel_core::index_out_of_bounds(values.size(), cell);
    const float v = values[cell];
    // A NaN value is never counted as expressing, but it still enters the sum.
    if (v > cutoff) ++expressing;
    sum += v;
  }
  return GeneSummary{std::move(var_column),
                     std::move(var_name),
                     std::move(obs_column),
                     std::move(obs_value),
                     sum,
                     static_cast<uint32_t>(cells.size()),
                     expressing};
}

// ---- the summary phase -----------------------------------------------------------------------

std::vector<FoundGene> match_var_names(const std::vector<std::string>& var_names,
                                       const std::vector<std::string>& genes) {
  std::unordered_map<std::string_view, uint64_t> positions;
  positions.reserve(var_names.size());
  // The string_views point into var_names, which outlives the map. With repeated names, the later
  // position overwrites the earlier one, so the last occurrence is used.
  for (std::size_t i = 0; i < var_names.size(); ++i) positions[var_names[i]] = i;
  std::vector<FoundGene> found;
  // Results keep the order of the request, and each carries its position k there. A gene requested
  // twice yields two entries, and genes not found are logged and dropped.
  for (std::size_t k = 0; k < genes.size(); ++k) {
    const auto it = positions.find(genes[k]);
    if (it == positions.end()) {
      orvel_core::bindings::python::log_info("dotplot_data: gene \"" + genes[k] +
                                             "\" not found in var names; skipping");
      continue;
    }
    found.push_back(FoundGene{genes[k], it->second, static_cast<uint32_t>(k)});
  }
  return found;
}

CellsByGroup group_cells_by_category(const std::vector<std::string>& groups,
                                     const std::vector<std::string>& categories,
                                     const NumericData& codes) {
  std::unordered_map<std::string_view, uint64_t> category_positions;
  // With repeated category names, the last position wins.
  for (std::size_t i = 0; i < categories.size(); ++i) category_positions[categories[i]] = i;
  CellsByGroup cells;
  // Every requested group gets an entry, even one that matches no category, so callers find an
  // empty list rather than no entry.
  for (const auto& group : groups) cells[group].clear();
  // Code -> the list of the group it selects (the last group naming a category wins).
  std::unordered_map<uint64_t, std::vector<uint32_t>*> code_groups;
  for (const auto& group : groups) {
    const auto it = category_positions.find(group);
    if (it == category_positions.end()) {
      orvel_core::bindings::python::log_info("dotplot_data: obs category \"" + group +
                                             "\" not found; skipping");
      continue;
    }
    // The pointer stays valid because the map gets no more insertions after the loop above.
    code_groups[it->second] = &cells.find(group)->second;
  }
  // When no group matches a category, the codes are never converted or scanned.
  if (code_groups.empty()) return cells;
  if (codes.len() > adata_io::kMaxRows) {
    orvel_core::fault("The obs codes hold " + std::to_string(codes.len()) +
                      " cells, more than can be numbered");
  }
  // Codes are compared as f32, whatever their stored type.
  const auto values = codes.as_f32();
  for (std::size_t i = 0; i < values->size(); ++i) {
    const float code = (*values)[i];
    // Negative codes, and codes at or beyond 2^64, cannot index a category and select no cell.
    if (code < 0.0f || code >= 18446744073709551616.0f) continue;  // no category that far
    // A NaN code passes the range check and is read as category 0; any other code is truncated, so
    // 2.0 selects the group of categories[2].
    const uint64_t index = std::isnan(code) ? 0 : static_cast<uint64_t>(std::trunc(code));
    const auto it = code_groups.find(index);
    if (it == code_groups.end()) continue;
    // Cell indices are pushed in row order, so each group's list is ascending.
    it->second->push_back(static_cast<uint32_t>(i));
  }
  return cells;
}

// "X" maps to "/X", and any other layer maps to "/layers/<layer>"; for example, "counts" gives
// "/layers/counts".
std::string matrix_path(const std::string& layer) {
  return layer == "X" ? std::string("/X") : "/layers/" + layer;
}

namespace {

// The memo compute for one expression column, with the same error-slot rule as the other readers.
Task<std::optional<std::vector<float>>> read_expression(SharedStorage store, std::string path,
                                                        uint64_t var_index, ErrorSlot error) {
  auto read = co_await adata_io::read_matrix_column_f32(std::move(store), std::move(path),
                                                        var_index);
  if (!read) {
    *error = std::move(read).error();
    co_return std::nullopt;
  }
  co_return std::move(read).value();
}

// Cutoff as it enters memo keys: the shortest text that reads back to the same f32.
std::string cutoff_text(float cutoff) { return orvel_core::json::format_plain(cutoff); }

}  // namespace

namespace {

// The key holds the gene name rather than its var index, so the same name in the same matrix and
// var labelling shares one memoised column.
MemoKey expression_key(const std::string& store_name, const std::string& path,
                       const std::optional<std::string>& var_column, const std::string& gene) {
  return MemoKey{"dotplot_expr", store_name, path, var_label_key(var_column), gene};
}

// Never returns: any read error other than a timeout ends the request through a fault.
[[noreturn]] void column_read_failed(const std::string& gene, const std::string& path,
                                     const reader::Error& error) {
  orvel_core::fault("Zarr reader error loading AnnData expression column for gene \"" + gene +
                    "\" at \"" + path + "\": " + error.debug_text());
}

// Columns at least this long are summarised on the blocking pool.
constexpr std::size_t kPooledSummaryCells = std::size_t{1} << 16;

// The summaries of one gene; its column comes from `pre_read` when the caller read it already.
Task<std::optional<std::vector<GeneSummary>>> summaries_of_gene(
    SharedStorage store, std::string store_name, std::string matrix,
    std::optional<std::string> var_column, std::string gene, uint64_t var_index,
    std::shared_ptr<const GroupedCells> grouped, float cutoff, bool use_cache,
    std::shared_ptr<const std::vector<float>> pre_read) {
  // path, and not the layer name, goes into every memo key of this gene.
  const std::string path = matrix_path(matrix);
  const std::string label_key = var_label_key(var_column);
  MemoKey key = expression_key(store_name, path, var_column, gene);
  std::shared_ptr<const std::vector<float>> column;
  auto error = std::make_shared<std::optional<reader::Error>>();
  // A column supplied by the caller is used as is and re-stored in the column memo when the cache
  // is on, without a memo lookup.
  if (pre_read) {
    column = std::move(pre_read);
    if (use_cache) orvel_core::cache::VecF32Memo::insert(std::move(key), column);
  } else {
    auto compute = [store, path, var_index, error]() {
      return read_expression(store, path, var_index, error);
    };
    column = co_await orvel_core::cache::use_memo_vec_f32(std::move(key), use_cache,
                                                          std::move(compute));
  }
  // Only the memo path can leave column empty; a supplied column is never null.
  if (!column) {
    const reader::Error& e = **error;
    // A timed-out store read gives nullopt, so the caller leaves this gene's slot empty instead of
    // faulting.
    if (zarr_numeric_data::is_timed_out_store_error(e)) co_return std::nullopt;
    column_read_failed(gene, path, e);
  }
  // The column must have one row per obs code, or the cell indices would not address it.
  if (column->size() != grouped->n_cells) {
    orvel_core::fault("The obs column \"" + grouped->obs_column + "\" holds " +
                      std::to_string(grouped->n_cells) + " codes but the expression matrix \"" +
                      path + "\" has " + std::to_string(column->size()) + " rows");
  }
  const std::string var_label = var_column.value_or("index");
  const std::string cutoff_key = cutoff_text(cutoff);
  const std::size_t n_groups = grouped->groups.size();
  std::vector<std::optional<GeneSummary>> found(n_groups);
  std::vector<MemoKey> keys(n_groups);
  std::vector<std::size_t> missing;
  // With the memo, a repeated group name finds the summary its first occurrence stored.
  std::vector<std::pair<std::size_t, std::size_t>> repeats;  // (group, its first occurrence)
  std::unordered_map<std::string_view, std::size_t> first_missing;
  for (std::size_t g = 0; g < n_groups; ++g) {
    keys[g] = MemoKey{"dotplot_gene_summary", store_name,         path,      label_key, gene,
                      grouped->obs_column,    grouped->groups[g], cutoff_key};
    // Without the cache, every group, repeats included, is summarised directly.
    if (use_cache) {
      if (auto hit = GeneSummaryMemo::find(keys[g])) {
        ++GeneSummaryMemo::stats().hits;
        found[g] = *hit;
        continue;
      }
      // A group name already missed earlier is not summarised again; it copies that first
      // occurrence and counts as a hit.
      const auto [it, first] = first_missing.try_emplace(grouped->groups[g], g);
      if (!first) {
        ++GeneSummaryMemo::stats().hits;
        repeats.emplace_back(g, it->second);
        continue;
      }
      ++GeneSummaryMemo::stats().misses;
    }
    // missing holds each group that must be summarised, in group order; a group reaches it only
    // after a memo miss when the cache is on.
    missing.push_back(g);
  }
  // The per-group sums of a long column run on the blocking pool, each gene's at once with the
  // others'; the memo is only touched here, on the worker.
  struct Job {
    const std::vector<float>* column;
    const GroupedCells* grouped;
    const std::vector<std::size_t>* missing;
    std::vector<std::optional<GeneSummary>>* found;
    float cutoff;
    const std::string* var_label;
    const std::string* gene;
  };
  // The job holds raw pointers into this frame; they stay valid because the blocking run is
  // awaited before the frame moves on.
  const Job job{column.get(), grouped.get(), &missing, &found, cutoff, &var_label, &gene};
  const auto summarise = [](const Job& j) {
    static const std::vector<uint32_t> kNoCells;
    for (const std::size_t g : *j.missing) {
      const std::string& group = j.grouped->groups[g];
      const auto it = j.grouped->cells.find(group);
      // A group with no cell list summarises an empty selection: sum 0 and no cells.
      const std::vector<uint32_t>& cells = it == j.grouped->cells.end() ? kNoCells : it->second;
      (*j.found)[g] = summarize_gene_category(*j.column, cells, j.cutoff, *j.var_label, *j.gene,
                                              j.grouped->obs_column, group);
    }
  };
  if (!missing.empty()) {
    // Columns under 65536 rows are summarised inline on the current thread.
    if (column->size() < kPooledSummaryCells) {
      summarise(job);
    } else {
      co_await orvel_core::runtime::run_blocking([p = &job, &summarise] { summarise(*p); });
    }
  }
  // The first occurrence is always in missing, so its summary is filled by now.
  for (const auto& [g, first] : repeats) found[g] = found[first];
  std::vector<GeneSummary> summaries;
  summaries.reserve(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    // Every entry is filled by this point: by a memo hit, by the summary pass or by a repeat copy.
    summaries.push_back(std::move(*found[g]));
  }
  // Only newly computed summaries are stored, and copies are taken because the found values were
  // moved into summaries.
  if (use_cache) {
    for (const std::size_t g : missing) {
      GeneSummaryMemo::insert(std::move(keys[g]),
                              std::make_shared<const GeneSummary>(summaries[g]));
    }
  }
  co_return summaries;
}

}  // namespace

// The single-gene entry point: it reads the column through the memo, since no column is supplied.
Task<std::optional<std::vector<GeneSummary>>> load_gene_summaries_for_gene(
    SharedStorage store, std::string store_name, std::string matrix,
    std::optional<std::string> var_column, std::string gene, uint64_t var_index,
    std::shared_ptr<const GroupedCells> grouped, float cutoff, bool use_cache) {
  std::shared_ptr<const std::vector<float>> none;
  co_return co_await summaries_of_gene(std::move(store), std::move(store_name), std::move(matrix),
                                       std::move(var_column), std::move(gene), var_index,
                                       std::move(grouped), cutoff, use_cache, std::move(none));
}

namespace {

using Slots = std::vector<std::optional<std::vector<GeneSummary>>>;

// Stores one gene's outcome at its index; a timed-out gene stores nullopt, so its slot stays
// empty.
Task<void> fill_gene_slot(Task<std::optional<std::vector<GeneSummary>>> task,
                          std::shared_ptr<Slots> slots, std::size_t index) {
  Task<std::optional<std::vector<GeneSummary>>> own = std::move(task);
  std::shared_ptr<Slots> out = std::move(slots);
  auto result = co_await std::move(own);
  (*out)[index] = std::move(result);
}

// Every found gene's summaries into its slot, all genes together. The memo is asked once, here,
// for every gene, and the columns it lacks are read together, each stored chunk once; the genes'
// summaries then run on whatever worker with the column in hand, so no gene reads again
// because the worker it resumed on memoised other columns.
Task<void> summarise_genes(SharedStorage store, std::string store_name, std::string matrix,
                           std::optional<std::string> var_column, std::vector<FoundGene> found,
                           std::shared_ptr<const GroupedCells> grouped, float cutoff,
                           bool use_cache, std::shared_ptr<Slots> slots) {
  const std::string path = matrix_path(matrix);
  std::vector<std::shared_ptr<const std::vector<float>>> columns(found.size());
  std::vector<std::size_t> needed;
  // Memo lookups are counted as hits or misses here, once per gene; with the cache off, every gene
  // needs a read.
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (use_cache) {
      const MemoKey key = expression_key(store_name, path, var_column, found[k].name);
      columns[k] = orvel_core::cache::VecF32Memo::find(key);
      ++(columns[k] ? orvel_core::cache::VecF32Memo::stats().hits
                    : orvel_core::cache::VecF32Memo::stats().misses);
    }
    if (!columns[k]) needed.push_back(k);
  }
  if (!needed.empty()) {
    std::vector<uint64_t> cols;
    for (const std::size_t k : needed) cols.push_back(found[k].var_index);
    // One batched read covers every column the memo lacks, in the order of needed.
    auto read = co_await adata_io::read_matrix_columns_f32(store, path, std::move(cols));
    if (read.failure) {
      // failure->slot indexes needed, which maps back to the gene whose column failed.
      column_read_failed(found[needed[read.failure->slot]].name, path, read.failure->error);
    }
    // A column left empty by the batch timed out; its gene gets no summaries below.
    for (std::size_t i = 0; i < needed.size(); ++i) {
      auto& column = read.columns[i];
      if (column)
        columns[needed[i]] = std::make_shared<const std::vector<float>>(std::move(*column));
    }
  }
  std::vector<Task<void>> genes;
  genes.reserve(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    if (!columns[k]) continue;  // its column read timed out: the slot stays empty
    auto gene =
        summaries_of_gene(store, store_name, matrix, var_column, found[k].name, found[k].var_index,
                          grouped, cutoff, use_cache, std::move(columns[k]));
    genes.push_back(fill_gene_slot(std::move(gene), slots, k));
  }
  // Genes run together, and each one writes only its own slot.
  co_await orvel_core::runtime::join_all(std::move(genes));
}

// The inputs, with the matrix's metadata fetched beside them.
Task<Result<DotplotInputs>> with_matrix_metadata(Task<Result<DotplotInputs>> inputs,
                                                 SharedStorage store, std::string path) {
  // The slot holds the inputs' whole Result, so a read error is returned as is rather than
  // stopping the join.
  auto loaded = std::make_shared<std::optional<Result<DotplotInputs>>>();
  std::vector<Task<void>> both;
  both.push_back(fill_result(std::move(inputs), loaded));
  both.push_back(adata_io::fetch_matrix_metadata(std::move(store), std::move(path)));
  // join_all waits for both tasks, so the slot is filled when it is read.
  co_await orvel_core::runtime::join_all(std::move(both));
  co_return std::move(**loaded);
}

}  // namespace

// Produces the groups, the summaries and, for each summary, a band of (request index of its gene,
// group index). Any timeout, or any gene left without summaries, marks the phase incomplete
// instead of failing.
Task<SummaryPhase> compute_gene_summaries(SummaryRequest request) {
  SummaryRequest r = std::move(request);
  // Every reader of this phase opens the same few nodes: their metadata is fetched once.
  r.store = metadata_keeping_storage::keep_metadata(std::move(r.store));
  SummaryPhase phase;
  auto inputs_load = load_dotplot_inputs(r.store, r.store_name, r.var_column, r.obs_column,
                                         r.use_cache);
  // The matrix's metadata does not depend on the inputs: unless every gene's column is memoised,
  // it is fetched beside them, and the phase's store keeps it for the matrix read.
  const std::string path = matrix_path(r.layer);
  // With the cache off, or with any gene's column absent from the memo, the matrix metadata is
  // fetched next to the inputs; no genes with the cache on counts as all memoised. This lookup
  // does not touch the memo's hit counts.
  bool all_memoised = r.use_cache;
  for (std::size_t k = 0; all_memoised && k < r.genes.size(); ++k) {
    const MemoKey key = expression_key(r.store_name, path, r.var_column, r.genes[k]);
    all_memoised = orvel_core::cache::VecF32Memo::find(key) != nullptr;
  }
  if (!all_memoised) inputs_load = with_matrix_metadata(std::move(inputs_load), r.store, path);
  // An expiry here ends the phase with no groups and no summaries.
  auto inputs = co_await orvel_core::runtime::with_timeout(std::move(inputs_load), r.limit);
  if (!inputs) {
    phase.incomplete = true;
    co_return phase;
  }
  if (!inputs->ok()) {
    // A store error that is a timeout only marks the phase incomplete; any other store error is a
    // fault.
    if (!zarr_numeric_data::is_timed_out_store_error(inputs->error())) {
      zarr_numeric_data::store_error_fault("AdataZarrDotPlotLayer", inputs->error());
    }
    phase.incomplete = true;
    co_return phase;
  }
  const DotplotInputs& loaded = inputs->value();
  // Requested categories are used as given, in their order; otherwise every category of the obs
  // column is used.
  phase.groups = r.categories ? *r.categories : *loaded.obs.categories;
  const auto found = match_var_names(*loaded.var_names, r.genes);

  auto grouped = std::make_shared<GroupedCells>();
  grouped->obs_column = r.obs_column;
  grouped->groups = phase.groups;
  grouped->cells = group_cells_by_category(phase.groups, *loaded.obs.categories, *loaded.obs.codes);
  // The number of codes is the cell count that each expression column must match.
  grouped->n_cells = loaded.obs.codes->len();
  std::shared_ptr<const GroupedCells> shared_grouped = grouped;

  // One slot per found gene, in the order of found, so slot k belongs to found[k].
  auto slots = std::make_shared<Slots>(found.size());
  auto all_genes = summarise_genes(r.store, r.store_name, r.layer, r.var_column, found,
                                   shared_grouped, r.cutoff, r.use_cache, slots);
  // An expiry drops the unfinished genes; the slots already filled are kept.
  co_await orvel_core::runtime::with_timeout(std::move(all_genes), r.limit);

  // Slots are read in the order of found, so the output follows the request order, and within a
  // gene it follows the group order.
  for (std::size_t k = 0; k < found.size(); ++k) {
    auto& slot = (*slots)[k];
    if (!slot) {
      phase.incomplete = true;
      continue;
    }
    for (std::size_t g = 0; g < slot->size(); ++g) {
      phase.summaries.push_back(std::move((*slot)[g]));
      // The band ties each summary to its gene's place in the request and its group's place in
      // phase.groups.
      phase.bands.emplace_back(found[k].request_index, static_cast<uint32_t>(g));
    }
  }
  co_return phase;
}

}  // namespace orvel_zarr::dotplot_data
