/*
 * Builds a single-file IVF-PQ index over one vector column. build_ivf_pq checks the parameters and
 * the column, obtains the IVF centroids and then the product quantizer, scans the column with row
 * ids, and has build_partitions shuffle the rows and write them partition by partition. The order
 * matters: the quantizer may depend on the centroids, the shuffle needs both models, and the
 * metadata goes in last. The first failing step ends the build with its error.
 */
#include "vexil/index/vector/ivf/v1/build.h"

#include <fmt/format.h>

#include <chrono>

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/io/pq_partitions.h"
#include "vexil/index/vector/ivf/ivf.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil/index/vector/pq/train.h"
#include "vexil/index/vector/utils.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/ivf/shuffler.h"
#include "vexil_index/vector/ivf/transform.h"

namespace vexil::index::vector::ivf {

namespace col = pv::columnar;
namespace vv = ::vexil_index::vector;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;

// Precomputed partition numbers mean something only against the centroids they were assigned with,
// so newly trained ones will not do. Shuffle buffers need the codebook too, since codes can be
// read only with the codebook that made them. Both inputs together, with centroids set, pass the
// first two tests and fail the third.
vexil_core::Status check_ivf_pq_params(const IvfBuildParams& ivf, const PQBuildParams& pq) {
  if (ivf.precomputed_partitions_file && !ivf.centroids)
    return pv::Err(Error::index("precomputed_partitions_file requires centroids to be set"));
  if (ivf.precomputed_shuffle_buffers && !ivf.centroids)
    return pv::Err(Error::index("precomputed_shuffle_buffers requires centroids to be set"));
  if (ivf.precomputed_shuffle_buffers && ivf.precomputed_partitions_file)
    return pv::Err(Error::index("precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"));
  if (ivf.precomputed_shuffle_buffers && !pq.codebook)
    return pv::Err(Error::index("precomputed_shuffle_buffers requires codebooks to be set"));
  return Status{};
}

// Resolves the column by path and returns a copy of its field. A missing column is an IO error, a
// wrong type an index error. The two type messages differ in what they name: a fixed size list of
// int8 reports the item type, a plain float32 column reports the column's own type.
Result<vexil_core::datatypes::Field> check_vector_column(const vexil::dataset::Dataset& ds, const std::string& column) {
  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), column);
  if (!field) {
    std::string shown;
    pv::DebugWriter w(shown);
    ds.debug_fmt(w);
    return pv::Err(Error::io(vexil_core::error::box_text(
        fmt::format("Building index: column {} does not exist in dataset: {}", column, shown))));
  }
  const auto type = vexil_core::datatypes::field::field_to_arrow_field(*field).type();
  if (type.id() == col::TypeId::FixedSizeList) {
    const auto item = type.item_type();
    if (item.id() == col::TypeId::Float16 || item.id() == col::TypeId::Float32 || item.id() == col::TypeId::Float64)
      return *field;
    return pv::Err(Error::index("VectorIndex requires the column data type to be fixed size list of f16/f32/f64, got " +
                                vv::type_name(item)));
  }
  return pv::Err(Error::index("VectorIndex requires the column data type to be fixed size list of float32s, got " +
                              vv::type_name(type)));
}

