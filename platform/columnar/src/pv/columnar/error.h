// Errors of the columnar library. Every fallible operation returns
// `pv::columnar::Result<T>`; the display text starts with the kind's prefix
// ("Invalid argument error: ", "Compute error: ", ...), which callers may
// show as is.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pv/base/error.h"
#include "pv/base/result.h"

namespace pv::columnar {

enum class ErrorKind {
  NotYetImplemented,      // "Not yet implemented: "
  External,               // "External error: " + boxed source
  Cast,                   // "Cast error: "
  Memory,                 // "Memory error: "
  Parse,                  // "Parser error: "
  Schema,                 // "Schema error: "
  Compute,                // "Compute error: "
  DivideByZero,           // "Divide by zero error"
  ArithmeticOverflow,     // "Arithmetic overflow: "
  Csv,                    // "Csv error: "
  Json,                   // "Json error: "
  Io,                     // "Io error: "
  Ipc,                    // "Ipc error: "
  InvalidArgument,        // "Invalid argument error: "
  DictionaryKeyOverflow,  // "Dictionary key bigger than the key type"
  RunEndIndexOverflow,    // "Run end encoded array index overflow error"
};

class Error : public pv::ErrorValue {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error not_yet_implemented(std::string m) { return {ErrorKind::NotYetImplemented, std::move(m)}; }
  static Error cast(std::string m) { return {ErrorKind::Cast, std::move(m)}; }
  static Error parse(std::string m) { return {ErrorKind::Parse, std::move(m)}; }
  static Error schema(std::string m) { return {ErrorKind::Schema, std::move(m)}; }
  static Error compute(std::string m) { return {ErrorKind::Compute, std::move(m)}; }
  static Error divide_by_zero() { return {ErrorKind::DivideByZero, {}}; }
  static Error overflow(std::string m) { return {ErrorKind::ArithmeticOverflow, std::move(m)}; }
  static Error io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static Error ipc(std::string m) { return {ErrorKind::Ipc, std::move(m)}; }
  static Error invalid_argument(std::string m) { return {ErrorKind::InvalidArgument, std::move(m)}; }
  static Error memory(std::string m) { return {ErrorKind::Memory, std::move(m)}; }
  static Error dictionary_key_overflow() { return {ErrorKind::DictionaryKeyOverflow, {}}; }
  // A foreign error carried whole; its display follows "External error: ".
  static Error external(pv::BoxError source);

  ErrorKind kind() const noexcept { return kind_; }
  // The description without the kind prefix.
  const std::string& message() const noexcept { return message_; }
  const pv::BoxError* external_source() const noexcept { return source_ ? &*source_ : nullptr; }

  std::string display() const override;
  std::string debug() const override;
  const pv::BoxError* source() const override { return external_source(); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<pv::BoxError> source_;
};

template <class T>
using Result = pv::Result<T, Error>;
using Status = pv::Result<void, Error>;

}  // namespace pv::columnar
