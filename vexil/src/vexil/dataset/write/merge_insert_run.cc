// Running a merge-insert job: the joined and classified rows become new
// fragments and deletion marks (whole rows), or new column files of the
// touched fragments (some columns), and one `Update` is committed.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pv/base/overload.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/scalar_debug.h"
#include "pv/query/dataframe.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/blob.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/fragment/updater.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil/dataset/transaction.h"
#include "vexil/dataset/write/fragments.h"
#include "vexil/dataset/write/merge_insert.h"
#include "vexil/io/commit/commit.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_io/object_store.h"
#include "vexil_query/dataframe.h"
#include "vexil_table/rowids/rowids.h"

namespace vexil::dataset::write::merge_insert {

namespace q = pv::query;
namespace vschema = vexil_core::datatypes::schema;
using vexil_core::Error;
using vexil_core::datatypes::Schema;

namespace {

constexpr std::string_view kTarget = "vexil::dataset::write::merge_insert";

// A failure inside the query engine as the engine error it started as,
// when one was carried beside it.
Error engine_error(const std::shared_ptr<CarriedError>& carried, Error fallback) {
  if (auto e = carried->take()) return std::move(*e);
  return fallback;
}

// The classified rows of a whole-row merge, under the dataset's schema.
class WholeRowStream final : public blob::BatchResultStream {
 public:
  WholeRowStream(q::SendableRecordBatchStream input, col::SchemaRef schema, std::shared_ptr<CarriedError> carried)
      : input_(std::move(input)), schema_(std::move(schema)), carried_(std::move(carried)) {}
  col::SchemaRef schema() const override { return schema_; }
  Task<std::optional<Result<col::RecordBatch>>> next() override {
    using Out = std::optional<Result<col::RecordBatch>>;
    auto item = co_await input_->next();
    if (!item) co_return std::nullopt;
    if (!*item)
      co_return Out(
          pv::Err(engine_error(carried_, vexil_core::error_from_query_engine_error(std::move(*item).error()))));
    col::RecordBatchOptions options;
    options.match_field_names = false;
    options.row_count = item->value().num_rows();
    auto b = col::RecordBatch::try_new(schema_, item->value().columns(), options);
    if (!b) co_return Out(pv::Err(vexil_core::error_from_arrow_error(b.error())));
    co_return Out(std::move(b).value());
  }

