// Entry point for presentations: open from bytes, extract the slides' text.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "mangou/error.h"
#include "mangou/odf/odf.h"
#include "mangou/ole/ppt/presentation.h"
#include "mangou/ooxml/documents.h"
#include "mangou/properties.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou {

// A PowerPoint 97-2003 presentation; only its main stream is kept.
struct PptHandle {
  ole::ppt::PptPresentation presentation;
};

// An OOXML presentation with its main part (inside the heap-held package).
struct PptxHandle {
  ooxml::OoxmlPresentation presentation;
  const ooxml::opc::OpcPart* main_part;
};

// An OpenDocument presentation: the file's bytes and its XML parts' text.
struct OdpHandle {
  odf::OdfPresentation presentation;
};

// An opened presentation.
struct Presentation {
  std::variant<PptHandle, PptxHandle, OdpHandle> handle;
  std::optional<DocumentProperties> properties;  // absent when unreadable or empty
};

pv::Result<Presentation, Error> open_presentation_from_bytes(pv::Bytes bytes);
pv::Result<std::string, Error> presentation_text(const Presentation& presentation);

}  // namespace mangou
