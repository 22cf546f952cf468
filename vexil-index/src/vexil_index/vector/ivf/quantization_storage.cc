/*
 * Writes the quantized rows of an IVF index to one file and reads them back partition by
 * partition. The writer stores the partitions in order, puts the IVF model in a global buffer and
 * records the distance type, the buffer's index and the quantizer metadata as schema metadata,
 * which opening gathers into a shared read-only handle. Loading a partition finds its row range in
 * the model, reads those rows and attaches the quantizer metadata; the typed loaders build their
 * storage from that batch. The quantizer functions need only the handle, since they parse its
 * first metadata entry.
 */
#include "vexil_index/vector/ivf/quantization_storage.h"

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/records.h"

namespace vexil_index::vector::storage {

namespace {

using pv::runtime::Task;

// The reference points into metadata the reader holds, so it must not be used after the reader is
// gone.
const col::Metadata& file_metadata(const vexil_file::v2::reader::FileReader& reader) {
  return reader.metadata()->file_schema->metadata;
}

}  // namespace

Task<Result<IvfQuantizationStorageRef>> open_ivf_quantization_storage(
    std::shared_ptr<const vexil_file::v2::reader::FileReader> reader) {
  const auto& meta = file_metadata(*reader);
  auto dt_it = meta.find("distance_type");
  if (dt_it == meta.end()) co_return pv::Err(Error::index("distance_type not found"));
  // Reads back the name that write_ivf_quantization_storage stored through display_name, so the
  // two functions have to agree on the spelling.
  auto dt = vexil_linalg::distance::parse_distance_type(dt_it->second);
  if (!dt) co_return pv::Err(Error::arrow(dt.error().display()));
  auto model = co_await ivf::storage::load_ivf_model_from_global_buffer(reader);
  if (!model) co_return pv::Err(std::move(model).error());
  auto sm_it = meta.find(std::string(kStorageMetadataKey));
  if (sm_it == meta.end()) co_return pv::Err(Error::index(std::string(kStorageMetadataKey) + " not found"));
  auto list = decode_record<std::vector<std::string>>(sm_it->second);
  if (!list) co_return pv::Err(record_error(list.error()));
  // An empty list opens; loading a partition then fails.
  auto out = std::make_shared<IvfQuantizationStorage>();
  // The reader is moved only now because meta and sm_it refer to metadata it holds; neither may be
  // used past this point.
  out->reader = std::move(reader);
  out->distance_type = *dt;
  out->metadata = std::move(list).value();
  out->ivf = std::move(model).value();
  co_return IvfQuantizationStorageRef(std::move(out));
}

// Takes the handle by value so that the coroutine frame keeps the reader and the model alive while
// the read is suspended.
Task<Result<col::RecordBatch>> load_partition_batch(IvfQuantizationStorageRef storage, uint64_t partition) {
  if (storage->metadata.empty()) co_return pv::Err(Error::index("storage_metadata holds no quantizer metadata"));
  // With partitions of 3, 0 and 5 rows written one after another, partition 2 covers rows 3 up to
  // but excluding 8, and partition 1 starts and ends at row 3.
  auto range = ivf::storage::ivf_partition_row_range(storage->ivf, size_t(partition));
  if (!range) co_return pv::Err(std::move(range).error());
  auto [start, end] = *range;
  // An empty range reads nothing, wherever it starts; a range with rows
  // must lie inside the file.
  if (start < end && end > storage->reader->num_rows())
    co_return pv::Err(Error::index("partition " + std::to_string(partition) + " ends at row " + std::to_string(end) +
                                   " past the " + std::to_string(storage->reader->num_rows()) + " rows of the file"));
  auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(*storage->reader->metadata()->file_schema);
  col::RecordBatch batch;
  if (start >= end) {
    // The empty batch still has the file's columns, so the storage builders see the same schema as
    // for a partition with rows.
    batch = col::RecordBatch::new_empty(schema);
  } else {
    // The huge batch size keeps the range from being cut into small batches; 16 is the read-ahead.
    auto stream = storage->reader->read_stream_with_base_projection(
        vexil_io::RowRangeSelection::range(size_t(start), size_t(end)), UINT32_MAX, 16);
    if (!stream) co_return pv::Err(std::move(stream).error());
    auto batches = co_await vexil_file::v2::reader::collect_stream(std::move(stream).value());
    if (!batches) co_return pv::Err(std::move(batches).error());
    // The stream may still deliver several batches, and the callers expect the whole partition as
    // one.
    auto joined = col::concat_batches(schema, *batches);
    if (!joined) co_return pv::Err(Error::arrow(joined.error().display()));
    batch = std::move(joined).value();
  }
  // The existing schema metadata is copied first, so its other keys survive and only the quantizer
  // entry is set or replaced. The writer stripped that entry from the batches, so it has to be put
  // back from the file-level list here.
  col::Metadata md = batch.schema()->metadata();
  md[std::string(kStorageMetadataKey)] = storage->metadata.front();
  auto with = vexil_arrow::record_batch_with_metadata(batch, std::move(md));
  if (!with) co_return pv::Err(Error::arrow(with.error().display()));
  co_return std::move(with).value();
}

// The four typed loaders share this shape: fetch the partition as a batch, pass on a failure
// unchanged, then let the storage type rebuild itself from the columns and the attached metadata.
// The distance type is passed separately because it comes from the file's own key.
Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>> load_pq_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return pq::storage::pq_storage_from_batch(*batch, storage->distance_type);
}

Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> load_sq_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return sq::storage::ScalarQuantizationStorage::try_from_batch(*batch, storage->distance_type);
}

