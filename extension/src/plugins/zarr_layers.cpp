// Load-time registrations of the Zarr-backed layer types, in the order "AdataZarrDotPlotLayer",
// "ZarrPoint3dLayer", "ZarrBarPlotLayer", "OmeZarrBitmaskMultiscaleLayer", "OmeZarrBitmaskLayer",
// "OmeZarrBitmapMultiscaleLayer", "ZarrHistogramLayer", "OmeZarrBitmapLayer", "ZarrPointLayer"
// (constructors of one file run in declaration order). Add a type at its place in that order.
#include "layers/adata_zarr_dotplot_layer.hpp"
#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_bitmap_multiscale_layer.hpp"
#include "layers/ome_zarr_bitmask_layer.hpp"
#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"
#include "layers/zarr_bar_plot_layer.hpp"
#include "layers/zarr_histogram_layer.hpp"
#include "layers/zarr_point_3d_layer.hpp"
#include "layers/zarr_point_layer.hpp"
#include "registry.hpp"

// Each entry gives the layer's name twice, once as a bare identifier and once as a string, with
// the address of the factory in that layer's namespace; these entries follow the order in the
// header comment, not the alphabetical order of the includes.
ORVEL_REGISTER_LAYER(AdataZarrDotPlotLayer, "AdataZarrDotPlotLayer",
                     &orvel_zarr::layers::adata_zarr_dotplot_layer::make_adata_zarr_dotplot_layer)
ORVEL_REGISTER_LAYER(ZarrPoint3dLayer, "ZarrPoint3dLayer",
                     &orvel_zarr::layers::zarr_point_3d_layer::make_zarr_point_3d_layer)
ORVEL_REGISTER_LAYER(ZarrBarPlotLayer, "ZarrBarPlotLayer",
                     &orvel_zarr::layers::zarr_bar_plot_layer::make_zarr_bar_plot_layer)
ORVEL_REGISTER_LAYER(OmeZarrBitmaskMultiscaleLayer, "OmeZarrBitmaskMultiscaleLayer",
                     &orvel_zarr::layers::ome_zarr_bitmask_multiscale_layer::
                         make_ome_zarr_bitmask_multiscale_layer)
ORVEL_REGISTER_LAYER(OmeZarrBitmaskLayer, "OmeZarrBitmaskLayer",
                     &orvel_zarr::layers::ome_zarr_bitmask_layer::make_ome_zarr_bitmask_layer)
ORVEL_REGISTER_LAYER(OmeZarrBitmapMultiscaleLayer, "OmeZarrBitmapMultiscaleLayer",
                     &orvel_zarr::layers::ome_zarr_bitmap_multiscale_layer::
                         make_ome_zarr_bitmap_multiscale_layer)
ORVEL_REGISTER_LAYER(ZarrHistogramLayer, "ZarrHistogramLayer",
                     &orvel_zarr::layers::zarr_histogram_layer::make_zarr_histogram_layer)
ORVEL_REGISTER_LAYER(OmeZarrBitmapLayer, "OmeZarrBitmapLayer",
                     &orvel_zarr::layers::ome_zarr_bitmap_layer::make_ome_zarr_bitmap_layer)
ORVEL_REGISTER_LAYER(ZarrPointLayer, "ZarrPointLayer",
                     &orvel_zarr::layers::zarr_point_layer::make_zarr_point_layer)
