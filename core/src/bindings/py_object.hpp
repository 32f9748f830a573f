// A small RAII layer over the CPython C API: owned references, the interpreter lock, and the
// conversion of a raised Python exception into text.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <string>
#include <string_view>
#include <utility>

namespace orvel_core::bindings {

// Debug builds check that the calling thread holds the interpreter lock wherever a Python object
// is touched: a reference count changed without it corrupts the interpreter's heap silently.
inline void assert_lock_held() { assert(PyGILState_Check()); }

// An owned (strong) reference; releases it on destruction. Destroy only with the lock held.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* p) { return PyRef(p); }
  static PyRef borrow(PyObject* p) {
    if (p != nullptr) {
      assert_lock_held();
      Py_INCREF(p);
    }
    return PyRef(p);
  }
  PyRef(const PyRef& other) : p_(other.p_) {
    if (p_ != nullptr) {
      assert_lock_held();
      Py_INCREF(p_);
    }
  }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~PyRef() {
    if (p_ != nullptr) {
      assert_lock_held();
      Py_DECREF(p_);
    }
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// True once the interpreter has begun shutting down; no Python call may be made then.
bool interpreter_finalizing();
void mark_interpreter_finalizing();

// Locks and the interpreter lock. No thread waits for the interpreter lock while it holds a lock
// (or a hold) that a thread holding the interpreter lock may wait for: the two would wait for each
// other forever, and a fork, which runs its handlers with the interpreter lock held, would never
// end. Each lock of the engine, and why it keeps that rule:
// - The logger cache mutex (bindings/python.cpp), taken by the pre-fork handler and by log calls
//   made with the interpreter lock held: held only to find or insert an entry; a logger made twice
//   is released after the mutex is.
// - The driver-call hold and the device list mutex (gpu/driver_calls.cpp): the pre-fork handler
//   waits until no thread is inside a driver call, then takes the mutex. Code inside a driver call
//   never waits for the interpreter lock, never logs through Python and calls nothing above the
//   GPU layer (the device's error callback only records the message).
// - The runtime's pools and request states (runtime.cpp), the bridge's list of live requests
//   (bindings/asyncio_bridge.cpp), the device slots and fallback stores (cache.cpp) and the count
//   of Python sections (here): their fork handlers run in the child only and take no lock; the
//   child forgets the parent's objects and makes its own on first use.
// - The live-request list's mutex is taken only with the interpreter lock held, and its holder
//   waits for nothing. No other engine mutex (request states and deadlines, memo caches, limiters,
//   a device's object cache and error record) is held while calling into Python or taking the
//   interpreter lock: whatever holds a Python reference is dropped after the mutex is released.
// - The interpreter's thread-state list lock: an engine thread takes it when it makes its thread
//   state (its first call into Python) and when it ends, never per section (see Gil). It ends
//   with the interpreter lock held, which a fork holds too. It makes the state without the
//   interpreter lock, and how a fork is kept from meeting that depends on the Python version:
//   - 3.11, whose child takes the list lock before resetting it: the state is made under the
//     state-making mutex, which the engine's `pthread_atfork` handlers take inside `fork()`
//     itself, after every Python `before` fork hook and before every `after` hook, so no code of
//     the application (a hook registered before the engine's import included) runs while the
//     engine holds it. The child's handler unlocks it (the forking thread owns it there); it is
//     never made anew over a possible waiter.
//   - 3.12: the child resets the list lock before using it; no mutex is taken.
//   - 3.13 and later: the interpreter holds the list lock itself across `fork()` (a prepare
//     handler waiting for the mutex could wait for a thread that waits for the list lock); no
//     mutex is taken.
// - The state-making mutex (3.11 only): held only around `PyThreadState_New`, which waits for
//   nothing but the list lock, whose holders never wait for the interpreter lock; so the prepare
//   handler may wait for it with the interpreter lock held.
// - Function-local statics: a C++ static being initialised stays marked so in a forked child,
//   whose first use of it then waits forever, and a static guard around a call into Python can
//   wait for a thread that waits for the interpreter lock (a collection inside the call may let
//   the lock go). So no engine thread initialises anything lazily: the engine's tables are made
//   while the module loads, its Python objects (the host-callback context variable, the modules
//   it calls) when the module is executed, and no static guard surrounds a call into Python.
//   The `std::call_once` of the GPU layer run inside a driver call, which a fork waits out, and
//   the runtime's when a request first makes the pools, with the interpreter lock held.
// - The host module's registry (orvel_deded.zarr), read by store callbacks on engine threads:
//   it has no lock (each name's entry is replaced in one step), so a child finds nothing held.
// Python's own locks are Python's: with DEBUG logging to a stream, a fork while an engine thread
// writes a record can leave the stream's lock held in the child.
//
// Holds the interpreter lock for its lifetime (taking it if this thread does not hold it).
// Once the interpreter has begun shutting down the lock is not taken and `held()` is false:
// callers on the engine's own threads must check it and leave Python alone. Each section is
// counted so that shutdown can wait for the sections in progress (see
// `wait_for_python_sections`).
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool held() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Called once when the interpreter starts shutting down (with the lock held): no new section
// starts, and the sections in progress on other threads are given time to end.
void wait_for_python_sections();

// Releases the interpreter lock for its lifetime (the thread must hold it).
class GilRelease {
 public:
  GilRelease() : state_((assert_lock_held(), PyEval_SaveThread())) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// An owned reference that may be dropped on any thread (it takes the lock to release).
class PyHandle {
 public:
  PyHandle() = default;
  explicit PyHandle(PyObject* owned) : p_(owned) {}
  PyHandle(PyHandle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyHandle& operator=(PyHandle&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  PyHandle(const PyHandle&) = delete;
  PyHandle& operator=(const PyHandle&) = delete;
  ~PyHandle() {
    if (p_ != nullptr) {
      Gil gil;
      if (gil.held()) Py_DECREF(p_);
    }
  }
  PyObject* get() const { return p_; }

 private:
  PyObject* p_ = nullptr;
};

// Takes the pending Python exception and returns it as "TypeName: message" (clears it).
std::string take_error_text();

// The object's type name as Python shows it ("int", "MyClass").
std::string type_name(PyObject* obj);

// str(obj) as UTF-8; empty on failure (the error is cleared).
std::string str_of(PyObject* obj);

// A Python str from UTF-8 text (replacing invalid bytes), or null with an exception set.
PyObject* new_str(std::string_view text);

// A C++ error carrying a Python exception that is re-raised at the boundary.
class PythonError : public std::exception {
 public:
  // Takes the pending Python exception.
  PythonError();
  PythonError(PythonError&&) noexcept;
  ~PythonError() override;
  const char* what() const noexcept override { return text_.c_str(); }
  // Sets the held exception as the pending one (lock held).
  void restore();
  // The exception as a new reference (lock held); the error no longer holds it.
  PyObject* take() { return std::exchange(exception_, nullptr); }
  PyObject* exception() const { return exception_; }

 private:
  PyObject* exception_ = nullptr;
  std::string text_;
};

}  // namespace orvel_core::bindings
