// Local files read through a read-only mapping: reads give the file's
// bytes, as views of the mapping where the ranges follow one another from
// an aligned start (copied into aligned memory otherwise); a
// range past the end fails as a positional read does; removing or
// replacing the file leaves the reader and its views right; only local
// files are mapped, and the setting turns it off; pieces asked for ahead
// are read without the pages around them, the pages of a take once in a
// reader's life, a view's pages all and only them, and a long view of
// pages not cached in blocks as it is touched.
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
#include <random>
#include <set>
#include <thread>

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
  // `p` mapped with none of its pages cached; null where the file system
  // keeps them cached all the same (the test then has nothing to show).
  static std::shared_ptr<const MappedObjectReader> map_cold(const fs::path& p);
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

// Drops `p`'s pages from the page cache.
void drop_cached(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Waits until every page of `pages` is resident in `bytes` (at most 5 s);
// the residency then.
std::vector<bool> wait_resident(std::span<const uint8_t> bytes, const std::set<size_t>& pages) {
  std::vector<bool> now;
  for (int i = 0; i < 500; ++i) {
    now = resident_pages(bytes);
    if (std::all_of(pages.begin(), pages.end(), [&](size_t p) { return now[p]; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return now;
}

std::shared_ptr<const MappedObjectReader> MappedReaderTest::map_cold(const fs::path& p) {
  drop_cached(p);
  auto mapped = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(p)));
  if (!mapped) {
    ADD_FAILURE() << p << " was not mapped";
    return nullptr;
  }
  const auto now = resident_pages(mapped->mapped_bytes());
  if (std::count(now.begin(), now.end(), true) != 0) return nullptr;
  return mapped;
}

TEST_F(MappedReaderTest, PiecesAskedForAheadAreReadWithoutThePagesAroundThem) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  content_ = random_text(512 * page, 5);
  write_file(file(), content_);
  auto mapped = map_cold(file());
  if (!mapped) GTEST_SKIP() << "this file system keeps its pages cached";
  const auto bytes = mapped->mapped_bytes();

  // Scattered pieces, out of order, one across a page boundary, one empty,
  // one past the end (clipped), two on the same page.
  const std::vector<scheduler::ByteRange> pieces = {
      {300 * page + 10, 300 * page + 20}, {3 * page + 100, 3 * page + 600},
      {10 * page - 8, 11 * page + 8},     {40 * page, 40 * page},
      {511 * page + 1, 600 * page},       {3 * page + 700, 3 * page + 900}};
  const std::set<size_t> asked = {3, 9, 10, 11, 300, 511};
  will_need(bytes.data(), bytes.size(), pieces);
  const auto now = wait_resident(bytes, asked);
  for (size_t p : asked) EXPECT_TRUE(now[p]) << "page " << p;
  // The mapping's read-around would have read far more than the pieces.
  EXPECT_LT(std::count(now.begin(), now.end(), true), 64);
  // The pieces read through the mapping afterwards are the file's bytes.
  const Ranges ranges = {{300 * page + 10, 300 * page + 20}, {3 * page + 100, 3 * page + 600}};
  auto got = mapped->read_now(ranges);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(got.value()), expected(ranges));
}

// Pieces of two mapped files asked for in one request are read, pages
// around them are not; pages a take asked for once and that were evicted
// since are asked for again by the next take, with its new pages, and
// still without the pages around them.
TEST_F(MappedReaderTest, TakesAskForThePagesOfTheirPiecesOnceAcrossFiles) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const fs::path second = dir_ / "second.bin";
  write_file(file(), random_text(256 * page, 7));
  write_file(second, random_text(256 * page, 8));
  drop_cached(file());
  drop_cached(second);
  auto a = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(file())));
  auto b = std::dynamic_pointer_cast<const MappedObjectReader>(reader_for_immutable_file(open_local(second)));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto in_a = a->mapped_bytes(), in_b = b->mapped_bytes();
  const auto before_a = resident_pages(in_a), before_b = resident_pages(in_b);
  if (std::count(before_a.begin(), before_a.end(), true) + std::count(before_b.begin(), before_b.end(), true) != 0)
    GTEST_SKIP() << "this file system keeps its pages cached";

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
  const std::set<size_t> asked_a = {19, 20, 200}, asked_b = {5, 255};
  const auto now_a = wait_resident(in_a, asked_a), now_b = wait_resident(in_b, asked_b);
  for (size_t p : asked_a) EXPECT_TRUE(now_a[p]) << "page " << p << " of the first file";
  for (size_t p : asked_b) EXPECT_TRUE(now_b[p]) << "page " << p << " of the second file";
  // The mapping's read-around would have read far more than the pieces.
  EXPECT_LT(std::count(now_a.begin(), now_a.end(), true), 32);
  EXPECT_LT(std::count(now_b.begin(), now_b.end(), true), 32);

  // Evicted, then asked for again beside a page not asked for before: the
  // evicted pages are read again with the new one, before any is touched.
  drop_cached(file());
  const auto dropped = resident_pages(in_a);
  if (std::count(dropped.begin(), dropped.end(), true) != 0) GTEST_SKIP() << "this file system keeps its pages cached";
  PageAdvice again;
  a->ask_once(again, in_a.data() + 200 * page + 8, 512);
  a->ask_once(again, in_a.data() + 100 * page, 8);
  a->ask_once(again, in_a.data() + 20 * page - 4, 8);
  again.ask();
  const std::set<size_t> asked_again = {19, 20, 100, 200};
  const auto later = wait_resident(in_a, asked_again);
  for (size_t p : asked_again) EXPECT_TRUE(later[p]) << "page " << p << " was not asked for again";
  EXPECT_LT(std::count(later.begin(), later.end(), true), 32);
  // The bytes read through the mapping are the file's own.
  EXPECT_EQ(std::memcmp(in_a.data() + 200 * page + 8, random_text(256 * page, 7).data() + 200 * page + 8, 512), 0);
}

