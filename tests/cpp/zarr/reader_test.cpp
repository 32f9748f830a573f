// Metadata, errors and hostile input of the Zarr reader. Arrays come from the zarr-python
// corpus (copied into a memory store and spoiled there) or are written by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "reader/codecs/crc32c.hpp"
#include "test_helpers.hpp"

namespace orvel_zarr::reader::testing {
namespace {

using orvel_core::json::Value;

// Copies the bytes stored under key into a std::string, so metadata documents can be edited as
// text or handed to Value::parse.
std::string text_of(const MemoryStorage& store, const std::string& key) {
  const auto v = store.value(key);
  return std::string(v.begin(), v.end());
}

// Replaces only the first occurrence of from. When from is absent, it records a non-fatal test
// failure naming the search text and returns the text unchanged, so a corpus file with a different
// layout shows up as a failed expectation instead of a silently unspoiled input.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Writes x little-endian, lowest byte first: put_u64(v, 0, 0x0102) stores 02 01 followed by six
// zeros. The vector must already hold at + 8 bytes, because the helpers only overwrite bytes in
// place and never grow v.
void put_u64(std::vector<uint8_t>& v, std::size_t at, uint64_t x) {
  for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// Uses the same little-endian layout in four bytes; it serves the blosc header fields and the
// trailing crc32c.
void put_u32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// Rewrites the crc32c that ends `v` (covering the bytes from `from` on) after `v` was changed.
void reseal(std::vector<uint8_t>& v, std::size_t from = 0) {
  // The checksum covers v[from, size - 4) and is stored little-endian in the last four bytes, so v
  // needs at least from + 4 bytes. A shard index is sealed with from set to the index start, so
  // only the entries, not the chunk data, feed the checksum.
  put_u32(v, v.size() - 4, codecs::crc32c(ByteView(v.data() + from, v.size() - 4 - from)));
}

std::string v3_array_json(const std::string& shape, const std::string& chunks,
                          const std::string& dtype, const std::string& fill,
                          const std::string& codecs) {
  // shape, chunks, fill and codecs are pasted in as raw JSON text, while dtype is quoted here.
  // Callers therefore pass "[3]" and R"("NaN")" but plain float32. The key encoding is always
  // default, so chunk keys take the form c/0, c/1 below the array path.
  return R"({"zarr_format":3,"node_type":"array","shape":)" + shape + R"(,"data_type":")" + dtype +
         R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" + chunks +
         R"(}},"chunk_key_encoding":{"name":"default"},"fill_value":)" + fill +
         R"(,"codecs":)" + codecs + "}";
}
// A bytes codec with explicit little-endian order, needed for elements wider than one byte;
// one-byte types may use a bytes codec with no configuration, as expect_fill does.
const std::string kLittle = R"([{"name":"bytes","configuration":{"endian":"little"}}])";

// ---- metadata ----

TEST(ZarrMetadata, ReportsShapeChunksNamesAndAttributes) {
  // corpus_copy places the corpus array in a memory store; the 6 x 4 array with 3 x 2 chunks gives
  // a 2 x 2 chunk grid.
  auto a = open_array(corpus_copy("v3/dimension_names"), "v3/dimension_names");
  ASSERT_TRUE(a.ok()) << describe(a.error());
  EXPECT_EQ(a->shape(), (std::vector<uint64_t>{6, 4}));
  EXPECT_EQ(a->chunk_shape(), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(a->chunk_grid_shape(), (std::vector<uint64_t>{2, 2}));
  ASSERT_TRUE(a->dimension_names().has_value());
  // The first axis is named y and the second is null in the metadata, which surfaces as nullopt in
  // the list.
  EXPECT_EQ((*a->dimension_names())[0], std::optional<std::string>("y"));
  EXPECT_EQ((*a->dimension_names())[1], std::nullopt);
  ASSERT_NE(a->attributes().find("units"), nullptr);
  EXPECT_EQ(a->attributes().find("units")->as_string(), "m");
  EXPECT_EQ(a->data_type().v3_name(), std::optional<std::string_view>("float32"));
  // chunk_shape_at takes chunk grid coordinates, not element coordinates. {1, 1} is the last chunk
  // of the 2 x 2 grid and still reports the full 3 x 2 because 6 and 4 divide evenly, while {2, 0}
  // lies one past the grid's first axis.
  const uint64_t last[] = {1, 1};
  const uint64_t outside[] = {2, 0};
  ASSERT_TRUE(a->chunk_shape_at(last).ok());
  EXPECT_EQ(*a->chunk_shape_at(last), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(a->chunk_shape_at(outside).error().kind, Error::Kind::InvalidRegion);
  // Unsharded arrays have no inner chunk shape.
  EXPECT_FALSE(a->inner_chunk_shape().has_value());
}

TEST(ZarrMetadata, ShardedArraysReportShardAndInnerChunkShapes) {
  // The path carries a leading and a trailing slash and still names the same array.
  auto a = open_array(corpus_copy("v3/sharded_int16"), "/v3/sharded_int16/");
  ASSERT_TRUE(a.ok()) << describe(a.error());
  EXPECT_EQ(a->chunk_shape(), (std::vector<uint64_t>{10, 15}));
  // chunk_shape reports the shard, 10 x 15, and inner chunks of 5 x 5 split each shard into 2 x 3,
  // the six index entries used by the shard tests below.
  EXPECT_EQ(a->inner_chunk_shape(), (std::vector<uint64_t>{5, 5}));
}

TEST(ZarrMetadata, Version2TypestringsHaveVersion3Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"v2/big_endian_none", "float64"}, {"v2/strings", "string"}, {"v2/lz4_int64", "int64"},
      {"v2/bool", "bool"},               {"v2/slash_separator", "uint8"},
  };
  // Each version 2 array must expose the matching version 3 name, including text as string, while
  // its metadata still reports format 2.
  for (const auto& [path, name] : cases) {
    auto a = open_array(corpus_copy(path), path);
    ASSERT_TRUE(a.ok()) << path << ": " << describe(a.error());
    EXPECT_EQ(a->data_type().v3_name(), std::optional<std::string_view>(name)) << path;
    EXPECT_EQ(a->metadata().zarr_format, 2);
  }
}

TEST(ZarrMetadata, FixedWidthTextHasNoVersion3Name) {
  auto store = std::make_shared<MemoryStorage>();
  // A "<U3" typestring is fixed-width text: it parses and opens, yet has no version 3 name and
  // cannot be read, even as std::string. No chunk keys are written, so only the metadata is
  // exercised.
  store->set_text("a/.zarray", R"({"zarr_format":2,"shape":[2],"chunks":[2],"dtype":"<U3",
      "fill_value":"","order":"C","filters":null,"compressor":null})");
  auto a = open_array(store, "a");
  ASSERT_TRUE(a.ok()) << describe(a.error());
  EXPECT_FALSE(a->data_type().v3_name().has_value());
  EXPECT_EQ(read_all<std::string>(*a).error().kind, Error::Kind::UnsupportedDataType);
}

TEST(ZarrMetadata, GroupsOfBothVersionsCarryTheirAttributes) {
  // DirectoryStorage reads the corpus from disk, and group paths work with or without a leading
  // slash.
  auto store = std::make_shared<orvel_test::DirectoryStorage>(corpus_store());
  auto v3 = block_on(Group::open(store, "groups/v3"));
  ASSERT_TRUE(v3.ok()) << describe(v3.error());
  EXPECT_EQ(v3->zarr_format(), 3);
  ASSERT_NE(v3->attributes().find("ome"), nullptr);
  EXPECT_TRUE(v3->attributes().find("ome")->find("multiscales")->is_array());

  auto v2 = block_on(Group::open(store, "/groups/v2"));
  ASSERT_TRUE(v2.ok()) << describe(v2.error());
  EXPECT_EQ(v2->zarr_format(), 2);
  EXPECT_EQ(v2->attributes().find("encoding-type")->as_string(), "anndata");

  // Node::open decides between group and array from what it finds at the path.
  auto node = block_on(Node::open(store, "groups/v2"));
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->is_group());
  auto array_node = block_on(Node::open(store, "v2/strings"));
  ASSERT_TRUE(array_node.ok());
  EXPECT_TRUE(array_node->is_array());
}

