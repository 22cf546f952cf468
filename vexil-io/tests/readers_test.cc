#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <system_error>
#include <thread>

#include "../../testing/fault_store/fault_store.h"
#include "../../testing/span_recorder/span_recorder.h"
#include "fake_service/fake_service.h"
#include "jail.h"
#include "pv/objectstore/s3.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/cloud_reader.h"
#include "vexil_io/local.h"
#include "vexil_io/local_open.h"
#include "vexil_io/object_store.h"

namespace vexil_io {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;
using testing::FaultStore;

std::string S(const pv::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("vexil-io-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  os::Path object(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return os::Path::from_absolute_path(path_ / name).value();
  }

 private:
  fs::path path_;
};

std::string hundred_bytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += char('a' + i % 26);
  return s;
}

TEST(LocalObjectReaderTest, RangesOfAHundredByteFile) {
  TempDir dir;
  const std::string content = hundred_bytes();
  auto path = dir.object("f.bin", content);
  auto reader = block_on(local::LocalObjectReader::open(path, 4096, std::nullopt));
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  auto& r = *reader.value();
  EXPECT_EQ(r.io_parallelism(), 8u);
  EXPECT_EQ(r.block_size(), 4096u);

  struct Case {
    size_t start, end;
    std::optional<std::string> bytes;  // nullopt: a short-file error
    std::string message;
  };
  std::vector<Case> cases = {
      {40, 60, content.substr(40, 20), ""},
      {5, 5, "", ""},
      {7, 3, "", ""},
      {50, 160, std::nullopt, "failed to fill whole buffer. Expected 110 bytes, got 50"},
      {100, 110, std::nullopt, "failed to fill whole buffer. Expected 10 bytes, got 0"},
      // Far past the end: refused before any buffer is made.
      {0, size_t(1) << 50, std::nullopt,
       fmt::format("failed to fill whole buffer. Expected {} bytes, got 100", size_t(1) << 50)},
  };
  // The task read and the in-place read (what the read scheduler uses for
  // local files) agree on bytes and on errors; after a valid range in the
  // same list, a short range still fails the whole list.
  EXPECT_TRUE(r.reads_in_place());
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, os::Result<pv::Bytes>>> reads;
    reads.emplace_back("read_range", block_on(r.read_range(c.start, c.end)));
    reads.emplace_back("read_now", r.read_now({{c.start, c.end}}));
    // The file was just written, so its pages are cached: a good range is
    // read at once; empty and failing ones are left to read_now.
    auto once = r.read_at_once({{c.start, c.end}});
    EXPECT_EQ(once.has_value(), c.bytes && c.end > c.start) << c.start << ".." << c.end;
    if (once) reads.emplace_back("read_at_once", std::move(*once));
    if (!c.bytes) reads.emplace_back("read_now after a good range", r.read_now({{0, 10}, {c.start, c.end}}));
    for (auto& [how, got] : reads) {
      if (c.bytes) {
        ASSERT_TRUE(got.has_value()) << how << " " << c.start << ".." << c.end;
        EXPECT_EQ(S(got.value()), *c.bytes) << how;
      } else {
        ASSERT_FALSE(got.has_value()) << how << " " << c.start << ".." << c.end;
        EXPECT_EQ(got.error().kind(), os::ErrorKind::Generic) << how;
        EXPECT_EQ(got.error().store(), "LocalFileSystem") << how;
        EXPECT_EQ(got.error().cause()->display(), c.message) << how;
      }
    }
  }
  for (const auto& [how, joined] : {std::pair{"read_now", r.read_now({{90, 100}, {0, 0}, {3, 7}})},
                                    std::pair{"read_at_once", r.read_at_once({{90, 100}, {0, 0}, {3, 7}}).value()}}) {
    ASSERT_TRUE(joined.has_value()) << how;
    EXPECT_EQ(S(joined.value()), content.substr(90, 10) + content.substr(3, 4)) << how << ": ranges end to end, in list order";
  }
  EXPECT_FALSE(r.read_at_once({{90, 100}, {95, 101}}).has_value()) << "a range past the end is left to read_now";
  auto all = block_on(r.read_all());
  EXPECT_EQ(S(all.value()), content) << "read_all after ranged reads still reads from the start";
  EXPECT_EQ(block_on(r.size()).value(), 100u);
}

