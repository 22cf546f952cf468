/*
 * Trains scalar and full-text indexes over one column of a dataset, and works out the kind of an
 * index that already exists. A build wraps the column in a `ColumnTrainingInput`, which the
 * trainer reads back as chunks of values with row ids, and writes its files into the store of the
 * new uuid. Kind detection asks the entry's details first, then the session's kind cache, then the
 * column's type and the files in the index directory. Only this last step fills the cache, which
 * `known_scalar_index_types` later reads to answer without waiting. Builds and detections run
 * inside tracing spans.
 */
#include "vexil/index/scalar/scalar.h"

#include <fmt/format.h>

#include <algorithm>

#include "pv/protogen/any.h"
#include "pv/query/stream.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/flat.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/label_list.h"

namespace vexil::index::scalar {

namespace col = pv::columnar;
namespace dt = vexil_core::datatypes;
namespace vs = vexil_index::scalar;
using vexil_core::Error;

namespace {

Error invalid_input(std::string text) { return Error::invalid_input(vexil_core::error::box_text(std::move(text))); }

// Dictionary is not counted as nested here, so a caller has to unwrap a dictionary to its value
// type before asking; otherwise a dictionary of structs would pass as a plain column.
bool is_nested(col::TypeId id) {
  switch (id) {
    case col::TypeId::List:
    case col::TypeId::FixedSizeList:
    case col::TypeId::LargeList:
    case col::TypeId::Struct:
    case col::TypeId::Union:
    case col::TypeId::Map:
      return true;
    default:
      return false;
  }
}

// The name the details' type URL ends with, for each kind.
struct DetailsName {
  std::string_view suffix;
  ScalarIndexKind kind;
};
// `index_type_from_details` matches on the end of the type URL, so whatever prefix stands before
// the name is ignored. A new kind needs an entry here and a case in that function's switch; a URL
// matching no entry is reported as an empty optional, not as an error.
constexpr DetailsName kDetailsNames[] = {
    {"LabelListIndexDetails", ScalarIndexKind::LabelList},
    {"BTreeIndexDetails", ScalarIndexKind::BTree},
    {"BitmapIndexDetails", ScalarIndexKind::Bitmap},
    {"InvertedIndexDetails", ScalarIndexKind::Inverted},
};

// The unpacked message is thrown away: unpacking only proves that the bytes really hold an `M`.
// The kind was already settled by the URL, and a payload that does not decode turns into an io
// error instead of a kind.
template <class M>
Result<ScalarIndexKind> decode_details(const ::pb::vexil::table::Any& any, ScalarIndexKind kind) {
  auto decoded = pv::protogen::unpack_any<M>(any);
  if (!decoded) return pv::Err(Error::io(pv::BoxError::from(std::move(decoded).error())));
  return kind;
}

}  // namespace

// The child at `path` (names below the top-level field) of a struct column,
// null wherever a struct above it is null, as a scan reads the field: the
// child's own column may hold any value below a null struct.
Result<col::ArrayRef> child_column(col::ArrayRef array, const std::vector<std::string>& path) {
  // An empty path returns the array as it came. Otherwise each round descends one level, and every
  // array it descends from has to be a struct; a plain column in the middle of the path is an
  // internal error.
  for (const auto& name : path) {
    auto st = col::downcast<col::StructArray>(array);
    if (!st) return pv::Err(Error::internal(fmt::format("column {} is not a struct", name)));
    col::ArrayRef next;
    const auto& fields = st->fields();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i]->name() == name) next = st->column(i);
    if (!next) return pv::Err(Error::internal(fmt::format("no child named {}", name)));
    // With a struct of validity [valid, null] over child values [5, 9], the child becomes [5,
    // null]. The merged child is the struct of the next round, so a null at any level reaches the
    // leaf. A child of type Null is left alone, since all its values are null already and the type
    // carries no validity buffer.
    if (st->null_count() > 0 && next->type().id() != col::TypeId::Null) {
      next = col::make_array(next->data().with_nulls_unchecked(col::NullBuffer::union_(next->nulls(), st->nulls())));
    }
    array = next;
  }
  return array;
}

