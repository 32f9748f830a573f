// How a layer colours its elements: the `ColorMode` record, its GPU form (a WGSL module defining
// `get_fill_color` / `get_stroke_color`, the textures it reads and the uniform values) and its
// CPU form for SVG output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "colormaps_categorical.hpp"
#include "colormaps_quantitative.hpp"
#include "data_texture.hpp"
#include "numeric_data.hpp"
#include "reader.hpp"

namespace orvel_core::color_mode {

using colormaps_categorical::CategoricalColormap;
using colormaps_quantitative::QuantitativeColormap;

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

struct InstancedRgbParams {
  NumericData r_values;
  NumericData g_values;
  NumericData b_values;
};

struct InstancedRgbInterleavedParams {
  NumericData rgb_values;  // r, g, b of element i at 3i, 3i+1, 3i+2
};

struct CategoricalParams {
  NumericData codes;
  CategoricalColormap colormap = CategoricalColormap::Accent;
};

struct CategoricalCustomParams {
  NumericData values;
  std::vector<Rgb> colormap;  // may be empty
};

struct QuantitativeParams {
  NumericData values;
  QuantitativeColormap colormap = QuantitativeColormap::Plasma;
  bool reverse = false;
  std::optional<std::pair<float, float>> domain;
};

// Variant numbers are written to the layer's uniform block.
enum class ColorModeKind : uint32_t {
  UniformRgb = 0,
  InstancedRgb = 1,
  InstancedRgbInterleaved = 2,
  Categorical = 3,
  CategoricalCustom = 4,
  Quantitative = 5,
};

struct ColorMode {
  std::variant<Rgb, InstancedRgbParams, InstancedRgbInterleavedParams, CategoricalParams,
               CategoricalCustomParams, QuantitativeParams>
      value;

  ColorModeKind kind() const { return static_cast<ColorModeKind>(value.index()); }
  // Ends the request when a per-element column does not fit `n` elements.
  void validate_len(uint64_t n) const;
};

// ----- CPU form -----

// The element's colour as 0x00BBGGRR (alpha byte 0: the caller adds opacity). `domain` is the
// Quantitative mode's domain, or (0, 1) when it has none; other modes ignore it.
uint32_t cpu_fill_color(const std::optional<ColorMode>& mode, uint64_t index,
                        std::pair<float, float> domain);
// The domain the GPU path uses: the mode's own, else (0, 1).
std::pair<float, float> resolved_domain(const std::optional<ColorMode>& mode);
// 0..1 to a byte: round half away from zero, clamped, NaN to 0.
uint8_t channel_to_byte(float c);

// ----- GPU form (texture uploads are done by the device layer from this plan) -----

using Rgba = std::array<float, 4>;

enum class ColorFamily : uint8_t { Fill, Stroke };
std::string_view family_name(ColorFamily family);  // "fill_color" / "stroke_color"

// One texture a colour module reads: a column uploaded by the data-texture rule, or a palette
// row of RGBA f32 texels.
struct ColorTextureSource {
  std::string label;
  std::optional<NumericData> column;  // set for column textures
  std::vector<Rgba> palette;          // palette textures (never empty)
};

struct ColorModePlan {
  std::vector<ColorTextureSource> textures;  // binding = base + position
  std::string wgsl;
  Rgba color{0.0f, 0.0f, 0.0f, 1.0f};
  std::pair<float, float> domain{0.0f, 1.0f};
  uint32_t mode = 0;
  uint32_t reverse = 0;
};

// The module, texture sources and uniform values of a colour mode (absent: black, mode 0).
ColorModePlan plan_color_mode(const std::optional<ColorMode>& mode, ColorFamily family,
                              uint32_t base_binding);
// The categorical module of a family for a labels column of texel kind `labels`.
std::string categorical_wgsl(uint32_t base_binding, numeric_data::TexelKind labels);
std::string categorical_stroke_wgsl(uint32_t base_binding, numeric_data::TexelKind labels);
// Palette texels of a named palette / custom list (an empty list gives one black texel).
std::vector<Rgba> palette_texels(CategoricalColormap colormap);
std::vector<Rgba> palette_texels(const std::vector<Rgb>& colours);

// What a layer's draw needs of a colour mode: the module defining get_fill_color (or
// get_stroke_color), its textures in binding order from `base_binding`, and the values of the
// uniform fields `*_color_mode`, `*_color`, `*_color_reverse` and `*_color_domain`.
struct PreparedColorMode {
  std::vector<data_texture::PreparedColorTexture> textures;
  std::string wgsl;
  Rgba color{0.0f, 0.0f, 0.0f, 1.0f};
  std::pair<float, float> domain{0.0f, 1.0f};
  uint32_t mode = 0;
  uint32_t reverse = 0;
};

PreparedColorMode prepare_color_mode(const gpu::GpuContext& gpu,
                                     const std::optional<ColorMode>& mode, uint32_t base_binding);
PreparedColorMode prepare_stroke_color(const gpu::GpuContext& gpu,
                                       const std::optional<ColorMode>& mode, uint32_t base_binding);
// A one-row Rgba32Float texture of the colours (one black texel for an empty list).
gpu::TextureView create_palette_texture(const gpu::GpuContext& gpu,
                                        const std::vector<Rgba>& colours);

}  // namespace orvel_core::color_mode

