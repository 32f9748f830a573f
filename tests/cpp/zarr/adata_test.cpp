// AnnData readers: encoding attributes, element and matrix-column reading, and the dot-plot
// inputs, over stores written by anndata (make_adata_fixtures.py) and hand-made memory stores.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <mutex>

#include "adata_io.hpp"
#include "adata_metadata.hpp"
#include "dotplot_data.hpp"
#include "fault.hpp"
#include "metadata_keeping_storage.hpp"
#include "test_helpers.hpp"

namespace orvel_zarr {
namespace {

using orvel_core::json::Value;
using orvel_core::runtime::block_on;
using orvel_test::MemoryStorage;
using orvel_test::Task;

std::filesystem::path adata_dir() {
  // The data root comes from ORVEL_TEST_DATA when set, otherwise from a relative "data" directory;
  // the stores live in its "adata" subdirectory.
  const char* data = std::getenv("ORVEL_TEST_DATA");
  return std::filesystem::path(data ? data : "data") / "adata";
}

const Value& manifest() {
  // The function-local static parses the manifest on first use only and shares it with every later
  // test; its initialisation is thread-safe in C++.
  static const Value m = Value::parse([] {
    const auto bytes = orvel_test::read_file(adata_dir() / "manifest.json");
    return std::string(bytes.begin(), bytes.end());
  }());
  return m;
}

std::shared_ptr<MemoryStorage> adata_store(const std::string& name) {
  // Each store is a directory named after its manifest entry with ".zarr" added, loaded whole into
  // memory.
  return orvel_test::load_directory(adata_dir() / (name + ".zarr"));
}

// The request fault's message of running `task`, or "(no fault)".
template <typename T>
std::string fault_of(Task<T> task) {
  // The task's value is discarded and only RequestFault is caught, so any other exception still
  // fails the test.
  try {
    (void)block_on(std::move(task));
  } catch (const orvel_core::RequestFault& e) {
    return e.what();
  }
  return "(no fault)";
}

std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.array_size(); ++i) out.push_back(list.at(i).as_string());
  return out;
}

std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  // Comparing bit patterns instead of floats makes 0 and -0 differ and lets NaNs match when their
  // bits match, which EXPECT_EQ on floats would not allow.
  for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

// The manifest stores each expected float as its 32-bit pattern written as an integer, which is
// cast back here for comparison with bits().
std::vector<uint32_t> expected_bits(const Value& column) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < column.array_size(); ++i) {
    out.push_back(static_cast<uint32_t>(column.at(i).as_int()));
  }
  return out;
}

