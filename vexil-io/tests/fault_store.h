// A store over memory that fails on request: failing requests, bodies that
// break off, parts refused with a given error. Counts what it was asked.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "pv/objectstore/memory.h"

namespace vexil_io::testing {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

// Requests go to `mem` unless a fault is due. An instance must be owned by a `shared_ptr`, because
// `put_multipart` calls `shared_from_this()` to hand the store to its uploads.
class FaultStore : public os::ObjectStore, public std::enable_shared_from_this<FaultStore> {
 public:
  std::shared_ptr<os::InMemory> mem = os::InMemory::make();
  // `heads` and `gets` count requests, refused ones included. The `failing_`, `broken_` and
  // `short_` numbers are set by the test and count down, one for each request they spoil.
  std::atomic<int> heads{0}, gets{0}, failing_gets{0}, failing_heads{0}, broken_bodies{0}, short_bodies{0};
  std::atomic<int> aborts{0}, completes{0}, uploads{0}, puts{0};
  // Guards the part faults and part logs below, which uploads may touch from several threads.
  std::mutex mu;
  // Errors to return for the next attempts of a part, by part number.
  std::map<uint32_t, std::deque<os::Error>> part_faults;
  // A refused attempt is logged as well, so a part sent again appears twice.
  std::vector<std::pair<uint32_t, size_t>> part_calls;  // part number, size
  // Of every part call: the first byte's address and, for parts sent with
  // their position, that position.
  std::vector<const uint8_t*> part_data;
  std::vector<std::pair<uint32_t, uint64_t>> part_offsets;

  std::string display() const override { return "FaultStore"; }
  Task<os::Result<void>> put_opts(const os::Path& l, pv::Bytes d, os::PutOptions o) override {
    ++puts;
    co_return co_await mem->put_opts(l, std::move(d), o);
  }
  Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& l) override;
  Task<os::Result<os::GetResult>> get_opts(const os::Path& l, os::GetOptions o) override {
    ++gets;
    // At most one fault is spent per request, refusals first. With `failing_gets` and
    // `broken_bodies` both 1, the first get is refused, the second gets a body that fails, and the
    // third is served normally.
    if (failing_gets > 0) {
      --failing_gets;
      co_return pv::Err(os::Error::generic("FaultStore", pv::BoxError::msg("request refused")));
    }
    auto r = co_await mem->get_opts(l, o);
    if (!r) co_return r;
    if (broken_bodies > 0) {
      --broken_bodies;
      // The request itself succeeds with the object's real meta and range; the error comes out of
      // the body.
      os::GetResult::Body body = [] { return broken(); };
      co_return os::GetResult(r.value().meta(), r.value().range(), std::move(body));
    }
    if (short_bodies > 0) {
      --short_bodies;
      auto full = co_await r.value().bytes();
      // Rounds down: 7 bytes become 3, and 1 byte becomes none. Meta and range still describe the
      // full answer, so only the body's length gives the cut away.
      pv::Bytes half = full.value().slice(0, full.value().size() / 2);
      // Captured by value because the body can be used after this coroutine has ended.
      os::GetResult::Body body = [half] { return os::ready_body(half); };
      co_return os::GetResult(r.value().meta(), r.value().range(), std::move(body));
    }
    co_return r;
  }
  Task<os::Result<os::ObjectMeta>> head(const os::Path& l) override {
    ++heads;
    if (failing_heads > 0) {
      --failing_heads;
      co_return pv::Err(os::Error::generic("FaultStore", pv::BoxError::msg("request refused")));
    }
    co_return co_await mem->head(l);
  }
  Task<os::Result<void>> remove(const os::Path& l) override { co_return co_await mem->remove(l); }
  Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> p) override {
    co_return co_await mem->list(std::move(p));
  }
  Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> p) override {
    co_return co_await mem->list_with_delimiter(std::move(p));
  }
  Task<os::Result<void>> copy(const os::Path& f, const os::Path& t) override { co_return co_await mem->copy(f, t); }
  Task<os::Result<void>> copy_if_not_exists(const os::Path& f, const os::Path& t) override {
    co_return co_await mem->copy_if_not_exists(f, t);
  }

  static Task<os::Result<pv::Bytes>> broken() {
    co_return pv::Err(os::Error::generic("FaultStore", pv::BoxError::msg("body broke off")));
  }
};

// Wraps the upload of `mem` and logs into the store, which it keeps alive through `s_`.
class FaultUpload : public os::MultipartUpload {
 public:
  FaultUpload(std::shared_ptr<FaultStore> s, std::unique_ptr<os::MultipartUpload> inner)
      : s_(std::move(s)), inner_(std::move(inner)) {}
  Task<os::Result<void>> put_part(uint32_t n, pv::Bytes data) override {
    std::optional<os::Error> fault;
    {
      std::lock_guard lock(s_->mu);
      s_->part_calls.emplace_back(n, data.size());
      // Kept for comparing addresses, for instance to see whether a retry sends the same buffer.
      // The pointer doesn't keep the bytes alive.
      s_->part_data.push_back(data.data());
      auto it = s_->part_faults.find(n);
      // With two errors queued for part 2, its first two attempts fail and the third reaches
      // `inner_`; other parts are unaffected.
      if (it != s_->part_faults.end() && !it->second.empty()) {
        fault.emplace(it->second.front());
        it->second.pop_front();
      }
    }
    // Returned before `inner_` is called, so a refused part stores nothing.
    if (fault) co_return pv::Err(std::move(*fault));
    co_return co_await inner_->put_part(n, std::move(data));
  }
  Task<os::Result<void>> put_part_at(uint32_t n, uint64_t offset, pv::Bytes data) override {
    {
      // Released before `put_part`, which locks the same non-recursive mutex. The offset is only
      // logged; `inner_` receives the part by number.
      std::lock_guard lock(s_->mu);
      s_->part_offsets.emplace_back(n, offset);
    }
    co_return co_await put_part(n, std::move(data));
  }
  Task<os::Result<void>> complete() override {
    ++s_->completes;
    co_return co_await inner_->complete();
  }
  Task<os::Result<void>> abort() override {
    ++s_->aborts;
    co_return co_await inner_->abort();
  }

 private:
  std::shared_ptr<FaultStore> s_;
  std::unique_ptr<os::MultipartUpload> inner_;
};

// Defined down here because it constructs a `FaultUpload`, which in turn needs the complete
// `FaultStore`.
inline Task<os::Result<std::unique_ptr<os::MultipartUpload>>> FaultStore::put_multipart(const os::Path& l) {
  ++uploads;
  auto r = co_await mem->put_multipart(l);
  if (!r) co_return r;
  std::unique_ptr<os::MultipartUpload> up = std::make_unique<FaultUpload>(shared_from_this(), std::move(r).value());
  co_return up;
}

// An error to queue in `part_faults`. It is built as a generic one, so the text is what marks it
// as a reset.
inline os::Error connection_reset(std::string text = "Connection reset by peer (os error 104)") {
  return os::Error::generic("S3", pv::BoxError::msg(std::move(text)));
}

}  // namespace vexil_io::testing
