// Reads of the I/O queue start from the push, the finished read or the
// released bytes that makes room for them, and still within the queue's
// bounds: reads in flight, bytes ahead of their consumers, and the
// process-wide read limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "vexil_io/scheduler.h"

namespace vexil_io::scheduler {
namespace {

namespace rt = pv::runtime;
using namespace std::chrono_literals;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A reader whose reads wait for a permit of `gate` each, recording how
// many run at once; in place (on the blocking pool) or as tasks. With
// `at_once` its reads are made at once instead, without the gate, and are
// not counted.
class GatedReader : public ObjectReader {
 public:
  GatedReader(bool in_place, std::shared_ptr<rt::Semaphore> gate, bool at_once = false)
      : in_place_(in_place), at_once_(at_once), gate_(std::move(gate)), path_(os::Path::parse("gated").value()) {}
  std::string debug() const override { return "GatedReader"; }
  size_t total_size() const override { return sizeof(*this); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return 4096; }
  size_t io_parallelism() const override { return 8; }
  Task<os::Result<size_t>> size() const override { co_return size_t(1) << 20; }
  bool reads_in_place() const override { return in_place_; }
  std::optional<os::Result<pv::Bytes>> read_at_once(
      const std::vector<std::pair<size_t, size_t>>& ranges) const override {
    if (!at_once_) return std::nullopt;
    size_t n = 0;
    for (auto [a, b] : ranges) n += b - a;
    return os::Result<pv::Bytes>(pv::Bytes::from_string(std::string(n, 'x')));
  }
  os::Result<pv::Bytes> read_now(const std::vector<std::pair<size_t, size_t>>& ranges) const override {
    enter();
    for (;;) {
      if (auto p = gate_->try_acquire()) {
        p->forget();
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    leave();
    size_t n = 0;
    for (auto [a, b] : ranges) n += b - a;
    return pv::Bytes::from_string(std::string(n, 'x'));
  }
  Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    enter();
    auto permit = co_await gate_->acquire();
    permit.value().forget();
    leave();
    co_return pv::Bytes::from_string(std::string(end - start, 'x'));
  }
  Task<os::Result<pv::Bytes>> read_all() const override { co_return pv::Bytes(); }

  int started() const { return started_.load(); }
  int max_active() const { return max_active_.load(); }

 private:
  void enter() const {
    ++started_;
    int now = ++active_;
    int seen = max_active_.load();
    while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() const { --active_; }

  bool in_place_;
  bool at_once_;
  std::shared_ptr<rt::Semaphore> gate_;
  os::Path path_;
  mutable std::atomic<int> started_{0};
  mutable std::atomic<int> active_{0};
  mutable std::atomic<int> max_active_{0};
};

// The reads that completed, in completion order: their priority and the
// thread they completed on.
struct Done {
  std::mutex mu;
  std::vector<std::pair<u128, std::thread::id>> reads;
  size_t count() {
    std::lock_guard l(mu);
    return reads.size();
  }
};

IoTask read_of(const std::shared_ptr<const ObjectReader>& reader, const std::shared_ptr<IoQueue>& queue,
               const std::shared_ptr<Done>& done, uint64_t size, u128 priority) {
  IoTask t{reader, nullptr, 0, size, priority};
  t.when_done = [queue, done, priority](ReadResult) {
    queue->read_done();
    std::lock_guard l(done->mu);
    done->reads.emplace_back(priority, std::this_thread::get_id());
  };
  return t;
}

// The reads start at once, within their bounds; a read that finds no permit
// of a process limit waits for one the reads before it give back. The queue
// is closed at the end, as its scheduler closes it.
TEST(IoQueueStartTest, ReadsStartWithoutTheLoopAndKeepTheirBounds) {
  struct Case {
    const char* name;
    bool in_place;
    uint32_t iops;
    int64_t buffer;
    uint32_t process_limit;  // 0: none
    int reads;
    int expect_at_once;
  };
  const Case cases[] = {
      {"in place, two reads at once", true, 2, 1 << 20, 0, 6, 2},
      {"as tasks, three reads at once", false, 3, 1 << 20, 0, 7, 3},
      {"a process limit below the queue's", true, 4, 1 << 20, 1, 5, 1},
      {"one read at once", false, 1, 1 << 20, 0, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto reader = std::make_shared<GatedReader>(c.in_place, gate);
    std::shared_ptr<rt::Semaphore> limit;
    if (c.process_limit > 0) limit = std::make_shared<rt::Semaphore>(c.process_limit);
    auto queue = std::make_shared<IoQueue>(uint64_t(c.buffer), c.iops, std::nullopt, limit);
    auto done = std::make_shared<Done>();
    for (int i = 0; i < c.reads; ++i) queue->push(read_of(reader, queue, done, 1000, u128(i)));
    ASSERT_TRUE(eventually([&] { return reader->started() == c.expect_at_once; }));
    // The next read waits for room, not for a loop.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reader->started(), c.expect_at_once);
    EXPECT_EQ(queue->snapshot().pending, size_t(c.reads - c.expect_at_once));
    gate->add_permits(size_t(c.reads));
    ASSERT_TRUE(eventually([&] { return done->count() == size_t(c.reads); }));
    EXPECT_EQ(reader->max_active(), c.expect_at_once);
    EXPECT_EQ(queue->snapshot().pending, 0u);
    EXPECT_EQ(queue->snapshot().iops_avail, c.iops);
    if (limit) EXPECT_TRUE(eventually([&] { return limit->try_acquire(c.process_limit).has_value(); }));
    std::weak_ptr<IoQueue> gone = queue;
    queue->close();
    queue.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); })) << "a loop spawned for a permit ends once closed";
  }
}

// Bytes held by consumers keep a less urgent read back until they are
// released; releasing them starts it.
TEST(IoQueueStartTest, ReleasedBytesStartTheReadThatWaitedForThem) {
  auto gate = std::make_shared<rt::Semaphore>(100);
  auto reader = std::make_shared<GatedReader>(true, gate);
  auto queue = std::make_shared<IoQueue>(1500, 8, std::nullopt);
  auto done = std::make_shared<Done>();
  queue->push(read_of(reader, queue, done, 1000, 1));
  ASSERT_TRUE(eventually([&] { return done->count() == 1; }));
  // The first read's bytes are still held: a later read of 1000 bytes
  // behind it does not fit in the 500 left.
  queue->push(read_of(reader, queue, done, 1000, 2));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reader->started(), 1);
  EXPECT_EQ(queue->snapshot().pending, 1u);
  queue->release(1000, 1, 1);
  ASSERT_TRUE(eventually([&] { return done->count() == 2; }));
  queue->release(1000, 2, 1);
  auto s = queue->snapshot();
  EXPECT_EQ(s.bytes_avail, 1500);
  EXPECT_EQ(s.in_flight, 0u);
}