// Records every key the store is asked for (whole and range reads alike).
class CountingStorage : public orvel_core::zarr::AsyncReadableStorage {
 public:
  // Every read is forwarded unchanged to the wrapped store after its key is recorded, so tests can
  // see which keys a reader asked for without changing the results.
  explicit CountingStorage(std::shared_ptr<MemoryStorage> inner) : inner_(std::move(inner)) {}
  Task<orvel_core::zarr::ReadResult> get(std::string key) override {
    // The key is recorded before the read, so a failing read still counts.
    note(key);
    co_return co_await inner_->get(std::move(key));
  }
  Task<orvel_core::zarr::ReadResult> get_range_from_offset(std::string key, uint64_t offset,
                                                          uint64_t length) override {
    note(key);
    co_return co_await inner_->get_range_from_offset(std::move(key), offset, length);
  }
  Task<orvel_core::zarr::ReadResult> get_range_from_end(std::string key,
                                                       uint64_t length) override {
    note(key);
    co_return co_await inner_->get_range_from_end(std::move(key), length);
  }
  // A copy is returned under the lock, since reads may record keys from other threads while a test
  // inspects them.
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  // Keys read under `prefix` that are not metadata.
  std::vector<std::string> chunk_keys(const std::string& prefix) {
    // Repeated reads of one key appear more than once, so the count is of reads, not of distinct
    // keys.
    std::vector<std::string> out;
    for (const auto& k : keys()) {
      // rfind at position 0 is a prefix test.
      if (k.rfind(prefix, 0) != 0) continue;
      // Version 3 metadata (zarr.json) and version 2 metadata (.zarray, .zattrs, .zgroup) are
      // skipped, leaving only chunk reads.
      if (k.ends_with("zarr.json") || k.ends_with(".zarray") || k.ends_with(".zattrs") ||
          k.ends_with(".zgroup")) {
        continue;
      }
      out.push_back(k);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    keys_.clear();
  }

 private:
  void note(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.push_back(key);
  }
  std::shared_ptr<MemoryStorage> inner_;
  std::mutex mutex_;
  std::vector<std::string> keys_;
};

// ---- encoding attributes -------------------------------------------------------------------

std::string decoded(const char* attributes) {
  // A successful decode is shown as its debug text and a failure as "error: " followed by the
  // decoder's message, so both can be compared as strings.
  const auto result = adata_metadata::decode(Value::parse(attributes));
  return result ? adata_metadata::debug_text(result.value()) : "error: " + result.error();
}

TEST(AnnDataEncoding, DecodesInStoredOrderWithEveryMessage) {
  // Every accepted tag in the order the unknown-variant message lists it; tags are matched
  // exactly, so case and hyphen-versus-underscore differences are rejected.
  const std::string all_tags =
      "`anndata`, `raw`, `dict`, `nullable-integer`, `nullable-boolean`, "
      "`nullable-string-array`, `awkward-array`, `csr_matrix`, `csc_matrix`, `array`, "
      "`string-array`, `string`, `numeric-scalar`, `rec-array`, `categorical`, `dataframe`";
  // Each kind fixes its version: csr_matrix must be "0.1.0" and dataframe "0.2.0". The order of
  // keys does not matter when all are valid; a categorical lacking both its version and `ordered`
  // reports `ordered`.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"encoding-type":"anndata","encoding-version":"0.1.0"})",
       "AnnData { encoding_version: V0_1_0 }"},
      {R"({"shape":[3,4],"encoding-type":"csr_matrix","encoding-version":"0.1.0"})",
       "CsrMatrix { shape: [3, 4], encoding_version: V0_1_0 }"},
      {R"({"encoding-type":"csc_matrix","encoding-version":"0.1.0","shape":[]})",
       "CscMatrix { shape: [], encoding_version: V0_1_0 }"},
      {R"({"encoding-type":"dataframe","encoding-version":"0.2.0","_index":"_index","column-order":[]})",
       "DataFrame { column_order: [], index: \"_index\", encoding_version: V0_2_0 }"},
      {R"({"encoding-type":"dataframe","encoding-version":"0.2.0","_index":"a\"b\n","column-order":["x"]})",
       "DataFrame { column_order: [\"x\"], index: \"a\\\"b\\n\", encoding_version: V0_2_0 }"},
      {R"({"encoding-type":"nullable-string-array","encoding-version":"0.1.0","na-value":null})",
       "NullableStringArray { na_value: None, encoding_version: V0_1_0 }"},
      {R"({"encoding-type":"nullable-string-array","encoding-version":"0.1.0","na-value":"NA"})",
       "NullableStringArray { na_value: Some(\"NA\"), encoding_version: V0_1_0 }"},
      {R"({"encoding-type":"awkward-array","encoding-version":"0.1.0","form":"f","length":7})",
       "AwkwardArray { form: \"f\", length: 7, encoding_version: V0_1_0 }"},
      {R"({"encoding-type":"categorical","encoding-version":"0.2.0","ordered":false})",
       "Categorical { ordered: false, encoding_version: V0_2_0 }"},
      // Keys the kind does not name are ignored whatever their values.
      {R"({"encoding-type":"array","shape":"text","encoding-version":"0.2.0"})",
       "Array { encoding_version: V0_2_0 }"},
      {R"({"encoding-version":"0.1.0"})", "error: missing field `encoding-type`"},
      {R"({"encoding-type":"Csr_matrix","encoding-version":"0.1.0"})",
       "error: unknown variant `Csr_matrix`, expected one of " + all_tags},
      {R"({"encoding-type":"csr-matrix"})",
       "error: unknown variant `csr-matrix`, expected one of " + all_tags},
      {R"({"encoding-type":5})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"encoding-type":"csr_matrix","encoding-version":"0.2.0","shape":[1]})",
       "error: expected literal \"0.1.0\", got \"0.2.0\""},
      {R"({"encoding-type":"dataframe","encoding-version":"0.1.0"})",
       "error: expected literal \"0.2.0\", got \"0.1.0\""},
      {R"({"encoding-type":"categorical"})", "error: missing field `ordered`"},
      {R"({"encoding-type":"categorical","ordered":1,"encoding-version":"0.2.0"})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[]})",
       "error: missing field `_index`"},
      {R"({"encoding-type":"csr_matrix","encoding-version":"0.1.0","shape":[-1]})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"encoding-type":"csr_matrix","shape":[2],"encoding-version":"0.1.0"})",
       "CsrMatrix { shape: [2], encoding_version: V0_1_0 }"},
      {R"({"encoding-type":"csr_matrix","shape":[2]})", "error: missing field `encoding-version`"},
      // The bad entry stored first decides; a bad tag is met before the fields set aside.
      {R"({"shape":[-1],"encoding-version":"0.2.0","encoding-type":"csr_matrix"})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"shape":[-1],"encoding-type":"nope"})",
       "error: unknown variant `nope`, expected one of " + all_tags},
  };
  // Each case's attributes are streamed with its failure so a mismatch names the input.
  for (const auto& [attributes, expected] : cases) {
    EXPECT_EQ(decoded(attributes), expected) << attributes;
  }
}

