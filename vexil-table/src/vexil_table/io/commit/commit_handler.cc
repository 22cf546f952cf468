/*
 * Finds the manifest of the newest or of a given dataset version, lists manifest paths, and turns
 * commit errors into engine errors. The newest version of a local dataset is sought by reading the
 * directory directly; if that yields nothing, or for another store, a paged listing decides. On a
 * lexically ordered store a V2 listing is settled by its first manifest, otherwise the whole
 * listing is compared by version. The `CommitHandler` methods at the end delegate to these
 * functions, with the path and version getters built on the location lookups. No state outlives a
 * call except in the returned path stream.
 */
#include "vexil_table/io/commit/commit_handler.h"

#include <fmt/format.h>

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "pv/tracing/tracing.h"

namespace vexil_table::io::commit {

void CommitError::debug_fmt(pv::DebugWriter& w) const {
  // A conflict carries no inner error to print, so it is written as a bare name.
  if (is_conflict()) {
    w.write("CommitConflict");
    return;
  }
  w.tuple("OtherError").item_with([&](pv::DebugWriter& iw) { iw.write(other_error()->debug()); }).finish();
}

// Consumes the error: a stored engine error is moved out unchanged, and `version` is used only to
// build the conflict.
vexil_core::Error CommitError::into_engine_error(uint64_t version) && {
  if (auto* o = std::get_if<OtherError>(&v_)) return std::move(o->error);
  return vexil_core::Error::commit_conflict(
      version, vexil_core::error::box_text(fmt::format("another writer published version {} first", version)));
}

}  // namespace vexil_table::io::commit

// ---- default operations ----------------------------------------------------------

namespace vexil_table::io::commit {

namespace {

constexpr const char* kTarget = "vexil_table::io::commit";

// The location is a default argument, so it is evaluated anew for each call that leaves it out.
vexil_core::Error store_error(os::Error e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(e)), loc);
}

// A detached manifest's name is one of the V2 scheme: detached versions
// only live in V2 directories.
std::optional<ManifestNamingScheme> scheme_of_entry(std::string_view name) {
  if (is_detached_manifest_name(name)) return ManifestNamingScheme::V2;
  return detect_naming_scheme(name);
}

// One pass over the manifests of a listing, keeping the newest regular
// version (a detached one has none); the answer carries the scheme of the
// first name. After a first V1 name a V2 one is refused. After a first V2
// name every name is compared by version, V2 ones included: refusing every
// further V2 name, as a pass made for V1 directories would, leaves a V2
// dataset of two or more versions unopenable on a store that does not list
// in order (the local store read through its listing is one).
struct NewestPass {
  std::optional<ManifestLocation> best;
  std::optional<ManifestNamingScheme> first_scheme;
  bool mixed = false;

  void add(ManifestNamingScheme scheme, const os::Path& location, std::optional<uint64_t> size) {
    auto name = location.filename();
    // Set by the first entry added, even if its version then fails to parse, and not changed
    // afterwards.
    if (!first_scheme) first_scheme = scheme;
    if (*first_scheme == ManifestNamingScheme::V1 && scheme == ManifestNamingScheme::V2) mixed = true;
    // Comes after the scheme check, so a name without a version can still mark the listing as
    // mixed.
    auto v = parse_manifest_version(scheme, name);
    if (!v) return;
    // Strictly greater, so of two entries with the same version the one listed first stays.
    if (!best || *v > best->version) best = ManifestLocation{*v, location, size, *first_scheme};
  }
};

// The newest V2 manifest and the names checked after it.
constexpr size_t kOrderCheckSpan = 1000;

// The objects of a paged listing one at a time.
class ListedObjects {
 public:
  // Takes over the page stream; nothing is fetched until `next` is called.
  explicit ListedObjects(os::ListPages pages) : pages_(std::move(pages)) {}
  // The next object; none once the listing has ended.
  Task<vexil_core::Result<std::optional<os::ObjectMeta>>> next() {
    // True on the first call as well, when both are 0, so the same path fetches the first page and
    // each later one.
    while (at_ == page_.size()) {
      if (pages_.ended()) co_return std::optional<os::ObjectMeta>();
      auto page = co_await pages_.next_page();
      if (!page) co_return pv::Err(store_error(std::move(page).error()));
      page_ = std::move(page).value();
      at_ = 0;
      // An empty page is taken as the end of the listing. Without this return, `at_` and the page
      // size would both be 0 and the loop would go on to ask for another page.
      if (page_.empty()) co_return std::optional<os::ObjectMeta>();
    }
    // Moved out of the page, so each object is handed out once.
    co_return std::optional<os::ObjectMeta>(std::move(page_[at_++]));
  }

