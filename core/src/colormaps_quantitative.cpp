/*
 * Holds each quantitative colormap as stops (a position in 0..1 and an RGBA colour) and evaluates
 * it two ways with the same formula: sample on the CPU, and wgsl_function as generated WGSL
 * source. Both treat each pair of neighbouring stops as a segment and blend its two colours with
 * smoothstep. Each segment is zeroed outside its interval, and the result is the per-channel
 * maximum over all segments. The integer tables are built once and converted to float stops by
 * stop_tables. Every lookup by colormap number goes through clamp_index, so an unknown number
 * gives the first colormap.
 */
#include "colormaps_quantitative.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace orvel_core::colormaps_quantitative {
namespace {

constexpr std::array<std::string_view, kColormapCount> kNames = {
    "Plasma",  "Viridis", "Greys",  "Magma",   "Jet",     "Bone",   "Copper",
    "Density", "Inferno", "Cool",   "Hot",     "Spring",  "Summer", "Autumn",
    "Winter",  "Blues",   "Greens", "Oranges", "Purples", "Reds"};

// These are the lowercase names that wgsl_function emits as WGSL function names and that
// function_name returns, indexed like kNames.
constexpr std::array<std::string_view, kColormapCount> kFunctionNames = {
    "plasma",  "viridis", "greys",  "magma",   "jet",     "bone",   "copper",
    "density", "inferno", "cool",   "hot",     "spring",  "summer", "autumn",
    "winter",  "blues",   "greens", "oranges", "purples", "reds"};

// positions and colors are parallel and of equal length in every table. Positions rise strictly
// from 0.0 to 1.0, and colour channels are 0..255.
struct Table {
  std::vector<float> positions;
  std::vector<std::array<int, 3>> colors;
};

const std::array<Table, kColormapCount>& tables() {
  // Local, so that the tables can be made while the module loads, whatever the order of load.
  static const std::array<Table, kColormapCount> t = [] {
    // Two shared position layouts: nine positions for most maps and a plain two-stop ramp. The
    // remaining maps list their own positions inline.
    const std::vector<float> kNine = {0.0f, 0.13f, 0.25f, 0.38f, 0.5f, 0.63f, 0.75f, 0.88f, 1.0f};
    const std::vector<float> kTwo = {0.0f, 1.0f};
    return std::array<Table, kColormapCount>{{
        {kNine,
         {{13, 8, 135},
          {75, 3, 161},
          {125, 3, 168},
          {168, 34, 150},
          {203, 70, 121},
          {229, 107, 93},
          {248, 148, 65},
          {253, 195, 40},
          {240, 249, 33}}},
        {kNine,
         {{68, 1, 84},
          {71, 44, 122},
          {59, 81, 139},
          {44, 113, 142},
          {33, 144, 141},
          {39, 173, 129},
          {92, 200, 99},
          {170, 220, 50},
          {253, 231, 37}}},
        {kTwo, {{0, 0, 0}, {255, 255, 255}}},
        {kNine,
         {{0, 0, 4},
          {28, 16, 68},
          {79, 18, 123},
          {129, 37, 129},
          {181, 54, 122},
          {229, 80, 100},
          {251, 135, 97},
          {254, 194, 135},
          {252, 253, 191}}},
        {{0.0f, 0.125f, 0.375f, 0.625f, 0.875f, 1.0f},
         {{0, 0, 131}, {0, 60, 170}, {5, 255, 255}, {255, 255, 0}, {250, 0, 0}, {128, 0, 0}}},
        {{0.0f, 0.376f, 0.753f, 1.0f},
         {{0, 0, 0}, {84, 84, 116}, {169, 200, 200}, {255, 255, 255}}},
        {{0.0f, 0.804f, 1.0f}, {{0, 0, 0}, {255, 160, 102}, {255, 199, 127}}},
        {kNine,
         {{54, 14, 36},
          {89, 23, 80},
          {110, 45, 132},
          {120, 77, 178},
          {120, 113, 213},
          {115, 151, 228},
          {134, 185, 227},
          {177, 214, 227},
          {230, 241, 241}}},
        {kNine,
         {{0, 0, 4},
          {31, 12, 72},
          {85, 15, 109},
          {136, 34, 106},
          {186, 54, 85},
          {227, 89, 51},
          {249, 140, 10},
          {249, 201, 50},
          {252, 255, 164}}},
        {kNine,
         {{125, 0, 179},
          {116, 0, 218},
          {98, 74, 237},
          {68, 146, 231},
          {0, 204, 197},
          {0, 247, 146},
          {0, 255, 88},
          {40, 255, 8},
          {147, 255, 0}}},
        {{0.0f, 0.3f, 0.6f, 1.0f}, {{0, 0, 0}, {230, 0, 0}, {255, 210, 0}, {255, 255, 255}}},
        {kTwo, {{255, 0, 255}, {255, 255, 0}}},
        {kTwo, {{0, 128, 102}, {255, 255, 102}}},
        {kTwo, {{255, 0, 0}, {255, 255, 0}}},
        {kTwo, {{0, 0, 255}, {0, 255, 128}}},
        {kNine,
         {{247, 251, 255},
          {222, 235, 247},
          {198, 219, 239},
          {158, 202, 225},
          {107, 174, 214},
          {66, 146, 198},
          {33, 113, 181},
          {8, 81, 156},
          {8, 48, 107}}},
        {kNine,
         {{247, 252, 245},
          {229, 245, 224},
          {199, 233, 192},
          {161, 217, 155},
          {116, 196, 118},
          {65, 171, 93},
          {35, 139, 69},
          {0, 109, 44},
          {0, 68, 27}}},
        {kNine,
         {{255, 245, 235},
          {254, 230, 206},
          {253, 208, 162},
          {253, 174, 107},
          {253, 141, 60},
          {241, 105, 19},
          {217, 72, 1},
          {166, 54, 3},
          {127, 39, 4}}},
        {kNine,
         {{252, 251, 253},
          {239, 237, 245},
          {218, 218, 235},
          {188, 189, 220},
          {158, 154, 200},
          {128, 125, 186},
          {106, 81, 163},
          {84, 39, 143},
          {63, 0, 125}}},
        {kNine,
         {{255, 245, 240},
          {254, 224, 210},
          {252, 187, 161},
          {252, 146, 114},
          {251, 106, 74},
          {239, 59, 44},
          {203, 24, 29},
          {165, 15, 21},
          {103, 0, 13}}},
    }};
  }();
  return t;
}

const std::array<std::vector<Stop>, kColormapCount>& stop_tables() {
  // Calls tables(), so building the stops also builds the integer tables. Each channel is divided
  // by 255, and alpha is set to 1.
  static const std::array<std::vector<Stop>, kColormapCount> s = [] {
    std::array<std::vector<Stop>, kColormapCount> out;
    for (std::size_t m = 0; m < kColormapCount; ++m) {
      const Table& t = tables()[m];
      for (std::size_t i = 0; i < t.positions.size(); ++i) {
        const auto& c = t.colors[i];
        out[m].push_back({t.positions[i], {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}});
      }
    }
    return out;
  }();
  return s;
}

// Made while the module loads, before any engine thread exists: a static being initialised on an
// engine thread stays marked so in a child forked meanwhile, whose first use then waits forever.
[[maybe_unused]] const bool kMadeAtLoad = (stop_tables(), true);

// Any number at or past kColormapCount becomes 0, so names, stops and WGSL all come from the first
// colormap.
std::size_t clamp_index(uint8_t colormap) { return colormap < kColormapCount ? colormap : 0; }

// Writes the shortest text std::to_chars gives for the float. It appends ".0" when the text has
// neither a point nor an exponent, so WGSL reads it as a float literal: 1.0f prints as "1" and
// becomes "1.0", while 0.13f stays "0.13".
std::string wgsl_float(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::span<const std::string_view> colormap_names() { return kNames; }

std::string_view function_name(uint8_t colormap) { return kFunctionNames[clamp_index(colormap)]; }

std::span<const Stop> stops(uint8_t colormap) { return stop_tables()[clamp_index(colormap)]; }

// Gives one segment's contribution at x. t is x's clamped fraction of [e0, e1], and s = t*t*(3-2t)
// is the smoothstep weight; for x a quarter of the way along, t = 0.25 and s = 0.0625 * 2.5 =
// 0.15625. The mask is 1 only inside the closed interval and also zeroes alpha. Neighbouring stop
// positions always differ, so e1 - e0 is never 0 for stop pairs.
Rgba segment(const Rgba& a, const Rgba& b, float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  const float s = t * t * (3.0f - 2.0f * t);
  const float mask = (x >= e0 && x <= e1) ? 1.0f : 0.0f;
  Rgba out{};
  for (int k = 0; k < 4; ++k) out[k] = (a[k] + s * (b[k] - a[k])) * mask;
  return out;
}

// Channels are never negative, and each segment that does not contain x gives zeros, so the
// maximum keeps the segment holding x. At an interior stop, both neighbouring segments give that
// stop's colour. An x below the first stop or above the last leaves every channel, alpha included,
// at 0.
Rgba sample(uint8_t colormap, float x) {
  const auto s = stops(colormap);
  Rgba out{0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t k = 0; k + 1 < s.size(); ++k) {
    const Rgba c = segment(s[k].color, s[k + 1].color, s[k].position, s[k + 1].position, x);
    for (int ch = 0; ch < 4; ++ch) out[ch] = std::max(out[ch], c[ch]);
  }
  return out;
}

std::string wgsl_function(uint8_t colormap) {
  const std::size_t m = clamp_index(colormap);
  const auto s = stops(static_cast<uint8_t>(m));
  const std::string name(kFunctionNames[m]);
  std::string out = "// " + std::string(kNames[m]) + " colormap: smoothstep blends between " +
                    std::to_string(s.size()) + " stops\n";
  out += "fn " + name + "(x: f32) -> vec4<f32> {\n";
  auto color = [](const Rgba& c) {
    return "vec4<f32>(" + wgsl_float(c[0]) + ", " + wgsl_float(c[1]) + ", " + wgsl_float(c[2]) +
           ", " + wgsl_float(c[3]) + ")";
  };
  std::string expr;
  for (std::size_t k = 0; k + 1 < s.size(); ++k) {
    const std::string e0 = wgsl_float(s[k].position);
    const std::string e1 = wgsl_float(s[k + 1].position);
    // mix with smoothstep matches segment's blend, and WGSL's smoothstep clamps t itself. step(e0,
    // x) * step(x, e1) is 1 exactly when e0 <= x <= e1, which matches the mask.
    std::string seg = "mix(" + color(s[k].color) + ", " + color(s[k + 1].color) + ", smoothstep(" +
                      e0 + ", " + e1 + ", x)) * (step(" + e0 + ", x) * step(x, " + e1 + "))";
    // Segments fold left into nested max calls; for example, three segments give max(max(s0, s1),
    // s2). A two-stop map has one segment and no max.
    expr = expr.empty() ? seg : "max(" + expr + ",\n        " + seg + ")";
  }
  // expr is non-empty here because every table has at least two stops.
  out += "    return " + expr + ";\n}\n";
  return out;
}

}  // namespace orvel_core::colormaps_quantitative
