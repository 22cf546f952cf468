#include "vexil_io/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "pv/objectstore/local.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/local_open.h"
#include "vexil_io/read_buffer_pool.h"

namespace vexil_io::local {

namespace {
constexpr const char* kStore = "LocalFileSystem";
constexpr const char* kTarget = "vexil_io::local";

os::Error join_failure(const pv::runtime::JoinError& e) { return os::Error::join_error(pv::BoxError::msg(e.message)); }

pv::tracing::Span debug_span(const char* name, std::vector<pv::tracing::Field> fields) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return {};
  return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, name, std::move(fields));
}

// The span of the read of one range, as the scheduler's reads are told:
// made with no parent, as each read runs as a task of its own.
pv::tracing::Span range_span(size_t start, size_t end) {
  return pv::tracing::Span::make_child_of(pv::tracing::Span(), pv::tracing::Level::debug, kTarget, "get_range",
                                          {pv::tracing::field("range", fmt::format("{}..{}", start, end))});
}

os::Error short_file(uint64_t expected, uint64_t got) {
  return os::Error::generic(
      kStore, pv::BoxError::msg(fmt::format("failed to fill whole buffer. Expected {} bytes, got {}", expected, got)));
}

// Reads exactly `n` bytes at `offset` into `out`; the file ending first is
// the short-file error with the count read.
os::Result<void> pread_exact(int fd, uint8_t* out, uint64_t n, uint64_t offset) {
  auto r = os::read_exact_into(fd, out, offset, n);
  if (!r) return pv::Err(os::Error::generic(kStore, std::move(r).error()));
  return {};
}

// The file's length, and the ranges checked against it before any memory
// is asked for, so a range far past the end never allocates.
os::Result<uint64_t> checked_total(int fd, const std::vector<std::pair<size_t, size_t>>& ranges) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return pv::Err(os::Error::generic(kStore, os::os_error(errno)));
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  for (const auto& [start, end] : ranges) {
    const uint64_t n = end > start ? end - start : 0;
    if (static_cast<uint64_t>(start) + n > len) {
      return pv::Err(short_file(n, len > start ? len - start : 0));
    }
    total += n;
  }
  return total;
}

// A read this long is copied by several threads at once: one thread copies
// out of the page cache at well under the memory's speed.
constexpr uint64_t kSplitBytes = uint64_t(8) << 20;
constexpr uint64_t kPieceBytes = uint64_t(4) << 20;
constexpr size_t kMaxHelpers = 4;

// The pieces of one long read.
struct SplitRead {
  struct Piece {
    uint8_t* out;
    uint64_t n, offset;
  };
  int fd = -1;
  std::vector<Piece> pieces;
  size_t claimed = 0;  // guarded by the registry's mutex
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;
  std::optional<os::Error> error;

  void copy(size_t i) {
    const Piece& p = pieces[i];
    auto r = pread_exact(fd, p.out, p.n, p.offset);
    {
      std::lock_guard lock(mu);
      if (!r && !error) error.emplace(std::move(r).error());
      ++finished;
    }
    cv.notify_all();
  }
};

