/*
 * Reverses LZ-String compression of 16-bit units so tests can check round trips. BitReader pulls
 * variable-width codes from the units, reading each unit from its high bit down but building each
 * code low bit first. The decoder then grows a phrase dictionary and widens its codes in the same
 * steps as the encoder. Any short read or unknown code yields no value instead of partial text.
 */
#include "lz_string_decompress.hpp"

namespace orvel_test {

namespace {

class BitReader {
 public:
  explicit BitReader(const std::vector<uint16_t>& units) : units_(units) {}

  // `count` bits, least significant first; nothing once the stream is exhausted.
  std::optional<uint32_t> code(uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (index_ >= units_.size()) return std::nullopt;
      const bool bit = (units_[index_] & mask_) != 0;
      mask_ >>= 1;
      // After the 16th bit of a unit, the mask wraps to the next unit's top bit.
      if (mask_ == 0) {
        mask_ = 0x8000;
        ++index_;
      }
      if (bit) value |= 1u << i;
    }
    return value;
  }

 private:
  // Held by reference, so the vector must outlive the reader.
  const std::vector<uint16_t>& units_;
  std::size_t index_ = 0;
  uint32_t mask_ = 0x8000;
};

}  // namespace

std::optional<std::u16string> lz_string_decompress(const std::vector<uint16_t>& units) {
  BitReader in(units);
  // Slots 0, 1 and 2 stand for an 8-bit literal, a 16-bit literal and end of stream, so phrases
  // start at index 3.
  std::vector<std::u16string> dictionary(3);
  uint64_t enlarge_in = 4;
  uint32_t num_bits = 3;

  const auto literal = [&](uint32_t kind) -> std::optional<std::u16string> {
    const auto unit = in.code(kind == 0 ? 8 : 16);
    if (!unit) return std::nullopt;
    return std::u16string(1, static_cast<char16_t>(*unit));
  };

  const auto first = in.code(2);
  if (!first || *first > 2) return std::nullopt;
  if (*first == 2) return std::u16string();
  auto w = literal(*first);
  if (!w) return std::nullopt;
  dictionary.push_back(*w);
  std::u16string result = *w;

  for (;;) {
    const auto code = in.code(num_bits);
    if (!code) return std::nullopt;
    uint32_t c = *code;
    if (c == 2) return result;
    if (c < 2) {
      auto entry = literal(c);
      if (!entry) return std::nullopt;
      dictionary.push_back(*entry);
      c = static_cast<uint32_t>(dictionary.size() - 1);
      --enlarge_in;
    }
    if (enlarge_in == 0) {
      // From 3 bits with the budget spent, the budget resets to 8 and codes become 4 bits wide.
      enlarge_in = uint64_t{1} << num_bits;
      ++num_bits;
    }
    std::u16string entry;
    if (c < dictionary.size()) {
      entry = dictionary[c];
    } else if (c == dictionary.size()) {
      // A code one past the end names the phrase being added right now: the previous phrase plus
      // its own first unit.
      entry = *w + w->front();
    } else {
      return std::nullopt;
    }
    result += entry;
    dictionary.push_back(*w + entry.front());
    --enlarge_in;
    *w = entry;
    if (enlarge_in == 0) {
      enlarge_in = uint64_t{1} << num_bits;
      ++num_bits;
    }
  }
}

}  // namespace orvel_test
