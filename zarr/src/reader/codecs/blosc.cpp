/*
 * Validates a c-blosc 1.x frame header and then decompresses the frame, either into a new buffer
 * or into a caller's buffer of exactly the decoded size. Both decode paths first call
 * validate_header, which trims trailing padding from the view, checks the declared sizes against
 * the caller's bound, and returns the declared decoded size. They then run blosc_decompress_ctx on
 * one internal thread and accept the result only if it produced exactly that many bytes. A frame
 * that declares zero decoded bytes is accepted without calling the decompressor.
 */
#include "reader/codecs/blosc.hpp"

#include <blosc.h>

#include <cstring>

namespace orvel_zarr::reader::codecs {

namespace {

// Fixed blosc 1.x header: version at byte 0, flags at 2, type size at 3, then little-endian u32
// decoded size, block size and compressed size at 4, 8 and 12.
constexpr std::size_t kHeaderSize = 16;
// Flag bit for a frame whose data follows the header uncompressed; such a frame has no block-start
// table.
constexpr uint8_t kMemcpyedFlag = 0x02;

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Checks everything blosc itself takes on trust before it reads the frame: sizes, block
// starts and the inner compressor. Bytes after the frame's declared end are dropped from
// `encoded`: some writers pad every chunk, and other readers accept them.
Result<uint32_t> validate_header(ByteView& encoded, SizeBound bound) {
  if (encoded.size() < kHeaderSize) return codec_error("blosc", "frame shorter than its header");
  const uint8_t* h = encoded.data();
  const uint8_t version = h[0];
  const uint8_t flags = h[2];
  const uint8_t typesize = h[3];
  const uint32_t nbytes = read_u32(h + 4);
  const uint32_t blocksize = read_u32(h + 8);
  const uint32_t cbytes = read_u32(h + 12);
  if (version == 0 || version > BLOSC_VERSION_FORMAT) {
    return codec_error("blosc", "unknown format version " + std::to_string(version));
  }
  if (typesize == 0) return codec_error("blosc", "bad header (type size 0)");
  if (cbytes > encoded.size() || cbytes < kHeaderSize) {
    return codec_error("blosc", "header declares " + std::to_string(cbytes) +
                                    " compressed bytes, chunk has " +
                                    std::to_string(encoded.size()));
  }
  // The view passed by reference now ends at cbytes, so both the later blosc checks and the
  // decompressor see only the frame.
  encoded = encoded.first(cbytes);
  if (!bound.allows(nbytes) || nbytes > BLOSC_MAX_BUFFERSIZE) {
    return codec_error("blosc", "header declares " + std::to_string(nbytes) +
                                    " bytes, more or other than expected");
  }
  if (flags & kMemcpyedFlag) {
    // An uncompressed frame must be exactly its header plus the raw bytes; the sum is taken in 64
    // bits so it cannot wrap.
    if (static_cast<uint64_t>(nbytes) + kHeaderSize != cbytes) {
      return codec_error("blosc", "bad header (stored size)");
    }
  } else if (nbytes > 0) {
    if (blocksize == 0) return codec_error("blosc", "bad header (block size 0)");
    // Block count rounds up. For example, nbytes 1000 with blocksize 256 gives 4 blocks, a 16-byte
    // start table, and data_start 32.
    const uint64_t nblocks = (static_cast<uint64_t>(nbytes) + blocksize - 1) / blocksize;
    const uint64_t data_start = kHeaderSize + 4 * nblocks;
    if (data_start > cbytes) return codec_error("blosc", "bad header (block table)");
    for (uint64_t b = 0; b < nblocks; ++b) {
      const uint32_t start = read_u32(h + kHeaderSize + 4 * b);
      // Each block start must point past the start table and inside the frame, so none can aim
      // into the header or past cbytes.
      if (start < data_start || start >= cbytes) {
        return codec_error("blosc", "bad header (block start past the end)");
      }
    }
    // The top three flag bits name the inner compressor. It must map to a name and appear in the
    // library's list of compressors built in.
    const int compcode = flags >> 5;
    const char* compname = nullptr;
    if (blosc_compcode_to_compname(compcode, &compname) < 0 || compname == nullptr ||
        std::strstr(blosc_list_compressors(), compname) == nullptr) {
      return codec_error("blosc", "unsupported inner compressor " + std::to_string(compcode));
    }
  }
  std::size_t declared = 0;
  // Blosc's own check must also pass and must report the same decoded size as the header read
  // above.
  if (blosc_cbuffer_validate(encoded.data(), encoded.size(), &declared) < 0 ||
      declared != nbytes) {
    return codec_error("blosc", "bad header");
  }
  return nbytes;
}

class BloscCodec final : public Codec {
 public:
  Kind kind() const override { return Kind::BytesToBytes; }
  std::string_view name() const override { return "blosc"; }
  bool decodes_into() const override { return true; }
  Status decode_bytes_into(ByteView encoded, std::span<uint8_t> out) const override {
    // The bound is exactly out.size(), so a frame is refused unless it decodes to precisely the
    // span's length.
    auto nbytes = validate_header(encoded, SizeBound{out.size(), out.size()});
    if (!nbytes) return std::move(nbytes).error();
    if (*nbytes == 0) return {};
    const int n = blosc_decompress_ctx(encoded.data(), out.data(), out.size(), 1);
    if (n < 0 || static_cast<uint32_t>(n) != *nbytes) return codec_error("blosc", "corrupt frame");
    return {};
  }

  Result<std::vector<uint8_t>> decode_bytes(ByteView encoded, SizeBound bound) const override {
    auto nbytes = validate_header(encoded, bound);
    if (!nbytes) return std::move(nbytes).error();
    std::vector<uint8_t> out(*nbytes);
    if (*nbytes == 0) return out;
    // The context API keeps no global state, so chunks decode safely on many threads at once.
    const int n = blosc_decompress_ctx(encoded.data(), out.data(), out.size(), 1);
    if (n < 0 || static_cast<uint32_t>(n) != *nbytes) {
      return codec_error("blosc", "corrupt frame");
    }
    return out;
  }
};

}  // namespace

Result<SharedCodec> make_blosc_codec(const orvel_core::json::Value&, const ChunkSpec&) {
  return SharedCodec(std::make_shared<BloscCodec>());
}

}  // namespace orvel_zarr::reader::codecs
