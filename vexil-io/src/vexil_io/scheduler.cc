#include "vexil_io/scheduler.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "pv/base/utf8.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/object_store.h"
#include "vexil_io/range_order.h"

namespace vexil_io::scheduler {

namespace rt = pv::runtime;
using vexil_core::Error;

// ---------------------------------------------------------------------------
// Settings.

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

enum class ParseFailure { Empty, InvalidDigit, PosOverflow, NegOverflow };

std::string_view parse_failure_text(ParseFailure f) {
  switch (f) {
    case ParseFailure::Empty:
      return "cannot parse integer from empty string";
    case ParseFailure::InvalidDigit:
      return "invalid digit found in string";
    case ParseFailure::PosOverflow:
      return "number too large to fit in target type";
    case ParseFailure::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid integer";
}

// Decimal digits after an optional sign; nothing else, not even blanks.
template <class I>
pv::Result<I, ParseFailure> parse_decimal(std::string_view s, bool allow_minus) {
  if (s.empty()) return pv::Err(ParseFailure::Empty);
  bool negative = false;
  if (s[0] == '+' || (allow_minus && s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return pv::Err(ParseFailure::InvalidDigit);
  }
  for (char c : s)
    if (c < '0' || c > '9') return pv::Err(ParseFailure::InvalidDigit);
  // Accumulate towards the sign so that the most negative value parses.
  I v = 0;
  for (char c : s) {
    I d = static_cast<I>(c - '0');
    if (negative) {
      if (v < (std::numeric_limits<I>::min() + d) / 10) return pv::Err(ParseFailure::NegOverflow);
      v = static_cast<I>(v * 10 - d);
    } else {
      if (v > (std::numeric_limits<I>::max() - d) / 10) return pv::Err(ParseFailure::PosOverflow);
      v = static_cast<I>(v * 10 + d);
    }
  }
  return v;
}

}  // namespace

pv::Result<uint64_t, std::string> io_parallelism(uint64_t store_value, const EnvLookup& env) {
  auto n = object_store::io_parallelism_from(env("VEXIL_IO_THREADS"), static_cast<size_t>(store_value));
  if (!n) return pv::Err(n.error().boxed() ? n.error().boxed()->display() : n.error().display());
  return static_cast<uint64_t>(*n);
}

pv::Result<std::optional<uint32_t>, std::string> parse_process_io_limit(const std::optional<std::string>& value) {
  // A value that is not valid UTF-8 counts as unset: no limit.
  if (!value || !pv::is_valid_utf8(*value)) return std::optional<uint32_t>();
  auto n = parse_decimal<int32_t>(*value, true);
  if (!n)
    return pv::Err(
        fmt::format("VEXIL_PROCESS_IO_THREADS_LIMIT must be a positive integer: {}", parse_failure_text(n.error())));
  if (*n <= 0)
    return pv::Err(std::string(
        "VEXIL_PROCESS_IO_THREADS_LIMIT must be a positive integer.  To disable the limit, unset the environment "
        "variable"));
  return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

const ProcessLimit& process_io_limit_init() {
  static const ProcessLimit limit = []() -> ProcessLimit {
    auto parsed = parse_process_io_limit(process_env("VEXIL_PROCESS_IO_THREADS_LIMIT"));
    if (!parsed) return pv::Err(parsed.error());
    if (!*parsed) return std::shared_ptr<rt::Semaphore>();
    return std::make_shared<rt::Semaphore>(**parsed);
  }();
  return limit;
}

// ---------------------------------------------------------------------------
// Heap.

void io_queue_heap_push(std::vector<IoTask>& heap, IoTask task) {
  heap.push_back(std::move(task));
  size_t pos = heap.size() - 1;
  while (pos > 0) {
    size_t parent = (pos - 1) / 2;
    if (!(heap[pos].priority < heap[parent].priority)) break;
    std::swap(heap[pos], heap[parent]);
    pos = parent;
  }
}

IoTask io_queue_heap_pop(std::vector<IoTask>& heap) {
  IoTask top = std::move(heap.front());
  IoTask last = std::move(heap.back());
  heap.pop_back();
  if (heap.empty()) return top;
  // Move the hole to the bottom along the smaller child, then sift the last
  // element up from there.
  size_t n = heap.size();
  size_t hole = 0;
  size_t child = 1;
  while (child + 1 < n) {
    if (!(heap[child].priority < heap[child + 1].priority)) child += 1;
    heap[hole] = std::move(heap[child]);
    hole = child;
    child = 2 * hole + 1;
  }
  if (child + 1 == n) {
    heap[hole] = std::move(heap[child]);
    hole = child;
  }
  heap[hole] = std::move(last);
  while (hole > 0) {
    size_t parent = (hole - 1) / 2;
    if (!(heap[hole].priority < heap[parent].priority)) break;
    std::swap(heap[hole], heap[parent]);
    hole = parent;
  }
  return top;
}

// ---------------------------------------------------------------------------
// Pop rule.

bool backpressure_should_warn(uint64_t last_warn, uint64_t elapsed) {
  if (last_warn == 0 && elapsed > 5 && elapsed < 60) return true;
  return elapsed > last_warn && elapsed - last_warn > 60;
}

std::optional<IoTask> io_queue_pop(IoQueueState& st, uint64_t elapsed_secs) {
  if (st.pending.empty() || st.iops_avail == 0) return std::nullopt;
  const IoTask& top = st.pending.front();
  int64_t size = static_cast<int64_t>(top.size());
  bool behind_more_urgent = !st.in_flight.empty() && *st.in_flight.begin() < top.priority;
  if (behind_more_urgent && size > st.bytes_avail) {
    if (backpressure_should_warn(st.last_warn, elapsed_secs)) {
      pv::tracing::event(pv::tracing::Level::warn, kTarget, "Backpressure throttle exceeded");
      PV_WARN(kTarget,
              "Backpressure throttle is full, I/O will pause until buffer is drained.  Max I/O bandwidth will not be "
              "achieved because CPU is falling behind");
      st.last_warn = std::max<uint64_t>(elapsed_secs, 1);
    }
    return std::nullopt;
  }
  st.in_flight.insert(top.priority);
  st.iops_avail -= 1;
  st.bytes_avail -= size;
  if (st.bytes_avail < 0)
    PV_DEBUG(kTarget, "Backpressure throttle temporarily exceeded by {} bytes due to priority I/O", -st.bytes_avail);
  return io_queue_heap_pop(st.pending);
}

// ---------------------------------------------------------------------------
// Queue.

IoQueue::IoQueue(uint64_t io_buffer_size, uint32_t iops, std::optional<std::string> config_error,
                 std::shared_ptr<rt::Semaphore> limit)
    : config_error_(std::move(config_error)), limit_(std::move(limit)) {
  state_.start = std::chrono::steady_clock::now();
  state_.bytes_avail = static_cast<int64_t>(std::min<uint64_t>(io_buffer_size, std::numeric_limits<int64_t>::max()));
  state_.iops_avail = iops;
}

std::optional<IoTask> IoQueue::pop_locked() {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state_.start).count();
  return io_queue_pop(state_, static_cast<uint64_t>(std::max<int64_t>(elapsed, 0)));
}

void IoQueue::start_ready() {
  {
    std::lock_guard lock(mu_);
    // One thread starts reads at a time. A read made at once completes on
    // the starting thread, and its completion frees room that this loop then
    // fills (rather than a nested start, one level deeper per read); a
    // thread that finds the loop running leaves its change to it, which sees
    // it at its next pop.
    if (starting_) return;
    starting_ = true;
  }
  for (;;) {
    std::optional<rt::SemaphorePermit> permit;
    if (limit_) {
      permit = limit_->try_acquire();
      if (!permit) {
        bool spawn = false;
        {
          std::lock_guard lock(mu_);
          starting_ = false;
          spawn = !loop_running_;
          loop_running_ = true;
        }
        // The loop waits for a permit and starts the read then.
        if (spawn)
          rt::spawn(rt::io_executor(), io_task_loop(shared_from_this(), limit_));
        else
          notify_.notify_one();
        return;
      }
    }
    std::optional<IoTask> task;
    bool drained = false;
    {
      std::lock_guard lock(mu_);
      task = pop_locked();
      drained = !task && state_.done && state_.pending.empty();
      // Stopping in the same hold of the lock as the empty pop: a change
      // made after it finds no loop running and starts its reads itself.
      if (!task) starting_ = false;
    }
    // Without a read to start, the permit goes back as it is dropped; a
    // closed queue left empty lets its loop end.
    if (!task) {
      if (drained) notify_.notify_one();
      return;
    }
    if (permit) permit->forget();
    dispatch_io_task(std::move(*task), limit_);
  }
}

void IoQueue::push(IoTask task) {
  {
    std::lock_guard lock(mu_);
    io_queue_heap_push(state_.pending, std::move(task));
  }
  start_ready();
}

void IoQueue::read_done() {
  {
    std::lock_guard lock(mu_);
    state_.iops_avail += 1;
  }
  start_ready();
}

void IoQueue::release(uint64_t num_bytes, u128 priority, uint64_t num_reqs) {
  bool missing = false;
  {
    std::lock_guard lock(mu_);
    state_.bytes_avail += static_cast<int64_t>(num_bytes);
    for (uint64_t i = 0; i < num_reqs; ++i) {
      auto it = state_.in_flight.find(priority);
      if (it == state_.in_flight.end()) {
        missing = true;
        break;
      }
      state_.in_flight.erase(it);
    }
  }
  if (missing) rt::report_task_failure("vexil_io::scheduler: released a read that was not in flight");
  start_ready();
}

void IoQueue::close() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    state_.done = true;
    wake = loop_running_;
  }
  if (wake) notify_.notify_one();
}