TEST(ZarrMetadata, OpeningTheWrongKindOrNothingIsNotFound) {
  auto store = std::make_shared<orvel_test::DirectoryStorage>(corpus_store());
  // Opening an array path as a group, a group path as an array, or a path with nothing there all
  // answer NotFound rather than a metadata error.
  EXPECT_EQ(block_on(Group::open(store, "v3/zstd_float32")).error().kind, Error::Kind::NotFound);
  EXPECT_EQ(open_array(store, "groups/v3").error().kind, Error::Kind::NotFound);
  EXPECT_EQ(open_array(store, "groups/v2").error().kind, Error::Kind::NotFound);
  EXPECT_EQ(open_array(store, "no/such/array").error().kind, Error::Kind::NotFound);
  EXPECT_EQ(block_on(Node::open(store, "nothing")).error().kind, Error::Kind::NotFound);
  // A path with a parent step does not open; only the failure is checked, not its kind.
  EXPECT_FALSE(open_array(store, "v3/../v3/zstd_float32").ok());
}

TEST(ZarrMetadata, ArraysMadeFromADocumentReadNoMetadata) {
  for (const char* path : {"v3/zstd_float32", "v2/zlib_int32"}) {
    auto store = corpus_copy(path);
    // Version 2 keeps its metadata in .zarray and version 3 in zarr.json. The v2 corpus array
    // holds int32 and the v3 one float32, which picks the element type below.
    const bool v2 = std::string(path).starts_with("v2");
    const std::string meta = std::string(path) + (v2 ? "/.zarray" : "/zarr.json");
    const Value doc = Value::parse(text_of(*store, meta));
    auto opened = open_array(store, path);
    ASSERT_TRUE(opened.ok());
    // The counter is cleared after open_array has read its metadata, so anything from_metadata
    // fetched would raise the total above the chunk reads.
    store->whole_reads = 0;
    // from_metadata takes the already parsed document instead of fetching it, and its values must
    // equal those of the opened array.
    auto made = Array::from_metadata(store, path, doc);
    ASSERT_TRUE(made.ok()) << describe(made.error());
    if (v2) {
      auto a = read_all<int32_t>(*made);
      auto b = read_all<int32_t>(*opened);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(*a, *b);
    } else {
      auto a = read_all<float>(*made);
      auto b = read_all<float>(*opened);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(*a, *b);
    }
    // 5 x 5 chunks for each of the two reads, and no metadata key.
    EXPECT_EQ(store->whole_reads, 2 * 25) << path;
  }
}

TEST(ZarrMetadata, RecognisedTypesThatAreNotReadGiveAClearError) {
  const std::pair<const char*, const char*> cases[] = {
      {"v3/bool", "bool"}, {"v3/float16", "float16"}, {"v3/complex64", "complex64"},
      {"v2/bool", "bool"}};
  for (const auto& [path, name] : cases) {
    // Every case is read as uint8 and still reports UnsupportedDataType, so for these types the
    // unsupported type is reported rather than an element type mismatch.
    auto a = open_array(corpus_copy(path), path);
    ASSERT_TRUE(a.ok()) << path << ": " << describe(a.error());
    EXPECT_EQ(a->data_type().v3_name(), std::optional<std::string_view>(name));
    auto r = read_all<uint8_t>(*a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::UnsupportedDataType) << path;
    EXPECT_NE(r.error().message.find("not supported"), std::string::npos);
  }
}

TEST(ZarrMetadata, ReadingAsAnotherElementTypeIsRefused) {
  auto a = open_array(corpus_copy("v3/zstd_float32"), "v3/zstd_float32");
  ASSERT_TRUE(a.ok());
  // The element type must match exactly: float32 data is neither widened to double nor converted
  // to text.
  EXPECT_EQ(read_all<double>(*a).error().kind, Error::Kind::TypeMismatch);
  EXPECT_EQ(read_all<std::string>(*a).error().kind, Error::Kind::TypeMismatch);
  auto s = open_array(corpus_copy("v3/strings"), "v3/strings");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(read_all<uint8_t>(*s).error().kind, Error::Kind::TypeMismatch);
}

TEST(ZarrMetadata, RegionsOutsideTheArrayAreRefused) {
  // Regions are half-open [start, end) per axis, so {0, 37} would be the whole first axis and {0,
  // 38} passes it by one; a start above its end is refused too.
  auto a = open_array(corpus_copy("v3/zstd_float32"), "v3/zstd_float32");  // 37 x 23
  ASSERT_TRUE(a.ok());
  const Region cases[] = {
      {{0, 1}},                  // too few axes
      {{0, 1}, {0, 1}, {0, 1}},  // too many
      {{0, 38}, {0, 1}},         // past the end
      {{5, 4}, {0, 1}},          // start after end
  };
  for (const auto& region : cases) {
    EXPECT_EQ(read<float>(*a, region).error().kind, Error::Kind::InvalidRegion);
  }
}

template <typename T>
void expect_fill(const std::string& dtype, const std::string& fill, T expected) {
  // Shape 3 with chunk 2 gives one full chunk and one partial edge chunk, and no chunk key is
  // stored, so every element read must be the fill value.
  auto store = std::make_shared<MemoryStorage>();
  const std::string codecs =
      sizeof(T) == 1 ? R"([{"name":"bytes"}])" : kLittle;
  store->set_text("f/zarr.json", v3_array_json("[3]", "[2]", dtype, fill, codecs));
  auto a = open_array(store, "f");
  ASSERT_TRUE(a.ok()) << dtype << " " << fill << ": " << describe(a.error());
  auto values = read_all<T>(*a);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 3u);
  // Elements are compared with memcmp so that NaN payloads are checked bit for bit, which ==
  // cannot do because NaN never equals itself.
  for (T v : *values) {
    EXPECT_EQ(std::memcmp(&v, &expected, sizeof(T)), 0) << dtype << " " << fill;
  }
}