// ---- elements and matrix columns over anndata's stores -------------------------------------

TEST(AnnDataColumns, EveryColumnEqualsNumpyBitForBit) {
  // Every store in the manifest, every matrix path in it and every column is read one column at a
  // time and compared bit for bit with the stored values.
  for (const auto& [store_name, entry] : manifest().as_object()) {
    auto store = adata_store(store_name);
    for (const auto& [path, columns] : entry.find("matrices")->as_object()) {
      for (std::size_t j = 0; j < columns.array_size(); ++j) {
        auto read = block_on(adata_io::read_matrix_column_f32(store, path, j));
        ASSERT_TRUE(read.ok()) << store_name << path << read.error().debug_text();
        EXPECT_EQ(bits(*read), expected_bits(columns.at(j))) << store_name << path << " " << j;
      }
    }
  }
}

TEST(AnnDataColumns, SeveralColumnsReadTogetherEqualNumpyBitForBit) {
  for (const auto& [store_name, entry] : manifest().as_object()) {
    // The counting wrapper lets the test check below how often each metadata document was fetched.
    auto store = std::make_shared<CountingStorage>(adata_store(store_name));
    for (const auto& [path, columns] : entry.find("matrices")->as_object()) {
      // Keys are cleared for each matrix so the metadata count covers only that matrix's reads.
      store->clear();
      // Every column, backwards, and the first again: order and repeats are kept.
      std::vector<uint64_t> cols;
      // With n columns this gives n-1 down to 0 and then 0 again, so results must follow request
      // order and a repeated column gets its own entry.
      for (std::size_t j = columns.array_size(); j-- > 0;) cols.push_back(j);
      cols.push_back(0);
      const auto read = block_on(adata_io::read_matrix_columns_f32(store, path, cols));
      ASSERT_FALSE(read.failure) << store_name << path << read.failure->error.debug_text();
      ASSERT_EQ(read.columns.size(), cols.size());
      for (std::size_t k = 0; k < cols.size(); ++k) {
        // Each requested position must hold a column; an absent entry would mean the batch read
        // skipped it.
        ASSERT_TRUE(read.columns[k]) << store_name << path << " " << cols[k];
        EXPECT_EQ(bits(*read.columns[k]), expected_bits(columns.at(cols[k])))
            << store_name << path << " " << cols[k];
      }
      // Each metadata document once, though the sparse arrays' metadata is fetched together
      // first and opened again from what was kept.
      std::map<std::string, int> reads;
      // Only metadata keys are counted; chunk reads may repeat, but each metadata document must be
      // fetched once.
      for (const auto& key : store->keys()) {
        if (metadata_keeping_storage::is_metadata_key(key)) ++reads[key];
      }
      EXPECT_FALSE(reads.empty());
      for (const auto& [key, n] : reads) EXPECT_EQ(n, 1) << store_name << path << " " << key;
    }
  }
}

TEST(AnnDataColumns, SmallCsrBlocksOverEmptyRowsGiveTheSameColumns) {
  // The v2 and v3_sharded stores both hold /layers/chunked_csr, read here with blocks of 3 rows,
  // which includes blocks made only of empty rows.
  for (const char* name : {"v2", "v3_sharded"}) {
    auto store = adata_store(name);
    const Value& columns = *manifest().find(name)->find("matrices")->find("/layers/chunked_csr");
    for (std::size_t j = 0; j < columns.array_size(); ++j) {
      // The last argument is the number of rows handled per block; the result must not depend on
      // it.
      auto read = block_on(adata_io::read_csr_column_numeric(store, "/layers/chunked_csr", j, 3));
      ASSERT_TRUE(read.ok()) << read.error().debug_text();
      EXPECT_EQ(bits(*read->as_f32()), expected_bits(columns.at(j))) << name << " " << j;
    }
  }
}

TEST(AnnDataColumns, SeveralCsrColumnsInOnePassEqualTheirSingleReads) {
  auto store = adata_store("v3");
  // Columns out of order, one repeated and one (300) that the index type cannot hold, so the batch
  // read must keep order, repeats and an all-zero column.
  const std::vector<uint64_t> cols{5, 0, 300, 5, 2};
  // Blocks of 3 rows and the default block size must both match the single-column reads.
  for (uint64_t block : {uint64_t{3}, adata_io::kCsrBlockSize}) {
    auto all = block_on(adata_io::read_csr_columns_f32(store, "/layers/chunked_csr", cols, block));
    ASSERT_TRUE(all.ok()) << all.error().debug_text();
    ASSERT_EQ(all->size(), cols.size());
    for (std::size_t k = 0; k < cols.size(); ++k) {
      auto one = block_on(adata_io::read_csr_column_numeric(store, "/layers/chunked_csr", cols[k]));
      ASSERT_TRUE(one.ok());
      EXPECT_EQ(bits((*all)[k]), bits(*one->as_f32())) << cols[k] << " " << block;
    }
  }
}

