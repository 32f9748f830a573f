/*
 * Reads AnnData matrix columns and dataframe indices from Zarr storage as coroutine tasks.
 * `read_encoding` decodes a node's attributes into an encoding, and the encoding picks the dense,
 * CSR or CSC reader. A CSR column comes from a block-by-block walk over "indptr" and "indices"
 * that reads "data" only for sub-blocks holding a wanted column; a CSC column comes from the two
 * "indptr" offsets that bound its entries. The several-column reader wraps the store so metadata
 * answers are kept, fetches the sparse arrays' metadata at once, and groups columns that share
 * chunks so each chunk is read once. Malformed shapes, offsets and dtypes end through `fault`,
 * while store errors come back as Result errors or as a MatrixColumns failure, with time-outs
 * leaving a column empty.
 */
#include "adata_io.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "metadata_keeping_storage.hpp"
#include "reader/node.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::adata_io {

namespace {

using orvel_core::fault;
using reader::Range;

// A column under construction, of one of the ten column element types.
using Column = std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>,
                            std::vector<uint64_t>, std::vector<int8_t>, std::vector<int16_t>,
                            std::vector<int32_t>, std::vector<int64_t>, std::vector<float>,
                            std::vector<double>>;

// No escaping is done; the text only decorates fault messages.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Unlike the readers below, which return store errors inside their Result, a failed open is passed
// to `open_failed` and is not returned.
Task<reader::Array> open_array(SharedStorage store, std::string path) {
  auto opened = co_await reader::Array::open(std::move(store), std::move(path));
  if (!opened) zarr_numeric_data::open_failed(opened.error());
  co_return std::move(opened).value();
}

// Every dtype comparison in this file ("uint8", "float32", ...) is against this V3 name; a type
// with none faults instead of matching nothing.
std::string v3_name(const reader::Array& array) {
  const auto name = array.data_type().v3_name();
  if (!name) fault("Array data type must have a V3 name");
  return std::string(*name);
}

// The element count of a one-dimensional array (0 for one without dimensions).
uint64_t length_of(const reader::Array& array) {
  // Only the first extent is used, so for a matrix this is its row count.
  return array.shape().empty() ? 0 : array.shape()[0];
}

// The row count of a matrix whose shape (rows first) is `shape`, checked before any column of
// it is allocated.
uint64_t checked_rows(const std::vector<uint64_t>& shape, std::string_view path) {
  // Only the first extent is checked; the column extent is not bounded here.
  if (shape.empty()) fault("AnnData matrix " + quoted(path) + " has an empty shape");
  const uint64_t rows = shape[0];
  if (rows > kMaxRows) {
    fault("AnnData matrix " + quoted(path) + " has " + std::to_string(rows) +
          " rows, more than the " + std::to_string(kMaxRows) + " cells that can be numbered");
  }
  return rows;
}

// Allocation failure, either `bad_alloc` or `length_error` for a count past `max_size`, becomes a
// fault naming the rows and the path, so a huge shape in the metadata yields a readable error.
template <typename T>
std::vector<T> zero_column(uint64_t rows, std::string_view path) {
  try {
    // The elements are value-initialised to zero, which is what entries absent from a sparse
    // column read as.
    return std::vector<T>(static_cast<std::size_t>(rows));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  fault("Cannot allocate a column of " + std::to_string(rows) + " rows for " + quoted(path));
}

[[noreturn]] void decreasing_offsets() {
  fault("Sparse matrix offsets (indptr) must be non-decreasing");
}

// Entry positions up to `end` must exist in "indices" and "data" alike: never a partial column.
void check_entries_exist(uint64_t end, const reader::Array& entries, std::string_view path) {
  // `end` is exclusive: with 8 entries stored, end 8 passes and end 9 faults. It is checked before
  // the read so that a short array faults with this message instead of returning a partial column.
  if (end > length_of(entries)) {
    fault("Sparse matrix offsets (indptr) of " + quoted(path) + " reach entry " +
          std::to_string(end) + " but " + quoted(entries.path()) + " holds " +
          std::to_string(length_of(entries)));
  }
}

// The index of a "data" type name among the ten column types, or absent.
std::optional<std::size_t> column_type_index(std::string_view name) {
  // This order fixes the index used by every type switch below: 0 is uint8 through 8 float32, and
  // 9, float64, is each switch's `default`.
  const auto names = {"uint8", "uint16", "uint32", "uint64", "int8",
                      "int16", "int32",  "int64",  "float32", "float64"};
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (n == name) return i;
    ++i;
  }
  return std::nullopt;
}

std::size_t data_column_type(const reader::Array& data) {
  const std::string name = v3_name(data);
  const auto index = column_type_index(name);
  if (!index) {
    fault("Unsupported dtype " + quoted(name) + " for AnnData sparse expression matrix " +
          quoted(data.path()));
  }
  return *index;
}

// The values keep their stored element type inside the IntArray variant; conversion happens only
// when an element is taken out.
template <typename T>
Task<Result<IntArray>> read_ints_as(const reader::Array& array, Range range) {
  reader::Region region{range};
  auto values = co_await array.read<T>(std::move(region));
  if (!values) co_return std::move(values).error();
  co_return IntArray(std::move(values).value());
}

// Elements [start, end) of an opened integer array.
Task<Result<IntArray>> read_int_range(const reader::Array& array, uint64_t start, uint64_t end) {
  // Only integer dtypes are accepted: a float "indptr" or "indices" faults instead of returning an
  // error. The range is [start, end), so (col, col + 2) yields two offsets.
  const Range range{start, end};
  const std::string name = v3_name(array);
  if (name == "uint8") co_return co_await read_ints_as<uint8_t>(array, range);
  if (name == "uint16") co_return co_await read_ints_as<uint16_t>(array, range);
  if (name == "uint32") co_return co_await read_ints_as<uint32_t>(array, range);
  if (name == "uint64") co_return co_await read_ints_as<uint64_t>(array, range);
  if (name == "int8") co_return co_await read_ints_as<int8_t>(array, range);
  if (name == "int16") co_return co_await read_ints_as<int16_t>(array, range);
  if (name == "int32") co_return co_await read_ints_as<int32_t>(array, range);
  if (name == "int64") co_return co_await read_ints_as<int64_t>(array, range);
  fault("Unsupported dtype " + quoted(name) + " for sparse matrix index array " +
        quoted(array.path()) + " (expected an integer type)");
}

// When `rows_of_entries` is null the column has no entries, and the zeroed column is returned
// without reading "data"; otherwise values [start, end) are read and handed to `scatter_column`
// with the row number of each entry.
template <typename T>
Task<Result<Column>> read_csc_values(const reader::Array& data, uint64_t start, uint64_t end,
                                     const IntArray* rows_of_entries, uint64_t rows,
                                     std::string path) {
  std::vector<T> column = zero_column<T>(rows, path);
  if (rows_of_entries) {
    reader::Region region{Range{start, end}};
    auto values = co_await data.read<T>(std::move(region));
    if (!values) co_return std::move(values).error();
    std::visit([&](const auto& r) { scatter_column(r, *values, column, path); },
               rows_of_entries->storage());
  }
  co_return Column(std::move(column));
}

// In CSC, indptr[col] and indptr[col + 1] bound column col's entries: indptr [0, 2, 2, 5] gives
// column 1 the empty range [2, 2) and column 2 entries 2 to 4.
Task<Result<Column>> read_csc_column(SharedStorage store, std::string path, uint64_t col) {
  const auto shape = co_await read_sparse_matrix_shape(store, path);
  const uint64_t rows = checked_rows(shape, path);
  std::string indptr_path = path + "/indptr";
  const reader::Array indptr = co_await open_array(store, std::move(indptr_path));
  // col + 2 would wrap for the two largest values of col; saturating keeps the end at or above the
  // start.
  const uint64_t offsets_end = col <= UINT64_MAX - 2 ? col + 2 : UINT64_MAX;
  auto offsets = co_await read_int_range(indptr, col, offsets_end);
  if (!offsets) co_return std::move(offsets).error();
  // `offset_at` faults on a negative offset and on an index past the values read.
  const uint64_t start = offsets->offset_at(0);
  const uint64_t end = offsets->offset_at(1);
  if (end < start) decreasing_offsets();
  std::optional<IntArray> row_numbers;
  std::optional<reader::Array> indices;
  // An empty column never opens "indices", so a matrix whose "indices" is unreadable still yields
  // its empty columns.
  if (start != end) {
    std::string indices_path = path + "/indices";
    indices.emplace(co_await open_array(store, std::move(indices_path)));
    check_entries_exist(end, *indices, path);
    auto read = co_await read_int_range(*indices, start, end);
    if (!read) co_return std::move(read).error();
    row_numbers.emplace(std::move(read).value());
  }
  std::string data_path = path + "/data";
  const reader::Array data = co_await open_array(store, std::move(data_path));
  const std::size_t type = data_column_type(data);
  // Checked only when entries exist; for an empty column "data" is opened just to learn the
  // element type of its zeroed column.
  if (indices) check_entries_exist(end, data, path);
  const IntArray* entries = row_numbers ? &*row_numbers : nullptr;
  // Separate coroutines per type: no co_await inside a generic lambda.
  switch (type) {
    case 0: co_return co_await read_csc_values<uint8_t>(data, start, end, entries, rows, path);
    case 1: co_return co_await read_csc_values<uint16_t>(data, start, end, entries, rows, path);
    case 2: co_return co_await read_csc_values<uint32_t>(data, start, end, entries, rows, path);
    case 3: co_return co_await read_csc_values<uint64_t>(data, start, end, entries, rows, path);
    case 4: co_return co_await read_csc_values<int8_t>(data, start, end, entries, rows, path);
    case 5: co_return co_await read_csc_values<int16_t>(data, start, end, entries, rows, path);
    case 6: co_return co_await read_csc_values<int32_t>(data, start, end, entries, rows, path);
    case 7: co_return co_await read_csc_values<int64_t>(data, start, end, entries, rows, path);
    case 8: co_return co_await read_csc_values<float>(data, start, end, entries, rows, path);
    default: co_return co_await read_csc_values<double>(data, start, end, entries, rows, path);
  }
}

// Lifts the typed column values into the Column variant, passing a store error through unchanged.
template <typename T>
Task<Result<Column>> read_csr_as(SharedStorage store, std::string path, reader::Array data,
                                 uint64_t col, uint64_t rows, uint64_t block) {
  auto values = co_await read_csr_column_values<T>(std::move(store), std::move(path),
                                                   std::move(data), col, rows, block);
  if (!values) co_return std::move(values).error();
  co_return Column(std::move(values).value());
}

// A CSR column's entries are spread over every row, so the whole matrix's offsets and column
// numbers are scanned block by block in `read_csr_column_values`.
Task<Result<Column>> read_csr_column(SharedStorage store, std::string path, uint64_t col,
                                     uint64_t block) {
  const auto shape = co_await read_sparse_matrix_shape(store, path);
  const uint64_t rows = checked_rows(shape, path);
  std::string data_path = path + "/data";
  reader::Array data = co_await open_array(store, std::move(data_path));
  switch (data_column_type(data)) {
    case 0: co_return co_await read_csr_as<uint8_t>(store, path, std::move(data), col, rows, block);
    case 1: co_return co_await read_csr_as<uint16_t>(store, path, std::move(data), col, rows, block);
    case 2: co_return co_await read_csr_as<uint32_t>(store, path, std::move(data), col, rows, block);
    case 3: co_return co_await read_csr_as<uint64_t>(store, path, std::move(data), col, rows, block);
    case 4: co_return co_await read_csr_as<int8_t>(store, path, std::move(data), col, rows, block);
    case 5: co_return co_await read_csr_as<int16_t>(store, path, std::move(data), col, rows, block);
    case 6: co_return co_await read_csr_as<int32_t>(store, path, std::move(data), col, rows, block);
    case 7: co_return co_await read_csr_as<int64_t>(store, path, std::move(data), col, rows, block);
    case 8: co_return co_await read_csr_as<float>(store, path, std::move(data), col, rows, block);
    default: co_return co_await read_csr_as<double>(store, path, std::move(data), col, rows, block);
  }
}

// Moves the typed values into NumericData, keeping their element type.
NumericData to_numeric(Column column) {
  return std::visit([](auto& values) { return NumericData(std::move(values)); }, column);
}

// Float columns are moved out unchanged; other types convert element by element, which can round,
// e.g. the integer 16777217 becomes 16777216.0f.
std::vector<float> to_f32(Column column) {
  if (auto* f = std::get_if<std::vector<float>>(&column)) return std::move(*f);
  return std::visit(
      [](const auto& values) {
        std::vector<float> out;
        out.reserve(values.size());
        for (const auto v : values) out.push_back(static_cast<float>(v));
        return out;
      },
      column);
}

// Every offset of a block is at or above the one before it.
void check_non_decreasing(const IntArray& offsets) {
  std::visit(
      [](const auto& list) {
        for (std::size_t i = 1; i < list.size(); ++i) {
          if (list[i] < list[i - 1]) decreasing_offsets();
        }
      },
      offsets.storage());
}

// Output slots of the wanted columns: a dense table for column numbers that fit one, else a
// sorted list searched per entry.
class WantedColumns {
 public:
  // Pairs each column with its request position k and sorts by (column, k), so repeats lie
  // together with the earliest request first: cols [7, 3, 7] give [(3,1), (7,0), (7,2)], and the
  // dense table has 8 entries with [3] = 1, [7] = 0, the rest -1.
  explicit WantedColumns(const std::vector<uint64_t>& cols) {
    for (std::size_t k = 0; k < cols.size(); ++k) sorted_.emplace_back(cols[k], k);
    std::sort(sorted_.begin(), sorted_.end());
    // The dense table is built only when the largest wanted column is below 2^22, which bounds it
    // at 4194304 entries of 8 bytes.
    if (!sorted_.empty() && sorted_.back().first < kDenseLimit) {
      dense_.assign(sorted_.back().first + 1, -1);
      // The first slot of a repeated column is filled; the others are copied at the end.
      for (auto it = sorted_.rbegin(); it != sorted_.rend(); ++it) {
        dense_[it->first] = static_cast<int64_t>(it->second);
      }
    }
  }
  // The slot of column `c`, or -1.
  int64_t slot(uint64_t c) const {
    // A column past the table's end is above every wanted column, so it is not wanted.
    if (!dense_.empty()) return c < dense_.size() ? dense_[c] : -1;
    // Searching with k = 0 lands on the first pair of column c, the one with the smallest k,
    // matching the dense table's choice.
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(),
                                     std::pair<uint64_t, std::size_t>{c, 0});
    return it != sorted_.end() && it->first == c ? static_cast<int64_t>(it->second) : -1;
  }
  // Slot pairs (from, to) of repeated columns.
  std::vector<std::pair<std::size_t, std::size_t>> repeats() const {
    // Each pair is linked back to the first pair of its column: [(5,0), (5,1), (5,4)] gives (0,1)
    // and (0,4), so both copies come from the one filled slot 0.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 1; i < sorted_.size(); ++i) {
      std::size_t first = i - 1;
      while (first > 0 && sorted_[first - 1].first == sorted_[i].first) --first;
      if (sorted_[first].first == sorted_[i].first) out.emplace_back(sorted_[first].second,
                                                                     sorted_[i].second);
    }
    return out;
  }

 private:
  // 1u << 22 is 4194304 column numbers.
  static constexpr uint64_t kDenseLimit = 1u << 22;
  std::vector<std::pair<uint64_t, std::size_t>> sorted_;
  std::vector<int64_t> dense_;
};

