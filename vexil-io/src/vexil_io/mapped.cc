#include "vexil_io/mapped.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_io/read_buffer_pool.h"

namespace vexil_io::local {

bool map_data_files() {
  const char* v = std::getenv("VEXIL_MAP_DATA_FILES");
  if (!v) return true;
  const std::string_view s(v);
  return !(s == "0" || s == "false" || s == "off" || s == "no" || s == "FALSE" || s == "OFF" || s == "NO");
}

namespace {
size_t page_size() {
  static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return page;
}
// log2 of the page size (a power of two).
unsigned page_shift() {
  static const unsigned shift = unsigned(__builtin_ctzll(page_size()));
  return shift;
}

// Whether a fault in a range marked for huge pages reads the aligned block
// of the file around it (kernels from 5.18 on); before, such a range marked
// for random access would read a single page a fault.
bool faults_read_blocks() {
  static const bool blocks = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 18);
  }();
  return blocks;
}

// The block a fault reads in a range marked for huge pages (the huge page
// size), and the shortest view left to its first touch when its pages are
// not cached (see `MappedObjectReader::reads_cold`).
constexpr size_t kBlockBytes = size_t(2) << 20;

// The fewest pages of a block a take's values fill for the block to be read
// whole (`MappedObjectReader::read_dense_blocks`), with at least every other
// page of the span they lie in.
constexpr size_t kDenseBlockPages = 64;
}  // namespace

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
  return std::make_shared<const MappedObjectReader>(std::move(inner), std::move(base), length, faults_read_blocks());
}

namespace {
// The longest piece of advice the kernel reads whole whatever its
// read-ahead setting.
constexpr size_t kAdvicePartBytes = size_t(128) << 10;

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

namespace {
// The watcher of `watch_advice`; `advice_watched` says there is one, so
// that a request without one costs a relaxed load.
std::atomic<bool> advice_watched{false};
std::mutex& advice_watcher_mutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::function<void(std::span<const iovec>)>& advice_watcher() {
  static auto* watcher = new std::function<void(std::span<const iovec>)>();
  return *watcher;
}
void tell_advice_watcher(std::span<const iovec> pieces) {
  std::lock_guard lock(advice_watcher_mutex());
  if (advice_watcher()) advice_watcher()(pieces);
}
}  // namespace

void watch_advice(std::function<void(std::span<const iovec>)> watcher) {
  std::lock_guard lock(advice_watcher_mutex());
  advice_watched.store(bool(watcher), std::memory_order_relaxed);
  advice_watcher() = std::move(watcher);
}

void PageAdvice::add(const uint8_t* from, size_t n) { add_of(from, n, -1, nullptr); }

void PageAdvice::add_of(const uint8_t* from, size_t n, int fd, const uint8_t* base) {
  if (n == 0) return;
  pieces_file_.note(pieces_.empty(), fd, base);
  const uintptr_t page = page_size();
  const uintptr_t first = reinterpret_cast<uintptr_t>(from) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(from) + n + page - 1) / page * page;
  // Pieces on the pages of the one before are asked for with it.
  if (!pieces_.empty()) {
    auto& prev = pieces_.back();
    const uintptr_t prev_from = reinterpret_cast<uintptr_t>(prev.iov_base);
    const uintptr_t prev_to = prev_from + prev.iov_len;
    if (first >= prev_from && first <= prev_to) {
      prev.iov_len = std::max(prev_to, last) - prev_from;
      return;
    }
  }
  pieces_.push_back(iovec{reinterpret_cast<void*>(first), last - first});
}

void PageAdvice::add_again(const uint8_t* from, size_t n, int fd, const uint8_t* base) {
  if (n == 0) return;
  again_file_.note(again_.empty(), fd, base);
  if (!again_.empty()) {
    auto& prev = again_.back();
    if (static_cast<const uint8_t*>(prev.iov_base) + prev.iov_len == from) {
      prev.iov_len += n;
      return;
    }
  }
  // Room for as many pieces as the advice expects, as for the others: a
  // take's rows are asked for again piece by piece.
  if (again_.capacity() == 0) again_.reserve(pieces_.capacity());
  again_.push_back(iovec{const_cast<uint8_t*>(from), n});
}

