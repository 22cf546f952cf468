/*
 * Builds one new IVF_PQ file from a head index, a list of deltas and the fragments still to be
 * indexed. The dispatcher at the end looks at the head's sub-index and picks the graph path or the
 * PQ path. The PQ path opens and compares its inputs before it creates the writer, then scans,
 * encodes and shuffles the new rows with the head's model, while the deltas' stored codes are
 * handed over partition by partition. Centroids and codebook are the head's throughout, so nothing
 * is trained and stored codes are copied without encoding them again.
 */
#include "vexil/index/vector/ivf/v1/optimize.h"

#include <fmt/format.h>

#include "pv/base/random.h"
#include "pv/query/stream.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/ivf/io/pq_partitions.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil/index/vector/ivf/v1/hnsw_optimize.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil/index/vector/open.h"
#include "vexil_index/vector/ivf/shuffler.h"
#include "vexil_index/vector/ivf/transform.h"

namespace vexil::index::vector::ivf::v1 {

namespace col = pv::columnar;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;

namespace {

// An index with its sub-index already cast to PQ. `pq` is the template that holds the quantizer;
// the rows of a partition come from load_partition on `index`.
struct Opened {
  IVFIndexRef index;
  std::shared_ptr<const pq::PQIndex> pq;
};

Task<Result<Opened>> open_one(vexil::dataset::Dataset ds, std::string column, std::string uuid) {
  // Opened as any vector index: a delta of another layout is refused as
  // not being a first-generation IVF index.
  auto opened = co_await vexil::index::vector::open_vector_index(ds, column, uuid);
  if (!opened) co_return pv::Err(std::move(opened).error());
  Opened out;
  out.index = as_ivf_v1(opened.value());
  if (!out.index) co_return pv::Err(Error::index("optimizing vector index: it is not a IVF index"));
  out.pq = std::dynamic_pointer_cast<const pq::PQIndex>(out.index->sub_index());
  // The partition writer takes PQ partitions only.
  if (!out.pq) co_return pv::Err(Error::index("Invalid sub index"));
  co_return out;
}

// Compares types as well as flat values: two lists of 4 floats and four lists of 2 can hold the
// same eight values and still be different models.
bool same_values(const std::shared_ptr<const col::FixedSizeListArray>& a,
                 const std::shared_ptr<const col::FixedSizeListArray>& b) {
  // Two absent arrays count as equal, one absent array as a mismatch; past this line both can be
  // dereferenced.
  if (!a || !b) return !a && !b;
  // Of any element type (Float16 and Float64 models included).
  return a->type() == b->type() && col::array_equal(*a->visible_values(), *b->visible_values());
}

// The rows of every merged index's partition p, index after index.
class MergedPartitions final : public io::CarriedPartitions {
 public:
  explicit MergedPartitions(std::vector<Opened> indexes) : indexes_(std::move(indexes)) {}
  // Codes and row ids are appended together from the same partition, so both stay in the same row
  // order. Deltas with 3 and 2 rows in partition p give 5 row ids, the first delta's 3 leading.
  // Nothing is deduplicated: a row id held by two deltas comes out twice.
  Task<Result<io::PartitionRows>> rows(uint64_t p) const override {
    io::PartitionRows out;
    for (const auto& o : indexes_) {
      // Loaded through the index, so the partition stays in its cache.
      auto part = co_await o.index->load_partition(p, true);
      if (!part) co_return pv::Err(std::move(part).error());
      auto loaded = std::dynamic_pointer_cast<const pq::PQIndex>(part.value());
      if (!loaded) co_return pv::Err(Error::index("Invalid sub index"));
      // A sub-index with no rows loaded adds nothing, and the next delta is still visited; if none
      // has rows the result is empty.
      if (!loaded->loaded()) continue;
      // Row-major codes can be joined end to end: rows (1,2),(3,4) followed by (5,6) give
      // 1,2,3,4,5,6. Blocks stored column by column (1,3,2,4 then 5,6) would mix the codes of
      // different rows once joined.
      auto codes = loaded->row_major_codes();
      out.codes.insert(out.codes.end(), codes.begin(), codes.end());
      out.row_ids.insert(out.row_ids.end(), loaded->row_ids().begin(), loaded->row_ids().end());
    }
    co_return out;
  }

