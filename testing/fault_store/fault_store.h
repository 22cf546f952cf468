// A store that fails on request, over memory (the default) or over any
// other store (the local file system, say): failing requests, bodies that
// break off, parts refused with a given error, and writes, heads, deletes
// and listings that stop working after a given number of calls. Counts
// what it was asked.
//
//   auto store = std::make_shared<FaultStore>(pv::objectstore::LocalFileSystem::make());
//   store->writes_left = 3;          // the fourth write and every later one fail
//   store->only_paths_with = "/_versions/";  // ... counting only these paths
//   ...
//   store->heal();                   // everything works again
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pv/objectstore/memory.h"

namespace vexil_io::testing {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

class FaultStore : public os::ObjectStore, public std::enable_shared_from_this<FaultStore> {
 public:
  static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

  // Over memory (`mem`).
  FaultStore() = default;
  // Over `inner`; `mem` stays unused.
  explicit FaultStore(os::StorePtr inner) : inner_(std::move(inner)) {}

  std::shared_ptr<os::InMemory> mem = os::InMemory::make();
  std::atomic<int> heads{0}, gets{0}, failing_gets{0}, failing_heads{0}, broken_bodies{0}, short_bodies{0};
  std::atomic<int> aborts{0}, completes{0}, uploads{0}, puts{0};
  // Completions of uploads still to refuse.
  std::atomic<int> failing_completes{0};
  std::mutex mu;
  // Errors to return for the next attempts of a part, by part number.
  std::map<uint32_t, std::deque<os::Error>> part_faults;
  // Parts numbered this or more wait, once asked for, until it is raised
  // above them.
  std::atomic<uint32_t> held_from{std::numeric_limits<uint32_t>::max()};
  // Parts whose upload task ends abnormally, by an exception of this text.
  std::map<uint32_t, std::string> part_crashes;
  std::vector<std::pair<uint32_t, size_t>> part_calls;  // part number, size
  // Of every part call: the first byte's address and, for parts sent with
  // their position, that position.
  std::vector<const uint8_t*> part_data;
  std::vector<std::pair<uint32_t, uint64_t>> part_offsets;

  // Calls that still succeed; once a count is used up, every later call of
  // its kind fails until heal(). Writes are puts, upload starts, copies and
  // renames (counted at their target); deletes count one per path; reads
  // count every get, ranged or whole.
  std::atomic<int64_t> writes_left{kUnlimited}, heads_left{kUnlimited}, deletes_left{kUnlimited},
      lists_left{kUnlimited}, gets_left{kUnlimited};
  // When not empty, only calls on paths holding this text count and fail
  // (set it before the store is used).
  std::string only_paths_with;
  // Calls refused so far by the counts above.
  std::atomic<int64_t> refused{0};

  void heal() { writes_left = heads_left = deletes_left = lists_left = gets_left = kUnlimited; }
  os::StorePtr target() const { return inner_ ? inner_ : os::StorePtr(mem); }

