/*
 * Parses the PowerPoint record stream into a tree and decodes the text in it. walk_records reads
 * the records of one level through parse_record, which calls walk_records again for the data of a
 * container, down to kMaxDepth. record_text later goes through the finished tree and hands each
 * text atom to the decoder for its encoding, and stream_text joins the results into clean lines.
 * parse_stream runs both steps for a whole stream.
 */
#include "mangou/ole/ppt/records.h"

#include <algorithm>

#include "mangou/common/binary.h"
#include "mangou/common/text.h"

namespace mangou::ole::ppt::records {

using common::read_u16;
using common::read_u32;

// Numbers in the list are cast straight to the enum, so an enumerator must have its number here as
// well, or its records are read as Unknown. parse_record keeps the number itself in raw_type.
RecordType record_type_from_u16(uint16_t raw) {
  switch (raw) {
    case 1000:
    case 1001:
    case 1002:
    case 1006:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1016:
    case 1017:
    case 1023:
    case 1024:
    case 1033:
    case 1034:
    case 1035:
    case 1036:
    case 2000:
    case 2001:
    case 2010:
    case 2011:
    case 2012:
    case 3011:
    case 3999:
    case 4000:
    case 4001:
    case 4002:
    case 4003:
    case 4004:
    case 4005:
    case 4006:
    case 4008:
    case 4010:
    case 4023:
    case 4026:
    case 4057:
    case 4058:
    case 4080:
    case 4081:
    case 4082:
    case 4083:
    case 4085:
    case 4086:
    case 4087:
    case 4112:
    case 4114:
    case 4115:
    case 4116:
    case 6001:
    case 12000:
    case 12001:
      return static_cast<RecordType>(raw);
    case 6002:
      return RecordType::PersistPtrHolder;
    default:
      return RecordType::Unknown;
  }
}

std::string_view record_type_name(RecordType t) {
  switch (t) {
    case RecordType::Unknown:
      return "Unknown";
    case RecordType::Document:
      return "Document";
    case RecordType::DocumentAtom:
      return "DocumentAtom";
    case RecordType::EndDocument:
      return "EndDocument";
    case RecordType::Slide:
      return "Slide";
    case RecordType::SlideAtom:
      return "SlideAtom";
    case RecordType::Notes:
      return "Notes";
    case RecordType::NotesAtom:
      return "NotesAtom";
    case RecordType::Environment:
      return "Environment";
    case RecordType::SlidePersistAtom:
      return "SlidePersistAtom";
    case RecordType::MainMaster:
      return "MainMaster";
    case RecordType::SSSlideInfoAtom:
      return "SSSlideInfoAtom";
    case RecordType::VBAInfo:
      return "VBAInfo";
    case RecordType::VBAInfoAtom:
      return "VBAInfoAtom";
    case RecordType::ExObjList:
      return "ExObjList";
    case RecordType::ExObjListAtom:
      return "ExObjListAtom";
    case RecordType::PPDrawingGroup:
      return "PPDrawingGroup";
    case RecordType::PPDrawing:
      return "PPDrawing";
    case RecordType::BuildList:
      return "BuildList";
    case RecordType::BuildAtom:
      return "BuildAtom";
    case RecordType::ChartBuild:
      return "ChartBuild";
    case RecordType::DiagramBuild:
      return "DiagramBuild";
    case RecordType::ParaBuild:
      return "ParaBuild";
    case RecordType::SoundCollection:
      return "SoundCollection";
    case RecordType::SoundCollectionAtom:
      return "SoundCollectionAtom";
    case RecordType::Sound:
      return "Sound";
    case RecordType::SoundData:
      return "SoundData";
    case RecordType::OEPlaceholderAtom:
      return "OEPlaceholderAtom";
    case RecordType::TextHeaderAtom:
      return "TextHeaderAtom";
    case RecordType::TextCharsAtom:
      return "TextCharsAtom";
    case RecordType::StyleTextPropAtom:
      return "StyleTextPropAtom";
    case RecordType::MasterTextPropAtom:
      return "MasterTextPropAtom";
    case RecordType::TxMasterStyleAtom:
      return "TxMasterStyleAtom";
    case RecordType::TxCFStyleAtom:
      return "TxCFStyleAtom";
    case RecordType::TxPFStyleAtom:
      return "TxPFStyleAtom";
    case RecordType::TextRulerAtom:
      return "TextRulerAtom";
    case RecordType::TextBytesAtom:
      return "TextBytesAtom";
    case RecordType::TextSpecInfoAtom:
      return "TextSpecInfoAtom";
    case RecordType::FontEntityAtom:
      return "FontEntityAtom";
    case RecordType::CString:
      return "CString";
    case RecordType::HeadersFooters:
      return "HeadersFooters";
    case RecordType::HeadersFootersAtom:
      return "HeadersFootersAtom";
    case RecordType::SlideListWithText:
      return "SlideListWithText";
    case RecordType::AnimationInfoAtom:
      return "AnimationInfoAtom";
    case RecordType::InteractiveInfo:
      return "InteractiveInfo";
    case RecordType::InteractiveInfoAtom:
      return "InteractiveInfoAtom";
    case RecordType::UserEditAtom:
      return "UserEditAtom";
    case RecordType::CurrentUserAtom:
      return "CurrentUserAtom";
    case RecordType::DateTimeMCAtom:
      return "DateTimeMCAtom";
    case RecordType::TimeBehavior:
      return "TimeBehavior";
    case RecordType::TimeNode:
      return "TimeNode";
    case RecordType::TimePropertyList:
      return "TimePropertyList";
    case RecordType::AnimationInfo:
      return "AnimationInfo";
    case RecordType::PersistPtrHolder:
      return "PersistPtrHolder";
    case RecordType::Comment2000:
      return "Comment2000";
    case RecordType::Comment2000Atom:
      return "Comment2000Atom";
  }
  // Reached only by a value that matches no enumerator. The switch has no default, which lets a
  // compiler warn when an enumerator is missing.
  return "Unknown";
}

// Only these types have their data parsed into children. PPDrawing is absent because its data is
// made of Office drawing records, which the escher reader handles.
bool is_container(RecordType t) {
  switch (t) {
    case RecordType::Document:
    case RecordType::Slide:
    case RecordType::Notes:
    case RecordType::Environment:
    case RecordType::MainMaster:
    case RecordType::VBAInfo:
    case RecordType::ExObjList:
    case RecordType::HeadersFooters:
    case RecordType::SlideListWithText:
    case RecordType::InteractiveInfo:
    case RecordType::AnimationInfo:
      return true;
    default:
      return false;
  }
}

pv::Result<Parsed, PptError> parse_record(const pv::Bytes& bytes, uint64_t o, int depth) {
  const uint64_t n = bytes.size();
  // Testing o against n first keeps n - o from wrapping.
  if (o > n || n - o < 8) return pv::Err(PptError::corrupted("Not enough data for PPT record header"));
  auto b = bytes.span();
  const uint16_t vi = read_u16(b, o);
  PptRecord r;
  r.raw_type = read_u16(b, o + 2);
  r.record_type = record_type_from_u16(r.raw_type);
  r.version = vi & 0xF;
  r.instance = vi >> 4;
  const uint64_t declared = read_u32(b, o + 4);
  const uint64_t avail = n - (o + 8);
  uint64_t keep = declared;
  if (avail < declared) {
    // A record that claims data but has none left is an error; one with part of its data is cut to
    // what there is. In a 120-byte stream, a header at 100 that declares 50 bytes keeps 12 and
    // uses 20.
    if (avail == 0) return pv::Err(PptError::corrupted("Record extends beyond data bounds and no data available"));
    keep = avail;
  }
  r.data = bytes.slice(o + 8, keep);
  r.length = static_cast<uint32_t>(keep);
  // A container at the depth limit is still returned with its data, but without children, which
  // bounds the recursion on deeply nested input.
  if (is_container(r.record_type) && r.length > 0 && depth < kMaxDepth) r.children = walk_records(r.data, depth + 1);
  return Parsed{std::move(r), keep + 8};
}

// Stops at the first record that fails and returns those before it; fewer than 8 trailing bytes
// are ignored. Each record uses at least its 8-byte header, so the loop always advances.
std::vector<PptRecord> walk_records(const pv::Bytes& bytes, int depth) {
  std::vector<PptRecord> out;
  uint64_t s = 0;
  while (s + 8 <= bytes.size()) {
    auto p = parse_record(bytes, s, depth);
    if (!p) break;
    s += p->used;
    out.push_back(std::move(p->record));
  }
  return out;
}

void parse_stream(std::vector<PptRecord>& records, std::vector<std::string>& texts, const pv::Bytes& stream) {
  if (stream.empty()) return;
  auto top = walk_records(stream);
  // Has to come before the loop below, which moves the records out of top.
  std::string text = stream_text(top);
  for (auto& r : top) records.push_back(std::move(r));
  // stream_text returns kNoTextFound when there is nothing to show, and that notice must not be
  // stored as if it were text.
  if (!text.empty() && text != kNoTextFound) texts.push_back(std::move(text));
}

// Splits the text of each top-level record into lines, trims them and drops blank ones, so "A\r\n
// \nB" becomes "A\nB".
std::string stream_text(const std::vector<PptRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    std::string t = record_text(r);
    size_t start = 0;
    while (start < t.size()) {
      size_t nl = t.find('\n', start);
      size_t end = nl == std::string::npos ? t.size() : nl;
      std::string_view line(t.data() + start, end - start);
      if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.remove_suffix(1);
      line = common::trim_white_space(line);
      if (!line.empty()) {
        if (!out.empty()) out += '\n';
        out += line;
      }
      // The last line has no newline after it, so there is no further start position.
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (out.empty()) return std::string(kNoTextFound);
  return out;
}

// Takes the record's own text first and then that of its children, depth first, which keeps stream
// order. Records that are not text atoms add nothing themselves but still pass on what their
// children hold.
std::string record_text(const PptRecord& r) {
  std::vector<std::string> parts;
  switch (r.record_type) {
    case RecordType::TextCharsAtom:
      parts.push_back(decode_text_chars(r.data.span()));
      break;
    case RecordType::TextBytesAtom:
      parts.push_back(decode_text_bytes(r.data.span()));
      break;
    case RecordType::CString:
      parts.push_back(decode_cstring(r.data.span()));
      break;
    default:
      break;
  }
  for (const auto& c : r.children) {
    std::string t = record_text(c);
    // Empty texts are dropped here so that they leave no blank lines in the joined result.
    if (!t.empty()) parts.push_back(std::move(t));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// Lists each parent before its children. The pointers refer into the given tree, so it must
// outlive them and its vectors must not change while they are in use.
void flatten(const std::vector<PptRecord>& records, std::vector<const PptRecord*>& out) {
  for (const auto& r : records) {
    out.push_back(&r);
    flatten(r.children, out);
  }
}

namespace {

// Carriage returns go first and zeros second, in one pass each: "A\0\r" becomes "A", while "A\r\0"
// becomes "A\r".
void strip_trailing(std::string& s, bool zeros) {
  while (!s.empty() && s.back() == '\r') s.pop_back();
  if (zeros)
    while (!s.empty() && s.back() == '\0') s.pop_back();
}

// 16-bit units up to the first zero unit; pairs decode to their character and
// unpaired surrogates are dropped. Dropping every surrogate unit, pairs
// included, would silently lose each character outside the Basic Multilingual
// Plane (emoji, rarer CJK ideographs) from the slide text.
std::string units_to_text(std::span<const uint8_t> data) {
  auto units = common::utf16le_units(data);
  // Without a zero unit, find returns the end and the whole text is taken.
  auto z = std::find(units.begin(), units.end(), 0);
  std::string out;
  common::append_utf16(out, std::span<const uint16_t>(units.data(), static_cast<size_t>(z - units.begin())),
                       common::LoneSurrogate::Drop);
  return out;
}

// The four ASCII ranges around the digits and letters. Space is not in them; decode_cstring counts
// it as white space.
bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

}  // namespace

std::string decode_text_chars(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  std::string s = units_to_text(data);
  strip_trailing(s, true);
  return s;
}

// Each byte is taken as the code point of the same number, so 0xE9 becomes U+00E9. Zeros are
// removed only at the end, whereas the 16-bit decoder stops at the first one.
std::string decode_text_bytes(std::span<const uint8_t> data) {
  std::string s;
  for (uint8_t c : data) common::append_utf8(s, c);
  strip_trailing(s, true);
  return s;
}

// Returns an empty string for text that is one of two fixed names or has too few ordinary
// characters, so record_text leaves it out.
std::string decode_cstring(std::span<const uint8_t> data) {
  std::string s = units_to_text(data);
  strip_trailing(s, false);
  // This return also keeps total above zero for the division below.
  if (s.empty()) return s;
  if (s == "___PPT10" || s == "Default Design") return {};
  size_t total = 0, good = 0, pos = 0;
  while (pos < s.size()) {
    // Counts code points, not bytes, so a letter that takes several bytes weighs the same as an
    // ASCII one.
    char32_t c = common::next_code_point(s, pos);
    ++total;
    if (common::is_alphanumeric(c) || common::is_white_space(c) || is_ascii_punct(c)) ++good;
  }
  // With 10 characters, 7 ordinary ones give 0.7 and the string is dropped; 9 give 0.9 and it is
  // kept.
  if (static_cast<float>(good) / static_cast<float>(total) < 0.8f) return {};
  return s;
}

}  // namespace mangou::ole::ppt::records
