// Publishing by rename, by plain write, and the staging names they share
// with the external-store handler.
#pragma once

#include <atomic>
#include <string>

#include "vexil_table/io/commit/commit_handler.h"

namespace vexil_table::io::commit {

// A random version-4 UUID in its hyphenated text form.
std::string random_uuid_text();

// The final path's text + "-" + a random UUID: a name no listing takes for
// a manifest. `IO` when the text does not parse as a path.
vexil_core::Result<os::Path> staging_manifest_path(const os::Path& final_path);

// Stage under a unique name, then rename to the final name only while that
// name is free. Safe wherever the store's rename-if-not-exists is atomic.
Task<CommitResult<os::Path>> rename_commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                           vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                           ManifestNamingScheme naming_scheme);

// Writes the final name directly: concurrent writers of one version
// overwrite each other. Warns once per process.
Task<CommitResult<os::Path>> unsafe_commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                           vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                           ManifestNamingScheme naming_scheme);

class RenameCommitHandler : public CommitHandler {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("RenameCommitHandler"); }
  Task<CommitResult<os::Path>> commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                      vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                      ManifestNamingScheme naming_scheme) const override {
    return rename_commit(manifest, std::move(indices), std::move(base_path), std::move(store), std::move(writer),
                         naming_scheme);
  }
};

class UnsafeCommitHandler : public CommitHandler {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("UnsafeCommitHandler"); }
  Task<CommitResult<os::Path>> commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                      vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                      ManifestNamingScheme naming_scheme) const override {
    return unsafe_commit(manifest, std::move(indices), std::move(base_path), std::move(store), std::move(writer),
                         naming_scheme);
  }
};

// Whether the unsafe-handler warning was given in this process (tests).
bool unsafe_warning_given();

}  // namespace vexil_table::io::commit
