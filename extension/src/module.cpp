// The extension module orvel_deded._internal: initialisation and its six functions.
#include <chrono>
#include <new>

#include "bindings/asyncio_bridge.hpp"
#include "bindings/decode.hpp"
#include "bindings/py_object.hpp"
#include "bindings/python.hpp"
#include "bindings/results.hpp"
#include "docstrings.hpp"
#include "render.hpp"

namespace {

using namespace orvel_core;
using namespace orvel_core::bindings;
using asyncio_bridge::Output;

// ---- Argument binding ------------------------------------------------------------------------

// Binds the named parameters of a function from its positional arguments and keywords; the
// other keywords are left in `rest` (a new dict). Raises TypeError like Python functions do.
// Each value is owned from the moment it is stored, so a refusal part-way releases only what
// was taken.
bool bind_arguments(const char* function, const std::vector<const char*>& names, PyObject* args,
                    PyObject* kwargs, std::vector<PyRef>& values, PyRef& rest) {
  // A null args tuple counts as no positional arguments; calls made with keywords only may arrive
  // this way.
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  // Too many positionals are refused before anything is stored; for example, pick_py called with
  // three gives "pick_py() takes 2 positional arguments but 3 were given".
  if (nargs > static_cast<Py_ssize_t>(names.size())) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                 function, static_cast<Py_ssize_t>(names.size()), nargs);
    return false;
  }
  // Every slot starts empty, and an empty PyRef means "not given yet"; the duplicate check and the
  // missing check below both rely on that.
  values.clear();
  values.resize(names.size());
  // Positionals fill the slots in the order of `names`, so the first positional is always
  // names[0].
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    values[static_cast<std::size_t>(i)] = PyRef::borrow(PyTuple_GET_ITEM(args, i));
  }
  // Bound names are deleted from a copy, so the caller's keyword dict is never changed; if the
  // copy or the new dict fails, the Python error is already set and false is returned.
  rest = PyRef::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
  if (!rest) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* given = PyDict_GetItemString(rest.get(), names[i]);  // borrowed
    if (given == nullptr) continue;
    if (values[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   names[i]);
      return false;
    }
    // The value is stored, and so owned, before its key is deleted from `rest`, because `given` is
    // only borrowed from that dict and the deletion could otherwise release it.
    values[i] = PyRef::borrow(given);
    if (PyDict_DelItemString(rest.get(), names[i]) != 0) return false;
  }
  // Only the first missing name is reported, in the order of `names`.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!values[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                   function, names[i]);
      return false;
    }
  }
  return true;
}

// The outputs of bind_arguments: the values in the order of the names, and the leftover keywords
// that are later decoded as the request.
struct BoundArgs {
  std::vector<PyRef> values;
  PyRef rest;
};

// Used by the functions whose whole request comes as keywords.
bool no_positional(const char* function, PyObject* args) {
  if (args != nullptr && PyTuple_GET_SIZE(args) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd were given", function,
                 PyTuple_GET_SIZE(args));
    return false;
  }
  return true;
}

bool read_coordinate(PyObject* obj, const char* name, float& out) {
  // -1.0 is also a valid coordinate, so failure is recognised only when -1.0 comes back with an
  // error set; the original error's text is then re-raised as a TypeError that names the argument.
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    const std::string text = take_error_text();
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, text.c_str());
    return false;
  }
  // The double is narrowed to float, so a coordinate keeps only single precision.
  out = static_cast<float>(d);
  return true;
}

// Decodes the request's keywords, raising the binding fault on failure.
std::optional<params::RenderParams> decode_or_raise(PyObject* kwargs) {
  // Only DecodeError becomes the binding fault here; any other exception passes on to guarded().
  try {
    return decode_render_params(kwargs);
  } catch (const DecodeError& e) {
    asyncio_bridge::raise_binding_fault(e.what());
    return std::nullopt;
  }
}

// ---- The six functions ----------------------------------------------------------------------

PyObject* log_info_py(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // nargsf may carry the vectorcall offset flag; PyVectorcall_NARGS strips it to leave the plain
  // positional count.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* s = nullptr;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "log_info() takes 1 positional arguments but %zd were given",
                 nargs);
    return nullptr;
  }
  if (nargs == 1) s = args[0];
  // In vectorcall the keyword values follow the positionals in args, and kwnames holds their
  // names, so keyword i has the value args[nargs + i].
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(name, "s") != 0) {
      PyErr_Format(PyExc_TypeError, "log_info() got an unexpected keyword argument '%U'", name);
      return nullptr;
    }
    if (s != nullptr) {
      PyErr_SetString(PyExc_TypeError, "log_info() got multiple values for argument 's'");
      return nullptr;
    }
    s = args[nargs + i];
  }
  if (s == nullptr) {
    PyErr_SetString(PyExc_TypeError, "log_info() missing 1 required positional argument: 's'");
    return nullptr;
  }
  if (!PyUnicode_Check(s)) {
    PyErr_Format(PyExc_TypeError, "argument 's': '%s' object cannot be converted to 'PyString'",
                 type_name(s).c_str());
    return nullptr;
  }
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object and stays valid while `s` is alive, which covers
  // the log call; a string that cannot be encoded fails here with the error already set.
  const char* text = PyUnicode_AsUTF8AndSize(s, &size);
  if (text == nullptr) return nullptr;
  python::log_info(std::string_view(text, static_cast<std::size_t>(size)));
  Py_RETURN_NONE;
}

