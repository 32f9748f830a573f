/*
 * Converts picking, brushing and extent answers into nested Python dicts and lists, and serves the
 * render-to-script call. Each builder holds its partial objects in PyRef, so an early return after
 * a failed Python call drops them, and the builder answers null; on success it releases a new
 * reference. set_item takes over the value it is given, so callers build values inline and a null
 * from a nested builder simply turns into failure. results_dict wraps a finished list under
 * "layer_results".
 */
#include "bindings/results.hpp"

#include "bindings/asyncio_bridge.hpp"
#include "bindings/decode.hpp"
#include "render_script/render_script.hpp"

namespace orvel_core::bindings {

namespace {

// The value's reference is dropped whether or not insertion works, since the dict keeps its own; a
// null value means the nested builder already failed, so the dict is left untouched.
bool set_item(PyObject* dict, const char* key, PyObject* value_owned) {
  if (value_owned == nullptr) return false;
  const int r = PyDict_SetItemString(dict, key, value_owned);
  Py_DECREF(value_owned);
  return r == 0;
}

// Each float is widened to double for a Python float: (0.5f, 2.0f) becomes (0.5, 2.0).
PyObject* float_pair(const std::pair<float, float>& p) {
  return Py_BuildValue("(dd)", static_cast<double>(p.first), static_cast<double>(p.second));
}

// Keys come out in std::map order, sorted by text; on a failed step the partly filled dict is
// released by its PyRef.
PyObject* text_map(const std::map<std::string, std::string>& m) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : m) {
    PyRef value = PyRef::steal(new_str(v));
    PyRef key = PyRef::steal(new_str(k));
    // PyDict_SetItem adds its own references, so the loop's PyRefs drop theirs at the end of each
    // pass.
    if (!value || !key || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// The list is owned here from the start, so it is freed on every failing path too.
PyObject* results_dict(PyObject* list_owned) {
  if (list_owned == nullptr) return nullptr;
  PyRef list = PyRef::steal(list_owned);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), "layer_results", list.get()) != 0) return nullptr;
  return dict.release();
}

}  // namespace

namespace python {

bool serialize_layer_id_field(PyObject* dict, const std::string& layer_id) {
  return set_item(dict, "layer_id", new_str(layer_id));
}

PyObject* serialize_data_coord_variant(const render_traits::DataCoord& coord) {
  // The answer's coordinates are f32.
  const auto f32 = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  const bool three = coord.kind == render_traits::DataCoord::Kind::ThreeD;
  PyRef fields = PyRef::steal(
      three ? Py_BuildValue("{s:d,s:d,s:d}", "x", f32(coord.x), "y", f32(coord.y), "z",
                            f32(coord.z))
            : Py_BuildValue("{s:d,s:d}", "x", f32(coord.x), "y", f32(coord.y)));
  if (!fields) return nullptr;
  // "O" adds a reference to the fields dict, which the PyRef drops on return, so the outer dict
  // ends up as the only owner.
  return Py_BuildValue("{s:O}", three ? "ThreeD" : "TwoD", fields.get());
}

}  // namespace python

namespace results {

PyObject* pick_dict(const picking::PickAnswer& answer) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // None is given an extra reference so that set_item can drop one, as it does for a built
  // coordinate.
  PyObject* coord = answer.data_coord ? python::serialize_data_coord_variant(*answer.data_coord)
                                      : (Py_INCREF(Py_None), Py_None);
  if (!set_item(dict.get(), "data_coord", coord)) return nullptr;
  if (!set_item(dict.get(), "screen_coord",
                Py_BuildValue("{s:d,s:d}", "x", double(answer.screen_x), "y",
                              double(answer.screen_y)))) {
    return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : answer.layer_results) {
    PyRef item = PyRef::steal(PyDict_New());
    if (!item || !python::serialize_layer_id_field(item.get(), r.layer_id) ||
        !set_item(item.get(), "info", text_map(r.info)) ||
        PyList_Append(list.get(), item.get()) != 0) {
      return nullptr;
    }
  }
  // The list is not given away: the dict adds its own reference and the PyRef drops this one.
  if (PyDict_SetItemString(dict.get(), "layer_results", list.get()) != 0) return nullptr;
  return dict.release();
}

