// The engine's calls into the host (CPython). No Python.h here: callers stay host-agnostic.
#pragma once

#include <string_view>

namespace orvel_core::bindings::python {

// One Info record with target "orvel_core::bindings::python" (bridged to Python's logging).
void log_info(std::string_view text);

}  // namespace orvel_core::bindings::python