// Whether any entry of a sub-block's column numbers is wanted; negative numbers never are.
template <typename SlotFn>
bool any_wanted(const IntArray& column_numbers, const SlotFn& slot_of) {
  // Lets the walk skip reading "data" for any sub-block in which no column number is wanted.
  return std::visit(
      [&](const auto& list) {
        for (const auto c : list) {
          if constexpr (std::is_signed_v<std::decay_t<decltype(c)>>) {
            if (c < 0) continue;
          }
          if (slot_of(static_cast<uint64_t>(c)) >= 0) return true;
        }
        return false;
      },
      column_numbers.storage());
}

// The offsets of a block widened once, so that the entry sweep compares plain numbers. Called
// after `check_non_decreasing` and a non-negative first offset, so no element is negative.
std::vector<uint64_t> widened_offsets(const IntArray& offsets) {
  // The values are cast without checks; the preconditions above are what keep them non-negative.
  return std::visit(
      [](const auto& list) {
        std::vector<uint64_t> out(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) out[i] = static_cast<uint64_t>(list[i]);
        return out;
      },
      offsets.storage());
}

// A sub-block of entries whose values have been read, with what placing its entries needs.
template <typename T>
struct EntryBlock {
  uint64_t row_start = 0;                  // the first row of the row block
  uint64_t count = 0;                      // rows in the row block
  const std::vector<uint64_t>* offsets{};  // the row block's offsets, widened
  uint64_t entry_start = 0;                // position of the sub-block's first entry
  // Column numbers of the sub-block, element k belonging to entry position entry_start + k.
  const IntArray* column_numbers{};
  // Values read as T for the same positions. Like the other pointers here, they are borrowed from
  // the walk's locals for the duration of one `place` call.
  const std::vector<T>* values{};
  // Used only to name the matrix in fault messages.
  const std::string* path{};
};

