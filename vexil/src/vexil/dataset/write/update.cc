#include "vexil/dataset/write/update.h"

#include <algorithm>
#include <iterator>

#include "pv/base/debug.h"
#include "pv/query/logical_plan.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/task_set.h"
#include "vexil/dataset/blob.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/transaction.h"
#include "vexil/dataset/write/expression_text.h"
#include "vexil/dataset/write/fragments.h"
#include "vexil/io/commit/commit.h"
#include "vexil/io/commit/transaction_file.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_query/logical_expr.h"
#include "vexil_query/planner.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::write::update {

namespace col = pv::columnar;
using vexil_core::Error;
namespace planner = vexil_query::planner;
namespace vschema = vexil_core::datatypes::schema;

namespace {

planner::Planner planner_of(const Dataset& ds) {
  return planner::new_planner(vschema::schema_to_arrow_schema_ref(ds.schema()));
}

// A value the query engine cannot type or cast: an invalid input whose
// source is the query engine's own error, whatever its kind.
Error invalid_with(pv::query::QueryError source, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::invalid_input(pv::BoxError::from(std::move(source)), loc);
}

}  // namespace

Result<UpdateBuilder> UpdateBuilder::update_where(std::string_view filter) && {
  auto p = planner_of(*dataset_);
  auto parsed = planner::parse_filter(p, filter);
  if (!parsed) return pv::Err(write::planner_refusal(std::move(parsed).error()));
  auto optimized = planner::optimize_expr(p, std::move(parsed).value());
  if (!optimized) return pv::Err(write::planner_refusal(std::move(optimized).error()));
  condition_ = std::move(optimized).value();
  return std::move(*this);
}

Result<UpdateBuilder> UpdateBuilder::set(std::string column, std::string_view value) && {
  const auto& schema = dataset_->schema();
  const auto* field = vschema::schema_field_by_path(schema, column);
  if (!field) {
    return pv::Err(Error::invalid_input(pv::BoxError::msg(
        fmt::format("Column '{}' does not exist in dataset schema: {}", column, vschema::schema_display(schema)))));
  }
  if (column.find('.') != std::string::npos) {
    return pv::Err(Error::not_supported(
        pv::BoxError::msg(fmt::format("Nested column references are not yet supported. Referenced: {}", column))));
  }
  auto p = planner_of(*dataset_);
  // The single-expression entry point: a text holding more than one
  // expression or trailing clauses is refused here.
  if (auto s = check_single_expression(value); !s) return pv::Err(std::move(s).error());
  auto parsed = planner::parse_expr(p, value);
  if (!parsed) return pv::Err(write::planner_refusal(std::move(parsed).error()));
  pv::query::ExprRef expr = std::move(parsed).value();
  const col::DataType target = vexil_core::datatypes::field::field_arrow_data_type(*field);
  const auto df = pv::query::DFSchema::from_arrow(*p.schema());
  auto type = pv::query::expr_type(expr, df);
  if (!type) return pv::Err(invalid_with(std::move(type).error()));
  if (!(type.value() == target)) {
    if (expr->kind == pv::query::ExprKind::Literal && expr->value.type().id() == col::TypeId::List &&
        target.id() == col::TypeId::FixedSizeList) {
      auto coerced = vexil_query::logical_expr::scalar_to_type(expr->value, target);
      // A list of another length than the vector's is no vector of it.
      const auto* list = dynamic_cast<const col::ListArray*>(expr->value.as_array().get());
      if (list && !expr->value.is_null() && list->value_length(0) != target.fixed_size()) coerced.reset();
      if (!coerced) {
        return pv::Err(vexil_core::error_from_arrow_error(col::Error::cast(
            fmt::format("Failed to cast {} to {} during planning", expr->value.to_string(), target.to_string()))));
      }
      expr = pv::query::lit(std::move(*coerced));
    } else {
      expr = pv::query::cast(std::move(expr), target);
      auto checked = pv::query::expr_type(expr, df);
      if (!checked) return pv::Err(invalid_with(std::move(checked).error()));
    }
  }
  auto optimized = planner::optimize_expr(p, std::move(expr));
  if (!optimized) return pv::Err(write::planner_refusal(std::move(optimized).error()));
  updates_[std::move(column)] = std::move(optimized).value();
  return std::move(*this);
}

