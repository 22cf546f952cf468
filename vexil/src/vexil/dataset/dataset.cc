#include "vexil/dataset/dataset.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/fragment/opened_files.h"
#include "vexil/index/cache.h"

#include "vexil_core/datatypes/schema.h"
#include "vexil_file/datatypes/dictionary.h"
#include "vexil_io/object_store_names.h"
#include "vexil_io/utils.h"
#include "vexil_table/io/manifest.h"

namespace vexil::dataset {

using vexil_core::Error;
using vexil_core::ErrorKind;
namespace vos = vexil_io::object_store;
namespace vcache = vexil_core::cache;
namespace vc = vexil_table::io::commit;

// ---- session ------------------------------------------------------------------------

namespace {

// A byte count from the environment; `fallback` when unset or not a number.
uint64_t bytes_setting(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0') return fallback;
  return uint64_t(n);
}

}  // namespace

uint64_t budget_share(uint64_t max_bytes, uint64_t sixteenths) {
  return max_bytes == 0 ? 0 : std::max<uint64_t>(1, max_bytes / 16 * sixteenths);
}

CacheBudgets CacheBudgets::from_settings() {
  CacheBudgets b;
  b.index_bytes = bytes_setting("VEXIL_INDEX_CACHE_BYTES", kDefaultIndexBytes);
  return b;
}

Session::Session(size_t index_cache_size, size_t metadata_cache_size, CacheBudgets budgets)
    : index_cache_capacity_(index_cache_size),
      metadata_cache_capacity_(metadata_cache_size),
      budgets_(budgets),
      index_cache_(vcache::metadata_cache_new(index_cache_size, budget_share(budgets.index_bytes, 1))),
      file_metadata_cache_(vcache::metadata_cache_new(metadata_cache_size)),
      indexes_(std::make_unique<vexil::index::IndexCache>(index_cache_size, metadata_cache_size, budgets.index_bytes)) {
}

Session::~Session() = default;

void Session::register_index_extension(std::string name, std::shared_ptr<const IndexExtension> extension) {
  std::lock_guard lock(mu_);
  index_extensions_[std::move(name)] = std::move(extension);
}

std::shared_ptr<const IndexExtension> Session::index_extension(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = index_extensions_.find(name);
  return it == index_extensions_.end() ? nullptr : it->second;
}

size_t Session::index_extension_count() const {
  std::lock_guard lock(mu_);
  return index_extensions_.size();
}

size_t Session::cached_entries() const {
  return vcache::metadata_cache_size(index_cache_) + vcache::metadata_cache_size(file_metadata_cache_);
}

size_t Session::deep_size() const {
  return vcache::metadata_cache_deep_size(index_cache_) + vcache::metadata_cache_deep_size(file_metadata_cache_);
}

namespace {
// "<name>(items=N, size_bytes=B)": the entries held and their deep size
// plus the cache record's own.
std::string cache_summary(std::string_view name, const vexil_core::cache::FileMetadataCache& c) {
  return fmt::format("{}(items={}, size_bytes={})", name, vcache::metadata_cache_size(c),
                     vcache::metadata_cache_deep_size(c) + sizeof(c));
}
}  // namespace

void Session::debug_fmt(pv::DebugWriter& w) const {
  std::vector<std::string> extensions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, ext] : index_extensions_) extensions.push_back(name);
  }
  w.record("Session")
      .field("index_cache", pv::DebugRaw{cache_summary("IndexCache", index_cache_)})
      .field("file_metadata_cache", pv::DebugRaw{cache_summary("FileMetadataCache", file_metadata_cache_)})
      .field("index_extensions", extensions)
      .finish();
}

SessionPtr new_session(size_t index_cache_size, size_t metadata_cache_size) {
  return std::make_shared<Session>(index_cache_size, metadata_cache_size);
}

void Ref::debug_fmt(pv::DebugWriter& w) const {
  if (auto* v = as_version()) {
    w.write(fmt::format("Version({})", *v));
  } else {
    w.write("Tag(");
    w.quoted(*as_tag());
    w.write(")");
  }
}

// ---- the handle -----------------------------------------------------------------------

Dataset::Dataset(vexil_io::ObjectStorePtr object_store, os::Path base, std::string uri,
                 std::shared_ptr<const Manifest> manifest, os::Path manifest_file, SessionPtr session,
                 CommitHandlerPtr commit_handler, ManifestNamingScheme naming_scheme)
    : object_store_(std::move(object_store)),
      commit_handler_(std::move(commit_handler)),
      uri_(std::move(uri)),
      base_(std::move(base)),
      manifest_(std::move(manifest)),
      manifest_file_(std::move(manifest_file)),
      session_(std::move(session)),
      opened_files_(std::make_shared<OpenedFiles>()),
      scan_slot_(std::make_shared<VersionSlot>()),
      tags_{object_store_ ? *object_store_ : vexil_io::ObjectStore{}, base_, commit_handler_},
      naming_scheme_(naming_scheme) {}

