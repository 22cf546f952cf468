// Reads of a file made at once on the calling thread when its reader reads
// in place (local files): no hand-off to the blocking pool and back, which
// costs more than a positional read of a page-cached block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings_io.h"
#include "vexil_io/object_reader.h"
#include "vexil_io/scheduler.h"

namespace vexil_encoding::io {

// Whether reads are traced: while debug tracing is on, reads and takes go
// through the file's queue and the decoders' requests, which tell each
// request and range they read, instead of the in-place and direct roads,
// which tell nothing. Asked once a request or a take, never a row.
inline bool reads_traced() { return pv::tracing::enabled(pv::tracing::Level::debug); }

// Neighbouring ranges are read together, and the answer is ready before the
// request returns. Other readers, and every read while debug tracing is on,
// go through the file's queue as before.
class InPlaceEncodingsIo final : public EncodingsIo {
 public:
  // `table_dir`: the table directory the file lies under, from which errors
  // name it.
  InPlaceEncodingsIo(vexil_io::FileScheduler fallback, std::optional<uint64_t> file_size, std::string table_dir);
  std::string debug() const override;
  PendingIo submit_request(std::span<const ByteRange> ranges, uint64_t priority) const override;
  PendingIo submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const override;
  std::optional<uint64_t> file_size() const override { return file_size_; }
  // The mapping of a mapped file (which `fallback_` keeps alive).
  std::span<const uint8_t> resident_bytes() const override { return resident_; }

 private:
  // Whether a request is read here rather than queued (once a request).
  bool reads_in_place() const;

  vexil_io::FileScheduler fallback_;
  std::optional<uint64_t> file_size_;
  std::string table_dir_;
  std::span<const uint8_t> resident_;
};

// The answer of an in-place read of `ranges` (any order, empty ranges
// allowed) from `reader`, one buffer per range in request order; ranges
// closer than `block_size` are read as one. Errors name the file from
// `table_dir` on.
IoResult read_ranges_in_place(const vexil_io::ObjectReader& reader, std::span<const ByteRange> ranges,
                              uint64_t block_size, std::string_view table_dir);

}  // namespace vexil_encoding::io
