// The frame of the Zarr-backed layers: the outcome of failed loads, memo keys and the wrapped
// core layer.
#include "layers/zarr_layer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fault.hpp"
#include "runtime.hpp"

namespace orvel_zarr::layers::zarr_layer {
namespace {

using orvel_core::render_traits::LayerPickingResult;
using orvel_core::runtime::block_on;

// Runs f and returns the message of the RequestFault it throws, or "no fault" if f returns
// normally; any other exception type passes out of the helper and fails the test.
std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvel_core::RequestFault& e) {
    return e.what();
  }
  return "no fault";
}

TEST(ZarrLayerFrame, TheFirstFailedLoadDecides) {
  const auto timed_out = reader::Error::storage(
      orvel_core::zarr::StoreError{orvel_core::zarr::StoreError::Kind::TimedOut, "not ready"}, "x");
  const auto broken = reader::Error::make(reader::Error::Kind::Codec, "bad chunk");
  // Null entries stand for loads that did not fail, so a list of only nulls yields no outcome at
  // all.
  EXPECT_EQ(first_failure("L", {nullptr, nullptr}), std::nullopt);
  // The timed-out store error is met first, so the outcome is Incomplete even though a codec error
  // follows it.
  EXPECT_EQ(first_failure("L", {nullptr, &timed_out, &broken}), PrepareResult::Incomplete);
  // With the codec error first, first_failure is expected to throw a RequestFault instead of
  // returning.
  const std::string message = fault_of([&] { first_failure("L", {&broken, &timed_out}); });
  // rfind with start position 0 only matches at the front, so this checks that the message begins
  // with the prefix.
  EXPECT_EQ(message.rfind("Zarr reader error during L prepare: ", 0), 0u) << message;
  EXPECT_NE(message.find("bad chunk"), std::string::npos) << message;
}

// The key is built from the kind, the store, and then each path in order, each as its own part.
TEST(ZarrLayerFrame, MemoKeysNameKindStoreAndPaths) {
  EXPECT_EQ(memo_key("kind", "store", {"a/x", "b"}),
            (orvel_core::cache::MemoKey{"kind", "store", "a/x", "b"}));
  EXPECT_NE(memo_key("kind", "store", {"x"}), memo_key("kind", "store", {"y"}));
}

// A core layer that reports a fixed preparation and answers every pick.
class FakeCore final : public orvel_core::render_traits::PreparedAndDraw {
 public:
  explicit FakeCore(PrepareResult result) : result_(result) {}
  // Ignores the GPU context and reports the result chosen at construction.
  Task<PrepareResult> prepare(const orvel_core::gpu::GpuContext*) override { co_return result_; }
  Task<void> draw_svg(orvel_core::two::SvgContext&) override { co_return; }
  Task<void> draw_gpu(const orvel_core::gpu::GpuContext&, orvel_core::gpu::RenderPass&) override {
    co_return;
  }
  // Answers any coordinate and position, so when a wrapper pick comes back empty, the wrapper
  // refused it, not the core.
  std::optional<LayerPickingResult> pick(const std::optional<DataCoord>&, float, float) override {
    return LayerPickingResult{"core", {}};
  }

 private:
  PrepareResult result_;
};

struct NoParams {};

class Wrapper final : public WrappedCoreLayer<NoParams, DataCoord::Kind::ThreeD> {
 public:
  // The base gets empty view parameters, a null pointer and an empty name.
  Wrapper(PrepareResult core_result)
      : WrappedCoreLayer(ViewParams{}, NoParams{}, nullptr, ""), core_result_(core_result) {}
  Task<PrepareResult> prepare(const orvel_core::gpu::GpuContext* gpu) override {
    auto core = std::make_unique<FakeCore>(core_result_);
    // A fresh core is built on every prepare, and the wrapper's result is whatever adopt_core
    // returns for it.
    co_return co_await adopt_core(std::move(core), gpu);
  }

 private:
  PrepareResult core_result_;
};

TEST(ZarrLayerFrame, TheWrapperIsAsCompleteAsItsCoreAndPicksItsKindOnly) {
  for (const auto result : {PrepareResult::Complete, PrepareResult::Incomplete}) {
    Wrapper layer(result);
    // Before prepare there is no adopted core, so even a 3D pick answers nothing.
    EXPECT_FALSE(layer.pick(DataCoord::three_d(0, 0, 0), 0, 0));  // no core layer yet
    EXPECT_EQ(block_on(layer.prepare(nullptr)), result);
    EXPECT_TRUE(layer.pick(DataCoord::three_d(0, 0, 0), 0, 0));
    // The core would answer a 2D coordinate, but the wrapper is fixed to ThreeD and turns it away.
    EXPECT_FALSE(layer.pick(DataCoord::two_d(0, 0), 0, 0));
    EXPECT_FALSE(layer.pick(std::nullopt, 0, 0));
  }
}

}  // namespace
}  // namespace orvel_zarr::layers::zarr_layer
