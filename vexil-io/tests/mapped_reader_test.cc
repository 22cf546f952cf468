// Local files read through a read-only mapping: reads give the file's
// bytes, as views of the mapping where the ranges follow one another from
// an aligned start (copied into aligned memory otherwise); a
// range past the end fails as a positional read does; removing or
// replacing the file leaves the reader and its views right; only local
// files are mapped, and the setting turns it off. What the readers ask the
// kernel to read ahead (seen as they ask it: the kernel's reading is best
// effort): the pages of pieces asked for ahead without the pages around
// them, the pages of a take once in a reader's life and again once
// evicted (pages a take touched, once evicted, by the takes of the next
// window), a view's pages all and only them, and a long view of pages not
// cached left to be read in blocks as it is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/local.h"
#include "vexil_io/mapped.h"
#include "vexil_io/object_store.h"

namespace vexil_io::local {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;
using Ranges = std::vector<std::pair<size_t, size_t>>;

class MappedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vexil-io-mapped-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    content_ = random_text(200 * 1024 + 77, 3);
    write_file(file(), content_);
  }
  void TearDown() override {
    ::unsetenv("VEXIL_MAP_DATA_FILES");
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "data.bin"; }
  // One case of `ManyPiecesAreAskedForUnlessTheirPagesAreCached`: every
  // `step`-th page of a file of `file_pages` pages.
  void many_pieces_are_asked_for_unless_cached(size_t file_pages, size_t step);
  static std::string random_text(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = char(rng());
    return s;
  }
  static void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::shared_ptr<const ObjectReader> open_local(const fs::path& p) {
    auto path = os::Path::from_absolute_path(p).value();
    auto r = block_on(LocalObjectReader::open(path, 4096, std::nullopt));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.has_value() ? std::shared_ptr<const ObjectReader>(std::move(r).value()) : nullptr;
  }
  std::string expected(const Ranges& ranges) const {
    std::string out;
    for (const auto& [s, e] : ranges)
      if (e > s) out += content_.substr(s, e - s);
    return out;
  }
  static std::string text(const pv::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

  fs::path dir_;
  std::string content_;
};

// Reads served from the mapping are traced as the file's range reads, one
// "get_range" span for each range read, as the positional reader's are.
TEST_F(MappedReaderTest, ReadsFromTheMappingAreTracedAsRangeReads) {
  auto reader = reader_for_immutable_file(open_local(file()));
  ASSERT_NE(dynamic_cast<const MappedObjectReader*>(reader.get()), nullptr);
  auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_io::local", [](const pv::tracing::SpanData& s) {
    auto f = s.fields();
    return s.name + " " + (f.empty() ? "" : f[0].name + "=" + f[0].value);
  });
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  EXPECT_TRUE(block_on(reader->read_range(4096, 8192)).has_value());
  EXPECT_TRUE(block_on(reader->read_range(10, 20)).has_value());
  EXPECT_TRUE(reader->read_now({{0, 100}, {100, 100}, {9000, 9100}}).has_value());
  EXPECT_TRUE(reader->read_at_once({{200, 300}}).value().has_value());
  EXPECT_TRUE(block_on(reader->read_ranges({{300, 400}, {500, 600}})).has_value());
  pv::tracing::set_max_level(saved);
  EXPECT_EQ(spans->take(), (std::vector<std::string>{"get_range range=4096..8192", "get_range range=10..20",
                                                     "get_range range=0..100", "get_range range=100..100",
                                                     "get_range range=9000..9100", "get_range range=200..300",
                                                     "get_range range=300..400", "get_range range=500..600"}));
}

