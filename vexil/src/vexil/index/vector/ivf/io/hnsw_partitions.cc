/*
 * Builds the partitions of an IVF_HNSW index in concurrent tasks and merges the results in
 * partition order. A PartitionSource hands write_partitions the row ids of partition p, plus ready
 * codes for shuffled product-coded rows. A task then takes the vectors from the dataset, codes the
 * rows that lack codes, and writes a graph part file and a storage part file side by side. The
 * driver joins the tasks by index, appends their batches to the final writers and records the row
 * counts. Row ids, vectors and codes must keep one common row order all the way through.
 */
#include "vexil/index/vector/ivf/io/hnsw_partitions.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstring>
#include <stdexcept>

#include <filesystem>
#include <map>

#include "pv/runtime/sync.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/take/take.h"
#include "vexil/index/vector/hnsw/sub_index.h"
#include "vexil/index/vector/ivf/io/pq_partitions.h"
#include "vexil/index/vector/pq/index.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/unsupported.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/graph/graph.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/sq/sq.h"
#include "vexil_io/object_store.h"
#include "vexil_linalg/arrow/batch.h"
#include "vexil_linalg/kernels/normalize.h"
#include "vexil_table/format/self_described.h"

namespace vexil::index::vector::ivf::io {

using pv::runtime::Task;
using vexil_core::Error;
namespace fs = std::filesystem;

inline constexpr std::string_view kIoTarget = "vexil::index::vector::ivf::io";

// Graph construction is CPU work, so it runs through spawn_cpu while this coroutine waits, and
// only the file writes happen here. An error from any step is returned before the file is
// finished.
Task<Result<uint64_t>> write_partition_graph_file(std::shared_ptr<const col::FixedSizeListArray> vectors,
                                                  vv::HnswBuildParams params, DistanceType distance_type,
                                                  std::unique_ptr<FileWriter> writer) {
  auto build = [vectors, params, distance_type]() -> Result<col::RecordBatch> {
    auto graph = params.build_graph_from_vectors(vectors, distance_type);
    if (!graph) return pv::Err(std::move(graph).error());
    return vv::hnsw::builder::hnsw_graph_to_batch(graph.value());
  };
  auto batch = co_await vexil_core::utils::runtime::spawn_cpu(std::move(build));
  if (!batch) co_return pv::Err(std::move(batch).error());
  // Copied before the schema is swapped: the batch is written under the plain graph schema, so its
  // own metadata, the graph record among it, reaches the file only through finish_with_metadata
  // below.
  std::map<std::string, std::string> metadata(batch.value().schema()->metadata().begin(),
                                              batch.value().schema()->metadata().end());
  auto plain = batch.value().with_schema(vv::hnsw::build_graph_schema());
  if (!plain) co_return pv::Err(Error::arrow(plain.error().display()));
  auto written = co_await writer->write_batch(std::move(plain).value());
  if (!written) co_return pv::Err(std::move(written).error());
  co_return co_await writer->finish_with_metadata(std::move(metadata));
}

// A product quantizer goes through the PQ storage, which rearranges the codes; any other kind has
// its code arrays concatenated and paired with the row ids as they are. In both cases the code
// arrays, read one after another, must follow the order of `row_ids`, since nothing else ties a
// code to its row.
Task<Status> write_partition_storage_file(std::shared_ptr<const col::UInt64Array> row_ids,
                                          std::vector<col::ArrayRef> code_arrays, vv::Quantizer quantizer,
                                          DistanceType distance_type, std::unique_ptr<FileWriter> writer) {
  // The writer is borrowed only to read its schema. It stays in this coroutine's frame, which
  // waits for the job, and is used again for the write afterwards.
  auto assemble = [row_ids, code_arrays = std::move(code_arrays), quantizer = std::move(quantizer), distance_type,
                   &writer]() mutable -> Result<col::RecordBatch> {
    const auto* pq = std::get_if<vv::pq::ProductQuantizer>(&quantizer.value());
    if (!pq) {
      auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(writer->schema());
      // Arrays arrive as one block of codes computed here plus one per shuffled batch. Joined they
      // must have as many rows as `row_ids`, or the batch cannot be formed: blocks of 2, 3 and 1
      // rows go with 6 ids.
      auto codes = col::concat(code_arrays);
      if (!codes) return pv::Err(Error::arrow(codes.error().display()));
      auto batch = col::RecordBatch::try_new(schema, {col::ArrayRef(row_ids), std::move(codes).value()});
      if (!batch) return pv::Err(Error::arrow(batch.error().display()));
      return std::move(batch).value();
    }
    // Product codes are stored as the storage keeps them: rearranged into
    // its transposed layout.
    auto storage = vexil::index::vector::pq::build_pq_storage(distance_type, row_ids, std::move(code_arrays), *pq);
    if (!storage) return pv::Err(std::move(storage).error());
    // The storage's own batch, as it holds it: a file of another schema
    // refuses it.
    auto stored = storage.value()->to_batches();
    if (!stored) return pv::Err(std::move(stored).error());
    // Only the first batch is written, so this relies on the storage keeping all its rows in one
    // batch.
    return std::move(stored.value().front());
  };
  auto batch = co_await vexil_core::utils::runtime::spawn_cpu(std::move(assemble));
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto written = co_await writer->write_batch(std::move(batch).value());
  if (!written) co_return pv::Err(std::move(written).error());
  auto finished = co_await writer->finish();
  if (!finished) co_return pv::Err(std::move(finished).error());
  co_return Status{};
}

Task<Result<uint64_t>> write_partition_files(std::shared_ptr<const col::FixedSizeListArray> vectors,
                                             vv::HnswBuildParams params, DistanceType distance_type,
                                             std::unique_ptr<FileWriter> graph_writer,
                                             pv::runtime::JoinHandle<Status> storage) {
  // The graph result is kept, not checked, until the storage task has been joined. Returning early
  // on a graph error would leave that task running and writing into the temporary directory.
  auto graph = co_await write_partition_graph_file(std::move(vectors), std::move(params), distance_type,
                                                   std::move(graph_writer));
  auto stored = co_await storage.join();
  if (!graph) co_return pv::Err(std::move(graph).error());
  // Two different failures: an error of the join means the task itself broke off, for instance by
  // an exception, while the Status inside it is the error that the storage job returned.
  if (!stored) co_return pv::Err(vexil_core::error_from_join_error(stored.error()));
  if (!stored.value()) co_return pv::Err(std::move(stored.value()).error());
  co_return graph.value();
}

namespace {

// A fresh local directory, removed with everything in it when dropped.
struct TempDir {
  fs::path path;
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor; the
    // failure is dropped. An empty path means no directory was ever assigned.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<std::shared_ptr<TempDir>> make_temp_dir() {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // and afterwards it holds the real directory name.
  std::string tmpl = (fs::temp_directory_path() / "vexil_hnsw_XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return pv::Err(Error::io(vexil_core::error::box_text(
        fmt::format("cannot create a temporary directory {}: {}", tmpl, std::strerror(errno)))));
  auto dir = std::make_shared<TempDir>();
  // Symbolic links are resolved here, so the store path made from this directory later is absolute
  // and direct.
  dir->path = fs::canonical(fs::path(tmpl));
  return dir;
}

