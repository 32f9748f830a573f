// The text layer's prepared glyph data: one coverage atlas of every distinct glyph drawn and one
// instance record per drawn glyph, placing its quad relative to the string's anchor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "layers/text_fonts.hpp"
#include "numeric_data.hpp"

namespace orvel_core::layers::text_glyphs {

enum class TextAlignMode : uint8_t { Start = 0, Middle = 1, End = 2 };
enum class TextBaselineMode : uint8_t { Top = 0, Middle = 1, Bottom = 2, Alphabetic = 3 };

// Values of one glyph instance (f32 each, 44 bytes).
inline constexpr std::size_t kInstanceFloats = 11;
// Widest shelf of the atlas, and the side the atlas must fit in: the 2D texture limit every
// request's device is opened with.
inline constexpr uint32_t kMaxAtlasDimension = 8192;

struct CachedInternalTextLayerData {
  // 8-bit coverage, atlas_width x atlas_height, top row first; both 0 when nothing has pixels.
  std::vector<uint8_t> atlas;
  uint32_t atlas_width = 0;
  uint32_t atlas_height = 0;
  // Per glyph: anchor x, y; glyph offset x, y; glyph width, height (pixels at the text size,
  // y up, from the anchor); u0, v0, u1, v1 in the atlas; element index.
  std::vector<float> instances;
  // Set when the glyphs cannot fit one atlas of kMaxAtlasDimension: drawing on the GPU then
  // fails with this message (vector output and picks do not need the atlas).
  std::optional<std::string> atlas_error;

  std::size_t instance_count() const { return instances.size() / kInstanceFloats; }
};

// Shelf packing of cells (each a glyph bitmap with a 2-texel margin) in the given order,
// shelves at most `max_width` wide (a single wider cell gets a shelf of its own).
struct PackedCells {
  std::vector<std::pair<uint32_t, uint32_t>> positions;  // (x, y) of each cell
  uint64_t width = 0;
  uint64_t height = 0;
};
PackedCells pack_cells(const std::vector<std::pair<uint32_t, uint32_t>>& bitmap_sizes,
                       uint32_t max_width);

// Builds the glyph data of `strings` anchored at (`position_x`, `position_y`) (read as f32,
// one per string), rasterised at twice `text_size`. Identical glyphs share one atlas cell.
// Unreadable font bytes end the request ("load font: ...").
CachedInternalTextLayerData build_internal_text_layer_data(
    const text_fonts::FontSource& font, const std::vector<std::string>& strings,
    const NumericData& position_x, const NumericData& position_y, float text_size,
    TextAlignMode align, TextBaselineMode baseline);

// Number of glyph-data builds on all threads (for tests).
uint64_t build_count();

}  // namespace orvel_core::layers::text_glyphs