// Hands each entry of `b` whose column has a slot to `place(row, slot, value)`, in entry order; the
// row holding an entry is the last offset at or below its position (so that of several equal
// offsets, empty rows, the row holding it is taken), found by one sweep over the offsets.
template <typename T, typename SlotFn, typename PlaceFn>
void place_entries(const EntryBlock<T>& b, const SlotFn& slot_of, const PlaceFn& place) {
  const std::vector<uint64_t>& offs = *b.offsets;
  const std::vector<T>& values = *b.values;
  std::visit(
      [&](const auto& list) {
        // `row` is kept across entries: positions grow with k, so the sweep only moves forward and
        // a sub-block costs one pass over the offsets.
        std::size_t row = 0;
        for (std::size_t k = 0; k < list.size(); ++k) {
          const auto c = list[k];
          if constexpr (std::is_signed_v<std::decay_t<decltype(c)>>) {
            if (c < 0) continue;
          }
          const int64_t slot = slot_of(static_cast<uint64_t>(c));
          if (slot < 0) continue;
          const uint64_t position = b.entry_start + k;
          // A position before the block's first offset belongs to an earlier row block, which no
          // row here can hold.
          if (offs.empty() || offs[0] > position) {
            fault(
                "Sparse matrix entry position must lie at or after the block's first indptr "
                "offset");
          }
          while (row + 1 < offs.size() && offs[row + 1] <= position) ++row;
          // `row` reaches `count` only when the position is at or past the block's last offset;
          // the size test guards against a values read that returned fewer elements than column
          // numbers.
          if (row >= b.count || k >= values.size()) {
            fault("Sparse matrix entry " + std::to_string(position) + " of " + quoted(*b.path) +
                  " lies outside its row block");
          }
          place(b.row_start + row, static_cast<std::size_t>(slot), values[k]);
        }
      },
      b.column_numbers->storage());
}

// The opened arrays of a CSR matrix, its offsets checked to cover its rows.
struct CsrArrays {
  reader::Array data;
  reader::Array indptr;
  reader::Array indices;
};

void check_offsets_cover(const reader::Array& indptr, uint64_t rows, std::string_view path) {
  // A matrix of r rows needs r + 1 offsets, e.g. 3 rows need 4, the last one closing the final
  // row.
  if (length_of(indptr) < rows + 1) {
    fault("Sparse matrix " + quoted(path) + " has " + std::to_string(rows) +
          " rows in its shape but its indptr holds " + std::to_string(length_of(indptr)) +
          " offsets");
  }
}

// A block of 0 would keep the row and entry loops from ever advancing.
void check_block_size(uint64_t block) {
  if (block == 0) fault("The sparse matrix block size must be positive");
}

// The offsets and column numbers of an opened "data" array, opened one after the other.
Task<CsrArrays> open_csr_arrays(SharedStorage store, std::string path, reader::Array data,
                                uint64_t rows, uint64_t block) {
  // Checked before any array is opened, so a bad block size costs no fetch.
  check_block_size(block);
  std::string indptr_path = path + "/indptr";
  reader::Array indptr = co_await open_array(store, std::move(indptr_path));
  check_offsets_cover(indptr, rows, path);
  std::string indices_path = path + "/indices";
  reader::Array indices = co_await open_array(store, std::move(indices_path));
  co_return CsrArrays{std::move(data), std::move(indptr), std::move(indices)};
}