Task<Result<std::shared_ptr<const flat::storage::FlatFloatStorage>>> load_flat_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return flat::storage::flat_float_storage_from_batch(*batch, storage->distance_type);
}

Task<Result<std::shared_ptr<const flat::storage::FlatBinStorage>>> load_flat_bin_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return flat::storage::flat_bin_storage_from_batch(*batch, storage->distance_type);
}

namespace {

// The view points into the storage's metadata list, so it is valid only while the storage lives
// and the list is unchanged. The callers below parse it into a record before they return.
Result<std::string_view> first_metadata(const IvfQuantizationStorage& storage) {
  if (storage.metadata.empty()) return pv::Err(Error::index("storage_metadata holds no quantizer metadata"));
  return std::string_view(storage.metadata.front());
}

}  // namespace

Result<FlatQuantizer> ivf_storage_flat_quantizer(const IvfQuantizationStorage& storage) {
  auto record = PV_TRY(parse_record<FlatMetadata>(PV_TRY(first_metadata(storage))));
  return FlatQuantizer{size_t(record.dim), storage.distance_type};
}

// Binary vectors use the same metadata record as flat ones; only the quantizer type built from it
// differs.
Result<FlatBinQuantizer> ivf_storage_flat_bin_quantizer(const IvfQuantizationStorage& storage) {
  auto record = PV_TRY(parse_record<FlatMetadata>(PV_TRY(first_metadata(storage))));
  return FlatBinQuantizer{size_t(record.dim), storage.distance_type};
}

Result<ScalarQuantizer> ivf_storage_sq_quantizer(const IvfQuantizationStorage& storage) {
  auto record = PV_TRY(parse_record<ScalarQuantizationMetadata>(PV_TRY(first_metadata(storage))));
  // Unlike its siblings, this quantizer takes no distance type: dimension, bit count and bounds
  // describe it fully.
  return ScalarQuantizer{size_t(record.dim), record.num_bits, record.bounds};
}

Result<ProductQuantizer> ivf_storage_pq_quantizer(const IvfQuantizationStorage& storage) {
  auto record = PV_TRY(parse_record<ProductQuantizationMetadata>(PV_TRY(first_metadata(storage))));
  return pq::product_quantizer_from_metadata_record(record, storage.distance_type);
}