void PageAdvice::mark(const OnceBits* bits, size_t first, size_t end) { add_mark(marks_, bits, first, end); }

void PageAdvice::add_mark(std::vector<Mark>& marks, const OnceBits* bits, size_t first, size_t end) {
  if (!marks.empty() && marks.back().bits == bits && marks.back().end == first) {
    marks.back().end = end;
    return;
  }
  marks.push_back(Mark{bits, first, end});
}

void PageAdvice::touched() {
  for (size_t i = 0; i < touches_asked_; ++i) touches_[i].bits->set(touches_[i].first, touches_[i].end);
  touches_.erase(touches_.begin(), touches_.begin() + ptrdiff_t(touches_asked_));
  touches_asked_ = 0;
}

namespace {
std::atomic<int64_t> touch_window_ns{std::chrono::nanoseconds(kTouchWindow).count()};
}  // namespace

void set_touch_window(std::chrono::nanoseconds window) {
  touch_window_ns.store(std::max<int64_t>(1, int64_t(window.count())), std::memory_order_relaxed);
}

uint64_t PageAdvice::window() {
  if (window_ == 0) {
    // The coarse clock is read without a call into the kernel, in a few
    // nanoseconds; its tick (a few milliseconds) is far below the window.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const uint64_t ns = uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
    // The window's start (a time, so that windows of two lengths compare),
    // never 0.
    const auto length = uint64_t(touch_window_ns.load(std::memory_order_relaxed));
    window_ = ns / length * length + 1;
  }
  return window_;
}

