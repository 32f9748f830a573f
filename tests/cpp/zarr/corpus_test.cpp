// Reads every array of the zarr-python corpus whole and by sub-regions and compares the
// elements with numpy's.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "json.hpp"
#include "test_helpers.hpp"

namespace orvel_zarr::reader::testing {
namespace {

using orvel_core::json::Value;

// Each name is both a path under the corpus store and a key in manifest.json.
const char* const kCorpus[] = {
    "v3/bytes_int16", "v3/big_endian_float64", "v3/zstd_float32", "v3/gzip_uint16",
    "v3/crc32c_int64", "v3/zstd_crc32c_uint64", "v3/transpose_uint32", "v3/numcodecs_zlib_int8",
    "v3/blosc_lz4_shuffle_int32", "v3/blosc_lz4hc_noshuffle_uint16",
    "v3/blosc_zstd_bitshuffle_float64", "v3/blosc_zlib_shuffle_float32",
    "v3/blosc_blosclz_bitshuffle_uint8", "v3/blosc_ramp_int32", "v3/large_chunks_float64",
    "v3/column_zstd_int32",
    "v3/column_blosc_float64", "v3/column_bytes_uint16", "v3/uint8_3d",
    "v3/dot_separator", "v3/v2_key_encoding", "v3/missing_chunks", "v3/nan_fill", "v3/scalar",
    "v3/empty", "v3/dimension_names", "v3/strings", "v3/strings_2d", "v3/sharded_int16",
    "v3/sharded_blosc_float32", "v3/sharded_index_start", "v3/sharded_strings", "v2/zlib_int32",
    "v2/gzip_float64", "v2/zstd_uint16", "v2/blosc_float32", "v2/blosc_padded_int32", "v2/lz4_int64",
    "v2/big_endian_none", "v2/f_order_int16", "v2/f_order_3d_big", "v2/slash_separator",
    "v2/nan_fill", "v2/strings", "v2/strings_f_order",
};

// The lambda runs once, on the first call, and every later test reuses the parsed manifest.
const Value& manifest() {
  static const Value m = [] {
    std::ifstream in(corpus_dir() / "manifest.json");
    std::stringstream text;
    text << in.rdbuf();
    return Value::parse(text.str());
  }();
  return m;
}

// The reference elements of a region, cut from the whole array's reference.
template <typename T>
std::vector<T> cut(const std::vector<T>& whole, const std::vector<uint64_t>& shape,
                   const Region& region) {
  std::vector<T> out;
  const std::size_t nd = shape.size();
  // If any axis has an empty range, the region holds no elements, so the odometer below never
  // starts.
  for (const auto& r : region) {
    if (r.start == r.end) return out;
  }
  std::vector<uint64_t> pos(nd);
  for (std::size_t d = 0; d < nd; ++d) pos[d] = region[d].start;
  while (true) {
    uint64_t flat = 0;
    // Row-major (C order) flat index; for example, shape {4, 5} and position {2, 3} give 2*5+3 =
    // 13.
    for (std::size_t d = 0; d < nd; ++d) flat = flat * shape[d] + pos[d];
    out.push_back(whole[flat]);
    // Steps the last axis first, like an odometer. An axis that passes its end resets to its start
    // and carries into the previous axis, and a carry out of axis 0 ends the walk.
    std::size_t d = nd;
    while (true) {
      // For a zero-dimensional shape, nd is 0, so the single element whole[0] is pushed once
      // before this returns.
      if (d == 0) return out;
      --d;
      if (++pos[d] < region[d].end) break;
      pos[d] = region[d].start;
    }
  }
}

// Whole array, a box in the middle, the last element, an empty region.
std::vector<Region> regions_of(const std::vector<uint64_t>& shape) {
  std::vector<Region> out;
  Region whole, middle, last, empty;
  for (uint64_t s : shape) {
    whole.push_back({0, s});
    // For s = 10 this gives {3, 7}. For s = 1 it gives {0, 1}. For s = 0 it gives {0, 0}, because
    // the min keeps the end within the extent.
    middle.push_back({s / 3, std::min(s, 2 * s / 3 + 1)});
    last.push_back({s == 0 ? 0 : s - 1, s});
    empty.push_back({0, s});
  }
  // Only axis 0 is emptied; every other axis stays whole.
  if (!empty.empty()) empty[0].end = 0;
  // For a scalar, all three regions are empty Region vectors, each naming the single element.
  out = {whole, middle, last};
  // A scalar has no axis that could be made empty, so the empty case is added only when there is
  // at least one dimension.
  if (!shape.empty()) out.push_back(empty);
  return out;
}

template <typename T>
bool same_elements(const std::vector<T>& a, const std::vector<T>& b) {
  if constexpr (std::is_same_v<T, std::string>) {
    return a == b;
  } else {
    // Bitwise, so that NaN fill values compare equal.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
  }
}

template <typename T>
void check_array(SharedStorage storage, const std::string& name, const Value& entry) {
  std::vector<uint64_t> shape;
  for (std::size_t i = 0; i < entry.find("shape")->array_size(); ++i) {
    shape.push_back(static_cast<uint64_t>(entry.find("shape")->at(i).as_int()));
  }
  std::vector<T> reference;
  // String references come inline in the manifest. Numeric ones come as a raw file named by "ref",
  // copied in host byte order; trailing bytes short of a whole element are dropped.
  if constexpr (std::is_same_v<T, std::string>) {
    const Value* values = entry.find("values");
    for (std::size_t i = 0; i < values->array_size(); ++i) {
      reference.push_back(values->at(i).as_string());
    }
  } else {
    const auto bytes = orvel_test::read_file(corpus_dir() / entry.find("ref")->as_string());
    reference.resize(bytes.size() / sizeof(T));
    if (!reference.empty()) {
      std::memcpy(reference.data(), bytes.data(), reference.size() * sizeof(T));
    }
  }
  auto array = open_array(storage, name);
  ASSERT_TRUE(array.ok()) << describe(array.error());
  // EXPECT rather than ASSERT, so a wrong shape still lets the region reads run and report.
  EXPECT_EQ(array->shape(), shape);
  for (const Region& region : regions_of(shape)) {
    auto got = read<T>(*array, region);
    ASSERT_TRUE(got.ok()) << describe(got.error());
    EXPECT_TRUE(same_elements(*got, cut(reference, shape, region)))
        << name << " region starting at axis 0 " << (region.empty() ? 0 : region[0].start);
  }
}

// Maps the manifest's dtype string to an element type. Returning a void call from a void function
// is allowed, and it keeps each branch to one line.
void check_by_type(SharedStorage storage, const std::string& name) {
  const Value* entry = manifest().find(name);
  ASSERT_NE(entry, nullptr) << name << " is not in the corpus manifest";
  const std::string dtype = entry->find("dtype")->as_string();
  if (dtype == "uint8") return check_array<uint8_t>(storage, name, *entry);
  if (dtype == "uint16") return check_array<uint16_t>(storage, name, *entry);
  if (dtype == "uint32") return check_array<uint32_t>(storage, name, *entry);
  if (dtype == "uint64") return check_array<uint64_t>(storage, name, *entry);
  if (dtype == "int8") return check_array<int8_t>(storage, name, *entry);
  if (dtype == "int16") return check_array<int16_t>(storage, name, *entry);
  if (dtype == "int32") return check_array<int32_t>(storage, name, *entry);
  if (dtype == "int64") return check_array<int64_t>(storage, name, *entry);
  if (dtype == "float32") return check_array<float>(storage, name, *entry);
  if (dtype == "float64") return check_array<double>(storage, name, *entry);
  if (dtype == "string") return check_array<std::string>(storage, name, *entry);
  FAIL() << "unexpected dtype " << dtype;
}

class CorpusTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusTest, ReadsWholeAndRegionsLikeZarrPython) {
  // Reads straight from the corpus files on disk.
  check_by_type(std::make_shared<orvel_test::DirectoryStorage>(corpus_store()), GetParam());
}

// Same through the memory store, whose range answers are checked exactly as a host's are.
TEST_P(CorpusTest, ReadsThroughMemoryStore) {
  check_by_type(corpus_copy(GetParam()), GetParam());
}

// gtest parameter names allow only letters, digits and underscores, so "v3/bytes_int16" becomes
// "v3_bytes_int16".
std::string case_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string s = info.param;
  for (char& c : s) {
    if (c == '/') c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Zarr, CorpusTest, ::testing::ValuesIn(kCorpus), case_name);

}  // namespace
}  // namespace orvel_zarr::reader::testing
