#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "../../testing/fault_store/fault_store.h"
#include "pv/objectstore/local.h"
#include "store_fakes/child_run.h"
#include "store_fakes/emulator.h"
#include "vexil_io/object_store.h"
#include "vexil_io/object_writer.h"

namespace vexil_io::object_writer {
namespace {

using pv::runtime::block_on;
using testing::FaultStore;

std::string S(const pv::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

UploadSettings small(size_t part, size_t concurrency = 10, uint16_t resets = 20) {
  UploadSettings s;
  s.initial_upload_size = part;
  s.upload_concurrency = concurrency;
  s.conn_reset_retries = resets;
  s.reset_pause_min = std::chrono::milliseconds(1);
  s.reset_pause_max = std::chrono::milliseconds(3);
  return s;
}

class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<ObjectWriter> writer(UploadSettings s) {
    return std::make_unique<ObjectWriter>(store, std::make_shared<const os::Path>(path), true, s);
  }
  pv::Result<void, IoError> write_and_close(ObjectWriter& w, const std::string& data) {
    return block_on([](ObjectWriter& w, std::span<const uint8_t> d) -> Task<pv::Result<void, IoError>> {
      auto r = co_await w.write_all(d);
      if (!r) co_return r;
      co_return co_await w.shutdown();
    }(w, span_of(data)));
  }
  std::string stored() { return S(block_on(store->mem->get(path)).value()); }

  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>();
  os::Path path = os::Path::parse("out/obj").value();
};

TEST_F(WriterTest, SizesAroundThePartSize) {
  struct Case {
    size_t len;
    int uploads;
    size_t parts;
  };
  // Part size 8: shorter objects go in one put, exactly 8 is one part and
  // no last part, 9 gives a second part of one byte.
  for (Case c : {Case{0, 0, 0}, Case{7, 0, 0}, Case{8, 1, 1}, Case{9, 1, 2}, Case{40, 1, 5}}) {
    store = std::make_shared<FaultStore>();
    std::string data;
    for (size_t i = 0; i < c.len; ++i) data += char('A' + i % 26);
    auto w = writer(small(8));
    auto r = write_and_close(*w, data);
    ASSERT_TRUE(r.has_value()) << c.len << ": " << r.error().display();
    EXPECT_EQ(block_on(w->tell()).value(), c.len);
    EXPECT_EQ(store->uploads.load(), c.uploads) << c.len;
    EXPECT_EQ(store->part_calls.size(), c.parts) << c.len;
    EXPECT_EQ(store->puts.load(), c.uploads ? 0 : 1) << c.len;
    EXPECT_EQ(stored(), data) << c.len;
  }
}

TEST_F(WriterTest, WriteTakesAtMostTheFreeCapacity) {
  auto w = writer(small(8));
  auto n = block_on(w->write(span_of("abcdefghijkl")));
  EXPECT_EQ(n.value(), 8u);
  EXPECT_EQ(block_on(w->tell()).value(), 8u);
  auto n2 = block_on(w->write(span_of("ijkl")));
  EXPECT_EQ(n2.value(), 4u);
  EXPECT_EQ(block_on(w->tell()).value(), 12u);
  ASSERT_TRUE(block_on(w->flush()).has_value());
  EXPECT_TRUE(block_on(w->shutdown()).has_value());
  EXPECT_EQ(stored(), "abcdefghijkl");
}

// An offer is answered with the bytes taken (up to the free room of the
// part buffer), once a part slot is free: pending until then; with 0 when
// nothing is offered; or with the I/O error of a failed part or of a
// finished writer.
TEST_F(WriterTest, PollWriteAnswersPendingBytesTakenOrAnError) {
  store->held_from = 0;
  auto w = writer(small(4, 1));
  auto offer = [&](const std::string& s) { return block_on(object_writer_poll_write(*w, span_of(s))); };
  EXPECT_EQ(offer("aaaa").value(), 4u);  // part 0 goes out and is held
  EXPECT_EQ(offer("bbbbcc").value(), 4u) << "more than the free room";
  EXPECT_EQ(offer("").value(), 0u);
  EXPECT_EQ(block_on(object_writer_tell(*w)).value(), 8u);
  // The buffer is full and the one slot busy: the offer waits.
  std::atomic<bool> answered{false};
  std::optional<pv::Result<size_t, IoError>> waited;
  std::thread waiting([&] {
    waited = offer("cc");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered.load()) << "answered while no part slot was free";
  store->held_from = std::numeric_limits<uint32_t>::max();
  waiting.join();
  ASSERT_TRUE(waited->has_value()) << waited->error().display();
  EXPECT_EQ(waited->value(), 2u);
  ASSERT_TRUE(block_on(w->shutdown()).has_value());
  EXPECT_EQ(stored(), "aaaabbbbcc");
  auto finished = offer("d");
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().display(), "write to finished object writer for out/obj");

  // A part that fails while an offer waits for its slot fails the offer.
  store = std::make_shared<FaultStore>();
  store->part_faults[0].push_back(os::Error::generic("memory", pv::BoxError::msg("refused")));
  store->held_from = 0;
  w = writer(small(4, 1));
  EXPECT_EQ(offer("aaaa").value(), 4u);
  EXPECT_EQ(offer("bbbb").value(), 4u);
  store->held_from = std::numeric_limits<uint32_t>::max();
  auto failed = offer("cc");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(failed.error().display(), "Generic memory error: refused");
  EXPECT_EQ(block_on(object_writer_tell(*w)).value(), 8u);
}

// A shutdown that failed after the bytes left the writer (a whole put, a
// part that was not sent again) fails again when it is asked for anew, and
// so do a flush and a write: the bytes are gone, so no object may be
// stored without them.
TEST_F(WriterTest, AWriterThatLostBytesKeepsFailing) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<uint32_t> failing_part;
  };
  const Case cases[] = {{"the whole put fails", "aa", std::nullopt},
                        {"the last part fails", "aaaabbbbcc", 2},
                        {"the only part fails", "aaaa", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FaultStore>();
    if (c.failing_part) {
      store->part_faults[*c.failing_part].push_back(os::Error::generic("memory", pv::BoxError::msg("refused")));
    } else {
      store->writes_left = 0;
    }
    auto w = writer(small(4));
    auto first = write_and_close(*w, c.data);
    ASSERT_FALSE(first.has_value());
    store->heal();
    auto again = block_on(object_writer_poll_shutdown(*w));
    if (again.has_value()) {
      ADD_FAILURE() << "stored as \"" << stored() << "\"";
      continue;
    }
    EXPECT_EQ(again.error().display(), first.error().display());
    EXPECT_EQ(again.error().kind(), first.error().kind());
    auto flushed = block_on(object_writer_poll_flush(*w));
    auto written = block_on(object_writer_poll_write(*w, span_of("z")));
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().display(), first.error().display());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), first.error().display());
    EXPECT_FALSE(block_on(store->mem->head(path)).has_value());
  }
}