TEST(ZarrMetadata, FillValuesInEveryForm) {
  // Fill values may be named specials, or hex strings giving the exact bit pattern (the 0x7fc00001
  // NaN keeps its payload). They may also be plain JSON numbers, including 2 for a float, and span
  // the full range of 64-bit integers.
  expect_fill<float>("float32", R"("NaN")", std::numeric_limits<float>::quiet_NaN());
  expect_fill<float>("float32", R"("Infinity")", std::numeric_limits<float>::infinity());
  expect_fill<double>("float64", R"("-Infinity")", -std::numeric_limits<double>::infinity());
  expect_fill<float>("float32", R"("0x3fc00000")", 1.5f);
  expect_fill<float>("float32", R"("0x7fc00001")", std::bit_cast<float>(0x7fc00001u));
  expect_fill<double>("float64", R"("0x3FF8000000000000")", 1.5);
  expect_fill<double>("float64", "1e300", 1e300);
  expect_fill<float>("float32", "2", 2.0f);
  expect_fill<int8_t>("int8", "-5", int8_t{-5});
  expect_fill<uint64_t>("uint64", "18446744073709551615", UINT64_MAX);
  expect_fill<int64_t>("int64", "-9223372036854775808", INT64_MIN);
  expect_fill<uint16_t>("uint16", "65535", uint16_t{65535});
}

// Integer elements kept as their low 32 bits: present, missing (fill) and partial edge chunks,
// whole and part regions, against the full-width read narrowed afterwards.
TEST(ZarrRead, Low32BitsOfIntegersMatchTheFullWidthReadNarrowed) {
  auto store = std::make_shared<MemoryStorage>();
  // An int64 array of 5 elements in chunks of 2 with fill -3. Chunk 0 holds elements 0 and 1,
  // chunk 1 (elements 2 and 3) is never stored and reads as fill, and chunk 2 covers element 4
  // only.
  store->set_text("i/zarr.json", v3_array_json("[5]", "[2]", "int64", "-3", kLittle));
  // Packs int64 values into little-endian chunk bytes matching kLittle.
  auto chunk = [](std::vector<int64_t> v) {
    std::vector<uint8_t> bytes(v.size() * 8);
    for (std::size_t i = 0; i < v.size(); ++i) put_u64(bytes, i * 8, static_cast<uint64_t>(v[i]));
    return bytes;
  };
  // 2^32 + 7 keeps only 7 in its low 32 bits, so narrowing must drop the high word rather than
  // saturate.
  store->set("i/c/0", chunk({(int64_t{1} << 32) + 7, -2}));
  // The edge chunk holds two elements, though only the first lies inside the array; INT64_MIN + 5
  // narrows to 5, and 123 must never appear.
  store->set("i/c/2", chunk({INT64_MIN + 5, 123}));  // edge chunk stored whole
  store->set_text("u/zarr.json", v3_array_json("[3]", "[3]", "uint64", "0", kLittle));
  // A single 24-byte uint64 chunk: UINT64_MAX narrows to all ones, read as -1 in int32, 2^63
  // narrows to 0, and 200 stays 200.
  std::vector<uint8_t> u(24);
  put_u64(u, 0, UINT64_MAX);
  put_u64(u, 8, uint64_t{1} << 63);
  put_u64(u, 16, 200);
  store->set("u/c/0", u);
  auto i64 = open_array(store, "i");
  auto u64 = open_array(store, "u");
  ASSERT_TRUE(i64.ok() && u64.ok());

  struct Case {
    const Array* array;
    Region region;
    std::vector<int32_t> expected;
  };
  // The cases are the whole int64 array, a region starting inside chunk 0 and ending inside chunk
  // 2, an empty region giving an empty vector, and the whole uint64 array.
  const std::vector<Case> cases = {
      {&*i64, {{0, 5}}, {7, -2, -3, -3, 5}},
      {&*i64, {{1, 4}}, {-2, -3, -3}},
      {&*i64, {{4, 4}}, {}},
      {&*u64, {{0, 3}}, {-1, 0, 200}},
  };
  for (const Case& c : cases) {
    // The template argument names the stored element type, which is why each case picks int64_t or
    // uint64_t by array.
    auto got = c.array == &*i64 ? block_on(c.array->read_low_32_bits<int64_t>(c.region))
                                : block_on(c.array->read_low_32_bits<uint64_t>(c.region));
    ASSERT_TRUE(got.ok()) << describe(got.error());
    EXPECT_EQ(*got, c.expected) << c.region[0].start << ".." << c.region[0].end;
  }
  Region whole{{0, 5}};
  // Passing the result width, int32_t, as the stored type is refused as a type mismatch.
  EXPECT_EQ(block_on(i64->read_low_32_bits<int32_t>(std::move(whole))).error().kind,
            Error::Kind::TypeMismatch);
  Region past_the_end{{0, 6}};
  EXPECT_EQ(block_on(i64->read_low_32_bits<int64_t>(std::move(past_the_end))).error().kind,
            Error::Kind::InvalidRegion);
}

TEST(ZarrMetadata, InvalidFillValuesAreRefused) {
  // Out-of-range integers, NaN for an integer type, a hex string with the wrong number of digits
  // for float32, lowercase nan, a fraction for an integer and a JSON array are all refused when
  // the array is opened, not when it is read.
  const std::pair<const char*, const char*> cases[] = {
      {"uint8", "256"}, {"int8", "-129"}, {"uint32", "-1"}, {"int16", R"("NaN")"},
      {"float32", R"("0x123")"}, {"float32", R"("nan")"}, {"int32", "1.5"}, {"float64", "[1]"},
  };
  for (const auto& [dtype, fill] : cases) {
    auto store = std::make_shared<MemoryStorage>();
    store->set_text("f/zarr.json", v3_array_json("[3]", "[2]", dtype, fill, kLittle));
    auto a = open_array(store, "f");
    ASSERT_FALSE(a.ok()) << dtype << " " << fill;
    EXPECT_EQ(a.error().kind, Error::Kind::InvalidMetadata) << dtype << " " << fill;
  }
}

TEST(ZarrMetadata, Version2NullFillReadsAsZero) {
  auto store = std::make_shared<MemoryStorage>();
  // A big-endian int32 array with a null fill value and no chunks stored; every element must read
  // as 0.
  store->set_text("z/.zarray", R"({"zarr_format":2,"shape":[3],"chunks":[2],"dtype":">i4",
      "fill_value":null,"order":"C","filters":null,"compressor":null})");
  auto a = open_array(store, "z");
  ASSERT_TRUE(a.ok()) << describe(a.error());
  auto v = read_all<int32_t>(*a);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<int32_t>{0, 0, 0}));
}

