// Office drawing records: the shapes of a slide, inside its drawing record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mangou/common/io_error.h"
#include "pv/base/result.h"

namespace mangou::ole::escher {

struct EscherRecord {
  std::span<const uint8_t> data;  // borrowed from the input
  uint32_t length = 0;
  uint16_t raw_type = 0;
  uint16_t instance = 0;
  uint16_t record_type = 0;  // the type when recognised, else 0
  uint8_t version = 0;
};

struct ParsedEscher {
  EscherRecord record;
  uint64_t used = 0;
};

bool is_recognised(uint16_t type);
// Containers and pictures may be cut to the input when they claim more.
bool is_cuttable(uint16_t type);

pv::Result<ParsedEscher, IoError> parse_record(std::span<const uint8_t> bytes, uint64_t offset);

// The records of a container's data; a record that does not parse is skipped
// by trying the next offset.
class EscherRecordIter {
 public:
  explicit EscherRecordIter(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::optional<EscherRecord> next();

 private:
  std::span<const uint8_t> bytes_;
  uint64_t offset_ = 0;
  bool exhausted_ = false;
};

inline pv::Result<ParsedEscher, IoError> read_escher_header(std::span<const uint8_t> bytes, uint64_t offset) {
  return parse_record(bytes, offset);
}
inline EscherRecordIter escher_children(std::span<const uint8_t> data) { return EscherRecordIter(data); }

std::vector<uint16_t> utf16_units(std::span<const uint8_t> bytes);

}  // namespace mangou::ole::escher
