// Reading local files directly, with positional reads on the blocking pool.
#pragma once

#include <atomic>

#include "pv/tracing/tracing.h"
#include "vexil_core/error.h"
#include "vexil_io/object_reader.h"

namespace vexil_io::local {

// An open file, closed when the last reference goes.
struct FileHandle {
  explicit FileHandle(int f) : fd(f) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int fd;
};

// The file a store path names on this system ("/" put back in front).
std::string filesystem_path(const os::Path& path);

class LocalObjectReader : public ObjectReader {
 public:
  // Opens the file for reading. A missing file is NotFound with the path's
  // text as its uri; any other failure is IO.
  static Task<vexil_core::Result<ObjectReaderPtr>> open(os::Path path, size_t block_size,
                                                        std::optional<size_t> known_size);

  LocalObjectReader(std::shared_ptr<FileHandle> file, os::Path path, std::optional<size_t> known_size,
                    size_t block_size);

  std::string debug() const override;
  size_t total_size() const override { return sizeof(LocalObjectReader) + size_of_children(); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 8; }
  Task<os::Result<size_t>> size() const override;
  Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override;
  // One blocking job reads every range.
  bool reads_ranges_together() const override { return true; }
  Task<os::Result<pv::Bytes>> read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const override;
  bool reads_in_place() const override { return true; }
  os::Result<pv::Bytes> read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const override;
  // Reads of at most kCopyAtOnceBytes whose pages are all in the page cache
  // (positional reads that are refused rather than wait for the disk).
  std::optional<os::Result<pv::Bytes>> read_at_once(
      const std::vector<std::pair<size_t, size_t>>& ranges) const override;
  Task<os::Result<pv::Bytes>> read_all() const override;

  const std::shared_ptr<FileHandle>& file() const { return file_; }

 private:
  std::shared_ptr<FileHandle> file_;
  os::Path path_;
  mutable pv::runtime::OnceCell<size_t> size_;
  size_t block_size_;
  // Set once the file system refused a read that may not wait: every read
  // then goes to the blocking pool.
  mutable std::atomic<bool> no_wait_refused_{false};
};

// Opens a local file as a reader (see LocalObjectReader::open): the open of
// a "file" store's objects.
inline Task<vexil_core::Result<ObjectReaderPtr>> local_object_reader_open(os::Path path, size_t block_size,
                                                                          std::optional<size_t> known_size) {
  return LocalObjectReader::open(std::move(path), block_size, known_size);
}

// Tells a read of `ranges` made at once (from memory, with no job) as the
// range reads it stands for: one "get_range" span for each range, made with
// no parent, as the scheduler's reads are.
void trace_range_reads(const std::vector<std::pair<size_t, size_t>>& ranges);

// The "get_range" span of a range read asked of a reader itself, made in
// the span current on this thread (empty while debug tracing is off).
pv::tracing::Span range_read_span(size_t start, size_t end);

// Removes a local directory with everything below it.
vexil_core::Status remove_local_directory(const os::Path& path);

}  // namespace vexil_io::local
