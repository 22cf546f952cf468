// The I/O errors of the object writer, before callers turn them into
// engine errors.
#pragma once

#include <optional>
#include <string>

#include "pv/base/error.h"

namespace vexil_io {

// Carries a kind to branch on, which the displayed text leaves out, with a message and an optional
// owned cause.
enum class IoErrorKind { Other, NotFound, ConnectionReset, WriteZero, UnexpectedEof, InvalidInput };

class IoError : public pv::ErrorValue {
 public:
  IoError(IoErrorKind kind, std::string message, std::optional<pv::BoxError> source = std::nullopt)
      : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}
  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // An empty message over a source gives the source's text alone, with no leading colon; "write"
  // over "disk full" gives "write: disk full".
  std::string display() const override {
    if (source_ && message_.empty()) return source_->display();
    if (source_) return message_ + ": " + source_->display();
    return message_;
  }
  // Points into this error, so it must not outlive it; null when there is no cause.
  const pv::BoxError* source() const override { return source_ ? &*source_ : nullptr; }

 private:
  IoErrorKind kind_;
  std::string message_;
  std::optional<pv::BoxError> source_;
};

}  // namespace vexil_io
