/*
 * Writes a partitioned HNSW index as two files in one directory, one with the graphs and one with
 * row ids and quantized codes, either from given row lists or by merging existing indices with new
 * fragments. Both ways hand write_files a model and a callback that produces the partitions;
 * write_files does what they share: schemas, metadata, IVF models and finishing.
 * assign_fragment_rows yields row lists in the shape write_ivf_hnsw_index takes. The callbacks
 * refer to locals of the waiting coroutine and move their inputs out, so each may run only once.
 */
#include "vexil/index/vector/ivf/v1/hnsw_optimize.h"

#include <fmt/format.h>

#include <functional>

#include "pv/base/random.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/hnsw/open.h"
#include "vexil/index/vector/hnsw/sub_index.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/optimize.h"
#include "vexil/index/vector/open.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/hnsw/index.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/ivf/transform.h"
#include "vexil_index/vector/sq/sq.h"
#include "vexil_index/vector/utils.h"
#include "vexil_io/utils.h"
#include "vexil_table/format/self_described.h"

namespace vexil::index::vector::ivf::v1 {

namespace col = pv::columnar;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_file::writer::FileWriter;

namespace {

// Both files carry this record under the same key and differ in the type, for instance IVF_HNSW_PQ
// for the graphs and PQ for the codes.
std::string index_description(std::string type, io::DistanceType d) {
  vv::VectorIndexFileMetadata m;
  m.type = std::move(type);
  m.distance_type = std::string(vexil_linalg::distance::display_name(d));
  return vv::encode_record(m);
}

// The kind's name, code column, metadata key and code width.
struct Kind {
  std::string name;
  std::string code_column;
  std::string metadata_key;
  uint64_t width = 0;
};

// The branch is chosen at compile time for each quantizer type. Width counts code bytes per row: a
// product quantizer with 16 sub-vectors gives 16, a scalar quantizer over 128 dimensions gives
// 128.
Kind kind_of(const vv::Quantizer& q) {
  return std::visit(
      [](const auto& k) -> Kind {
        using Q = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<Q, vv::pq::ProductQuantizer>) {
          return Kind{"PQ", std::string(vv::kPqCodeColumn), "vexil:pq", k.num_sub_vectors};
        } else if constexpr (std::is_same_v<Q, vv::sq::ScalarQuantizer>) {
          return Kind{"SQ", std::string(vv::kSqCodeColumn), "vexil:sq", uint64_t(k.dim)};
        } else {
          // Both flat kinds.
          return Kind{"FLAT", std::string(vv::kFlatColumn), std::string(vv::kFlatColumn), uint64_t(k.dim)};
        }
      },
      q.value());
}

// Each row pairs a row id with a list of exactly kind.width bytes. The width is part of the
// column's type, so it has to match the codes the partition writer delivers.
Result<vexil_core::datatypes::Schema> auxiliary_schema(const Kind& kind) {
  auto codes = col::Field::make(
      kind.code_column,
      col::DataType::fixed_size_list(col::Field::make("item", col::DataType::uint8(), true), int32_t(kind.width)),
      false);
  return vexil_core::datatypes::schema::schema_from_arrow_schema(
      *col::Schema::make({vexil_core::row_id_field(), codes}));
}

// Writes the partitions of the two files.
using PartitionWriter = std::function<Task<Result<io::HnswPartitionsWritten>>(FileWriter& index, FileWriter& aux,
                                                                              vv::ivf::IvfModel& ivf)>;

// The order is fixed: open both writers, store the quantizer, let write_partitions add the rows,
// write the IVF models, finish. The callback gets the graph file's model by reference and returns
// a second one for the code file, so each file describes its own partitions.
Task<Status> write_files(const vexil_io::ObjectStore& store, pv::objectstore::Path dir, IvfHnswModel model,
                         PartitionWriter write_partitions) {
  const Kind kind = kind_of(model.quantizer);
  auto graph_schema = vexil_core::datatypes::schema::schema_from_arrow_schema(*vv::hnsw::builder::build_graph_schema());
  if (!graph_schema) co_return pv::Err(std::move(graph_schema).error());
  vexil_file::writer::FileWriterSettings index_settings;
  auto index_writer = co_await FileWriter::try_new(store, dir.child(kIndexFileName), std::move(graph_schema).value(),
                                                   std::move(index_settings),
                                                   vexil_table::format::first_format_schema_manifest());
  if (!index_writer) co_return pv::Err(std::move(index_writer).error());
  index_writer.value()->add_metadata(std::string(vv::hnsw::index::kIndexMetadataKey),
                                     index_description("IVF_HNSW_" + kind.name, model.distance_type));
  auto aux_schema = auxiliary_schema(kind);
  if (!aux_schema) co_return pv::Err(std::move(aux_schema).error());
  vexil_file::writer::FileWriterSettings aux_settings;
  auto aux_writer = co_await FileWriter::try_new(store, dir.child(std::string(hnsw::kAuxiliaryFileName)),
                                                 std::move(aux_schema).value(), std::move(aux_settings),
                                                 vexil_table::format::first_format_schema_manifest());
  if (!aux_writer) co_return pv::Err(std::move(aux_writer).error());
  aux_writer.value()->add_metadata(std::string(vv::hnsw::index::kIndexMetadataKey),
                                   index_description(kind.name, model.distance_type));
  // Filled only for a product quantizer, whose codebook is stored as a message of its own; the
  // other kinds pass an empty optional on.
  std::optional<vv::pq::QuantizationMetadata> args;
  if (const auto* pq = std::get_if<vv::pq::ProductQuantizer>(&model.quantizer.value())) {
    if (!pq->codebook) co_return pv::Err(Error::index("the product quantizer holds no codebook"));
    auto tensor = vv::ivf::fixed_size_list_to_tensor(*pq->codebook);
    if (!tensor) co_return pv::Err(std::move(tensor).error());
    // The codebook goes directly to the underlying object, ahead of the batches. The metadata
    // record has to name the position returned here, so it can be built only after this write.
    auto position = co_await vexil_io::traits::write_message(aux_writer.value()->object_writer(), tensor.value());
    if (!position) co_return pv::Err(std::move(position).error());
    args = vv::pq::QuantizationMetadata{};
    args->codebook_position = position.value();
    // The storage batches carry their codes in the storage's transposed
    // layout, and the record says so: read back as untransposed, the codes
    // would be rearranged a second time and every distance taken from
    // another vector's codes.
    args->transposed = true;
  }
  auto quantizer_metadata = vv::ivf::quantizer_metadata(model.quantizer, args);
  if (!quantizer_metadata) co_return pv::Err(std::move(quantizer_metadata).error());
  aux_writer.value()->add_metadata(kind.metadata_key, quantizer_metadata.value().to_string());

  vv::ivf::IvfModel ivf;
  ivf.centroids = model.centroids;
  auto written = co_await write_partitions(*index_writer.value(), *aux_writer.value(), ivf);
  if (!written) co_return pv::Err(std::move(written).error());
  // Every partition empty: the file writer finishes no file without a page
  // ("empty page table"), so one batch without rows goes into each file;
  // otherwise an index without rows could never be optimized.
  if (index_writer.value()->batch_id() == 0) {
    std::vector<col::RecordBatch> graph_rows;
    graph_rows.push_back(col::RecordBatch::new_empty(vv::hnsw::builder::build_graph_schema()));
    auto st = co_await index_writer.value()->write(std::move(graph_rows));
    if (!st) co_return st;
    std::vector<col::RecordBatch> aux_rows;
    aux_rows.push_back(col::RecordBatch::new_empty(
        vexil_core::datatypes::schema::schema_to_arrow_schema_ref(aux_writer.value()->schema())));
    auto aux_st = co_await aux_writer.value()->write(std::move(aux_rows));
    if (!aux_st) co_return aux_st;
  }
  // The graph metadata exists only once the partitions are written, and it must be added before
  // finish closes the file.
  index_writer.value()->add_metadata(std::string(vv::hnsw::index::kPartitionMetadataKey),
                                     vv::encode_record(written.value().hnsw_metadata));
  auto ivf_ref = std::make_shared<const vv::ivf::IvfModel>(std::move(ivf));
  auto st = co_await vv::ivf::storage::write_ivf_model(ivf_ref, *index_writer.value());
  if (!st) co_return st;
  auto finished = co_await index_writer.value()->finish();
  if (!finished) co_return pv::Err(std::move(finished).error());
  auto aux_ref = std::make_shared<const vv::ivf::IvfModel>(std::move(written.value().aux_ivf));
  auto aux_st = co_await vv::ivf::storage::write_ivf_model(aux_ref, *aux_writer.value());
  if (!aux_st) co_return aux_st;
  auto aux_finished = co_await aux_writer.value()->finish();
  if (!aux_finished) co_return pv::Err(std::move(aux_finished).error());
  co_return Status{};
}

}  // namespace

