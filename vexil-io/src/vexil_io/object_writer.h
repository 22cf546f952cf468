// Writing one object from a stream of bytes: small objects with one put,
// large ones as a multipart upload with a bounded number of parts in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pv/objectstore/store.h"
#include "pv/runtime/task_set.h"
#include "vexil_core/error.h"
#include "vexil_io/io_error.h"
#include "vexil_io/read_buffer_pool.h"

namespace vexil_io {
struct ObjectStore;
}

namespace vexil_io::object_writer {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

inline constexpr size_t kMinUploadSize = 5ull * 1024 * 1024;
inline constexpr size_t kMaxUploadSize = 5ull * 1024 * 1024 * 1024;

struct UploadSettings {
  size_t initial_upload_size = kMinUploadSize;
  size_t upload_concurrency = 10;
  uint16_t conn_reset_retries = 20;
  // The pause before a part is sent again after a connection reset: drawn
  // uniformly from [min, max).
  std::chrono::milliseconds reset_pause_min{2000};
  std::chrono::milliseconds reset_pause_max{8000};
};

// Reads the three settings from an environment lookup (null: unset).
// Unparsable values give the defaults; an initial size outside 5 MiB..5 GiB
// is a configuration error; a concurrency of 0 counts as 1.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
pv::Result<UploadSettings, std::string> upload_settings_from(const EnvLookup& env);

// The process's settings: each is read from its variable on its own first
// use and kept. Only the initial size can be refused, and its refusal is
// the refusal of the whole set.
pv::Result<UploadSettings, std::string> upload_settings();
vexil_core::Result<size_t> initial_upload_size();
size_t upload_concurrency();
uint16_t conn_reset_retries();

// The capacity of the buffer that follows part `k`.
size_t next_part_capacity(size_t initial, size_t k, bool constant_size);

// True for a store error that reports a reset connection.
bool is_connection_reset(const os::Error& e);

// The byte writer the engine's file writers write through: writes taking
// as many bytes as they can, a flush of what was sent, the shutdown that
// stores the object, and the position reached. ObjectWriter is its only
// implementation.
class ObjectSink {
 public:
  virtual ~ObjectSink() = default;
  // Takes at least one byte of a non-empty `data`; none of an empty one.
  virtual Task<pv::Result<size_t, IoError>> write(std::span<const uint8_t> data) = 0;
  virtual Task<pv::Result<void, IoError>> flush() = 0;
  virtual Task<pv::Result<void, IoError>> shutdown() = 0;
  // Writes the first non-empty slice through `write` (an empty write when
  // every slice is empty): the slices are not gathered into one write.
  virtual Task<pv::Result<size_t, IoError>> write_vectored(std::span<const std::span<const uint8_t>> slices) = 0;
  virtual bool is_write_vectored() const = 0;
  // The bytes taken so far (buffered or uploaded): the position of the next
  // byte written.
  virtual Task<vexil_core::Result<size_t>> tell() = 0;
};

class ObjectWriter final : public ObjectSink {
 public:
  // A writer made with a configuration error (an initial upload size out of
  // range) is made all the same; its writes of any bytes and its shutdown
  // fail with that error, and nothing reaches the store.
  ObjectWriter(os::StorePtr store, std::shared_ptr<const os::Path> path, bool use_constant_size_upload_parts,
               pv::Result<UploadSettings, std::string> settings);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  // A writer released with its multipart upload open aborts that upload in
  // a detached task and cancels the parts in flight; one whose completion
  // was asked for, even if it failed, aborts nothing.
  ~ObjectWriter();

