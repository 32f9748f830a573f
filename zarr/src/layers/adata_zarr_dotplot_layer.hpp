// "AdataZarrDotPlotLayer": a dot plot of an AnnData object in a store. Genes along one axis,
// the groups of one categorical obs column along the other; at each gene and group a dot whose
// size is the fraction of the group's cells expressing the gene and whose colour is the mean
// expression. Drawn through a point sub-layer, two band axes and a colour and a size legend.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "json.hpp"
#include "reader.hpp"
#include "render_traits.hpp"

namespace orvel_zarr::layers::adata_zarr_dotplot_layer {

struct AdataZarrDotPlotLayerParams {
  std::string layer_id;
  std::optional<orvel_core::render_traits::MarginParams> bounds;
  bool swap_axes = false;
  orvel_core::color_mode::QuantitativeColormap cmap =
      orvel_core::color_mode::QuantitativeColormap::Viridis;
  std::optional<std::string> title;  // kept; draws nothing
  float expression_cutoff = 0.0f;
  std::optional<std::string> store_name;
  std::string layer = "X";
  std::string groupby = "bulk_labels";
  std::optional<std::vector<std::string>> categories;
  std::vector<std::string> var_names;
  std::optional<std::string> gene_symbols;
  bool cache_data = true;  // kept; memoisation follows the view's `cache_enabled`
};

// The registry's factory for "AdataZarrDotPlotLayer".
orvel_core::render_traits::LayerPtr make_adata_zarr_dotplot_layer(
    orvel_core::json::Value layer_params, const orvel_core::render_traits::ViewParams& view);

}  // namespace orvel_zarr::layers::adata_zarr_dotplot_layer

namespace orvel_core::reader {

template <>
struct Record<orvel_zarr::layers::adata_zarr_dotplot_layer::AdataZarrDotPlotLayerParams> {
  using T = orvel_zarr::layers::adata_zarr_dotplot_layer::AdataZarrDotPlotLayerParams;
  static constexpr std::string_view name = "AdataZarrDotPlotLayerParams";
  static constexpr bool defaults = true;
  static constexpr auto fields = std::make_tuple(
      field("layer_id", &T::layer_id), field("bounds", &T::bounds),
      field("swap_axes", &T::swap_axes), field("cmap", &T::cmap), field("title", &T::title),
      field("expression_cutoff", &T::expression_cutoff), field("store_name", &T::store_name),
      field("layer", &T::layer), field("groupby", &T::groupby),
      field("categories", &T::categories), field("var_names", &T::var_names),
      field("gene_symbols", &T::gene_symbols), field("cache_data", &T::cache_data));
};

}  // namespace orvel_core::reader
