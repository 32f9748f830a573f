// A layer's model matrix as the caller gave it.
//
// The record reads, checks and writes the 16 numbers as f32 (the form the vertex stages take
// for axes in pixels), and keeps the caller's own digits beside them: the view chain is composed
// from those in double, so a layer placed by a translation of centimetres with pixels of
// nanometres lands, and is picked, where its numbers say rather than where their f32 rounding
// would put it.
#pragma once

#include <array>
#include <optional>

#include "reader.hpp"

namespace orvel_core::model_matrix {

// Column-major 4x4, as every matrix of the view chain.
struct ModelMatrix {
  std::array<float, 16> f32;
  std::array<double, 16> f64;

  ModelMatrix();  // identity
  // A matrix of f32 values (made by the engine, such as a pyramid level's scale).
  ModelMatrix(const std::array<float, 16>& m);  // NOLINT(google-explicit-constructor)
  // The caller's digits and their f32 narrowing.
  static ModelMatrix from_digits(const std::array<double, 16>& digits);

  bool operator==(const ModelMatrix&) const = default;
};

// The f32 values the vertex stages take for axes in pixels or normalised units; identity when
// absent.
std::array<float, 16> f32_or_identity(const std::optional<ModelMatrix>& m);

}  // namespace orvel_core::model_matrix

namespace orvel_core::reader {

// Read as a 16-number f32 matrix is (same checks and messages), written as its f32 values.
template <>
struct Reader<model_matrix::ModelMatrix> {
  static model_matrix::ModelMatrix read(const json::Value& v);
  static json::Value write(const model_matrix::ModelMatrix& m) {
    return Reader<std::array<float, 16>>::write(m.f32);
  }
};

}  // namespace orvel_core::reader