// A small take (the rows a search found, a page or so each) asked for once,
// then one of its pages evicted: the next take of the same rows asks for
// that page again, whichever of them it is, and still for no page around.
TEST_F(MappedReaderTest, ASmallTakeAsksAgainForAnyOneOfItsPagesEvicted) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  write_file(file(), random_text(512 * page, 11));
  // Rows out of order, one across a page boundary.
  const std::vector<std::pair<size_t, size_t>> rows = {{400 * page + 16, 8}, {3 * page, 8},   {77 * page - 4, 8},
                                                       {150 * page + 9, 8},  {500 * page, 8}, {260 * page + 100, 8}};
  const std::set<size_t> pages = {3, 76, 77, 150, 260, 400, 500};
  for (const size_t evicted : {size_t(3), size_t(77), size_t(260), size_t(500)}) {
    SCOPED_TRACE("page " + std::to_string(evicted) + " evicted");
    auto mapped = map_cold(file());
    if (!mapped) GTEST_SKIP() << "this file system keeps its pages cached";
    const auto bytes = mapped->mapped_bytes();
    auto take = [&] {
      PageAdvice advice;
      for (const auto& [at, n] : rows) mapped->ask_once(advice, bytes.data() + at, n);
      advice.ask();
    };
    take();
    const auto first = wait_resident(bytes, pages);
    for (size_t p : pages) ASSERT_TRUE(first[p]) << "page " << p << " of the first take";

    const int fd = ::open(file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, off_t(evicted * page), off_t(page), POSIX_FADV_DONTNEED);
    ::close(fd);
    const auto dropped = resident_pages(bytes);
    if (dropped[evicted]) GTEST_SKIP() << "this file system keeps its pages cached";
    for (size_t p : pages)
      if (p != evicted) ASSERT_TRUE(dropped[p]) << "page " << p << " was evicted with the other";

    take();
    const auto later = wait_resident(bytes, pages);
    EXPECT_TRUE(later[evicted]) << "the evicted page was not asked for again";
    EXPECT_LT(std::count(later.begin(), later.end(), true), 32);
  }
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
  auto ask = [&] {
    PageAdvice advice;
    for (size_t p : pages) mapped->ask_once(advice, bytes.data() + p * page + 16, 32);
    advice.ask();
  };

  // Cached (read through the file, so that no page is mapped and the
  // eviction below can drop them): nothing is asked for, nothing noted.
  std::ifstream in(file(), std::ios::binary);
  const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read.size(), bytes.size());
  const auto warm = resident_pages(bytes);
  ASSERT_TRUE(std::all_of(warm.begin(), warm.end(), [](bool r) { return r; }));
  ask();

  // Evicted: the same pieces are asked for now, and read without the pages
  // between them.
  drop_cached(file());
  const auto dropped = resident_pages(bytes);
  if (std::count(dropped.begin(), dropped.end(), true) != 0) GTEST_SKIP() << "this file system keeps its pages cached";
  ask();
  const auto now = wait_resident(bytes, pages);
  for (size_t p : pages) EXPECT_TRUE(now[p]) << "page " << p;
  EXPECT_LT(size_t(std::count(now.begin(), now.end(), true)), 2 * pages.size());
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
    auto ask = [&] {
      PageAdvice advice;
      if (c.with_cached_file && !c.evicted_first) other->ask_once(advice, other_bytes.data(), other_bytes.size());
      mapped->ask_once(advice, bytes.data(), bytes.size());
      if (c.with_cached_file && c.evicted_first) other->ask_once(advice, other_bytes.data(), other_bytes.size());
      advice.ask();
    };
    ask();
    const auto read = wait_resident(bytes, all);
    ASSERT_TRUE(std::all_of(read.begin(), read.end(), [](bool r) { return r; }));
    if (c.with_cached_file) {
      const auto read_other = wait_resident(other_bytes, all);
      ASSERT_TRUE(std::all_of(read_other.begin(), read_other.end(), [](bool r) { return r; }));
    }

    // Nothing touched the pages, so none is mapped: every page but the
    // first can be dropped.
    const int fd = ::open(file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, off_t(page), off_t((kPages - 1) * page), POSIX_FADV_DONTNEED);
    ::close(fd);
    const auto dropped = resident_pages(bytes);
    if (!dropped[0] || std::count(dropped.begin(), dropped.end(), true) != 1)
      GTEST_SKIP() << "this file system keeps its pages cached";

    ask();
    const auto again = wait_resident(bytes, all);
    EXPECT_EQ(size_t(std::count(again.begin(), again.end(), true)), kPages);
    EXPECT_EQ(std::memcmp(bytes.data() + 100 * page, random_text(kPages * page, 11).data() + 100 * page, page), 0);
  }
}

