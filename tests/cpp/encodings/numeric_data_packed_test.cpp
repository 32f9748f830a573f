// Columns read from packed arrays of another element type equal the element-wise read, values
// and failure messages alike.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "json.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"

namespace orvel_core::numeric_data {
namespace {

using json::PackedNumbers;
using json::Value;

// Wraps a vector as a packed array tagged with type, which must describe S. data points at the
// vector's buffer while sharing ownership of the vector, so the bytes live as long as the Value
// does.
template <typename S>
Value packed(std::vector<S> values, PackedNumbers::Type type) {
  PackedNumbers p;
  p.type = type;
  p.size = values.size();
  auto owner = std::make_shared<const std::vector<S>>(std::move(values));
  p.data = std::shared_ptr<const void>(owner, owner->data());
  return Value(std::move(p));
}

// The same array as one node per element.
Value unpacked(const Value& v) {
  json::Array out;
  for (std::size_t i = 0; i < v.array_size(); ++i) out.push_back(v.at(i));
  return Value(std::move(out));
}

// Reads {"dtype", "values"} and returns either the formatted column or "error: " plus the message,
// so a value and a failure compare as a single string.
std::string outcome(const std::string& dtype, const Value& values) {
  json::Object o;
  o.emplace_back("dtype", Value(dtype));
  o.emplace_back("values", values);
  try {
    return reader::read<NumericData>(Value(std::move(o))).fmt();
  } catch (const reader::ReadError& e) {
    return "error: " + e.message();
  }
}

// Reads each source under every dtype, both packed and one node per element, and the two outcomes
// must agree. Sources hold values narrower types cannot take: 1e40 beyond the float range,
// infinity, 2^53 + 1 which a double cannot hold exactly, the uint64 maximum, 300, and negatives
// for unsigned dtypes.
TEST(NumericDataPacked, ConversionsEqualTheElementWiseRead) {
  using T = PackedNumbers::Type;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Value> sources = {
      packed<double>({0.1, -2.5, 3.0, 1e40}, T::Float64),
      packed<double>({1.0, inf}, T::Float64),
      packed<float>({0.1f, -2.5f, 7.0f}, T::Float32),
      packed<int64_t>({-3, 0, 9007199254740993}, T::Int64),
      packed<int64_t>({1, 300}, T::Int64),
      packed<int32_t>({-1, 2}, T::Int32),
      packed<uint64_t>({0, 18446744073709551615ull}, T::Uint64),
      packed<uint8_t>({0, 255}, T::Uint8),
      packed<int8_t>({-128, 127}, T::Int8),
  };
  const std::vector<std::string> dtypes = {"Uint8", "Uint16", "Uint32", "Uint64", "Int8",
                                           "Int16", "Int32",  "Int64",  "Float32", "Float64"};
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (const auto& dtype : dtypes) {
      EXPECT_EQ(outcome(dtype, sources[s]), outcome(dtype, unpacked(sources[s])))
          << "source " << s << " as " << dtype;
    }
  }
}

// Here p.vector also carries the decoded vector. A Float32 read of a Float32 array returns that
// same vector (checked by pointer equality), while a Float64 read builds a new widened one.
TEST(NumericDataPacked, AColumnOfTheSameTypeSharesTheDecodedVector) {
  auto floats = std::make_shared<const std::vector<float>>(std::vector<float>{1.5f, -2.0f, 3.0f});
  auto with_nan = std::make_shared<const std::vector<float>>(
      std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()});
  auto read = [](const std::shared_ptr<const std::vector<float>>& v, const std::string& dtype) {
    PackedNumbers p;
    p.type = PackedNumbers::Type::Float32;
    p.size = v->size();
    p.data = std::shared_ptr<const void>(v, v->data());
    p.vector = v;
    json::Object o;
    o.emplace_back("dtype", Value(dtype));
    o.emplace_back("values", Value(std::move(p)));
    return reader::read<NumericData>(Value(std::move(o)));
  };
  EXPECT_EQ(read(floats, "Float32").get_if<float>(), floats.get());
  const NumericData widened = read(floats, "Float64");
  ASSERT_NE(widened.get_if<double>(), nullptr);
  EXPECT_EQ(*widened.get_if<double>(), (std::vector<double>{1.5, -2.0, 3.0}));
  // A non-finite element is still refused as the element-wise read refuses it.
  EXPECT_THROW(read(with_nan, "Float32"), reader::ReadError);
}

}  // namespace
}  // namespace orvel_core::numeric_data
