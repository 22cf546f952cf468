// Spill files: batches written to a temporary file of the disk manager and
// read back one piece at a time, so that reading a file back holds only a
// small part of it in memory.
//
// A spill file is a sequence of frames, each an 8-byte little-endian length
// followed by that many bytes of an IPC file holding one batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pv/query/disk_manager.h"
#include "pv/query/stream.h"

namespace pv::query {

// A finished spill file; the file goes away with the last copy.
struct SpillFile {
  std::shared_ptr<TempFile> file;
  SchemaRef schema;
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

class SpillWriter {
 public:
  // Batches are cut into frames of about `frame_bytes` bytes of column
  // data (at least 64 rows each, or the whole batch when smaller).
  static QResult<SpillWriter> create(DiskManager& disks, SchemaRef schema, std::string_view purpose,
                                     size_t frame_bytes);
  SpillWriter(SpillWriter&& other) noexcept;
  SpillWriter& operator=(SpillWriter&&) = delete;
  ~SpillWriter();

  QResult<void> write(const RecordBatch& batch);
  // Closes the file; the writer cannot be used afterwards.
  QResult<SpillFile> finish();

 private:
  SpillWriter(std::shared_ptr<TempFile> file, int fd, SchemaRef schema, size_t frame_bytes);
  QResult<void> write_frame(const RecordBatch& batch);

  std::shared_ptr<TempFile> file_;
  int fd_ = -1;
  SchemaRef schema_;
  size_t frame_bytes_;
  uint64_t rows_ = 0;
  uint64_t bytes_ = 0;
};

// The batches of a spill file, one frame per batch, under the file's
// schema; each frame is read when asked for.
QResult<SendableRecordBatchStream> read_spill_file(const SpillFile& file);

}  // namespace pv::query