// What one partition's build needs; owned by its task.
struct PartitionJob {
  uint64_t partition = 0;
  std::shared_ptr<const vexil::dataset::Dataset> dataset;
  std::string column;
  DistanceType distance_type = DistanceType::L2;
  vv::HnswBuildParams params;
  vv::Quantizer quantizer{vv::pq::ProductQuantizer{}};
  std::shared_ptr<const col::FixedSizeListArray> centroids;
  // Rows whose codes are computed here (rows carried over from an earlier
  // index, or every row of a new index), then the shuffled rows, which
  // bring their codes.
  std::vector<uint64_t> coded_ids;
  std::vector<uint64_t> stream_ids;
  // One array per gathered batch, together giving one code per entry of `stream_ids` in the same
  // order. Left empty when the quantizer is not a product quantizer.
  std::vector<col::ArrayRef> stream_codes;
  // A new index codes its rows with a scalar quantizer too.
  bool code_any_kind = false;
  std::unique_ptr<FileWriter> graph_writer;
  std::unique_ptr<FileWriter> storage_writer;
  std::shared_ptr<pv::runtime::Semaphore> permits;
};

// The vectors of the rows, in the order of `row_ids`: the live rows among
// the ids to code first, then the shuffled ones.
struct TakenRows {
  std::shared_ptr<const col::FixedSizeListArray> vectors;
  std::shared_ptr<const col::UInt64Array> row_ids;
  size_t coded = 0;
};

