/*
 * Renders the library's errors as text and converts OOXML failures into them. An OOXML error
 * reaches the caller in two steps: to_error picks the matching library kind, passing wrapped
 * package errors on to from_package_error, and display then adds the prefix of that kind. For this
 * reason the conversions hand over bare messages where a matching kind exists, and a fully
 * rendered text only where none does.
 */
#include "mangou/error.h"

#include <fmt/format.h>

#include "mangou/ooxml/errors.h"
#include "pv/base/overload.h"

namespace mangou {

using pv::Overload;

// The generic lambda serves the kinds with a plain message field; the exact overloads win over it
// for the others. A new kind without such a field needs its own overload, or this does not
// compile.
std::string Error::message() const {
  return std::visit(
      Overload{
          [](const Io& k) { return k.error.message; },
          [](const NotOfficeFile&) { return std::string(); },
          [](const InvalidContentType& k) { return fmt::format("expected {}, got {}", k.expected, k.got); },
          [](const FeatureDisabled& k) { return k.feature; },
          [](const auto& k) { return k.message; },
      },
      value_);
}

// Every lambda must return the same type for std::visit, hence the explicit std::string around the
// literal for NotOfficeFile. Other gets no prefix, so its message has to read well alone.
std::string Error::display() const {
  return std::visit(Overload{
                        [](const Io& k) { return "IO error: " + k.error.message; },
                        [](const Parse& k) { return "Parse error: " + k.message; },
                        [](const InvalidFormat& k) { return "Invalid format: " + k.message; },
                        [](const NotOfficeFile&) { return std::string("Not a valid Office file"); },
                        [](const CorruptedFile& k) { return "Corrupted file: " + k.message; },
                        [](const ComponentNotFound& k) { return "Component not found: " + k.message; },
                        [](const Xml& k) { return "XML error: " + k.message; },
                        [](const InvalidContentType& k) {
                          return fmt::format("Invalid content type: expected {}, got {}", k.expected, k.got);
                        },
                        [](const Zip& k) { return "ZIP error: " + k.message; },
                        [](const Unsupported& k) { return "Unsupported feature: " + k.message; },
                        [](const FeatureDisabled& k) {
                          // The feature name is used twice: "odf" gives "Feature 'odf' is
                          // disabled. Enable it with --features odf".
                          return fmt::format("Feature '{}' is disabled. Enable it with --features {}", k.feature,
                                             k.feature);
                        },
                        [](const Other& k) { return k.message; },
                    },
                    value_);
}

// Gives the kind's name with its message quoted and escaped, so Parse with the message bad tag
// becomes Parse("bad tag"). InvalidContentType shows its two fields as the one string built by
// message().
std::string Error::debug() const {
  // Indexed by the position in Value, so the order must follow the variant: Zip is alternative 8
  // and takes kNames[8]. A kind inserted in one place only would shift the later names.
  static constexpr const char* kNames[] = {"Io",
                                           "Parse",
                                           "InvalidFormat",
                                           "NotOfficeFile",
                                           "CorruptedFile",
                                           "ComponentNotFound",
                                           "Xml",
                                           "InvalidContentType",
                                           "Zip",
                                           "Unsupported",
                                           "FeatureDisabled",
                                           "Other"};
  // This kind carries no data; without the early return it would print as NotOfficeFile("").
  if (kind() == Kind::NotOfficeFile) return "NotOfficeFile";
  return fmt::format("{}({:?})", kNames[value_.index()], message());
}

// Kinds with a counterpart pass on the bare message, because Error::display adds a prefix of its
// own; passing display() there would put two prefixes in the text.
Error Error::from_package_error(const ooxml::PackageError& e) {
  using K = ooxml::PackageError::Kind;
  switch (e.kind()) {
    case K::PartNotFound:
      return ComponentNotFound{e.message()};
    case K::Xml:
      return Xml{e.message()};
    case K::Zip:
      return Zip{e.message()};
    case K::Io:
      return Io{e.io_error()};
    default:
      // Other adds no prefix, so the package layer's wording is kept whole: an InvalidRelationship
      // with message "rId3" shows as "Invalid relationship: rId3".
      return Other{e.display()};
  }
}

namespace ooxml {

// The wording here can differ from what the user sees after conversion: Xml reads "XML parsing
// error: " here but "XML error: " once it is an Error.
std::string PackageError::display() const {
  switch (kind_) {
    case Kind::PackageNotFound:
      return "Package not found: " + message_;
    case Kind::InvalidPackUri:
      return "Invalid pack URI: " + message_;
    case Kind::PartNotFound:
      return "Part not found: " + message_;
    case Kind::RelationshipNotFound:
      return "Relationship not found: " + message_;
    case Kind::ContentTypeNotFound:
      return "Content type not found for partname: " + message_;
    case Kind::InvalidRelationship:
      return "Invalid relationship: " + message_;
    case Kind::Xml:
      return "XML parsing error: " + message_;
    case Kind::Zip:
      return "ZIP error: " + message_;
    // The I/O text comes from io_, not from message_ as in the other cases.
    case Kind::Io:
      return "IO error: " + io_.message;
    case Kind::XmlReader:
      return "XML reader error: " + message_;
    case Kind::Utf8:
      return "UTF-8 conversion error: " + message_;
    case Kind::ParseInt:
      return "Integer parse error: " + message_;
    case Kind::Attribute:
      return "Attribute error: " + message_;
  }
  // Reached only if kind_ matches none of the cases above; the bare message is then the result.
  return message_;
}

// A wrapped package error is shown in its own words, with no second prefix to mark the wrapping.
std::string OoxmlError::display() const {
  return std::visit(Overload{
                        [](const Package& k) { return k.error.display(); },
                        [](const Xml& k) { return "XML error: " + k.message; },
                        [](const PartNotFound& k) { return "Part not found: " + k.message; },
                        [](const InvalidContentType& k) {
                          return fmt::format("Invalid content type: expected {}, got {}", k.expected, k.got);
                        },
                        [](const InvalidFormat& k) { return "Invalid format: " + k.message; },
                        [](const Io& k) { return "IO error: " + k.error.message; },
                        [](const Other& k) { return k.message; },
                    },
                    value_);
}

// Each lambda builds an Error explicitly, since std::visit needs one common return type.
// PartNotFound becomes ComponentNotFound, the same kind that a wrapped package PartNotFound gets,
// so callers need to test for only one.
Error OoxmlError::to_error() const {
  return std::visit(Overload{
                        [](const Package& k) { return Error::from_package_error(k.error); },
                        [](const Xml& k) { return Error(Error::Xml{k.message}); },
                        [](const PartNotFound& k) { return Error(Error::ComponentNotFound{k.message}); },
                        [](const InvalidContentType& k) {
                          return Error(Error::InvalidContentType{k.expected, k.got});
                        },
                        [](const InvalidFormat& k) { return Error(Error::InvalidFormat{k.message}); },
                        [](const Io& k) { return Error(Error::Io{k.error}); },
                        [](const Other& k) { return Error(Error::Other{k.message}); },
                    },
                    value_);
}

}  // namespace ooxml
}  // namespace mangou
