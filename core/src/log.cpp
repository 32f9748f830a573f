/*
 * Holds the process-wide sink and level ceiling in two atomics. The level starts at Off, so every
 * record is dropped until `set_max_level` raises it and a sink is installed.
 */
#include "log.hpp"

#include <atomic>

namespace orvel_core::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}  // namespace

bool set_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  Sink* raw = sink.get();
  // The swap succeeds only while no sink is set; on refusal, `sink` still owns the object and
  // deletes it on return.
  if (!g_sink.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  // Ownership is given up so the installed sink is never deleted.
  sink.release();  // lives until the process ends
  return true;
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  // Off is 0, so even Error (1) exceeds it and is filtered out until the ceiling is raised.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file,
           int line) {
  // The level is checked again here because `write` can also be called directly, not only through
  // `ORVEL_LOG`.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->write(Record{level, target, message, file, line});
  }
}

}  // namespace orvel_core::log
