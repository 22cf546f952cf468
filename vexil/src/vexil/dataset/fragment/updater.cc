/*
 * Computes new column data for a fragment: it reads the live rows batch by batch, hands each batch
 * to a mapper and writes the answers into one new data file, listed after the existing ones. The
 * new file needs a row for each position in the fragment, deleted ones included, so
 * DeletedRowFiller puts blanks where rows were deleted. Calls alternate: read_next_batch keeps the
 * batch that write_replacement is measured against, and finish_fragment closes the file once the
 * reads end. map_fragment_columns drives that loop with optional checkpoints, and
 * FragmentUpdateStream runs it fragment after fragment.
 */
#include "vexil/dataset/fragment/updater.h"

#include <fmt/format.h>

#include "pv/columnar/array.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::fragment {

namespace {

namespace vschema = vexil_core::datatypes::schema;

// Reported where deleted rows are left that no batch can take: an empty batch has no row to copy a
// blank from, and a stream that has ended has no batch at all.
constexpr const char* kMissingRows = "Missing too many rows in merge, run compaction to materialize deletions first";

Error io_text(std::string text) { return Error::io(pv::BoxError::msg(std::move(text))); }

// The rows read, their columns in the order they were asked for, then the
// row columns. The reader joins its data files' columns file after file, so
// a fragment whose columns lie in another order in its files (two columns
// read as "b, a" from a file holding "a, b", or a column rewritten into a
// newer file) would hand a mapper that takes its inputs by position the
// values of other columns: new columns computed from the wrong ones.
Result<col::RecordBatch> in_read_order(col::RecordBatch batch, const col::Schema& wanted) {
  const auto& got = batch.schema()->fields();
  const auto& fields = wanted.fields();
  bool same = got.size() == fields.size();
  // Only top-level names and their order are compared; a batch that already matches skips the
  // projection.
  for (size_t i = 0; same && i < fields.size(); ++i) same = got[i]->name() == fields[i]->name();
  if (same) return batch;
  return vexil_core::from_arrow(vexil_arrow::record_batch_project_by_schema(batch, wanted));
}

// The rows of the first batch of the fragment's first-format files, when it
// has them and reads none of their columns (no column asked for): a new file
// cut into other batches than theirs would leave a fragment that no read can
// open again, its files' batches no longer lining up.
Task<Result<std::optional<uint32_t>>> first_legacy_batch_rows(const FileFragment& fragment) {
  const auto& files = fragment.metadata().files;
  if (files.empty() || !is_legacy_data_file(files[0])) co_return std::optional<uint32_t>();
  auto opened = co_await fragment.open_data_file(files[0], std::nullopt, std::nullopt);
  if (!opened) co_return pv::Err(std::move(opened).error());
  const V1Reader* v1 = opened.value() ? (*opened.value())->v1_reader_if_any() : nullptr;
  // No first-format reader, or a file without batches, means there is no batch size to follow;
  // neither is an error.
  if (!v1 || v1->num_batches() == 0) co_return std::optional<uint32_t>();
  co_return std::optional<uint32_t>(v1->batch_row_count(0));
}

}  // namespace

Result<UpdaterSchemas> schemas_with_columns(const Schema& dataset_schema, const Manifest& manifest,
                                            const col::Schema& columns) {
  auto merged = PV_TRY(vschema::schema_merge_arrow_schema(dataset_schema, columns));
  int32_t max_id = vexil_table::format::manifest_max_field_id(manifest);
  // Numbering has to start from the higher of the two maxima: with 7 from the manifest and 5 in
  // the merged schema, 7 is passed on, so that a new column does not take an id the manifest
  // already counts.
  if (auto m = vschema::schema_max_field_id(merged); m && *m > max_id) max_id = *m;
  vschema::schema_set_field_ids(merged, max_id);
  PV_TRY(vschema::schema_validate(merged));
  // Projected after the ids are set, so a column has the same id in the file's schema as in the
  // merged one. The pair is file schema first, merged schema second, as FragmentUpdater's
  // constructor unpacks it.
  auto file =
      PV_TRY(vschema::schema_project_by_arrow_schema(merged, columns, vexil_core::datatypes::MissingFieldPolicy::Fail));
  return UpdaterSchemas{std::move(file), std::move(merged)};
}

