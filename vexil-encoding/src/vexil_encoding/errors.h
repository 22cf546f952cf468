// Error constructors shared by the encoders and decoders.
#pragma once

#include <string>

#include "vexil_core/error.h"

namespace vexil_encoding {

// Values or shapes an operation refuses.
vexil_core::Error invalid_input(std::string message, vexil_core::Location loc = vexil_core::Location::current());
// Stored bytes or descriptions that cannot be right.
vexil_core::Error corrupt_page(std::string message, vexil_core::Location loc = vexil_core::Location::current());
vexil_core::Error not_supported(std::string message, vexil_core::Location loc = vexil_core::Location::current());

}  // namespace vexil_encoding
