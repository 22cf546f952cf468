// The error returned by the library's entry points. Its display text is what
// the application shows to the user.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "mangou/common/io_error.h"
#include "pv/base/error.h"

namespace mangou {

namespace ooxml {
class PackageError;
}

class Error : public pv::ErrorValue {
 public:
  struct Io {
    IoError error;
  };
  struct Parse {
    std::string message;
  };
  struct InvalidFormat {
    std::string message;
  };
  struct NotOfficeFile {};
  struct CorruptedFile {
    std::string message;
  };
  struct ComponentNotFound {
    std::string message;
  };
  struct Xml {
    std::string message;
  };
  struct InvalidContentType {
    std::string expected;
    std::string got;
  };
  struct Zip {
    std::string message;
  };
  struct Unsupported {
    std::string message;
  };
  struct FeatureDisabled {
    std::string feature;
  };
  struct Other {
    std::string message;
  };
  using Value = std::variant<Io, Parse, InvalidFormat, NotOfficeFile, CorruptedFile, ComponentNotFound, Xml,
                             InvalidContentType, Zip, Unsupported, FeatureDisabled, Other>;

  // Kinds in declaration order; the number is the position in Value.
  enum class Kind : uint8_t {
    Io,
    Parse,
    InvalidFormat,
    NotOfficeFile,
    CorruptedFile,
    ComponentNotFound,
    Xml,
    InvalidContentType,
    Zip,
    Unsupported,
    FeatureDisabled,
    Other
  };

  template <class K>
  requires std::is_constructible_v<Value, K&&> Error(K&& k) : value_(std::forward<K>(k)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  // The message a kind carries (empty for NotOfficeFile; the I/O error's text for Io).
  std::string message() const;
  std::string display() const override;
  std::string debug() const override;

  // The library error for a failure of the OOXML package layer.
  static Error from_package_error(const ooxml::PackageError& e);

 private:
  Value value_;
};

}  // namespace mangou