TEST(AnnDataColumns, ColumnTypeFollowsTheDataArray) {
  auto store = adata_store("v3");
  // An int32 data array gives an Int32 column instead of being converted to float.
  auto ints = block_on(adata_io::read_csr_column_numeric(store, "/layers/csr_int", 0));
  ASSERT_TRUE(ints.ok());
  EXPECT_EQ(ints->dtype(), orvel_core::numeric_data::DType::Int32);
  auto doubles = block_on(adata_io::read_csc_column_numeric(store, "/layers/chunked_csc", 1));
  ASSERT_TRUE(doubles.ok());
  // The chunked CSC layer's data array yields a Float32 column.
  EXPECT_EQ(doubles->dtype(), orvel_core::numeric_data::DType::Float32);
}

TEST(AnnDataColumns, ReadsOnlyWhatTheColumnNeeds) {
  // CSC: two offsets, then only the chunk holding the column's entries (1 of 4 for column 0).
  auto counting = std::make_shared<CountingStorage>(adata_store("v3"));
  auto csc = block_on(adata_io::read_csc_column_numeric(counting, "/layers/chunked_csc", 0));
  ASSERT_TRUE(csc.ok());
  // One chunk of each array under the prefix: the indptr chunk with the column's two offsets, then
  // the single indices and data chunks holding its entries.
  EXPECT_EQ(counting->chunk_keys("layers/chunked_csc/indptr/").size(), 1u);
  EXPECT_EQ(counting->chunk_keys("layers/chunked_csc/indices/").size(), 1u);
  EXPECT_EQ(counting->chunk_keys("layers/chunked_csc/data/").size(), 1u);

  // An empty CSC column reads neither indices nor data, yet checks the data type.
  counting->clear();
  auto empty = block_on(adata_io::read_csc_column_numeric(counting, "/layers/chunked_csc", 2));
  ASSERT_TRUE(empty.ok());
  // An empty column still has one value per row, 10 here, all zero, built without reading indices
  // or data.
  EXPECT_EQ(empty->len(), 10u);
  EXPECT_TRUE(counting->chunk_keys("layers/chunked_csc/indices/").empty());
  EXPECT_TRUE(counting->chunk_keys("layers/chunked_csc/data/").empty());

  // A column that uint8 column numbers cannot hold reads no data at all.
  counting->clear();
  // No uint8 index can equal 300, so the column cannot hold entries: the indices are still scanned
  // but no data chunk is fetched, and the result is 10 zeros.
  auto beyond = block_on(adata_io::read_csr_column_numeric(counting, "/layers/chunked_csr", 300));
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(*beyond->as_f32(), std::vector<float>(10, 0.0f));
  EXPECT_FALSE(counting->chunk_keys("layers/chunked_csr/indices/").empty());
  EXPECT_TRUE(counting->chunk_keys("layers/chunked_csr/data/").empty());

  // CSR: values only for the sub-blocks holding the column (column 2 holds nothing).
  counting->clear();
  // With blocks of 2 rows, data chunks are read only for blocks whose indices name the column;
  // column 2 appears in none, so no data is read.
  auto none = block_on(adata_io::read_csr_column_numeric(counting, "/layers/chunked_csr", 2, 2));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(counting->chunk_keys("layers/chunked_csr/data/").empty());
}

TEST(AnnDataElements, FailuresEndTheRequestWithTheirMessages) {
  auto store = adata_store("v3");
  // A missing element fails while opening and the message starts with the path; the rest depends
  // on the storage's error.
  EXPECT_EQ(fault_of(adata_io::read_encoding(store, "/nothing")).rfind(
                "Failed to open AnnData element at \"/nothing\": ", 0),
            0u);
  // Asking for a dataframe index at a CSR matrix names the encoding that was found.
  EXPECT_EQ(fault_of(adata_io::read_dataframe_index(store, "/X")),
            "Expected a dataframe encoding at \"/X\", got CsrMatrix { shape: [10, 6], "
            "encoding_version: V0_1_0 }");
  // A dataframe is not an expression matrix, and the message carries its full decoded encoding.
  EXPECT_EQ(fault_of(adata_io::read_matrix_column_f32(store, "/var", 0)),
            "Unsupported AnnData expression matrix encoding at \"/var\": DataFrame { "
            "column_order: [\"gene_symbols\", \"index\", \"kind\"], index: \"gene_ids\", "
            "encoding_version: V0_2_0 }");
  // Dense arrays are not accepted where a sparse shape is needed.
  EXPECT_EQ(fault_of(adata_io::read_sparse_matrix_shape(store, "/layers/dense32")),
            "Expected a csr_matrix or csc_matrix encoding at \"/layers/dense32\", got Array { "
            "encoding_version: V0_2_0 }");
  // A dense column beyond the last and a string array of numbers are read errors.
  EXPECT_FALSE(block_on(adata_io::read_dense_column_f32(store, "/layers/dense32", 6)).ok());
  // Reading integer codes as a string array comes back as a failed result instead of a fault.
  EXPECT_FALSE(block_on(adata_io::read_string_array(store, "/obs/cell_type/codes")).ok());
}

