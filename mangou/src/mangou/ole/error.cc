/*
 * Turns the two error types of the OLE layer into display text, kind numbers and the library-wide
 * Error. Each method visits the variant held in value_, and OleDocumentError passes a nested
 * OleError on to that class's own methods. The carried text survives the conversions, while the
 * display prefixes are added only when text is asked for.
 */
#include "mangou/ole/error.h"

#include "pv/base/overload.h"

namespace mangou::ole {

using pv::Overload;

// std::visit needs one return type from all the lambdas, so the fixed texts are wrapped in
// std::string; a bare literal would come back as a pointer and not compile.
std::string OleError::display() const {
  return std::visit(Overload{
                        [](const Io& k) { return "IO error: " + k.error.message; },
                        [](const InvalidFormat& k) { return "Invalid format: " + k.message; },
                        [](const Other& k) { return k.message; },
                        [](const NotOleFile&) { return std::string("Not an OLE compound file"); },
                        [](const CorruptedFile& k) { return "Corrupted file: " + k.message; },
                        [](const StreamNotFound&) { return std::string("Stream not found"); },
                    },
                    value_);
}

// Other has no counterpart of its own here and becomes InvalidFormat, unlike Other in
// OleDocumentError, which stays Other. StreamNotFound carries no text, so one is supplied.
Error OleError::to_error() const {
  return std::visit(Overload{
                        [](const Io& k) { return Error(Error::Io{k.error}); },
                        [](const InvalidFormat& k) { return Error(Error::InvalidFormat{k.message}); },
                        [](const Other& k) { return Error(Error::InvalidFormat{k.message}); },
                        [](const NotOleFile&) { return Error(Error::NotOfficeFile{}); },
                        [](const CorruptedFile& k) { return Error(Error::CorruptedFile{k.message}); },
                        [](const StreamNotFound&) { return Error(Error::ComponentNotFound{"Stream not found"}); },
                    },
                    value_);
}

uint8_t OleDocumentError::kind() const {
  if (auto* o = std::get_if<OleError>(&value_)) return o->kind();
  // Index 0 is the nested OleError, handled above with numbers 0 to 5. The rest follow on: Io has
  // index 1 and gives 6, Corrupted has index 5 and gives 10. Reordering the alternatives of Value
  // changes these numbers.
  return static_cast<uint8_t>(value_.index() + 5);
}

// The generic lambda serves the alternatives with a message field. Io needs its own because its
// text sits one level down, and a nested OleError gives its display text, prefix included.
std::string OleDocumentError::message() const {
  return std::visit(Overload{
                        [](const OleError& k) { return k.display(); },
                        [](const Io& k) { return k.error.message; },
                        [](const auto& k) { return k.message; },
                    },
                    value_);
}

std::string OleDocumentError::display() const {
  return std::visit(Overload{
                        [](const OleError& k) { return k.display(); },
                        [](const Io& k) { return "IO error: " + k.error.message; },
                        [](const Other& k) { return k.message; },
                        [](const InvalidFormat& k) { return "Invalid format: " + k.message; },
                        [](const NotFound& k) { return "Not found: " + k.message; },
                        [](const Corrupted& k) { return "Corrupted file: " + k.message; },
                    },
                    value_);
}

// There is no generic lambda here or in display, so a new alternative in Value does not compile
// until it is given a mapping.
Error OleDocumentError::to_error() const {
  return std::visit(Overload{
                        [](const OleError& k) { return k.to_error(); },
                        [](const Io& k) { return Error(Error::Io{k.error}); },
                        [](const Other& k) { return Error(Error::Other{k.message}); },
                        [](const InvalidFormat& k) { return Error(Error::InvalidFormat{k.message}); },
                        [](const NotFound& k) { return Error(Error::ComponentNotFound{k.message}); },
                        [](const Corrupted& k) { return Error(Error::CorruptedFile{k.message}); },
                    },
                    value_);
}

}  // namespace mangou::ole
