// Bringing indexes up to the fragments appended since they were built.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "pv/base/random.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/index.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/optimize.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil/index/vector/ivf/v1/optimize.h"
#include "vexil/index/vector/open.h"
#include "vexil/io/commit/commit.h"

namespace vexil::index {

using vexil_core::Error;
namespace mask = vexil_core::utils::mask;

namespace {

struct Merged {
  std::string uuid;  // empty: nothing written, the group stays as it is
  size_t removed = 0;  // the last `removed` entries of the group
  mask::Bitmap bitmap;
};

vexil_table::format::Uuid parse_uuid(const std::string& text) {
  vexil_table::format::Uuid u{};
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0, j = 0; i + 1 < text.size() && j < 16; ++i) {
    if (text[i] == '-') continue;
    u[j++] = uint8_t(hex(text[i]) * 16 + hex(text[i + 1]));
    ++i;
  }
  return u;
}

std::string render_entries(const std::vector<IndexMetadata>& group) { return pv::debug_string(group); }

// The rows of the fragments no entry covers, ordered by value unless the
// index takes them as they come. A nested column is read through its
// top-level field, as its index was trained: the scanner knows no column
// by a dotted path, so every optimize of the dataset would fail.
Task<Result<pv::query::SendableRecordBatchStream>> uncovered_rows(Dataset ds, std::string column,
                                                                  std::vector<Fragment> fragments, bool ordered) {
  if (scalar::is_nested_column_path(ds, column)) {
    co_return co_await scalar::nested_column_rows(std::make_shared<const Dataset>(ds), std::move(column),
                                                  std::move(fragments), scalar::kTrainingBatchRows, ordered);
  }
  auto scanner = dataset::scanner::scan(ds);
  auto projected = scanner.project_str_columns({column});
  if (!projected) co_return pv::Err(std::move(projected).error());
  scanner.set_with_row_id();
  scanner.set_fragments(std::move(fragments));
  if (ordered) {
    std::vector<dataset::scanner::OrderingColumn> order{dataset::scanner::OrderingColumn::asc_nulls_first(column)};
    auto o = scanner.set_ordering(std::move(order));
    if (!o) co_return pv::Err(std::move(o).error());
  }
  co_return co_await scanner.try_into_stream();
}

Task<Result<Merged>> merge_indices(Dataset ds, std::vector<IndexMetadata> group, size_t num_indices_to_merge) {
  if (group.empty()) co_return pv::Err(Error::index("Append index: no previous index found"));
  const auto& first = group.front();
  if (first.fields.empty()) {
    co_return pv::Err(Error::index(fmt::format("Append index: index {} records no indexed field", first.name)));
  }
  // The column is named by its full path ("a.b"), not by the field's own
  // name: "b" alone would scan a top-level field of that name, or none,
  // and the index would take in another column's rows.
  auto column = field_path_of_id(ds.schema(), first.fields[0]);
  if (!column) co_return pv::Err(Error::index(fmt::format("Append index: column {} does not exist", first.fields[0])));

  // Every entry opened in group order; neighbours must be of one type.
  std::vector<vector::OpenedIndex> deltas;
  for (const auto& m : group) {
    auto o = co_await vector::open_index_by_uuid(ds, *column, vexil_table::format::uuid_to_string(m.uuid));
    if (!o) co_return pv::Err(std::move(o).error());
    deltas.push_back(std::move(o).value());
  }
  const auto type_of = [](const vector::OpenedIndex& o) {
    return o.scalar ? o.scalar->index_type() : o.vector->index_type();
  };
  for (size_t i = 1; i < deltas.size(); ++i) {
    if (type_of(deltas[i]) != type_of(deltas[i - 1]))
      co_return pv::Err(Error::index("Append index: invalid index deltas: " + render_entries(group)));
  }

  // The new entry covers every entry's fragments and the uncovered ones.
  Merged out;
  for (const auto& m : group) {
    if (!m.fragment_bitmap) co_return pv::Err(Error::index("Please upgrade vexil to 0.8+ to use this function"));
    out.bitmap |= *m.fragment_bitmap;
  }
  std::vector<Fragment> uncovered;
  for (const auto& f : ds.fragments()) {
    if (!out.bitmap.contains(uint32_t(f.id))) uncovered.push_back(f);
  }
  for (const auto& f : uncovered) out.bitmap.add(uint32_t(f.id));

  const IndexType type = type_of(deltas.front());
  switch (type) {
    case IndexType::Scalar:
    case IndexType::BTree:
    case IndexType::Bitmap:
    case IndexType::LabelList:
    case IndexType::Inverted:
      break;
    case IndexType::Vector:
    case IndexType::IvfFlat:
    case IndexType::IvfSq:
    case IndexType::IvfPq:
    case IndexType::IvfHnswSq:
    case IndexType::IvfHnswPq: {
      if (vector::ivf::v1::as_ivf_v1(deltas.front().vector)) {
        // First-generation indexes keep the first entry's model and
        // codebook; the last `num_indices_to_merge` entries are taken over,
        // the rows no entry covers added.
        const size_t take = std::min<size_t>(num_indices_to_merge, group.size());
        std::vector<std::string> merged;
        for (size_t i = group.size() - take; i < group.size(); ++i)
          merged.push_back(vexil_table::format::uuid_to_string(group[i].uuid));
        auto uuid = co_await vector::ivf::v1::optimize_first_generation_index(
            ds, *column, vexil_table::format::uuid_to_string(first.uuid), std::move(merged), std::move(uncovered));
        if (!uuid) co_return pv::Err(std::move(uuid).error());
        out.uuid = std::move(uuid).value();
        out.removed = take;
        co_return out;
      }
      // A second-generation index takes in the rows no entry covers and
      // takes over the last `num_indices_to_merge` entries; the others stay.
      auto done =
          co_await vector::ivf::optimize_vector_index_group(ds, *column, first.name, group, num_indices_to_merge);
      if (!done) co_return pv::Err(std::move(done).error());
      out.uuid = std::move(done.value().uuid);
      out.removed = std::min<size_t>(done.value().merged, group.size());
      co_return out;
    }
    default:
      co_return pv::Err(Error::index("Append index: invalid index type: " +
                                     std::string(vexil_index::scalar::index_type_variant_name(type))));
  }

  std::vector<OpenedScalarIndexRef> opened;
  for (const auto& d : deltas) {
    if (!d.scalar) co_return pv::Err(Error::index("Append index: invalid index deltas: " + render_entries(group)));
    opened.push_back(d.scalar);
  }

  out.uuid = pv::uuid_v4();
  const ScalarIndexKind kind = opened.front()->kind;
  // Every entry of the group is replaced by the new one: a group of several
  // deltas is rebuilt over all of its fragments, so no delta's rows are lost.
  out.removed = group.size();
  const vexil_index::scalar::ScalarIndexInterface* single =
      group.size() != 1 ? nullptr
      : opened.front()->scalar ? opened.front()->scalar.get()
                               : opened.front()->inverted.get();
  if (single) {
    // The index takes in the uncovered rows and keeps its own: a full-text
    // index copies its tokens and documents and adds the new rows as they
    // come, the other kinds merge rows sorted by value.
    auto rows = co_await uncovered_rows(ds, *column, std::move(uncovered), kind != ScalarIndexKind::Inverted);
    if (!rows) co_return pv::Err(std::move(rows).error());
    auto store = index_store_for(ds, out.uuid);
    if (!store) co_return pv::Err(std::move(store).error());
    vexil_index::scalar::IndexFileStoreRef dest = store.value();
    auto updated = co_await single->update(std::move(rows).value(), dest);
    if (!updated) co_return pv::Err(std::move(updated).error());
  } else if (kind == ScalarIndexKind::Inverted) {
    InvertedIndexParams params;
    if (opened.front()->inverted) params.params = opened.front()->inverted->params;
    auto built = co_await scalar::build_inverted_index(ds, *column, out.uuid, params);
    if (!built) co_return pv::Err(std::move(built).error());
  } else {
    auto built = co_await scalar::build_scalar_index(ds, *column, out.uuid, ScalarIndexParams(kind));
    if (!built) co_return pv::Err(std::move(built).error());
  }
  co_return out;
}

Task<vexil_core::Status> optimize_steps(Dataset& ds, OptimizeOptions options) {
  Dataset snapshot = ds;
  auto list = co_await load_indices(snapshot);
  if (!list) co_return pv::Err(std::move(list).error());
  std::unordered_set<std::string> selected;
  if (options.index_names) selected.insert(options.index_names->begin(), options.index_names->end());
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<IndexMetadata>> groups;
  for (const auto& m : *list.value()) {
    if (options.index_names && !selected.count(m.name)) continue;
    auto [it, fresh] = groups.try_emplace(m.name);
    if (fresh) order.push_back(m.name);
    it->second.push_back(m);
  }
  std::vector<IndexMetadata> new_indices, removed_indices;
  for (const auto& name : order) {
    const auto& group = groups[name];
    auto merged = co_await merge_indices(snapshot, group, options.num_indices_to_merge);
    if (!merged) co_return pv::Err(std::move(merged).error());
    // A vector group with no new row and no entry to take over keeps its
    // entries: it adds nothing to the commit.
    if (merged.value().uuid.empty()) continue;
    const size_t keep = group.size() - merged.value().removed;
    mask::Bitmap bitmap = merged.value().bitmap;
    for (size_t i = keep; i < group.size(); ++i) {
      if (group[i].fragment_bitmap) bitmap |= *group[i].fragment_bitmap;
      removed_indices.push_back(group[i]);
    }
    for (size_t i = 0; i < keep; ++i) new_indices.push_back(group[i]);
    const auto& last = group.back();
    IndexMetadata entry;
    entry.uuid = parse_uuid(merged.value().uuid);
    entry.name = last.name;
    entry.fields = last.fields;
    entry.dataset_version = snapshot.version();
    entry.fragment_bitmap = std::move(bitmap);
    entry.index_details = last.index_details;
    new_indices.push_back(std::move(entry));
  }
  if (new_indices.empty()) co_return vexil_core::Status{};
  auto tx = dataset::new_transaction(snapshot.version(), dataset::Operation{dataset::op::CreateIndex{
                                                             std::move(new_indices), std::move(removed_indices)}});
  io::commit::ManifestBuildOptions build_options;
  io::commit::CommitOptions commit_options;
  auto committed = co_await io::commit::commit_transaction(snapshot, snapshot.object_store(), snapshot.commit_handler(),
                                                           std::move(tx), std::move(build_options),
                                                           std::move(commit_options), snapshot.manifest_naming_scheme());
  if (!committed) co_return pv::Err(std::move(committed).error());
  auto [manifest, path] = std::move(committed).value();
  ds.set_manifest(std::make_shared<const vexil_table::format::Manifest>(std::move(manifest)), std::move(path));
  co_return vexil_core::Status{};
}

}  // namespace

