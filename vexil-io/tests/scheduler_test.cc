/*
 * Checks the read scheduler from its pure parts (range merging, priority heap, budget rules,
 * settings) up to whole requests against an in-memory store and real temporary files. A test
 * builds a scheduler, opens a file on it, submits ranges and waits for the returned PendingRequest
 * through owned_wait and await_within, so a read that never starts fails the test instead of
 * hanging it. MemStore gives its readers one shared ReadLog, and the tests judge order, merging
 * and concurrency from that log and from snapshots of the queue. Reader options are copied when a
 * file is opened, so a test sets them first. A gate semaphore with no permits holds reads in
 * flight while the test arranges what comes next.
 */
#include "vexil_io/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>

#include <boost/asio/detached.hpp>

#include "../../testing/span_recorder/span_recorder.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/local.h"
#include "vexil_io/range_order.h"
#include "vexil_io/scheduler_store.h"

namespace vexil_io::scheduler {
namespace {

namespace rt = pv::runtime;
using namespace std::chrono_literals;
using vexil_core::ErrorKind;

// Runs `t` on the I/O pool and waits at most `limit` for it; nullopt when it
// did not finish (a hang shows as a failure instead of a stuck suite).
template <class T>
std::optional<T> await_within(Task<T> t, std::chrono::milliseconds limit = 5000ms) {
  // The coroutine and this function share the promise: after a timeout this function returns while
  // the coroutine may still run and set the value later.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // The task and the promise are passed as parameters, not captured, because the coroutine frame
  // keeps its parameters while the lambda object itself is gone at the end of this statement.
  boost::asio::co_spawn(
      rt::io_executor(),
      [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> { p->set_value(co_await std::move(t)); }(
                                                            std::move(t), p),
      boost::asio::detached);
  // A timeout does not cancel the task. It goes on running detached, so it must own whatever it
  // uses, as owned_wait does with its request.
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Taking the request by value puts it in the coroutine frame, so it lives as long as the wait even
// if the caller passed a temporary or gave up on the wait. It is destroyed with the frame.
Task<vexil_core::Result<std::vector<pv::Bytes>>> owned_wait(PendingRequest p) { co_return co_await p.wait(); }

// Polls about once a millisecond and checks one last time after the deadline, so a condition that
// turns true during the last sleep still counts. The condition may be called many times and must
// bear that.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

std::string text(const pv::Bytes& b) { return b.to_string(); }

// Letters that depend on the offset, so a slice taken from the wrong place shows: byte 0 is 'a',
// byte 1 is 'h', and byte 26 is 'b' because (182 + 1) % 26 is 1. The text repeats after 676 bytes,
// which does not divide 4096, so a slip of one block still changes it.
pv::Bytes pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return pv::Bytes::from_string(std::move(s));
}

// What the readers of one test saw.
struct ReadLog {
  // Guards calls only; the two counters are atomics and are updated outside the lock.
  std::mutex mu;
  // One entry for each read_range call, added on entry. It therefore counts reads that have
  // started, including those that still wait at the gate or fail later, and its order is the start
  // order.
  std::vector<std::pair<std::string, ByteRange>> calls;
  std::atomic<int> active{0};
  // The highest value active has reached, over the readers of every file and scheduler that share
  // this log.
  std::atomic<int> max_active{0};
  size_t count() {
    std::lock_guard l(mu);
    return calls.size();
  }
  // Returns a copy made under the lock, so a test can compare it while reads still add entries.
  std::vector<std::string> names() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
  std::vector<ByteRange> ranges() {
    std::lock_guard l(mu);
    std::vector<ByteRange> out;
    for (auto& c : calls) out.push_back(c.second);
    return out;
  }
};

// Faults and delays for the readers of a MemStore. A read meets them in a fixed order: gate,
// delay, failure, then the cut to half its length.
struct ReaderOptions {
  std::shared_ptr<rt::Semaphore> gate;  // each read takes one permit before it answers
  // Compared with the start of the read that reaches the store, which after merging may lie before
  // the start of the range the test asked for.
  std::set<uint64_t> fail_at;           // reads starting here fail
  bool short_reads = false;
  std::chrono::milliseconds delay{0};
};

// Serves reads from one buffer and records them in the shared log. Reads are coroutines that may
// suspend at the gate or in the delay, so several can be active at the same time.
class MemReader : public ObjectReader {
 public:
  // Members are initialised in the order they are declared, so path_ can be parsed from name_ only
  // while name_ is declared before it. The parameter name has been moved from by then.
  MemReader(std::string name, pv::Bytes data, std::shared_ptr<ReadLog> log, ReaderOptions opts)
      : name_(std::move(name)),
        path_(os::Path::parse(name_).value()),
        data_(std::move(data)),
        log_(std::move(log)),
        opts_(std::move(opts)) {}
  std::string debug() const override { return "MemReader"; }
  size_t total_size() const override { return sizeof(*this); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return 4096; }
  size_t io_parallelism() const override { return 8; }
  Task<os::Result<size_t>> size() const override { co_return data_.size(); }
  // Logs the call, raises the active count, passes the gate and the delay, lowers the count, and
  // only then fails or answers. A failing read is thus logged and counted like a good one.
  Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    {
      // The lock is confined to this block, because a mutex must not stay held over the co_await
      // below: the coroutine may resume on another thread.
      std::lock_guard l(log_->mu);
      log_->calls.emplace_back(name_, ByteRange{start, end});
    }
    int now = ++log_->active;
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
    // once this thread has stored its count or another has stored one at least as high.
    int seen = log_->max_active.load();
    while (now > seen && !log_->max_active.compare_exchange_weak(seen, now)) {
    }
    if (opts_.gate) {
      auto permit = co_await opts_.gate->acquire();
      // Forgetting the permit uses it up, so each permit added to the gate lets exactly one read
      // through. If it went back on destruction, a single permit would in time let all of them
      // pass.
      permit.value().forget();
    }
    if (opts_.delay.count() > 0) co_await rt::sleep_for(opts_.delay);
    --log_->active;
    if (opts_.fail_at.count(start))
      co_return pv::Err(os::Error::generic("MemStore", pv::BoxError::msg(fmt::format("read at {} refused", start))));
    size_t n = end - start;
    // A range of 10 bytes comes back as 5, still reported as a success, so it is the scheduler
    // that has to notice the missing bytes.
    if (opts_.short_reads) n /= 2;
    co_return data_.slice(start, n);
  }
  // Neither logged nor gated, so a read made this way would not show in the counts the tests
  // check.
  Task<os::Result<pv::Bytes>> read_all() const override { co_return data_; }

 private:
  std::string name_;
  os::Path path_;
  pv::Bytes data_;
  std::shared_ptr<ReadLog> log_;
  ReaderOptions opts_;
};

// A store over a map from path text to contents. Each open makes a new reader that gets the
// current options and the common log.
class MemStore : public SchedulerStore {
 public:
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
  std::map<std::string, pv::Bytes> files;
  ReaderOptions opts;
  uint64_t block = 4096;
  std::string debug() const override { return "MemStore"; }
  uint64_t block_size() const override { return block; }
  uint64_t io_parallelism() const override { return 8; }
  // Files and options are looked up when the open runs. A later change to opts does not reach
  // readers already open, while a gate, held by pointer, can still be given permits afterwards.
  Task<vexil_core::Result<ObjectReaderPtr>> open(const os::Path& path) const override {
    auto it = files.find(path.as_str());
    if (it == files.end()) co_return pv::Err(vexil_core::Error::not_found(path.as_str()));
    co_return ObjectReaderPtr(std::make_unique<MemReader>(path.as_str(), it->second, log, opts));
  }
};

// A ProcessLimit is a result: a null semaphore means no limit, a semaphore means that many reads
// in the process, and an error stands for a bad setting that requests report.
const ProcessLimit kNoLimit = std::shared_ptr<rt::Semaphore>();

// Passes the number of reads at once as an already successful setting, next to the byte budget.
// Tests of a bad setting call scan_scheduler_new_with themselves.
ScanSchedulerPtr make_scheduler(std::shared_ptr<MemStore> store, uint64_t buffer, uint64_t iops,
                                const ProcessLimit& limit = kNoLimit) {
  return scan_scheduler_new_with(store, buffer, pv::Result<uint64_t, std::string>(iops), limit);
}

// Unwraps two layers, the timeout and the result of the open, without checking either, so it is
// only for files the store holds. Tests that expect a failed open call scan_scheduler_open_file
// directly.
FileScheduler open(const ScanSchedulerPtr& s, const std::string& name, uint64_t base = 0) {
  auto f = await_within(scan_scheduler_open_file(s, os::Path::parse(name).value(), base));
  return std::move(f.value()).value();
}

// ---------------------------------------------------------------------------

TEST(MergeRangesTest, GapUpToOneBlockMerges) {
  struct Case {
    const char* name;
    uint64_t block;
    std::vector<ByteRange> in;
    std::vector<ByteRange> merged;
  };
  // The gap is the next start less the end so far, and a gap equal to the block still merges: 4196
  // - 100 = 4096 joins, 4097 does not. With block 0 only ranges that touch or overlap join.
  const Case cases[] = {
      {"gap of one block", 4096, {{0, 100}, {4196, 4200}}, {{0, 4200}}},
      {"one byte more", 4096, {{0, 100}, {4197, 4200}}, {{0, 100}, {4197, 4200}}},
      {"block 0 touching", 0, {{0, 10}, {10, 20}}, {{0, 20}}},
      {"block 0 apart", 0, {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
      {"overlap", 4096, {{0, 100}, {50, 150}}, {{0, 150}}},
      {"contained", 4096, {{0, 100}, {10, 20}}, {{0, 100}}},
      {"empty list", 4096, {}, {}},
      {"end near the top of u64",
       4096,
       {{0, 10}, {UINT64_MAX - 1, UINT64_MAX}},
       {{0, 10}, {UINT64_MAX - 1, UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    // Receives, for each input range, the index of the merged range that covers it. A request
    // needs this to cut its results out of the merged reads.
    std::vector<size_t> owner;
    EXPECT_EQ(merge_ranges(c.in, c.block, &owner), c.merged) << c.name;
    // Must stop the test on a mismatch, because the loop below indexes owner by input position.
    ASSERT_EQ(owner.size(), c.in.size()) << c.name;
    for (size_t i = 0; i < c.in.size(); ++i) {
      const auto& m = c.merged[owner[i]];
      EXPECT_TRUE(m.start <= c.in[i].start && c.in[i].end <= m.end) << c.name << " range " << i;
    }
  }
}

// ---------------------------------------------------------------------------

IoTask task_of(u128 priority, uint64_t size) { return IoTask{nullptr, nullptr, 0, size, priority}; }

// The list holds repeated values and pairs built by read_priority, pushed out of order. Only the
// priorities are compared, so the order among tasks of equal priority is left open.
TEST(IoQueuePopTest, HeapGivesAscendingPriorities) {
  std::vector<IoTask> heap;
  const u128 prios[] = {9, 3, 7, 3, read_priority(1, 0), 0, 12, 5, 5, read_priority(0, 99), 1};
  for (u128 p : prios) io_queue_heap_push(heap, task_of(p, 1));
  std::vector<u128> out;
  while (!heap.empty()) out.push_back(io_queue_heap_pop(heap).priority);
  std::vector<u128> want(std::begin(prios), std::end(prios));
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(out == want);
}

// Only the top task is considered, and it needs a free read slot. It then starts if it fits the
// budget, if nothing is in flight, or if it is as urgent as the most urgent read in flight. A
// lower number is more urgent.
TEST(IoQueuePopTest, BudgetAndConcurrencyRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<u128, uint64_t>> pending;  // priority, size
    std::vector<u128> in_flight;
    // Signed, because a read that starts in spite of the budget is still charged in full: 100
    // available less a read of 500 leaves -400.
    int64_t bytes_avail;
    uint32_t iops;
    std::optional<u128> started;
    int64_t bytes_after;
  };
  // The last case shows that there is no overtaking: the task of 1 byte would fit in 100, but the
  // more urgent one of 500 above it is held back, so neither starts.
  const Case cases[] = {
      {"empty queue", {}, {}, 100, 4, std::nullopt, 100},
      {"no read slot", {{1, 10}}, {}, 100, 0, std::nullopt, 100},
      {"fits the budget", {{1, 10}}, {0}, 100, 4, u128(1), 90},
      {"nothing in flight: overdraws", {{1, 500}}, {}, 100, 4, u128(1), -400},
      {"nothing in flight, budget already negative", {{1, 10}}, {}, -5, 4, u128(1), -15},
      {"same priority as the most urgent in flight", {{5, 500}}, {5}, 100, 4, u128(5), -400},
      {"less urgent than in flight and too big", {{6, 500}}, {5}, 100, 4, std::nullopt, 100},
      {"size equal to the budget starts", {{6, 100}}, {5}, 100, 4, u128(6), 0},
      {"held-back top blocks smaller tasks", {{6, 500}, {7, 1}}, {5}, 100, 4, std::nullopt, 100},
  };
  for (const auto& c : cases) {
    IoQueueState st;
    st.start = std::chrono::steady_clock::now();
    for (auto [p, s] : c.pending) io_queue_heap_push(st.pending, task_of(p, s));
    st.in_flight = {c.in_flight.begin(), c.in_flight.end()};
    st.bytes_avail = c.bytes_avail;
    st.iops_avail = c.iops;
    // The second argument is the elapsed time in seconds used for the warnings. Passing it in
    // keeps these cases free of the real clock.
    auto t = io_queue_pop(st, 0);
    ASSERT_EQ(t.has_value(), c.started.has_value()) << c.name;
    if (t) {
      EXPECT_TRUE(t->priority == *c.started) << c.name;
      EXPECT_EQ(st.iops_avail, c.iops - 1) << c.name;
      EXPECT_EQ(st.in_flight.size(), c.in_flight.size() + 1) << c.name;
      // Priorities in flight are counted with repeats. In the case with 5 already in flight the
      // count goes to 2, so finishing one of the two reads must not make the other disappear.
      EXPECT_EQ(st.in_flight.count(*c.started),
                size_t(std::count(c.in_flight.begin(), c.in_flight.end(), *c.started)) + 1)
          << c.name;
    } else {
      // A refused pop has to leave the task in the heap, or the read would be lost and its request
      // would wait for ever.
      EXPECT_EQ(st.pending.size(), c.pending.size()) << c.name;
    }
    EXPECT_EQ(st.bytes_avail, c.bytes_after) << c.name;
  }
}

// The first read asks for 300 bytes with 100 left and starts because nothing is in flight,
// overdrawing by 200. Its priority 1 then stays in flight, and this is what holds back the second
// read of priority 2.
TEST(IoQueuePopTest, OverdraftAndThrottleMessages) {
  pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
  IoQueueState st;
  io_queue_heap_push(st.pending, task_of(1, 300));
  st.bytes_avail = 100;
  st.iops_avail = 4;
  ASSERT_TRUE(io_queue_pop(st, 0));
  EXPECT_TRUE(cap->contains(kTarget, pv::tracing::Level::debug,
                            "Backpressure throttle temporarily exceeded by 200 bytes due to priority I/O"));

  // Held back: warn at 10 s, not again at 50 s, again at 72 s.
  io_queue_heap_push(st.pending, task_of(2, 300));
  // At 3 s the pop is refused without a warning, as the wait is still too short. Each refusal
  // leaves the task on top, so the next call meets the same situation with a later time.
  for (uint64_t e : {3, 10, 50, 72}) EXPECT_FALSE(io_queue_pop(st, e));
  auto warns = cap->find(kTarget, pv::tracing::Level::warn);
  // Each occasion gives two messages, the short one followed by the long one, so the warnings at
  // 10 s and 72 s make four.
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[0].message, "Backpressure throttle exceeded");
  EXPECT_EQ(warns[1].message,
            "Backpressure throttle is full, I/O will pause until buffer is drained.  Max I/O bandwidth will not be "
            "achieved because CPU is falling behind");
  EXPECT_EQ(st.last_warn, 72u);
}

// Both limits are strict. Before the first warning (last_warn 0) 5 s is silent and 6 s warns;
// after one at 10 s, 70 is silent because exactly 60 s have passed, and 71 warns. Exactly 60 s
// with no earlier warning is silent as well.
TEST(IoQueuePopTest, WarningTiming) {
  struct Case {
    uint64_t last_warn, elapsed;
    bool warns;
  };
  const Case cases[] = {{0, 3, false},   {0, 5, false},  {0, 6, true},   {0, 10, true}, {10, 50, false},
                        {10, 70, false}, {10, 71, true}, {0, 60, false}, {0, 61, true}, {100, 100, false}};
  for (const auto& c : cases)
    EXPECT_EQ(backpressure_should_warn(c.last_warn, c.elapsed), c.warns) << c.last_warn << " " << c.elapsed;
}

// ---------------------------------------------------------------------------

TEST(SettingsTest, ProcessLimitParsing) {
  // Text that is not a 32-bit signed integer gets the short message followed by the parse error,
  // while a number that parses but is not positive gets the long one. That is why 2147483648 and
  // -2147483648 end differently: only the second fits the type.
  const std::string long_msg =
      "VEXIL_PROCESS_IO_THREADS_LIMIT must be a positive integer.  To disable the limit, unset the environment "
      "variable";
  const std::string short_msg = "VEXIL_PROCESS_IO_THREADS_LIMIT must be a positive integer: ";
  struct Case {
    std::optional<std::string> value;
    // For a case that succeeds, nullopt means no limit is set; it does not mean an error.
    std::optional<uint32_t> limit;
    std::string error_prefix;  // empty: success
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"4", 4u, ""},
      {"+4", 4u, ""},
      {"0", {}, long_msg},
      {"-3", {}, long_msg},
      {"abc", {}, short_msg},
      {"", {}, short_msg},
      {" 4", {}, short_msg},
      {"4 ", {}, short_msg},
      {"+", {}, short_msg},
      {"2147483648", {}, short_msg},
      {"-2147483648", {}, long_msg},
      // not UTF-8: taken as unset
      {std::string("4\xff"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_process_io_limit(c.value);
    std::string what = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << what;
      EXPECT_EQ(*r, c.limit) << what;
    } else {
      ASSERT_FALSE(r.has_value()) << what;
      // Checks that the error starts with the prefix. The two messages part at the character after
      // "integer", a full stop or a colon, so the prefix is enough to tell them apart.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << what << ": " << r.error();
      if (c.error_prefix == short_msg) {
        EXPECT_GT(r.error().size(), short_msg.size()) << what;
      } else {
        EXPECT_EQ(r.error(), long_msg) << what;
      }
    }
  }
}

// Without the variable the given default of 8 stands. A value may lower it as well as raise it,
// and zero, a sign of minus, a trailing space or an empty text is an error that names the
// variable.
TEST(SettingsTest, IoThreadsOverrideAndBufferSize) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> iops;  // nullopt: configuration error
  };
  const Case cases[] = {{std::nullopt, 8}, {"16", 16},  {"+16", 16}, {"2", 2},
                        {"", {}},          {"16 ", {}}, {"-1", {}},  {"0", {}}};
  MemStore store;
  for (const auto& c : cases) {
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "VEXIL_IO_THREADS");
      return c.value;
    };
    auto r = io_parallelism(8, env);
    std::string what = c.value ? "\"" + *c.value + "\"" : "unset";
    ASSERT_EQ(r.has_value(), c.iops.has_value()) << what;
    if (r) {
      EXPECT_EQ(*r, *c.iops) << what;
      // The byte budget is 32 MiB for each read allowed at once, so 8 reads give 268435456 bytes
      // and 16 give twice that.
      EXPECT_EQ(default_io_buffer_size(store, env), *c.iops * 33554432) << what;
    } else {
      EXPECT_NE(r.error().find("VEXIL_IO_THREADS"), std::string::npos) << what;
    }
  }
  EnvLookup unset = [](const char*) { return std::optional<std::string>(); };
  EXPECT_EQ(default_io_buffer_size(store, unset), 268435456u);
  // Counts past 32 bits are taken; a byte budget they would overflow is
  // left unbounded rather than wrapped to a few bytes.
  for (auto [value, bytes] : {std::pair<std::string, uint64_t>{"4294967296", uint64_t(1) << 57},
                              {"18446744073709551615", UINT64_MAX},
                              {"549755813888", UINT64_MAX}}) {
    // 2^32 reads times 2^25 bytes is 2^57, which fits. 549755813888 is 2^39, and its product 2^64
    // is the first power of two that does not fit, so the budget becomes UINT64_MAX.
    EnvLookup env = [&](const char*) { return std::optional<std::string>(value); };
    EXPECT_EQ(io_parallelism(8, env).value(), std::stoull(value)) << value;
    EXPECT_EQ(default_io_buffer_size(store, env), bytes) << value;
  }
}

// A bad setting does not stop the scheduler from being made or the file from being opened. It
// comes out as InvalidInput when the request is waited for, and no read reaches the store.
TEST(SettingsTest, BadSettingFailsRequestsAtOnce) {
  auto store = std::make_shared<MemStore>();
  store->files["f"] = pattern(100);
  struct Case {
    pv::Result<uint64_t, std::string> iops;
    ProcessLimit limit;
    std::string needle;
  };
  Case cases[] = {
      {pv::Err(std::string("VEXIL_IO_THREADS must be an unsigned integer: invalid digit found in string")), kNoLimit,
       "VEXIL_IO_THREADS"},
      {uint64_t(8), pv::Err(std::string("VEXIL_PROCESS_IO_THREADS_LIMIT must be a positive integer: x")),
       "VEXIL_PROCESS_IO_THREADS_LIMIT"},
  };
  for (auto& c : cases) {
    // The setting is moved out of the case, so the table cannot be const and each case serves for
    // one scheduler only.
    auto s = scan_scheduler_new_with(store, 1000, std::move(c.iops), c.limit);
    auto f = open(s, "f");
    auto r = await_within(owned_wait(f.submit_request({{0, 10}}, 0)));
    ASSERT_TRUE(r.has_value()) << "the request must not wait for reads that never start";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(r->error().display().find(c.needle), std::string::npos) << r->error().display();
  }
  EXPECT_EQ(store->log->count(), 0u);
}

// ---------------------------------------------------------------------------

TEST(FileSchedulerTest, RealFileRangesInAnyOrderWithEmptyOnes) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("sched-test-{}", ::getpid());
  std::filesystem::create_directories(dir);
  pv::Bytes content = pattern(10000);
  {
    // The stream lives in its own block so that it is closed, and its data written out, before the
    // file is opened for reading.
    std::ofstream out(dir / "data.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto record = std::make_shared<const ObjectStore>(object_store::new_local_object_store());
  EXPECT_EQ(default_io_buffer_size(record, [](const char*) { return std::optional<std::string>(); }), 268435456u);
  auto s = scan_scheduler_new_with(scheduler_store(record), 1 << 20, uint64_t(8), kNoLimit);
  auto path = os::Path::from_absolute_path(dir / "data.bin").value();
  auto f = await_within(scan_scheduler_open_file(s, path, 0)).value();
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_EQ(f.value().block_size(), 4096u);
  // The scheduler shows its store as the store's own debug form.
  const std::string root = f.value().root()->debug();
  EXPECT_TRUE(root.starts_with("ScanScheduler { object_store: ObjectStore { inner: ")) << root;
  EXPECT_TRUE(root.ends_with(", scheme: \"file\", block_size: 4096, use_constant_size_upload_parts: false, "
                             "list_is_lexically_ordered: false, io_parallelism: 8, download_retry_count: 3 } }"))
      << root;

  // With blocks of 4096 these become two reads. The ranges near the start reach 150, and 4196 -
  // 150 = 4046 still joins, giving 0 to 4200. 9000 lies 4800 past that and starts a second read,
  // which runs to 10000.
  const std::vector<ByteRange> ranges = {{4196, 4200}, {0, 100},     {50, 150},     {10, 20},
                                         {100, 100},   {9000, 9000}, {9990, 10000}, {0, 0}};
  auto r = await_within(owned_wait(f.value().submit_request(ranges, 7))).value();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ(text((*r)[i]), text(content.slice(ranges[i].start, ranges[i].size()))) << "range " << i;
  EXPECT_TRUE((*r)[1].same_owner((*r)[0])) << "results are slices of one merged read";

  auto single = await_within(f.value().submit_single(9990, 10000, 0)).value();
  EXPECT_EQ(text(single.value()), text(content.slice(9990, 10)));

  // A missing file is reported by the open itself, before any range is asked for.
  auto missing =
      await_within(scan_scheduler_open_file(s, os::Path::from_absolute_path(dir / "missing.bin").value(), 0)).value();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  std::filesystem::remove_all(dir);
}

// Many small ranges of a local file come back through a few reads that
// each serve a group of them; every range still gets its own bytes.
TEST(FileSchedulerTest, ScatteredRangesOfALocalFileReadInGroups) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("sched-groups-{}", ::getpid());
  std::filesystem::create_directories(dir);
  pv::Bytes content = pattern(3 << 20);
  {
    std::ofstream out(dir / "data.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto store = std::make_shared<const ObjectStore>(object_store::new_local_object_store());
  auto s = scan_scheduler_new_with(scheduler_store(store), 1 << 26, uint64_t(8), kNoLimit);
  auto path = os::Path::from_absolute_path(dir / "data.bin").value();
  auto f = await_within(scan_scheduler_open_file(s, path, 0)).value();
  ASSERT_TRUE(f.has_value()) << f.error().display();
  // The test only shows something if the reader offers reads of several ranges together, so this
  // is checked first.
  ASSERT_TRUE(f.value().reader()->reads_ranges_together());

  // 300 ranges 9000 bytes apart (beyond the merge gap), in shuffled order,
  // one of them large enough to be read alone, one empty, one repeated.
  std::vector<ByteRange> ranges;
  // Ranges of 94 to 112 bytes, with at least 8888 bytes between one and the next. That is more
  // than the block of 4096, so no two of them merge.
  for (uint64_t k = 0; k < 300; ++k) ranges.push_back({k * 9000 + k % 7, k * 9000 + 100 + k % 13});
  ranges.push_back({2800000, 2800000 + (300 << 10)});
  // Lies 400 bytes past the end of the first range, so it merges into it and widens that read to
  // 0..500 instead of adding one.
  ranges.push_back({500, 500});
  ranges.push_back(ranges[17]);
  // A fixed seed gives the same shuffle on every run with the same library, so a failure can be
  // repeated.
  std::mt19937 rng(5);
  std::shuffle(ranges.begin(), ranges.end(), rng);
  pv::tracing::ScopedCapture cap(pv::tracing::Level::trace);
  auto r = await_within(owned_wait(f.value().submit_request(ranges, 3))).value();
  // One trace line per merged range (the empty and the repeated ones merge
  // away), with that range's size, however the reads group them.
  auto lines = cap->find(kTarget, pv::tracing::Level::trace);
  std::vector<std::string> inserted;
  for (const auto& e : lines)
    if (e.message.starts_with("Inserting I/O request for ")) inserted.push_back(e.message);
  // The 300 small ranges and the large one. The empty and the repeated range add no line, and
  // grouping several ranges into one read does not reduce the number.
  ASSERT_EQ(inserted.size(), 301u);
  EXPECT_EQ(std::count(inserted.begin(), inserted.end(),
                       "Inserting I/O request for 307200 bytes with priority (0,3) into I/O queue"),
            1);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    ASSERT_EQ(text((*r)[i]), text(content.slice(ranges[i].start, ranges[i].size()))) << "range " << i;
  // The results in r are still held here, so the budget comes back with the finished wait and not
  // when the buffers are freed.
  EXPECT_TRUE(eventually([&] { return s->io_queue()->snapshot().bytes_avail == (1 << 26); }));
  EXPECT_EQ(s->io_queue()->snapshot().in_flight, 0u);

  // A range past the end fails the request, as a single read would.
  auto past =
      await_within(owned_wait(f.value().submit_request({{0, 10}, {50000, 50010}, {(3 << 20) - 5, (3 << 20) + 5}}, 0)))
          .value();
  EXPECT_FALSE(past.has_value());
  std::filesystem::remove_all(dir);
}

// While debug tracing is on, each merged range of a local file is a read of
// its own: its budget is charged and told read by read, and a read of no
// bytes asks the file nothing, so no range read is told for it.
TEST(FileSchedulerTest, TracedReadsOfALocalFileAreOneReadAMergedRange) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("sched-traced-{}", ::getpid());
  std::filesystem::create_directories(dir);
  pv::Bytes content = pattern(30000);
  {
    std::ofstream out(dir / "data.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto store = std::make_shared<const ObjectStore>(object_store::new_local_object_store());
  auto s = scan_scheduler_new_with(scheduler_store(store), 5, uint64_t(8), kNoLimit);
  auto f = await_within(scan_scheduler_open_file(s, os::Path::from_absolute_path(dir / "data.bin").value(), 0)).value();
  ASSERT_TRUE(f.has_value()) << f.error().display();
  ASSERT_TRUE(f.value().reader()->reads_ranges_together());
  // The gaps of 8990 and 11000 bytes are above the block size, so three merged ranges remain, the
  // middle one of no bytes.
  const std::vector<ByteRange> ranges = {{0, 10}, {9000, 9000}, {20000, 20100}};
  auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_io::local", [](const pv::tracing::SpanData& d) {
    auto fields = d.fields();
    return d.name + (fields.empty() ? "" : " " + fields[0].name + "=" + fields[0].value);
  });
  std::optional<vexil_core::Result<std::vector<pv::Bytes>>> r;
  std::vector<std::string> overdrafts;
  {
    // Recorder and capture are active only inside this block, around the request. The messages are
    // copied out before it ends because the capture ends with it.
    pv::tracing::ScopedSubscriber listening(spans);
    pv::tracing::ScopedCapture cap(pv::tracing::Level::debug);
    r = await_within(owned_wait(f.value().submit_request(ranges, 1)));
    for (const auto& e : cap->find(kTarget, pv::tracing::Level::debug)) overdrafts.push_back(e.message);
  }
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().display();
  ASSERT_EQ(r->value().size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i)
    EXPECT_EQ(text(r->value()[i]), text(content.slice(ranges[i].start, ranges[i].size()))) << "range " << i;
  // A budget of 5 bytes: each read starts anyway (nothing more urgent is
  // in flight), and each leaves the budget overdrawn, the empty one too.
  EXPECT_EQ(overdrafts,
            (std::vector<std::string>{"Backpressure throttle temporarily exceeded by 5 bytes due to priority I/O",
                                      "Backpressure throttle temporarily exceeded by 5 bytes due to priority I/O",
                                      "Backpressure throttle temporarily exceeded by 105 bytes due to priority I/O"}));
  auto told = spans->take();
  // Spans may be told in any order when reads run side by side, so they are sorted before the
  // comparison.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"get_range range=0..10", "get_range range=20000..20100"}));
  std::filesystem::remove_all(dir);
}

TEST(GroupSmallRangesTest, SpreadsSmallRangesOverAFewReads) {
  // `count` ranges of `size` bytes 1 MiB apart; `large` puts one range of
  // kGroupedRangeMax bytes in the middle. Few bytes go in one read or two;
  // many spread over kReadGroups reads.
  struct Case {
    uint64_t count, size;
    bool large;
    size_t groups;
  };
  // The small ranges hold 30 KiB in the first case and 300 KiB in the next two. The large range
  // adds a group of its own each time, which takes 2 to 3 and kReadGroups to one more.
  const std::vector<Case> cases = {
      {10, 3072, false, 1},
      {100, 3072, false, 2},
      {100, 3072, true, 3},
      {100, 30000, false, kReadGroups},
      {100, 30000, true, kReadGroups + 1},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> merged;
    const uint64_t apart = uint64_t(1) << 20;
    for (uint64_t k = 0; k < c.count; ++k) merged.push_back({k * apart, k * apart + c.size});
    const size_t middle = size_t(c.count / 2);
    // The large range starts half a MiB before the small range number middle, so it takes the
    // index middle and the list stays sorted by start.
    if (c.large)
      merged.insert(merged.begin() + ptrdiff_t(middle),
                    ByteRange{middle * apart - apart / 2, middle * apart - apart / 2 + kGroupedRangeMax});
    auto groups = group_small_ranges(merged);
    EXPECT_EQ(groups.size(), c.groups) << c.count << " x " << c.size << (c.large ? " with a large range" : "");
    // Joining the groups in order must give 0, 1, 2 and so on. That shows at once that no range is
    // lost or repeated and that a group holds neighbours only.
    std::vector<size_t> seen;
    for (const auto& g : groups) seen.insert(seen.end(), g.begin(), g.end());
    std::vector<size_t> all(merged.size());
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, all) << "every range once, in order";
    if (c.large) {
      EXPECT_TRUE(std::any_of(groups.begin(), groups.end(), [&](const auto& g) {
        return g == std::vector<size_t>{middle};
      })) << "a large range is read alone";
    }
  }

  // Groups stop at their byte budget.
  std::vector<ByteRange> big;
  // 40 ranges of 200 KiB, nearly 8 MiB in all, each small enough to be grouped unless
  // kGroupedRangeMax is lower. The sum within a group is what is checked.
  for (uint64_t k = 0; k < 40; ++k) big.push_back({k * (1 << 20), k * (1 << 20) + (200 << 10)});
  for (const auto& g : group_small_ranges(big)) {
    uint64_t bytes = 0;
    for (size_t i : g) bytes += big[i].size();
    EXPECT_LE(bytes, kGroupBytesMax);
  }
}

// An empty range is merged like any other: it widens a read up to its
// place, or is a read of no bytes of its own, which asks the store nothing.
// Each merged read is told by its own trace line.
TEST(FileSchedulerTest, EmptyRangesTakePartInTheMerge) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    std::vector<ByteRange> merged;  // also the reads, less those of no bytes
  };
  // In the second case 5000 lies 4990 past the first range and stays apart, but 9000 lies 4000
  // past it and joins, so the read is 5000 to 9010. In the fourth, two empty ranges make a read of
  // 2 bytes that nobody asked for.
  const Case cases[] = {
      {"one a neighbour reaches", {{0, 10}, {20, 20}}, {{0, 20}}},
      {"one that reaches the next", {{0, 10}, {5000, 5000}, {9000, 9010}}, {{0, 10}, {5000, 9010}}},
      {"one no other reaches", {{0, 10}, {9000, 9000}}, {{0, 10}, {9000, 9000}}},
      {"only empty ones", {{5, 5}, {7, 7}}, {{5, 7}}},
      {"in any order", {{4196, 4196}, {0, 100}, {50, 50}}, {{0, 4196}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = merge_request(c.ranges, 4096);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan.value().merged, c.merged);

    auto store = std::make_shared<MemStore>();
    store->files["f"] = pattern(10000);
    auto s = make_scheduler(store, 1 << 20, 8);
    auto f = open(s, "f");
    pv::tracing::ScopedCapture cap(pv::tracing::Level::trace);
    auto r = await_within(owned_wait(f.submit_request(c.ranges, 2))).value();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i)
      EXPECT_EQ(text((*r)[i]), text(store->files["f"].slice(c.ranges[i].start, c.ranges[i].size()))) << i;
    std::vector<std::string> lines, expected;
    for (const auto& e : cap->find(kTarget, pv::tracing::Level::trace))
      if (e.message.starts_with("Inserting I/O request for ")) lines.push_back(e.message);
    std::vector<ByteRange> reads;
    for (const auto& m : c.merged) {
      expected.push_back(
          fmt::format("Inserting I/O request for {} bytes with priority (0,2) into I/O queue", m.size()));
      // A merged range of no bytes still has its trace line but must not show in the store's log,
      // so the two expectations are built separately.
      if (m.size() > 0) reads.push_back(m);
    }
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    auto seen = store->log->ranges();
    // Merged ranges do not overlap, so the start alone settles the order.
    std::sort(seen.begin(), seen.end(), [](auto a, auto b) { return a.start < b.start; });
    EXPECT_EQ(seen, reads);
  }
}