PyObject* brush_dict(const std::vector<render_traits::LayerBrushingResult>& answers) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : answers) {
    PyRef item = PyRef::steal(PyDict_New());
    if (!item || !python::serialize_layer_id_field(item.get(), r.layer_id) ||
        !set_item(item.get(), "info", text_map(r.info))) {
      return nullptr;
    }
    PyRef elements = PyRef::steal(PyDict_New());
    if (!elements) return nullptr;
    for (const auto& [k, texts] : r.element_info) {
      PyRef values = PyRef::steal(PyList_New(0));
      if (!values) return nullptr;
      for (const auto& t : texts) {
        PyRef s = PyRef::steal(new_str(t));
        if (!s || PyList_Append(values.get(), s.get()) != 0) return nullptr;
      }
      PyRef key = PyRef::steal(new_str(k));
      if (!key || PyDict_SetItem(elements.get(), key.get(), values.get()) != 0) return nullptr;
    }
    if (PyDict_SetItemString(item.get(), "element_info", elements.get()) != 0 ||
        PyList_Append(list.get(), item.get()) != 0) {
      return nullptr;
    }
  }
  // Ownership of the list passes to results_dict, which frees it even when wrapping fails.
  return results_dict(list.release());
}

PyObject* extent_dict(const std::vector<render_traits::LayerExtentResult>& answers) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : answers) {
    PyRef item = PyRef::steal(PyDict_New());
    if (!item || !python::serialize_layer_id_field(item.get(), r.layer_id) ||
        !set_item(item.get(), "x", float_pair(r.x)) || !set_item(item.get(), "y", float_pair(r.y)) ||
        !set_item(item.get(), "z", r.z ? float_pair(*r.z) : (Py_INCREF(Py_None), Py_None)) ||
        PyList_Append(list.get(), item.get()) != 0) {
      return nullptr;
    }
  }
  return results_dict(list.release());
}

// Steps run in order: code_format is required and decoded to a choice name, the name to a
// CodeFormat, then the render parameters are decoded and the script is rendered. Naming and choice
// errors raise a plain Python exception, parameter and rendering errors go through
// raise_binding_fault.
PyObject* render_to_script(PyObject* kwargs) {
  // A borrowed reference, so nothing is released; a call with no keyword arguments passes null
  // kwargs and gets the ValueError.
  PyObject* code_format = kwargs ? PyDict_GetItemString(kwargs, "code_format") : nullptr;
  if (code_format == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Missing required 'code_format' keyword argument");
    return nullptr;
  }
  std::string name;
  try {
    name = decode_choice_name(code_format, ChoiceKeyText::Converter);
  } catch (const DecodeError& e) {
    PyErr_SetString(e.python_type() ? e.python_type() : PyExc_Exception, e.what());
    return nullptr;
  }
  params::CodeFormat format;
  try {
    format = reader::choice_from_name<params::CodeFormat>(name);
  } catch (const reader::ReadError& e) {
    PyErr_SetString(PyExc_Exception, e.what());
    return nullptr;
  }
  params::RenderParams request;
  try {
    request = decode_render_params(kwargs);
  } catch (const DecodeError& e) {
    return asyncio_bridge::raise_binding_fault(
        std::string("called `Result::unwrap()` on an `Err` value: ") + e.what());
  }
  try {
    return new_str(render_script::render_to_script_aux(request, format));
  } catch (const std::exception& e) {
    return asyncio_bridge::raise_binding_fault(e.what());
  }
}

}  // namespace results

}  // namespace orvel_core::bindings
