// The bridge between request tasks on the runtime and asyncio: each request resolves an
// asyncio future created on the caller's running loop; Python awaitables (the host's store
// reads) run on that loop while the request waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "bindings/py_object.hpp"
#include "runtime.hpp"

namespace orvel_core::bindings::asyncio_bridge {

// Turns a request's output into a Python object; runs with the lock held. Returns a new
// reference, or null with a Python exception set.
using Output = std::function<PyObject*()>;

// Creates the future on the running loop of the calling thread (the lock is held), spawns
// `body` as a request task and returns the future; null with an exception set on failure
// (asyncio's RuntimeError without a running loop). Cancelling the future drops the task.
PyObject* spawn_request(runtime::Task<Output> body);

// At interpreter exit (the lock is held): cancels every request still running, gives them up
// to `grace` to unwind, then stops and joins the runtime's threads with the lock released.
void shut_down(std::chrono::milliseconds grace);

// An awaitable the host returned (an owned reference), on its way to the request's loop. It may
// be dropped on any thread before the loop takes it (the request was cancelled or timed out
// meanwhile): it is then released under the lock, and a coroutine is closed first, as asyncio
// does with a coroutine it will not run, so that dropping it warns of nothing.
class HostAwaitable {
 public:
  HostAwaitable() = default;
  explicit HostAwaitable(PyObject* owned) : p_(owned) {}
  HostAwaitable(HostAwaitable&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  HostAwaitable& operator=(HostAwaitable&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  HostAwaitable(const HostAwaitable&) = delete;
  HostAwaitable& operator=(const HostAwaitable&) = delete;
  ~HostAwaitable();
  // The reference, for the loop that runs it (the lock is held).
  PyRef take() { return PyRef::steal(std::exchange(p_, nullptr)); }

 private:
  PyObject* p_ = nullptr;
};

// Awaits a host awaitable on the current request's loop and returns its result (a new
// reference). Ends the request with "Failed to create future" when the loop cannot take it and
// "Failed to await future" when it fails or is cancelled.
runtime::Task<PyHandle> await_python(HostAwaitable awaitable);

// The exception types: the binding layer's fault (raised by a call, a BaseException) and the
// bridge's request fault (raised by awaiting, an Exception).
PyObject* binding_fault_type();
PyObject* request_fault_type();
// Makes the bridge's Python objects (the exception types, the host-callback context variable,
// the asyncio module) when the module is executed, so that no engine thread makes one lazily.
// False with an exception set.
bool init_python_objects();

// Raises the binding layer's fault with `message`; returns null for convenience.
PyObject* raise_binding_fault(const std::string& message);

}  // namespace orvel_core::bindings::asyncio_bridge