// Also goes through the free functions file_scheduler_submit_request and
// file_scheduler_submit_single, and covers the requests at the edge: an empty list, only empty
// ranges, and a range that ends before it starts.
TEST(FileSchedulerTest, MergedReadsAndEdgeRequests) {
  auto store = std::make_shared<MemStore>();
  store->files["f"] = pattern(30000);
  auto s = make_scheduler(store, 1 << 20, 8);
  auto f = open(s, "f");

  auto r =
      await_within(owned_wait(file_scheduler_submit_request(f, {{0, 100}, {4196, 4200}, {20000, 20010}}, 0))).value();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text((*r)[1]), text(store->files["f"].slice(4196, 4)));
  auto seen = store->log->ranges();
  std::sort(seen.begin(), seen.end(), [](auto a, auto b) { return a.start < b.start; });
  EXPECT_EQ(seen, (std::vector<ByteRange>{{0, 4200}, {20000, 20010}}));

  auto single = await_within(file_scheduler_submit_single(f, 4197, 4200, 0)).value();
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(text(*single), text(store->files["f"].slice(4197, 3)));

  // With no ranges there is no read whose end could complete the request, so it has to be complete
  // from the start.
  auto empty = await_within(owned_wait(f.submit_request({}, 0))).value();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto only_empty = await_within(owned_wait(f.submit_request({{5, 5}, {7, 7}}, 0))).value();
  ASSERT_TRUE(only_empty.has_value());
  ASSERT_EQ(only_empty->size(), 2u);
  EXPECT_TRUE((*only_empty)[0].empty() && (*only_empty)[1].empty());

  auto bad = await_within(owned_wait(f.submit_request({{10, 5}}, 0))).value();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);

  // The two empty ranges merge into one read between them.
  EXPECT_EQ(store->log->count(), 4u) << "an empty list and a refused request read nothing";
  EXPECT_TRUE(eventually([&] { return s->io_queue()->snapshot().bytes_avail == (1 << 20); }));
  EXPECT_EQ(s->io_queue()->snapshot().in_flight, 0u);
}

