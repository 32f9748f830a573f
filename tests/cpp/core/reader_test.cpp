/*
 * Tests for reader::read<T>, which turns a parsed json::Value into a typed value and reports any
 * mismatch as a ReadError. The error message names both what was found and what was expected.
 * Choices read from a variant name or from a map with one key, and records read from an object by
 * field name or from an array by position. Adjacently tagged variants read from a tag and content
 * pair in either form. A type joins this scheme by specializing Record or Tagged, as Pair and
 * Either do here. The params plot and store choices, the written default request and the fault
 * wrapper are covered as well.
 */
#include "reader.hpp"

#include <gtest/gtest.h>

#include "d3/scale.hpp"
#include "params.hpp"
#include "render_traits.hpp"

namespace orvel_core::reader {
namespace {

using json::Value;
using render_traits::FontWeight;
using render_traits::MarginParams;
using render_traits::UnitsMode;

// Returns the message of the ReadError that read<T> throws, or "(no error)" when reading succeeds,
// so tests compare messages as plain strings.
template <typename T>
std::string read_error(const char* text) {
  try {
    read<T>(Value::parse(text));
  } catch (const ReadError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(Reader, ChoicesByNameOrSingleKeyMap) {
  EXPECT_EQ(read<UnitsMode>(Value::parse(R"("Pixels")")), UnitsMode::Pixels);
  EXPECT_EQ(read<UnitsMode>(Value::parse(R"("Normalized")")), UnitsMode::Normalized);
  // In the single-key map form the key is the variant name, and a unit variant needs null as the
  // value, as the failures below show.
  EXPECT_EQ(read<UnitsMode>(Value::parse(R"({"Data": null})")), UnitsMode::Data);
  EXPECT_EQ(read<FontWeight>(Value::parse(R"("Bold")")), FontWeight::Bold);
}

// An input text paired with the exact ReadError message it must produce.
struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(Reader, ChoiceFailures) {
  // Variant names are case-sensitive, a map must have exactly one key, and any other kind of value
  // is refused by its type.
  const ErrorCase cases[] = {
      {R"("pixels")", "unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`"},
      {R"({"Data": 1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Data": null, "Pixels": null})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<UnitsMode>(c.text), c.message) << c.text;
  // With only two variants, the message reads "`A` or `B`" instead of a list.
  EXPECT_EQ(read_error<FontWeight>(R"("bold")"),
            "unknown variant `bold`, expected `Normal` or `Bold`");
}

TEST(Reader, MarginRecordForms) {
  // null reads as an absent optional record.
  EXPECT_EQ(read<std::optional<MarginParams>>(Value::parse("null")), std::nullopt);
  // The object form reads by field name. Missing margins become nullopt, and the unknown key
  // "padding" is ignored rather than refused.
  EXPECT_EQ(read<MarginParams>(Value::parse(R"({"margin_left": 10, "padding": 3})")),
            (MarginParams{10.0f, std::nullopt, std::nullopt, std::nullopt}));
  // The array form is positional, in field order, and a null element leaves its field unset.
  EXPECT_EQ(read<MarginParams>(Value::parse("[10, null, 5, null]")),
            (MarginParams{10.0f, std::nullopt, 5.0f, std::nullopt}));
  // A short array fails on the number of fields expected, a long one fails with "fewer elements",
  // and a repeated key is refused.
  const ErrorCase cases[] = {
      {R"({"margin_left": "10"})", "invalid type: string \"10\", expected f32"},
      {"[10, 20, 30]", "invalid length 3, expected struct MarginParams with 4 elements"},
      {"[1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct MarginParams"},
      {R"({"margin_left": 1, "margin_left": 2})", "duplicate field `margin_left`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<MarginParams>(c.text), c.message) << c.text;
}

TEST(Reader, ScalarRules) {
  // Integers are not taken from a float even when it is whole, and they must fit the target's
  // range; this includes i64, which cannot hold the largest unsigned 64-bit value.
  EXPECT_EQ(read_error<uint32_t>("5.0"), "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(read_error<uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error<uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error<int64_t>("18446744073709551615"),
            "invalid value: integer `18446744073709551615`, expected i64");
  // A float target accepts an integer but not null.
  EXPECT_EQ(read<float>(Value::parse("3")), 3.0f);
  EXPECT_EQ(read_error<float>("null"), "invalid type: null, expected f32");
  EXPECT_EQ(read_error<bool>("0"), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(read_error<std::string>("[]"), "invalid type: sequence, expected a string");
  EXPECT_EQ(read_error<std::vector<int32_t>>("{}"), "invalid type: map, expected a sequence");
  using Pair = std::pair<double, double>;
  // A pair reads as a two-element tuple, and its short and long length messages follow the same
  // pattern as records.
  EXPECT_EQ(read_error<Pair>("[1]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_error<Pair>("[1, 2, 3]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_error<Pair>("1.5"), "invalid type: floating point `1.5`, expected a tuple of size 2");
}

TEST(Reader, LayerParamsForms) {
  // LayerParams reads positionally as [layer_type, layer_params], and layer_params keeps the raw
  // Value.
  const auto layer = read<params::LayerParams>(Value::parse(R"(["PointLayer", {"a": 1}])"));
  EXPECT_EQ(layer.layer_type, "PointLayer");
  EXPECT_EQ(layer.layer_params.dump(), R"({"a":1})");
  EXPECT_EQ(read_error<params::LayerParams>(R"(["PointLayer"])"),
            "invalid length 1, expected struct LayerParams with 2 elements");
  // In the object form, a required field that is absent is reported as missing.
  EXPECT_EQ(read_error<params::LayerParams>(R"({"layer_params": {}})"),
            "missing field `layer_type`");
  // The message says "1 element", in the singular, for a struct of one field.
  EXPECT_EQ(read_error<params::LayeredPlotRenderParams>(R"([])"),
            "invalid length 0, expected struct LayeredPlotRenderParams with 1 element");
}

TEST(Reader, PlotAndStoreChoices) {
  const Value type = Value("LayeredPlot");
  const Value plot = Value::parse(R"({"layers": []})");
  // read_plot takes pointers to the plot_type and plot_params values; a nullptr is reported as
  // that field missing, as the next checks show.
  EXPECT_TRUE(params::read_plot(&type, &plot).layered_plot.layers.empty());
  auto plot_error = [](const Value* t, const Value* p) {
    try {
      params::read_plot(t, p);
    } catch (const ReadError& e) {
      return e.message();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(plot_error(nullptr, &plot), "missing field `plot_type`");
  EXPECT_EQ(plot_error(&type, nullptr), "missing field `plot_params`");
  const Value other = Value("BarPlot");
  // LayeredPlot is the only plot type named in the expected list.
  EXPECT_EQ(plot_error(&other, &plot), "unknown variant `BarPlot`, expected `LayeredPlot`");

  const Value memory = Value("MemoryStore");
  try {
    // MemoryStore is accepted as a type, yet a null params pointer still faults as a missing
    // field.
    params::read_store_params(&memory, nullptr);
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `store_params`");
  }
  const Value local_params = Value::parse(R"({"path": "/data"})");
  const Value local = Value("LocalStore");
  // read_store_params returns a variant. LocalStore selects LocalStoreParams, read from the given
  // object.
  EXPECT_EQ(std::get<params::LocalStoreParams>(params::read_store_params(&local, &local_params)).path,
            "/data");
}

TEST(Reader, WritesDefaultRequestInDeclarationOrder) {
  // A default RenderParams writes every field in declaration order, with unset optionals written
  // as null and the float device_pixel_ratio as 1.0.
  const Value written = params::to_json(params::RenderParams{});
  EXPECT_EQ(written.dump(),
            R"({"schema_version":"0.1.23","width":100,"height":100,"format":"Raster",)"
            R"("device_pixel_ratio":1.0,"camera_view":null,"aspect_ratio_mode":"Contain",)"
            R"("aspect_ratio_alignment_mode":"Center","view_mode":"2d","plot_type":"LayeredPlot",)"
            R"("plot_params":{"layers":[]},"plot_id":"default_plot","stores":null,)"
            R"("wait_for_store_gets":true,"timeout":null,"cache_enabled":true,)"
            R"("svg_compression_enabled":false,"svg_include_document":true,"margin_left":null,)"
            R"("margin_right":null,"margin_top":null,"margin_bottom":null,"pickable":false,)"
            R"("render_backend":null,"compute_backend":null})");
  // All 25 members are written; none is skipped for being null.
  EXPECT_EQ(written.as_object().size(), 25u);
}

TEST(Reader, ReadingFaultCarriesTheMessage) {
  try {
    // read_or_fault rethrows the ReadError as a RequestFault, whose text puts a Result-unwrap
    // phrase before the message.
    read_or_fault<MarginParams>(Value::parse("[1]"));
    FAIL();
  } catch (const RequestFault& f) {
    EXPECT_STREQ(f.what(),
                 "called `Result::unwrap()` on an `Err` value: invalid length 1, expected struct "
                 "MarginParams with 4 elements");
  }
}

}  // namespace
}  // namespace orvel_core::reader

namespace orvel_core::reader {
namespace {

// A two-field test record, read either as {"a":…,"b":…} or as [a, b].
struct Pair {
  int32_t a = 0;
  int32_t b = 0;
};
using Either = std::variant<Pair, std::string>;
struct Tag {};

}  // namespace

// Describes Pair to the reader: a name for messages, and field() entries that pair each JSON key
// with a member pointer in the order the array form uses.
template <>
struct Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::make_tuple(field("a", &Pair::a), field("b", &Pair::b));
};

// Makes Either adjacently tagged, with the object form {"mode": name, "params": content} or the
// array form [name, content]. variants lists names by alternative index, so "Pair" is index 0 and
// "Text" is index 1, matching the order inside the std::variant.
template <>
struct Tagged<Either> {
  static constexpr std::string_view name = "Either", tag = "mode", content = "params";
  static constexpr std::array<std::string_view, 2> variants = {"Pair", "Text"};
  // Reads the content c as alternative i of Either.
  static Either read_content(std::size_t i, const json::Value& c) {
    return read_alternative<Either>(i, c);
  }
  static std::pair<std::size_t, json::Value> write_content(const Either& e) {
    return write_alternative(e);
  }
};

namespace {

TEST(Reader, AdjacentlyTaggedForms) {
  // Keys may appear in any order, and an unknown key such as "x" is skipped.
  EXPECT_EQ(std::get<Pair>(read<Either>(Value::parse(R"({"params": [1, 2], "x": 0, "mode": "Pair"})"))).b, 2);
  EXPECT_EQ(std::get<std::string>(read<Either>(Value::parse(R"(["Text", "hi"])"))), "hi");
  // The written form is the object, with the tag first and Pair's content as an object.
  EXPECT_EQ(write_text(Either(Pair{1, 2})), R"({"mode":"Pair","params":{"a":1,"b":2}})");
  // The last two cases show that the length message for the same content depends on whether
  // "params" comes before or after "mode".
  const ErrorCase cases[] = {
      {R"({})", "missing field `mode`"},
      {R"({"mode": "Pair"})", "missing field `params`"},
      {R"({"mode": "pair", "params": 1})", "unknown variant `pair`, expected `Pair` or `Text`"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Either"},
      {R"(["Pair"])", "invalid length 1, expected adjacently tagged enum Either"},
      {R"([1, 2])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["Pair", [1, 2], 3])", "invalid length 3, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Either"},
      {R"({"mode": "Pair", "params": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"params": [1, 2, 3], "mode": "Pair"})", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Either>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace orvel_core::reader

namespace orvel_core::reader {
namespace {

TEST(Reader, NullFloatNamesTheField) {
  // A null in a struct's float field gets a longer message that names the field and notes that
  // non-finite floats are written as null; a bare vector of floats gets the plain message.
  EXPECT_EQ(read_error<d3::scale::ScaleLinear>(
                R"({"domain": [0, null], "range": [0, 1], "clamp": false})"),
            "invalid type: null, expected f64 (field `domain`: NaN and infinite floats are given "
            "as null)");
  EXPECT_EQ(read_error<std::vector<float>>("[1, null]"), "invalid type: null, expected f32");
}

}  // namespace
}  // namespace orvel_core::reader

namespace orvel_core::reader {
namespace {

TEST(Reader, FixedLengthArrays) {
  using Rgb = std::array<uint8_t, 3>;
  // std::array reads only from an array of exactly its length, and each element keeps its own
  // range check.
  EXPECT_EQ(read<Rgb>(Value::parse("[255, 0, 7]")), (Rgb{255, 0, 7}));
  EXPECT_EQ(read_error<Rgb>("[255, 0, 0, 0]"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read_error<Rgb>("[256, 0, 0]"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error<Rgb>("[1, 2]"), "invalid length 2, expected an array of length 3");
  EXPECT_EQ(read_error<Rgb>("{}"), "invalid type: map, expected an array of length 3");
}

}  // namespace
}  // namespace orvel_core::reader