namespace {

// Row id -> partition from the "row_id" and "partition" columns of the
// dataset at `uri`, the map sized to its row count up front.
Task<Result<vv::ivf::shuffler::PartitionLookup>> load_partition_assignments(
    std::string uri, std::optional<std::map<std::string, std::string>> storage_options) {
  PV_INFO(kIvfTarget, "Loading precomputed partitions from file: {}", uri);
  auto builder = vexil::dataset::DatasetBuilder::from_uri(uri);
  // Without storage options the builder keeps its defaults; the ordered map is copied into the
  // unordered one that it takes.
  if (storage_options) {
    builder = std::move(builder).with_storage_options(
        std::unordered_map<std::string, std::string>(storage_options->begin(), storage_options->end()));
  }
  auto opened = co_await std::move(builder).load();
  if (!opened) co_return pv::Err(std::move(opened).error());
  // Held in this coroutine's frame until the read below has finished, so the dataset outlives the
  // stream scanned from it.
  auto assignments = std::make_shared<const vexil::dataset::Dataset>(std::move(opened).value());
  auto scanner = dataset::scanner::scan(*assignments);
  auto stream = co_await scanner.try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto rows = co_await vexil::dataset::count_rows(assignments, std::nullopt);
  if (!rows) co_return pv::Err(std::move(rows).error());
  co_return co_await vv::ivf::shuffler::read_partition_assignments(std::move(stream).value(), rows.value(),
                                                                   std::nullopt);
}

// The rows shuffled by partition (coded on the way) and written partition
// after partition into the index file.
Task<Status> build_partitions(v1::IvfPqFileWriter& writer, pv::query::SendableRecordBatchStream stream,
                              const std::string& column, const vv::ivf::IvfModel& ivf, DistanceType distance,
                              const vv::pq::ProductQuantizer& quantizer,
                              std::optional<vv::ivf::shuffler::PartitionLookup> assignments,
                              const IvfBuildParams& ivf_params,
                              std::optional<vv::ivf::shuffler::PrecomputedSpill> spill) {
  // The reference parameters are not copied into the coroutine, so the caller must keep them alive
  // until it completes; build_ivf_pq does so by awaiting it. Both columns are checked before any
  // shuffling: the vectors are needed for coding, the row ids to tell which row a code belongs to.
  auto schema = stream->schema();
  if (!schema->field_with_name(column))
    co_return pv::Err(Error::schema(fmt::format("column {} does not exist in data stream", column)));
  if (!schema->field_with_name(std::string(vv::kRowIdColumn)))
    co_return pv::Err(Error::schema("ROW ID is not set when building index partitions"));
  // The count comes from the centroids themselves, not from num_partitions in the parameters. With
  // 100 centroids supplied and num_partitions at 256, the range is {0, 100} and 100 partitions are
  // written. The caller has already made sure that centroids are present.
  const uint32_t partitions = uint32_t(ivf.centroids->len());
  auto transformer = std::make_shared<const vv::ivf::IvfTransformer>(vv::ivf::new_pq_ivf_transformer(
      ivf.centroids, to_linalg_distance(distance), column, quantizer, vv::ivf::PartitionRange{0, partitions}, true));
  vv::ivf::shuffler::ShuffleSettings settings;
  settings.num_partitions = partitions;
  // Zero is raised to 1 in both settings, so a chunk holds at least one batch and at least one job
  // runs; a value such as 8 stays as it is.
  settings.batches_per_chunk = std::max<uint64_t>(ivf_params.shuffle_partition_batches, 1);
  settings.concurrent_jobs = std::max<uint64_t>(ivf_params.shuffle_partition_concurrency, 1);
  // At most one of assignments and spill is set, because check_ivf_pq_params refuses the two
  // inputs together.
  auto streams = co_await vv::ivf::shuffler::shuffle_by_partition(std::move(stream), column, transformer,
                                                                  std::move(assignments), settings, std::move(spill));
  if (!streams) co_return pv::Err(std::move(streams).error());
  // Sub-vector count and bit width are taken from the quantizer that coded the rows, the same one
  // that later goes into the metadata.
  co_return co_await io::write_ivf_pq_partitions(writer, partitions, size_t(quantizer.num_sub_vectors),
                                                 quantizer.num_bits, std::move(streams).value(), nullptr);
}

}  // namespace

