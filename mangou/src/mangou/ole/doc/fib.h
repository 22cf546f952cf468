// The File Information Block at the start of the WordDocument stream.
#pragma once

#include <cstdint>
#include <vector>

#include "mangou/ole/error.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou::ole::doc {

inline constexpr size_t kFcPlcfBteChpx = 250;
inline constexpr size_t kLcbPlcfBteChpx = 254;
inline constexpr size_t kFcPlcfFldMom = 282;
inline constexpr size_t kLcbPlcfFldMom = 286;
inline constexpr size_t kFcClx = 418;
inline constexpr size_t kLcbClx = 422;

struct Fib {
  pv::Bytes bytes;  // the whole WordDocument stream; fields are read at their offsets
  uint16_t n_fib = 0;
  uint16_t lid = 0;
  uint16_t flags = 0;
  bool which_table = false;  // set: the table stream is "1Table"

  static pv::Result<Fib, DocError> parse(const pv::Bytes& word_document);
  size_t size() const { return bytes.size(); }
  // The 32-bit value at an offset; the caller checks the FIB is long enough.
  uint32_t u32_at(size_t offset) const;
  const char* table_stream_name() const { return which_table ? "1Table" : "0Table"; }
};
inline pv::Result<Fib, DocError> parse_fib(const pv::Bytes& word_document) { return Fib::parse(word_document); }

}  // namespace mangou::ole::doc
