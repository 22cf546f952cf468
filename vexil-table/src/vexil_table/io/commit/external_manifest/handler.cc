/*
 * Publishes and finds manifests through an external version table, which decides who owns a
 * version. A commit writes the manifest under a staged name, claims the version by recording that
 * name, copies the file to its final name, updates the record and removes the staged file. If a
 * writer stops after its claim, the record still names the staged file, and the lookups that
 * return a path finish the publish themselves through resolve_record. Where the table has no
 * record, the lookups turn to the object store. The order of the commit steps is what keeps each
 * recorded path readable.
 */
#include "vexil_table/io/commit/external_manifest/handler.h"

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil_table::io::commit::external_manifest {

namespace {

constexpr const char* kTarget = "vexil_table::io::commit::external_manifest";

vexil_core::Error store_error(os::Error e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(e)), loc);
}

// Accepts the 8-4-4-4-12 form in upper or lower case and checks only the shape, not the uuid's
// version bits.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash at the four positions and a dash anywhere else.
    if (dash != (s[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A record's path, finished when it still names a staged file.
Task<vexil_core::Result<os::Path>> resolve_record(os::Path base_path, uint64_t version, std::string text,
                                                  os::StorePtr store, ExternalManifestStorePtr external) {
  // The text is checked before the object store is touched, so a malformed record leads to an
  // error and not to a copy or removal.
  auto rec = check_recorded_path(base_path, version, text);
  if (!rec) co_return pv::Err(std::move(rec).error());
  // A record that already names a final manifest costs no object store request.
  if (!rec.value().staged) co_return std::move(rec.value().path);
  co_return co_await publish_staged_manifest(std::move(base_path), rec.value().path, version, std::move(store),
                                             rec.value().naming_scheme, std::move(external));
}

}  // namespace

// Sorts a record into final, staged or corrupt. A staged name is a final name followed by "-" and
// a uuid, so the text after its last dot is "manifest-" plus the uuid and not "manifest", and it
// falls through to the loop.
vexil_core::Result<RecordedPath> check_recorded_path(const os::Path& base_path, uint64_t version,
                                                     std::string_view text) {
  auto parsed = os::Path::parse(text);
  if (!parsed) return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(parsed).error())));
  os::Path path = std::move(parsed).value();
  const std::string_view file_name = path.filename();
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos && file_name.substr(dot + 1) == "manifest") {
    const ManifestNamingScheme scheme = detect_staging_naming_scheme(file_name);
    return RecordedPath{std::move(path), false, scheme};
  }
  // A staged record is finished by copying the object it names and then
  // removing it: only this version's own staged name is taken, so that a
  // record can never make the handler copy or remove another object.
  for (auto scheme : {ManifestNamingScheme::V2, ManifestNamingScheme::V1}) {
    // The expected name is rebuilt from this dataset and version, so a record of version 8 that
    // names a staged file of version 7 matches neither scheme and is reported as corrupt.
    const os::Path final_path = manifest_path(scheme, base_path, version);
    const std::string& f = final_path.as_str();
    // The 37 extra characters are the dash and the 36 of the uuid. If the final path has 60
    // characters, the text must have 97, with the dash at index 60 and the uuid from 61 on.
    // Testing the length first keeps the later indexing in range.
    if (text.size() == f.size() + 37 && text.substr(0, f.size()) == f && text[f.size()] == '-' &&
        is_uuid_text(text.substr(f.size() + 1))) {
      return RecordedPath{std::move(path), true, detect_staging_naming_scheme(file_name)};
    }
  }
  return pv::Err(vexil_core::error::corrupt_file_from_str(
      std::string(text), fmt::format("recorded manifest path is not a manifest of version {}", version)));
}

Task<vexil_core::Result<os::Path>> publish_staged_manifest(os::Path base_path, os::Path staging_path, uint64_t version,
                                                           os::StorePtr store, ManifestNamingScheme naming_scheme,
                                                           ExternalManifestStorePtr external) {
  // Several tasks may run these steps for one version at once, such as the writer and a reader
  // that met the staged record. Each step can be repeated: a stop after the copy leaves the record
  // on the staged file, and the next lookup starts over.
  os::Path final_path = manifest_path(naming_scheme, base_path, version);
  auto copied = co_await store->copy(staging_path, final_path);
  if (!copied) {
    if (!os::is_not_found(copied.error())) co_return pv::Err(store_error(std::move(copied).error()));
    // The staged file is gone: another task finished publishing.
    co_return final_path;
  }
  // The record moves only after the copy, so it does not name a final file that is not there yet.
  // Requiring an existing record means that, if the dataset's records were deleted meanwhile, this
  // fails and does not bring one back.
  auto put = co_await external->put_if_present(base_path.as_str(), version, final_path.as_str());
  if (!put) co_return pv::Err(std::move(put).error());
  // Removal comes last because until the update above the record still names this file. Not found
  // is accepted, as another task may have removed it first.
  auto removed = co_await store->remove(staging_path);
  if (!removed && !os::is_not_found(removed.error())) co_return pv::Err(store_error(std::move(removed).error()));
  co_return final_path;
}