namespace {
// Pieces of advice past which a sample of them is looked up in the page
// cache first, and the size of that sample.
constexpr size_t kSampledAdvice = 64;
constexpr size_t kAdviceSample = 64;
// The widest span of sampled pages looked up in one call.
constexpr size_t kSampleWindowPages = 1024;
// The spans of `kSampleWindowPages` pages that the first request of a
// window looks up at most to keep the touched pages of a mapping; the
// touched pages past them are looked up by their own takes again.
constexpr size_t kTouchedLooks = 4;
// The widest span of pages whose file's page cache is asked about at once
// (64 MiB of 4 KiB pages: some tens of microseconds).
constexpr size_t kCachedSpanPages = 16384;

// Whether `kAdviceSample` pages spread evenly over the pages of `pieces`
// are all in the page cache. Advice costs the kernel a lookup a page and a
// call a piece even when every page is there (a warm take of 10,000
// scattered rows: some milliseconds), and the pages of one take are cached
// or not together far more often than not; where the sample misses a page,
// every piece is asked for. A page left out by a sample that says cached is
// read when touched, alone or with the mapping's read-around window (up to
// the device's read-ahead, 8 MiB on some disks): samples of 16 pages let a
// few percent of evicted pages through that way, and 1 % updates of 10,000
// scattered rows then read 9-240 MB where their evicted pages were 3.3 MB.
// The sample goes by pages, not pieces, so that a long piece is looked at
// along its length, not at its first page alone.
// A file and where its first byte is mapped; fd -1 for none known.
struct MappedFile {
  int fd = -1;
  const uint8_t* base = nullptr;
};

// Whether the `pages` pages of file `fd` from byte `offset` (a page
// boundary) are all in the page cache; none where the kernel cannot say
// (a kernel without the call, a file system refusing it).
std::optional<bool> pages_cached(int fd, uintptr_t offset, size_t pages) {
#ifdef __linux__
  // The kernel's call by number: the C library has no wrapper for it.
  constexpr long kCachestat = 451;
  struct Range {
    uint64_t off, len;
  };
  struct Stat {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  };
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return std::nullopt;
  Range range{uint64_t(offset), uint64_t(pages) * page_size()};
  Stat stat{};
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return stat.nr_cache >= pages;
#else
  (void)fd, (void)offset, (void)pages;
  return std::nullopt;
#endif
}

bool span_cached(int fd, uintptr_t offset, size_t pages) { return pages_cached(fd, offset, pages).value_or(false); }

// Whether the page of file `fd` at byte `offset` is in the page cache.
std::optional<bool> page_cached(int fd, uintptr_t offset) { return pages_cached(fd, offset, 1); }

bool sample_resident(const std::vector<iovec>& pieces, MappedFile file = {}) {
  const uintptr_t page = page_size();
  const unsigned shift = page_shift();
  auto first_page = [&](const iovec& v) { return reinterpret_cast<uintptr_t>(v.iov_base) >> shift << shift; };
  auto pages_of = [&](const iovec& v) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(v.iov_base);
    return size_t(((from + std::max<size_t>(v.iov_len, 1) - 1) >> shift) - (from >> shift) + 1);
  };
  size_t total = 0;
  for (const iovec& v : pieces) total += pages_of(v);
  if (total == 0) return true;
  // The k-th sampled page is page k * (total - 1) / (kAdviceSample - 1) of
  // the pieces' pages, counted in their order. Of no more pages than the
  // sample holds, that is every page, each taken once here (the rows of a
  // small take, found by a search, lie on a handful of pages).
  std::array<uintptr_t, kAdviceSample> at_pages;
  size_t sampled = 0;
  if (total <= kAdviceSample) {
    for (const iovec& v : pieces)
      for (size_t i = 0, n = pages_of(v); i < n; ++i) at_pages[sampled++] = first_page(v) + i * page;
  } else {
    size_t before = 0;
    for (const iovec& v : pieces) {
      const size_t n = pages_of(v);
      for (size_t target;
           sampled < kAdviceSample && (target = sampled * (total - 1) / (kAdviceSample - 1)) < before + n; ++sampled)
        at_pages[sampled] = first_page(v) + (target - before) * page;
      before += n;
    }
  }
  const std::span<const uintptr_t> at(at_pages.data(), sampled);
  // Sampled pages within a few blocks of one another (the pieces of one
  // run of a take, mostly) are looked up in one call: each call takes the
  // process's mapping lock and the locks of the page tables it walks,
  // which the threads of a take then wait on in turn.
  const auto [low, high] = std::minmax_element(at.begin(), at.end());
  // Every page of the span in the file's page cache: the sampled ones are.
  // The file's page cache is looked up without the process's mapping lock
  // or the page tables' locks, which each mincore call takes and the
  // searches reading one mapped column at once wait on in turn (a view of
  // 2,500 pages, eight readers: 10 us for the span against 116 us for its
  // 64 sampled pages one by one). The lookup goes through every page of the
  // span: only for pieces that cover most of theirs (a take of scattered
  // rows would pay for the pages between them). Where the span is not all
  // there, the sample is looked up as below.
  const size_t span = size_t(((*high - *low) >> shift) + 1);
  if (file.fd >= 0 && span <= kCachedSpanPages && total * 2 >= span &&
      *low >= reinterpret_cast<uintptr_t>(file.base) &&
      span_cached(file.fd, *low - reinterpret_cast<uintptr_t>(file.base), span))
    return true;
  if (((*high - *low) >> shift) < kSampleWindowPages) {
    std::array<unsigned char, kSampleWindowPages> cached;
    if (::mincore(reinterpret_cast<void*>(*low), *high - *low + page, cached.data()) == 0)
      return std::all_of(at.begin(), at.end(), [&](uintptr_t p) { return (cached[(p - *low) >> shift] & 1) != 0; });
    // A gap between two mappings: page by page.
  }
  // Pages spread wider than that: of a known file, its page cache is asked
  // about each one, which takes none of those locks (64 pages spread over
  // a 512 MB column, four threads of a take at once: 30-80 us by mincore,
  // a few times less this way); else the mapping is, page by page.
  if (file.fd >= 0 && *low >= reinterpret_cast<uintptr_t>(file.base)) {
    bool told = true;
    for (size_t i = 0; i < at.size() && told; ++i) {
      if (i > 0 && at[i] == at[i - 1]) continue;
      const auto cached = page_cached(file.fd, at[i] - reinterpret_cast<uintptr_t>(file.base));
      if (!cached)
        told = false;
      else if (!*cached)
        return false;
    }
    if (told) return true;
  }
  unsigned char cached = 0;
  for (uintptr_t p : at)
    if (::mincore(reinterpret_cast<void*>(p), page, &cached) != 0 || (cached & 1) == 0) return false;
  return true;
}
}  // namespace

