#include "vexil_io/mapped.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "vexil_io/read_buffer_pool.h"

namespace vexil_io::local {

bool map_data_files() {
  const char* v = std::getenv("VEXIL_MAP_DATA_FILES");
  if (!v) return true;
  const std::string_view s(v);
  return !(s == "0" || s == "false" || s == "off" || s == "no" || s == "FALSE" || s == "OFF" || s == "NO");
}

std::shared_ptr<const MappedObjectReader> MappedObjectReader::map(std::shared_ptr<const LocalObjectReader> inner) {
  if (!inner) return nullptr;
  const int fd = inner->file()->fd;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  const size_t length = size_t(st.st_size);
  void* m = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  std::shared_ptr<const uint8_t> base(static_cast<const uint8_t*>(m),
                                      [length](const uint8_t* p) { ::munmap(const_cast<uint8_t*>(p), length); });
  return std::make_shared<const MappedObjectReader>(std::move(inner), std::move(base), length);
}

namespace {
// A view at least this long asks the kernel to read its pages ahead: pages
// not in the cache are then read while the scan works on earlier views, as
// a positional read would have read them before handing out the buffer.
constexpr size_t kReadAheadBytes = size_t(1) << 20;
// The mapping is advised in chunks of this size, each once in the reader's
// life: the reader is kept with the opened file and every scan views the
// same pages again, and advice on pages already cached costs a walk of the
// page cache per page (about 0.1 ms per 8 MiB page) for nothing. A page
// evicted later comes back through the fault's own read-ahead.
constexpr size_t kAdviceChunk = kReadAheadBytes;

size_t advice_words(size_t length) { return (length / kAdviceChunk + 1 + 63) / 64; }

// Pieces of advice the kernel takes in one call at most.
constexpr size_t kPiecesPerCall = 1024;

// Advice to this process's own mappings, many pieces in one call through a
// descriptor of the process, opened on first use (again in a forked
// child). Where the kernel lacks the call or refuses it, advice goes piece
// by piece.
class SelfAdvice {
 public:
  void advise(std::vector<iovec>& pieces) {
    size_t at = 0;
#if defined(SYS_process_madvise) && defined(SYS_pidfd_open)
    for (int fd = descriptor(); fd >= 0 && at < pieces.size();) {
      const size_t n = std::min(kPiecesPerCall, pieces.size() - at);
      if (::syscall(SYS_process_madvise, fd, pieces.data() + at, n, MADV_WILLNEED, 0) < 0 &&
          (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == EBADF || errno == ESRCH)) {
        refuse();
        break;
      }
      // Other errors (a piece unmapped meanwhile, memory short) only lose
      // the advice: the pages are read when touched.
      at += n;
    }
#endif
    for (; at < pieces.size(); ++at) ::madvise(pieces[at].iov_base, pieces[at].iov_len, MADV_WILLNEED);
  }

