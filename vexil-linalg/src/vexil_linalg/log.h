// Log records of the vector-math library. They go to spdlog by default; a
// process (or a test) may install its own sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vexil_linalg {

enum class LogLevel { Info, Warn };

struct LogRecord {
  LogLevel level;
  std::string_view target;  // "vexil_linalg::kmeans", "vexil_index::vector::kmeans"
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs a sink (an empty function restores the default); returns the
// previous one.
LogSink set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string message);

}  // namespace vexil_linalg