void PageAdvice::ask() {
  // Pages asked for by an earlier take are cached unless evicted since; the
  // pages of one take are evicted together far more often than not.
  if (!again_.empty()) {
    if (!sample_resident(again_, MappedFile{again_file_.fd, again_file_.base})) {
      pieces_file_.note(pieces_.empty(), again_file_.fd, again_file_.base);
      pieces_.insert(pieces_.end(), again_.begin(), again_.end());
    }
    again_.clear();
    again_file_ = {};
  }
  if (pieces_.size() >= kSampledAdvice && sample_resident(pieces_, MappedFile{pieces_file_.fd, pieces_file_.base})) {
    // The pages are read when touched, as they would be without advice;
    // the marks stay unset, so a later take asks for them again.
    pieces_.clear();
    marks_.clear();
    seen_ = nullptr;
    touches_asked_ = touches_.size();
    return;
  }
  // The kernel reads at most its read-ahead window (or the device's largest
  // request, the larger) of one piece of advice and drops the rest, 128 KiB
  // where the window is left as it comes: longer pieces go in parts of that
  // size, all in the one request.
  static const size_t part = std::max<size_t>(kAdvicePartBytes, page_size());
  if (std::any_of(pieces_.begin(), pieces_.end(), [](const iovec& v) { return v.iov_len > part; })) {
    std::vector<iovec> parts;
    for (const iovec& v : pieces_)
      for (size_t at = 0; at < v.iov_len; at += part)
        parts.push_back(iovec{static_cast<uint8_t*>(v.iov_base) + at, std::min(part, v.iov_len - at)});
    pieces_ = std::move(parts);
  }
  if (!pieces_.empty() && advice_watched.load(std::memory_order_relaxed)) tell_advice_watcher(pieces_);
  if (pieces_.size() == 1) {
    ::madvise(pieces_[0].iov_base, pieces_[0].iov_len, MADV_WILLNEED);
  } else if (!pieces_.empty()) {
    self_advice().advise(pieces_);
  }
  pieces_.clear();
  for (const Mark& m : marks_) m.bits->set(m.first, m.end);
  marks_.clear();
  seen_ = nullptr;
  touches_asked_ = touches_.size();
}

void will_need(const uint8_t* base, size_t length, std::span<const scheduler::ByteRange> ranges) {
  PageAdvice advice(ranges.size());
  for (const auto& r : ranges) {
    const size_t end = std::min<size_t>(length, size_t(r.end));
    if (size_t(r.start) < end) advice.add(base + r.start, end - size_t(r.start));
  }
  advice.ask();
}

MappedObjectReader::MappedObjectReader(std::shared_ptr<const LocalObjectReader> inner,
                                       std::shared_ptr<const uint8_t> base, size_t length, bool block_reads)
    : inner_(std::move(inner)),
      base_(std::move(base)),
      length_(length),
      block_reads_(block_reads),
      asked_pages_(length / page_size() + 1),
      block_pages_(length / page_size() + 1),
      touched_pages_(length / page_size() + 1) {}

std::string MappedObjectReader::debug() const {
  // A way of reading the local file: it shows as the file's own reader.
  return inner_->debug();
}

OnceBits::OnceBits(size_t units) : words_(new std::atomic<uint64_t>[(units + 63) / 64]), units_(units) {
  for (size_t i = 0; i < (units + 63) / 64; ++i) words_[i].store(0, std::memory_order_relaxed);
}

