// The quantized vectors of an IVF index ("auxiliary.idx", second format):
// the rows of all partitions one after another, the IVF model in a global
// buffer, the quantizer's storage metadata in the schema metadata.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "pv/runtime/runtime.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/sq/storage.h"

namespace vexil_index::vector::storage {

// The storage a partition of each quantizer kind is loaded as.
template <class Q>
using PartitionStorageOf = std::conditional_t<
    std::is_same_v<Q, FlatQuantizer>, flat::storage::FlatFloatStorage,
    std::conditional_t<std::is_same_v<Q, FlatBinQuantizer>, flat::storage::FlatBinStorage,
                       std::conditional_t<std::is_same_v<Q, ScalarQuantizer>, sq::storage::ScalarQuantizationStorage,
                                          pq::storage::ProductQuantizationStorage>>>;

struct IvfQuantizationStorage : std::enable_shared_from_this<IvfQuantizationStorage> {
  std::shared_ptr<const vexil_file::v2::reader::FileReader> reader;
  DistanceType distance_type = DistanceType::L2;
  // One JSON text per quantizer (index files hold one).
  std::vector<std::string> metadata;
  ivf::IvfModel ivf;

  // The rows of partition p as the storage of quantizer kind Q (the load
  // holds this file until it is done).
  template <class Q>
  pv::runtime::Task<Result<std::shared_ptr<const PartitionStorageOf<Q>>>> load_partition(uint64_t partition) const;
  // The index's quantizer of kind Q, rebuilt from the first
  // "storage_metadata" entry and the file's distance type.
  template <class Q>
  Result<Q> quantizer() const;
};
using IvfQuantizationStorageRef = std::shared_ptr<const IvfQuantizationStorage>;

// Reads "distance_type", the IVF model and "storage_metadata"; an empty
// metadata list opens, and loading a partition then fails.
pv::runtime::Task<Result<IvfQuantizationStorageRef>> open_ivf_quantization_storage(
    std::shared_ptr<const vexil_file::v2::reader::FileReader> reader);

// The rows of partition p as one batch carrying the first "storage_metadata"
// entry; an empty partition reads nothing.
pv::runtime::Task<Result<col::RecordBatch>> load_partition_batch(IvfQuantizationStorageRef storage, uint64_t partition);

pv::runtime::Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>>
load_pq_quantization_partition(IvfQuantizationStorageRef storage, uint64_t partition);
pv::runtime::Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> load_sq_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition);
pv::runtime::Task<Result<std::shared_ptr<const flat::storage::FlatFloatStorage>>> load_flat_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition);
pv::runtime::Task<Result<std::shared_ptr<const flat::storage::FlatBinStorage>>> load_flat_bin_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition);

// The index's quantizer rebuilt from the first "storage_metadata" entry and
// the file's distance type; an entry that does not parse is an Index error.
Result<FlatQuantizer> ivf_storage_flat_quantizer(const IvfQuantizationStorage& storage);
Result<FlatBinQuantizer> ivf_storage_flat_bin_quantizer(const IvfQuantizationStorage& storage);
Result<ScalarQuantizer> ivf_storage_sq_quantizer(const IvfQuantizationStorage& storage);
Result<ProductQuantizer> ivf_storage_pq_quantizer(const IvfQuantizationStorage& storage);
Result<Quantizer> ivf_storage_quantizer(const IvfQuantizationStorage& storage, QuantizationType type);

// The partition storage of the given kind, as a storage of any kind.
pv::runtime::Task<Result<std::shared_ptr<const VectorStorageInterface>>> load_quantization_partition(
    IvfQuantizationStorageRef storage, QuantizationType type, uint64_t partition);

template <class Q>
pv::runtime::Task<Result<std::shared_ptr<const PartitionStorageOf<Q>>>> IvfQuantizationStorage::load_partition(
    uint64_t partition) const {
  // A storage held outside a shared pointer lends a copy to the load.
  IvfQuantizationStorageRef self = weak_from_this().lock();
  if (!self) self = std::make_shared<const IvfQuantizationStorage>(*this);
  if constexpr (std::is_same_v<Q, FlatQuantizer>)
    return load_flat_quantization_partition(std::move(self), partition);
  else if constexpr (std::is_same_v<Q, FlatBinQuantizer>)
    return load_flat_bin_quantization_partition(std::move(self), partition);
  else if constexpr (std::is_same_v<Q, ScalarQuantizer>)
    return load_sq_quantization_partition(std::move(self), partition);
  else
    return load_pq_quantization_partition(std::move(self), partition);
}

template <class Q>
Result<Q> IvfQuantizationStorage::quantizer() const {
  if constexpr (std::is_same_v<Q, FlatQuantizer>)
    return ivf_storage_flat_quantizer(*this);
  else if constexpr (std::is_same_v<Q, FlatBinQuantizer>)
    return ivf_storage_flat_bin_quantizer(*this);
  else if constexpr (std::is_same_v<Q, ScalarQuantizer>)
    return ivf_storage_sq_quantizer(*this);
  else
    return ivf_storage_pq_quantizer(*this);
}

// Writes the storages of every partition, in partition order, through
// `writer` (with or without a schema yet), then the IVF model (the
// centroids and each partition's row count) in a global buffer, and the
// keys "distance_type", "vexil:ivf" and "storage_metadata" (a one-entry list
// holding the first partition's stored metadata); finishes the file and
// returns the model written. Storages of different columns are refused.
pv::runtime::Task<Result<ivf::IvfModel>> write_ivf_quantization_storage(
    vexil_file::v2::writer::FileWriter& writer, std::shared_ptr<const col::FixedSizeListArray> centroids,
    std::vector<std::shared_ptr<const VectorStorageInterface>> partitions, DistanceType distance_type);

}  // namespace vexil_index::vector::storage