// Turns two id lists into one ordered set of rows. With coded ids 7, 8, 9, of which 8 was deleted,
// and stream ids 20, 21, the rows become 7, 9, 20, 21 and `coded` is 2.
Task<Result<TakenRows>> take_partition_rows(std::shared_ptr<const vexil::dataset::Dataset> ds, std::string column,
                                            std::vector<uint64_t> coded_ids, std::vector<uint64_t> stream_ids) {
  // A column the dataset lacks is refused as any projection refuses it.
  auto named = vexil_core::datatypes::schema::schema_project_strs(ds->schema(), {column}, true);
  if (!named) co_return pv::Err(std::move(named).error());
  auto* field = vexil_core::datatypes::schema::schema_field_by_path(ds->schema(), column);
  if (!field) co_return pv::Err(Error::index(fmt::format("Column {} does not exist in the schema", column)));
  vexil_core::datatypes::Schema projection;
  // The projection holds this single field, which is why the vectors are read from column 0 of the
  // taken batch.
  projection.fields.push_back(*field);
  auto spec = vexil::dataset::take::ProjectionSpec::schema(projection);
  std::vector<uint64_t> kept;
  if (!coded_ids.empty()) {
    // A row deleted since its index was built names no row any more: taking
    // it would fail the build (or give the graph a node for a deleted row),
    // so it is left out of the new index.
    auto request = vexil::dataset::take::TakeRequest::from_row_ids(ds, coded_ids, spec);
    if (!request) co_return pv::Err(std::move(request).error());
    auto live = co_await vexil::dataset::take::live_row_ids(std::move(request).value());
    if (!live) co_return pv::Err(std::move(live).error());
    kept = std::move(live).value();
  }
  // Taken before the shuffled ids are appended, while the list still holds just the live rows to
  // code. Shuffled ids are not filtered: their codes are already gathered, and dropping an id
  // alone would shift every later code onto the wrong row.
  const size_t coded = kept.size();
  kept.insert(kept.end(), stream_ids.begin(), stream_ids.end());
  auto batch = co_await ds->take_by_row_ids(kept, spec);
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto vectors = std::dynamic_pointer_cast<const col::FixedSizeListArray>(batch.value().column(0));
  // A row count other than the one asked for is refused here, because ids and vectors are paired
  // by position from now on.
  if (!vectors || size_t(vectors->len()) != kept.size())
    co_return pv::Err(Error::index(fmt::format("Column {} is not a vector column", column)));
  TakenRows out;
  out.vectors = std::move(vectors);
  out.row_ids = col::UInt64Array::from_values(std::move(kept));
  out.coded = coded;
  co_return out;
}

// The vectors the graph is built over (unit length for Cosine) and the
// codes of the first `rows.coded` rows: product codes of the residuals to
// the partition's centroid, scalar codes of the vectors.
struct Encoded {
  std::shared_ptr<const col::FixedSizeListArray> graph_vectors;
  col::ArrayRef codes;
};

