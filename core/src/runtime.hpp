// The process-wide task runtime: C++20 coroutines on Asio thread pools.
//
// A request is one coroutine on a strand of the worker pool; concurrency inside it comes from
// the joins below (children run on the parent's executor, so on the request's strand).
// Heavy CPU work goes to the blocking pool through `run_blocking`. Cancellation is dropping:
// a terminal cancellation aborts the pending operation, and the coroutine unwinds, releasing
// everything it holds.
//
// GCC 12 pitfalls in coroutines (each has cost a memory corruption here):
// - a prvalue argument of class type passed to a coroutine's by-value parameter (a temporary
//   closure, a fresh shared_ptr) may be destroyed twice: name it first and pass it moved;
// - co_await inside a conditional operator (?:) may free the result early: use if/else.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace orvel_core::runtime {

template <typename T>
using Task = asio::awaitable<T>;

// Worker pool (one thread per processor), made on first use, alive until the process ends.
asio::thread_pool& workers();
// Pool for blocking or heavy CPU work, made on first use.
asio::thread_pool& blocking_pool();

// Forks. A child made by `fork` inherits the runtime's objects but none of its threads, and a
// lock one of those threads held stays held. So the child starts afresh: its pools, and the
// process-wide state built on them, are made again on first use, and what the parent's
// threads were using (pools, strands, requests in flight, devices) is left alone in the child,
// never used nor destroyed. The generation counts the forks between the first process and this
// one; objects that belong to the parent's threads remember theirs.
std::uint64_t fork_generation();

// The process-wide object in `slot`: made by `make` (a new object) on first use and kept until
// the process ends. A forked child sets the slots of what it must make again back to null.
template <typename T, typename Make>
T& made_once(std::atomic<T*>& slot, Make make) {
  if (T* current = slot.load(std::memory_order_acquire)) return *current;
  T* made = make();
  T* existing = nullptr;
  if (slot.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made one first
  return *existing;
}
// At process exit: stops both pools and joins their threads, so that no engine thread still
// runs (GPU work above all) while the process releases its libraries. Work queued afterwards
// never runs. Callers cancel what they own first.
void shut_down();
// A new strand on the worker pool: one request runs on one strand.
asio::strand<asio::thread_pool::executor_type> make_request_strand();
// Number of worker threads (overridable for tests before first use).
std::size_t worker_count();
void set_worker_count_for_tests(std::size_t n);

struct RequestLocal;

// The deadlines of the timed tasks (`with_timeout`) that a coroutine runs inside, innermost
// first. A time-out is delivered on the request's strand, which a busy process may reach late;
// work off the strand (host calls) asks these instead, so that none starts once a deadline of
// its own has passed, while a sibling's later deadline still lets that sibling's calls start.
struct Deadlines {
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<const Deadlines> outer;
  bool passed(std::chrono::steady_clock::time_point now) const;
};

// Registers the deadlines that the calling coroutine's thread of execution (a task spawned by a
// join or a timed task) runs under, for as long as the scope lives. Nothing is registered
// outside a request or without deadlines.
class DeadlinesScope {
 public:
  DeadlinesScope() = default;
  DeadlinesScope(std::shared_ptr<RequestLocal> request, std::uintptr_t thread);
  DeadlinesScope(DeadlinesScope&& other) noexcept
      : request_(std::move(other.request_)), thread_(other.thread_) {}
  DeadlinesScope& operator=(DeadlinesScope&&) = delete;
  ~DeadlinesScope();

 private:
  std::shared_ptr<RequestLocal> request_;
  std::uintptr_t thread_ = 0;
};
Task<DeadlinesScope> enter_deadlines(std::shared_ptr<RequestLocal> request,
                                     std::shared_ptr<const Deadlines> deadlines);
// The deadlines the calling coroutine runs under in `request` (null: none).
Task<std::shared_ptr<const Deadlines>> current_deadlines(RequestLocal* request);
// The calling coroutine's request state, if it runs in a request.
Task<std::shared_ptr<RequestLocal>> current_request();

// A host call whose deadline has passed does not start; it waits for the time-out that is due
// (thrown by the job, caught by `run_blocking_unless_cancelled`).
struct DeadlinePassed {};

namespace detail {

// Posts `f` to the blocking pool; `handler` resumes on its own executor with the outcome.
template <typename F, typename Handler>
void post_blocking(std::shared_ptr<F> f, Handler handler) {
  using R = std::invoke_result_t<F&>;
  asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler)]() mutable {
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      try {
        (*f)();
      } catch (...) {
        error = std::current_exception();
      }
      f.reset();  // what the job owns is released before its caller resumes
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), error]() mutable { handler(error); });
    } else {
      std::optional<R> value;
      try {
        value.emplace((*f)());
      } catch (...) {
        error = std::current_exception();
      }
      f.reset();
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        handler(error, std::move(value));
      });
    }
  });
}

