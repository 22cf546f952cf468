// PowerPoint binary records: an 8-byte header, then data; containers hold
// further records in their data.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mangou/ole/error.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou::ole::ppt::records {

enum class RecordType : uint16_t {
  Unknown = 0,
  Document = 1000,
  DocumentAtom = 1001,
  EndDocument = 1002,
  Slide = 1006,
  SlideAtom = 1007,
  Notes = 1008,
  NotesAtom = 1009,
  Environment = 1010,
  SlidePersistAtom = 1011,
  MainMaster = 1016,
  SSSlideInfoAtom = 1017,
  VBAInfo = 1023,
  VBAInfoAtom = 1024,
  ExObjList = 1033,
  ExObjListAtom = 1034,
  PPDrawingGroup = 1035,
  PPDrawing = 1036,
  BuildList = 2000,
  BuildAtom = 2001,
  ChartBuild = 2010,
  DiagramBuild = 2011,
  ParaBuild = 2012,
  SoundCollection = 2020,
  SoundCollectionAtom = 2021,
  Sound = 2022,
  SoundData = 2023,
  OEPlaceholderAtom = 3011,
  TextHeaderAtom = 3999,
  TextCharsAtom = 4000,
  StyleTextPropAtom = 4001,
  MasterTextPropAtom = 4002,
  TxMasterStyleAtom = 4003,
  TxCFStyleAtom = 4004,
  TxPFStyleAtom = 4005,
  TextRulerAtom = 4006,
  TextBytesAtom = 4008,
  TextSpecInfoAtom = 4010,
  FontEntityAtom = 4023,
  CString = 4026,
  HeadersFooters = 4057,
  HeadersFootersAtom = 4058,
  SlideListWithText = 4080,
  AnimationInfoAtom = 4081,
  InteractiveInfo = 4082,
  InteractiveInfoAtom = 4083,
  UserEditAtom = 4085,
  CurrentUserAtom = 4086,
  DateTimeMCAtom = 4087,
  TimeBehavior = 4112,
  TimeNode = 4114,
  TimePropertyList = 4115,
  AnimationInfo = 4116,
  PersistPtrHolder = 6001,
  Comment2000 = 12000,
  Comment2000Atom = 12001,
};

// The type of a stored number: known numbers map to themselves (6002 also to
// PersistPtrHolder); the sound records and every other number to Unknown.
RecordType record_type_from_u16(uint16_t raw);
std::string_view record_type_name(RecordType t);
bool is_container(RecordType t);

// Containers nested deeper than this keep their data but their children are
// not parsed, so a crafted stream cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

struct PptRecord {
  pv::Bytes data;  // the record's data, cut to the input when it claims more
  std::vector<PptRecord> children;
  uint32_t length = 0;
  RecordType record_type = RecordType::Unknown;
  uint16_t raw_type = 0;
  uint16_t version = 0;
  uint16_t instance = 0;
};

struct Parsed {
  PptRecord record;
  uint64_t used = 0;  // header and data bytes
};

// One record at `offset` of `bytes`, children included.
pv::Result<Parsed, PptError> parse_record(const pv::Bytes& bytes, uint64_t offset, int depth = 0);
// The records one after another from offset 0; a header that cannot be read ends the walk.
std::vector<PptRecord> walk_records(const pv::Bytes& bytes, int depth = 0);

// Appends the top-level records and the stream's text (unless empty or the
// no-text marker).
void parse_stream(std::vector<PptRecord>& records, std::vector<std::string>& texts, const pv::Bytes& stream);
// The same, as a new record list and text list.
struct ParsedStream {
  std::vector<PptRecord> records;
  std::vector<std::string> texts;
};
inline ParsedStream parse_records(const pv::Bytes& stream) {
  ParsedStream out;
  parse_stream(out.records, out.texts, stream);
  return out;
}
std::string stream_text(const std::vector<PptRecord>& records);
std::string record_text(const PptRecord& record);
void flatten(const std::vector<PptRecord>& records, std::vector<const PptRecord*>& out);
inline void flatten_records(const std::vector<PptRecord>& records, std::vector<const PptRecord*>& out) {
  flatten(records, out);
}

std::string decode_text_chars(std::span<const uint8_t> data);
std::string decode_text_bytes(std::span<const uint8_t> data);
std::string decode_cstring(std::span<const uint8_t> data);

inline constexpr std::string_view kNoTextFound = "No text content found";

}  // namespace mangou::ole::ppt::records

// A record type formats as its name.
template <>
struct fmt::formatter<mangou::ole::ppt::records::RecordType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(mangou::ole::ppt::records::RecordType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(mangou::ole::ppt::records::record_type_name(t), ctx);
  }
};
