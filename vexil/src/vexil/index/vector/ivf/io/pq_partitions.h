// Writing the partitions of a single-file IVF_PQ index from the shuffled
// streams: every stream holds batches of one partition each, in ascending
// partition order; the streams are merged so that partition p gathers its
// rows from all of them (for equal ids the later stream first), after the
// rows an earlier index carries over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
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

// The shuffled streams merged by partition: every stream holds batches of
// one partition each, in ascending partition order; the smallest partition
// comes first and, for equal ids, the stream given later.
class PartitionStreams {
 public:
  PartitionStreams() = default;
  // Looks at every stream's first batch, in the given order: a stream
  // without one, or whose first item is an error, is refused.
  static pv::runtime::Task<vexil_core::Result<PartitionStreams>> open(
      std::vector<pv::query::SendableRecordBatchStream> streams);
  // Hands every batch of partition p to `take`, in merge order, and leaves
  // the streams on the following partitions. An empty batch ends its
  // stream; a batch out of its stream's order is refused.
  pv::runtime::Task<vexil_core::Status> gather(
      uint64_t p, std::function<vexil_core::Status(const pv::columnar::RecordBatch&)> take);

 private:
  struct Head {
    pv::columnar::RecordBatch batch;
    uint32_t partition = 0;
  };
  using Key = std::pair<uint32_t, size_t>;
  struct Later {
    bool operator()(const Key& a, const Key& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  std::vector<pv::query::SendableRecordBatchStream> streams_;
  std::vector<std::optional<Head>> heads_;
  std::priority_queue<Key, std::vector<Key>, Later> queue_;
};

inline constexpr std::string_view kPartitionWriterTarget = "vexil::index::vector::ivf::io";

// The code column `name` of a shuffled batch; a batch without it is refused
// ("code column {} not found"), by the PQ and the HNSW partition writers
// alike.
vexil_core::Result<pv::columnar::ArrayRef> code_column_of(const pv::columnar::RecordBatch& batch,
                                                          std::string_view name);

// Appends partitions 0..num_partitions-1 to the writer. Batches carry
// "_rowid", "__pq_code" (m bytes a row, m / 2 for 4-bit codes, which are
// written one a byte) and "__ivf_part_id". Every stream
// must yield a batch; an empty batch ends its stream, batches of a partition
// id at or past num_partitions are left unread, and a batch out of its
// stream's order is refused. Each partition written is logged with its
// time.
pv::runtime::Task<vexil_core::Status> write_ivf_pq_partitions(v1::IvfPqFileWriter& writer, uint64_t num_partitions,
                                                              size_t num_sub_vectors, uint32_t num_bits,
                                                              std::vector<pv::query::SendableRecordBatchStream> streams,
                                                              const CarriedPartitions* carried);

}  // namespace vexil::index::vector::ivf::io