// A range read asked of the reader itself is told in the span it is asked
// in, whether the mapping serves it, the range is empty, or the file reads
// it (past the mapping), as the positional reader's range reads are; the
// reader shows as the positional one.
TEST_F(MappedReaderTest, RangeReadsAreToldInTheSpanThatAsksThemAsThePositionalReaders) {
  auto plain = open_local(file());
  auto mapped = reader_for_immutable_file(plain);
  ASSERT_NE(dynamic_cast<const MappedObjectReader*>(mapped.get()), nullptr);
  // The mapping is a way of reading the local file: it shows as its reader.
  EXPECT_EQ(mapped->debug(), plain->debug());
  for (const auto& reader : {plain, mapped}) {
    SCOPED_TRACE(reader->debug());
    auto spans = std::make_shared<pvtest::SpanParents>();
    pv::tracing::ScopedSubscriber listening(spans);
    const auto saved = pv::tracing::max_level();
    pv::tracing::set_max_level(pv::tracing::Level::debug);
    {
      auto outer = pv::tracing::Span::make(pv::tracing::Level::debug, "test", "request");
      auto entered = outer.enter();
      EXPECT_TRUE(block_on(reader->read_range(4096, 8192)).has_value());
      EXPECT_TRUE(block_on(reader->read_range(10, 10)).has_value());
      EXPECT_FALSE(block_on(reader->read_range(content_.size() - 10, content_.size() + 10)).has_value());
    }
    pv::tracing::set_max_level(saved);
    EXPECT_EQ(spans->parents_of("vexil_io::local get_range"), std::vector<std::string>(3, "test request"));
  }
}

TEST_F(MappedReaderTest, ReadsGiveTheFileBytesAsViewsWhereRangesFollowEachOther) {
  auto reader = reader_for_immutable_file(open_local(file()));
  auto* mapped = dynamic_cast<const MappedObjectReader*>(reader.get());
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->mapped_length(), content_.size());
  auto whole = block_on(reader->read_range(0, content_.size()));
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(text(whole.value()), content_);
  const uint8_t* base = whole.value().data();

  const size_t n = content_.size();
  struct Case {
    const char* what;
    Ranges ranges;
    bool view;  // the answer lies in the mapping itself
  };
  const Case cases[] = {
      {"one range inside", {{1024, 70000}}, true},
      {"one range to the very end", {{n - 77, n}}, true},
      {"ranges that follow each other", {{64, 90}, {90, 4096}, {4096, 9000}}, true},
      {"an empty range between followers", {{128, 200}, {200, 200}, {200, 300}}, true},
      {"an unaligned start", {{1000, 70000}}, false},
      {"followers from an unaligned start", {{10, 20}, {20, 4096}}, false},
      {"nothing but empty ranges", {{5, 5}, {9, 3}}, false},
      {"a gap", {{0, 100}, {200, 300}}, false},
      {"out of order", {{9000, 9100}, {0, 50}, {100000, 150000}}, false},
      {"the same range twice", {{64, 128}, {64, 128}}, false},
      {"a copy longer than a read made at once", {{0, 150000}, {10, 150000}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string want = expected(c.ranges);
    auto now = reader->read_now(c.ranges);
    auto later = block_on(reader->read_ranges(c.ranges));
    ASSERT_TRUE(now.has_value()) << now.error().display();
    ASSERT_TRUE(later.has_value()) << later.error().display();
    EXPECT_EQ(text(now.value()), want);
    EXPECT_EQ(text(later.value()), want);
    if (c.view) {
      EXPECT_EQ(now.value().data(), base + c.ranges.front().first);
      EXPECT_EQ(later.value().data(), base + c.ranges.front().first);
    } else if (!want.empty()) {
      for (const pv::Bytes* b : {&now.value(), &later.value()}) {
        EXPECT_FALSE(b->data() >= base && b->data() < base + n) << "a copy was expected";
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % 64, 0u);
      }
    }
    // Made at once (on the asking thread) unless it takes a long copy.
    auto once = reader->read_at_once(c.ranges);
    if (c.view || want.size() <= kCopyAtOnceBytes) {
      ASSERT_TRUE(once.has_value());
      ASSERT_TRUE(once->has_value()) << once->error().display();
      EXPECT_EQ(text(once->value()), want);
      if (c.view) {
        EXPECT_EQ(once->value().data(), base + c.ranges.front().first);
      }
    } else {
      EXPECT_FALSE(once.has_value());
    }
    if (c.ranges.size() == 1) {
      auto one = block_on(reader->read_range(c.ranges[0].first, c.ranges[0].second));
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(text(one.value()), want);
      EXPECT_EQ(one.value().data() == base + c.ranges[0].first, c.view);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(one.value().data()) % 64, 0u);
    }
  }
}