// The CSR walk shared by the one-column and several-column readers: rows block by block, each
// block's entries in sub-blocks; only the sub-blocks holding an entry of a wanted column (by
// `slot_of(column) >= 0`) have their values, as T, handed to `place` once `ready()` has
// returned.
template <typename T, typename SlotFn>
Task<reader::Status> walk_csr_entries(const std::string& path, const CsrArrays& arrays,
                                      uint64_t rows, uint64_t block, const SlotFn& slot_of,
                                      const std::function<void()>& ready,
                                      const std::function<void(const EntryBlock<T>&)>& place) {
  const reader::Array& data = arrays.data;
  const reader::Array& indptr = arrays.indptr;
  const reader::Array& indices = arrays.indices;
  // With 10 rows and block 4 the row blocks start at 0, 4 and 8, with counts 4, 4 and 2.
  for (uint64_t row_start = 0; row_start < rows; row_start += block) {
    const uint64_t count = std::min(block, rows - row_start);
    // count + 1 offsets are read: the last is the next block's first, where this block's entries
    // end.
    auto offsets = co_await read_int_range(indptr, row_start, row_start + count + 1);
    if (!offsets) co_return std::move(offsets).error();
    const uint64_t first = offsets->offset_at(0);
    const uint64_t last = offsets->offset_at(static_cast<std::size_t>(count));
    // Both arrays are checked once per row block, before any sub-block read, so a short array
    // faults with a message rather than yielding part of a column.
    if (last > first) {
      check_entries_exist(last, indices, path);
      check_entries_exist(last, data, path);
    }
    // The offsets are widened only at the first wanted sub-block of a row block, so blocks without
    // a wanted entry skip both the order check and the widening.
    std::vector<uint64_t> offs;
    for (uint64_t entry_start = first; entry_start < last;) {
      // Entries are read in sub-blocks of at most `block`: entries [100, 350) with block 128 give
      // [100, 228) and [228, 350).
      const uint64_t entry_end = entry_start + std::min(block, last - entry_start);
      auto column_numbers = co_await read_int_range(indices, entry_start, entry_end);
      if (!column_numbers) co_return std::move(column_numbers).error();
      if (any_wanted(*column_numbers, slot_of)) {
        if (offs.empty()) {
          check_non_decreasing(*offsets);
          offs = widened_offsets(*offsets);
        }
        reader::Region region{Range{entry_start, entry_end}};
        auto values = co_await data.read<T>(std::move(region));
        if (!values) co_return std::move(values).error();
        // `ready` runs before each `place`; the several-column reader waits there for its zeroed
        // columns, so placing never writes into columns not yet made.
        ready();
        place(
            EntryBlock<T>{row_start, count, &offs, entry_start, &*column_numbers, &*values, &path});
      }
      entry_start = entry_end;
    }
  }
  co_return reader::Status{};
}

}  // namespace

// ---- encodings, strings, dense columns -------------------------------------------------------

Task<AnnDataEncoding> read_encoding(SharedStorage store, std::string path) {
  // One metadata read serves both a group and an array; the failure is the array's.
  auto node = co_await reader::Node::open(std::move(store), path);
  // A failed open faults with the node's error text instead of returning, so callers either get an
  // encoding or stop.
  if (!node) {
    fault("Failed to open AnnData element at " + quoted(path) + ": " + node.error().to_string());
  }
  // The attributes decide the encoding; nothing about the node's own type is consulted.
  auto decoded = adata_metadata::decode(node->attributes());
  if (!decoded) {
    fault("Invalid AnnData encoding attributes at " + quoted(path) + ": " + decoded.error());
  }
  co_return std::move(decoded).value();
}

// Every string of the array is read at once, with no bound on its length.
Task<Result<std::vector<std::string>>> read_string_array(SharedStorage store, std::string path) {
  const reader::Array array = co_await open_array(std::move(store), std::move(path));
  co_return co_await array.read_all<std::string>();
}

// The dataframe's `index` attribute names the child that holds the row names; a nullable string
// array keeps those strings under "values", a plain string array holds them directly.
Task<Result<std::vector<std::string>>> read_dataframe_index(SharedStorage store,
                                                            std::string path) {
  const AnnDataEncoding encoding = co_await read_encoding(store, path);
  const auto* frame = std::get_if<adata_metadata::DataFrame>(&encoding);
  if (!frame) {
    fault("Expected a dataframe encoding at " + quoted(path) + ", got " +
          adata_metadata::debug_text(encoding));
  }
  const std::string index_path = path + "/" + frame->index;
  const AnnDataEncoding index = co_await read_encoding(store, index_path);
  std::string values_path;
  if (std::holds_alternative<adata_metadata::NullableStringArray>(index)) {
    values_path = index_path + "/values";
  } else if (std::holds_alternative<adata_metadata::StringArray>(index)) {
    values_path = index_path;
  } else {
    fault("Unsupported dataframe index encoding at " + quoted(index_path) + ": " +
          adata_metadata::debug_text(index));
  }
  co_return co_await read_string_array(std::move(store), std::move(values_path));
}

Task<Result<std::vector<float>>> read_dense_column_f32(SharedStorage store, std::string path,
                                                        uint64_t column) {
  const reader::Array array = co_await open_array(std::move(store), path);
  if (array.shape().empty()) fault("AnnData expression array " + quoted(path) + " has no dimensions");
  const uint64_t rows = checked_rows(array.shape(), path);
  // Saturates like the CSC offsets: column UINT64_MAX gives the empty range [column, column)
  // rather than wrapping to 0.
  const uint64_t column_end = column < UINT64_MAX ? column + 1 : column;
  // Every row by one column, so a successful read yields `rows` values.
  const reader::Region region{Range{0, rows}, Range{column, column_end}};
  const std::string name = v3_name(array);
  // float32 is returned as read; float64 is read and narrowed below; any other dtype faults.
  if (name == "float32") co_return co_await array.read<float>(region);
  if (name != "float64") {
    fault("Unsupported dtype " + quoted(name) + " for AnnData expression array " + quoted(path) +
          " (expected float32 or float64)");
  }
  auto values = co_await array.read<double>(region);
  if (!values) co_return std::move(values).error();
  co_return to_f32(Column(std::move(values).value()));
}

// ---- sparse columns ----------------------------------------------------------------------

Task<std::vector<uint64_t>> read_sparse_matrix_shape(SharedStorage store, std::string path) {
  // The shape comes from the encoding's attributes, not from the three arrays, which are checked
  // against it later.
  const AnnDataEncoding encoding = co_await read_encoding(std::move(store), path);
  if (const auto* csr = std::get_if<adata_metadata::CsrMatrix>(&encoding)) co_return csr->shape;
  if (const auto* csc = std::get_if<adata_metadata::CscMatrix>(&encoding)) co_return csc->shape;
  fault("Expected a csr_matrix or csc_matrix encoding at " + quoted(path) + ", got " +
        adata_metadata::debug_text(encoding));
}

// The element count of whichever integer type is stored.
std::size_t IntArray::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values_);
}

// Unsigned offsets are returned as stored; only signed types can fail the sign check, and an index
// past the values always faults.
uint64_t IntArray::offset_at(std::size_t i) const {
  return std::visit(
      [i](const auto& v) -> uint64_t {
        if (i >= v.size()) orvel_core::index_out_of_bounds(v.size(), i);
        const auto x = v[i];
        if constexpr (std::is_signed_v<std::decay_t<decltype(x)>>) {
          if (x < 0) fault("Sparse matrix offsets (indptr) must be non-negative");
        }
        return static_cast<uint64_t>(x);
      },
      values_);
}

// Opens the array at `path` and reads its integer elements [start, end).
Task<Result<IntArray>> read_int_array_range(SharedStorage store, std::string path, uint64_t start,
                                            uint64_t end) {
  const reader::Array array = co_await open_array(std::move(store), std::move(path));
  co_return co_await read_int_range(array, start, end);
}

// Forwards to the overload for the stored element type.
std::vector<std::size_t> find_column_entries(const IntArray& indices, uint64_t col) {
  return std::visit([col](const auto& v) { return find_column_entries(v, col); },
                    indices.storage());
}

// Forwards the positions and offsets to the overload for the offsets' element type.
std::vector<std::size_t> rows_of_entries(const std::vector<uint64_t>& positions,
                                         const IntArray& offsets) {
  return std::visit([&](const auto& v) { return rows_of_entries(positions, v); },
                    offsets.storage());
}

