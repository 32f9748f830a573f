// The composite layer types known to requests by name, registered at load time.
#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/curve_layer.hpp"
#include "composite_layers/histogram_layer.hpp"
#include "composite_layers/legend_colormap_quantitative_layer.hpp"
#include "composite_layers/legend_point_size_quantitative_layer.hpp"
#include "composite_layers/polygon_layer.hpp"
#include "composite_layers/precomputed_histogram_layer.hpp"
#include "registry.hpp"

// Each entry pairs an identifier, the type name a request gives as a string, and that module's
// create_layer factory; in every entry here the identifier and the string are spelled alike.
ORVEL_REGISTER_LAYER(AxisLinearLayer, "AxisLinearLayer",
                     &orvel_core::composite_layers::axis_linear_layer::create_layer);
ORVEL_REGISTER_LAYER(AxisBandLayer, "AxisBandLayer",
                     &orvel_core::composite_layers::axis_band_layer::create_layer);
ORVEL_REGISTER_LAYER(BarPlotLayer, "BarPlotLayer",
                     &orvel_core::composite_layers::bar_plot_layer::create_layer);
ORVEL_REGISTER_LAYER(CurveLayer, "CurveLayer",
                     &orvel_core::composite_layers::curve_layer::create_layer);
ORVEL_REGISTER_LAYER(PolygonLayer, "PolygonLayer",
                     &orvel_core::composite_layers::polygon_layer::create_layer);
// Registered under the name that the precomputed histogram header gives for its create_layer
// factory, so requests naming "PrecomputedHistogramLayer" reach that factory.
ORVEL_REGISTER_LAYER(PrecomputedHistogramLayer, "PrecomputedHistogramLayer",
                     &orvel_core::composite_layers::precomputed_histogram_layer::create_layer);
// The precomputed histogram header says computed histograms also construct
// PrecomputedHistogramLayer directly, so that layer is reached both through this entry and without
// the registry.
ORVEL_REGISTER_LAYER(HistogramLayer, "HistogramLayer",
                     &orvel_core::composite_layers::histogram_layer::create_layer);
// The legend layers register their create_layer factories the same way as the others above.
ORVEL_REGISTER_LAYER(
    LegendColormapQuantitativeLayer, "LegendColormapQuantitativeLayer",
    &orvel_core::composite_layers::legend_colormap_quantitative_layer::create_layer);
ORVEL_REGISTER_LAYER(
    LegendPointSizeQuantitativeLayer, "LegendPointSizeQuantitativeLayer",
    &orvel_core::composite_layers::legend_point_size_quantitative_layer::create_layer);