 private:
  os::ListPages pages_;
  std::vector<os::ObjectMeta> page_;
  size_t at_ = 0;
};

}  // namespace

// Blocks on directory and file calls, so async code has to run it on a blocking thread, as
// `find_latest_location` does. The base path is taken as relative to the file system root. A
// directory without manifests gives an empty optional; a failed read or mixed schemes give an
// error.
vexil_core::Result<std::optional<ManifestLocation>> latest_location_local(const os::Path& base_path) {
  std::string dir = "/" + base_path.as_str() + "/" + std::string(kVersionsDir);
  DIR* dp = ::opendir(dir.c_str());
  if (!dp) return pv::Err(vexil_core::error_from_io_error(std::error_code(errno, std::generic_category())));
  std::optional<ManifestNamingScheme> regular_scheme;
  std::optional<uint64_t> best_version;
  std::string best_name;
  ManifestNamingScheme best_scheme = ManifestNamingScheme::V2;
  for (;;) {
    // `readdir` returns null both at the end and on failure, and only `errno` tells them apart, so
    // it is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dp);
    if (!e) break;
    std::string_view name(e->d_name);
    auto scheme = scheme_of_entry(name);
    if (!scheme) continue;
    // Detached names count as V2 here, so one of them beside V1 manifests is also refused. The
    // handle is closed by hand on this early exit.
    if (regular_scheme && *regular_scheme != *scheme) {
      ::closedir(dp);
      return pv::Err(vexil_core::error_from_io_error(
          pv::BoxError::msg(fmt::format("Found multiple manifest naming schemes in the same directory: {} and {}",
                                        naming_scheme_name(*regular_scheme), naming_scheme_name(*scheme)))));
    }
    regular_scheme = scheme;
    auto v = parse_manifest_version(*scheme, name);
    // Entries come in no fixed order, so each version is compared with the best so far. Detached
    // names set the scheme above but have no version and drop out here.
    if (!v || (best_version && *v <= *best_version)) continue;
    best_version = v;
    // Copied because `name` points into the directory entry, which the next `readdir` may
    // overwrite.
    best_name.assign(name);
    best_scheme = *scheme;
  }
  // Saved before `closedir`, which may change `errno` itself.
  int read_error = errno;
  ::closedir(dp);
  if (read_error != 0)
    return pv::Err(vexil_core::error_from_io_error(std::error_code(read_error, std::generic_category())));
  if (!best_version) return std::optional<ManifestLocation>();
  std::error_code ec;
  // Only the winner's size is looked up, one file call however many versions there are. If that
  // file has vanished since the directory was read, the call fails.
  auto size = std::filesystem::file_size(dir + "/" + best_name, ec);
  if (ec) return pv::Err(vexil_core::error_from_io_error(ec));
  return std::optional<ManifestLocation>(
      ManifestLocation{*best_version, base_path.child(kVersionsDir).child(best_name), size, best_scheme});
}

