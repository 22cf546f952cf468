#include "vexil_io/object_writer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "pv/base/parse.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/huge_pages.h"
#include "vexil_io/object_store.h"

namespace vexil_io::object_writer {

namespace {
constexpr const char* kTarget = "vexil_io::object_writer";

template <class I>
std::optional<I> parse_env_number(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto r = pv::parse_int<I>(*v, pv::ParseOptions{.allow_plus = true});
  if (!r) return std::nullopt;
  return r.value();
}

pv::Result<size_t, std::string> initial_upload_size_of(const std::optional<std::string>& v) {
  auto n = parse_env_number<uint64_t>(v);
  if (!n) return kMinUploadSize;
  if (*n < kMinUploadSize) return pv::Err(std::string("VEXIL_INITIAL_UPLOAD_SIZE must be at least 5MB"));
  if (*n > kMaxUploadSize) return pv::Err(std::string("VEXIL_INITIAL_UPLOAD_SIZE must be at most 5GB"));
  return static_cast<size_t>(*n);
}

// Any value is taken; 0, which would let no part start and the writer wait
// for ever, counts as 1.
size_t upload_concurrency_of(const std::optional<std::string>& v) {
  auto n = parse_env_number<uint64_t>(v);
  if (!n) return UploadSettings{}.upload_concurrency;
  return static_cast<size_t>(std::max<uint64_t>(*n, 1));
}

uint16_t conn_reset_retries_of(const std::optional<std::string>& v) {
  return parse_env_number<uint16_t>(v).value_or(UploadSettings{}.conn_reset_retries);
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Each setting of the process is read from its own variable on its own first
// use and kept from then on.
const pv::Result<size_t, std::string>& process_initial_upload_size() {
  static const pv::Result<size_t, std::string> v = initial_upload_size_of(process_env("VEXIL_INITIAL_UPLOAD_SIZE"));
  return v;
}
}  // namespace

pv::Result<UploadSettings, std::string> upload_settings_from(const EnvLookup& env) {
  UploadSettings s;
  auto initial = initial_upload_size_of(env("VEXIL_INITIAL_UPLOAD_SIZE"));
  if (!initial) return pv::Err(std::move(initial).error());
  s.initial_upload_size = initial.value();
  s.upload_concurrency = upload_concurrency_of(env("VEXIL_UPLOAD_CONCURRENCY"));
  s.conn_reset_retries = conn_reset_retries_of(env("VEXIL_CONN_RESET_RETRIES"));
  return s;
}

pv::Result<UploadSettings, std::string> upload_settings() {
  const auto& initial = process_initial_upload_size();
  if (!initial) return pv::Err(initial.error());
  UploadSettings s;
  s.initial_upload_size = initial.value();
  s.upload_concurrency = upload_concurrency();
  s.conn_reset_retries = conn_reset_retries();
  return s;
}

vexil_core::Result<size_t> initial_upload_size() {
  const auto& initial = process_initial_upload_size();
  if (!initial) return pv::Err(vexil_core::error::invalid_input_from_string(initial.error()));
  return initial.value();
}
size_t upload_concurrency() {
  static const size_t v = upload_concurrency_of(process_env("VEXIL_UPLOAD_CONCURRENCY"));
  return v;
}
uint16_t conn_reset_retries() {
  static const uint16_t v = conn_reset_retries_of(process_env("VEXIL_CONN_RESET_RETRIES"));
  return v;
}

size_t next_part_capacity(size_t initial, size_t k, bool constant_size) {
  if (constant_size) return initial;
  return std::max(initial, (k / 100 + 1) * kMinUploadSize);
}

bool is_connection_reset(const os::Error& e) {
  if (e.kind() != os::ErrorKind::Generic || !e.cause()) return false;
  std::string text = e.cause()->display();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("connection reset by peer") != std::string::npos;
}

IoError io_error_from_store(const os::Error& e) {
  auto kind = e.kind() == os::ErrorKind::NotFound ? IoErrorKind::NotFound : IoErrorKind::Other;
  return IoError(kind, "", pv::BoxError::from(os::Error(e)));
}

namespace {

// A part buffer of `capacity` bytes or more. One of a huge page or more is
// mapped over whole huge pages (its last bytes past the capacity stay
// unused), so that none of its bytes lie on small pages: a local store
// writes a large part straight from this memory to the disk, and each
// small page is one more piece of the request the disk is handed (on a
// virtual disk the last megabyte of a 5 MiB part on small pages made its
// direct write take 2.4 ms instead of 1.3).
ReadBufferPool::Buffer part_buffer(size_t capacity) {
  const size_t n =
      capacity >= kHugePageBytes ? (capacity + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes : capacity;
  return ReadBufferPool::global()->acquire(n);
}

}  // namespace

ObjectWriter::ObjectWriter(os::StorePtr store, std::shared_ptr<const os::Path> path,
                           bool use_constant_size_upload_parts, pv::Result<UploadSettings, std::string> settings)
    : store_(std::move(store)),
      path_(std::move(path)),
      constant_(use_constant_size_upload_parts) {
  if (!settings) {
    // No part size is guessed in place of a refused one: the writer holds
    // no buffer and refuses to write.
    configuration_error_ = std::move(settings).error();
    capacity_ = 0;
    return;
  }
  settings_ = settings.value();
  capacity_ = settings_.initial_upload_size;
  buffer_ = part_buffer(capacity_);
}

ObjectWriter::~ObjectWriter() {
  // An upload whose completion was asked for is left as it stands, even
  // when that completion failed: only one still taking parts is aborted.
  if (phase_ == Phase::UploadingParts && upload_ && !completing_) {
    auto upload = std::move(upload_);
    auto abort_task = [](std::shared_ptr<os::MultipartUpload> up) -> Task<void> { (void)co_await up->abort(); };
    pv::runtime::spawn(pv::runtime::io_executor(), abort_task(std::move(upload)));
  }
  parts_.reset();
}

namespace {

// A part's task: after its pause, awaits the put-part operation `put` of
// the part (the upload is held until it is done) and yields its outcome,
// with the bytes kept for a re-send when it failed.
template <class PartOutcome>
Task<PartOutcome> await_part(std::shared_ptr<os::MultipartUpload> upload, uint32_t part_number, uint64_t offset,
                             pv::Bytes bytes, Task<os::Result<void>> put, std::chrono::milliseconds pause) {
  if (pause.count() > 0) co_await pv::runtime::sleep_for(pause);
  auto r = co_await std::move(put);
  PartOutcome out;
  out.part_number = part_number;
  out.offset = offset;
  if (!r) {
    out.bytes = std::move(bytes);
    out.error.emplace(std::move(r).error());
  } else {
    // A part sent is done with its buffer: it is back in the pool by the
    // time the part is joined, not when this frame happens to be freed.
    bytes = pv::Bytes();
  }
  co_return out;
}

}  // namespace

Task<ObjectWriter::PartOutcome> ObjectWriter::part_task(std::shared_ptr<os::MultipartUpload> upload,
                                                        uint32_t part_number, uint64_t offset, pv::Bytes bytes,
                                                        std::chrono::milliseconds pause) {
  // The put-part call is made here, as the part is submitted, in
  // submission order; the task awaits its operation (after the pause). A
  // store whose call starts the write (the local one) has the part under
  // way before the task first runs. Parts are cut in order, so every
  // part's place in the object is known.
  auto put = upload->put_part_at(part_number, offset, bytes);
  return await_part<PartOutcome>(std::move(upload), part_number, offset, std::move(bytes), std::move(put), pause);
}

void ObjectWriter::submit(uint32_t part_number, uint64_t offset, pv::Bytes bytes, std::chrono::milliseconds pause) {
  PV_DEBUG(kTarget, "MultipartUpload submitting part with {} bytes", bytes.size());
  parts_->spawn(part_task(upload_, part_number, offset, std::move(bytes), pause));
}

void ObjectWriter::submit_buffer() {
  uint64_t offset = position_ - buffered_;
  submit(part_number_, offset, take_buffer(false), std::chrono::milliseconds(0));
  ++part_number_;
}

pv::Bytes ObjectWriter::take_buffer(bool last) {
  // The buffer returns to the pool when the part's last reference goes.
  pv::Bytes b = std::move(buffer_).into_bytes().slice(0, buffered_);
  buffered_ = 0;
  capacity_ = last ? 0 : next_part_capacity(settings_.initial_upload_size, part_number_, constant_);
  buffer_ = last ? ReadBufferPool::Buffer{} : part_buffer(capacity_);
  return b;
}

namespace {

// A large copy into a part buffer is cut in pieces, copied by the writing
// task and by helpers on the I/O pool, each piece by whoever claims it
// first: a page of vectors (megabytes) reaches the store sooner than one
// thread copies it. The writing task hands out one helper and each helper
// the next, so the writer starts copying at once; it then waits only for
// pieces a helper is copying, never for a helper to start (one that starts
// late finds every piece claimed and leaves), and it does not return
// before every piece is copied, so no helper touches either buffer after.
constexpr size_t kSplitCopyBytes = 1 << 20;
constexpr size_t kCopyPieceBytes = 256 << 10;
constexpr size_t kCopyHelpers = 3;

// Copies of at least this size go past the caches (see stream_copy).
constexpr size_t kStreamCopyBytes = 64 << 10;

// Copies with stores that go to memory past the caches: a part buffer is
// read next by the device or the network, not by this process, and such
// stores do not first read each line they fill (a large copy into a part
// takes about a third less time).
void stream_copy(uint8_t* to, const uint8_t* from, size_t size) {
#if !defined(__SSE2__)
  std::memcpy(to, from, size);
#else
  size_t head = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
  if (head > size) head = size;
  std::memcpy(to, from, head);
  size_t i = head;
  for (; i + 64 <= size; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  std::memcpy(to + i, from + i, size - i);
  _mm_sfence();
#endif
}

struct SplitCopy {
  SplitCopy(uint8_t* to, const uint8_t* from, size_t size)
      : to(to), from(from), size(size), pieces((size + kCopyPieceBytes - 1) / kCopyPieceBytes) {}

  static void hand_out(const std::shared_ptr<SplitCopy>& self) {
    if (self->next.load(std::memory_order_relaxed) + 1 >= self->pieces) return;
    size_t left = self->helpers_left.load(std::memory_order_relaxed);
    do {
      if (left == 0) return;
    } while (!self->helpers_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
    boost::asio::post(pv::runtime::io_executor(), [self] {
      hand_out(self);
      self->claim_pieces();
    });
  }

  void claim_pieces() {
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces) return;
      const size_t at = k * kCopyPieceBytes;
      stream_copy(to + at, from + at, std::min(kCopyPieceBytes, size - at));
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) done.notify_one();
    }
  }

