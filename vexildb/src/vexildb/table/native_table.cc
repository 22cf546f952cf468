// The native table: a table stored as one dataset, reached through its
// consistency wrapper.
#include <algorithm>

#include <fmt/format.h>

#include "vexil/dataset/builder.h"
#include "vexil/versions_stream.h"
#include "vexil_core/datatypes/schema.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb {

namespace col = pv::columnar;
namespace q = pv::query;
using vexil::dataset::Dataset;

namespace table {

NativeTable::NativeTable(std::string name, std::string uri, std::shared_ptr<DatasetConsistencyWrapper> dataset,
                         ConsistencyInterval read_consistency_interval, std::optional<EmbeddingRegistryRef> registry,
                         std::shared_ptr<const vexil_io::StoreWrapper> store_wrapper)
    : name_(std::move(name)),
      uri_(std::move(uri)),
      dataset_(std::move(dataset)),
      read_consistency_interval_(read_consistency_interval),
      registry_(std::move(registry)),
      store_wrapper_(std::move(store_wrapper)) {}

NativeTable::~NativeTable() = default;

// Both this text and debug_fmt pass the location through location_for_display, so neither prints
// uri_ as it is stored.
std::string NativeTable::display() const {
  return "NativeTable(" + name_ + ", uri=" + connection::location_for_display(uri_) +
         ", read_consistency_interval=" + interval_display(read_consistency_interval_) + ")";
}

void NativeTable::debug_fmt(pv::DebugWriter& w) const {
  w.record("NativeTable")
      .field("name", name_)
      .field("uri", connection::location_for_display(uri_))
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field_with("read_consistency_interval",
                  [&](pv::DebugWriter& d) { interval_debug(d, read_consistency_interval_); })
      .finish();
}

// The any holds a const NativeTable*, since the method is const, and any_cast has to name exactly
// that pointer type. The pointer owns nothing, so the caller must keep the table alive while using
// it.
std::any NativeTable::as_any() const { return this; }

Task<Result<col::SchemaRef>> NativeTable::schema() const {
  auto g = co_await dataset_->acquire_read();
  if (!g) co_return pv::Err(std::move(g).error());
  // Converted while the guard is still in scope, so the schema belongs to the version the read
  // access was granted on.
  co_return vexil_core::datatypes::schema::schema_to_arrow_schema_ref((*g.value()).schema());
}

Task<Result<TableSchemaDefinition>> NativeTable::schema_definition() const {
  auto s = co_await schema();
  if (!s) co_return pv::Err(std::move(s).error());
  co_return from_schema_with_definitions(std::move(s).value());
}

Task<Result<uint64_t>> NativeTable::version() const {
  auto g = co_await dataset_->acquire_read();
  if (!g) co_return pv::Err(std::move(g).error());
  co_return (*g.value()).version();
}

Task<Result<void>> NativeTable::checkout(uint64_t version) const {
  co_return co_await dataset_->switch_to_version(version);
}

Task<Result<void>> NativeTable::checkout_latest() const {
  // The switch comes first, because a table pinned by checkout has to follow the latest version
  // again before a reload can move it forward. The interval is the one the table was opened with,
  // so a checkout and return leaves the read consistency as it was.
  auto switched = co_await dataset_->switch_to_latest(read_consistency_interval_);
  if (!switched) co_return switched;
  co_return co_await dataset_->reload_if_newer();
}

// Makes the checked-out version the newest one. The order matters: the commit works on the pinned
// version, so the table may leave that version only after the commit has succeeded. If a step
// fails, the later ones do not run and the switch to latest is not made.
Task<Result<void>> NativeTable::restore() const {
  auto pinned = co_await dataset_->pinned_version();
  if (!pinned) co_return pv::Err(Error::invalid_input("you must run checkout before running restore"));
  auto fresh = co_await dataset_->refresh_if_stale();
  if (!fresh) co_return fresh;
  auto committed = co_await dataset_->commit_restore_of_pinned();
  if (!committed) co_return committed;
  co_return co_await dataset_->switch_to_latest(read_consistency_interval_);
}

Task<Result<std::vector<VersionInfo>>> NativeTable::list_versions() const {
  // Works on a snapshot, so this method holds no guard while the manifests are listed and read one
  // by one.
  auto snap = co_await dataset_->snapshot();
  if (!snap) co_return pv::Err(std::move(snap).error());
  const Dataset& ds = snap.value();
  auto paths = co_await ds.commit_handler()->list_manifest_paths(ds.base(), ds.object_store()->inner);
  if (!paths) co_return pv::Err(Error::vexil(std::move(paths).error()));
  auto stream = vexil::dataset::versions_stream(ds.object_store(), std::move(paths).value());
  std::vector<VersionInfo> out;
  while (true) {
    // Two layers to check: an empty item ends the stream, while an item holding an error fails the
    // whole listing and drops the versions gathered so far.
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) co_return pv::Err(Error::vexil(std::move(*item).error()));
    const auto& v = item->value();
    VersionInfo info;
    info.version = v.version;
    // The sum is in nanoseconds and is cut to the clock's own tick, which may be coarser: with a
    // microsecond clock, 5 s and 1234567 ns become 5.001234 s.
    info.timestamp =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(v.timestamp.seconds) + std::chrono::nanoseconds(v.timestamp.nanos)));
    info.metadata = v.metadata;
    out.push_back(std::move(info));
  }
  // Callers get the versions in ascending order whatever order the stream yields them in.
  std::sort(out.begin(), out.end(), [](const VersionInfo& a, const VersionInfo& b) { return a.version < b.version; });
  co_return out;
}

}  // namespace table

