// The error of the text extractors.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace parlevox::file_extraction {

// An operating-system I/O error: its kind and the text it displays.
struct IoError {
  std::error_code kind;
  std::string message;

  // An error made by the program: its message is the whole text.
  static IoError with_message(std::errc kind, std::string message) {
    return IoError{std::make_error_code(kind), std::move(message)};
  }
  // An error reported by the system.
  static IoError from_code(std::error_code code) { return IoError{code, code.message()}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

class ExtractionError {
 public:
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Pdf {
    std::string message;
    friend bool operator==(const Pdf&, const Pdf&) = default;
  };
  struct Office {
    std::string message;
    friend bool operator==(const Office&, const Office&) = default;
  };
  using Kind = std::variant<Io, Pdf, Office>;

  explicit ExtractionError(Kind kind) : kind_(std::move(kind)) {}
  static ExtractionError io(IoError e) { return ExtractionError(Io{std::move(e)}); }
  static ExtractionError pdf(std::string message) { return ExtractionError(Pdf{std::move(message)}); }
  static ExtractionError office(std::string message) { return ExtractionError(Office{std::move(message)}); }

  const Kind& kind() const noexcept { return kind_; }
  bool is_io() const noexcept { return std::holds_alternative<Io>(kind_); }
  bool is_pdf() const noexcept { return std::holds_alternative<Pdf>(kind_); }
  bool is_office() const noexcept { return std::holds_alternative<Office>(kind_); }

  // "I/O error: …", "PDF error: …", "Office document error: …".
  std::string display() const;

  friend bool operator==(const ExtractionError&, const ExtractionError&) = default;

 private:
  Kind kind_;
};

}  // namespace parlevox::file_extraction