// Buffered writes never fill the part buffer: the write that fills it
// sends the part, so the object is cut into the same parts either way.
TEST_F(WriterTest, BufferedWritesLeaveTheFullBufferToWrite) {
  for (size_t part : {size_t(8), size_t(9)}) {
    store = std::make_shared<FaultStore>();
    auto w = writer(small(part));
    std::string expected;
    // One byte under the part size is taken at once, in pieces.
    EXPECT_EQ(w->buffered_room(), part - 1);
    EXPECT_TRUE(w->write_buffered(span_of("abc")));
    EXPECT_FALSE(w->write_buffered(span_of(std::string(part - 3, 'x')))) << "would fill the buffer";
    EXPECT_EQ(block_on(w->tell()).value(), 3u);
    EXPECT_TRUE(w->write_buffered(span_of(std::string(part - 4, 'y'))));
    expected = "abc" + std::string(part - 4, 'y');
    EXPECT_EQ(w->buffered_room(), 0u);
    EXPECT_FALSE(w->write_buffered(span_of("z")));
    EXPECT_EQ(store->uploads.load(), 0) << "a buffered write sends nothing";
    // The remaining bytes go through write, which cuts the parts.
    const std::string rest = "0123456789";
    expected += rest;
    ASSERT_TRUE(write_and_close(*w, rest).has_value());
    EXPECT_EQ(block_on(w->tell()).value(), expected.size());
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(store->part_calls.size(), (expected.size() + part - 1) / part) << part;
    // A finished writer takes nothing.
    EXPECT_EQ(w->buffered_room(), 0u);
    EXPECT_FALSE(w->write_buffered(span_of("a")));
  }
}

TEST_F(WriterTest, ConnectionResetResendsThePartUnderItsNumber) {
  // Part 1 fails twice with a reset (any letter case); the object still
  // holds the bytes in the order written.
  store->part_faults[1] = {testing::connection_reset("CONNECTION RESET BY PEER"), testing::connection_reset()};
  auto w = writer(small(4, 2));
  std::string data = "0000111122223333xx";
  auto r = write_and_close(*w, data);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(stored(), data);
  EXPECT_EQ(w->reset_retries(), 2);
  int part1 = 0;
  for (auto& [n, size] : store->part_calls) part1 += n == 1;
  EXPECT_EQ(part1, 3);
}

TEST_F(WriterTest, ResetLimitIsCountedOverTheWholeWriter) {
  struct Case {
    uint16_t limit;
    int resets;
    bool ok;
  };
  for (Case c : {Case{0, 1, false}, Case{2, 2, true}, Case{2, 3, false}}) {
    store = std::make_shared<FaultStore>();
    // The resets fall on different parts: the limit is per writer.
    for (int i = 0; i < c.resets; ++i) store->part_faults[uint32_t(i % 3)].push_back(testing::connection_reset());
    auto w = writer(small(4, 10, c.limit));
    auto r = write_and_close(*w, "aaaabbbbcccc");
    EXPECT_EQ(r.has_value(), c.ok) << c.limit << "/" << c.resets;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
      EXPECT_EQ(
          r.error().display(),
          fmt::format("Hit max retries ({}) for connection reset: Connection reset by peer (os error 104)", c.limit));
    } else {
      EXPECT_EQ(stored(), "aaaabbbbcccc");
    }
  }
}

