#include "vexil/dataset/scanner/index_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/tracing/tracing.h"

#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/index.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/index/vector/open.h"
#include "vexil_table/format/flags.h"

namespace vexil::dataset::scanner {

namespace ex = vexil_index::scalar::expression;
using vexil_core::Error;
using vexil_core::Result;

io::exec::IndexedColumnMapRef DatasetIndexAccess::held_scalar_index_info() const {
  return std::static_pointer_cast<const ex::IndexedColumnMap>(scalar_info_.get());
}

pv::runtime::Task<Result<io::exec::IndexedColumnMapRef>> DatasetIndexAccess::scalar_index_info() const {
  if (auto held = held_scalar_index_info()) co_return held;
  auto info = co_await vexil::index::build_indexed_column_info(dataset_);
  if (!info.has_value()) co_return pv::Err(std::move(info).error());
  auto map = std::make_shared<ex::IndexedColumnMap>();
  for (auto& [column, c] : info.value()) {
    switch (c.kind) {
      case vexil::index::ScalarIndexKind::BTree:
      case vexil::index::ScalarIndexKind::Bitmap:
        map->insert(column, c.data_type, std::make_shared<const ex::SargableQueryParser>());
        break;
      case vexil::index::ScalarIndexKind::LabelList:
        map->insert(column, c.data_type, std::make_shared<const ex::LabelListQueryParser>());
        break;
      case vexil::index::ScalarIndexKind::Inverted:
        // Full-text indexes answer text searches, not filters.
        break;
    }
  }
  co_return std::static_pointer_cast<const ex::IndexedColumnMap>(
      scalar_info_.put(std::shared_ptr<const ex::IndexedColumnMap>(std::move(map))));
}

namespace {

// Refers into the version's lookups, which the caller holds: the first
// entry of the version's index list that covers the column alone. Filters
// and lookups on the column are answered from that entry only; fragments it
// does not cover are scanned.
struct ColumnIndex {
  const io::exec::IndexMetadata* first = nullptr;
};

// The version's lookups; when the session holds them already, without
// copying the handle into a task.
pv::runtime::Task<Result<vexil::index::VersionIndexesRef>> lookups_of(const Dataset& ds) {
  if (auto held = vexil::index::cached_version_indexes(ds)) co_return held;
  co_return co_await vexil::index::version_indexes(ds);
}

// The column's index as the lookups tell it (one list walk per version,
// not per call).
std::optional<ColumnIndex> column_index_from(const vexil::index::VersionIndexes& found, const std::string& column) {
  const io::exec::IndexMetadata* meta = found.for_column(column);
  if (!meta) return std::nullopt;
  return ColumnIndex{meta};
}

// The version's lookups and the column's index in them.
struct FoundIndex {
  vexil::index::VersionIndexesRef lookups;
  std::optional<ColumnIndex> index;
};

// Found without a task: the access keeps the lookups (`kept`, null before
// the first plan asked for them) and they alone tell the column's index.
// None otherwise.
std::optional<FoundIndex> found_at_once(const VersionSlot& kept, const std::string& column) {
  auto held = std::static_pointer_cast<const vexil::index::VersionIndexes>(kept.get());
  if (!held) return std::nullopt;
  std::optional<ColumnIndex> index = column_index_from(*held, column);
  return FoundIndex{std::move(held), std::move(index)};
}

}  // namespace

vexil::index::VersionIndexesRef DatasetIndexAccess::held_lookups() const {
  return std::static_pointer_cast<const vexil::index::VersionIndexes>(lookups_.get());
}

pv::runtime::Task<Result<vexil::index::VersionIndexesRef>> DatasetIndexAccess::lookups() const {
  if (auto held = held_lookups()) co_return held;
  auto found = co_await lookups_of(dataset_);
  if (!found.has_value()) co_return pv::Err(std::move(found).error());
  co_return std::static_pointer_cast<const vexil::index::VersionIndexes>(lookups_.put(std::move(found).value()));
}

namespace {

// The column's index through the tasks `found_at_once` avoids.
pv::runtime::Task<Result<FoundIndex>> find_index(const DatasetIndexAccess& access, const std::string& column) {
  auto lookups = co_await access.lookups();
  if (!lookups.has_value()) co_return pv::Err(std::move(lookups).error());
  FoundIndex out{std::move(lookups).value(), std::nullopt};
  out.index = column_index_from(*out.lookups, column);
  co_return out;
}

}  // namespace

pv::runtime::Task<Result<std::optional<io::exec::IndexMetadata>>> DatasetIndexAccess::index_for_column(
    std::string column) const {
  auto lookups = co_await this->lookups();
  if (!lookups.has_value()) co_return pv::Err(std::move(lookups).error());
  std::optional<ColumnIndex> found = column_index_from(*lookups.value(), column);
  if (!found) co_return std::optional<io::exec::IndexMetadata>();
  co_return std::optional<io::exec::IndexMetadata>(*found->first);
}

namespace {

// The fragments the column's index covers, once the index is found: its
// first entry's bitmap. An index the planned filter names must exist and
// record its fragments; taking either case as covering every fragment would
// send fragments the index never saw to the index, and lose their rows.
Result<std::shared_ptr<const io::exec::Bitmap>> coverage_of(const FoundIndex& at) {
  const std::optional<ColumnIndex>& found = at.index;
  if (!found) return pv::Err(Error::internal("Index not found even though it must have been found earlier"));
  if (!found->first->fragment_bitmap) {
    return pv::Err(Error::internal("scalar indices should always have a fragment bitmap"));
  }
  // The entry lives in the version's index list, which the lookups hold:
  // its bitmap is shared for as long as a plan refers to it.
  return std::shared_ptr<const io::exec::Bitmap>(at.lookups, &*found->first->fragment_bitmap);
}

}  // namespace

std::optional<std::shared_ptr<const io::exec::Bitmap>> DatasetIndexAccess::index_coverage_at_once(
    const std::string& column) const {
  std::optional<FoundIndex> at = found_at_once(lookups_, column);
  if (!at) return std::nullopt;
  // A failure is reported by `index_coverage`.
  auto ids = coverage_of(*at);
  if (!ids.has_value()) return std::nullopt;
  return std::move(ids).value();
}

pv::runtime::Task<Result<std::shared_ptr<const io::exec::Bitmap>>> DatasetIndexAccess::index_coverage(
    std::string column) const {
  std::optional<FoundIndex> at = found_at_once(lookups_, column);
  if (!at) {
    auto r = co_await find_index(*this, column);
    if (!r.has_value()) co_return pv::Err(std::move(r).error());
    at = std::move(r).value();
  }
  co_return coverage_of(*at);
}

namespace {

// The opened index of one entry when the session's cache holds it: served
// at once, without a task or the dataset handle.
vexil::index::OpenedScalarIndexRef cached_entry(const Dataset& ds, const std::string& uuid) {
  if (!ds.session()) return nullptr;
  auto hit = ds.session()->indexes().scalar_cache().get(uuid);
  return hit ? *hit : nullptr;
}

vexil_index::scalar::ScalarIndexRef kept_scalar_index(const Dataset& ds, const std::string& uuid) {
  auto entry = cached_entry(ds, uuid);
  if (!entry) return nullptr;
  if (entry->scalar) return entry->scalar;
  return entry->inverted;
}

}  // namespace

namespace {

// The key beside a version's lookups of the uuid of the one entry answering
// the column.
std::string scalar_entry_key(const std::string& column) {
  std::string key = "scalar-entry:";
  key += column;
  return key;
}

}  // namespace

vexil_index::scalar::ScalarIndexRef DatasetIndexAccess::held_index_for_column(const std::string& column) const {
  auto held = held_lookups();
  if (!held) return nullptr;
  auto uuid = held->derived(scalar_entry_key(column));
  if (!uuid) return nullptr;
  return kept_scalar_index(dataset_, *std::static_pointer_cast<const std::string>(uuid));
}

pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexRef>> DatasetIndexAccess::open_index_for_column(
    std::string column) const {
  using vexil_index::scalar::ScalarIndexRef;
  // The uuid of the one entry answering the column is the version's and is
  // kept beside its lookups; the opened index is kept by the session's
  // cache alone, within its bound, and served from it at once, without a
  // task or the dataset handle.
  if (auto kept = held_index_for_column(column)) co_return kept;
  const std::string key = scalar_entry_key(column);
  std::optional<FoundIndex> at = found_at_once(lookups_, column);
  if (!at) {
    auto r = co_await find_index(*this, column);
    if (!r.has_value()) co_return pv::Err(std::move(r).error());
    at = std::move(r).value();
  }
  const std::optional<ColumnIndex>& found = at->index;
  if (!found) {
    co_return pv::Err(Error::internal(
        fmt::format("Scanner created plan for index query on {} but no index on dataset for that column", column)));
  }
  auto uuid = std::make_shared<const std::string>(vexil_table::format::uuid_to_string(found->first->uuid));
  if (at->lookups) at->lookups->put_derived(key, uuid);
  auto opened = co_await vexil::index::open_scalar_index(dataset_, column, *uuid);
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  if (opened.value()->scalar) co_return opened.value()->scalar;
  co_return ScalarIndexRef(opened.value()->inverted);
}

pv::runtime::Task<Result<std::vector<io::exec::IndexMetadata>>> DatasetIndexAccess::index_deltas(
    std::string name) const {
  auto lookups = co_await this->lookups();
  if (!lookups.has_value()) co_return pv::Err(std::move(lookups).error());
  co_return lookups.value()->named(name);
}

pv::runtime::Task<Result<std::vector<io::exec::OpenedDelta>>> DatasetIndexAccess::open_index_deltas(
    std::string column, std::vector<io::exec::IndexMetadata> deltas) const {
  auto opened = co_await vexil::index::open_index_deltas(dataset_, std::move(column), std::move(deltas));
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  std::vector<io::exec::OpenedDelta> out;
  out.reserve(opened.value().size());
  for (auto& o : opened.value()) {
    io::exec::OpenedDelta d;
    if (o.scalar) {
      d.inverted = o.scalar->inverted;
      d.scalar = o.scalar->scalar ? o.scalar->scalar : vexil_index::scalar::ScalarIndexRef(o.scalar->inverted);
    }
    d.vector = std::move(o.vector);
    out.push_back(std::move(d));
  }
  co_return out;
}

pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexKind>> DatasetIndexAccess::index_kind(
    io::exec::IndexMetadata index, std::string column) const {
  // Told by the session's kind cache, which counts every lookup.
  return vexil::index::scalar::detect_scalar_index_type(dataset_, std::move(index), std::move(column));
}

std::optional<pv::runtime::Task<Result<io::exec::RowIdMaskPtr>>> DatasetIndexAccess::deletion_mask(
    std::span<const uint32_t> fragment_ids) const {
  // Nothing blocked is known from the manifest, without the version's
  // context the task would need.
  if (vexil::index::prefilter::deletions_unmasked(*fragment_dataset_->manifest, fragment_ids)) return std::nullopt;
  vexil::index::prefilter::DatasetVersion version{
      rowids::DatasetContext{fragment_dataset_->base, *fragment_dataset_->object_store,
                             fragment_dataset_->metadata_cache},
      fragment_dataset_->manifest};
  return vexil::index::prefilter::deletion_mask_task(
      std::move(version), std::vector<uint32_t>(fragment_ids.begin(), fragment_ids.end()));
}

bool DatasetIndexAccess::stable_row_ids() const {
  return vexil_table::feature_flags::has_stable_row_ids(fragment_dataset_->manifest->reader_feature_flags);
}

pv::runtime::Task<Result<std::shared_ptr<const vexil_table::rowids::RowIdSequence>>>
DatasetIndexAccess::row_id_sequence(io::exec::Fragment fragment) const {
  auto seq = co_await fragment::load_row_id_sequence(fragment_dataset_, std::move(fragment));
  if (!seq.has_value()) co_return pv::Err(std::move(seq).error());
  co_return std::shared_ptr<const vexil_table::rowids::RowIdSequence>(std::move(seq).value());
}

io::exec::InvertedIndexRef DatasetIndexAccess::kept_inverted_index(const std::string& uuid) const {
  auto entry = cached_entry(dataset_, uuid);
  return entry ? entry->inverted : nullptr;
}

pv::runtime::Task<Result<io::exec::InvertedIndexRef>> DatasetIndexAccess::open_inverted_index(std::string column,
                                                                                              std::string uuid) const {
  // An index opened before is served from the session's cache without
  // going through the dataset handle.
  if (auto kept = kept_inverted_index(uuid)) co_return kept;
  auto opened = co_await vexil::index::open_scalar_index(dataset_, std::move(column), uuid);
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  co_return opened.value()->inverted;
}

pv::runtime::Task<Result<io::exec::VectorIndexRef>> DatasetIndexAccess::open_vector_index(std::string column,
                                                                                          std::string uuid) const {
  if (dataset_.session()) {
    if (auto hit = vexil::index::vector::cached_vector_index(dataset_.session()->indexes(), uuid)) {
      PV_DEBUG("vexil::index", "Found vector index in cache uuid: {}", uuid);
      co_return hit;
    }
  }
  co_return co_await vexil::index::vector::open_vector_index(dataset_, std::move(column), std::move(uuid));
}

namespace {
// The key of a column's vector index entries beside the version's lookups.
vexil_core::utils::DerivedKey vector_entries_key(const std::string& column) {
  vexil_core::utils::DerivedKey key("vector-entries:");
  key.append(column);
  return key;
}
}  // namespace

const io::exec::VectorIndexEntriesRef* DatasetIndexAccess::kept_vector_index_entries(const std::string& column) const {
  const auto* lookups = static_cast<const vexil::index::VersionIndexes*>(lookups_.find());
  if (!lookups) return nullptr;
  return lookups->find_derived<io::exec::VectorIndexEntriesRef>(vector_entries_key(column).view());
}

pv::runtime::Task<Result<io::exec::VectorIndexEntriesRef>> DatasetIndexAccess::vector_index_entries(
    std::string column, io::exec::FragmentList) const {
  auto lookups = co_await this->lookups();
  if (!lookups.has_value()) co_return pv::Err(std::move(lookups).error());
  // The lookups are this version's: what is kept beside them never serves
  // another version.
  const std::string key(vector_entries_key(column).view());
  if (auto held = lookups.value()->derived(key))
    co_return *std::static_pointer_cast<const io::exec::VectorIndexEntriesRef>(held);
  const auto* manifest = dataset_.manifest_ptr().get();
  io::exec::FragmentList own = manifest ? manifest->fragments : nullptr;
  // The first entry of the list over the column's field is the search's,
  // with every entry of its name; nothing else about it is looked at.
  io::exec::VectorIndexEntriesRef built;
  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(dataset_.schema(), column);
  const auto& list = *lookups.value()->list;
  const auto chosen = std::find_if(list.begin(), list.end(), [&](const io::exec::IndexMetadata& m) {
    return field && std::find(m.fields.begin(), m.fields.end(), field->id) != m.fields.end();
  });
  if (chosen != list.end()) built = io::exec::vector_index_entries_of(lookups.value()->named(chosen->name), own);
  // A column without an index is remembered too.
  auto kept = std::make_shared<const io::exec::VectorIndexEntriesRef>(built);
  auto held = std::static_pointer_cast<const io::exec::VectorIndexEntriesRef>(lookups.value()->put_derived(key, kept));
  co_return *held;
}

std::shared_ptr<vexil_index::prefilter::RowPrefilter> DatasetIndexAccess::make_prefilter(
    const std::vector<io::exec::IndexMetadata>& indices,
    std::unique_ptr<vexil::index::prefilter::PrefilterLoader> loader) const {
  return vexil::index::DatasetPrefilter::create(dataset_, indices, std::move(loader));
}

}  // namespace vexil::dataset::scanner

namespace vexil::index {

pv::runtime::Task<Result<std::vector<vector::OpenedIndex>>> open_index_deltas(
    dataset::Dataset ds, std::string column, std::vector<vexil_table::format::IndexMetadata> deltas) {
  std::vector<vector::OpenedIndex> out;
  out.reserve(deltas.size());
  for (const auto& d : deltas) {
    std::string uuid = vexil_table::format::uuid_to_string(d.uuid);
    auto opened = co_await vector::open_index_by_uuid(ds, column, std::move(uuid));
    if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
    out.push_back(std::move(opened).value());
  }
  co_return out;
}

}  // namespace vexil::index