// The two coroutines are separate functions (no `if constexpr` around co_await), and each
// moves its parameter into a local first: GCC 12 may destroy a coroutine's parameter copy
// twice, which is harmless only for a moved-from value.
template <typename F>
Task<void> run_blocking_void(std::shared_ptr<F> param) {
  std::shared_ptr<F> f = std::move(param);
  auto initiation = [f](auto handler) { post_blocking(f, std::move(handler)); };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
}

template <typename F>
auto run_blocking_value(std::shared_ptr<F> param) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::shared_ptr<F> f = std::move(param);
  auto initiation = [f](auto handler) { post_blocking(f, std::move(handler)); };
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<R>)>(
          std::move(initiation), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result
// (or the exception `f` threw). Not a coroutine itself: `f` is moved into shared ownership at
// once, so a temporary closure in the caller's co_await expression is left moved-from (GCC 12
// may destroy such temporaries twice).
template <typename F>
auto run_blocking(F&& f) {
  using Fn = std::decay_t<F>;
  auto shared = std::make_shared<Fn>(std::forward<F>(f));
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
    return detail::run_blocking_void(std::move(shared));
  } else {
    return detail::run_blocking_value(std::move(shared));
  }
}

// Ends the calling coroutine with asio::error::operation_aborted once its request, or the
// time-out around it, has been cancelled: nothing new starts after a cancellation. `yield`
// first lets the strand run what is queued (a cancellation posted meanwhile), so loops that
// never suspend otherwise still notice it.
Task<void> stop_if_cancelled(bool yield = false);

namespace detail {

// Waits for the next message of `state->done` (a join's or a timed task's) while the caller's
// cancellation goes on to the tasks the caller spawned as soon as it arrives. A cancelled wait
// ends only once the caller resumes, which is a strand post away; until then those tasks would
// go on working (and calling the host) for a request already dropped, and so, one level of joins
// at a time, would theirs. Forwarded here, on the strand inside the caller's cancellation, a
// whole tree of joins and timed tasks is cancelled at once. `State` gives
// `cancel_children(type)` and a `wait_cancel` signal for the wait itself.
template <typename State>
Task<int> receive_forwarding_cancellation(std::shared_ptr<State> param) {
  std::shared_ptr<State> state = std::move(param);
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.slot().is_connected()) {
    // Cleared by the wait's completion (an awaitable's operation clears its frame's slot).
    caller.slot().assign([state](asio::cancellation_type type) {
      state->cancel_children(type);
      state->wait_cancel.emit(type);
    });
  }
  co_return co_await state->done.async_receive(
      asio::bind_cancellation_slot(state->wait_cancel.slot(), asio::use_awaitable));
}

}  // namespace detail

