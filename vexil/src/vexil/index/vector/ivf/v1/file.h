// The single-file layout of an IVF_PQ index ("index.idx"): every
// partition's codes (row-major, m bytes a row) then its row ids (u64 LE),
// partition after partition; then the length-prefixed Index message; then
// the 16-byte footer (message position, version 0.1, "VEXL").
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proto/index.pv.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_io/object_reader.h"
#include "vexil_io/object_store.h"
#include "vexil_io/object_writer.h"

namespace vexil::index::vector::ivf::v1 {

namespace pb = ::pb::vexil::index::pb;
namespace vv = ::vexil_index::vector;
using vexil_core::Result;
using vexil_core::Status;
using LinalgDistance = vexil_linalg::distance::DistanceType;

inline constexpr std::string_view kIndexFileName = "index.idx";
inline constexpr uint16_t kMajorVersion = 0;
inline constexpr uint16_t kMinorVersion = 1;

// What the Index message of the file records.
struct IvfPqMetadata {
  std::string name;
  std::string column;
  uint32_t dimension = 0;
  uint64_t dataset_version = 0;
  LinalgDistance metric_type = LinalgDistance::L2;
  // Offsets and lengths describe the partitions as written.
  vv::ivf::IvfModel ivf;
  vv::pq::ProductQuantizer pq;
  // Transform stages written before the Ivf stage.
  std::vector<pb::Transform> transforms;
};

pb::MetricKind metric_to_pb(LinalgDistance d);
// 0..3; anything else is an IO error "unknown enumeration value {}".
Result<LinalgDistance> metric_from_pb(int32_t value);

// The Index message: one column, the transforms, one Ivf stage and one Pq
// stage.
Result<pb::Index> ivf_pq_index_to_pb(const IvfPqMetadata& metadata);

// Writes one file. Partitions go in ascending id, each once, also those
// without rows; nothing is visible at the path before finish() succeeds,
// and a writer dropped unfinished leaves no file.
class IvfPqFileWriter {
 public:
  static Result<std::unique_ptr<IvfPqFileWriter>> create(const vexil_io::ObjectStore& store,
                                                         const pv::objectstore::Path& path, size_t num_sub_vectors);

  // Appends the next partition: `codes` row-major (rows x m bytes) and the
  // rows' ids in the same order.
  pv::runtime::Task<Status> write_partition(std::span<const uint8_t> codes, std::span<const uint64_t> row_ids);

  // Records the written partitions in `metadata.ivf`, writes the message
  // and the footer and completes the file.
  pv::runtime::Task<Status> finish(IvfPqMetadata metadata);

  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const std::vector<uint32_t>& lengths() const { return lengths_; }
  // The message position of a finished file.
  uint64_t metadata_position() const { return position_; }

 private:
  IvfPqFileWriter() = default;
  std::unique_ptr<vexil_io::ObjectWriter> writer_;
  size_t m_ = 0;
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> lengths_;
  uint64_t position_ = 0;
};

// The Index message at the position the footer names. A short file, a
// position or frame past the end and a message that does not decode are
// errors; no read is larger than the file.
pv::runtime::Task<Result<pb::Index>> read_index_proto(std::shared_ptr<const vexil_io::ObjectReader> reader);

}  // namespace vexil::index::vector::ivf::v1
