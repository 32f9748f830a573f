/*
 * Turns a text layer's strings into one coverage atlas and per-glyph instance records. Each string
 * is decoded and mapped to glyph indices of one SizedFont at twice the text size, and repeated
 * glyphs are collapsed into a list in order of first use. Their extents are checked against the
 * atlas limit before any rasterising. The rendered bitmaps are then shelf-packed with pack_cells
 * and copied into the atlas. Finally one 11-float instance is emitted per visible glyph, with
 * pixel offsets halved back to text-size units. A global counter records how many builds ran.
 */
#include "layers/text_glyphs.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "log.hpp"

namespace orvel_core::layers::text_glyphs {

namespace {

// Relaxed ordering: the count is only read by build_count and orders no other data.
std::atomic<uint64_t> g_builds{0};

constexpr const char* kLogTarget = "orvel_core::layers::text_glyphs";

// The fraction is multiplied by text_size to give the baseline offset added to every glyph's y
// offset; Alphabetic takes the value after the switch.
float baseline_fraction(TextBaselineMode mode) {
  switch (mode) {
    case TextBaselineMode::Top:
      return 0.013f;
    case TextBaselineMode::Middle:
      return 0.525f;
    case TextBaselineMode::Bottom:
      return 1.0f;
    case TextBaselineMode::Alphabetic:
      break;
  }
  return 0.785f;
}

// "\r\n" yields two breaks; both only reset the pen, so the effect is one break.
bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r'; }

// Glyphs bigger than this are never rasterised: they could not be drawn anyway.
constexpr double kMaxPixelSize = 4.0 * kMaxAtlasDimension;

}  // namespace

// Each cell is the bitmap plus 2 texels each way, with empty sizes counted as 1. A shelf closes
// when the next cell would pass max_width, but only if the shelf already holds one. E.g. max_width
// 10 and sizes (5,3), (4,2), (6,6) give cells 7x5, 6x4 and 8x8 at (0,0), (0,5) and (0,9), for a
// width of 8 and a height of 17.
PackedCells pack_cells(const std::vector<std::pair<uint32_t, uint32_t>>& bitmap_sizes,
                       uint32_t max_width) {
  PackedCells out;
  out.positions.reserve(bitmap_sizes.size());
  // 64-bit sums cannot overflow before the caller compares them with the limit; positions are
  // clamped when stored as 32-bit values.
  uint64_t x = 0, y = 0, shelf = 0;
  for (const auto& [w, h] : bitmap_sizes) {
    const uint64_t cell_w = std::max<uint64_t>(w, 1) + 2;
    const uint64_t cell_h = std::max<uint64_t>(h, 1) + 2;
    if (x > 0 && x + cell_w > max_width) {
      y += shelf;
      x = 0;
      shelf = 0;
    }
    out.positions.emplace_back(static_cast<uint32_t>(std::min<uint64_t>(x, UINT32_MAX)),
                               static_cast<uint32_t>(std::min<uint64_t>(y, UINT32_MAX)));
    x += cell_w;
    shelf = std::max(shelf, cell_h);
    out.width = std::max(out.width, x);
  }
  out.height = y + shelf;
  return out;
}

// Every early return before the atlas is built leaves the data empty. Only the two size problems
// set atlas_error, and that error is raised only when the layer is drawn on the GPU.
CachedInternalTextLayerData build_internal_text_layer_data(
    const text_fonts::FontSource& font, const std::vector<std::string>& strings,
    const NumericData& position_x, const NumericData& position_y, float text_size,
    TextAlignMode align, TextBaselineMode baseline) {
  g_builds.fetch_add(1, std::memory_order_relaxed);
  ORVEL_LOG_DEBUG(kLogTarget, "building glyph data for ", strings.size(), " strings");
  CachedInternalTextLayerData data;
  // Glyphs are rasterised at twice the text size; each instance value below is halved back.
  const double px = 2.0 * static_cast<double>(text_size);
  // Non-positive or non-finite sizes draw nothing.
  if (!(px > 0.0) || !std::isfinite(px) || strings.empty()) return data;
  if (px > kMaxPixelSize) {
    data.atlas_error = "text_size " + numeric_data::format_f32(text_size) +
                       " is too large: its glyphs do not fit the text atlas (at most " +
                       std::to_string(kMaxAtlasDimension) + " texels a side)";
    return data;
  }

  // May fault with "load font: ..." when the bytes cannot be parsed.
  text_fonts::SizedFont sized(font, px);
  const double ascent = sized.ascent();

  // Distinct glyphs in order of first use; each string as glyph indices (line breaks as
  // UINT32_MAX).
  constexpr uint32_t kBreak = UINT32_MAX;
  std::vector<std::vector<uint32_t>> string_glyphs(strings.size());
  std::vector<uint32_t> distinct;
  std::unordered_map<uint32_t, std::size_t> slot_of;
  // slot_of maps a glyph index to its position in `distinct`, and emplace succeeds only on first
  // sight. E.g. "aba" gives distinct [a, b] and string glyphs [a, b, a].
  for (std::size_t k = 0; k < strings.size(); ++k) {
    for (char32_t c : text_fonts::decode_utf8(strings[k])) {
      if (is_line_break(c)) {
        string_glyphs[k].push_back(kBreak);
        continue;
      }
      const uint32_t g = sized.glyph_index(c);
      string_glyphs[k].push_back(g);
      if (slot_of.emplace(g, distinct.size()).second) distinct.push_back(g);
    }
  }

  // Check the sizes before rasterising anything, so an oversized layer costs no memory.
  std::vector<text_fonts::GlyphExtent> extents;
  extents.reserve(distinct.size());
  // Extents bound the rendered bitmaps, so a layer that is too large fails here before any bitmap
  // memory is spent.
  for (uint32_t g : distinct) extents.push_back(sized.extent(g));
  {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const auto& e : extents) {
      if (e.width > 0 && e.height > 0) sizes.emplace_back(e.width, e.height);
    }
    // Only glyphs with extent get cells, as in the final packing below.
    const PackedCells estimate = pack_cells(sizes, kMaxAtlasDimension);
    if (estimate.width > kMaxAtlasDimension || estimate.height > kMaxAtlasDimension) {
      data.atlas_error = "the text layer's glyphs do not fit the text atlas (" +
                         std::to_string(estimate.width) + " x " +
                         std::to_string(estimate.height) + " texels needed, at most " +
                         std::to_string(kMaxAtlasDimension) + " a side)";
      return data;
    }
  }

