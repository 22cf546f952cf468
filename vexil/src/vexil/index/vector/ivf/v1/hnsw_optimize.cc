#include "vexil/index/vector/ivf/v1/hnsw_optimize.h"

#include <fmt/format.h>

#include "pv/base/random.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/hnsw/open.h"
#include "vexil/index/vector/hnsw/sub_index.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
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

std::string index_description(std::string type, io::DistanceType d) {
  vv::VectorIndexFileMetadata m;
  m.type = std::move(type);
  m.distance_type = std::string(vexil_linalg::distance::display_name(d));
  return vv::encode_record(m);
}

// The kind's name, code column and code width.
struct Kind {
  std::string name;
  std::string code_column;
  uint64_t width = 0;
};

Result<Kind> kind_of(const vv::Quantizer& q) {
  if (const auto* pq = std::get_if<vv::pq::ProductQuantizer>(&q.value()))
    return Kind{"PQ", std::string(vv::kPqCodeColumn), pq->num_sub_vectors};
  if (const auto* sq = std::get_if<vv::sq::ScalarQuantizer>(&q.value()))
    return Kind{"SQ", std::string(vv::kSqCodeColumn), uint64_t(sq->dim)};
  return pv::Err(Error::index("Flat quantizer is not supported for IVF_HNSW"));
}

Result<vexil_core::datatypes::Schema> auxiliary_schema(const Kind& kind) {
  auto codes = col::Field::make(
      kind.code_column,
      col::DataType::fixed_size_list(col::Field::make("item", col::DataType::uint8(), true), int32_t(kind.width)),
      false);
  return vexil_core::datatypes::schema::schema_from_arrow_schema(
      *col::Schema::make({vexil_core::row_id_field(), codes}));
}

Task<Status> write_files(dataset::Dataset ds, std::string column, pv::objectstore::Path dir, IvfHnswModel model,
                         std::vector<std::vector<uint64_t>> partition_rows) {
  const auto& store = *ds.object_store();
  auto kind = kind_of(model.quantizer);
  if (!kind) co_return pv::Err(std::move(kind).error());
  auto graph_schema = vexil_core::datatypes::schema::schema_from_arrow_schema(*vv::hnsw::builder::build_graph_schema());
  if (!graph_schema) co_return pv::Err(std::move(graph_schema).error());
  vexil_file::writer::FileWriterSettings index_settings;
  auto index_writer = co_await FileWriter::try_new(store, dir.child(kIndexFileName), std::move(graph_schema).value(),
                                                   std::move(index_settings),
                                                   vexil_table::format::first_format_schema_manifest());
  if (!index_writer) co_return pv::Err(std::move(index_writer).error());
  index_writer.value()->add_metadata(std::string(vv::hnsw::index::kIndexMetadataKey),
                                     index_description("IVF_HNSW_" + kind.value().name, model.distance_type));
  auto aux_schema = auxiliary_schema(kind.value());
  if (!aux_schema) co_return pv::Err(std::move(aux_schema).error());
  vexil_file::writer::FileWriterSettings aux_settings;
  auto aux_writer = co_await FileWriter::try_new(store, dir.child(std::string(hnsw::kAuxiliaryFileName)),
                                                 std::move(aux_schema).value(), std::move(aux_settings),
                                                 vexil_table::format::first_format_schema_manifest());
  if (!aux_writer) co_return pv::Err(std::move(aux_writer).error());
  aux_writer.value()->add_metadata(std::string(vv::hnsw::index::kIndexMetadataKey),
                                   index_description(kind.value().name, model.distance_type));
  if (const auto* pq = std::get_if<vv::pq::ProductQuantizer>(&model.quantizer.value())) {
    if (!pq->codebook) co_return pv::Err(Error::index("the product quantizer holds no codebook"));
    auto tensor = vv::ivf::fixed_size_list_to_tensor(*pq->codebook);
    if (!tensor) co_return pv::Err(std::move(tensor).error());
    auto position = co_await vexil_io::utils::write_message(aux_writer.value()->object_writer(), tensor.value());
    if (!position) co_return pv::Err(std::move(position).error());
    vv::ProductQuantizationMetadata pq_metadata;
    pq_metadata.codebook_position = position.value();
    pq_metadata.num_bits = pq->num_bits;
    pq_metadata.num_sub_vectors = pq->num_sub_vectors;
    pq_metadata.dimension = pq->dimension;
    // The partitions' codes are written in the storage's transposed layout.
    pq_metadata.transposed = true;
    aux_writer.value()->add_metadata("vexil:pq", vv::encode_record(pq_metadata));
  } else if (const auto* sq = std::get_if<vv::sq::ScalarQuantizer>(&model.quantizer.value())) {
    aux_writer.value()->add_metadata("vexil:sq", vv::encode_record(sq->metadata_record()));
  }

  vv::ivf::IvfModel ivf;
  ivf.centroids = model.centroids;
  auto written =
      co_await io::write_ivf_hnsw_partitions(ds, column, model.distance_type, model.params, *index_writer.value(),
                                             aux_writer.value().get(), ivf, model.quantizer, std::move(partition_rows));
  if (!written) co_return pv::Err(std::move(written).error());
  // Every partition empty: one batch without rows keeps both files readable.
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

// The ids of a loaded partition of a two-file index.
Task<Result<std::vector<uint64_t>>> partition_row_ids(IVFIndexRef index, uint64_t p) {
  auto part = co_await index->load_partition(p, true);
  if (!part) co_return pv::Err(std::move(part).error());
  auto graphs = std::dynamic_pointer_cast<const hnsw::HnswSubIndex>(part.value());
  if (!graphs) co_return pv::Err(Error::index("optimizing vector index: it is not a IVF index"));
  co_return graphs->row_ids();
}

}  // namespace