// The spans of the local reader's range reads, however the read is made:
// name, first field, and the span they were made in.
std::shared_ptr<pvtest::SpanRecorder> local_spans() {
  return std::make_shared<pvtest::SpanRecorder>("vexil_io::local", [](const pv::tracing::SpanData& s) {
    auto f = s.fields();
    return s.name + " " + (f.empty() ? "" : f[0].name + "=" + f[0].value) +
           (s.parent.is_none() ? "" : " in " + s.parent.data()->name);
  });
}

// The reads the scheduler makes in place are traced as range reads, one
// span for each range they read (never one over the bytes between them);
// a read that is left to the blocking road is traced there only.
TEST(LocalObjectReaderTest, ReadsInPlaceAreTracedAsRangeReads) {
  TempDir dir;
  auto path = dir.object("f.bin", hundred_bytes());
  auto reader = block_on(local::LocalObjectReader::open(path, 4096, std::nullopt));
  ASSERT_TRUE(reader.has_value());
  auto& r = *reader.value();
  auto spans = local_spans();
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  {
    auto outer = pv::tracing::Span::make(pv::tracing::Level::debug, "test", "request");
    auto entered = outer.enter();
    EXPECT_TRUE(r.read_now({{10, 20}, {30, 40}}).has_value());
    EXPECT_TRUE(r.read_at_once({{40, 60}, {70, 70}, {80, 90}}).has_value());
    EXPECT_FALSE(r.read_at_once({{50, 160}}).has_value());
    EXPECT_FALSE(r.read_now({{0, 5}, {50, 160}}).has_value());
    // A list read on the blocking road: one range read each as well.
    EXPECT_TRUE(block_on(r.read_ranges({{0, 5}, {60, 70}})).has_value());
  }
  pv::tracing::set_max_level(saved);
  // Every range is a read of its own, an empty one too, and so is each
  // range of a list that fails on one of them.
  EXPECT_EQ(spans->take(),
            (std::vector<std::string>{"get_range range=10..20", "get_range range=30..40", "get_range range=40..60",
                                      "get_range range=70..70", "get_range range=80..90", "get_range range=0..5",
                                      "get_range range=50..160", "get_range range=0..5", "get_range range=60..70"}));
}

// An open is traced as a span of its own, its arguments in their debug
// forms.
TEST(LocalObjectReaderTest, OpenIsTracedWithItsArguments) {
  TempDir dir;
  auto path = dir.object("f.bin", "12345");
  auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_io::local", [](const pv::tracing::SpanData& s) {
    std::string out = s.name;
    for (const auto& f : s.fields()) out += " " + f.name + "=" + f.value;
    return out;
  });
  pv::tracing::ScopedSubscriber listening(spans);
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  EXPECT_TRUE(block_on(local::LocalObjectReader::open(path, 4096, size_t(5))).has_value());
  EXPECT_TRUE(block_on(local::LocalObjectReader::open(path, 512, std::nullopt)).has_value());
  pv::tracing::set_max_level(saved);
  EXPECT_EQ(spans->take(), (std::vector<std::string>{
                               "open path=" + path.debug() + " block_size=4096 known_size=Some(5)",
                               "open path=" + path.debug() + " block_size=512 known_size=None",
                           }));
}

