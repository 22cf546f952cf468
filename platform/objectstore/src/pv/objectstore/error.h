// Errors of the object stores. They carry foreign causes boxed, so the
// stores depend on nothing above the platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pv/base/error.h"
#include "pv/base/result.h"

namespace pv::objectstore {

enum class ErrorKind {
  Generic,
  NotFound,
  InvalidPath,
  JoinError,
  NotSupported,
  AlreadyExists,
  Precondition,
  NotModified,
  NotImplemented,
  UnknownConfigurationKey,
};

std::string_view error_kind_name(ErrorKind k);

class Error : public pv::ErrorValue {
 public:
  // "Generic {store} error: {source}"
  static Error generic(std::string store, pv::BoxError source);
  // "Object at location {path} not found: {source}"
  static Error not_found(std::string path, pv::BoxError source);
  static Error invalid_path(pv::BoxError source);
  // "Error joining spawned task: {source}"
  static Error join_error(pv::BoxError source);
  // "Operation not supported: {source}"
  static Error not_supported(pv::BoxError source);
  static Error already_exists(std::string path, pv::BoxError source);
  static Error precondition(std::string path, pv::BoxError source);
  static Error not_modified(std::string path, pv::BoxError source);
  static Error not_implemented();
  static Error unknown_configuration_key(std::string store, std::string key);

  ErrorKind kind() const { return kind_; }
  const std::string& store() const { return store_; }
  const std::string& path() const { return path_; }
  const pv::BoxError* cause() const { return source_ ? &*source_ : nullptr; }

  std::string display() const override;
  std::string debug() const override;
  const pv::BoxError* source() const override { return cause(); }

 private:
  Error(ErrorKind k) : kind_(k) {}
  ErrorKind kind_;
  std::string store_;
  std::string path_;
  std::optional<pv::BoxError> source_;
};

template <class T>
using Result = pv::Result<T, Error>;

// The cause of a ranged read whose answer held other bytes than were
// asked for (another range, or a body of another length). Such an answer
// is wrong, not slow: readers report it and do not ask again.
class RangeMismatch : public pv::ErrorValue {
 public:
  explicit RangeMismatch(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

// Whether the error's cause is a RangeMismatch.
bool is_range_mismatch(const Error& e);

// An operating-system error as a boxed cause: "{message} (os error {code})".
pv::BoxError os_error(int code, std::string_view context = {});

}  // namespace pv::objectstore
