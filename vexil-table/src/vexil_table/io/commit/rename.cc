#include "vexil_table/io/commit/rename.h"

#include <fmt/format.h>

#include <array>

#include "pv/base/random.h"
#include "pv/objectstore/local.h"
#include "pv/tracing/tracing.h"
#include "vexil_table/format/table.h"

namespace vexil_table::io::commit {

namespace {

constexpr const char* kTarget = "vexil_table::io::commit";
std::atomic<bool> g_unsafe_warned{false};

vexil_core::Error store_error(os::Error e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(e)), loc);
}

bool is_local(const vexil_io::ObjectStore& s) { return s.scheme == "file" || s.scheme == "file-object-store"; }

// fsync of a local directory (its entries reach the disk). Its outcome is
// not the commit's: see rename_commit.
Task<void> sync_local_directory(std::string dir) {
  auto job = [dir]() { return pv::objectstore::sync_directory(dir); };
  (void)co_await pv::runtime::spawn_blocking(std::move(job));
}

// After a refused rename: does the final name already hold exactly what we
// staged? That happens when a request that did succeed is sent again (an
// answer lost on the way), so the version is ours.
Task<bool> final_holds_staged(os::StorePtr store, os::Path staging, os::Path final_path) {
  auto staged = co_await store->get(staging);
  if (!staged) co_return false;
  auto final_bytes = co_await store->get(final_path);
  if (!final_bytes) co_return false;
  co_return staged.value().view() == final_bytes.value().view();
}

}  // namespace

std::string random_uuid_text() { return pv::uuid_v4(); }

vexil_core::Result<os::Path> staging_manifest_path(const os::Path& final_path) {
  auto p = os::Path::parse(fmt::format("{}-{}", final_path.as_str(), random_uuid_text()));
  if (!p) return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(p).error())));
  return std::move(p).value();
}

Task<CommitResult<os::Path>> rename_commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                           vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                           ManifestNamingScheme naming_scheme) {
  os::Path final_path = manifest_path(naming_scheme, base_path, manifest.version);
  auto staging = staging_manifest_path(final_path);
  if (!staging) co_return pv::Err(CommitError::other(std::move(staging).error()));
  os::Path staged = staging.value();

  auto written = co_await writer(store, manifest, std::move(indices), staged);
  if (!written) co_return pv::Err(CommitError::other(std::move(written).error()));

  // The local store flushed the staged bytes when it wrote them, before the
  // name that publishes them; the name reaches the disk with its directory,
  // flushed by the store in the rename's trip where it does that.
  const bool local = is_local(*store);
  os::Result<std::optional<std::error_code>> renamed = std::optional<std::error_code>{};
  if (local) {
    renamed = co_await store->inner->rename_if_not_exists_and_sync(staged, final_path);
  } else if (auto plain = co_await store->inner->rename_if_not_exists(staged, final_path); !plain) {
    renamed = pv::Err(std::move(plain).error());
  }
  if (renamed) {
    // Once the rename is done the version is published: every reader sees
    // it. A failed flush of the directory after it cannot take that back,
    // and reporting it as a failure would make the caller commit the same
    // change again as the next version. The next publish in this directory
    // flushes it again, this name with it.
    if (local && !renamed.value()) co_await sync_local_directory("/" + versions_dir(base_path).as_str());
    co_return final_path;
  }
  if (renamed.error().kind() == os::ErrorKind::AlreadyExists) {
    bool ours = co_await final_holds_staged(store->inner, staged, final_path);
    // The staged file is of no further use either way; a failed delete is
    // only a stray file.
    auto removed = co_await store->inner->remove(staged);
    (void)removed;
    if (ours) co_return final_path;
    co_return pv::Err(CommitError::conflict());
  }
  co_return pv::Err(CommitError::other(store_error(std::move(renamed).error())));
}

Task<CommitResult<os::Path>> unsafe_commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                           vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                           ManifestNamingScheme naming_scheme) {
  if (!g_unsafe_warned.exchange(true)) {
    PV_WARN(kTarget,
            "Using unsafe commit handler. Concurrent writes may result in data loss. Consider providing a commit "
            "handler that prevents conflicting writes.");
  }
  os::Path final_path = manifest_path(naming_scheme, base_path, manifest.version);
  auto written = co_await writer(store, manifest, std::move(indices), final_path);
  if (!written) co_return pv::Err(CommitError::other(std::move(written).error()));
  co_return final_path;
}

bool unsafe_warning_given() { return g_unsafe_warned.load(); }

}  // namespace vexil_table::io::commit