TEST_F(MappedReaderTest, RangesPastTheEndFailAsAPositionalReadDoes) {
  auto plain = open_local(file());
  auto reader = reader_for_immutable_file(plain);
  ASSERT_NE(dynamic_cast<const MappedObjectReader*>(reader.get()), nullptr);
  const size_t n = content_.size();
  for (const Ranges& ranges : {Ranges{{n - 10, n + 1}}, Ranges{{0, 10}, {n, n + 100}}, Ranges{{n + 50, n + 60}}}) {
    SCOPED_TRACE(ranges.back().second);
    auto want = plain->read_now(ranges);
    ASSERT_FALSE(want.has_value());
    auto now = reader->read_now(ranges);
    auto later = block_on(reader->read_ranges(ranges));
    EXPECT_FALSE(reader->read_at_once(ranges).has_value()) << "left to the read that reports the error";
    ASSERT_FALSE(now.has_value());
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(now.error().display(), want.error().display());
    EXPECT_EQ(later.error().display(), want.error().display());
  }
  auto past = block_on(reader->read_range(n - 1, n + 1));
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().display().find("failed to fill whole buffer"), std::string::npos) << past.error().display();
}

TEST_F(MappedReaderTest, RemovedOrReplacedFileKeepsTheReaderAndItsViewsRight) {
  auto reader = reader_for_immutable_file(open_local(file()));
  ASSERT_NE(dynamic_cast<const MappedObjectReader*>(reader.get()), nullptr);
  auto held = block_on(reader->read_range(128, 150000)).value();

  // Replaced under the same name, as a writer publishes a file: the reader
  // keeps the file it opened.
  const fs::path fresh = dir_ / "fresh.bin";
  const std::string other = random_text(content_.size() / 2, 9);
  write_file(fresh, other);
  fs::rename(fresh, file());
  auto after_rename = block_on(reader->read_range(0, content_.size()));
  ASSERT_TRUE(after_rename.has_value()) << after_rename.error().display();
  EXPECT_EQ(text(after_rename.value()), content_);
  auto reopened = block_on(reader_for_immutable_file(open_local(file()))->read_range(0, other.size()));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(text(reopened.value()), other);

  // Removed, as a cleanup removes an old version's files.
  fs::remove(file());
  ASSERT_FALSE(fs::exists(file()));
  auto after_remove = reader->read_now({{0, 10}, {5000, content_.size()}});
  ASSERT_TRUE(after_remove.has_value()) << after_remove.error().display();
  EXPECT_EQ(text(after_remove.value()), expected({{0, 10}, {5000, content_.size()}}));

  // The views outlive the reader.
  reader.reset();
  after_rename = pv::Bytes();
  EXPECT_EQ(text(held), content_.substr(128, 150000 - 128));
}

TEST_F(MappedReaderTest, OnlyLocalNonEmptyFilesAreMappedAndTheSettingTurnsItOff) {
  EXPECT_TRUE(map_data_files());
  write_file(dir_ / "empty.bin", "");
  auto empty = open_local(dir_ / "empty.bin");
  EXPECT_EQ(reader_for_immutable_file(empty), empty);

  // A store that reaches local files through the generic object-store road.
  auto [generic, base] = object_store::object_store_from_path_with_scheme(dir_.string(), "file-object-store").value();
  auto opened = block_on(object_store::object_store_open(generic, base.child("data.bin")));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  std::shared_ptr<const ObjectReader> other(std::move(opened).value());
  EXPECT_EQ(reader_for_immutable_file(other), other);

  for (const char* off : {"0", "false", "off"}) {
    ::setenv("VEXIL_MAP_DATA_FILES", off, 1);
    EXPECT_FALSE(map_data_files()) << off;
    auto plain = open_local(file());
    EXPECT_EQ(reader_for_immutable_file(plain), plain) << off;
  }
  ::setenv("VEXIL_MAP_DATA_FILES", "1", 1);
  EXPECT_NE(dynamic_cast<const MappedObjectReader*>(reader_for_immutable_file(open_local(file())).get()), nullptr);
}

// Pages of `bytes` in the page cache, one flag a page.
std::vector<bool> resident_pages(std::span<const uint8_t> bytes) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((bytes.size() + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<uint8_t*>(bytes.data()), bytes.size(), in_core.data()), 0);
  std::vector<bool> out;
  for (unsigned char b : in_core) out.push_back(b & 1);
  return out;
}

