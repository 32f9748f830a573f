#include "bindings/py_object.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <mutex>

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

// A thread that Python did not start has no thread state until its first section. Made by
// `PyGILState_Ensure` there and deleted again by `PyGILState_Release`, it would be made and
// deleted under the interpreter's thread-state list lock, without the interpreter lock, on every
// section. So such a thread makes its state once, with `PyThreadState_New` (which needs no
// interpreter lock), and keeps it for its whole life (`PyGILState_Release` never deletes a state
// it did not make): a section only restores and saves it, and the list lock is taken again only
// when the thread ends, with the interpreter lock held, which a fork holds too.
//
// The making itself can still meet a fork. Python 3.11's after-fork step in the child takes the
// list lock before it resets it, so a child forked while an engine thread held that lock would
// wait for it forever. There the state is made under `g_state_making`, which the process's own
// fork handlers take inside `fork()`: after every fork hook of Python's has run and before any
// runs again, so no code of the application runs while the engine holds it, and in the child
// the forking thread, which owns it, unlocks it (a mutex made anew could strand a waiter).
// Python 3.12 resets the list lock before it uses it, and 3.13 holds it across `fork()` itself
// (a handler waiting for the mutex there would wait for a thread that waits for the list lock):
// neither takes the mutex.
#if PY_VERSION_HEX < 0x030C0000
#define ORVEL_STATE_MAKING_HELD_ACROSS_FORKS 1
std::mutex g_state_making;
void hold_state_making() { g_state_making.lock(); }
void release_state_making() { g_state_making.unlock(); }
[[maybe_unused]] const int g_state_making_fork_handlers =
    pthread_atfork(&hold_state_making, &release_state_making, &release_state_making);
#endif

class KeptThreadState {
 public:
  // Called with no lock held, before the thread's first section. Should no state be made (no
  // memory), the section's own `PyGILState_Ensure` makes one as before.
  void make() {
#ifdef ORVEL_STATE_MAKING_HELD_ACROSS_FORKS
    std::lock_guard lock(g_state_making);
#endif
    state_ = PyThreadState_New(PyInterpreterState_Main());
  }
  ~KeptThreadState() {
    if (state_ == nullptr) return;
    // During or after interpreter shutdown (or in a forked child, where the parent's thread
    // states are gone) the interpreter deletes the states itself; none is touched here.
    g_python_sections.fetch_add(1, std::memory_order_acq_rel);
    if (!interpreter_finalizing() && Py_IsInitialized()) {
      PyEval_RestoreThread(state_);
      PyThreadState_Clear(state_);
      PyThreadState_DeleteCurrent();  // and releases the lock
    }
    g_python_sections.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  PyThreadState* state_ = nullptr;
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
  // A thread Python did not start makes its one state here (threads Python started own theirs).
  if (PyGILState_GetThisThreadState() == nullptr) t_kept_thread_state.make();
  state_ = PyGILState_Ensure();
  held_ = true;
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
