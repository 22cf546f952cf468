/*
 * Finds the slides of a PowerPoint binary file and extracts their text. open_presentation loads
 * the main stream, parses its record tree and builds from it the persist directory, a map from
 * persist id to stream offset. presentation_slide_text then sorts the ids, keeps those that point
 * at slide records, parses each slide again from its offset and joins the texts. The directory
 * must therefore be built before slides are looked up.
 */
#include "mangou/ole/ppt/presentation.h"

#include <fmt/format.h>

#include <algorithm>

#include "mangou/common/binary.h"
#include "mangou/common/text.h"
#include "mangou/ole/escher/text.h"

namespace mangou::ole::ppt {

using records::PptRecord;
using records::RecordType;

pv::Result<PptFile, OleDocumentError> PptFile::from_ole(OleFile file) {
  if (!file.find_entry({"PowerPoint Document"}))
    return pv::Err(PptError::invalid_format("Not a valid PowerPoint document: PowerPoint Document stream not found"));
  return PptFile{std::move(file)};
}

pv::Result<OleFile, PptError> require_powerpoint_stream(OleFile file) {
  auto ppt = PV_TRY(PptFile::from_ole(std::move(file)));
  return std::move(ppt.ole);
}

// The data is a run of groups, each a 4-byte head followed by one 4-byte offset per id. The ids of
// a group are consecutive, so only the first is stored.
pv::Result<PersistDirectory, PptError> parse_persist_ptr_holder(const PptRecord& r) {
  if (r.record_type != RecordType::PersistPtrHolder)
    return pv::Err(PptError::invalid_format(
        fmt::format("Expected PersistPtrHolder, got {}", records::record_type_name(r.record_type))));
  PersistDirectory map;
  map.reserve(r.data.size() / 8);
  auto b = r.data.span();
  const uint64_t n = b.size();
  uint64_t pos = 0;
  while (pos + 4 <= n) {
    const uint32_t head = common::read_u32(b, pos);
    pos += 4;
    // The low 20 bits are the first id and the high 12 the count: a head of 0x00300005 covers ids
    // 5, 6 and 7.
    uint32_t id = head & 0xFFFFF;
    const uint32_t count = head >> 20;
    for (uint32_t k = 0; k < count; ++k) {
      // A group that is cut short keeps the entries read so far.
      if (pos + 4 > n) return map;
      map[id] = common::read_u32(b, pos);
      pos += 4;
      ++id;
    }
  }
  return map;
}

PersistDirectory build_persist_directory(const std::vector<const PptRecord*>& all) {
  size_t holders = std::count_if(all.begin(), all.end(),
                                 [](const PptRecord* r) { return r->record_type == RecordType::PersistPtrHolder; });
  PersistDirectory dir;
  dir.reserve(holders * 10);
  for (const PptRecord* r : all) {
    if (r->record_type != RecordType::PersistPtrHolder) continue;
    auto entries = parse_persist_ptr_holder(*r);
    if (!entries) continue;
    // Holders are visited in the order of the input list, so for an id named twice the later
    // holder wins.
    for (auto& [id, off] : *entries) dir[id] = off;
  }
  return dir;
}

pv::Result<PptPresentation, PptError> open_presentation(OleFile& file) {
  auto stream = file.open_stream({"PowerPoint Document"});
  if (!stream) stream = file.open_stream({"PP97_DUALSTORAGE", "PowerPoint Document"});
  if (!stream) return pv::Err(PptError::invalid_format("PowerPoint Document stream not found"));
  PptPresentation p;
  p.stream = std::move(stream).value();
  records::parse_stream(p.records, p.stream_texts, p.stream);
  std::vector<const PptRecord*> all;
  records::flatten(p.records, all);
  // The list holds pointers into p.records, so that vector must stay unchanged until the directory
  // is built. The directory itself keeps only numbers.
  p.persist_directory = build_persist_directory(all);
  return p;
}

pv::Result<PptPresentation, PptError> PptPresentation::open(OleFile& file) { return open_presentation(file); }

pv::Result<PptSlide, PptError> PptPresentation::slide_by_persist_id(uint32_t persist_id) const {
  PptSlide slide;
  static_cast<Slide&>(slide) = PV_TRY(load_slide(persist_id, stream, persist_directory));
  // at() cannot throw here, because load_slide has already failed for an id missing from the
  // directory.
  slide.offset = persist_directory.at(persist_id);
  return slide;
}

pv::Result<std::string, PptError> PptPresentation::text() const { return presentation_slide_text(*this); }

// The map is unordered, so sorting is what makes the slide order, and with it the slide numbers,
// repeatable.
std::vector<uint32_t> sorted_persist_ids(const PersistDirectory& dir) {
  std::vector<uint32_t> ids;
  ids.reserve(dir.size());
  for (const auto& [id, off] : dir) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint32_t> slide_persist_ids(const std::vector<uint32_t>& ids, const pv::Bytes& stream,
                                        const PersistDirectory& dir) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    auto it = dir.find(id);
    if (it == dir.end()) continue;
    const uint64_t o = it->second;
    // Looks only at the type field, 2 bytes into the header, so ids of other records are dropped
    // without parsing them. The sum is 64-bit and cannot wrap.
    if (o + 4 < stream.size() && common::read_u16(stream.span(), o + 2) == 1006) out.push_back(id);
  }
  return out;
}