// Both opens, the asynchronous one and the blocking one run on the calling
// thread, give the same readers and refusals.
TEST(LocalObjectReaderTest, OpenErrorsKnownSizeAndEmptyFile) {
  using Open = std::function<vexil_core::Result<ObjectReaderPtr>(const os::Path&, std::optional<size_t>)>;
  const std::vector<std::pair<std::string, Open>> opens = {
      {"asynchronous",
       [](const os::Path& p, std::optional<size_t> size) {
         return block_on(local::LocalObjectReader::open(p, 4096, size));
       }},
      {"blocking",
       [](const os::Path& p, std::optional<size_t> size) {
         return local::open_local_file_blocking(local::filesystem_path(p), p, size, 4096);
       }},
  };
  for (const auto& [name, open] : opens) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto missing = os::Path::from_absolute_path(dir.path() / "missing").value();
    auto r = open(missing, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), missing.as_str());

    // A directory is refused at the open, as an IO error, not at a later read.
    std::filesystem::create_directory(dir.path() / "sub");
    auto folder = os::Path::from_absolute_path(dir.path() / "sub").value();
    auto d = open(folder, std::nullopt);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(d.error().display().find(std::error_code(EISDIR, std::system_category()).message()), std::string::npos)
        << d.error().display();

    auto path = dir.object("f.bin", "12345");
    auto sized = open(path, size_t(999));
    ASSERT_TRUE(sized.has_value());
    EXPECT_EQ(sized.value()->path(), path);
    EXPECT_EQ(sized.value()->block_size(), 4096u);
    EXPECT_EQ(block_on(sized.value()->size()).value(), 999u) << "a known size is trusted";
    auto unsized = open(path, std::nullopt);
    EXPECT_EQ(block_on(unsized.value()->size()).value(), 5u);
    EXPECT_EQ(S(block_on(unsized.value()->read_range(1, 4)).value()), "234");

    auto empty = open(dir.object("e", ""), std::nullopt);
    EXPECT_EQ(block_on(empty.value()->read_all()).value().size(), 0u);
  }
}

TEST(LocalObjectReaderTest, RemoveLocalDirectory) {
  TempDir dir;
  fs::create_directories(dir.path() / "t/a/b");
  std::ofstream(dir.path() / "t/a/b/f") << "x";
  auto p = os::Path::from_absolute_path(dir.path() / "t").value();
  ASSERT_TRUE(local::remove_local_directory(p).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "t"));
  auto again = local::remove_local_directory(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), vexil_core::ErrorKind::NotFound);

  // A path the file system cannot look at is its own failure, not a
  // missing directory.
  fs::create_directory_symlink(dir.path() / "loop", dir.path() / "loop");
  for (const auto& bad : {dir.path() / "loop/d", dir.path() / std::string(300, 'n')}) {
    auto r = local::remove_local_directory(os::Path::from_absolute_path(bad).value());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO) << bad << ": " << r.error().display();
  }

  // A file where the directory should be stays where it is.
  std::ofstream(dir.path() / "plain") << "keep";
  auto file = local::remove_local_directory(os::Path::from_absolute_path(dir.path() / "plain").value());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_TRUE(fs::exists(dir.path() / "plain"));

  // A link to a directory goes; the directory it names and its files stay.
  fs::create_directories(dir.path() / "target");
  std::ofstream(dir.path() / "target/f") << "x";
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  ASSERT_TRUE(local::remove_local_directory(os::Path::from_absolute_path(dir.path() / "link").value()).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::exists(dir.path() / "target/f"));
}