// A dot alone does not make a path: a top-level field literally named "a.b" wins over child "b" of
// "a" and is scanned as an ordinary column.
bool is_nested_column_path(const Dataset& ds, const std::string& column) {
  return column.find('.') != std::string::npos &&
         ds.schema().fields.end() == std::find_if(ds.schema().fields.begin(), ds.schema().fields.end(),
                                                  [&](const dt::Field& f) { return f.name == column; });
}

// A nested column: the top-level field is scanned and its child cut out;
// the sort, when asked, is made over the collected values.
Task<Result<pv::query::SendableRecordBatchStream>> nested_column_rows(std::shared_ptr<const Dataset> ds,
                                                                      std::string column,
                                                                      std::optional<std::vector<Fragment>> fragments,
                                                                      uint32_t chunk_size, bool sorted) {
  // "a.b.c" splits into a, b, c. The first part is what the scan projects, and the remaining [b,
  // c] is the path `child_column` walks in each batch.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t dot = column.find('.', start);
    parts.push_back(column.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const std::string top = parts.front();
  parts.erase(parts.begin());
  auto scanner = dataset::scanner::scan(*ds);
  auto projected = scanner.project_str_columns({top});
  if (!projected) co_return pv::Err(std::move(projected).error());
  scanner.set_with_row_id();
  // Without `fragments` the scanner keeps its own choice of fragments; `training_scan` passes
  // none.
  if (fragments) scanner.set_fragments(std::move(*fragments));
  // All batches are collected before the first chunk is handed out, so the whole top-level field,
  // siblings of the wanted child included, is held in memory. The plain path in `training_scan`
  // streams instead.
  auto batches = co_await scanner.try_into_batches();
  if (!batches) co_return pv::Err(std::move(batches).error());
  const dt::Field* field = dt::schema::schema_field_by_path(ds->schema(), column);
  if (!field) co_return pv::Err(invalid_input(fmt::format("No column with name {}", column)));
  // The output column carries the full dotted path as its name and is declared nullable whatever
  // the schema says of the child, because a null struct above it makes the value null. The type
  // comes from the dataset's schema, and `try_new` checks the cut arrays against it.
  auto schema = col::Schema::make({col::Field::make(column, dt::field::field_arrow_data_type(*field), true),
                                   col::Field::make("_rowid", col::DataType::uint64(), true)});
  std::vector<col::RecordBatch> cut;
  for (const auto& b : batches.value()) {
    auto child = child_column(b.column_by_name(top), parts);
    if (!child) co_return pv::Err(std::move(child).error());
    std::vector<col::ArrayRef> columns{child.value(), b.column_by_name("_rowid")};
    auto batch = col::RecordBatch::try_new(schema, std::move(columns));
    if (!batch) co_return pv::Err(Error::arrow(batch.error().display()));
    cut.push_back(std::move(batch).value());
  }
  auto feed = vs::batches_training_feed(schema, std::move(cut));
  if (sorted) co_return co_await feed->sorted_chunks(chunk_size);
  co_return co_await feed->unsorted_chunks(chunk_size);
}

// Yields the column's values with their row ids, either in ascending order with nulls first or in
// the scan's own order. Nested paths go through `nested_column_rows`, as their child has to be cut
// out before it can be sorted.
Task<Result<pv::query::SendableRecordBatchStream>> training_scan(std::shared_ptr<const Dataset> ds, std::string column,
                                                                 bool sorted, uint32_t chunk_size) {
  if (is_nested_column_path(*ds, column)) {
    co_return co_await nested_column_rows(ds, column, std::nullopt, chunk_size, sorted);
  }
  // Row ids, then the ordering, then the one column: a column the dataset
  // lacks is refused by the ordering when the rows are sorted.
  auto scanner = dataset::scanner::scan(*ds);
  scanner.set_with_row_id();
  if (sorted) {
    std::vector<dataset::scanner::OrderingColumn> order{dataset::scanner::OrderingColumn::asc_nulls_first(column)};
    auto ordered = scanner.set_ordering(std::move(order));
    if (!ordered) co_return pv::Err(std::move(ordered).error());
  }
  auto projected = scanner.project_str_columns({column});
  if (!projected) co_return pv::Err(std::move(projected).error());
  // A sort of a large column may spill to disk; the pool's size is left to
  // the environment.
  vexil_query::exec::ExecutionOptions options;
  options.use_spilling = true;
  auto stream = co_await scanner.try_into_stream(options);
  if (!stream) co_return pv::Err(std::move(stream).error());
  co_return pv::query::rechunk_and_concat_stream(std::move(stream).value(), chunk_size);
}

// The dataset pointer and the column name are passed by value into the scan's coroutine, so the
// returned task does not depend on this object staying alive.
Task<Result<pv::query::SendableRecordBatchStream>> ColumnTrainingInput::read(uint32_t chunk_size, bool sorted) {
  return training_scan(dataset_, column_, sorted, chunk_size);
}

Task<Result<pv::query::SendableRecordBatchStream>> ColumnTrainingInput::sorted_chunks(uint32_t chunk_size) {
  return read(chunk_size, true);
}
Task<Result<pv::query::SendableRecordBatchStream>> ColumnTrainingInput::unsorted_chunks(uint32_t chunk_size) {
  return read(chunk_size, false);
}

namespace {

// `ds` and `params` are references kept across every wait, so the caller must keep both alive
// until the task has finished. The input gets its own copy of the dataset. The column's existence
// and type are checked before the store is made, so a refused column starts no training.
Task<Result<::pb::vexil::table::Any>> build_scalar_steps(const Dataset& ds, std::string column, std::string uuid,
                                                         const ScalarIndexParams& params) {
  auto input = std::make_unique<ColumnTrainingInput>(std::make_shared<const Dataset>(ds), column);
  const dt::Field* field = dt::schema::schema_field_by_path(ds.schema(), column);
  if (!field) co_return pv::Err(invalid_input(fmt::format("No column with name {}", column)));
  col::DataType type = dt::field::field_arrow_data_type(*field);
  // Without a forced kind the index is a B-tree. The type checks below depend on the kind: a label
  // list demands a list column, while the other kinds refuse one.
  const auto kind = params.forced_kind.value_or(ScalarIndexKind::BTree);
  if (kind == ScalarIndexKind::LabelList) {
    if (type.id() != col::TypeId::List && type.id() != col::TypeId::LargeList) {
      co_return pv::Err(invalid_input(
          fmt::format("LabelList index can only be created on List or LargeList type columns. Column '{}' has type {}",
                      column, type.to_string())));
    }
  } else {
    // The values behind a dictionary decide, however deeply dictionaries are stacked: a dictionary
    // of strings is accepted like a string column, and a dictionary of structs is refused like a
    // struct.
    col::DataType inner = type;
    while (inner.id() == col::TypeId::Dictionary) inner = col::DataType(inner.dictionary_value());
    if (is_nested(inner.id()))
      co_return pv::Err(invalid_input("A scalar index can only be created on a non-nested field."));
  }
  auto store = index_store_for(ds, uuid);
  if (!store) co_return pv::Err(std::move(store).error());
  vs::IndexFileStoreRef file_store = store.value();
  vexil_core::Status trained;
  switch (kind) {
    case ScalarIndexKind::BTree:
      trained = co_await vs::btree::train_btree_index(std::move(input), vs::flat::flat_index_metadata_new(type),
                                                      file_store, kTrainingBatchRows);
      break;
    case ScalarIndexKind::Bitmap:
      trained = co_await vs::bitmap::build_bitmap_index(std::move(input), file_store);
      break;
    case ScalarIndexKind::LabelList:
      trained = co_await vs::label_list::build_label_list_index(std::move(input), file_store);
      break;
    case ScalarIndexKind::Inverted:
      // This trainer borrows the input where the others take ownership. The input lives in this
      // coroutine's frame, so it outlasts the wait. The default parameters are used here;
      // `build_inverted_index` is the way to pass others.
      trained = co_await vs::inverted::builder::train_inverted_index(*input, file_store,
                                                                     vs::inverted::default_inverted_index_params());
      break;
  }
  if (!trained) co_return pv::Err(std::move(trained).error());
  // Details are returned only after training succeeded. Stored with the index entry, they let
  // `index_type_from_details` tell the kind later without looking at storage.
  co_return index_details_for_kind(kind);
}

Task<vexil_core::Status> build_inverted_steps(const Dataset& ds, std::string column, std::string uuid,
                                              const InvertedIndexParams& params) {
  auto input = std::make_unique<ColumnTrainingInput>(std::make_shared<const Dataset>(ds), std::move(column));
  auto store = index_store_for(ds, uuid);
  if (!store) co_return pv::Err(std::move(store).error());
  vs::IndexFileStoreRef file_store = store.value();
  co_return co_await vs::inverted::builder::train_inverted_index(*input, file_store, params.params);
}

}  // namespace

// Each build runs inside its span: the training's reads and writes are
// made under it.
Task<Result<::pb::vexil::table::Any>> build_scalar_index(const Dataset& ds, std::string column, std::string uuid,
                                                         const ScalarIndexParams& params) {
  return pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::scalar", "build_scalar_index"),
      build_scalar_steps(ds, std::move(column), std::move(uuid), params));
}