// ---- deleted-row filling --------------------------------------------------------------

DeletedRowFiller::DeletedRowFiller(std::optional<uint32_t> legacy_batch_size, std::vector<uint32_t> deleted_offsets)
    : legacy_batch_size_(legacy_batch_size), deleted_offsets_(std::move(deleted_offsets)) {}

// Hands out the offsets in stored order, which open_updater makes ascending. The end is noticed
// only by the call after the last offset, so offsets_present_ is still true while that last one
// waits in pending_deleted_.
std::optional<uint32_t> DeletedRowFiller::next_deleted() {
  if (cursor_ < deleted_offsets_.size()) return deleted_offsets_[cursor_++];
  // The sequence has run out: it is dropped for good.
  offsets_present_ = false;
  deleted_offsets_.clear();
  return std::nullopt;
}

// Widens a batch of live rows to all the row positions it spans. Positions are counted from
// next_row_offset_, so batches must come in fragment order and pass through here once. Without a
// legacy batch size, three live rows at offset 0 with deleted offsets 1 and 4 give positions 1 and
// 4, the take index 0, 0, 1, 2, 0 and five rows; the next batch then starts at offset 5.
Result<col::RecordBatch> DeletedRowFiller::fill_batch(col::RecordBatch batch) {
  const uint32_t n = uint32_t(batch.num_rows());
  std::vector<uint32_t> positions;
  if (offsets_present_) {
    const uint32_t first = next_row_offset_;
    // One past the last position the batch covers so far. Filling a gap pushes the later rows up
    // by one, and end with them: in the example, taking offset 1 moves end from 3 to 4, which
    // brings offset 4 within reach.
    uint32_t end = first + n;
    uint32_t size = n;
    std::optional<uint32_t> candidate = pending_deleted_ ? pending_deleted_ : next_deleted();
    pending_deleted_.reset();
    while (candidate) {
      const uint32_t d = *candidate;
      // An offset equal to end directly follows the last live row and joins this batch, as no
      // later batch may come to take it. With a legacy size of 4, the example is full at that
      // point, so offset 4 waits and becomes position 0 of the next batch.
      if (d > end || (d == end && legacy_batch_size_ && *legacy_batch_size_ == size)) {
        // A later batch's row (or, the batch being full, the next batch's first).
        pending_deleted_ = d;
        break;
      }
      positions.push_back(d - first);
      ++end;
      ++size;
      candidate = next_deleted();
    }
  }
  col::RecordBatch result = std::move(batch);
  if (!positions.empty()) {
    if (n == 0) return pv::Err(Error::not_supported(pv::BoxError::msg(kMissingRows)));
    std::vector<uint32_t> index;
    index.reserve(size_t(n) + positions.size());
    // s is the next live row to copy and t the next output position, so p - t live rows go in
    // before the blank at p.
    uint32_t s = 0, t = 0;
    for (uint32_t p : positions) {
      for (uint32_t k = 0; k < p - t; ++k) index.push_back(s + k);
      // A blank repeats the batch's row 0 and is not a null, so it also fits columns that allow no
      // nulls.
      index.push_back(0);
      s += p - t;
      t = p + 1;
    }
    for (; s < n; ++s) index.push_back(s);
    auto indices = col::UInt32Array::from_values(index);
    auto filled = vexil_arrow::record_batch_take(result, *indices);
    if (!filled) return pv::Err(Error::arrow(fmt::format("Failed to add blanks: {}", filled.error().display())));
    result = std::move(filled).value();
  }
  const uint32_t rows = uint32_t(result.num_rows());
  // Enforced only while offsets remain: once next_deleted has run dry, a shorter batch, such as
  // the fragment's last, passes.
  if (legacy_batch_size_ && rows != *legacy_batch_size_ && offsets_present_) {
    return pv::Err(
        Error::internal(fmt::format("Fragment Updater: batch size mismatch: {} != {}", rows, *legacy_batch_size_)));
  }
  // Advances by the filled count, not the live one, because deleted offsets are positions among
  // all rows.
  next_row_offset_ += rows;
  return result;
}

