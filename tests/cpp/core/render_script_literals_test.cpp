#include "render_script/literals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "fault.hpp"

namespace orvel_core::render_script {
namespace {

using json::Value;

std::string curly(const Value& v, const CurlyStyle& style, int level = 0) {
  std::string out;
  emit_curly(out, v, level, style);
  return out;
}

std::string r_literal(const Value& v, int depth = 0) {
  std::string out;
  emit_r(out, v, depth);
  return out;
}

std::string raw(std::string_view text) {
  std::string out;
  rust_raw_string(out, text);
  return out;
}

TEST(ScriptLiterals, RawStringHashesExceedTheLongestRun) {
  EXPECT_EQ(raw("a##b#"), "r###\"a##b#\"###");
  EXPECT_EQ(raw("plain"), "r#\"plain\"#");
  EXPECT_EQ(raw("\"#"), "r##\"\"#\"##");
}

std::string raw_json(std::string_view json) {
  std::string out;
  rust_raw_json(out, json);
  return out;
}

std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

// rustc denies bidirectional controls in a literal and takes at most 255 "#" around a raw
// string; the JSON inside spells those characters as escapes, and nothing else changes.
TEST(ScriptLiterals, RawJsonEscapesWhatRustRefuses) {
  struct Case {
    std::string json;
    std::string rust;
  };
  const std::string h254 = repeat("#", 254);
  const Case cases[] = {
      {"[\"a\u202ab\u202e\u2066\u2069\"]", R"(r#"["a\u202ab\u202e\u2066\u2069"]"#)"},
      // Neighbours of the two ranges and the other invisible marks stay as they are.
      {"\"\u2029\u202f\u2065\u206a\u200f\u061c\ufeff\"",
       "r#\"\"\u2029\u202f\u2065\u206a\u200f\u061c\ufeff\"\"#"},
      {"\"" + h254 + "\"", "r" + h254 + "#\"\"" + h254 + "\"\"" + h254 + "#"},
      {"\"" + h254 + "#\"", "r" + h254 + "#\"\"" + h254 + R"(\u0023")" + "\"" + h254 + "#"},
      {"\"" + h254 + "##" + h254 + "##\"",
       "r" + h254 + "#\"\"" + h254 + R"(\u0023#)" + repeat("#", 253) + R"(\u0023##")" + "\"" +
           h254 + "#"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_json(c.json), c.rust) << c.json;
}

TEST(ScriptLiterals, QuotedEscapesLikeAJsonWriter) {
  EXPECT_EQ(quoted("a\"b\\c\nd\te\x01\xc3\xa9</"), R"("a\"b\\c\nd\te\u0001é</")");
}

TEST(ScriptLiterals, BareKeysOnlyForIdentifiersInJavaScript) {
  const Value v = Value::parse(
      R"({"layer_type":1,"$x":2,"layer-type":3,"2d":4,"":5,"a<b":6,"é":7})");
  EXPECT_EQ(curly(v, kJavaScriptStyle),
            "{\n  layer_type: 1,\n  $x: 2,\n  \"layer-type\": 3,\n  \"2d\": 4,\n  \"\": 5,\n"
            "  \"a<b\": 6,\n  \"é\": 7\n}");
  EXPECT_EQ(curly(Value::parse(R"({"a":{"b":[]}})"), kPythonStyle),
            "{\n    \"a\": {\n        \"b\": []\n    }\n}");
}

TEST(ScriptLiterals, HtmlStyleEscapesEveryLessThan) {
  const Value v = Value::parse(R"({"</script>":"<!--x"})");
  EXPECT_EQ(curly(v, kHtmlJavaScriptStyle), "{\n  \"\\u003c/script>\": \"\\u003c!--x\"\n}");
}

TEST(ScriptLiterals, RChoosesVectorsListsAndNames) {
  struct Case {
    const char* json;
    const char* r;
  };
  const Case cases[] = {
      {R"([1,"a",true])", "c(\n  1,\n  \"a\",\n  TRUE\n)"},
      {R"([1,null])", "list(\n  1,\n  NULL\n)"},
      {R"([[1]])", "list(\n  c(\n    1\n  )\n)"},
      {"[]", "list()"},
      {"{}", "list()"},
      {R"({"ok.name_1":false,"if":1,"a-b":2,"2d":3,".2x":4,"_x":5,"...":6,"..2":7})",
       "list(\n  ok.name_1 = FALSE,\n  `if` = 1,\n  `a-b` = 2,\n  `2d` = 3,\n  `.2x` = 4,\n"
       "  `_x` = 5,\n  `...` = 6,\n  `..2` = 7\n)"},
      {R"({"a`b\\c\"\n":1})", "list(\n  `a\\`b\\\\c\"\\n` = 1\n)"},
      // Backticks take \xHH but not \uXXXX; DEL is written as it is, strings keep \uXXXX.
      {R"({"k\u001bf\u0001\t\u007f":"\u001b"})",
       "list(\n  `k\\x1bf\\x01\\t\x7f` = \"\\u001b\"\n)"},
      // R refuses bidirectional controls written raw: strings take \uXXXX, names the bytes.
      {"{\"a\u202eb\u2066\":\"c\u202a\u2069d\"}",
       "list(\n  `a\\xe2\\x80\\xaeb\\xe2\\x81\\xa6` = \"c\\u202a\\u2069d\"\n)"},
      {"{\"\u2029\u202f\u2065\u206a\":\"\u200e\u2028\ufeff\"}",
       "list(\n  `\u2029\u202f\u2065\u206a` = \"\u200e\u2028\ufeff\"\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(r_literal(Value::parse(c.json)), c.r) << c.json;
}

// R takes no \u escape in a string of 9999 characters or more; such a string, left whole at
// the deepest level R reads, spells the characters that need one as UTF-8 bytes, \xHH, and
// shorter strings keep \uXXXX.
TEST(ScriptLiterals, LongRStringsEscapeWithBytes) {
  struct Case {
    std::string text;
    std::string r;
  };
  const std::string a9997 = repeat("a", 9997);
  const std::string e9998 = repeat("\u00e9", 9998);
  const Case cases[] = {
      {a9997 + "\x01", "\"" + a9997 + R"(\u0001")"},
      {a9997 + "\xe2\x80\xae", "\"" + a9997 + R"(\u202e")"},
      {a9997 + "a\x01", "\"" + a9997 + R"(a\x01")"},
      {e9998 + "\x1b\"\n\xe2\x81\xa9", "\"" + e9998 + R"(\x1b\"\n\xe2\x81\xa9")"},
      // Letter escapes are not \u escapes: a long string with only those is as before.
      {e9998 + "\"\\\n\t", "\"" + e9998 + R"(\"\\\n\t")"},
  };
  for (const auto& c : cases) EXPECT_EQ(r_literal(Value(c.text), 50), c.r) << c.text.size();
}

// Rscript reads a line of up to 4095 bytes whole; a string that would make a longer line is
// written as pieces whose lines fit, each cut before a character or escape that would not.
TEST(ScriptLiterals, LongRStringsArePiecesOnLinesRscriptReadsWhole) {
  struct Case {
    std::string json;
    std::string r;
  };
  const auto a = [](std::size_t n) { return repeat("a", n); };
  const auto pieces = [](std::initializer_list<std::string> texts) {
    std::string out = "paste0(\n";
    for (const auto& text : texts) out += "  \"" + text + "\",\n";
    out.erase(out.size() - 2, 1);
    return out + ")";
  };
  const Case cases[] = {
      {"\"" + a(4093) + "\"", "\"" + a(4093) + "\""},
      {"\"" + a(4094) + "\"", pieces({a(4090), a(4)})},
      {"\"" + a(4089) + "\u00e9bbb\"", pieces({a(4089), "\u00e9bbb"})},
      {"\"" + a(4088) + "\u65e5zzz\"", pieces({a(4088), "\u65e5zzz"})},
      {"\"" + a(4089) + "\\nbbb\"", pieces({a(4089), "\\nbbb"})},
      {"\"" + a(4088) + "\u202e\"", pieces({a(4088), "\\u202e"})},
      {"\"" + a(4088) + "\\\"\\u0001\"", pieces({a(4088) + "\\\"", "\\u0001"})},
      // Several pieces; a piece filled to the last byte, then an escape that opens the next.
      {"\"" + a(2 * 4090 + 5) + "\"", pieces({a(4090), a(4090), a(5)})},
      {"\"\\n" + a(4087) + "\U0001F600" + a(4086) + "\\\"aaa\"",
       pieces({"\\n" + a(4087), "\U0001F600" + a(4086), "\\\"aaa"})},
      // A comma after the string counts on its line; the last item has none.
      {"[\"" + a(4090) + "\",1]", "c(\n  \"" + a(4090) + "\",\n  1\n)"},
      {"[\"" + a(4091) + "\",1]",
       "c(\n  paste0(\n    \"" + a(4088) + "\",\n    \"aaa\"\n  ),\n  1\n)"},
      {"[1,\"" + a(4091) + "\"]", "c(\n  1,\n  \"" + a(4091) + "\"\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(r_literal(Value::parse(c.json)), c.r) << c.json.size();
}

// R's parser holds 50 open brackets: lists may nest that deep, and a long string at the
// deepest level stays whole rather than open a 51st with paste0().
TEST(ScriptLiterals, RRefusesMoreThanFiftyOpenBrackets) {
  const auto nested = [](int levels, const std::string& inner) {
    return Value::parse(repeat("[", levels) + inner + repeat("]", levels));
  };
  EXPECT_NO_THROW(r_literal(nested(50, "1")));
  EXPECT_NO_THROW(r_literal(nested(49, "[]")));
  EXPECT_THROW(r_literal(nested(51, "1")), RequestFault);
  EXPECT_THROW(r_literal(nested(50, "[]")), RequestFault);
  EXPECT_THROW(r_literal(nested(50, "{}")), RequestFault);
  const std::string text = repeat("a", 5000);
  EXPECT_EQ(r_literal(Value(text), 50), "\"" + text + "\"");
  EXPECT_NE(r_literal(Value(text), 49), "\"" + text + "\"");
}

// A bare name holds at most 8190 characters and a name in backticks 10000 bytes.
TEST(ScriptLiterals, LongRNamesGoInBackticksUpToTheirLimit) {
  struct Case {
    std::string key;
    std::string r;
  };
  const Case cases[] = {
      {repeat("a", 8190), repeat("a", 8190)},
      {repeat("a", 8191), "`" + repeat("a", 8191) + "`"},
      {repeat("\u00e9", 5000), "`" + repeat("\u00e9", 5000) + "`"},
      {repeat("-", 9997) + "\xe2\x80\xae", "`" + repeat("-", 9997) + R"(\xe2\x80\xae`)"},
  };
  for (const auto& c : cases) {
    Value v{json::Object{}};
    v.push(c.key, Value(1));
    EXPECT_EQ(r_literal(v), "list(\n  " + c.r + " = 1\n)") << c.key.size();
  }
}

TEST(ScriptLiterals, RRefusesWhatItCannotHold) {
  EXPECT_THROW(r_literal(Value(std::string("a\0b", 3))), RequestFault);
  EXPECT_THROW(r_literal(Value::parse(R"({"":1})")), RequestFault);
  for (const std::string& key : {std::string("k\0", 2), repeat("a", 10001),
                                 repeat("\u00e9", 5000) + "a"}) {
    Value v{json::Object{}};
    v.push(key, Value(1));
    EXPECT_THROW(r_literal(v), RequestFault) << key.size();
  }
}

// A packed column is written exactly as its elements would be one by one.
TEST(ScriptLiterals, PackedColumnsWriteLikeTheirElements) {
  auto floats = std::make_shared<std::vector<float>>(std::vector<float>{0.1f, NAN, 1.0f, -0.0f});
  auto ints = std::make_shared<std::vector<int8_t>>(std::vector<int8_t>{-1, 2});
  using Type = json::PackedNumbers::Type;
  const Value packed_floats(json::PackedNumbers{
      Type::Float32, floats->size(), std::shared_ptr<const void>(floats, floats->data())});
  const Value packed_ints(json::PackedNumbers{Type::Int8, ints->size(),
                                              std::shared_ptr<const void>(ints, ints->data())});
  for (const Value* packed : {&packed_floats, &packed_ints}) {
    json::Array nodes;
    for (std::size_t i = 0; i < packed->array_size(); ++i) nodes.push_back(packed->at(i));
    const Value unpacked(std::move(nodes));
    EXPECT_EQ(curly(*packed, kPythonStyle, 2), curly(unpacked, kPythonStyle, 2));
    EXPECT_EQ(curly(*packed, kJsonStyle), packed->dump_pretty());
    EXPECT_EQ(r_literal(*packed), r_literal(unpacked));
  }
  EXPECT_EQ(r_literal(packed_floats), "list(\n  0.1,\n  NULL,\n  1.0,\n  -0.0\n)");
  EXPECT_EQ(r_literal(packed_ints), "c(\n  -1,\n  2\n)");
}

TEST(ScriptLiterals, ErgonomicParamsMoveBackEndsAndLayers) {
  const Value request = Value::parse(
      R"({"schema_version":"1","format":"Other","view_mode":"2d","plot_type":"LayeredPlot",)"
      R"("plot_params":{"layers":[1]},"plot_id":"p","render_backend":null,)"
      R"("compute_backend":"Gpu"})");
  const Value params = ergonomic_render_params(request);
  EXPECT_EQ(params.dump(),
            R"({"schema_version":"1","format":"Raster","view_mode":"2d","compute_backend":"Gpu",)"
            R"("render_backend":null,"plot_id":"p","layers":[1]})");
}

TEST(ScriptLiterals, JsxPropsRenameAndDropNulls) {
  const Value request = Value::parse(
      R"({"schema_version":"1","width":3,"format":null,"device_pixel_ratio":1.0,)"
      R"("camera_view":null,"plot_id":"p","margin_left":2.5,"margin_top":null,"pickable":true})");
  EXPECT_EQ(jsx_props_value(request).dump(),
            R"({"schemaVersion":"1","width":3,"format":"Raster","plotId":"p","marginLeft":2.5})");
}

}  // namespace
}  // namespace orvel_core::render_script
