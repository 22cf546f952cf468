// The library's I/O error: a kind and a message, as the standard I/O layer
// reports them (unexpected end of data, invalid data, other failures).
#pragma once

#include <cstdint>
#include <string>

namespace mangou {

enum class IoErrorKind : uint8_t { UnexpectedEof, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError unexpected_eof(std::string message) { return {IoErrorKind::UnexpectedEof, std::move(message)}; }
  static IoError invalid_data(std::string message) { return {IoErrorKind::InvalidData, std::move(message)}; }
  const std::string& display() const { return message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace mangou
