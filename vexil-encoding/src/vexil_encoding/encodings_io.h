// Where decoders get page bytes from.
//
// `EncodingsIo::submit_request` queues its reads when it is called, not when
// the result is awaited: page schedulers call it while they schedule, so the
// I/O layer sees every read of a scan line in priority order before anybody
// waits. The result is a `PendingIo`, awaited once.
//
// Two implementations: `VexilEncodingsIo`, the data-file reader's, passes
// requests to the file's `FileScheduler`; `InMemoryEncodingsIo` serves a file
// image from memory and records every request, and can hold responses back
// or fail chosen requests (tests, tools).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pv/base/bytes.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/scheduler.h"

namespace vexil_encoding::io {

using pv::runtime::Task;
using vexil_core::Result;
using ByteRange = vexil_io::scheduler::ByteRange;
using IoResult = Result<std::vector<pv::Bytes>>;
// The buffers a page keeps of its answer: most pages read one range.
using PageBuffers = boost::container::small_vector<pv::Bytes, 1>;

// The share of one request in a request gathered with others (see
// `GatheringEncodingsIo`): `count` buffers from `first` on.
struct GatheredRequest;
struct GatheredPart {
  std::shared_ptr<GatheredRequest> request;
  uint32_t first = 0;
  uint32_t count = 0;
};

// A read that has been queued. Dropping it unawaited is allowed.
class PendingIo {
 public:
  // An empty pending read: waiting for it is an error.
  PendingIo() = default;
  explicit PendingIo(IoResult ready) : state_(std::in_place_index<0>, std::make_unique<IoResult>(std::move(ready))) {}
  explicit PendingIo(pv::runtime::OneshotReceiver<IoResult> rx) : state_(std::in_place_index<1>, std::move(rx)) {}
  explicit PendingIo(vexil_io::scheduler::PendingRequest request)
      : state_(std::in_place_index<2>, std::make_unique<vexil_io::scheduler::PendingRequest>(std::move(request))) {}
  explicit PendingIo(GatheredPart part) : state_(std::in_place_index<3>, std::move(part)) {}
  PendingIo(PendingIo&&) noexcept = default;
  PendingIo& operator=(PendingIo&&) noexcept = default;

  // One buffer per requested range, in request order. Call once.
  Task<IoResult> wait();
  // The answer, when it is in already (a read answered at once, or a share
  // of a gathered read whose answer came), taken without a wait; nullopt
  // otherwise, and the read is then still awaited with `wait`. A wide read
  // so awaits the gathered request once instead of once per page.
  std::optional<IoResult> take_ready();
  // As `take_ready`, the buffers put into `out`: a share of a gathered read
  // is taken from the gathered answer where it lies, without a list of its
  // own. nullopt when the answer is not in yet.
  std::optional<vexil_core::Status> take_ready_into(PageBuffers& out);

 private:
  // The answer held by a read answered at once; an empty pending read
  // answers with an error.
  IoResult& ready_answer();

  // A pending read is kept by every page of a scan until the page's decoder
  // is made, and most are shares of a gathered read: the larger states (a
  // ready answer, a request of the scheduler) are boxed.
  std::variant<std::unique_ptr<IoResult>, pv::runtime::OneshotReceiver<IoResult>,
               std::unique_ptr<vexil_io::scheduler::PendingRequest>, GatheredPart>
      state_;
};

class EncodingsIo {
 public:
  virtual ~EncodingsIo() = default;
  virtual std::string debug() const = 0;
  // Queues the reads of `ranges` (in any order) before it returns. The
  // ranges are read from the caller's storage during the call only.
  virtual PendingIo submit_request(std::span<const ByteRange> ranges, uint64_t priority) const = 0;
  // The same with ranges the caller gives up: an I/O that keeps its
  // requests' ranges takes these as they are.
  virtual PendingIo submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const {
    return submit_request(std::span<const ByteRange>(ranges), priority);
  }
  // One range; the answer is a list of exactly one buffer.
  PendingIo submit_single(ByteRange range, uint64_t priority) const;
  // The size of the file behind, when known: positions that come from the
  // file itself (blob descriptions) are checked against it before a read.
  virtual std::optional<uint64_t> file_size() const { return std::nullopt; }
  // The file's bytes, when they are all in memory already (a mapping of
  // the file) and reads of them are views or copies made at once; empty
  // otherwise. They live as long as this I/O.
  virtual std::span<const uint8_t> resident_bytes() const { return {}; }
};
using EncodingsIoPtr = std::shared_ptr<const EncodingsIo>;

// The buffer of a one-range answer: the last of the list (the others are released).
Result<pv::Bytes> single_range_result(std::vector<pv::Bytes> buffers);
// Awaits a one-range request.
Task<Result<pv::Bytes>> wait_single(PendingIo pending);

// The data-file reader's I/O: every request goes to the file's scheduler,
// whose delivery step gives the bytes back to the scan's budget.
class VexilEncodingsIo final : public EncodingsIo {
 public:
  explicit VexilEncodingsIo(vexil_io::FileScheduler scheduler, std::optional<uint64_t> file_size = std::nullopt)
      : scheduler_(std::move(scheduler)), file_size_(file_size) {}
  std::string debug() const override;
  PendingIo submit_request(std::span<const ByteRange> ranges, uint64_t priority) const override;
  PendingIo submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const override;
  std::optional<uint64_t> file_size() const override { return file_size_; }
  const vexil_io::FileScheduler& scheduler() const { return scheduler_; }

