// The builder of second-generation IVF indexes: one record and one road
// for the five pairs of sub-index and quantizer. Its steps run in order,
// each skipped when its result is already in place: the IVF model, the
// quantizer, the shuffle of the column's rows by partition, every
// partition's storage and sub-index (one partition after another, each
// written as two part files into the builder's private temporary
// directory), then the merge of the part files, in partition order, into
// the two index files. Remapping an index after compaction takes the same
// last two steps.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pv/objectstore/path.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/params.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil/index/vector/ivf/ivf.h"
#include "vexil_index/vector/ivf/transform.h"
#include "vexil_index/vector/storage.h"
#include "vexil_index/vector/v3/shuffler.h"
#include "vexil_io/object_store.h"

namespace vexil::index::vector::ivf::v2 {
class IVFIndex;
}

namespace vexil::index::vector {

namespace v3s = vexil_index::vector::v3::shuffler;

inline constexpr std::string_view kBuilderTarget = "vexil::index::vector::builder";

// A new private directory under the system's temporary directory, removed
// with everything in it when the value goes.
class TempDir {
 public:
  static Result<std::unique_ptr<TempDir>> create();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  Result<pv::objectstore::Path> object_path() const;

 private:
  TempDir() = default;
  std::filesystem::path path_;
};

// A shuffle reader with no row in any partition.
class EmptyShuffleReader final : public v3s::ShuffleReader {
 public:
  explicit EmptyShuffleReader(col::SchemaRef schema) : schema_(std::move(schema)) {}
  pv::runtime::Task<Result<std::optional<pv::query::SendableRecordBatchStream>>> read_partition(
      uint64_t partition) const override;
  Result<uint64_t> partition_size(uint64_t) const override { return uint64_t{0}; }

 private:
  col::SchemaRef schema_;
};

// Rows an earlier index of the same model holds, carried into the new one.
class ExistingPartitionSource {
 public:
  virtual ~ExistingPartitionSource() = default;
  // The row ids partition `p` holds.
  virtual pv::runtime::Task<Result<std::vector<uint64_t>>> partition_row_ids(uint64_t p) const = 0;
  // The sub-index and quantizer the index was built with; none for an
  // index of another layout, which holds no partitions of the builder's.
  virtual std::optional<IndexPair> pair() const = 0;
};
using ExistingPartitionSourceRef = std::shared_ptr<const ExistingPartitionSource>;

struct BuilderOptions {
  // Seeds of training and graph levels (tests, benchmarks).
  std::optional<uint64_t> seed;
  // Partitions a remap loads at once; absent: the compute thread count.
  // (A build takes its partitions one after another.)
  std::optional<size_t> parallelism;
};

// Rows existing indexes carry over, and what every partition's build
// needs (builder.cc).
struct CarriedRows;
struct PartitionBuildInputs;

class IvfIndexBuilder {
 public:
  // Fails (IO) when the temporary directory cannot be made.
  static Result<std::unique_ptr<IvfIndexBuilder>> make(
      IndexPair pair, std::optional<dataset::Dataset> dataset, std::string column, pv::objectstore::Path index_dir,
      DistanceType distance_type, std::unique_ptr<v3s::PartitionShuffler> shuffler,
      std::optional<IvfBuildParams> ivf_params, std::shared_ptr<const QuantizerInterface> quantizer_ops,
      bool quantizer_params_set, std::shared_ptr<const SubIndexInterface> sub_index_ops, bool sub_index_params_set,
      BuilderOptions options = {});

  // A builder that rewrites `existing` into `index_dir` on `store`: its
  // model, quantizer and distance, no dataset and no shuffle.
  static Result<std::unique_ptr<IvfIndexBuilder>> for_remapping(vexil_io::ObjectStore store, std::string column,
                                                                pv::objectstore::Path index_dir,
                                                                std::shared_ptr<const ivf::v2::IVFIndex> existing,
                                                                BuilderOptions options = {});

  // Preset the IVF model, the quantizer (of the builder's kind) or the
  // indexes whose rows the new index takes over; each replaces, and lets
  // go of, what the builder held. For chaining.
  IvfIndexBuilder& with_ivf(vexil_index::vector::ivf::IvfModel model);
  IvfIndexBuilder& with_quantizer(Quantizer q);
  IvfIndexBuilder& with_existing_indices(std::vector<ExistingPartitionSourceRef> indices);

  // Every step whose result is not yet in place, then the partitions and
  // the two index files.
  pv::runtime::Task<Status> build();

  // The rows to index: those of `data` (batches of the vector column and
  // "_rowid"), or none when absent.
  pv::runtime::Task<Status> shuffle_data(std::optional<pv::query::SendableRecordBatchStream> data);

