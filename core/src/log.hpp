// The engine's log facade. Records carry a target (a module path such as
// "orvel_core::bindings::python"); one process-wide sink receives them. Until a sink is
// installed records are dropped.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace orvel_core::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;
  int line;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; refused (false) when one is already installed.
bool set_sink(std::unique_ptr<Sink> sink);
void set_max_level(Level level);
Level max_level();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const char* file,
           int line);

// Concatenates streamable arguments into one message.
template <typename... Args>
std::string concat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

}  // namespace orvel_core::log

#define ORVEL_LOG(level, target, ...)                                                      \
  do {                                                                                      \
    if (::orvel_core::log::enabled((level), (target))) {                                    \
      ::orvel_core::log::write((level), (target), ::orvel_core::log::concat(__VA_ARGS__),   \
                               __FILE__, __LINE__);                                         \
    }                                                                                       \
  } while (0)
#define ORVEL_LOG_ERROR(target, ...) ORVEL_LOG(::orvel_core::log::Level::Error, target, __VA_ARGS__)
#define ORVEL_LOG_WARN(target, ...) ORVEL_LOG(::orvel_core::log::Level::Warn, target, __VA_ARGS__)
#define ORVEL_LOG_INFO(target, ...) ORVEL_LOG(::orvel_core::log::Level::Info, target, __VA_ARGS__)
#define ORVEL_LOG_DEBUG(target, ...) ORVEL_LOG(::orvel_core::log::Level::Debug, target, __VA_ARGS__)
#define ORVEL_LOG_TRACE(target, ...) ORVEL_LOG(::orvel_core::log::Level::Trace, target, __VA_ARGS__)
