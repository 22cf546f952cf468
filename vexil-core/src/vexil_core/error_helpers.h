// Shorthands for errors built from plain text, for the code that raises
// them often. They sit apart from error.h so that only their users see them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vexil_core/error.h"

namespace vexil_core {

// InvalidInput with a boxed copy of `message` as its source; the same error
// as error::invalid_input_from_str.
inline Error invalid_input_from_str(std::string_view message, Location loc = Location::current()) {
  return error::invalid_input_from_str(message, loc);
}

namespace error {
// IO with `message`, boxed, as its source.
inline Error io_error_from_string(std::string message, Location loc = Location::current()) {
  return Error::io(box_text(std::move(message)), loc);
}
}  // namespace error

}  // namespace vexil_core
