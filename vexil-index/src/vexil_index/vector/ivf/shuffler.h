// Pieces of the first-generation IVF shuffle: the reading plan of a chunk of
// spilled batches, and partition assignments taken from a file instead of
// the centroids.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pv/objectstore/path.h"
#include "pv/query/stream.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/ivf/transform.h"

namespace vexil_index::vector::ivf::shuffler {

inline constexpr std::string_view kUnsortedSpillName = "unsorted.vexil";

// Writes every batch of `data` (holding "_rowid" and "__ivf_part_id"), one
// stored batch each, to "unsorted.vexil" in `work_dir`, a first-format file
// carrying its schema. Returns the spill list: that one name.
pv::runtime::Task<Result<std::vector<std::string>>> spill_unsorted(pv::objectstore::Path work_dir,
                                                                   pv::query::SendableRecordBatchStream data);

// The stored batch count of each spill file (names relative to `work_dir`).
pv::runtime::Task<Result<std::vector<uint64_t>>> count_spilled_batches(pv::objectstore::Path work_dir,
                                                                       std::vector<std::string> spill_files);

// Batches [first, end) of spill file `file` (numbers local to the file).
struct SpillRange {
  size_t file = 0;
  uint64_t first = 0;
  uint64_t end = 0;
  friend bool operator==(const SpillRange&, const SpillRange&) = default;
};

// The ranges a chunk reads: global batches [start, min(start +
// batches_per_chunk, total)) over spill files of the given batch counts, in
// file order. A chunk of 0 batches is refused.
Result<std::vector<SpillRange>> plan_spill_ranges(const std::vector<uint64_t>& batch_counts, uint64_t start,
                                                  uint64_t batches_per_chunk);

using PartitionLookup = std::unordered_map<uint64_t, uint32_t>;

// Row id -> partition from batches carrying "row_id" (UInt64) and
// "partition" (UInt32); a later row id replaces an earlier one. With
// `num_partitions` an id at or above it is refused, naming it.
pv::runtime::Task<Result<PartitionLookup>> read_partition_assignments(pv::query::SendableRecordBatchStream stream,
                                                                      uint64_t size_hint,
                                                                      std::optional<uint32_t> num_partitions);

// The batch's rows whose `_rowid` the lookup covers, with "__ivf_part_id"
// appended; rows it does not cover are left out.
Result<col::RecordBatch> assign_precomputed_partitions(const col::RecordBatch& batch, const PartitionLookup& lookup);

// One input item of the shuffle turned into a spill batch: with a non-empty
// lookup the rows take their partition from it (rows it does not cover are
// dropped, their count logged), then non-finite vectors are dropped and the
// chain runs.
Result<col::RecordBatch> assign_batch_partitions(pv::query::QResult<col::RecordBatch> item,
                                                 std::shared_ptr<const PartitionLookup> lookup,
                                                 const std::string& column, const IvfTransformer& transformer);

// The spill batches of `input`, at most `tasks` items in work at once,
// handed on as they finish; every failure comes out as an IO error carrying
// its display text. 0 tasks count as 1.
pv::query::SendableRecordBatchStream partitioned_batches(pv::query::SendableRecordBatchStream input,
                                                         col::SchemaRef output_schema, std::string column,
                                                         std::shared_ptr<const IvfTransformer> transformer,
                                                         std::shared_ptr<const PartitionLookup> lookup, size_t tasks);

}  // namespace vexil_index::vector::ivf::shuffler
