// Errors of planning and evaluating expressions.
#pragma once

#include <optional>
#include <string>

#include "pv/base/error.h"
#include "pv/base/result.h"
#include "pv/columnar/error.h"

namespace pv::query {

enum class QueryErrorKind {
  Arrow,
  Schema,
  Execution,
  Sql,
  Plan,
  Configuration,
  NotImplemented,
  Internal,
  ResourcesExhausted,
  External
};

class QueryError final : public pv::ErrorValue {
 public:
  QueryError(QueryErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static QueryError arrow(const columnar::Error& e) { return {QueryErrorKind::Arrow, e.display()}; }
  static QueryError schema(std::string m) { return {QueryErrorKind::Schema, std::move(m)}; }
  static QueryError execution(std::string m) { return {QueryErrorKind::Execution, std::move(m)}; }
  static QueryError plan(std::string m) { return {QueryErrorKind::Plan, std::move(m)}; }
  // Settings that are invalid or that cannot be used together.
  static QueryError configuration(std::string m) { return {QueryErrorKind::Configuration, std::move(m)}; }
  static QueryError not_implemented(std::string m) { return {QueryErrorKind::NotImplemented, std::move(m)}; }
  static QueryError internal(std::string m) { return {QueryErrorKind::Internal, std::move(m)}; }
  // A memory pool refused a reservation.
  static QueryError resources_exhausted(std::string m) { return {QueryErrorKind::ResourcesExhausted, std::move(m)}; }
  // An error of another layer carried whole through the query engine: its
  // message is the error's display text, and the error is its source.
  static QueryError external(pv::BoxError e) {
    QueryError out(QueryErrorKind::External, e.display());
    out.external_.emplace(std::move(e));
    return out;
  }

  QueryErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The carried error of the external kind, else null.
  const pv::BoxError* external() const noexcept { return external_ ? &*external_ : nullptr; }
  const pv::BoxError* source() const override { return external(); }
  // "Arrow error: ...", "Schema error: ...", "Execution error: ...", "SQL error: ...",
  // "Error during planning: ...", "Invalid or Unsupported Configuration: ...",
  // "This feature is not implemented: ...", "Internal error: ...",
  // "Resources exhausted: ...", "External error: ...".
  std::string display() const override;

 private:
  QueryErrorKind kind_;
  std::string message_;
  std::optional<pv::BoxError> external_;
};

template <class T>
using QResult = pv::Result<T, QueryError>;

// A columnar result as a query result, its error as an Arrow error.
template <class T>
QResult<T> from_columnar(columnar::Result<T> r) {
  if (!r.has_value()) return pv::Err(QueryError::arrow(r.error()));
  return std::move(r.value());
}

}  // namespace pv::query