namespace detail {

// Shared state of one join: children report here; the parent waits on `done`.
template <typename T>
struct JoinState {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  explicit JoinState(asio::any_io_executor ex, std::size_t n)
      : results(n), errors(n), signals(n), finished(n, false), done(ex, 2) {}
  std::vector<Slot> results;
  std::vector<std::exception_ptr> errors;
  std::vector<asio::cancellation_signal> signals;
  std::mutex mutex;  // guards what follows
  std::vector<bool> finished;
  std::size_t remaining = finished.size();
  std::size_t finished_prefix = 0;  // every child before it has finished
  bool decided = false;             // the join's outcome no longer depends on the children left
  std::size_t decisive = 0;         // with `decided`: the child whose error is the outcome
  asio::cancellation_signal wait_cancel;  // ends the parent's wait when the parent is cancelled

  void cancel_children(asio::cancellation_type type) {
    for (auto& s : signals) s.emit(type);
  }

  // What the waiting parent is told: the outcome is decided while children still run (sent at
  // most once), or every child has finished (sent once).
  static constexpr int kDecided = 0;
  static constexpr int kAllFinished = 1;

  // Records that child `index` ended (with `error`, or none); returns what to tell the waiting
  // parent, if anything. With `stop_at_first_error` the first error in time decides; otherwise
  // the first error in list order, once every child before it has finished, since no other can
  // come first.
  std::optional<int> finish(std::size_t index, std::exception_ptr error, bool stop_at_first_error) {
    std::lock_guard lock(mutex);
    errors[index] = std::move(error);
    finished[index] = true;
    --remaining;
    if (remaining == 0) return kAllFinished;
    if (decided) return std::nullopt;
    if (stop_at_first_error && errors[index]) {
      decided = true;
      decisive = index;
      return kDecided;
    }
    while (finished_prefix < finished.size() && finished[finished_prefix]) {
      if (errors[finished_prefix]) {
        decided = true;
        decisive = finished_prefix;
        return kDecided;
      }
      ++finished_prefix;
    }
    return std::nullopt;
  }
  // The channel holds both messages, so neither send is lost before the parent receives.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
};

// Emits terminal cancellation to every child still running when the parent unwinds early.
template <typename T>
struct CancelChildrenOnExit {
  std::shared_ptr<JoinState<T>> state;
  bool armed = true;
  ~CancelChildrenOnExit() {
    if (armed) state->cancel_children(asio::cancellation_type::terminal);
  }
};

// Runs one child and keeps its value in its slot (so values need no default constructor).
template <typename T>
Task<void> run_child(Task<T> task, std::shared_ptr<JoinState<T>> state, std::size_t index,
                     std::shared_ptr<RequestLocal> request,
                     std::shared_ptr<const Deadlines> deadlines) {
  const DeadlinesScope under = co_await enter_deadlines(std::move(request), std::move(deadlines));
  // A child queued before its join was dropped never starts its work; the yield lets a
  // cancellation that arrived behind the queued children reach them first.
  co_await stop_if_cancelled(true);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->results[index] = true;
  } else {
    state->results[index].emplace(co_await std::move(task));
  }
}

template <typename T>
Task<std::shared_ptr<JoinState<T>>> run_join(std::vector<Task<T>> tasks, bool stop_at_first_error) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<JoinState<T>>(ex, tasks.size());
  if (tasks.empty()) co_return state;
  const std::shared_ptr<RequestLocal> request = co_await current_request();
  const std::shared_ptr<const Deadlines> deadlines = co_await current_deadlines(request.get());
  CancelChildrenOnExit<T> guard{state};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto on_done = [state, i, stop_at_first_error](std::exception_ptr error) {
      if (auto wake = state->finish(i, std::move(error), stop_at_first_error)) {
        state->done.try_send(asio::error_code{}, *wake);
      }
    };
    asio::co_spawn(ex, run_child<T>(std::move(tasks[i]), state, i, request, deadlines),
                   asio::bind_cancellation_slot(state->signals[i].slot(), std::move(on_done)));
  }
  if (co_await receive_forwarding_cancellation(state) == JoinState<T>::kDecided) {
    // The outcome is decided by an error: the children still running are cancelled, and the join
    // returns once they have unwound, since they may use what their caller frees next.
    state->cancel_children(asio::cancellation_type::terminal);
    co_await state->done.async_receive(asio::use_awaitable);
  }
  guard.armed = false;
  co_return state;
}