Task<Status> write_ivf_hnsw_index(dataset::Dataset ds, std::string column, std::string uuid, IvfHnswModel model,
                                  std::vector<std::vector<uint64_t>> partition_rows) {
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  auto st = co_await write_files(ds, std::move(column), dir.value(), std::move(model), std::move(partition_rows));
  if (!st) {
    // Neither file of a failed write stays visible.
    const auto& store = *ds.object_store();
    auto index_path = dir.value().child(kIndexFileName);
    auto aux_path = dir.value().child(std::string(hnsw::kAuxiliaryFileName));
    (void)co_await vexil_io::object_store::object_store_delete(store, index_path);
    (void)co_await vexil_io::object_store::object_store_delete(store, aux_path);
  }
  co_return st;
}

Task<Result<std::vector<std::vector<uint64_t>>>> assign_fragment_rows(
    dataset::Dataset ds, std::string column, IvfHnswModel model, std::vector<vexil_table::format::Fragment> fragments) {
  const size_t n = model.centroids ? size_t(model.centroids->len()) : 0;
  std::vector<std::vector<uint64_t>> out(n);
  if (fragments.empty()) co_return out;
  auto scanner = dataset::scanner::scan(ds);
  std::vector<std::string> columns{column};
  auto projected = scanner.project(columns);
  if (!projected) co_return pv::Err(std::move(projected).error());
  scanner.with_row_id();
  scanner.with_fragments(std::move(fragments));
  auto stream = co_await scanner.try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());
  const vv::ivf::IvfTransformer transformer =
      vv::ivf::new_ivf_transformer(model.centroids, model.distance_type, column, model.quantizer, std::nullopt);
  for (;;) {
    auto next = co_await stream.value()->next();
    if (!next) break;
    if (!*next) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(*next).error()));
    const col::RecordBatch batch = std::move(*next).value();
    if (batch.num_rows() == 0) continue;
    auto assigned = transformer.transform(batch);
    if (!assigned) co_return pv::Err(std::move(assigned).error());
    auto parts =
        std::dynamic_pointer_cast<const col::UInt32Array>(assigned.value().column_by_name(vv::ivf::kPartIdColumn));
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(assigned.value().column_by_name(vv::kRowIdColumn));
    if (!parts || !ids) co_return pv::Err(Error::internal("partition assignment lost its columns"));
    for (int64_t i = 0; i < parts->len(); ++i) {
      const uint32_t p = parts->value(i);
      if (p >= n) co_return pv::Err(Error::index(fmt::format("partition id {} of {} partitions", p, n)));
      out[p].push_back(ids->value(i));
    }
  }
  co_return out;
}

