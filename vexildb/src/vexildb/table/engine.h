// Internal to the table layer: what the table operations share.
#pragma once

#include <string_view>

#include "vexildb/error.h"

namespace vexildb {

// NotSupported naming an operation whose engine part this build lacks.
Error engine_missing(std::string_view operation);

}  // namespace vexildb
