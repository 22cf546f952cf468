// Entry point for word-processing documents: open from bytes, extract text.
#pragma once

#include <string>
#include <variant>

#include "mangou/error.h"
#include "mangou/odf/odf.h"
#include "mangou/ole/doc/document.h"
#include "mangou/ooxml/documents.h"
#include "mangou/properties.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou {

// A Word 97-2003 binary document; its text is built at opening.
struct DocHandle {
  ole::doc::BinaryDocument document;
  DocumentProperties properties;
};

// A Word OOXML package; the package lives on the heap so that the main part
// pointer stays valid when the handle moves.
struct DocxHandle {
  DocumentProperties properties;
  ooxml::WordPackageDocument document;
  const ooxml::opc::OpcPart* main_part;
};

// An OpenDocument text; its content part is kept as text.
struct OdtHandle {
  DocumentProperties properties;  // always empty: the meta part is kept as text only
  odf::OdfTextDocument document;
};

// An opened document, not changed after opening.
struct Document {
  std::variant<DocHandle, DocxHandle, OdtHandle> handle;
  const DocumentProperties& properties() const;
};

pv::Result<Document, Error> open_document_from_bytes(pv::Bytes bytes);
pv::Result<std::string, Error> document_text(const Document& document);

}  // namespace mangou