// The ranges lie 9990 bytes apart and stay three reads, so one can fail while the others succeed.
// An error from the store arrives as Wrapped with its text kept; a short buffer is the scheduler's
// own IO error.
TEST(FileSchedulerTest, FailedAndShortReads) {
  struct Case {
    const char* name;
    ReaderOptions opts;
    ErrorKind kind;
    std::string needle;
  };
  Case cases[] = {
      {"one of three reads fails", ReaderOptions{nullptr, {10000}, false, {}}, ErrorKind::Wrapped,
       "read at 10000 refused"},
      {"short buffer", ReaderOptions{nullptr, {}, true, {}}, ErrorKind::IO, "short read"},
  };
  for (auto& c : cases) {
    auto store = std::make_shared<MemStore>();
    store->files["f"] = pattern(30000);
    store->opts = c.opts;
    auto s = make_scheduler(store, 5000, 8);
    auto f = open(s, "f");
    auto r = await_within(owned_wait(f.submit_request({{0, 10}, {10000, 10010}, {20000, 20010}}, 0))).value();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_NE(r.error().display().find(c.needle), std::string::npos) << c.name << ": " << r.error().display();
    EXPECT_EQ(store->log->count(), 3u) << c.name << ": every read still runs";
    // Read once, without polling: the bytes and the places in flight of a failed request must be
    // back by the time its wait returns.
    auto snap = s->io_queue()->snapshot();
    EXPECT_EQ(snap.bytes_avail, 5000) << c.name << ": the bytes of a failed request come back";
    EXPECT_EQ(snap.in_flight, 0u) << c.name;
  }
}