  // Takes as many bytes as fit in the current part buffer (at least one
  // when `data` is not empty, waiting for a part slot when needed).
  Task<pv::Result<size_t, IoError>> write(std::span<const uint8_t> data) override;
  Task<pv::Result<void, IoError>> write_all(std::span<const uint8_t> data);
  // Writes all of `data`, as write_all does; stretches that fill a whole
  // part go out as slices of `data` instead of being copied into the part
  // buffer. The parts are the same as write_all would cut.
  Task<pv::Result<void, IoError>> write_all_bytes(pv::Bytes data);
  // Copies `data` into the current part buffer at once, without waiting,
  // when it fits there whole and leaves room: a buffer that becomes full
  // goes out through `write`. False, with nothing taken, otherwise.
  bool write_buffered(std::span<const uint8_t> data);
  // How many bytes `write_buffered` takes at once now: none while a part
  // that has ended waits to be looked at by a write.
  size_t buffered_room() const;
  // Sends the buffered bytes at once as the object's last part, when the
  // upload has begun and a part slot is free, so that they go to the store
  // beside the parts still in flight; the writer takes no more bytes after
  // that. The part's failure is the shutdown's, as if shutdown had sent
  // it: a flush meanwhile keeps it for the shutdown to report. False, with
  // nothing sent, otherwise.
  bool send_last_part();
  // Waits for the parts already sent; buffered bytes stay.
  Task<pv::Result<void, IoError>> flush() override;
  // A flush that keeps the failure of a part numbered `first_kept` or
  // later for the shutdown to report, as if that part were still in
  // flight when the flush returned. The parts are numbered from 0 in the
  // order they are cut.
  Task<pv::Result<void, IoError>> flush_keeping_from(uint32_t first_kept);
  // How many parts have been cut so far: the number of the next one.
  uint32_t parts_cut() const { return part_number_; }
  // True when no part is in flight: a flush now has nothing to wait for
  // and nothing to report.
  bool flushed() const { return phase_ != Phase::UploadingParts || !parts_ || parts_->empty(); }
  // Finishes the object.
  Task<pv::Result<void, IoError>> shutdown() override;
  Task<pv::Result<size_t, IoError>> write_vectored(std::span<const std::span<const uint8_t>> slices) override;
  bool is_write_vectored() const override { return false; }
  // Completes at once and never fails.
  Task<vexil_core::Result<size_t>> tell() override;
  // The same count, read on the spot: for the file writers' own position,
  // which they answer without waiting.
  size_t position() const { return position_; }
  const os::Path& path() const { return *path_; }

  // For tests.
  bool upload_started() const { return upload_ != nullptr; }
  uint16_t reset_retries() const { return reset_retries_; }

 private:
  enum class Phase { Buffering, UploadingParts, Done };
  struct PartOutcome {
    uint32_t part_number = 0;
    uint64_t offset = 0;
    std::optional<pv::Bytes> bytes;
    std::optional<os::Error> error;
  };
  static Task<PartOutcome> part_task(std::shared_ptr<os::MultipartUpload> upload, uint32_t part_number, uint64_t offset,
                                     pv::Bytes bytes, std::chrono::milliseconds pause);
  void submit(uint32_t part_number, uint64_t offset, pv::Bytes bytes, std::chrono::milliseconds pause);
  // Sends the full buffer as the next part.
  void submit_buffer();
  pv::Bytes take_buffer(bool last);
  // Copies `data` (room for it is left) into the part buffer.
  void append_to_buffer(std::span<const uint8_t> data);
  // Opens the multipart upload on the first part.
  Task<pv::Result<void, IoError>> start_upload();
  // Waits for one part to finish and handles its outcome; the failure of
  // a part numbered `keep_from` or later is kept for the shutdown instead.
  Task<pv::Result<void, IoError>> join_one(std::optional<uint32_t> keep_from = std::nullopt);
  pv::Result<void, IoError> take(pv::Result<PartOutcome, pv::runtime::JoinError> next,
                                 std::optional<uint32_t> keep_from);
  // The outcomes of the parts that have already ended, taken without
  // waiting: the first failure among them.
  pv::Result<void, IoError> take_finished();
  size_t room() const;
  // A finished part's outcome: sent again after a connection reset.
  pv::Result<void, IoError> settle(PartOutcome out);
  // Fails with `e`, a failure that lost bytes, and keeps the first such.
  pv::Result<void, IoError> lose(IoError e);

