// Fonts fetched from a store: the input is the font file; a few glyphs are measured and drawn.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "layers/text_fonts.hpp"

using namespace orvel_core::layers::text_fonts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  try {
    SizedFont font(FontSource::fetched("fuzz", bytes), 24.0);
    for (char32_t c : {U'A', U'g', U'%', U'\u00e9', U'\u4e2d', U'\U0001F600'}) {
      const uint32_t glyph = font.glyph_index(c);
      (void)font.extent(glyph);
      (void)font.rasterize(glyph);
    }
  } catch (const std::exception&) {
    // Unreadable fonts end the request with "load font: ...": fine.
  }
  forget_parsed_fonts();
  return 0;
}