// The local store's root is the file system's root. Removing the tree of
// the root path ("" or "/") must never reach the file system: it names no
// directory. The call runs in a child process shut inside a directory of
// its own (a user namespace and chroot), so that a wrong answer removes
// only that directory's marker and never the machine's files.
TEST(LocalObjectReaderTest, TheStoreRootIsNeverRemoved) {
  TempDir jail;
  std::ofstream(jail.path() / "marker") << "keep";
  auto outcome = testing::run_jailed(jail.path(), [] {
    // Refused as NotFound with the root's empty text.
    for (std::string_view text : {"", "/"}) {
      auto root = os::Path::parse(text);
      if (!root) return false;
      auto r = local::remove_local_directory(root.value());
      if (r.has_value() || r.error().kind() != vexil_core::ErrorKind::NotFound || r.error().text() != "") return false;
    }
    return true;
  });
  if (outcome == testing::JailOutcome::NoIsolation) GTEST_SKIP() << "no user namespace to isolate the call in";
  EXPECT_EQ(outcome, testing::JailOutcome::Passed);
  EXPECT_TRUE(fs::exists(jail.path() / "marker"));
}

class CloudReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(block_on(store->mem->put(path, pv::Bytes::copy_from(std::string_view("0123456789")))).has_value());
  }
  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>();
  os::Path path = os::Path::parse("d/obj").value();
};

TEST_F(CloudReaderTest, RequestRetryMakesFourAttempts) {
  CloudObjectReader r(store, path, 65536, std::nullopt, 3);
  EXPECT_EQ(r.io_parallelism(), 64u);
  store->failing_gets = 3;
  EXPECT_EQ(S(block_on(r.read_range(2, 5)).value()), "234");
  EXPECT_EQ(store->gets.load(), 4);

  store->gets = 0;
  store->failing_gets = 100;
  pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
  EXPECT_FALSE(block_on(r.read_all()).has_value());
  EXPECT_EQ(store->gets.load(), 4) << "a refused request is not a broken download";
  EXPECT_TRUE(cap->find("vexil_io::object_reader").empty());
  store->failing_gets = 0;

  CloudObjectReader missing(store, os::Path::parse("nope").value(), 65536, std::nullopt, 3);
  store->heads = 0;
  auto s = block_on(missing.size());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), os::ErrorKind::NotFound);
  EXPECT_EQ(store->heads.load(), 4);
}

TEST_F(CloudReaderTest, RenderedCompactOrOverSeveralLines) {
  CloudObjectReader r(store, path, 65536, std::nullopt, 3);
  EXPECT_EQ(r.debug(),
            "CloudObjectReader { object_store: FaultStore, path: Path { raw: \"d/obj\" }, size: OnceCell(<uninit>), "
            "block_size: 65536, download_retry_count: 3 }");
  EXPECT_EQ(pv::debug_string_pretty(r),
            "CloudObjectReader {\n"
            "    object_store: FaultStore,\n"
            "    path: Path { raw: \"d/obj\" },\n"
            "    size: OnceCell(\n"
            "        <uninit>,\n"
            "    ),\n"
            "    block_size: 65536,\n"
            "    download_retry_count: 3,\n"
            "}");
  ASSERT_EQ(block_on(r.size()).value(), 10u);
  EXPECT_NE(r.debug().find(", size: OnceCell(10), "), std::string::npos) << r.debug();
}

TEST_F(CloudReaderTest, BrokenBodiesAreDownloadedAgainAndLogged) {
  struct Case {
    size_t retry_count;
    int broken;
    bool ok;
    std::vector<std::string> debug_remaining;
  };
  std::vector<Case> cases = {
      {3, 3, true, {"3", "2", "1"}},
      {3, 4, false, {"3", "2", "1"}},
      {0, 1, false, {}},
  };
  for (const auto& c : cases) {
    pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
    CloudObjectReader r(store, path, 65536, std::nullopt, c.retry_count);
    store->gets = 0;
    store->broken_bodies = c.broken;
    auto got = block_on(r.read_range(0, 10));
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(store->gets.load(), std::min<int>(c.broken + 1, int(c.retry_count) + 1));
    auto debug = cap->find("vexil_io::object_reader", pv::tracing::Level::debug);
    ASSERT_EQ(debug.size(), c.debug_remaining.size());
    // The retries are logged inside the read's span.
    const std::vector<std::string> in_read{"get_range"};
    for (size_t i = 0; i < debug.size(); ++i) {
      EXPECT_NE(debug[i].message.find("(remaining retries: " + c.debug_remaining[i] + ")"), std::string::npos)
          << debug[i].message;
      EXPECT_EQ(debug[i].spans, in_read) << debug[i].message;
    }
    auto warn = cap->find("vexil_io::object_reader", pv::tracing::Level::warn);
    for (const auto& w : warn) EXPECT_EQ(w.spans, in_read) << w.message;
    if (c.ok) {
      EXPECT_TRUE(warn.empty());
    } else {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_NE(warn[0].message.find(
                    fmt::format("Failed to download range 0..10 from d/obj after {} attempts.", c.retry_count)),
                std::string::npos)
          << warn[0].message;
    }
    store->broken_bodies = 0;
  }
}