IoQueue::Snapshot IoQueue::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{state_.bytes_avail, state_.iops_avail, state_.pending.size(), state_.in_flight.size(), state_.done};
}

Task<void> io_task_loop(std::shared_ptr<IoQueue> queue, std::shared_ptr<rt::Semaphore> limit) {
  for (;;) {
    std::optional<rt::SemaphorePermit> permit;
    if (limit) {
      auto p = co_await limit->acquire();
      if (!p) {
        rt::report_task_failure("vexil_io::scheduler: the process-wide read limit was closed");
        co_return;
      }
      permit.emplace(std::move(p).value());
    }
    std::optional<IoTask> task;
    bool finished = false;
    {
      std::lock_guard lock(queue->mu_);
      task = queue->pop_locked();
      finished = !task && queue->state_.done && queue->state_.pending.empty();
      // A read that has to wait for a permit later spawns a loop again.
      if (finished) queue->loop_running_ = false;
    }
    if (task) {
      // The permit now belongs to the read; run_io_task gives it back.
      if (permit) permit->forget();
      dispatch_io_task(std::move(*task), limit);
      continue;
    }
    permit.reset();
    if (finished) co_return;
    co_await queue->notify_.notified();
  }
}

Error read_failure(pv::BoxError store_error) {
  return vexil_core::error_from_object_store_error(std::move(store_error));
}

