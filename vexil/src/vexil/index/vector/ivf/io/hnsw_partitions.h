// Writing the partitions of a two-file IVF_HNSW index: every partition's
// vectors are taken from the dataset by row id, its HNSW graph is built and
// its storage (row ids and codes) assembled into two part files of its own
// in a private temporary directory, several partitions at once; the part
// files are then appended to the index file (graph rows) and the auxiliary
// file (storage rows) strictly in partition order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/task_set.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil_core/error.h"
#include "vexil_file/writer.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/records.h"
#include "vexil_linalg/distance/distance_type.h"

namespace vexil::index::vector::ivf::io {

namespace col = pv::columnar;
namespace vv = ::vexil_index::vector;
using vexil_core::Result;
using vexil_core::Status;
using vexil_file::writer::FileWriter;
using DistanceType = vexil_linalg::distance::DistanceType;

inline constexpr std::string_view kGraphPartPrefix = "hnsw_part_";
inline constexpr std::string_view kStoragePartPrefix = "hnsw_part_aux_";

// The graph of the vectors (node i = vector i) written as the file's only
// batch; the file is finished with the batch's metadata ("vexil:hnsw")
// over the writer's. Returns the file's row count.
pv::runtime::Task<Result<uint64_t>> write_partition_graph_file(std::shared_ptr<const col::FixedSizeListArray> vectors,
                                                               vv::HnswBuildParams params, DistanceType distance_type,
                                                               std::unique_ptr<FileWriter> writer);

// The storage batch ("_rowid", then the code column: the code arrays
// concatenated, product codes rearranged into the product-quantization
// storage's transposed layout) written as the file's only batch; the file
// is finished.
pv::runtime::Task<Status> write_partition_storage_file(std::shared_ptr<const col::UInt64Array> row_ids,
                                                       std::vector<col::ArrayRef> code_arrays, vv::Quantizer quantizer,
                                                       DistanceType distance_type, std::unique_ptr<FileWriter> writer);

// The two part-file jobs under the names the index build gives them.
inline pv::runtime::Task<Result<uint64_t>> write_hnsw_graph_part(std::shared_ptr<const col::FixedSizeListArray> vectors,
                                                                 vv::HnswBuildParams params, DistanceType distance_type,
                                                                 std::unique_ptr<FileWriter> writer) {
  return write_partition_graph_file(std::move(vectors), std::move(params), distance_type, std::move(writer));
}
inline pv::runtime::Task<Status> write_pq_storage_part(std::shared_ptr<const col::UInt64Array> row_ids,
                                                       std::vector<col::ArrayRef> code_arrays, vv::Quantizer quantizer,
                                                       DistanceType distance_type, std::unique_ptr<FileWriter> writer) {
  return write_partition_storage_file(std::move(row_ids), std::move(code_arrays), std::move(quantizer), distance_type,
                                      std::move(writer));
}

// The graph file written here while the storage task runs; both are awaited
// whatever the other's outcome. The graph's error comes first.
pv::runtime::Task<Result<uint64_t>> write_partition_files(std::shared_ptr<const col::FixedSizeListArray> vectors,
                                                          vv::HnswBuildParams params, DistanceType distance_type,
                                                          std::unique_ptr<FileWriter> graph_writer,
                                                          pv::runtime::JoinHandle<Status> storage);

struct HnswPartitionsWritten {
  // One per partition; the defaults for a partition without rows.
  std::vector<vv::HnswMetadata> hnsw_metadata;
  // Row counts of the auxiliary file's partitions (no centroids).
  vv::ivf::IvfModel aux_ivf;
};

// The partitions of an optimized index. Partition p holds the rows of
// partition p of every `existing` index, in list order, then the rows of the
// shuffled `streams` of that partition ("_rowid", "__ivf_part_id" and, for a
// product quantizer, "__pq_code"). `ivf` (with its centroids) gets one entry
// per partition, the number of graph rows appended. `aux_writer` may be
// null. Only product quantizers build a partition with rows: a flat one is
// refused ("Flat quantizer is not supported for IVF_HNSW"), the others end
// the partition's task.
pv::runtime::Task<Result<HnswPartitionsWritten>> write_ivf_hnsw_partitions(
    dataset::Dataset ds, std::string column, DistanceType distance_type, vv::HnswBuildParams params, FileWriter& writer,
    FileWriter* aux_writer, vv::ivf::IvfModel& ivf, vv::Quantizer quantizer,
    std::optional<std::vector<pv::query::SendableRecordBatchStream>> streams, std::vector<v1::IVFIndexRef> existing);

// The partitions of a new index from a trained model: partition p gathers
// `partition_rows[p]` (rows deleted since are left out), coded here by the
// product or scalar quantizer (PQ: residuals to the partition's centroid;
// SQ: the vectors themselves).
pv::runtime::Task<Result<HnswPartitionsWritten>> write_ivf_hnsw_partitions_from_rows(
    dataset::Dataset ds, std::string column, DistanceType distance_type, vv::HnswBuildParams params, FileWriter& writer,
    FileWriter* aux_writer, vv::ivf::IvfModel& ivf, vv::Quantizer quantizer,
    std::vector<std::vector<uint64_t>> partition_rows);

}  // namespace vexil::index::vector::ivf::io
