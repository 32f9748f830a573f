/*
 * Computes a 128-bit fingerprint of a byte buffer as 32 hex digits. Four 64-bit lanes absorb the
 * input 32 bytes at a time, leftover whole words go to the lanes in order, and the last partial
 * word is mixed with its byte count into lane 3. Two avalanched 64-bit halves are then derived
 * from the lanes and the total length, and printed high half first.
 */
#include "content_hash.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace orvel_core::content_hash {
namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// Every call passes r between 1 and 41, so neither shift reaches 64.
constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t load(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t round(uint64_t acc, uint64_t lane) { return rotl(acc + lane * kP2, 31) * kP1; }

uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

}  // namespace

std::string hash_128(std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  const std::size_t n = bytes.size();
  // Each lane starts from a different seed, so equal words in different lanes change the result
  // differently.
  std::array<uint64_t, 4> v{kP1 + kP2, kP2, 0, 0 - kP1};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    v[0] = round(v[0], load(p + i));
    v[1] = round(v[1], load(p + i + 8));
    v[2] = round(v[2], load(p + i + 16));
    v[3] = round(v[3], load(p + i + 24));
  }
  // Fewer than 32 bytes remain here, so at most three whole words are left and they go to lanes 0,
  // 1 and 2. For 45 bytes: one 32-byte block, one word into lane 0, and i ends at 40.
  for (std::size_t lane = 0; i + 8 <= n; i += 8, ++lane) v[lane] = round(v[lane], load(p + i));
  uint64_t tail = 0;
  // The 0 to 7 trailing bytes are packed into the low end of one word; for 45 bytes that is 5
  // bytes.
  if (i < n) std::memcpy(&tail, p + i, n - i);
  // Lane 3 is mixed even when no bytes are left; the tail count times kP5 separates inputs that
  // differ only in trailing zero bytes.
  v[3] = round(v[3], tail ^ (static_cast<uint64_t>(n - i) * kP5));

  const uint64_t length = static_cast<uint64_t>(n);
  const uint64_t low =
      avalanche(rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18) + length * kP5);
  // The high half folds in the finished low half, so the two halves are not computed
  // independently.
  const uint64_t high = avalanche((rotl(v[0], 29) ^ v[2] * kP4) + (rotl(v[1], 41) ^ v[3] * kP3) +
                                  low + length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int k = 0; k < 16; ++k) {
    out[static_cast<std::size_t>(k)] = kHex[(high >> (60 - 4 * k)) & 0xF];
    out[static_cast<std::size_t>(16 + k)] = kHex[(low >> (60 - 4 * k)) & 0xF];
  }
  return out;
}

}  // namespace orvel_core::content_hash
