// Regroups the rows of an IVF build by partition: every row goes to the data
// file of its partition ("ivf_<id>.vexil" under the output directory), and a
// reader streams any one partition back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pv/objectstore/path.h"
#include "pv/query/stream.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/vexil_format.h"
#include "vexil_index/vector/common.h"
#include "vexil_io/object_store.h"

namespace vexil_index::vector::v3::shuffler {

using pv::query::SendableRecordBatchStream;

inline constexpr uint64_t kFlushBatches = 4096;
inline constexpr uint64_t kFlushBytes = uint64_t(256) << 20;
inline constexpr uint64_t kReadBatchRows = 4096;

// Positions of the fields not named "__ivf_part_id", in schema order.
std::vector<size_t> columns_without_part_id(const col::Fields& fields);

// "ivf_<id>.vexil".
std::string partition_file_name(uint64_t partition);

class ShuffleReader {
 public:
  virtual ~ShuffleReader() = default;
  // The rows of the partition, without the partition-id column.
  virtual pv::runtime::Task<Result<std::optional<SendableRecordBatchStream>>> read_partition(
      uint64_t partition) const = 0;
  virtual Result<uint64_t> partition_size(uint64_t partition) const = 0;
};
using ShuffleReaderRef = std::shared_ptr<const ShuffleReader>;

class PartitionShuffleReader final : public ShuffleReader {
 public:
  // Partition files under `output_dir` of `store`, all read through one
  // scan scheduler with the store's default I/O buffer.
  PartitionShuffleReader(vexil_io::ObjectStore store, pv::objectstore::Path output_dir,
                         std::vector<uint64_t> partition_sizes);
  // Always a stream: read_shuffled_partition's.
  pv::runtime::Task<Result<std::optional<SendableRecordBatchStream>>> read_partition(uint64_t partition) const override;
  Result<uint64_t> partition_size(uint64_t partition) const override;
  const std::vector<uint64_t>& partition_sizes() const { return partition_sizes_; }

 private:
  friend pv::runtime::Task<Result<SendableRecordBatchStream>> read_shuffled_partition(
      const PartitionShuffleReader& reader, uint64_t partition);

  pv::objectstore::Path output_dir_;
  vexil_io::scheduler::ScanSchedulerPtr scheduler_;
  // The reader's own metadata cache, bounded by weight, handed to every
  // partition file's reader. Opening a file reads its metadata from the
  // file, never from here.
  vexil_core::cache::FileMetadataCache metadata_cache_;
  std::vector<uint64_t> partition_sizes_;
};

// The rows of one partition file of `reader`, without the partition-id
// column: the file opened afresh with the second-format reader, its
// metadata read from the file, and streamed whole in batches of 4096 rows,
// 16 decoded ahead, in file order; an empty partition gives a stream that
// ends at once. A missing file is the store's open error; a file of the
// first format is refused with the reader's version conflict.
pv::runtime::Task<Result<SendableRecordBatchStream>> read_shuffled_partition(const PartitionShuffleReader& reader,
                                                                             uint64_t partition);

// A reader over partition files already in `output_dir`.
ShuffleReaderRef new_shuffle_reader(vexil_io::ObjectStore store, pv::objectstore::Path output_dir,
                                    std::vector<uint64_t> partition_sizes);

struct ShufflerSettings {
  uint64_t flush_batches = kFlushBatches;
  // Buffered slices past this many bytes are written out as well.
  uint64_t flush_bytes = kFlushBytes;
};

class PartitionShuffler {
 public:
  PartitionShuffler(pv::objectstore::Path output_dir, uint64_t num_partitions, ShufflerSettings settings = {});

  // Reads `data` (batches holding "__ivf_part_id") and writes every
  // partition's file; the schema is that of the first batch with rows. A
  // stream without any row, a missing or non-UInt32 id column, and a null
  // id or one not below the partition count are refused.
  pv::runtime::Task<Result<ShuffleReaderRef>> shuffle(SendableRecordBatchStream data) const;

  uint64_t num_partitions() const { return num_partitions_; }
  // Flushes done by the last shuffle (by batch count or by size).
  uint64_t flushes() const { return flushes_; }

 private:
  pv::objectstore::Path output_dir_;
  uint64_t num_partitions_;
  ShufflerSettings settings_;
  vexil_io::ObjectStore store_;
  mutable uint64_t flushes_ = 0;
};

std::unique_ptr<PartitionShuffler> new_ivf_shuffler(pv::objectstore::Path output_dir, uint64_t num_partitions);

// Rows of `batch` grouped by partition id (stable: equal ids keep their
// order), as zero-copy slices indexed by partition.
Result<std::vector<std::vector<col::RecordBatch>>> split_by_partition(const col::RecordBatch& batch,
                                                                      uint64_t num_partitions);

}  // namespace vexil_index::vector::v3::shuffler