 private:
  vexil_io::FileScheduler scheduler_;
  std::optional<uint64_t> file_size_;
};

// The reads of one scheduling step gathered into one request per priority.
// Between `gather` and `send`, requests are kept and answered with their
// share of the gathered request; `send` hands each gathered request to the
// I/O behind, where its ranges are merged and read together. A step over
// many columns so makes a few reads instead of one request (and one
// hand-off to the I/O pool and back) per page. Outside a step, requests go
// straight on. The first waiter of a gathered request awaits it for all
// its parts; a failed request fails every part with its error. A request
// holding a range placed on huge pages goes straight on, read alone.
class GatheringEncodingsIo final : public EncodingsIo {
 public:
  explicit GatheringEncodingsIo(EncodingsIoPtr inner) : inner_(std::move(inner)) {}
  std::string debug() const override;
  PendingIo submit_request(std::span<const ByteRange> ranges, uint64_t priority) const override;
  PendingIo submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const override;
  std::optional<uint64_t> file_size() const override { return inner_->file_size(); }
  std::span<const uint8_t> resident_bytes() const override { return inner_->resident_bytes(); }
  // Requests from now on are kept until `send`.
  void gather() const;
  // Sends what was kept, in the order of the first request of each
  // priority, and stops keeping requests.
  void send() const;

 private:
  // A request kept for the gathered one, or nullopt when it goes straight on.
  std::optional<PendingIo> keep(std::span<const ByteRange> ranges, uint64_t priority) const;

  EncodingsIoPtr inner_;
  mutable std::mutex mu_;
  mutable bool gathering_ = false;
  mutable std::vector<std::shared_ptr<GatheredRequest>> kept_;
};

// One request as the in-memory I/O saw it.
struct RecordedRequest {
  std::vector<ByteRange> ranges;
  uint64_t priority = 0;
  uint64_t bytes() const;
  friend bool operator==(const RecordedRequest&, const RecordedRequest&) = default;
};

// A file image in memory. Requests are recorded in the order they are made
// and answered at once, unless held (`hold_responses`) until `release_held`;
// requests whose number (counting from 0) is marked with `fail_request`
// answer with an IO error. A range past the end of the image is an IO error.
class InMemoryEncodingsIo final : public EncodingsIo {
 public:
  explicit InMemoryEncodingsIo(pv::Bytes image) : image_(std::move(image)) {}
  static std::shared_ptr<InMemoryEncodingsIo> make(pv::Bytes image) {
    return std::make_shared<InMemoryEncodingsIo>(std::move(image));
  }

  std::string debug() const override;
  using EncodingsIo::submit_request;
  PendingIo submit_request(std::span<const ByteRange> ranges, uint64_t priority) const override;
  std::optional<uint64_t> file_size() const override { return image_.size(); }

  void hold_responses(bool hold);
  // Answers every held request, in request order; returns how many.
  size_t release_held();
  void fail_request(uint64_t request_number);

  std::vector<RecordedRequest> requests() const;
  uint64_t num_requests() const;
  uint64_t bytes_read() const;
  size_t num_held() const;
  void clear_requests();
  const pv::Bytes& image() const { return image_; }

 private:
  IoResult answer(std::span<const ByteRange> ranges, bool fail) const;

  pv::Bytes image_;
  mutable std::mutex mu_;
  mutable std::vector<RecordedRequest> requests_;
  mutable uint64_t next_number_ = 0;
  bool hold_ = false;
  std::set<uint64_t> failing_;
  struct Held {
    std::vector<ByteRange> ranges;
    bool fail = false;
    pv::runtime::OneshotSender<IoResult> tx;
  };
  mutable std::deque<Held> held_;
};

}  // namespace vexil_encoding::io

namespace vexil_encoding {
using io::EncodingsIo;
using io::EncodingsIoPtr;
using io::GatheringEncodingsIo;
using io::InMemoryEncodingsIo;
using io::PendingIo;
using io::single_range_result;
using io::VexilEncodingsIo;
}  // namespace vexil_encoding