TEST_F(WriterTest, OtherPartErrorsAreNotRetried) {
  struct Case {
    os::Error error;
    IoErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({os::Error::not_found("out/obj", pv::BoxError::msg("gone")), IoErrorKind::NotFound});
  // The reset text in another kind of error is not a reset.
  cases.push_back(
      {os::Error::precondition("out/obj", pv::BoxError::msg("connection reset by peer")), IoErrorKind::Other});
  for (auto& c : cases) {
    store = std::make_shared<FaultStore>();
    store->part_faults[0].push_back(c.error);
    auto w = writer(small(4));
    auto r = write_and_close(*w, "aaaabb");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // The failed part is asked once; whether the last part was handed out
    // before the failure was seen depends on when the first upload ran, and
    // that upload may still be recording its call: read under the lock.
    std::vector<std::pair<uint32_t, size_t>> calls;
    {
      std::lock_guard lock(store->mu);
      calls = store->part_calls;
    }
    int part0 = 0;
    for (auto& [n, size] : calls) part0 += n == 0;
    EXPECT_EQ(part0, 1);
    EXPECT_LE(calls.size(), 2u);
  }
}

// The buffered bytes sent as the last part beside the parts in flight: the
// same object, and each part's failure reported where it is without the
// early send (an earlier part's by the flush, the last part's by the
// shutdown); a reset of the last part is sent again meanwhile. Before the
// upload has begun there is nothing to send early.
TEST_F(WriterTest, ALastPartSentEarlyFailsWhereItWouldHave) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<uint32_t> failing;
    bool reset = false;
  };
  const Case cases[] = {{"no failure", "aaaabbbbcc", std::nullopt},
                        {"an earlier part fails", "aaaabbbbcc", 0},
                        {"the last part fails", "aaaabbbbcc", 2},
                        {"the last part is reset once", "aaaabbbbcc", 2, true},
                        {"one buffer only", "aa", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the flush and the shutdown report, and what is stored.
    auto run = [&](bool early) {
      store = std::make_shared<FaultStore>();
      if (c.failing)
        store->part_faults[*c.failing].push_back(
            c.reset ? testing::connection_reset() : os::Error::generic("memory", pv::BoxError::msg("refused")));
      auto w = writer(small(4));
      auto text = [](const pv::Result<void, IoError>& r) { return r ? std::string("ok") : r.error().display(); };
      std::vector<std::string> out;
      // An earlier part that has already failed fails the write that
      // follows it, as it would the flush.
      auto written = block_on(w->write_all(span_of(c.data)));
      if (!written) {
        EXPECT_EQ(c.failing, 0u) << text(written);
        out.push_back(text(written));
      } else {
        if (early) {
          EXPECT_EQ(w->send_last_part(), c.data.size() > 4);
          EXPECT_FALSE(w->send_last_part());
          if (c.data.size() > 4) {
            EXPECT_FALSE(block_on(w->write(span_of("z"))).has_value());
          }
        }
        auto flushed = block_on(w->flush());
        out.push_back(text(flushed));
        if (flushed) out.push_back(text(block_on(w->shutdown())));
      }
      auto got = block_on(store->mem->get(path));
      out.push_back(got ? S(got.value()) : "nothing stored");
      return out;
    };
    const auto in_order = run(false);
    EXPECT_EQ(run(true), in_order);
    if (c.failing && !c.reset) EXPECT_EQ(in_order.back(), "nothing stored");
  }
}

TEST_F(WriterTest, DroppingAnOpenUploadAbortsItOnce) {
  {
    auto w = writer(small(4));
    ASSERT_TRUE(block_on(w->write_all(span_of("aaaabb"))).has_value());
    EXPECT_TRUE(w->upload_started());
  }
  // The abort runs in the background after the drop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store->aborts.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(store->aborts.load(), 1);
  EXPECT_FALSE(block_on(store->mem->head(path)).has_value());

  // Finished, never past the first buffer, or with its completion asked
  // for even when that failed: nothing to abort.
  {
    auto w = writer(small(4));
    ASSERT_TRUE(write_and_close(*w, "aaaabb").has_value());
  }
  { auto w = writer(small(4)); }
  {
    store->failing_completes = 1;
    auto w = writer(small(4));
    auto r = write_and_close(*w, "aaaabb");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Generic FaultStore error: completion refused");
    EXPECT_EQ(store->completes.load(), 2);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store->aborts.load(), 1);
}

// A part that has ended is looked at by the next write, before it takes
// any byte: a failure fails that write (through either road a write
// takes), a reset sends the part again and the write goes on; a part task
// that ended abnormally fails it with the task's own failure.
TEST_F(WriterTest, APartThatEndedIsLookedAtByTheNextWrite) {
  struct Case {
    const char* name;
    std::optional<os::Error> fault;
    const char* crash;
    std::optional<IoErrorKind> kind;  // none: the write succeeds
    std::string text;
  };
  const Case cases[] = {
      {"refused", os::Error::generic("memory", pv::BoxError::msg("refused")), nullptr, IoErrorKind::Other,
       "Generic memory error: refused"},
      {"not found", os::Error::not_found("out/obj", pv::BoxError::msg("gone")), nullptr, IoErrorKind::NotFound, ""},
      {"reset", testing::connection_reset(), nullptr, std::nullopt, ""},
      {"task crashed", std::nullopt, "part task crashed", IoErrorKind::Other, "part task crashed"},
  };
  for (const auto& c : cases) {
    for (bool owned : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (owned ? ", owned bytes" : ", spans"));
      store = std::make_shared<FaultStore>();
      if (c.fault) store->part_faults[0].push_back(*c.fault);
      if (c.crash) store->part_crashes[0] = c.crash;
      auto w = writer(small(4));
      ASSERT_TRUE(block_on(w->write_all(span_of("aaaa"))).has_value());
      // Part 0 is on its way; once it has ended, bytes are no longer
      // buffered past the writer.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (w->buffered_room() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(w->buffered_room(), 0u);
      EXPECT_FALSE(w->write_buffered(span_of(std::string(4, 'b')))) << "more than a part's room";
      auto r = owned ? block_on(w->write_all_bytes(pv::Bytes::copy_from(std::string_view("bbbbcc"))))
                     : block_on(w->write_all(span_of("bbbbcc")));
      if (!c.kind) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        ASSERT_TRUE(block_on(w->shutdown()).has_value());
        EXPECT_EQ(stored(), "aaaabbbbcc");
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.kind);
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().display(), c.text);
      }
      EXPECT_EQ(block_on(w->tell()).value(), 4u) << "the failing write took no byte";
    }
  }
}

