// Errors of the vector-math functions, returned as values. The kinds and
// their display prefixes are those of the columnar library's errors, so the
// array entry points pass them on unchanged and the index and dataset layers
// wrap them into the engine error the same way.
#pragma once

#include <string>

#include "pv/base/result.h"

namespace vexil_linalg {

enum class ErrorKind {
  InvalidArgument,    // "Invalid argument error: "
  Compute,            // "Compute error: "
  Schema,             // "Schema error: "
  NotYetImplemented,  // "Not yet implemented: "
};

struct Error {
  ErrorKind kind;
  std::string message;

  static Error invalid_argument(std::string m) { return {ErrorKind::InvalidArgument, std::move(m)}; }
  static Error compute(std::string m) { return {ErrorKind::Compute, std::move(m)}; }
  static Error schema(std::string m) { return {ErrorKind::Schema, std::move(m)}; }
  static Error not_yet_implemented(std::string m) { return {ErrorKind::NotYetImplemented, std::move(m)}; }
  // A dimension (run length) of zero.
  static Error zero_chunk_size() { return invalid_argument("chunk size must be non-zero"); }

  // The kind's prefix followed by the message.
  std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = pv::Result<T, Error>;
using Status = pv::Result<void, Error>;

}  // namespace vexil_linalg