void ExternalManifestCommitHandler::debug_fmt(pv::DebugWriter& w) const {
  w.record("ExternalManifestCommitHandler")
      .field_with("external_manifest_store", [&](pv::DebugWriter& iw) { external_manifest_store->debug_fmt(iw); })
      .finish();
}

Task<vexil_core::Result<os::Path>> ExternalManifestCommitHandler::latest_path(os::Path base_path,
                                                                              vexil_io::ObjectStorePtr store) const {
  auto latest = co_await external_manifest_store->latest_version(base_path.as_str());
  if (!latest) co_return pv::Err(std::move(latest).error());
  // An empty table means the dataset has no recorded versions yet. The manifest found by listing
  // is returned without being recorded, unlike in version_path.
  if (!latest.value()) {
    auto found = co_await find_latest_location(std::move(base_path), std::move(store));
    if (!found) co_return pv::Err(std::move(found).error());
    co_return std::move(found.value().path);
  }
  auto [version, text] = std::move(*latest.value());
  co_return co_await resolve_record(std::move(base_path), version, std::move(text), store->inner,
                                    external_manifest_store);
}

Task<vexil_core::Result<uint64_t>> ExternalManifestCommitHandler::latest_version(os::Path base_path,
                                                                                 vexil_io::ObjectStorePtr store) const {
  auto latest = co_await external_manifest_store->latest_version(base_path.as_str());
  if (!latest) co_return pv::Err(std::move(latest).error());
  // The claim alone makes a version count, so a version still staged is already the newest. Its
  // path is not resolved here, and no object store request is made.
  if (latest.value()) co_return latest.value()->first;
  auto found = co_await find_latest_location(std::move(base_path), std::move(store));
  if (!found) co_return pv::Err(std::move(found).error());
  co_return found.value().version;
}

Task<vexil_core::Result<ManifestLocation>> ExternalManifestCommitHandler::latest_location(
    os::Path base_path, vexil_io::ObjectStorePtr store) const {
  // One query answers both the version and its path, so the two always
  // belong together even while other writers commit.
  auto latest = co_await external_manifest_store->latest_version(base_path.as_str());
  if (!latest) co_return pv::Err(std::move(latest).error());
  if (!latest.value()) {
    auto found = co_await find_latest_location(std::move(base_path), std::move(store));
    if (!found) co_return pv::Err(std::move(found).error());
    // The size is dropped so that both branches return a location without one; callers must be
    // ready to find it empty.
    found.value().size.reset();
    co_return std::move(found).value();
  }
  auto [version, text] = std::move(*latest.value());
  auto path = co_await resolve_record(base_path, version, std::move(text), store->inner, external_manifest_store);
  if (!path) co_return pv::Err(std::move(path).error());
  // The record carries no naming scheme, so it is read from the resolved path.
  auto scheme = naming_scheme_of_path(path.value());
  if (!scheme) co_return pv::Err(std::move(scheme).error());
  co_return ManifestLocation{version, std::move(path).value(), std::nullopt, scheme.value()};
}

Task<vexil_core::Result<os::Path>> ExternalManifestCommitHandler::version_path(os::Path base_path, uint64_t version,
                                                                               os::StorePtr store) const {
  auto recorded = co_await external_manifest_store->get(base_path.as_str(), version);
  if (recorded)
    co_return co_await resolve_record(std::move(base_path), version, std::move(recorded).value(), std::move(store),
                                      external_manifest_store);
  // Only NotFound permits the search below. If a table that cannot be read were treated as having
  // no record, a version that is claimed but still staged would be looked up under its final name
  // and reported missing.
  if (recorded.error().kind() != vexil_core::ErrorKind::NotFound) co_return pv::Err(std::move(recorded).error());

  // Not recorded: a version written before the dataset used the table.
  auto located = co_await default_version_location(base_path, version, store);
  if (!located) co_return pv::Err(vexil_core::Error::not_found(fmt::format("{}@{}", base_path.as_str(), version)));
  os::Path path = std::move(located.value().path);
  // The location is only a computed name in some cases: detached names are built without a
  // request, and the V1 name is chosen when the V2 name is not found. The object's existence
  // therefore has to be checked before the path is recorded.
  auto exists = co_await vexil_io::object_store::inner_store_exists(store, path);
  if (!exists) co_return pv::Err(std::move(exists).error());
  if (!exists.value()) co_return pv::Err(vexil_core::Error::not_found(path.as_str()));
  // Recording the path lets later lookups of this version be answered by the table. The put is
  // conditional so that it cannot replace a record made in the meantime. A failure is only logged,
  // because the manifest was found and the path is good without a record.
  auto adopted = co_await external_manifest_store->put_if_absent(base_path.as_str(), version, path.as_str());
  if (!adopted)
    PV_WARN(kTarget, "could not update external manifest store during load, with error: {}", adopted.error().display());
  co_return path;
}