// The file's base priority outweighs the priority of the request. File b with base 0 goes before
// file a with base 1, even at 100 to 102 against 0.
TEST(ScanSchedulerTest, BasePriorityOrdersFilesOfOneScheduler) {
  auto store = std::make_shared<MemStore>();
  store->files["a"] = pattern(100000);
  store->files["b"] = pattern(100000);
  auto gate = std::make_shared<rt::Semaphore>(0);
  store->opts.gate = gate;
  auto s = make_scheduler(store, 1 << 30, 1);
  auto a = open(s, "a", 1);
  auto b = open(s, "b", 0);

  std::vector<PendingRequest> reqs;
  reqs.push_back(b.submit_request({{0, 10}}, 0));  // holds the only read slot
  // The first read of b must hold the only slot before the others are submitted. Otherwise a read
  // of a could start at once and the order would depend on timing.
  ASSERT_TRUE(eventually([&] { return store->log->count() == 1; }));
  // Submitted before the later reads of b, so serving in order of arrival would put a first and
  // fail the test.
  for (uint64_t i = 0; i < 3; ++i) reqs.push_back(a.submit_request({{i * 10000, i * 10000 + 10}}, 0));
  for (uint64_t i = 0; i < 3; ++i)
    reqs.push_back(b.submit_request({{50000 + i * 10000, 50000 + i * 10000 + 10}}, 100 + i));
  gate->add_permits(100);
  for (auto& r : reqs) {
    auto got = await_within(owned_wait(std::move(r)));
    ASSERT_TRUE(got && got->has_value());
  }
  EXPECT_EQ(store->log->names(), (std::vector<std::string>{"b", "b", "b", "b", "a", "a", "a"}));
}

