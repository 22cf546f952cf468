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
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <sys/uio.h>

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

// Pieces of this process's mappings (of any files) whose pages are asked
// for in one request, as `will_need` does for one mapping: a take that
// copies rows straight out of mapped files adds each row's bytes, asks,
// then copies, and so waits for the pages of all its rows together and
// reads those pages only.
class OnceBits;
class MappedObjectReader;
class PageAdvice {
 public:
  explicit PageAdvice(size_t pieces = 0) { pieces_.reserve(pieces); }
  // The pages of [from, from + n).
  void add(const uint8_t* from, size_t n);
  // Pages asked for before, by an earlier request: asked for again with
  // the others when a sample of them shows them evicted since. `fd`, where
  // known, is the file the bytes are mapped from, its first byte at `base`.
  void add_again(const uint8_t* from, size_t n, int fd = -1, const uint8_t* base = nullptr);
  // Asks for the pages added since the last call, then sets the units noted
  // by `mark`.
  void ask();
  // Units [first, end) of `bits` to set once the pages are asked for.
  void mark(const OnceBits* bits, size_t first, size_t end);
  // The pages of mappings added through `MappedObjectReader::ask_once`
  // before the last `ask` were touched since (their bytes read), by the
  // caller: they are then mapped into this process, which keeps the page
  // cache from dropping them on request (a drop of the file's cache by
  // anyone, `POSIX_FADV_DONTNEED`), and later takes of them leave them out
  // without a look at the page cache for a while (`set_touch_window`).
  void touched();

 private:
  struct Mark {
    const OnceBits* bits;
    size_t first, end;
  };
  friend class MappedObjectReader;
  // The pages of [from, from + n) of file `fd`, whose first byte is mapped
  // at `base` (fd -1: not known).
  void add_of(const uint8_t* from, size_t n, int fd, const uint8_t* base);
  // Adds units [first, end) of `bits` to `marks`, with the last mark where
  // they follow it.
  static void add_mark(std::vector<Mark>& marks, const OnceBits* bits, size_t first, size_t end);
  // The start of the window of `set_touch_window` this request falls in,
  // the clock read once a request.
  uint64_t window();
  // The file every piece of a list is mapped from (its descriptor, and the
  // address of its first byte), fd -1 where unknown or not one file: its
  // page cache can then be asked about the pieces' pages directly.
  struct OneFile {
    int fd = -1;
    const uint8_t* base = nullptr;
    // A piece of file `f` mapped at `b` joins the list; `first`: the list
    // held none before it.
    void note(bool first, int f, const uint8_t* b) {
      if (first) {
        fd = f;
        base = b;
      } else if (f != fd || b != base) {
        fd = -1;
      }
    }
  };
  std::vector<iovec> pieces_;
  OneFile pieces_file_;
  std::vector<iovec> again_;
  OneFile again_file_;
  std::vector<Mark> marks_;
  // The pages of mappings a `touched` call notes as touched: the first
  // `touches_asked_` were asked for by the last `ask`.
  std::vector<Mark> touches_;
  size_t touches_asked_ = 0;
  uint64_t window_ = 0;
  // The pages [seen_from_, seen_to_) (addresses) of `seen_` that
  // `ask_once` went through since the last request: a take's rows come in
  // ascending order for the most part, many to a page, and the pages of a
  // row that lies on them are neither looked up nor added again.
  const MappedObjectReader* seen_ = nullptr;
  uintptr_t seen_from_ = 0, seen_to_ = 0;
};

// Sees every request of advice `PageAdvice::ask` sends the kernel, its
// pieces as the kernel gets them (none longer than the kernel reads whole),
// on the asking thread, just before they are sent; an empty function stops
// it. For tests: what the readers ask for, whether or not the kernel reads
// it, which it may not do (its advice is best effort).
void watch_advice(std::function<void(std::span<const iovec>)> watcher);