ManifestLocation Dataset::manifest_location() const {
  return ManifestLocation{version(), manifest_file_, std::nullopt, naming_scheme_};
}

bool Dataset::is_detached() const { return (version() >> 63) != 0; }

const vexil_table::format::Fragment* Dataset::fragment(uint64_t id) const {
  for (const auto& f : fragments())
    if (f.id == id) return &f;
  return nullptr;
}

void Dataset::set_manifest(std::shared_ptr<const Manifest> manifest, os::Path manifest_file) {
  manifest_ = std::move(manifest);
  manifest_file_ = std::move(manifest_file);
  // The data files this version shares with the last stay opened: each
  // change of a large table would otherwise map and fault in its files
  // afresh.
  std::vector<std::string> listed;
  if (opened_files_ && manifest_ && manifest_->fragments) {
    const os::Path data = base_.child(fragment::kDataDir);
    for (const auto& f : *manifest_->fragments)
      for (const auto& file : f.files) listed.push_back(data.child(file.path).as_str());
  }
  opened_files_ =
      opened_files_ && !listed.empty() ? opened_files_->for_version_listing(listed) : std::make_shared<OpenedFiles>();
  scan_slot_ = std::make_shared<VersionSlot>();
}

void Dataset::set_session(SessionPtr session) {
  session_ = std::move(session);
  // What the scanners shared reads through the session's caches.
  scan_slot_ = std::make_shared<VersionSlot>();
}

Dataset Dataset::without_scan_slot() const {
  Dataset out = *this;
  out.scan_slot_.reset();
  return out;
}

std::shared_ptr<const void> VersionSlot::get() const {
  if (kept_.load(std::memory_order_acquire)) return value_;
  std::lock_guard lock(mu_);
  return value_;
}

std::shared_ptr<const void> VersionSlot::put(std::shared_ptr<const void> value) {
  std::lock_guard lock(mu_);
  if (!value_ && value) {
    value_ = std::move(value);
    kept_.store(true, std::memory_order_release);
  }
  return value_;
}

void Dataset::debug_fmt(pv::DebugWriter& w) const {
  w.record("Dataset")
      .field("object_store", object_store_)
      .field("commit_handler", commit_handler_)
      .field("uri", uri_)
      .field_with("base", [&](pv::DebugWriter& ww) { ww.write(base_.debug()); })
      .field("manifest", manifest_)
      .field_with("manifest_file", [&](pv::DebugWriter& ww) { ww.write(manifest_file_.debug()); })
      .field("session", session_)
      .field("tags", tags_)
      .field_with("manifest_naming_scheme",
                  [&](pv::DebugWriter& ww) { ww.write(vexil_table::io::commit::naming_scheme_name(naming_scheme_)); })
      .finish();
}

Task<vexil_core::Result<Dataset>> Dataset::checkout_version(uint64_t version) const {
  return checkout_number(*this, version);
}

namespace {

Task<vexil_core::Result<Dataset>> checkout_tag_of(Dataset source, std::string tag) {
  auto version = co_await refs::get_version(source.tags(), std::move(tag));
  if (!version) co_return pv::Err(std::move(version).error());
  co_return co_await checkout_number(std::move(source), *version);
}

Task<vexil_core::Result<uint64_t>> latest_version_of(Dataset ds) {
  co_return co_await ds.commit_handler()->latest_version(ds.base(), ds.object_store());
}

}  // namespace

Task<vexil_core::Result<Dataset>> Dataset::checkout_tag(std::string tag) const {
  return checkout_tag_of(*this, std::move(tag));
}

Task<vexil_core::Result<uint64_t>> Dataset::latest_version() const { return latest_version_of(*this); }

namespace {

using IndexVector = std::vector<vexil_table::format::IndexMetadata>;

Task<vexil_core::Result<std::shared_ptr<const IndexVector>>> load_indices_of(Dataset ds) {
  const auto& cache = ds.session()->index_cache();
  const std::string key = ds.manifest_file().as_str();
  if (auto hit = vcache::metadata_cache_get<IndexVector>(cache, key)) co_return hit;
  auto read =
      co_await vexil_table::io::manifest::read_manifest_indexes(ds.object_store(), ds.manifest_file(), ds.manifest());
  if (!read) co_return pv::Err(std::move(read).error());
  auto shared = std::make_shared<const IndexVector>(std::move(read).value());
  vcache::metadata_cache_insert<IndexVector>(cache, key, shared);
  co_return shared;
}

}  // namespace

Task<vexil_core::Result<std::shared_ptr<const std::vector<vexil_table::format::IndexMetadata>>>> Dataset::load_indices()
    const {
  return load_indices_of(*this);
}

