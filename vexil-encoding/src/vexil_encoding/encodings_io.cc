/*
 * Queues reads at once and lets their buffers be collected later, whether the answer is at hand,
 * comes through a channel, belongs to a scheduler request or is a slice of one larger read. While
 * a gathering step is open, ranges of equal priority are appended to one shared request, and the
 * caller gets back the position of its own buffers in it. Closing the step submits those requests;
 * one waiter then awaits the I/O behind and stores the result, from which the others take their
 * slices. The in-memory source answers through the same pending type.
 */
#include "vexil_encoding/encodings_io.h"

#include <algorithm>

#include <fmt/format.h>

#include "vexil_io/huge_pages.h"

namespace vexil_encoding::io {

using vexil_core::Error;

// Held by shared pointer from each share, so it outlives the step that made it. `mu` guards the
// fields from `sent` on; `ranges` is filled under the gatherer's own lock instead, and emptied
// once the request has left the kept list.
struct GatheredRequest {
  uint64_t priority = 0;
  std::mutex mu;
  std::vector<ByteRange> ranges;  // until sent
  bool sent = false;
  // The request behind, once sent, until a waiter takes it to await it.
  std::optional<PendingIo> pending;
  bool awaited = false;
  std::optional<IoResult> result;
  // Waiters woken when the result is in, or when the request is sent and
  // nobody awaits it yet (the one woken then awaits it).
  std::vector<pv::runtime::OneshotSender<bool>> waiters;

