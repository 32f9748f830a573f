// A Zarr group: its attributes (OME-Zarr "ome", AnnData "encoding-type" and the like).
#pragma once

#include <memory>
#include <string>

#include "json.hpp"
#include "reader/error.hpp"
#include "reader/metadata.hpp"
#include "runtime.hpp"
#include "zarr/storage.hpp"

namespace orvel_zarr::reader {

class Group {
 public:
  // Reads the group's metadata ("zarr.json", else ".zgroup" and ".zattrs") at `path`.
  static orvel_core::runtime::Task<Result<Group>> open(orvel_core::zarr::SharedStorage storage,
                                                       std::string path);
  Group(std::string path, GroupMetadata metadata)
      : path_(std::move(path)), metadata_(std::move(metadata)) {}

  const std::string& path() const { return path_; }
  int zarr_format() const { return metadata_.zarr_format; }
  const orvel_core::json::Value& attributes() const { return metadata_.attributes; }

 private:
  std::string path_;
  GroupMetadata metadata_;
};

}  // namespace orvel_zarr::reader
