#include <spdlog/spdlog.h>

#include <mutex>

#include "vexil_linalg/error.h"
#include "vexil_linalg/log.h"

namespace vexil_linalg {

std::string Error::display() const {
  std::string_view prefix;
  switch (kind) {
    case ErrorKind::InvalidArgument:
      prefix = "Invalid argument error: ";
      break;
    case ErrorKind::Compute:
      prefix = "Compute error: ";
      break;
    case ErrorKind::Schema:
      prefix = "Schema error: ";
      break;
    case ErrorKind::NotYetImplemented:
      prefix = "Not yet implemented: ";
      break;
  }
  std::string out;
  out.reserve(prefix.size() + message.size());
  out.append(prefix);
  out.append(message);
  return out;
}

namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& sink_slot() {
  static LogSink s;
  return s;
}
}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  LogSink old = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return old;
}

void log(LogLevel level, std::string_view target, std::string message) {
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(LogRecord{level, target, std::move(message)});
    return;
  }
  if (level == LogLevel::Warn) {
    spdlog::warn("{}: {}", target, message);
  } else {
    spdlog::info("{}: {}", target, message);
  }
}

}  // namespace vexil_linalg