Task<Status> write_ivf_hnsw_index(dataset::Dataset ds, std::string column, std::string uuid, IvfHnswModel model,
                                  std::vector<std::vector<uint64_t>> partition_rows) {
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  // Copied before the model is moved into write_files, because the callback still reads these
  // values after the move.
  const auto distance_type = model.distance_type;
  const auto params = model.params;
  const auto quantizer = model.quantizer;
  // Capturing by reference works because this coroutine's frame lives until the awaited
  // write_files is done. The first call moves partition_rows out, so there must not be a second.
  PartitionWriter partitions = [&](FileWriter& index, FileWriter& aux, vv::ivf::IvfModel& ivf) {
    return io::write_ivf_hnsw_partitions_from_rows(ds, column, distance_type, params, index, &aux, ivf, quantizer,
                                                   std::move(partition_rows));
  };
  const auto& store = *ds.object_store();
  auto st = co_await write_files(store, dir.value(), std::move(model), std::move(partitions));
  // The graph file may already be finished when the code file fails, so both paths are deleted.
  // The results of the deletes are dropped, and the caller gets the error of the write itself.
  if (!st) {
    // Neither file of a failed write stays visible.
    auto index_path = dir.value().child(kIndexFileName);
    auto aux_path = dir.value().child(std::string(hnsw::kAuxiliaryFileName));
    (void)co_await vexil_io::object_store::object_store_delete(store, index_path);
    (void)co_await vexil_io::object_store::object_store_delete(store, aux_path);
  }
  co_return st;
}