// Drops `p`'s pages from the page cache. Pages written are cached in large
// pieces, which a drop of some of their pages leaves: a file whose pages
// are dropped one by one is dropped whole first, then read by
// `cache_pages`, which reads page by page.
void drop_cached(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Reads pages `pages` of `p` (every page where none is named) into the page
// cache, and no page around them, with positional reads: they map nothing,
// so the pages can be dropped again, and they wait for reads of those pages
// already under way (advice's), so the pages' state is the test's own.
void cache_pages(const fs::path& p, const std::set<size_t>& pages = {}) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  std::vector<char> buf(page);
  if (pages.empty()) {
    for (off_t at = 0; ::pread(fd, buf.data(), page, at) > 0; at += off_t(page)) {
    }
  } else {
    for (size_t q : pages) EXPECT_EQ(::pread(fd, buf.data(), page, off_t(q * page)), ssize_t(page)) << "page " << q;
  }
  ::close(fd);
}

// Drops pages `first` to `end` (excluded) of `p` from the page cache.
void drop_pages(const fs::path& p, size_t first, size_t end) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, off_t(first * page), off_t((end - first) * page), POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The pieces of advice sent to the kernel while it lives: what readers ask
// for, whether or not the kernel reads it.
class AdviceLog {
 public:
  AdviceLog() {
    watch_advice([this](std::span<const iovec> pieces) {
      std::lock_guard lock(mu_);
      pieces_.insert(pieces_.end(), pieces.begin(), pieces.end());
    });
  }
  ~AdviceLog() { watch_advice({}); }
  AdviceLog(const AdviceLog&) = delete;
  AdviceLog& operator=(const AdviceLog&) = delete;
  // The pieces sent since the last call.
  std::vector<iovec> take() {
    std::lock_guard lock(mu_);
    return std::exchange(pieces_, {});
  }

 private:
  std::mutex mu_;
  std::vector<iovec> pieces_;
};

// The pages of `bytes` (a mapping, numbered from its first page) that
// `pieces` cover.
std::set<size_t> pages_in(const std::vector<iovec>& pieces, std::span<const uint8_t> bytes) {
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto low = reinterpret_cast<uintptr_t>(bytes.data()), high = low + bytes.size();
  std::set<size_t> out;
  for (const iovec& v : pieces) {
    const auto from = reinterpret_cast<uintptr_t>(v.iov_base), to = from + v.iov_len;
    for (uintptr_t p = std::max(from, low) / page * page; p < std::min(to, high); p += page)
      if (p >= low) out.insert(size_t((p - low) / page));
  }
  return out;
}

// The longest piece the kernel reads whole, whatever its read-ahead setting.
constexpr size_t kLongestAdvice = size_t(128) << 10;

size_t longest(const std::vector<iovec>& pieces) {
  size_t n = 0;
  for (const iovec& v : pieces) n = std::max(n, v.iov_len);
  return n;
}

TEST_F(MappedReaderTest, PiecesAskedForAheadAreReadWithoutThePagesAroundThem) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  content_ = random_text(512 * page, 5);
  write_file(file(), content_);
  auto mapped = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(file())));
  ASSERT_NE(mapped, nullptr);
  const auto bytes = mapped->mapped_bytes();

  // Scattered pieces, out of order, one across a page boundary, one empty,
  // one past the end (clipped), two on the same page: their pages, and no
  // page around them.
  const std::vector<scheduler::ByteRange> pieces = {
      {300 * page + 10, 300 * page + 20}, {3 * page + 100, 3 * page + 600},
      {10 * page - 8, 11 * page + 8},     {40 * page, 40 * page},
      {511 * page + 1, 600 * page},       {3 * page + 700, 3 * page + 900}};
  AdviceLog log;
  will_need(bytes.data(), bytes.size(), pieces);
  EXPECT_EQ(pages_in(log.take(), bytes), (std::set<size_t>{3, 9, 10, 11, 300, 511}));
  // The pieces read through the mapping afterwards are the file's bytes.
  const Ranges ranges = {{300 * page + 10, 300 * page + 20}, {3 * page + 100, 3 * page + 600}};
  auto got = mapped->read_now(ranges);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(got.value()), expected(ranges));
}