TEST(ScanSchedulerTest, BudgetHoldsBackUntilReleasedAndDropReleases) {
  auto store = std::make_shared<MemStore>();
  store->files["f"] = pattern(100000);
  auto s = make_scheduler(store, 100, 4);
  auto f = open(s, "f");

  // Takes 80 of the 100 bytes and is kept without being waited for, so its priority 0 stays in
  // flight and its bytes stay charged even after the read has ended.
  std::optional<PendingRequest> first = f.submit_request({{0, 80}}, 0);
  ASSERT_TRUE(eventually([&] { return s->io_queue()->snapshot().bytes_avail == 20; }));
  PendingRequest held = f.submit_request({{10000, 10050}}, 2);
  // A more urgent small read still passes the held-back one.
  auto urgent = await_within(owned_wait(f.submit_request({{20000, 20010}}, 1)));
  ASSERT_TRUE(urgent && urgent->has_value());
  // Gives a read that should not start time to show up in the log. The wait cannot cause a false
  // failure, only miss a very late start.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store->log->count(), 2u) << "50 bytes do not fit the 20 left while a more urgent read is unconsumed";
  EXPECT_EQ(s->io_queue()->snapshot().pending, 1u);

  // Dropping the unconsumed result gives its bytes back.
  first.reset();
  auto got = await_within(owned_wait(std::move(held)));
  ASSERT_TRUE(got.has_value()) << "the held-back read never started";
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(text(got->value()[0]), text(store->files["f"].slice(10000, 50)));
  EXPECT_TRUE(eventually([&] { return s->io_queue()->snapshot().bytes_avail == 100; }));
  EXPECT_EQ(s->io_queue()->snapshot().in_flight, 0u);
}