Task<vexil_core::Result<ManifestLocation>> find_latest_location(os::Path base_path, vexil_io::ObjectStorePtr store) {
  if (store->scheme == "file") {
    // Captures its own copy of the path, because the job runs on another thread and `base_path` is
    // still needed if the listing has to follow.
    auto job = [base_path]() { return latest_location_local(base_path); };
    auto local = co_await pv::runtime::spawn_blocking(std::move(job));
    // Tests three layers: the job ran, the read succeeded, and a manifest was found. An error from
    // the local read, mixed schemes included, is dropped here.
    if (local && local.value() && local.value().value()) co_return std::move(*local.value().value());
    // Nothing found or the read failed: the listing decides.
  }
  os::Path dir = versions_dir(base_path);
  // Read page by page: a V2 directory on an ordered store is answered from
  // its first names without listing the rest.
  ListedObjects listing(store->inner->list_paged(dir, kOrderCheckSpan));

  // The first manifest whose version parses.
  std::optional<os::ObjectMeta> first;
  // Filled together with `first`; the loop is left normally only once they are set, so the code
  // after it may dereference them.
  std::optional<ManifestNamingScheme> first_scheme;
  std::optional<uint64_t> first_version;
  for (;;) {
    auto next = co_await listing.next();
    if (!next) co_return pv::Err(std::move(next).error());
    // The listing ended without a usable manifest, so an empty or missing directory ends as a
    // not-found error on the versions directory.
    if (!next.value()) co_return pv::Err(vexil_core::Error::not_found(dir.as_str()));
    auto name = next.value()->location.filename();
    auto scheme = detect_naming_scheme(name);
    // A detached manifest is never the latest version, so it cannot serve as the first one.
    if (!scheme || is_detached_manifest_name(name)) continue;
    auto v = parse_manifest_version(*scheme, name);
    if (!v) continue;
    first = std::move(next).value();
    first_scheme = scheme;
    first_version = v;
    break;
  }

  // Both conditions are needed: V1 names do not take this shortcut, and without an ordered listing
  // the first name may be any version.
  if (*first_scheme == ManifestNamingScheme::V2 && store->list_is_lexically_ordered) {
    // Newest first. The next 999 manifest names are gathered before they
    // are checked, so a listing that breaks off among them fails the search
    // whatever the check would have found.
    std::vector<std::pair<ManifestNamingScheme, std::optional<uint64_t>>> following;
    following.reserve(kOrderCheckSpan - 1);
    // The added 1 stands for the manifest already held, so at most 999 more are gathered and the
    // check spans 1000. Names that are no manifests do not count toward it.
    while (following.size() + 1 < kOrderCheckSpan) {
      auto next = co_await listing.next();
      if (!next) co_return pv::Err(std::move(next).error());
      if (!next.value()) break;
      auto name = next.value()->location.filename();
      auto scheme = detect_naming_scheme(name);
      if (!scheme) continue;
      following.emplace_back(*scheme, parse_manifest_version(*scheme, name));
    }
    // The checks only log. Whatever they find, the first manifest remains the answer, and one
    // warning at most is written per search.
    for (const auto& [scheme, v] : following) {
      if (scheme == ManifestNamingScheme::V1) {
        PV_WARN(kTarget,
                "Found V1 Manifest in a V2 directory. Use `migrate_manifest_paths_v2` to migrate the directory.");
        break;
      }
      if (!v) continue;
      // Versions must fall below the first one. After 7, a following 6 or 5 passes, while 7 or 8
      // draws the warning.
      if (*v >= *first_version) {
        PV_WARN(kTarget,
                "List operation was expected to be lexically ordered, but was not. This could mean a corrupt read. "
                "Please report this problem on the project's issue tracker.");
        break;
      }
    }
    co_return ManifestLocation{*first_version, first->location, first->size, ManifestNamingScheme::V2};
  }

  // Reached for a V1 listing or a store without order, where the newest can be anywhere, so the
  // listing is read to its end.
  NewestPass pass;
  // Seeds the pass with a manifest whose version is known to parse, which is why `best` can be
  // dereferenced after the loop.
  pass.add(*first_scheme, first->location, first->size);
  for (;;) {
    auto next = co_await listing.next();
    if (!next) co_return pv::Err(std::move(next).error());
    if (!next.value()) break;
    // Detached names take part as V2, so one that follows a first V1 manifest is refused as mixed.
    auto scheme = scheme_of_entry(next.value()->location.filename());
    if (!scheme) continue;
    pass.add(*scheme, next.value()->location, next.value()->size);
    if (pass.mixed) co_return pv::Err(vexil_core::Error::internal("Found V2 manifest in a V1 manifest directory"));
  }
  co_return std::move(*pass.best);
}

// Probes for the V2 name first and otherwise assumes V1. The size is set only when the probe found
// the object.
Task<vexil_core::Result<ManifestLocation>> default_version_location(os::Path base_path, uint64_t version,
                                                                    os::StorePtr store) {
  // Detached versions have one possible name, so no request is made and the object may turn out
  // not to exist.
  if (is_detached_version(version))
    co_return ManifestLocation{version, manifest_path(ManifestNamingScheme::V2, base_path, version), std::nullopt,
                               ManifestNamingScheme::V2};
  os::Path v2 = manifest_path(ManifestNamingScheme::V2, base_path, version);
  auto meta = co_await store->head(v2);
  if (meta) co_return ManifestLocation{version, v2, meta.value().size, ManifestNamingScheme::V2};
  // Only a not-found answer may lead on to V1. Treating a network or permission failure the same
  // way would point to a V1 path although a V2 manifest may exist.
  if (!os::is_not_found(meta.error())) co_return pv::Err(store_error(std::move(meta).error()));
  // The V1 path is not probed; a version that exists under neither name shows up only when the
  // caller reads it.
  co_return ManifestLocation{version, manifest_path(ManifestNamingScheme::V1, base_path, version), std::nullopt,
                             ManifestNamingScheme::V1};
}