  std::vector<text_fonts::GlyphBitmap> bitmaps;
  bitmaps.reserve(distinct.size());
  // Rendered sizes can differ from the extents, so the rendered bitmaps are packed and checked
  // again below.
  for (uint32_t g : distinct) bitmaps.push_back(sized.rasterize(g));

  // Only glyphs with pixels get a cell.
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  // SIZE_MAX marks a glyph without pixels, which gets no cell and no instance.
  std::vector<std::size_t> cell_of(distinct.size(), SIZE_MAX);
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    if (bitmaps[i].width == 0 || bitmaps[i].height == 0) continue;
    cell_of[i] = sizes.size();
    sizes.emplace_back(bitmaps[i].width, bitmaps[i].height);
  }
  // No glyph has pixels: the atlas stays 0 x 0 and there are no instances, which draw_gpu treats
  // as nothing to draw.
  if (sizes.empty()) return data;
  const PackedCells packed = pack_cells(sizes, kMaxAtlasDimension);
  if (packed.width > kMaxAtlasDimension || packed.height > kMaxAtlasDimension) {
    data.atlas_error = "the text layer's glyphs do not fit the text atlas (" +
                       std::to_string(packed.width) + " x " + std::to_string(packed.height) +
                       " texels needed, at most " + std::to_string(kMaxAtlasDimension) +
                       " a side)";
    return data;
  }
  data.atlas_width = static_cast<uint32_t>(packed.width);
  data.atlas_height = static_cast<uint32_t>(packed.height);
  // Zero-filled so the margins around each cell sample as empty coverage.
  data.atlas.assign(static_cast<std::size_t>(data.atlas_width) * data.atlas_height, 0);
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    if (cell_of[i] == SIZE_MAX) continue;
    const auto& b = bitmaps[i];
    const auto [cx, cy] = packed.positions[cell_of[i]];
    // Each bitmap goes at column cx and row cy + 1 of its cell; the v coordinates below use the
    // same cy + 1.
    for (uint32_t row = 0; row < b.height; ++row) {
      std::memcpy(data.atlas.data() + static_cast<std::size_t>(cy + 1 + row) * data.atlas_width +
                      cx,
                  b.coverage.data() + static_cast<std::size_t>(row) * b.width, b.width);
    }
  }

  const float aw = static_cast<float>(data.atlas_width);
  const float ah = static_cast<float>(data.atlas_height);
  const float s = text_size;
  const float baseline_offset = baseline_fraction(baseline) * s;
  // Strings beyond the shorter position column get no instances.
  const uint64_t anchors = std::min(position_x.len(), position_y.len());
  for (std::size_t k = 0; k < strings.size() && k < anchors; ++k) {
    const float ax = position_x.get_f32(k);
    const float ay = position_y.get_f32(k);
    // The advances of every line are added together, so a multi-line string is aligned by the
    // length of all its lines laid end to end.
    double advance_sum = 0.0;
    for (uint32_t g : string_glyphs[k]) {
      if (g != kBreak) advance_sum += bitmaps[slot_of.at(g)].advance;
    }
    // Halved to text-size units, e.g. an advance sum of 100 gives w = 50 and, for Middle, an
    // offset of -25.
    const double w = 0.5 * advance_sum;
    const double align_offset =
        align == TextAlignMode::Middle ? -w / 2.0 : (align == TextAlignMode::End ? -w : 0.0);
    double pen = 0.0;
    for (uint32_t g : string_glyphs[k]) {
      if (g == kBreak) {
        pen = 0.0;  // every line of a string shares its baseline
        continue;
      }
      const std::size_t slot = slot_of.at(g);
      const auto& b = bitmaps[slot];
      const double exact_x = pen + b.left;
      pen += b.advance;
      if (cell_of[slot] == SIZE_MAX) continue;  // blank glyphs draw nothing
      const auto [cx, cy] = packed.positions[cell_of[slot]];
      // Offsets and sizes are halved from raster pixels. For text_size 12 (24 px raster, ascent
      // 20), a glyph with bottom -3 gets y offset baseline_offset + (-3 - 20) / 2 =
      // baseline_offset - 11.5. The last value is the string's index, which the shader uses as the
      // element.
      const float values[kInstanceFloats] = {
          ax,
          ay,
          static_cast<float>(align_offset + exact_x / 2.0),
          static_cast<float>(baseline_offset + (b.bottom - ascent) / 2.0),
          static_cast<float>(b.width) / 2.0f,
          static_cast<float>(b.height) / 2.0f,
          static_cast<float>(cx) / aw,
          static_cast<float>(cy + 1) / ah,
          static_cast<float>(cx + b.width) / aw,
          static_cast<float>(cy + 1 + b.height) / ah,
          static_cast<float>(k),
      };
      data.instances.insert(data.instances.end(), std::begin(values), std::end(values));
    }
  }
  return data;
}

uint64_t build_count() { return g_builds.load(std::memory_order_relaxed); }

}  // namespace orvel_core::layers::text_glyphs