 private:
  // Shared ownership keeps the indexes alive while the writer asks for partitions; the order here
  // is the row order within each partition.
  std::vector<Opened> indexes_;
};

}  // namespace

Task<Result<pv::query::SendableRecordBatchStream>> scan_fragments(vexil::dataset::Dataset ds, std::string column,
                                                                  std::vector<vexil_table::format::Fragment> fragments) {
  auto scanner = dataset::scanner::scan(ds);
  std::vector<std::string> columns{column};
  auto projected = scanner.project_owned_columns(columns);
  if (!projected) co_return pv::Err(std::move(projected).error());
  // The row id is no column of the projection and has to be asked for; the index stores it beside
  // each row's codes.
  scanner.set_with_row_id();
  scanner.set_fragments(std::move(fragments));
  co_return co_await scanner.try_into_stream();
}

Task<Result<std::vector<pv::query::SendableRecordBatchStream>>> shuffle_fragments(
    vexil::dataset::Dataset ds, std::string column, std::vector<vexil_table::format::Fragment> fragments,
    std::shared_ptr<const vv::ivf::IvfTransformer> transformer, uint32_t partitions) {
  auto stream = co_await scan_fragments(ds, column, std::move(fragments));
  if (!stream) co_return pv::Err(std::move(stream).error());
  vv::ivf::shuffler::ShuffleSettings settings;
  // Has to be the partition count `transformer` assigns to, which the caller takes from the same
  // centroids.
  settings.num_partitions = partitions;
  settings.batches_per_chunk = 10000;
  settings.concurrent_jobs = 2;
  co_return co_await vv::ivf::shuffler::shuffle_by_partition(std::move(stream).value(), column, std::move(transformer),
                                                              std::nullopt, settings, std::nullopt);
}

// `model_uuid` supplies only the model: its rows are carried over only if it is listed in `merged`
// too. With model a and merged {b, c}, the new file holds the rows of b, c and the unindexed
// fragments, but not those of a.
Task<Result<std::string>> optimize_ivf_pq_index(vexil::dataset::Dataset ds, std::string column, std::string model_uuid,
                                                std::vector<std::string> merged,
                                                std::vector<vexil_table::format::Fragment> unindexed) {
  auto head = co_await open_one(ds, column, model_uuid);
  if (!head) co_return pv::Err(std::move(head).error());
  std::vector<vv::VectorIndexRef> window;
  for (const auto& uuid : merged) {
    auto opened = co_await vexil::index::vector::open_vector_index(ds, column, uuid);
    if (!opened) co_return pv::Err(std::move(opened).error());
    window.push_back(std::move(opened).value());
  }
  auto deltas = downcast_to_ivf_index(window);
  if (!deltas) co_return pv::Err(std::move(deltas).error());
  std::vector<Opened> indexes;
  for (auto& delta : deltas.value()) {
    Opened o;
    o.pq = std::dynamic_pointer_cast<const pq::PQIndex>(delta->sub_index());
    if (!o.pq) co_return pv::Err(Error::index("Invalid sub index"));
    // Moved last, since the sub-index above is read through `delta`.
    o.index = std::move(delta);
    indexes.push_back(std::move(o));
  }
  // `first` and `model` are references into `head`, which therefore has to live to the end of the
  // function.
  const Opened& first = head.value();
  const auto& model = first.index->ivf_model();
  // Checked ahead of the comparison, where two missing centroid arrays would pass as equal; the
  // partition count and the dimension are read from this array as well.
  if (!model.centroids) co_return pv::Err(Error::index("the IVF model of the index holds no centroids"));
  // Rows coded under other centroids or another codebook would be measured
  // with the wrong tables under the first index's (wrong distances without
  // an error): such deltas are refused before anything is written.
  for (size_t i = 0; i < indexes.size(); ++i) {
    const auto& o = indexes[i];
    // The sub-vector count is compared besides the codebook because it sets how many codes a row
    // has, and the metric because the new file records a single one for all rows.
    if (!same_values(o.index->ivf_model().centroids, model.centroids) ||
        !same_values(o.pq->quantizer().codebook, first.pq->quantizer().codebook) ||
        o.pq->quantizer().num_sub_vectors != first.pq->quantizer().num_sub_vectors ||
        o.index->distance_type() != first.index->distance_type()) {
      co_return pv::Err(
          Error::index(fmt::format("index {} was trained apart from index {}: its rows cannot be merged into one index",
                                   merged[i], model_uuid)));
    }
  }
  const std::string new_uuid = pv::uuid_v4();
  auto dir = index_dir_for_uuid(ds, new_uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  // One copy serves the writer's code width, the encoding of new rows and the metadata, so that
  // new and carried codes are read with the same codebook.
  const auto quantizer = first.pq->quantizer();
  const auto metric = first.index->distance_type();
  // One partition per centroid: 256 centroids give ids 0 to 255.
  const uint32_t partitions = uint32_t(model.centroids->len());

  auto writer =
      IvfPqFileWriter::create(*ds.object_store(), dir.value().child(kIndexFileName), size_t(quantizer.num_sub_vectors));
  if (!writer) co_return pv::Err(std::move(writer).error());
  std::vector<pv::query::SendableRecordBatchStream> streams;
  // Without unindexed fragments nothing is scanned, `streams` stays empty and the file is made of
  // carried rows alone.
  if (!unindexed.empty()) {
    auto transformer = std::make_shared<const vv::ivf::IvfTransformer>(vv::ivf::new_pq_ivf_transformer(
        model.centroids, metric, column, quantizer, vv::ivf::PartitionRange{0, partitions}, true));
    auto shuffled = co_await shuffle_fragments(ds, column, unindexed, std::move(transformer), partitions);
    if (!shuffled) co_return pv::Err(std::move(shuffled).error());
    streams = std::move(shuffled).value();
  }
  // Passed by address below, so it has to outlive the awaited write; it does, as a local of this
  // coroutine.
  MergedPartitions carried(indexes);
  auto written = co_await io::write_ivf_pq_partitions(*writer.value(), partitions, size_t(quantizer.num_sub_vectors),
                                                      quantizer.num_bits,
                                                      std::move(streams), &carried);
  if (!written) co_return pv::Err(std::move(written).error());
  IvfPqMetadata metadata;
  // Column "vec" gives "_vec_idx".
  metadata.name = fmt::format("_{}_idx", column);
  metadata.column = column;
  metadata.dimension = uint32_t(model.centroids->value_length());
  metadata.dataset_version = ds.version();
  metadata.metric_type = metric;
  // Only the centroids are taken from the head's model: its offsets and lengths locate partitions
  // in the old file.
  metadata.ivf.centroids = model.centroids;
  metadata.pq = quantizer;
  auto done = co_await writer.value()->finish(std::move(metadata));
  if (!done) co_return pv::Err(std::move(done).error());
  co_return new_uuid;
}

// The head alone decides the path. The uuid is passed on rather than the opened index, so the PQ
// path opens it again and checks the merged entries itself.
Task<Result<std::string>> optimize_first_generation_index(vexil::dataset::Dataset ds, std::string column,
                                                          std::string model_uuid, std::vector<std::string> merged,
                                                          std::vector<vexil_table::format::Fragment> unindexed) {
  auto head = co_await vexil::index::vector::open_vector_index(ds, column, model_uuid);
  if (!head) co_return pv::Err(std::move(head).error());
  auto first = as_ivf_v1(head.value());
  if (!first) co_return pv::Err(Error::index("optimizing vector index: it is not a IVF index"));
  // Of the graph kinds only the one over scalar-quantized storage is
  // optimized on this layout.
  if (first->index_type() == vexil_index::scalar::IndexType::IvfHnswSq) {
    co_return co_await optimize_ivf_hnsw_index(std::move(ds), std::move(column), std::move(model_uuid),
                                               std::move(merged), std::move(unindexed));
  }
  if (!std::dynamic_pointer_cast<const pq::PQIndex>(first->sub_index()))
    co_return pv::Err(Error::index("optimizing vector index: the sub index isn't PQ or HNSW"));
  co_return co_await optimize_ivf_pq_index(std::move(ds), std::move(column), std::move(model_uuid), std::move(merged),
                                           std::move(unindexed));
}

}  // namespace vexil::index::vector::ivf::v1