  std::string display() const override { return "FaultStore"; }
  Task<os::Result<void>> put_opts(const os::Path& l, pv::Bytes d, os::PutOptions o) override {
    ++puts;
    if (used_up(writes_left, l.as_str())) co_return pv::Err(fault("put", l));
    co_return co_await target()->put_opts(l, std::move(d), o);
  }
  Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& l) override;
  Task<os::Result<os::GetResult>> get_opts(const os::Path& l, os::GetOptions o) override {
    ++gets;
    if (used_up(gets_left, l.as_str())) co_return pv::Err(fault("get", l));
    if (failing_gets > 0) {
      --failing_gets;
      co_return pv::Err(os::Error::generic("FaultStore", pv::BoxError::msg("request refused")));
    }
    auto r = co_await target()->get_opts(l, o);
    if (!r) co_return r;
    if (broken_bodies > 0) {
      --broken_bodies;
      os::GetResult::Body body = [] { return broken(); };
      co_return os::GetResult(r.value().meta(), r.value().range(), std::move(body));
    }
    if (short_bodies > 0) {
      --short_bodies;
      auto full = co_await r.value().bytes();
      pv::Bytes half = full.value().slice(0, full.value().size() / 2);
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
    if (used_up(heads_left, l.as_str())) co_return pv::Err(fault("head", l));
    co_return co_await target()->head(l);
  }
  Task<os::Result<void>> remove(const os::Path& l) override {
    if (used_up(deletes_left, l.as_str())) co_return pv::Err(fault("delete", l));
    co_return co_await target()->remove(l);
  }
  Task<std::vector<os::Result<os::Path>>> remove_many(std::vector<os::Path> locations) override {
    std::vector<os::Result<os::Path>> out;
    out.reserve(locations.size());
    for (auto& p : locations) {
      auto r = co_await remove(p);
      if (r) {
        out.emplace_back(std::move(p));
      } else {
        out.emplace_back(pv::Err(std::move(r).error()));
      }
    }
    co_return out;
  }
  Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> p) override {
    if (used_up(lists_left, p ? p->as_str() : std::string())) co_return pv::Err(fault("list", p.value_or(os::Path())));
    co_return co_await target()->list(std::move(p));
  }
  // Each page of a paged listing counts as one listing call.
  os::ListPages list_paged(std::optional<os::Path> p, size_t page_size) override {
    return os::ListPages::watched(target()->list_paged(p, page_size),
                                  [this, p = p.value_or(os::Path())](const std::vector<os::ObjectMeta>&) {
                                    if (used_up(lists_left, p.as_str())) return os::Result<void>(pv::Err(fault("list", p)));
                                    return os::Result<void>();
                                  });
  }
  Task<os::Result<std::vector<os::ObjectMeta>>> list_with_offset(std::optional<os::Path> p, os::Path offset) override {
    if (used_up(lists_left, p ? p->as_str() : std::string())) co_return pv::Err(fault("list", p.value_or(os::Path())));
    co_return co_await target()->list_with_offset(std::move(p), std::move(offset));
  }
  Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> p) override {
    if (used_up(lists_left, p ? p->as_str() : std::string())) co_return pv::Err(fault("list", p.value_or(os::Path())));
    co_return co_await target()->list_with_delimiter(std::move(p));
  }
  Task<os::Result<void>> copy(const os::Path& f, const os::Path& t) override {
    if (used_up(writes_left, t.as_str())) co_return pv::Err(fault("copy", t));
    co_return co_await target()->copy(f, t);
  }
  Task<os::Result<void>> copy_if_not_exists(const os::Path& f, const os::Path& t) override {
    if (used_up(writes_left, t.as_str())) co_return pv::Err(fault("copy", t));
    co_return co_await target()->copy_if_not_exists(f, t);
  }
  Task<os::Result<void>> rename(const os::Path& f, const os::Path& t) override {
    if (used_up(writes_left, t.as_str())) co_return pv::Err(fault("rename", t));
    co_return co_await target()->rename(f, t);
  }
  Task<os::Result<void>> rename_if_not_exists(const os::Path& f, const os::Path& t) override {
    if (used_up(writes_left, t.as_str())) co_return pv::Err(fault("rename", t));
    co_return co_await target()->rename_if_not_exists(f, t);
  }

  static Task<os::Result<pv::Bytes>> broken() {
    co_return pv::Err(os::Error::generic("FaultStore", pv::BoxError::msg("body broke off")));
  }

 private:
  // Takes one call off `left` when the path counts; true when none was left.
  bool used_up(std::atomic<int64_t>& left, const std::string& path) {
    if (!only_paths_with.empty() && path.find(only_paths_with) == std::string::npos) return false;
    int64_t now = left.load();
    while (true) {
      if (now <= 0) {
        ++refused;
        return true;
      }
      if (now == kUnlimited) return false;
      if (left.compare_exchange_weak(now, now - 1)) return false;
    }
  }
  static os::Error fault(const char* what, const os::Path& p) {
    return os::Error::generic("FaultStore",
                              pv::BoxError::msg(std::string("injected ") + what + " failure at " + p.as_str()));
  }

  os::StorePtr inner_;
};

class FaultUpload : public os::MultipartUpload {
 public:
  FaultUpload(std::shared_ptr<FaultStore> s, std::unique_ptr<os::MultipartUpload> inner)
      : s_(std::move(s)), inner_(std::move(inner)) {}
  Task<os::Result<void>> put_part(uint32_t n, pv::Bytes data) override {
    std::optional<os::Error> fault;
    {
      std::lock_guard lock(s_->mu);
      s_->part_calls.emplace_back(n, data.size());
      s_->part_data.push_back(data.data());
      if (auto c = s_->part_crashes.find(n); c != s_->part_crashes.end()) throw std::runtime_error(c->second);
      auto it = s_->part_faults.find(n);
      if (it != s_->part_faults.end() && !it->second.empty()) {
        fault.emplace(it->second.front());
        it->second.pop_front();
      }
    }
    while (n >= s_->held_from.load()) co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
    if (fault) co_return pv::Err(std::move(*fault));
    co_return co_await inner_->put_part(n, std::move(data));
  }
  Task<os::Result<void>> put_part_at(uint32_t n, uint64_t offset, pv::Bytes data) override {
    {
      std::lock_guard lock(s_->mu);
      s_->part_offsets.emplace_back(n, offset);
    }
    co_return co_await put_part(n, std::move(data));
  }
  Task<os::Result<void>> complete() override {
    ++s_->completes;
    for (int left = s_->failing_completes.load(); left > 0;) {
      if (s_->failing_completes.compare_exchange_weak(left, left - 1))
        co_return pv::Err(os::Error::generic("FaultStore", pv::BoxError::msg("completion refused")));
    }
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

inline Task<os::Result<std::unique_ptr<os::MultipartUpload>>> FaultStore::put_multipart(const os::Path& l) {
  ++uploads;
  if (used_up(writes_left, l.as_str())) co_return pv::Err(fault("upload", l));
  auto r = co_await target()->put_multipart(l);
  if (!r) co_return r;
  std::unique_ptr<os::MultipartUpload> up = std::make_unique<FaultUpload>(shared_from_this(), std::move(r).value());
  co_return up;
}

inline os::Error connection_reset(std::string text = "Connection reset by peer (os error 104)") {
  return os::Error::generic("S3", pv::BoxError::msg(std::move(text)));
}

}  // namespace vexil_io::testing