// Works on flat row-major floats. All rows go into the graph vectors, but only the leading
// `rows.coded` rows are coded; with 5 rows of 4 values and 2 to code, 20 floats feed the graph and
// 8 the quantizer.
Result<Encoded> encode_partition(const TakenRows& rows, const vv::Quantizer& quantizer,
                                 const col::FixedSizeListArray& centroids, uint64_t partition, bool cosine) {
  const size_t dim = size_t(rows.vectors->value_length());
  auto values = vv::typed_values<col::Float32Type>(*vv::list_values(*rows.vectors));
  // Values that cannot be read as Float32, or lists of an unexpected total length, are caught by
  // this count before any index arithmetic relies on it.
  if (values.size() != size_t(rows.vectors->len()) * dim)
    return pv::Err(Error::index("the vectors of an IVF_HNSW_PQ index must be Float32 values"));
  auto centroid_values = vv::typed_values<col::Float32Type>(*vv::list_values(centroids));
  // Partition p reads the values from p * dim up to (p + 1) * dim, so partition 2 with 4
  // dimensions needs at least 12 centroid values.
  if (size_t(centroids.value_length()) != dim || centroid_values.size() < (partition + 1) * dim)
    return pv::Err(Error::index(fmt::format("centroid {} does not match vectors of {} values", partition, dim)));
  std::vector<float> graph(values.begin(), values.end());
  if (cosine) {
    for (size_t r = 0; r * dim < graph.size(); ++r) {
      auto unit = vexil_linalg::kernels::normalize_vector(std::span<const float>(graph.data() + r * dim, dim));
      std::copy(unit.begin(), unit.end(), graph.begin() + std::ptrdiff_t(r * dim));
    }
  }
  const auto* pq = std::get_if<vv::pq::ProductQuantizer>(&quantizer.value());
  // A separate copy, made after normalising: for Cosine the residuals are taken from unit vectors,
  // and subtracting the centroid must not touch the vectors the graph is built over.
  std::vector<float> coded(graph.begin(), graph.begin() + std::ptrdiff_t(rows.coded * dim));
  if (pq) {
    // i % dim is the position within the vector. For partition 2 and 4 dimensions, value 6 is
    // position 2 of the second row and has centroid value 2 * 4 + 2 = 10 subtracted.
    for (size_t i = 0; i < coded.size(); ++i) coded[i] -= centroid_values[partition * dim + i % dim];
  }
  auto graph_vectors =
      col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(graph)), int32_t(dim));
  if (!graph_vectors) return pv::Err(Error::arrow(graph_vectors.error().display()));
  Encoded out;
  out.graph_vectors = std::move(graph_vectors).value();
  // With only shuffled rows there is nothing to code, so `codes` stays null and the caller leaves
  // it out of the code arrays.
  if (rows.coded == 0) return out;
  auto to_code = col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(coded)), int32_t(dim));
  if (!to_code) return pv::Err(Error::arrow(to_code.error().display()));
  // Starts as the error and is replaced only when a product or scalar quantizer is found, so any
  // other kind falls through to the refusal.
  Result<col::ArrayRef> codes = pv::Err(Error::index("Flat quantizer is not supported for IVF_HNSW"));
  if (pq) {
    codes = vv::pq::quantize_vectors(*pq, *to_code.value());
  } else if (const auto* sq = std::get_if<vv::sq::ScalarQuantizer>(&quantizer.value())) {
    codes = vv::sq::sq_quantize_vectors(*sq, *to_code.value());
  }
  if (!codes) return pv::Err(std::move(codes).error());
  out.codes = std::move(codes).value();
  return out;
}

// Order matters here: rows are taken first, then the quantizer is checked, then the row count. A
// refused quantizer therefore fails even for a partition whose rows were all deleted. Returns the
// number of rows stored, not the number of graph rows.
Task<Result<uint64_t>> build_hnsw_partition(PartitionJob job) {
  auto rows =
      co_await take_partition_rows(job.dataset, job.column, std::move(job.coded_ids), std::move(job.stream_ids));
  if (!rows) co_return pv::Err(std::move(rows).error());
  const uint64_t num_rows = uint64_t(rows.value().row_ids->len());
  const bool cosine = job.distance_type == DistanceType::Cosine;
  // Applies to optimizing an existing index, where `code_any_kind` is false and only product codes
  // are accepted.
  const bool refused = !job.code_any_kind && job.quantizer.type() != vv::QuantizationType::Product;
  // A cosine partition's vectors are normalised before its storage is
  // chosen or its vectors coded: vectors that cannot be normalised fail
  // there first. Float32 vectors are normalised with the coding below.
  if (cosine && (refused || rows.value().vectors->values()->type().id() != col::TypeId::Float32)) {
    // Only the outcome matters: the normalised array is dropped, and the check exists so that its
    // error is reported ahead of the quantizer's or the coding's.
    auto unit = vexil_core::from_arrow(vexil_linalg::kernels::normalize_fsl(*rows.value().vectors));
    if (!unit) co_return pv::Err(std::move(unit).error());
  }
  if (refused) {
    // The storage of an optimized partition is built for product codes only.
    if (job.quantizer.type() == vv::QuantizationType::Flat)
      co_return pv::Err(Error::index("Flat quantizer is not supported for IVF_HNSW"));
    // An exception, unlike the returned error above, ends the task, and the merge receives it as a
    // failed join.
    if (job.quantizer.type() != vv::QuantizationType::Product)
      throw std::logic_error("IVF_HNSW_SQ has been moved to v2 index builder");
  }
  // Gathered arrays without rows: nothing to build, and the merge writes a
  // partition of no rows as empty without looking for its part files.
  if (num_rows == 0) co_return uint64_t(0);
  // Captures by reference are enough because `rows` and `job` live in this coroutine's frame,
  // which waits for the result.
  auto encode = [&rows, &job, cosine]() {
    return encode_partition(rows.value(), job.quantizer, *job.centroids, job.partition, cosine);
  };
  auto encoded = co_await vexil_core::utils::runtime::spawn_cpu(std::move(encode));
  if (!encoded) co_return pv::Err(std::move(encoded).error());
  // Broken invariants abort the partition's task: the merge meets them as
  // the task's failed join.
  if (!job.storage_writer) throw std::logic_error("an IVF_HNSW partition needs its storage file");
  std::vector<col::ArrayRef> code_arrays;
  // Codes computed here go first and the shuffled ones after them, the same order in which
  // take_partition_rows laid out the row ids. Swapping the two would attach codes to the wrong
  // rows without any error.
  if (encoded.value().codes) code_arrays.push_back(encoded.value().codes);
  for (auto& codes : job.stream_codes) code_arrays.push_back(std::move(codes));
  auto storage_task = write_partition_storage_file(rows.value().row_ids, std::move(code_arrays), job.quantizer,
                                                   job.distance_type, std::move(job.storage_writer));
  // Spawned rather than awaited, so the storage file is written while the graph is built below.
  // write_partition_files takes over the handle and joins it.
  auto storage = pv::runtime::spawn_joinable(pv::runtime::io_executor(), std::move(storage_task));
  // The vectors have unit length for Cosine, and there the squared L2 distance is 2 - 2cos, which
  // ranks neighbours the same way: cosine 0.9 gives 0.2 and cosine 0.5 gives 1. The storage still
  // receives the original distance type.
  const DistanceType build_distance = cosine ? DistanceType::L2 : job.distance_type;
  auto index_rows = co_await write_partition_files(encoded.value().graph_vectors, job.params, build_distance,
                                                   std::move(job.graph_writer), std::move(storage));
  if (!index_rows) co_return pv::Err(std::move(index_rows).error());
  // Only a lower bound is checked, as the graph file may hold more rows than there are vectors:
  // 120 graph rows for 100 vectors pass, 99 do not.
  if (index_rows.value() < num_rows) {
    throw std::logic_error(
        fmt::format("index rows {} must be greater than or equal to num rows {}", index_rows.value(), num_rows));
  }
  co_return num_rows;
}