  // Sets the result (once) and wakes every waiter.
  void finish(IoResult r) {
    std::vector<pv::runtime::OneshotSender<bool>> wake;
    {
      std::lock_guard lock(mu);
      // The first result wins. `AwaitTurn` calls this again after a normal finish, and that second
      // call must change nothing.
      if (result) return;
      result.emplace(std::move(r));
      wake.swap(waiters);
    }
    // Sent outside the lock, because a woken waiter takes `mu` again to read the result.
    for (auto& w : wake) (void)w.send(true);
  }
};

namespace {

// The buffers of `part` in the gathered answer `all`.
Result<std::span<const pv::Bytes>> share_of(const IoResult& all, const GatheredPart& part) {
  if (!all) return pv::Err(vexil_core::clone_error(all.error()));
  const auto& buffers = all.value();
  // Widened before adding, so the sum cannot wrap in 32 bits. A share with first 3 and count 2
  // needs 5 buffers: an answer of 4 is refused, one of 5 gives the last two.
  if (size_t(part.first) + part.count > buffers.size())
    return pv::Err(Error::internal(fmt::format("a gathered read of {} buffers has no buffers {}..{}", buffers.size(),
                                               part.first, part.first + part.count)));
  return std::span<const pv::Bytes>(buffers).subspan(part.first, part.count);
}

IoResult part_of(const IoResult& all, const GatheredPart& part) {
  auto share = PV_TRY(share_of(all, part));
  return std::vector<pv::Bytes>(share.begin(), share.end());
}

// Ends the wait of the request's awaiting waiter: when it is dropped before
// the answer comes, the other parts fail instead of waiting for ever.
struct AwaitTurn {
  // A plain reference is enough: the waiter's `part` is declared before the turn, so it is
  // destroyed after it and keeps the request alive.
  GatheredRequest& request;
  ~AwaitTurn() { request.finish(pv::Err(Error::io(pv::BoxError::msg("the read was dropped before it was answered")))); }
};

}  // namespace

std::optional<IoResult> PendingIo::take_ready() {
  PageBuffers buffers;
  auto taken = take_ready_into(buffers);
  if (!taken) return std::nullopt;
  if (!*taken) return IoResult(pv::Err(std::move(*taken).error()));
  return IoResult(
      std::vector<pv::Bytes>(std::make_move_iterator(buffers.begin()), std::make_move_iterator(buffers.end())));
}

IoResult& PendingIo::ready_answer() {
  auto& answer = std::get<0>(state_);
  // The pointer is null in a default-constructed or moved-from read; the error is boxed here so
  // that callers can dereference the answer.
  if (!answer) answer = std::make_unique<IoResult>(pv::Err(Error::internal("empty pending read")));
  return *answer;
}

std::optional<vexil_core::Status> PendingIo::take_ready_into(PageBuffers& out) {
  if (state_.index() == 0) {
    IoResult& answer = ready_answer();
    if (!answer) return vexil_core::Status(pv::Err(std::move(answer).error()));
    out.assign(std::make_move_iterator(answer->begin()), std::make_move_iterator(answer->end()));
    return vexil_core::Status();
  }
  // A channel or a scheduler request is not polled here, even if its answer has come: those two
  // states go through `wait`.
  if (state_.index() != 3) return std::nullopt;
  const GatheredPart& part = std::get<3>(state_);
  std::lock_guard lock(part.request->mu);
  if (!part.request->result) return std::nullopt;
  auto share = share_of(*part.request->result, part);
  if (!share) return vexil_core::Status(pv::Err(std::move(share).error()));
  // Copied, not moved as above: the gathered answer stays in the request for `wait` or another
  // take to read.
  out.assign(share->begin(), share->end());
  return vexil_core::Status();
}

Task<IoResult> PendingIo::wait() {
  if (state_.index() == 0) co_return std::move(ready_answer());
  if (state_.index() == 1) {
    auto rx = std::move(std::get<1>(state_));
    auto got = co_await rx.recv();
    if (!got) co_return pv::Err(Error::io(pv::BoxError::msg("the read was dropped before it was answered")));
    co_return std::move(got).value();
  }
  if (state_.index() == 2) {
    auto request = std::move(std::get<2>(state_));
    co_return co_await request->wait();
  }
  // A share of a gathered request (awaited here rather than in a nested
  // task: a wide read awaits one per page).
  GatheredPart part = std::move(std::get<3>(state_));
  GatheredRequest& g = *part.request;
  // Being woken proves nothing by itself, so every turn looks at the state again under the lock:
  // take the share, become the one that awaits, or sleep until the next wake.
  for (;;) {
    std::optional<PendingIo> mine;
    std::optional<pv::runtime::OneshotReceiver<bool>> woken;
    {
      // Checking the state and joining `waiters` happen under one lock. Otherwise `finish` or
      // `send` could run in between, and this waiter would sleep with nobody left to wake it.
      std::lock_guard lock(g.mu);
      if (g.result) co_return part_of(*g.result, part);
      if (g.sent && !g.awaited) {
        g.awaited = true;
        mine = std::move(g.pending);
        g.pending.reset();
      } else {
        auto [tx, rx] = pv::runtime::oneshot<bool>();
        g.waiters.push_back(std::move(tx));
        woken.emplace(std::move(rx));
      }
    }
    if (mine) {
      // Declared before the suspension, so that destroying this coroutine while it waits still
      // runs `finish` and wakes the others.
      AwaitTurn turn{g};
      auto r = co_await mine->wait();
      if (!r) {
        // The waiter that met the failure reports it as it came; the other
        // parts repeat it.
        g.finish(pv::Err(vexil_core::clone_error(r.error())));
        co_return pv::Err(std::move(r).error());
      }
      g.finish(std::move(r));
      // The result is now stored, so the next turn takes this waiter's own share by the same path
      // as the others.
      continue;
    }
    auto got = co_await woken->recv();
    if (!got) co_return pv::Err(Error::io(pv::BoxError::msg("the read was dropped before it was answered")));
  }
}


std::string GatheringEncodingsIo::debug() const {
  return fmt::format("GatheringEncodingsIo {{ {} }}", inner_->debug());
}

std::optional<PendingIo> GatheringEncodingsIo::keep(std::span<const ByteRange> ranges, uint64_t priority) const {
  // A range large enough for huge pages is read on its own, so that its
  // bytes start on the boundary of the buffer read for it (and one more
  // hand-off is nothing beside its size).
  const bool alone = std::any_of(ranges.begin(), ranges.end(),
                                 [](const ByteRange& r) { return vexil_io::placed_on_huge_pages(r.size()); });
  std::lock_guard lock(mu_);
  // One large range sends the whole request on alone, its small ranges included, since the answer
  // must come back as one list.
  if (!gathering_ || alone) return std::nullopt;
  std::shared_ptr<GatheredRequest> g;
  // A request is added only when this search finds none, so `kept_` holds at most one per
  // priority.
  for (const auto& k : kept_) {
    if (k->priority == priority) g = k;
  }
  if (!g) {
    g = std::make_shared<GatheredRequest>();
    g->priority = priority;
    kept_.push_back(g);
  }
  // A share is counted in 32 bits: a request that would pass them goes on
  // by itself.
  if (g->ranges.size() + ranges.size() > UINT32_MAX) return std::nullopt;
  // The position is taken before the ranges are appended: with 5 ranges kept and 2 new ones, the
  // share is first 5, count 2, and the gathered list grows to 7.
  GatheredPart part{g, uint32_t(g->ranges.size()), uint32_t(ranges.size())};
  g->ranges.insert(g->ranges.end(), ranges.begin(), ranges.end());
  return PendingIo(std::move(part));
}

PendingIo GatheringEncodingsIo::submit_request(std::span<const ByteRange> ranges, uint64_t priority) const {
  if (auto kept = keep(ranges, priority)) return std::move(*kept);
  return inner_->submit_request(ranges, priority);
}

PendingIo GatheringEncodingsIo::submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const {
  // `keep` only reads the ranges, so when it declines they are still whole and can be moved on.
  if (auto kept = keep(ranges, priority)) return std::move(*kept);
  return inner_->submit_request(std::move(ranges), priority);
}

void GatheringEncodingsIo::gather() const {
  std::lock_guard lock(mu_);
  gathering_ = true;
}

void GatheringEncodingsIo::send() const {
  std::vector<std::shared_ptr<GatheredRequest>> kept;
  {
    // Ending the step and taking the list under one lock leaves no gap: a concurrent request is
    // either in the list taken here or goes straight on.
    std::lock_guard lock(mu_);
    gathering_ = false;
    kept.swap(kept_);
  }
  for (const auto& g : kept) {
    auto pending = inner_->submit_request(std::move(g->ranges), g->priority);
    {
      std::lock_guard lock(g->mu);
      g->ranges.clear();
      // Stored together with `sent` under the lock, so a waiter that sees the request sent and not
      // awaited finds the read to await.
      g->pending.emplace(std::move(pending));
      g->sent = true;
    }
    // A part awaited before its request was sent: its waiter awaits it now
    // (the next one, when that waiter is gone).
    for (;;) {
      pv::runtime::OneshotSender<bool> next;
      {
        std::lock_guard lock(g->mu);
        if (g->awaited || g->waiters.empty()) break;
        next = std::move(g->waiters.front());
        g->waiters.erase(g->waiters.begin());
      }
      // `send` reports whether the receiver was still there. One successful wake is enough, as
      // that waiter takes the turn and its `finish` wakes the rest.
      if (next.send(true)) break;
    }
  }
}

PendingIo EncodingsIo::submit_single(ByteRange range, uint64_t priority) const {
  // The span points at the parameter, which lives until the call returns, and implementations may
  // not use the ranges after that.
  return submit_request(std::span<const ByteRange>(&range, 1), priority);
}

Result<pv::Bytes> single_range_result(std::vector<pv::Bytes> buffers) {
  if (buffers.empty()) return pv::Err(Error::io(pv::BoxError::msg("a single-range read returned no buffer")));
  pv::Bytes last = std::move(buffers.back());
  buffers.clear();
  return last;
}

Task<Result<pv::Bytes>> wait_single(PendingIo pending) {
  auto r = co_await pending.wait();
  if (!r) co_return pv::Err(std::move(r).error());
  co_return single_range_result(std::move(r).value());
}

std::string VexilEncodingsIo::debug() const { return fmt::format("VexilEncodingsIo({})", scheduler_.debug()); }

PendingIo VexilEncodingsIo::submit_request(std::span<const ByteRange> ranges, uint64_t priority) const {
  return PendingIo(scheduler_.submit_request(std::vector<ByteRange>(ranges.begin(), ranges.end()), priority));
}

PendingIo VexilEncodingsIo::submit_request(std::vector<ByteRange>&& ranges, uint64_t priority) const {
  return PendingIo(scheduler_.submit_request(std::move(ranges), priority));
}

uint64_t RecordedRequest::bytes() const {
  uint64_t n = 0;
  // A reversed range counts as zero instead of wrapping: 10..14 adds 4, 14..10 adds 0.
  for (const auto& r : ranges) n += r.end >= r.start ? r.end - r.start : 0;
  return n;
}

std::string InMemoryEncodingsIo::debug() const {
  return fmt::format("InMemoryEncodingsIo {{ bytes: {} }}", image_.size());
}

IoResult InMemoryEncodingsIo::answer(std::span<const ByteRange> ranges, bool fail) const {
  if (fail) return pv::Err(Error::io(pv::BoxError::msg("injected read failure")));
  std::vector<pv::Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    // The reversed case is tested too, so the length computed below cannot wrap. An empty range at
    // the very end of the image passes, and one bad range fails the whole request.
    if (r.end < r.start || r.end > image_.size())
      return pv::Err(Error::io(pv::BoxError::msg(
          fmt::format("read of bytes {}..{} is outside the file of {} bytes", r.start, r.end, image_.size()))));
    out.push_back(image_.slice(r.start, r.end - r.start));
  }
  return out;
}