namespace {

// Passes on the paths whose extension is that of a manifest, pulling from the wrapped stream until
// one fits. Scheme and version are not checked.
class ListingPaths : public ManifestPathStream {
 public:
  explicit ListingPaths(vexil_io::object_store::ObjectMetaStream s) : s_(std::move(s)) {}
  Task<std::optional<vexil_core::Result<os::Path>>> next() override {
    using Item = std::optional<vexil_core::Result<os::Path>>;
    for (;;) {
      auto item = co_await s_.next();
      // Two layers: an empty optional ends the stream, while an error is handed on as an item of
      // it.
      if (!item) co_return Item();
      if (!item->has_value()) co_return Item(pv::Err(std::move(*item).error()));
      const os::Path& p = item->value().location;
      auto name = p.filename();
      auto dot = name.rfind('.');
      // The path is copied into the result, since `p` refers to `item`, which dies with this
      // iteration. A name without a dot is skipped.
      if (dot != std::string_view::npos && name.substr(dot + 1) == kManifestExtension) co_return Item(p);
    }
  }

 private:
  vexil_io::object_store::ObjectMetaStream s_;
};

}  // namespace

// Listing errors do not appear in this result; they come out of the stream's `next`.
Task<vexil_core::Result<ManifestPathStreamPtr>> list_manifest_paths(os::Path base_path, os::StorePtr store) {
  auto stream = vexil_io::object_store::inner_store_list_all(std::move(store), versions_dir(base_path), std::nullopt);
  co_return ManifestPathStreamPtr(std::make_unique<ListingPaths>(std::move(stream)));
}

// ---- CommitHandler's defaults -------------------------------------------------------

Task<vexil_core::Result<ManifestLocation>> CommitHandler::latest_location(os::Path base_path,
                                                                          vexil_io::ObjectStorePtr store) const {
  co_return co_await find_latest_location(std::move(base_path), std::move(store));
}

// Does the full lookup of `latest_location` and keeps only the path, so a caller that also needs
// the version or size does better with the location.
Task<vexil_core::Result<os::Path>> CommitHandler::latest_path(os::Path base_path,
                                                              vexil_io::ObjectStorePtr store) const {
  auto l = co_await latest_location(std::move(base_path), std::move(store));
  if (!l) co_return pv::Err(std::move(l).error());
  co_return std::move(l.value().path);
}

Task<vexil_core::Result<uint64_t>> CommitHandler::latest_version(os::Path base_path,
                                                                 vexil_io::ObjectStorePtr store) const {
  auto l = co_await latest_location(std::move(base_path), std::move(store));
  if (!l) co_return pv::Err(std::move(l).error());
  co_return l.value().version;
}

// Built on `version_location`, so with the default lookup the path of a missing version is the V1
// one, not an error.
Task<vexil_core::Result<os::Path>> CommitHandler::version_path(os::Path base_path, uint64_t version,
                                                               os::StorePtr store) const {
  auto l = co_await version_location(std::move(base_path), version, std::move(store));
  if (!l) co_return pv::Err(std::move(l).error());
  co_return std::move(l.value().path);
}

Task<vexil_core::Result<ManifestLocation>> CommitHandler::version_location(os::Path base_path, uint64_t version,
                                                                           os::StorePtr store) const {
  co_return co_await default_version_location(std::move(base_path), version, std::move(store));
}

Task<vexil_core::Result<ManifestPathStreamPtr>> CommitHandler::list_manifest_paths(os::Path base_path,
                                                                                   os::StorePtr store) const {
  // The `commit::` qualifier is required: inside the class the bare name finds this method, not
  // the free function.
  co_return co_await commit::list_manifest_paths(std::move(base_path), std::move(store));
}

// Removes nothing and reports success.
Task<vexil_core::Status> CommitHandler::delete_(os::Path) const { co_return vexil_core::Status(); }

}  // namespace vexil_table::io::commit
