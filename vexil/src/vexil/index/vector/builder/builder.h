// The builder of second-generation IVF indexes: one record and one road
// for the five pairs of sub-index and quantizer. Its steps run in order,
// each skipped when its result is already in place: the IVF model, the
// quantizer, the shuffle of the column's rows by partition, then every
// partition's storage and sub-index, appended to the two index files.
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
#include "vexil_index/vector/v3/shuffler.h"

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
};
using ExistingPartitionSourceRef = std::shared_ptr<const ExistingPartitionSource>;

struct BuilderOptions {
  // Seeds of training and graph levels (tests, benchmarks).
  std::optional<uint64_t> seed;
};

class IvfIndexBuilder {
 public:
  IvfIndexBuilder(IndexPair pair, std::optional<dataset::Dataset> dataset, std::string column,
                  pv::objectstore::Path index_dir, DistanceType distance_type,
                  std::unique_ptr<v3s::PartitionShuffler> shuffler, std::optional<IvfBuildParams> ivf_params,
                  std::shared_ptr<const QuantizerInterface> quantizer_ops, bool quantizer_params_set,
                  std::shared_ptr<const SubIndexInterface> sub_index_ops, bool sub_index_params_set,
                  BuilderOptions options = {});

  // Every step whose result is not yet in place, then the partitions and
  // the two index files.
  pv::runtime::Task<Status> build();

  // The rows to index: those of `data` (batches of the vector column and
  // "_rowid"), or none when absent.
  pv::runtime::Task<Status> shuffle_data(std::optional<pv::query::SendableRecordBatchStream> data);

  // Builds every partition and writes the files.
  pv::runtime::Task<Status> build_partitions();

  IndexPair pair() const { return pair_; }
  DistanceType distance_type() const { return distance_type_; }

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
  pv::runtime::Task<Result<vexil_index::vector::ivf::IvfModel>> load_or_build_ivf();
  pv::runtime::Task<Result<Quantizer>> load_or_build_quantizer();
  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> scan_column();
  pv::runtime::Task<Result<std::optional<col::RecordBatch>>> partition_rows(uint64_t p);
  // Rows the existing indexes hold in partition `p`, read again from the
  // dataset (deleted rows are gone) and passed through the partition's
  // transformer chain like the shuffled rows.
  pv::runtime::Task<Result<std::optional<col::RecordBatch>>> carried_rows(uint64_t p);
  Result<vexil_index::vector::ivf::IvfTransformer> transformer() const;
  Result<col::SchemaRef> column_schema() const;

  IndexPair pair_;
  std::optional<dataset::Dataset> dataset_;
  std::string column_;
  DistanceType distance_type_;
  std::unique_ptr<v3s::PartitionShuffler> shuffler_;
  std::optional<IvfBuildParams> ivf_params_;
  std::shared_ptr<const QuantizerInterface> quantizer_ops_;
  bool quantizer_params_set_;
  std::shared_ptr<const SubIndexInterface> sub_index_ops_;
  bool sub_index_params_set_;
  BuilderOptions options_;
  std::optional<col::RecordBatch> carried_all_;
  std::unordered_map<uint64_t, uint32_t> carried_position_;
};

// The (vector, "_rowid") columns of `batch`, picked by name.
Result<col::RecordBatch> project_vector_rows(const col::RecordBatch& batch, const std::string& column);

}  // namespace vexil::index::vector