Result<UpdateJob> UpdateBuilder::build() && {
  for (const auto& f : dataset_->schema().fields) {
    if (f.storage_class != vexil_core::datatypes::StorageClass::Default) {
      return pv::Err(
          Error::not_supported(pv::BoxError::msg("Updating datasets containing non-default storage columns")));
    }
  }
  auto p = planner_of(*dataset_);
  auto map = std::make_shared<UpdateMap>();
  for (const auto& [name, expr] : updates_) {
    auto physical = PV_TRY(planner::create_physical_expr(p, expr));
    (*map)[name] = std::move(physical);
  }
  if (map->empty()) return pv::Err(Error::invalid_input(pv::BoxError::msg("No updates provided")));
  return UpdateJob(std::move(dataset_), std::move(condition_), std::move(map));
}

pv::query::QResult<col::RecordBatch> apply_updates(pv::query::QResult<col::RecordBatch> batch,
                                                   const UpdateMap& updates) {
  if (!batch) return batch;
  const col::RecordBatch& scanned = batch.value();
  // Every value is computed from the scanned row before any column is
  // replaced, so assignments never see each other's results. Evaluating
  // each over the batch the earlier replacements left would give an update
  // setting a := b, b := a the value of b in both columns, a wrong result.
  std::vector<std::pair<std::string_view, col::ArrayRef>> values;
  values.reserve(updates.size());
  for (const auto& [name, expr] : updates) {
    auto v = PV_TRY(expr->evaluate(scanned));
    auto array = PV_TRY(v.into_array(scanned.num_rows()));
    values.emplace_back(name, std::move(array));
  }
  col::RecordBatch current = scanned;
  for (auto& [name, array] : values) {
    auto replaced = vexil_arrow::record_batch_replace_column_by_name(current, name, std::move(array));
    if (!replaced) return pv::Err(pv::query::QueryError::arrow(replaced.error()));
    current = std::move(replaced).value();
  }
  return current;
}

Task<Result<MarkedDeletions>> apply_deletions_to(DatasetPtr dataset, std::shared_ptr<const RowAddressSet> rows,
                                                 vexil_io::ObjectStorePtr store);

namespace {

// The addresses of the rewritten rows' old copies, as the scan gave them:
// each batch's `_rowaddr` column, the addresses increasing across batches.
// The stream only checks their order and keeps the columns, so that its
// rows go on to the new file at once; the set the deletions are made from
// is finished when the marks start, beside the file's write. Columns are
// kept for a bounded number of rows: past that they go into the set as
// they come, so that a large update holds its addresses as a set.
class CapturedAddresses {
 public:
  void keep(col::ArrayRef addresses) {
    kept_rows_ += size_t(addresses->len());
    columns_.push_back(std::move(addresses));
    if (kept_rows_ >= kKeptRows) add_kept();
  }

  // The offsets of every address given, by fragment; called once, after
  // the last column.
  std::shared_ptr<const RowAddressSet> to_set() {
    add_kept();
    return set_;
  }

 private:
  static constexpr size_t kKeptRows = size_t(1) << 16;

  // The columns kept go into the set: each is a series of runs, each of
  // one fragment's increasing offsets, handed to the fragment's set
  // together.
  void add_kept() {
    for (const auto& column : columns_) {
      const auto values = col::as_primitive<col::UInt64Type>(*column)->values();
      for (size_t i = 0; i < values.size();) {
        const uint32_t fragment = uint32_t(values[i] >> 32);
        size_t end = i + 1;
        while (end < values.size() && uint32_t(values[end] >> 32) == fragment) ++end;
        run_.clear();
        for (size_t k = i; k < end; ++k) run_.push_back(uint32_t(values[k]));
        (*set_)[fragment].addMany(run_.size(), run_.data());
        i = end;
      }
    }
    columns_.clear();
    kept_rows_ = 0;
  }

