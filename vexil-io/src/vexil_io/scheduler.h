// The read scheduler: every byte-range read of a scan goes through one
// queue that orders reads by priority, bounds the reads in flight and the
// bytes read ahead of their consumers, and merges near ranges of one file.
//
// A ScanScheduler owns the queue and its I/O loop; a FileScheduler is the
// per-file handle that submits lists of ranges and hands back one buffer per
// requested range, in request order, sliced out of the merged reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"
#include "pv/runtime/unique_function.h"
#include "vexil_core/error.h"
#include "vexil_io/object_reader.h"

namespace vexil_io::scheduler {

using u128 = unsigned __int128;
inline constexpr std::string_view kTarget = "vexil_io::scheduler";
inline constexpr uint64_t kBufferPerIop = uint64_t(1) << 25;

inline u128 read_priority(uint64_t base_priority, uint64_t request_priority) {
  return (u128(base_priority) << 64) | u128(request_priority);
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a scan scheduler needs of the store its files live in.
class SchedulerStore {
 public:
  virtual ~SchedulerStore() = default;
  virtual std::string debug() const = 0;
  // Gap in bytes up to which neighbouring ranges are read as one.
  virtual uint64_t block_size() const = 0;
  // The store's own read concurrency (before the environment override).
  virtual uint64_t io_parallelism() const = 0;
  virtual Task<vexil_core::Result<ObjectReaderPtr>> open(const os::Path& path) const = 0;
};
using SchedulerStorePtr = std::shared_ptr<const SchedulerStore>;

// ---------------------------------------------------------------------------
// Settings from the environment.

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// The store's read concurrency, or VEXIL_IO_THREADS when it is set (read on
// every call). A value that is not an unsigned decimal, or is 0, is a
// configuration error naming the variable.
pv::Result<uint64_t, std::string> io_parallelism(uint64_t store_value, const EnvLookup& env = process_env);

// The process-wide cap on reads in progress, from the text of
// VEXIL_PROCESS_IO_THREADS_LIMIT (nullopt: unset, no cap).
pv::Result<std::optional<uint32_t>, std::string> parse_process_io_limit(const std::optional<std::string>& value);

// The process's semaphore (null: no cap), read from the environment once.
using ProcessLimit = pv::Result<std::shared_ptr<pv::runtime::Semaphore>, std::string>;
const ProcessLimit& process_io_limit_init();

// ---------------------------------------------------------------------------
// The queue.

using ReadResult = vexil_core::Result<pv::Bytes>;

// One read: the bytes [start, end), or, when `parts` are given (ascending,
// within [start, end)), the bytes of every part laid end to end.
struct IoTask {
  std::shared_ptr<const ObjectReader> reader;
  pv::runtime::UniqueFunction<void(ReadResult)> when_done;
  uint64_t start = 0;
  uint64_t end = 0;
  u128 priority = 0;
  std::vector<ByteRange> parts;
  uint64_t parts_bytes = 0;
  uint64_t size() const { return parts.empty() ? end - start : parts_bytes; }
};

struct IoQueueState {
  std::vector<IoTask> pending;  // binary min-heap by priority
  // Priorities of the reads whose bytes are not yet released: one entry a
  // read, however many reads a wide scan keeps.
  std::multiset<u128> in_flight;
  std::chrono::steady_clock::time_point start;
  int64_t bytes_avail = 0;
  uint64_t last_warn = 0;
  uint32_t iops_avail = 0;
  bool done = false;
};

// Heap operations on `pending`.
void io_queue_heap_push(std::vector<IoTask>& heap, IoTask task);
IoTask io_queue_heap_pop(std::vector<IoTask>& heap);

// True when a throttle `elapsed_secs` after the queue's start warns, given
// the second of the last warning (0: never).
bool backpressure_should_warn(uint64_t last_warn, uint64_t elapsed_secs);

// Decides whether the top task starts now; if so removes it and charges it.
// `elapsed_secs` is the queue's age, used for the backpressure warning.
std::optional<IoTask> io_queue_pop(IoQueueState& state, uint64_t elapsed_secs);

// Reads start as soon as the rule above lets them: a push, a finished read
// or released bytes start what fits on the spot, from the calling thread
// (one thread at a time: the others leave their change to it). The queue's
// loop only starts reads that had to wait for a permit of the process-wide
// `limit`: it is spawned on the I/O pool the first time a read has to, so a
// queue whose reads all find a permit never wakes an I/O thread. Made with
// make_shared.
class IoQueue : public std::enable_shared_from_this<IoQueue> {
 public:
  IoQueue(uint64_t io_buffer_size, uint32_t iops, std::optional<std::string> config_error,
          std::shared_ptr<pv::runtime::Semaphore> limit = nullptr);

  void push(IoTask task);
  void read_done();
  void release(uint64_t num_bytes, u128 priority, uint64_t num_reqs);
  void close();

  // The configuration error every request of this queue fails with.
  const std::optional<std::string>& config_error() const { return config_error_; }

  // A copy of the accounting, for tests and debugging.
  struct Snapshot {
    int64_t bytes_avail;
    uint32_t iops_avail;
    size_t pending;
    size_t in_flight;
    bool done;
  };
  Snapshot snapshot() const;

 private:
  friend Task<void> io_task_loop(std::shared_ptr<IoQueue> queue, std::shared_ptr<pv::runtime::Semaphore> limit);
  // Starts every read that may start now; leaves the rest to the loop when
  // the process-wide limit has no permit free.
  void start_ready();
  std::optional<IoTask> pop_locked();
  mutable std::mutex mu_;
  IoQueueState state_;
  // A thread is in start_ready's loop (guarded by mu_).
  bool starting_ = false;
  // io_task_loop runs for this queue (guarded by mu_).
  bool loop_running_ = false;
  pv::runtime::Notify notify_;
  std::optional<std::string> config_error_;
  std::shared_ptr<pv::runtime::Semaphore> limit_;
};

// The queue's operations by the names its clients call them.
inline void io_queue_push(IoQueue& queue, IoTask task) { queue.push(std::move(task)); }
inline void io_queue_read_done(IoQueue& queue) { queue.read_done(); }
inline void io_queue_release(IoQueue& queue, uint64_t num_bytes, u128 priority, uint64_t num_reqs) {
  queue.release(num_bytes, priority, num_reqs);
}
inline void close_io_queue(IoQueue& queue) { queue.close(); }

// Runs one popped read: for readers that read in place, at once on the
// calling thread when the reader can make it without waiting (see
// ObjectReader::read_at_once), else on the blocking pool; as a task on the
// I/O pool for other readers.
void dispatch_io_task(IoTask task, std::shared_ptr<pv::runtime::Semaphore> limit);

Task<void> io_task_loop(std::shared_ptr<IoQueue> queue, std::shared_ptr<pv::runtime::Semaphore> limit);
Task<void> run_io_task(IoTask task, std::shared_ptr<pv::runtime::Semaphore> limit);
// The same read done on the calling thread, for readers that read in place.
void run_io_task_in_place(IoTask task, std::shared_ptr<pv::runtime::Semaphore> limit);

// ---------------------------------------------------------------------------
// Scan and file schedulers.

class ScanScheduler {
 public:
  ScanScheduler(SchedulerStorePtr store, std::shared_ptr<IoQueue> queue)
      : object_store_(std::move(store)), io_queue_(std::move(queue)) {}
  ScanScheduler(const ScanScheduler&) = delete;
  ScanScheduler& operator=(const ScanScheduler&) = delete;
  // Closes the queue: pending reads still run and deliver.
  ~ScanScheduler();

  const SchedulerStorePtr& object_store() const { return object_store_; }
  const std::shared_ptr<IoQueue>& io_queue() const { return io_queue_; }
  // "ScanScheduler { object_store: … }"
  std::string debug() const;

 private:
  SchedulerStorePtr object_store_;
  std::shared_ptr<IoQueue> io_queue_;
};
using ScanSchedulerPtr = std::shared_ptr<ScanScheduler>;

// Creates the queue and starts its loop on the I/O pool. Read concurrency
// comes from io_parallelism() and the process cap from
// process_io_limit_init(); a bad value of either makes every request fail
// with the configuration error.
ScanSchedulerPtr scan_scheduler_new(SchedulerStorePtr object_store, uint64_t io_buffer_size);
// The same with the settings given (tests; embedders with their own settings).
ScanSchedulerPtr scan_scheduler_new_with(SchedulerStorePtr object_store, uint64_t io_buffer_size,
                                         pv::Result<uint64_t, std::string> iops, const ProcessLimit& limit);

// 32 MiB per unit of read concurrency; 0 when the concurrency setting is bad.
uint64_t default_io_buffer_size(const SchedulerStore& object_store, const EnvLookup& env = process_env);

// The response a request's reads produce. Dropping it unreceived gives its
// bytes and in-flight places back to the queue.
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  ReleaseGuard(std::shared_ptr<IoQueue> q, uint64_t num_bytes, u128 priority, uint64_t num_reqs)
      : q_(std::move(q)), num_bytes_(num_bytes), priority_(priority), num_reqs_(num_reqs) {}
  ReleaseGuard(ReleaseGuard&& o) noexcept { *this = std::move(o); }
  ReleaseGuard& operator=(ReleaseGuard&& o) noexcept;
  ~ReleaseGuard() { release(); }
  void release();

 private:
  std::shared_ptr<IoQueue> q_;
  uint64_t num_bytes_ = 0;
  u128 priority_ = 0;
  uint64_t num_reqs_ = 0;
};

struct IoResponse {
  vexil_core::Result<std::vector<pv::Bytes>> data;
  ReleaseGuard release;
};

// The result of one submitted request. Dropping it before the result has
// arrived is allowed: the reads still run and their bytes come back.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&&) noexcept = default;
  PendingRequest& operator=(PendingRequest&&) noexcept = default;
  // One buffer per requested range, in request order. Call once.
  Task<vexil_core::Result<std::vector<pv::Bytes>>> wait();

