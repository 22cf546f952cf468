// A PowerPoint 97-2003 presentation: its main stream, the record tree, the
// persist directory and the slides found through it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mangou/ole/cfb.h"
#include "mangou/ole/ppt/records.h"

namespace mangou::ole::ppt {

using PersistDirectory = std::unordered_map<uint32_t, uint32_t>;

struct Slide {
  records::PptRecord record;
  pv::Bytes stream;
  uint64_t stream_len = 0;
  uint32_t number = 0;  // 1, 2, ... in loading order
  uint32_t persist_id = 0;
  std::optional<std::string> text_cache;

  // The slide's own text atoms, then the text boxes of its first drawing.
  std::string text() const;
};

// A slide fetched by persist id, with the offset of its record in the stream.
// Its text is the slide's: the steps that can fail (a drawing that does not
// parse) only leave their part out, so the result always holds a text.
struct PptSlide : Slide {
  uint64_t offset = 0;
  pv::Result<std::string, PptError> text() const { return Slide::text(); }
};

struct PptPresentation {
  pv::Bytes stream;
  std::vector<records::PptRecord> records;
  std::vector<std::string> stream_texts;
  PersistDirectory persist_directory;

  // The presentation of a compound file (see open_presentation).
  static pv::Result<PptPresentation, PptError> open(OleFile& file);
  // The slide of one persist id (see load_slide).
  pv::Result<PptSlide, PptError> slide_by_persist_id(uint32_t persist_id) const;
  // The text of all slides (see presentation_slide_text).
  pv::Result<std::string, PptError> text() const;
};
using Presentation = PptPresentation;

// A compound file known to hold a "PowerPoint Document" stream at its root. A
// container without that stream is dropped.
struct PptFile {
  OleFile ole;
  static pv::Result<PptFile, OleDocumentError> from_ole(OleFile file);
};

inline constexpr std::string_view kNoTextInPresentation = "No text content found in presentation";

// The container itself when its root holds a "PowerPoint Document" stream (the
// check of PptFile::from_ole).
pv::Result<OleFile, PptError> require_powerpoint_stream(OleFile file);
pv::Result<PptPresentation, PptError> open_presentation(OleFile& file);

// The entries of one holder; a group whose offsets run past the data ends it.
pv::Result<PersistDirectory, PptError> parse_persist_ptr_holder(const records::PptRecord& record);
PersistDirectory build_persist_directory(const std::vector<const records::PptRecord*>& records);
std::vector<uint32_t> sorted_persist_ids(const PersistDirectory& dir);
std::vector<uint32_t> slide_persist_ids(const std::vector<uint32_t>& ids, const pv::Bytes& stream,
                                        const PersistDirectory& dir);
inline std::vector<uint32_t> slide_ids_with_slide_records(const std::vector<uint32_t>& ids, const pv::Bytes& stream,
                                                          const PersistDirectory& dir) {
  return slide_persist_ids(ids, stream, dir);
}
pv::Result<Slide, PptError> load_slide(uint32_t persist_id, const pv::Bytes& stream, const PersistDirectory& dir);
// Loads the slides in order; the first slide that fails to load fails them all.
pv::Result<std::vector<Slide>, PptError> load_slides(const std::vector<uint32_t>& ids, const pv::Bytes& stream,
                                                     const PersistDirectory& dir);
std::vector<std::string> collect_slide_texts(std::vector<Slide>& slides);
inline std::vector<std::string> slide_texts(std::vector<Slide>& slides) { return collect_slide_texts(slides); }
pv::Result<std::string, PptError> presentation_slide_text(const PptPresentation& p);

}  // namespace mangou::ole::ppt
