// Writing the partitions of a single-file IVF_PQ index from the shuffled
// streams: every stream holds batches of one partition each, in ascending
// partition order; the streams are merged so that partition p gathers its
// rows from all of them (for equal ids the later stream first), after the
// rows an earlier index carries over.
#pragma once

#include <cstdint>
#include <vector>

#include "pv/query/stream.h"
#include "vexil/index/vector/ivf/v1/file.h"

namespace vexil::index::vector::ivf::io {

// Rows of one partition: codes row-major (rows x m bytes) and row ids.
struct PartitionRows {
  std::vector<uint8_t> codes;
  std::vector<uint64_t> row_ids;
};

// Rows carried over from an earlier index, per partition.
class CarriedPartitions {
 public:
  virtual ~CarriedPartitions() = default;
  virtual pv::runtime::Task<vexil_core::Result<PartitionRows>> rows(uint64_t partition) const = 0;
};

inline constexpr std::string_view kPartitionWriterTarget = "vexil::index::vector::ivf::io";

// Appends partitions 0..num_partitions-1 to the writer. Batches carry
// "_rowid", "__pq_code" (m bytes a row) and "__ivf_part_id". Every stream
// must yield a batch; an empty batch ends its stream, batches of a partition
// id at or past num_partitions are left unread, and a batch out of its
// stream's order is refused. Each partition written is logged with its
// time.
pv::runtime::Task<vexil_core::Status> write_ivf_pq_partitions(v1::IvfPqFileWriter& writer, uint64_t num_partitions,
                                                              size_t num_sub_vectors,
                                                              std::vector<pv::query::SendableRecordBatchStream> streams,
                                                              const CarriedPartitions* carried);

}  // namespace vexil::index::vector::ivf::io
