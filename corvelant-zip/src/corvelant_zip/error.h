// Errors of the ZIP reader. An error is one owned pointer so that results
// stay small.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pv/base/debug.h"
#include "pv/base/error.h"

namespace corvelant_zip {

enum class ErrorKind : uint8_t {
  MissingEndOfCentralDirectory,
  MissingZip64EndOfCentralDirectory,
  BufferTooSmall,
  InvalidSignature,
  InvalidChecksum,
  InvalidSize,
  InvalidUtf8,
  InvalidInput,
  InvalidEndOfCentralDirectory,
  IO,
  Io,
  Eof,
  FileNotFound,
  UnsupportedCompressionMethod,
};

// The kind decides which of the other fields carry meaning; the rest keep their defaults. A
// FileNotFound error, for instance, fills text and leaves expected, actual and method at 0.
struct ErrorInner {
  ErrorKind kind = ErrorKind::InvalidInput;
  uint64_t expected = 0;  // InvalidSignature, InvalidChecksum, InvalidSize
  uint64_t actual = 0;
  std::string text;  // InvalidUtf8, InvalidInput, IO, Io (the I/O message), FileNotFound (the name)
  uint16_t method = 0;
  // Set through with_eocd. It stays empty when no record offset was attached, so an offset of 0
  // remains distinct from none.
  std::optional<uint64_t> eocd_offset;
};

class Error : public pv::ErrorValue {
 public:
  explicit Error(ErrorInner inner) : inner(std::make_unique<ErrorInner>(std::move(inner))) {}
  // Copying clones the ErrorInner, so two errors never share state. The source must still own its
  // ErrorInner: a moved-from Error holds a null pointer and may be neither copied nor asked for
  // its kind.
  Error(const Error& o) : inner(std::make_unique<ErrorInner>(*o.inner)) {}
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  static Error of(ErrorKind kind) {
    ErrorInner i;
    i.kind = kind;
    return Error(std::move(i));
  }
  static Error mismatch(ErrorKind kind, uint64_t expected, uint64_t actual) {
    ErrorInner i;
    i.kind = kind;
    i.expected = expected;
    i.actual = actual;
    return Error(std::move(i));
  }
  static Error file_not_found(std::string name) {
    ErrorInner i;
    i.kind = ErrorKind::FileNotFound;
    i.text = std::move(name);
    return Error(std::move(i));
  }
  static Error io(ErrorKind kind, std::string message) {
    ErrorInner i;
    i.kind = kind;
    i.text = std::move(message);
    return Error(std::move(i));
  }
  static Error unsupported_method(uint16_t method) {
    ErrorInner i;
    i.kind = ErrorKind::UnsupportedCompressionMethod;
    i.method = method;
    return Error(std::move(i));
  }
  // Callable on an rvalue only. The existing ErrorInner is changed in place and its pointer moves
  // into the result, so adding the offset costs no second allocation.
  Error with_eocd(uint64_t offset) && {
    inner->eocd_offset = offset;
    return std::move(*this);
  }

  ErrorKind kind() const { return inner->kind; }
  std::string message() const;
  std::string display() const override { return message(); }
  std::string debug() const override;
  void debug_fmt(pv::DebugWriter& w) const override;

  std::unique_ptr<ErrorInner> inner;
};

}  // namespace corvelant_zip
