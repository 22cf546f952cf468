// A size-bounded concurrent cache with a coalescing get-or-load: concurrent
// misses on one key run one load, whose value every waiter receives; after
// a failed load its waiters get a copy of its error (one copy deep, made by
// the cache's FailureCopy) or, with Waiters::load_again, load again
// themselves (one at a time, as before).
// Entries weigh what their weigher says; past the capacity the least
// recently used leave. A failed load stores nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pv/base/spin_mutex.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"

namespace vexil_core::utils::cache {

// What the callers waiting for a load get when it fails.
enum class Waiters {
  // A copy of its error.
  share_failure,
  // Nothing: they look again and the first of them loads.
  load_again,
};

// The copy of a failed load's error that each of its waiters gets: by
// default a Cloned error of the error's text (a Cloned error's copy keeps
// that text, so a copy of a copy reads as the first copy does).
using FailureCopy = std::function<Error(const Error&)>;
inline Error cloned_failure(const Error& e) {
  return Error::cloned(e.kind() == ErrorKind::Cloned ? e.message() : e.display());
}

template <class K, class V>
class LoadingCache {
 public:
  using Weigher = std::function<uint64_t(const V&)>;

  LoadingCache(uint64_t capacity, Weigher weigher, Waiters waiters = Waiters::share_failure,
               FailureCopy copy_failure = cloned_failure)
      : s_(std::make_shared<State>()) {
    s_->capacity = capacity;
    s_->weigher = std::move(weigher);
    s_->waiters = waiters;
    s_->copy_failure = std::move(copy_failure);
  }

  // The cached value, or the value of `load()` (a Task<Result<V>>) run once
  // for all concurrent callers. Waiters of a failed load get a copy of its
  // error, or load again (Waiters::load_again). A load that was dropped
  // (its caller cancelled or gone) failed for no waiter: they always look
  // again, and one of them loads.
  template <class Load>
  pv::runtime::Task<Result<V>> get_or_load(K key, Load load) {
    auto s = s_;
    std::shared_ptr<Pending> pending;
    for (;;) {
      std::optional<pv::runtime::OneshotReceiver<bool>> wait;
      {
        std::lock_guard lock(s->mu);
        if (auto hit = s->hit(key)) co_return std::move(*hit);
        if (auto it = s->loading.find(key); it != s->loading.end()) {
          pending = it->second;
          auto [tx, rx] = pv::runtime::oneshot<bool>();
          pending->waiters.push_back(std::move(tx));
          wait.emplace(std::move(rx));
        } else {
          pending = std::make_shared<Pending>();
          s->loading.emplace(key, pending);
          ++s->loads;
        }
      }
      if (!wait) break;
      (void)co_await wait->recv();
      std::lock_guard lock(s->mu);
      if (pending->value) co_return *pending->value;
      if (pending->error && s->waiters == Waiters::share_failure) co_return pv::Err(s->copy_failure(*pending->error));
    }
    // This caller loads; its waiters are woken whatever happens.
    struct Finish {
      std::shared_ptr<State> s;
      K key;
      std::shared_ptr<Pending> p;
      ~Finish() {
        std::vector<pv::runtime::OneshotSender<bool>> ws;
        {
          std::lock_guard lock(s->mu);
          s->loading.erase(key);
          ws = std::move(p->waiters);
        }
        for (auto& w : ws) (void)w.send(true);
      }
    } finish{s, key, pending};
    Result<V> r = co_await load();
    {
      std::lock_guard lock(s->mu);
      if (r) {
        pending->value = r.value();
        s->insert(key, r.value());
      } else {
        pending->error = std::make_shared<Error>(s->copy_failure(r.error()));
      }
    }
    co_return r;
  }

  // The cached value as get_or_load would give it on a hit (counted as a
  // hit, made the most recently used), without a task; none on a miss.
  std::optional<V> lookup(const K& key) {
    std::lock_guard lock(s_->mu);
    return s_->hit(key);
  }
  // The same for each of several keys, in one hold of the lock (hits made
  // the most recently used in the keys' order).
  std::vector<std::optional<V>> lookup(std::span<const K> keys) {
    std::vector<std::optional<V>> out(keys.size());
    std::lock_guard lock(s_->mu);
    for (size_t i = 0; i < keys.size(); ++i) out[i] = s_->hit(keys[i]);
    return out;
  }

  std::optional<V> get(const K& key) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->ready.find(key);
    if (it == s_->ready.end()) return std::nullopt;
    return it->second.value;
  }
  uint64_t weight() const {
    std::lock_guard lock(s_->mu);
    return s_->total;
  }
  size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->ready.size();
  }
  // Loads started (misses that were not coalesced) and hits, for tests.
  uint64_t loads() const {
    std::lock_guard lock(s_->mu);
    return s_->loads;
  }
  uint64_t hits() const {
    std::lock_guard lock(s_->mu);
    return s_->hits;
  }
  // Callers waiting for the load of `key` under way, for tests.
  size_t waiting(const K& key) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->loading.find(key);
    return it == s_->loading.end() ? 0 : it->second->waiters.size();
  }

 private:
  struct Pending {
    std::optional<V> value;
    std::shared_ptr<Error> error;
    std::vector<pv::runtime::OneshotSender<bool>> waiters;
  };
  struct Entry {
    V value;
    uint64_t weight;
    typename std::list<K>::iterator lru;
  };
  struct State {
    // Held for a hash lookup and a list splice a key: searches at once
    // take it for every query.
    mutable pv::SpinMutex mu;
    uint64_t capacity = 0;
    Weigher weigher;
    Waiters waiters = Waiters::share_failure;
    FailureCopy copy_failure;
    std::unordered_map<K, Entry> ready;
    std::unordered_map<K, std::shared_ptr<Pending>> loading;
    std::list<K> lru;  // most recent first
    uint64_t total = 0;
    uint64_t loads = 0, hits = 0;

    // A ready entry's value, made the most recently used and counted; the
    // caller holds mu.
    std::optional<V> hit(const K& key) {
      auto it = ready.find(key);
      if (it == ready.end()) return std::nullopt;
      lru.splice(lru.begin(), lru, it->second.lru);
      ++hits;
      return it->second.value;
    }

    void insert(const K& key, const V& value) {
      const uint64_t w = weigher(value);
      if (w > capacity) return;  // never fits; capacity 0 keeps nothing
      if (auto it = ready.find(key); it != ready.end()) {
        total -= it->second.weight;
        lru.erase(it->second.lru);
        ready.erase(it);
      }
      lru.push_front(key);
      ready.emplace(key, Entry{value, w, lru.begin()});
      total += w;
      while (total > capacity && !lru.empty()) {
        auto victim = ready.find(lru.back());
        total -= victim->second.weight;
        ready.erase(victim);
        lru.pop_back();
      }
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace vexil_core::utils::cache