namespace {
// The units of [u, end) in the word of unit u, as the word's bits, and
// how many they are.
std::pair<uint64_t, size_t> word_bits(size_t u, size_t end) {
  const size_t in_word = std::min<size_t>(64 - u % 64, end - u);
  return {(in_word == 64 ? ~uint64_t{0} : ((uint64_t{1} << in_word) - 1)) << (u % 64), in_word};
}
}  // namespace

void OnceBits::set(size_t first, size_t end) const {
  end = std::min(end, units_);
  for (size_t u = first; u < end;) {
    const auto [bits, in_word] = word_bits(u, end);
    // Units set already are only read: the threads of many takes set the
    // same units again and again, and a write would take the line from the
    // others each time.
    if ((words_[u / 64].load(std::memory_order_relaxed) & bits) != bits)
      words_[u / 64].fetch_or(bits, std::memory_order_relaxed);
    u += in_word;
  }
}

void OnceBits::clear(size_t first, size_t end) const {
  end = std::min(end, units_);
  for (size_t u = first; u < end;) {
    const auto [bits, in_word] = word_bits(u, end);
    if ((words_[u / 64].load(std::memory_order_relaxed) & bits) != 0)
      words_[u / 64].fetch_and(~bits, std::memory_order_relaxed);
    u += in_word;
  }
}

size_t OnceBits::next(size_t from, size_t end, bool clear) const {
  end = std::min(end, units_);
  for (size_t u = from; u < end;) {
    uint64_t word = words_[u / 64].load(std::memory_order_relaxed);
    if (clear) word = ~word;
    word &= ~uint64_t{0} << (u % 64);
    if (word != 0) return std::min(end, u / 64 * 64 + size_t(__builtin_ctzll(word)));
    u = u / 64 * 64 + 64;
  }
  return end;
}

void MappedObjectReader::ask_pages_once(PageAdvice& advice, const uint8_t* from, size_t n) const {
  if (n == 0) return;
  const auto at = reinterpret_cast<uintptr_t>(from), base = reinterpret_cast<uintptr_t>(base_.get());
  if (at < base || at - base + n > length_) return advice.add(from, n);
  const unsigned shift = page_shift();
  const size_t start = size_t(at - base);
  const size_t first = start >> shift;
  const size_t end = ((start + n - 1) >> shift) + 1;
  // The pages after those the advice went through, when these follow on
  // from them; else these pages, from the first.
  size_t p = first;
  const uintptr_t first_at = base + (first << shift), end_at = base + (end << shift);
  if (advice.seen_ == this && first_at >= advice.seen_from_ && first_at <= advice.seen_to_) {
    p = std::max(p, size_t(advice.seen_to_ - base) >> shift);
    advice.seen_to_ = std::max(advice.seen_to_, end_at);
  } else {
    advice.seen_ = this;
    advice.seen_from_ = first_at;
    advice.seen_to_ = end_at;
  }
  // Pages touched in this window are left out, and the others are noted to
  // be touched by the caller.
  const bool touches = touches_current(advice);
  while (p < end) {
    if (touches && (p = touched_pages_.next(p, end, true)) == end) break;
    const size_t to = touches ? touched_pages_.next(p, end, false) : end;
    PageAdvice::add_mark(advice.touches_, &touched_pages_, p, to);
    ask_untouched(advice, p, to);
    p = to;
  }
}

void MappedObjectReader::ask_untouched(PageAdvice& advice, size_t p, size_t end) const {
  const size_t page = page_size();
  while (p < end) {
    const size_t clear = asked_pages_.next(p, end, true);
    if (clear > p) {
      for (size_t q = p; q < clear;) {
        const size_t again = block_pages_.next(q, clear, true);
        const size_t to = block_pages_.next(again, clear, false);
        if (again < to)
          advice.add_again(base_.get() + again * page, (to - again) * page, inner_->file() ? inner_->file()->fd : -1,
                           base_.get());
        q = to;
      }
      p = clear;
      continue;
    }
    const size_t to = asked_pages_.next(p, end, false);
    advice.add_of(base_.get() + p * page, (to - p) * page, inner_->file() ? inner_->file()->fd : -1, base_.get());
    advice.mark(&asked_pages_, p, to);
    p = to;
  }
}