// ---- the updater --------------------------------------------------------------------------

FragmentUpdater::FragmentUpdater(FileFragment fragment, std::shared_ptr<const FragmentReader> reader,
                                 PendingBatchStream input, DeletedRowFiller filler,
                                 std::optional<UpdaterSchemas> schemas)
    : fragment_(std::move(fragment)), reader_(std::move(reader)), input_(std::move(input)), filler_(std::move(filler)) {
  if (schemas) {
    file_schema_ = std::move(schemas->first);
    final_schema_ = std::move(schemas->second);
  }
}

Task<Result<FragmentUpdater>> open_updater(FileFragment fragment, std::optional<std::vector<std::string>> columns,
                                           std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size) {
  const Schema& dataset_schema = fragment.dataset()->manifest->schema;
  FragmentReadOptions options;
  Schema projection = dataset_schema;
  // Without a list every dataset column is read, so a single column of another storage class is
  // then enough for the refusal below.
  if (columns) {
    std::vector<std::string> names;
    for (auto& c : *columns) {
      // The row columns are asked for through the read options, so they are kept out of the names
      // projected from the schema.
      if (c == "_rowid") {
        options.with_row_id = true;
      } else if (c == "_rowaddr") {
        options.with_row_address = true;
      } else {
        names.push_back(std::move(c));
      }
    }
    auto selected = vschema::schema_project_strings(dataset_schema, names, true);
    if (!selected) co_return pv::Err(std::move(selected).error());
    projection = std::move(selected).value();
  }
  // Columns of another storage class live in the blob dataset, not in
  // this fragment's files: the mapper would be handed no values for them.
  for (const auto& f : projection.fields) {
    if (f.storage_class != vexil_core::datatypes::StorageClass::Default) {
      co_return pv::Err(Error::not_supported(
          pv::BoxError::msg("adding columns whose value depends on scanning non-default storage")));
    }
  }
  // With nothing to read, the row addresses still count the rows.
  if (projection.fields.empty() && !options.with_row_id) options.with_row_address = true;

  auto reader = co_await fragment.open(std::move(projection), options);
  if (!reader) co_return pv::Err(std::move(reader).error());
  const FragmentDataset& ds = *fragment.dataset();
  auto deletions =
      co_await vexil_table::io::deletion::read_deletion_file(ds.base, fragment.metadata(), *ds.object_store);
  if (!deletions) co_return pv::Err(std::move(deletions).error());
  std::vector<uint32_t> deleted;
  // DeletedRowFiller looks only at the next offset when filling a batch, so it depends on this
  // ascending order.
  if (deletions.value()) deleted = vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*deletions.value());

  // First-format files of one fragment share their batches: the new file
  // follows the batches of the first one.
  std::optional<uint32_t> legacy_batch_size = reader.value().legacy_batch_row_count(0);
  if (!legacy_batch_size) {
    auto first = co_await first_legacy_batch_rows(fragment);
    if (!first) co_return pv::Err(std::move(first).error());
    legacy_batch_size = first.value();
  }
  uint32_t read_size = kDefaultUpdaterBatchSize;
  // The legacy size overrides the caller's: with first-format batches of 1024 rows, a batch_size
  // of 100 is ignored. Otherwise the argument goes before the scanner's default, and that before
  // the updater's own.
  if (legacy_batch_size) {
    read_size = *legacy_batch_size;
  } else if (batch_size) {
    read_size = *batch_size;
  } else if (auto from_env = scanner::default_batch_size()) {
    read_size = uint32_t(*from_env);
  }
  // Tested after the choice, so a zero from any of the sources is caught, a first legacy batch
  // without rows included.
  if (read_size == 0) co_return pv::Err(Error::invalid_input(pv::BoxError::msg("batch size must be greater than 0")));
  // The reader lives as long as the reads it started.
  auto owned = std::make_shared<const FragmentReader>(std::move(reader).value());
  auto stream = owned->read_all_rows(read_size);
  if (!stream) co_return pv::Err(std::move(stream).error());
  co_return FragmentUpdater(std::move(fragment), std::move(owned), std::move(stream).value(),
                            DeletedRowFiller(legacy_batch_size, std::move(deleted)), std::move(schemas));
}

