// The engine's one error type and the conversions of foreign errors into it.
//
// Every fallible engine operation returns `vexil_core::Result<T>`. An error
// records where it was raised: direct creation takes the raising site's
// location through a defaulted `Location::current()` argument, and the
// conversions record the location of the code that received the foreign
// error (their caller).
#pragma once

#include <cstdint>
#include <optional>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "pv/base/debug.h"
#include "pv/base/error.h"
#include "pv/base/result.h"
#include "pv/columnar/error.h"
#include "pv/query/error.h"
#include "pv/query/sql_error.h"
#include "pv/runtime/runtime.h"

namespace vexil_core {

struct Location {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;

  // The caller's location (used as a defaulted argument).
#if defined(__cpp_lib_source_location)
  static Location current(std::source_location s = std::source_location::current()) {
    return Location{s.file_name(), s.line(), s.column()};
  }
#else
  static Location current(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                          uint32_t column = __builtin_COLUMN()) {
    return Location{file, line, column};
  }
#endif
  // "file:line:column"
  std::string to_string() const;
  friend bool operator==(const Location& a, const Location& b) {
    return std::string_view(a.file) == b.file && a.line == b.line && a.column == b.column;
  }
};
void debug_fmt(pv::DebugWriter& w, const Location& l);

// Kinds in their fixed order; the value is the kind's index.
enum class ErrorKind : uint8_t {
  InvalidInput,
  DatasetAlreadyExists,
  SchemaMismatch,
  DatasetNotFound,
  CorruptFile,
  NotSupported,
  CommitConflict,
  Internal,
  PrerequisiteFailed,
  Arrow,
  Schema,
  NotFound,
  IO,
  Index,
  IndexNotFound,
  InvalidTableLocation,
  Stop,
  Wrapped,
  Cloned,
  Execution,
  InvalidRef,
  RefConflict,
  RefNotFound,
  Cleanup,
  VersionNotFound,
  VersionConflict,
};

std::string_view error_kind_name(ErrorKind k);

class Error : public pv::ErrorValue {
 public:
  using L = Location;

  static Error invalid_input(pv::BoxError source, L loc = L::current());
  static Error dataset_already_exists(std::string uri, L loc = L::current());
  static Error schema_mismatch(std::string difference, L loc = L::current());
  static Error dataset_not_found(std::string path, pv::BoxError source, L loc = L::current());
  static Error corrupt_file(std::string path, pv::BoxError source, L loc = L::current());
  static Error not_supported(pv::BoxError source, L loc = L::current());
  static Error commit_conflict(uint64_t version, pv::BoxError source, L loc = L::current());
  static Error internal(std::string message, L loc = L::current());
  static Error prerequisite_failed(std::string message, L loc = L::current());
  static Error arrow(std::string message, L loc = L::current());
  static Error schema(std::string message, L loc = L::current());
  static Error not_found(std::string uri, L loc = L::current());
  static Error io(pv::BoxError source, L loc = L::current());
  static Error index(std::string message, L loc = L::current());
  static Error index_not_found(std::string identity, L loc = L::current());
  static Error invalid_table_location(std::string message);
  static Error stop();
  static Error wrapped(pv::BoxError error, L loc = L::current());
  static Error cloned(std::string message, L loc = L::current());
  static Error execution(std::string message, L loc = L::current());
  static Error invalid_ref(std::string message);
  static Error ref_conflict(std::string message);
  static Error ref_not_found(std::string message);
  static Error cleanup(std::string message);
  static Error version_not_found(std::string message);
  static Error version_conflict(std::string message, uint16_t major_version, uint16_t minor_version,
                                L loc = L::current());

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  ErrorKind kind() const noexcept { return kind_; }
  // The text member: message, uri, difference, identity or path, by kind.
  const std::string& text() const noexcept { return text_; }
  const std::string& message() const noexcept { return text_; }
  // The boxed member (`source` or, for Wrapped, `error`), when the kind has one.
  const pv::BoxError* boxed() const noexcept { return boxed_ ? &*boxed_ : nullptr; }
  uint64_t version() const noexcept { return version_; }
  uint16_t major_version() const noexcept { return major_; }
  uint16_t minor_version() const noexcept { return minor_; }
  // Absent for the kinds that carry no location.
  std::optional<Location> location() const noexcept;
  // "Error :: Kind"
  std::string description() const;

  std::string display() const override;
  std::string debug() const override;
  // The next error of the cause chain (only the kinds with a `source`).
  const pv::BoxError* source() const override;

  void debug_fmt(pv::DebugWriter& w) const override;

