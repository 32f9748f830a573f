// What the pyramid layers need of an OME-Zarr multiscale image: per level the pixel size in
// metres, the X/Y extents and chunk sizes, the array's path, shape and metadata, the Z and T
// pixel sizes, and the image's axis order. Read from the group attribute "ome" and each level
// array's metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layers/ome_zarr_utils.hpp"
#include "multiscale_utils.hpp"
#include "reader/metadata.hpp"
#include "render_traits.hpp"
#include "runtime.hpp"

namespace orvel_zarr::layers::ome_zarr_multiscale_metadata {

using orvel_core::multiscale_utils::MultiscaleLevel;

struct OmeZarrMultiscaleMetadata {
  std::vector<MultiscaleLevel> levels;
  std::vector<std::string> paths;
  std::vector<std::vector<uint64_t>> shapes;
  std::vector<std::vector<uint64_t>> chunk_shapes;  // of the origin chunk
  std::vector<std::shared_ptr<const reader::ArrayMetadata>> array_metadata;
  // Per level, the Z and the T pixel size as the dataset's and the multiscale's "scale" give it,
  // without the axis unit (one unit for all levels, so only their ratios are used); NaN where
  // the image has no such axis or the scale that counts does not reach it.
  std::vector<double> z_scales;
  std::vector<double> t_scales;
  ome_zarr_utils::OmeDimensionOrder dimension_order = ome_zarr_utils::OmeDimensionOrder::yx();
};

using MetadataPtr = std::shared_ptr<const OmeZarrMultiscaleMetadata>;

// Reads the metadata of multiscale `multiscale_index` of the group at `group_path` ("/" is the
// root). Every failure, a store read that is not ready included, ends the request.
orvel_core::runtime::Task<OmeZarrMultiscaleMetadata> load_metadata(
    orvel_core::render_traits::SharedStore store, std::string group_path,
    uint64_t multiscale_index);

// The memo key: store name, group path, "multiscale_" and the index.
std::vector<std::string> metadata_memo_key(const std::string& store_name,
                                           const std::string& group_path,
                                           uint64_t multiscale_index);

}  // namespace orvel_zarr::layers::ome_zarr_multiscale_metadata
