/*
 * Decodes the "transpose" array-to-array codec. A chunk is stored with its axes permuted by
 * order_, and decoding copies each element back into decoded C order. encoded_spec gives the
 * stored shape. decode_array checks the stored shape and element count, derives the stored stride
 * of each decoded axis, and then walks the decoded positions with an odometer while keeping a
 * running source index. make_transpose_codec accepts "C", "F" or an explicit permutation.
 */
#include "reader/codecs/transpose.hpp"

#include <cstring>

namespace orvel_zarr::reader::codecs {

namespace {

class TransposeCodec final : public Codec {
 public:
  explicit TransposeCodec(std::vector<std::size_t> order) : order_(std::move(order)) {}
  Kind kind() const override { return Kind::ArrayToArray; }
  std::string_view name() const override { return "transpose"; }

  ChunkSpec encoded_spec(const ChunkSpec& decoded) const override {
    ChunkSpec out = decoded;
    // Stored axis i is decoded axis order_[i].
    for (std::size_t i = 0; i < order_.size(); ++i) out.shape[i] = decoded.shape[order_[i]];
    return out;
  }

  Result<ChunkArray> decode_array(ChunkArray encoded, const ChunkSpec& decoded) const override {
    const std::size_t nd = order_.size();
    if (encoded.shape != encoded_spec(decoded).shape) {
      return codec_error("transpose", "chunk has the wrong shape");
    }
    // Stride in the encoded chunk of each decoded axis.
    std::vector<uint64_t> enc_strides(nd, 1);
    for (std::size_t i = nd; i-- > 1;) enc_strides[i - 1] = enc_strides[i] * encoded.shape[i];
    std::vector<uint64_t> stride_of_decoded(nd);
    // For a decoded shape of [2, 3] and order [1, 0], the stored shape is [3, 2] with strides [2,
    // 1]. Decoded rows then step by 1 and columns by 2, so decoded (r, c) reads source r + 2c.
    for (std::size_t i = 0; i < nd; ++i) stride_of_decoded[order_[i]] = enc_strides[i];

    ChunkArray out;
    out.shape = decoded.shape;
    const bool text = decoded.data_type.is_string();
    const std::size_t es = decoded.data_type.size();
    auto n = element_count(decoded.shape);
    if (!n) return std::move(n).error();
    if (text) {
      if (encoded.strings.size() != *n) return codec_error("transpose", "wrong element count");
      out.strings.resize(*n);
    } else {
      if (encoded.bytes.size() != *n * es) return codec_error("transpose", "wrong element count");
      out.bytes.resize(*n * es);
    }
    // An empty chunk returns early, before the walk below would read element 0.
    if (*n == 0) return out;
    std::vector<uint64_t> pos(nd, 0);
    uint64_t src = 0;
    for (uint64_t dst = 0; dst < *n; ++dst) {
      if (text) {
        // Text elements are moved, not copied; each source string is read exactly once.
        out.strings[dst] = std::move(encoded.strings[src]);
      } else {
        std::memcpy(out.bytes.data() + dst * es, encoded.bytes.data() + src * es, es);
      }
      // The odometer advances the last axis first. When an axis wraps, its accumulated stride is
      // taken back off src and the carry moves to the next axis out.
      for (std::size_t d = nd; d-- > 0;) {
        if (++pos[d] < decoded.shape[d]) {
          src += stride_of_decoded[d];
          break;
        }
        src -= (pos[d] - 1) * stride_of_decoded[d];
        pos[d] = 0;
      }
    }
    return out;
  }

 private:
  std::vector<std::size_t> order_;
};

}  // namespace

Result<SharedCodec> make_transpose_codec(const orvel_core::json::Value& configuration,
                                         const ChunkSpec& decoded) {
  const std::size_t nd = decoded.shape.size();
  const auto* order = configuration.find("order");
  std::vector<std::size_t> perm(nd);
  if (order && order->is_string() && (order->as_string() == "C" || order->as_string() == "F")) {
    // "C" keeps axes in place and "F" reverses them; for 3 axes, "F" gives the order [2, 1, 0].
    for (std::size_t i = 0; i < nd; ++i) perm[i] = order->as_string() == "C" ? i : nd - 1 - i;
    return SharedCodec(std::make_shared<TransposeCodec>(std::move(perm)));
  }
  if (!order || !order->is_array() || order->array_size() != nd) {
    return config_error("transpose", "\"order\" must list every axis once");
  }
  std::vector<bool> seen(nd, false);
  for (std::size_t i = 0; i < nd; ++i) {
    const auto v = order->at(i);
    // Each entry must be a non-negative integer below the axis count, and seen rejects repeats, so
    // perm is a full permutation.
    if (!v.is_integer() || (v.is_int() && v.as_int() < 0) ||
        (v.is_int() ? static_cast<uint64_t>(v.as_int()) : v.as_uint()) >= nd) {
      return config_error("transpose", "\"order\" must list every axis once");
    }
    const auto axis = static_cast<std::size_t>(v.is_int() ? v.as_int() : v.as_uint());
    if (seen[axis]) return config_error("transpose", "\"order\" must list every axis once");
    seen[axis] = true;
    perm[i] = axis;
  }
  return SharedCodec(std::make_shared<TransposeCodec>(std::move(perm)));
}

}  // namespace orvel_zarr::reader::codecs
