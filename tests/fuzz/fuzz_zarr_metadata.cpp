// Zarr metadata (v2 and v3) and the chunks it describes: the first part of the input is the
// array's metadata document, each further part the chunk at the next index along the first axis
// (under every key encoding).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto parts = orvel_fuzz::split_parts(
      std::string_view(reinterpret_cast<const char*>(data), size));
  auto store = std::make_shared<orvel_test::MemoryStorage>();
  const std::string_view metadata = parts[0];
  const bool v2 = metadata.find("\"zarr_format\":2") != std::string_view::npos ||
                  metadata.find("\"zarr_format\": 2") != std::string_view::npos;
  store->set(v2 ? "a/.zarray" : "a/zarr.json", orvel_fuzz::bytes_of(metadata));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string n = std::to_string(i - 1);
    for (const std::string& key : {"a/c/" + n, "a/c/" + n + "/0", "a/c/" + n + "/0/0", "a/" + n,
                                   "a/" + n + ".0", "a/" + n + ".0.0", "a/c." + n,
                                   "a/c." + n + ".0", "a/" + n + "/0"}) {
      store->set(key, orvel_fuzz::bytes_of(parts[i]));
    }
  }
  orvel_fuzz::open_and_read(store, "a");
  return 0;
}