  std::shared_ptr<RowAddressSet> set_ = std::make_shared<RowAddressSet>();
  std::vector<col::ArrayRef> columns_;
  size_t kept_rows_ = 0;
  std::vector<uint32_t> run_;
};

Task<Result<MarkedDeletions>> apply_captured_deletions(DatasetPtr dataset, std::shared_ptr<CapturedAddresses> rows,
                                                       vexil_io::ObjectStorePtr store) {
  co_return co_await apply_deletions_to(std::move(dataset), rows->to_set(), std::move(store));
}

// The deletions of the rewritten rows' old copies. They are written from
// the moment the scan has given its last row, beside the new file's last
// pages and its write, and waited for once the file is written.
class OldRowMarks {
 public:
  OldRowMarks(DatasetPtr dataset, std::shared_ptr<CapturedAddresses> rows, vexil_io::ObjectStorePtr store)
      : dataset_(std::move(dataset)), rows_(std::move(rows)), store_(std::move(store)) {}

  // Called when every rewritten row has been read. The marks run on the
  // I/O pool, not on the caller's executor, which goes on finishing the
  // new file.
  void start() {
    if (!running_)
      running_.emplace(
          pv::runtime::spawn_joinable(pv::runtime::io_executor(), apply_captured_deletions(dataset_, rows_, store_)));
  }

  // The marks' outcome; made here when the scan's end was not seen.
  Task<Result<MarkedDeletions>> result() {
    if (!running_) co_return co_await apply_captured_deletions(dataset_, rows_, store_);
    auto joined = co_await take().join();
    if (!joined) co_return pv::Err(vexil_core::error_from_join_error(joined.error()));
    co_return std::move(joined).value();
  }

  // Waits for marks already started, whatever they give: an update that
  // fails leaves nothing running behind its answer.
  Task<void> settle() {
    if (running_) (void)co_await take().join();
  }

 private:
  pv::runtime::JoinHandle<Result<MarkedDeletions>> take() {
    auto h = std::move(*running_);
    running_.reset();
    return h;
  }

  DatasetPtr dataset_;
  std::shared_ptr<CapturedAddresses> rows_;
  vexil_io::ObjectStorePtr store_;
  std::optional<pv::runtime::JoinHandle<Result<MarkedDeletions>>> running_;
};

// The new file's completion (its last bytes reaching the store), left
// running while the update goes on to its commit. It is waited for before
// the version is published, and in any case before the update answers, so
// that nothing of the update is still being written after it has answered.
// Its waits come one after another, never two at once.
class FileBeingCompleted {
 public:
  explicit FileBeingCompleted(std::optional<FileCompletion> completion) : completion_(std::move(completion)) {}
  FileBeingCompleted(const FileBeingCompleted&) = delete;
  FileBeingCompleted& operator=(const FileBeingCompleted&) = delete;
  // An update dropped before it waited (cancelled) abandons the file, as
  // one dropped while writing it does.
  ~FileBeingCompleted() {
    if (completion_) completion_->abort();
  }

  // The file's outcome: a copy of its error, the same at every wait.
  Task<Status> wait() {
    if (completion_) {
      failure_ = io::commit::error_of_joined(co_await std::exchange(completion_, std::nullopt)->join());
    }
    if (failure_) co_return pv::Err(vexil_core::clone_error(*failure_));
    co_return Status{};
  }

 private:
  std::optional<FileCompletion> completion_;
  std::optional<Error> failure_;
};

// The scan's rows, once their row addresses are taken off, are the
// dataset's rows: the stream's schema is checked once, before any row is
// rewritten, so an update that matches no row is checked as well.
Status check_scanned_schema(const col::Schema& scanned, const col::Schema& expected) {
  col::Fields fields;
  fields.reserve(scanned.fields().size());
  for (const auto& f : scanned.fields())
    if (f->name() != "_rowaddr") fields.push_back(f);
  const auto rows = col::Schema::make_with_shared_metadata(std::move(fields), scanned.shared_metadata());
  if (*rows == expected) return {};
  return pv::Err(
      Error::internal(fmt::format("Expected schema {} but got {}", expected.to_string(), rows->to_string())));
}

// The scanned rows with their new values; the `_rowaddr` column is taken
// off every batch and kept for the marks. At the scan's end the old rows'
// marks start.
class RewriteStream final : public blob::BatchResultStream {
 public:
  RewriteStream(pv::query::SendableRecordBatchStream input, col::SchemaRef output, UpdateMapRef updates,
                std::shared_ptr<CapturedAddresses> captured, std::shared_ptr<OldRowMarks> marks)
      : input_(std::move(input)),
        output_(std::move(output)),
        updates_(std::move(updates)),
        captured_(std::move(captured)),
        marks_(std::move(marks)) {}

