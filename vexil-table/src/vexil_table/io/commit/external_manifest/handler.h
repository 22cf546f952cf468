// The commit handler over an external version table.
//
// A writer stages the manifest under a unique name, claims the version with
// a put that succeeds only while the version is unrecorded (the commit
// point), copies the staged file to its final name, points the record at
// the final name and deletes the staged file. A reader that meets a record
// still naming a staged file finishes those steps itself, so a writer that
// stops half-way never leaves a committed version unreadable. Versions
// written before the dataset used the table are adopted when loaded by
// number.
#pragma once

#include "vexil_table/io/commit/commit_handler.h"
#include "vexil_table/io/commit/external_manifest/store.h"

namespace vexil_table::io::commit::external_manifest {

// Copies the staged manifest to the final name of `version`, points the
// record at it and deletes the staged file; the final path.
Task<vexil_core::Result<os::Path>> publish_staged_manifest(os::Path base_path, os::Path staging_path, uint64_t version,
                                                           os::StorePtr store, ManifestNamingScheme naming_scheme,
                                                           ExternalManifestStorePtr external);

// What a recorded path text is for a version: a final manifest path (its
// last segment ends with ".manifest"), taken as it is, or this version's
// final name staged. A text that is no path is `IO`; another staged name is
// refused (`CorruptFile`): a record never makes the handler copy or delete
// another object.
struct RecordedPath {
  os::Path path;
  bool staged = false;
  ManifestNamingScheme naming_scheme = ManifestNamingScheme::V2;
};
vexil_core::Result<RecordedPath> check_recorded_path(const os::Path& base_path, uint64_t version,
                                                     std::string_view text);

class ExternalManifestCommitHandler : public CommitHandler {
 public:
  explicit ExternalManifestCommitHandler(ExternalManifestStorePtr store) : external_manifest_store(std::move(store)) {}

  void debug_fmt(pv::DebugWriter& w) const override;
  Task<vexil_core::Result<ManifestLocation>> latest_location(os::Path base_path,
                                                             vexil_io::ObjectStorePtr store) const override;
  Task<vexil_core::Result<os::Path>> latest_path(os::Path base_path, vexil_io::ObjectStorePtr store) const override;
  Task<vexil_core::Result<uint64_t>> latest_version(os::Path base_path, vexil_io::ObjectStorePtr store) const override;
  Task<vexil_core::Result<os::Path>> version_path(os::Path base_path, uint64_t version,
                                                  os::StorePtr store) const override;
  Task<vexil_core::Result<ManifestLocation>> version_location(os::Path base_path, uint64_t version,
                                                              os::StorePtr store) const override;
  Task<CommitResult<os::Path>> commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                      vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                      ManifestNamingScheme naming_scheme) const override;
  Task<vexil_core::Status> delete_(os::Path base_path) const override;

  ExternalManifestStorePtr external_manifest_store;
};

}  // namespace vexil_table::io::commit::external_manifest
