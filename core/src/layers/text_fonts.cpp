/*
 * Maps font families to embedded face files, parses font bytes with FreeType into faces kept per
 * thread under an identity, and turns glyphs into metrics and 8-bit coverage bitmaps at one pixel
 * size; it also decodes UTF-8 into code points. A FontSource carries the bytes and identity, and
 * SizedFont takes its face from the thread's FontAtlas through parsed_face, parsing only on first
 * use. The constructor then sets the face's size. extent and rasterize each load one glyph into
 * the face's single glyph slot. The size is set on the shared face, so glyph calls use whatever
 * size was last set on it on this thread.
 */
#include "layers/text_fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <limits>
#include <unordered_map>

#include "fault.hpp"

// Declared outside the namespace and resolved at link time; builtin_face_bytes is its only caller
// here.
std::string_view embedded_font(std::string_view name);

namespace orvel_core::layers::text_fonts {

namespace {

// One family's file names, one per weight and style pair; builtin_face picks the column.
struct FaceRow {
  std::string_view family;
  std::string_view regular;
  std::string_view italic;
  std::string_view bold;
  std::string_view bold_italic;
};

// Families are matched exactly. Row 0's regular file is what fallback_face returns, so reordering
// rows changes the fallback. Rows that repeat one file in all four columns draw the same face
// whatever the weight and style.
constexpr FaceRow kBuiltinFaces[] = {
    {"Helvetica", "NimbusSans-Regular.otf", "NimbusSans-Italic.otf", "NimbusSans-Bold.otf",
     "NimbusSans-BoldItalic.otf"},
    {"Courier", "NimbusMonoPS-Regular.otf", "NimbusMonoPS-Italic.otf", "NimbusMonoPS-Bold.otf",
     "NimbusMonoPS-BoldItalic.otf"},
    {"Times-Roman", "NimbusRoman-Regular.otf", "NimbusRoman-Italic.otf", "NimbusRoman-Bold.otf",
     "NimbusRoman-BoldItalic.otf"},
    {"Times", "NimbusRoman-Regular.otf", "NimbusRoman-Italic.otf", "NimbusRoman-Bold.otf",
     "NimbusRoman-BoldItalic.otf"},
    {"ZapfDingbats", "D050000L.otf", "D050000L.otf", "D050000L.otf", "D050000L.otf"},
    {"Symbol", "StandardSymbolsPS.otf", "StandardSymbolsPS.otf", "StandardSymbolsPS.otf",
     "StandardSymbolsPS.otf"},
};

// FreeType returns no string when it is built without error strings, so the numeric code is used
// instead.
std::string error_text(FT_Error error) {
  if (const char* s = FT_Error_String(error)) return s;
  return "FreeType error " + std::to_string(error);
}

// Never returns, so callers need no code after a failed FreeType call.
[[noreturn]] void load_failed(FT_Error error) { fault("load font: " + error_text(error)); }

// For built-in sources `owned` stays null, because FontSource::builtin never sets it.
struct ParsedFont {
  FT_Face face = nullptr;
  // Memory faces read from these bytes for as long as the face lives.
  std::shared_ptr<const std::vector<uint8_t>> owned;
};

// `FONT_ATLAS`: the parsed fonts of one thread, by identity. The library is per thread too:
// FreeType objects may not be used from two threads at once.
struct FontAtlas {
  // Null when initialisation failed; parsed_face faults on every later miss.
  FT_Library library = nullptr;
  std::unordered_map<std::string, ParsedFont> fonts;

  // The error is dropped here so that thread-local construction cannot fail; it is reported per
  // call by parsed_face.
  FontAtlas() {
    if (FT_Error e = FT_Init_FreeType(&library)) {
      library = nullptr;
      (void)e;
    }
  }
  // Faces are released before the library they were created from.
  ~FontAtlas() {
    for (auto& [identity, font] : fonts) FT_Done_Face(font.face);
    fonts.clear();
    if (library) FT_Done_FreeType(library);
  }
  FontAtlas(const FontAtlas&) = delete;
  FontAtlas& operator=(const FontAtlas&) = delete;
};

// Constructed on the first call on each thread and destroyed when that thread exits.
FontAtlas& font_atlas() {
  thread_local FontAtlas atlas;
  return atlas;
}

// Returns the cached face on a hit without looking at the bytes. On a miss it parses face 0 of the
// bytes. Any failure faults before anything is stored, so the atlas never holds a half-made entry.
FT_Face parsed_face(const FontSource& source) {
  auto& atlas = font_atlas();
  if (auto it = atlas.fonts.find(source.identity); it != atlas.fonts.end()) return it->second.face;
  if (!atlas.library) fault("load font: the font library could not be initialised");
  // FT_New_Memory_Face takes the length as FT_Long, so a larger buffer could not be passed.
  if (source.bytes.size() > static_cast<std::size_t>(std::numeric_limits<FT_Long>::max())) {
    fault("load font: the font file is too large");
  }
  FT_Face face = nullptr;
  // FreeType reads from the caller's buffer rather than copying it; ParsedFont::owned keeps
  // fetched bytes alive for as long as the face.
  if (FT_Error e = FT_New_Memory_Face(atlas.library, source.bytes.data(),
                                      static_cast<FT_Long>(source.bytes.size()), 0, &face)) {
    load_failed(e);
  }
  // Bitmap-only faces are rejected because glyphs are drawn at arbitrary pixel sizes.
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    fault("load font: the font has no scalable outlines");
  }
  atlas.fonts.emplace(source.identity, ParsedFont{face, source.owned});
  return face;
}

// Shared by extent and rasterize so the measured glyph matches the rendered one. No hinting leaves
// outlines and advances unscaled by the grid, and no bitmap forces embedded strikes to be skipped
// in favour of outlines.
constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

}  // namespace