// The error that decided the join, else the first error in list order, rethrown; else the
// results in list order. (Children cancelled once the join was decided fail too.)
template <typename T>
auto collect(JoinState<T>& state) {
  if (state.decided) std::rethrow_exception(state.errors[state.decisive]);
  for (auto& e : state.errors) {
    if (e) std::rethrow_exception(e);
  }
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> out;
    out.reserve(state.results.size());
    for (auto& r : state.results) out.push_back(std::move(*r));
    return out;
  }
}

}  // namespace detail

// Waits for every task, then rethrows the first error in list order; results in list order. Once
// a task has failed and every task before it has finished, that error is the outcome: the tasks
// still running are dropped.
template <typename T>
Task<std::vector<T>> join_all(std::vector<Task<T>> tasks) {
  co_return detail::collect(*co_await detail::run_join<T>(std::move(tasks), false));
}

inline Task<void> join_all(std::vector<Task<void>> tasks) {
  detail::collect(*co_await detail::run_join<void>(std::move(tasks), false));
}

// Stops at the first error (rethrown), dropping the tasks still running.
template <typename T>
Task<std::vector<T>> try_join_all(std::vector<Task<T>> tasks) {
  co_return detail::collect(*co_await detail::run_join<T>(std::move(tasks), true));
}

inline Task<void> try_join_all(std::vector<Task<void>> tasks) {
  detail::collect(*co_await detail::run_join<void>(std::move(tasks), true));
}

namespace detail {

// Shared by a timed task, its timer and the waiting parent; whichever of task and timer ends
// first decides.
template <typename T>
struct TimedState {
  TimedState(asio::any_io_executor ex, std::chrono::milliseconds limit)
      : done(ex, 1), timer(ex, limit) {}
  asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  asio::cancellation_signal wait_cancel;  // ends the parent's wait when the parent is cancelled

  // The parent is cancelled: the task is dropped and the timer stopped (once).
  void cancel_children(asio::cancellation_type type) {
    if (finished.exchange(true)) return;
    cancel.emit(type);
    timer.cancel();
  }
};

template <typename T>
Task<void> run_timed(Task<T> task, std::shared_ptr<TimedState<T>> state,
                     std::shared_ptr<RequestLocal> request,
                     std::shared_ptr<const Deadlines> deadlines) {
  const DeadlinesScope under = co_await enter_deadlines(std::move(request), std::move(deadlines));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->value = true;
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

// Drops the task and stops the timer when the waiting parent leaves early.
template <typename T>
struct DropTimedOnExit {
  std::shared_ptr<TimedState<T>> state;
  ~DropTimedOnExit() { state->cancel_children(asio::cancellation_type::terminal); }
};

// Runs `task` against a timer: true when the task ended first (its value or error in the
// state), false when the timer fired (the task is dropped).
template <typename T>
Task<bool> race_timer(Task<T> task, std::chrono::milliseconds limit,
                      std::shared_ptr<TimedState<T>>& out) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<TimedState<T>>(ex, limit);
  out = state;
  std::shared_ptr<RequestLocal> request = co_await current_request();
  std::shared_ptr<const Deadlines> deadlines;
  if (request) {
    std::shared_ptr<const Deadlines> outer = co_await current_deadlines(request.get());
    deadlines =
        std::make_shared<const Deadlines>(Deadlines{state->timer.expiry(), std::move(outer)});
  }
  asio::co_spawn(ex, run_timed<T>(std::move(task), state, std::move(request), std::move(deadlines)),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   if (state->finished.exchange(true)) return;
                   state->error = e;
                   state->timer.cancel();
                   state->done.try_send(asio::error_code{}, 1);
                 }));
  state->timer.async_wait([state](asio::error_code ec) {
    if (ec || state->finished.exchange(true)) return;
    state->cancel.emit(asio::cancellation_type::terminal);
    state->done.try_send(asio::error_code{}, 0);
  });
  DropTimedOnExit<T> guard{state};
  const int which = co_await receive_forwarding_cancellation(state);
  co_return which == 1;
}

}  // namespace detail