TEST(ZarrMetadata, UnknownCodecsAreReaderErrors) {
  auto store = std::make_shared<MemoryStorage>();
  // An unknown codec in a version 3 chain, a version 2 compressor and a version 2 filter must each
  // fail at open with UnknownCodec, and the message must name the codec.
  store->set_text("a/zarr.json",
                  v3_array_json("[4]", "[2]", "int16", "0",
                                R"([{"name":"bytes","configuration":{"endian":"little"}},)"
                                R"({"name":"lzma"}])"));
  store->set_text("b/.zarray", R"({"zarr_format":2,"shape":[4],"chunks":[2],"dtype":"<i2",
      "fill_value":0,"order":"C","filters":null,"compressor":{"id":"bz2","level":1}})");
  store->set_text("c/.zarray", R"({"zarr_format":2,"shape":[4],"chunks":[2],"dtype":"<i2",
      "fill_value":0,"order":"C","filters":[{"id":"delta","dtype":"<i2"}],"compressor":null})");
  for (const auto& [path, name] : {std::pair{"a", "lzma"}, {"b", "bz2"}, {"c", "delta"}}) {
    auto a = open_array(store, path);
    ASSERT_FALSE(a.ok()) << path;
    EXPECT_EQ(a.error().kind, Error::Kind::UnknownCodec);
    EXPECT_NE(a.error().message.find(name), std::string::npos) << a.error().message;
  }
}

TEST(ZarrMetadata, ExtensionFieldsMustBeUnderstoodUnlessTheySayOtherwise) {
  // A valid array, into which each case inserts an extension field as its first member.
  const std::string array = v3_array_json("[4]", "[2]", "int16", "0", kLittle);
  // Only an object whose must_understand is the boolean false lets the node open; true, a missing
  // flag, a non-object and a non-boolean flag all refuse. The same rule is checked for groups.
  const std::pair<std::string, bool> cases[] = {
      {R"({"must_understand":true})", false},
      {R"({"configuration":{}})", false},
      {"3", false},
      {R"({"must_understand":"no"})", false},
      {R"({"must_understand":false,"configuration":{"x":1}})", true},
  };
  for (const auto& [field, opens] : cases) {
    auto store = std::make_shared<MemoryStorage>();
    // Replacing the first brace inserts "extension_x" ahead of zarr_format in the top-level
    // object.
    store->set_text("a/zarr.json", replaced(array, "{", R"({"extension_x":)" + field + ","));
    store->set_text("g/zarr.json", R"({"zarr_format":3,"node_type":"group","attributes":{},)"
                                   R"("consolidated_metadata":null,"extension_x":)" +
                                       field + "}");
    EXPECT_EQ(open_array(store, "a").ok(), opens) << field;
    EXPECT_EQ(block_on(Group::open(store, "g")).ok(), opens) << field;
  }
}

TEST(ZarrMetadata, BrokenMetadataIsAnErrorValue) {
  const std::string grid = R"({"name":"regular","configuration":{"chunk_shape":[2]}})";
  // In order: not JSON, not an object, an unknown format, a non-regular chunk grid, a zero chunk
  // size, chunks of the wrong rank, an empty codec chain, a chain of only zstd, bytes without an
  // endian for int16, an unknown endian, and a transpose order [1] for a one-axis array. Then two
  // bytes codecs, inner chunks of 3 in a shard of 4, an index chain with zstd added, a bytes codec
  // for strings, a negative shape and an unknown integer width.
  const std::string cases[] = {
      "not json",
      "[]",
      R"({"zarr_format":4,"node_type":"array"})",
      replaced(v3_array_json("[4]", "[2]", "int16", "0", kLittle), "regular", "rectilinear"),
      v3_array_json("[4]", "[0]", "int16", "0", kLittle),
      v3_array_json("[4]", "[2,2]", "int16", "0", kLittle),
      v3_array_json("[4]", "[2]", "int16", "0", "[]"),
      v3_array_json("[4]", "[2]", "int16", "0", R"([{"name":"zstd"}])"),
      v3_array_json("[4]", "[2]", "int16", "0", R"([{"name":"bytes"}])"),
      v3_array_json("[4]", "[2]", "int16", "0",
                    R"([{"name":"bytes","configuration":{"endian":"middle"}}])"),
      v3_array_json("[4]", "[2]", "int16", "0",
                    R"([{"name":"transpose","configuration":{"order":[1]}},)"
                    R"({"name":"bytes","configuration":{"endian":"little"}}])"),
      v3_array_json("[4]", "[2]", "int16", "0",
                    R"([{"name":"bytes","configuration":{"endian":"little"}},)"
                    R"({"name":"bytes","configuration":{"endian":"little"}}])"),
      v3_array_json("[4]", "[4]", "int16", "0",
                    R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[3],"codecs":)" +
                        kLittle + "}}]"),
      v3_array_json("[4]", "[4]", "int16", "0",
                    R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[2],"codecs":)" +
                        kLittle +
                        R"(,"index_codecs":[{"name":"bytes","configuration":{"endian":"little"}},)"
                        R"({"name":"zstd"}]}}])"),
      v3_array_json("[4]", "[2]", "string", R"("")", kLittle),
      v3_array_json("[-4]", "[2]", "int16", "0", kLittle),
      v3_array_json("[4]", "[2]", "int17", "0", kLittle),
  };
  for (const auto& doc : cases) {
    auto store = std::make_shared<MemoryStorage>();
    store->set_text("a/zarr.json", doc);
    auto a = open_array(store, "a");
    EXPECT_FALSE(a.ok()) << doc;
  }
}

TEST(ZarrMetadata, AbsurdShapesAreBoundedNotAllocated) {
  auto store = std::make_shared<MemoryStorage>();
  // Element count overflows 64 bits.
  store->set_text("overflow/zarr.json",
                  v3_array_json("[4611686018427387904,4611686018427387904]", "[1,1]", "uint8", "0",
                                R"([{"name":"bytes"}])"));
  // Opens, but reading it whole would need a terabyte.
  store->set_text("huge/zarr.json", v3_array_json("[1099511627776]", "[1048576]", "uint8", "0",
                                                  R"([{"name":"bytes"}])"));
  // A region meeting a billion chunks.
  store->set_text("tiny_chunks/zarr.json",
                  v3_array_json("[1073741824]", "[1]", "uint8", "0", R"([{"name":"bytes"}])"));
  // One chunk claims a terabyte.
  store->set_text("huge_chunk/zarr.json",
                  v3_array_json("[10]", "[1099511627776]", "uint8", "0", R"([{"name":"bytes"}])"));
  // Only ten bytes stand for a chunk whose declared shape is 2^40 elements; the read must fail,
  // and any error kind is accepted.
  store->set("huge_chunk/c/0", std::vector<uint8_t>(10, 1));
  // A shard with a billion inner chunks.
  store->set_text("huge_index/zarr.json",
                  v3_array_json("[1073741824]", "[1073741824]", "uint8", "0",
                                R"([{"name":"sharding_indexed","configuration":)"
                                R"({"chunk_shape":[1],"codecs":[{"name":"bytes"}]}}])"));

  // The overflowing shape and the shard of 2^30 inner chunks are refused at open. huge and
  // tiny_chunks open and are refused only when a read would need too much.
  EXPECT_EQ(open_array(store, "overflow").error().kind, Error::Kind::LimitExceeded);
  EXPECT_EQ(open_array(store, "huge_index").error().kind, Error::Kind::LimitExceeded);
  auto huge = open_array(store, "huge");
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(read_all<uint8_t>(*huge).error().kind, Error::Kind::LimitExceeded);
  // The last six elements, [2^40 - 6, 2^40), lie in one missing chunk and read as six fill values,
  // so the limit applies to what a read needs, not to the array's size.
  auto small = read<uint8_t>(*huge, {{1099511627770, 1099511627776}});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->size(), 6u);
  auto tiny = open_array(store, "tiny_chunks");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(read_all<uint8_t>(*tiny).error().kind, Error::Kind::LimitExceeded);
  auto huge_chunk = open_array(store, "huge_chunk");
  ASSERT_TRUE(huge_chunk.ok());
  EXPECT_FALSE(read_all<uint8_t>(*huge_chunk).ok());
}

