#include "vexil/dataset/fragment/updater.h"

#include <fmt/format.h>

#include "pv/columnar/array.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::fragment {

namespace {

namespace vschema = vexil_core::datatypes::schema;

Result<write::VexilFileVersion> file_version_of(const FileFragment& f) {
  return vexil_table::format::storage_format_file_version(f.dataset()->manifest->data_storage_format);
}

// The same fragment read without its deletion vector: every physical row.
FileFragment all_physical_rows(const FileFragment& f) {
  Fragment meta = f.metadata();
  meta.deletion_file.reset();
  return FileFragment(f.dataset(), std::move(meta));
}

Status check_batch(const col::RecordBatch& out, int64_t rows, const col::Schema& want) {
  if (out.num_rows() != rows) {
    return pv::Err(Error::io(pv::BoxError::msg(fmt::format(
        "Fragment Updater: new batch has different size with the source batch: {} != {}", rows, out.num_rows()))));
  }
  const auto& got = out.schema()->fields();
  const auto& expected = want.fields();
  bool same = got.size() == expected.size();
  for (size_t i = 0; same && i < got.size(); ++i)
    same = got[i]->name() == expected[i]->name() && got[i]->type() == expected[i]->type();
  if (!same) {
    return pv::Err(Error::invalid_input(pv::BoxError::msg(
        fmt::format("New column batch has schema {}, expected {}", out.schema()->to_string(), want.to_string()))));
  }
  return {};
}

Task<Result<Fragment>> finish_fragment(FileFragment fragment, write::FragmentFileWriterPtr writer, uint64_t rows) {
  auto finished = co_await writer->finish_file();
  if (!finished) co_return pv::Err(std::move(finished).error());
  auto [written_rows, file] = std::move(finished).value();
  if (written_rows != rows) {
    co_return pv::Err(Error::internal(
        fmt::format("New data file of fragment {} holds {} rows, expected {}", fragment.id(), written_rows, rows)));
  }
  Fragment meta = fragment.metadata();
  meta.files.push_back(std::move(file));
  if (!meta.physical_rows) meta.physical_rows = rows;
  co_return meta;
}

}  // namespace

Task<Result<Fragment>> map_fragment_columns(FileFragment fragment, Schema read_columns, Schema new_columns,
                                            std::optional<uint32_t> batch_size, BatchMapper mapper,
                                            UpdateCheckpointStorePtr checkpoints) {
  // Columns of another storage class live in the blob dataset, not in
  // this fragment's files: the mapper would be handed no values for them.
  for (const auto& f : read_columns.fields) {
    if (f.storage_class != vexil_core::datatypes::StorageClass::Default) {
      co_return pv::Err(Error::not_supported(
          pv::BoxError::msg("adding columns whose value depends on scanning non-default storage")));
    }
  }
  auto version = file_version_of(fragment);
  if (!version) co_return pv::Err(std::move(version).error());
  auto physical = co_await fragment.physical_row_count();
  if (!physical) co_return pv::Err(std::move(physical).error());
  const uint32_t size = batch_size.value_or(kDefaultUpdaterBatchSize);
  if (size == 0) co_return pv::Err(Error::invalid_input(pv::BoxError::msg("batch size must be greater than 0")));

  FileFragment whole = all_physical_rows(fragment);
  const bool no_columns = read_columns.fields.empty();
  FragmentReadOptions options;
  // With no column to read, the row addresses give the batches their row
  // counts and no column data is read.
  options.with_row_address = no_columns;
  auto reader = co_await whole.open(read_columns, options);
  if (!reader) co_return pv::Err(std::move(reader).error());
  // First-format files of one fragment must have the same batches: the new
  // file takes the batch size of the fragment's existing groups.
  uint32_t read_size = size;
  if (!fragment.metadata().files.empty() && is_legacy_data_file(fragment.metadata().files[0])) {
    if (auto first = reader.value().legacy_batch_row_count(0); first && *first > 0) read_size = *first;
  }
  auto stream = reader.value().read_all_rows(read_size);
  if (!stream) co_return pv::Err(std::move(stream).error());

  auto opened = co_await write::open_data_file_writer(fragment.dataset()->object_store, fragment.dataset()->base,
                                                      new_columns, version.value());
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto writer = std::move(opened.value().first);
  const auto want = vschema::schema_to_arrow_schema(new_columns);

  uint64_t rows = 0;
  uint64_t batch_index = 0;
  while (auto pending = co_await stream.value()->next()) {
    auto batch = co_await std::move(pending->task);
    if (!batch) co_return pv::Err(std::move(batch).error());
    col::RecordBatch input = std::move(batch).value();
    if (no_columns) {
      input = col::RecordBatch::new_unchecked(col::Schema::make({}), {}, input.num_rows());
    }
    const BatchKey key{uint32_t(fragment.id()), batch_index++};
    std::optional<col::RecordBatch> stored;
    if (checkpoints) {
      auto loaded = checkpoints->load_batch(key);
      if (!loaded) co_return pv::Err(std::move(loaded).error());
      stored = std::move(loaded).value();
    }
    Result<col::RecordBatch> mapped = stored ? Result<col::RecordBatch>(std::move(*stored)) : mapper(input);
    if (!mapped) co_return pv::Err(std::move(mapped).error());
    if (checkpoints && !stored) {
      if (auto s = checkpoints->save_batch(key, mapped.value()); !s) co_return pv::Err(std::move(s).error());
    }
    if (auto s = check_batch(mapped.value(), input.num_rows(), want); !s) co_return pv::Err(std::move(s).error());
    rows += uint64_t(input.num_rows());
    std::vector<col::RecordBatch> one{std::move(mapped).value()};
    if (auto s = co_await writer->write_batches(std::move(one)); !s) co_return pv::Err(std::move(s).error());
  }
  if (rows != physical.value()) {
    co_return pv::Err(Error::internal(
        fmt::format("Read {} rows of fragment {}, which has {} physical rows", rows, fragment.id(), physical.value())));
  }
  co_return co_await finish_fragment(std::move(fragment), std::move(writer), rows);
}

