// The output of one raster request: the texture every layer draws into, the conversion of its
// premultiplied colour to straight alpha, and the read-back of the pixels.
//
//   auto target = gpu::RasterTarget::create(ctx, width, height);  // checks the size first
//   auto encoder = ctx.create_command_encoder("Render Encoder");
//   auto pass = target.begin_layered_pass(encoder);
//   ... every layer draws into `pass` ...
//   pass.end();
//   std::vector<uint8_t> pixels = target.finish(ctx, std::move(encoder), 1);
//   pixels.push_back(status_byte);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/context.hpp"

namespace orvel_core::gpu {

// Bytes per row of an RGBA8 image of `width` pixels in a copy buffer: width x 4 rounded up
// to the next multiple of 256.
std::uint64_t padded_bytes_per_row(std::uint32_t width);

// Copies `height` rows of `width` x 4 bytes, `padded_row_bytes` apart in `padded`, into
// `out` (appended). Fails with a RequestFault when `padded` is too short.
void append_unpadded_rows(std::span<const std::uint8_t> padded, std::uint32_t width,
                          std::uint32_t height, std::uint64_t padded_row_bytes,
                          std::vector<std::uint8_t>& out);

class RasterTarget {
 public:
  // Creates "Final Render Texture", "Un-premultiplied Render Texture" and "Output Buffer".
  // A width or height of 0 or above the device's max 2D texture dimension ends the request
  // before any GPU work.
  static RasterTarget create(const GpuContext& ctx, std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The texture the layers draw into (premultiplied colour).
  const Texture& texture() const { return final_texture_; }

  // Begins "Layered Render Pass" on `encoder`: one colour attachment of the final texture,
  // cleared to transparent black and stored. The caller ends it after the last layer.
  RenderPass begin_layered_pass(CommandEncoder& encoder) const;
  // The same pass, able to flush: its work so far is submitted from `encoder`, the work of the
  // flush before is waited for, and `encoder` is replaced by a new one in which the pass goes
  // on. This target, `ctx` and `encoder` must outlive the pass.
  RenderPass begin_layered_pass(const GpuContext& ctx, CommandEncoder& encoder) const;

  // Records the un-premultiply pass and the padded copy into `encoder`, submits it, waits,
  // and returns the RGBA pixels (rows top first, straight alpha) in a vector with room for
  // `reserve_extra` more bytes.
  std::vector<std::uint8_t> finish(const GpuContext& ctx, CommandEncoder encoder,
                                   std::size_t reserve_extra = 0) const;

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t padded_row_bytes_ = 0;
  Texture final_texture_;
  Texture unpremultiplied_texture_;
  Buffer output_buffer_;
};

}  // namespace orvel_core::gpu
