#include "mangou/presentation.h"

#include <unordered_set>

#include "mangou/detect.h"
#include "mangou/ole/summary.h"

namespace mangou {

pv::Result<Presentation, Error> open_presentation_from_bytes(pv::Bytes bytes) {
  auto detected = detect_format(std::move(bytes));
  if (!detected.recognized()) return pv::Err(Error::NotOfficeFile{});
  switch (detected.kind) {
    case FormatKind::Ppt: {
      auto file = ole::ppt::require_powerpoint_stream(std::move(*detected.ole));
      if (!file) return pv::Err(file.error().to_error());
      Presentation p{PptHandle{}, std::nullopt};
      auto props = ole::read_document_properties(*file);
      if (!props.is_empty()) p.properties = std::move(props);
      auto opened = ole::ppt::open_presentation(*file);
      if (!opened) return pv::Err(opened.error().to_error());
      p.handle = PptHandle{std::move(opened).value()};
      return p;  // the compound file is released here; only the main stream stays
    }
    case FormatKind::Pptx: {
      auto opened = ooxml::open_presentation_package(std::move(detected.package));
      if (!opened) return pv::Err(opened.error().to_error());
      Presentation p{PptHandle{}, std::nullopt};
      if (auto props = ooxml::read_core_properties(*opened->package); props && !props->is_empty())
        p.properties = std::move(props).value();
      auto main = ooxml::main_document_part(*opened->package);
      if (!main) return pv::Err(Error::ComponentNotFound{"main presentation part: " + main.error().display()});
      const ooxml::opc::OpcPart* part = *main;
      p.handle = PptxHandle{std::move(opened).value(), part};
      return p;
    }
    case FormatKind::Odp: {
      auto odp = odf::open_odp_from_bytes(std::move(detected.bytes));
      if (!odp) return pv::Err(Error::Parse{"Failed to parse ODP presentation from bytes: " + odp.error().display()});
      return Presentation{OdpHandle{std::move(odp).value()}, DocumentProperties{}};
    }
    default:
      return pv::Err(Error::InvalidFormat{"Detected format is not a presentation format or feature not enabled"});
  }
}

pv::Result<std::string, Error> presentation_text(const Presentation& presentation) {
  struct Text {
    pv::Result<std::string, Error> operator()(const PptHandle& h) const {
      auto text = ole::ppt::presentation_slide_text(h.presentation);
      if (!text) return pv::Err(text.error().to_error());
      return std::move(text).value();
    }
    pv::Result<std::string, Error> operator()(const PptxHandle& h) const {
      // The slide list resolves as a whole: a slide it names that cannot be
      // found fails the presentation.
      auto slides = ooxml::presentation::slide_parts(*h.main_part, *h.presentation.package);
      if (!slides) return pv::Err(slides.error().to_error());
      std::string out;
      // A slide part named again in the slide list (by the same or another
      // relationship) gives its text once: repeated, a small part listed
      // thousands of times would make a text many thousand times its size and
      // exhaust memory. A presentation names each of its slides once.
      std::unordered_set<const ooxml::opc::OpcPart*> seen;
      for (const auto& slide : *slides) {
        if (!seen.insert(slide.part).second) continue;
        auto text = ooxml::presentation::slide_text(slide);
        if (!text || text->empty()) continue;  // an unreadable slide does not hide the others
        if (!out.empty()) out += "\n\n";
        out += *text;
      }
      return out;
    }
    pv::Result<std::string, Error> operator()(const OdpHandle& h) const {
      auto slides = odf::odp_slides(h.presentation);
      if (!slides) return pv::Err(Error::Parse{"Failed to get ODP slides: " + slides.error().display()});
      std::string out;
      for (const auto& slide : *slides) {
        if (!out.empty()) out += "\n\n";
        out += slide.text;
      }
      return out;
    }
  };
  return std::visit(Text{}, presentation.handle);
}

}  // namespace mangou