Task<vexil_core::Result<std::pair<Manifest, os::Path>>> Dataset::read_latest_manifest() const {
  return dataset::read_latest_manifest(*this);
}

Task<vexil_core::Status> Dataset::checkout_latest() {
  // The read works on a copy, so the handle changes only at the end.
  auto latest = co_await dataset::read_latest_manifest(*this);
  if (!latest) co_return pv::Err(std::move(latest).error());
  auto [manifest, path] = std::move(latest).value();
  set_manifest(std::make_shared<const Manifest>(std::move(manifest)), std::move(path));
  co_return vexil_core::Status{};
}

// ---- manifest loading -------------------------------------------------------------------

vexil_core::Status check_reader_flags(const Manifest& manifest) {
  if (manifest.reader_feature_flags <= kMaxReaderFeatureFlags) return {};
  return pv::Err(Error::not_supported(vexil_core::error::box_text(
      fmt::format("This dataset cannot be read by this version of Vexil. Please upgrade Vexil to read this "
                  "dataset.\n Flags: {}",
                  manifest.reader_feature_flags))));
}

namespace {

// A store error met while reading a manifest file: a missing object means
// there is no such version, named by the store's path and carrying the
// store's own cause (the store's not-found text is not repeated in it).
Error manifest_store_error(const os::Path& path, os::Error e) {
  if (os::is_not_found(e)) {
    std::string missing = e.path().empty() ? path.as_str() : e.path();
    pv::BoxError cause = e.cause() ? *e.cause() : pv::BoxError::from(std::move(e));
    return Error::dataset_not_found(std::move(missing), std::move(cause));
  }
  return vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(e)));
}

}  // namespace

Task<vexil_core::Result<Manifest>> load_manifest(vexil_io::ObjectStorePtr store, ManifestLocation location) {
  const os::Path& path = location.path;
  // (g++ 12 miscompiles a conditional expression with co_await in both arms.)
  vexil_core::Result<vexil_io::ObjectReaderPtr> opened = pv::Err(Error::internal("not opened"));
  if (location.size) {
    opened = co_await vos::open_with_size(*store, path, *location.size);
  } else {
    opened = co_await vos::object_store_open(*store, path);
  }
  if (!opened) {
    Error e = std::move(opened).error();
    if (e.kind() == ErrorKind::NotFound) {
      std::string missing = e.text();
      co_return pv::Err(Error::dataset_not_found(std::move(missing), pv::BoxError::from(std::move(e))));
    }
    co_return pv::Err(std::move(e));
  }
  vexil_io::encodings::ReaderRef reader(std::move(opened).value());

  auto size = co_await reader->size();
  if (!size) co_return pv::Err(manifest_store_error(path, std::move(size).error()));
  const uint64_t file_size = *size;
  const uint64_t block = std::max<uint64_t>(reader->block_size(), 1);
  const uint64_t start = file_size > block ? file_size - block : 0;
  auto tail_read = co_await reader->read_range(start, file_size);
  if (!tail_read) co_return pv::Err(manifest_store_error(path, std::move(tail_read).error()));
  pv::Bytes tail = std::move(tail_read).value();
  // A store that answers with other than the bytes asked for (a file cut
  // while it was read) would have the footer and the message taken from the
  // wrong place: a damaged manifest, named.
  if (tail.size() != file_size - start) {
    co_return pv::Err(vc::corrupt_manifest_error(
        path, fmt::format("Invalid format: expected {} bytes of the manifest file's tail, got {}", file_size - start,
                          tail.size())));
  }
  // Only the position is taken from the footer: its version numbers and
  // magic are not looked at here.
  auto pos = vexil_io::utils::read_metadata_offset(tail);
  if (!pos) co_return pv::Err(std::move(pos).error());
  if (*pos > file_size) co_return pv::Err(vexil_io::utils::detail::file_too_small());
  auto at = vexil_table::io::manifest::manifest_region_at(tail, file_size, *pos);
  if (!at) co_return pv::Err(std::move(at).error());
  pv::Bytes region;
  if (at.value().region) {
    region = std::move(*at.value().region);
  } else {
    const os::ByteRange front = *at.value().front_needed;
    auto head = co_await reader->read_range(front.start, front.end);
    // The tail has been read: a failure now, a missing object included, is
    // one of reading the file, not a sign that the version does not exist.
    if (!head)
      co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(head).error())));
    // As for the tail: the message would be read from the wrong bytes.
    if (head.value().size() != front.size()) {
      co_return pv::Err(vc::corrupt_manifest_error(
          path, fmt::format("Invalid format: expected {} bytes of the manifest message, got {}", front.size(),
                            head.value().size())));
    }
    region = vexil_io::utils::detail::concat(head.value(), tail);
  }
  // The recorded length must reach the footer exactly: a damaged length
  // that still decodes would drop the end of the message, fragments
  // included, and give a table with rows silently missing.
  auto parsed = vexil_table::io::manifest::parse_manifest_region(region);
  if (!parsed) co_return pv::Err(std::move(parsed).error());
  Manifest manifest = std::move(parsed).value();
  // The reader flags are looked at before this build's own consistency
  // checks: a manifest written by a newer release must be refused as one to
  // upgrade for, not reported damaged because it holds what this build does
  // not understand.
  if (auto st = check_reader_flags(manifest); !st) co_return pv::Err(std::move(st).error());
  if (auto st = vexil_table::io::manifest::check_read_manifest(path, manifest); !st)
    co_return pv::Err(std::move(st).error());
  if (vexil_core::datatypes::schema::schema_has_dictionary_types(manifest.schema)) {
    auto st = co_await vexil_file::datatypes::load_schema_dictionaries(manifest.schema, reader);
    if (!st) co_return pv::Err(std::move(st).error());
    manifest.local_schema = vexil_table::format::local_schema_of(manifest.schema);
  }
  co_return manifest;
}

