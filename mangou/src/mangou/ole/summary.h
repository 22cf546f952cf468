// Property-set streams of a compound file (SummaryInformation and
// DocumentSummaryInformation): title, author, dates and counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mangou/ole/cfb.h"
#include "mangou/properties.h"

namespace mangou::ole {

struct PropertyValue {
  struct I16 {
    int16_t v;
  };
  struct I32 {
    int32_t v;
  };
  struct U16 {
    uint16_t v;
  };
  struct U32 {
    uint32_t v;
  };
  struct Bool {
    bool v;
  };
  // String and blob values refer into the stream instead of copying it.
  struct String8 {
    pv::Bytes raw;
  };
  struct String16 {
    pv::Bytes units;  // UTF-16LE, cut at the first zero unit
    std::string text() const;
  };
  struct FileTime {
    uint64_t v;
  };
  struct Blob {
    pv::Bytes bytes;
  };
  struct Unsupported {
    uint16_t vt;
  };
  std::variant<I16, I32, U16, U32, Bool, String8, String16, FileTime, Blob, Unsupported> value;
};

using PropertySet = std::unordered_map<uint32_t, PropertyValue>;

inline constexpr size_t kMaxProperties = 1000;

pv::Result<PropertySet, OleError> parse_property_set(const pv::Bytes& stream);
std::optional<std::string> decode_property_string(std::span<const uint8_t> raw, std::optional<uint16_t> code_page);
// Seconds-free conversions of a FILETIME (100 ns units since 1601); absent
// when negative or outside the range of the result type.
std::optional<DateTime> filetime_to_datetime(uint64_t filetime);
std::optional<std::chrono::nanoseconds> filetime_to_duration(uint64_t filetime);

// Reads both property sets; a missing or unreadable stream leaves its fields absent.
DocumentProperties read_document_properties(OleFile& file);
inline DocumentMetadata read_summary(OleFile& file) { return read_document_properties(file); }

}  // namespace mangou::ole
