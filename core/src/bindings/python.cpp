#include "bindings/python.hpp"

#include <functional>
#include <mutex>
#include <pthread.h>
#include <unordered_map>

#include "bindings/asyncio_bridge.hpp"
#include "bindings/py_object.hpp"
#include "fault.hpp"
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

// Guards the sink's logger cache. Held through a fork (it is only ever held briefly, never while
// waiting for the interpreter lock), so that a child finds the cache whole and the lock free.
std::mutex g_logger_cache_mutex;
void lock_logger_cache() { g_logger_cache_mutex.lock(); }
void unlock_logger_cache() { g_logger_cache_mutex.unlock(); }
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork(&lock_logger_cache, &unlock_logger_cache, &unlock_logger_cache);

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
    const Entry* entry = lookup(record.target);
    if (entry == nullptr || !entry->enabled[static_cast<int>(record.level)]) return;
    Gil gil;
    if (!gil.held()) return;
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
      std::lock_guard lock(g_logger_cache_mutex);
      if (auto it = cache_.find(std::string(target)); it != cache_.end()) return &it->second;
    }
    // Never hold the cache mutex while taking the interpreter lock.
    Entry entry;
    {
      Gil gil;
      if (!gil.held()) return nullptr;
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
    const Entry* kept = nullptr;
    bool inserted = false;
    {
      std::lock_guard lock(g_logger_cache_mutex);
      auto [it, added] = cache_.emplace(std::string(target), entry);
      kept = &it->second;
      inserted = added;
    }
    // Another thread cached this target first: its logger is the same object, and this thread's
    // extra reference is dropped once the cache mutex is free again.
    if (!inserted && entry.logger != nullptr) {
      Gil gil;
      if (gil.held()) Py_DECREF(entry.logger);
    }
    return kept;
  }

  PyObject* logging_;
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

namespace orvel_core::bindings::python {

namespace {

constexpr const char* kHostModule = "orvel_deded.zarr";

// Calls `function` of the host module with positional arguments; faults carry the Python error.
PyRef call_host(const char* function, PyObject* args_owned) {
  assert_lock_held();
  PyRef args = PyRef::steal(args_owned);
  if (!args) unwrap_failed(take_error_text());
  PyRef module = PyRef::steal(PyImport_ImportModule(kHostModule));
  if (!module) unwrap_failed(take_error_text());
  PyRef fn = PyRef::steal(PyObject_GetAttrString(module.get(), function));
  if (!fn) unwrap_failed(take_error_text());
  PyRef result = PyRef::steal(PyObject_Call(fn.get(), args.get(), nullptr));
  if (!result) unwrap_failed(take_error_text());
  return result;
}

// Under the interpreter lock, right before a host call: none starts once its request or the
// wait for it has been cancelled, or past its deadline, however long the lock took to come. The
// request's future is asked too: `cancel()` is seen as soon as it has returned, though the loop
// runs the future's done callback, which sets the request's flag, only on a later turn.
void enter_host_call(const Gil& gil, const runtime::StopCheck& stop) {
  if (!gil.held()) fault("the Python interpreter is shutting down");
  stop.throw_if_stopped_or_caller_gone();
}

template <typename MakeArgs>
uint8_t peek_now(const char* function, MakeArgs make_args, const runtime::StopCheck& stop) {
  Gil gil;
  enter_host_call(gil, stop);
  PyRef result = call_host(function, make_args());
  if (!PyLong_Check(result.get())) {
    unwrap_failed("TypeError: '" + type_name(result.get()) +
                  "' object cannot be interpreted as an integer");
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(result.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) unwrap_failed(take_error_text());
  if (overflow != 0 || v < 0 || v > 255) {
    unwrap_failed("OverflowError: out of range integral type conversion attempted");
  }
  if (v > 2) fault("Invalid ZarrPeekResult value from Python");
  return static_cast<uint8_t>(v);
}

// Host calls may block for as long as the host likes: they run off the request's strand, so its
// time-outs and cancellation still fire, and none starts once the request or its time-out has
// been cancelled. `call` is given the StopCheck to ask under the interpreter lock.
template <typename Call>
auto host_call(Call call) {
  return runtime::run_blocking_unless_cancelled(std::move(call));
}

runtime::Task<uint8_t> peek(const char* function, std::function<PyObject*()> make_args) {
  auto call = [function, make_args = std::move(make_args)](const runtime::StopCheck& stop) {
    return peek_now(function, make_args, stop);
  };
  co_return co_await host_call(std::move(call));
}

// The bytes of a fetch's result: bytes, bytearray, or a sequence of integers 0..255 (not str).
// None is an absent key. `why` says what was wrong when nothing is returned.
std::optional<std::vector<uint8_t>> extract_bytes(PyObject* obj, bool& absent, std::string& why) {
  assert_lock_held();
  absent = false;
  why = "TypeError: '" + type_name(obj) + "' object cannot be converted to 'PyBytes'";
  if (obj == Py_None) {
    absent = true;
    return std::nullopt;
  }
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return std::vector<uint8_t>(data, data + PyBytes_GET_SIZE(obj));
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    return std::vector<uint8_t>(data, data + PyByteArray_GET_SIZE(obj));
  }
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  PyRef fast = PyRef::steal(PySequence_Fast(obj, "expected a sequence"));
  if (!fast) {
    why = take_error_text();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  std::vector<uint8_t> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    const long v = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
    if (v < 0 || v > 255) {
      PyErr_Clear();
      why = "ValueError: element " + std::to_string(i) + " is not an integer from 0 to 255";
      return std::nullopt;
    }
    out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v);
  }
  return out;
}

// Calls a fetch function (its arguments built by `make_args` under the lock) and awaits its
// awaitable on the request's loop.
template <typename MakeArgs>
runtime::Task<zarr::ReadResult> fetch(const char* function, MakeArgs make_args,
                                      std::optional<uint64_t> expected_length) {
  // The host's awaitable is owned as soon as it exists: a time-out or a cancellation that fires
  // while the host function runs ends this coroutine at its next co_await.
  auto call = [function, &make_args](const runtime::StopCheck& stop) {
    Gil gil;
    enter_host_call(gil, stop);
    return asyncio_bridge::HostAwaitable(call_host(function, make_args()).release());
  };
  asyncio_bridge::HostAwaitable awaitable = co_await host_call(std::move(call));
  PyHandle result = co_await asyncio_bridge::await_python(std::move(awaitable));
  bool absent = false;
  std::string why;
  std::optional<std::vector<uint8_t>> bytes;
  {
    Gil gil;
    if (!gil.held()) fault("the Python interpreter is shutting down");
    bytes = extract_bytes(result.get(), absent, why);
  }
  if (absent) co_return zarr::ReadResult::missing();
  if (!bytes) fault("Failed to extract bytes from Python object: " + why);
  if (expected_length && bytes->size() != *expected_length) {
    co_return zarr::ReadResult::failure(zarr::StoreError{
        zarr::StoreError::Kind::Other,
        std::string(function) + " answered " + std::to_string(bytes->size()) +
            " bytes where " + std::to_string(*expected_length) + " were asked"});
  }
  co_return zarr::ReadResult::value(
      std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)));
}