namespace {

std::vector<std::pair<size_t, size_t>> task_parts(const IoTask& task) {
  std::vector<std::pair<size_t, size_t>> parts;
  parts.reserve(task.parts.size());
  for (const auto& p : task.parts) parts.emplace_back(size_t(p.start), size_t(p.end));
  return parts;
}

ReadResult read_result(os::Result<pv::Bytes> r) {
  if (r) return std::move(r).value();
  return pv::Err(read_failure(pv::BoxError::from(std::move(r).error())));
}

// A read that throws must still deliver, or its request would wait forever.
ReadResult thrown_result() {
  return pv::Err(vexil_core::Error::io(pv::BoxError::msg(rt::describe_exception(std::current_exception()))));
}

void finish_io_task(IoTask& task, ReadResult result, const std::shared_ptr<rt::Semaphore>& limit) {
  if (limit) limit->add_permits(1);
  task.when_done(std::move(result));
  task.reader.reset();
}

}  // namespace

namespace {

// The ranges a read of a reader that reads in place asks for.
std::vector<std::pair<size_t, size_t>> read_now_parts(const IoTask& task) {
  std::vector<std::pair<size_t, size_t>> parts = task_parts(task);
  if (task.parts.empty()) parts.emplace_back(size_t(task.start), size_t(task.end));
  return parts;
}

void read_in_place_with(IoTask task, const std::vector<std::pair<size_t, size_t>>& parts,
                        const std::shared_ptr<rt::Semaphore>& limit) {
  std::optional<ReadResult> result;
  try {
    result.emplace(read_result(task.reader->read_now(parts)));
  } catch (...) {
    result.emplace(thrown_result());
  }
  finish_io_task(task, std::move(*result), limit);
}

}  // namespace

