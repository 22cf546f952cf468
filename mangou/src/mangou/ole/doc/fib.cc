/*
 * Validates the start of the WordDocument stream and keeps a few header values, along with the
 * stream itself for later reads by offset.
 */
#include "mangou/ole/doc/fib.h"

#include <fmt/format.h>

#include "mangou/common/binary.h"

namespace mangou::ole::doc {

pv::Result<Fib, DocError> Fib::parse(const pv::Bytes& wd) {
  // Covers the fixed reads below, which end at byte 11; users of u32_at check for larger offsets
  // themselves.
  if (wd.size() < 32) return pv::Err(DocError::corrupted("WordDocument stream too short for FIB"));
  uint16_t ident = common::read_u16(wd.span(), 0);
  if (ident != 0xA5EC && ident != 0xA5DC)
    return pv::Err(DocError::invalid_format(fmt::format("Invalid FIB magic number: 0x{:04X}", ident)));
  Fib f;
  f.bytes = wd;
  f.n_fib = common::read_u16(wd.span(), 2);
  f.lid = common::read_u16(wd.span(), 6);
  f.flags = common::read_u16(wd.span(), 10);
  // Bit 9 selects the table stream: flags of 0x0200 lead to "1Table".
  f.which_table = (f.flags >> 9) & 1;
  return f;
}

uint32_t Fib::u32_at(size_t offset) const { return common::read_u32(bytes.span(), offset); }

}  // namespace mangou::ole::doc