// Pieces of two mapped files asked for in one request; asked for once, so
// that a take of the same pieces, their pages cached, asks for none; pages
// asked for once and evicted since are asked for again by the next take,
// with its new pages, and still without the pages around them.
TEST_F(MappedReaderTest, TakesAskForThePagesOfTheirPiecesOnceAcrossFiles) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const fs::path second = dir_ / "second.bin";
  write_file(file(), random_text(256 * page, 7));
  write_file(second, random_text(256 * page, 8));
  auto a = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(file())));
  auto b = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(second)));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto in_a = a->mapped_bytes(), in_b = b->mapped_bytes();
  AdviceLog log;

  // Values out of order, alternating between the files; one across a page
  // boundary, one empty, two on one page.
  PageAdvice advice;
  a->ask_once(advice, in_a.data() + 200 * page + 8, 512);
  b->ask_once(advice, in_b.data() + 5 * page + 100, 16);
  a->ask_once(advice, in_a.data() + 20 * page - 4, 8);
  b->ask_once(advice, in_b.data() + 100 * page, 0);
  b->ask_once(advice, in_b.data() + 5 * page + 900, 16);
  b->ask_once(advice, in_b.data() + 255 * page + 1, page - 1);
  advice.ask();
  const auto first = log.take();
  EXPECT_EQ(pages_in(first, in_a), (std::set<size_t>{19, 20, 200}));
  EXPECT_EQ(pages_in(first, in_b), (std::set<size_t>{5, 255}));

  cache_pages(file());
  cache_pages(second);
  PageAdvice cached;
  a->ask_once(cached, in_a.data() + 20 * page - 4, 8);
  b->ask_once(cached, in_b.data() + 5 * page + 100, 16);
  a->ask_once(cached, in_a.data() + 200 * page + 8, 512);
  cached.ask();
  EXPECT_EQ(log.take().size(), 0u) << "pages asked for before and cached were asked for again";

  // Evicted, then asked for again beside a page not asked for before: the
  // evicted pages are asked for with the new one, before any is touched.
  drop_cached(file());
  const auto dropped = resident_pages(in_a);
  if (std::count(dropped.begin(), dropped.end(), true) != 0) GTEST_SKIP() << "this file system keeps its pages cached";
  PageAdvice again;
  a->ask_once(again, in_a.data() + 200 * page + 8, 512);
  a->ask_once(again, in_a.data() + 100 * page, 8);
  a->ask_once(again, in_a.data() + 20 * page - 4, 8);
  again.ask();
  EXPECT_EQ(pages_in(log.take(), in_a), (std::set<size_t>{19, 20, 100, 200}));
  // The bytes read through the mapping are the file's own.
  EXPECT_EQ(std::memcmp(in_a.data() + 200 * page + 8, random_text(256 * page, 7).data() + 200 * page + 8, 512), 0);
}

// A small take (the rows a search found, a page or so each) asked for once,
// then one of its pages evicted: the next take of the same rows asks for
// its pages again, whichever of them it is, and still for no page around.
TEST_F(MappedReaderTest, ASmallTakeAsksAgainForAnyOneOfItsPagesEvicted) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  write_file(file(), random_text(512 * page, 11));
  drop_cached(file());
  // Rows out of order, one across a page boundary.
  const std::vector<std::pair<size_t, size_t>> rows = {{400 * page + 16, 8}, {3 * page, 8},   {77 * page - 4, 8},
                                                       {150 * page + 9, 8},  {500 * page, 8}, {260 * page + 100, 8}};
  const std::set<size_t> pages = {3, 76, 77, 150, 260, 400, 500};
  for (const size_t evicted : {size_t(3), size_t(77), size_t(260), size_t(500)}) {
    SCOPED_TRACE("page " + std::to_string(evicted) + " evicted");
    auto mapped = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(file())));
    ASSERT_NE(mapped, nullptr);
    const auto bytes = mapped->mapped_bytes();
    AdviceLog log;
    auto take = [&] {
      PageAdvice advice;
      for (const auto& [at, n] : rows) mapped->ask_once(advice, bytes.data() + at, n);
      advice.ask();
      return pages_in(log.take(), bytes);
    };
    ASSERT_EQ(take(), pages) << "the first take";

    cache_pages(file(), pages);
    drop_pages(file(), evicted, evicted + 1);
    const auto dropped = resident_pages(bytes);
    if (dropped[evicted]) GTEST_SKIP() << "this file system keeps its pages cached";
    for (size_t p : pages) {
      if (p != evicted) ASSERT_TRUE(dropped[p]) << "page " << p << " was evicted with the other";
    }

    EXPECT_EQ(take(), pages) << "the evicted page was not asked for again";
  }
}

