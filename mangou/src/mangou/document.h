// Entry point for word-processing documents: open from bytes, extract text.
#pragma once

#include <string>
#include <variant>

#include "mangou/error.h"
#include "mangou/ole/doc/document.h"
#include "mangou/properties.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou {

// A Word 97-2003 binary document; its text is built at opening.
struct DocHandle {
  ole::doc::BinaryDocument document;
  DocumentProperties properties;
};

// An opened document, not changed after opening. Package-based documents add
// their handles to the variant.
struct Document {
  std::variant<DocHandle> handle;
  const DocumentProperties& properties() const;
};

pv::Result<Document, Error> open_document_from_bytes(pv::Bytes bytes);
pv::Result<std::string, Error> document_text(const Document& document);

}  // namespace mangou
