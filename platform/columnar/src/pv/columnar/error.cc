/*
 * Turns an error value into its two texts: display() gives the prefixed sentence, debug() the
 * kind's name with the message or source in brackets. Both choose by the stored kind, so a new
 * kind needs an entry in each. A foreign error enters through external(), which keeps its display
 * text as the message and the box itself for debug().
 */
#include "pv/columnar/error.h"

namespace pv::columnar {

Error Error::external(pv::BoxError source) {
  // The text has to be read before the next line moves the box away.
  Error e(ErrorKind::External, source.display());
  e.source_ = std::move(source);
  return e;
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::NotYetImplemented:
      return "Not yet implemented: " + message_;
    case ErrorKind::External:
      return "External error: " + message_;
    case ErrorKind::Cast:
      return "Cast error: " + message_;
    case ErrorKind::Memory:
      return "Memory error: " + message_;
    case ErrorKind::Parse:
      return "Parser error: " + message_;
    case ErrorKind::Schema:
      return "Schema error: " + message_;
    case ErrorKind::Compute:
      return "Compute error: " + message_;
    case ErrorKind::DivideByZero:
      return "Divide by zero error";
    case ErrorKind::ArithmeticOverflow:
      return "Arithmetic overflow: " + message_;
    case ErrorKind::Csv:
      return "Csv error: " + message_;
    case ErrorKind::Json:
      return "Json error: " + message_;
    case ErrorKind::Io:
      return "Io error: " + message_;
    case ErrorKind::Ipc:
      return "Ipc error: " + message_;
    case ErrorKind::InvalidArgument:
      return "Invalid argument error: " + message_;
    case ErrorKind::DictionaryKeyOverflow:
      return "Dictionary key bigger than the key type";
    case ErrorKind::RunEndIndexOverflow:
      return "Run end encoded array index overflow error";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return message_;
}

std::string Error::debug() const {
  // Indexed by the numeric value of ErrorKind, so the order must follow the enum: Parse has value
  // 4 and picks "ParseError".
  static const char* names[] = {"NotYetImplemented",
                                "ExternalError",
                                "CastError",
                                "MemoryError",
                                "ParseError",
                                "SchemaError",
                                "ComputeError",
                                "DivideByZero",
                                "ArithmeticOverflow",
                                "CsvError",
                                "JsonError",
                                "IoError",
                                "IpcError",
                                "InvalidArgumentError",
                                "DictionaryKeyOverflowError",
                                "RunEndIndexOverflowError"};
  std::string n = names[static_cast<int>(kind_)];
  if (kind_ == ErrorKind::DivideByZero || kind_ == ErrorKind::DictionaryKeyOverflow ||
      kind_ == ErrorKind::RunEndIndexOverflow)
    return n;
  // An External error made with the plain constructor has no source and falls through to the
  // quoted message.
  if (kind_ == ErrorKind::External && source_) return n + "(" + source_->debug() + ")";
  std::string out = n + "(\"";
  // Only quotes and backslashes are escaped: a Compute message a"b gives ComputeError("a\"b").
  for (char c : message_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace pv::columnar