// Long reads with pieces nobody has started, oldest first. Every thread that
// copies (the reads' own threads and idle blocking-pool threads) takes the
// next piece of the oldest read, so reads complete about in the order they
// started, as the scan that waits for them in order wants, rather than all
// together at the end. A read's own thread takes pieces until none of its
// read is left, then waits only for pieces already being copied: it never
// waits for a helper still queued behind other work.
class SplitReads {
 public:
  void add(std::shared_ptr<SplitRead> r) {
    std::lock_guard lock(mu_);
    open_.push_back(std::move(r));
  }
  // The oldest read's next piece, claimed; none when every piece is taken.
  std::pair<std::shared_ptr<SplitRead>, size_t> claim() {
    std::lock_guard lock(mu_);
    if (open_.empty()) return {nullptr, 0};
    auto r = open_.front();
    const size_t i = r->claimed++;
    if (r->claimed == r->pieces.size()) open_.pop_front();
    return {std::move(r), i};
  }
  bool all_claimed(const SplitRead& r) {
    std::lock_guard lock(mu_);
    return r.claimed == r.pieces.size();
  }
  // How many helpers to start for a read of `pieces` pieces: helpers stay
  // until no piece is left, so their number is bounded for the whole
  // process, leaving the blocking pool's other threads to the reads waiting
  // to start.
  size_t reserve_helpers(size_t pieces) {
    std::lock_guard lock(mu_);
    const size_t n =
        std::min({kMaxHelpers, pieces > 0 ? pieces - 1 : 0, kMaxHelpers - std::min(kMaxHelpers, helpers_)});
    helpers_ += n;
    return n;
  }
  void help() {
    for (;;) {
      auto [r, i] = claim();
      if (!r) break;
      r->copy(i);
    }
    std::lock_guard lock(mu_);
    --helpers_;
  }
  os::Result<void> run(const std::shared_ptr<SplitRead>& own) {
    while (!all_claimed(*own)) {
      auto [r, i] = claim();
      if (!r) break;
      r->copy(i);
    }
    std::unique_lock lock(own->mu);
    own->cv.wait(lock, [&] { return own->finished == own->pieces.size(); });
    if (own->error) return pv::Err(std::move(*own->error));
    return {};
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<SplitRead>> open_;
  size_t helpers_ = 0;
};

SplitReads& split_reads() {
  static SplitReads* reads = new SplitReads();
  return *reads;
}

// Every range of the list, end to end from `out`: long reads are copied in
// pieces by several threads, short ones by this one.
os::Result<void> read_into(int fd, uint8_t* out, const std::vector<std::pair<size_t, size_t>>& ranges, uint64_t total) {
  if (total >= kSplitBytes) {
    auto split = std::make_shared<SplitRead>();
    split->fd = fd;
    uint64_t at = 0;
    for (const auto& [start, end] : ranges) {
      for (uint64_t off = start; off < end; off += kPieceBytes) {
        const uint64_t n = std::min<uint64_t>(kPieceBytes, end - off);
        split->pieces.push_back({out + at, n, off});
        at += n;
      }
    }
    split_reads().add(split);
    const size_t helpers = split_reads().reserve_helpers(split->pieces.size());
    for (size_t i = 0; i < helpers; ++i)
      boost::asio::post(pv::runtime::blocking_executor(), [] { split_reads().help(); });
    return split_reads().run(split);
  }
  uint64_t at = 0;
  for (const auto& [start, end] : ranges) {
    const uint64_t n = end > start ? end - start : 0;
    auto r = pread_exact(fd, out + at, n, start);
    if (!r) return r;
    at += n;
  }
  return {};
}

// Every range of the list, end to end in one buffer. With `traced`, each
// range is read in a span of its own, as if read alone: a list is the
// scheduler's reads of one request made at once, and each of those is one
// range read, an empty one included.
os::Result<pv::Bytes> read_exact_ranges(int fd, const std::vector<std::pair<size_t, size_t>>& ranges,
                                        bool traced = false) {
  auto total = checked_total(fd, ranges);
  if (!total || total.value() == 0) {
    // Every range is still a read of its own, whichever of them the file
    // ends before.
    if (traced) trace_range_reads(ranges);
    if (!total) return pv::Err(std::move(total).error());
    return pv::Bytes();
  }
  // Storage that the read fills: never cleared first, taken from the pool
  // and handed out only once every byte of it has been read.
  auto buf = ReadBufferPool::global()->acquire(size_t(total.value()));
  if (!traced) {
    auto r = read_into(fd, buf.data(), ranges, total.value());
    if (!r) return pv::Err(std::move(r).error());
    return std::move(buf).into_bytes();
  }
  uint64_t at = 0;
  for (const auto& [start, end] : ranges) {
    const auto span = range_span(start, end);
    if (end <= start) continue;
    const auto entered = span.enter();
    auto r = read_into(fd, buf.data() + at, {{start, end}}, end - start);
    if (!r) return pv::Err(std::move(r).error());
    at += end - start;
  }
  return std::move(buf).into_bytes();
}
}  // namespace

FileHandle::~FileHandle() { ::close(fd); }

std::string filesystem_path(const os::Path& path) { return "/" + path.as_str(); }