TEST_F(WriterTest, ConcurrencyOfOneStillFinishes) {
  auto w = writer(small(2, 1));
  std::string data = "abcdefghijklmnopq";
  ASSERT_TRUE(write_and_close(*w, data).has_value());
  EXPECT_EQ(stored(), data);
}

TEST_F(WriterTest, WholePartsOfOwnedBytesGoOutWithoutACopy) {
  // Part size 8. Each case writes a few spans, then owned bytes, then
  // spans again; the parts must be those write_all cuts, and whole parts
  // taken from the owned bytes must point into them.
  struct Case {
    size_t before, owned, after;
    size_t shared_parts;  // parts that are slices of the owned bytes
  };
  for (Case c : {Case{0, 8, 0, 1}, Case{0, 7, 0, 0}, Case{0, 20, 3, 2}, Case{3, 20, 0, 1}, Case{8, 16, 1, 2},
                 Case{5, 40, 5, 4}}) {
    std::string data;
    for (size_t i = 0; i < c.before + c.owned + c.after; ++i) data += char('a' + i % 26);
    auto run = [&](bool owned) {
      store = std::make_shared<FaultStore>();
      auto w = writer(small(8, 2));
      pv::Bytes middle = pv::Bytes::copy_from(std::string_view(data).substr(c.before, c.owned));
      auto r = block_on(
          [](ObjectWriter& w, std::string d, Case c, pv::Bytes middle, bool owned) -> Task<pv::Result<void, IoError>> {
            std::span<const uint8_t> all = span_of(d);
            auto a = co_await w.write_all(all.subspan(0, c.before));
            if (!a) co_return a;
            auto b = owned ? co_await w.write_all_bytes(middle) : co_await w.write_all(all.subspan(c.before, c.owned));
            if (!b) co_return b;
            auto e = co_await w.write_all(all.subspan(c.before + c.owned));
            if (!e) co_return e;
            co_return co_await w.shutdown();
          }(*w, data, c, middle, owned));
      EXPECT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(block_on(w->tell()).value(), data.size());
      EXPECT_EQ(stored(), data);
      size_t shared = 0;
      for (const uint8_t* p : store->part_data) shared += p >= middle.data() && p < middle.data() + middle.size();
      if (owned) EXPECT_EQ(shared, c.shared_parts) << c.before << "/" << c.owned << "/" << c.after;
      auto calls = store->part_calls;
      std::sort(calls.begin(), calls.end());
      return calls;
    };
    auto copied = run(false);
    auto sliced = run(true);
    EXPECT_EQ(sliced, copied) << c.before << "/" << c.owned << "/" << c.after;
  }
}

TEST_F(WriterTest, PartsCarryTheirPlaceInTheObject) {
  // Part 1 is refused once with a reset and sent again at the same place.
  store->part_faults[1] = {testing::connection_reset()};
  auto w = writer(small(4, 3));
  std::string data = "0000111122223333xx";
  auto r = write_and_close(*w, data);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto offsets = store->part_offsets;
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 0}, {1, 4}, {1, 4}, {2, 8}, {3, 12}, {4, 16}}));
  EXPECT_EQ(stored(), data);
}

// A store whose uploads count their put-part calls as the calls are made,
// before the operations they return are awaited.
class CallCountingStore final : public FaultStore {
 public:
  std::atomic<int> part_calls_made{0};
  Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& l) override {
    auto r = co_await FaultStore::put_multipart(l);
    if (!r) co_return r;
    std::unique_ptr<os::MultipartUpload> up = std::make_unique<Counting>(std::move(r).value(), part_calls_made);
    co_return up;
  }

 private:
  class Counting final : public os::MultipartUpload {
   public:
    Counting(std::unique_ptr<os::MultipartUpload> inner, std::atomic<int>& calls)
        : inner_(std::move(inner)), calls_(calls) {}
    Task<os::Result<void>> put_part(uint32_t n, pv::Bytes data) override {
      ++calls_;
      return inner_->put_part(n, std::move(data));
    }
    Task<os::Result<void>> put_part_at(uint32_t n, uint64_t offset, pv::Bytes data) override {
      ++calls_;
      return inner_->put_part_at(n, offset, std::move(data));
    }
    Task<os::Result<void>> complete() override { return inner_->complete(); }
    Task<os::Result<void>> abort() override { return inner_->abort(); }

   private:
    std::unique_ptr<os::MultipartUpload> inner_;
    std::atomic<int>& calls_;
  };
};

// The put-part call of a part is made when the part is submitted, in the
// write that fills its buffer and in the shutdown that sends the last one,
// not later when the part's task runs: a store whose call starts the write
// has it under way at once.
TEST(WriterPartCalls, AreMadeWhenThePartIsSubmitted) {
  auto store = std::make_shared<CallCountingStore>();
  auto path = os::Path::parse("out/obj").value();
  ObjectWriter w(store, std::make_shared<const os::Path>(path), true, small(4, 3));
  auto counts = block_on([](ObjectWriter& w, CallCountingStore& s) -> Task<std::vector<int>> {
    std::vector<int> seen;
    for (std::string_view piece : {"00", "00", "1111", "22"}) {
      auto r = co_await w.write_all(span_of(std::string(piece)));
      EXPECT_TRUE(r.has_value());
      seen.push_back(s.part_calls_made.load());
    }
    auto r = co_await w.shutdown();
    EXPECT_TRUE(r.has_value());
    seen.push_back(s.part_calls_made.load());
    co_return seen;
  }(w, *store));
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 2, 3}));
  EXPECT_EQ(S(block_on(store->mem->get(path)).value()), "0000111122");
}

