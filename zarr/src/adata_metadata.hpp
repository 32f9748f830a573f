// The encoding attributes that mark every node of an AnnData object stored in Zarr
// ("encoding-type", "encoding-version" and the kind's own attributes), decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.hpp"

namespace orvel_zarr::adata_metadata {

// The version marker of a kind: it holds no data and admits exactly one attribute value.
enum class EncodingVersion : uint8_t { V0_1_0, V0_2_0 };

struct AnnData {};
struct Raw {};
struct Dict {};
struct NullableInteger {};
struct NullableBoolean {};
struct NullableStringArray {
  std::optional<std::string> na_value;
};
struct AwkwardArray {
  std::string form;
  uint64_t length = 0;
};
struct CsrMatrix {
  std::vector<uint64_t> shape;
};
struct CscMatrix {
  std::vector<uint64_t> shape;
};
struct Array {};
struct StringArray {};
struct String {};
struct NumericScalar {};
struct RecArray {};
struct Categorical {
  bool ordered = false;
};
struct DataFrame {
  std::vector<std::string> column_order;
  std::string index;
};

// The 16 kinds in declaration order (the order of the tag texts in messages).
using AnnDataEncoding =
    std::variant<AnnData, Raw, Dict, NullableInteger, NullableBoolean, NullableStringArray,
                 AwkwardArray, CsrMatrix, CscMatrix, Array, StringArray, String, NumericScalar,
                 RecArray, Categorical, DataFrame>;

// The fixed version of the encoding's kind.
EncodingVersion encoding_version(const AnnDataEncoding& encoding);

// The outcome of decoding: the encoding, or the decoding error's display text.
class DecodeResult {
 public:
  DecodeResult(AnnDataEncoding encoding) : value_(std::move(encoding)) {}
  static DecodeResult failure(std::string message) { return DecodeResult(std::move(message)); }

  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const AnnDataEncoding& value() const& { return std::get<0>(value_); }
  AnnDataEncoding&& value() && { return std::get<0>(std::move(value_)); }
  const std::string& error() const { return std::get<1>(value_); }

 private:
  explicit DecodeResult(std::string message) : value_(std::move(message)) {}
  std::variant<AnnDataEncoding, std::string> value_;
};

// Decodes a node's attributes object. Entries are taken in stored order: the first bad entry
// decides, a missing tag is reported before any field and missing fields only after the walk;
// attributes the kind does not name are ignored whatever their values.
DecodeResult decode(const orvel_core::json::Value& attributes);

// One line such as `CsrMatrix { shape: [3, 4], encoding_version: V0_1_0 }`.
std::string debug_text(const AnnDataEncoding& encoding);

}  // namespace orvel_zarr::adata_metadata
