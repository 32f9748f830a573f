/*
 * Builds ModelMatrix records in two ways: from engine f32 values, whose double copy is their exact
 * widening, or from the caller's double digits, narrowed to f32 once. The JSON reader runs the f32
 * array reader first, for its checks and messages, and then takes the digits from the same
 * elements in double.
 */
#include "model_matrix.hpp"

namespace orvel_core::model_matrix {

namespace {
constexpr std::array<float, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

ModelMatrix::ModelMatrix() : ModelMatrix(kIdentity) {}

ModelMatrix::ModelMatrix(const std::array<float, 16>& m) : f32(m) {
  for (std::size_t i = 0; i < 16; ++i) f64[i] = m[i];
}

ModelMatrix ModelMatrix::from_digits(const std::array<double, 16>& digits) {
  ModelMatrix out;
  out.f64 = digits;
  for (std::size_t i = 0; i < 16; ++i) out.f32[i] = static_cast<float>(digits[i]);
  return out;
}

std::array<float, 16> f32_or_identity(const std::optional<ModelMatrix>& m) {
  return m ? m->f32 : kIdentity;
}

}  // namespace orvel_core::model_matrix

namespace orvel_core::reader {

model_matrix::ModelMatrix Reader<model_matrix::ModelMatrix>::read(const json::Value& v) {
  // The f32 reading checks shape, types and finiteness and says what is wrong.
  Reader<std::array<float, 16>>::read(v);
  std::array<double, 16> digits{};
  // Reached only after the f32 read passed, so each of the 16 elements exists and is a finite
  // number.
  for (std::size_t i = 0; i < 16; ++i) digits[i] = v.at(i).as_double();
  return model_matrix::ModelMatrix::from_digits(digits);
}

}  // namespace orvel_core::reader