PyObject* args_of(const std::string& store, const std::string& key) {
  return Py_BuildValue("(NN)", new_str(store), new_str(key));
}

PyObject* args_of(const std::string& store, const std::string& key, uint64_t a) {
  return Py_BuildValue("(NNK)", new_str(store), new_str(key), static_cast<unsigned long long>(a));
}

PyObject* args_of(const std::string& store, const std::string& key, uint64_t a, uint64_t b) {
  return Py_BuildValue("(NNKK)", new_str(store), new_str(key), static_cast<unsigned long long>(a),
                       static_cast<unsigned long long>(b));
}

}  // namespace

// The argument makers are named before the calls (GCC 12 may destroy a temporary passed to a
// coroutine's by-value parameter twice).
runtime::Task<uint8_t> zarr_get_status(std::string store_name, std::string key) {
  std::function<PyObject*()> args = [store_name, key] { return args_of(store_name, key); };
  co_return co_await peek("zarr_get_status", std::move(args));
}

runtime::Task<uint8_t> zarr_get_range_from_offset_status(std::string store_name, std::string key,
                                                         uint64_t offset, uint64_t length) {
  std::function<PyObject*()> args = [store_name, key, offset, length] {
    return args_of(store_name, key, offset, length);
  };
  co_return co_await peek("zarr_get_range_from_offset_status", std::move(args));
}

runtime::Task<uint8_t> zarr_get_range_from_end_status(std::string store_name, std::string key,
                                                      uint64_t length) {
  std::function<PyObject*()> args = [store_name, key, length] {
    return args_of(store_name, key, length);
  };
  co_return co_await peek("zarr_get_range_from_end_status", std::move(args));
}

runtime::Task<zarr::ReadResult> zarr_get(std::string store_name, std::string key) {
  co_return co_await fetch(
      "zarr_get", [&] { return args_of(store_name, key); }, std::nullopt);
}

// Offsets and lengths travel as Python ints of any size, never truncated.
runtime::Task<zarr::ReadResult> zarr_get_range_from_offset(std::string store_name,
                                                           std::string key, uint64_t offset,
                                                           uint64_t length) {
  co_return co_await fetch(
      "zarr_get_range_from_offset", [&] { return args_of(store_name, key, offset, length); },
      length);
}

runtime::Task<zarr::ReadResult> zarr_get_range_from_end(std::string store_name, std::string key,
                                                        uint64_t length) {
  co_return co_await fetch(
      "zarr_get_range_from_end", [&] { return args_of(store_name, key, length); }, length);
}

}  // namespace orvel_core::bindings::python
