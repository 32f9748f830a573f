// Reading the request functions' Python arguments: keyword arguments into `RenderParams`,
// `brush_params` into `BrushParams`, and any host value into a generic JSON value.
#pragma once

#include "bindings/py_object.hpp"
#include "json.hpp"
#include "params.hpp"
#include "render_traits.hpp"

namespace orvel_core::bindings {

// A decoding failure: one message. Raised at the call as the binding layer's fault exception.
class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// `kwargs` may be null or empty: the default request.
params::RenderParams decode_render_params(PyObject* kwargs);
render_traits::BrushParams decode_brush_params(PyObject* brush);
// The generic value of a host object (NaN and infinities become null).
json::Value to_generic(PyObject* obj);

}  // namespace orvel_core::bindings