  os::StorePtr store_;
  std::shared_ptr<const os::Path> path_;
  bool constant_;
  UploadSettings settings_;
  std::optional<std::string> configuration_error_;
  // The part being filled: its first `buffered_` bytes. Part buffers come
  // from the process's buffer pool and go back to it once the store has
  // let go of them, so that one upload after another, and the parts of a
  // long one, land in memory already mapped instead of faulting in fresh
  // pages for every part.
  ReadBufferPool::Buffer buffer_;
  size_t buffered_ = 0;
  size_t capacity_;
  Phase phase_ = Phase::Buffering;
  std::shared_ptr<os::MultipartUpload> upload_;
  std::unique_ptr<pv::runtime::TaskSet<PartOutcome>> parts_;
  uint32_t part_number_ = 0;
  // The part send_last_part sent, and its failure kept for the shutdown.
  std::optional<uint32_t> last_sent_;
  std::optional<IoError> kept_failure_;
  // The failure that lost bytes already taken (a part not sent again, the
  // whole put): every later write, flush and shutdown answers with it, so
  // that no object is stored without those bytes.
  std::optional<IoError> lost_;
  // The completion has been asked for.
  bool completing_ = false;
  size_t position_ = 0;
  uint16_t reset_retries_ = 0;
};

// The I/O error a store error becomes in the writer.
IoError io_error_from_store(const os::Error& e);

// A writer of the object at `path` (copied) in the store's inner store,
// with the store's part-size rule and the process's upload settings; its
// first part buffer is ready. Never an error: a refused upload setting is
// carried by the writer and reported by its first write or its shutdown.
// The writer is made when this is called; the step completes at once.
Task<std::unique_ptr<ObjectWriter>> object_writer_new(const ObjectStore& store, const os::Path& path);
// The same writer, made on the spot (the store's create).
std::unique_ptr<ObjectWriter> make_object_writer(const ObjectStore& store, const os::Path& path);

// Shutdown as the engine reports it: "failed to shutdown object writer for
// {path}: {error}".
Task<vexil_core::Status> object_writer_shutdown(ObjectWriter& w);
// The writer's position: the bytes it has taken so far.
inline Task<vexil_core::Result<size_t>> object_writer_tell(ObjectWriter& w) { return w.tell(); }
// Offers `data` (kept alive by the caller until the answer) to the writer:
// the write, pending while it waits for a part slot, answers with the
// number of bytes taken from the front of `data` (at least one and at most
// all of them, written after every byte taken before; 0 when nothing is
// offered) or with the I/O error that stopped it (a failed part upload, a
// writer already finished).
inline Task<pv::Result<size_t, IoError>> object_writer_poll_write(ObjectWriter& w, std::span<const uint8_t> data) {
  return w.write(data);
}
// Waits for the parts already sent and answers with the first failure
// among them; the buffered bytes stay where they are, so a writer that has
// not filled its first part answers at once and stores nothing.
inline Task<pv::Result<void, IoError>> object_writer_poll_flush(ObjectWriter& w) { return w.flush(); }
// Stores the object (one put when it never filled a part, else the last
// part and the completion) and answers once it is stored, or with the I/O
// error that stopped it; a writer already finished answers at once.
inline Task<pv::Result<void, IoError>> object_writer_poll_shutdown(ObjectWriter& w) { return w.shutdown(); }
// Releases the writer: a multipart upload still taking parts is aborted
// and its parts in flight cancelled; a finished object, one never past its
// first part and an upload whose completion was asked for are left alone.
inline void drop_object_writer(std::unique_ptr<ObjectWriter> w) { w.reset(); }

}  // namespace vexil_io::object_writer

namespace vexil_io {
using object_writer::ObjectWriter;
}