// A take that reads its rows through the mapping (touches them) leaves
// their pages out of the next takes' advice, with no look at the page
// cache: the pages are mapped into this process, and a drop of the file's
// cache leaves them (a take asks again for any it did drop). Pages the
// kernel evicts all the same, as when memory runs short, are asked for
// again by the takes of the next window.
TEST_F(MappedReaderTest, TouchedPagesEvictedAreAskedForAgainInTheNextWindow) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  content_ = random_text(512 * page, 13);
  write_file(file(), content_);
  drop_cached(file());
  set_touch_window(std::chrono::milliseconds(20));
  struct DefaultWindow {
    ~DefaultWindow() { set_touch_window(kTouchWindow); }
  } default_window;
  auto mapped = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(file())));
  ASSERT_NE(mapped, nullptr);
  const auto bytes = mapped->mapped_bytes();
  const Ranges rows = {{400 * page + 16, 400 * page + 24},
                       {3 * page, 3 * page + 8},
                       {77 * page - 4, 77 * page + 4},
                       {260 * page + 100, 260 * page + 108}};
  const std::set<size_t> pages = {3, 76, 77, 260, 400};
  AdviceLog log;
  auto take = [&] {
    PageAdvice advice;
    for (const auto& [start, end] : rows) mapped->ask_once(advice, bytes.data() + start, end - start);
    advice.ask();
    std::string got;
    for (const auto& [start, end] : rows) got.append(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
    advice.touched();
    EXPECT_EQ(got, expected(rows));
    return pages_in(log.take(), bytes);
  };
  ASSERT_EQ(take(), pages) << "the first take";
  EXPECT_EQ(take(), std::set<size_t>{}) << "pages touched and cached were asked for again";

  drop_cached(file());
  const auto kept = resident_pages(bytes);
  std::set<size_t> dropped;
  for (size_t p : pages)
    if (!kept[p]) dropped.insert(p);
  const auto after_drop = take();
  EXPECT_TRUE(std::includes(after_drop.begin(), after_drop.end(), dropped.begin(), dropped.end()))
      << "touched pages the drop evicted were not asked for again";

#ifdef MADV_PAGEOUT
  for (size_t p : pages) ::madvise(const_cast<uint8_t*>(bytes.data()) + p * page, page, MADV_PAGEOUT);
  const auto evicted = resident_pages(bytes);
  if (std::any_of(pages.begin(), pages.end(), [&](size_t p) { return bool(evicted[p]); }))
    GTEST_SKIP() << "this kernel keeps the pages asked to be paged out";
  // The window's length and then some: the coarse clock ticks every few
  // milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(take(), pages) << "touched pages evicted were not asked for again in the next window";
#endif
}

// A take of many scattered pieces asks for them when the page cache lacks
// them; when their pages are all cached it asks for none and notes none as
// asked, so once they are evicted the next take asks for them again. The
// pieces lie close together (the page cache is looked at through the
// mapping over their whole span) or spread wide (it is looked at page by
// page in the file's own page cache).
TEST_F(MappedReaderTest, ManyPiecesAreAskedForUnlessTheirPagesAreCached) {
  struct Case {
    const char* what;
    size_t file_pages;
    size_t step;
  };
  for (const Case& c : {Case{"close together", 1024, 8}, Case{"spread wide", 8192, 64}}) {
    SCOPED_TRACE(c.what);
    many_pieces_are_asked_for_unless_cached(c.file_pages, c.step);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

void MappedReaderTest::many_pieces_are_asked_for_unless_cached(size_t file_pages, size_t step) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  write_file(file(), random_text(file_pages * page, 9));
  auto mapped = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(file())));
  ASSERT_NE(mapped, nullptr);
  const auto bytes = mapped->mapped_bytes();
  // Every `step`-th page, from the first; 128 pieces.
  std::set<size_t> pages;
  for (size_t p = 0; p < file_pages; p += step) pages.insert(p);
  AdviceLog log;
  auto ask = [&] {
    PageAdvice advice;
    for (size_t p : pages) mapped->ask_once(advice, bytes.data() + p * page + 16, 32);
    advice.ask();
    return pages_in(log.take(), bytes);
  };

  // Cached (read through the file, so that no page is mapped and the
  // eviction below can drop them): nothing is asked for, nothing noted.
  cache_pages(file());
  const auto warm = resident_pages(bytes);
  ASSERT_TRUE(std::all_of(warm.begin(), warm.end(), [](bool r) { return r; }));
  EXPECT_EQ(ask(), std::set<size_t>{}) << "cached pages were asked for";

  // Evicted: the same pieces are asked for now, without the pages between
  // them.
  drop_cached(file());
  const auto dropped = resident_pages(bytes);
  if (std::count(dropped.begin(), dropped.end(), true) != 0) GTEST_SKIP() << "this file system keeps its pages cached";
  EXPECT_EQ(ask(), pages);
}