Task<vexil_core::Status> optimize_indices(Dataset& ds, OptimizeOptions options) {
  install_index_hooks();
  // Every step, the index updates and the commit included, runs inside the
  // operation's span.
  return pv::tracing::in_span(pv::tracing::Span::make(pv::tracing::Level::info, "vexil::index", "optimize_indices"),
                              optimize_steps(ds, std::move(options)));
}

}  // namespace vexil::index

namespace vexil::index {

namespace {

// The fragments an index holds rows of, asked of the opened index whatever
// its kind: B-tree, bitmap, label list, full text or vector. An entry of an
// old writer may carry neither details nor a fragment set, so the kind is
// learnt from the files; the recorded set is never trusted here. A kind
// that cannot tell its fragments leaves the entry's own record: failing
// would make every later commit of the dataset fail, and an empty set
// would drop the index at the next delete.
Task<Result<std::optional<mask::Bitmap>>> opened_index_coverage(Dataset ds, IndexMetadata index,
                                                                std::string field_name) {
  // The commit names the field by its own name; a nested field is opened by
  // its full path, so an index on "a.b" is never read as one on "b".
  std::string column = std::move(field_name);
  if (!index.fields.empty()) {
    if (auto path = field_path_of_id(ds.schema(), index.fields.front())) column = std::move(*path);
  }
  const std::string uuid = vexil_table::format::uuid_to_string(index.uuid);
  auto opened = co_await vector::open_index_by_uuid(ds, column, uuid);
  if (!opened) co_return pv::Err(std::move(opened).error());
  Result<mask::Bitmap> covered = pv::Err(Error::internal(fmt::format("Index {} opened as no known kind", uuid)));
  const auto& scalar = opened.value().scalar;
  if (opened.value().vector) {
    covered = co_await opened.value().vector->included_fragments();
  } else if (scalar && scalar->scalar) {
    covered = co_await scalar->scalar->included_fragments();
  } else if (scalar && scalar->inverted) {
    covered = co_await scalar->inverted->included_fragments();
  }
  if (!covered) {
    if (covered.error().kind() == vexil_core::ErrorKind::NotSupported) co_return std::move(index.fragment_bitmap);
    co_return pv::Err(std::move(covered).error());
  }
  co_return std::optional<mask::Bitmap>(std::move(covered).value());
}

}  // namespace

void install_commit_hooks() { io::commit::set_index_coverage(&opened_index_coverage); }

void install_index_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_commit_hooks();
    register_index_remaps();
    vector::install_vector_index_builder();
  });
}

}  // namespace vexil::index