bool MappedObjectReader::touches_current(PageAdvice& advice) const {
  constexpr uint64_t kLooking = uint64_t(1) << 63;
  const uint64_t window = advice.window();
  uint64_t at = touched_window_.load(std::memory_order_acquire);
  if (at == window) return true;
  if ((at & kLooking) != 0) return false;
  // A later window was started since this request read the clock: its
  // look came after it.
  if (at > window) return true;
  if (!touched_window_.compare_exchange_strong(at, window | kLooking, std::memory_order_acquire)) return false;
  look_at_touched();
  touched_window_.store(window, std::memory_order_release);
  return true;
}

void MappedObjectReader::look_at_touched() const {
  const size_t page = page_size();
  const size_t pages = std::min(touched_pages_.units(), (length_ + page - 1) / page);
  std::array<unsigned char, kSampleWindowPages> cached;
  size_t looks = 0;
  for (size_t p = touched_pages_.next(0, pages, false); p < pages; p = touched_pages_.next(p, pages, false)) {
    if (++looks > kTouchedLooks) return touched_pages_.clear(p, pages);
    // The span from this touched page to the end of the last run of touched
    // pages that starts within the window of pages looked up at once.
    const size_t limit = std::min(pages, p + kSampleWindowPages);
    size_t last = p;
    for (size_t q = p; q < limit; q = touched_pages_.next(last, limit, false))
      last = touched_pages_.next(q, limit, true);
    if (::mincore(const_cast<uint8_t*>(base_.get()) + p * page, (last - p) * page, cached.data()) != 0) {
      touched_pages_.clear(p, last);
    } else {
      for (size_t q = p; q < last; ++q)
        if ((cached[q - p] & 1) == 0) touched_pages_.clear(q, q + 1);
    }
    p = last;
  }
}

bool MappedObjectReader::reads_cold(size_t start, size_t n) const {
  if (!block_reads_.load(std::memory_order_relaxed) || n < kBlockBytes || start + n > length_) return false;
  const size_t page = page_size();
  const size_t first = start / page, end = (start + n - 1) / page + 1;
  // Pages asked for or read before: a view, with no look at the page cache.
  if (asked_pages_.next(first, end, true) == end) return false;
  std::vector<unsigned char> cached(end - first);
  if (::mincore(const_cast<uint8_t*>(base_.get()) + first * page, (end - first) * page, cached.data()) != 0)
    return false;
  size_t missing = 0;
  for (unsigned char c : cached) missing += (c & 1) == 0;
  return missing * 2 >= cached.size();
}

pv::Bytes MappedObjectReader::view(size_t start, size_t n) const {
  // The view's pages not read yet are asked for as it is handed out: they
  // are then read while the scan works on earlier views, as a positional
  // read would have read them before handing out the buffer, and only they
  // (a touch of a page not cached reads the mapping's read-around window
  // with it, bytes of other columns mostly). A long view of pages not
  // cached is read block by block by the touches of its reader instead;
  // its pages count as asked for, so that takes of them do not ask again.
  if (reads_cold(start, n) && read_in_blocks(start, n)) {
    block_pages_.set(start / page_size(), (start + n - 1) / page_size() + 1);
    asked_pages_.set(start / page_size(), (start + n - 1) / page_size() + 1);
  } else {
    PageAdvice advice;
    ask_once(advice, base_.get() + start, n);
    advice.ask();
  }
  return pv::Bytes::with_owner(base_, base_.get() + start, n);
}