// The permit is taken inside the task, so the driver can spawn without waiting while the number of
// partitions being built stays limited. Waiting jobs hold ids and codes but no vectors, which are
// taken only after this point.
Task<Result<uint64_t>> hnsw_partition_task(PartitionJob job) {
  auto permit = co_await job.permits->acquire();
  if (!permit) throw std::logic_error("semaphore error");
  // Saved for the second log line, since the job is moved into the build.
  const uint64_t p = job.partition;
  PV_DEBUG(kIoTarget, "Building HNSW partition {}", p);
  auto built = co_await build_hnsw_partition(std::move(job));
  PV_DEBUG(kIoTarget, "Finished building HNSW partition {}", p);
  co_return built;
}

// Stands in for a build so that an empty partition still fills its slot and tasks[p] remains
// partition p.
Task<Result<uint64_t>> empty_partition_task() { co_return uint64_t(0); }

// Every batch of a part file, in batch order.
Task<Result<std::pair<std::vector<col::RecordBatch>, col::Metadata>>> read_part_file(const vexil_io::ObjectStore& store,
                                                                                     pv::objectstore::Path path) {
  auto reader = co_await vexil_table::format::open_self_described_file(store, path, nullptr);
  if (!reader) co_return pv::Err(std::move(reader).error());
  std::vector<col::RecordBatch> batches;
  const auto& r = reader.value();
  for (size_t b = 0; b < r.num_batches(); ++b) {
    auto batch = co_await r.read_batch(int32_t(b), uint64_t(0), r.num_rows_in_batch(int32_t(b)), r.schema());
    if (!batch) co_return pv::Err(std::move(batch).error());
    batches.push_back(std::move(batch).value());
  }
  col::Metadata metadata = r.schema().metadata;
  co_return std::make_pair(std::move(batches), std::move(metadata));
}

Task<Result<std::unique_ptr<FileWriter>>> open_part_writer(const vexil_io::ObjectStore& store,
                                                           pv::objectstore::Path path,
                                                           vexil_core::datatypes::Schema schema) {
  vexil_file::writer::FileWriterSettings settings;
  auto writer = co_await FileWriter::try_new(store, path, std::move(schema), std::move(settings),
                                             vexil_table::format::first_format_schema_manifest());
  co_return writer;
}

// The rows of one partition as the driver gathered them.
struct PartitionInput {
  std::vector<uint64_t> coded_ids;
  std::vector<uint64_t> stream_ids;
  std::vector<col::ArrayRef> stream_codes;
  // Row-id arrays gathered: a partition without any is empty.
  size_t arrays = 0;
};

