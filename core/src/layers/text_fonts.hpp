// Fonts of the text layer: the fourteen built-in faces carried inside the module, the font keys,
// and the per-thread parsed fonts (`FONT_ATLAS`) with the glyph metrics and coverage bitmaps
// that the glyph atlas is built from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render_traits.hpp"

namespace orvel_core::layers::text_fonts {

using render_traits::FontStyle;
using render_traits::FontWeight;

// Font key of the fallback face in memo keys.
inline constexpr std::string_view kDefaultFontKey = "_default";
// Store that serves fonts other than the built-in ones.
inline constexpr std::string_view kFontStoreName = "__fonts__";

// "Normal"/"Bold" and "Normal"/"Italic"/"Oblique".
std::string_view weight_text(FontWeight weight);
std::string_view style_text(FontStyle style);
// "{family}/{weight}/{style}", e.g. "Courier/Bold/Italic".
std::string font_key(std::string_view family, FontWeight weight, FontStyle style);
// The key of a font in the store: "{family}/{weight}/{style}.ttf".
std::string font_store_key(std::string_view family, FontWeight weight, FontStyle style);

// The file name of the built-in face for a family (exact, case-sensitive), or none when the
// family is not built in. Italic and Oblique select the same face.
std::optional<std::string_view> builtin_face(std::string_view family, FontWeight weight,
                                             FontStyle style);
// The file name of the fallback face (Nimbus Sans Regular).
std::string_view fallback_face();
// The bytes of a built-in face (empty for an unknown name).
std::span<const uint8_t> builtin_face_bytes(std::string_view file_name);

// The bytes of one font and the identity under which its parse is kept on a thread. Built-in
// faces are kept under their own file name, so a family that falls back to the fallback face
// never gets that face stored under its own name.
struct FontSource {
  std::string identity;
  std::shared_ptr<const std::vector<uint8_t>> owned;  // set for fetched fonts
  std::span<const uint8_t> bytes;

  static FontSource builtin(std::string_view file_name);
  static FontSource fetched(std::string font_key,
                            std::shared_ptr<const std::vector<uint8_t>> bytes);
};

// One glyph rasterised at a pixel size: 8-bit coverage rows, top row first, and its metrics
// (pixels, y upwards from the baseline).
struct GlyphBitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> coverage;  // width x height
  int32_t left = 0;                // bitmap's left edge relative to the pen position
  int32_t bottom = 0;              // bitmap's bottom edge relative to the baseline
  double advance = 0.0;            // unrounded horizontal advance
};

// Size of a glyph's bitmap before it is rasterised (an upper bound of the rendered one).
struct GlyphExtent {
  uint32_t width = 0;
  uint32_t height = 0;
  double advance = 0.0;
};

// A parsed font at one pixel size. Works on the calling thread's parsed-font map (parsing the
// bytes on the first use of an identity on this thread); use it without suspending in between,
// since the font belongs to the thread. Unreadable bytes end the request with "load font: "
// followed by the parser's error.
class SizedFont {
 public:
  SizedFont(const FontSource& source, double pixel_size);
  ~SizedFont();
  SizedFont(const SizedFont&) = delete;
  SizedFont& operator=(const SizedFont&) = delete;

  // The font's ascender in pixels, rounded up; the pixel size when it has no horizontal header.
  double ascent() const { return ascent_; }
  uint32_t glyph_index(char32_t code_point) const;
  GlyphExtent extent(uint32_t glyph) const;
  GlyphBitmap rasterize(uint32_t glyph) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  double ascent_ = 0.0;
};

// Number of fonts parsed and kept on this thread (for tests).
std::size_t parsed_font_count();
// Drops this thread's parsed fonts (for fuzzing, which parses a new font per input).
void forget_parsed_fonts();
// Whether this thread holds a parse under `identity` (for tests).
bool has_parsed_font(std::string_view identity);

// The code points of UTF-8 text; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view text);

}  // namespace orvel_core::layers::text_fonts
