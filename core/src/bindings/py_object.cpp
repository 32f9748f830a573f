#include "bindings/py_object.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>

namespace orvel_core::bindings {

namespace {
std::atomic<bool> g_finalizing{false};
std::atomic<int> g_python_sections{0};

// A forked child has none of the parent's other threads, so none of their sections: its exit
// must not wait for them.
void forget_parent_sections() { g_python_sections.store(0, std::memory_order_release); }
[[maybe_unused]] const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, &forget_parent_sections);

// Takes the pending exception as one normalised object (a new reference), or null.
PyObject* fetch_exception() {
  assert_lock_held();
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void restore_exception(PyObject* exc) {
  assert_lock_held();
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

std::string exception_text(PyObject* exc) {
  if (exc == nullptr) return "unknown Python error";
  std::string text = type_name(exc);
  const std::string message = str_of(exc);
  if (!message.empty()) text += ": " + message;
  return text;
}
}  // namespace

bool interpreter_finalizing() {
  if (g_finalizing.load(std::memory_order_acquire)) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void mark_interpreter_finalizing() { g_finalizing.store(true, std::memory_order_release); }

namespace {

// A thread that Python did not start has no thread state until its first section, and
// `PyGILState_Ensure` makes one and `PyGILState_Release` deletes it again, each under the
// interpreter's thread-state list lock and without the interpreter lock. A fork in that moment
// leaves a child that waits for that list lock in the interpreter's own after-fork step. So such
// a thread keeps the state made at its first section for its whole life (one more count on it
// that only the thread's exit gives back): a section then only restores and saves it, and the
// list lock is taken once when the thread first calls into Python and once when it ends.
class KeptThreadState {
 public:
  // Called inside a section of this thread (the lock is held).
  void keep() {
    if (kept_) return;
    kept_ = true;
    PyGILState_Ensure();  // returns "locked": the section holds the lock
  }
  ~KeptThreadState() {
    if (!kept_) return;
    // During or after interpreter shutdown (or in a forked child, where the parent's thread
    // states are gone) the interpreter deletes the states itself; none is touched here.
    g_python_sections.fetch_add(1, std::memory_order_acq_rel);
    if (!interpreter_finalizing() && Py_IsInitialized()) {
      PyGILState_Ensure();
      PyGILState_Release(PyGILState_LOCKED);    // the count of the Ensure above; lock kept
      PyGILState_Release(PyGILState_UNLOCKED);  // the kept count: deletes the state, unlocks
    }
    g_python_sections.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  bool kept_ = false;
};

thread_local KeptThreadState t_kept_thread_state;

}  // namespace

Gil::Gil() {
  // Count first, then look at the flag: shutdown sets the flag, then waits for the count.
  g_python_sections.fetch_add(1, std::memory_order_acq_rel);
  if (interpreter_finalizing()) {
    g_python_sections.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // Only a state that this section makes is kept: threads Python started own theirs.
  const bool makes_state = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  held_ = true;
  if (makes_state) t_kept_thread_state.keep();
}

Gil::~Gil() {
  if (!held_) return;
  PyGILState_Release(state_);
  g_python_sections.fetch_sub(1, std::memory_order_acq_rel);
}

void wait_for_python_sections() {
  mark_interpreter_finalizing();
  // The calling thread's own sections (if any) cannot end while it waits; they are not waited for.
  Py_BEGIN_ALLOW_THREADS
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_python_sections.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
}

std::string type_name(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? std::string(dot + 1) : std::string(name);
}

std::string str_of(PyObject* obj) {
  assert_lock_held();
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* new_str(std::string_view text) {
  assert_lock_held();
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::string take_error_text() {
  PyObject* exc = fetch_exception();
  std::string text = exception_text(exc);
  Py_XDECREF(exc);
  return text;
}

PythonError::PythonError() : exception_(fetch_exception()), text_(exception_text(exception_)) {}

PythonError::PythonError(PythonError&& other) noexcept
    : exception_(std::exchange(other.exception_, nullptr)), text_(std::move(other.text_)) {}

PythonError::~PythonError() {
  if (exception_ != nullptr) {
    Gil gil;
    if (gil.held()) Py_DECREF(exception_);
  }
}

void PythonError::restore() {
  if (exception_ == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, text_.c_str());
    return;
  }
  restore_exception(std::exchange(exception_, nullptr));
}

}  // namespace orvel_core::bindings
