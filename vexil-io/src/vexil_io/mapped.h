// Reading immutable local files through a read-only mapping: a read is a
// view of the page cache, with no copy into a buffer and no blocking call.
//
// Only for files that nothing rewrites or shortens in place while a reader
// lives: the data files a dataset version lists, which writers always put
// under new names (a new file is written beside and renamed into place, and
// compaction and updates write new files). Removing such a file is safe: the
// mapping keeps the removed file's pages until its last view is gone.
// Shortening a mapped file in place would make a later access of the lost
// pages fault, so manifests, deletion files and anything else a writer may
// rewrite are read with positional reads instead. The page file of a B-tree
// index is mapped for its lookups: an index is written once, into a
// directory of its own, and a new version of it goes to a new directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vexil_io/local.h"
#include "vexil_io/object_reader.h"
#include "vexil_io/read_buffer_pool.h"
#include "vexil_io/scheduler.h"

namespace vexil_io::local {

// Asks the kernel to read the pages under `ranges` (byte ranges of the
// `length` bytes mapped at `base`, clipped to them) that the page cache
// lacks, all in one request, before any of them is touched: the reads of
// scattered pieces then run together and cover the pieces' pages only,
// where touching them one after another would wait for each in turn and
// read the mapping's whole read-around window at each. Pages already
// cached cost a lookup each.
void will_need(const uint8_t* base, size_t length, std::span<const scheduler::ByteRange> ranges);

// Whether data files are mapped: the setting VEXIL_MAP_DATA_FILES, on by
// default; "0", "false", "off" or "no" turns it off (reads then copy).
bool map_data_files();

class MappedObjectReader : public ObjectReader {
 public:
  // Maps the whole file `inner` reads (its length at this moment). None when
  // the file is empty or cannot be mapped.
  static std::shared_ptr<const MappedObjectReader> map(std::shared_ptr<const LocalObjectReader> inner);

  MappedObjectReader(std::shared_ptr<const LocalObjectReader> inner, std::shared_ptr<const uint8_t> base,
                     size_t length);

  std::string debug() const override;
  size_t total_size() const override { return sizeof(MappedObjectReader) + inner_->total_size(); }
  const os::Path& path() const override { return inner_->path(); }
  size_t block_size() const override { return inner_->block_size(); }
  size_t io_parallelism() const override { return inner_->io_parallelism(); }
  Task<os::Result<size_t>> size() const override { return inner_->size(); }
  // Ranges within the mapped length are views of the mapping; a range past
  // it is read from the file, with that read's checks and errors.
  Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override;
  bool reads_ranges_together() const override { return true; }
  // Ranges that follow one another from an aligned start are one view;
  // others are copied out of the mapping into one buffer, their pages asked
  // for together first.
  Task<os::Result<pv::Bytes>> read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const override;
  bool reads_in_place() const override { return true; }
  os::Result<pv::Bytes> read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const override;
  // Ranges within the mapping, as views or as a copy of at most
  // kCopyAtOnceBytes; longer copies and ranges past the mapping are left
  // to the blocking pool.
  std::optional<os::Result<pv::Bytes>> read_at_once(
      const std::vector<std::pair<size_t, size_t>>& ranges) const override;
  Task<os::Result<pv::Bytes>> read_all() const override { return inner_->read_all(); }

  size_t mapped_length() const { return length_; }
  // The mapped bytes, alive as long as this reader.
  std::span<const uint8_t> mapped_bytes() const { return {base_.get(), length_}; }

 private:
  // The ranges served from the mapping; none when one of them lies past it,
  // or when serving them takes a copy longer than `copy_limit` bytes.
  std::optional<pv::Bytes> from_mapping(const std::vector<std::pair<size_t, size_t>>& ranges,
                                        size_t copy_limit = SIZE_MAX) const;
  // A read starting at `offset` is handed out as a view only where it is as
  // aligned as a read buffer would be; data read from elsewhere (a file that
  // does not align its buffers) is copied into an aligned buffer, so that no
  // reader sees values less aligned than a positional read gives.
  static bool viewable(size_t offset) { return offset % ReadBufferPool::kAlignment == 0; }
  // Bytes [start, start + n) of the mapping.
  pv::Bytes view(size_t start, size_t n) const;
  // Asks the kernel once per chunk of the mapping to read the pages of
  // [start, start + n) ahead.
  void advise(size_t start, size_t n) const;

  std::shared_ptr<const LocalObjectReader> inner_;
  std::shared_ptr<const uint8_t> base_;
  size_t length_;
  // One bit per chunk of kAdviceChunk bytes: set once its read-ahead was
  // asked for.
  std::unique_ptr<std::atomic<uint64_t>[]> advised_;
};

// The reader to keep for a data file nothing rewrites in place: a mapping
// of `reader`'s file when it is a local file and mapping is on, else
// `reader` itself.
std::shared_ptr<const ObjectReader> reader_for_immutable_file(std::shared_ptr<const ObjectReader> reader);

}  // namespace vexil_io::local