std::string_view weight_text(FontWeight weight) {
  return weight == FontWeight::Bold ? "Bold" : "Normal";
}

std::string_view style_text(FontStyle style) {
  switch (style) {
    case FontStyle::Italic:
      return "Italic";
    case FontStyle::Oblique:
      return "Oblique";
    case FontStyle::Normal:
      break;
  }
  return "Normal";
}

std::string font_key(std::string_view family, FontWeight weight, FontStyle style) {
  std::string key(family);
  key += '/';
  key += weight_text(weight);
  key += '/';
  key += style_text(style);
  return key;
}

// The ".ttf" suffix is added whatever format the stored bytes have.
std::string font_store_key(std::string_view family, FontWeight weight, FontStyle style) {
  return font_key(family, weight, style) + ".ttf";
}

// The first row with the exact family wins. Any style other than Normal counts as slanted, e.g.
// ("Times", Bold, Oblique) returns the row's bold_italic file.
std::optional<std::string_view> builtin_face(std::string_view family, FontWeight weight,
                                             FontStyle style) {
  for (const auto& row : kBuiltinFaces) {
    if (row.family != family) continue;
    const bool slanted = style != FontStyle::Normal;
    if (weight == FontWeight::Bold) return slanted ? row.bold_italic : row.bold;
    return slanted ? row.italic : row.regular;
  }
  return std::nullopt;
}

std::string_view fallback_face() { return kBuiltinFaces[0].regular; }

// Only reinterprets the view: the span points into the embedded storage and nothing is copied.
std::span<const uint8_t> builtin_face_bytes(std::string_view file_name) {
  const std::string_view bytes = embedded_font(file_name);
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// The identity uses the file name, not the family, so families sharing a file ("Times",
// "Times-Roman") share one parse per thread.
FontSource FontSource::builtin(std::string_view file_name) {
  FontSource source;
  source.identity = "builtin:" + std::string(file_name);
  source.bytes = builtin_face_bytes(file_name);
  return source;
}

// A null pointer leaves `bytes` empty. The span points into the vector, so moving the shared
// pointer into `owned` afterwards keeps it valid.
FontSource FontSource::fetched(std::string font_key,
                               std::shared_ptr<const std::vector<uint8_t>> bytes) {
  FontSource source;
  source.identity = "store:" + font_key;
  if (bytes) source.bytes = std::span<const uint8_t>(bytes->data(), bytes->size());
  source.owned = std::move(bytes);
  return source;
}

// The face is borrowed from the thread's atlas; SizedFont never releases it.
struct SizedFont::Impl {
  FT_Face face = nullptr;
};

// The face is parsed before the size is checked, so a bad size still leaves the parse cached.
SizedFont::SizedFont(const FontSource& source, double pixel_size)
    : impl_(std::make_unique<Impl>()) {
  impl_->face = parsed_face(source);
  // The negated comparison also rejects NaN, which fails every comparison.
  if (!(pixel_size > 0.0) || !std::isfinite(pixel_size) || pixel_size > 65535.0) {
    fault("load font: invalid pixel size " + std::to_string(pixel_size));
  }
  // Converts to 26.6 fixed point, e.g. 24.0 px -> 1536. At 72 dpi one point equals one pixel, so
  // the char size is the pixel size.
  const auto size_26_6 = static_cast<FT_F26Dot6>(std::llround(pixel_size * 64.0));
  if (FT_Error e = FT_Set_Char_Size(impl_->face, 0, size_26_6, 72, 72)) load_failed(e);
  const auto* hhea =
      static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(impl_->face, FT_SFNT_HHEA));
  const double units_per_em = impl_->face->units_per_EM;
  // Ascender is in font units. With Ascender 800, units_per_EM 1000 and 24 px: 800 * 24 / 1000 =
  // 19.2, rounded up to 20.
  if (hhea != nullptr && units_per_em > 0) {
    ascent_ = std::ceil(static_cast<double>(hhea->Ascender) * pixel_size / units_per_em);
  } else {
    ascent_ = pixel_size;
  }
}

SizedFont::~SizedFont() = default;

// FreeType returns glyph 0, the missing glyph, for code points the face does not map, and callers
// treat it like any other glyph.
uint32_t SizedFont::glyph_index(char32_t code_point) const {
  return FT_Get_Char_Index(impl_->face, static_cast<FT_ULong>(code_point));
}

