#include "bindings/asyncio_bridge.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>

#include "fault.hpp"
#include "log.hpp"

namespace orvel_core::bindings::asyncio_bridge {

namespace {

constexpr const char* kRequestFaultPrefix = "request failed: ";
constexpr std::string_view kTarget = "orvel_core::bindings::asyncio_bridge";

// Made when the module is executed (see `init_python_objects`), never on an engine thread.
PyObject* g_binding_fault = nullptr;
PyObject* g_request_fault = nullptr;
PyObject* g_asyncio = nullptr;
// Set in the context a request's host callbacks run in: a request started from one of them
// serves the request that called the host.
PyObject* g_host_callback_marker = nullptr;

// Releases a reference from any thread (takes the lock; skipped once Python is shutting down).
void release_ref(PyObject*& p) {
  if (p == nullptr) return;
  Gil gil;
  if (gil.held()) Py_DECREF(p);
  p = nullptr;
}

struct RequestScope;

// Every request of this process still alive, so that exit can cancel them.
struct LiveRequests {
  std::mutex mutex;
  std::vector<std::weak_ptr<RequestScope>> scopes;
};
std::atomic<LiveRequests*> g_live{nullptr};

LiveRequests& live_requests() {
  return runtime::made_once(g_live, [] { return new LiveRequests(); });
}

// A forked child's exit has none of the parent's requests to cancel: they run on threads the
// child does not have.
void forget_parent_requests() { g_live.store(nullptr, std::memory_order_release); }
[[maybe_unused]] const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, &forget_parent_requests);

// True in a forked child for an object made by one of its ancestors.
bool from_parent(std::uint64_t generation) { return generation != runtime::fork_generation(); }

// The host side of one request: its loop, the copied context and the future.
struct RequestScope final : runtime::RequestLocal {
  PyObject* loop = nullptr;
  PyObject* context = nullptr;
  PyObject* future = nullptr;
  asio::strand<asio::thread_pool::executor_type> strand;
  asio::cancellation_signal cancel;
  // Set once the task has ended: its device and slots are back, whoever still holds the scope.
  std::atomic<bool> ended{false};
  const std::uint64_t generation = runtime::fork_generation();

  explicit RequestScope(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}
  ~RequestScope() override { release_host_refs(); }
  // Under the interpreter lock: the future is done (cancelled) or its answer handed over.
  bool caller_gone() const override;
  // Once the answer is handed over (or dropped): the future's done callback holds this scope,
  // and the scope the future, a cycle the collector cannot see while the future stays pending.
  void release_host_refs() {
    release_ref(loop);
    release_ref(context);
    release_ref(future);
  }
};

// A C function bound to a shared C++ object through a capsule. A forked child may drop the
// function (its copy of the parent's loop goes away): the object then belongs to the parent's
// threads and is left alone.
template <typename T>
struct Bound {
  std::shared_ptr<T> object;
  std::uint64_t generation = runtime::fork_generation();
};

template <typename T>
PyObject* bound_function(PyMethodDef* def, std::shared_ptr<T> object) {
  assert_lock_held();
  auto* holder = new Bound<T>{std::move(object)};
  PyObject* capsule = PyCapsule_New(holder, nullptr, [](PyObject* c) {
    auto* bound = static_cast<Bound<T>*>(PyCapsule_GetPointer(c, nullptr));
    if (!from_parent(bound->generation)) delete bound;
  });
  if (capsule == nullptr) {
    delete holder;
    return nullptr;
  }
  PyObject* fn = PyCFunction_New(def, capsule);
  Py_DECREF(capsule);
  return fn;
}

// The object, or null in a forked child when it belongs to the parent.
template <typename T>
std::shared_ptr<T> bound_object(PyObject* self) {
  auto* bound = static_cast<Bound<T>*>(PyCapsule_GetPointer(self, nullptr));
  return from_parent(bound->generation) ? nullptr : bound->object;
}

bool future_cancelled(PyObject* future) {
  assert_lock_held();
  PyRef r = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(r.get()) == 1;
}

bool RequestScope::caller_gone() const {
  assert_lock_held();
  if (future == nullptr) return true;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) {
    PyErr_Clear();
    return false;
  }
  return PyObject_IsTrue(done.get()) == 1;
}

