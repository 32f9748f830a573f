// Read-only lists that a composite shares with the sub-layers it builds (category names, bar
// heights, histogram values) instead of copying them.
#pragma once

#include <memory>
#include <vector>

#include "json.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"

namespace orvel_core::composite_layers {

template <typename T>
using SharedList = std::shared_ptr<const std::vector<T>>;

template <typename T>
SharedList<T> make_shared_list(std::vector<T> values = {}) {
  return std::make_shared<const std::vector<T>>(std::move(values));
}

}  // namespace orvel_core::composite_layers

namespace orvel_core::reader {

template <typename T>
struct Reader<composite_layers::SharedList<T>> {
  static composite_layers::SharedList<T> read(const json::Value& v) {
    if constexpr (std::is_same_v<T, float>) {
      // Large value lists arrive packed from numpy; the column reader converts them in one pass
      // with the same results and messages as reading element by element.
      constexpr auto kFloat32 = static_cast<std::size_t>(numeric_data::DType::Float32);
      return Tagged<numeric_data::NumericData>::read_content(kFloat32, v).as_f32();
    } else {
      return composite_layers::make_shared_list(Reader<std::vector<T>>::read(v));
    }
  }
  static json::Value write(const composite_layers::SharedList<T>& x) {
    if (!x) return json::Value(json::Array{});
    return Reader<std::vector<T>>::write(*x);
  }
};

}  // namespace orvel_core::reader