// The driver calls `next` once per partition in ascending order, and awaits each call before the
// next. Both sources rely on this: one gives its lists away, the other reads its streams along.
class PartitionSource {
 public:
  virtual ~PartitionSource() = default;
  virtual Task<Result<PartitionInput>> next(uint64_t p) = 0;
};

// Rows listed by partition, every one coded here.
class ListedRows final : public PartitionSource {
 public:
  explicit ListedRows(std::vector<std::vector<uint64_t>> rows) : rows_(std::move(rows)) {}
  Task<Result<PartitionInput>> next(uint64_t p) override {
    PartitionInput in;
    // Partitions past the end of the list count as empty: 3 lists for a model of 5 leave
    // partitions 3 and 4 without rows. The list is moved out, so a partition's rows can be fetched
    // only once.
    if (p < rows_.size() && !rows_[p].empty()) {
      in.coded_ids = std::move(rows_[p]);
      in.arrays = 1;
    }
    co_return in;
  }

 private:
  std::vector<std::vector<uint64_t>> rows_;
};

// The rows of the existing indexes' partition, then those of the streams.
class MergedRows final : public PartitionSource {
 public:
  MergedRows(std::optional<PartitionStreams> streams, std::vector<v1::IVFIndexRef> existing, bool product)
      : streams_(std::move(streams)), existing_(std::move(existing)), product_(product) {}
  Task<Result<PartitionInput>> next(uint64_t p) override {
    PartitionInput in;
    // Rows of existing indexes bring only their ids. They are coded again from the dataset's
    // vectors, which is also where rows deleted in the meantime drop out.
    for (const auto& index : existing_) {
      auto part = co_await index->load_partition(p, true);
      if (!part) co_return pv::Err(std::move(part).error());
      // Only a graph partition lists its row ids.
      auto graphs = std::dynamic_pointer_cast<const hnsw::HnswSubIndex>(part.value());
      if (!graphs) co_return pv::Err(vv::not_implemented(vexil_core::unsupported::kOnlyForIvfHnsw));
      auto ids = graphs->row_ids();
      if (!ids) co_return pv::Err(std::move(ids).error());
      in.coded_ids.insert(in.coded_ids.end(), ids.value().begin(), ids.value().end());
      ++in.arrays;
    }
    if (!streams_) co_return in;
    const bool product = product_;
    // The callback adds a batch's ids and codes together, keeping the two lists in step; an error
    // in any batch fails the whole partition.
    auto gathered = co_await streams_->gather(p, [&in, product](const col::RecordBatch& b) -> Status {
      auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name(vv::kRowIdColumn));
      if (!ids) return pv::Err(Error::index(fmt::format("column {} not found", vv::kRowIdColumn)));
      if (product) {
        auto codes = code_column_of(b, vv::kPqCodeColumn);
        if (!codes) return pv::Err(std::move(codes).error());
        in.stream_codes.push_back(std::move(codes).value());
      }
      in.stream_ids.insert(in.stream_ids.end(), ids->values().begin(), ids->values().end());
      ++in.arrays;
      return Status{};
    });
    if (!gathered) co_return pv::Err(std::move(gathered).error());
    co_return in;
  }

 private:
  std::optional<PartitionStreams> streams_;
  std::vector<v1::IVFIndexRef> existing_;
  bool product_ = false;
};