 private:
  Error(ErrorKind k, Location loc) : kind_(k), loc_(loc) {}
  ErrorKind kind_;
  Location loc_;
  std::string text_;
  std::optional<pv::BoxError> boxed_;
  uint64_t version_ = 0;
  uint16_t major_ = 0;
  uint16_t minor_ = 0;
};

template <class T>
using Result = pv::Result<T, Error>;
using Status = pv::Result<void, Error>;

// Display form of an error.
inline std::string fmt_error(const Error& e) { return e.display(); }
// Debug form: the kind's name and its fields.
inline std::string fmt_error_debug(const Error& e) { return e.debug(); }

// A copy of `e` for a further receiver: a Cloned error carrying e's whole text.
Error clone_error(const Error& e, Location loc = Location::current());

namespace error {
// A text as a boxed error: display is the text, debug the text quoted.
pv::BoxError box_text(std::string text);
Error invalid_input_from_str(std::string_view message, Location loc = Location::current());
Error invalid_input_from_string(std::string message, Location loc = Location::current());
Error corrupt_file_from_str(std::string path, std::string_view message, Location loc = Location::current());
Error not_supported_from_str(std::string_view message, Location loc = Location::current());
}  // namespace error

// Conversions of foreign errors (the location is the caller's).
Error error_from_arrow_error(const pv::columnar::Error& e, Location loc = Location::current());
// A JSON reader or writer error: its display text becomes an Arrow error.
Error error_from_json_error(const pv::ErrorValue& e, Location loc = Location::current());
Error error_from_object_store_error(pv::BoxError e, Location loc = Location::current());
Error error_from_object_path_error(pv::BoxError e, Location loc = Location::current());
Error error_from_io_error(std::error_code ec, Location loc = Location::current());
Error error_from_io_error(pv::BoxError e, Location loc = Location::current());
Error error_from_protobuf_decode_error(pv::BoxError e, Location loc = Location::current());
Error error_from_protobuf_encode_error(pv::BoxError e, Location loc = Location::current());
Error error_from_join_error(const pv::runtime::JoinError& e, Location loc = Location::current());

// The codec's error for an enumeration field whose stored value names none
// of the enumeration's values.
class UnknownEnumValue : public pv::ErrorValue {
 public:
  explicit UnknownEnumValue(int32_t value) : value_(value) {}
  int32_t value() const { return value_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  int32_t value_;
};
// An IO error holding the unknown value's error as its source.
Error error_from_unknown_enum_value(UnknownEnumValue e, Location loc = Location::current());

// A query-engine error: its Arrow, schema and execution errors become Arrow,
// Schema and Execution errors carrying the full display text; SQL and
// planning errors become InvalidInput and not-implemented errors
// NotSupported, both holding the error itself as source; every other kind
// becomes IO holding the error as source.
Error error_from_query_engine_error(pv::query::QueryError e, Location loc = Location::current());
// A tokenizer or parser error of filter or expression text: IO with the
// error as source.
Error error_from_sql_tokenizer_error(pv::query::SqlError e, Location loc = Location::current());
Error error_from_sql_parser_error(pv::query::SqlError e, Location loc = Location::current());
// An engine error leaving through a query-engine interface: an execution
// error whose message is the engine error's display text.
pv::query::QueryError error_into_query_engine_error(Error e);
// An engine error carried whole through a query-engine stream whose reader
// takes engine errors (the external kind, the error as its source), and
// the reader's side: the carried engine error as it was for its first
// reader, a Cloned error of its text (at `loc`) for any later reader of the
// same query-engine error, or any other query-engine error as
// error_from_query_engine_error gives it.
pv::query::QueryError carry_engine_error(Error e);
Error carried_engine_error(pv::query::QueryError e, Location loc = Location::current());

// The generic object-store error an engine failure becomes when it leaves
// through a store interface: store "N/A", the engine error as its source.
class ObjectStoreGenericError : public pv::ErrorValue {
 public:
  ObjectStoreGenericError(std::string store, pv::BoxError source)
      : store_(std::move(store)), source_(std::move(source)) {}
  const std::string& store() const { return store_; }
  std::string display() const override;
  std::string debug() const override;
  const pv::BoxError* source() const override { return &source_; }

 private:
  std::string store_;
  pv::BoxError source_;
};
ObjectStoreGenericError error_into_object_store_error(Error e);

// A foreign result as an engine result: the value kept, the error turned
// into an engine error by `convert`.
template <class T, class E, class Convert>
Result<T> convert_result(pv::Result<T, E> r, Convert&& convert) {
  if (r.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  return pv::Err(convert(std::move(r).error()));
}

// Turns a columnar result into an engine result, recording the caller.
template <class T>
Result<T> from_arrow(pv::columnar::Result<T> r, Location loc = Location::current()) {
  return convert_result(std::move(r), [&](const pv::columnar::Error& e) { return error_from_arrow_error(e, loc); });
}

// Turns a query-engine result into an engine result, recording the caller.
template <class T>
Result<T> from_query(pv::query::QResult<T> r, Location loc = Location::current()) {
  return convert_result(std::move(r),
                        [&](pv::query::QueryError e) { return error_from_query_engine_error(std::move(e), loc); });
}

}  // namespace vexil_core

// Propagates a columnar error as an engine error of kind Arrow.
#define VEXIL_TRY_ARROW(expr) PV_TRY(::vexil_core::from_arrow((expr)))
// Propagates a query-engine error as an engine error.
#define VEXIL_TRY_QUERY(expr) PV_TRY(::vexil_core::from_query((expr)))
