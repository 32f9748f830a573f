// Small records shared by many layers, and (with the request work) the layer object interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "reader.hpp"

namespace orvel_core::render_traits {

// Unit of a position or size; the number is what shaders receive.
enum class UnitsMode : uint32_t { Pixels = 0, Data = 1, Normalized = 2 };
enum class AspectRatioMode : uint32_t { Ignore = 0, Contain = 1, Cover = 2 };
enum class AspectRatioAlignmentMode : uint32_t { Center = 0, Start = 1, End = 2 };
enum class FontStyle : uint8_t { Normal = 0, Italic = 1, Oblique = 2 };
enum class FontWeight : uint8_t { Normal = 0, Bold = 1 };

// Margins in canvas pixels; an absent side counts as 0 wherever margins are applied.
struct MarginParams {
  std::optional<float> margin_left;
  std::optional<float> margin_right;
  std::optional<float> margin_top;
  std::optional<float> margin_bottom;
  bool operator==(const MarginParams&) const = default;
};

}  // namespace orvel_core::render_traits

namespace orvel_core::reader {

template <>
struct Choice<render_traits::UnitsMode> {
  static constexpr std::array<std::pair<std::string_view, render_traits::UnitsMode>, 3> variants{{
      {"Pixels", render_traits::UnitsMode::Pixels},
      {"Data", render_traits::UnitsMode::Data},
      {"Normalized", render_traits::UnitsMode::Normalized},
  }};
};

template <>
struct Choice<render_traits::AspectRatioMode> {
  static constexpr std::array<std::pair<std::string_view, render_traits::AspectRatioMode>, 3>
      variants{{
          {"Ignore", render_traits::AspectRatioMode::Ignore},
          {"Contain", render_traits::AspectRatioMode::Contain},
          {"Cover", render_traits::AspectRatioMode::Cover},
      }};
};

template <>
struct Choice<render_traits::AspectRatioAlignmentMode> {
  static constexpr std::array<std::pair<std::string_view, render_traits::AspectRatioAlignmentMode>,
                              3>
      variants{{
          {"Center", render_traits::AspectRatioAlignmentMode::Center},
          {"Start", render_traits::AspectRatioAlignmentMode::Start},
          {"End", render_traits::AspectRatioAlignmentMode::End},
      }};
};

template <>
struct Choice<render_traits::FontStyle> {
  static constexpr std::array<std::pair<std::string_view, render_traits::FontStyle>, 3> variants{{
      {"Normal", render_traits::FontStyle::Normal},
      {"Italic", render_traits::FontStyle::Italic},
      {"Oblique", render_traits::FontStyle::Oblique},
  }};
};

template <>
struct Choice<render_traits::FontWeight> {
  static constexpr std::array<std::pair<std::string_view, render_traits::FontWeight>, 2> variants{{
      {"Normal", render_traits::FontWeight::Normal},
      {"Bold", render_traits::FontWeight::Bold},
  }};
};

template <>
struct Record<render_traits::MarginParams> {
  using T = render_traits::MarginParams;
  static constexpr std::string_view name = "MarginParams";
  static constexpr auto fields =
      std::make_tuple(field("margin_left", &T::margin_left), field("margin_right", &T::margin_right),
                      field("margin_top", &T::margin_top), field("margin_bottom", &T::margin_bottom));
};

}  // namespace orvel_core::reader