TEST(LocalWriterTest, ManyPartsInFlightMakeTheObject) {
  auto dir = std::filesystem::temp_directory_path() / ("vexil-io-writer-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto store = os::LocalFileSystem::make(dir);
  auto path = os::Path::parse("out/obj.bin").value();
  std::string data;
  for (int i = 0; i < 1000; ++i) data += char('A' + (i * 7) % 26);
  auto w = std::make_unique<ObjectWriter>(store, std::make_shared<const os::Path>(path), true, small(16, 4));
  auto r = block_on([](ObjectWriter& w, std::string d) -> Task<pv::Result<void, IoError>> {
    auto b = pv::Bytes::copy_from(std::string_view(d).substr(0, 500));
    auto a = co_await w.write_all_bytes(b);
    if (!a) co_return a;
    auto c = co_await w.write_all(span_of(d).subspan(500));
    if (!c) co_return c;
    co_return co_await w.shutdown();
  }(*w, data));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(S(block_on(store->get(path)).value()), data);
  // Only the object is left in its directory.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "out")) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"obj.bin"}));
  std::filesystem::remove_all(dir);
}

TEST(LocalWriterTest, LargeWritesKeepEveryByteInPlace) {
  // Writes of a megabyte or more are copied into the part buffer in pieces
  // on several threads: whatever the lengths, and whether a write ends
  // inside a part or fills it, the object holds the bytes in their order.
  auto dir = std::filesystem::temp_directory_path() / ("vexil-io-writer-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto store = os::LocalFileSystem::make(dir);
  const size_t part = kMinUploadSize;
  std::string data;
  std::mt19937 rng(7);
  data.resize(3 * part + 12345);
  for (auto& c : data) c = char(rng());
  const std::vector<std::vector<size_t>> cases = {
      {(1 << 20) + 3, part - (1 << 20) - 3 + 1, 2 * part},  // the last write spans two parts
      {100, (3 << 20) + 77, part, (1 << 20) - 1},
      {(256 << 10) * 5 + 1, part * 2},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    auto path = os::Path::parse("out/large" + std::to_string(ci) + ".bin").value();
    auto w = std::make_unique<ObjectWriter>(store, std::make_shared<const os::Path>(path), true, small(part, 2));
    auto r = block_on([](ObjectWriter& w, std::span<const uint8_t> d,
                         std::vector<size_t> lengths) -> Task<pv::Result<void, IoError>> {
      for (size_t n : lengths) {
        n = std::min(n, d.size());
        auto a = co_await w.write_all(d.first(n));
        if (!a) co_return a;
        d = d.subspan(n);
      }
      auto rest = co_await w.write_all(d);
      if (!rest) co_return rest;
      co_return co_await w.shutdown();
    }(*w, span_of(data), cases[ci]));
    ASSERT_TRUE(r.has_value()) << ci << ": " << r.error().display();
    EXPECT_TRUE(S(block_on(store->get(path)).value()) == data) << ci;
  }
  std::filesystem::remove_all(dir);
}

TEST(LocalWriterTest, UploadsOneAfterAnotherReuseTheirPartBuffers) {
  // Parts of a pooled size, one in flight at a time: the second upload's
  // buffers are those the first one's parts gave back, and both objects keep
  // their own bytes.
  auto dir = std::filesystem::temp_directory_path() / ("vexil-io-writer-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto store = os::LocalFileSystem::make(dir);
  const size_t part = ReadBufferPool::kMinPooled * 2;
  auto upload = [&](const std::string& name, char first) {
    std::string data;
    for (size_t i = 0; i < 3 * part + 100; ++i) data += char(first + i % 23);
    auto path = os::Path::parse(name).value();
    auto w = std::make_unique<ObjectWriter>(store, std::make_shared<const os::Path>(path), true, small(part, 1));
    auto r = block_on([](ObjectWriter& w, std::string d) -> Task<pv::Result<void, IoError>> {
      auto a = co_await w.write_all(span_of(d));
      if (!a) co_return a;
      co_return co_await w.shutdown();
    }(*w, data));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    w.reset();
    EXPECT_EQ(S(block_on(store->get(path)).value()), data);
  };
  upload("a.bin", 'A');
  const auto before = ReadBufferPool::global()->stats();
  upload("b.bin", 'a');
  const auto after = ReadBufferPool::global()->stats();
  // Four buffers: the three full parts and the last one's.
  EXPECT_GE(after.reused - before.reused, 4u);
  EXPECT_EQ(after.allocated, before.allocated);
  std::filesystem::remove_all(dir);
}

// A directory of its own under the system's temporary one, removed at the end.
struct TempDir {
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
  // The names in `sub`, sorted; none when it does not exist.
  std::vector<std::string> names(const std::string& sub) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path / sub, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vexil-io-writer-" + std::to_string(std::random_device{}()));
};

bool any_staging(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find('#') != n.npos; });
}

ObjectStore local_store(const std::filesystem::path& dir) {
  ObjectStore s;
  s.inner = os::LocalFileSystem::make(dir);
  s.scheme = "file";
  return s;
}

// A writer made from the store record writes through its inner store, with
// a first part of the initial upload size: offers are answered with the
// bytes taken, a flush waits for the parts sent and stores nothing of the
// buffer, and the shutdown stores the object; after it, shutdown and
// flush answer at once and releasing the writer leaves the object alone.
TEST(LocalWriterTest, OperationsAnswerThroughTheWholeLifeOfAWriter) {
  const size_t part = initial_upload_size().value();
  struct Case {
    const char* name;
    size_t len;
  };
  const Case cases[] = {{"nothing written", 0},
                        {"one byte", 1},
                        {"one byte short of a part", part - 1},
                        {"exactly one part", part},
                        {"one byte past a part", part + 1},
                        {"two parts and more", 2 * part + 3}};
  TempDir dir;
  const ObjectStore store = local_store(dir.path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.len, '\0');
    std::mt19937 rng(static_cast<unsigned>(c.len));
    for (auto& ch : data) ch = char(rng());
    const std::string sub = "case" + std::to_string(c.len);
    std::unique_ptr<ObjectWriter> w;
    {
      // The writer keeps its own copy of the path.
      auto path = os::Path::parse(sub + "/obj.bin").value();
      w = block_on(object_writer_new(store, path));
    }
    EXPECT_EQ(w->path().as_str(), sub + "/obj.bin");
    EXPECT_EQ(block_on(object_writer_tell(*w)).value(), 0u);
    std::vector<size_t> answers;
    for (auto rest = span_of(data); !rest.empty();) {
      auto n = block_on(object_writer_poll_write(*w, rest));
      ASSERT_TRUE(n.has_value()) << n.error().display();
      ASSERT_GE(n.value(), 1u);
      answers.push_back(n.value());
      rest = rest.subspan(n.value());
    }
    // Each offer is taken up to the free room of a part of the initial size.
    if (c.len > 0) {
      EXPECT_EQ(answers.front(), std::min(c.len, part));
    }
    EXPECT_EQ(block_on(object_writer_tell(*w)).value(), c.len);

    auto flushed = block_on(object_writer_poll_flush(*w));
    ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
    EXPECT_EQ(block_on(object_writer_tell(*w)).value(), c.len);
    // Nothing is at the object's path yet; a full first part has opened an
    // upload, whose staging file is all there is.
    auto before = dir.names(sub);
    EXPECT_EQ(std::count(before.begin(), before.end(), "obj.bin"), 0);
    EXPECT_EQ(any_staging(before), c.len >= part);

    auto shut = block_on(object_writer_poll_shutdown(*w));
    ASSERT_TRUE(shut.has_value()) << shut.error().display();
    EXPECT_EQ(dir.names(sub), std::vector<std::string>{"obj.bin"});
    auto got = block_on(store.inner->get(os::Path::parse(sub + "/obj.bin").value()));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(S(got.value()) == data) << "the stored bytes differ";
    EXPECT_EQ(block_on(object_writer_tell(*w)).value(), c.len);

    EXPECT_TRUE(block_on(object_writer_poll_shutdown(*w)).has_value());
    EXPECT_TRUE(block_on(object_writer_poll_flush(*w)).has_value());
    auto late = block_on(object_writer_poll_write(*w, span_of("x")));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().display(), "write to finished object writer for " + sub + "/obj.bin");
    drop_object_writer(std::move(w));
    EXPECT_EQ(dir.names(sub), std::vector<std::string>{"obj.bin"});
  }
}