PyObject* render_py(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_positional("render_py", args)) return nullptr;
  // Everything the function needs is in the keywords, so the whole kwargs dict is decoded as the
  // request.
  auto request = decode_or_raise(kwargs);
  if (!request) return nullptr;
  // The stores are derived from *request before it is moved into the task on the last line; if
  // these two steps were swapped, they would read a moved-from request.
  auto stores = render::stores_from_params(*request);
  // The coroutine lambda has no captures and takes its inputs by value: a coroutine's parameters
  // are copied into its frame, while lambda captures are not, so the task owns its inputs after
  // this call returns.
  auto body = [](params::RenderParams p,
                 std::optional<render_traits::StoreMap> s) -> runtime::Task<Output> {
    // The result is kept behind a shared_ptr so the callable returned to the bridge can be copied
    // cheaply and keeps the bytes alive until it builds the Python bytes object.
    auto bytes = std::make_shared<std::vector<uint8_t>>(
        co_await render::render(std::move(p), std::move(s)));
    co_return [bytes]() -> PyObject* {
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                       static_cast<Py_ssize_t>(bytes->size()));
    };
  };
  return asyncio_bridge::spawn_request(body(std::move(*request), std::move(stores)));
}

PyObject* pick_py(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  // Only screen_x and screen_y are bound by name; every other keyword stays in bound.rest and
  // becomes the render request.
  if (!bind_arguments("pick_py", {"screen_x", "screen_y"}, args, kwargs, bound.values, bound.rest)) {
    return nullptr;
  }
  float x = 0, y = 0;
  // The coordinates are checked before the request is decoded, so a bad coordinate raises
  // TypeError even when the request is also invalid.
  if (!read_coordinate(bound.values[0].get(), "screen_x", x)) return nullptr;
  if (!read_coordinate(bound.values[1].get(), "screen_y", y)) return nullptr;
  auto request = decode_or_raise(bound.rest.get());
  if (!request) return nullptr;
  auto stores = render::stores_from_params(*request);
  auto body = [](params::RenderParams p, std::optional<render_traits::StoreMap> s, float sx,
                 float sy) -> runtime::Task<Output> {
    auto answer = std::make_shared<picking::PickAnswer>(
        co_await picking::pick(std::move(p), std::move(s), sx, sy));
    co_return [answer]() -> PyObject* { return results::pick_dict(*answer); };
  };
  return asyncio_bridge::spawn_request(body(std::move(*request), std::move(stores), x, y));
}

PyObject* brush_py(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArgs bound;
  // brush_params may be given by position or by keyword; the remaining keywords are decoded first,
  // so a bad render request is reported before a bad brush.
  if (!bind_arguments("brush_py", {"brush_params"}, args, kwargs, bound.values, bound.rest)) {
    return nullptr;
  }
  auto request = decode_or_raise(bound.rest.get());
  if (!request) return nullptr;
  render_traits::BrushParams brush;
  try {
    brush = decode_brush_params(bound.values[0].get());
  } catch (const DecodeError& e) {
    // raise_binding_fault's return value is returned as the call's result, as in guarded().
    return asyncio_bridge::raise_binding_fault(e.what());
  }
  auto stores = render::stores_from_params(*request);
  auto body = [](params::RenderParams p, render_traits::BrushParams b,
                 std::optional<render_traits::StoreMap> s) -> runtime::Task<Output> {
    auto answers = std::make_shared<std::vector<render_traits::LayerBrushingResult>>(
        co_await brushing::brush(std::move(p), std::move(b), std::move(s)));
    co_return [answers]() -> PyObject* { return results::brush_dict(*answers); };
  };
  return asyncio_bridge::spawn_request(
      body(std::move(*request), std::move(brush), std::move(stores)));
}

PyObject* extent_py(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_positional("extent_py", args)) return nullptr;
  auto request = decode_or_raise(kwargs);
  if (!request) return nullptr;
  auto stores = render::stores_from_params(*request);
  auto body = [](params::RenderParams p,
                 std::optional<render_traits::StoreMap> s) -> runtime::Task<Output> {
    auto answers = std::make_shared<std::vector<render_traits::LayerExtentResult>>(
        co_await extent::extent(std::move(p), std::move(s)));
    co_return [answers]() -> PyObject* { return results::extent_dict(*answers); };
  };
  return asyncio_bridge::spawn_request(body(std::move(*request), std::move(stores)));
}

PyObject* render_to_script_py(PyObject*, PyObject* args, PyObject* kwargs) {
  if (!no_positional("render_to_script_py", args)) return nullptr;
  // No task is spawned here: the result of render_to_script is returned directly from the call.
  return results::render_to_script(kwargs);
}

