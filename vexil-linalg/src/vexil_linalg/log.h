// Log records of the vector-math library: events of the engine's tracing
// layer, so that its level, its subscribers and the spans they happen in
// apply to them as to every other engine record.
#pragma once

#include <string>
#include <string_view>

namespace vexil_linalg {

enum class LogLevel { Info, Warn };

// `target` is "vexil_linalg::kmeans" or "vexil_index::vector::kmeans".
void log(LogLevel level, std::string_view target, std::string message);

}  // namespace vexil_linalg
