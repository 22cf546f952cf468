/*
 * Reads Office drawing records, each an 8-byte header followed by its data, out of a borrowed byte
 * span. parse_record decodes one record at a given offset, and EscherRecordIter calls it
 * repeatedly to list the records at one level, without descending into them.
 */
#include "mangou/ole/escher/records.h"

#include <fmt/format.h>

#include "mangou/common/binary.h"
#include "mangou/common/text.h"

namespace mangou::ole::escher {

bool is_recognised(uint16_t t) {
  return (t >= 0xF000 && t <= 0xF00B) || t == 0xF00D || (t >= 0xF00F && t <= 0xF015) || t == 0xF017 ||
         (t >= 0xF01A && t <= 0xF01F) || t == 0xF029 || t == 0xF11A || t == 0xF11E || t == 0xF121 || t == 0xF122;
}

bool is_cuttable(uint16_t t) { return (t >= 0xF000 && t <= 0xF005) || (t >= 0xF01A && t <= 0xF01F) || t == 0xF029; }

pv::Result<ParsedEscher, IoError> parse_record(std::span<const uint8_t> b, uint64_t o) {
  const uint64_t n = b.size();
  // o is compared with n first, since n - o would wrap for an offset past the end.
  if (o > n || n - o < 8) return pv::Err(IoError::unexpected_eof("Not enough data for Escher record header"));
  EscherRecord r;
  const uint16_t vi = common::read_u16(b, o);
  r.version = vi & 0xF;
  r.instance = vi >> 4;
  r.raw_type = common::read_u16(b, o + 2);
  // An unrecognised type becomes 0, which is not cuttable, so such a record fails when it claims
  // more bytes than remain.
  r.record_type = is_recognised(r.raw_type) ? r.raw_type : 0;
  const uint64_t declared = common::read_u32(b, o + 4);
  uint64_t len = declared;
  if (n - (o + 8) < declared) {
    if (!is_cuttable(r.record_type))
      return pv::Err(IoError::invalid_data(
          fmt::format("Escher record data extends beyond bounds: offset={}, length={}, data_len={}", o, declared, n)));
    len = n - (o + 8);
  }
  r.data = b.subspan(o + 8, len);
  r.length = static_cast<uint32_t>(len);
  return ParsedEscher{r, len + 8};
}

std::optional<EscherRecord> EscherRecordIter::next() {
  if (exhausted_) return std::nullopt;
  const uint64_t n = bytes_.size();
  while (true) {
    const uint64_t p = offset_;
    if (p + 8 > n) {
      exhausted_ = true;
      return std::nullopt;
    }
    auto r = parse_record(bytes_, p);
    if (r) {
      offset_ = p + r->used;
      return r->record;
    }
    // The header was complete, so the failure came from an overlong length. Moving one byte lets
    // the scan find a later record.
    offset_ = p + 1;
    if (!(p + 8 < n)) {
      exhausted_ = true;
      return std::nullopt;
    }
  }
}

std::vector<uint16_t> utf16_units(std::span<const uint8_t> bytes) { return common::utf16le_units(bytes); }

}  // namespace mangou::ole::escher