// ---- store errors ----

TEST(ZarrStoreErrors, TimeOutsStayDistinguishable) {
  {
    auto store = corpus_copy("v3/zstd_float32");
    // A metadata key timing out makes open fail, and the error still says it timed out.
    store->timed_out_keys.insert("v3/zstd_float32/zarr.json");
    auto a = open_array(store, "v3/zstd_float32");
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is_timed_out());
  }
  {
    auto store = corpus_copy("v3/zstd_float32");
    // c/4/4 is the last chunk of the 5 x 5 grid. A whole read fails with a Storage error that
    // keeps both the time-out flag and the TimedOut name in its debug text.
    store->timed_out_keys.insert("v3/zstd_float32/c/4/4");
    auto a = open_array(store, "v3/zstd_float32");
    ASSERT_TRUE(a.ok());
    auto r = read_all<float>(*a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    EXPECT_TRUE(r.error().is_timed_out());
    EXPECT_NE(r.error().debug_text().find("TimedOut"), std::string::npos);
    // Regions that avoid the chunk still read.
    EXPECT_TRUE(read<float>(*a, {{0, 8}, {0, 5}}).ok());
  }
  {
    auto store = corpus_copy("v3/sharded_int16");
    // For a sharded array the timed-out key is a whole shard; the time-out must still come through
    // the shard read.
    store->timed_out_keys.insert("v3/sharded_int16/c/0/0");
    auto a = open_array(store, "v3/sharded_int16");
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(read_all<int16_t>(*a).error().is_timed_out());
  }
  {
    auto store = corpus_copy("v3/zstd_float32");
    // A plain failure is a Storage error too, but must not be reported as a time-out.
    store->failing_keys.insert("v3/zstd_float32/c/0/0");
    auto a = open_array(store, "v3/zstd_float32");
    ASSERT_TRUE(a.ok());
    auto r = read_all<float>(*a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Storage);
    EXPECT_FALSE(r.error().is_timed_out());
  }
}

TEST(ZarrStoreErrors, RangeAnswersOfTheWrongLengthAreStorageErrors) {
  for (const char* path : {"v3/sharded_int16", "v3/sharded_index_start"}) {
    auto store = corpus_copy(path);
    auto a = open_array(store, path);
    ASSERT_TRUE(a.ok());
    // From here on, every range answer comes back one byte short.
    store->shorten_ranges_by = 1;
    auto r = read<uint8_t>(*a, {});
    EXPECT_FALSE(r.ok());
    // v3/sharded_int16 holds int16, and v3/sharded_index_start is read as uint32. Each is read
    // with its own element type so that the failure comes from the short ranges; the int16 case
    // also checks that the message mentions what was asked.
    if (a->data_type().kind == DataTypeKind::Int16) {
      auto e = read_all<int16_t>(*a);
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().kind, Error::Kind::Storage);
      EXPECT_FALSE(e.error().is_timed_out());
      EXPECT_NE(e.error().to_string().find("were asked"), std::string::npos);
    } else {
      auto e = read_all<uint32_t>(*a);
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().kind, Error::Kind::Storage);
    }
  }
}

TEST(ZarrStoreErrors, ShardedReadsFetchOnlyTheInnerChunksTheyNeed) {
  auto store = corpus_copy("v3/sharded_int16");  // shards 10 x 15 of inner chunks 5 x 5
  auto a = open_array(store, "v3/sharded_int16");
  ASSERT_TRUE(a.ok());
  // Both counters are cleared after open, so only the reads' own fetches count.
  store->whole_reads = 0;
  store->range_reads = 0;
  // Rows 1 to 3 and columns 6 to 8 lie inside inner chunk (0, 1) of shard (0, 0). That takes one
  // range for the shard's index and one for that inner chunk, with no whole-object read.
  ASSERT_TRUE(read<int16_t>(*a, {{1, 4}, {6, 9}}).ok());
  EXPECT_EQ(store->whole_reads, 0);
  EXPECT_EQ(store->range_reads, 2);  // the index and one inner chunk
  store->range_reads = 0;
  ASSERT_TRUE(read<int16_t>(*a, {{0, 10}, {0, 15}}).ok());
  // The 10 x 15 region covers all 2 x 3 inner chunks of the shard: one index read plus six chunk
  // ranges.
  EXPECT_EQ(store->range_reads, 1 + 6);
}

// ---- hostile chunks ----

struct ChunkCase {
  // The array path below the store root, as passed to corpus_copy and open_array.
  const char* array;
  const char* chunk;  // key below the array
};

template <typename F>
void for_each_element_type(const Array& a, F f) {
  switch (a.data_type().kind) {
    case DataTypeKind::Uint8: return f(uint8_t{});
    case DataTypeKind::Uint16: return f(uint16_t{});
    case DataTypeKind::Uint32: return f(uint32_t{});
    case DataTypeKind::Uint64: return f(uint64_t{});
    case DataTypeKind::Int8: return f(int8_t{});
    case DataTypeKind::Int16: return f(int16_t{});
    case DataTypeKind::Int32: return f(int32_t{});
    case DataTypeKind::Int64: return f(int64_t{});
    case DataTypeKind::Float32: return f(float{});
    case DataTypeKind::Float64: return f(double{});
    case DataTypeKind::String: return f(std::string{});
    default: FAIL();
  }
}

// Reads the whole array and answers the error (or nullopt when it read).
std::optional<Error> read_error(SharedStorage store, const std::string& path) {
  auto a = open_array(store, path);
  // An open failure is passed back as is, so callers see open and read errors in one place.
  if (!a) return a.error();
  std::optional<Error> out;
  // Reads the whole array with the matching element type; out stays empty when the read succeeds.
  for_each_element_type(*a, [&](auto t) {
    auto r = read_all<decltype(t)>(*a);
    if (!r) out = r.error();
  });
  return out;
}

