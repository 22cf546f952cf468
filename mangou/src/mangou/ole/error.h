// Errors of the compound-file reader and of the readers built on it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "mangou/common/io_error.h"
#include "mangou/error.h"

namespace mangou::ole {

class OleError {
 public:
  struct Io {
    IoError error;
  };
  struct InvalidFormat {
    std::string message;
  };
  struct Other {
    std::string message;
  };
  struct NotOleFile {};
  struct CorruptedFile {
    std::string message;
  };
  struct StreamNotFound {};
  using Value = std::variant<Io, InvalidFormat, Other, NotOleFile, CorruptedFile, StreamNotFound>;

  template <class K>
  requires std::is_constructible_v<Value, K&&> OleError(K&& k) : value_(std::forward<K>(k)) {}

  // 0 Io, 1 InvalidFormat, 2 Other, 3 NotOleFile, 4 CorruptedFile, 5 StreamNotFound.
  uint8_t kind() const { return static_cast<uint8_t>(value_.index()); }
  const Value& value() const { return value_; }
  std::string display() const;
  // The library error of the entry points.
  Error to_error() const;

 private:
  Value value_;
};

// The error of the Word and PowerPoint binary layers. Kinds by number: 0-5 a
// compound-file error (its own kind number), 6 an I/O error, 7 a message kind
// none of the readers builds, 8 invalid format, 9 not found (a name), 10 corrupted.
class OleDocumentError {
 public:
  struct Io {
    IoError error;
  };
  struct Other {
    std::string message;
  };
  struct InvalidFormat {
    std::string message;
  };
  struct NotFound {
    std::string message;
  };
  struct Corrupted {
    std::string message;
  };
  using Value = std::variant<OleError, Io, Other, InvalidFormat, NotFound, Corrupted>;
  // The same kinds under their other names.
  using Ole = OleError;
  using ComponentNotFound = NotFound;
  using CorruptedFile = Corrupted;

  template <class K>
  requires std::is_constructible_v<Value, K&&> OleDocumentError(K&& k) : value_(std::forward<K>(k)) {}

  static OleDocumentError invalid_format(std::string m) { return InvalidFormat{std::move(m)}; }
  static OleDocumentError corrupted(std::string m) { return Corrupted{std::move(m)}; }
  static OleDocumentError not_found(std::string m) { return NotFound{std::move(m)}; }

  uint8_t kind() const;
  const Value& value() const { return value_; }
  // The carried text (empty for kinds without one).
  std::string message() const;
  std::string display() const;
  Error to_error() const;

 private:
  Value value_;
};

}  // namespace mangou::ole

namespace mangou::ole::doc {
using DocError = OleDocumentError;
}
namespace mangou::ole::ppt {
using PptError = OleDocumentError;
}