// Done callback of the request's future: a cancelled future drops the request task. The flag is
// set here, under the interpreter lock, so that no host call of the request starts after this
// callback, even while the request's strand is still busy.
PyObject* on_future_done(PyObject* self, PyObject* future) {
  std::shared_ptr<RequestScope> scope = bound_object<RequestScope>(self);
  if (scope && future_cancelled(future) && !scope->cancelled.exchange(true)) {
    asio::post(scope->strand, [scope] { scope->cancel.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}
PyMethodDef kOnFutureDone = {"_on_future_done", on_future_done, METH_O, nullptr};

// Completes a future on its loop: args (future, is_error, value).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) Py_RETURN_NONE;
  PyObject* future = args[0];
  if (future_cancelled(future)) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[1]) == 1 ? "set_exception" : "set_result";
  PyRef r = PyRef::steal(PyObject_CallMethod(future, method, "O", args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef kCompleteFuture = {"_complete_future", reinterpret_cast<PyCFunction>(
                                                       reinterpret_cast<void*>(complete_future)),
                               METH_FASTCALL, nullptr};

// Schedules the completion of the scope's future on its loop (the lock is held). A loop that
// has closed (`asyncio.run` returned with the request pending, a server stopped) takes no more
// callbacks: nobody waits for the answer, so it is dropped quietly.
void schedule_completion(RequestScope& scope, bool is_error, PyObject* value) {
  assert_lock_held();
  PyRef complete = PyRef::steal(PyCFunction_New(&kCompleteFuture, nullptr));
  PyRef call_soon = PyRef::steal(PyObject_GetAttrString(scope.loop, "call_soon_threadsafe"));
  if (!complete || !call_soon) {
    PyErr_Print();
    return;
  }
  PyRef args = PyRef::steal(Py_BuildValue("(OOOO)", complete.get(), scope.future,
                                          is_error ? Py_True : Py_False, value));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "context", scope.context));
  if (!args || !kwargs) {
    PyErr_Print();
    return;
  }
  PyRef r = PyRef::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
  if (!r) {
    // A closed loop refuses the call ("Event loop is closed").
    PyErr_Clear();
    ORVEL_LOG_DEBUG(kTarget, "an answer was dropped: its event loop has closed");
  }
}

PyObject* make_request_fault(const std::string& message) {
  assert_lock_held();
  return PyObject_CallFunction(g_request_fault, "N",
                               new_str(std::string(kRequestFaultPrefix) + message));
}

// Hands the task's outcome to the loop; runs on the blocking pool.
void finish_request(const std::shared_ptr<RequestScope>& scope, std::exception_ptr error,
                    Output output) {
  Gil gil;
  if (!gil.held()) return;
  struct ReleaseOnExit {
    RequestScope& scope;
    ~ReleaseOnExit() { scope.release_host_refs(); }
  } release{*scope};
  if (scope->cancelled.load() || future_cancelled(scope->future)) return;
  PyObject* value = nullptr;
  bool is_error = false;
  if (error) {
    is_error = true;
    try {
      std::rethrow_exception(error);
    } catch (PythonError& e) {
      value = e.take();
    } catch (const std::bad_alloc&) {
      value = make_request_fault("memory allocation failed: not enough memory for the request");
    } catch (const std::exception& e) {
      value = make_request_fault(e.what());
    } catch (...) {
      value = make_request_fault("the request ended with an unknown fault");
    }
  } else {
    try {
      value = output ? output() : (Py_INCREF(Py_None), Py_None);
    } catch (const std::bad_alloc&) {
      value = PyErr_NoMemory();
    }
    if (value == nullptr) {
      is_error = true;
      value = PythonError().take();
    }
  }
  if (value == nullptr) {
    PyErr_Clear();
    value = make_request_fault("the request's result could not be converted");
    is_error = true;
  }
  if (value == nullptr) {
    PyErr_Print();
    return;
  }
  schedule_completion(*scope, is_error, value);
  Py_DECREF(value);
}

runtime::Task<Output> run_in_scope(runtime::Task<Output> body, std::shared_ptr<RequestScope> scope) {
  runtime::RequestLocalScope local(co_await asio::this_coro::executor, scope);
  co_return co_await std::move(body);
}

// Whether the calling context is one of a request's host callbacks (the lock is held).
bool in_host_callback() {
  PyObject* value = nullptr;
  if (PyContextVar_Get(g_host_callback_marker, nullptr, &value) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool set = value != nullptr;
  Py_XDECREF(value);
  return set;
}

// Marks `context` as the one of a request's host callbacks.
bool mark_host_callback_context(PyObject* context) {
  PyRef set = PyRef::steal(PyObject_GetAttrString(g_host_callback_marker, "set"));
  if (!set) return false;
  PyRef token = PyRef::steal(PyObject_CallMethod(context, "run", "OO", set.get(), Py_True));
  return static_cast<bool>(token);
}

PyObject* asyncio_function(const char* name) {
  assert_lock_held();
  return PyObject_GetAttrString(g_asyncio, name);
}

// ---- Awaiting Python awaitables ------------------------------------------------------------

struct AwaitState {
  explicit AwaitState(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  ~AwaitState() { release_ref(result); }
  HostAwaitable awaitable;  // until the loop takes it
  PyObject* result = nullptr;
  std::atomic<bool> ok{false};
  std::string error_text;  // why the awaitable gave no result (set before `done`)
  asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
};

// Done callback of the wrapped awaitable (loop thread).
PyObject* on_awaited(PyObject* self, PyObject* future) {
  std::shared_ptr<AwaitState> state = bound_object<AwaitState>(self);
  if (!state) Py_RETURN_NONE;
  if (future_cancelled(future)) {
    state->error_text = "CancelledError";
  } else {
    PyRef result = PyRef::steal(PyObject_CallMethod(future, "result", nullptr));
    if (result) {
      state->result = result.release();
      state->ok.store(true);
    } else {
      state->error_text = take_error_text();
    }
  }
  state->done.try_send(asio::error_code{}, 0);
  Py_RETURN_NONE;
}
PyMethodDef kOnAwaited = {"_on_awaited", on_awaited, METH_O, nullptr};

// Runs on the loop: wraps the awaitable in a task and attaches the completer. A refusal (an
// object that is not awaitable, ...) fails the waiting request with the Python error's text.
PyObject* start_awaitable(PyObject* self, PyObject*) {
  std::shared_ptr<AwaitState> state = bound_object<AwaitState>(self);
  if (!state) Py_RETURN_NONE;
  // The task owns the awaitable from here; one refused is released as it is, never closed.
  PyRef awaitable = state->awaitable.take();
  PyRef ensure_future = PyRef::steal(asyncio_function("ensure_future"));
  PyRef task = ensure_future ? PyRef::steal(PyObject_CallFunctionObjArgs(ensure_future.get(),
                                                                         awaitable.get(), nullptr))
                             : PyRef();
  PyRef completer = task ? PyRef::steal(bound_function(&kOnAwaited, state)) : PyRef();
  PyRef r = completer ? PyRef::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O",
                                                         completer.get()))
                      : PyRef();
  if (!r) {
    state->error_text = take_error_text();
    state->done.try_send(asio::error_code{}, 0);
  }
  Py_RETURN_NONE;
}
PyMethodDef kStartAwaitable = {"_start_awaitable", start_awaitable, METH_NOARGS, nullptr};

}  // namespace

PyObject* binding_fault_type() { return g_binding_fault; }
PyObject* request_fault_type() { return g_request_fault; }

bool init_python_objects() {
  if (g_asyncio == nullptr) {
    g_asyncio = PyImport_ImportModule("asyncio");
    if (g_asyncio == nullptr) return false;
  }
  if (g_host_callback_marker == nullptr) {
    g_host_callback_marker = PyContextVar_New("orvel_deded_host_callback", nullptr);
    if (g_host_callback_marker == nullptr) return false;
  }
  if (g_binding_fault == nullptr) {
    g_binding_fault = PyErr_NewExceptionWithDoc(
        "orvel_deded._internal.EngineFault",
        "A fault of the engine while reading a call's arguments.", PyExc_BaseException, nullptr);
    if (g_binding_fault == nullptr) return false;
  }
  if (g_request_fault == nullptr) {
    g_request_fault = PyErr_NewExceptionWithDoc(
        "orvel_deded._internal.RequestFault", "A fault that ended a request.", PyExc_Exception,
        nullptr);
    if (g_request_fault == nullptr) return false;
  }
  return true;
}

PyObject* raise_binding_fault(const std::string& message) {
  PyRef text = PyRef::steal(new_str(message));
  if (text) PyErr_SetObject(g_binding_fault, text.get());
  return nullptr;
}

PyObject* spawn_request(runtime::Task<Output> body) {
  PyRef get_running_loop = PyRef::steal(asyncio_function("get_running_loop"));
  if (!get_running_loop) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop.get()));
  if (!loop) return nullptr;
  PyRef context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  const bool serves_another_request = in_host_callback();
  if (!mark_host_callback_context(context.get())) return nullptr;

  auto scope = std::make_shared<RequestScope>(runtime::make_request_strand());
  scope->serves_another_request = serves_another_request;
  {
    auto& live = live_requests();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.scopes, [](const auto& w) { return w.expired(); });
    live.scopes.push_back(scope);
  }
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyRef on_done = PyRef::steal(bound_function(&kOnFutureDone, scope));
  if (!on_done) return nullptr;
  PyRef added =
      PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return nullptr;
  scope->loop = loop.release();
  scope->context = context.release();
  scope->future = PyRef::borrow(future.get()).release();

  asio::co_spawn(scope->strand, run_in_scope(std::move(body), scope),
                 asio::bind_cancellation_slot(
                     scope->cancel.slot(), [scope](std::exception_ptr error, Output output) {
                       scope->ended.store(true);
                       // Conversion of a large result runs off the event-driven workers.
                       asio::post(runtime::blocking_pool(),
                                  [scope, error, output = std::move(output)]() mutable {
                                    finish_request(scope, error, std::move(output));
                                  });
                     }));
  return future.release();
}