TEST(ZarrHostileChunks, TruncatedChunksAreCodecErrors) {
  const ChunkCase cases[] = {
      {"v3/bytes_int16", "c/0/0"},     {"v3/zstd_float32", "c/1/2"},
      {"v3/gzip_uint16", "c/0/0"},     {"v3/crc32c_int64", "c/0/0"},
      {"v3/blosc_ramp_int32", "c/0/0"}, {"v3/blosc_lz4_shuffle_int32", "c/0/0"},
      {"v3/numcodecs_zlib_int8", "c/0/0"}, {"v3/strings", "c/0"},
      {"v2/lz4_int64", "0.0"},          {"v2/zlib_int32", "0.0"},
      {"v2/strings", "0"},              {"v2/big_endian_none", "0.0"},
      {"v3/column_zstd_int32", "c/1"},  {"v3/column_blosc_float64", "c/2"},
      {"v3/column_bytes_uint16", "c/0"},
  };
  for (const auto& c : cases) {
    // Chunk keys use slashes for version 3 and dots for version 2, as the cases show.
    const std::string key = std::string(c.array) + "/" + c.chunk;
    const auto original = corpus_copy(c.array)->value(key);
    ASSERT_GT(original.size(), 4u) << key;
    // Each chunk is cut to nothing, to three bytes, to half and to one byte short; the assertion
    // above keeps all four lengths below the full size.
    for (std::size_t keep :
         {std::size_t{0}, std::size_t{3}, original.size() / 2, original.size() - 1}) {
      auto store = corpus_copy(c.array);
      store->set(key, std::vector<uint8_t>(original.begin(), original.begin() + keep));
      auto e = read_error(store, c.array);
      // Every cut must fail as a Codec error, including the uncompressed bytes codec and text
      // chunks, not just compressed ones.
      ASSERT_TRUE(e.has_value()) << key << " cut to " << keep;
      EXPECT_EQ(e->kind, Error::Kind::Codec) << key << " cut to " << keep << ": " << describe(*e);
    }
  }
}

TEST(ZarrHostileChunks, BadBloscHeadersAreRefusedBeforeDecompressing) {
  const std::string path = "v3/blosc_ramp_int32";
  const std::string key = path + "/c/0/0";
  const auto original = corpus_copy(path)->value(key);
  // The spoils below assume a version 2 blosc header with compressed blocks. Byte 0 holds the
  // format version, byte 2 the flags and byte 3 the type size. 32-bit fields follow for the
  // decoded size at 4, the block size at 8 and the compressed size at 12, with block start offsets
  // from 16.
  ASSERT_EQ(original[0], 2);  // format version
  ASSERT_EQ(original[2] & 0x02, 0);  // real blocks, not a plain copy
  using Spoil = void (*)(std::vector<uint8_t>&);
  // Each case damages one header field: bad versions, a zero type size, decoded sizes far too
  // large or not matching, block sizes of 0 or 1, compressed sizes beyond the chunk, a block start
  // past the end or inside the header, unknown compressor bits, and a plain-copy flag on
  // compressed blocks.
  const std::pair<const char*, Spoil> cases[] = {
      {"version 0", [](auto& v) { v[0] = 0; }},
      {"version 9", [](auto& v) { v[0] = 9; }},
      {"type size 0", [](auto& v) { v[3] = 0; }},
      {"nbytes huge", [](auto& v) { put_u32(v, 4, 0x7fff0000u); }},
      {"nbytes short", [](auto& v) { put_u32(v, 4, 4092); }},
      {"block size 0", [](auto& v) { put_u32(v, 8, 0); }},
      {"block size 1", [](auto& v) { put_u32(v, 8, 1); }},
      {"cbytes larger", [](auto& v) { put_u32(v, 12, static_cast<uint32_t>(v.size() + 1)); }},
      {"cbytes huge", [](auto& v) { put_u32(v, 12, 0xfffffff0u); }},
      {"block start past the end", [](auto& v) { put_u32(v, 16, 0xfffffff0u); }},
      {"block start in the header", [](auto& v) { put_u32(v, 20, 4); }},
      {"unknown compressor", [](auto& v) { v[2] = static_cast<uint8_t>(v[2] | 0xe0); }},
      {"claims a plain copy", [](auto& v) { v[2] = static_cast<uint8_t>(v[2] | 0x02); }},
  };
  for (const auto& [what, spoil] : cases) {
    auto store = corpus_copy(path);
    auto bytes = original;
    // The chunk is spoiled in a fresh store copy each time, so one case cannot leak into the next.
    spoil(bytes);
    store->set(key, bytes);
    auto e = read_error(store, path);
    ASSERT_TRUE(e.has_value()) << what;
    EXPECT_EQ(e->kind, Error::Kind::Codec) << what << ": " << describe(*e);
  }
  // Garbage inside the blocks must not crash; blosc may or may not notice it.
  for (std::size_t at = 40; at < original.size(); at += 37) {
    auto store = corpus_copy(path);
    auto bytes = original;
    bytes[at] ^= 0x5a;
    store->set(key, bytes);
    (void)read_error(store, path);
  }
}

// One widely used version 2 writer appends 16 bytes to every blosc chunk; the frame's own
// size says where it ends. A chunk shorter than its frame stays a codec error (above).
TEST(ZarrHostileChunks, BytesAfterABloscFrameAreIgnored) {
  const std::string path = "v3/blosc_ramp_int32";
  auto store = corpus_copy(path);
  // The unspoiled read gives the values that the padded chunk must reproduce.
  auto expected = read_all<int32_t>(*open_array(store, path));
  ASSERT_TRUE(expected.ok());
  auto bytes = store->value(path + "/c/0/0");
  // Sixteen 0xab bytes go after the frame, and the read must still equal the unpadded one.
  bytes.insert(bytes.end(), 16, 0xab);
  store->set(path + "/c/0/0", bytes);
  auto got = read_all<int32_t>(*open_array(store, path));
  ASSERT_TRUE(got.ok()) << describe(got.error());
  EXPECT_EQ(*got, *expected);
}

TEST(ZarrHostileChunks, DecodedSizeMismatchIsACodecError) {
  // The chunks are kept; the metadata claims a wider element type, so each chunk decodes to
  // half the bytes the reader expects.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"v3/zstd_float32", "zarr.json", "\"float32\"", "\"float64\""},
      {"v3/gzip_uint16", "zarr.json", "\"uint16\"", "\"uint32\""},
      {"v3/blosc_ramp_int32", "zarr.json", "\"int32\"", "\"int64\""},
      {"v3/zstd_crc32c_uint64", "zarr.json", "\"uint64\"", "\"uint32\""},
      {"v3/column_zstd_int32", "zarr.json", "\"int32\"", "\"int64\""},
      {"v3/column_blosc_float64", "zarr.json", "\"float64\"", "\"float32\""},
      {"v3/column_bytes_uint16", "zarr.json", "\"uint16\"", "\"uint32\""},
      {"v2/lz4_int64", ".zarray", "<i8", "<i4"},
      {"v2/zstd_uint16", ".zarray", "<u2", "<u4"},
      {"v2/strings", ".zarray", "\"chunks\": [\n    5", "\"chunks\": [\n    6"},
  };
  // Each case rewrites the element type in the metadata text, except v2/strings, whose chunk size
  // goes from 5 to 6. The search strings include the exact spacing and newline of the corpus file.
  // Some cases narrow the type instead, so chunks decode to twice the expected bytes; either way
  // the read must give a Codec error.
  for (const auto& [path, meta, from, to] : cases) {
    auto store = corpus_copy(path);
    const std::string key = std::string(path) + "/" + meta;
    store->set_text(key, replaced(text_of(*store, key), from, to));
    auto e = read_error(store, path);
    ASSERT_TRUE(e.has_value()) << path;
    EXPECT_EQ(e->kind, Error::Kind::Codec) << path << ": " << describe(*e);
  }
}