// Serves callers that know the kind only at run time. Each case wraps the concrete quantizer in
// the common type, and PV_TRY returns early when the metadata is absent or does not parse.
Result<Quantizer> ivf_storage_quantizer(const IvfQuantizationStorage& storage, QuantizationType type) {
  switch (type) {
    case QuantizationType::Flat:
      return Quantizer(PV_TRY(ivf_storage_flat_quantizer(storage)));
    case QuantizationType::FlatBin:
      return Quantizer(PV_TRY(ivf_storage_flat_bin_quantizer(storage)));
    case QuantizationType::Scalar:
      return Quantizer(PV_TRY(ivf_storage_sq_quantizer(storage)));
    case QuantizationType::Product:
      return Quantizer(PV_TRY(ivf_storage_pq_quantizer(storage)));
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return pv::Err(Error::internal("unknown quantization type"));
}

// Run-time counterpart of the typed loaders. The batch is the same for every kind, so it is loaded
// once before the switch; each case then converts its concrete storage pointer to the shared
// interface.
Task<Result<std::shared_ptr<const VectorStorageInterface>>> load_quantization_partition(
    IvfQuantizationStorageRef storage, QuantizationType type, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  const DistanceType dt = storage->distance_type;
  std::shared_ptr<const VectorStorageInterface> out;
  switch (type) {
    case QuantizationType::Flat: {
      auto s = flat::storage::flat_float_storage_from_batch(*batch, dt);
      if (!s) co_return pv::Err(std::move(s).error());
      out = std::move(s).value();
      break;
    }
    case QuantizationType::FlatBin: {
      auto s = flat::storage::flat_bin_storage_from_batch(*batch, dt);
      if (!s) co_return pv::Err(std::move(s).error());
      out = std::move(s).value();
      break;
    }
    case QuantizationType::Scalar: {
      auto s = sq::storage::ScalarQuantizationStorage::try_from_batch(*batch, dt);
      if (!s) co_return pv::Err(std::move(s).error());
      out = std::move(s).value();
      break;
    }
    case QuantizationType::Product: {
      auto s = pq::storage::pq_storage_from_batch(*batch, dt);
      if (!s) co_return pv::Err(std::move(s).error());
      out = std::move(s).value();
      break;
    }
  }
  co_return out;
}

// Works in a fixed order: rows first, while the row counts are collected, then the model built
// from those counts, then the keys, then finish. An error returns at once and leaves the file
// unfinished, even if some partitions were already written.
Task<Result<ivf::IvfModel>> write_ivf_quantization_storage(
    vexil_file::v2::writer::FileWriter& writer, std::shared_ptr<const col::FixedSizeListArray> centroids,
    std::vector<std::shared_ptr<const VectorStorageInterface>> partitions, DistanceType distance_type) {
  if (partitions.empty()) co_return pv::Err(Error::index("a quantization storage file needs at least one partition"));
  ivf::IvfModel model;
  model.centroids = std::move(centroids);
  std::optional<std::string> metadata;
  col::SchemaRef columns;
  for (size_t p = 0; p < partitions.size(); ++p) {
    auto batches = partitions[p]->to_batches();
    if (!batches) co_return pv::Err(std::move(batches).error());
    uint64_t rows = 0;
    for (const auto& batch : *batches) {
      // The first batch seen, empty or not, supplies the metadata for the whole file; later
      // batches are not searched for it.
      if (!metadata) {
        const auto& md = batch.schema()->metadata();
        auto it = md.find(std::string(kStorageMetadataKey));
        if (it == md.end())
          co_return pv::Err(
              Error::index(fmt::format("the storage of partition {} carries no {}", p, kStorageMetadataKey)));
        metadata = it->second;
      }
      // Dropping the schema metadata leaves just the fields, so batches are compared by their
      // columns alone and the per-partition quantizer entry does not reach the file's schema
      // through them.
      auto bare = std::make_shared<col::Schema>(batch.schema()->fields());
      if (!columns) {
        columns = bare;
      } else if (!(*columns == *bare)) {
        co_return pv::Err(Error::schema_mismatch(fmt::format("partition {} stores {}, the first partition stored {}", p,
                                                             bare->to_string(), columns->to_string())));
      }
      // The skip comes after the metadata and column steps so that an empty partition still
      // contributes both. Batches of 3, 0 and 5 rows lead to two writes and a count of 8.
      if (batch.num_rows() == 0) continue;
      rows += uint64_t(batch.num_rows());
      auto written = co_await writer.write_batch(batch.with_schema(bare).value());
      if (!written) co_return pv::Err(std::move(written).error());
    }
    // The model keeps lengths as 32-bit numbers, so 4294967295 rows pass and one more is refused;
    // the cast below would otherwise wrap to 0.
    if (rows > UINT32_MAX)
      co_return pv::Err(Error::index(fmt::format("partition {} holds {} rows, more than a partition can", p, rows)));
    // Added even when the partition has no rows, so that partition numbers keep matching the
    // positions in the input.
    model.add_partition(uint32_t(rows));
  }
  // Happens when none of the storages returned a batch. Past this check columns is set too,
  // because the same first batch fills both.
  if (!metadata) co_return pv::Err(Error::index("no partition storage gave its stored form"));
  if (!writer.schema()) {
    // Every partition was empty: the file still needs the stored columns.
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*columns);
    if (!engine) co_return pv::Err(std::move(engine).error());
    auto init = writer.initialize_with_schema(std::move(engine).value());
    if (!init) co_return pv::Err(std::move(init).error());
  }
  auto message = ivf::ivf_model_to_pb(model);
  if (!message) co_return pv::Err(std::move(message).error());
  // The buffer must be appended before the keys are written, because its index is the value of the
  // IVF key by which a reader finds the model.
  auto index = co_await writer.append_global_buffer(pv::Bytes::from_vector(message->encode()));
  if (!index) co_return pv::Err(std::move(index).error());
  writer.insert_schema_metadata("distance_type", std::string(vexil_linalg::distance::display_name(distance_type)));
  writer.insert_schema_metadata(std::string(ivf::storage::kIvfMetadataKey), std::to_string(*index));
  // Stored as a list of one because opening decodes a list of strings and loading takes its first
  // entry.
  writer.insert_schema_metadata(std::string(kStorageMetadataKey), encode_record(std::vector<std::string>{*metadata}));
  // The keys have to be inserted before this call, which completes the file.
  auto finished = co_await writer.finish();
  if (!finished) co_return pv::Err(std::move(finished).error());
  co_return model;
}

}  // namespace vexil_index::vector::storage
