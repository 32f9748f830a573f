/*
 * Builds the fixed fault messages and ends the current request by throwing them as a RequestFault.
 */
#include "fault.hpp"

namespace orvel_core {

// Each helper below ends here, which is what makes them noreturn.
void fault(const std::string& message) { throw RequestFault(message); }

void unwrap_failed(std::string_view error) {
  fault("called `Result::unwrap()` on an `Err` value: " + std::string(error));
}

void missing_value() { fault("called `Option::unwrap()` on a `None` value"); }

void index_out_of_bounds(std::size_t length, std::size_t index) {
  fault("index out of bounds: the len is " + std::to_string(length) + " but the index is " +
        std::to_string(index));
}

}  // namespace orvel_core