void dispatch_io_task(IoTask task, std::shared_ptr<rt::Semaphore> limit) {
  if (!task.reader || !task.reader->reads_in_place()) {
    rt::spawn(rt::io_executor(), run_io_task(std::move(task), limit));
    return;
  }
  if (task.size() == 0) {
    // Nothing to read: the file is not asked, so no read of it is told.
    finish_io_task(task, pv::Bytes(), limit);
    return;
  }
  // Bytes already in memory (a mapped file, cached pages) are read and
  // delivered here, on the thread that made the request or freed the room:
  // no job, no wake-up of another thread, and a request whose reads are all
  // served so has its answer before it is awaited.
  std::optional<ReadResult> now;
  std::vector<std::pair<size_t, size_t>> parts;
  try {
    parts = read_now_parts(task);
    if (auto r = task.reader->read_at_once(parts)) now.emplace(read_result(std::move(*r)));
  } catch (...) {
    now.emplace(thrown_result());
  }
  if (now) {
    finish_io_task(task, std::move(*now), limit);
    return;
  }
  // A read that may wait for storage: one blocking-pool job reads and
  // completes, with no task on the I/O pool and no hop back to it.
  boost::asio::post(rt::blocking_executor(), [t = std::move(task), parts = std::move(parts), limit]() mutable {
    read_in_place_with(std::move(t), parts, limit);
  });
}

void run_io_task_in_place(IoTask task, std::shared_ptr<rt::Semaphore> limit) {
  if (task.size() == 0) {
    finish_io_task(task, pv::Bytes(), limit);
    return;
  }
  std::vector<std::pair<size_t, size_t>> parts;
  try {
    parts = read_now_parts(task);
  } catch (...) {
    finish_io_task(task, thrown_result(), limit);
    return;
  }
  read_in_place_with(std::move(task), parts, limit);
}

Task<void> run_io_task(IoTask task, std::shared_ptr<rt::Semaphore> limit) {
  std::optional<ReadResult> result;
  // A read of no bytes is answered empty without asking the store: object
  // stores refuse an empty range or answer it with the whole object, which
  // would fail a request that asked for nothing.
  if (task.parts.empty() && task.start == task.end) {
    result.emplace(pv::Bytes());
  } else {
    try {
      std::optional<os::Result<pv::Bytes>> read;
      if (task.parts.empty()) {
        read.emplace(co_await task.reader->read_range(task.start, task.end));
      } else {
        std::vector<std::pair<size_t, size_t>> parts = task_parts(task);
        read.emplace(co_await task.reader->read_ranges(std::move(parts)));
      }
      result.emplace(read_result(std::move(*read)));
    } catch (...) {
      result.emplace(thrown_result());
    }
  }
  finish_io_task(task, std::move(*result), limit);
}

// ---------------------------------------------------------------------------
// Scan scheduler.

ScanScheduler::~ScanScheduler() {
  if (io_queue_) io_queue_->close();
}

std::string ScanScheduler::debug() const {
  return fmt::format("ScanScheduler {{ object_store: {} }}", object_store_ ? object_store_->debug() : "None");
}