// ---- hand-made sparse matrices ---------------------------------------------------------------

const std::string kBytes = R"([{"name":"bytes","configuration":{"endian":"little"}}])";

void put_array(MemoryStorage& store, const std::string& path, const std::string& dtype,
               std::vector<uint8_t> bytes, std::size_t element_size) {
  // The element count is the byte count divided by the element size; 5 int32 values give 20 bytes
  // and n = 5.
  const std::size_t n = bytes.size() / element_size;
  // A chunk shape of 0 is not usable, so an empty array is given a chunk shape of 1 while its
  // shape stays 0.
  const std::string len = std::to_string(n == 0 ? 1 : n);
  // One-dimensional version 3 array metadata with a single regular chunk covering the whole array,
  // default chunk keys, fill value 0 and little-endian bytes.
  store.set_text(path + "/zarr.json",
                 R"({"zarr_format":3,"node_type":"array","shape":[)" + std::to_string(n) +
                     R"(],"data_type":")" + dtype +
                     R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":[)" + len +
                     R"(]}},"chunk_key_encoding":{"name":"default"},"fill_value":0,"codecs":)" +
                     kBytes + "}");
  // The whole array is stored as its single chunk "c/0"; an empty array gets no chunk object at
  // all.
  if (n) store.set(path + "/c/0", std::move(bytes));
}

template <typename T>
void put(MemoryStorage& store, const std::string& path, const std::string& dtype,
         const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // The copy is skipped for an empty vector, whose data() may be null.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  put_array(store, path, dtype, std::move(bytes), sizeof(T));
}

// A sparse matrix node at "/m" with the given shape text, offsets, indices and float data.
std::shared_ptr<MemoryStorage> sparse(const std::string& kind, const std::string& shape,
                                      const std::vector<int32_t>& indptr,
                                      const std::vector<int32_t>& indices,
                                      const std::vector<float>& data) {
  auto store = std::make_shared<MemoryStorage>();
  // The shape is pasted into the group's attributes as raw JSON text, so tests can give an empty
  // or out-of-range shape.
  store->set_text("m/zarr.json",
                  R"({"zarr_format":3,"node_type":"group","attributes":{"encoding-type":")" +
                      kind + R"(","encoding-version":"0.1.0","shape":)" + shape + "}}");
  // Index arrays are int32 and values float32 for every matrix built here; tests overwrite an
  // array afterwards to try other types.
  put(*store, "m/indptr", "int32", indptr);
  put(*store, "m/indices", "int32", indices);
  put(*store, "m/data", "float32", data);
  return store;
}

