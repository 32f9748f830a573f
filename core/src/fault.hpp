// Request faults: broken preconditions and invalid parameters end the request they occur in
// with a fixed message. They travel as C++ exceptions inside the request task and reach the
// host as the asynchronous bridge's fault exception; they never cross a C API boundary.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel_core {

class RequestFault : public std::runtime_error {
 public:
  explicit RequestFault(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fault(const std::string& message);

// A read or an operation that had to succeed failed: "called `Result::unwrap()` on an `Err`
// value: " followed by the error's text.
[[noreturn]] void unwrap_failed(std::string_view error);

// A lookup that had to find a value found none.
[[noreturn]] void missing_value();

// An index at or beyond a list's length.
[[noreturn]] void index_out_of_bounds(std::size_t length, std::size_t index);

// An equality check failed; carries the record's own message and both values.
template <typename L, typename R>
[[noreturn]] void assert_eq_failed(std::string_view message, const L& left, const R& right) {
  std::ostringstream out;
  out << "assertion `left == right` failed: " << message << "\n  left: " << left
      << "\n right: " << right;
  fault(out.str());
}

template <typename L, typename R>
void assert_eq(const L& left, const R& right, std::string_view message) {
  if (!(left == right)) assert_eq_failed(message, left, right);
}

}  // namespace orvel_core
