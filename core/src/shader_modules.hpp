// Filling WGSL templates: a template is a constant text with "{{name}}" placeholders that
// layers and encodings replace by generated snippets, binding indices and column scalar types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "numeric_data.hpp"

namespace orvel_core::shader_modules {

using numeric_data::WgslScalar;

class ShaderBuilder {
 public:
  // Borrows the template; it is copied only when a placeholder is first replaced.
  explicit ShaderBuilder(std::string_view template_text) : borrowed_(template_text) {}

  // Replaces every "{{name}}" by `value`, left to right; the inserted text is not rescanned by
  // this call. A name the text does not contain changes nothing.
  ShaderBuilder& define(std::string_view name, std::string_view value);
  ShaderBuilder& define_u32(std::string_view name, uint32_t value);
  // "{{prefix_bidx}}" <- binding index.
  ShaderBuilder& define_bidx(std::string_view prefix, uint32_t index);
  // "{{prefix_dtype}}" <- "f32", "u32" or "i32".
  ShaderBuilder& inject_dtype(std::string_view prefix, WgslScalar scalar);

  bool is_borrowed() const { return !owned_.has_value(); }
  std::string_view text() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  std::string build() && { return owned_ ? std::move(*owned_) : std::string(borrowed_); }
  std::string build() const& { return std::string(text()); }

 private:
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

namespace colormaps {
// The WGSL source (one function taking an f32 and returning vec4<f32>) and the function name of
// continuous colormap `colormap` (its variant number). Both live for the whole process.
std::pair<std::string_view, std::string_view> wgsl_source_and_name(uint8_t colormap);
}  // namespace colormaps

}  // namespace orvel_core::shader_modules

namespace orvel_core {
using shader_modules::ShaderBuilder;
}