 private:
  q::SendableRecordBatchStream input_;
  col::SchemaRef schema_;
  std::shared_ptr<CarriedError> carried_;
};

// The replaced and deleted rows as row addresses by fragment. Row ids of a
// dataset with stable row ids are looked up in the version's row-id index:
// read as addresses they would name other rows.
Task<Result<RemovedRows>> addresses_of(DatasetPtr dataset, Roaring64Map ids) {
  RemovedRows out;
  const auto& m = dataset->manifest();
  std::optional<rowids::RowIdIndexPtr> index;
  if (m.reader_feature_flags & vexil_table::format::kFlagStableRowIds) {
    auto fds = fragment::fragment_dataset_of(*dataset);
    rowids::DatasetContext ctx{fds->base, *fds->object_store, fds->metadata_cache};
    auto loaded = co_await rowids::get_row_id_index(std::move(ctx), m.reader_feature_flags, m.version, m.fragments);
    if (!loaded) co_return pv::Err(std::move(loaded).error());
    index = std::move(loaded).value();
  }
  for (uint64_t id : ids) {
    uint64_t addr = id;
    if (index) {
      auto found = vexil_table::rowids::row_id_index_get(**index, id);
      if (!found)
        co_return pv::Err(Error::internal(fmt::format("Row id {} is not in this version of the dataset", id)));
      addr = *found;
    }
    out[uint32_t(addr >> 32)].add(uint32_t(addr));
  }
  co_return out;
}

struct ReplacedRows {
  std::vector<Fragment> updated;
  std::vector<uint64_t> removed;
};

// Marks the replaced and removed target rows deleted, fragment by fragment,
// as many fragments at once as the store serves reads in parallel. Both
// lists come in the order the fragments finish; a fragment left without a
// live row is listed as removed.
Task<Result<ReplacedRows>> apply_replaced_rows(DatasetPtr ds, RemovedRows rows) {
  auto limit = vexil_io::object_store::object_store_io_parallelism(*ds->object_store());
  if (!limit) co_return pv::Err(std::move(limit).error());
  auto pass = remove_rows_from_fragments(fragment::list_file_fragments(*ds), std::move(rows),
                                         std::max<size_t>(limit.value(), 1));
  ReplacedRows out;
  while (auto item = co_await pass.next()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    std::visit(
        pv::Overload{[](const vexil_table::io::deletion::Unchanged&) {},
                     [&](vexil_table::io::deletion::Modified& m) { out.updated.push_back(std::move(m.fragment)); },
                     [&](const vexil_table::io::deletion::Removed& r) { out.removed.push_back(r.id); }},
        item->value());
  }
  co_return out;
}

Task<Result<DatasetPtr>> commit_upsert(DatasetPtr ds, op::Update update) {
  auto txn = new_transaction(ds->version(), Operation{std::move(update)});
  io::commit::ManifestBuildOptions options;
  // The dataset's own stable row-id setting, kept as a delete keeps it.
  options.stable_row_ids = (ds->manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0;
  io::commit::CommitOptions commit_options;
  commit_options.max_attempts = 20;
  auto committed =
      co_await io::commit::commit_transaction(*ds, ds->object_store(), ds->commit_handler(), std::move(txn), options,
                                              commit_options, ds->manifest_naming_scheme());
  if (!committed) co_return pv::Err(std::move(committed).error());
  auto [manifest, path] = std::move(committed).value();
  Dataset next = *ds;
  next.set_manifest(std::make_shared<const vexil_table::format::Manifest>(std::move(manifest)), std::move(path));
  co_return std::make_shared<const Dataset>(std::move(next));
}

// The dataset's top-level fields named by the source, in the source's
// order, with their ids.
Result<Schema> columns_of(const Dataset& ds, const col::Schema& source) {
  Schema out;
  for (const auto& f : source.fields()) {
    if (f->name() == "_rowaddr") continue;
    const auto* field = vschema::schema_field_by_path(ds.schema(), f->name());
    if (!field || field->parent_id != -1 || field->storage_class != vexil_core::datatypes::StorageClass::Default)
      return pv::Err(Error::schema(fmt::format("Field {} not found", f->name())));
    out.fields.push_back(*field);
  }
  return out;
}

struct ColumnRewrite {
  std::vector<Fragment> updated;
  std::vector<Fragment> inserted;
};

// The new values of the source's columns for the fragment's rows at the
// group's addresses; every other live row keeps its present values. The
// file holds one row per physical row (deleted rows get filler rows).
Task<Result<Fragment>> rewrite_fragment_columns(fragment::FileFragment frag, std::vector<col::RecordBatch> batches,
                                                Schema columns) {
  if (batches.empty()) co_return pv::Err(Error::internal("A fragment group without rows"));
  auto joined = col::concat_batches(batches[0].schema(), batches);
  if (!joined) co_return pv::Err(vexil_core::error_from_arrow_error(joined.error()));
  col::RecordBatch rows = std::move(joined).value();
  auto at = rows.schema()->index_of("_rowaddr");
  if (!at) co_return pv::Err(Error::internal("Merge insert rows without _rowaddr"));
  const auto* addrs = dynamic_cast<const col::UInt64Array*>(rows.column(*at).get());
  if (!addrs || addrs->null_count() > 0)
    co_return pv::Err(Error::internal("Merge insert replacement rows need row addresses"));
  col::RecordBatch values = rows.remove_column(*at);

  auto physical = co_await frag.physical_row_count();
  if (!physical) co_return pv::Err(std::move(physical).error());
  auto deletions = co_await frag.deletion_vector_if_any();
  if (!deletions) co_return pv::Err(std::move(deletions).error());
  // Each replacement must name a live row, once, in ascending order: a row
  // that fails this would never be written although counted as updated.
  auto offsets = std::make_shared<std::vector<uint32_t>>();
  offsets->reserve(size_t(addrs->len()));
  for (int64_t i = 0; i < addrs->len(); ++i) {
    const uint64_t a = addrs->value(i);
    const uint32_t offset = uint32_t(a);
    const bool deleted =
        deletions.value() && vexil_core::utils::deletion::deletion_vector_contains(**deletions.value(), offset);
    if (offset >= physical.value() || deleted) {
      co_return pv::Err(
          Error::internal(fmt::format("Merge insert row address {} is not a live row of fragment {}", a, frag.id())));
    }
    if (!offsets->empty() && offset <= offsets->back()) {
      co_return pv::Err(Error::internal(fmt::format("Merge insert row address {} was given twice or out of order", a)));
    }
    offsets->push_back(offset);
  }

  const auto want = vschema::schema_to_arrow_schema_ref(columns);
  // A first-format fragment is always read: its new file must follow the
  // batches of the older ones, which only a reader of them knows.
  const bool legacy = !frag.metadata().files.empty() && fragment::is_legacy_data_file(frag.metadata().files[0]);
  const bool whole = !legacy && !deletions.value() && offsets->size() == physical.value();
  struct State {
    uint64_t next_row = 0;
    size_t cursor = 0;
  };
  auto state = std::make_shared<State>();
  fragment::BatchMapper mapper;
  if (whole) {
    // Every physical row is replaced: nothing old is read.
    mapper = [state, values, want](const col::RecordBatch& read) -> Result<col::RecordBatch> {
      auto slice = values.slice(int64_t(state->next_row), read.num_rows());
      state->next_row += uint64_t(read.num_rows());
      col::RecordBatchOptions options;
      options.match_field_names = false;
      options.row_count = slice.num_rows();
      auto b = col::RecordBatch::try_new(want, slice.columns(), options);
      if (!b) return pv::Err(vexil_core::error_from_arrow_error(b.error()));
      return std::move(b).value();
    };
  } else {
    mapper = [state, rows, values, want, offsets](const col::RecordBatch& present) -> Result<col::RecordBatch> {
      // Live rows only: each tells its physical offset by its row address.
      const auto* addresses = dynamic_cast<const col::UInt64Array*>(present.column_by_name("_rowaddr").get());
      if (!addresses) return pv::Err(Error::internal("The rows of a fragment update were read without _rowaddr"));
      // The replacement rows not yet placed, against this batch's rows.
      const size_t cursor = state->cursor;
      auto selection =
          merge_selection(addresses->values(), {rows.slice(int64_t(cursor), int64_t(offsets->size() - cursor))});
      if (!selection) return pv::Err(std::move(selection).error());
      std::vector<std::pair<size_t, size_t>> pick = std::move(selection).value();
      for (auto& [source, row] : pick) {
        if (source == 0) continue;
        row += cursor;
        ++state->cursor;
      }
      state->next_row += uint64_t(present.num_rows());
      std::vector<col::ArrayRef> out;
      for (size_t c = 0; c < want->fields().size(); ++c) {
        auto old = present.column_by_name(want->field(c).name());
        if (!old) return pv::Err(Error::internal(fmt::format("Column {} was not read", want->field(c).name())));
        auto merged = col::interleave({old, values.column(c)}, pick);
        if (!merged) return pv::Err(vexil_core::error_from_arrow_error(merged.error()));
        out.push_back(std::move(merged).value());
      }
      col::RecordBatchOptions options;
      options.match_field_names = false;
      options.row_count = present.num_rows();
      auto b = col::RecordBatch::try_new(want, std::move(out), options);
      if (!b) return pv::Err(vexil_core::error_from_arrow_error(b.error()));
      return std::move(b).value();
    };
  }
  std::vector<std::string> read;
  if (!whole) {
    for (const auto& f : columns.fields) read.push_back(f.name);
    read.push_back("_rowaddr");
  }
  fragment::UpdaterSchemas schemas{vschema::schema_try_copy(columns),
                                   vschema::schema_try_copy(frag.dataset()->manifest->schema)};
  auto updated = co_await fragment::map_fragment_columns(frag, std::move(read), std::move(schemas), std::nullopt,
                                                         std::move(mapper));
  if (!updated) co_return pv::Err(std::move(updated).error());
  if (!whole && state->cursor != offsets->size()) {
    co_return pv::Err(Error::internal(fmt::format("{} of {} replacement rows of fragment {} were not written",
                                                  offsets->size() - state->cursor, offsets->size(), frag.id())));
  }
  co_return std::move(updated).value();
}

}  // namespace

Result<std::vector<std::pair<size_t, size_t>>> merge_selection(std::span<const uint64_t> existing,
                                                               const std::vector<col::RecordBatch>& updated) {
  std::vector<const col::UInt64Array*> addresses;
  addresses.reserve(updated.size());
  for (const auto& batch : updated) {
    const auto* a = dynamic_cast<const col::UInt64Array*>(batch.column_by_name("_rowaddr").get());
    if (!a) return pv::Err(Error::internal("Updated rows of a fragment rewrite need a UInt64 _rowaddr column"));
    addresses.push_back(a);
  }
  // The look-ahead: batch k (from 0 here) and row j within it.
  size_t k = 0, j = 0;
  auto settle = [&] {
    while (k < addresses.size() && j >= size_t(addresses[k]->len())) {
      ++k;
      j = 0;
    }
  };
  settle();
  std::vector<std::pair<size_t, size_t>> selection;
  selection.reserve(existing.size());
  for (size_t i = 0; i < existing.size(); ++i) {
    if (k < addresses.size() && addresses[k]->value(int64_t(j)) == existing[i]) {
      selection.emplace_back(k + 1, j);
      ++j;
      settle();
    } else {
      selection.emplace_back(0, i);
    }
  }
  return selection;
}

namespace {

// The inserted rows of a column rewrite as new fragments of the source's
// columns; the other columns read as nulls there.
Task<Result<std::vector<Fragment>>> write_inserted_rows(DatasetPtr ds, std::vector<col::RecordBatch> batches) {
  if (batches.empty()) co_return std::vector<Fragment>{};
  auto at = batches[0].schema()->index_of("_rowaddr");
  std::vector<col::RecordBatch> stripped;
  for (auto& b : batches) stripped.push_back(at ? b.remove_column(*at) : b);
  auto schema = stripped[0].schema();
  if (auto s = columns_of(*ds, *schema); !s) co_return pv::Err(std::move(s).error());
  auto version = vexil_table::format::storage_format_file_version(ds->manifest().data_storage_format);
  if (!version) co_return pv::Err(std::move(version).error());
  DatasetWriteParams params;
  params.storage_version = version.value();
  auto written =
      co_await write_fragments_internal(ds->manifest_ptr(), ds->object_store(), ds->base(), ds->schema(),
                                        blob::from_query_stream(q::memory_stream(schema, std::move(stripped))), params);
  if (!written) co_return pv::Err(std::move(written).error());
  co_return std::move(written.value().main.fragments);
}

// One task's outcome: the group's size and either updated or new fragments.
struct TaskOutcome {
  size_t size = 0;
  bool inserted = false;
  std::vector<Fragment> fragments;
};

Task<Result<TaskOutcome>> run_group(DatasetPtr ds, std::optional<fragment::FileFragment> frag,
                                    std::vector<col::RecordBatch> batches, Schema columns, size_t size) {
  TaskOutcome out;
  out.size = size;
  if (!frag) {
    out.inserted = true;
    auto written = co_await write_inserted_rows(std::move(ds), std::move(batches));
    if (!written) co_return pv::Err(std::move(written).error());
    out.fragments = std::move(written).value();
    co_return out;
  }
  auto updated = co_await rewrite_fragment_columns(std::move(*frag), std::move(batches), std::move(columns));
  if (!updated) co_return pv::Err(std::move(updated).error());
  out.fragments.push_back(std::move(updated).value());
  co_return out;
}

using GroupTasks = pv::runtime::TaskSet<Result<TaskOutcome>>;

// Waits for the next task to end and takes its fragments; its memory goes
// back to the reservation.
Task<vexil_core::Status> join_one(GroupTasks* tasks, size_t* running, q::MemoryReservation* reservation,
                                  ColumnRewrite* out) {
  auto done = co_await tasks->join_next();
  --*running;
  if (!done) co_return vexil_core::Status{};
  if (!*done) co_return pv::Err(vexil_core::error_from_join_error(done->error()));
  auto r = std::move(*done).value();
  if (!r) co_return pv::Err(std::move(r).error());
  reservation->shrink(std::min(r.value().size, reservation->size()));
  auto& list = r.value().inserted ? out->inserted : out->updated;
  for (auto& f : r.value().fragments) list.push_back(std::move(f));
  co_return vexil_core::Status{};
}

// Sorts the classified rows by row address (inserted rows first), cuts them
// into one group per fragment and rewrites each group's fragment in a task
// of its own, at most as many at once as there are compute threads and as
// the memory pool admits (a group the pool cannot hold runs alone).
Task<Result<ColumnRewrite>> rewrite_columns_by_fragment(DatasetPtr ds, q::SendableRecordBatchStream classified,
                                                        std::shared_ptr<CarriedError> carried) {
  auto fail = [&](q::QueryError e) {
    return engine_error(carried, vexil_core::error_from_query_engine_error(std::move(e)));
  };
  const auto source_schema = classified->schema();
  auto columns = columns_of(*ds, *source_schema);
  if (!columns) co_return pv::Err(std::move(columns).error());
  q::SessionContext session;
  auto df = q::DataFrame::read_stream(session, std::move(classified));
  if (!df) co_return pv::Err(fail(std::move(df).error()));
  auto sorted = df.value().sort({q::SortExpr{q::col("_rowaddr"), true, true}});
  if (!sorted) co_return pv::Err(fail(std::move(sorted).error()));
  // The fragment id: the row address's upper half.
  auto with_id = sorted.value().with_column(
      "_fragment_id",
      q::binary(q::col("_rowaddr"), q::Operator::Divide, q::lit(col::ScalarValue::uint64(uint64_t(1) << 32))));
  if (!with_id) co_return pv::Err(fail(std::move(with_id).error()));
  auto stream = with_id.value().execute_stream();
  if (!stream) co_return pv::Err(fail(std::move(stream).error()));
  vexil_query::dataframe::PartitionGroupStream groups(std::move(stream).value(), "_fragment_id");

  auto limit = vexil_core::utils::runtime::compute_cpu_count();
  const size_t max_tasks = limit ? std::max<size_t>(1, size_t(limit.value())) : 1;
  auto reservation = session.runtime_env()->memory_pool->reserve("MergeInsert");
  GroupTasks tasks(vexil_core::utils::runtime::cpu_runtime().get_executor());
  size_t running = 0;
  ColumnRewrite out;
  while (auto group = co_await groups.next()) {
    if (!*group) co_return pv::Err(fail(std::move(*group).error()));
    auto g = std::move(*group).value();
    size_t size = 0;
    for (const auto& b : g.batches) size += b.get_array_memory_size();
    for (;;) {
      if (running < max_tasks && reservation->try_grow(size).has_value()) break;
      if (running == 0) {
        size = 0;
        break;
      }
      auto s = co_await join_one(&tasks, &running, reservation.get(), &out);
      if (!s) co_return pv::Err(std::move(s).error());
    }
    std::optional<fragment::FileFragment> frag;
    auto routed = group_fragment_id(g.key);
    if (!routed) co_return pv::Err(std::move(routed).error());
    if (const auto id = routed.value()) {
      const Fragment* meta = ds->fragment(*id);
      if (!meta)
        co_return pv::Err(Error::internal(fmt::format("Got non-existent fragment id from merge result: {}", *id)));
      frag = fragment::FileFragment(fragment::fragment_dataset_of(*ds), *meta);
    }
    auto task = run_group(ds, std::move(frag), std::move(g.batches), vschema::schema_try_copy(columns.value()), size);
    tasks.spawn(std::move(task));
    ++running;
  }
  while (running > 0) {
    auto s = co_await join_one(&tasks, &running, reservation.get(), &out);
    if (!s) co_return pv::Err(std::move(s).error());
  }
  reservation->free();

  // Older files of a rewritten fragment no longer hold the rewritten
  // columns: their ids are marked superseded.
  for (auto& f : out.updated) {
    if (f.files.size() < 2) continue;
    const auto& newest = f.files.back().fields;
    const std::set<int32_t> replaced(newest.begin(), newest.end());
    for (size_t i = 0; i + 1 < f.files.size(); ++i) {
      for (auto& id : f.files[i].fields)
        if (replaced.count(id)) id = -2;
    }
  }
  co_return out;
}

}  // namespace

Result<std::optional<uint64_t>> group_fragment_id(const std::vector<col::ScalarValue>& key) {
  if (!key.empty()) {
    const col::ScalarValue& first = key.front();
    const col::TypeId type = first.type().id();
    if (type == col::TypeId::Null || (type == col::TypeId::UInt64 && first.is_null()))
      return std::optional<uint64_t>();
    if (type == col::TypeId::UInt64) return first.as_u64();
  }
  return pv::Err(Error::internal("Got non-fragment id from merge result: " + pv::debug_string(key)));
}

Task<Result<q::SendableRecordBatchStream>> open_joined_stream(DatasetPtr ds, MergeInsertParams params,
                                                              q::SendableRecordBatchStream source, bool with_row_addr,
                                                              std::shared_ptr<CarriedError> error) {
  if (params.when_not_matched_by_source.kind != WhenNotMatchedBySource::Kind::Keep) {
    PV_INFO(kTarget,
            "The merge insert operation is configured to delete rows from the target table, this requires a "
            "potentially costly full table scan");
  }
  // A single key with a B-tree or bitmap index: the source's keys are
  // looked up in it instead of reading the whole target.
  auto key_index = co_await find_key_index(ds, params);
  if (!key_index) co_return pv::Err(std::move(key_index).error());
  if (key_index.value()) {
    co_return co_await join_through_key_index(ds, std::move(source), params.on.front(), std::move(*key_index.value()),
                                              with_row_addr, std::move(error));
  }
  // The key-index join checks the source itself; the whole-table join is
  // given a checked one.
  if (auto checked = check_source_schema(*source->schema(), *ds); !checked)
    co_return pv::Err(std::move(checked).error());
  co_return co_await join_full_table(ds, std::move(source), params.on, with_row_addr, params.insert_not_matched,
                                     std::move(error));
}

Task<Result<MergeInsertResult>> MergeInsertJob::execute(q::SendableRecordBatchStream source) && {
  DatasetPtr ds = dataset_;
  const auto source_schema = source->schema();
  // The mode: a source carrying the dataset's columns replaces whole rows.
  // A source that fails the check fails once its join is built, after the
  // index lookup, as the join reports it.
  auto subset = check_source_schema(*source_schema, *ds);
  const bool full_row = subset && !subset.value();
  auto carried = std::make_shared<CarriedError>();
  auto joined = co_await open_joined_stream(ds, params_, std::move(source), !full_row, carried);
  if (!joined) co_return pv::Err(engine_error(carried, std::move(joined).error()));
  // A key column the source lacks has already failed the join, each road
  // with its own error.
  auto merger = MergeInsertMerger::try_new(params_, source_schema, !full_row);
  if (!merger) co_return pv::Err(std::move(merger).error());
  // The conditions are checked first; nothing has been written yet.
  if (!full_row && params_.when_not_matched_by_source.kind != WhenNotMatchedBySource::Kind::Keep) {
    co_return pv::Err(Error::not_supported(pv::BoxError::msg(
        "Deleting rows from the target table when there is no match in the source table is not supported when the "
        "source data has a different schema than the target data")));
  }
  // New rows of only some columns leave the others null: a column that
  // cannot be null refuses them, or the version would hold nulls its
  // schema rules out.
  if (!full_row && params_.insert_not_matched) {
    for (const auto& f : ds->schema().fields) {
      if (source_schema->index_of(f.name)) continue;
      if (!f.nullable) {
        co_return pv::Err(Error::invalid_input(pv::BoxError::msg(fmt::format(
            "Merge insert cannot insert new rows without the non-nullable column {}, which the source lacks",
            f.name))));
      }
    }
  }
  auto shared_merger = std::make_shared<const MergeInsertMerger>(std::move(merger).value());
  auto classified = classified_stream(shared_merger, std::move(joined).value(), carried);

  op::Update update;
  if (full_row) {
    auto version = vexil_table::format::storage_format_file_version(ds->manifest().data_storage_format);
    if (!version) co_return pv::Err(std::move(version).error());
    DatasetWriteParams params;
    params.storage_version = version.value();
    blob::BatchResultStreamPtr rows = std::make_unique<WholeRowStream>(
        std::move(classified), vschema::schema_to_arrow_schema_ref(ds->schema()), carried);
    auto written = co_await write_fragments_internal(ds->manifest_ptr(), ds->object_store(), ds->base(), ds->schema(),
                                                     std::move(rows), params);
    if (!written) co_return pv::Err(std::move(written).error());
    if (written.value().blob)
      co_return pv::Err(Error::not_supported(pv::BoxError::msg("Merge insert into blob columns")));
    Roaring64Map replaced;
    {
      std::lock_guard lock(shared_merger->shared()->mu);
      replaced = std::move(shared_merger->shared()->replaced_row_ids);
    }
    auto addrs = co_await addresses_of(ds, std::move(replaced));
    if (!addrs) co_return pv::Err(std::move(addrs).error());
    auto marked = co_await apply_replaced_rows(ds, std::move(addrs).value());
    if (!marked) co_return pv::Err(std::move(marked).error());
    update.removed_fragment_ids = std::move(marked.value().removed);
    update.updated_fragments = std::move(marked.value().updated);
    update.new_fragments = std::move(written.value().main.fragments);
  } else {
    auto rewritten = co_await rewrite_columns_by_fragment(ds, std::move(classified), carried);
    if (!rewritten) co_return pv::Err(std::move(rewritten).error());
    update.updated_fragments = std::move(rewritten.value().updated);
    update.new_fragments = std::move(rewritten.value().inserted);
  }

  auto committed = co_await commit_upsert(ds, std::move(update));
  if (!committed) co_return pv::Err(std::move(committed).error());
  MergeRowCounts counts;
  {
    std::lock_guard lock(shared_merger->shared()->mu);
    counts = shared_merger->shared()->counts;
  }
  co_return MergeInsertResult{std::move(committed).value(), counts};
}

Task<Result<MergeInsertResult>> MergeInsertJob::execute_reader(std::unique_ptr<col::RecordBatchReader> source) && {
  auto stream = q::background_batch_stream(std::move(source));
  co_return co_await std::move(*this).execute(std::move(stream));
}

}  // namespace vexil::dataset::write::merge_insert