Task<vexil_core::Status> build_inverted_index(const Dataset& ds, std::string column, std::string uuid,
                                              const InvertedIndexParams& params) {
  return pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::scalar", "build_inverted_index"),
      build_inverted_steps(ds, std::move(column), std::move(uuid), params));
}

// There are three outcomes: a kind, an error when the URL is known but its payload does not
// decode, and an empty optional when the URL names no scalar kind. The last is left for the caller
// to judge; `kind_from_details` makes it an error.
Result<std::optional<ScalarIndexKind>> index_type_from_details(const ::pb::vexil::table::Any& details) {
  using Out = Result<std::optional<ScalarIndexKind>>;
  auto decoded = [](Result<ScalarIndexKind> r) -> Out {
    if (!r) return pv::Err(std::move(r).error());
    return std::optional<ScalarIndexKind>(r.value());
  };
  for (const auto& d : kDetailsNames) {
    if (!details.type_url.ends_with(d.suffix)) continue;
    // No name of the list ends another, so at most one matches.
    switch (d.kind) {
      case ScalarIndexKind::BTree:
        return decoded(decode_details<::pb::vexil::table::BTreeIndexDetails>(details, d.kind));
      case ScalarIndexKind::Bitmap:
        return decoded(decode_details<::pb::vexil::table::BitmapIndexDetails>(details, d.kind));
      case ScalarIndexKind::LabelList:
        return decoded(decode_details<::pb::vexil::table::LabelListIndexDetails>(details, d.kind));
      case ScalarIndexKind::Inverted:
        return decoded(decode_details<::pb::vexil::table::InvertedIndexDetails>(details, d.kind));
    }
  }
  return std::optional<ScalarIndexKind>();
}