Task<vexil_core::Result<Manifest>> read_version_manifest(vexil_io::ObjectStorePtr store, ManifestLocation location) {
  auto read = co_await vexil_table::io::manifest::read_manifest(store, location.path, location.size);
  if (!read) co_return pv::Err(std::move(read).error());
  Manifest manifest = std::move(read).value();
  // Refused as on opening: reading a version that uses a reader feature
  // this build lacks would give wrong rows.
  if (auto st = check_reader_flags(manifest); !st) co_return pv::Err(std::move(st).error());
  co_return co_await with_dictionary_values(std::move(store), std::move(location.path), location.size,
                                            std::move(manifest));
}

Task<vexil_core::Result<Manifest>> with_dictionary_values(vexil_io::ObjectStorePtr store, os::Path path,
                                                          std::optional<uint64_t> size, Manifest manifest) {
  if (!vexil_core::datatypes::schema::schema_has_dictionary_types(manifest.schema)) co_return manifest;
  // (g++ 12 miscompiles a conditional expression with co_await in both arms.)
  vexil_core::Result<vexil_io::ObjectReaderPtr> opened = pv::Err(Error::internal("not opened"));
  if (size) {
    opened = co_await vos::object_store_open_with_size(*store, path, *size);
  } else {
    opened = co_await vos::object_store_open(*store, path);
  }
  if (!opened) co_return pv::Err(std::move(opened).error());
  vexil_io::encodings::ReaderRef reader(std::move(opened).value());
  auto st = co_await vexil_file::datatypes::load_schema_dictionaries(manifest.schema, reader);
  if (!st) co_return pv::Err(std::move(st).error());
  manifest.local_schema = vexil_table::format::local_schema_of(manifest.schema);
  co_return manifest;
}

Task<vexil_core::Result<Dataset>> checkout_number(Dataset source, uint64_t version) {
  os::Path base = source.base();
  auto location = co_await source.commit_handler()->version_location(base, version, source.object_store()->inner);
  if (!location) co_return pv::Err(std::move(location).error());
  auto manifest = co_await load_version_manifest(source.object_store(), location.value());
  if (!manifest) co_return pv::Err(std::move(manifest).error());
  co_return dataset_from_manifest(source.object_store(), std::move(base), source.uri(), std::move(manifest).value(),
                                  location.value().path, source.session(), source.commit_handler(),
                                  location.value().naming_scheme);
}

Dataset dataset_from_manifest(vexil_io::ObjectStorePtr store, os::Path base, std::string uri, Manifest manifest,
                              os::Path manifest_file, SessionPtr session, CommitHandlerPtr commit_handler,
                              ManifestNamingScheme naming_scheme) {
  return Dataset(std::move(store), std::move(base), std::move(uri),
                 std::make_shared<const Manifest>(std::move(manifest)), std::move(manifest_file), std::move(session),
                 std::move(commit_handler), naming_scheme);
}

Task<vexil_core::Result<std::pair<Manifest, os::Path>>> read_latest_manifest(Dataset ds) {
  using R = vexil_core::Result<std::pair<Manifest, os::Path>>;
  auto location = co_await ds.commit_handler()->latest_location(ds.base(), ds.object_store());
  if (!location) co_return pv::Err(std::move(location).error());
  if (location.value().version == ds.version()) co_return R(std::make_pair(ds.manifest(), ds.manifest_file()));
  // Not opening: a version that cannot be read is the read's own error.
  auto manifest = co_await read_version_manifest(ds.object_store(), location.value());
  if (!manifest) co_return pv::Err(std::move(manifest).error());
  co_return R(std::make_pair(std::move(manifest).value(), location.value().path));
}

}  // namespace vexil::dataset