pv::Result<Slide, PptError> load_slide(uint32_t persist_id, const pv::Bytes& stream, const PersistDirectory& dir) {
  auto it = dir.find(persist_id);
  if (it == dir.end())
    return pv::Err(PptError::invalid_format(fmt::format("No offset found for persist_id {}", persist_id)));
  const uint64_t o = it->second;
  if (stream.size() < o + 8) return pv::Err(PptError::corrupted(fmt::format("Offset {} exceeds document length", o)));
  auto parsed = PV_TRY(records::parse_record(stream, o));
  // slide_by_persist_id can pass any id, not just one filtered by slide_persist_ids, so the type
  // is checked again after parsing.
  if (parsed.record.record_type != RecordType::Slide)
    return pv::Err(PptError::invalid_format(
        fmt::format("Expected Slide record, got {}", records::record_type_name(parsed.record.record_type))));
  Slide s;
  s.record = std::move(parsed.record);
  s.stream = stream;
  s.stream_len = stream.size();
  s.persist_id = persist_id;
  return s;
}

pv::Result<std::vector<Slide>, PptError> load_slides(const std::vector<uint32_t>& ids, const pv::Bytes& stream,
                                                     const PersistDirectory& dir) {
  std::vector<Slide> slides;
  // Byte spans of the slides loaded so far. Slides of a real file never share
  // bytes; a crafted directory that points many ids into one slide would make
  // each load parse it again, so a slide overlapping a loaded one is left out.
  std::map<uint64_t, uint64_t> spans;
  auto overlaps = [&](uint64_t start, uint64_t end) {
    // The stored spans never overlap one another, so of those starting before end, the last also
    // reaches furthest and is the only one to test. With 100 to 200 stored, 150 to 250 overlaps,
    // while 200 to 300 does not.
    auto it = spans.lower_bound(end);
    if (it == spans.begin()) return false;
    --it;
    return it->second > start;
  };
  for (uint32_t id : ids) {
    auto at = dir.find(id);
    // An id that fails this test still goes to load_slide, which returns the error.
    if (at != dir.end() && uint64_t{at->second} + 8 <= stream.size()) {
      const uint64_t o = at->second;
      // The length is cut to the stream just as parse_record cuts it, so the span matches the
      // bytes the slide will hold.
      const uint64_t end = o + 8 + std::min<uint64_t>(common::read_u32(stream.span(), o + 4), stream.size() - o - 8);
      if (overlaps(o, end)) continue;
      spans[o] = end;
    }
    Slide s = PV_TRY(load_slide(id, stream, dir));
    // Counted from the slides kept, so one left out for overlapping causes no gap in the numbers.
    s.number = static_cast<uint32_t>(slides.size() + 1);
    slides.push_back(std::move(s));
  }
  return slides;
}

std::string Slide::text() const {
  std::vector<std::string> parts;
  // PPDrawing is not among the parsed containers, so record_text does not reach into the drawing
  // and its text is not taken twice.
  std::string own = records::record_text(record);
  auto t = common::trim_white_space(own);
  if (!t.empty()) parts.emplace_back(t);
  for (const auto& c : record.children) {
    if (c.record_type != RecordType::PPDrawing) continue;
    auto drawing = escher::drawing_text(c.data.span());
    if (drawing) {
      auto d = common::trim_white_space(*drawing);
      if (!d.empty()) parts.emplace_back(d);
    }
    break;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

std::vector<std::string> collect_slide_texts(std::vector<Slide>& slides) {
  std::vector<std::string> out;
  for (auto& s : slides) {
    // The cache is filled once and is not renewed if the record changes afterwards.
    if (!s.text_cache) s.text_cache = s.text();
    if (!s.text_cache->empty()) out.push_back(*s.text_cache);
  }
  return out;
}

pv::Result<std::string, PptError> presentation_slide_text(const PptPresentation& p) {
  auto ids = slide_persist_ids(sorted_persist_ids(p.persist_directory), p.stream, p.persist_directory);
  auto slides = PV_TRY(load_slides(ids, p.stream, p.persist_directory));
  auto texts = collect_slide_texts(slides);
  // A presentation without text is a success that carries this notice; a caller who must tell the
  // two apart has to compare with the constant.
  if (texts.empty()) return std::string(kNoTextInPresentation);
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "\n\n";
    out += texts[i];
  }
  return out;
}

}  // namespace mangou::ole::ppt