// Sorts the fragments' row ids into one list per centroid. Rows 10, 11 and 12 assigned to
// partitions 2, 0 and 2 give out[2] = {10, 12} and out[0] = {11}. Ids keep the order in which they
// are scanned, and a partition without rows keeps an empty list, so the result has n entries even
// without fragments.
Task<Result<std::vector<std::vector<uint64_t>>>> assign_fragment_rows(
    dataset::Dataset ds, std::string column, IvfHnswModel model, std::vector<vexil_table::format::Fragment> fragments) {
  const size_t n = model.centroids ? size_t(model.centroids->len()) : 0;
  std::vector<std::vector<uint64_t>> out(n);
  if (fragments.empty()) co_return out;
  auto stream = co_await scan_fragments(ds, column, std::move(fragments));
  if (!stream) co_return pv::Err(std::move(stream).error());
  const vv::ivf::IvfTransformer transformer =
      vv::ivf::new_ivf_transformer(model.centroids, model.distance_type, column, model.quantizer, std::nullopt);
  for (;;) {
    // An empty optional ends the stream, while a filled one may still carry an error, so both are
    // tested before the batch is used.
    auto next = co_await stream.value()->next();
    if (!next) break;
    if (!*next) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(*next).error()));
    const col::RecordBatch batch = std::move(*next).value();
    if (batch.num_rows() == 0) continue;
    auto assigned = transformer.transform(batch);
    if (!assigned) co_return pv::Err(std::move(assigned).error());
    // Both columns are taken from the transformed batch, not the scanned one, so entry i of each
    // belongs to the same row even if the transform left rows out. A column that is absent or of
    // another type ends up as a null pointer.
    auto parts =
        std::dynamic_pointer_cast<const col::UInt32Array>(assigned.value().column_by_name(vv::ivf::kPartIdColumn));
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(assigned.value().column_by_name(vv::kRowIdColumn));
    if (!parts || !ids) co_return pv::Err(Error::internal("partition assignment lost its columns"));
    for (int64_t i = 0; i < parts->len(); ++i) {
      const uint32_t p = parts->value(i);
      // A larger id would index past the end of out: with 256 centroids the valid ids are 0 to
      // 255.
      if (p >= n) co_return pv::Err(Error::index(fmt::format("partition id {} of {} partitions", p, n)));
      out[p].push_back(ids->value(i));
    }
  }
  co_return out;
}

