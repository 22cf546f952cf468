#include "mangou/presentation.h"

#include "mangou/detect.h"
#include "mangou/ole/summary.h"

namespace mangou {

pv::Result<Presentation, Error> open_presentation_from_bytes(pv::Bytes bytes) {
  auto detected = detect_format(std::move(bytes));
  if (!detected) return pv::Err(Error::NotOfficeFile{});
  switch (detected->kind) {
    case FormatKind::Ppt: {
      auto file = ole::ppt::require_powerpoint_stream(std::move(*detected->ole));
      if (!file) return pv::Err(file.error().to_error());
      Presentation p{PptHandle{}, std::nullopt};
      auto props = ole::read_document_properties(*file);
      if (!props.is_empty()) p.properties = std::move(props);
      auto opened = ole::ppt::open_presentation(*file);
      if (!opened) return pv::Err(opened.error().to_error());
      p.handle = PptHandle{std::move(opened).value()};
      return p;  // the compound file is released here; only the main stream stays
    }
    default:
      return pv::Err(Error::InvalidFormat{"Detected format is not a presentation format or feature not enabled"});
  }
}

pv::Result<std::string, Error> presentation_text(const Presentation& presentation) {
  return std::visit(
      [](const PptHandle& h) -> pv::Result<std::string, Error> {
        auto text = ole::ppt::presentation_slide_text(h.presentation);
        if (!text) return pv::Err(text.error().to_error());
        return std::move(text).value();
      },
      presentation.handle);
}

}  // namespace mangou
