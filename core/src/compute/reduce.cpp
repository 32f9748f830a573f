/*
 * Computes filtered extents and histograms of a numeric column, giving a background for elements
 * that pass the filtering criteria and a foreground for those that also pass the selection. Each
 * front end works on the CPU when no GPU context is given, visiting the column at its own element
 * type, or else hands the column to compute_reduce_fg_bg, which runs reduce_on_gpu. Both paths go
 * through run_sized, which moves work of 2^16 or more element-predicate reads onto the blocking
 * pool. The GPU path cuts the column into texture-sized segments and dispatch-sized chunks. It
 * collects per-group partials, or accumulates histogram counts in one buffer, and the front ends
 * fold these into results. Two atomic overrides, set by the test hooks, shrink the chunk and
 * segment sizes.
 */
#include "compute/reduce.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "data_texture.hpp"
#include "fault.hpp"
#include "gpu/binding.hpp"
#include "shader_modules.hpp"

// Returns the shader source that build_pipeline specialises, looked up by file name.
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::compute::reduce {
namespace {

// Work (elements times predicate lists) above which a reduction leaves the request's worker for
// the blocking pool: a column of this size takes well under a millisecond either way.
constexpr uint64_t kBlockingThreshold = uint64_t{1} << 16;

// Zero means no override; a positive value caps the elements per dispatch chunk here and, on the
// next line, the elements per data texture. Both are atomic so that the setters and reductions on
// other threads can touch them without a data race.
std::atomic<uint64_t> chunk_capacity_override{0};
std::atomic<uint64_t> texture_capacity_override{0};

constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs each criterion's own length check against the column length n; the GPU path and each CPU
// front end call it for both lists before doing any work.
void check_criteria_lengths(const Criteria& criteria, uint64_t n) {
  for (const EmphasisCriteria& c : criteria) c.validate_len(n);
}

// Runs f inline for small work and on runtime::run_blocking at or above kBlockingThreshold; e.g.
// 40,000 elements with one filter give 80,000 ≥ 65,536 and move to the pool, while 30,000 elements
// with no predicates stay inline.
template <typename F>
runtime::Task<std::invoke_result_t<F&>> run_sized(uint64_t work, F f) {
  if (work >= kBlockingThreshold) {
    auto result = co_await runtime::run_blocking(std::move(f));
    co_return result;
  }
  co_return f();
}

// Counts one read of each element plus one per predicate; e.g. n = 1000 with two filtering
// criteria and one selection criterion gives 1000 × 4 = 4000.
uint64_t work_of(uint64_t n, const Criteria& filtering, const Criteria& selection) {
  return n * (1 + filtering.size() + selection.size());
}

// ----- CPU -----

template <typename T>
float to_f32(T v) {
  return static_cast<float>(v);
}

// Calls f with a typed span over the column's storage, so each reducer is instantiated once per
// element type; f must return the same type for every alternative, as std::visit requires.
template <typename F>
decltype(auto) visit_values(const NumericData& column, F&& f) {
  return std::visit(
      [&](const auto& shared) {
        using T = typename std::decay_t<decltype(*shared)>::value_type;
        return f(std::span<const T>(shared->data(), shared->size()));
      },
      column.storage());
}

// With no selection the foreground is a copy of the background, which saves a second pass over the
// column.
ExtentResult cpu_extent(const NumericData& column, const Criteria& filtering,
                        const Criteria& selection) {
  return visit_values(column, [&](auto values) {
    ExtentResult r;
    r.background = cpu_reduce_extent(values, FilteredIn{&filtering});
    r.foreground = selection.empty()
                       ? r.background
                       : cpu_reduce_extent(values, FilteredAndSelectedIn{&filtering, &selection});
    return r;
  });
}

// Bins the elements that pass filtering into the background and those that pass filtering and
// selection into the foreground; an empty selection reuses the background counts.
HistogramResult cpu_histogram(const NumericData& column, const Criteria& filtering,
                              const Criteria& selection, HistogramRange h) {
  return visit_values(column, [&](auto values) {
    HistogramResult r;
    r.background =
        cpu_reduce_histogram(values, h.num_bins, FilteredIn{&filtering}, h.data_min, h.data_max);
    r.foreground = selection.empty()
                       ? r.background
                       : cpu_reduce_histogram(values, h.num_bins,
                                              FilteredAndSelectedIn{&filtering, &selection},
                                              h.data_min, h.data_max);
    return r;
  });
}

// ----- GPU -----

// 64-bit integers reach the shader as f32 rounded from their full value (a data texture would
// keep only the low 32 bits); every other column is uploaded at its own width.
NumericData with_full_values(const NumericData& column) {
  // Converting before upload keeps the magnitude; e.g. 2^32 + 5 arrives as 4294967296.0 rather
  // than as 5.
  if (column.dtype() == numeric_data::DType::Uint64 ||
      column.dtype() == numeric_data::DType::Int64) {
    return NumericData(column.as_f32());
  }
  return column;
}

// Copies length elements starting at offset into a new column of the same element type;
// reduce_on_gpu keeps offset + length within the column through its segment bounds.
NumericData slice(const NumericData& column, uint64_t offset, uint64_t length) {
  return std::visit(
      [&](const auto& shared) {
        using T = typename std::decay_t<decltype(*shared)>::value_type;
        const auto first = shared->begin() + static_cast<std::ptrdiff_t>(offset);
        return NumericData(std::vector<T>(first, first + static_cast<std::ptrdiff_t>(length)));
      },
      column.storage());
}

// Cuts every criterion's per-element data to the same window, so that index i of the segment still
// lines up with the segment's element i. Categorical criteria carry codes and the others carry
// values.
Criteria slice_criteria(const Criteria& criteria, uint64_t offset, uint64_t length) {
  Criteria out = criteria;
  for (EmphasisCriteria& c : out) {
    std::visit(
        [&](auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, emphasis_mode::CategoricalCriteriaParams>) {
            p.codes = slice(p.codes, offset, length);
          } else {
            p.values = slice(p.values, offset, length);
          }
        },
        c.value);
  }
  return out;
}

// Blocks until the buffer maps, then copies its bytes into floats; a trailing partial float would
// be dropped, but the buffers this file reads are sized in multiples of 4 bytes.
std::vector<float> read_back_f32_sync(const gpu::GpuContext& gpu, const gpu::Buffer& buffer) {
  std::vector<uint8_t> bytes =
      gpu.read_buffer(buffer, 0, buffer.size(), "Failed to map buffer for reading");
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Packs six u32 words (24 bytes) in the order the shader reads them; the floats go in by bit
// pattern, and the histogram fields are zero in scalar modes. base_offset is the chunk's start
// within the current segment, not within the whole column.
std::vector<std::byte> encode_uniforms(ReduceMode mode, uint32_t num_elements, HistogramRange h,
                                       uint32_t base_offset) {
  const bool histogram = mode == ReduceMode::Histogram;
  const uint32_t fields[6] = {
      static_cast<uint32_t>(mode),
      num_elements,
      histogram ? h.num_bins : 0u,
      std::bit_cast<uint32_t>(histogram ? h.data_min : 0.0f),
      std::bit_cast<uint32_t>(histogram ? h.data_max : 0.0f),
      base_offset,
  };
  std::vector<std::byte> bytes(sizeof fields);
  std::memcpy(bytes.data(), fields, sizeof fields);  // the device is little-endian, as we are
  return bytes;
}

// Keeps the bind group layout with the pipeline so that each chunk's bind group is created against
// that same layout.
struct ReducePipeline {
  gpu::BindGroupLayout bind_group_layout;
  gpu::PipelineLayout pipeline_layout;
  gpu::ComputePipeline pipeline;
};

// Specialises reduce.wgsl for the input's texel type and for both criteria's predicate code, then
// lays out the bindings. These are 0 for the settings, 1 for the input, 2 for scalar output or 3
// for histogram output, and from 4 on the filtering textures followed by the selection textures.
// reduce_on_gpu binds them in the same order.
ReducePipeline build_pipeline(const gpu::GpuContext& gpu, ReduceMode mode,
                              const data_texture::DataTexture& input,
                              const emphasis_mode::PreparedEmphasisCriteria& filtering,
                              const emphasis_mode::PreparedEmphasisCriteria& selection) {
  const WGPUTextureSampleType input_sample_type = data_texture::sample_type(input.texel_kind);
  ShaderBuilder builder(embedded_shader("reduce.wgsl"));
  builder.inject_dtype("input", numeric_data::wgsl_scalar(input.texel_kind))
      .define("flat_texel_coord", numeric_data::flat_texel_coord_wgsl())
      .define("filtering_wgsl", filtering.wgsl)
      .define("selection_wgsl", selection.wgsl);
  const gpu::ShaderModule module =
      gpu.create_shader_module("reduce.wgsl", std::move(builder).build());

  const bool histogram = mode == ReduceMode::Histogram;
  std::vector<WGPUBindGroupLayoutEntry> entries;
  // Read-only storage rather than a uniform buffer, as for the layers' settings (see
  // MarkDraw::set_uniforms): the driver keeps a copy of the shader for each dispatch otherwise.
  WGPUBindGroupLayoutEntry uniforms = gpu::storage_buffer_layout(0, WGPUShaderStage_Compute, true);
  // Matches the 6 × 4 bytes from encode_uniforms; adding a word means changing both places.
  uniforms.buffer.minBindingSize = 24;
  entries.push_back(uniforms);
  entries.push_back(gpu::texture_layout(1, WGPUShaderStage_Compute, input_sample_type));
  // Each entry point uses only its own output, so the layout lists only that one.
  WGPUBindGroupLayoutEntry output =
      gpu::storage_buffer_layout(histogram ? 3 : 2, WGPUShaderStage_Compute, false);
  output.buffer.minBindingSize = 4;
  entries.push_back(output);
  // Criteria textures begin at 4, the same number that reduce_on_gpu passes to
  // prepare_emphasis_criteria, so the generated shader text and this layout agree.
  uint32_t binding = 4;
  for (const auto* prepared : {&filtering, &selection}) {
    for (const data_texture::PreparedColorTexture& t : prepared->textures) {
      entries.push_back(gpu::texture_layout(binding++, WGPUShaderStage_Compute, t.sample_type));
    }
  }
  ReducePipeline p;
  p.bind_group_layout = gpu.create_bind_group_layout({}, entries);
  p.pipeline_layout = gpu.create_pipeline_layout({}, {&p.bind_group_layout});
  p.pipeline = gpu.create_compute_pipeline({}, module, histogram ? "main_histogram" : "main_scalar",
                                           &p.pipeline_layout);
  return p;
}

// Returns raw partials rather than final results. For scalar modes each group contributes its
// background values followed by its foreground values. For histograms the counts come back as u32
// bit patterns held in floats, background bins first and then foreground bins.
FgBgLists reduce_on_gpu(ReduceMode mode, const gpu::GpuContext& gpu, const NumericData& column,
                        const Criteria& filtering, const Criteria& selection, HistogramRange h) {
  const bool histogram = mode == ReduceMode::Histogram;
  // The bin count is checked before the empty-column return, so a bad count faults even for an
  // empty column and the assign below never gets zero bins.
  if (histogram) check_bin_count(h.num_bins);
  check_criteria_lengths(filtering, column.len());
  check_criteria_lengths(selection, column.len());

  const NumericData input = with_full_values(column);
  const uint64_t n = input.len();
  FgBgLists out;
  if (n == 0) {
    // Nothing to dispatch: empty partial lists, or all-zero counts.
    if (histogram) {
      out.background.assign(h.num_bins, 0.0f);
      out.foreground.assign(h.num_bins, 0.0f);
    }
    return out;
  }

  const gpu::DeviceLimits& limits = gpu.limits();
  // Elements one workgroup covers: histogram invocations count a run of elements each.
  const uint64_t per_workgroup_elements =
      histogram ? uint64_t{WORKGROUP_SIZE} * HISTOGRAM_RUN : uint64_t{WORKGROUP_SIZE};
  // One dispatch may use at most max_compute_workgroups_per_dimension workgroups, so a chunk holds
  // that many workgroups' worth of elements; taking the max with 1 keeps a zero limit from making
  // chunks empty and the loop endless.
  uint64_t chunk_capacity =
      uint64_t{std::max<uint32_t>(limits.max_compute_workgroups_per_dimension, 1)} *
      per_workgroup_elements;
  if (const uint64_t cap = chunk_capacity_override.load(); cap > 0) {
    chunk_capacity = std::min(chunk_capacity, cap);
  }
  // A column larger than one data texture is reduced texture by texture; indices inside one
  // texture stay within u32.
  const uint64_t side = std::max<uint32_t>(limits.max_texture_dimension_2d, 1);
  // For example, side 8192 gives 67,108,864 texels, which is under the cap; side 65,536 would give
  // 2^32 and is cut to 2^31.
  uint64_t texture_capacity = std::min<uint64_t>(side * side, uint64_t{1} << 31);
  if (const uint64_t cap = texture_capacity_override.load(); cap > 0) {
    texture_capacity = std::min(texture_capacity, cap);
  }

  gpu::Buffer histogram_buffer;
  if (histogram) {
    // Holds 2 × num_bins u32 counters, background then foreground, shared by every chunk and
    // segment so that counts add up over the whole column; WebGPU zero-fills new buffers, so no
    // clearing pass is needed.
    histogram_buffer =
        gpu.create_buffer("reduce_histogram_output", uint64_t{h.num_bins} * 8,
                          WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
  }
  // Built lazily from the first segment, because the layout needs that segment's texture sample
  // types.
  std::optional<ReducePipeline> pipeline;
  // Scalar partials from every chunk of every segment, appended in dispatch order.
  std::vector<float> partials;

  for (uint64_t segment_offset = 0; segment_offset < n;) {
    const uint64_t segment_length = std::min(texture_capacity, n - segment_offset);
    // When the column fits in one texture, the original column and criteria are used as they are,
    // avoiding copies.
    const bool whole = segment_length == n;
    const NumericData segment = whole ? input : slice(input, segment_offset, segment_length);
    const Criteria segment_filtering =
        whole ? filtering : slice_criteria(filtering, segment_offset, segment_length);
    const Criteria segment_selection =
        whole ? selection : slice_criteria(selection, segment_offset, segment_length);

    // The texture and the prepared criteria are rebuilt for each segment, because each segment's
    // data differs.
    const data_texture::DataTexture texture =
        data_texture::create_data_texture(gpu, segment, "reduce_input");
    const emphasis_mode::PreparedEmphasisCriteria prepared_filtering =
        emphasis_mode::prepare_emphasis_criteria(gpu, segment_filtering, "is_filtered_in",
                                                 "filter_data", 4);
    const emphasis_mode::PreparedEmphasisCriteria prepared_selection =
        emphasis_mode::prepare_emphasis_criteria(
            gpu, segment_selection, "is_selected_in", "select_data",
            4 + static_cast<uint32_t>(prepared_filtering.textures.size()));
    // Every segment has the same texture kinds and predicate text, so one pipeline serves all.
    if (!pipeline) {
      pipeline = build_pipeline(gpu, mode, texture, prepared_filtering, prepared_selection);
    }

    for (uint64_t offset = 0; offset < segment_length;) {
      // For example, segment_length 10 with chunk_capacity 4 gives chunks of 4, 4 and 2.
      const uint64_t count = std::min(chunk_capacity, segment_length - offset);
      const uint32_t workgroups = static_cast<uint32_t>(
          (count + per_workgroup_elements - 1) / per_workgroup_elements);
      // Scalar modes give one partial result per group of WORKGROUP_SIZE elements. Minima,
      // maxima and counts fold a group per invocation (see the shader), so they dispatch
      // WORKGROUP_SIZE times fewer workgroups than they have groups.
      const uint32_t groups =
          static_cast<uint32_t>((count + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE);
      const bool group_per_invocation = mode == ReduceMode::Min || mode == ReduceMode::Max ||
                                        mode == ReduceMode::Extent || mode == ReduceMode::Count;
      // For example, with WORKGROUP_SIZE W, a count of W² + 1 forms W + 1 groups and needs 2
      // dispatched workgroups.
      const uint32_t dispatched =
          group_per_invocation ? (groups + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE : workgroups;
      const std::vector<std::byte> uniform_bytes = encode_uniforms(
          mode, static_cast<uint32_t>(count), h, static_cast<uint32_t>(offset));
      const gpu::Buffer uniforms = gpu.create_buffer_with_data(
          "reduce_uniforms", WGPUBufferUsage_Storage, std::span<const std::byte>(uniform_bytes));

      gpu::Buffer output;
      if (!histogram) {
        // The output holds one partial per group, not one per dispatched workgroup: four floats
        // for Extent and Mean and two otherwise. The unpacking after the loop uses the same 4-or-2
        // split.
        const uint64_t per_workgroup =
            (mode == ReduceMode::Extent || mode == ReduceMode::Mean) ? 16 : 8;
        output = gpu.create_buffer("reduce_output", uint64_t{groups} * per_workgroup,
                                   WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
      }

      std::vector<WGPUBindGroupEntry> entries;
      entries.push_back(gpu::buffer_entry(0, uniforms));
      entries.push_back(gpu::texture_entry(1, texture.view));
      entries.push_back(histogram ? gpu::buffer_entry(3, histogram_buffer)
                                  : gpu::buffer_entry(2, output));
      uint32_t binding = 4;
      for (const auto* prepared : {&prepared_filtering, &prepared_selection}) {
        for (const data_texture::PreparedColorTexture& t : prepared->textures) {
          entries.push_back(gpu::texture_entry(binding++, t.view));
        }
      }
      const gpu::BindGroup bind_group =
          gpu.create_bind_group({}, pipeline->bind_group_layout, entries);

      gpu::CommandEncoder encoder = gpu.create_command_encoder({});
      gpu::ComputePass pass = encoder.begin_compute_pass({});
      pass.set_pipeline(pipeline->pipeline);
      pass.set_bind_group(0, bind_group);
      // Histograms dispatch one workgroup per WORKGROUP_SIZE × HISTOGRAM_RUN elements; scalar
      // modes dispatch the count chosen above.
      pass.dispatch_workgroups(histogram ? workgroups : dispatched);
      pass.end();
      if (histogram) {
        // Counts accumulate in one buffer across chunks; read back once at the end.
        gpu.submit(std::move(encoder));
      } else {
        // Each scalar chunk is read back before the next chunk is built, which keeps the partials
        // in chunk order.
        const gpu::Buffer download =
            gpu.create_buffer("reduce_download", output.size(),
                              WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
        encoder.copy_buffer_to_buffer(output, 0, download, 0, output.size());
        gpu.submit(std::move(encoder));
        const std::vector<float> values = read_back_f32_sync(gpu, download);
        partials.insert(partials.end(), values.begin(), values.end());
      }
      offset += count;
    }
    segment_offset += segment_length;
  }

  if (histogram) {
    const gpu::Buffer download =
        gpu.create_buffer("reduce_download", histogram_buffer.size(),
                          WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    gpu::CommandEncoder encoder = gpu.create_command_encoder({});
    encoder.copy_buffer_to_buffer(histogram_buffer, 0, download, 0, histogram_buffer.size());
    gpu.submit(std::move(encoder));
    std::vector<float> values = read_back_f32_sync(gpu, download);
    // The first num_bins words are background counts and the rest are foreground counts; as_counts
    // recovers the u32 values from their bit patterns.
    out.background.assign(values.begin(), values.begin() + h.num_bins);
    out.foreground.assign(values.begin() + h.num_bins, values.end());
    return out;
  }
  // For example, Extent partials arrive per group as [bmin, bmax, fmin, fmax], giving two
  // background and two foreground values each; an incomplete trailing group is skipped.
  const std::size_t group = (mode == ReduceMode::Extent || mode == ReduceMode::Mean) ? 4 : 2;
  const std::size_t half = group / 2;
  for (std::size_t i = 0; i + group <= partials.size(); i += group) {
    out.background.insert(out.background.end(), partials.begin() + i,
                          partials.begin() + i + half);
    out.foreground.insert(out.foreground.end(), partials.begin() + i + half,
                          partials.begin() + i + group);
  }
  return out;
}

// Minimum of the workgroup minima (even positions) and maximum of the maxima (odd positions);
// NaN operands are ignored.
Extent fold_extent(const std::vector<float>& partials) {
  // Starts at (+inf, −inf), the same empty result that cpu_reduce_extent returns, so a column with
  // no included element folds to that pair on both paths.
  Extent e{kInf, -kInf};
  for (std::size_t i = 0; i + 1 < partials.size(); i += 2) {
    e.first = std::fmin(e.first, partials[i]);
    e.second = std::fmax(e.second, partials[i + 1]);
  }
  return e;
}

// Reinterprets the bits rather than converting the numbers, so counts above 2^24 stay exact.
std::vector<uint32_t> as_counts(const std::vector<float>& bits) {
  std::vector<uint32_t> counts(bits.size());
  std::memcpy(counts.data(), bits.data(), bits.size() * sizeof(uint32_t));
  return counts;
}

// A null list becomes an empty column, which the reducers treat as having no elements.
NumericData wrap(std::shared_ptr<const std::vector<float>> values) {
  if (!values) values = std::make_shared<const std::vector<float>>();
  return NumericData(std::move(values));
}

}  // namespace

// ----- CPU reducers -----

bool FilteredIn::operator()(uint64_t index) const {
  return emphasis_mode::cpu_is_included(*filtering, index);
}

bool FilteredAndSelectedIn::operator()(uint64_t index) const {
  return emphasis_mode::cpu_is_included(*filtering, index) &&
         emphasis_mode::cpu_is_included(*selection, index);
}

// Places each value at (v − data_min) / range × num_bins, truncated and clamped to 0..num_bins−1.
// For example, with min 0, max 10 and 5 bins: 3.9 gives 1.95, which is bin 1; 10 gives 5, which is
// clamped to bin 4; −2 goes to bin 0.
template <typename T, typename Included>
std::vector<uint32_t> cpu_reduce_histogram(std::span<const T> values, uint32_t num_bins,
                                           const Included& included, float data_min,
                                           float data_max) {
  check_bin_count(num_bins);
  std::vector<uint32_t> counts(num_bins, 0);
  const float range = data_max - data_min;
  if (!(range > 0.0f)) {
    // An empty, reversed or NaN range: every included element counts in bin 0.
    uint32_t n = 0;  // wraps like every count
    if (included.includes_all()) {
      n = static_cast<uint32_t>(values.size());
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) n += included(i) ? 1 : 0;
    }
    counts[0] = n;
    return counts;
  }
  const float lo = data_min;
  const float nb = static_cast<float>(num_bins);
  const float top = static_cast<float>(num_bins - 1);
  uint32_t* const bins = counts.data();
  auto count = [=](T value) {
    float x = (to_f32(value) - lo) / range * nb;
    // One comparison sends both negatives and NaN to bin 0.
    if (!(x >= 0.0f)) x = 0.0f;
    if (x > top) x = top;
    ++bins[static_cast<uint32_t>(x)];
  };
  // includes_all lets the unfiltered case skip the predicate call for each index.
  if (included.includes_all()) {
    for (const T v : values) count(v);
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (included(i)) count(values[i]);
    }
  }
  return counts;
}

// Seeds lo and hi from the first included value and compares in T, converting to float only at the
// end, so 64-bit integers compare exactly. With no included element it returns (+inf, −inf).
template <typename T, typename Included>
Extent cpu_reduce_extent(std::span<const T> values, const Included& included) {
  const bool all = included.includes_all();
  std::size_t i = 0;
  while (i < values.size() && !(all || included(i))) ++i;
  if (i == values.size()) return {kInf, -kInf};
  T lo = values[i];
  T hi = values[i];
  for (++i; i < values.size(); ++i) {
    if (!all && !included(i)) continue;
    const T v = values[i];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return {to_f32(lo), to_f32(hi)};
}

// Explicit instantiations for every column element type with both predicates, so the template
// definitions can stay in this file; a new element type needs a line here.
#define ORVEL_REDUCE_INSTANTIATE(T, P)                                                         \
  template std::vector<uint32_t> cpu_reduce_histogram<T, P>(std::span<const T>, uint32_t,      \
                                                            const P&, float, float);           \
  template Extent cpu_reduce_extent<T, P>(std::span<const T>, const P&);
#define ORVEL_REDUCE_INSTANTIATE_BOTH(T)          \
  ORVEL_REDUCE_INSTANTIATE(T, FilteredIn)         \
  ORVEL_REDUCE_INSTANTIATE(T, FilteredAndSelectedIn)
ORVEL_REDUCE_INSTANTIATE_BOTH(uint8_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(uint16_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(uint32_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(uint64_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(int8_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(int16_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(int32_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(int64_t)
ORVEL_REDUCE_INSTANTIATE_BOTH(float)
ORVEL_REDUCE_INSTANTIATE_BOTH(double)
#undef ORVEL_REDUCE_INSTANTIATE_BOTH
#undef ORVEL_REDUCE_INSTANTIATE

// ----- GPU driver -----

runtime::Task<FgBgLists> compute_reduce_fg_bg(ReduceMode mode, const gpu::GpuContext& gpu,
                                              NumericData column, Criteria filtering,
                                              Criteria selection, HistogramRange histogram) {
  // Measured before the column and criteria are moved into the lambda.
  const uint64_t work = work_of(column.len(), filtering, selection);
  // `gpu` is borrowed from the caller, whose frame stays suspended until this returns.
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto reduce = [mode, &gpu, column = std::move(column), filtering = std::move(filtering),
                 selection = std::move(selection), histogram] {
    return reduce_on_gpu(mode, gpu, column, filtering, selection, histogram);
  };
  FgBgLists lists = co_await run_sized(work, std::move(reduce));
  co_return lists;
}

// The read runs synchronously inside the task, so the mapping wait happens on the thread that
// resumes it.
runtime::Task<std::vector<float>> read_back_f32(const gpu::GpuContext& gpu,
                                                const gpu::Buffer& buffer) {
  co_return read_back_f32_sync(gpu, buffer);
}

// Zero restores the device limits; small values force several chunks or segments even for small
// columns.
void set_chunk_capacity_for_tests(uint64_t elements) { chunk_capacity_override = elements; }
void set_texture_capacity_for_tests(uint64_t elements) { texture_capacity_override = elements; }

// ----- Front ends -----

void check_bin_count(uint32_t num_bins) {
  // Both the CPU reducer and the GPU path call this before sizing anything by num_bins.
  if (num_bins == 0) fault("Histogram bin count must be at least 1, got 0");
  if (num_bins > kMaxBinCount) {
    fault("Histogram bin count must be at most " + std::to_string(kMaxBinCount) + ", got " +
          std::to_string(num_bins));
  }
}

runtime::Task<ExtentResult> reduce_extent(NumericData column, Criteria filtering,
                                          Criteria selection, const gpu::GpuContext* gpu) {
  // With a GPU the criteria lengths are checked inside reduce_on_gpu; without one they are checked
  // below, before any work is scheduled.
  if (gpu != nullptr) {
    const FgBgLists lists =
        co_await compute_reduce_fg_bg(ReduceMode::Extent, *gpu, std::move(column),
                                      std::move(filtering), std::move(selection));
    // Per-group partials are folded here into one background extent and one foreground extent.
    co_return ExtentResult{fold_extent(lists.background), fold_extent(lists.foreground)};
  }
  check_criteria_lengths(filtering, column.len());
  check_criteria_lengths(selection, column.len());
  const uint64_t work = work_of(column.len(), filtering, selection);
  auto reduce = [column = std::move(column), filtering = std::move(filtering),
                 selection = std::move(selection)] {
    return cpu_extent(column, filtering, selection);
  };
  ExtentResult result = co_await run_sized(work, std::move(reduce));
  co_return result;
}

runtime::Task<ExtentResult> reduce_extent(std::shared_ptr<const std::vector<float>> values,
                                          Criteria filtering, Criteria selection,
                                          const gpu::GpuContext* gpu) {
  // This overload wraps the float list as a column, treating null as empty, and delegates to the
  // column overload.
  co_return co_await reduce_extent(wrap(std::move(values)), std::move(filtering),
                                   std::move(selection), gpu);
}

runtime::Task<HistogramResult> reduce_histogram_with_known_extent(
    NumericData column, Criteria filtering, Criteria selection, const gpu::GpuContext* gpu,
    uint32_t num_bins, float data_min, float data_max) {
  // Checked on both paths before any GPU task or CPU work is scheduled.
  check_bin_count(num_bins);
  const HistogramRange range{num_bins, data_min, data_max};
  if (gpu != nullptr) {
    const FgBgLists lists =
        co_await compute_reduce_fg_bg(ReduceMode::Histogram, *gpu, std::move(column),
                                      std::move(filtering), std::move(selection), range);
    // GPU counts arrive as bit patterns held in floats and are reinterpreted, not converted.
    co_return HistogramResult{as_counts(lists.background), as_counts(lists.foreground)};
  }
  check_criteria_lengths(filtering, column.len());
  check_criteria_lengths(selection, column.len());
  const uint64_t work = work_of(column.len(), filtering, selection);
  auto reduce = [column = std::move(column), filtering = std::move(filtering),
                 selection = std::move(selection), range] {
    return cpu_histogram(column, filtering, selection, range);
  };
  HistogramResult result = co_await run_sized(work, std::move(reduce));
  co_return result;
}

runtime::Task<HistogramResult> reduce_histogram_with_known_extent(
    std::shared_ptr<const std::vector<float>> values, Criteria filtering, Criteria selection,
    const gpu::GpuContext* gpu, uint32_t num_bins, float data_min, float data_max) {
  co_return co_await reduce_histogram_with_known_extent(wrap(std::move(values)),
                                                        std::move(filtering),
                                                        std::move(selection), gpu, num_bins,
                                                        data_min, data_max);
}

}  // namespace orvel_core::compute::reduce
