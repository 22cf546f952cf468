// The error of the table layer: what a connection or table operation
// reports, with the engine's, the object store's and the columnar library's
// errors wrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "pv/base/debug.h"
#include "pv/base/error.h"
#include "pv/base/result.h"
#include "pv/columnar/error.h"
#include "pv/objectstore/error.h"
#include "vexil_core/error.h"

namespace vexildb {

enum class ErrorKind : uint8_t {
  InvalidTableName,
  InvalidInput,
  TableNotFound,
  EmbeddingFunctionNotFound,
  TableAlreadyExists,
  CreateDir,
  Schema,
  Runtime,
  ObjectStore,
  Vexil,
  Arrow,
  NotSupported,
  Other,
};

std::string_view error_kind_name(ErrorKind k);

class Error : public pv::ErrorValue {
 public:
  static Error invalid_table_name(std::string name, std::string reason);
  static Error invalid_input(std::string message);
  static Error table_not_found(std::string name);
  static Error embedding_function_not_found(std::string name, std::string reason);
  static Error table_already_exists(std::string name);
  static Error create_dir(std::string path, std::error_code source);
  static Error schema(std::string message);
  static Error runtime(std::string message);
  static Error object_store(pv::objectstore::Error source);
  static Error vexil(vexil_core::Error source);
  static Error arrow(pv::columnar::Error source);
  static Error not_supported(std::string message);
  static Error other(std::string message, std::optional<pv::BoxError> source = std::nullopt);

  ErrorKind kind() const { return kind_; }
  // The first text member (name, message or path), empty for wrapping kinds.
  const std::string& text() const { return text_; }
  // The reason of InvalidTableName and EmbeddingFunctionNotFound.
  const std::string& reason() const { return reason_; }

  std::string display() const override;
  std::string debug() const override;
  const pv::BoxError* source() const override { return source_ ? &*source_ : nullptr; }
  void debug_fmt(pv::DebugWriter& w) const;

 private:
  explicit Error(ErrorKind k) : kind_(k) {}
  ErrorKind kind_;
  std::string text_;
  std::string reason_;
  std::optional<pv::BoxError> source_;
};

template <class T>
using Result = pv::Result<T, Error>;

}  // namespace vexildb