Task<Result<std::optional<col::RecordBatch>>> FragmentUpdater::read_next_batch() {
  if (finished_) co_return std::optional<col::RecordBatch>();
  auto pending = co_await input_->next();
  if (!pending) {
    // Offsets are taken in fill_batch, so the last batch has to go through write_replacement
    // before the call that finds the end of the stream.
    if (filler_.has_untaken_offsets()) {
      co_return pv::Err(Error::not_supported(pv::BoxError::msg(kMissingRows)));
    }
    finished_ = true;
    co_return std::optional<col::RecordBatch>();
  }
  auto batch = co_await std::move(pending->task);
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto ordered = in_read_order(std::move(batch).value(), *reader_->output_schema());
  if (!ordered) co_return pv::Err(std::move(ordered).error());
  last_input_ = std::move(ordered).value();
  co_return last_input_;
}

Task<Status> FragmentUpdater::write_replacement(col::RecordBatch batch) {
  if (!last_input_) co_return pv::Err(io_text("Fragment Updater: no input data is available before update"));
  // Compared before blanks are added: the mapper owes one row for each live row it was given and
  // knows nothing of the deleted ones.
  if (batch.num_rows() != last_input_->num_rows()) {
    co_return pv::Err(
        io_text(fmt::format("Fragment Updater: new batch has different size with the source batch: {} != {}",
                            last_input_->num_rows(), batch.num_rows())));
  }
  auto filled = filler_.fill_batch(std::move(batch));
  if (!filled) co_return pv::Err(std::move(filled).error());
  // The file is opened at the first write, so a fragment that yields no batches creates none. When
  // no schemas were given, the first filled batch decides the new columns for the whole file.
  if (!writer_) {
    const FragmentDataset& ds = *fragment_.dataset();
    if (!file_schema_) {
      auto schemas = schemas_with_columns(ds.manifest->schema, *ds.manifest, *filled.value().schema());
      if (!schemas) co_return pv::Err(std::move(schemas).error());
      file_schema_ = std::move(schemas.value().first);
      final_schema_ = std::move(schemas.value().second);
    }
    auto version = vexil_table::format::storage_format_file_version(ds.manifest->data_storage_format);
    if (!version) co_return pv::Err(std::move(version).error());
    auto opened = co_await write::open_data_file_writer(ds.object_store, ds.base, *file_schema_, version.value());
    if (!opened) co_return pv::Err(std::move(opened).error());
    writer_ = std::move(opened.value().first);
  }
  std::vector<col::RecordBatch> one{std::move(filled).value()};
  if (auto s = co_await writer_->write(std::move(one)); !s) co_return s;
  // Raised only after the write has succeeded, so during a round of the driver's loop it still
  // numbers the batch just read, as the checkpoint key requires.
  ++batch_index_;
  co_return Status{};
}

Task<Result<Fragment>> FragmentUpdater::finish_fragment() {
  // A copy: fragment_ keeps its old file list, and the new file appears only in the returned
  // metadata. If nothing was written, the copy goes back unchanged.
  Fragment meta = fragment_.metadata();
  if (writer_) {
    auto finished = co_await writer_->finish();
    if (!finished) co_return pv::Err(std::move(finished).error());
    meta.files.push_back(std::move(finished.value().second));
    writer_.reset();
  }
  co_return meta;
}

// ---- drivers -------------------------------------------------------------------------------