Task<Result<std::string>> optimize_ivf_hnsw_index(dataset::Dataset ds, std::string column, std::string model_uuid,
                                                  std::vector<std::string> merged,
                                                  std::vector<vexil_table::format::Fragment> unindexed) {
  auto head = co_await vexil::index::vector::open_vector_index(ds, column, model_uuid);
  if (!head) co_return pv::Err(std::move(head).error());
  auto first = as_ivf_v1(head.value());
  auto graphs = first ? std::dynamic_pointer_cast<const hnsw::HnswSubIndex>(first->sub_index()) : nullptr;
  if (!graphs) co_return pv::Err(Error::index("optimizing vector index: it is not a IVF index"));
  if (graphs->sub_index_pair().quantization != vv::QuantizationType::Product) {
    co_return pv::Err(Error::not_supported(vexil_core::error::box_text(
        "optimizing an IVF_HNSW_SQ index of the first-format files is not supported: build the index again")));
  }
  auto params = graphs->index()->first_partition_metadata();
  if (!params) co_return pv::Err(std::move(params).error());
  auto quantizer = graphs->index()->quantizer();
  if (!quantizer) co_return pv::Err(std::move(quantizer).error());
  const auto* pq = std::get_if<vv::pq::ProductQuantizer>(&quantizer.value().value());
  if (!pq) co_return pv::Err(Error::index("the sub-index of an IVF_HNSW_PQ index holds no product quantizer"));
  IvfHnswModel model;
  model.centroids = first->ivf_model().centroids;
  model.quantizer = vv::Quantizer(*pq);
  model.distance_type = first->distance_type();
  model.params = params.value().params;
  if (!model.centroids) co_return pv::Err(Error::index("the IVF model of the index holds no centroids"));
  const size_t n = size_t(model.centroids->len());

  std::vector<IVFIndexRef> deltas;
  for (const auto& uuid : merged) {
    auto opened = co_await vexil::index::vector::open_vector_index(ds, column, uuid);
    if (!opened) co_return pv::Err(std::move(opened).error());
    auto delta = as_ivf_v1(opened.value());
    if (!delta || !std::dynamic_pointer_cast<const hnsw::HnswSubIndex>(delta->sub_index()))
      co_return pv::Err(Error::index("optimizing vector index: it is not a IVF index"));
    if (delta->num_partitions() != n)
      co_return pv::Err(Error::index(fmt::format(
          "index {} was trained apart from index {}: its rows cannot be merged into one index", uuid, model_uuid)));
    deltas.push_back(std::move(delta));
  }
  std::vector<std::vector<uint64_t>> rows(n);
  for (const auto& delta : deltas) {
    for (uint64_t p = 0; p < n; ++p) {
      auto ids = co_await partition_row_ids(delta, p);
      if (!ids) co_return pv::Err(std::move(ids).error());
      rows[p].insert(rows[p].end(), ids.value().begin(), ids.value().end());
    }
  }
  auto fresh = co_await assign_fragment_rows(ds, column, model, std::move(unindexed));
  if (!fresh) co_return pv::Err(std::move(fresh).error());
  for (size_t p = 0; p < n; ++p) rows[p].insert(rows[p].end(), fresh.value()[p].begin(), fresh.value()[p].end());
  const std::string new_uuid = pv::uuid_v4();
  auto st = co_await write_ivf_hnsw_index(ds, column, new_uuid, std::move(model), std::move(rows));
  if (!st) co_return pv::Err(std::move(st).error());
  co_return new_uuid;
}

}  // namespace vexil::index::vector::ivf::v1