// Loads the glyph only to read its metrics, without rendering it.
GlyphExtent SizedFont::extent(uint32_t glyph) const {
  if (FT_Error e = FT_Load_Glyph(impl_->face, glyph, kLoadFlags)) load_failed(e);
  const FT_GlyphSlot slot = impl_->face->glyph;
  GlyphExtent out;
  // Outline extents in 26.6, rounded outwards, plus a pixel for anti-aliased edges.
  const auto to_px = [](FT_Pos v) { return static_cast<double>(v) / 64.0; };
  // E.g. a metric width of 650 (26.6) is 10.15625 px -> ceil 11 -> 13 with the two anti-aliasing
  // pixels.
  const double w = std::ceil(to_px(slot->metrics.width)) + 2.0;
  const double h = std::ceil(to_px(slot->metrics.height)) + 2.0;
  constexpr double kCap = 1u << 30;
  // Zero-size outlines such as spaces give 0, so the caller gives them no cell. The cap keeps the
  // cast within uint32_t.
  out.width = slot->metrics.width > 0 ? static_cast<uint32_t>(std::min(w, kCap)) : 0;
  out.height = slot->metrics.height > 0 ? static_cast<uint32_t>(std::min(h, kCap)) : 0;
  // linearHoriAdvance is 16.16 fixed point, e.g. 851968 / 65536 = 13.0 px.
  out.advance = static_cast<double>(slot->linearHoriAdvance) / 65536.0;
  return out;
}

// Loads the glyph again because the slot holds only the last loaded glyph. Every early return
// keeps width and height at 0 but still carries the advance, so blank glyphs still move the pen.
GlyphBitmap SizedFont::rasterize(uint32_t glyph) const {
  if (FT_Error e = FT_Load_Glyph(impl_->face, glyph, kLoadFlags)) load_failed(e);
  const FT_GlyphSlot slot = impl_->face->glyph;
  GlyphBitmap out;
  out.advance = static_cast<double>(slot->linearHoriAdvance) / 65536.0;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP) {
    if (FT_Error e = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) load_failed(e);
  }
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.width == 0 || bitmap.rows == 0 || bitmap.buffer == nullptr) return out;
  const std::size_t stride = static_cast<std::size_t>(std::abs(bitmap.pitch));
  const bool gray = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
  const bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
  if (!gray && !mono) return out;  // colour or LCD glyphs are not drawn
  // Rejects bitmaps whose rows are shorter than their width claims, so the copy below stays inside
  // each row: one byte per pixel for gray, one bit per pixel for mono.
  if ((gray && stride < bitmap.width) || (mono && stride * 8 < bitmap.width)) return out;
  out.width = bitmap.width;
  out.height = bitmap.rows;
  out.left = slot->bitmap_left;
  // bitmap_top is the top row's height above the baseline, e.g. top 17 with 20 rows gives bottom
  // -3.
  out.bottom = slot->bitmap_top - static_cast<int32_t>(bitmap.rows);
  out.coverage.resize(static_cast<std::size_t>(out.width) * out.height);
  // Rescales gray levels to 0..255. The usual 256 grays give 255 and are copied as they are, while
  // 5 grays give 4, so a value of 2 becomes 2 * 255 / 4 = 127.
  const int levels = gray && bitmap.num_grays > 1 ? bitmap.num_grays - 1 : 255;
  for (uint32_t row = 0; row < out.height; ++row) {
    // A negative pitch stores the rows bottom first.
    const uint32_t source_row = bitmap.pitch >= 0 ? row : out.height - 1 - row;
    const uint8_t* src = bitmap.buffer + static_cast<std::size_t>(source_row) * stride;
    uint8_t* dst = out.coverage.data() + static_cast<std::size_t>(row) * out.width;
    for (uint32_t x = 0; x < out.width; ++x) {
      if (gray) {
        dst[x] = levels == 255 ? src[x] : static_cast<uint8_t>(src[x] * 255 / levels);
      } else {
        // Mono rows pack eight pixels per byte, most significant bit leftmost.
        dst[x] = (src[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
      }
    }
  }
  return out;
}

std::size_t parsed_font_count() { return font_atlas().fonts.size(); }

// The library stays alive and only the faces go; no SizedFont on this thread may be used
// afterwards, because its face pointer is released here.
void forget_parsed_fonts() {
  auto& atlas = font_atlas();
  for (auto& [identity, font] : atlas.fonts) FT_Done_Face(font.face);
  atlas.fonts.clear();
}

bool has_parsed_font(std::string_view identity) {
  return font_atlas().fonts.count(std::string(identity)) != 0;
}

// Never yields more code points than input bytes, hence the reserve.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The lead byte sets the sequence length, the payload bits it holds and the smallest code
    // point that length may encode. Lone continuation bytes and 0xF8 and above take the else
    // branch.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // A truncated sequence at the end of the text is invalid without reading past it.
    bool valid = i + static_cast<std::size_t>(len) <= n;
    for (int k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values beyond
    // U+10FFFF. Only one byte is consumed, so each following continuation byte becomes its own
    // U+FFFD, e.g. a trailing E2 82 yields two.
    if (!valid || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace orvel_core::layers::text_fonts