// One wanted column always fills slot 0; every other column number maps to -1, so only sub-blocks
// containing `col` have their values read.
template <typename T>
Task<Result<std::vector<T>>> read_csr_column_values(SharedStorage store, std::string path,
                                                    reader::Array data, uint64_t col,
                                                    uint64_t rows, uint64_t block) {
  std::vector<T> column = zero_column<T>(rows, path);
  // With no rows the walk, and even opening "indptr", is skipped.
  if (rows == 0) co_return column;
  const auto slot_of = [col](uint64_t c) -> int64_t { return c == col ? 0 : -1; };
  const std::function<void(const EntryBlock<T>&)> place = [&column,
                                                           &slot_of](const EntryBlock<T>& b) {
    place_entries(b, slot_of,
                  [&column](uint64_t row, std::size_t, T value) { column[row] = value; });
  };
  // The column is allocated before the walk starts, so nothing needs waiting for.
  const std::function<void()> ready = [] {};
  const CsrArrays arrays = co_await open_csr_arrays(store, path, std::move(data), rows, block);
  auto walked = co_await walk_csr_entries<T>(path, arrays, rows, block, slot_of, ready, place);
  if (!walked) co_return std::move(walked).error();
  co_return column;
}

// Explicit instantiations for the ten column element types, so code outside this file can call
// these versions without the template's definition.
#define ORVEL_ADATA_CSR_VALUES(T)                                                      \
  template Task<Result<std::vector<T>>> read_csr_column_values<T>(                     \
      SharedStorage, std::string, reader::Array, uint64_t, uint64_t, uint64_t);
ORVEL_ADATA_CSR_VALUES(uint8_t)
ORVEL_ADATA_CSR_VALUES(uint16_t)
ORVEL_ADATA_CSR_VALUES(uint32_t)
ORVEL_ADATA_CSR_VALUES(uint64_t)
ORVEL_ADATA_CSR_VALUES(int8_t)
ORVEL_ADATA_CSR_VALUES(int16_t)
ORVEL_ADATA_CSR_VALUES(int32_t)
ORVEL_ADATA_CSR_VALUES(int64_t)
ORVEL_ADATA_CSR_VALUES(float)
ORVEL_ADATA_CSR_VALUES(double)
#undef ORVEL_ADATA_CSR_VALUES

namespace {

// Zeroed columns made by whichever thread comes first: a job posted ahead, or the reader
// when it needs them before the job has started.
class ZeroedColumns {
 public:
  // `ready_` is taken from `done_` at construction, so waiting never misses a completion that
  // happens before the first wait.
  ZeroedColumns(std::size_t count, uint64_t rows, std::string path)
      : count_(count), rows_(rows), path_(std::move(path)), ready_(done_.get_future()) {}

  void make_unless_claimed() {
    // Whichever of the posted job and `wait()` gets here first makes the columns; the other
    // returns at once.
    if (claimed_.exchange(true)) return;
    try {
      columns.reserve(count_);
      for (std::size_t k = 0; k < count_; ++k) columns.push_back(zero_column<float>(rows_, path_));
      // A fault from `zero_column` is stored in the promise and rethrown to whoever waits.
      done_.set_value();
    } catch (...) {
      done_.set_exception(std::current_exception());
    }
  }
  // Makes the columns here unless another thread has started, then waits for them; the
  // failure to allocate them is rethrown.
  void wait() {
    // If the pool job claimed first, this blocks on `ready_` until it has finished or failed.
    make_unless_claimed();
    ready_.get();
  }

  // Written only by the claiming thread and read by the reader only after `ready_` completes.
  std::vector<std::vector<float>> columns;

 private:
  std::size_t count_;
  uint64_t rows_;
  std::string path_;
  // The only state the pool job and the reader race on.
  std::atomic<bool> claimed_{false};
  std::promise<void> done_;
  // A shared_future, so `get()` may be called on every `wait()`: once per wanted sub-block and
  // once at the end.
  std::shared_future<void> ready_;
};

template <typename T>
Task<Result<std::vector<std::vector<float>>>> read_csr_columns_as(
    SharedStorage store, std::string path, reader::Array data, std::vector<uint64_t> cols,
    uint64_t rows, uint64_t block) {
  // Empty requests and row-less matrices return one empty column per request without opening the
  // arrays.
  if (rows == 0 || cols.empty()) {
    std::vector<std::vector<float>> columns;
    for (std::size_t k = 0; k < cols.size(); ++k) columns.emplace_back();
    co_return columns;
  }
  // The zeroed columns are made on the blocking pool while the offsets, column numbers and
  // values are fetched: touching that much new memory takes as long as the fetches.
  auto zeroed = std::make_shared<ZeroedColumns>(cols.size(), rows, path);
  // Posting lets the allocation overlap the fetches started below.
  asio::post(orvel_core::runtime::blocking_pool(), [zeroed] { zeroed->make_unless_claimed(); });
  std::vector<std::vector<float>>& columns = zeroed->columns;
  const WantedColumns wanted(cols);
  const auto slot_of = [&wanted](uint64_t c) { return wanted.slot(c); };
  const std::function<void(const EntryBlock<T>&)> place = [&](const EntryBlock<T>& b) {
    place_entries(b, slot_of, [&columns](uint64_t row, std::size_t slot, T value) {
      // Values are narrowed to float as they are placed.
      columns[slot][row] = static_cast<float>(value);
    });
  };
  // Captured by reference to the shared_ptr, which this frame keeps alive for the whole walk.
  const std::function<void()> ready = [&zeroed] { zeroed->wait(); };
  const CsrArrays arrays = co_await open_csr_arrays(store, path, std::move(data), rows, block);
  auto walked = co_await walk_csr_entries<T>(path, arrays, rows, block, slot_of, ready, place);
  if (!walked) co_return std::move(walked).error();
  // Needed again: if no sub-block held a wanted entry, `ready` never ran, and this is where an
  // allocation failure surfaces.
  zeroed->wait();
  // Copies each filled slot into its repeats: cols [7, 3, 7] copy columns[0] into columns[2].
  for (const auto& [from, to] : wanted.repeats()) columns[to] = columns[from];
  co_return std::move(columns);
}

}  // namespace

Task<Result<std::vector<std::vector<float>>>> read_csr_columns_f32(SharedStorage store,
                                                                   std::string path,
                                                                   std::vector<uint64_t> cols,
                                                                   uint64_t block) {
  // The shape and the dtype of "data" are settled before the walk, so an unsupported type faults
  // before any column is allocated.
  const auto shape = co_await read_sparse_matrix_shape(store, path);
  const uint64_t rows = checked_rows(shape, path);
  std::string data_path = path + "/data";
  reader::Array data = co_await open_array(store, std::move(data_path));
  // Picks the element type from the "data" dtype, in the order fixed by `column_type_index`.
  switch (data_column_type(data)) {
#define ORVEL_ADATA_CSR_COLUMNS(I, T)                                                              \
  case I:                                                                                          \
    co_return co_await read_csr_columns_as<T>(store, path, std::move(data), std::move(cols), rows, \
                                              block);
    ORVEL_ADATA_CSR_COLUMNS(0, uint8_t)
    ORVEL_ADATA_CSR_COLUMNS(1, uint16_t)
    ORVEL_ADATA_CSR_COLUMNS(2, uint32_t)
    ORVEL_ADATA_CSR_COLUMNS(3, uint64_t)
    ORVEL_ADATA_CSR_COLUMNS(4, int8_t)
    ORVEL_ADATA_CSR_COLUMNS(5, int16_t)
    ORVEL_ADATA_CSR_COLUMNS(6, int32_t)
    ORVEL_ADATA_CSR_COLUMNS(7, int64_t)
    ORVEL_ADATA_CSR_COLUMNS(8, float)
#undef ORVEL_ADATA_CSR_COLUMNS
    default:
      co_return co_await read_csr_columns_as<double>(store, path, std::move(data), std::move(cols),
                                                     rows, block);
  }
}

