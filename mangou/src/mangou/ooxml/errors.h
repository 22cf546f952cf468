// Errors of the OOXML layers: the package layer (part names, parts,
// relationships, content types) and the document readers built on it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "mangou/common/io_error.h"
#include "mangou/error.h"

namespace mangou::ooxml {

class PackageError {
 public:
  enum class Kind : uint8_t {
    PackageNotFound,
    InvalidPackUri,
    PartNotFound,
    RelationshipNotFound,
    ContentTypeNotFound,
    InvalidRelationship,
    Xml,
    Zip,
    Io,
    XmlReader,
    Utf8,
    ParseInt,
    Attribute
  };

  PackageError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static PackageError io(IoError e) {
    PackageError p(Kind::Io, e.message);
    p.io_ = std::move(e);
    return p;
  }

  Kind kind() const { return kind_; }
  // The carried message: a part name, the ZIP or XML reader's text, ...
  const std::string& message() const { return message_; }
  const IoError& io_error() const { return io_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string message_;
  IoError io_;
};

class OoxmlError {
 public:
  struct Package {
    PackageError error;
  };
  struct Xml {
    std::string message;
  };
  struct PartNotFound {
    std::string message;
  };
  struct InvalidContentType {
    std::string expected;
    std::string got;
  };
  struct InvalidFormat {
    std::string message;
  };
  struct Io {
    IoError error;
  };
  struct Other {
    std::string message;
  };
  using Value = std::variant<Package, Xml, PartNotFound, InvalidContentType, InvalidFormat, Io, Other>;

  template <class K>
  requires std::is_constructible_v<Value, K&&> OoxmlError(K&& k, uint8_t number = default_number<std::decay_t<K>>())
      : value_(std::forward<K>(k)), number_(number) {}

  const Value& value() const { return value_; }
  // The kind's number: 0 Package, 1 Xml, 2 PartNotFound, 3 InvalidContentType,
  // 5 InvalidFormat, 6 or 7 Io, 4, 8 or 9 Other.
  uint8_t number() const { return number_; }
  std::string display() const;
  // The library error this one becomes at the entry points.
  Error to_error() const;

 private:
  template <class K>
  static constexpr uint8_t default_number() {
    if constexpr (std::is_same_v<K, Package>) return 0;
    if constexpr (std::is_same_v<K, Xml>) return 1;
    if constexpr (std::is_same_v<K, PartNotFound>) return 2;
    if constexpr (std::is_same_v<K, InvalidContentType>) return 3;
    if constexpr (std::is_same_v<K, InvalidFormat>) return 5;
    if constexpr (std::is_same_v<K, Io>) return 6;
    return 8;
  }
  Value value_;
  uint8_t number_;
};

}  // namespace mangou::ooxml