// Runs `task` with a time limit: nullopt when the timer fires first (the task is dropped).
template <typename T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::milliseconds limit) {
  std::shared_ptr<detail::TimedState<T>> state;
  if (!co_await detail::race_timer<T>(std::move(task), limit, state)) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

// The same for a task without a value: false when the timer fires first.
inline Task<bool> with_timeout(Task<void> task, std::chrono::milliseconds limit) {
  std::shared_ptr<detail::TimedState<void>> state;
  if (!co_await detail::race_timer<void>(std::move(task), limit, state)) co_return false;
  if (state->error) std::rethrow_exception(state->error);
  co_return true;
}

// Admits at most `n` holders at once, in the order they asked; a wait that is cancelled leaves
// the queue at once, whatever its length. Holders may be on any thread.
class Limiter {
 public:
  struct State;

  explicit Limiter(std::size_t n);

  // Held while admitted; lets the next one in when it goes.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<State> state_;
  };

  Task<Permit> acquire();

 private:
  std::shared_ptr<State> state_;
};

// Request-local state: an object attached to a request's strand for as long as the request
// runs, found again from any coroutine of that request through its executor.
struct RequestLocal {
  virtual ~RequestLocal() = default;
  // The request's store reads in flight. A request reading thousands of chunks queues them here,
  // in order, rather than in the host's event loop and the engine's queues, where every one would
  // stand before the request's first answers, its time-out and its end after a failure.
  Limiter store_reads{64};
  // Started by the host while it answers another request's callback: that request holds a
  // device slot and waits for this one, so this one must not wait for a slot itself.
  bool serves_another_request = false;
  // Set (on any thread) once the request is cancelled, before the cancellation is delivered on
  // its strand: work that runs off the strand (host calls) reads it to stop at once.
  std::atomic<bool> cancelled{false};
  // Asks the caller itself whether it has given the request up, where the caller can be asked
  // (a Python caller: under the interpreter lock): a cancellation is seen there the moment it is
  // made, before its notice reaches `cancelled`.
  virtual bool caller_gone() const { return false; }
  // The deadlines of each of the request's tasks that runs inside a timed task, by task.
  std::mutex deadlines_mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const Deadlines>> deadlines_by_task;
};
void attach_request_local(const asio::any_io_executor& ex, std::shared_ptr<RequestLocal> local);
void detach_request_local(const asio::any_io_executor& ex);
std::shared_ptr<RequestLocal> request_local(const asio::any_io_executor& ex);

// Whether a job of `run_blocking_unless_cancelled` may still start its call: not once the
// caller's wait has been cancelled (its request dropped it, a time-out fired, a join was decided)
// nor once its whole request has been cancelled. A request's cancellation reaches the job at
// once, without waiting for the request's strand: the job asks again just before its call, when
// it holds whatever the call needs (the interpreter lock for a host call), so a call of a
// request cancelled before that moment never starts.
class StopCheck {
 public:
  StopCheck(std::shared_ptr<const std::atomic<bool>> stopped,
            std::shared_ptr<const RequestLocal> request, std::shared_ptr<const Deadlines> deadlines)
      : stopped_(std::move(stopped)),
        request_(std::move(request)),
        deadlines_(std::move(deadlines)) {}
  bool stop_requested() const;
  // A deadline of the caller has passed: its time-out is due, even if not yet delivered.
  bool deadline_passed() const;
  // Throws what ends the job: operation_aborted once stopped, DeadlinePassed past a deadline.
  void throw_if_stopped() const;
  // As `throw_if_stopped`, and operation_aborted once the caller has given the request up
  // (`RequestLocal::caller_gone`; called where the caller can be asked).
  void throw_if_stopped_or_caller_gone() const;