// Keeps the column's stored element type, unlike the float readers.
Task<Result<NumericData>> read_csc_column_numeric(SharedStorage store, std::string path,
                                                  uint64_t col) {
  auto column = co_await read_csc_column(std::move(store), std::move(path), col);
  if (!column) co_return std::move(column).error();
  co_return to_numeric(std::move(column).value());
}

// Reads the column with a caller-chosen block size and keeps its stored element type.
Task<Result<NumericData>> read_csr_column_numeric(SharedStorage store, std::string path,
                                                  uint64_t col, uint64_t block) {
  auto column = co_await read_csr_column(std::move(store), std::move(path), col, block);
  if (!column) co_return std::move(column).error();
  co_return to_numeric(std::move(column).value());
}

// The default block size is `kCsrBlockSize`.
Task<Result<NumericData>> read_csr_column_numeric(SharedStorage store, std::string path,
                                                  uint64_t col) {
  co_return co_await read_csr_column_numeric(std::move(store), std::move(path), col,
                                             kCsrBlockSize);
}

// A dense column is returned directly; sparse columns are read in their stored type and then
// converted to float.
Task<Result<std::vector<float>>> read_matrix_column_f32(SharedStorage store, std::string path,
                                                         uint64_t column) {
  const AnnDataEncoding encoding = co_await read_encoding(store, path);
  Result<Column> read;
  // Each branch reads its own way; any other encoding faults.
  if (std::holds_alternative<adata_metadata::CscMatrix>(encoding)) {
    read = co_await read_csc_column(std::move(store), std::move(path), column);
  } else if (std::holds_alternative<adata_metadata::CsrMatrix>(encoding)) {
    read = co_await read_csr_column(std::move(store), std::move(path), column, kCsrBlockSize);
  } else if (std::holds_alternative<adata_metadata::Array>(encoding)) {
    co_return co_await read_dense_column_f32(std::move(store), std::move(path), column);
  } else {
    fault("Unsupported AnnData expression matrix encoding at " + quoted(path) + ": " +
          adata_metadata::debug_text(encoding));
  }
  if (!read) co_return std::move(read).error();
  co_return to_f32(std::move(read).value());
}

namespace {

// Dense columns that share a chunk column are read in one region, so that each chunk is fetched
// once: `slots` index the requested columns, `first` and `last` bound their column numbers.
struct DenseGroup {
  // The lowest requested column number in the group.
  uint64_t first = 0;
  // The highest requested column number; columns between the two are read too, even if none asks
  // for them.
  uint64_t last = 0;
  // Positions in `cols`, in request order.
  std::vector<std::size_t> slots;
};

template <typename T>
Task<Result<std::vector<T>>> read_dense_region(const reader::Array& array, uint64_t rows,
                                               uint64_t first, uint64_t last) {
  // last + 1 makes the end exclusive: first 3, last 5 read three columns of every row.
  const reader::Region region{Range{0, rows}, Range{first, last + 1}};
  co_return co_await array.read<T>(region);
}

// Places column `col` of a row-major region of columns [first, first + width) into `out`.
template <typename T>
std::vector<float> region_column(const std::vector<T>& values, uint64_t rows, uint64_t width,
                                 uint64_t offset) {
  // The region is row-major, so element (r, c) is at r * width + c: width 3 and offset 2 take
  // indexes 2, 5, 8 and so on.
  std::vector<float> out(static_cast<std::size_t>(rows));
  for (uint64_t r = 0; r < rows; ++r) {
    out[static_cast<std::size_t>(r)] = static_cast<float>(values[r * width + offset]);
  }
  return out;
}

// Reads one group's region of T values and gives each requested column its slice; false when a
// read failed otherwise than by a time-out (the failure is then kept in `out`).
template <typename T>
Task<bool> read_group_columns(const reader::Array& array, uint64_t rows, const DenseGroup& g,
                              const std::vector<uint64_t>& cols, MatrixColumns& out) {
  // A time-out returns true with the group's columns left empty, so the remaining groups are still
  // read.
  auto read = co_await read_dense_region<T>(array, rows, g.first, g.last);
  if (!read) {
    if (zarr_numeric_data::is_timed_out_store_error(read.error())) co_return true;
    // The failure is recorded against the group's first requested slot.
    out.failure = MatrixColumns::Failure{g.slots.front(), std::move(read).error()};
    co_return false;
  }
  const uint64_t width = g.last - g.first + 1;
  for (const std::size_t k : g.slots) {
    // `cols[k] - g.first` is the column's place inside the region, between 0 and width - 1.
    out.columns[k] = region_column(*read, rows, width, cols[k] - g.first);
  }
  co_return true;
}

Task<MatrixColumns> read_dense_columns_f32(SharedStorage store, std::string path,
                                           std::vector<uint64_t> cols) {
  MatrixColumns out;
  out.columns.resize(cols.size());
  const reader::Array array = co_await open_array(store, path);
  if (array.shape().empty())
    fault("AnnData expression array " + quoted(path) + " has no dimensions");
  const uint64_t rows = checked_rows(array.shape(), path);
  const std::string name = v3_name(array);
  if (name != "float32" && name != "float64") {
    fault("Unsupported dtype " + quoted(name) + " for AnnData expression array " + quoted(path) +
          " (expected float32 or float64)");
  }
  // float32 regions are read as float, float64 ones as double and narrowed per column.
  const bool single = name == "float32";
  // Groups in the order of their first requested column; a column outside a two-dimensional
  // matrix is read alone, failing as it would alone.
  std::vector<DenseGroup> groups;
  std::unordered_map<uint64_t, std::size_t> group_of_chunk;
  // By the stored chunk, or by the shard, whose index is read once per region.
  const auto& chunks = array.chunk_shape();
  // Grouping needs a two-dimensional array with two chunk extents; chunks[1] > 0 keeps the
  // division below from being by zero.
  const bool grouped = array.ndim() == 2 && chunks.size() == 2 && chunks[1] > 0;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    const uint64_t col = cols[k];
    // A column past shape[1] gets its own group and the single-column read, failing as it would
    // alone.
    if (!grouped || col >= array.shape()[1]) {
      groups.push_back(DenseGroup{col, col, {k}});
      continue;
    }
    // Keyed by chunk column: with chunk width 10, cols [3, 25, 7] fall in chunks 0, 2, 0, giving
    // the group {3..7, slots 0 and 2} and the group {25, slot 1}.
    const auto [it, added] = group_of_chunk.try_emplace(col / chunks[1], groups.size());
    if (added) {
      groups.push_back(DenseGroup{col, col, {k}});
    } else {
      DenseGroup& g = groups[it->second];
      g.first = std::min(g.first, col);
      g.last = std::max(g.last, col);
      g.slots.push_back(k);
    }
  }
  for (const DenseGroup& g : groups) {
    // Only ungrouped or out-of-range columns take the single-column path; a lone in-range column
    // of a grouped array is still read as a region.
    if (g.slots.size() == 1 && (!grouped || g.first >= array.shape()[1])) {
      auto read = co_await read_dense_column_f32(store, path, g.first);
      if (read) {
        out.columns[g.slots.front()] = std::move(read).value();
      } else if (!zarr_numeric_data::is_timed_out_store_error(read.error())) {
        out.failure = MatrixColumns::Failure{g.slots.front(), std::move(read).error()};
        co_return out;
      }
      continue;
    }
    bool read_on = false;
    if (single) {
      read_on = co_await read_group_columns<float>(array, rows, g, cols, out);
    } else {
      read_on = co_await read_group_columns<double>(array, rows, g, cols, out);
    }
    // false means a failure has already been stored in `out`.
    if (!read_on) co_return out;
  }
  co_return out;
}

