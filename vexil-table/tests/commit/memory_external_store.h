// An in-memory version table for the external-store tests, with scripted
// failures.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "vexil_table/io/commit/external_manifest/store.h"

namespace commit_test {

namespace em = vexil_table::io::commit::external_manifest;

// Records are keyed by dataset and version, and mu guards each access to them; it is not held
// across a co_await. The interface's methods are const, hence the mutable members. The two plain
// bool switches are read without the lock, so set them while no other thread uses the table.
class MemoryExternalStore : public em::ExternalManifestStore {
 public:
  using Key = std::pair<std::string, uint64_t>;

  void debug_fmt(pv::DebugWriter& w) const override { w.record("MemoryExternalStore").finish(); }

  em::Task<vexil_core::Result<std::string>> get(std::string base, uint64_t version) const override {
    ++gets;
    if (fail_gets) co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("table unreachable")));
    std::lock_guard lock(mu);
    auto it = records.find({base, version});
    if (it == records.end()) co_return pv::Err(vexil_core::Error::not_found(base + "@" + std::to_string(version)));
    co_return it->second;
  }

  em::Task<vexil_core::Result<std::optional<std::pair<uint64_t, std::string>>>> latest_version(
      std::string base) const override {
    using Out = std::optional<std::pair<uint64_t, std::string>>;
    std::lock_guard lock(mu);
    Out best;
    // The map is ordered by base and then version, so the last match is the highest version.
    // Numbers from 2^63 up are detached versions and are skipped.
    for (const auto& [k, p] : records)
      if (k.first == base && k.second < (uint64_t{1} << 63)) best = std::pair(k.second, p);
    co_return best;
  }

  em::Task<vexil_core::Status> put_if_absent(std::string base, uint64_t version, std::string path) const override {
    if (unreachable_puts) co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("no route")));
    bool applied = false;
    {
      std::lock_guard lock(mu);
      // emplace leaves an existing record untouched, which makes the check and the write one step
      // under the lock: of several claims for a version, one is applied.
      applied = records.emplace(Key{base, version}, path).second;
    }
    // The flag is tested second, so a refused claim does not use it up. It resets itself, and the
    // next claim gets a true answer.
    if (applied && lose_next_put_answer.exchange(false))
      co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("connection reset")));
    if (!applied) co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("condition failed")));
    co_return vexil_core::Status();
  }

  em::Task<vexil_core::Status> put_if_present(std::string base, uint64_t version, std::string path) const override {
    std::lock_guard lock(mu);
    auto it = records.find({base, version});
    if (it == records.end()) co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("condition failed")));
    it->second = path;
    co_return vexil_core::Status();
  }

  em::Task<vexil_core::Status> delete_(std::string base) const override {
    std::lock_guard lock(mu);
    // erase returns the next iterator, so the loop does not advance through a removed entry.
    for (auto it = records.begin(); it != records.end();) it = it->first.first == base ? records.erase(it) : ++it;
    co_return vexil_core::Status();
  }

  // Looks at the table from the test's side, past the scripted failures of get().
  std::optional<std::string> record(const std::string& base, uint64_t version) const {
    std::lock_guard lock(mu);
    auto it = records.find({base, version});
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& base, uint64_t version, std::string path) {
    std::lock_guard lock(mu);
    // Overwrites without a condition, unlike the two put methods, so tests can plant any text.
    records[{base, version}] = std::move(path);
  }

  mutable std::mutex mu;
  mutable std::map<Key, std::string> records;
  mutable std::atomic<int> gets{0};
  mutable std::atomic<bool> lose_next_put_answer{false};
  bool unreachable_puts = false;
  bool fail_gets = false;
};

}  // namespace commit_test
