/*
 * Turns an Error into text by putting a prefix for its kind before its message, and passes log
 * lines to the tracing layer.
 */
#include "pv/tracing/tracing.h"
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

void log(LogLevel level, std::string_view target, std::string message) {
  // Warn keeps its level and every other LogLevel is emitted as info, so a new level needs a case
  // here.
  pv::tracing::event(level == LogLevel::Warn ? pv::tracing::Level::warn : pv::tracing::Level::info, target, message);
}

}  // namespace vexil_linalg