ScanSchedulerPtr scan_scheduler_new_with(SchedulerStorePtr object_store, uint64_t io_buffer_size,
                                         pv::Result<uint64_t, std::string> iops, const ProcessLimit& limit) {
  std::optional<std::string> config_error;
  uint32_t n = 0;
  if (!iops)
    config_error = iops.error();
  else
    n = static_cast<uint32_t>(std::min<uint64_t>(*iops, std::numeric_limits<uint32_t>::max()));
  if (!config_error && !limit) config_error = limit.error();
  auto queue = std::make_shared<IoQueue>(io_buffer_size, n, config_error, config_error ? nullptr : limit.value());
  return std::make_shared<ScanScheduler>(std::move(object_store), std::move(queue));
}

ScanSchedulerPtr scan_scheduler_new(SchedulerStorePtr object_store, uint64_t io_buffer_size) {
  auto iops = io_parallelism(object_store->io_parallelism());
  return scan_scheduler_new_with(std::move(object_store), io_buffer_size, std::move(iops), process_io_limit_init());
}

uint64_t default_io_buffer_size(const SchedulerStore& object_store, const EnvLookup& env) {
  auto n = io_parallelism(object_store.io_parallelism(), env);
  if (!n) return 0;
  // A count past what the byte budget can express leaves it unbounded.
  return *n > std::numeric_limits<uint64_t>::max() / kBufferPerIop ? std::numeric_limits<uint64_t>::max()
                                                                   : *n * kBufferPerIop;
}

Task<vexil_core::Result<FileScheduler>> scan_scheduler_open_file(ScanSchedulerPtr scheduler, os::Path path,
                                                                 uint64_t base_priority) {
  auto store = scheduler->object_store();
  auto reader = co_await store->open(path);
  if (!reader) co_return pv::Err(std::move(reader).error());
  std::shared_ptr<const ObjectReader> shared(std::move(reader).value());
  co_return FileScheduler(std::move(shared), std::move(scheduler), store->block_size(), base_priority);
}

// ---------------------------------------------------------------------------
// Requests.

Error failed_request(Error read_error) { return Error::wrapped(pv::BoxError::from(std::move(read_error))); }

ReleaseGuard& ReleaseGuard::operator=(ReleaseGuard&& o) noexcept {
  if (this != &o) {
    release();
    q_ = std::move(o.q_);
    num_bytes_ = o.num_bytes_;
    priority_ = o.priority_;
    num_reqs_ = o.num_reqs_;
  }
  return *this;
}

void ReleaseGuard::release() {
  if (auto q = std::exchange(q_, nullptr)) q->release(num_bytes_, priority_, num_reqs_);
}

namespace {

// The collecting point of one request; completes when its last holder goes.
struct RequestBatch {
  RequestBatch(std::shared_ptr<IoQueue> q, u128 p, size_t reads, size_t ranges, rt::OneshotSender<IoResponse> tx)
      : queue(std::move(q)), priority(p), num_reqs(reads), buffers(ranges), on_complete(std::move(tx)) {}
  ~RequestBatch() {
    // The batch's share of the queue goes into the response: once it is
    // sent, nothing here holds the queue, so a requester that drops its
    // scheduler right after receiving frees the queue with it (a copy would
    // keep the queue alive on this thread until the members are destroyed).
    IoResponse resp{std::vector<pv::Bytes>(), ReleaseGuard(std::move(queue), num_bytes, priority, num_reqs)};
    if (error)
      resp.data = pv::Err(failed_request(std::move(*error)));
    else
      resp.data = std::move(buffers);
    // With the receiver gone the response comes back and is dropped here,
    // which gives its bytes back to the queue.
    (void)on_complete.send(std::move(resp));
  }

  std::mutex mu;
  std::shared_ptr<IoQueue> queue;
  u128 priority;
  std::optional<Error> error;
  uint64_t num_bytes = 0;
  uint64_t num_reqs;
  std::vector<pv::Bytes> buffers;
  rt::OneshotSender<IoResponse> on_complete;
};

}  // namespace