TEST(AnnDataSparse, CsrRowsFollowTheirOffsets) {
  // Offsets 0, 2, 2, 2, 5: the entry at position 2 belongs to row 3; a later duplicate wins.
  auto store = sparse("csr_matrix", "[4, 3]", {0, 2, 2, 2, 5}, {1, 1, 1, 0, 1},
                      {1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
  // Block sizes of 1, 2 and 3 rows and the default all give the same column.
  for (uint64_t block : {uint64_t{1}, uint64_t{2}, uint64_t{3}, adata_io::kCsrBlockSize}) {
    auto col = block_on(adata_io::read_csr_column_numeric(store, "/m", 1, block));
    ASSERT_TRUE(col.ok());
    EXPECT_EQ(*col->as_f32(), (std::vector<float>{2.0f, 0.0f, 0.0f, 5.0f})) << block;
  }
  // A block whose last offset lies below its first keeps its zeros.
  auto reversed = sparse("csr_matrix", "[1, 3]", {3, 1}, {1, 1, 1}, {1.0f, 2.0f, 3.0f});
  auto col = block_on(adata_io::read_csr_column_numeric(reversed, "/m", 1));
  ASSERT_TRUE(col.ok());
  EXPECT_EQ(*col->as_f32(), std::vector<float>{0.0f});
}

TEST(AnnDataSparse, BrokenMatricesEndTheRequestClearly) {
  // Both helpers fill data with 1.0 for each index and return the fault message of reading column
  // 0.
  const auto csr = [](const std::string& shape, std::vector<int32_t> indptr,
                      std::vector<int32_t> indices) {
    std::vector<float> data(indices.size(), 1.0f);
    return fault_of(adata_io::read_csr_column_numeric(
        sparse("csr_matrix", shape, indptr, indices, data), "/m", 0));
  };
  const auto csc = [](const std::string& shape, std::vector<int32_t> indptr,
                      std::vector<int32_t> indices) {
    std::vector<float> data(indices.size(), 1.0f);
    return fault_of(adata_io::read_csc_column_numeric(
        sparse("csc_matrix", shape, indptr, indices, data), "/m", 0));
  };
  // A row number past the rows would be a write outside the column.
  EXPECT_EQ(csc("[2, 1]", {0, 1}, {5}),
            "Sparse matrix row index 5 is not below the row count 2 of \"/m\"");
  // A negative row index is rejected before it can be compared with the row count.
  EXPECT_EQ(csc("[2, 1]", {0, 1}, {-1}), "Sparse matrix row index must be non-negative");
  // CSC offsets that fall from 1 to 0 are rejected.
  EXPECT_EQ(csc("[2, 1]", {1, 0}, {0}), "Sparse matrix offsets (indptr) must be non-decreasing");
  EXPECT_EQ(csc("[2, 1]", {-1, 0}, {0}), "Sparse matrix offsets (indptr) must be non-negative");
  // CSR offsets that fall in the middle (2 then 1) are rejected.
  EXPECT_EQ(csr("[3, 1]", {0, 2, 1, 3}, {0, 0, 0}),
            "Sparse matrix offsets (indptr) must be non-decreasing");
  // A CSR matrix of 3 rows needs 4 offsets; 3 is reported with the row count.
  EXPECT_EQ(csr("[3, 1]", {0, 1, 2}, {0, 0}),
            "Sparse matrix \"/m\" has 3 rows in its shape but its indptr holds 3 offsets");
  // The last offset may not exceed the number of stored indices, for CSR and CSC alike.
  EXPECT_EQ(csr("[1, 1]", {0, 4}, {0, 0}),
            "Sparse matrix offsets (indptr) of \"/m\" reach entry 4 but \"/m/indices\" holds 2");
  EXPECT_EQ(csc("[2, 1]", {0, 4}, {0, 0}),
            "Sparse matrix offsets (indptr) of \"/m\" reach entry 4 but \"/m/indices\" holds 2");
  // A matrix whose shape lists no dimensions is rejected.
  EXPECT_EQ(csr("[]", {0, 1}, {0}), "AnnData matrix \"/m\" has an empty shape");
  // 1099511627776 rows is 2^40, more than 32-bit cell numbers can reach, so both layouts refuse
  // the matrix before reading its arrays.
  EXPECT_EQ(csc("[1099511627776, 1]", {0, 1}, {0}),
            "AnnData matrix \"/m\" has 1099511627776 rows, more than the 4294967295 cells that "
            "can be numbered");
  EXPECT_EQ(csr("[1099511627776, 1]", {0, 1}, {0}),
            "AnnData matrix \"/m\" has 1099511627776 rows, more than the 4294967295 cells that "
            "can be numbered");
}

TEST(AnnDataSparse, UnsupportedTypesEndTheRequest) {
  // Offsets 0, 0 leave the single column empty, yet the data type is still checked.
  auto store = sparse("csc_matrix", "[2, 1]", {0, 0}, {}, {});
  // put rewrites the data array's metadata as bool, which is not accepted for sparse values.
  put(*store, "m/data", "bool", std::vector<uint8_t>{1});
  EXPECT_EQ(fault_of(adata_io::read_csc_column_numeric(store, "/m", 0)),
            "Unsupported dtype \"bool\" for AnnData sparse expression matrix \"/m/data\"");
  // With both arrays now of wrong types, the reported one is indptr, so index types are checked
  // before the data type.
  put(*store, "m/indptr", "float32", std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(fault_of(adata_io::read_csc_column_numeric(store, "/m", 0)),
            "Unsupported dtype \"float32\" for sparse matrix index array \"/m/indptr\" (expected "
            "an integer type)");
  auto dense = std::make_shared<MemoryStorage>();
  // A zero-dimensional float32 array has no columns to select from.
  dense->set_text("s/zarr.json",
                  R"({"zarr_format":3,"node_type":"array","shape":[],"data_type":"float32",)"
                  R"("chunk_grid":{"name":"regular","configuration":{"chunk_shape":[]}},)"
                  R"("chunk_key_encoding":{"name":"default"},"fill_value":0,"codecs":)" +
                      kBytes + "}");
  EXPECT_EQ(fault_of(adata_io::read_dense_column_f32(dense, "/s", 0)),
            "AnnData expression array \"/s\" has no dimensions");
  // Dense expression arrays must be float32 or float64, so int32 is refused.
  put(*dense, "d", "int32", std::vector<int32_t>{1, 2});
  EXPECT_EQ(fault_of(adata_io::read_dense_column_f32(dense, "/d", 0)),
            "Unsupported dtype \"int32\" for AnnData expression array \"/d\" (expected float32 or "
            "float64)");
}

TEST(AnnDataSparse, EntryHelpersRespectTheirElementTypes) {
  // No int8 value can equal 300, so no entry matches; -1 never matches 127, while both 127s do, at
  // positions 1 and 2.
  EXPECT_TRUE(adata_io::find_column_entries(std::vector<int8_t>{1, 2}, 300).empty());
  EXPECT_EQ(adata_io::find_column_entries(std::vector<int8_t>{-1, 127, 127}, 127),
            (std::vector<std::size_t>{1, 2}));
  // With offsets 0, 2, 2, 2, 5, entries 0 and 1 belong to row 0, and entries 2 and 4 to row 3.
  EXPECT_EQ(adata_io::rows_of_entries({0, 1, 2, 4}, std::vector<uint8_t>{0, 2, 2, 2, 5}),
            (std::vector<std::size_t>{0, 0, 3, 3}));
  // Entry 300 lies beyond the last offset, 255, and belongs to no row.
  EXPECT_THROW(adata_io::rows_of_entries({300}, std::vector<uint8_t>{0, 255}),
               orvel_core::RequestFault);
  // Entry 1 lies before the first offset, 2, and belongs to no row either.
  EXPECT_THROW(adata_io::rows_of_entries({1}, std::vector<int32_t>{2, 3}),
               orvel_core::RequestFault);
  // Asking a one-element array for its offset at index 1 is out of range.
  EXPECT_THROW(adata_io::IntArray(std::vector<uint8_t>{1}).offset_at(1), orvel_core::RequestFault);
}

// ---- dot-plot inputs ---------------------------------------------------------------------------

TEST(DotplotInputs, VarNamesFromEitherIndexAndColumnsMemoisedApart) {
  // One worker keeps every load on the same thread and so on the same memo.
  orvel_core::runtime::set_worker_count_for_tests(1);
  for (const char* name : {"v2", "v3_nullable"}) {
    auto store = adata_store(name);
    const Value& entry = *manifest().find(name);
    // Each store gets its own memo name so the two stores never share entries.
    const std::string store_name = std::string("names_") + name;
    // The second round is served from the memo and must return the same names as the first.
    for (int round = 0; round < 2; ++round) {
      auto index = block_on(dotplot_data::load_var_names(store, store_name, std::nullopt, true));
      auto symbols = block_on(dotplot_data::load_var_names(store, store_name, "gene_symbols", true));
      // A var column named "index" is read as a column and kept apart from the var index itself.
      auto column = block_on(dotplot_data::load_var_names(store, store_name, "index", true));
      ASSERT_TRUE(index.ok() && symbols.ok() && column.ok());
      EXPECT_EQ(**index, texts(*entry.find("var_index"))) << name;
      EXPECT_EQ(**symbols, texts(*entry.find("gene_symbols"))) << name;
      EXPECT_EQ(**column, texts(*entry.find("index_column"))) << name;
    }
  }
  auto store = adata_store("v3");
  // A categorical var column is not an accepted source of names.
  EXPECT_EQ(fault_of(dotplot_data::load_var_names(store, "v3", "kind", false)),
            "Unsupported var column encoding at \"/var/kind\": Categorical { ordered: false, "
            "encoding_version: V0_2_0 }");
}

TEST(DotplotInputs, MemoisedLoadsCallNothingAndErrorsAreNotKept) {
  orvel_core::runtime::set_worker_count_for_tests(1);
  auto counting = std::make_shared<CountingStorage>(adata_store("v3"));
  ASSERT_TRUE(block_on(dotplot_data::load_var_names(counting, "memo", std::nullopt, true)).ok());
  // After a memoised load, a second cached load fetches no keys at all.
  counting->clear();
  ASSERT_TRUE(block_on(dotplot_data::load_var_names(counting, "memo", std::nullopt, true)).ok());
  EXPECT_TRUE(counting->keys().empty());
  // The same load with the cache off reads the store again.
  ASSERT_TRUE(block_on(dotplot_data::load_var_names(counting, "memo", std::nullopt, false)).ok());
  EXPECT_FALSE(counting->keys().empty());

  // The codes fail after the categories were read: the error is the result, the categories stay.
  auto inner = adata_store("v3");
  for (const auto& key : inner->keys()) {
    // Every chunk of the codes array fails to read, while the categories stay readable.
    if (key.rfind("obs/cell_type/codes/c", 0) == 0) inner->failing_keys.insert(key);
  }
  auto failing = std::make_shared<CountingStorage>(inner);
  auto first = block_on(dotplot_data::load_obs_categorical(failing, "fail", "cell_type", true));
  ASSERT_FALSE(first.ok());
  // A plain read failure is not reported as a timeout.
  EXPECT_FALSE(first.error().is_timed_out());
  inner->failing_keys.clear();
  failing->clear();
  // The error was not memoised, so the second load reaches the store again and succeeds.
  auto second = block_on(dotplot_data::load_obs_categorical(failing, "fail", "cell_type", true));
  ASSERT_TRUE(second.ok());
  // The categories come from what the first load kept, so only the codes are fetched this time.
  EXPECT_TRUE(failing->chunk_keys("obs/cell_type/categories").empty());
  EXPECT_FALSE(failing->chunk_keys("obs/cell_type/codes").empty());
  EXPECT_EQ(*second->categories, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(second->codes->dtype(), orvel_core::numeric_data::DType::Int8);
  EXPECT_EQ(second->codes->len(), 10u);

  // The pair: names first, the first read error ends both.
  inner->timed_out_keys.insert("var/gene_ids/c/0");
  auto pair = block_on(dotplot_data::load_dotplot_inputs(failing, "pair", std::nullopt,
                                                         "cell_type", false));
  ASSERT_FALSE(pair.ok());
  EXPECT_TRUE(pair.error().is_timed_out());
}

TEST(DotplotInputs, SummaryCountsStrictlyAboveTheCutoff) {
  const std::vector<float> values{1.0f, 0.0f, 2.0f, NAN};
  const std::vector<uint32_t> cells{0, 2};
  // Cells 0 and 2 hold 1 and 2, so the sum is 3 over 2 cells, and only 2 lies strictly above the
  // cutoff of 1.
  auto s = dotplot_data::summarize_gene_category(values, cells, 1.0f, "index", "g", "o", "a");
  EXPECT_EQ(s.sum, 3.0f);
  EXPECT_EQ(s.n_cells, 2u);
  EXPECT_EQ(s.n_expressing, 1u);
  const std::vector<uint32_t> with_nan{3, 2};
  // Cells 3 and 2 hold NaN and 2: the NaN makes the sum NaN, and only 2 counts as expressing,
  // because NaN is not above 0.
  s = dotplot_data::summarize_gene_category(values, with_nan, 0.0f, "index", "g", "o", "a");
  EXPECT_TRUE(std::isnan(s.sum));
  EXPECT_EQ(s.n_expressing, 1u);
  // No cells gives a count of 0 instead of a fault.
  s = dotplot_data::summarize_gene_category(values, {}, 0.0f, "index", "g", "o", "a");
  EXPECT_EQ(s.n_cells, 0u);
  const std::vector<uint32_t> outside{4};
  // Cell 4 is past the four values and ends the request.
  EXPECT_THROW(dotplot_data::summarize_gene_category(values, outside, 0.0f, "", "", "", ""),
               orvel_core::RequestFault);
}

TEST(DotplotSummaries, RepeatedGroupTakesTheSummaryOfItsFirstOccurrence) {
  auto grouped = std::make_shared<dotplot_data::GroupedCells>();
  grouped->obs_column = "cell_type";
  // Group "a" is listed twice; cells come from the map, so both "a" entries cover cells 0, 2 and
  // 5.
  grouped->groups = {"a", "b", "a"};
  grouped->cells["a"] = {0, 2, 5};
  grouped->cells["b"] = {1};
  grouped->n_cells = 10;
  auto& stats = dotplot_data::GeneSummaryMemo::stats();
  // The same request runs first without and then with the memo, comparing stat differences so
  // earlier tests do not matter.
  for (const bool use_cache : {false, true}) {
    const auto hits = stats.hits.load();
    const auto misses = stats.misses.load();
    const auto summaries = block_on(dotplot_data::load_gene_summaries_for_gene(
        adata_store("v3"), "repeated_groups", "X", std::nullopt, "g0", 0, grouped, 0.0f,
        use_cache));
    ASSERT_TRUE(summaries);
    // One summary per listed group, repeats included, so three.
    ASSERT_EQ(summaries->size(), 3u);
    const auto& [first, other, again] = std::tie((*summaries)[0], (*summaries)[1], (*summaries)[2]);
    EXPECT_EQ(first.n_cells, 3u);
    EXPECT_EQ(other.n_cells, 1u);
    EXPECT_EQ(again.obs_value, "a");
    EXPECT_EQ(std::tie(again.sum, again.n_cells, again.n_expressing),
              std::tie(first.sum, first.n_cells, first.n_expressing));
    // With the memo the repeat is a hit on what the first occurrence stored.
    EXPECT_EQ(stats.misses.load() - misses, use_cache ? 2u : 0u);
    EXPECT_EQ(stats.hits.load() - hits, use_cache ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orvel_zarr