 private:
  friend class FileScheduler;
  PendingRequest() = default;
  std::vector<ByteRange> merged_;
  std::vector<ByteRange> requested_;
  // merged index of each requested range
  std::vector<size_t> owner_;
  std::optional<vexil_core::Error> failed_;
  pv::runtime::OneshotReceiver<IoResponse> rx_;
};

class FileScheduler {
 public:
  FileScheduler(std::shared_ptr<const ObjectReader> reader, ScanSchedulerPtr root, uint64_t block_size,
                uint64_t base_priority)
      : reader_(std::move(reader)), root_(std::move(root)), block_size_(block_size), base_priority_(base_priority) {}

  const std::shared_ptr<const ObjectReader>& reader() const { return reader_; }
  const ScanSchedulerPtr& root() const { return root_; }
  uint64_t block_size() const { return block_size_; }
  uint64_t base_priority() const { return base_priority_; }

  // Queues the reads of `ranges` before it returns. Ranges may come in any
  // order; a range with end < start fails the request.
  PendingRequest submit_request(std::vector<ByteRange> ranges, uint64_t priority) const;
  Task<vexil_core::Result<pv::Bytes>> submit_single(uint64_t start, uint64_t end, uint64_t priority) const;

  // "FileScheduler { reader: …, root: …, block_size: …, base_priority: … }"
  std::string debug() const;

