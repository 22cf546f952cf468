// The builder's scratch files: every built (or remapped) partition is first
// written as two small data files in the builder's temporary directory,
// "storage_part<p>" (the partition's stored vectors or codes with their row
// ids) and "index_part<p>" (its sub-index rows, the sub-index metadata in
// the schema metadata). The merge reads them back in partition order into
// the index's two final files. They always go through a local store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler.h"

namespace vexil::index::vector {

namespace col = pv::columnar;
using vexil_core::Result;

// "storage_part" / "index_part" followed by the partition number.
std::string storage_part_name(uint64_t partition);
std::string index_part_name(uint64_t partition);

// (rows of the storage file, rows of the index file) of one partition.
using PartitionSize = std::pair<uint64_t, uint64_t>;

// Writes partition p's storage file: every batch in order, under the first
// batch's schema. Returns the rows written.
pv::runtime::Task<Result<uint64_t>> write_storage_part(vexil_io::ObjectStore local, pv::objectstore::Path dir,
                                                       uint64_t partition, std::vector<col::RecordBatch> storage);
// Writes partition p's index file: one batch (a sub-index that stores
// nothing passes an empty batch without columns). Returns the rows written.
pv::runtime::Task<Result<uint64_t>> write_index_part(vexil_io::ObjectStore local, pv::objectstore::Path dir,
                                                     uint64_t partition, col::RecordBatch sub_index);
// write_storage_part, then write_index_part. Returns the rows each file
// received.
pv::runtime::Task<Result<PartitionSize>> write_partition_files(vexil_io::ObjectStore local, pv::objectstore::Path dir,
                                                               uint64_t partition,
                                                               std::vector<col::RecordBatch> storage,
                                                               col::RecordBatch sub_index);

struct PartitionFile {
  // Every row of the file, in one batch without schema metadata.
  col::RecordBatch batch;
  // The file's schema metadata.
  col::Metadata metadata;
};

// Reads one part file whole.
pv::runtime::Task<Result<PartitionFile>> read_partition_file(vexil_io::scheduler::ScanSchedulerPtr scheduler,
                                                             pv::objectstore::Path path);

}  // namespace vexil::index::vector