  col::SchemaRef schema() const override { return output_; }

  Task<std::optional<Result<col::RecordBatch>>> next() override {
    auto item = co_await input_->next();
    if (!item) {
      marks_->start();
      co_return std::nullopt;
    }
    if (!*item)
      co_return Result<col::RecordBatch>(pv::Err(vexil_core::error_from_query_engine_error(std::move(*item).error())));
    col::RecordBatch batch = std::move(*item).value();
    auto column = batch.column_by_name("_rowaddr");
    const auto* addrs = column ? col::as_primitive<col::UInt64Type>(*column) : nullptr;
    if (!addrs)
      co_return Result<col::RecordBatch>(
          pv::Err(Error::internal("Expected a UInt64 _rowaddr column in the scan of an update")));
    // The scan gives the rows in increasing address order (fragments by
    // increasing id, each fragment's offsets increasing), and must: each
    // address is above the one before it, across batches, or the update
    // fails here.
    const auto values = addrs->values();
    for (size_t i = 0; i < values.size(); ++i) {
      if (seen_any_ && values[i] <= last_seen_) {
        co_return Result<col::RecordBatch>(
            pv::Err(vexil_core::error_from_query_engine_error(pv::query::QueryError::execution(fmt::format(
                "Row ids did not arrive in sorted order: integers are ordered up to the {}th element", i)))));
      }
      last_seen_ = values[i];
      seen_any_ = true;
    }
    captured_->keep(std::move(column));
    auto dropped = vexil_arrow::record_batch_drop_column(batch, "_rowaddr");
    if (!dropped) co_return Result<col::RecordBatch>(pv::Err(vexil_core::error_from_arrow_error(dropped.error())));
    auto rewritten = apply_updates(std::move(dropped).value(), *updates_);
    if (!rewritten)
      co_return Result<col::RecordBatch>(
          pv::Err(vexil_core::error_from_query_engine_error(std::move(rewritten).error())));
    co_return Result<col::RecordBatch>(std::move(rewritten).value());
  }

 private:
  pv::query::SendableRecordBatchStream input_;
  col::SchemaRef output_;
  UpdateMapRef updates_;
  std::shared_ptr<CapturedAddresses> captured_;
  std::shared_ptr<OldRowMarks> marks_;
  // The last address checked, once there is one.
  uint64_t last_seen_ = 0;
  bool seen_any_ = false;
};

}  // namespace

namespace {

// What one fragment's job gives: its new deletions ready to be stored, or
// none when no live row is left.
struct FragmentDeletionOutcome {
  fragment::FileFragment file;
  std::optional<fragment::PreparedDeletions> prepared;
};

Task<Result<FragmentDeletionOutcome>> prepare_fragment_deletions(fragment::FileFragment file,
                                                                 std::shared_ptr<const RowAddressSet> rows,
                                                                 uint64_t read_version) {
  auto it = rows->find(uint32_t(file.id()));
  auto dv = co_await fragment::current_deletions(file);
  if (!dv) co_return pv::Err(std::move(dv).error());
  fragment::extend_deletions_with_bitmap(dv.value(), it->second);
  auto prepared = co_await fragment::prepare_deletions(file, read_version, std::move(dv).value());
  if (!prepared) co_return pv::Err(std::move(prepared).error());
  co_return FragmentDeletionOutcome{std::move(file), std::move(prepared).value()};
}

}  // namespace

Task<Result<MarkedDeletions>> apply_deletions(DatasetPtr dataset, std::shared_ptr<const RowAddressSet> rows) {
  auto store = dataset->object_store();
  co_return co_await apply_deletions_to(std::move(dataset), std::move(rows), std::move(store));
}

