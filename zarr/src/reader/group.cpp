/*
 * Opens a group by reading the node metadata at a path and keeping it only when it is group
 * metadata. Array metadata at that path is reported as a NotFound error, and a failed read passes
 * its error through unchanged.
 */
#include "reader/group.hpp"

#include "reader/node.hpp"

namespace orvel_zarr::reader {

orvel_core::runtime::Task<Result<Group>> Group::open(orvel_core::zarr::SharedStorage storage,
                                                     std::string path) {
  auto node = co_await read_node_metadata(std::move(storage), path);
  if (!node) co_return std::move(node).error();
  if (auto* g = std::get_if<GroupMetadata>(&*node)) co_return Group(std::move(path), std::move(*g));
  co_return Error::make(Error::Kind::NotFound, "the node at \"" + path + "\" is an array");
}

}  // namespace orvel_zarr::reader
