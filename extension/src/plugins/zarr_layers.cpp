// Load-time registrations of the Zarr-backed layer types.
#include "layers/zarr_point_layer.hpp"
#include "registry.hpp"

ORVEL_REGISTER_LAYER(ZarrPointLayer, "ZarrPointLayer",
                     &orvel_zarr::layers::zarr_point_layer::make_zarr_point_layer)
