// Path commands and flat polygon rings: the input is read as a list of commands (a kind byte,
// then its numbers as raw f32) and, after a "|||", as ring coordinates and offsets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include "curve_and_polygon_utils.hpp"
#include "fuzz_support.hpp"
#include "numeric_data.hpp"

using namespace orvel_core;
using orvel_core::curve_and_polygon_utils::PathCommand;

namespace {

// A cursor over the unread input that never reads past its end. When fewer than four bytes remain,
// f32 drops them and yields 0, and byte yields 0 on empty input.
struct Bytes {
  std::string_view rest;
  float f32() {
    float v = 0.0f;
    if (rest.size() >= 4) {
      std::memcpy(&v, rest.data(), 4);
      rest.remove_prefix(4);
    } else {
      // Clearing the rest makes the loop in commands_of stop after the current command.
      rest = {};
    }
    return v;
  }
  uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return b;
  }
};

std::vector<PathCommand> commands_of(std::string_view text) {
  Bytes in{text};
  std::vector<PathCommand> out;
  // The loop stops at 256 commands, which bounds the work per input.
  while (!in.rest.empty() && out.size() < 256) {
    // The kind byte modulo 6 selects the command; for example, a byte of 7 gives 1, a LineTo that
    // takes the next 8 bytes.
    switch (in.byte() % 6) {
      // Braced initialization evaluates its elements left to right, so the fields take the bytes
      // in input order.
      case 0: out.emplace_back(PathCommand::MoveTo{in.f32(), in.f32()}); break;
      case 1: out.emplace_back(PathCommand::LineTo{in.f32(), in.f32()}); break;
      case 2:
        out.emplace_back(
            PathCommand::CubicTo{in.f32(), in.f32(), in.f32(), in.f32(), in.f32(), in.f32()});
        break;
      case 3: out.emplace_back(PathCommand::QuadraticTo{in.f32(), in.f32(), in.f32(), in.f32()}); break;
      case 4: {
        // The flags byte comes before all five floats; bit 0 and bit 1 become the two booleans.
        const uint8_t flags = in.byte();
        out.emplace_back(PathCommand::ArcTo{in.f32(), in.f32(), in.f32(), (flags & 1) != 0,
                                            (flags & 2) != 0, in.f32(), in.f32()});
        break;
      }
      default: out.emplace_back(PathCommand::Close{}); break;
    }
  }
  return out;
}

// Whole 4-byte groups are copied as floats and any 1 to 3 trailing bytes are dropped; for example,
// 10 bytes give 2 floats.
std::vector<float> floats_of(std::string_view text) {
  std::vector<float> out(text.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), text.data(), out.size() * 4);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto parts =
      orvel_fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    for (const auto& subpath : curve_and_polygon_utils::commands_to_subpaths(commands_of(parts[0]))) {
      (void)curve_and_polygon_utils::flatten_subpath(subpath, 8);
    }
    // Rings need both a coordinates part and an offsets part, so they are only built when at least
    // three parts are present.
    if (parts.size() >= 3) {
      const NumericData coordinates(floats_of(parts[1]));
      const NumericData offsets(floats_of(parts[2]));
      (void)curve_and_polygon_utils::polygon_rings_from_flat(coordinates, offsets);
    }
  } catch (const std::exception&) {
    // Refusals (bad offsets, ...) end a request with a message: fine.
  }
  return 0;
}