TEST(ScanSchedulerTest, DropBeforeTheReadEndsStillReleases) {
  auto store = std::make_shared<MemStore>();
  store->files["f"] = pattern(100000);
  auto gate = std::make_shared<rt::Semaphore>(0);
  store->opts.gate = gate;
  auto s = make_scheduler(store, 100, 4);
  auto f = open(s, "f");
  {
    // Both reads are in flight at the closed gate when the request is dropped at the end of this
    // block, so there is no result yet that could give its bytes back.
    PendingRequest dropped = f.submit_request({{0, 80}, {50000, 50010}}, 0);
    ASSERT_TRUE(eventually([&] { return store->log->count() == 2; }));
  }
  gate->add_permits(2);
  // Once the reads end, the 80 and 10 bytes and both read slots must come back without any
  // consumer. Otherwise each dropped request would shrink the budget for good.
  EXPECT_TRUE(eventually([&] {
    auto snap = s->io_queue()->snapshot();
    return snap.bytes_avail == 100 && snap.in_flight == 0 && snap.iops_avail == 4;
  }));
}

// Each scheduler would allow 8 reads at once, but they share a semaphore of one permit, so the 8
// reads of both must run one after another.
TEST(ScanSchedulerTest, ProcessLimitSpansSchedulers) {
  auto store = std::make_shared<MemStore>();
  store->files["f"] = pattern(100000);
  // Keeps each read active for a while, so that two reads running together would be seen in
  // max_active.
  store->opts.delay = 3ms;
  ProcessLimit limit = std::make_shared<rt::Semaphore>(1);
  auto s1 = make_scheduler(store, 1 << 20, 8, limit);
  auto s2 = make_scheduler(store, 1 << 20, 8, limit);
  auto f1 = open(s1, "f");
  auto f2 = open(s2, "f");
  std::vector<ByteRange> apart = {{0, 10}, {20000, 20010}, {40000, 40010}, {60000, 60010}};
  auto p1 = f1.submit_request(apart, 0);
  auto p2 = f2.submit_request(apart, 0);
  auto r1 = await_within(owned_wait(std::move(p1)));
  auto r2 = await_within(owned_wait(std::move(p2)));
  ASSERT_TRUE(r1 && r1->has_value() && r2 && r2->has_value());
  EXPECT_EQ(store->log->count(), 8u);
  EXPECT_EQ(store->log->max_active.load(), 1);
  EXPECT_TRUE(eventually([&] { return limit.value()->try_acquire().has_value(); })) << "every permit came back";
}

