/*
 * Tests for the json Value type. Parsing keeps object members in text order, repeated keys
 * included, and tags each number as signed, unsigned or float, and dump writes them back in that
 * same form. Packed number arrays and packed record arrays are built over shared buffers, and they
 * must read, compare and dump exactly like ordinary element arrays. Copies share nodes until one
 * copy is changed, so a change never shows in another copy. format_plain writes decimals without
 * an exponent.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <vector>

namespace orvel_core::json {
namespace {

TEST(Json, KeepsMemberOrderRepeatsAndNumberKinds) {
  // Key "b" appears twice and both members must survive. 5.0 must stay a float although its value
  // is whole, and the largest 64-bit unsigned value fits only the unsigned kind.
  const Value v = Value::parse(R"({"b":1,"a":-2,"b":2.5,"c":18446744073709551615,"d":5.0})");
  ASSERT_TRUE(v.is_object());
  const auto& m = v.as_object();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_TRUE(m[0].second.is_int());
  EXPECT_TRUE(m[2].second.is_float());
  EXPECT_TRUE(m[3].second.is_uint());
  EXPECT_TRUE(m[4].second.is_float());
  // find returns the first member with the key, so the repeated "b":2.5 is not seen here.
  EXPECT_EQ(v.find("b")->as_int(), 1);
  // The dump must match the input byte for byte: the member order, the repeated key and the ".0"
  // on 5.0 are all kept.
  EXPECT_EQ(v.dump(), R"({"b":1,"a":-2,"b":2.5,"c":18446744073709551615,"d":5.0})");
}

TEST(Json, WritesShortestFloatsByWidthAndNonFiniteAsNull) {
  // Value::f32 marks a single-precision number, so 0.1f gets its own shortest digits rather than
  // those of its widened double. NaN has no JSON spelling and is written as null.
  Array a{Value::f32(0.1f), Value(0.1), Value(std::nan("")), Value(1e300)};
  EXPECT_EQ(Value(a).dump(), "[0.1,0.1,null,1e+300]");
}

TEST(Json, StringEscapesRoundTrip) {
  // The escapes end with a surrogate pair, which must combine into one four-byte UTF-8 character.
  const Value v = Value::parse(R"(["a\"b\\\n\u00e9\ud83d\ude00"])");
  EXPECT_EQ(v.at(0).as_string(), "a\"b\\\n\xc3\xa9\xf0\x9f\x98\x80");
  // Whatever escapes dump chooses, parsing its output must give an equal value.
  EXPECT_EQ(Value::parse(v.dump()), v);
}

TEST(Json, RejectsMalformedText) {
  // Each text breaks one rule: empty input, an unclosed object, a trailing comma, a missing colon,
  // a lone high surrogate, a leading zero, content after the value, and a truncated literal.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "\"\\ud800\"", "01", "1 2", "tru"}) {
    EXPECT_THROW(Value::parse(text), ParseError) << text;
  }
}

TEST(Json, PackedArraysReadLikeElementArrays) {
  // The aliasing shared_ptr keeps the vector alive while pointing at its first element; this is
  // how PackedNumbers receives its raw storage.
  auto data = std::make_shared<std::vector<double>>(std::vector<double>{1.5, NAN, -2});
  PackedNumbers p{PackedNumbers::Type::Float64, 3, std::shared_ptr<const void>(data, data->data())};
  const Value packed(p);
  EXPECT_TRUE(packed.is_array());
  EXPECT_EQ(packed.array_size(), 3u);
  // The NaN element reads back as null, matching how a non-finite float is written.
  EXPECT_TRUE(packed.at(1).is_null());
  EXPECT_EQ(packed, Value(Array{Value(1.5), Value(), Value(-2.0)}));
  // -2 stored as a double dumps as "-2.0", so the float kind stays visible in the text.
  EXPECT_EQ(packed.dump(), "[1.5,null,-2.0]");
}

// Records of every member kind, with repeated keys and strings shared between records.
PackedRecords sample_records() {
  using K = PackedRecords::Kind;
  // Each member is a key index, a kind and a 64-bit payload. Floats and signed ints are stored by
  // bit pattern, strings by index into strings, and booleans as 1.
  PackedRecords r;
  r.keys = {"type", "x", "flag"};
  r.strings = {"line_to", "\u00e9"};
  r.members = {{0, K::String, 0},       {1, K::Float, std::bit_cast<uint64_t>(-0.5)},
               {2, K::Bool, 1},         {1, K::Int, std::bit_cast<uint64_t>(int64_t{-7})},
               {0, K::String, 1},       {2, K::Null, 0},
               {1, K::UInt, UINT64_MAX}};
  // starts holds record boundaries into members: record i covers members[starts[i], starts[i+1]).
  // Three records therefore need four entries.
  r.starts = {0, 3, 3, 7};  // the middle record is empty
  return r;
}

TEST(Json, PackedRecordsReadLikeObjectArrays) {
  const Value packed(sample_records());
  const Value nodes(
      Array{Value(Object{{"type", Value("line_to")}, {"x", Value(-0.5)}, {"flag", Value(true)}}),
            Value(Object{}),
            Value(Object{{"x", Value(-7)},
                         {"type", Value("\u00e9")},
                         {"flag", Value()},
                         {"x", Value(static_cast<unsigned long long>(UINT64_MAX))}})});
  // A packed-record value reports itself as an array and as packed records, but not as packed
  // numbers, and kind() does not reveal the packing.
  EXPECT_TRUE(packed.is_array() && packed.is_packed_records() && !packed.is_packed());
  EXPECT_EQ(packed.kind(), Value::Kind::Array);
  EXPECT_EQ(packed.array_size(), 3u);
  EXPECT_EQ(packed.at(2), nodes.at(2));
  EXPECT_EQ(packed, nodes);
  EXPECT_EQ(packed.dump(), nodes.dump());
  // Unpacked on first access to the nodes; a copy made before keeps the packed form.
  const Value copy = packed;
  // This copy is non-const, so the call to as_array() below turns it into plain objects, while the
  // earlier const copy stays packed.
  Value unpacked = packed;
  EXPECT_EQ(unpacked.as_array(), nodes.as_array());
  EXPECT_FALSE(unpacked.is_packed_records());
  EXPECT_TRUE(copy.is_packed_records());
}

TEST(Json, CopiesOfAnArrayChangeApart) {
  Value original(Array{Value(1), Value(Array{Value("a")})});
  Value copy = original;
  copy.as_array().push_back(Value(3));
  EXPECT_EQ(original.dump(), R"([1,["a"]])");
  EXPECT_EQ(copy.dump(), R"([1,["a"],3])");
  // The copy's own nodes are still shared with the original until changed.
  Value inner = copy.as_array()[1];
  // Writing through inner must reach neither copy nor original, even though all three started out
  // sharing this inner array.
  inner.as_array()[0] = Value("b");
  EXPECT_EQ(original.dump(), R"([1,["a"]])");
  EXPECT_EQ(copy.dump(), R"([1,["a"],3])");
  EXPECT_EQ(inner.dump(), R"(["b"])");
  // A packed array copied, then unpacked by one copy.
  auto data = std::make_shared<std::vector<int32_t>>(std::vector<int32_t>{4, 5});
  const Value packed(PackedNumbers{PackedNumbers::Type::Int32, 2,
                                   std::shared_ptr<const void>(data, data->data())});
  Value unpacked = packed;
  // push_back needs element nodes, so this copy unpacks, while the packed source keeps its buffer
  // form.
  unpacked.as_array().push_back(Value(6));
  EXPECT_TRUE(packed.is_packed());
  EXPECT_EQ(packed.dump(), "[4,5]");
  EXPECT_EQ(unpacked.dump(), "[4,5,6]");
}

}  // namespace
}  // namespace orvel_core::json

namespace orvel_core::json {
namespace {

TEST(Json, FormatsPlainDecimalsWithoutExponent) {
  // Only the shortest digits that round-trip are written, padded with zeros instead of an
  // exponent; 1e-7 gains leading zeros.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"}, {1.5, "1.5"}, {5.0, "5"}, {-2.25, "-2.25"}, {1e-7, "0.0000001"},
      {123456789012345680000.0, "123456789012345680000"}, {0.0, "0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(format_plain(v), text);
  // A float argument is formatted at its own width, giving 0.1 rather than the digits of 0.1f
  // widened to double.
  EXPECT_EQ(format_plain(0.1f), "0.1");
  // The shortest digits of 1e300 are a single 1, so the plain form is that 1 followed by 300
  // zeros.
  EXPECT_EQ(format_plain(1e300), "1" + std::string(300, '0'));
}

}  // namespace
}  // namespace orvel_core::json