LocalObjectReader::LocalObjectReader(std::shared_ptr<FileHandle> file, os::Path path, std::optional<size_t> known_size,
                                     size_t block_size)
    : file_(std::move(file)), path_(std::move(path)), block_size_(block_size) {
  if (known_size) size_.set(*known_size);
}

vexil_core::Result<ObjectReaderPtr> open_local_file_blocking(const std::string& file_path, os::Path path,
                                                             std::optional<size_t> known_size, size_t block_size) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // A directory opens for reading here but has no bytes to read: its
    // size would answer the directory entry's size as if it were a file's
    // length, a wrong result; it is refused now rather than at the first
    // read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    if (err == ENOENT) return pv::Err(vexil_core::Error::not_found(path.as_str()));
    return pv::Err(vexil_core::error_from_io_error(std::error_code(err, std::system_category())));
  }
  return ObjectReaderPtr(
      std::make_unique<LocalObjectReader>(std::make_shared<FileHandle>(fd), std::move(path), known_size, block_size));
}

Task<vexil_core::Result<ObjectReaderPtr>> LocalObjectReader::open(os::Path path, size_t block_size,
                                                                  std::optional<size_t> known_size) {
  auto span = debug_span(
      "open", {pv::tracing::field("path", path.debug()), pv::tracing::field("block_size", block_size),
               pv::tracing::field("known_size", known_size ? "Some(" + std::to_string(*known_size) + ")" : "None")});
  std::string file = filesystem_path(path);
  // The open runs on a blocking thread, inside the span.
  auto job = [file = std::move(file), path = std::move(path), known_size, block_size, span]() {
    const auto entered = span.enter();
    return open_local_file_blocking(file, path, known_size, block_size);
  };
  auto r = co_await pv::runtime::spawn_blocking(std::move(job));
  if (!r) co_return pv::Err(vexil_core::error_from_join_error(r.error()));
  co_return std::move(r).value();
}

std::string LocalObjectReader::debug() const {
  const size_t* s = size_.get();
  return fmt::format("LocalObjectReader {{ file: File {{ fd: {} }}, path: {}, size: OnceCell({}), block_size: {} }}",
                     file_->fd, path_.debug(), s ? std::to_string(*s) : "<uninit>", block_size_);
}

Task<os::Result<size_t>> LocalObjectReader::size() const {
  if (const size_t* s = size_.get()) co_return *s;
  auto file = file_;
  auto init = [file]() -> Task<os::Result<size_t>> {
    auto job = [file]() -> os::Result<size_t> {
      struct stat st;
      if (::fstat(file->fd, &st) != 0) return pv::Err(os::Error::generic(kStore, os::os_error(errno)));
      return static_cast<size_t>(st.st_size);
    };
    auto r = co_await pv::runtime::spawn_blocking(std::move(job));
    if (!r) co_return pv::Err(join_failure(r.error()));
    co_return std::move(r).value();
  };
  auto v = co_await size_.get_or_try_init(std::move(init));
  if (!v) co_return pv::Err(std::move(v).error());
  co_return *v.value();
}

pv::tracing::Span range_read_span(size_t start, size_t end) {
  // The level is asked first: the range's text is only made for a trace.
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return {};
  return debug_span("get_range", {pv::tracing::field("range", fmt::format("{}..{}", start, end))});
}

Task<os::Result<pv::Bytes>> LocalObjectReader::read_range(size_t start, size_t end) const {
  auto span = range_read_span(start, end);
  auto file = file_;
  auto job = [file, start, end, span]() -> os::Result<pv::Bytes> {
    const auto entered = span.enter();
    if (end <= start) return pv::Bytes();
    return read_exact_ranges(file->fd, {{start, end}});
  };
  auto r = co_await pv::runtime::spawn_blocking(std::move(job));
  if (!r) co_return pv::Err(join_failure(r.error()));
  co_return std::move(r).value();
}

Task<os::Result<pv::Bytes>> LocalObjectReader::read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const {
  // Each range is one range read, told in its own span.
  const bool traced = pv::tracing::enabled(pv::tracing::Level::debug);
  auto file = file_;
  auto job = [file, ranges = std::move(ranges), traced]() { return read_exact_ranges(file->fd, ranges, traced); };
  auto r = co_await pv::runtime::spawn_blocking(std::move(job));
  if (!r) co_return pv::Err(join_failure(r.error()));
  co_return std::move(r).value();
}

