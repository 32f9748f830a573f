#include "gpu/headroom.hpp"

#include <sys/mman.h>
#include <sys/resource.h>

namespace orvel_core::gpu {

namespace {
// What one pipeline compilation or driver-side copy may take beyond what is asked for.
constexpr std::uint64_t kDriverMargin = std::uint64_t{128} << 20;
}  // namespace

bool has_address_space_headroom(std::uint64_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const std::uint64_t wanted =
      bytes > UINT64_MAX - kDriverMargin ? UINT64_MAX : bytes + kDriverMargin;
  if (wanted > SIZE_MAX) return false;
  // A reservation without access costs no memory, but counts against the limit like any other.
  void* probe = mmap(nullptr, static_cast<std::size_t>(wanted), PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, static_cast<std::size_t>(wanted));
  return true;
}

}  // namespace orvel_core::gpu
