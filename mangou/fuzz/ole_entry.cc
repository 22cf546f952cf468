// Feeds arbitrary bytes to the document and presentation entry points and to
// the compound-file reader directly.
#include <cstddef>
#include <cstdint>

#include "mangou/document.h"
#include "mangou/ole/cfb.h"
#include "mangou/ole/escher/text.h"
#include "mangou/ole/ppt/records.h"
#include "mangou/ole/summary.h"
#include "mangou/presentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = pv::Bytes::copy_from(std::span<const uint8_t>(data, size));

  if (auto doc = mangou::open_document_from_bytes(bytes)) (void)mangou::document_text(*doc);
  if (auto p = mangou::open_presentation_from_bytes(bytes)) (void)mangou::presentation_text(*p);

  if (auto file = mangou::ole::OleFile::open(bytes)) {
    for (const auto& e : file->entries()) {
      if (!e || e->object_type != mangou::ole::kStreamObject) continue;
      std::string_view path[] = {e->name};
      auto stream = file->open_stream(path);
      if (!stream) continue;
      (void)mangou::ole::parse_property_set(*stream);
      (void)mangou::ole::ppt::records::walk_records(*stream);
    }
    (void)mangou::ole::read_document_properties(*file);
  }

  // The record readers on their own, so they see bytes no container wraps.
  std::vector<mangou::ole::ppt::records::PptRecord> records;
  std::vector<std::string> texts;
  mangou::ole::ppt::records::parse_stream(records, texts, bytes);
  (void)mangou::ole::escher::drawing_text(bytes.span());
  // The 8-bit string decoders of the summary properties, each multi-byte
  // character set and the UTF ones.
  for (uint16_t code_page : {932, 936, 949, 950, 20932, 54936, 1200, 1201, 65001})
    (void)mangou::ole::decode_property_string(bytes.span(), code_page);
  return 0;
}
