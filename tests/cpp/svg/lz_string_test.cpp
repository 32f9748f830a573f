/*
 * Checks the LZ-String compressor against expected output in the included vector file and against
 * the local decompressor. Short texts are compared by their full hex. The long SVG scene is
 * checked only by length, a leading hex slice and a 64-bit hash, and the pseudo-random texts only
 * by length and hash, so the tables stay small. The helpers rebuild the inputs the vectors were
 * made from, so svg_scene and pseudo_random_units must keep matching the generator. Further tests
 * pin even byte counts and the UTF-8 to UTF-16 conversion, including how malformed bytes are
 * replaced.
 */
#include "lz_string.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lz_string_decompress.hpp"

namespace orvel_core::lz_string {
namespace {

// Expected bytes made by the independent `lzstring` package (make_lz_string_vectors.py).
#include "lz_string_vectors.inc"

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    // High nibble first, two lowercase digits per byte, so 0xA5 gives "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const uint8_t b : bytes) {
    // Xor each byte in, then multiply; the product wraps modulo 2^64 through unsigned arithmetic.
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

// The same texts as the generator script builds.
std::string svg_scene(int count) {
  std::string text = "<svg height=\"400\" width=\"600\" xmlns=\"http://www.w3.org/2000/svg\">\n<g>";
  for (int i = 0; i < count; ++i) {
    text += "\n<rect fill=\"rgb(" + std::to_string(i % 256) + ", " + std::to_string((i * 7) % 256) +
            ", 200)\" height=\"" + std::to_string(i % 13) + "\" opacity=\"1\" width=\"" +
            std::to_string(i % 17) + "\" x=\"" + std::to_string(i) + "\" y=\"" +
            std::to_string((i * 3) % 400) + "\"/>";
  }
  return text + "\n</g>\n</svg>";
}

std::u16string pseudo_random_units(uint32_t seed, std::size_t length, uint32_t alphabet_size) {
  std::u16string units;
  uint32_t state = seed;
  for (std::size_t i = 0; i < length; ++i) {
    // Linear congruential step; unsigned overflow wraps it modulo 2^32.
    state = state * 1664525u + 1013904223u;
    // The low 8 bits are dropped and the rest folded into alphabet_size consecutive units starting
    // at 0x20, the space character.
    uint32_t unit = 0x20 + (state >> 8) % alphabet_size;
    // Units landing in the surrogate range move down by 0x800, so the text holds no surrogates;
    // 0xD900 becomes 0xD100.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit -= 0x800;
    units.push_back(static_cast<char16_t>(unit));
  }
  return units;
}

std::vector<uint8_t> to_bytes(const std::vector<uint16_t>& units) {
  std::vector<uint8_t> bytes;
  for (const uint16_t u : units) {
    // High byte first, so unit 0x1234 gives bytes 0x12 then 0x34.
    bytes.push_back(static_cast<uint8_t>(u >> 8));
    bytes.push_back(static_cast<uint8_t>(u));
  }
  return bytes;
}

TEST(LzString, MatchesReferencePackageOnShortTexts) {
  for (const SmallVector& v : kSmallVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(hex(compress_to_uint8_array(v.text)), v.hex);
  }
}

TEST(LzString, MatchesReferencePackageOnLongSvgText) {
  const std::vector<uint8_t> bytes = compress_to_uint8_array(svg_scene(kSvgSceneRects));
  EXPECT_EQ(bytes.size(), kSvgSceneBytes);
  EXPECT_EQ(hex(bytes).substr(0, 64), kSvgSceneHead);
  EXPECT_EQ(fnv1a64(bytes), kSvgSceneHash);
}

// Large and varied inputs push the code width past 16 bits.
TEST(LzString, MatchesReferencePackageOnLargeVariedTexts) {
  for (const RandomVector& v : kRandomVectors) {
    SCOPED_TRACE(v.seed);
    const std::vector<uint8_t> bytes =
        to_bytes(compress(pseudo_random_units(v.seed, v.length, v.alphabet_size)));
    EXPECT_EQ(bytes.size(), v.bytes);
    EXPECT_EQ(fnv1a64(bytes), v.hash);
  }
}

TEST(LzString, RoundTripsThroughDecompression) {
  // Empty, single-unit and highly repetitive texts, then random texts with a 2000-unit alphabet
  // and with only three units.
  const std::vector<std::u16string> texts = {u"",
                                             u"a",
                                             u"abababababababab",
                                             utf8_to_utf16(svg_scene(50)),
                                             pseudo_random_units(7, 70000, 2000),
                                             pseudo_random_units(8, 4000, 3)};
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(text.size());
    const auto back = orvel_test::lz_string_decompress(compress(text));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == text);
  }
}

TEST(LzString, OutputIsAlwaysWholeUnits) {
  for (const char* text : {"", "x", "xy", "hello hello hello"}) {
    // Every output unit takes two bytes, so the byte count is even for every input, the empty one
    // included.
    EXPECT_EQ(compress_to_uint8_array(text).size() % 2, 0u) << text;
  }
}

TEST(LzString, ConvertsUtf8ToUtf16Units) {
  struct Case {
    std::string utf8;
    std::u16string units;
  };
  const std::vector<Case> cases = {
      {"", u""},
      {"abc", u"abc"},
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", std::u16string{char16_t{0xD83D}, char16_t{0xDE00}}},
      {"\xf4\x8f\xbf\xbf", std::u16string{char16_t{0xDBFF}, char16_t{0xDFFF}}},
      // Malformed input: each offending byte becomes U+FFFD, the rest is kept.
      {"a\xffz", u"a\ufffdz"},
      {"\xc3", u"\ufffd"},
      {"\xc0\xaf", u"\ufffd\ufffd"},                      // overlong
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},            // encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
      {"\xe2\x82", u"\ufffd\ufffd"},                      // truncated
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(utf8_to_utf16(c.utf8) == c.units) << c.utf8;
  }
}

}  // namespace
}  // namespace orvel_core::lz_string
