// Array and group metadata of Zarr versions 3 ("zarr.json") and 2 (".zarray", ".zgroup",
// ".zattrs"). Version 2 arrays are described by the equivalent version 3 codec list, so one
// codec chain serves both.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json.hpp"
#include "reader/chunk.hpp"
#include "reader/data_type.hpp"
#include "reader/error.hpp"

namespace orvel_zarr::reader {

struct ChunkKeyEncoding {
  enum class Kind { Default, V2 };
  Kind kind = Kind::Default;
  char separator = '/';

  // Key of a chunk relative to the array's prefix: "c/1/2" (default) or "1.2" (v2).
  std::string key(std::span<const uint64_t> chunk_indices) const;
};

struct ArrayMetadata {
  int zarr_format = 3;
  std::vector<uint64_t> shape;
  std::vector<uint64_t> chunk_shape;  // of the regular chunk grid (the shard shape when sharded)
  DataType data_type;
  FillValue fill_value;
  ChunkKeyEncoding chunk_key_encoding;
  orvel_core::json::Value codecs;  // version 3 codec list
  std::optional<std::vector<std::optional<std::string>>> dimension_names;
  orvel_core::json::Value attributes = orvel_core::json::Object{};
  orvel_core::json::Value document;  // the metadata document as read
};

struct GroupMetadata {
  int zarr_format = 3;
  orvel_core::json::Value attributes = orvel_core::json::Object{};
};

// Every field that decides what a read yields from the same chunks (format, shape, chunk grid,
// element type, fill value, chunk keys and codecs; not the attributes or dimension names), as
// one text: two metadata with the same text read the same elements.
std::string reading_text(const ArrayMetadata& metadata);

// A version 3 "zarr.json" of an array.
Result<ArrayMetadata> parse_array_metadata_v3(const orvel_core::json::Value& document);
// Fails on a field of a version 3 document that is not `known` and not marked
// `"must_understand": false`.
Status check_v3_extension_fields(const orvel_core::json::Value& document,
                                 std::initializer_list<std::string_view> known);
// A version 2 ".zarray" with the node's ".zattrs" (an object; empty when absent).
Result<ArrayMetadata> parse_array_metadata_v2(const orvel_core::json::Value& zarray,
                                              orvel_core::json::Value attributes);
// Either form, chosen by "zarr_format"; a version 2 document may carry "attributes".
Result<ArrayMetadata> parse_array_metadata(const orvel_core::json::Value& document);

// Parses metadata text (a store value) as JSON.
Result<orvel_core::json::Value> parse_metadata_json(std::string_view key, std::string_view text);

// Node paths: "", "/" and "/a/b/" name the same nodes as "" and "a/b"; the key prefix of a
// node is "" for the root and "a/b/" otherwise. Paths with empty, "." or ".." segments are refused.
Result<std::string> key_prefix(std::string_view path);

}  // namespace orvel_zarr::reader
