/*
 * Builds the error values of the object stores and renders them as text. The factories pick a kind
 * and fill just the fields that kind uses; display() and debug() switch on the same kind to decide
 * which fields to print. A new kind therefore needs a factory, a name in error_kind_name and a
 * look at both renderers. Two free helpers turn operating-system codes into boxed causes and
 * recognise a range mismatch behind an error.
 */
#include "pv/objectstore/error.h"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "pv/base/debug.h"

namespace pv::objectstore {

// The switch has no default, so a compiler that warns about unhandled enumerators points at a kind
// added without a name. The return after it covers a value outside the enum.
std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Generic:
      return "Generic";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::InvalidPath:
      return "InvalidPath";
    case ErrorKind::JoinError:
      return "JoinError";
    case ErrorKind::NotSupported:
      return "NotSupported";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::Precondition:
      return "Precondition";
    case ErrorKind::NotModified:
      return "NotModified";
    case ErrorKind::NotImplemented:
      return "NotImplemented";
    case ErrorKind::UnknownConfigurationKey:
      return "UnknownConfigurationKey";
  }
  return "Generic";
}

// The source is emplaced because source_ is optional: kinds built without a cause leave it empty,
// and cause() then returns null.
Error Error::generic(std::string store, pv::BoxError source) {
  Error e(ErrorKind::Generic);
  e.store_ = std::move(store);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::not_found(std::string path, pv::BoxError source) {
  Error e(ErrorKind::NotFound);
  e.path_ = std::move(path);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::invalid_path(pv::BoxError source) {
  Error e(ErrorKind::InvalidPath);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::join_error(pv::BoxError source) {
  Error e(ErrorKind::JoinError);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::not_supported(pv::BoxError source) {
  Error e(ErrorKind::NotSupported);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::already_exists(std::string path, pv::BoxError source) {
  Error e(ErrorKind::AlreadyExists);
  e.path_ = std::move(path);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::precondition(std::string path, pv::BoxError source) {
  Error e(ErrorKind::Precondition);
  e.path_ = std::move(path);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::not_modified(std::string path, pv::BoxError source) {
  Error e(ErrorKind::NotModified);
  e.path_ = std::move(path);
  e.source_.emplace(std::move(source));
  return e;
}
Error Error::not_implemented() { return Error(ErrorKind::NotImplemented); }
// The rejected key travels in path_, so path() returns the key for this kind. No source is set, so
// cause() is null.
Error Error::unknown_configuration_key(std::string store, std::string key) {
  Error e(ErrorKind::UnknownConfigurationKey);
  e.store_ = std::move(store);
  e.path_ = std::move(key);
  return e;
}

std::string Error::display() const {
  // An absent source becomes empty text; the two kinds built without one, NotImplemented and
  // UnknownConfigurationKey, do not print it.
  std::string src = source_ ? source_->display() : std::string();
  switch (kind_) {
    case ErrorKind::Generic:
      return fmt::format("Generic {} error: {}", store_, src);
    case ErrorKind::NotFound:
      return fmt::format("Object at location {} not found: {}", path_, src);
    case ErrorKind::InvalidPath:
      return fmt::format("Encountered object with invalid path: {}", src);
    case ErrorKind::JoinError:
      return fmt::format("Error joining spawned task: {}", src);
    case ErrorKind::NotSupported:
      return fmt::format("Operation not supported: {}", src);
    case ErrorKind::AlreadyExists:
      return fmt::format("Object at location {} already exists: {}", path_, src);
    case ErrorKind::Precondition:
      return fmt::format("Request precondition failure for path {}: {}", path_, src);
    case ErrorKind::NotModified:
      return fmt::format("Object at location {} not modified: {}", path_, src);
    case ErrorKind::NotImplemented:
      return "Operation not yet implemented.";
    case ErrorKind::UnknownConfigurationKey:
      return fmt::format("Configuration key: '{}' is not valid for store '{}'.", path_, store_);
  }
  return src;
}

std::string Error::debug() const {
  // Doubled braces in the formats below are fmt's escape for literal ones: a NotFound reads
  // NotFound { path: ..., source: ... }.
  std::string src = source_ ? source_->debug() : std::string("None");
  switch (kind_) {
    case ErrorKind::Generic:
      return fmt::format("Generic {{ store: {}, source: {} }}", pv::debug_string(store_), src);
    case ErrorKind::NotFound:
    case ErrorKind::AlreadyExists:
    case ErrorKind::Precondition:
    case ErrorKind::NotModified:
      return fmt::format("{} {{ path: {}, source: {} }}", error_kind_name(kind_), pv::debug_string(path_), src);
    case ErrorKind::NotImplemented:
      return "NotImplemented";
    case ErrorKind::UnknownConfigurationKey:
      return fmt::format("UnknownConfigurationKey {{ store: {}, key: {} }}", pv::debug_string(store_),
                         pv::debug_string(path_));
    // InvalidPath, JoinError and NotSupported land here, having a source and nothing else. A new
    // kind would land here too, without its path or store and without a compiler warning.
    default:
      return fmt::format("{} {{ source: {} }}", error_kind_name(kind_), src);
  }
}

// On Linux, code 2 with the context "open" gives "open: No such file or directory (os error 2)";
// without a context the text starts at the message.
pv::BoxError os_error(int code, std::string_view context) {
  std::string text = std::system_category().message(code) + fmt::format(" (os error {})", code);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return pv::BoxError::msg(std::move(text));
}

bool is_range_mismatch(const Error& e) {
  // The null test comes first because some kinds carry no cause; for those the answer is false.
  const pv::BoxError* cause = e.cause();
  return cause && cause->downcast<RangeMismatch>() != nullptr;
}

}  // namespace pv::objectstore