PendingIo InMemoryEncodingsIo::submit_request(std::span<const ByteRange> ranges, uint64_t priority) const {
  std::unique_lock lock(mu_);
  uint64_t number = next_number_++;
  // Failure is decided when the request is made: marking a number later does not change a request
  // already held.
  bool fail = failing_.count(number) > 0;
  requests_.push_back(RecordedRequest{{ranges.begin(), ranges.end()}, priority});
  if (hold_) {
    auto [tx, rx] = pv::runtime::oneshot<IoResult>();
    held_.push_back(Held{{ranges.begin(), ranges.end()}, fail, std::move(tx)});
    return PendingIo(std::move(rx));
  }
  // The answer needs only the image, which no method changes, so it is built without the lock.
  lock.unlock();
  return PendingIo(answer(ranges, fail));
}

void InMemoryEncodingsIo::hold_responses(bool hold) {
  std::lock_guard lock(mu_);
  // Turning holding off does not answer what is held already; that takes `release_held`.
  hold_ = hold;
}

size_t InMemoryEncodingsIo::release_held() {
  std::deque<Held> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  // Sent outside the lock. A receiver that was dropped is ignored, yet its request still counts in
  // the number returned.
  for (auto& h : held) (void)h.tx.send(answer(h.ranges, h.fail));
  return held.size();
}

void InMemoryEncodingsIo::fail_request(uint64_t request_number) {
  std::lock_guard lock(mu_);
  failing_.insert(request_number);
}

std::vector<RecordedRequest> InMemoryEncodingsIo::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

uint64_t InMemoryEncodingsIo::num_requests() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

uint64_t InMemoryEncodingsIo::bytes_read() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& r : requests_) n += r.bytes();
  return n;
}

size_t InMemoryEncodingsIo::num_held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void InMemoryEncodingsIo::clear_requests() {
  std::lock_guard lock(mu_);
  // Numbering goes on: after three requests and a clear, the next one is still number 3 for
  // `fail_request`, while `num_requests` starts again from 0.
  requests_.clear();
}

}  // namespace vexil_encoding::io