TEST(ZarrHostileChunks, WrongChecksumsAreCodecErrors) {
  {
    auto store = corpus_copy("v3/crc32c_int64");
    const std::string key = "v3/crc32c_int64/c/2/3";
    auto bytes = store->value(key);
    // Flips one bit of chunk c/2/3 without touching its crc32c, so the stored checksum no longer
    // matches, and the message must say so.
    bytes[7] ^= 1;
    store->set(key, bytes);
    auto e = read_error(store, "v3/crc32c_int64");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, Error::Kind::Codec);
    EXPECT_NE(e->message.find("checksum"), std::string::npos);
  }
  {
    auto store = corpus_copy("v3/sharded_int16");
    const std::string key = "v3/sharded_int16/c/0/0";
    auto bytes = store->value(key);
    // The shard ends with 100 bytes of index (6 entries of 16 bytes plus a 4-byte crc32c), so 20
    // bytes from the end lies among the entries. Nothing is resealed, so the index checksum fails.
    bytes[bytes.size() - 20] ^= 1;  // inside the index
    store->set(key, bytes);
    auto e = read_error(store, "v3/sharded_int16");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, Error::Kind::Codec);
  }
}

// The index of shard c/0/0 of v3/sharded_int16: 2 x 3 entries of 16 bytes, then a crc32c.
struct ShardIndexCase {
  // The case label printed in failure messages.
  const char* what;
  uint64_t offset;  // of entry 0; UINT64_MAX - 1 means "the shard's size plus 100"
  // Written into entry 0 after the offset; UINT64_MAX in both fields would mark an empty inner
  // chunk.
  uint64_t nbytes;
  // Whether the store reports object sizes, which lets the reader check an offset against the
  // shard's length.
  bool report_sizes;
  Error::Kind expected;
};

TEST(ZarrHostileChunks, ShardIndexEntriesAreCheckedBeforeUse) {
  // With the size known, an entry past the end is caught as a Codec error; without it, the range
  // read itself fails at the store. An offset near 2^64 plus 10 wraps, and an offset of UINT64_MAX
  // with a real length is a Codec error. A terabyte entry hits the limit, and lengths of 3 and
  // 200000 bytes are Codec errors, the latter far above the 50 bytes of 25 int16 elements.
  const ShardIndexCase cases[] = {
      {"past the end, size known", UINT64_MAX - 1, 50, true, Error::Kind::Codec},
      {"past the end, size unknown", UINT64_MAX - 1, 50, false, Error::Kind::Storage},
      {"offset overflows", UINT64_MAX - 5, 10, false, Error::Kind::Codec},
      {"half empty", UINT64_MAX, 10, false, Error::Kind::Codec},
      {"inner chunk of a terabyte", 0, uint64_t{1} << 40, false, Error::Kind::LimitExceeded},
      {"wrong length", 0, 3, false, Error::Kind::Codec},
      {"far larger than its elements", 0, 200000, false, Error::Kind::Codec},
  };
  for (const auto& c : cases) {
    auto store = corpus_copy("v3/sharded_int16");
    store->report_sizes = c.report_sizes;
    const std::string key = "v3/sharded_int16/c/0/0";
    auto bytes = store->value(key);
    // Entries start 100 bytes before the end; each holds a little-endian 64-bit offset followed by
    // a 64-bit byte count.
    const std::size_t index = bytes.size() - (6 * 16 + 4);
    put_u64(bytes, index, c.offset == UINT64_MAX - 1 ? bytes.size() + 100 : c.offset);
    put_u64(bytes, index + 8, c.nbytes);
    // The checksum is recomputed over the index alone, so the entry checks, not the crc32c, are
    // what must fail.
    reseal(bytes, index);
    store->set(key, bytes);
    auto e = read_error(store, "v3/sharded_int16");
    ASSERT_TRUE(e.has_value()) << c.what;
    EXPECT_EQ(e->kind, c.expected) << c.what << ": " << describe(*e);
  }
}

TEST(ZarrHostileChunks, EmptyInnerChunksReadAsFill) {
  auto store = corpus_copy("v3/sharded_int16");  // fill value -1
  const std::string key = "v3/sharded_int16/c/0/0";
  auto bytes = store->value(key);
  const std::size_t index = bytes.size() - (6 * 16 + 4);
  // Both fields at UINT64_MAX mark inner chunk (0, 0) as empty.
  put_u64(bytes, index, UINT64_MAX);
  put_u64(bytes, index + 8, UINT64_MAX);
  reseal(bytes, index);
  store->set(key, bytes);
  auto a = open_array(store, "v3/sharded_int16");
  ASSERT_TRUE(a.ok());
  // The empty inner chunk reads as 25 fill values, while its neighbour (0, 1) still reads
  // something other than all fill.
  auto v = read<int16_t>(*a, {{0, 5}, {0, 5}});
  ASSERT_TRUE(v.ok()) << describe(v.error());
  EXPECT_EQ(*v, std::vector<int16_t>(25, -1));
  auto next = read<int16_t>(*a, {{0, 5}, {5, 10}});
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, std::vector<int16_t>(25, -1));
}

TEST(ZarrHostileChunks, CorruptTextChunksAreCodecErrors) {
  const std::string key = "v3/strings/c/0";
  const auto original = corpus_copy("v3/strings")->value(key);
  auto decompressed_store = std::make_shared<MemoryStorage>();
  // Hand-written uncompressed text chunks: a count that disagrees, a length past the end.
  const std::string doc =
      v3_array_json("[2]", "[2]", "string", R"("")", R"([{"name":"vlen-utf8"}])");
  // Each chunk is a little-endian 32-bit count, then a 32-bit length and the bytes of each item.
  // In order: a count of 3 with only two items, a second length of 9 with one byte left, a length
  // of 0xffffffff with nothing after it, and a count of 2 with no items at all.
  const std::vector<std::vector<uint8_t>> chunks = {
      {3, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b'},
      {2, 0, 0, 0, 1, 0, 0, 0, 'a', 9, 0, 0, 0, 'b'},
      {2, 0, 0, 0, 1, 0, 0, 0, 'a', 0xff, 0xff, 0xff, 0xff},
      {2, 0, 0, 0},
  };
  for (const auto& chunk : chunks) {
    auto store = std::make_shared<MemoryStorage>();
    store->set_text("s/zarr.json", doc);
    store->set("s/c/0", chunk);
    auto e = read_error(store, "s");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, Error::Kind::Codec) << describe(*e);
  }
  auto store = std::make_shared<MemoryStorage>();
  store->set_text("s/zarr.json", doc);
  // A well-formed chunk, count 2 with "a" and "bc", must read back exactly.
  store->set("s/c/0", {2, 0, 0, 0, 1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b', 'c'});
  auto a = open_array(store, "s");
  ASSERT_TRUE(a.ok());
  auto v = read_all<std::string>(*a);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "bc"}));
}