os::Result<pv::Bytes> LocalObjectReader::read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const {
  return read_exact_ranges(file_->fd, ranges, pv::tracing::enabled(pv::tracing::Level::debug));
}

std::optional<os::Result<pv::Bytes>> LocalObjectReader::read_at_once(
    const std::vector<std::pair<size_t, size_t>>& ranges) const {
  if (no_wait_refused_.load(std::memory_order_relaxed)) return std::nullopt;
  size_t total = 0;
  for (const auto& [start, end] : ranges) total += end > start ? end - start : 0;
  // Empty reads keep the blocking road, which checks them against the file.
  if (total == 0 || total > kCopyAtOnceBytes) return std::nullopt;
  auto buf = ReadBufferPool::global()->acquire(total);
  size_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    const size_t n = end - start;
    iovec v{buf.data() + at, n};
    ssize_t k;
    do {
      k = ::preadv2(file_->fd, &v, 1, static_cast<off_t>(start), RWF_NOWAIT);
    } while (k < 0 && errno == EINTR);
    if (k < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS))
      no_wait_refused_.store(true, std::memory_order_relaxed);
    // Pages not cached (EAGAIN, or a short count), the file's end and every
    // failure: the blocking read makes it again and reports what it finds.
    if (k != static_cast<ssize_t>(n)) return std::nullopt;
    at += n;
  }
  // Only a read made here is one: a read left to read_now is told there.
  trace_range_reads(ranges);
  return os::Result<pv::Bytes>(std::move(buf).into_bytes());
}

Task<os::Result<pv::Bytes>> LocalObjectReader::read_all() const {
  auto span = debug_span("get_all", {});
  auto file = file_;
  auto job = [file, span]() -> os::Result<pv::Bytes> {
    const auto entered = span.enter();
    std::vector<uint8_t> buf;
    uint64_t off = 0;
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
      ssize_t k = ::pread(file->fd, chunk.data(), chunk.size(), static_cast<off_t>(off));
      if (k < 0) {
        if (errno == EINTR) continue;
        return pv::Err(os::Error::generic(kStore, os::os_error(errno)));
      }
      if (k == 0) break;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + k);
      off += static_cast<uint64_t>(k);
    }
    return pv::Bytes::from_vector(std::move(buf));
  };
  auto r = co_await pv::runtime::spawn_blocking(std::move(job));
  if (!r) co_return pv::Err(join_failure(r.error()));
  co_return std::move(r).value();
}

void trace_range_reads(const std::vector<std::pair<size_t, size_t>>& ranges) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return;
  for (const auto& [start, end] : ranges) auto span = range_span(start, end);
}

vexil_core::Status remove_local_directory(const os::Path& path) {
  // Store paths are read from the file system's root ("/" in front of the
  // text), not from the current directory, which would remove another
  // directory than the one named. The root path itself ("" as text) names
  // no directory and is refused as missing: removing it would remove the
  // whole file system.
  if (path.as_str().empty()) return pv::Err(vexil_core::Error::not_found(path.as_str()));
  std::string dir = filesystem_path(path);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(dir, ec);
  // A path that cannot be looked at (a name too long, a loop of links) is
  // that failure, not a missing directory.
  if (ec && status.type() != std::filesystem::file_type::not_found) return pv::Err(vexil_core::error_from_io_error(ec));
  if (!std::filesystem::exists(status)) {
    return pv::Err(vexil_core::Error::not_found(path.as_str()));
  }
  // A file in the directory's place is refused, not deleted; a link is
  // removed itself, never what it points to.
  if (!std::filesystem::is_directory(status) && !std::filesystem::is_symlink(status)) {
    return pv::Err(vexil_core::error_from_io_error(std::make_error_code(std::errc::not_a_directory)));
  }
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return pv::Err(vexil_core::Error::not_found(path.as_str()));
    return pv::Err(vexil_core::error_from_io_error(ec));
  }
  return {};
}

}  // namespace vexil_io::local
