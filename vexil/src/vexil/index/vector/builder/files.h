// Writing the two files of a second-generation IVF index, partition after
// partition: "auxiliary.idx" (every partition's stored vectors with their
// row ids) and "index.idx" (every partition's sub-index rows), each with
// its IVF model in global buffer 1 and exactly three schema-metadata keys.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_io/object_store.h"

namespace vexil::index::vector {

inline constexpr std::string_view kIndexFileName = "index.idx";
inline constexpr std::string_view kAuxiliaryFileName = "auxiliary.idx";
inline constexpr std::string_view kIndexMetadataKey = "vexil:index";
inline constexpr std::string_view kIvfKey = "vexil:ivf";
inline constexpr std::string_view kDistanceTypeKey = "distance_type";

class IndexFilesWriter {
 public:
  // The index file is created at once with the sub-index's stored schema;
  // the storage file when the first partition with stored rows arrives.
  static Result<std::unique_ptr<IndexFilesWriter>> create(vexil_io::ObjectStore store, pv::objectstore::Path index_dir,
                                                          IndexPair pair,
                                                          std::shared_ptr<const SubIndexInterface> sub_index,
                                                          LDistance distance,
                                                          std::shared_ptr<const col::FixedSizeListArray> centroids);

  // The next partition: its stored rows, its sub-index rows and the
  // sub-index metadata text ("" when it has none). The same as add_storage
  // followed by add_index.
  pv::runtime::Task<Status> add_partition(std::vector<col::RecordBatch> storage,
                                          std::optional<col::RecordBatch> index_rows, std::string sub_index_metadata);
  // The next partition's stored rows (none: a partition of no stored rows).
  pv::runtime::Task<Status> add_storage(std::vector<col::RecordBatch> storage);
  // The same partition's sub-index rows, read from its index part (absent:
  // the part was not read), and the metadata text that part carries.
  pv::runtime::Task<Status> add_index(std::optional<col::RecordBatch> index_rows, std::string sub_index_metadata);

  // Completes the storage file, then the index file; refused when no
  // partition stored a row.
  pv::runtime::Task<Status> finish(std::string quantizer_metadata);

  const vexil_index::vector::ivf::IvfModel& storage_model() const { return storage_model_; }
  const vexil_index::vector::ivf::IvfModel& index_model() const { return index_model_; }

 private:
  IndexFilesWriter() = default;
  Status open_storage(const col::SchemaRef& schema);

  vexil_io::ObjectStore store_;
  pv::objectstore::Path index_dir_;
  IndexPair pair_;
  std::shared_ptr<const SubIndexInterface> sub_index_;
  LDistance distance_ = LDistance::L2;
  std::unique_ptr<vexil_file::v2::writer::FileWriter> index_writer_;
  std::unique_ptr<vexil_file::v2::writer::FileWriter> storage_writer_;
  vexil_index::vector::ivf::IvfModel storage_model_;
  vexil_index::vector::ivf::IvfModel index_model_;
  std::vector<std::string> sub_index_metadata_;
};

}  // namespace vexil::index::vector
