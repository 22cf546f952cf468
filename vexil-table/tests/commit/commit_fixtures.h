// Shared pieces of the commit tests: stores of each kind, a manifest that
// carries a marker, and a writer loop that retries on conflict.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "pv/objectstore/memory.h"
#include "pv/runtime/runtime.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/commit_handler.h"
#include "vexil_table/io/manifest.h"

namespace commit_test {

namespace os = pv::objectstore;
namespace vc = vexil_table::io::commit;
namespace fmt_ = vexil_table::format;
using pv::runtime::block_on;
using pv::runtime::Task;

class TempDir {
 public:
  TempDir() : p_(std::filesystem::temp_directory_path() / ("vexil-commit-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(p_);
  }
  ~TempDir() { std::filesystem::remove_all(p_); }
  const std::filesystem::path& path() const { return p_; }

 private:
  std::filesystem::path p_;
};

// A store record and the dataset base path in it.
struct Backend {
  std::string name;
  vexil_io::ObjectStorePtr store;
  os::Path base;
  std::shared_ptr<TempDir> dir;  // local kinds
};

inline Backend local_backend(const std::string& scheme) {
  auto dir = std::make_shared<TempDir>();
  auto r = vexil_io::object_store::object_store_from_path_with_scheme((dir->path() / "ds").string(), scheme);
  auto [store, base] = std::move(r).value();
  return Backend{scheme, std::make_shared<vexil_io::ObjectStore>(std::move(store)), base, dir};
}

inline Backend memory_backend() {
  vexil_io::ObjectStore s;
  s.inner = os::InMemory::make();
  s.scheme = "memory";
  s.list_is_lexically_ordered = true;
  return Backend{"memory", std::make_shared<vexil_io::ObjectStore>(std::move(s)), os::Path::parse("ds").value(), {}};
}

inline fmt_::Manifest marked_manifest(uint64_t version, const std::string& marker) {
  auto m =
      fmt_::manifest_new(fmt_::Schema{}, fmt_::make_fragments({}), fmt_::data_storage_format_default(), std::nullopt);
  m.version = version;
  m.config["marker"] = marker;
  return m;
}

inline vc::ManifestWriter real_writer() { return &vexil_table::io::manifest::write_manifest_file_to_path; }

// Commits one version after the newest, retrying on conflict; the number
// of conflicts met, or -1 on another error.
inline Task<int> commit_next(vc::CommitHandlerPtr handler, Backend b, std::string marker,
                             vc::ManifestNamingScheme scheme) {
  int conflicts = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto latest = co_await handler->latest_version(b.base, b.store);
    uint64_t next = 1;
    if (latest) {
      next = latest.value() + 1;
    } else if (latest.error().kind() != vexil_core::ErrorKind::NotFound) {
      co_return -1;
    }
    auto m = marked_manifest(next, marker);
    auto r = co_await handler->commit(m, std::nullopt, b.base, b.store, real_writer(), scheme);
    if (r) co_return conflicts;
    if (!r.error().is_conflict()) co_return -1;
    ++conflicts;
  }
  co_return -1;
}

}  // namespace commit_test
