// The primitive layer types known to requests by name. They are registered here, in one file,
// because load-time constructors of one file run in declaration order: the registry lists
// "LineLayer", "RectLayer", "TextLayer", "PointLayer", "BitmapLayer", "BitmaskLayer",
// "Point3dLayer" in this order of registration (newest first when read). Add a type at its
// place in that order.
#include "layers/bitmap_layer.hpp"
#include "layers/bitmask_layer.hpp"
#include "layers/line_layer.hpp"
#include "layers/point_3d_layer.hpp"
#include "layers/point_layer.hpp"
#include "layers/rect_layer.hpp"
#include "layers/text_layer.hpp"
#include "registry.hpp"

ORVEL_REGISTER_LAYER(LineLayer, "LineLayer", &orvel_core::layers::line_layer::line_layer_factory);
ORVEL_REGISTER_LAYER(RectLayer, "RectLayer", &orvel_core::layers::rect_layer::rect_layer_factory);
ORVEL_REGISTER_LAYER(TextLayer, "TextLayer", &orvel_core::layers::text_layer::text_layer_factory);
ORVEL_REGISTER_LAYER(PointLayer, "PointLayer",
                     &orvel_core::layers::point_layer::point_layer_factory);
ORVEL_REGISTER_LAYER(BitmapLayer, "BitmapLayer",
                     &orvel_core::layers::bitmap_layer::bitmap_layer_factory);
ORVEL_REGISTER_LAYER(BitmaskLayer, "BitmaskLayer",
                     &orvel_core::layers::bitmask_layer::bitmask_layer_factory);
ORVEL_REGISTER_LAYER(Point3dLayer, "Point3dLayer",
                     &orvel_core::layers::point_3d_layer::point_3d_layer_factory);
