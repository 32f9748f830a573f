/*
 * Checks NumericData columns and how they are planned as GPU data textures. The first group covers
 * clones sharing storage, conversion to f32 and f64, faults on out-of-range indices, per-element
 * text, and debug text that names the dtype. The DataTexture group calls plan_texel_upload with a
 * row width of kMax. It checks texel kind, width, height, full and partial rows, the fault when
 * rows run out, and how 64-bit columns narrow to 32-bit texels, using texels_as to read the
 * planned bytes back.
 */
#include "numeric_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "fault.hpp"

namespace nd = orvel_core::numeric_data;
using nd::NumericData;

namespace {

// Copies the planned bytes into values of T, so T must be the element type of the texel kind, such
// as int32_t for R32Sint.
template <typename T>
std::vector<T> texels_as(const nd::TexelUpload& up) {
  std::vector<T> out(up.texels.size() / sizeof(T));
  std::memcpy(out.data(), up.texels.data(), up.texels.size());
  return out;
}

// The clone points at the same stored vector, so get_if returns equal pointers.
TEST(NumericData, CloneSharesStorage) {
  NumericData a(std::vector<uint8_t>{1, 2, 3});
  NumericData b = a.clone();
  EXPECT_EQ(a.get_if<uint8_t>(), b.get_if<uint8_t>());
  EXPECT_EQ(b.len(), 3u);
  EXPECT_EQ(a.dtype(), nd::DType::Uint8);
}

// 2^24 + 1 is the first integer a float cannot hold, so both the single read and the whole-column
// conversion give 2^24. ±1e300 overflows to ±infinity, and 2^53 + 1 read as f64 gives 2^53.
TEST(NumericData, ConversionsRoundOnce) {
  NumericData u32(std::vector<uint32_t>{(1u << 24) + 1});
  EXPECT_EQ(u32.get_f32(0), 16777216.0f);
  EXPECT_EQ((*u32.as_f32())[0], 16777216.0f);
  NumericData f64(std::vector<double>{1e300, -1e300});
  EXPECT_EQ((*f64.as_f32())[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(f64.get_f32(1), -std::numeric_limits<float>::infinity());
  NumericData u64(std::vector<uint64_t>{(1ull << 53) + 1});
  EXPECT_EQ(u64.get_f64(0), 9007199254740992.0);
}

// For Float32 data, as_f32 hands back the stored vector itself, not a converted copy.
TEST(NumericData, AsF32OfFloat32IsTheStorage) {
  NumericData f(std::vector<float>{1.0f, 2.0f});
  EXPECT_EQ(f.as_f32().get(), f.get_if<float>());
}

// An index equal to the length already faults, just like one far beyond it.
TEST(NumericData, IndexAtLengthIsAFault) {
  NumericData a(std::vector<int16_t>{1});
  EXPECT_THROW(a.get_f32(1), orvel_core::RequestFault);
  EXPECT_THROW(a.format_element(5), orvel_core::RequestFault);
}

struct FormatCase {
  NumericData column;
  const char* text;
};

// Expects the shortest digits that read back to the same value, written out in full without an
// exponent. The literal 16777217.0f is already 16777216 as a float; -0 keeps its sign, and NaN and
// the infinities have fixed spellings.
TEST(NumericData, FormatElement) {
  const float inf = std::numeric_limits<float>::infinity();
  const FormatCase cases[] = {
      {NumericData(std::vector<float>{0.1f}), "0.1"},
      {NumericData(std::vector<double>{1.0}), "1"},
      {NumericData(std::vector<float>{2.5f}), "2.5"},
      {NumericData(std::vector<double>{1e21}), "1000000000000000000000"},
      {NumericData(std::vector<double>{1e-7}), "0.0000001"},
      {NumericData(std::vector<float>{1e-7f}), "0.0000001"},
      // Large whole floats keep only their shortest digits, not every binary digit.
      {NumericData(std::vector<float>{1e20f}), "100000000000000000000"},
      {NumericData(std::vector<float>{3e10f}), "30000000000"},
      {NumericData(std::vector<float>{1e21f}), "1000000000000000000000"},
      {NumericData(std::vector<float>{16777217.0f}), "16777216"},
      {NumericData(std::vector<float>{std::numeric_limits<float>::max()}),
       "340282350000000000000000000000000000000"},
      {NumericData(std::vector<double>{1e23}), "100000000000000000000000"},
      {NumericData(std::vector<float>{-0.0f}), "-0"},
      {NumericData(std::vector<float>{std::nanf("")}), "NaN"},
      {NumericData(std::vector<float>{inf}), "inf"},
      {NumericData(std::vector<float>{-inf}), "-inf"},
      {NumericData(std::vector<int16_t>{-32768}), "-32768"},
      {NumericData(std::vector<int8_t>{-128}), "-128"},
      {NumericData(std::vector<uint64_t>{UINT64_MAX}), "18446744073709551615"},
      {NumericData(std::vector<int64_t>{INT64_MIN}), "-9223372036854775808"},
      {NumericData(std::vector<uint8_t>{7}), "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.column.format_element(0), c.text) << c.column.fmt();
}

// Debug text is the dtype name around the bracketed values, and floats keep a decimal point, so
// equal values of different dtypes give different text.
TEST(NumericData, DebugTextDistinguishesTypeAndValues) {
  EXPECT_EQ(NumericData(std::vector<uint8_t>{1, 2, 3}).fmt(), "Uint8([1, 2, 3])");
  EXPECT_EQ(NumericData(std::vector<float>{1.0f, 2.5f}).fmt(), "Float32([1.0, 2.5])");
  EXPECT_NE(NumericData(std::vector<float>{1.0f}).fmt(),
            NumericData(std::vector<double>{1.0}).fmt());
  EXPECT_EQ(NumericData(std::vector<int32_t>{}).fmt(), "Int32([])");
}

// Row width passed to plan_texel_upload; with 8, a texture holds at most 8 × 8 = 64 texels, so
// wrapping and overflow show up with few elements.
constexpr uint32_t kMax = 8;

// Fewer elements than kMax make one row as wide as the column, and three 16-bit texels take 6
// bytes.
TEST(DataTexture, ShortColumnIsOneRow) {
  auto up = nd::plan_texel_upload(NumericData(std::vector<uint16_t>{1, 2, 3}), kMax, "t");
  EXPECT_EQ(up.kind, nd::TexelKind::R16Uint);
  EXPECT_EQ(up.width, 3u);
  EXPECT_EQ(up.height, 1u);
  EXPECT_EQ(up.texels.size(), 6u);
}

// Zero elements still plan a 1 × 1 texture, with texel_count reporting 0.
TEST(DataTexture, EmptyColumnIsOneByOne) {
  auto up = nd::plan_texel_upload(NumericData(std::vector<float>{}), kMax, "t");
  EXPECT_EQ(up.width, 1u);
  EXPECT_EQ(up.height, 1u);
  EXPECT_EQ(up.texel_count, 0u);
}

// Nine elements give one full row of 8 and a remainder of 1 in a second row.
TEST(DataTexture, ColumnOfMPlusOnePutsLastElementAtSecondRow) {
  std::vector<int32_t> values(kMax + 1);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i);
  auto up = nd::plan_texel_upload(NumericData(values), kMax, "t");
  EXPECT_EQ(up.width, kMax);
  EXPECT_EQ(up.height, 2u);
  EXPECT_EQ(up.full_rows, 1u);
  EXPECT_EQ(up.remainder, 1u);
  // Element idx lands at (idx % width, idx / width).
  const uint64_t idx = kMax;
  EXPECT_EQ(idx % up.width, 0u);
  EXPECT_EQ(idx / up.width, 1u);
  EXPECT_EQ(texels_as<int32_t>(up)[kMax], static_cast<int32_t>(kMax));
}

TEST(DataTexture, ExactlyMElementsIsOneFullRow) {
  auto up = nd::plan_texel_upload(NumericData(std::vector<uint8_t>(kMax, 1)), kMax, "t");
  EXPECT_EQ(up.width, kMax);
  EXPECT_EQ(up.height, 1u);
  EXPECT_EQ(up.remainder, 0u);
}

// 65 texels exceed 8 × 8 and fault with the label as prefix, while exactly 64 is accepted.
TEST(DataTexture, TooManyRowsFailsInsteadOfCutting) {
  auto column = NumericData(std::vector<float>(kMax * kMax + 1, 0.0f));
  try {
    nd::plan_texel_upload(column, kMax, "fill_color values Texture");
    FAIL() << "expected a fault";
  } catch (const orvel_core::RequestFault& e) {
    EXPECT_NE(std::string(e.what()).find("fill_color values Texture: data (65 texels) exceeds"),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(nd::plan_texel_upload(NumericData(std::vector<float>(kMax * kMax)), kMax, "t"));
}

// 64-bit integer columns keep their low 32 bits, so 2^32 + 5 becomes 5 and 2^31 becomes INT32_MIN;
// doubles become floats, so 1e300 becomes infinity.
TEST(DataTexture, SixtyFourBitColumnsAreNarrowed) {
  auto u = nd::plan_texel_upload(NumericData(std::vector<uint64_t>{(1ull << 32) + 5}), kMax, "t");
  EXPECT_EQ(u.kind, nd::TexelKind::R32Uint);
  EXPECT_EQ(texels_as<uint32_t>(u)[0], 5u);
  auto i = nd::plan_texel_upload(NumericData(std::vector<int64_t>{-1, 1ll << 31}), kMax, "t");
  EXPECT_EQ(i.kind, nd::TexelKind::R32Sint);
  EXPECT_EQ(texels_as<int32_t>(i)[0], -1);
  EXPECT_EQ(texels_as<int32_t>(i)[1], INT32_MIN);
  auto f = nd::plan_texel_upload(NumericData(std::vector<double>{1e300}), kMax, "t");
  EXPECT_EQ(f.kind, nd::TexelKind::R32Float);
  EXPECT_EQ(texels_as<float>(f)[0], std::numeric_limits<float>::infinity());
}

// Signed texel kinds are read in WGSL as i32, unsigned ones as u32, and float ones as f32.
TEST(DataTexture, KindsAndScalars) {
  EXPECT_EQ(nd::texel_kind_for(nd::DType::Int8), nd::TexelKind::R8Sint);
  EXPECT_EQ(nd::wgsl_scalar(nd::TexelKind::R8Sint), nd::WgslScalar::I32);
  EXPECT_EQ(nd::wgsl_scalar(nd::TexelKind::R16Uint), nd::WgslScalar::U32);
  EXPECT_EQ(nd::wgsl_scalar_name(nd::wgsl_scalar(nd::TexelKind::R32Float)), "f32");
  EXPECT_NE(nd::flat_texel_coord_wgsl().find("fn flat_texel_coord(idx: u32, width: u32)"),
            std::string_view::npos);
}

}  // namespace
