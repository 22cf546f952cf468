#include "vexil_encoding/encodings_io.h"

#include <fmt/format.h>

namespace vexil_encoding::io {

using vexil_core::Error;

Task<IoResult> PendingIo::wait() {
  if (state_.index() == 0) co_return std::move(std::get<0>(state_));
  if (state_.index() == 1) {
    auto rx = std::move(std::get<1>(state_));
    auto got = co_await rx.recv();
    if (!got) co_return pv::Err(Error::io(pv::BoxError::msg("the read was dropped before it was answered")));
    co_return std::move(got).value();
  }
  auto request = std::move(std::get<2>(state_));
  co_return co_await request.wait();
}

PendingIo EncodingsIo::submit_single(ByteRange range, uint64_t priority) const {
  return submit_request({range}, priority);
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

std::string VexilEncodingsIo::debug() const { return fmt::format("VexilEncodingsIo {{ {} }}", scheduler_.debug()); }

PendingIo VexilEncodingsIo::submit_request(std::vector<ByteRange> ranges, uint64_t priority) const {
  return PendingIo(scheduler_.submit_request(std::move(ranges), priority));
}

uint64_t RecordedRequest::bytes() const {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.end >= r.start ? r.end - r.start : 0;
  return n;
}

std::string InMemoryEncodingsIo::debug() const {
  return fmt::format("InMemoryEncodingsIo {{ bytes: {} }}", image_.size());
}

IoResult InMemoryEncodingsIo::answer(const std::vector<ByteRange>& ranges, bool fail) const {
  if (fail) return pv::Err(Error::io(pv::BoxError::msg("injected read failure")));
  std::vector<pv::Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    if (r.end < r.start || r.end > image_.size())
      return pv::Err(Error::io(pv::BoxError::msg(
          fmt::format("read of bytes {}..{} is outside the file of {} bytes", r.start, r.end, image_.size()))));
    out.push_back(image_.slice(r.start, r.end - r.start));
  }
  return out;
}

PendingIo InMemoryEncodingsIo::submit_request(std::vector<ByteRange> ranges, uint64_t priority) const {
  std::unique_lock lock(mu_);
  uint64_t number = next_number_++;
  bool fail = failing_.count(number) > 0;
  requests_.push_back(RecordedRequest{ranges, priority});
  if (hold_) {
    auto [tx, rx] = pv::runtime::oneshot<IoResult>();
    held_.push_back(Held{std::move(ranges), fail, std::move(tx)});
    return PendingIo(std::move(rx));
  }
  lock.unlock();
  return PendingIo(answer(ranges, fail));
}

void InMemoryEncodingsIo::hold_responses(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

size_t InMemoryEncodingsIo::release_held() {
  std::deque<Held> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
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
  requests_.clear();
}

}  // namespace vexil_encoding::io