::pb::vexil::table::Any btree_index_details() { return index_details_for_kind(ScalarIndexKind::BTree); }
::pb::vexil::table::Any inverted_index_details() { return index_details_for_kind(ScalarIndexKind::Inverted); }

namespace {

// The kind the entry's details declare; none when it has no details.
std::optional<Result<ScalarIndexKind>> kind_from_details(const IndexMetadata& index) {
  // The outer optional is empty only when the entry has no details, which sends the caller on to
  // the cache or storage. Details that are broken or of an unknown kind give an error inside it,
  // and that error is final: no fallback is tried.
  if (!index.index_details) return std::nullopt;
  auto kind = index_type_from_details(*index.index_details);
  if (!kind) return Result<ScalarIndexKind>(pv::Err(std::move(kind).error()));
  if (!kind.value()) {
    return Result<ScalarIndexKind>(
        pv::Err(Error::internal(fmt::format("Index details for index {} are not a recognized scalar index type",
                                            vexil_table::format::uuid_to_string(index.uuid)))));
  }
  return Result<ScalarIndexKind>(*kind.value());
}

// The kind of an entry without details that the session's kind cache does
// not hold: from the column's type and the marker files, then remembered.
Task<Result<ScalarIndexKind>> kind_from_storage(Dataset ds, std::string uuid, std::string column) {
  auto& cache = ds.session()->indexes();
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  const dt::Field* field = dt::schema::schema_field_by_path(ds.schema(), column);
  if (!field) {
    co_return pv::Err(
        Error::internal(fmt::format("Index refers to column {} which does not exist in dataset schema", column)));
  }
  // B-tree is the answer when nothing else matches, as it has no marker file tested here. A List
  // column is settled by its type without touching storage; otherwise the bitmap's file is looked
  // for first, then the inverted index's.
  ScalarIndexKind kind = ScalarIndexKind::BTree;
  if (dt::field::field_arrow_data_type(*field).id() == col::TypeId::List) {
    kind = ScalarIndexKind::LabelList;
  } else {
    auto bitmap = co_await vexil_io::object_store::object_store_exists(*ds.object_store(),
                                                                       dir.value().child("bitmap_page_lookup.vexil"));
    if (!bitmap) co_return pv::Err(std::move(bitmap).error());
    if (bitmap.value()) {
      kind = ScalarIndexKind::Bitmap;
    } else {
      auto inverted =
          co_await vexil_io::object_store::object_store_exists(*ds.object_store(), dir.value().child("invert.vexil"));
      if (!inverted) co_return pv::Err(std::move(inverted).error());
      if (inverted.value()) kind = ScalarIndexKind::Inverted;
    }
  }
  // Every failure returns before this line, so an error is never remembered and the next detection
  // tries storage again. The key must stay the same uuid text that `detect_kind` and
  // `known_scalar_index_types` look up.
  cache.kind_cache().insert(uuid, kind, sizeof(kind) + uuid.size());
  co_return kind;
}

// The span of one kind detection.
pv::tracing::Span detection_span() {
  return pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::scalar", "detect_scalar_index_type");
}

Task<Result<ScalarIndexKind>> detect_kind(Dataset ds, IndexMetadata index, std::string column) {
  if (auto declared = kind_from_details(index)) co_return std::move(*declared);
  std::string uuid = vexil_table::format::uuid_to_string(index.uuid);
  if (auto hit = ds.session()->indexes().kind_cache().get(uuid)) co_return *hit;
  co_return co_await kind_from_storage(std::move(ds), std::move(uuid), std::move(column));
}

}  // namespace