// Reads a reader makes at once complete before the push that starts them
// returns, on the pushing thread; held back by the byte budget, they start
// on the thread whose release makes room, in priority order.
TEST(IoQueueStartTest, ReadsMadeAtOnceCompleteOnTheThreadThatStartsThem) {
  auto reader = std::make_shared<GatedReader>(true, std::make_shared<rt::Semaphore>(size_t(1) << 20), true);
  auto queue = std::make_shared<IoQueue>(1500, 8, std::nullopt);
  auto done = std::make_shared<Done>();
  const auto here = std::this_thread::get_id();
  queue->push(read_of(reader, queue, done, 1000, 1));
  ASSERT_EQ(done->count(), 1u) << "the read was made before push returned";
  queue->push(read_of(reader, queue, done, 1000, 3));
  queue->push(read_of(reader, queue, done, 1000, 2));
  EXPECT_EQ(done->count(), 1u);
  EXPECT_EQ(queue->snapshot().pending, 2u);
  std::thread::id releaser;
  std::thread([&] {
    releaser = std::this_thread::get_id();
    queue->release(1000, 1, 1);
  }).join();
  ASSERT_EQ(done->count(), 2u);
  queue->release(1000, 2, 1);
  ASSERT_EQ(done->count(), 3u);
  queue->release(1000, 3, 1);
  const std::vector<std::pair<u128, std::thread::id>> want = {{1, here}, {2, releaser}, {3, here}};
  EXPECT_EQ(done->reads, want);
  EXPECT_EQ(reader->started(), 0) << "no read reached the blocking pool";
  auto s = queue->snapshot();
  EXPECT_EQ(s.bytes_avail, 1500);
  EXPECT_EQ(s.iops_avail, 8u);
  EXPECT_EQ(s.in_flight, 0u);
}

// A release that frees room for a great many waiting reads made at once
// starts them all from one loop, in priority order: each completion frees
// an in-flight place, and starting the next read from inside it would go
// one call deeper per read.
TEST(IoQueueStartTest, ManyReadsFreedAtOnceStartInOrderWithoutNesting) {
  constexpr uint64_t kReads = 200000;
  auto reader = std::make_shared<GatedReader>(true, std::make_shared<rt::Semaphore>(size_t(1) << 20), true);
  auto queue = std::make_shared<IoQueue>(2 * kReads, 4, std::nullopt);
  auto done = std::make_shared<Done>();
  queue->push(read_of(reader, queue, done, 2 * kReads, 0));
  for (uint64_t i = kReads; i >= 1; --i) queue->push(read_of(reader, queue, done, 1, i));
  ASSERT_EQ(done->count(), 1u);
  queue->release(2 * kReads, 0, 1);
  ASSERT_EQ(done->count(), kReads + 1);
  for (uint64_t i = 0; i <= kReads; ++i) ASSERT_EQ(done->reads[i].first, u128(i)) << i;
  EXPECT_EQ(queue->snapshot().pending, 0u);
  EXPECT_EQ(queue->snapshot().iops_avail, 4u);
}

}  // namespace
}  // namespace vexil_io::scheduler