 private:
  std::shared_ptr<const std::atomic<bool>> stopped_;
  std::shared_ptr<const RequestLocal> request_;
  std::shared_ptr<const Deadlines> deadlines_;
};

// Waits until the calling coroutine is cancelled (by the time-out that is due), then throws.
Task<void> wait_for_cancellation();

namespace detail {

template <typename F>
auto run_blocking_unless_cancelled_value(std::shared_ptr<F> param)
    -> Task<std::invoke_result_t<F&, const StopCheck&>> {
  using R = std::invoke_result_t<F&, const StopCheck&>;
  std::shared_ptr<F> f = std::move(param);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RequestLocal> request = co_await current_request();
  std::shared_ptr<const Deadlines> deadlines = co_await current_deadlines(request.get());
  auto check = std::make_shared<const StopCheck>(stopped, std::move(request), std::move(deadlines));
  auto guarded = std::make_shared<std::function<R()>>([f, check]() -> R {
    check->throw_if_stopped();
    return (*f)(*check);
  });
  auto initiation = [guarded, stopped](auto handler) {
    // A cancellation while the call waits for a thread of the pool keeps it from starting.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([stopped](asio::cancellation_type) { stopped->store(true); });
    }
    post_blocking(guarded, std::move(handler));
  };
  std::optional<R> result;
  try {
    result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable);
  } catch (const DeadlinePassed&) {
  }
  if (!result) co_await wait_for_cancellation();
  co_return std::move(*result);
}

}  // namespace detail

// `run_blocking` for calls that must not start once the caller is cancelled or past one of its
// deadlines (calls into the host): checked before the call is queued, when a thread of the pool
// takes it, and by `f` itself, which is called with the `StopCheck` and asks it again right
// before its call. A call refused for a deadline waits for the time-out, which decides as before.
template <typename F>
auto run_blocking_unless_cancelled(F&& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&, const StopCheck&>;
  auto shared = std::make_shared<Fn>(std::forward<F>(f));
  return [](std::shared_ptr<Fn> param) -> Task<R> {
    std::shared_ptr<Fn> local = std::move(param);
    co_await stop_if_cancelled(false);
    co_return co_await detail::run_blocking_unless_cancelled_value(std::move(local));
  }(std::move(shared));
}

// Waits until the calling request may start another store read; the permit is held for the read.
// Outside a request (tests, tools), reads are not limited.
Task<std::optional<Limiter::Permit>> admit_store_read();

// Attaches for the lifetime of the guard (the request coroutine's frame).
class RequestLocalScope {
 public:
  RequestLocalScope(asio::any_io_executor ex, std::shared_ptr<RequestLocal> local)
      : ex_(std::move(ex)) {
    attach_request_local(ex_, std::move(local));
  }
  ~RequestLocalScope() { detach_request_local(ex_); }
  RequestLocalScope(const RequestLocalScope&) = delete;
  RequestLocalScope& operator=(const RequestLocalScope&) = delete;

 private:
  asio::any_io_executor ex_;
};

// Sleeps without blocking the worker.
Task<void> sleep_for(std::chrono::milliseconds duration);


namespace detail {
template <typename R, typename V>
void store_result(R& result, V&& value) {
  result.emplace(std::forward<V>(value));
}
}  // namespace detail

// Runs a task to completion from synchronous code (tests, tools): blocks the calling thread.
template <typename T>
T block_on(Task<T> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::mutex m;
  std::condition_variable cv;
  asio::co_spawn(make_request_strand(), std::move(task), [&](std::exception_ptr e, auto... v) {
    std::lock_guard lock(m);
    error = e;
    if constexpr (sizeof...(v) == 1) ((detail::store_result(result, std::move(v))), ...);
    done->store(true);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done->load(); });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace orvel_core::runtime