// Through the writer interface: a vectored write takes bytes of its first
// non-empty slice only, an all-empty one takes none, and the object holds
// what the writes took, in order.
TEST(LocalWriterTest, TheSinkWritesTheFirstNonEmptySliceOfAVectoredWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> slices;
    size_t taken;
  };
  const Case cases[] = {{"no slice", {}, 0},
                        {"empty slices", {"", ""}, 0},
                        {"empty then two", {"", "abc", "de"}, 3},
                        {"one slice", {"xyz"}, 3}};
  TempDir dir;
  const ObjectStore store = local_store(dir.path);
  std::unique_ptr<ObjectWriter> owned = block_on(object_writer_new(store, os::Path::parse("sink/obj.bin").value()));
  ObjectSink& sink = *owned;
  EXPECT_FALSE(sink.is_write_vectored());
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const uint8_t>> slices;
    for (const auto& t : c.slices) slices.push_back(span_of(t));
    auto taken = block_on(sink.write_vectored(slices));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    EXPECT_EQ(taken.value(), c.taken);
    for (const auto& t : c.slices) {
      if (t.empty()) continue;
      expected += t.substr(0, taken.value());
      break;
    }
    EXPECT_EQ(block_on(sink.tell()).value(), expected.size());
  }
  ASSERT_TRUE(block_on(sink.flush()).has_value());
  ASSERT_TRUE(block_on(sink.shutdown()).has_value());
  std::ifstream in(dir.path / "sink" / "obj.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
  EXPECT_EQ(expected, "abcxyz");
}

// Released before its shutdown, a writer whose upload is open aborts it:
// its staging file goes and nothing is stored. One that never filled its
// first part has written nothing to abort.
TEST(LocalWriterTest, ReleasingAWriterLeavesNoObjectBehind) {
  const size_t part = initial_upload_size().value();
  TempDir dir;
  const ObjectStore store = local_store(dir.path);
  for (size_t len : {size_t(0), part - 1, part, 2 * part + 1}) {
    SCOPED_TRACE(len);
    const std::string sub = "case" + std::to_string(len);
    auto w = block_on(object_writer_new(store, os::Path::parse(sub + "/obj.bin").value()));
    const std::string data(len, 'v');
    ASSERT_TRUE(block_on(w->write_all(span_of(data))).has_value());
    // The parts sent are written: an open upload has its staging file.
    ASSERT_TRUE(block_on(object_writer_poll_flush(*w)).has_value());
    EXPECT_EQ(any_staging(dir.names(sub)), len >= part);
    drop_object_writer(std::move(w));
    // The abort runs in the background after the release.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!dir.names(sub).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dir.names(sub), std::vector<std::string>{});
  }
}