// A long range asked for once whose pages were evicted since, all but its
// first, is asked for again by the next take: the look at the page cache
// goes along the range, not at its first page alone. Beside a long range of
// another file whose pages stayed cached, in one take, it is asked for
// again whichever range comes first: the look at one file's page cache
// says nothing of the other's.
TEST_F(MappedReaderTest, ALongRangeEvictedButForItsFirstPageIsAskedForAgain) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 256;
  const fs::path cached_file = dir_ / "cached.bin";
  struct Case {
    const char* what;
    bool with_cached_file;
    bool evicted_first;
  };
  for (const Case& c : {Case{"alone", false, true}, Case{"the evicted file's range first", true, true},
                        Case{"the cached file's range first", true, false}}) {
    SCOPED_TRACE(c.what);
    write_file(file(), random_text(kPages * page, 11));
    write_file(cached_file, random_text(kPages * page, 12));
    drop_cached(file());
    drop_cached(cached_file);
    auto mapped = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(file())));
    auto other =
        std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(cached_file)));
    ASSERT_NE(mapped, nullptr);
    ASSERT_NE(other, nullptr);
    const auto bytes = mapped->mapped_bytes(), other_bytes = other->mapped_bytes();
    std::set<size_t> all;
    for (size_t p = 0; p < kPages; ++p) all.insert(p);
    AdviceLog log;
    auto ask = [&] {
      PageAdvice advice;
      if (c.with_cached_file && !c.evicted_first) other->ask_once(advice, other_bytes.data(), other_bytes.size());
      mapped->ask_once(advice, bytes.data(), bytes.size());
      if (c.with_cached_file && c.evicted_first) other->ask_once(advice, other_bytes.data(), other_bytes.size());
      advice.ask();
      return log.take();
    };
    // The first take asks for every page, in pieces the kernel reads whole.
    const auto first = ask();
    EXPECT_EQ(pages_in(first, bytes), all);
    if (c.with_cached_file) {
      EXPECT_EQ(pages_in(first, other_bytes), all);
    }
    EXPECT_LE(longest(first), kLongestAdvice);

    // Both files cached, then every page of the first but its first dropped
    // (nothing touched the pages, so none is mapped).
    cache_pages(file());
    cache_pages(cached_file);
    drop_pages(file(), 1, kPages);
    const auto dropped = resident_pages(bytes);
    if (!dropped[0] || std::count(dropped.begin(), dropped.end(), true) != 1)
      GTEST_SKIP() << "this file system keeps its pages cached";

    const auto again = ask();
    EXPECT_EQ(pages_in(again, bytes), all) << "the evicted range was not asked for again";
    EXPECT_LE(longest(again), kLongestAdvice);
    EXPECT_EQ(std::memcmp(bytes.data() + 100 * page, random_text(kPages * page, 11).data() + 100 * page, page), 0);
  }
}

// The flags (VmFlags of /proc/self/smaps) of this process's mapping that
// holds address `at`.
std::set<std::string> mapping_flags(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto a = reinterpret_cast<uintptr_t>(at);
  bool holds = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long low = 0, high = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &low, &high) == 2) {
      holds = a >= low && a < high;
    } else if (holds && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream words(line.substr(8));
      return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
  }
  ADD_FAILURE() << "no mapping holds " << at;
  return {};
}