 private:
  std::shared_ptr<const ObjectReader> reader_;
  ScanSchedulerPtr root_;
  uint64_t block_size_;
  uint64_t base_priority_;
};

// A file scheduler's requests by the names its clients call them.
inline PendingRequest file_scheduler_submit_request(const FileScheduler& file, std::vector<ByteRange> ranges,
                                                    uint64_t priority) {
  return file.submit_request(std::move(ranges), priority);
}
inline Task<vexil_core::Result<pv::Bytes>> file_scheduler_submit_single(const FileScheduler& file, uint64_t start,
                                                                        uint64_t end, uint64_t priority) {
  return file.submit_single(start, end, priority);
}

// Opens `path` on the scheduler's store; the handle keeps the scheduler.
Task<vexil_core::Result<FileScheduler>> scan_scheduler_open_file(ScanSchedulerPtr scheduler, os::Path path,
                                                                 uint64_t base_priority = 0);

// The merge of ranges sorted by start: neighbours whose gap is at most
// `block_size` become one. `owner`, when given, receives the merged index of
// each input range.
std::vector<ByteRange> merge_ranges(const std::vector<ByteRange>& sorted, uint64_t block_size,
                                    std::vector<size_t>* owner = nullptr);

// Reads of small merged ranges that one read of a reader serves together
// (readers that read ranges together): consecutive ranges below
// kGroupedRangeMax join a group of at most `per_group` ranges and
// kGroupBytesMax bytes, where `per_group` spreads them over about
// kReadGroups reads, and over fewer when they hold less than
// kGroupBytesMin bytes a read (a small read costs less than the hand-off
// of another). Each group lists the merged indices it reads; larger
// ranges stay alone.
inline constexpr uint64_t kGroupedRangeMax = uint64_t(1) << 18;
inline constexpr uint64_t kGroupBytesMin = uint64_t(1) << 18;
inline constexpr uint64_t kGroupBytesMax = uint64_t(1) << 22;
inline constexpr size_t kReadGroups = 8;
std::vector<std::vector<size_t>> group_small_ranges(const std::vector<ByteRange>& merged);

}  // namespace vexil_io::scheduler

namespace vexil_io {
using scheduler::FileScheduler;
using scheduler::ScanScheduler;
}  // namespace vexil_io
