// Error constructors shared by the encoders and decoders.
#pragma once

#include <string>
#include <string_view>

#include "vexil_core/error.h"

namespace vexil_encoding {

// Values or shapes an operation refuses.
vexil_core::Error invalid_input(std::string message, vexil_core::Location loc = vexil_core::Location::current());
// Stored bytes or descriptions that cannot be right.
vexil_core::Error corrupt_page(std::string message, vexil_core::Location loc = vexil_core::Location::current());
// A decoder's corrupt-page error (which names no file: decoders do not know
// the file they read) naming `path`, the file it was met in; every other
// error as it is.
vexil_core::Error in_file(vexil_core::Error e, std::string_view path);
vexil_core::Error not_supported(std::string message, vexil_core::Location loc = vexil_core::Location::current());
// Rows a read asks of a column past its last row: the caller broke the
// contract of its ranges.
vexil_core::Error rows_past_column(vexil_core::Location loc = vexil_core::Location::current());
// Fixed-size lists of `column` whose valid lists hold null items: 2.1 pages
// keep the validity of whole lists only.
vexil_core::Error null_list_items(std::string_view column, vexil_core::Location loc = vexil_core::Location::current());

}  // namespace vexil_encoding