Task<Result<std::vector<Fragment>>> update_fragments(std::vector<FileFragment> fragments, Schema read_columns,
                                                     Schema new_columns, std::optional<uint32_t> batch_size,
                                                     BatchMapper mapper, UpdateCheckpointStorePtr checkpoints) {
  std::vector<Fragment> out;
  for (auto& f : fragments) {
    if (checkpoints) {
      auto done = checkpoints->load_fragment(uint32_t(f.id()));
      if (!done) co_return pv::Err(std::move(done).error());
      if (done.value()) {
        out.push_back(std::move(*done.value()));
        continue;
      }
    }
    auto mapped = co_await map_fragment_columns(std::move(f), vschema::schema_try_copy(read_columns),
                                                vschema::schema_try_copy(new_columns), batch_size, mapper, checkpoints);
    if (!mapped) co_return pv::Err(std::move(mapped).error());
    if (checkpoints) {
      if (auto s = checkpoints->save_fragment(mapped.value()); !s) co_return pv::Err(std::move(s).error());
    }
    out.push_back(std::move(mapped).value());
  }
  co_return out;
}

Task<Result<Fragment>> write_fragment_values(FileFragment fragment, Schema new_columns, col::RecordBatch values,
                                             std::optional<uint32_t> batch_size) {
  auto version = file_version_of(fragment);
  if (!version) co_return pv::Err(std::move(version).error());
  auto physical = co_await fragment.physical_row_count();
  if (!physical) co_return pv::Err(std::move(physical).error());
  auto deletions = co_await fragment.deletion_vector_if_any();
  if (!deletions) co_return pv::Err(std::move(deletions).error());
  const uint32_t size = batch_size.value_or(kDefaultUpdaterBatchSize);
  if (size == 0) co_return pv::Err(Error::invalid_input(pv::BoxError::msg("batch size must be greater than 0")));

  // Physical row -> row of `values`; a deleted row copies the live row
  // before it (the first live row when none precedes it).
  std::vector<uint32_t> index;
  index.reserve(physical.value());
  uint32_t next_live = 0;
  std::vector<uint32_t> leading_deleted;
  for (uint64_t r = 0; r < physical.value(); ++r) {
    const bool deleted =
        deletions.value() && vexil_core::utils::deletion::deletion_vector_contains(**deletions.value(), uint32_t(r));
    if (!deleted) {
      index.push_back(next_live++);
    } else {
      index.push_back(next_live == 0 ? 0 : next_live - 1);
    }
  }
  if (int64_t(next_live) != values.num_rows()) {
    co_return pv::Err(Error::internal(fmt::format("Fragment {} has {} live rows but {} values were given",
                                                  fragment.id(), next_live, values.num_rows())));
  }
  if (next_live == 0) co_return pv::Err(Error::internal(fmt::format("Fragment {} has no live row", fragment.id())));

  auto opened = co_await write::open_data_file_writer(fragment.dataset()->object_store, fragment.dataset()->base,
                                                      new_columns, version.value());
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto writer = std::move(opened.value().first);
  for (uint64_t start = 0; start < index.size(); start += size) {
    const uint64_t end = std::min<uint64_t>(index.size(), start + size);
    auto indices = col::UInt32Array::from_values(std::vector<uint32_t>(index.begin() + start, index.begin() + end));
    auto taken = vexil_arrow::record_batch_take(values, *indices);
    if (!taken) co_return pv::Err(vexil_core::error_from_arrow_error(taken.error()));
    std::vector<col::RecordBatch> one{std::move(taken).value()};
    if (auto s = co_await writer->write_batches(std::move(one)); !s) co_return pv::Err(std::move(s).error());
  }
  co_return co_await finish_fragment(std::move(fragment), std::move(writer), physical.value());
}

}  // namespace vexil::dataset::fragment
