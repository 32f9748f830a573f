/*
 * Fills "{{name}}" placeholders in WGSL text and supplies generated WGSL for each quantitative
 * colormap. define_bidx and inject_dtype build the placeholder names "<prefix>_bidx" and
 * "<prefix>_dtype" and route through define.
 */
#include "shader_modules.hpp"

#include <array>

#include "colormaps_quantitative.hpp"

namespace orvel_core::shader_modules {

// Replaces every occurrence in one left-to-right pass, so a value that contains the placeholder is
// not scanned again. For example, "a {{x}} b {{x}}" with value "2" becomes "a 2 b 2". An absent
// placeholder returns unchanged.
ShaderBuilder& ShaderBuilder::define(std::string_view name, std::string_view value) {
  std::string placeholder;
  placeholder.reserve(name.size() + 4);
  placeholder += "{{";
  placeholder += name;
  placeholder += "}}";
  const std::string_view current = text();
  std::size_t pos = current.find(placeholder);
  if (pos == std::string_view::npos) return *this;

  std::string out;
  out.reserve(current.size() + value.size());
  std::size_t from = 0;
  while (pos != std::string_view::npos) {
    out.append(current.substr(from, pos - from));
    out.append(value);
    from = pos + placeholder.size();
    pos = current.find(placeholder, from);
  }
  out.append(current.substr(from));
  // current is only read before owned_ is replaced, so it stays valid whatever buffer it views.
  owned_ = std::move(out);
  return *this;
}

ShaderBuilder& ShaderBuilder::define_u32(std::string_view name, uint32_t value) {
  return define(name, std::to_string(value));
}

ShaderBuilder& ShaderBuilder::define_bidx(std::string_view prefix, uint32_t index) {
  return define_u32(std::string(prefix) + "_bidx", index);
}

ShaderBuilder& ShaderBuilder::inject_dtype(std::string_view prefix, WgslScalar scalar) {
  return define(std::string(prefix) + "_dtype", numeric_data::wgsl_scalar_name(scalar));
}

namespace colormaps {
namespace {

// Generated once from the same stop tables the CPU samples, so both forms agree.
const std::array<std::string, colormaps_quantitative::kColormapCount>& sources() {
  // Built once by the lambda, with one source per colormap index.
  static const std::array<std::string, colormaps_quantitative::kColormapCount> kSources = [] {
    std::array<std::string, colormaps_quantitative::kColormapCount> out;
    for (uint8_t i = 0; i < out.size(); ++i) out[i] = colormaps_quantitative::wgsl_function(i);
    return out;
  }();
  return kSources;
}

// Made while the module loads, before any engine thread exists (see colormaps_quantitative.cpp).
[[maybe_unused]] const bool kMadeAtLoad = (sources(), true);

}  // namespace

std::pair<std::string_view, std::string_view> wgsl_source_and_name(uint8_t colormap) {
  const auto& all = sources();
  // Any out-of-range colormap falls back to index 0, so it gets map 0's source and function name.
  // The source view points into the static array.
  const std::size_t index = colormap < all.size() ? colormap : 0;
  return {all[index], colormaps_quantitative::function_name(static_cast<uint8_t>(index))};
}

}  // namespace colormaps
}  // namespace orvel_core::shader_modules