// How long pages touched through a mapping (`PageAdvice::touched`) are
// left out of later takes' advice without a look at the page cache: the
// kernel drops such pages only when memory runs short, not when asked to
// drop a file's cache, and the first take of each window looks up the
// touched pages of its mapping again, so that those evicted in a window
// are asked for again by the takes of the next (a take of a few rows
// whose pages were evicted, each touch waiting for its own read: some tens
// of milliseconds on a virtual disk). `kTouchWindow` unless set; for tests.
void set_touch_window(std::chrono::nanoseconds window);
// The window's length: one look at the touched pages of each mapping in
// use that long (a call into the kernel over the touched span, at most a
// few), where every take of pages asked for before looked at its pages.
inline constexpr std::chrono::milliseconds kTouchWindow{50};

// Whether data files are mapped: the setting VEXIL_MAP_DATA_FILES, on by
// default; "0", "false", "off" or "no" turns it off (reads then copy).
bool map_data_files();

// One bit per unit (a page of a mapping), set by any thread.
class OnceBits {
 public:
  explicit OnceBits(size_t units);
  size_t units() const { return units_; }
  // Sets units [first, end).
  void set(size_t first, size_t end) const;
  // Clears units [first, end).
  void clear(size_t first, size_t end) const;
  // The first unit in [from, end) that is clear (`clear`) or set, else `end`.
  size_t next(size_t from, size_t end, bool clear) const;

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  size_t units_;
};

class MappedObjectReader : public ObjectReader {
 public:
  // Maps the whole file `inner` reads (its length at this moment). None when
  // the file is empty or cannot be mapped.
  static std::shared_ptr<const MappedObjectReader> map(std::shared_ptr<const LocalObjectReader> inner);

  // With `block_reads`, long views of pages not cached are read in blocks
  // (`reads_cold`).
  MappedObjectReader(std::shared_ptr<const LocalObjectReader> inner, std::shared_ptr<const uint8_t> base, size_t length,
                     bool block_reads = false);

  std::string debug() const override;
  size_t total_size() const override { return sizeof(MappedObjectReader) + inner_->total_size(); }
  const os::Path& path() const override { return inner_->path(); }
  size_t block_size() const override { return inner_->block_size(); }
  size_t io_parallelism() const override { return inner_->io_parallelism(); }
  Task<os::Result<size_t>> size() const override { return inner_->size(); }
  // Ranges within the mapped length are views of the mapping, their pages
  // asked for as they are handed out (a long view of pages not cached is
  // read when touched, see `reads_cold`); a range past it is read from the
  // file, with that read's checks and errors.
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
  // Whether long views of pages not cached are read in blocks (`reads_cold`).
  bool block_reads() const { return block_reads_.load(std::memory_order_relaxed); }
  // Adds to `advice` the pages of [from, from + n), bytes of this mapping,
  // whose read was not asked for before in this reader's life: the reader
  // is kept with the opened file, every scan and take of it reads the same
  // pages again, and advice on pages already cached costs a walk of the
  // page cache per page for nothing (a warm take of 10,000 scattered
  // vectors of 512 bytes: 6.1-6.4 ms advising every value, 2.3-2.8 ms
  // without). Pages asked for before are added to be asked for again only
  // if a sample of them shows them evicted since (`PageAdvice::add_again`):
  // touched one by one, 5,000 evicted pages would wait for 5,000 reads in
  // turn. Bytes outside the mapping are added as they are.
  void ask_once(PageAdvice& advice, const uint8_t* from, size_t n) const {
    const auto at = reinterpret_cast<uintptr_t>(from);
    if (advice.seen_ == this && at >= advice.seen_from_ && at + n <= advice.seen_to_) return;
    ask_pages_once(advice, from, n);
  }
  // Leaves the blocks of the file (2 MiB) that `values`, addresses in this
  // mapping, fill for the most part to be read whole by their first touch,
  // as a long view of pages not cached is (`reads_cold`), where the reader
  // reads in blocks and no page of the block was asked for before: their
  // pages then count as asked for, and `ask_once` leaves them out. Values
  // in one block are counted together where they follow one another; a
  // block is filled for the most part by values on 64 pages or more, at
  // least every other page of the span they lie in. A take of rows that
  // fill the pages of their column (a 1 % filter's rows of 8 floats: 72 %
  // of the pages) reads the blocks in one request each instead of a
  // request every few pages; sparse rows keep their pages only.
  void read_dense_blocks(std::span<const uint8_t* const> values) const;
  // The mapped bytes, alive as long as this reader.
  std::span<const uint8_t> mapped_bytes() const { return {base_.get(), length_}; }