// Parameters are taken by value, so they stay valid in the coroutine's frame across its
// suspensions.
Task<Status> build_ivf_pq(vexil::dataset::Dataset ds, std::string column, std::string name, std::string uuid,
                          DistanceType distance, IvfBuildParams ivf_params, PQBuildParams pq_params,
                          IvfPqBuildOptions options) {
  auto checked = check_ivf_pq_params(ivf_params, pq_params);
  if (!checked) co_return checked;
  PV_INFO(kIvfTarget, "Building vector index: IVF{},PQ{}, metric={}", ivf_params.num_partitions,
          pq_params.num_sub_vectors, vexil_linalg::distance::display_name(to_linalg_distance(distance)));
  // Done before training, so an unusable column costs no training work. It also makes fixed_size()
  // below meaningful, as only fixed size lists get through: a list of 128 floats gives dim = 128.
  auto field = check_vector_column(ds, column);
  if (!field) co_return pv::Err(std::move(field).error());
  const uint64_t dim = uint64_t(vexil_core::datatypes::field::field_to_arrow_field(field.value()).type().fixed_size());
  // The uuid becomes a path segment: only the uuid form is taken.
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  std::optional<vv::ivf::shuffler::PrecomputedSpill> spill;
  if (const auto& given = ivf_params.precomputed_shuffle_buffers)
    spill = vv::ivf::shuffler::PrecomputedSpill{given->first, given->second};

  // The same seed goes to both the centroid and the quantizer training.
  TrainingOptions training;
  training.seed = options.seed;
  auto model = co_await build_ivf_model(ds, column, dim, distance, ivf_params, training);
  if (!model) co_return pv::Err(std::move(model).error());
  vv::ivf::IvfModel ivf = std::move(model).value();
  // build_partitions reads the centroids through this pointer without testing it again.
  if (!ivf.centroids) co_return pv::Err(Error::index("the IVF model has no centroids"));
  // For L2 and cosine the quantizer is trained with the IVF model at hand, to code a vector's
  // difference from its centroid; for other metrics it gets no model. This is a copy, as ivf
  // itself is still needed for the shuffle and the metadata.
  std::optional<vv::ivf::IvfModel> residual;
  if (distance == DistanceType::L2 || distance == DistanceType::Cosine) residual = ivf;
  auto trained = co_await pq::build_pq_model(ds, column, dim, distance, pq_params, residual, options.seed);
  if (!trained) co_return pv::Err(std::move(trained).error());
  vv::pq::ProductQuantizer quantizer = std::move(trained).value();

  // The scan reads just the vector column. Row ids must be asked for before the stream is made, or
  // build_partitions refuses the stream.
  auto scanner = dataset::scanner::scan(ds);
  std::vector<std::string> columns{column};
  auto projected = scanner.project_owned_columns(columns);
  if (!projected) co_return pv::Err(std::move(projected).error());
  scanner.set_with_row_id();
  auto stream = co_await scanner.try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());
  std::optional<vv::ivf::shuffler::PartitionLookup> assignments;
  if (ivf_params.precomputed_partitions_file) {
    auto loaded =
        co_await load_partition_assignments(*ivf_params.precomputed_partitions_file, ivf_params.storage_options);
    if (!loaded) co_return pv::Err(std::move(loaded).error());
    assignments = std::move(loaded).value();
  }

  // Created only once the models, the stream and any assignments are at hand, so a failure in
  // those steps leaves no index file begun.
  auto writer = v1::IvfPqFileWriter::create(*ds.object_store(), dir.value().child(v1::kIndexFileName),
                                            size_t(quantizer.num_sub_vectors));
  if (!writer) co_return pv::Err(std::move(writer).error());
  // The logged time covers shuffling and writing, not training or loading the assignments.
  const auto start = std::chrono::steady_clock::now();
  {
    auto span =
        pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::vector::ivf::builder", "build_partitions");
    // The stream, assignments and spill are handed over, while the writer, ivf and quantizer go by
    // reference because the metadata step still uses them.
    auto built = co_await pv::tracing::in_span(
        std::move(span), build_partitions(*writer.value(), std::move(stream).value(), column, ivf, distance, quantizer,
                                          std::move(assignments), ivf_params, std::move(spill)));
    if (!built) co_return built;
  }
  PV_INFO(kIvfTarget, "Built IVF partitions: {}s", utils::plain_seconds_since(start));
  v1::IvfPqMetadata metadata;
  metadata.name = name;
  metadata.column = column;
  // Read from the quantizer before it is moved into the metadata below.
  metadata.dimension = uint32_t(quantizer.dimension);
  metadata.dataset_version = ds.version();
  metadata.metric_type = to_linalg_distance(distance);
  metadata.ivf = std::move(ivf);
  metadata.pq = std::move(quantizer);
  // Reached only after the partitions were written without error, so a partly written index does
  // not get its metadata.
  co_return co_await writer.value()->finish(std::move(metadata));
}

}  // namespace vexil::index::vector::ivf