std::vector<ByteRange> merge_ranges(const std::vector<ByteRange>& sorted, uint64_t block_size,
                                    std::vector<size_t>* owner) {
  std::vector<ByteRange> out;
  if (owner) owner->assign(sorted.size(), 0);
  for (size_t k = 0; k < sorted.size(); ++k) {
    const ByteRange& r = sorted[k];
    if (!out.empty()) {
      ByteRange& cur = out.back();
      uint64_t reach = cur.end > std::numeric_limits<uint64_t>::max() - block_size
                           ? std::numeric_limits<uint64_t>::max()
                           : cur.end + block_size;
      if (r.start <= reach) {
        cur.end = std::max(cur.end, r.end);
        if (owner) (*owner)[k] = out.size() - 1;
        continue;
      }
    }
    out.push_back(r);
    if (owner) (*owner)[k] = out.size() - 1;
  }
  return out;
}

std::vector<std::vector<size_t>> group_small_ranges(const std::vector<ByteRange>& merged) {
  size_t small = 0;
  uint64_t small_bytes = 0;
  for (const auto& r : merged) {
    if (r.size() >= kGroupedRangeMax) continue;
    ++small;
    small_bytes += r.size();
  }
  const size_t reads =
      size_t(std::clamp<uint64_t>((small_bytes + kGroupBytesMin - 1) / kGroupBytesMin, 1, kReadGroups));
  const size_t per_group = std::max<size_t>(1, (small + reads - 1) / reads);
  std::vector<std::vector<size_t>> groups;
  std::vector<size_t> current;
  uint64_t current_bytes = 0;
  auto close = [&] {
    if (!current.empty()) groups.push_back(std::move(current));
    current.clear();
    current_bytes = 0;
  };
  for (size_t i = 0; i < merged.size(); ++i) {
    const uint64_t n = merged[i].size();
    if (n >= kGroupedRangeMax) {
      close();
      groups.push_back({i});
      continue;
    }
    if (current.size() >= per_group || current_bytes + n > kGroupBytesMax) close();
    current.push_back(i);
    current_bytes += n;
  }
  close();
  return groups;
}

PendingRequest FileScheduler::submit_request(std::vector<ByteRange> ranges, uint64_t priority) const {
  PendingRequest out;
  const auto& queue = root_->io_queue();
  if (const auto& cfg = queue->config_error()) {
    out.failed_.emplace(Error::invalid_input(pv::BoxError::msg(*cfg)));
    return out;
  }
  // Merged in start order; each requested range remembers its read so the
  // results come back in request order.
  auto plan = merge_request(ranges, block_size_);
  if (!plan.has_value()) {
    out.failed_.emplace(std::move(plan).error());
    return out;
  }
  out.merged_ = std::move(plan.value().merged);
  out.owner_ = std::move(plan.value().owner);
  out.requested_ = std::move(ranges);

  u128 p = read_priority(base_priority_, priority);
  auto [tx, rx] = rt::oneshot<IoResponse>();
  out.rx_ = std::move(rx);
  // While debug tracing is on, every merged range is a read of its own, as
  // the queue tells its reads one by one (their budget and their range
  // reads).
  if (reader_ && reader_->reads_ranges_together() && out.merged_.size() > 1 &&
      !pv::tracing::enabled(pv::tracing::Level::debug)) {
    // Many small ranges of one file: a few reads serve them all.
    auto groups = group_small_ranges(out.merged_);
    auto batch = std::make_shared<RequestBatch>(queue, p, groups.size(), out.merged_.size(), std::move(tx));
    for (auto& members : groups) {
      IoTask task{reader_, nullptr, out.merged_[members.front()].start, out.merged_[members.back()].end, p};
      if (members.size() > 1) {
        for (size_t i : members) {
          task.parts.push_back(out.merged_[i]);
          task.parts_bytes += out.merged_[i].size();
        }
      }
      const uint64_t size = task.size();
      std::vector<ByteRange> ranges;
      for (size_t i : members) {
        ranges.push_back(out.merged_[i]);
        // One line per merged range, whichever read serves it.
        PV_TRACE(kTarget, "Inserting I/O request for {} bytes with priority ({},{}) into I/O queue",
                 out.merged_[i].size(), base_priority_, priority);
      }
      task.when_done = [batch, members = std::move(members), ranges = std::move(ranges), size](ReadResult r) mutable {
        auto b = std::move(batch);
        b->queue->read_done();
        std::lock_guard lock(b->mu);
        b->num_bytes += size;
        if (!r) {
          if (!b->error) b->error.emplace(std::move(r).error());
          return;
        }
        // The parts lie end to end in the buffer.
        const pv::Bytes& all = r.value();
        size_t at = 0;
        for (size_t k = 0; k < members.size(); ++k) {
          pv::Bytes piece;
          if (!all.checked_slice(at, size_t(ranges[k].size()), &piece)) {
            if (!b->error)
              b->error.emplace(Error::internal(fmt::format("a read of {} ranges returned {} bytes where {} were asked",
                                                           members.size(), all.size(), size)));
            return;
          }
          b->buffers[members[k]] = std::move(piece);
          at += size_t(ranges[k].size());
        }
      };
      queue->push(std::move(task));
    }
    return out;
  }
  auto batch = std::make_shared<RequestBatch>(queue, p, out.merged_.size(), out.merged_.size(), std::move(tx));
  for (size_t i = 0; i < out.merged_.size(); ++i) {
    const ByteRange m = out.merged_[i];
    auto when_done = [batch, i, size = m.size()](ReadResult r) mutable {
      auto b = std::move(batch);
      b->queue->read_done();
      {
        std::lock_guard lock(b->mu);
        b->num_bytes += size;
        if (r)
          b->buffers[i] = std::move(r).value();
        else if (!b->error)
          b->error.emplace(std::move(r).error());
      }
    };
    PV_TRACE(kTarget, "Inserting I/O request for {} bytes with priority ({},{}) into I/O queue", m.size(),
             base_priority_, priority);
    queue->push(IoTask{reader_, std::move(when_done), m.start, m.end, p});
  }
  return out;
}

