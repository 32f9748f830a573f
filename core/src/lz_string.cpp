#include "lz_string.hpp"

#include <unordered_map>

namespace orvel_core::lz_string {

namespace {

// Packs bits into 16-bit units, most significant bit first.
class BitWriter {
 public:
  void bit(uint32_t b) {
    value_ = static_cast<uint16_t>((value_ << 1) | (b & 1));
    if (position_ == 15) {
      position_ = 0;
      units_.push_back(value_);
      value_ = 0;
    } else {
      ++position_;
    }
  }
  // `count` bits of `value`, least significant first (the stream's code order).
  void code(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      bit(value);
      value >>= 1;
    }
  }
  std::vector<uint16_t> finish() {
    // Pad the last unit with zero bits; a full last unit still gets one more, empty one.
    for (;;) {
      value_ = static_cast<uint16_t>(value_ << 1);
      if (position_ == 15) {
        units_.push_back(value_);
        break;
      }
      ++position_;
    }
    return std::move(units_);
  }

 private:
  std::vector<uint16_t> units_;
  uint16_t value_ = 0;
  uint32_t position_ = 0;
};

constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (byte(i) & 0xC0) == 0x80;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const uint8_t b0 = byte(i);
    uint32_t cp = 0xFFFD;
    std::size_t length = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && continuation(i + 1)) {
      cp = ((b0 & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      length = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
      const uint32_t v =
          ((b0 & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      // Overlong forms and encoded surrogates are not characters.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        length = 3;
      }
    } else if (b0 >= 0xF0 && b0 < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      const uint32_t v = ((b0 & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) |
                         ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        length = 4;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return out;
}

std::vector<uint16_t> compress(std::u16string_view units) {
  // Dictionary entries are strings; each longer entry is an earlier entry plus one unit, so an
  // entry is keyed by (code of its prefix, last unit) instead of by its text.
  std::vector<uint32_t> single_codes(65536, kNone);
  std::vector<bool> pending_literal(65536, false);  // first occurrence not yet written
  std::unordered_map<uint64_t, uint32_t> extended_codes;
  const auto key = [](uint32_t prefix, char16_t unit) {
    return (static_cast<uint64_t>(prefix) << 16) | unit;
  };

  BitWriter out;
  uint64_t enlarge_in = 2;
  uint32_t dict_size = 3;
  uint32_t num_bits = 2;
  const auto count_code = [&] {
    if (--enlarge_in == 0) {
      enlarge_in = uint64_t{1} << num_bits;
      ++num_bits;
    }
  };

  // The current phrase w: its code, and its unit when it is a single unit.
  bool have_w = false;
  uint32_t w_code = 0;
  bool w_single = false;
  char16_t w_unit = 0;

  const auto emit_w = [&] {
    if (w_single && pending_literal[w_unit]) {
      if (w_unit < 256) {
        out.code(0, num_bits);
        out.code(w_unit, 8);
      } else {
        out.code(1, num_bits);
        out.code(w_unit, 16);
      }
      count_code();
      pending_literal[w_unit] = false;
    } else {
      out.code(w_code, num_bits);
    }
    count_code();
  };

  for (const char16_t c : units) {
    if (single_codes[c] == kNone) {
      single_codes[c] = dict_size++;
      pending_literal[c] = true;
    }
    if (!have_w) {
      have_w = true;
      w_code = single_codes[c];
      w_single = true;
      w_unit = c;
      continue;
    }
    if (auto found = extended_codes.find(key(w_code, c)); found != extended_codes.end()) {
      w_code = found->second;
      w_single = false;
      continue;
    }
    emit_w();
    extended_codes.emplace(key(w_code, c), dict_size++);
    w_code = single_codes[c];
    w_single = true;
    w_unit = c;
  }
  if (have_w) emit_w();

  out.code(2, num_bits);  // end of stream
  return out.finish();
}

std::vector<uint8_t> compress_to_uint8_array(std::string_view text) {
  const std::vector<uint16_t> units = compress(utf8_to_utf16(text));
  std::vector<uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (const uint16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u >> 8));
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  return bytes;
}

}  // namespace orvel_core::lz_string