// Runs in two phases. The first gathers each partition's input and spawns its task; the second
// joins the tasks in partition order and appends their part files. Errors of either phase go into
// `failure`, so the function does not return while tasks are running. After an error, `writer` and
// `ivf` may already hold earlier partitions.
Task<Result<HnswPartitionsWritten>> write_partitions(dataset::Dataset ds, std::string column,
                                                     DistanceType distance_type, vv::HnswBuildParams params,
                                                     FileWriter& writer, FileWriter* aux_writer, vv::ivf::IvfModel& ivf,
                                                     vv::Quantizer quantizer, PartitionSource& source,
                                                     bool code_any_kind) {
  HnswPartitionsWritten out;
  const size_t n = ivf.centroids ? size_t(ivf.centroids->len()) : ivf.offsets.size();
  if (!ivf.centroids) co_return pv::Err(Error::index("the IVF model of the index holds no centroids"));
  // Part files live in a directory of their own; every task holds it, so it
  // goes only when the last of them has ended.
  auto tmp = make_temp_dir();
  if (!tmp) co_return pv::Err(std::move(tmp).error());
  auto tmp_root = pv::objectstore::Path::from_absolute_path(tmp.value()->path);
  if (!tmp_root)
    co_return pv::Err(Error::io(vexil_core::error::box_text(
        fmt::format("temporary directory {} is not a store path", tmp.value()->path.string()))));
  const vexil_io::ObjectStore local = vexil_io::object_store::new_local_object_store();
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  // At least one permit is needed, even when the CPU count is unavailable, or no task could ever
  // start.
  auto permits = std::make_shared<pv::runtime::Semaphore>(std::max<uint64_t>(cpus ? cpus.value() : 1, 1));
  auto dataset = std::make_shared<const vexil::dataset::Dataset>(ds);
  std::vector<pv::runtime::JoinHandle<Result<uint64_t>>> tasks;
  std::vector<pv::objectstore::Path> graph_paths, storage_paths;
  std::optional<Error> failure;
  for (size_t p = 0; p < n && !failure; ++p) {
    // Both paths are added before anything can fail or skip, so index p stays valid for each task.
    // After a break the path lists may be one longer than `tasks`, which is why the merge counts
    // by tasks.
    graph_paths.push_back(tmp_root.value().child(fmt::format("{}{}", kGraphPartPrefix, p)));
    storage_paths.push_back(tmp_root.value().child(fmt::format("{}{}", kStoragePartPrefix, p)));
    auto input = co_await source.next(p);
    if (!input) {
      failure = std::move(input).error();
      break;
    }
    if (input.value().arrays == 0) {
      auto task = empty_partition_task();
      tasks.push_back(pv::runtime::spawn_joinable(pv::runtime::io_executor(), std::move(task)));
      continue;
    }
    // The part file copies the final writer's schema, so its batches can be appended there without
    // conversion.
    auto graph_writer = co_await open_part_writer(local, graph_paths.back(),
                                                  vexil_core::datatypes::schema::schema_try_copy(writer.schema()));
    if (!graph_writer) {
      failure = std::move(graph_writer).error();
      break;
    }
    PartitionJob job;
    job.partition = p;
    job.dataset = dataset;
    job.column = column;
    job.distance_type = distance_type;
    job.params = params;
    job.quantizer = quantizer;
    job.centroids = ivf.centroids;
    job.coded_ids = std::move(input.value().coded_ids);
    job.stream_ids = std::move(input.value().stream_ids);
    job.stream_codes = std::move(input.value().stream_codes);
    job.code_any_kind = code_any_kind;
    job.graph_writer = std::move(graph_writer).value();
    if (aux_writer) {
      auto storage_writer = co_await open_part_writer(
          local, storage_paths.back(), vexil_core::datatypes::schema::schema_try_copy(aux_writer->schema()));
      if (!storage_writer) {
        failure = std::move(storage_writer).error();
        break;
      }
      job.storage_writer = std::move(storage_writer).value();
    }
    job.permits = permits;
    auto task = hnsw_partition_task(std::move(job));
    tasks.push_back(pv::runtime::spawn_joinable(pv::runtime::io_executor(), std::move(task)));
  }

  // Merge in partition order. After a failure the remaining tasks are still
  // awaited, so none of them outlives the call or its directory.
  for (size_t p = 0; p < tasks.size(); ++p) {
    auto joined = co_await tasks[p].join();
    // Joining comes before this test on purpose: the remaining tasks are waited for, but their
    // results are ignored and the first error is the one reported.
    if (failure) continue;
    if (!joined) {
      failure = vexil_core::error_from_join_error(joined.error());
      continue;
    }
    if (!joined.value()) {
      failure = std::move(joined.value()).error();
      continue;
    }
    const uint64_t rows = joined.value().value();
    // The defaults keep the metadata and both row count lists aligned with the partition numbers.
    // Part files are not opened here, as an empty partition may never have had any.
    if (rows == 0) {
      ivf.add_partition(0);
      out.aux_ivf.add_partition(0);
      out.hnsw_metadata.push_back(vv::hnsw::hnsw_metadata_default());
      continue;
    }
    auto graph = co_await read_part_file(local, graph_paths[p]);
    if (!graph) {
      failure = std::move(graph).error();
      continue;
    }
    uint64_t graph_rows = 0;
    // Counted from the batches read back, because the task reports stored rows and the graph may
    // have more. With 100 vectors and 120 graph rows, `ivf` records 120 and the auxiliary model
    // 100.
    for (const auto& b : graph.value().first) graph_rows += uint64_t(b.num_rows());
    auto appended = co_await writer.write(std::move(graph.value().first));
    if (!appended) {
      failure = std::move(appended).error();
      continue;
    }
    ivf.add_partition(uint32_t(graph_rows));
    // A graph part file read back without its graph record was changed on
    // disk after its task finished it. The merge runs in the caller's task,
    // so stopping there would bring the caller down over a damaged file:
    // it ends the call with an Internal error instead, and the temporary
    // directory goes with the part files in it.
    auto md = graph.value().second.find(std::string(vv::hnsw::builder::kHnswMetadataKey));
    if (md == graph.value().second.end()) {
      failure = Error::internal(fmt::format("no entry found for key {}", vv::hnsw::builder::kHnswMetadataKey));
      continue;
    }
    auto parsed = vv::parse_record<vv::HnswMetadata>(md->second);
    if (!parsed) {
      failure = std::move(parsed).error();
      continue;
    }
    out.hnsw_metadata.push_back(std::move(parsed).value());
    // Deleted as soon as it is merged, so disk use shrinks during the merge rather than lasting
    // until the directory is removed.
    auto removed = co_await vexil_io::object_store::object_store_delete(local, graph_paths[p]);
    if (!removed) {
      failure = std::move(removed).error();
      continue;
    }
    if (aux_writer) {
      auto stored = co_await read_part_file(local, storage_paths[p]);
      if (!stored) {
        failure = std::move(stored).error();
        continue;
      }
      // The batches are already in memory, so the file can go before they are appended to the
      // auxiliary writer.
      auto gone = co_await vexil_io::object_store::object_store_delete(local, storage_paths[p]);
      if (!gone) {
        failure = std::move(gone).error();
        continue;
      }
      auto aux_appended = co_await aux_writer->write(std::move(stored.value().first));
      if (!aux_appended) {
        failure = std::move(aux_appended).error();
        continue;
      }
      out.aux_ivf.add_partition(uint32_t(rows));
    }
  }
  if (failure) co_return pv::Err(std::move(*failure));
  co_return out;
}

}  // namespace

