/*
 * Turns raw bytes into an opened word-processing document and reads its text. Opening detects the
 * format, moves the container found there into the matching reader, and stores the result with its
 * properties in a handle. Later calls dispatch on the type of that handle.
 */
#include "mangou/document.h"

#include "mangou/detect.h"
#include "mangou/ole/summary.h"

namespace mangou {

// The lambda spells out its reference return type; a plain auto return would yield a copy and
// leave the returned reference dangling. The result is valid only as long as the Document.
const DocumentProperties& Document::properties() const {
  return std::visit([](const auto& h) -> const DocumentProperties& { return h.properties; }, handle);
}

pv::Result<Document, Error> open_document_from_bytes(pv::Bytes bytes) {
  auto detected = detect_format(std::move(bytes));
  if (!detected.recognized()) return pv::Err(Error::NotOfficeFile{});
  switch (detected.kind) {
    case FormatKind::Doc: {
      // Detection fills in the OLE file whenever it reports Doc, so the optional is dereferenced
      // unchecked.
      auto file = ole::doc::require_word_stream(std::move(*detected.ole));
      if (!file) return pv::Err(file.error().to_error());
      auto doc = PV_TRY(ole::doc::BinaryDocument::open(*file));
      DocHandle h{std::move(doc), ole::read_document_properties(*file)};
      return Document{std::move(h)};
    }
    case FormatKind::Docx: {
      auto word = ooxml::open_word_package(std::move(detected.package));
      if (!word) return pv::Err(word.error().to_error());
      auto main = ooxml::main_document_part(*word->package);
      if (!main) return pv::Err(Error::ComponentNotFound{"main document part: " + main.error().display()});
      auto props = ooxml::read_core_properties(*word->package);
      const ooxml::opc::OpcPart* part = *main;
      // Properties that cannot be read do not fail the opening; they leave an empty set. Both they
      // and the part pointer are taken before word is moved from.
      return Document{
          DocxHandle{props ? std::move(props).value() : DocumentProperties{}, std::move(word).value(), part}};
    }
    case FormatKind::Odt: {
      auto odt = odf::open_odt_from_bytes(std::move(detected.bytes));
      if (!odt) return pv::Err(Error::Parse{"Failed to parse ODT document from bytes: " + odt.error().display()});
      OdtHandle h{DocumentProperties{}, std::move(odt).value()};
      return Document{std::move(h)};
    }
    // Recognised formats such as Xlsx or Odp end here, while unknown bytes gave NotOfficeFile
    // above.
    default:
      return pv::Err(Error::InvalidFormat{"Detected format is not a document format or feature not enabled"});
  }
}

pv::Result<std::string, Error> document_text(const Document& document) {
  struct Text {
    // Returns the stored text; the other two kinds extract it anew at each call.
    pv::Result<std::string, Error> operator()(const DocHandle& h) const { return h.document.text; }
    pv::Result<std::string, Error> operator()(const DocxHandle& h) const {
      auto text = ooxml::docx::main_part_text(*h.main_part);
      if (!text) return pv::Err(text.error().to_error());
      return std::move(text).value();
    }
    pv::Result<std::string, Error> operator()(const OdtHandle& h) const {
      auto text = odf::odt_text(h.document);
      if (!text) return pv::Err(Error::Parse{"Failed to extract text from ODT: " + text.error().display()});
      return std::move(text).value();
    }
  };
  return std::visit(Text{}, document.handle);
}

}  // namespace mangou