// The same, the deletion files written to `store`.
Task<Result<MarkedDeletions>> apply_deletions_to(DatasetPtr dataset, std::shared_ptr<const RowAddressSet> rows,
                                                 vexil_io::ObjectStorePtr store) {
  MarkedDeletions out;
  auto limit = vexil_io::object_store::object_store_io_parallelism(*store);
  if (!limit) co_return pv::Err(std::move(limit).error());
  // The fragments share the version's own fragment records and opened
  // state; only those with rows to delete read or write anything.
  auto source = scanner::version_source(*dataset);
  std::vector<fragment::FileFragment> files;
  for (auto& f : fragment::list_file_fragments(source->fragment_dataset()))
    if (auto it = rows->find(uint32_t(f.id())); it != rows->end() && !it->second.isEmpty())
      files.push_back(std::move(f));
  size_t next = 0;
  const uint64_t version = dataset->version();
  pv::runtime::BufferUnordered<Result<FragmentDeletionOutcome>> jobs(
      std::max<size_t>(limit.value(), 1),
      [&files, &next, rows, version]() -> std::optional<Task<Result<FragmentDeletionOutcome>>> {
        if (next == files.size()) return std::nullopt;
        return prepare_fragment_deletions(std::move(files[next++]), rows, version);
      });
  std::vector<FragmentDeletionOutcome> ready;
  while (auto r = co_await jobs.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    ready.push_back(std::move(r->value()));
  }
  // The files are written together once all are made: on a local disk each
  // is in place before the flush of any starts, so that none waits for the
  // disk to commit another's directory entry first. They go out as many at
  // a time as the fragments' jobs above, never more at once.
  std::vector<std::pair<pv::objectstore::Path, pv::Bytes>> puts;
  for (const auto& o : ready)
    if (o.prepared && o.prepared->file) puts.emplace_back(o.prepared->file->path, o.prepared->file->bytes);
  const size_t at_once = std::max<size_t>(limit.value(), 1);
  for (size_t from = 0; from < puts.size(); from += at_once) {
    const auto end = puts.begin() + ptrdiff_t(std::min(puts.size(), from + at_once));
    std::vector<std::pair<pv::objectstore::Path, pv::Bytes>> group(
        std::make_move_iterator(puts.begin() + ptrdiff_t(from)), std::make_move_iterator(end));
    auto written = co_await vexil_io::object_store::object_store_put_many(*store, std::move(group));
    for (auto& w : written)
      if (!w) co_return pv::Err(std::move(w).error());
  }
  for (auto& o : ready) {
    if (!o.prepared) {
      out.removed_fragment_ids.push_back(o.file.id());
      continue;
    }
    out.updated_fragments.push_back(fragment::deletions_stored(o.file, std::move(*o.prepared)));
  }
  co_return out;
}