// Optimizes an index by merging existing partitions with shuffled rows. Without `streams` only the
// rows of the existing indexes are gathered.
Task<Result<HnswPartitionsWritten>> write_ivf_hnsw_partitions(
    dataset::Dataset ds, std::string column, DistanceType distance_type, vv::HnswBuildParams params, FileWriter& writer,
    FileWriter* aux_writer, vv::ivf::IvfModel& ivf, vv::Quantizer quantizer,
    std::optional<std::vector<pv::query::SendableRecordBatchStream>> streams, std::vector<v1::IVFIndexRef> existing) {
  std::optional<PartitionStreams> merge;
  if (streams) {
    auto opened = co_await PartitionStreams::open(std::move(*streams));
    if (!opened) co_return pv::Err(std::move(opened).error());
    merge = std::move(opened).value();
  }
  // Read before the quantizer is moved into the driver call; it decides whether the source looks
  // for a code column in the shuffled batches.
  const bool product = quantizer.type() == vv::QuantizationType::Product;
  MergedRows source(std::move(merge), std::move(existing), product);
  // The source is a local passed by reference, so the call is awaited here rather than handed back
  // unfinished. The final false limits partitions with rows to product codes.
  co_return co_await write_partitions(std::move(ds), std::move(column), distance_type, std::move(params), writer,
                                      aux_writer, ivf, std::move(quantizer), source, false);
}

Task<Result<HnswPartitionsWritten>> write_ivf_hnsw_partitions_from_rows(
    dataset::Dataset ds, std::string column, DistanceType distance_type, vv::HnswBuildParams params, FileWriter& writer,
    FileWriter* aux_writer, vv::ivf::IvfModel& ivf, vv::Quantizer quantizer,
    std::vector<std::vector<uint64_t>> partition_rows) {
  const size_t n = ivf.centroids ? size_t(ivf.centroids->len()) : ivf.offsets.size();
  // The driver asks only for partitions below n, so surplus lists would be dropped silently: 6
  // lists for a model of 5 are refused, while 4 are accepted and the last partition is empty.
  if (partition_rows.size() > n) {
    co_return pv::Err(Error::index(fmt::format("rows of {} partitions for a model of {}", partition_rows.size(), n)));
  }
  ListedRows source(std::move(partition_rows));
  // The final true lets a scalar quantizer through as well, since every row is coded here and no
  // ready product codes are expected.
  co_return co_await write_partitions(std::move(ds), std::move(column), distance_type, std::move(params), writer,
                                      aux_writer, ivf, std::move(quantizer), source, true);
}

}  // namespace vexil::index::vector::ivf::io