// CSC columns whose entries share a chunk of "indices" or "data" are read in one range, so that
// each chunk is fetched once.
struct EntryGroup {
  // The first entry position of the merged range.
  uint64_t start = 0;
  // The exclusive end of the merged range, the largest end among its columns.
  uint64_t end = 0;
  // Positions in `cols` whose entries lie in [start, end).
  std::vector<std::size_t> slots;
};

// The stored chunk's length, or the shard's, whose index is read once per range.
uint64_t entry_chunk_length(const reader::Array& entries) {
  // Other chunk shapes count as length 1, with which the merge test below reduces to overlapping
  // ranges.
  const auto& chunks = entries.chunk_shape();
  return chunks.size() == 1 && chunks[0] > 0 ? chunks[0] : 1;
}

template <typename T>
Task<std::optional<reader::Error>> read_csc_group(const reader::Array& indices,
                                                  const reader::Array& data,
                                                  const EntryGroup& group,
                                                  const std::vector<uint64_t>& starts,
                                                  const std::vector<uint64_t>& ends, uint64_t rows,
                                                  const std::string& path, MatrixColumns& out) {
  // One read of row numbers and one of values covers every column in the group.
  auto row_numbers = co_await read_int_range(indices, group.start, group.end);
  if (!row_numbers) co_return std::move(row_numbers).error();
  reader::Region region{Range{group.start, group.end}};
  auto values = co_await data.read<T>(std::move(region));
  if (!values) co_return std::move(values).error();
  for (const std::size_t k : group.slots) {
    std::vector<T> column = zero_column<T>(rows, path);
    // Each column's slice is relative to the group: group [100, 160) and column entries [120, 135)
    // take elements 20 to 34.
    const auto first = static_cast<std::ptrdiff_t>(starts[k] - group.start);
    const auto last = static_cast<std::ptrdiff_t>(ends[k] - group.start);
    const std::vector<T> own(values->begin() + first, values->begin() + last);
    std::visit(
        [&](const auto& all) {
          using I = typename std::decay_t<decltype(all)>::value_type;
          // The row numbers keep the element type of "indices".
          const std::vector<I> rows_of_column(all.begin() + first, all.begin() + last);
          scatter_column(rows_of_column, own, column, path);
        },
        row_numbers->storage());
    // Each column is made in the data's type and then converted to float.
    out.columns[k] = to_f32(Column(std::move(column)));
  }
  co_return std::nullopt;
}