TEST(ZarrSharding, ShardsBehindAnotherCodecAreDecodedWhole) {
  // A checksum around each whole shard: the shard can no longer be read by ranges.
  auto reference_store = corpus_copy("v3/sharded_int16");
  auto reference = open_array(reference_store, "v3/sharded_int16");
  ASSERT_TRUE(reference.ok());
  auto expected = read_all<int16_t>(*reference);
  ASSERT_TRUE(expected.ok());

  auto store = corpus_copy("v3/sharded_int16");
  const std::string meta = "v3/sharded_int16/zarr.json";
  Value doc = Value::parse(text_of(*store, meta));
  // Appends a crc32c codec after sharding in the chain; the loop below writes the chain back into
  // the document's own codecs member.
  Value codecs = *doc.find("codecs");
  codecs.as_array().push_back(orvel_core::json::Object{{"name", "crc32c"}});
  for (auto& [k, v] : doc.as_object()) {
    if (k == "codecs") v = codecs;
  }
  store->set_text(meta, doc.dump());
  for (const auto& key : store->keys()) {
    // Only keys containing /c/ are chunk keys; the metadata was rewritten above.
    if (key.find("/c/") == std::string::npos) continue;
    auto bytes = store->value(key);
    // Four bytes are added, and the crc32c over the original shard is written into them, matching
    // the codec appended to the chain.
    bytes.resize(bytes.size() + 4);
    reseal(bytes);
    store->set(key, bytes);
  }
  auto a = open_array(store, "v3/sharded_int16");
  ASSERT_TRUE(a.ok()) << describe(a.error());
  store->range_reads = 0;
  auto got = read_all<int16_t>(*a);
  ASSERT_TRUE(got.ok()) << describe(got.error());
  EXPECT_EQ(*got, *expected);
  // With a checksum around each shard, the reader must fetch shards whole and make no range reads,
  // yet return the same values.
  EXPECT_EQ(store->range_reads, 0);
}

}  // namespace
}  // namespace orvel_zarr::reader::testing

namespace orvel_zarr::reader::testing {
namespace {

TEST(ZarrDataTypes, Version2TypestringsAndTheirByteOrder) {
  struct Case {
    const char* typestring;
    DataTypeKind kind;
    ByteOrder order;
  };
  // Typestrings are a byte-order character, a kind letter and a size in bytes. One-byte types and
  // objects report no byte order, whatever character they carry, and <U10 and <M8[ns] parse as
  // Other rather than failing.
  const Case cases[] = {
      {"<f4", DataTypeKind::Float32, ByteOrder::Little},
      {">f8", DataTypeKind::Float64, ByteOrder::Big},
      {"|u1", DataTypeKind::Uint8, ByteOrder::NotApplicable},
      {"<u1", DataTypeKind::Uint8, ByteOrder::NotApplicable},
      {">i2", DataTypeKind::Int16, ByteOrder::Big},
      {"<u8", DataTypeKind::Uint64, ByteOrder::Little},
      {"|b1", DataTypeKind::Bool, ByteOrder::NotApplicable},
      {"<f2", DataTypeKind::Float16, ByteOrder::Little},
      {"<c8", DataTypeKind::Complex64, ByteOrder::Little},
      {">c16", DataTypeKind::Complex128, ByteOrder::Big},
      {"|O", DataTypeKind::String, ByteOrder::NotApplicable},
      {"<U10", DataTypeKind::Other, ByteOrder::Little},
      {"<M8[ns]", DataTypeKind::Other, ByteOrder::Little},
  };
  for (const auto& c : cases) {
    auto t = parse_v2_data_type(c.typestring);
    ASSERT_TRUE(t.ok()) << c.typestring;
    EXPECT_EQ(t->data_type.kind, c.kind) << c.typestring;
    EXPECT_EQ(t->byte_order, c.order) << c.typestring;
  }
  // Refused: empty, no order character, a float of 3 bytes, | on a two-byte integer, a 16-byte
  // integer, the = order, an unknown kind letter, an object with a size, and a size too large to
  // hold.
  for (const char* bad : {"", "f4", "<f3", "|i2", "<i16", "=f4", "<x4", "|O8", "<f99999999999"}) {
    EXPECT_FALSE(parse_v2_data_type(bad).ok()) << bad;
  }
}

TEST(ZarrDataTypes, Version3NamesRoundTrip) {
  for (const char* name : {"uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32",
                           "int64", "float32", "float64", "string", "bool", "float16",
                           "complex64", "complex128"}) {
    auto t = parse_v3_data_type(name);
    ASSERT_TRUE(t.ok()) << name;
    // Each name parses, and v3_name gives the same text back.
    EXPECT_EQ(t->v3_name(), std::optional<std::string_view>(name));
  }
  // Names are case-sensitive, and a name outside the accepted list is UnsupportedDataType.
  EXPECT_EQ(parse_v3_data_type("Float32").error().kind, Error::Kind::UnsupportedDataType);
  EXPECT_EQ(parse_v3_data_type("r16").error().kind, Error::Kind::UnsupportedDataType);
}

}  // namespace
}  // namespace orvel_zarr::reader::testing

namespace orvel_zarr::reader::testing {
namespace {

// Answers chunk reads only after a long wait, so that a read can be dropped midway.
class SlowStorage : public orvel_test::MemoryStorage {
 public:
  // Keys containing /c/ are chunks and wait 30 seconds before answering. Metadata reads go
  // straight through, so open_array still succeeds promptly.
  Task<orvel_core::zarr::ReadResult> get(std::string key) override {
    if (key.find("/c/") != std::string::npos) {
      // The wait is co_awaited on the runtime, so dropping the task can end it early.
      co_await orvel_core::runtime::sleep_for(std::chrono::seconds(30));
    }
    co_return co_await MemoryStorage::get(std::move(key));
  }
};

TEST(ZarrCancellation, ADroppedReadReleasesEverything) {
  auto source = corpus_copy("v3/large_chunks_float64");
  auto store = std::make_shared<SlowStorage>();
  for (const auto& key : source->keys()) store->set(key, source->value(key));
  auto a = open_array(store, "v3/large_chunks_float64");
  ASSERT_TRUE(a.ok());
  // The 50 ms timeout ends the read while its chunk reads are still waiting.
  auto outcome = block_on(orvel_core::runtime::with_timeout(a->read_all<double>(),
                                                            std::chrono::milliseconds(50)));
  EXPECT_FALSE(outcome.has_value());
  // The weak pointer expires only once every reference to the store is gone, including any held by
  // the waiting chunk reads.
  std::weak_ptr<orvel_test::MemoryStorage> weak = store;
  // Assigning an error drops the Array, and with it any reference it holds to the store; the
  // test's own shared pointer is dropped next.
  a = Error::make(Error::Kind::NotFound, "dropped");
  store.reset();
  // The chunk reads still waiting are cancelled and unwind on the runtime's threads, before
  // their 30-second wait would end (however loaded the machine, well before 20 s).
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 10 ms until the store is freed or 20 seconds pass.
  while (!weak.expired() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvel_zarr::reader::testing
