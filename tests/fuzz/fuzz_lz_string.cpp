// LZ-String compression of any text decompresses to the same UTF-16 units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lz_string.hpp"
#include "lz_string_decompress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] << 8 | data[2 * i + 1]);
  }
  const std::vector<uint16_t> packed = orvel_core::lz_string::compress(units);
  const auto back = orvel_test::lz_string_decompress(packed);
  if (!back || *back != units) std::abort();
  // The UTF-8 path (invalid sequences included) must not fail either.
  (void)orvel_core::lz_string::compress_to_uint8_array(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