Task<Result<Fragment>> map_fragment_columns(FileFragment fragment, std::optional<std::vector<std::string>> columns,
                                            std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
                                            BatchMapper mapper, UpdateCheckpointStorePtr checkpoints) {
  // Taken before fragment is moved into open_updater.
  const uint32_t id = uint32_t(fragment.id());
  if (checkpoints) {
    auto done = checkpoints->load_fragment(id);
    if (!done) co_return pv::Err(std::move(done).error());
    // A fragment already recorded is returned as stored, with no file opened and no call to the
    // mapper.
    if (done.value()) co_return std::move(*done.value());
  }
  auto opened = co_await open_updater(std::move(fragment), std::move(columns), std::move(schemas), batch_size);
  if (!opened) co_return pv::Err(std::move(opened).error());
  FragmentUpdater updater = std::move(opened).value();
  for (;;) {
    auto read = co_await updater.read_next_batch();
    if (!read) co_return pv::Err(std::move(read).error());
    if (!read.value()) break;
    const BatchKey key{id, updater.batch_index()};
    std::optional<col::RecordBatch> stored;
    // The input is read even when its answer is stored, because write_replacement checks the row
    // count against it. Keys number the batches, so a resumed run has to cut them alike: a stored
    // answer of 1024 rows against a read of 512 fails that check.
    if (checkpoints) {
      auto loaded = checkpoints->load_batch(key);
      if (!loaded) co_return pv::Err(std::move(loaded).error());
      stored = std::move(loaded).value();
    }
    Result<col::RecordBatch> mapped = stored ? Result<col::RecordBatch>(std::move(*stored)) : mapper(*read.value());
    if (!mapped) co_return pv::Err(std::move(mapped).error());
    // Saved before the write and without blanks, so the answer outlasts a failed write, and a
    // stored one goes through fill_batch just like a fresh one.
    if (checkpoints && !stored) {
      if (auto s = checkpoints->save_batch(key, mapped.value()); !s) co_return pv::Err(std::move(s).error());
    }
    if (auto s = co_await updater.write_replacement(std::move(mapped).value()); !s)
      co_return pv::Err(std::move(s).error());
  }
  auto finished = co_await updater.finish_fragment();
  if (!finished) co_return pv::Err(std::move(finished).error());
  // Recorded only once the file is finished, so a stored fragment does not name a file still being
  // written.
  if (checkpoints) {
    if (auto s = checkpoints->save_fragment(finished.value()); !s) co_return pv::Err(std::move(s).error());
  }
  co_return std::move(finished).value();
}

FragmentUpdateStream::FragmentUpdateStream(std::vector<FileFragment> fragments,
                                           std::optional<std::vector<std::string>> columns,
                                           std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
                                           BatchMapper mapper, UpdateCheckpointStorePtr checkpoints)
    : fragments_(std::move(fragments)),
      columns_(std::move(columns)),
      schemas_(std::move(schemas)),
      batch_size_(batch_size),
      mapper_(std::move(mapper)),
      checkpoints_(std::move(checkpoints)) {}

Task<std::optional<Result<Fragment>>> FragmentUpdateStream::next() {
  if (next_ == fragments_.size()) co_return std::nullopt;
  // The position moves on before the work starts, so a failed fragment is not tried again: its
  // error is this call's result, and the following call takes the next fragment. An empty optional
  // means only that the list is used up.
  FileFragment fragment = fragments_[next_++];
  co_return co_await map_fragment_columns(std::move(fragment), columns_, schemas_, batch_size_, mapper_, checkpoints_);
}

// Nothing is read yet; the work of a fragment starts with the call of next that reaches it.
FragmentUpdateStream update_fragments(std::vector<FileFragment> fragments,
                                      std::optional<std::vector<std::string>> columns,
                                      std::optional<UpdaterSchemas> schemas, std::optional<uint32_t> batch_size,
                                      BatchMapper mapper, UpdateCheckpointStorePtr checkpoints) {
  return FragmentUpdateStream(std::move(fragments), std::move(columns), std::move(schemas), batch_size,
                              std::move(mapper), std::move(checkpoints));
}

}  // namespace vexil::dataset::fragment
