// Reading the elements of an AnnData object stored in Zarr: node encodings, string arrays,
// dataframe indexes, and single columns of dense, CSR and CSC expression matrices.
//
// Nothing is kept between calls; callers memoise. Failures to open or decode a node, and
// unsupported encodings or types, end the request; errors while elements are read are
// returned unchanged, so that a caller can tell a store time-out from other failures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "adata_metadata.hpp"
#include "fault.hpp"
#include "numeric_data.hpp"
#include "reader/array.hpp"
#include "reader/error.hpp"
#include "runtime.hpp"
#include "zarr/storage.hpp"

namespace orvel_zarr::adata_io {

using adata_metadata::AnnDataEncoding;
using orvel_core::numeric_data::NumericData;
using orvel_core::runtime::Task;
using orvel_core::zarr::SharedStorage;
template <typename T>
using Result = reader::Result<T>;

// The production block size of the CSR reader: offsets, column numbers and values held at once.
inline constexpr uint64_t kCsrBlockSize = 4'718'592;
// Cells are numbered with 32 bits downstream, so a column holds at most this many rows.
inline constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();

// The encoding of the node at `path`, group or array.
Task<AnnDataEncoding> read_encoding(SharedStorage store, std::string path);

Task<Result<std::vector<std::string>>> read_string_array(SharedStorage store, std::string path);

// The row labels of the dataframe at `path` (a string array, or the "values" of a nullable one).
Task<Result<std::vector<std::string>>> read_dataframe_index(SharedStorage store, std::string path);

// One column of a dense float32 or float64 matrix, as f32.
Task<Result<std::vector<float>>> read_dense_column_f32(SharedStorage store, std::string path,
                                                        uint64_t column);

// One column of an "array", "csr_matrix" or "csc_matrix" node, as f32.
Task<Result<std::vector<float>>> read_matrix_column_f32(SharedStorage store, std::string path,
                                                         uint64_t column);

// The `shape` of a CSR or CSC node.
Task<std::vector<uint64_t>> read_sparse_matrix_shape(SharedStorage store, std::string path);

// A list of integers of one of the eight integer element types.
class IntArray {
 public:
  using Storage = std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>,
                               std::vector<uint64_t>, std::vector<int8_t>, std::vector<int16_t>,
                               std::vector<int32_t>, std::vector<int64_t>>;
  IntArray() = default;
  template <typename T>
  explicit IntArray(std::vector<T> values) : values_(std::move(values)) {}

  std::size_t size() const;
  // Element i as an offset; a negative element or an index past the list ends the request.
  uint64_t offset_at(std::size_t i) const;
  const Storage& storage() const { return values_; }

 private:
  Storage values_;
};

// Elements [start, end) of the one-dimensional integer array at `path`.
Task<Result<IntArray>> read_int_array_range(SharedStorage store, std::string path, uint64_t start,
                                            uint64_t end);

// Positions k (ascending) at which `indices` holds `col`; empty at once when `col` cannot occur
// in the element type. Negative elements never match.
template <typename I>
std::vector<std::size_t> find_column_entries(const std::vector<I>& indices, uint64_t col) {
  std::vector<std::size_t> found;
  if (col > static_cast<uint64_t>(std::numeric_limits<I>::max())) return found;
  const I wanted = static_cast<I>(col);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] == wanted) found.push_back(k);
  }
  return found;
}
std::vector<std::size_t> find_column_entries(const IntArray& indices, uint64_t col);

