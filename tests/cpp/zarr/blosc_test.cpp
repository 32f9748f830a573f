// Chunks compressed here with every inner compressor and shuffle of the blosc library, read
// back through the reader.
#include <blosc.h>
#include <gtest/gtest.h>

#include <sstream>

#include "test_helpers.hpp"

namespace orvel_zarr::reader::testing {
namespace {

// Splits the comma-separated compressor list that the blosc build reports into one name per entry,
// so the test covers whatever that build was compiled with.
std::vector<std::string> compressors() {
  std::vector<std::string> out;
  std::stringstream list(blosc_list_compressors());
  for (std::string name; std::getline(list, name, ',');) out.push_back(name);
  return out;
}

TEST(ZarrBlosc, EveryInnerCompressorAndShuffleDecodes) {
  const auto names = compressors();
  ASSERT_FALSE(names.empty());
  // Two chunks of a smooth ramp (so that blosc really compresses) and a partial third.
  std::vector<int32_t> values(2500);
  // Dividing by three repeats each value three times (0,0,0,1,1,1,...), which gives blosc runs to
  // compress; element 2499 holds 833.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i / 3);
  for (const auto& name : names) {
    // The metadata says "shuffle" for all three modes, so the test expects decoding to follow the
    // shuffle mode recorded in each chunk's own blosc header.
    for (int shuffle : {BLOSC_NOSHUFFLE, BLOSC_SHUFFLE, BLOSC_BITSHUFFLE}) {
      auto store = std::make_shared<MemoryStorage>();
      store->set_text("a/zarr.json",
                      R"({"zarr_format":3,"node_type":"array","shape":[2500],"data_type":"int32",)"
                      R"("chunk_grid":{"name":"regular","configuration":{"chunk_shape":[1000]}},)"
                      R"("chunk_key_encoding":{"name":"default"},"fill_value":0,"codecs":[)"
                      R"({"name":"bytes","configuration":{"endian":"little"}},)"
                      R"({"name":"blosc","configuration":{"cname":")" +
                          name + R"(","clevel":5,"shuffle":"shuffle","typesize":4}}]})");
      // Chunk 2 covers elements 2000..2999, but only 2000..2499 exist; the rest stay 0, which
      // matches fill_value, because each stored chunk is full size.
      for (int c = 0; c < 3; ++c) {
        std::vector<int32_t> chunk(1000, 0);
        for (int i = 0; i < 1000 && c * 1000 + i < 2500; ++i) chunk[i] = values[c * 1000 + i];
        // The raw size plus BLOSC_MAX_OVERHEAD always fits blosc's output, even for input it
        // cannot compress.
        std::vector<uint8_t> packed(chunk.size() * 4 + BLOSC_MAX_OVERHEAD);
        // Compression level 5 and type size 4 match the metadata; block size 0 lets blosc choose,
        // and 1 is the thread count.
        const int n = blosc_compress_ctx(5, shuffle, 4, chunk.size() * 4, chunk.data(),
                                         packed.data(), packed.size(), name.c_str(), 0, 1);
        ASSERT_GT(n, 0) << name;
        packed.resize(static_cast<std::size_t>(n));
        // The default key encoding puts chunk c under "c/" with '/' separators, which gives keys
        // a/c/0 to a/c/2.
        store->set("a/c/" + std::to_string(c), packed);
      }
      auto a = open_array(store, "a");
      ASSERT_TRUE(a.ok()) << describe(a.error());
      auto got = read_all<int32_t>(*a);
      ASSERT_TRUE(got.ok()) << name << " shuffle " << shuffle << ": " << describe(got.error());
      EXPECT_EQ(*got, values) << name << " shuffle " << shuffle;
      // Elements 990..1010 span the end of chunk 0 and the start of chunk 1, so this checks a read
      // that stitches two chunks together.
      auto part = read<int32_t>(*a, {{990, 1010}});
      ASSERT_TRUE(part.ok());
      EXPECT_EQ(*part, std::vector<int32_t>(values.begin() + 990, values.begin() + 1010));
    }
  }
}

}  // namespace
}  // namespace orvel_zarr::reader::testing
