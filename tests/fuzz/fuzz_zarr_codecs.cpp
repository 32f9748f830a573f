// Every codec, alone and inside a shard: the first byte picks a codec chain, the rest is the
// one chunk (or shard) of a small array.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

namespace {

// Builds a Zarr v3 metadata document for a 6×4 array whose one regular chunk covers the whole
// shape, so the single stored key "c/0/0" holds every element; `dtype` and `codecs` are spliced in
// as raw JSON text, unescaped.
std::string array_json(const std::string& dtype, const std::string& codecs) {
  return R"({"zarr_format":3,"node_type":"array","shape":[6,4],"data_type":")" + dtype +
         R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":[6,4]}},)"
         R"("chunk_key_encoding":{"name":"default"},"fill_value":0,"codecs":)" + codecs + "}";
}

// Wraps the inner codecs in a sharding codec with 3×2 inner chunks, so the one 6×4 shard holds 2×2
// = 4 inner chunks plus an index decoded through `index`.
std::string sharded(const std::string& inner, const std::string& index) {
  return R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[3,2],"codecs":)" + inner +
         R"(,"index_codecs":)" + index + "}}]";
}

// The bytes codec is given in both byte orders so that big-endian decoding is reached too.
const std::string kLittle = R"({"name":"bytes","configuration":{"endian":"little"}})";
const std::string kBig = R"({"name":"bytes","configuration":{"endian":"big"}})";
const std::string kCrc = R"({"name":"crc32c"})";

std::vector<std::string> chains() {
  const std::string blosc =
      R"({"name":"blosc","configuration":{"cname":"lz4","clevel":5,"shuffle":"shuffle","typesize":4}})";
  const std::string zstd = R"({"name":"zstd","configuration":{"level":1}})";
  const std::string gzip = R"({"name":"gzip","configuration":{"level":1}})";
  const std::string transpose = R"({"name":"transpose","configuration":{"order":[1,0]}})";
  return {
      array_json("int32", "[" + kLittle + "]"),
      array_json("float64", "[" + kBig + "]"),
      array_json("int32", "[" + kLittle + "," + blosc + "]"),
      array_json("uint16", "[" + kLittle + "," + zstd + "]"),
      array_json("int32", "[" + kLittle + "," + gzip + "]"),
      array_json("int64", "[" + kLittle + "," + kCrc + "]"),
      array_json("uint32", "[" + transpose + "," + kLittle + "]"),
      array_json("int8", R"([{"name":"bytes"},{"name":"numcodecs.zlib","configuration":{"level":1}}])"),
      array_json("float32", R"([)" + kLittle + R"(,{"name":"numcodecs.lz4","configuration":{}}])"),
      array_json("string", R"([{"name":"vlen-utf8"}])"),
      array_json("int16", sharded("[" + kLittle + "]", "[" + kLittle + "," + kCrc + "]")),
      array_json("int32", sharded("[" + kLittle + "," + blosc + "]", "[" + kLittle + "]")),
      array_json("float32", sharded("[" + kLittle + "," + zstd + "]", "[" + kLittle + "," + kCrc + "]")),
      array_json("string", sharded(R"([{"name":"vlen-utf8"}])", "[" + kLittle + "]")),
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Built once per process; the first byte modulo the chain count (14) picks one, e.g. byte 20
  // gives 20 % 14 = 6, the transpose chain.
  static const std::vector<std::string> all = chains();
  // With no bytes there is no selector byte to read.
  if (size == 0) return 0;
  auto store = std::make_shared<orvel_test::MemoryStorage>();
  store->set_text("a/zarr.json", all[data[0] % all.size()]);
  // Every byte after the selector, possibly none, is the stored chunk or shard, undecoded.
  store->set("a/c/0/0", std::vector<uint8_t>(data + 1, data + size));
  orvel_fuzz::open_and_read(store, "a");
  return 0;
}
