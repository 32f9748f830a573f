// Reading the request functions' Python arguments: keyword arguments into `RenderParams`,
// `brush_params` into `BrushParams`, and any host value into a generic JSON value.
#pragma once

#include "bindings/py_object.hpp"
#include "json.hpp"
#include "params.hpp"
#include "render_traits.hpp"

namespace orvel_core::bindings {

// A decoding failure: one message. Raised at the call as the binding layer's fault exception.
// `python_type` is the Python exception a synchronous caller raises instead of the fault,
// where one is given.
class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string message, PyObject* python_type = nullptr)
      : message_(std::move(message)), python_type_(python_type) {}
  const char* what() const noexcept override { return message_.c_str(); }
  PyObject* python_type() const { return python_type_; }

 private:
  std::string message_;
  PyObject* python_type_;
};

// Imports what decoding asks of Python, when the module is executed. False with an exception set.
bool init_decoding();

// `kwargs` may be null or empty: the default request.
params::RenderParams decode_render_params(PyObject* kwargs);
render_traits::BrushParams decode_brush_params(PyObject* brush);
// The variant name of a choice: a str, or the one key (a str) of a mapping. Only what the
// mapping yields counts, never the length it reports.
// A key that is not a str is named by the record reader's text or by the converter's.
enum class ChoiceKeyText { Record, Converter };
std::string decode_choice_name(PyObject* obj, ChoiceKeyText key_text);
// The generic value of a host object (NaN and infinities become null).
json::Value to_generic(PyObject* obj);

}  // namespace orvel_core::bindings