// Builds one new index from the indices in merged and the rows of unindexed, and returns its uuid.
// The index model_uuid supplies centroids, quantizer, distance type and graph parameters, which
// are reused as they are; its own rows are carried over only if merged lists it too.
Task<Result<std::string>> optimize_ivf_hnsw_index(dataset::Dataset ds, std::string column, std::string model_uuid,
                                                  std::vector<std::string> merged,
                                                  std::vector<vexil_table::format::Fragment> unindexed) {
  auto head = co_await vexil::index::vector::open_vector_index(ds, column, model_uuid);
  if (!head) co_return pv::Err(std::move(head).error());
  // A null first makes graphs null as well, and so does a sub-index that is not HNSW. The single
  // test below therefore covers both, and first can be dereferenced after it.
  auto first = as_ivf_v1(head.value());
  auto graphs = first ? std::dynamic_pointer_cast<const hnsw::HnswSubIndex>(first->sub_index()) : nullptr;
  if (!graphs) co_return pv::Err(Error::index("optimizing vector index: it is not a IVF index"));
  auto quantizer = graphs->index()->quantizer();
  if (!quantizer) co_return pv::Err(std::move(quantizer).error());
  IvfHnswModel model;
  model.centroids = first->ivf_model().centroids;
  model.quantizer = quantizer.value();
  model.distance_type = first->distance_type();
  if (!model.centroids) co_return pv::Err(Error::index("the IVF model of the index holds no centroids"));
  const uint32_t n = uint32_t(model.centroids->len());

  // Stays empty when there are no new rows, and the partitions are then fed by the merged indices
  // alone.
  std::optional<std::vector<pv::query::SendableRecordBatchStream>> streams;
  if (!unindexed.empty()) {
    // Product codes come with the shuffled rows; the other kinds' rows bring
    // their own codes, which the partition writer does not take.
    const auto* pq = std::get_if<vv::pq::ProductQuantizer>(&model.quantizer.value());
    auto transformer = std::make_shared<const vv::ivf::IvfTransformer>(
        pq ? vv::ivf::new_pq_ivf_transformer(model.centroids, model.distance_type, column, *pq, std::nullopt, true)
           : vv::ivf::new_ivf_transformer(model.centroids, model.distance_type, column, model.quantizer,
                                          std::nullopt));
    auto shuffled = co_await shuffle_fragments(ds, column, std::move(unindexed), std::move(transformer), n);
    if (!shuffled) co_return pv::Err(std::move(shuffled).error());
    streams = std::move(shuffled).value();
  }
  // Opened in the order of merged; the error below relies on that when it names merged[i] for
  // deltas[i].
  std::vector<vv::VectorIndexRef> window;
  for (const auto& uuid : merged) {
    auto opened = co_await vexil::index::vector::open_vector_index(ds, column, uuid);
    if (!opened) co_return pv::Err(std::move(opened).error());
    window.push_back(std::move(opened).value());
  }
  auto downcast = downcast_to_ivf_index(window);
  if (!downcast) co_return pv::Err(std::move(downcast).error());
  std::vector<IVFIndexRef> deltas = std::move(downcast).value();
  for (size_t i = 0; i < deltas.size(); ++i) {
    // Partition p of a delta with another partition count holds rows of
    // another centroid: carried into partition p, they would be searched
    // under the wrong centroid and missed.
    if (deltas[i]->num_partitions() != n)
      co_return pv::Err(Error::index(fmt::format(
          "index {} was trained apart from index {}: its rows cannot be merged into one index", merged[i],
          model_uuid)));
  }
  // The new graphs are built with the parameters recorded for the model index's first partition.
  // They must be set before the copies below are taken for the callback.
  auto params = graphs->index()->first_partition_metadata();
  if (!params) co_return pv::Err(std::move(params).error());
  model.params = params.value().params;

  // A fresh uuid gives the result a directory of its own, so writing it does not overwrite the
  // indices being merged.
  const std::string new_uuid = pv::uuid_v4();
  auto dir = index_dir_for_uuid(ds, new_uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  const auto distance_type = model.distance_type;
  const auto build_params = model.params;
  const auto q = model.quantizer;
  // Good for one call, since streams and deltas are moved out of this coroutine's locals, which
  // live until write_files is done.
  PartitionWriter partitions = [&](FileWriter& index, FileWriter& aux, vv::ivf::IvfModel& ivf) {
    return io::write_ivf_hnsw_partitions(ds, column, distance_type, build_params, index, &aux, ivf, q,
                                         std::move(streams), std::move(deltas));
  };
  auto st = co_await write_files(*ds.object_store(), dir.value(), std::move(model), std::move(partitions));
  if (!st) co_return pv::Err(std::move(st).error());
  co_return new_uuid;
}

}  // namespace vexil::index::vector::ivf::v1