PyObject* mark_finalizing(PyObject*, PyObject*) {
  // The Python sections are waited for before shutdown, so that Python calls from worker threads
  // stop while the interpreter is still alive.
  wait_for_python_sections();
  // Requests still running are cancelled and the engine's threads joined before the process
  // releases anything a GPU call might still use.
  asyncio_bridge::shut_down(std::chrono::seconds(5));
  Py_RETURN_NONE;
}

// No C++ exception leaves a function of the module: running out of memory (or any other fault)
// while reading a call's arguments raises the binding fault instead of ending the process.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
  // F runs inside the try, so an exception thrown while the arguments are bound or decoded becomes
  // a Python exception instead of crossing the C boundary.
  try {
    return F(self, args, kwargs);
  } catch (const std::bad_alloc&) {
    return asyncio_bridge::raise_binding_fault(
        "memory allocation failed: not enough memory to read the request");
  } catch (const std::exception& e) {
    return asyncio_bridge::raise_binding_fault(e.what());
  }
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded_fast(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
  try {
    return F(self, args, n, kwnames);
  } catch (const std::bad_alloc&) {
    // For log_info a failed allocation raises MemoryError through PyErr_NoMemory rather than the
    // binding fault.
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return asyncio_bridge::raise_binding_fault(e.what());
  }
}

// The casts through void* turn each wrapper's real signature into PyCFunction; the flags tell
// Python which signature to call it with, so each flag must match its wrapper: FASTCALL for
// guarded_fast, VARARGS for guarded.
PyMethodDef kFunctions[] = {
    {"log_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded_fast<log_info_py>)),
     METH_FASTCALL | METH_KEYWORDS, orvel_deded::docs::kLogInfo},
    {"render_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded<render_py>)),
     METH_VARARGS | METH_KEYWORDS, orvel_deded::docs::kRenderPy},
    {"pick_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded<pick_py>)),
     METH_VARARGS | METH_KEYWORDS, orvel_deded::docs::kPickPy},
    {"brush_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded<brush_py>)),
     METH_VARARGS | METH_KEYWORDS, orvel_deded::docs::kBrushPy},
    {"extent_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded<extent_py>)),
     METH_VARARGS | METH_KEYWORDS, orvel_deded::docs::kExtentPy},
    {"render_to_script_py",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(guarded<render_to_script_py>)),
     METH_VARARGS | METH_KEYWORDS, orvel_deded::docs::kRenderToScriptPy},
};

// This definition is not in kFunctions, so it is never added to the module; it reaches Python only
// through the atexit registration.
PyMethodDef kMarkFinalizing = {"_mark_finalizing", mark_finalizing, METH_NOARGS, nullptr};

// Python calls from worker threads must stop before the interpreter goes away.
bool register_finalizing_hook() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&kMarkFinalizing, nullptr));
  if (!hook) return false;
  // The "O" format passes the hook as the single argument to atexit.register; a null result means
  // the call failed with the error set.
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(r);
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module");
    return -1;
  }
  // Both initialisers run on every execution of the module, before the logging bridge is
  // installed.
  if (!asyncio_bridge::init_python_objects() || !init_decoding()) return -1;
  {
    // The Gil guard is held only for this block and is released before the hook is registered.
    Gil gil;
    const std::string failure = python::install_logging_bridge();
    if (!failure.empty()) {
      asyncio_bridge::raise_binding_fault(failure);
      return -1;
    }
  }
  // The flag is static, so the atexit hook is registered at most once per process even if the
  // module is executed again.
  static bool hook_registered = false;
  if (!hook_registered) {
    if (!register_finalizing_hook()) return -1;
    hook_registered = true;
  }
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return -1;
  for (PyMethodDef& def : kFunctions) {
    // Each function gets the module's name as its module, so its __module__ names this module.
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, nullptr, PyModule_GetNameObject(module)));
    if (!fn) return -1;
    // The attribute name is read back from the function's __name__, which comes from the table
    // entry, so __all__ and the module attributes always agree.
    PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name || PyList_Append(all.get(), name.get()) != 0) return -1;
    if (PyObject_SetAttr(module, name.get(), fn.get()) != 0) return -1;
  }
  // __all__ lists the six functions in table order; AddObjectRef takes a new reference, so `all`
  // is still released by its PyRef.
  if (PyModule_AddObjectRef(module, "__all__", all.get()) != 0) return -1;
  // The two fault types are exposed under the names EngineFault and RequestFault.
  if (PyModule_AddObjectRef(module, "EngineFault", asyncio_bridge::binding_fault_type()) != 0 ||
      PyModule_AddObjectRef(module, "RequestFault", asyncio_bridge::request_fault_type()) != 0) {
    return -1;
  }
  return 0;
}

// Multi-phase initialisation: the exec slot adds the functions, and Py_mod_gil is declared only
// where the version check admits it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// No method table is given (functions come from exec_module) and the state size is 0, so the
// module keeps no per-module state.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// PyModuleDef_Init only returns the definition; Python then creates the module and runs the exec
// slot.
PyMODINIT_FUNC PyInit__internal(void) { return PyModuleDef_Init(&kModule); }