  void wait_copied() {
    for (size_t d = done.load(std::memory_order_acquire); d != pieces; d = done.load(std::memory_order_acquire))
      done.wait(d, std::memory_order_acquire);
  }

  uint8_t* const to;
  const uint8_t* const from;
  const size_t size;
  const size_t pieces;
  std::atomic<size_t> helpers_left{kCopyHelpers};
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
};

void copy_into_part(uint8_t* to, const uint8_t* from, size_t size) {
  if (size < kSplitCopyBytes) {
    if (size >= kStreamCopyBytes) {
      stream_copy(to, from, size);
    } else {
      std::memcpy(to, from, size);
    }
    return;
  }
  auto copy = std::make_shared<SplitCopy>(to, from, size);
  SplitCopy::hand_out(copy);
  copy->claim_pieces();
  copy->wait_copied();
}

}  // namespace

void ObjectWriter::append_to_buffer(std::span<const uint8_t> data) {
  if (data.empty()) return;
  copy_into_part(buffer_.data() + buffered_, data.data(), data.size());
  buffered_ += data.size();
  position_ += data.size();
}

pv::Result<void, IoError> ObjectWriter::take(pv::Result<PartOutcome, pv::runtime::JoinError> next,
                                             std::optional<uint32_t> keep_from) {
  // A task that ended without an outcome is reported as its failure.
  if (!next.has_value()) return lose(IoError(IoErrorKind::Other, "", pv::BoxError::msg(next.error().message)));
  PartOutcome out = std::move(next).value();
  const uint32_t part = out.part_number;
  auto r = settle(std::move(out));
  if (!r && keep_from && part >= *keep_from) {
    if (!kept_failure_) kept_failure_.emplace(std::move(r).error());
    return {};
  }
  return r;
}

Task<pv::Result<void, IoError>> ObjectWriter::join_one(std::optional<uint32_t> keep_from) {
  auto next = co_await parts_->join_next();
  if (!next) co_return pv::Result<void, IoError>{};
  co_return take(std::move(*next), keep_from);
}

pv::Result<void, IoError> ObjectWriter::take_finished() {
  if (!parts_) return {};
  while (auto next = parts_->try_join_next()) {
    auto r = take(std::move(*next), std::nullopt);
    if (!r) return r;
  }
  return {};
}

pv::Result<void, IoError> ObjectWriter::settle(PartOutcome out) {
  if (!out.error) return {};
  if (is_connection_reset(*out.error)) {
    if (reset_retries_ >= settings_.conn_reset_retries) {
      return lose(IoError(IoErrorKind::ConnectionReset,
                          fmt::format("Hit max retries ({}) for connection reset", settings_.conn_reset_retries),
                          *out.error->cause()));
    }
    ++reset_retries_;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto lo = settings_.reset_pause_min.count(), hi = settings_.reset_pause_max.count();
    auto pause = std::chrono::milliseconds(hi > lo ? std::uniform_int_distribution<long long>(lo, hi - 1)(rng) : lo);
    // The same part number again: the new attempt replaces the failed one.
    submit(out.part_number, out.offset, std::move(*out.bytes), pause);
    return {};
  }
  return lose(io_error_from_store(*out.error));
}

pv::Result<void, IoError> ObjectWriter::lose(IoError e) {
  if (!lost_) lost_ = e;
  return pv::Err(std::move(e));
}

Task<pv::Result<size_t, IoError>> ObjectWriter::write_vectored(std::span<const std::span<const uint8_t>> slices) {
  for (const auto& slice : slices)
    if (!slice.empty()) co_return co_await write(slice);
  co_return co_await write(std::span<const uint8_t>{});
}

namespace {
// The position is taken when tell is called, not when its answer is awaited.
Task<vexil_core::Result<size_t>> ready_position(size_t position) { co_return position; }
}  // namespace

Task<vexil_core::Result<size_t>> ObjectWriter::tell() { return ready_position(position_); }

Task<pv::Result<size_t, IoError>> ObjectWriter::write(std::span<const uint8_t> data) {
  if (data.empty()) co_return size_t{0};
  if (configuration_error_) co_return pv::Err(IoError(IoErrorKind::InvalidInput, *configuration_error_));
  if (lost_) co_return pv::Err(*lost_);
  if (phase_ == Phase::Done || capacity_ == 0)
    co_return pv::Err(
        IoError(IoErrorKind::Other, fmt::format("write to finished object writer for {}", path_->as_str())));
  // Parts that have ended are looked at first: a failed one fails this
  // write, a reset one is sent again.
  if (auto d = take_finished(); !d) co_return pv::Err(std::move(d).error());
  // A full buffer waits for a slot before it goes out as a part.
  while (buffered_ == capacity_) {
    if (phase_ == Phase::Buffering) {
      auto s = co_await start_upload();
      if (!s) co_return pv::Err(std::move(s).error());
    }
    if (parts_->size() < settings_.upload_concurrency) {
      submit_buffer();
    } else {
      auto j = co_await join_one();
      if (!j) co_return pv::Err(std::move(j).error());
    }
  }
  size_t n = std::min(data.size(), capacity_ - buffered_);
  append_to_buffer(data.first(n));
  if (buffered_ == capacity_ && phase_ == Phase::Buffering) {
    // The first full buffer starts the multipart upload.
    auto s = co_await start_upload();
    if (!s) co_return pv::Err(std::move(s).error());
    submit_buffer();
  } else if (buffered_ == capacity_ && parts_->size() < settings_.upload_concurrency) {
    submit_buffer();
  }
  co_return n;
}

size_t ObjectWriter::room() const {
  if (phase_ == Phase::Done || buffered_ + 1 >= capacity_) return 0;
  return capacity_ - 1 - buffered_;
}

size_t ObjectWriter::buffered_room() const {
  // A part that has ended is looked at by the next write first.
  if (parts_ && parts_->has_finished()) return 0;
  return room();
}

bool ObjectWriter::write_buffered(std::span<const uint8_t> data) {
  if (data.size() > room()) return false;
  append_to_buffer(data);
  return true;
}

Task<pv::Result<void, IoError>> ObjectWriter::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto r = co_await write(data);
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value() == 0) co_return pv::Err(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(r.value());
  }
  co_return pv::Result<void, IoError>{};
}

