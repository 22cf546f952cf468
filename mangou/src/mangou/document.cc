#include "mangou/document.h"

#include "mangou/detect.h"
#include "mangou/ole/summary.h"

namespace mangou {

const DocumentProperties& Document::properties() const {
  return std::visit([](const auto& h) -> const DocumentProperties& { return h.properties; }, handle);
}

pv::Result<Document, Error> open_document_from_bytes(pv::Bytes bytes) {
  auto detected = detect_format(std::move(bytes));
  if (!detected) return pv::Err(Error::NotOfficeFile{});
  switch (detected->kind) {
    case FormatKind::Doc: {
      auto file = ole::doc::require_word_stream(std::move(*detected->ole));
      if (!file) return pv::Err(file.error().to_error());
      auto doc = PV_TRY(ole::doc::BinaryDocument::open(*file));
      DocHandle h{std::move(doc), ole::read_document_properties(*file)};
      return Document{std::move(h)};
    }
    default:
      return pv::Err(Error::InvalidFormat{"Detected format is not a document format or feature not enabled"});
  }
}

pv::Result<std::string, Error> document_text(const Document& document) {
  return std::visit([](const DocHandle& h) -> pv::Result<std::string, Error> { return h.document.text; },
                    document.handle);
}

}  // namespace mangou
