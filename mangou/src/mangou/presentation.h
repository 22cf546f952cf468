// Entry point for presentations: open from bytes, extract the slides' text.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "mangou/error.h"
#include "mangou/ole/ppt/presentation.h"
#include "mangou/properties.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou {

// A PowerPoint 97-2003 presentation; only its main stream is kept.
struct PptHandle {
  ole::ppt::PptPresentation presentation;
};

// An opened presentation. Package-based presentations add their handles to the variant.
struct Presentation {
  std::variant<PptHandle> handle;
  std::optional<DocumentProperties> properties;  // absent when unreadable or empty
};

pv::Result<Presentation, Error> open_presentation_from_bytes(pv::Bytes bytes);
pv::Result<std::string, Error> presentation_text(const Presentation& presentation);

}  // namespace mangou
