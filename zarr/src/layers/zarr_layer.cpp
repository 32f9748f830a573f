#include "layers/zarr_layer.hpp"

#include "reader/array.hpp"
#include "zarr_numeric_data.hpp"

namespace orvel_zarr::layers::zarr_layer {

namespace {

// Ends a load that failed as a join ends on an error, so that the join stops as it would for a
// fault; the failure itself stays in the load's result.
struct LoadFailed {};

Task<void> stop_on_failure(Task<void> load, std::function<LoadErrors()> errors, std::size_t index) {
  co_await std::move(load);
  if (errors()[index] != nullptr) throw LoadFailed{};
}

template <typename T>
Task<reader::Result<std::vector<int32_t>>> read_codes_as(const reader::Array& array) {
  // Narrowed chunk by chunk: 64-bit codes are never held whole.
  reader::Region region = array.whole();
  co_return co_await array.read_low_32_bits<T>(std::move(region));
}

}  // namespace

orvel_core::cache::MemoKey memo_key(std::string_view kind, const std::string& store_name,
                                    std::initializer_list<std::string_view> parts) {
  orvel_core::cache::MemoKey key;
  key.reserve(2 + parts.size());
  key.emplace_back(kind);
  key.push_back(store_name);
  for (const auto part : parts) key.emplace_back(part);
  return key;
}

Task<bool> join_under_timeout(std::vector<Task<void>> loads, std::function<LoadErrors()> errors,
                              std::chrono::milliseconds limit) {
  std::vector<Task<void>> guarded;
  guarded.reserve(loads.size());
  for (std::size_t i = 0; i < loads.size(); ++i) {
    guarded.push_back(stop_on_failure(std::move(loads[i]), errors, i));
  }
  // Every load has the same time-out, all started together: the first to fire ends the join,
  // so one timer around the join behaves the same.
  auto joined = orvel_core::runtime::join_all(std::move(guarded));
  try {
    co_return co_await orvel_core::runtime::with_timeout(std::move(joined), limit);
  } catch (const LoadFailed&) {
    co_return true;  // the caller reads the failure from the loads' results
  }
}

std::optional<PrepareResult> first_failure(std::string_view layer_type, const LoadErrors& errors) {
  for (const reader::Error* error : errors) {
    if (!error) continue;
    if (zarr_numeric_data::is_timed_out_store_error(*error)) return PrepareResult::Incomplete;
    zarr_numeric_data::store_error_fault(layer_type, *error);
  }
  return std::nullopt;
}

Task<reader::Result<std::vector<int32_t>>> read_codes(Store store, std::string path) {
  auto opened = co_await reader::Array::open(std::move(store), std::move(path));
  if (!opened) zarr_numeric_data::open_failed(opened.error());
  const reader::Array& array = opened.value();
  // Codes of any integer width are widened (AnnData writes int8 and int16 codes).
  const auto name = array.data_type().v3_name().value_or("");
  if (name == "int8") co_return co_await read_codes_as<int8_t>(array);
  if (name == "int16") co_return co_await read_codes_as<int16_t>(array);
  if (name == "int32") co_return co_await read_codes_as<int32_t>(array);
  if (name == "uint8") co_return co_await read_codes_as<uint8_t>(array);
  if (name == "uint16") co_return co_await read_codes_as<uint16_t>(array);
  if (name == "uint32") co_return co_await read_codes_as<uint32_t>(array);
  if (name == "uint64") co_return co_await read_codes_as<uint64_t>(array);
  co_return co_await read_codes_as<int64_t>(array);  // other types fail as a read error
}

Task<reader::Result<std::vector<float>>> read_f64_as_f32(Store store, std::string path) {
  auto opened = co_await reader::Array::open(std::move(store), std::move(path));
  if (!opened) zarr_numeric_data::open_failed(opened.error());
  auto values = co_await opened.value().read_all<double>();
  if (!values) co_return std::move(values).error();
  std::vector<float> narrowed(values->begin(), values->end());
  co_return narrowed;
}

}  // namespace orvel_zarr::layers::zarr_layer