// A view of a file not in the page cache asks for its own pages as it is
// handed out, before anything touches them: a small view those pages only.
// A long one, where the mapping reads in blocks, asks for nothing: the
// first touch of a page reads the block around it, and only it. A mapping
// that does not read in blocks asks for every page of a long view (more
// than the kernel reads of one piece of advice: its read-ahead window,
// 128 KiB as it comes, 8 MiB on some machines).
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

  auto small = block_on(reader->read_range(8 * page, 12 * page + 100));
  ASSERT_TRUE(small.has_value());
  const auto after_small = wait_resident(bytes, {8, 9, 10, 11, 12});
  for (size_t p = 8; p <= 12; ++p) EXPECT_TRUE(after_small[p]) << "page " << p;
  EXPECT_EQ(std::count(after_small.begin(), after_small.end(), true), 5);
  EXPECT_EQ(text(small.value()), content_.substr(8 * page, 4 * page + 100));

  if (mapped->block_reads()) {
    // Ten blocks from the third one on, away from the small view's pages (a
    // block with some of its pages cached may be filled in the background).
    const size_t from = 2 * block * page;
    auto tail = block_on(reader->read_range(from, pages * page));
    ASSERT_TRUE(tail.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto handed_out = resident_pages(bytes);
    EXPECT_EQ(std::count(handed_out.begin(), handed_out.end(), true), 5) << "the long view asked for its pages";
    // One touch in the sixth block of the file reads that block.
    const size_t touched = 5 * block + 123;
    EXPECT_EQ(tail.value().data()[touched * page + 7 - from], uint8_t(content_[touched * page + 7]));
    std::set<size_t> in_block;
    for (size_t p = 5 * block; p < 6 * block; ++p) in_block.insert(p);
    const auto after_touch = wait_resident(bytes, in_block);
    for (size_t p : in_block) ASSERT_TRUE(after_touch[p]) << "page " << p << " of the touched block";
    EXPECT_EQ(size_t(std::count(after_touch.begin(), after_touch.end(), true)), block + 5);
    EXPECT_EQ(text(tail.value()), content_.substr(from));
  }

  std::set<size_t> all;
  for (size_t p = 0; p < pages; ++p) all.insert(p);
  // The same file mapped without block reads.
  drop_cached(file());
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
  const auto after_whole = wait_resident(plain->mapped_bytes(), all);
  EXPECT_EQ(size_t(std::count(after_whole.begin(), after_whole.end(), true)), pages);
  EXPECT_EQ(text(whole.value()), content_);
}

}  // namespace
}  // namespace vexil_io::local