void shut_down(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<RequestScope>> running;
  {
    auto& live = live_requests();
    std::lock_guard lock(live.mutex);
    for (auto& w : live.scopes) {
      if (auto s = w.lock()) running.push_back(std::move(s));
    }
  }
  for (auto& s : running) {
    s->cancelled.store(true);
    asio::post(s->strand, [s] { s->cancel.emit(asio::cancellation_type::terminal); });
  }
  // Waited for until their tasks end, not until the scopes go: an answer can no longer be handed
  // over now, so the scope of a pending future (a loop that has closed, or one on a daemon
  // thread) keeps its Python references, and the future holds the scope, until the process ends.
  std::vector<std::weak_ptr<RequestScope>> watched(running.begin(), running.end());
  running.clear();
  Py_BEGIN_ALLOW_THREADS
  const auto deadline = std::chrono::steady_clock::now() + grace;
  const auto running_still = [](const std::weak_ptr<RequestScope>& w) {
    auto s = w.lock();
    return s && !s->ended.load();
  };
  while (std::chrono::steady_clock::now() < deadline &&
         std::any_of(watched.begin(), watched.end(), running_still)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runtime::shut_down();
  Py_END_ALLOW_THREADS
}

HostAwaitable::~HostAwaitable() {
  if (p_ == nullptr) return;
  Gil gil;
  if (!gil.held()) return;
  if (PyCoro_CheckExact(p_)) {
    PyRef closed = PyRef::steal(PyObject_CallMethod(p_, "close", nullptr));
    if (!closed) PyErr_Clear();
  }
  Py_DECREF(p_);
}

runtime::Task<PyHandle> await_python(HostAwaitable param) {
  HostAwaitable awaitable = std::move(param);
  auto ex = co_await asio::this_coro::executor;
  auto scope = std::dynamic_pointer_cast<RequestScope>(runtime::request_local(ex));
  auto state = std::make_shared<AwaitState>(ex);
  state->awaitable = std::move(awaitable);
  {
    Gil gil;
    if (!gil.held()) fault("the Python interpreter is shutting down");
    bool scheduled = false;
    std::string why = "no event loop is known for the request";
    if (scope) {
      PyRef start = PyRef::steal(bound_function(&kStartAwaitable, state));
      PyRef call_soon =
          start ? PyRef::steal(PyObject_GetAttrString(scope->loop, "call_soon_threadsafe"))
                : PyRef();
      PyRef args = call_soon ? PyRef::steal(Py_BuildValue("(O)", start.get())) : PyRef();
      PyRef kwargs = args ? PyRef::steal(Py_BuildValue("{s:O}", "context", scope->context)) : PyRef();
      PyRef r = kwargs ? PyRef::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()))
                       : PyRef();
      scheduled = static_cast<bool>(r);
    }
    if (!scheduled) {
      if (scope) why = take_error_text();
      fault("Failed to create future: " + why);
    }
  }
  co_await state->done.async_receive(asio::use_awaitable);
  if (!state->ok.load()) fault("Failed to await future: " + state->error_text);
  co_return PyHandle(std::exchange(state->result, nullptr));
}

}  // namespace orvel_core::bindings::asyncio_bridge
