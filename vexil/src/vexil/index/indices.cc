// The index list of a version and the lookups on it.
#include <fmt/format.h>

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/index/index.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_table/io/manifest.h"

namespace vexil::index {

namespace dt = vexil_core::datatypes;
using vexil_core::Error;

namespace {

std::string list_key(const Dataset& ds) { return fmt::format("{}:{}", ds.base().as_str(), ds.version()); }

void walk_paths(const std::vector<dt::Field>& fields, const std::string& prefix, int32_t id,
                std::optional<std::string>& out) {
  for (const auto& f : fields) {
    if (out) return;
    std::string path = prefix.empty() ? f.name : prefix + "." + f.name;
    if (f.id == id) {
      out = path;
      return;
    }
    walk_paths(f.children, path, id, out);
  }
}

}  // namespace

std::optional<std::string> field_path_of_id(const dt::Schema& schema, int32_t id) {
  std::optional<std::string> out;
  walk_paths(schema.fields, "", id, out);
  return out;
}

Task<Result<IndexListRef>> load_indices(Dataset ds) {
  auto& cache = ds.session()->indexes();
  const std::string key = list_key(ds);
  if (auto hit = cache.metadata_cache().get(key)) co_return *hit;
  auto read =
      co_await vexil_table::io::manifest::read_manifest_indexes(ds.object_store(), ds.manifest_file(), ds.manifest());
  if (!read) co_return pv::Err(std::move(read).error());
  auto list = std::make_shared<const IndexList>(std::move(read).value());
  size_t weight = sizeof(IndexList);
  for (const auto& m : *list) weight += vexil_table::format::index_metadata_memory(m);
  cache.metadata_cache().insert(key, list, weight);
  co_return list;
}

VersionIndexesRef cached_version_indexes(const Dataset& ds) {
  if (!ds.session() || !ds.manifest_ptr()) return nullptr;
  auto hit = ds.session()->indexes().lookup_cache().get(list_key(ds));
  return hit ? *hit : nullptr;
}

namespace {

// The lookups built over `list`, the handle's version list; kept in the
// lookup cache, whose own counting is not the list cache's.
VersionIndexesRef lookups_of(const Dataset& ds, IndexListRef list) {
  if (auto held = cached_version_indexes(ds)) return held;
  auto out = std::make_shared<VersionIndexes>();
  out->list = std::move(list);
  size_t weight = sizeof(VersionIndexes);
  for (size_t i = 0; i < out->list->size(); ++i) {
    const auto& m = (*out->list)[i];
    out->by_name[m.name].push_back(i);
    weight += m.name.size() + sizeof(size_t);
    if (m.fields.size() != 1) continue;
    auto path = field_path_of_id(ds.schema(), m.fields[0]);
    if (path && !out->first_by_column.count(*path)) {
      weight += path->size() + sizeof(size_t);
      out->first_by_column.emplace(std::move(*path), i);
    }
  }
  VersionIndexesRef ref = std::move(out);
  ds.session()->indexes().lookup_cache().insert(list_key(ds), ref, weight);
  return ref;
}

// The lookups of the version after one lookup of its list: the column and
// name lookups count their hit or miss in the list cache on every call.
Task<Result<VersionIndexesRef>> counted_lookups(Dataset ds) {
  auto list = co_await load_indices(ds);
  if (!list) co_return pv::Err(std::move(list).error());
  co_return lookups_of(ds, std::move(list).value());
}

}  // namespace

Task<Result<VersionIndexesRef>> version_indexes(Dataset ds) {
  if (auto hit = cached_version_indexes(ds)) co_return hit;
  co_return co_await counted_lookups(ds);
}

Task<Result<std::vector<IndexMetadata>>> find_indices_by_name(Dataset ds, std::string name) {
  auto lookups = co_await counted_lookups(ds);
  if (!lookups) co_return pv::Err(std::move(lookups).error());
  co_return lookups.value()->named(name);
}

Task<Result<std::optional<IndexMetadata>>> find_index_by_uuid(Dataset ds, std::string uuid) {
  auto list = co_await load_indices(ds);
  if (!list) co_return pv::Err(std::move(list).error());
  for (const auto& m : *list.value())
    if (vexil_table::format::uuid_to_string(m.uuid) == uuid) co_return std::optional<IndexMetadata>(m);
  co_return std::optional<IndexMetadata>();
}

Task<Result<std::optional<IndexMetadata>>> find_index_for_column(Dataset ds, std::string column) {
  auto lookups = co_await counted_lookups(ds);
  if (!lookups) co_return pv::Err(std::move(lookups).error());
  const IndexMetadata* m = lookups.value()->for_column(column);
  co_return m ? std::optional<IndexMetadata>(*m) : std::optional<IndexMetadata>();
}

Task<Result<std::vector<std::vector<Fragment>>>> indexed_fragments(Dataset ds, std::string name) {
  auto entries = co_await load_indices_by_name(ds, name);
  if (!entries) co_return pv::Err(std::move(entries).error());
  std::vector<std::vector<Fragment>> out;
  for (const auto& m : entries.value()) {
    if (!m.fragment_bitmap) co_return pv::Err(Error::index("Please upgrade vexil to 0.8+ to use this function"));
    std::vector<Fragment> covered;
    for (const auto& f : ds.fragments())
      if (m.fragment_bitmap->contains(static_cast<uint32_t>(f.id))) covered.push_back(f);
    out.push_back(std::move(covered));
  }
  co_return out;
}

namespace {

Task<Result<std::map<std::string, IndexedColumn>>> indexed_column_steps(Dataset ds) {
  auto list = co_await load_indices(ds);
  if (!list) co_return pv::Err(std::move(list).error());
  std::map<std::string, IndexedColumn> out;
  for (const auto& m : *list.value()) {
    if (m.fields.size() != 1) continue;
    // Indexes of vector (fixed-size list) columns serve no filter.
    const auto projected = dt::schema::schema_project_by_ids(ds.schema(), m.fields, true);
    bool vector = false;
    for (const auto& f : projected.fields)
      vector = vector || dt::field::field_arrow_data_type(f).id() == pv::columnar::TypeId::FixedSizeList;
    if (vector) continue;
    auto path = field_path_of_id(ds.schema(), m.fields[0]);
    // A commit drops the indexes of the fields it removes: an entry naming
    // a field the schema lacks is a damaged index list, whatever its kind.
    if (!path) {
      co_return pv::Err(Error::internal(
          fmt::format("Index referenced a field with id {} which did not exist in the schema", m.fields[0])));
    }
    // Nor does a vector index of a column nested in a struct (its top-level
    // field is the struct): taken for a scalar index, it would fail every
    // filter on the column.
    if (m.index_details && m.index_details->type_url.ends_with("VectorIndexDetails")) continue;
    const dt::Field* field = dt::schema::schema_field_by_path(ds.schema(), *path);
    if (!field) continue;
    const auto type = dt::field::field_arrow_data_type(*field);
    // The parser follows the column's type: a label list for List and
    // LargeList columns, comparisons for every other; only a string column's
    // index may be a full-text one, which answers no filter. A list column's
    // index is always a label list, which answers no comparison or null
    // test: given those, it would fail the scan.
    ScalarIndexKind kind = ScalarIndexKind::BTree;
    if (type.id() == pv::columnar::TypeId::Utf8 || type.id() == pv::columnar::TypeId::LargeUtf8) {
      auto detected = co_await scalar::detect_scalar_index_type(ds, m, *path);
      if (!detected) co_return pv::Err(std::move(detected).error());
      if (detected.value() == ScalarIndexKind::Inverted) continue;
      if (detected.value() != ScalarIndexKind::LabelList) kind = detected.value();
    } else if (type.id() == pv::columnar::TypeId::List || type.id() == pv::columnar::TypeId::LargeList) {
      kind = ScalarIndexKind::LabelList;
    }
    // Keyed by the full dotted path, not the field's own name: an index of
    // `a.b` must never answer a filter on a top-level `b` (wrong rows).
    // Of two indexes on one column the later one answers.
    out.insert_or_assign(*path, IndexedColumn{m.name, vexil_table::format::uuid_to_string(m.uuid), kind, type});
  }
  co_return out;
}

}  // namespace

// The index list's load and every kind detection run inside the span.
Task<Result<std::map<std::string, IndexedColumn>>> build_indexed_column_info(Dataset ds) {
  return pv::tracing::in_span(pv::tracing::Span::make(pv::tracing::Level::trace, "vexil::index", "scalar_index_info"),
                              indexed_column_steps(std::move(ds)));
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<pv::objectstore::Path> index_dir_for_uuid(const Dataset& ds, std::string_view uuid) {
  // The text becomes a path segment taken as it is: a text such as ".." or
  // "a/../../b" (from a damaged manifest or a caller) would lead the store's
  // reads, writes and removals out of the index directory, so anything but
  // a uuid is refused before a path is built from it.
  if (!is_uuid_text(uuid)) return pv::Err(Error::index_not_found(fmt::format("uuid={}", uuid)));
  return ds.base().child(kIndicesDir).child(uuid);
}

Result<std::shared_ptr<const vexil_index::scalar::vexil_format::VexilIndexStore>> index_store_for(
    const Dataset& ds, std::string_view uuid) {
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) return pv::Err(std::move(dir).error());
  return vexil_index::scalar::vexil_format::index_store_new(*ds.object_store(), std::move(dir).value(),
                                                            ds.session()->file_metadata_cache());
}

::pb::vexil::table::Any index_details_for_kind(ScalarIndexKind kind) {
  ::pb::vexil::table::Any a;
  switch (kind) {
    case ScalarIndexKind::BTree:
      a.type_url = kBTreeDetailsUrl;
      break;
    case ScalarIndexKind::Bitmap:
      a.type_url = kBitmapDetailsUrl;
      break;
    case ScalarIndexKind::LabelList:
      a.type_url = kLabelListDetailsUrl;
      break;
    case ScalarIndexKind::Inverted:
      a.type_url = kInvertedDetailsUrl;
      break;
  }
  return a;
}

::pb::vexil::table::Any vector_index_details() {
  ::pb::vexil::table::Any a;
  a.type_url = kVectorDetailsUrl;
  return a;
}

}  // namespace vexil::index