namespace orvel_core::render_traits {
using color_mode::ColorMode;
}

// ----- JSON reading -----

namespace orvel_core::reader {

template <>
struct Choice<color_mode::CategoricalColormap> {
  static const std::array<std::pair<std::string_view, color_mode::CategoricalColormap>, 15>
      variants;
};

template <>
struct Choice<color_mode::QuantitativeColormap> {
  static const std::array<std::pair<std::string_view, color_mode::QuantitativeColormap>, 20>
      variants;
};

template <>
struct Reader<color_mode::Rgb> {
  static color_mode::Rgb read(const json::Value& v);
  static json::Value write(const color_mode::Rgb& c);
};

template <>
struct Record<color_mode::InstancedRgbParams> {
  using T = color_mode::InstancedRgbParams;
  static constexpr std::string_view name = "InstancedRgbParams";
  static constexpr auto fields =
      std::make_tuple(field("r_values", &T::r_values), field("g_values", &T::g_values),
                      field("b_values", &T::b_values));
};

template <>
struct Record<color_mode::InstancedRgbInterleavedParams> {
  using T = color_mode::InstancedRgbInterleavedParams;
  static constexpr std::string_view name = "InstancedRgbInterleavedParams";
  static constexpr auto fields = std::make_tuple(field("rgb_values", &T::rgb_values));
};

template <>
struct Record<color_mode::CategoricalParams> {
  using T = color_mode::CategoricalParams;
  static constexpr std::string_view name = "CategoricalParams";
  static constexpr auto fields =
      std::make_tuple(field("codes", &T::codes), field("colormap", &T::colormap));
};

template <>
struct Record<color_mode::CategoricalCustomParams> {
  using T = color_mode::CategoricalCustomParams;
  static constexpr std::string_view name = "CategoricalCustomParams";
  static constexpr auto fields =
      std::make_tuple(field("values", &T::values), field("colormap", &T::colormap));
};

template <>
struct Record<color_mode::QuantitativeParams> {
  using T = color_mode::QuantitativeParams;
  static constexpr std::string_view name = "QuantitativeParams";
  static constexpr auto fields = std::make_tuple(
      field("values", &T::values), field("colormap", &T::colormap),
      field_with_default("reverse", &T::reverse), field_with_default("domain", &T::domain));
};

template <>
struct Tagged<color_mode::ColorMode> {
  static constexpr std::string_view name = "ColorMode";
  static constexpr std::string_view tag = "color_mode";
  static constexpr std::string_view content = "color_params";
  static constexpr std::array<std::string_view, 6> variants = {
      "UniformRgb",  "InstancedRgb",      "InstancedRgbInterleaved",
      "Categorical", "CategoricalCustom", "Quantitative"};
  static color_mode::ColorMode read_content(std::size_t variant, const json::Value& content);
  static std::pair<std::size_t, json::Value> write_content(const color_mode::ColorMode& mode);
};

}  // namespace orvel_core::reader
