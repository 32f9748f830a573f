/*
 * Checks bitmap layer parameters, draws the image as an SVG image or on the GPU, and answers
 * picks. A dimension order and a three-entry shape give each axis's size and row-major stride
 * (ImageLayout), which every path uses to index the flat data. The constructor checks that shape,
 * data length, channel count and colors agree before anything else runs. The SVG path composites
 * the channels into RGBA8 on the CPU and embeds them as a base64 PNG data URI. The GPU path
 * uploads the data as a texture and passes the same settings in a storage block.
 */
#include "layers/bitmap_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base64.hpp"
#include "color_mode.hpp"
#include "data_texture.hpp"
#include "fault.hpp"
#include "gpu/binding.hpp"
#include "gpu/context.hpp"
#include "gpu/encoding.hpp"
#include "layers/mark_layer.hpp"
#include "picking_geometry.hpp"
#include "png.hpp"
#include "positioning.hpp"
#include "shader_modules.hpp"
#include "two.hpp"

// Returns the text of a shader bundled with the program, looked up by file name.
std::string_view embedded_shader(std::string_view file_name);

namespace orvel_core::layers::bitmap_layer {

namespace {

// Images with more pixels than this are composited and encoded on the blocking pool.
constexpr uint64_t kBlockingPixels = 1u << 20;

// A shape of {3, 512, 256} gives "[3, 512, 256]".
std::string shape_text(const std::vector<uint32_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Decimal text of a 128-bit value, which std::to_string cannot format. Digits come out lowest
// first and are prepended, so 120 builds "0", "20", then "120".
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// The storage buffer of bitmap_layer.wgsl: 208 bytes of settings, then 32 bytes a channel.
mark_layer::UniformBlock storage_block(const BitmapLayerParams& p, const ImageLayout& layout,
                                       const render_traits::ViewParams& view,
                                       const mark_layer::PlotArea& area) {
  const std::size_t channels = p.channel_settings.size();
  // Reserves room for at least one channel slot; three channels give 208 + 96 = 304 bytes.
  mark_layer::UniformBlock u(208 + 32 * std::max<std::size_t>(channels, 1));
  const auto offset = p.pixel_offset.value_or(std::pair<uint32_t, uint32_t>{0, 0});
  // Offsets: plot area size at 0, data-to-normalized matrix at 16, unit and aspect modes at 80 to
  // 92, image size at 96, pixel offset at 104, model matrix at 112, opacity at 176, strides at 180
  // to 188 and channel count at 192.
  u.vec2(0, area.width, area.height)
      .mat4(16, mark_layer::data_to_norm(view, area, p.model_matrix))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .u32(88, static_cast<uint32_t>(view.aspect_ratio_mode))
      .u32(92, static_cast<uint32_t>(view.aspect_ratio_alignment_mode))
      .vec2(96, static_cast<float>(layout.width), static_cast<float>(layout.height))
      .vec2(104, static_cast<float>(offset.first), static_cast<float>(offset.second))
      .mat4(112, model_matrix::f32_or_identity(p.model_matrix))
      .f32(176, p.opacity)
      // The data texture holds fewer than 2^32 elements, so every stride fits.
      .u32(180, static_cast<uint32_t>(layout.x_stride))
      .u32(184, static_cast<uint32_t>(layout.y_stride))
      .u32(188, static_cast<uint32_t>(layout.c_stride))
      .u32(192, static_cast<uint32_t>(channels));
  for (std::size_t c = 0; c < channels; ++c) {
    const auto& s = p.channel_settings[c];
    // Channel c's slot holds its window (min, max) at the start and its color, with a zero fourth
    // component, 16 bytes in; channel 1 uses offsets 240 and 256.
    u.vec2(208 + 32 * c, s.window[0], s.window[1]);
    u.vec4(208 + 32 * c + 16, {s.color[0], s.color[1], s.color[2], 0.0f});
  }
  return u;
}

}  // namespace

// The order's name, read by the functions below as one letter per axis.
std::string_view as_str(DimensionOrder order) {
  return reader::choice_name(order);
}

// Position of the 'C' letter among the axis letters, so an order spelled YXC would give 2.
std::size_t channel_dim_index(DimensionOrder order) {
  const auto letters = as_str(order);
  const auto pos = letters.find('C');
  if (pos == std::string_view::npos) fault("Dimension order must include a channel dimension");
  return pos;
}

// Maps each letter to its axis index and size. If a letter repeats, its last axis wins, because
// later assignments overwrite earlier ones.
std::map<char, std::pair<std::size_t, uint64_t>> parse_dimensions(
    DimensionOrder order, const std::vector<uint32_t>& shape) {
  const auto letters = as_str(order);
  if (shape.size() != letters.size()) {
    fault("dimension_order " + std::string(letters) + " length (" +
          std::to_string(letters.size()) + ") must match shape length (" +
          std::to_string(shape.size()) + ")");
  }
  std::map<char, std::pair<std::size_t, uint64_t>> out;
  for (std::size_t i = 0; i < letters.size(); ++i) out[letters[i]] = {i, shape[i]};
  return out;
}

// Row-major strides, with the last axis at stride 1: shape [3, 512, 256] gives [131072, 256, 1].
// An empty shape gives no strides.
std::vector<uint64_t> compute_strides(const std::vector<uint32_t>& shape) {
  std::vector<uint64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
  return strides;
}

// Recomputed from the parameters on every draw and pick rather than stored.
ImageLayout image_layout(const BitmapLayerParams& params) {
  return image_layout(params.dimension_order, params.shape);
}

// Needs X, Y and C letters; std::map::at throws std::out_of_range if one is missing.
ImageLayout image_layout(DimensionOrder order, const std::vector<uint32_t>& shape) {
  const auto dims = parse_dimensions(order, shape);
  const auto strides = compute_strides(shape);
  ImageLayout layout;
  layout.width = dims.at('X').second;
  layout.height = dims.at('Y').second;
  layout.channels = dims.at('C').second;
  layout.x_stride = strides[dims.at('X').first];
  layout.y_stride = strides[dims.at('Y').first];
  layout.c_stride = strides[dims.at('C').first];
  return layout;
}

// For each pixel, adds every channel's color scaled by its windowed value, clamping per channel
// and again per sum. With window [0, 100], value 50 and color (1, 0, 0), the channel adds 0.5 red.
// Two red channels at 0.8 sum to 1.6 and are written as full red. Alpha is always 255.
std::vector<uint8_t> composite_rgba8(const BitmapLayerParams& params, const ImageLayout& layout) {
  const auto values = params.data.as_f32();
  const uint64_t n = values->size();
  // width × height × 4 bytes, with row y starting at byte y × width × 4.
  std::vector<uint8_t> out(layout.width * layout.height * 4);
  const std::size_t channels = params.channel_settings.size();
  for (uint64_t y = 0; y < layout.height; ++y) {
    for (uint64_t x = 0; x < layout.width; ++x) {
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (std::size_t c = 0; c < channels; ++c) {
        const uint64_t index = x * layout.x_stride + y * layout.y_stride + c * layout.c_stride;
        if (index >= n) continue;  // cannot happen after the shape checks
        const auto& setting = params.channel_settings[c];
        const float lo = setting.window[0], hi = setting.window[1];
        float w = ((*values)[index] - lo) / (hi - lo);
        // NaN (a value at an empty window's minimum) passes through and zeroes the pixel.
        if (w < 0.0f) w = 0.0f;
        if (w > 1.0f) w = 1.0f;
        for (int k = 0; k < 3; ++k) sum[k] += setting.color[k] * w;
      }
      uint8_t* px = out.data() + (y * layout.width + x) * 4;
      for (int k = 0; k < 3; ++k) {
        float s = sum[k];
        if (s < 0.0f) s = 0.0f;
        if (s > 1.0f) s = 1.0f;
        px[k] = color_mode::channel_to_byte(s);
      }
      px[3] = 255;
    }
  }
  return out;
}

// Checks run in a fixed order, each faulting with its own message: dimension count, data length
// against the shape product, at least one channel, then channel count against the C axis size.
// Shape [2, 4, 4] needs exactly 32 data values.
void check_shape_and_channels(DimensionOrder order, const std::vector<uint32_t>& shape,
                              uint64_t data_len, std::size_t channels) {
  if (shape.size() != 3) {
    fault("shape length (" + std::to_string(shape.size()) +
          ") must match the number of dimensions in dimension_order " +
          std::string(as_str(order)) + " (3)");
  }
  // Three 32-bit sizes never overflow 128 bits.
  unsigned __int128 product = 1;
  for (uint32_t s : shape) product *= s;
  if (product != data_len) {
    fault("data length (" + std::to_string(data_len) +
          ") must equal the product of shape dimensions " + shape_text(shape) + " (= " +
          u128_text(product) + ")");
  }
  if (channels == 0) fault("channel_settings must contain at least one channel");
  // channel_dim_index faults first if the order has no C.
  const uint64_t c_size = shape[channel_dim_index(order)];
  if (channels != c_size) {
    fault("channel_settings length " + std::to_string(channels) +
          " did not match C dimension size (" + std::to_string(c_size) + ")");
  }
}

// Every check runs in the constructor, so a layer that exists has passed them before any draw or
// pick.
BitmapLayer::BitmapLayer(BitmapLayerParams params, render_traits::ViewParams view)
    : params_(std::move(params)), view_(std::move(view)) {
  const auto& p = params_;
  check_shape_and_channels(p.dimension_order, p.shape, p.data.len(), p.channel_settings.size());
  for (std::size_t c = 0; c < p.channel_settings.size(); ++c) {
    const auto& color = p.channel_settings[c].color;
    // Written as a negated range test so that NaN components are rejected too.
    const bool outside = std::any_of(color.begin(), color.end(), [](float v) {
      return !(v >= 0.0f && v <= 1.0f);
    });
    if (outside) {
      fault("Channel " + std::to_string(c) + " color (" + numeric_data::format_f32(color[0]) +
            ", " + numeric_data::format_f32(color[1]) + ", " +
            numeric_data::format_f32(color[2]) + ") has components outside the range [0.0, 1.0].");
    }
  }
}

// GPU objects are built inside draw_gpu, so preparation finishes at once.
runtime::Task<render_traits::PrepareResult> BitmapLayer::prepare(const gpu::GpuContext* gpu) {
  (void)gpu;
  co_return render_traits::PrepareResult::Complete;
}

// Composites and PNG-encodes the image, then places it in plot coordinates inside the layer's
// group.
runtime::Task<void> BitmapLayer::draw_svg(two::SvgContext& svg) {
  const auto& p = params_;
  const auto area = mark_layer::plot_area(p.bounds, view_);
  const auto layout = image_layout(p);
  std::vector<two::TwoElement> children;
  // An image without pixels draws nothing (and has no PNG form).
  if (layout.width > 0 && layout.height > 0) {
    std::string href;
    // Captures the parameters by reference, so the layer must outlive the awaited encode; layout
    // is captured by value.
    auto encode = [&p, layout] {
      const auto pixels = composite_rgba8(p, layout);
      const auto png = png::encode_rgba8(static_cast<uint32_t>(layout.width),
                                         static_cast<uint32_t>(layout.height), pixels);
      return "data:image/png;base64," + base64::encode(png);
    };
    // More than 2^20 pixels, such as 1024 × 1025, goes to the blocking pool; 1024 × 1024 is
    // encoded inline.
    if (layout.width * layout.height > kBlockingPixels) {
      href = co_await runtime::run_blocking(encode);
    } else {
      href = encode();
    }
    const auto transform = mark_layer::ViewTransform::of(view_, area, p.data_unit_mode_x,
                                                         p.data_unit_mode_y, p.model_matrix);
    const auto offset = p.pixel_offset.value_or(std::pair<uint32_t, uint32_t>{0, 0});
    // Position of the pixel offset in plot coordinates. SVG y grows downward, so top flips it:
    // area height 400, y 50 and h 100 give top 250.
    const auto [x, y] = transform.position(static_cast<float>(offset.first),
                                           static_cast<float>(offset.second));
    const float W = static_cast<float>(layout.width), H = static_cast<float>(layout.height);
    const auto [w, h] = transform.size(W, H);
    const double top = static_cast<double>(area.height) - y - h;
    two::TwoElement::Image image;
    image.href = std::move(href);
    image.width = W;
    image.height = H;
    image.opacity = p.opacity;
    image.pixelated = true;
    // If the transform keeps the native pixel size, no group is needed. Otherwise the image stays
    // W × H and a group scales it; w 512 for W 256 gives scale 2.
    if (w == W && h == H) {
      image.x = x;
      image.y = top;
      children.emplace_back(std::move(image));
    } else {
      two::TwoElement::Group scaled;
      scaled.translate = std::make_pair(static_cast<double>(x), top);
      scaled.scale = std::make_pair(static_cast<double>(w) / W, static_cast<double>(h) / H);
      scaled.children.emplace_back(std::move(image));
      // SVG has no number for a placement that is not finite, and groups are always written:
      // such an image is left out here, as a bare image and other shapes are when written.
      if (std::isfinite(scaled.translate->first) && std::isfinite(scaled.translate->second) &&
          std::isfinite(scaled.scale->first) && std::isfinite(scaled.scale->second)) {
        children.emplace_back(std::move(scaled));
      }
    }
  }
  // The layer's group is appended even when it has no children.
  mark_layer::append_group(svg, p.layer_id, area, std::move(children));
  co_return;
}

// Builds every GPU object on each call. These are the data texture and a storage buffer from
// storage_block, bound at 0 and 1. The pipeline comes from the shader text with the texture's
// scalar type injected for img_data.
runtime::Task<void> BitmapLayer::draw_gpu(const gpu::GpuContext& gpu, gpu::RenderPass& pass) {
  const auto& p = params_;
  const auto layout = image_layout(p);
  if (layout.width == 0 || layout.height == 0) co_return;  // nothing to draw
  const auto area = mark_layer::plot_area(p.bounds, view_);
  // Skips all GPU work when the plot area does not reach the target.
  if (!mark_layer::visible_rect(area, pass.target_width(), pass.target_height())) co_return;

  const auto texture = data_texture::create_data_texture(gpu, p.data, "Image Data Texture");
  const auto storage = storage_block(p, layout, view_, area);
  const gpu::Buffer buffer = gpu.create_buffer_with_data("Storage Buffer for Uniforms",
                                                         WGPUBufferUsage_Storage, storage.bytes());

  const auto bind_group_layout = gpu.create_bind_group_layout(
      "Bioimage BGL",
      {gpu::storage_buffer_layout(0, WGPUShaderStage_Vertex | WGPUShaderStage_Fragment, true),
       gpu::texture_layout(1, WGPUShaderStage_Fragment,
                           data_texture::sample_type(texture.texel_kind))});
  const auto bind_group = gpu.create_bind_group(
      "Bioimage BG", bind_group_layout,
      {gpu::buffer_entry(0, buffer), gpu::texture_entry(1, texture.view)});

  ShaderBuilder builder(embedded_shader("bitmap_layer.wgsl"));
  mark_layer::define_flat_texel_coord(builder);
  builder.inject_dtype("img_data", numeric_data::wgsl_scalar(texture.texel_kind));
  const auto module = gpu.create_shader_module("bitmap_layer.wgsl", builder.text());
  const auto pipeline_layout =
      gpu.create_pipeline_layout("Render Pipeline Layout", {&bind_group_layout});
  gpu::RenderPipelineOptions options;
  options.label = "Render Pipeline";
  options.module = &module;
  options.layout = &pipeline_layout;
  const auto pipeline = gpu.create_render_pipeline(options);

  // Returns without drawing if the viewport cannot be set.
  if (!mark_layer::set_plot_viewport(pass, area)) co_return;
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, bind_group);
  // Four vertices in one instance, with no vertex buffer bound.
  pass.draw(4, 1);
  co_return;
}

// Reports the pixel under a 2-D data coordinate and each channel's value there. It answers only
// when both axes use data units.
std::optional<render_traits::LayerPickingResult> BitmapLayer::pick(
    const std::optional<render_traits::DataCoord>& coord, float screen_x, float screen_y) {
  (void)screen_x, (void)screen_y;
  const auto& p = params_;
  if (!coord || coord->kind != render_traits::DataCoord::Kind::TwoD) return std::nullopt;
  if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) {
    return std::nullopt;
  }
  const auto layout = image_layout(p);
  if (layout.width == 0 || layout.height == 0) return std::nullopt;
  // Maps the point back through the model matrix; an empty result means no pick.
  const auto point = picking_geometry::unapply_model_matrix_f64(p.model_matrix, coord->x, coord->y);
  if (!point) return std::nullopt;
  auto [px, py] = *point;
  const auto offset = p.pixel_offset.value_or(std::pair<uint32_t, uint32_t>{0, 0});
  px -= offset.first;
  py -= offset.second;
  const double W = static_cast<double>(layout.width), H = static_cast<double>(layout.height);
  // Bounds are inclusive at both ends, and the negated form also rejects NaN.
  if (!(px >= 0.0 && px <= W) || !(py >= 0.0 && py <= H)) return std::nullopt;
  const uint64_t col = static_cast<uint64_t>(std::clamp(std::floor(px), 0.0, W - 1));
  // Rows count from the top while data y grows upward. With H 100, py 0.5 gives row 99 and py 100
  // gives row 0. px equal to W, or py equal to 0, clamps to the last column or row.
  const uint64_t row = static_cast<uint64_t>(std::clamp(std::floor(H - py), 0.0, H - 1));
  render_traits::LayerPickingResult result;
  result.layer_id = p.layer_id;
  result.info.emplace("x", std::to_string(col));
  result.info.emplace("y", std::to_string(row));
  // Each channel's value is keyed by its index, after the "x" and "y" entries.
  for (uint64_t c = 0; c < p.channel_settings.size(); ++c) {
    const uint64_t index = col * layout.x_stride + row * layout.y_stride + c * layout.c_stride;
    if (index >= p.data.len()) continue;
    result.info.emplace(std::to_string(c), numeric_data::format_f32(p.data.get_f32(index)));
  }
  return result;
}

// Reads the JSON into BitmapLayerParams, faulting on a mismatch, then constructs the layer, which
// runs the shape and color checks.
render_traits::LayerPtr bitmap_layer_factory(json::Value layer_params,
                                             const render_traits::ViewParams& view) {
  auto params = reader::read_or_fault<BitmapLayerParams>(layer_params);
  return std::make_unique<BitmapLayer>(std::move(params), view);
}

}  // namespace orvel_core::layers::bitmap_layer