// A store that refuses the object: the flush answers with a sent part's
// failure and the shutdown with the whole put's, each an I/O error of kind
// Other carrying the store's error, and nothing is stored.
TEST(LocalWriterTest, RefusedObjectsAnswerWithTheStoreError) {
  const size_t part = initial_upload_size().value();
  TempDir dir;
  const ObjectStore store = local_store(dir.path);
  // The object's directory is a file.
  std::ofstream(dir.path / "blocked") << "x";
  auto text = [](const pv::Result<void, IoError>& r) { return r ? std::string("ready") : r.error().display(); };
  for (size_t len : {size_t(0), size_t(3), part}) {
    SCOPED_TRACE(len);
    auto w = block_on(object_writer_new(store, os::Path::parse("blocked/obj").value()));
    const std::string data(len, 'v');
    ASSERT_TRUE(block_on(w->write_all(span_of(data))).has_value());
    auto flushed = block_on(object_writer_poll_flush(*w));
    auto shut = flushed ? block_on(object_writer_poll_shutdown(*w)) : flushed;
    const std::string refused =
        "Generic LocalFileSystem error: " + (dir.path / "blocked").string() + ": Not a directory (os error 20)";
    // Only a part sent can fail the flush.
    EXPECT_EQ(text(flushed), len < part ? "ready" : refused);
    ASSERT_FALSE(shut.has_value());
    EXPECT_EQ(shut.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(shut.error().display(), refused);
    drop_object_writer(std::move(w));
  }
  std::ifstream in(dir.path / "blocked");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
  EXPECT_EQ(dir.names(""), std::vector<std::string>{"blocked"});
}

TEST(UploadSettingsTest, FromEnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> error;
    size_t initial = kMinUploadSize;
    size_t concurrency = 10;
    uint16_t resets = 20;
  };
  std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"VEXIL_INITIAL_UPLOAD_SIZE", ""}}, std::nullopt},
      {{{"VEXIL_INITIAL_UPLOAD_SIZE", "abc"}}, std::nullopt},
      {{{"VEXIL_INITIAL_UPLOAD_SIZE", "5242880"}}, std::nullopt, 5242880},
      {{{"VEXIL_INITIAL_UPLOAD_SIZE", "+5368709120"}}, std::nullopt, 5368709120},
      {{{"VEXIL_INITIAL_UPLOAD_SIZE", "5242879"}}, "VEXIL_INITIAL_UPLOAD_SIZE must be at least 5MB"},
      {{{"VEXIL_INITIAL_UPLOAD_SIZE", "5368709121"}}, "VEXIL_INITIAL_UPLOAD_SIZE must be at most 5GB"},
      {{{"VEXIL_CONN_RESET_RETRIES", "65536"}}, std::nullopt},
      {{{"VEXIL_CONN_RESET_RETRIES", "-1"}}, std::nullopt},
      {{{"VEXIL_CONN_RESET_RETRIES", "0"}}, std::nullopt, kMinUploadSize, 10, 0},
      {{{"VEXIL_UPLOAD_CONCURRENCY", "3"}}, std::nullopt, kMinUploadSize, 3},
      {{{"VEXIL_UPLOAD_CONCURRENCY", "x"}}, std::nullopt},
      {{{"VEXIL_UPLOAD_CONCURRENCY", "0"}}, std::nullopt, kMinUploadSize, 1},
      {{{"VEXIL_UPLOAD_CONCURRENCY", "4294967296"}}, std::nullopt, kMinUploadSize, 4294967296},
      {{{"VEXIL_UPLOAD_CONCURRENCY", "18446744073709551615"}}, std::nullopt, kMinUploadSize, SIZE_MAX},
  };
  for (const auto& c : cases) {
    auto r = upload_settings_from([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string label = c.env.empty() ? "unset" : c.env.begin()->first + "=" + c.env.begin()->second;
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      EXPECT_EQ(r.value().initial_upload_size, c.initial) << label;
      EXPECT_EQ(r.value().upload_concurrency, c.concurrency) << label;
      EXPECT_EQ(r.value().conn_reset_retries, c.resets) << label;
    }
  }
}

TEST(UploadSettingsTest, PartCapacityGrowsEveryHundredParts) {
  const size_t M5 = kMinUploadSize;
  EXPECT_EQ(next_part_capacity(M5, 0, false), M5);
  EXPECT_EQ(next_part_capacity(M5, 99, false), M5);
  EXPECT_EQ(next_part_capacity(M5, 100, false), 2 * M5);  // the buffer of part 101
  EXPECT_EQ(next_part_capacity(M5, 200, false), 3 * M5);
  EXPECT_EQ(next_part_capacity(4 * M5, 150, false), 4 * M5);
  EXPECT_EQ(next_part_capacity(M5, 500, true), M5);
}

// The upload settings are read once per process, so a refused initial size
// is tried in a child process of this test program, started with the size in
// its environment and run on the tests below.
constexpr const char* kChildDirVar = "VEXIL_IO_WRITER_CHILD_DIR";
constexpr const char* kChildS3Var = "VEXIL_IO_WRITER_CHILD_S3";

