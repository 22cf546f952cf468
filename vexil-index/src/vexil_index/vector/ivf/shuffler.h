// The first-generation IVF shuffle: every batch is assigned its partitions
// and spilled unsorted to "unsorted.vexil"; chunks of spilled batches are then
// sorted into chunk files holding one list row per partition, and each chunk
// file is read back as one batch per partition. Partition assignments can
// also come from a file instead of the centroids.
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

// The working record of a shuffle: the names of its buffer files (the
// spill files, relative to `output_dir`), the directory, the prefix of
// chunk file names and the partition count. Copies are independent.
struct SortingShuffler {
  std::vector<std::string> buffer_names;
  pv::objectstore::Path output_dir;
  std::string buffer_prefix;
  uint32_t num_partitions = 0;
  // Buffer files are first-format data files.
  bool legacy_format = true;

  // Without a directory a new one, ".tmp" and six letters or digits, is
  // made in the system's temporary directory and left on disk (IO error
  // when it cannot be made). Without a prefix, "sorted".
  static Result<SortingShuffler> create(uint32_t num_partitions, std::optional<pv::objectstore::Path> output_dir,
                                        bool legacy_format, std::optional<std::string> buffer_prefix);
};

// The rows of one chunk gathered per partition, in buffers sized from the
// row counts of a first pass. Only UInt32, UInt64 and fixed-size lists of
// UInt8 columns are taken; values are copied without their validity.
class PartitionBuffers {
 public:
  explicit PartitionBuffers(std::vector<uint64_t> partition_sizes);
  PartitionBuffers(PartitionBuffers&&) noexcept;
  PartitionBuffers& operator=(PartitionBuffers&&) noexcept;
  ~PartitionBuffers();

  // Appends every row of `batch` to the partition that "__ivf_part_id"
  // names in its first row. An empty batch is ignored. The first non-empty
  // batch fixes the columns; a later batch with other columns, an id at or
  // above the partition count, or rows for a partition counted 0 are
  // refused.
  Status append_partition_slice(const col::RecordBatch& batch);
  // One single-row list array of structs per partition counted above 0, in
  // ascending partition id; nothing when no row was appended.
  Result<std::vector<std::shared_ptr<col::ListArray>>> into_partition_lists() &&;

 private:
  struct Partition;
  std::vector<uint64_t> partition_sizes_;
  col::Fields fields_;
  std::vector<std::unique_ptr<Partition>> builders_;
};

// Row count of each partition over the "__ivf_part_id" column of the spill
// batches of `ranges`.
pv::runtime::Task<Result<std::vector<uint64_t>>> count_partition_rows(SortingShuffler shuffler,
                                                                      std::vector<SpillRange> ranges);

// The rows of `ranges` grouped per partition (see PartitionBuffers), read
// again with every column; `chunk_batches` is the total of progress lines.
pv::runtime::Task<Result<std::vector<std::shared_ptr<col::ListArray>>>> load_chunk_by_partition(
    SortingShuffler shuffler, std::vector<SpillRange> ranges, std::vector<uint64_t> counts, uint64_t chunk_batches);

// "<prefix>_<start>.vexil".
std::string chunk_file_name(const SortingShuffler& shuffler, uint64_t start);

// Sorts global spill batches [start, start + batches_per_chunk) into the
// chunk file "<prefix>_<start>.vexil" in `output_dir`: one field "partitions",
// a list of the spill's rows as structs, one row per partition that has
// rows, in ascending id. Returns the file name, or nothing (no file) when
// the chunk has no rows.
pv::runtime::Task<Result<std::optional<std::string>>> sort_spill_chunk(std::vector<uint64_t> batch_counts,
                                                                       SortingShuffler shuffler, uint64_t start,
                                                                       uint64_t batches_per_chunk);

// Spill files written before, in a directory the caller owns.
struct PrecomputedSpill {
  pv::objectstore::Path dir;
  std::vector<std::string> files;
};

struct ShuffleSettings {
  uint32_t num_partitions = 0;
  // Spilled batches per chunk, at least 1.
  uint64_t batches_per_chunk = 10240;
  // Chunk tasks outstanding at once; 0 counts as 1.
  uint64_t concurrent_jobs = 2;
  // Per-batch assignment tasks at once; 0 takes the compute-thread count.
  size_t assignment_tasks = 0;
};

// Groups the rows of `data` ("_rowid" and the vector column `column`) by
// partition: each batch is assigned (precomputed ids when given, finite
// vectors only, then the chain) and spilled, the spill is sorted chunk by
// chunk, and one stream per chunk file comes back, in chunk order. With a
// precomputed spill the input is never read. A directory the shuffle made
// itself is removed once the last stream (or, on failure, the shuffle) lets
// it go; a caller's directory is left alone.
pv::runtime::Task<Result<std::vector<pv::query::SendableRecordBatchStream>>> shuffle_by_partition(
    pv::query::SendableRecordBatchStream data, std::string column, std::shared_ptr<const IvfTransformer> transformer,
    std::optional<PartitionLookup> precomputed_partitions, ShuffleSettings settings,
    std::optional<PrecomputedSpill> precomputed_spill);

// One row of a chunk file (a list of structs) as the batch of its items.
Result<col::RecordBatch> chunk_row_to_batch(const col::RecordBatch& row);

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
