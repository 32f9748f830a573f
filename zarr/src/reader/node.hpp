// Opening a node at a path: version 3 "zarr.json" first, then the version 2 ".zarray" or
// ".zgroup" (with ".zattrs"). Absent keys are the normal way to learn which exists.
#pragma once

#include <string>
#include <variant>

#include "reader/array.hpp"
#include "reader/group.hpp"
#include "reader/metadata.hpp"

namespace orvel_zarr::reader {

using NodeMetadata = std::variant<ArrayMetadata, GroupMetadata>;

// The metadata of the node at `path`; Error::Kind::NotFound when there is none.
Task<Result<NodeMetadata>> read_node_metadata(SharedStorage storage, std::string path);

// An array or a group.
class Node {
 public:
  static Task<Result<Node>> open(SharedStorage storage, std::string path);

  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_group() const { return std::holds_alternative<Group>(value_); }
  const Array& array() const { return std::get<Array>(value_); }
  const Group& group() const { return std::get<Group>(value_); }
  const orvel_core::json::Value& attributes() const;

 private:
  explicit Node(std::variant<Array, Group> value) : value_(std::move(value)) {}
  std::variant<Array, Group> value_;
};

}  // namespace orvel_zarr::reader