  // Builds every partition, largest (by shuffled rows) first, one after
  // another, and writes the part files of each non-empty one in that order.
  // Needs no dataset unless existing indexes carry rows over.
  pv::runtime::Task<Status> build_partitions();
  // Partition `p` from its rows (the vector column and "_rowid"): its
  // storage part, written and let go, then its sub-index part. Gives the
  // rows of each (stored, sub-index).
  pv::runtime::Task<Result<std::pair<uint64_t, uint64_t>>> build_partition(uint64_t p, col::RecordBatch batch);
  // The vector column and "_rowid" of the rows carrying `row_ids`, taken
  // from the dataset a block size of the store's ids at a time; a row
  // deleted since gives none.
  pv::runtime::Task<Result<std::vector<col::RecordBatch>>> take_vectors(std::vector<uint64_t> row_ids) const;

  // Reads the part files back, in partition order, into "auxiliary.idx"
  // and "index.idx" of the index directory. Takes `partition_sizes`.
  pv::runtime::Task<Status> merge_partitions();

  // Loads every partition of the index given to for_remapping (a window of
  // them at once), rewrites its row ids under `mapping`, writes the part
  // files of every partition and merges them. True when the files are
  // written; false, with nothing written, when no stored row stays and
  // `emptied` is write_nothing.
  pv::runtime::Task<Result<bool>> remap_partitions(const vexil_index::vector::storage::RowIdMapping& mapping,
                                                   EmptiedRemap emptied = EmptiedRemap::refuse);

  IndexPair pair() const { return pair_; }
  DistanceType distance_type() const { return distance_type_; }
  // The private directory of the part files.
  const std::filesystem::path& temp_dir() const { return temp_dir_->path(); }

  // State the steps fill in; callers may preset it to skip a step.
  std::optional<vexil_index::vector::ivf::IvfModel> ivf;
  std::optional<Quantizer> quantizer;
  std::shared_ptr<const v3s::ShuffleReader> shuffle_reader;
  // (stored rows, sub-index rows) of every partition, as written.
  std::vector<std::pair<uint64_t, uint64_t>> partition_sizes;
  std::vector<ExistingPartitionSourceRef> existing_indices;
  // Directory of the finished files.
  pv::objectstore::Path index_dir;

 private:
  IvfIndexBuilder() = default;
  size_t parallelism() const;

  pv::runtime::Task<Result<vexil_index::vector::ivf::IvfModel>> load_or_build_ivf();
  pv::runtime::Task<Result<Quantizer>> load_or_build_quantizer();
  // Every row of the column, with its row id, through shuffle_data.
  pv::runtime::Task<Status> shuffle_dataset();
  // Where the rows existing indexes carry over are taken from (the
  // dataset, by row id).
  pv::runtime::Task<Status> load_carried_rows();
  // What the partitions are built with, made once per build.
  std::shared_ptr<const PartitionBuildInputs> partition_inputs() const;
  Result<vexil_index::vector::ivf::IvfTransformer> transformer() const;
  Result<col::SchemaRef> column_schema() const;

  IndexPair pair_;
  std::optional<dataset::Dataset> dataset_;
  std::string column_;
  DistanceType distance_type_ = DistanceType::L2;
  std::unique_ptr<v3s::PartitionShuffler> shuffler_;
  std::optional<IvfBuildParams> ivf_params_;
  std::shared_ptr<const QuantizerInterface> quantizer_ops_;
  bool quantizer_params_set_ = false;
  std::shared_ptr<const SubIndexInterface> sub_index_ops_;
  bool sub_index_params_set_ = false;
  BuilderOptions options_;
  std::optional<vexil_io::ObjectStore> store_;
  std::unique_ptr<TempDir> temp_dir_;
  pv::objectstore::Path temp_dir_path_;
  // A remap's storage columns, for a partition all of whose rows left.
  col::SchemaRef empty_storage_schema_;
  std::shared_ptr<const CarriedRows> carried_;
  std::shared_ptr<const ivf::v2::IVFIndex> remap_source_;
};

// The (vector, "_rowid") columns of `batch` under its schema metadata, the
// vectors found by their column's path and named `name` (the path itself by
// default).
Result<col::RecordBatch> project_vector_rows(const col::RecordBatch& batch, const std::string& column);
Result<col::RecordBatch> project_vector_rows(const col::RecordBatch& batch, const std::string& column,
                                             const std::string& name);
// The name of a vector column in the batches of a build: its path, dots
// made underscores (a top-level field name holds no dot).
std::string vector_batch_name(const std::string& column);

}  // namespace vexil::index::vector
