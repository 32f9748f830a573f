#include "bindings/python.hpp"

#include "log.hpp"

namespace orvel_core::bindings::python {

void log_info(std::string_view text) {
  ORVEL_LOG_INFO("orvel_core::bindings::python", text);
}

}  // namespace orvel_core::bindings::python
