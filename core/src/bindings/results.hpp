// Conversion of request answers into the dictionaries the host receives, and the
// render-to-script entry point.
#pragma once

#include "bindings/py_object.hpp"
#include "render.hpp"

namespace orvel_core::bindings::python {

// Adds "layer_id" to an answer dictionary (always its first key). False with an exception set.
bool serialize_layer_id_field(PyObject* dict, const std::string& layer_id);
// {"TwoD": {"x", "y"}} or {"ThreeD": {"x", "y", "z"}}; a new reference or null.
PyObject* serialize_data_coord_variant(const render_traits::DataCoord& coord);

}  // namespace orvel_core::bindings::python

namespace orvel_core::bindings::results {

// New references, or null with a Python exception set. The lock must be held.
PyObject* pick_dict(const picking::PickAnswer& answer);
PyObject* brush_dict(const std::vector<render_traits::LayerBrushingResult>& answers);
PyObject* extent_dict(const std::vector<render_traits::LayerExtentResult>& answers);

// `render_to_script_py(**kwds)`.
PyObject* render_to_script(PyObject* kwargs);

}  // namespace orvel_core::bindings::results
