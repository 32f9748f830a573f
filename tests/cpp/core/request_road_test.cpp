/*
 * Tests for the request path around layers: the layer registry, store-name resolution and margins
 * in ViewParams, sequential preparation of composite sub-layers, the coroutine runtime's join,
 * limiter and timeout helpers, and the per-thread memo cache. Tasks are runtime::Task coroutines
 * driven by runtime::block_on. Ordering is checked through shared logs that each step appends to,
 * and until_logged lets one step wait for another's entry to force a chosen interleaving. Failures
 * surface as RequestFault, whose text fault_message collects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "composite_layer.hpp"
#include "fault.hpp"
#include "params.hpp"
#include "registry.hpp"
#include "render.hpp"
#include "render_traits.hpp"

namespace orvel_core {
namespace {

using render_traits::PrepareResult;
using render_traits::ViewParams;

// A layer that records the order of its operations.
class RecordingLayer : public render_traits::PreparedAndDraw {
 public:
  // log is borrowed and must outlive the layer, and result is what prepare hands back.
  RecordingLayer(std::string name, std::vector<std::string>* log, PrepareResult result)
      : name_(std::move(name)), log_(log), result_(result) {}
  // Logs a start entry, yields for 2 ms, then logs an end entry, so a caller that overlapped two
  // layers would interleave their entries.
  runtime::Task<PrepareResult> prepare(const gpu::GpuContext*) override {
    log_->push_back("start " + name_);
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
    log_->push_back("end " + name_);
    co_return result_;
  }
  runtime::Task<void> draw_svg(two::SvgContext&) override { co_return; }
  runtime::Task<void> draw_gpu(const gpu::GpuContext&, gpu::RenderPass&) override { co_return; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  PrepareResult result_;
};

// Each test factory appends its name here, so a test can see which registration create_layer
// called.
std::vector<std::string> g_factory_calls;

// Returns no layer; only the record of the call matters.
render_traits::LayerPtr make_first(json::Value, const ViewParams&) {
  g_factory_calls.push_back("first");
  return nullptr;
}
render_traits::LayerPtr make_second(json::Value, const ViewParams&) {
  g_factory_calls.push_back("second");
  return nullptr;
}

// Waits until `log` holds `entry`, or 30 s (a guard: a join that ran its tasks one after the
// other would never let `entry` in meanwhile).
runtime::Task<void> until_logged(const std::vector<std::string>& log, const char* entry) {
  // The deadline keeps a faulty join from hanging the test, since the loop gives up after 30 s
  // even if the entry never appears.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::find(log.begin(), log.end(), entry) == log.end() &&
         std::chrono::steady_clock::now() < guard) {
    // Sleeping yields to the loop, so other tasks can run and add the entry.
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
}

// Returns what() of the RequestFault that f throws, or "(no fault)"; any other exception passes
// through.
std::string fault_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const RequestFault& e) {
    return e.what();
  }
  return "(no fault)";
}

TEST(Registry, NewestRegistrationWinsAndNamesAreExact) {
  // Both registrations use the same name, and the later register_layer call must take precedence.
  static const registry::LayerRegistration first{"TestDuplicateLayer", &make_first};
  static const registry::LayerRegistration second{"TestDuplicateLayer", &make_second};
  static registry::RegistrationNode first_node{&first};
  static registry::RegistrationNode second_node{&second};
  registry::register_layer(first_node);
  registry::register_layer(second_node);
  ViewParams view;
  g_factory_calls.clear();
  // Only the second factory runs, and it runs once.
  registry::create_layer(params::LayerParams{"TestDuplicateLayer", json::Value()}, view);
  EXPECT_EQ(g_factory_calls, std::vector<std::string>{"second"});
  // Lookup is case-sensitive, so the lower-cased name is unknown.
  EXPECT_EQ(fault_message([&] {
              registry::create_layer(params::LayerParams{"testduplicatelayer", {}}, view);
            }),
            "Unknown layer type: testduplicatelayer");
}

// Builds a view whose stores map holds each given name, all with the same local path, with the
// store objects made by render::stores_from_params.
ViewParams view_with_stores(std::vector<std::string> names) {
  params::RenderParams request;
  request.stores.emplace();
  for (auto& n : names) {
    request.stores->emplace(n, params::ZarrStoreInfo{params::LocalStoreParams{"/x"}, std::nullopt});
  }
  return ViewParams::from_request(request, render::stores_from_params(request));
}

TEST(ViewParams, StoreNameResolution) {
  // With no stores map at all, an omitted name faults, yet any given name is accepted unchecked,
  // as the next line shows.
  ViewParams none = ViewParams::from_request(params::RenderParams{}, std::nullopt);
  EXPECT_EQ(fault_message([&] { render_traits::resolve_store_name(std::nullopt, none); }),
            "A Zarr layer requires a `store_name` present in the top-level `stores` map, but no "
            "`stores` were provided.");
  EXPECT_EQ(render_traits::resolve_store_name(std::string("any"), none), "any");

  ViewParams one = view_with_stores({"s"});
  // With exactly one store, an omitted name picks that store.
  EXPECT_EQ(render_traits::resolve_store_name(std::nullopt, one), "s");
  // The name is quoted in the message, with its inner quote escaped.
  EXPECT_EQ(fault_message([&] { render_traits::resolve_store_name(std::string("t\"x"), one); }),
            "Zarr layer store_name \"t\\\"x\" is not present in the top-level `stores` map "
            "(available store names: [\"s\"]).");

  ViewParams two = view_with_stores({"a", "b"});
  // Two stores make the name mandatory.
  EXPECT_EQ(fault_message([&] { render_traits::resolve_store_name(std::nullopt, two); }),
            "A Zarr layer must specify a `store_name` when multiple stores are defined in the "
            "top-level `stores` map.");

  ViewParams empty = view_with_stores({});
  // An empty map behaves differently from no map: both an omitted name and a given name fault, and
  // the fault lists no available names.
  EXPECT_EQ(fault_message([&] { render_traits::resolve_store_name(std::nullopt, empty); }),
            "A Zarr layer requires a `store_name`, but the top-level `stores` map is empty.");
  EXPECT_EQ(fault_message([&] { render_traits::resolve_store_name(std::string("s"), empty); }),
            "Zarr layer store_name \"s\" is not present in the top-level `stores` map (available "
            "store names: []).");
}

TEST(ViewParams, MarginsAlwaysSetAndStoresShared) {
  params::RenderParams request;
  request.margin_top = 5.0f;
  // margins is filled even when only one margin is set, and the unset margins read as 0.
  ViewParams view = ViewParams::from_request(request, std::nullopt);
  ASSERT_TRUE(view.margins);
  EXPECT_EQ(view.margins->margin_left, 0.0f);
  EXPECT_EQ(view.margins->margin_top, 5.0f);

  ViewParams with = view_with_stores({"s"});
  ViewParams copy = with;
  // Copying a view shares its store objects rather than creating new ones.
  EXPECT_EQ(copy.get_store("s").get(), with.get_store("s").get());
  // Fallback stores: one object per name for requests with the same flag.
  EXPECT_EQ(view.get_store("fallback").get(), view.get_store("fallback").get());
}

TEST(CompositeLayer, PreparesSubLayersOneAfterAnother) {
  std::vector<std::string> log;
  composite_layer::SubLayers layers;
  // b reports Incomplete, yet c is still prepared after it.
  layers.push_back(std::make_unique<RecordingLayer>("a", &log, PrepareResult::Complete));
  layers.push_back(std::make_unique<RecordingLayer>("b", &log, PrepareResult::Incomplete));
  layers.push_back(std::make_unique<RecordingLayer>("c", &log, PrepareResult::Complete));
  // The GPU context is nullptr because the recording layers never use it.
  const auto result =
      runtime::block_on(composite_layer::base_prepare_composite_layer(layers, nullptr));
  // b's Incomplete carries into the composite result, even though a and c complete.
  EXPECT_EQ(result, PrepareResult::Incomplete);
  // Each start follows the previous end, so sub-layers are awaited one at a time.
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c",
                                           "end c"}));
  composite_layer::SubLayers none;
  // An empty list of sub-layers counts as Complete.
  EXPECT_EQ(runtime::block_on(composite_layer::base_prepare_composite_layer(none, nullptr)),
            PrepareResult::Complete);
}

TEST(Runtime, JoinAllRunsTogetherAndReportsFirstErrorInListOrder) {
  std::vector<std::string> log;
  // A step with `after` ends only once that entry is logged.
  auto step = [&](std::string name, int ms, bool fail, const char* after) -> runtime::Task<int> {
    log.push_back("start " + name);
    // Waiting on another step's entry forces overlap: "a" cannot end until "b" has ended, which
    // only a join that runs both at once allows.
    if (after != nullptr) co_await until_logged(log, after);
    co_await runtime::sleep_for(std::chrono::milliseconds(ms));
    log.push_back("end " + name);
    if (fail) throw RequestFault("failed " + name);
    co_return ms;
  };
  std::vector<runtime::Task<int>> ok;
  ok.push_back(step("a", 20, false, "end b"));
  ok.push_back(step("b", 1, false, nullptr));
  // Results come back in list order, not in finishing order.
  EXPECT_EQ(runtime::block_on(runtime::join_all(std::move(ok))), (std::vector<int>{20, 1}));
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "end b", "end a"}));

  std::vector<runtime::Task<int>> failing;
  failing.push_back(step("x", 10, true, nullptr));
  failing.push_back(step("y", 1, true, nullptr));
  // Both steps fail. x fails later (10 ms against 1 ms) but comes first in the list, so its error
  // is reported.
  EXPECT_EQ(fault_message([&] { runtime::block_on(runtime::join_all(std::move(failing))); }),
            "failed x");
}

TEST(Runtime, JoinAllStopsOnceTheFirstErrorInListOrderIsKnown) {
  auto ended = std::make_shared<std::vector<std::string>>();
  // A step with `after` ends only once that one has.
  auto step = [](std::string name, int ms, bool fail, std::shared_ptr<std::vector<std::string>> log,
                 const char* after) -> runtime::Task<int> {
    if (after != nullptr) co_await until_logged(*log, after);
    co_await runtime::sleep_for(std::chrono::milliseconds(ms));
    log->push_back(name);
    if (fail) throw RequestFault("failed " + name);
    co_return ms;
  };
  // "b" fails first but "a" could still fail before it in list order: the join waits for "a",
  // then drops "c", which would run for a minute.
  std::vector<runtime::Task<int>> tasks;
  tasks.push_back(step("a", 30, false, ended, "b"));
  tasks.push_back(step("b", 1, true, ended, nullptr));
  tasks.push_back(step("c", 60'000, false, ended, nullptr));
  const auto start = std::chrono::steady_clock::now();
  // b's failure is known almost at once, but a could still fail and would win by list order. The
  // join therefore waits for a to end and then drops c.
  EXPECT_EQ(fault_message([&] { runtime::block_on(runtime::join_all(std::move(tasks))); }),
            "failed b");
  // Finishing far below c's minute shows that c was dropped rather than awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // b ended first, then a; c never ended.
  EXPECT_EQ(*ended, (std::vector<std::string>{"b", "a"}));

  // An earlier task failing later still comes first.
  std::vector<runtime::Task<int>> both;
  // x fails at 20 ms, after y fails at 1 ms, yet x is reported because it is earlier in the list.
  both.push_back(step("x", 20, true, ended, nullptr));
  both.push_back(step("y", 1, true, ended, nullptr));
  both.push_back(step("z", 60'000, false, ended, nullptr));
  EXPECT_EQ(fault_message([&] { runtime::block_on(runtime::join_all(std::move(both))); }),
            "failed x");
}

TEST(Runtime, JoinsDecidedByAnErrorReturnOnceTheDroppedTasksHaveUnwound) {
  // A dropped task may use what its caller frees as soon as the join returns.
  struct Unwound {
    std::shared_ptr<std::atomic<int>> count;
    // Counts destructions; the frame of a dropped coroutine runs this destructor when it is
    // destroyed.
    ~Unwound() { ++*count; }
  };
  auto unwound = std::make_shared<std::atomic<int>>(0);
  // The guard lives in slow's frame, so the count rises only when that frame unwinds.
  auto slow = [](std::shared_ptr<std::atomic<int>> count) -> runtime::Task<int> {
    Unwound guard{std::move(count)};
    co_await runtime::sleep_for(std::chrono::milliseconds(60'000));
    co_return 0;
  };
  auto failing = [](std::string name) -> runtime::Task<int> {
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
    throw RequestFault("failed " + name);
  };
  std::vector<runtime::Task<int>> joined;
  joined.push_back(failing("a"));
  joined.push_back(slow(unwound));
  EXPECT_EQ(fault_message([&] { runtime::block_on(runtime::join_all(std::move(joined))); }),
            "failed a");
  // By the time join_all returns, the dropped slow task has already unwound.
  EXPECT_EQ(unwound->load(), 1);

  // The error that stopped a try-join is its outcome, not the cancellation of a task before it.
  std::vector<runtime::Task<int>> tried;
  tried.push_back(slow(unwound));
  tried.push_back(failing("b"));
  // try_join_all reports b's fault, even though slow, earlier in the list, was cancelled to stop
  // the join.
  EXPECT_EQ(fault_message([&] { runtime::block_on(runtime::try_join_all(std::move(tried))); }),
            "failed b");
  // This is the second unwind, and it too completes before the join returns.
  EXPECT_EQ(unwound->load(), 2);
}

TEST(Runtime, LimiterAdmitsInOrderAndForgetsCancelledWaits) {
  // Two permits are shared among five holders.
  runtime::Limiter limiter(2);
  auto log = std::make_shared<std::vector<std::string>>();
  // A holder with `until` keeps its permit until that entry is logged.
  auto hold = [](runtime::Limiter& l, std::string name, const char* until,
                 std::shared_ptr<std::vector<std::string>> out) -> runtime::Task<int> {
    // The permit is held until the coroutine's frame ends.
    auto permit = co_await l.acquire();
    out->push_back("in " + name);
    if (until != nullptr) co_await until_logged(*out, until);
    co_return 0;
  };
  // "c" waits for a permit until its time-out drops it; "d" and "e" still get theirs, in order.
  auto waiting = [&]() -> runtime::Task<int> {
    // c queues behind a and b, which hold both permits until c's 10 ms timeout runs out.
    // with_timeout then gives an empty result and drops c's wait.
    auto r = co_await runtime::with_timeout(hold(limiter, "c", nullptr, log),
                                            std::chrono::milliseconds(10));
    if (!r) log->push_back("c timed out");
    co_return r.value_or(-1);
  };
  std::vector<runtime::Task<int>> tasks;
  // a and b keep their permits until c's timeout is logged, so c can only time out.
  tasks.push_back(hold(limiter, "a", "c timed out", log));
  tasks.push_back(hold(limiter, "b", "c timed out", log));
  tasks.push_back(waiting());
  tasks.push_back(hold(limiter, "d", nullptr, log));
  tasks.push_back(hold(limiter, "e", nullptr, log));
  // c's abandoned wait must not take a permit, so d and e still enter after it, in queue order.
  EXPECT_EQ(runtime::block_on(runtime::join_all(std::move(tasks))),
            (std::vector<int>{0, 0, -1, 0, 0}));
  EXPECT_EQ(*log, (std::vector<std::string>{"in a", "in b", "c timed out", "in d", "in e"}));
}

TEST(Runtime, TimeoutDropsTheSlowTask) {
  bool finished = false;
  auto slow = [&]() -> runtime::Task<int> {
    co_await runtime::sleep_for(std::chrono::seconds(60));
    finished = true;
    co_return 1;
  };
  const auto start = std::chrono::steady_clock::now();
  // with_timeout gives an empty optional when time runs out and does not let slow resume.
  auto result =
      runtime::block_on(runtime::with_timeout(slow(), std::chrono::milliseconds(20)));
  EXPECT_FALSE(result.has_value());
  // The dropped task never ran past its sleep.
  EXPECT_FALSE(finished);
  // Far less than the slow task's minute, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvel_core

#include "cache.hpp"

namespace orvel_core {
namespace {

// A tag type that makes TestMemo a distinct instantiation of MemoMap.
struct TestTag {};
using TestMemo = cache::MemoMap<std::vector<int>, TestTag>;

TEST(MemoCache, StoresSuccessesOnlyWhenEnabled) {
  int computed = 0;
  // Returns a compute coroutine factory. With ok false the coroutine yields nullopt, which counts
  // as a failure, and every run increments computed.
  auto compute = [&](bool ok) {
    return [&, ok]() -> runtime::Task<std::optional<std::vector<int>>> {
      ++computed;
      if (!ok) co_return std::nullopt;
      co_return std::vector<int>{1, 2};
    };
  };
  // Runs use_memo to completion on a fresh io_context on this thread and returns the shared
  // result, which is null on failure.
  auto run = [&](cache::MemoKey key, bool use, bool ok) {
    // Block on the calling thread's own loop so the thread-local map is this thread's.
    asio::io_context io;
    std::shared_ptr<const std::vector<int>> out;
    // use_memo takes the key, whether to use the cache, and the compute coroutine; the completion
    // handler ignores any exception.
    asio::co_spawn(io, cache::use_memo<TestMemo>(std::move(key), use, compute(ok)),
                   [&](std::exception_ptr, std::shared_ptr<const std::vector<int>> v) { out = v; });
    io.run();
    return out;
  };
  // With the cache off, the value is computed and returned but not stored.
  EXPECT_EQ(run({"k", "a"}, false, true)->size(), 2u);
  EXPECT_EQ(TestMemo::thread_size(), 0u);
  EXPECT_EQ(run({"k", "a"}, true, false), nullptr);  // a failure is not stored
  EXPECT_EQ(TestMemo::thread_size(), 0u);
  // Two cached runs with the same key: the second returns the first run's object without
  // computing.
  auto first = run({"k", "a"}, true, true);
  auto second = run({"k", "a"}, true, true);
  EXPECT_EQ(first.get(), second.get());
  // The count is 3: the uncached run, the failed run and the first stored success.
  EXPECT_EQ(computed, 3);
  run({"a", "k"}, true, true);  // order matters
  EXPECT_EQ(computed, 4);
}

}  // namespace
}  // namespace orvel_core

namespace orvel_core {
namespace {

TEST(Runtime, TimeoutsInsideJoinsOfTasksWithoutValues) {
  // Sleeps ms first when ms is positive, then adds one to the shared counter.
  auto quick = [](int ms, std::shared_ptr<int> out) -> runtime::Task<void> {
    if (ms > 0) co_await runtime::sleep_for(std::chrono::milliseconds(ms));
    ++*out;
  };
  auto within = [](runtime::Task<void> t) -> runtime::Task<void> {
    // The awaited result tests false on time-out, and the time-out is turned into a fault.
    if (!co_await runtime::with_timeout(std::move(t), std::chrono::seconds(60))) {
      throw RequestFault("timed out");
    }
  };
  auto count = std::make_shared<int>(0);
  std::vector<runtime::Task<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(within(quick(i, count)));
  // All five tasks finish well within 60 s, so try_join_all returns normally and every task is
  // counted.
  runtime::block_on(runtime::try_join_all(std::move(tasks)));
  EXPECT_EQ(*count, 5);
}

}  // namespace
}  // namespace orvel_core
