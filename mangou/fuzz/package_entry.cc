// Feeds arbitrary bytes to the entry points on the ZIP-based formats and to
// the XML readers behind them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mangou/document.h"
#include "mangou/odf/odf.h"
#include "mangou/ooxml/documents.h"
#include "mangou/presentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = pv::Bytes::copy_from(std::span<const uint8_t>(data, size));
  if (auto doc = mangou::open_document_from_bytes(bytes)) (void)mangou::document_text(*doc);
  if (auto p = mangou::open_presentation_from_bytes(bytes)) (void)mangou::presentation_text(*p);
  if (auto pkg = mangou::ooxml::opc::OpcPackage::open(bytes)) {
    (void)mangou::ooxml::read_core_properties(*pkg);
    for (const auto& [name, part] : pkg->parts()) {
      (void)mangou::ooxml::docx::main_part_text(*part);
      (void)mangou::ooxml::pptx::slide_ids(*part);
      (void)mangou::ooxml::presentation::slide_xml_text(part->bytes());
    }
  }
  // The same bytes taken as XML text.
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)mangou::odf::extract_text(xml);
  (void)mangou::odf::parse_odp_content(xml);
  (void)mangou::odf::parse_styles(xml);
  (void)mangou::ooxml::docx::xml_text(xml);
  (void)mangou::ooxml::presentation::slide_xml_text(xml);
  return 0;
}