Task<pv::Result<void, IoError>> ObjectWriter::start_upload() {
  auto up = co_await store_->put_multipart(*path_);
  if (!up) co_return pv::Err(IoError(IoErrorKind::Other, "", pv::BoxError::from(std::move(up).error())));
  upload_ = std::shared_ptr<os::MultipartUpload>(std::move(up).value());
  parts_ = std::make_unique<pv::runtime::TaskSet<PartOutcome>>(pv::runtime::io_executor());
  phase_ = Phase::UploadingParts;
  co_return pv::Result<void, IoError>{};
}

Task<pv::Result<void, IoError>> ObjectWriter::write_all_bytes(pv::Bytes data) {
  while (!data.empty()) {
    if (buffered_ == 0 && capacity_ > 0 && phase_ != Phase::Done && data.size() >= capacity_) {
      // A whole part straight from the caller's bytes, after the parts that
      // have ended are looked at, as by a write.
      if (lost_) co_return pv::Err(*lost_);
      if (auto d = take_finished(); !d) co_return pv::Err(std::move(d).error());
      if (phase_ == Phase::Buffering) {
        auto s = co_await start_upload();
        if (!s) co_return s;
      }
      while (parts_->size() >= settings_.upload_concurrency) {
        auto j = co_await join_one();
        if (!j) co_return j;
      }
      size_t n = capacity_;
      pv::Bytes part = data.slice(0, n);
      data = data.slice_from(n);
      uint64_t offset = position_;
      position_ += n;
      submit(part_number_, offset, std::move(part), std::chrono::milliseconds(0));
      capacity_ = next_part_capacity(settings_.initial_upload_size, part_number_, constant_);
      ++part_number_;
      if (buffer_.size() < capacity_) buffer_ = part_buffer(capacity_);
      continue;
    }
    auto r = co_await write(std::span<const uint8_t>(data.data(), data.size()));
    if (!r) co_return pv::Err(std::move(r).error());
    if (r.value() == 0) co_return pv::Err(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.slice_from(r.value());
  }
  co_return pv::Result<void, IoError>{};
}

bool ObjectWriter::send_last_part() {
  if (configuration_error_ || lost_ || phase_ != Phase::UploadingParts || buffered_ == 0 ||
      parts_->size() >= settings_.upload_concurrency)
    return false;
  last_sent_ = part_number_;
  uint64_t offset = position_ - buffered_;
  submit(part_number_, offset, take_buffer(true), std::chrono::milliseconds(0));
  return true;
}

Task<pv::Result<void, IoError>> ObjectWriter::flush() {
  co_return co_await flush_keeping_from(last_sent_.value_or(UINT32_MAX));
}

Task<pv::Result<void, IoError>> ObjectWriter::flush_keeping_from(uint32_t first_kept) {
  if (lost_) co_return pv::Err(*lost_);
  if (phase_ != Phase::UploadingParts) co_return pv::Result<void, IoError>{};
  while (!parts_->empty()) {
    auto j = co_await join_one(first_kept);
    if (!j) co_return j;
  }
  co_return pv::Result<void, IoError>{};
}

Task<pv::Result<void, IoError>> ObjectWriter::shutdown() {
  if (configuration_error_) co_return pv::Err(IoError(IoErrorKind::InvalidInput, *configuration_error_));
  if (lost_) co_return pv::Err(*lost_);
  if (phase_ == Phase::Done) co_return pv::Result<void, IoError>{};
  if (phase_ == Phase::Buffering) {
    auto b = take_buffer(true);
    auto r = co_await store_->put(*path_, std::move(b));
    if (!r) co_return lose(IoError(IoErrorKind::Other, "", pv::BoxError::from(std::move(r).error())));
    phase_ = Phase::Done;
    co_return pv::Result<void, IoError>{};
  }
  if (buffered_ > 0) {
    while (parts_->size() >= settings_.upload_concurrency) {
      auto j = co_await join_one();
      if (!j) co_return j;
    }
    uint64_t offset = position_ - buffered_;
    submit(part_number_, offset, take_buffer(true), std::chrono::milliseconds(0));
  } else {
    capacity_ = 0;
  }
  while (!parts_->empty()) {
    auto j = co_await join_one();
    if (!j) co_return j;
  }
  if (kept_failure_) co_return pv::Err(*std::exchange(kept_failure_, std::nullopt));
  completing_ = true;
  auto c = co_await upload_->complete();
  if (!c) co_return pv::Err(IoError(IoErrorKind::Other, "", pv::BoxError::from(std::move(c).error())));
  phase_ = Phase::Done;
  upload_.reset();
  parts_.reset();
  co_return pv::Result<void, IoError>{};
}

std::unique_ptr<ObjectWriter> make_object_writer(const ObjectStore& store, const os::Path& path) {
  return std::make_unique<ObjectWriter>(store.inner, std::make_shared<const os::Path>(path),
                                        store.use_constant_size_upload_parts, upload_settings());
}

namespace {
Task<std::unique_ptr<ObjectWriter>> ready_writer(std::unique_ptr<ObjectWriter> w) { co_return w; }
}  // namespace

Task<std::unique_ptr<ObjectWriter>> object_writer_new(const ObjectStore& store, const os::Path& path) {
  return ready_writer(make_object_writer(store, path));
}

Task<vexil_core::Status> object_writer_shutdown(ObjectWriter& w) {
  auto r = co_await w.shutdown();
  if (!r)
    co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg(
        fmt::format("failed to shutdown object writer for {}: {}", w.path().as_str(), r.error().display()))));
  co_return vexil_core::Status{};
}

}  // namespace vexil_io::object_writer