Task<Result<ScalarIndexKind>> detect_scalar_index_type(Dataset ds, IndexMetadata index, std::string column) {
  // The whole detection, its steps after each wait included, runs inside
  // its span.
  return pv::tracing::in_span(detection_span(), detect_kind(std::move(ds), std::move(index), std::move(column)));
}

// Answers for all entries at once, without waiting, or not at all: when the cache cannot supply
// the kinds of the entries without details, the result is empty and the caller has to detect them
// with `detect_scalar_index_type`. An entry with bad details does not spoil the rest; its error
// takes its own place in the result.
std::optional<std::vector<Result<ScalarIndexKind>>> known_scalar_index_types(const Dataset& ds,
                                                                             std::span<const IndexMetadata> entries) {
  std::vector<std::string> uuids;
  std::vector<std::string_view> keys;
  uuids.reserve(entries.size());
  for (const auto& e : entries)
    if (!e.index_details) uuids.push_back(vexil_table::format::uuid_to_string(e.uuid));
  // The keys are views into the strings of `uuids`, so they are taken only once that vector is
  // complete, and it must not change until the lookup is done.
  keys.assign(uuids.begin(), uuids.end());
  auto cached = ds.session()->indexes().kind_cache().get_all(keys);
  if (!cached) return std::nullopt;
  std::vector<Result<ScalarIndexKind>> out;
  out.reserve(entries.size());
  size_t next = 0;
  for (const auto& e : entries) {
    // Each detection inside its own span, as `detect_scalar_index_type`
    // makes it.
    const auto span = detection_span();
    const auto entered = span.enter();
    if (auto declared = kind_from_details(e)) {
      out.push_back(std::move(*declared));
    } else {
      // Cached kinds exist only for entries without details, hence a separate counter. For entries
      // A (details), B and C (none), the lookup returns [B, C]; A skips the counter, B takes 0 and
      // C takes 1. This holds because `kind_from_details` is empty exactly when `index_details`
      // is, the test that picked the keys; the two must stay in step.
      out.push_back((*cached)[next++]);
    }
  }
  return out;
}

}  // namespace vexil::index::scalar