// A view of a file not in the page cache asks for its own pages as it is
// handed out, before anything touches them: a small view those pages only.
// A long one, where the mapping reads in blocks, asks for nothing: its
// blocks, and only they, are marked for huge pages and random access, so
// that the first touch of a page reads the block around it, and only it;
// takes of its pages then ask for none either. A mapping that does not
// read in blocks asks for every page of a long view (more than the kernel
// reads of one piece of advice: its read-ahead window, 128 KiB as it comes,
// 8 MiB on some machines).
TEST_F(MappedReaderTest, ViewsAskForTheirPagesOrLeaveLongColdOnesToBlockReads) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t block = (size_t(2) << 20) / page;
  const size_t pages = 12 * block;
  content_ = random_text(pages * page, 9);
  write_file(file(), content_);
  drop_cached(file());
  auto reader = reader_for_immutable_file(open_local(file()));
  auto mapped = std::dynamic_pointer_cast<const MappedObjectReader>(reader);
  ASSERT_NE(mapped, nullptr);
  const auto bytes = mapped->mapped_bytes();
  const auto before = resident_pages(bytes);
  if (std::count(before.begin(), before.end(), true) != 0) GTEST_SKIP() << "this file system keeps its pages cached";
  AdviceLog log;

  auto small = block_on(reader->read_range(8 * page, 12 * page + 100));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(pages_in(log.take(), bytes), (std::set<size_t>{8, 9, 10, 11, 12}));
  EXPECT_EQ(text(small.value()), content_.substr(8 * page, 4 * page + 100));

  if (mapped->block_reads()) {
    // Ten blocks from the third one on, away from the small view's pages (a
    // block with some of its pages cached may be filled in the background).
    const size_t from = 2 * block * page;
    auto tail = block_on(reader->read_range(from, pages * page));
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(log.take().size(), 0u) << "the long view asked for its pages";
    for (const size_t at : {from, 7 * block * page + 5, pages * page - 1}) {
      const auto flags = mapping_flags(bytes.data() + at);
      EXPECT_TRUE(flags.count("hg") && flags.count("rr")) << "byte " << at << " is not read in blocks";
    }
    const auto first_block = mapping_flags(bytes.data() + 9 * page);
    EXPECT_FALSE(first_block.count("hg") || first_block.count("rr")) << "a block no long view holds is read in blocks";
    PageAdvice take;
    mapped->ask_once(take, bytes.data() + 5 * block * page + 100, 16);
    mapped->ask_once(take, bytes.data() + 9 * block * page, 3 * page);
    take.ask();
    EXPECT_EQ(log.take().size(), 0u) << "a take asked for pages left to block reads";
    // One touch in the sixth block of the file gives the file's bytes.
    const size_t touched = 5 * block + 123;
    EXPECT_EQ(tail.value().data()[touched * page + 7 - from], uint8_t(content_[touched * page + 7]));
    EXPECT_EQ(text(tail.value()), content_.substr(from));
  }

  std::set<size_t> all;
  for (size_t p = 0; p < pages; ++p) all.insert(p);
  // The same file mapped without block reads.
  auto local = std::dynamic_pointer_cast<const LocalObjectReader>(open_local(file()));
  ASSERT_NE(local, nullptr);
  void* m = ::mmap(nullptr, pages * page, PROT_READ, MAP_SHARED, local->file()->fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  std::shared_ptr<const uint8_t> base(static_cast<const uint8_t*>(m),
                                      [n = pages * page](const uint8_t* p) { ::munmap(const_cast<uint8_t*>(p), n); });
  auto plain = std::make_shared<const MappedObjectReader>(local, base, pages * page, false);
  EXPECT_FALSE(plain->block_reads());
  auto whole = block_on(plain->read_range(0, pages * page));
  ASSERT_TRUE(whole.has_value());
  const auto asked = log.take();
  EXPECT_EQ(pages_in(asked, plain->mapped_bytes()), all);
  EXPECT_LE(longest(asked), kLongestAdvice);
  EXPECT_EQ(text(whole.value()), content_);
}

}  // namespace
}  // namespace vexil_io::local