// Reads that find a permit of the process-wide limit start on the threads
// that ask for them: no loop is spawned for the queue, so nothing holds it
// once its scheduler and requests are gone, with or without a limit.
TEST(ScanSchedulerTest, ReadsThatFindAPermitLeaveNoLoopBehind) {
  auto store = std::make_shared<MemStore>();
  store->files["f"] = pattern(100000);
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited);
    // Four permits for two reads, so no read has to wait for one.
    ProcessLimit limit = limited ? ProcessLimit(std::make_shared<rt::Semaphore>(4)) : kNoLimit;
    auto s = make_scheduler(store, 1 << 20, 4, limit);
    // A weak pointer, so that the test itself does not keep the queue alive.
    std::weak_ptr<IoQueue> queue = s->io_queue();
    {
      auto f = open(s, "f");
      auto got = await_within(owned_wait(f.submit_request({{0, 10}, {50000, 50010}}, 0)));
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ(text(got->value()[1]), text(store->files["f"].slice(50000, 10)));
    }
    s.reset();
    // Checked at once, not polled: dropping the scheduler must leave no other holder. A loop still
    // running for the queue would show here.
    EXPECT_TRUE(queue.expired());
  }
}

// One slot and a closed gate leave one read started and two pending when the file and the
// scheduler go away. The requests must still be answered in full.
TEST(ScanSchedulerTest, PendingRequestOutlivesItsSchedulers) {
  auto store = std::make_shared<MemStore>();
  store->files["f"] = pattern(100000);
  auto gate = std::make_shared<rt::Semaphore>(0);
  store->opts.gate = gate;
  auto s = make_scheduler(store, 1 << 20, 1);
  std::weak_ptr<IoQueue> queue = s->io_queue();
  // Held in an optional so that the file can be dropped early; it reaches its scheduler through
  // root() and is released first.
  std::optional<FileScheduler> f = open(s, "f");
  std::vector<PendingRequest> reqs;
  for (uint64_t i = 0; i < 3; ++i) reqs.push_back(f->submit_request({{i * 10000, i * 10000 + 10}}, i));
  f.reset();
  s.reset();
  // The last release of the scheduler closes the queue, yet the unfinished reads and requests keep
  // it alive. Closed means that the pending reads still run, not that they are dropped.
  EXPECT_TRUE(queue.lock()->snapshot().done);
  gate->add_permits(3);
  for (auto& r : reqs) {
    auto got = await_within(owned_wait(std::move(r)));
    ASSERT_TRUE(got && got->has_value());
  }
  EXPECT_EQ(store->log->count(), 3u);
  EXPECT_TRUE(eventually([&] { return queue.expired(); })) << "the loop ends once the closed queue is empty";
}

}  // namespace
}  // namespace vexil_io::scheduler