 private:
  int descriptor() {
    std::lock_guard lock(mu_);
    if (refused_) return -1;
    const pid_t self = ::getpid();
    if (fd_ >= 0 && owner_ == self) return fd_;
#if defined(SYS_pidfd_open)
    if (fd_ >= 0) ::close(fd_);
    fd_ = int(::syscall(SYS_pidfd_open, self, 0));
    owner_ = self;
#endif
    if (fd_ < 0) refused_ = true;
    return fd_;
  }
  void refuse() {
    std::lock_guard lock(mu_);
    refused_ = true;
  }
  std::mutex mu_;
  int fd_ = -1;
  pid_t owner_ = 0;
  bool refused_ = false;
};

SelfAdvice& self_advice() {
  static SelfAdvice* advice = new SelfAdvice();
  return *advice;
}
}  // namespace

void will_need(const uint8_t* base, size_t length, std::span<const scheduler::ByteRange> ranges) {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  std::vector<iovec> pieces;
  pieces.reserve(ranges.size());
  for (const auto& r : ranges) {
    const size_t end = std::min<size_t>(length, size_t(r.end));
    if (size_t(r.start) >= end) continue;
    const size_t from = size_t(r.start) / page * page;
    const size_t to = std::min(length, (end + page - 1) / page * page);
    // Pieces on the same pages are asked for once.
    if (!pieces.empty()) {
      auto& last = pieces.back();
      const size_t last_from = size_t(static_cast<const uint8_t*>(last.iov_base) - base);
      const size_t last_to = last_from + last.iov_len;
      if (from >= last_from && from <= last_to) {
        last.iov_len = std::max(last_to, to) - last_from;
        continue;
      }
    }
    pieces.push_back(iovec{const_cast<uint8_t*>(base) + from, to - from});
  }
  if (pieces.size() == 1) {
    ::madvise(pieces[0].iov_base, pieces[0].iov_len, MADV_WILLNEED);
  } else if (!pieces.empty()) {
    self_advice().advise(pieces);
  }
}

MappedObjectReader::MappedObjectReader(std::shared_ptr<const LocalObjectReader> inner,
                                       std::shared_ptr<const uint8_t> base, size_t length)
    : inner_(std::move(inner)),
      base_(std::move(base)),
      length_(length),
      advised_(new std::atomic<uint64_t>[advice_words(length)]) {
  for (size_t i = 0; i < advice_words(length); ++i) advised_[i].store(0, std::memory_order_relaxed);
}

std::string MappedObjectReader::debug() const {
  return fmt::format("MappedObjectReader {{ inner: {}, mapped: {} }}", inner_->debug(), length_);
}

void MappedObjectReader::advise(size_t start, size_t n) const {
  // Runs of chunks not advised yet, each claimed by the call that sets its
  // bit first and advised whole (a later view of the rest of a chunk finds
  // it advised).
  const size_t first_chunk = start / kAdviceChunk;
  const size_t last_chunk = (start + n - 1) / kAdviceChunk;
  size_t run_start = 0;
  bool in_run = false;
  auto flush = [&](size_t end_chunk) {
    if (!in_run) return;
    in_run = false;
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t from = run_start * kAdviceChunk / page * page;
    const size_t to = std::min(length_, end_chunk * kAdviceChunk);
    if (to > from) ::madvise(const_cast<uint8_t*>(base_.get()) + from, to - from, MADV_WILLNEED);
  };
  for (size_t c = first_chunk; c <= last_chunk; ++c) {
    const uint64_t bit = uint64_t{1} << (c % 64);
    const bool claimed = (advised_[c / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    if (claimed && !in_run) {
      in_run = true;
      run_start = c;
    } else if (!claimed) {
      flush(c);
    }
  }
  flush(last_chunk + 1);
}

pv::Bytes MappedObjectReader::view(size_t start, size_t n) const {
  if (n >= kReadAheadBytes) advise(start, n);
  return pv::Bytes::with_owner(base_, base_.get() + start, n);
}

std::optional<pv::Bytes> MappedObjectReader::from_mapping(const std::vector<std::pair<size_t, size_t>>& ranges,
                                                          size_t copy_limit) const {
  size_t total = 0, first = 0, last_end = 0;
  bool adjacent = true;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    if (end > length_) return std::nullopt;
    if (total == 0) {
      first = start;
    } else if (start != last_end) {
      adjacent = false;
    }
    last_end = end;
    total += end - start;
  }
  if (total == 0) return pv::Bytes();
  if (adjacent && viewable(first)) return view(first, total);
  if (total > copy_limit) return std::nullopt;
  if (ranges.size() > 1) {
    std::vector<scheduler::ByteRange> pieces;
    pieces.reserve(ranges.size());
    for (const auto& [start, end] : ranges) pieces.push_back(scheduler::ByteRange{start, end});
    will_need(base_.get(), length_, pieces);
  }
  auto buf = ReadBufferPool::global()->acquire(total);
  size_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    std::memcpy(buf.data() + at, base_.get() + start, end - start);
    at += end - start;
  }
  return std::move(buf).into_bytes();
}

Task<os::Result<pv::Bytes>> MappedObjectReader::read_range(size_t start, size_t end) const {
  if (end <= start) co_return pv::Bytes();
  if (end <= length_) {
    if (viewable(start)) co_return view(start, end - start);
    co_return *from_mapping({{start, end}});
  }
  co_return co_await inner_->read_range(start, end);
}

Task<os::Result<pv::Bytes>> MappedObjectReader::read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const {
  if (auto mapped = from_mapping(ranges)) co_return std::move(*mapped);
  co_return co_await inner_->read_ranges(std::move(ranges));
}

os::Result<pv::Bytes> MappedObjectReader::read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const {
  if (auto mapped = from_mapping(ranges)) return std::move(*mapped);
  return inner_->read_now(ranges);
}

std::optional<os::Result<pv::Bytes>> MappedObjectReader::read_at_once(
    const std::vector<std::pair<size_t, size_t>>& ranges) const {
  if (auto mapped = from_mapping(ranges, kCopyAtOnceBytes)) return os::Result<pv::Bytes>(std::move(*mapped));
  return std::nullopt;
}

std::shared_ptr<const ObjectReader> reader_for_immutable_file(std::shared_ptr<const ObjectReader> reader) {
  if (!map_data_files()) return reader;
  auto local = std::dynamic_pointer_cast<const LocalObjectReader>(reader);
  if (!local) return reader;
  if (auto mapped = MappedObjectReader::map(std::move(local))) return mapped;
  return reader;
}

}  // namespace vexil_io::local