// For each absolute entry position, its row within a block of offsets: the last offset at or
// below it, so that of several equal offsets (empty rows) the row holding the entry is taken.
template <typename I>
std::vector<std::size_t> rows_of_entries(const std::vector<uint64_t>& positions,
                                         const std::vector<I>& offsets) {
  std::vector<std::size_t> rows;
  rows.reserve(positions.size());
  for (const uint64_t p64 : positions) {
    if (p64 > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      orvel_core::fault("Sparse matrix entry position does not fit in the dtype of its indptr array");
    }
    const I p = static_cast<I>(p64);
    std::size_t base = 0;
    std::size_t size = offsets.size();
    while (size > 1) {
      const std::size_t half = size / 2;
      const std::size_t mid = base + half;
      if (offsets[mid] <= p) base = mid;
      size -= half;
    }
    if (offsets.empty() || !(offsets[base] <= p)) {
      orvel_core::fault(
          "Sparse matrix entry position must lie at or after the block's first indptr offset");
    }
    rows.push_back(base);
  }
  return rows;
}
std::vector<std::size_t> rows_of_entries(const std::vector<uint64_t>& positions,
                                         const IntArray& offsets);

// Writes out[indices[k]] = values[k] into a column of n zeros (a later pair wins). A negative
// row or one not below n ends the request; `path` names the matrix in that message.
template <typename I, typename V>
void scatter_column(const std::vector<I>& indices, const std::vector<V>& values,
                    std::vector<V>& out, std::string_view path) {
  const std::size_t count = std::min(indices.size(), values.size());
  const uint64_t n = out.size();
  for (std::size_t k = 0; k < count; ++k) {
    const I r = indices[k];
    if constexpr (std::is_signed_v<I>) {
      if (r < 0) orvel_core::fault("Sparse matrix row index must be non-negative");
    }
    if (static_cast<uint64_t>(r) >= n) {
      orvel_core::fault("Sparse matrix row index " + std::to_string(static_cast<uint64_t>(r)) +
                        " is not below the row count " + std::to_string(n) + " of \"" +
                        std::string(path) + "\"");
    }
    out[static_cast<std::size_t>(r)] = values[k];
  }
}

Task<Result<NumericData>> read_csc_column_numeric(SharedStorage store, std::string path,
                                                  uint64_t col);
Task<Result<NumericData>> read_csr_column_numeric(SharedStorage store, std::string path,
                                                  uint64_t col);

// The CSR reader with its block size as a parameter (tests use small blocks).
Task<Result<NumericData>> read_csr_column_numeric(SharedStorage store, std::string path,
                                                  uint64_t col, uint64_t block);

// Several columns of one CSR matrix, as f32, in a single pass over its offsets and entries
// instead of one pass per column; each equals what `read_matrix_column_f32` gives for it.
// `cols` may repeat.
Task<Result<std::vector<std::vector<float>>>> read_csr_columns_f32(SharedStorage store,
                                                                   std::string path,
                                                                   std::vector<uint64_t> cols,
                                                                   uint64_t block = kCsrBlockSize);

// Several columns of an "array", "csr_matrix" or "csc_matrix" node, as f32, each stored chunk
// fetched once: the CSR matrix in one pass, a dense matrix one chunk column at a time.
// Columns whose read timed out are absent; another read error stops the reading and names the
// first requested column it concerns (by position in `cols`), as one read per column in that
// order would have.
struct MatrixColumns {
  std::vector<std::optional<std::vector<float>>> columns;
  struct Failure {
    std::size_t slot = 0;
    reader::Error error;
  };
  std::optional<Failure> failure;
};
Task<MatrixColumns> read_matrix_columns_f32(SharedStorage store, std::string path,
                                            std::vector<uint64_t> cols);

// Fetches the metadata `read_matrix_columns_f32` opens (the matrix's encoding, and a sparse
// matrix's three arrays together) through a store that keeps metadata answers, so that a later
// read finds them kept. Failures are left for that read to meet; only a cancellation ends it.
Task<void> fetch_matrix_metadata(SharedStorage store, std::string path);

// The CSR column of element type T, read block by block from the opened "data" array.
template <typename T>
Task<Result<std::vector<T>>> read_csr_column_values(SharedStorage store, std::string path,
                                                    reader::Array data, uint64_t col,
                                                    uint64_t rows, uint64_t block);

}  // namespace orvel_zarr::adata_io