namespace connection {

Task<Result<Table>> Database::open_table(std::string name) const {
  TableOpenOptions o;
  o.name = std::move(name);
  co_return co_await open_table(std::move(o));
}

Task<Result<Table>> Database::open_table(TableOpenOptions options) const {
  auto location = table_uri(options.name);
  if (!location) co_return pv::Err(std::move(location).error());
  vexil::dataset::builder::DatasetReadParams read;
  read.index_cache_capacity = options.index_cache_size;
  // Can fail before anything is opened, for instance when both the table's options and the
  // connection carry a store wrapper.
  auto store = inherited_store_params(options.storage_options, options.store_wrapper, storage_options, store_wrapper);
  if (!store) co_return pv::Err(std::move(store).error());
  read.store_params = std::move(store).value();
  auto builder =
      vexil::dataset::builder::DatasetOpenBuilder::from_uri(location.value()).with_read_params(std::move(read));
  auto opened = co_await std::move(builder).load();
  if (!opened) {
    // Only a missing dataset needs the closer look below; other failures already say what went
    // wrong and are passed on.
    if (opened.error().kind() != vexil_core::ErrorKind::DatasetNotFound) {
      co_return pv::Err(Error::vexil(std::move(opened).error()));
    }
    // "Not found" also comes from a latest version whose manifest is gone
    // (a version store that recorded it, say): that table is there and must
    // not pass for absent, or a caller would create a new one over it.
    auto has_versions = co_await table_has_versions(options.name);
    // If the check itself fails, its error is returned, since absence has not been established.
    if (!has_versions) co_return pv::Err(std::move(has_versions).error());
    if (!has_versions.value()) co_return pv::Err(Error::table_not_found(options.name));
    co_return pv::Err(Error::vexil(vexil_core::Error::io(vexil_core::error::box_text(
        fmt::format("Table '{}' has committed versions, but its latest version cannot be read: {}", options.name,
                    opened.error().display())))));
  }
  // The wrapper and the table get the same interval; checkout_latest later hands the table's copy
  // back to the wrapper.
  auto wrapper = DatasetConsistencyWrapper::new_latest(std::move(opened).value(), read_consistency_interval);
  auto native = std::make_shared<table::NativeTable>(options.name, location.value(), std::move(wrapper),
                                                     read_consistency_interval, embedding_registry, store_wrapper);
  co_return Table::make(std::move(native));
}

}  // namespace connection

}  // namespace vexildb