 private:
  // `ask_once` for bytes not all on the pages the advice went through.
  void ask_pages_once(PageAdvice& advice, const uint8_t* from, size_t n) const;
  // `ask_pages_once` for pages [p, end), none of them touched in the
  // current window.
  void ask_untouched(PageAdvice& advice, size_t p, size_t end) const;
  // Whether the pages `touched_pages_` holds were touched in the window of
  // `advice`. The first request of a new window looks them up
  // (`look_at_touched`) and starts the window; requests meanwhile trust none.
  bool touches_current(PageAdvice& advice) const;
  // Clears the units of `touched_pages_` whose pages the page cache lacks
  // (all of them past a span the look cannot take at once).
  void look_at_touched() const;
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
  // Whether a view of bytes [start, start + n) is left to be read when
  // first touched, without advice: a view of a block (2 MiB) or more some of
  // whose pages were not asked for yet and most of whose pages the page
  // cache lacks, of a reader that reads in blocks. Advice reads a mapping page by page, and a
  // request to the disk then carries one piece a page: a virtual disk takes
  // few such requests at once (200 MB of columns read at 1.3-1.5 GB/s, one
  // request in flight), where a fault in a range marked for huge pages
  // reads the file's whole aligned block into one large page, one piece a
  // request, many requests in flight (3.5-4.2 GB/s on the same disk). The
  // blocks at the view's ends may bring bytes beside it.
  bool reads_cold(size_t start, size_t n) const;
  // Marks the blocks under bytes [start, start + n) for huge pages and
  // random access, so that a fault there reads the block around it and
  // nothing past it; false where the mapping refuses it (this reader's
  // views then ask for their pages). Only the blocks of such views are
  // marked: the kernel's background merging into huge pages reads every
  // missing page of a marked block, which a take's scattered pages must not
  // pay for.
  bool read_in_blocks(size_t start, size_t n) const;

  std::shared_ptr<const LocalObjectReader> inner_;
  std::shared_ptr<const uint8_t> base_;
  size_t length_;
  mutable std::atomic<bool> block_reads_;
  // One bit per page: set once its read was asked for (`ask_once`), after
  // the request: a reader that finds a page set touches it while it is read
  // or after, never before its read was asked for.
  OnceBits asked_pages_;
  // The pages among them left to be read block by block by their touches
  // (`reads_cold`, `read_dense_blocks`): never asked for again, as advice
  // on some of a block's pages would keep its fault from reading it whole.
  OnceBits block_pages_;
  // The pages touched through the mapping (`PageAdvice::touched`), mapped
  // into this process since, and still cached when the window
  // `touched_window_` holds began (its start; the top bit set while the
  // window's first request looks them up): takes leave them out of their
  // advice with no look at the page cache.
  OnceBits touched_pages_;
  mutable std::atomic<uint64_t> touched_window_{0};
};

// The reader to keep for a data file nothing rewrites in place: a mapping
// of `reader`'s file when it is a local file and mapping is on, else
// `reader` itself.
std::shared_ptr<const ObjectReader> reader_for_immutable_file(std::shared_ptr<const ObjectReader> reader);

}  // namespace vexil_io::local