Task<vexil_core::Result<ManifestLocation>> ExternalManifestCommitHandler::version_location(os::Path base_path,
                                                                                           uint64_t version,
                                                                                           os::StorePtr store) const {
  // Going through version_path means that asking for a location can also finish a staged publish
  // or record an older version.
  auto path = co_await version_path(std::move(base_path), version, std::move(store));
  if (!path) co_return pv::Err(std::move(path).error());
  auto scheme = naming_scheme_of_path(path.value());
  if (!scheme) co_return pv::Err(std::move(scheme).error());
  co_return ManifestLocation{version, std::move(path).value(), std::nullopt, scheme.value()};
}

Task<CommitResult<os::Path>> ExternalManifestCommitHandler::commit(format::Manifest& manifest, IndexList indices,
                                                                   os::Path base_path, vexil_io::ObjectStorePtr store,
                                                                   ManifestWriter writer,
                                                                   ManifestNamingScheme naming_scheme) const {
  // Read before the writer receives the manifest by mutable reference, so the file name, the claim
  // and the publish all use the same number.
  const uint64_t version = manifest.version;
  os::Path final_path = manifest_path(naming_scheme, base_path, version);
  // Each commit stages under its own name, so two writers of version 8 do not overwrite each
  // other's file before the claim decides between them.
  auto staging = staging_manifest_path(final_path);
  if (!staging) co_return pv::Err(CommitError::other(std::move(staging).error()));
  os::Path staged = staging.value();

  // The file must be complete before the claim, since readers may open it as soon as a record
  // names it. If the writer fails, nothing has been claimed and the version number stays free.
  auto written = co_await writer(store, manifest, std::move(indices), staged);
  if (!written) co_return pv::Err(CommitError::other(std::move(written).error()));

  auto claimed = co_await external_manifest_store->put_if_absent(base_path.as_str(), version, staged.as_str());
  if (!claimed) {
    // A refused condition and a lost answer look alike: the record tells.
    // Removing the staged file on any failure, as for a plain refusal, could
    // remove the manifest of a version whose claim went through: the record
    // would then name a file that is gone, and that version could never be
    // read again.
    auto recorded = co_await external_manifest_store->get(base_path.as_str(), version);
    // The staged path contains a uuid made for this commit, so a record equal to it can only come
    // from the put above, even though that put reported an error.
    if (recorded && recorded.value() == staged.as_str()) {
      // Our claim went through; go on publishing.
    } else if (recorded) {
      // A record with a different path is taken as another writer's claim. The staged file is
      // removed before the conflict is returned; if the removal fails for a reason other than not
      // found, that error is returned in place of the conflict.
      auto removed = co_await store->inner->remove(staged);
      if (!removed && !os::is_not_found(removed.error()))
        co_return pv::Err(CommitError::other(store_error(std::move(removed).error())));
      co_return pv::Err(CommitError::conflict());
    } else {
      // Unknown outcome (no record, or the table cannot be read): the
      // staged file stays, since a record may still come to name it.
      co_return pv::Err(CommitError::other(std::move(claimed).error()));
    }
  }

  auto scheme = naming_scheme_of_path(final_path);
  if (!scheme) co_return pv::Err(CommitError::other(std::move(scheme).error()));
  // An error from here on does not undo the claim. The record stays, and a later lookup of this
  // version's path can finish the publish, so a failed commit may still become a visible version.
  auto published = co_await publish_staged_manifest(base_path, staged, version, store->inner, scheme.value(),
                                                    external_manifest_store);
  if (!published) co_return pv::Err(CommitError::other(std::move(published).error()));
  co_return std::move(published).value();
}

// Removes only the table's records; the manifests in the object store are not touched. While they
// exist, lookups find them again by listing.
Task<vexil_core::Status> ExternalManifestCommitHandler::delete_(os::Path base_path) const {
  co_return co_await external_manifest_store->delete_(base_path.as_str());
}

}  // namespace vexil_table::io::commit::external_manifest
