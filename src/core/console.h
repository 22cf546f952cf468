// Console lines of the application: progress to standard output, warnings
// and errors to standard error. One console for the whole program (the one of
// the configuration module); these helpers add the line break.
#pragma once

#include <string_view>

#include "config/console.h"

namespace parlevox::core::console {

// Writes `line` followed by "\n" to standard output.
void out(std::string_view line);
// Writes `line` followed by "\n" to standard error.
void err(std::string_view line);

// While a Capture lives, lines go to it instead of the process streams.
using Capture = config::console::Capture;

}  // namespace parlevox::core::console
