#include "bindings/python.hpp"

#include <mutex>
#include <unordered_map>

#include "bindings/py_object.hpp"
#include "log.hpp"

namespace orvel_core::bindings::python {

namespace {

constexpr std::string_view kTarget = "orvel_core::bindings::python";

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    default: return 5;
  }
}

std::string dotted(std::string_view target) {
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += target[i];
    }
  }
  return out;
}

// Forwards records to the Python logger named after the record's target. The logger and its
// enabled levels are cached per target for the life of the process.
class PythonLogSink final : public log::Sink {
 public:
  explicit PythonLogSink(PyObject* logging) : logging_(logging) {}

  bool enabled(log::Level level, std::string_view target) override {
    if (level == log::Level::Trace || level == log::Level::Off) return false;
    const Entry* entry = lookup(target);
    return entry != nullptr && entry->enabled[static_cast<int>(level)];
  }

  void write(const log::Record& record) override {
    if (interpreter_finalizing()) return;
    const Entry* entry = lookup(record.target);
    if (entry == nullptr || !entry->enabled[static_cast<int>(record.level)]) return;
    Gil gil;
    PyRef name = PyRef::steal(new_str(dotted(record.target)));
    PyRef message = PyRef::steal(new_str(record.message));
    PyRef path = PyRef::steal(new_str(record.file ? record.file : ""));
    if (!name || !message || !path) {
      PyErr_Clear();
      return;
    }
    PyRef made = PyRef::steal(PyObject_CallMethod(
        entry->logger, "makeRecord", "OiOiOOO", name.get(), python_level(record.level), path.get(),
        record.line, message.get(), Py_None, Py_None));
    if (!made) {
      PyErr_WriteUnraisable(entry->logger);
      return;
    }
    PyRef handled = PyRef::steal(PyObject_CallMethod(entry->logger, "handle", "O", made.get()));
    if (!handled) PyErr_WriteUnraisable(entry->logger);
  }

 private:
  struct Entry {
    PyObject* logger = nullptr;  // kept for the life of the process
    bool enabled[6] = {false, false, false, false, false, false};
  };

  const Entry* lookup(std::string_view target) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = cache_.find(std::string(target)); it != cache_.end()) return &it->second;
    }
    if (interpreter_finalizing()) return nullptr;
    // Never hold the cache mutex while taking the interpreter lock.
    Entry entry;
    {
      Gil gil;
      PyRef logger = PyRef::steal(
          PyObject_CallMethod(logging_, "getLogger", "s", dotted(target).c_str()));
      if (!logger) {
        PyErr_Clear();
        return nullptr;
      }
      for (auto level : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug}) {
        PyRef on = PyRef::steal(
            PyObject_CallMethod(logger.get(), "isEnabledFor", "i", python_level(level)));
        if (!on) {
          PyErr_Clear();
          continue;
        }
        entry.enabled[static_cast<int>(level)] = PyObject_IsTrue(on.get()) == 1;
      }
      entry.logger = logger.release();
    }
    std::lock_guard lock(mutex_);
    auto [it, inserted] = cache_.emplace(std::string(target), entry);
    if (!inserted && entry.logger != nullptr && !interpreter_finalizing()) {
      Gil gil;
      Py_DECREF(entry.logger);
    }
    return &it->second;
  }

  PyObject* logging_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> cache_;  // node-based: entries never move
};

}  // namespace

void log_info(std::string_view text) { ORVEL_LOG_INFO(kTarget, text); }

std::string install_logging_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) return "Failed to initialize python logging: " + take_error_text();
  if (!log::set_sink(std::make_unique<PythonLogSink>(logging))) {
    Py_DECREF(logging);
    return "attempted to set a logger after the logging system was already initialized";
  }
  log::set_max_level(log::Level::Debug);
  return {};
}

}  // namespace orvel_core::bindings::python