TEST_F(CloudReaderTest, ShortBodyIsAnErrorNotData) {
  // Other bytes than asked for are a wrong answer, not an overloaded store:
  // no second request, no download retry, no warning.
  pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
  CloudObjectReader r(store, path, 65536, std::nullopt, 3);
  store->gets = 0;
  store->short_bodies = 1;
  auto got = block_on(r.read_range(0, 10));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(os::is_range_mismatch(got.error()));
  EXPECT_NE(got.error().display().find("read of range 0..10 of object d/obj: expected 10 bytes, got 5"),
            std::string::npos)
      << got.error().display();
  EXPECT_EQ(store->gets.load(), 1);
  EXPECT_TRUE(cap->find("vexil_io::object_reader").empty());
}

TEST(CloudReaderRangeTest, AWrongRangeFromTheStoreIsNotAskedAgain) {
  // The emulator's answer to "bytes=0-0": the whole object as a partial answer.
  pvtest::FakeService svc;
  svc.set_reply("GET", "/bkt/d/obj",
                pvtest::Reply::text(206, "0123456789", "application/octet-stream")
                    .with_header("Content-Range", "bytes 0-9/10"));
  os::S3Config c;
  c.bucket = "bkt";
  c.endpoint = svc.base_url();
  c.allow_http = true;
  c.retry.max_retries = 1;
  c.retry.init_backoff = std::chrono::milliseconds(1);
  os::StorePtr s3 = os::S3Store::make(c).value();
  pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
  CloudObjectReader r(s3, os::Path::parse("d/obj").value(), 65536, std::nullopt, 3);
  auto got = block_on(r.read_range(0, 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().display().find("read of range 0..1 of object d/obj: the answer holds range 0..10"),
            std::string::npos)
      << got.error().display();
  EXPECT_EQ(svc.requests_to("/bkt/d/obj").size(), 1u);
  EXPECT_TRUE(cap->find("vexil_io::object_reader").empty());
  // As an engine error it is an IO error.
  auto engine = vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(got).error()));
  EXPECT_EQ(engine.kind(), vexil_core::ErrorKind::IO);
}

TEST_F(CloudReaderTest, SizeIsFetchedOnceAndKnownSizeNeedsNoRequest) {
  CloudObjectReader sized(store, path, 65536, size_t(42), 3);
  EXPECT_EQ(block_on(sized.size()).value(), 42u);
  EXPECT_EQ(S(block_on(sized.read_all()).value()), "0123456789");
  EXPECT_EQ(store->heads.load(), 0);

  CloudObjectReader r(store, path, 65536, std::nullopt, 3);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      if (block_on(r.size()).value() == 10) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(store->heads.load(), 1);

  CloudObjectReader failing(store, path, 65536, std::nullopt, 3);
  store->heads = 0;
  store->failing_heads = 4;
  EXPECT_FALSE(block_on(failing.size()).has_value());
  EXPECT_EQ(block_on(failing.size()).value(), 10u) << "a failed size is not cached";
  EXPECT_EQ(store->heads.load(), 5);
}

}  // namespace
}  // namespace vexil_io
