// OME-Zarr axis orders, space units, channel settings and the region a layer reads.
#include <gtest/gtest.h>

#include <limits>

#include "fault.hpp"
#include "layers/ome_zarr_array_layer.hpp"
#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_multiscale_layer.hpp"
#include "layers/ome_zarr_utils.hpp"

namespace orvel_zarr::layers {
namespace {

using ome_zarr_utils::OmeDim;
using ome_zarr_utils::OmeDimensionOrder;
using orvel_core::json::Value;

// Returns either the error text or the canonical text, so a single string comparison checks both
// outcomes.
std::string order_result(const char* text) {
  auto parsed = OmeDimensionOrder::try_from(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  return std::get<OmeDimensionOrder>(parsed).text();
}

TEST(OmeDimensionOrder, ParsesOrReportsTheFirstProblem) {
  // The cases fix the order of checks: invalid characters come before the count, the count before
  // duplicates, and a missing X before a missing Y. Lowercase letters are upper-cased, while the
  // order of the letters is kept as written.
  const std::pair<const char*, const char*> cases[] = {
      {"YX", "YX"},
      {"yX", "YX"},
      {"tczyx", "TCZYX"},
      {"XY", "XY"},
      {"", "OmeDimensionOrder must contain X"},
      {"Y", "OmeDimensionOrder must contain X"},
      {"CZT", "OmeDimensionOrder must contain X"},
      {"X", "OmeDimensionOrder must contain Y"},
      {"YXY", "Duplicate dimension 'Y'"},
      {"XYYX", "Duplicate dimension 'X'"},  // the earliest first member decides
      {"TCZYXT", "Too many dimensions: 6"},  // the count comes before repeats
      {"Y X", "Invalid dimension character ' '"},
      {"YXQQQQQQ", "Invalid dimension character 'Q'"},  // characters come before the count
      {"Y\xC3\xA9X", "Invalid dimension character '\xC3\xA9'"},
  };
  // Streaming the input labels whichever case fails.
  for (const auto& [text, expected] : cases) EXPECT_EQ(order_result(text), expected) << text;
}

TEST(OmeDimensionOrder, ReaderMakesTheParserMessageItsError) {
  // The reader accepts lowercase too, and it keeps the parser's canonical text.
  EXPECT_EQ(orvel_core::reader::read<OmeDimensionOrder>(Value("czyx")).text(), "CZYX");
  try {
    orvel_core::reader::read<OmeDimensionOrder>(Value("YXY"));
    // Reached only if the read did not throw.
    FAIL();
  } catch (const orvel_core::reader::ReadError& e) {
    EXPECT_EQ(e.message(), "Duplicate dimension 'Y'");
  }
  // A non-string value is rejected as well, with the same exception type.
  EXPECT_THROW(orvel_core::reader::read<OmeDimensionOrder>(Value(5)),
               orvel_core::reader::ReadError);
}

TEST(OmeDimensionOrder, MakeChecksLikeTheParser) {
  EXPECT_EQ(OmeDimensionOrder::yx().text(), "YX");
  // make throws RequestFault rather than ReadError, both for a duplicate and for a missing X.
  EXPECT_THROW(OmeDimensionOrder::make({OmeDim::Y, OmeDim::X, OmeDim::Y}), orvel_core::RequestFault);
  EXPECT_THROW(OmeDimensionOrder::make({OmeDim::Y}), orvel_core::RequestFault);
}

TEST(AxisUnitSpace, MetresOfAUnit) {
  using ome_zarr_utils::axis_unit_space_from_name;
  using ome_zarr_utils::axis_unit_space_to_coefficient_and_exponent;
  // Each unit equals coefficient times ten to the exponent metres; for example, inch is 2.54e-2 m
  // and parsec is 3.0857e16 m.
  const std::tuple<const char*, double, int32_t> cases[] = {
      {"angstrom", 1.0, -10}, {"inch", 2.54, -2},    {"meter", 1.0, 0},
      {"micrometer", 1.0, -6}, {"parsec", 3.0857, 16}, {"zettameter", 1.0, 21},
  };
  for (const auto& [name, coefficient, exponent] : cases) {
    const auto unit = axis_unit_space_from_name(name);
    ASSERT_TRUE(unit) << name;
    // Exact double equality works here because both sides are written as the same literals.
    EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent(*unit),
              std::make_pair(coefficient, exponent))
        << name;
  }
  // Names are case-sensitive, and units that are not lengths give no value.
  EXPECT_FALSE(axis_unit_space_from_name("second"));
  EXPECT_FALSE(axis_unit_space_from_name("Meter"));
}

// Turns a throw into its message and a success into a fixed marker, so each case is a single
// string comparison.
std::string read_error_of(const char* text) {
  try {
    orvel_core::reader::read<std::vector<ome_zarr_utils::OmeZarrChannelSetting>>(
        Value::parse(text));
  } catch (const orvel_core::reader::ReadError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(OmeZarrChannelSetting, BothFormsAndTheirMessages) {
  // The same setting in its two accepted forms. The object form ignores the unknown key "x"; the
  // array form is positional: c_index, window, color.
  const auto read = orvel_core::reader::read<std::vector<ome_zarr_utils::OmeZarrChannelSetting>>(
      Value::parse(R"([{"c_index": 1, "window": [0, 255], "color": [1, 0, 0], "x": 2},
                       [1, [0, 255], [1, 0, 0]]])"));
  ASSERT_EQ(read.size(), 2u);
  for (const auto& c : read) {
    EXPECT_EQ(c.c_index, 1u);
    EXPECT_EQ(c.window, (std::array<float, 2>{0, 255}));
    EXPECT_EQ(c.color, (std::array<float, 3>{1, 0, 0}));
  }
  // Each kind of problem has its own message: a missing field, an array that is too short or too
  // long, a repeated key, and an object where a list belongs.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"c_index": 1, "window": [0, 1]}])", "missing field `color`"},
      {R"([[0, [0, 1]]])", "invalid length 2, expected struct OmeZarrChannelSetting with 3 elements"},
      {R"([[0, [0, 1], [1, 1, 1], 4]])", "invalid length 4, expected fewer elements in array"},
      {R"([{"c_index": 1, "c_index": 2, "window": [0, 1], "color": [1, 1, 1]}])",
       "duplicate field `c_index`"},
      {R"({"c_index": 1})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error_of(text), message) << text;
}

TEST(OmeZarrBitmapLayerParams, ArrayFormFollowsTheDeclarationOrder) {
  using ome_zarr_bitmap_layer::OmeZarrBitmapLayerParams;
  const auto object = orvel_core::reader::read<OmeZarrBitmapLayerParams>(Value::parse(
      R"({"array_path": "a", "array_shape": [3, 4], "array_dimension_order": "XY",
          "target_z": 2, "slice_y": [1, 2], "channel_settings": [[0, [0, 1], [1, 1, 1]]],
          "opacity": 0.5, "layer_id": "id"})"));
  // Array positions follow the field declaration order: index 1 is array_path, index 5 the
  // dimension order and the last index layer_id. Nulls leave a field at its default, and the 16
  // numbers spell out the identity model matrix.
  const auto array = orvel_core::reader::read<OmeZarrBitmapLayerParams>(Value::parse(
      R"([null, "a", null, [3, 4], [], "XY", 2, null,
          [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1], null, [1, 2],
          [[0, [0, 1], [1, 1, 1]]], null, 0.5, "id"])"));
  // Both forms must produce identical fields.
  for (const auto* p : {&object, &array}) {
    EXPECT_EQ(p->array_path, "a");
    EXPECT_EQ(p->array_dimension_order.text(), "XY");
    EXPECT_EQ(p->target_z, 2u);
    EXPECT_EQ(p->slice_y, (std::pair<uint64_t, uint64_t>{1, 2}));
    EXPECT_EQ(p->channel_settings.size(), 1u);
    EXPECT_EQ(p->opacity, 0.5f);
    EXPECT_EQ(p->layer_id, "id");
    EXPECT_EQ(p->model_matrix, ome_zarr_array_layer::kIdentity);
  }
  // An empty object gives the defaults: YX order, opacity 1 and the identity matrix.
  const auto defaults = orvel_core::reader::read<OmeZarrBitmapLayerParams>(Value::parse("{}"));
  EXPECT_EQ(defaults.array_dimension_order.text(), "YX");
  EXPECT_EQ(defaults.opacity, 1.0f);
  EXPECT_EQ(defaults.model_matrix, ome_zarr_array_layer::kIdentity);
}

TEST(PlaneGeometry, PlacesTheRegionInWholeArrayCoordinates) {
  ome_zarr_array_layer::OmeZarrArraySelection s;
  s.array_shape = {1000, 2048};
  s.slice_y = std::pair<uint64_t, uint64_t>{100, 200};
  s.slice_x = std::pair<uint64_t, uint64_t>{512, 1024};
  // The numbers fit y measured from the far edge: offset y is 1000 - 200 = 800, offset x is the
  // slice start 512, and the size is 200 - 100 by 1024 - 512. The second argument scales
  // expected_length and leads core_shape.
  const auto g = ome_zarr_array_layer::plane_geometry(s, 3);
  EXPECT_EQ(g.pixel_offset, (std::pair<uint32_t, uint32_t>{512, 800}));
  EXPECT_EQ(g.height, 100u);
  EXPECT_EQ(g.width, 512u);
  EXPECT_TRUE(g.rows_outer);
  EXPECT_EQ(g.expected_length, 3u * 100 * 512);
  EXPECT_EQ(g.core_shape(3), (std::vector<uint32_t>{3, 100, 512}));

  // With XY order and the shape swapped to match, rows are no longer outer, so core_shape puts the
  // x extent (512) before the y extent (100).
  s.array_dimension_order = OmeDimensionOrder::make({OmeDim::X, OmeDim::Y});
  s.array_shape = {2048, 1000};
  const auto xy = ome_zarr_array_layer::plane_geometry(s, 1);
  EXPECT_FALSE(xy.rows_outer);
  EXPECT_EQ(xy.core_shape(1), (std::vector<uint32_t>{1, 512, 100}));
}

TEST(PlaneMemoKey, NamesTheRegionTheElementTypeAndTheMetadataRead) {
  // A 3-d uint16 array stored one plane per chunk.
  const std::string base =
      R"({"zarr_format": 3, "node_type": "array", "shape": [2, 8, 12], "data_type": "uint16",
          "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [1, 8, 12]}},
          "chunk_key_encoding": {"name": "default"}, "fill_value": 0,
          "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}]})";
  const auto metadata = [](const std::string& text) {
    auto parsed = reader::parse_array_metadata(Value::parse(text));
    EXPECT_TRUE(parsed.ok()) << text;
    return std::move(parsed).value();
  };
  const reader::Region region{{1, 2}, {0, 8}, {0, 12}};
  // The key holds, in order: the first argument, the array path, the region text, the element
  // type, and the metadata's reading text.
  const auto key = ome_zarr_array_layer::plane_memo_key("s", "img", metadata(base), region);
  ASSERT_EQ(key.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(key.begin(), key.begin() + 4),
            (std::vector<std::string>{"s", "img", "region_[1..2, 0..8, 0..12]", "as_uint16"}));
  // Comparing against reading_text means any metadata change that alters the reading text alters
  // the key.
  EXPECT_EQ(key[4], reader::reading_text(metadata(base)));

  // Replaces the first match only. The EXPECT_NE guards against a pattern that is absent, which
  // would leave the metadata unchanged and the test vacuous.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Each of these reads other elements from the same chunks, or other chunks.
  const std::pair<std::string, std::string> other_reads[] = {
      {R"("data_type": "uint16")", R"("data_type": "int16")"},
      {R"("fill_value": 0)", R"("fill_value": 7)"},
      {R"("chunk_shape": [1, 8, 12])", R"("chunk_shape": [1, 4, 12])"},
      {R"("shape": [2, 8, 12])", R"("shape": [2, 8, 13])"},
      {R"({"name": "default"})", R"({"name": "v2"})"},
      {R"("endian": "little")", R"("endian": "big")"},
  };
  // Each variant changes which bytes are read or how they decode, so each must give a different
  // key.
  for (const auto& [from, to] : other_reads) {
    EXPECT_NE(
        ome_zarr_array_layer::plane_memo_key("s", "img", metadata(replaced(from, to)), region), key)
        << to;
  }
  // Another region, also one that only swaps two axes' ranges.
  EXPECT_NE(
      ome_zarr_array_layer::plane_memo_key("s", "img", metadata(base), {{0, 1}, {0, 8}, {0, 12}}),
      key);
  // Swapping the ranges of two axes keeps the same range set, so the key must tie each range to
  // its axis.
  EXPECT_NE(
      ome_zarr_array_layer::plane_memo_key("s", "img", metadata(base), {{1, 2}, {0, 12}, {0, 8}}),
      key);
  // What a read does not depend on leaves the key as it is.
  EXPECT_EQ(
      ome_zarr_array_layer::plane_memo_key(
          "s", "img",
          metadata(replaced(R"("fill_value": 0)", R"("fill_value": 0, "attributes": {"a": 1})")),
          region),
      key);
}

TEST(LevelPlaneIndex, SamePhysicalPlaneWithinTheLevel) {
  using ome_zarr_multiscale_layer::level_plane_index;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Single-precision scales widened to double, reproducing the rounding that a float-stored scale
  // carries.
  const double f01 = static_cast<double>(0.1f), f03 = static_cast<double>(0.3f);
  struct Case {
    uint64_t target, extent0;
    double scale0;
    uint64_t extent;
    double scale;
    uint64_t expected;
  };
  // Worked cases: 3 * 1.0 / 1.5 = 2. 5 / 1.5 = 3.33 floors to 3. 4 / 2 = 2 is clamped to extent -
  // 1 = 1. 3 * 0.1f / 0.3f lands just below 1, yet the expected 1 shows near-whole ratios are
  // snapped before flooring.
  const Case cases[] = {
      {3, 4, 1.0, 4, 1.0, 3},  // z kept
      {1, 4, 1.0, 2, 2.0, 0},  // halved: floor
      {3, 4, 1.0, 2, 2.0, 1},
      {4, 5, 1.0, 2, 2.0, 1},  // extent rounded down: clamped
      {3, 4, f01, 2, f03, 1},  // whole factor but for float rounding (0.99999997)
      {2, 4, f01, 2, f03, 0},
      {3, 9, 1.0, 6, 1.5, 2},  // no whole factor: floor(3 / 1.5)
      {5, 9, 1.0, 6, 1.5, 3},
      {7, 8, 1.0, 1, 8.0, 0},
      {7, 8, 1.0, 1, 1e300, 0},     // a factor beyond 32 bits
      {7, 8, 1e-300, 3, 1e300, 0},  // a ratio below the smallest double
      {7, 8, 1e300, 3, 1e-300, 2},  // an infinite product is clamped, not converted
      {6, 8, 1.0, 2, 0.5, 1},       // a coarser level with a smaller scale: clamped
      // Kept as asked: outside level 0, no planes, and scales that map nothing.
      {9, 4, 1.0, 2, 2.0, 9},
      {1, 4, 1.0, 0, 2.0, 1},
      {3, 4, 0.0, 2, 2.0, 3},
      {3, 4, 1.0, 2, 0.0, 3},
      {3, 4, nan, 2, 2.0, 3},
      {3, 4, 1.0, 2, nan, 3},
      {3, 4, inf, 2, 2.0, 3},
      {3, 4, 1.0, 2, -inf, 3},
      {3, 4, 1.0, 2, -2.0, 3},
      {0, 4, nan, 2, 2.0, 0},
  };
  // The message carries the target and both scales, which are enough to identify a failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(level_plane_index(c.target, c.extent0, c.scale0, c.extent, c.scale), c.expected)
        << c.target << " " << c.scale0 << " " << c.scale;
  }
}

}  // namespace
}  // namespace orvel_zarr::layers

namespace orvel_zarr::layers {
namespace {

TEST(OmeZarrBitmaskChannelSetting, LeftOutKeysTakeTheCoreDefaultsAndNullIsAbsent) {
  using ome_zarr_utils::OmeZarrBitmaskChannelSetting;
  // The four entries cover an omitted key, the short array form, a second array position that sets
  // stroked, and an explicit null.
  const auto read = orvel_core::reader::read<std::vector<OmeZarrBitmaskChannelSetting>>(
      Value::parse(R"([{"c_index": 2}, [2], [2, true], {"c_index": 2, "fill_color": null}])"));
  ASSERT_EQ(read.size(), 4u);
  // The omitted-key object and the one-element array both take the same defaults; some optional
  // fields default to present, others to absent.
  for (const auto* c : {&read[0], &read[1]}) {
    EXPECT_EQ(c->c_index, 2u);
    EXPECT_FALSE(c->stroked);
    EXPECT_TRUE(c->filled);
    EXPECT_TRUE(c->fill_color && c->stroke_color && c->stroke_width && c->fill_opacity);
    EXPECT_TRUE(c->enable_background_fill_color && c->enable_background_stroke_color);
    EXPECT_FALSE(c->enable_background_fill_opacity || c->background_fill_opacity);
  }
  EXPECT_TRUE(read[2].stroked);
  // An explicit null makes fill_color absent, unlike an omitted key, which takes the default; the
  // other fields keep their defaults.
  EXPECT_FALSE(read[3].fill_color);
  EXPECT_TRUE(read[3].stroke_color);
}

TEST(IsTileOccluded, OnlyCompleteLevelsCoveringTheTileHideIt) {
  using ome_zarr_multiscale_layer::is_tile_occluded;
  using ome_zarr_multiscale_layer::LevelSublayers;
  // Builds one level with one tile per bounds entry. An empty incomplete list stands for a level
  // whose tiles never finished.
  auto level = [](std::vector<std::array<double, 4>> bounds, std::vector<bool> incomplete) {
    LevelSublayers l;
    l.tiles.resize(bounds.size());
    l.tile_bounds = std::move(bounds);
    l.tile_incomplete = std::move(incomplete);
    return l;
  };
  const std::array<double, 4> coarse{0, 0, 4, 4};
  // The two halves together cover coarse exactly.
  const std::vector<std::array<double, 4>> halves{{0, 0, 2, 4}, {2, 0, 4, 4}};
  const std::vector<LevelSublayers> covered{level(halves, {false, false})};
  // The second argument is the first level searched; starting at 1 leaves no levels.
  EXPECT_TRUE(is_tile_occluded(covered, 0, coarse));
  EXPECT_FALSE(is_tile_occluded(covered, 1, coarse));  // no level from there on
  EXPECT_FALSE(is_tile_occluded({level(halves, {false, true})}, 0, coarse));
  EXPECT_FALSE(is_tile_occluded({level(halves, {})}, 0, coarse));  // never finished
  // A single half covers only part of the tile, so the tile stays visible.
  EXPECT_FALSE(is_tile_occluded({level({{0, 0, 2, 4}}, {false})}, 0, coarse));
  // Touching edges do not overlap; a later level can still cover the tile.
  const std::vector<LevelSublayers> later{level({{4, 0, 6, 4}}, {false}),
                                          level({{-1, -1, 5, 5}}, {false})};
  // The first later level only touches coarse at x = 4 and does not cover it; the second extends
  // past it on every side, so that level hides the tile.
  EXPECT_TRUE(is_tile_occluded(later, 0, coarse));
}

}  // namespace
}  // namespace orvel_zarr::layers