Task<Result<UpdateResult>> UpdateJob::execute() && {
  DatasetPtr ds = dataset_;
  // The rows are written back: their blob-encoded values are read as
  // stored.
  auto scanner = scanner::scan_stored_values(*ds);
  // The old rows are found by their row addresses, not by their row ids:
  // with stable row ids an id is no address, and reading it as one would
  // delete other rows than those rewritten (or rows of another fragment),
  // losing rows and keeping the old copies of the rewritten ones.
  scanner.with_row_address();
  if (condition_) {
    // Only the filter's own columns are read for every row; the rest of a
    // rewritten row is fetched for the rows that match, so that a small
    // update reads about what it rewrites.
    scanner.set_filter_expr(condition_).materialization_style({scanner::MaterializationStyle::Kind::LateAll, {}});
  }
  auto stream = co_await scanner.try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());

  // The new file, the deletion files and the transaction file are written
  // without waiting on the disk for each: the commit flushes them all in
  // one round, with its manifest, before it publishes the version. They are
  // few (a deletion file per fragment rows were rewritten from), and each
  // starts going to the disk once written, beside the update's other work.
  vexil_io::ObjectStorePtr writes = ds->object_store();
  if (auto deferring = vexil_io::object_store::object_store_deferring_flushes(*writes, true))
    writes = std::make_shared<const vexil_io::ObjectStore>(std::move(*deferring));

  auto output = vschema::schema_to_arrow_schema_ref(ds->schema());
  if (auto s = check_scanned_schema(*stream.value()->schema(), *output); !s) co_return pv::Err(std::move(s).error());
  auto captured = std::make_shared<CapturedAddresses>();
  auto marks = std::make_shared<OldRowMarks>(ds, captured, writes);
  auto pv_updates = updates_;
  blob::BatchResultStreamPtr rewritten =
      std::make_unique<RewriteStream>(std::move(stream).value(), output, pv_updates, captured, marks);

  auto version = vexil_table::format::storage_format_file_version(ds->manifest().data_storage_format);
  if (!version) co_return pv::Err(std::move(version).error());
  DatasetWriteParams params;
  params.storage_version = version.value();
  // The rewritten rows' arrays are the scan's own: the writer keeps them
  // rather than copying the values taken for it once more.
  params.retain_source_arrays = true;
  // The new file's last bytes go to the store beside the commit's first
  // steps; the version is published once they are there.
  params.finish_last_file_in_background = true;
  auto written = co_await write_fragments_internal(ds->manifest_ptr(), writes, ds->base(), ds->schema(),
                                                   std::move(rewritten), params);
  auto file = std::make_shared<FileBeingCompleted>(written ? std::move(written.value().completing) : std::nullopt);
  if (!written || written.value().blob) {
    co_await marks->settle();
    (void)co_await file->wait();
    if (!written) co_return pv::Err(std::move(written).error());
    co_return pv::Err(Error::not_supported(pv::BoxError::msg("Updating blob columns")));
  }
  std::vector<Fragment> new_fragments = std::move(written.value().main.fragments);

  // A failure of the new file comes before any later one, as when the
  // file was complete before anything else was looked at.
  auto marked = co_await marks->result();
  if (!marked) {
    if (auto st = co_await file->wait(); !st) co_return pv::Err(std::move(st).error());
    co_return pv::Err(std::move(marked).error());
  }

  const uint64_t rows = rows_written(new_fragments);

  op::Update update;
  update.removed_fragment_ids = std::move(marked.value().removed_fragment_ids);
  update.updated_fragments = std::move(marked.value().updated_fragments);
  update.new_fragments = std::move(new_fragments);
  // Named, not temporaries inside the co_await: g++ 12 would destroy the
  // converted function twice.
  std::function<Task<vexil_core::Status>()> files_complete = [file]() { return file->wait(); };
  auto committing = commit_update(ds, writes, std::move(update), std::move(files_complete));
  auto next = co_await std::move(committing);
  if (!next) co_return pv::Err(std::move(next).error());
  co_return UpdateResult{std::move(next).value(), rows};
}

uint64_t rows_written(const std::vector<Fragment>& new_fragments) {
  uint64_t rows = 0;
  for (const auto& f : new_fragments) rows += f.physical_rows.value_or(0);
  return rows;
}

Task<Result<DatasetPtr>> commit_update(DatasetPtr dataset, vexil_io::ObjectStorePtr store, op::Update update,
                                       std::function<Task<vexil_core::Status>()> files_complete) {
  const DatasetPtr ds = dataset;
  auto txn = new_transaction(ds->version(), Operation{std::move(update)});
  const auto txn_path = io::commit::transaction_object_path(ds->base(), io::commit::transaction_file_name(txn));
  io::commit::ManifestBuildOptions options;
  // The dataset's own stable row-id setting, kept as a delete keeps it.
  options.stable_row_ids = (ds->manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0;
  io::commit::CommitOptions commit_options;
  commit_options.max_attempts = 20;
  commit_options.files_complete = files_complete;
  auto committed = co_await io::commit::commit_transaction(*ds, store, ds->commit_handler(), std::move(txn), options,
                                                           commit_options, ds->manifest_naming_scheme());
  if (!committed) {
    if (files_complete) {
      if (auto st = co_await files_complete(); !st) {
        // The transaction file was written beside the failed file: it goes
        // too, and the disk is left as by a file that failed before the
        // commit began (a failed removal leaves a file no version names).
        (void)co_await store->inner->remove(txn_path);
        co_return pv::Err(std::move(st).error());
      }
    }
    co_return pv::Err(std::move(committed).error());
  }
  auto [manifest, path] = std::move(committed).value();
  Dataset next = *ds;
  next.set_manifest(std::make_shared<const vexil_table::format::Manifest>(std::move(manifest)), std::move(path));
  co_return std::make_shared<const Dataset>(std::move(next));
}

}  // namespace vexil::dataset::write::update