Task<MatrixColumns> read_csc_columns_f32(SharedStorage store, std::string path,
                                         std::vector<uint64_t> cols) {
  MatrixColumns out;
  out.columns.resize(cols.size());
  const auto shape = co_await read_sparse_matrix_shape(store, path);
  const uint64_t rows = checked_rows(shape, path);
  std::string indptr_path = path + "/indptr";
  const reader::Array indptr = co_await open_array(store, std::move(indptr_path));
  // The offsets of every column at once, from the first requested to the last; a column past
  // the offsets fails alone, in its place.
  uint64_t lowest = UINT64_MAX, highest = 0;
  for (const uint64_t col : cols) {
    // A column below length - 1 has both its offsets, col and col + 1, in "indptr": 5 offsets
    // cover columns 0 to 3, and an empty "indptr" covers none.
    if (col < length_of(indptr) - std::min<uint64_t>(length_of(indptr), 1)) {
      lowest = std::min(lowest, col);
      highest = std::max(highest, col);
    }
  }
  std::optional<IntArray> offsets;
  if (lowest != UINT64_MAX) {
    // One read spans every needed offset: cols [2, 6] read indptr[2..8), and column 6 uses
    // elements 4 and 5.
    auto read = co_await read_int_range(indptr, lowest, highest + 2);
    if (!read) {
      if (!zarr_numeric_data::is_timed_out_store_error(read.error())) {
        // The failure is reported against slot 0, whichever column needed the offsets.
        out.failure = MatrixColumns::Failure{0, std::move(read).error()};
      }
      co_return out;
    }
    offsets.emplace(std::move(read).value());
  }
  std::vector<uint64_t> starts(cols.size(), 0), ends(cols.size(), 0);
  std::vector<std::size_t> with_entries;
  bool any_empty = false;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    // Columns outside "indptr", or every column when the offsets were not read, take the
    // single-column read, failing as it would alone.
    if (!offsets || cols[k] < lowest || cols[k] > highest) {
      auto read = co_await read_csc_column(store, path, cols[k]);
      if (read) {
        out.columns[k] = to_f32(std::move(read).value());
      } else if (!zarr_numeric_data::is_timed_out_store_error(read.error())) {
        out.failure = MatrixColumns::Failure{k, std::move(read).error()};
        co_return out;
      }
      continue;
    }
    // Offsets are indexed relative to `lowest`, the first one read.
    starts[k] = offsets->offset_at(static_cast<std::size_t>(cols[k] - lowest));
    ends[k] = offsets->offset_at(static_cast<std::size_t>(cols[k] - lowest + 1));
    if (ends[k] < starts[k]) decreasing_offsets();
    if (starts[k] != ends[k]) {
      with_entries.push_back(k);
    } else {
      any_empty = true;
    }
  }
  // Every column was read one at a time, so there is nothing left to group.
  if (with_entries.empty() && !any_empty) co_return out;
  std::optional<reader::Array> indices;
  if (!with_entries.empty()) {
    std::string indices_path = path + "/indices";
    indices.emplace(co_await open_array(store, std::move(indices_path)));
    // Each column's end is checked against "indices" before any read.
    for (const std::size_t k : with_entries) check_entries_exist(ends[k], *indices, path);
  }
  std::string data_path = path + "/data";
  const reader::Array data = co_await open_array(store, std::move(data_path));
  // "data" is opened even when every in-range column is empty, so an unsupported dtype faults as a
  // single-column read would.
  const std::size_t type = data_column_type(data);
  if (indices) {
    for (const std::size_t k : with_entries) check_entries_exist(ends[k], data, path);
  }
  // Columns without entries are zeros of the data's type.
  for (std::size_t k = 0; k < cols.size(); ++k) {
    // Empty in-range columns become `rows` float zeros without a read.
    if (offsets && cols[k] >= lowest && cols[k] <= highest && starts[k] == ends[k]) {
      out.columns[k] = std::vector<float>(static_cast<std::size_t>(rows), 0.0f);
    }
  }
  // Without "indices" every remaining column is empty and has been filled above.
  if (!indices) co_return out;
  // Entry ranges in store order, merged while they share a chunk of either array.
  std::sort(with_entries.begin(), with_entries.end(),
            [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
  const uint64_t index_chunk = entry_chunk_length(*indices);
  const uint64_t data_chunk = entry_chunk_length(data);
  std::vector<EntryGroup> groups;
  for (const std::size_t k : with_entries) {
    if (!groups.empty()) {
      EntryGroup& g = groups.back();
      // A column joins the last group when its first chunk is at or before that group's last chunk
      // in either array: index chunk 1000, group end 1500 and next start 1800 both fall in chunk
      // 1, so the group grows.
      const bool shares = starts[k] / index_chunk <= (g.end - 1) / index_chunk ||
                          starts[k] / data_chunk <= (g.end - 1) / data_chunk;
      if (shares) {
        g.end = std::max(g.end, ends[k]);
        g.slots.push_back(k);
        continue;
      }
    }
    groups.push_back(EntryGroup{starts[k], ends[k], {k}});
  }
  // Read in the order of each group's first requested column, so that a failure names the
  // column a read per column in request order would have.
  for (EntryGroup& g : groups) std::sort(g.slots.begin(), g.slots.end());
  // Groups are ordered by their lowest slot, which the sort above has placed first.
  std::sort(groups.begin(), groups.end(),
            [](const EntryGroup& a, const EntryGroup& b) { return a.slots[0] < b.slots[0]; });
  for (const EntryGroup& g : groups) {
    std::optional<reader::Error> error;
    // Picks the element type of "data", in the order fixed by `column_type_index`.
    switch (type) {
#define ORVEL_ADATA_CSC_GROUP(I, T)                                                       \
  case I:                                                                                 \
    error = co_await read_csc_group<T>(*indices, data, g, starts, ends, rows, path, out); \
    break;
      ORVEL_ADATA_CSC_GROUP(0, uint8_t)
      ORVEL_ADATA_CSC_GROUP(1, uint16_t)
      ORVEL_ADATA_CSC_GROUP(2, uint32_t)
      ORVEL_ADATA_CSC_GROUP(3, uint64_t)
      ORVEL_ADATA_CSC_GROUP(4, int8_t)
      ORVEL_ADATA_CSC_GROUP(5, int16_t)
      ORVEL_ADATA_CSC_GROUP(6, int32_t)
      ORVEL_ADATA_CSC_GROUP(7, int64_t)
      ORVEL_ADATA_CSC_GROUP(8, float)
#undef ORVEL_ADATA_CSC_GROUP
      default:
        error = co_await read_csc_group<double>(*indices, data, g, starts, ends, rows, path, out);
    }
    // A time-out leaves the group's columns empty and moves on to the next group.
    if (error && !zarr_numeric_data::is_timed_out_store_error(*error)) {
      out.failure = MatrixColumns::Failure{g.slots.front(), std::move(*error)};
      co_return out;
    }
  }
  co_return out;
}

// One column at a time, in order.
Task<MatrixColumns> read_columns_one_by_one(SharedStorage store, std::string path,
                                            std::vector<uint64_t> cols) {
  // Reached only for encodings that `read_matrix_column_f32` also rejects, so with any column
  // requested the first read ends the request by that fault; with none, an empty result is
  // returned.
  MatrixColumns out;
  out.columns.resize(cols.size());
  for (std::size_t k = 0; k < cols.size(); ++k) {
    // Each column goes through the full single-column read, which reads the encoding again.
    auto read = co_await read_matrix_column_f32(store, path, cols[k]);
    if (read) {
      out.columns[k] = std::move(read).value();
    } else if (!zarr_numeric_data::is_timed_out_store_error(read.error())) {
      out.failure = MatrixColumns::Failure{k, std::move(read).error()};
      co_return out;
    }
  }
  co_return out;
}

// Opens one array for its metadata alone: whatever the outcome, the store keeps the answers.
Task<void> open_for_metadata(SharedStorage store, std::string path) {
  SharedStorage own_store = std::move(store);
  std::string own_path = std::move(path);
  try {
    (void)co_await reader::Array::open(std::move(own_store), std::move(own_path));
  } catch (const asio::system_error&) {
    // Every other failure is dropped: the reader opens the array again later and meets it there.
    throw;  // a cancellation ends the join around it
  } catch (...) {
  }
}

// Fetches the metadata of a sparse matrix's three arrays at once through a store that keeps
// metadata answers: the readers then open them one after another from what was kept, so each
// document is still fetched once and failures surface in the same order.
Task<void> fetch_sparse_metadata(const SharedStorage& store, const std::string& path) {
  // The three opens run concurrently through `join_all`, each one ignoring its own failure.
  std::vector<Task<void>> opens;
  for (const char* name : {"/data", "/indptr", "/indices"}) {
    opens.push_back(open_for_metadata(store, path + name));
  }
  co_await orvel_core::runtime::join_all(std::move(opens));
}

}  // namespace

// Reads the encoding and, for a sparse matrix, its three arrays' metadata; any failure except a
// cancellation is dropped.
Task<void> fetch_matrix_metadata(SharedStorage store, std::string path) {
  SharedStorage own_store = std::move(store);
  const std::string own_path = std::move(path);
  AnnDataEncoding encoding;
  try {
    encoding = co_await read_encoding(own_store, own_path);
  } catch (const asio::system_error&) {
    throw;  // a cancellation ends the caller's join
  } catch (...) {
    co_return;  // the reader meets the same failure from the kept answers
  }
  if (std::holds_alternative<adata_metadata::CsrMatrix>(encoding) ||
      std::holds_alternative<adata_metadata::CscMatrix>(encoding)) {
    co_await fetch_sparse_metadata(own_store, own_path);
  }
}

Task<MatrixColumns> read_matrix_columns_f32(SharedStorage given, std::string path,
                                            std::vector<uint64_t> cols) {
  // The sparse arrays' metadata is fetched together and then opened from what was kept.
  SharedStorage store = metadata_keeping_storage::keep_metadata(std::move(given));
  const AnnDataEncoding encoding = co_await read_encoding(store, path);
  if (std::holds_alternative<adata_metadata::CsrMatrix>(encoding) ||
      std::holds_alternative<adata_metadata::CscMatrix>(encoding)) {
    // After this, each array is opened from the metadata answers that were kept.
    co_await fetch_sparse_metadata(store, path);
  }
  if (std::holds_alternative<adata_metadata::CsrMatrix>(encoding)) {
    MatrixColumns out;
    out.columns.resize(cols.size());
    // The CSR reader returns every column or a single error, so a failure is recorded against slot
    // 0.
    auto read = co_await read_csr_columns_f32(std::move(store), std::move(path), std::move(cols));
    if (read) {
      // On success the result has one column per request.
      for (std::size_t k = 0; k < read->size(); ++k) out.columns[k] = std::move((*read)[k]);
    } else if (!zarr_numeric_data::is_timed_out_store_error(read.error())) {
      out.failure = MatrixColumns::Failure{0, std::move(read).error()};
    }
    co_return out;
  }
  if (std::holds_alternative<adata_metadata::Array>(encoding)) {
    co_return co_await read_dense_columns_f32(std::move(store), std::move(path), std::move(cols));
  }
  if (std::holds_alternative<adata_metadata::CscMatrix>(encoding)) {
    co_return co_await read_csc_columns_f32(std::move(store), std::move(path), std::move(cols));
  }
  // Unsupported encodings end the request as they did.
  co_return co_await read_columns_one_by_one(std::move(store), std::move(path), std::move(cols));
}

}  // namespace orvel_zarr::adata_io