Task<vexil_core::Result<std::vector<pv::Bytes>>> PendingRequest::wait() {
  if (failed_) {
    Error e = std::move(*failed_);
    failed_.reset();
    co_return pv::Err(std::move(e));
  }
  auto got = co_await rx_.recv();
  if (!got) co_return pv::Err(Error::internal("the I/O request ended without a response"));
  IoResponse resp = std::move(got).value();
  // The bytes come back before the data is looked at, failed requests too.
  resp.release.release();
  if (!resp.data) co_return pv::Err(std::move(resp.data).error());
  auto& buffers = resp.data.value();
  std::vector<pv::Bytes> result;
  result.reserve(requested_.size());
  for (size_t i = 0; i < requested_.size(); ++i) {
    const ByteRange& r = requested_[i];
    const ByteRange& m = merged_[owner_[i]];
    const pv::Bytes& buf = buffers[owner_[i]];
    uint64_t off = r.start - m.start;
    if (off + r.size() > buf.size())
      co_return pv::Err(Error::io(pv::BoxError::msg(
          fmt::format("short read: {} bytes returned for the range {}..{}", buf.size(), m.start, m.end))));
    result.push_back(buf.slice(off, r.size()));
  }
  co_return result;
}

namespace {
Task<vexil_core::Result<pv::Bytes>> single_of(PendingRequest p) {
  auto r = co_await p.wait();
  if (!r) co_return pv::Err(std::move(r).error());
  co_return std::move(r.value().front());
}
}  // namespace

Task<vexil_core::Result<pv::Bytes>> FileScheduler::submit_single(uint64_t start, uint64_t end,
                                                                 uint64_t priority) const {
  return single_of(submit_request({ByteRange{start, end}}, priority));
}

std::string FileScheduler::debug() const {
  return fmt::format("FileScheduler {{ reader: {}, root: {}, block_size: {}, base_priority: {} }}",
                     reader_ ? reader_->debug() : "None", root_ ? root_->debug() : "None", block_size_, base_priority_);
}

}  // namespace vexil_io::scheduler