// In the child: a local directory store and an S3 store on the emulator both
// hand out writers, whose writes and shutdown fail with the configuration
// error; nothing reaches either store.
TEST(RefusedUploadSizeChild, WritersFailWithTheConfigurationError) {
  const char* dir = std::getenv(kChildDirVar);
  const char* s3 = std::getenv(kChildS3Var);
  const char* size = std::getenv("VEXIL_INITIAL_UPLOAD_SIZE");
  if (!dir || !s3 || !size) GTEST_SKIP() << "run by RefusedUploadSize";
  const std::string text = std::string(size) == "5242879" ? "VEXIL_INITIAL_UPLOAD_SIZE must be at least 5MB"
                                                          : "VEXIL_INITIAL_UPLOAD_SIZE must be at most 5GB";
  vexil_io::StoreParams s3_params;
  s3_params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", s3},
                                                                           {"allow_http", "true"},
                                                                           {"aws_access_key_id", "S3RVER"},
                                                                           {"aws_secret_access_key", "S3RVER"},
                                                                           {"aws_region", "us-east-1"}};
  struct Location {
    std::string uri;
    vexil_io::StoreParams params;
  };
  for (const Location& at : {Location{dir, {}}, Location{"s3://refused/db", s3_params}}) {
    SCOPED_TRACE(at.uri);
    auto resolved = block_on(object_store::object_store_from_uri_and_params(nullptr, at.uri, at.params));
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    const auto& [store, root] = resolved.value();
    for (const std::string& data : {std::string(), std::string("some bytes")}) {
      const os::Path path = root.child(data.empty() ? "empty" : "bytes");
      auto created = block_on(object_store::object_store_create(store, path));
      ASSERT_TRUE(created.has_value()) << created.error().display();
      ObjectWriter& w = *created.value();
      auto written = block_on(w.write_all(span_of(data)));
      if (data.empty()) {
        EXPECT_TRUE(written.has_value());
      } else {
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), IoErrorKind::InvalidInput);
        EXPECT_EQ(written.error().display(), text);
      }
      EXPECT_EQ(block_on(w.tell()).value(), 0u);
      auto closed = block_on(object_writer_shutdown(w));
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().kind(), vexil_core::ErrorKind::IO);
      EXPECT_EQ(closed.error().boxed()->display(),
                "failed to shutdown object writer for " + path.as_str() + ": " + text);
      EXPECT_FALSE(w.upload_started());
      // A put goes through such a writer too.
      auto put = block_on(object_store::object_store_put(store, path, pv::Bytes::copy_from(std::string_view(data))));
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error().kind(), vexil_core::ErrorKind::IO);
      EXPECT_NE(put.error().boxed()->display().find(text), std::string::npos) << put.error().boxed()->display();
      EXPECT_FALSE(block_on(object_store::object_store_exists(store, path)).value());
    }
  }
  // Tells the parent that the checks ran here.
  std::ofstream(std::filesystem::path(dir) / std::string(size));
}

// In a child started with a refused initial size: the other two settings
// keep their values, and each is read on its own first use, not before.
constexpr const char* kSettingsChildVar = "VEXIL_IO_SETTINGS_CHILD";
TEST(UploadSettingsChild, EachIsReadOnItsOwnFirstUse) {
  if (!std::getenv(kSettingsChildVar)) GTEST_SKIP() << "run by UploadSettingsTest";
  auto initial = initial_upload_size();
  ASSERT_FALSE(initial.has_value());
  EXPECT_EQ(initial.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(initial.error().display().find("VEXIL_INITIAL_UPLOAD_SIZE must be at least 5MB"), std::string::npos)
      << initial.error().display();
  EXPECT_FALSE(upload_settings().has_value());
  EXPECT_EQ(upload_concurrency(), 3u);
  ::setenv("VEXIL_UPLOAD_CONCURRENCY", "5", 1);
  EXPECT_EQ(upload_concurrency(), 3u) << "kept from its first use";
  ::setenv("VEXIL_CONN_RESET_RETRIES", "7", 1);
  EXPECT_EQ(conn_reset_retries(), 7u) << "read on its own first use";
  ::setenv("VEXIL_CONN_RESET_RETRIES", "9", 1);
  EXPECT_EQ(conn_reset_retries(), 7u);
}

TEST(UploadSettingsTest, EachIsReadOnItsOwnFirstUse) {
  int status = store_fakes::run_tests_in_child(
      "UploadSettingsChild.*",
      {std::string(kSettingsChildVar) + "=1", "VEXIL_INITIAL_UPLOAD_SIZE=5242879", "VEXIL_UPLOAD_CONCURRENCY=3"},
      {"VEXIL_CONN_RESET_RETRIES"});
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

TEST(RefusedUploadSize, CreatingSucceedsAndTheWritesFail) {
  store_fakes::S3rver server("refused");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  auto dir = std::filesystem::temp_directory_path() / ("vexil-io-refused-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  for (const char* size : {"5242879", "5368709121"}) {
    SCOPED_TRACE(size);
    int status = store_fakes::run_tests_in_child(
        "RefusedUploadSizeChild.*", {std::string(kChildDirVar) + "=" + dir.string(),
                                     std::string(kChildS3Var) + "=" + server.proc->endpoint(),
                                     std::string("VEXIL_INITIAL_UPLOAD_SIZE=") + size});
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
  }
  // Nothing was written under the local directory but the children's marks.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"5242879", "5368709121"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil_io::object_writer