void MappedObjectReader::read_dense_blocks(std::span<const uint8_t* const> values) const {
  if (!block_reads() || values.empty()) return;
  const size_t page = page_size();
  const auto base = reinterpret_cast<uintptr_t>(base_.get());
  auto offset = [&](const uint8_t* v) { return size_t(reinterpret_cast<uintptr_t>(v) - base); };
  for (size_t i = 0; i < values.size();) {
    const auto at = reinterpret_cast<uintptr_t>(values[i]);
    if (at < base || at - base >= length_) {
      ++i;
      continue;
    }
    // The values that follow in the same block: their pages, counted once
    // where they come in order, and the span they lie in.
    const size_t block = offset(values[i]) / kBlockBytes;
    size_t pages = 0, last = SIZE_MAX, low = SIZE_MAX, high = 0, j = i;
    for (; j < values.size(); ++j) {
      const auto v = reinterpret_cast<uintptr_t>(values[j]);
      if (v < base || v - base >= length_ || size_t(v - base) / kBlockBytes != block) break;
      const size_t p = size_t(v - base) / page;
      if (p != last) ++pages;
      last = p;
      low = std::min(low, p);
      high = std::max(high, p);
    }
    i = j;
    if (pages < kDenseBlockPages || pages * 2 < high - low + 1) continue;
    // A block some of whose pages were asked for keeps the page-by-page road.
    const size_t first = block * kBlockBytes / page;
    const size_t end = std::min((block + 1) * kBlockBytes, length_ + page - 1) / page;
    if (asked_pages_.next(first, end, false) != end) continue;
    if (!read_in_blocks(block * kBlockBytes, kBlockBytes)) return;
    block_pages_.set(first, end);
    asked_pages_.set(first, end);
  }
}

bool MappedObjectReader::read_in_blocks(size_t start, size_t n) const {
  // The blocks are the file's: the mapping starts on a page, not on a block
  // of memory.
  const size_t page = page_size();
  const size_t first = start / kBlockBytes * kBlockBytes;
  const size_t end =
      std::min((start + n + kBlockBytes - 1) / kBlockBytes * kBlockBytes, (length_ + page - 1) / page * page);
  auto* at = const_cast<uint8_t*>(base_.get()) + first;
  if (::madvise(at, end - first, MADV_HUGEPAGE) == 0) {
    if (::madvise(at, end - first, MADV_RANDOM) == 0) return true;
    ::madvise(at, end - first, MADV_NOHUGEPAGE);
  }
  // Refused here: every view of this reader asks for its pages.
  block_reads_.store(false, std::memory_order_relaxed);
  return false;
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
  PageAdvice advice(ranges.size());
  for (const auto& [start, end] : ranges)
    if (end > start) ask_once(advice, base_.get() + start, end - start);
  advice.ask();
  auto buf = ReadBufferPool::global()->acquire(total);
  size_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    std::memcpy(buf.data() + at, base_.get() + start, end - start);
    at += end - start;
  }
  advice.touched();
  return std::move(buf).into_bytes();
}

// A read served from the mapping is told as the positional reader tells
// its reads, in the span it is asked in; one left to that reader is told
// there.
Task<os::Result<pv::Bytes>> MappedObjectReader::read_range(size_t start, size_t end) const {
  if (end <= start) {
    const auto span = range_read_span(start, end);
    co_return pv::Bytes();
  }
  if (end <= length_) {
    const auto span = range_read_span(start, end);
    if (viewable(start)) co_return view(start, end - start);
    co_return *from_mapping({{start, end}});
  }
  co_return co_await inner_->read_range(start, end);
}

Task<os::Result<pv::Bytes>> MappedObjectReader::read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const {
  if (auto mapped = from_mapping(ranges)) {
    trace_range_reads(ranges);
    co_return std::move(*mapped);
  }
  co_return co_await inner_->read_ranges(std::move(ranges));
}

os::Result<pv::Bytes> MappedObjectReader::read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const {
  if (auto mapped = from_mapping(ranges)) {
    trace_range_reads(ranges);
    return std::move(*mapped);
  }
  return inner_->read_now(ranges);
}

std::optional<os::Result<pv::Bytes>> MappedObjectReader::read_at_once(
    const std::vector<std::pair<size_t, size_t>>& ranges) const {
  if (auto mapped = from_mapping(ranges, kCopyAtOnceBytes)) {
    trace_range_reads(ranges);
    return os::Result<pv::Bytes>(std::move(*mapped));
  }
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
