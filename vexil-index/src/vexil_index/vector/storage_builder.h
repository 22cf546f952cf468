// Builds the stored form of one partition's vectors while an index is built:
// the vector column replaced by the quantizer's code column ("flat",
// "__sq_code" or "__pq_code", last), the quantizer's record under
// "storage_metadata", and the storage of that kind over the batch.
#pragma once

#include <memory>
#include <string_view>

#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/sq/storage.h"

namespace vexil_index::vector::storage {

// Each refuses a batch without `vector_column` ("column <name> not found",
// a Schema error) before quantizing. The flat builders keep the vectors
// themselves under "flat". Other columns keep their places.
Result<std::shared_ptr<const flat::storage::FlatFloatStorage>> build_flat_storage(std::string_view vector_column,
                                                                                  const FlatQuantizer& quantizer,
                                                                                  DistanceType distance_type,
                                                                                  const col::RecordBatch& batch);
Result<std::shared_ptr<const flat::storage::FlatBinStorage>> build_flat_bin_storage(std::string_view vector_column,
                                                                                    const FlatBinQuantizer& quantizer,
                                                                                    DistanceType distance_type,
                                                                                    const col::RecordBatch& batch);
Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>> build_sq_storage(std::string_view vector_column,
                                                                                       const ScalarQuantizer& quantizer,
                                                                                       DistanceType distance_type,
                                                                                       const col::RecordBatch& batch);
// The record carries the codebook, position 0, codes not transposed.
Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>> build_pq_storage(
    std::string_view vector_column, const ProductQuantizer& quantizer, DistanceType distance_type,
    const col::RecordBatch& batch);

// The storage of the quantizer's kind.
Result<std::shared_ptr<const VectorStorageInterface>> build_storage(std::string_view vector_column,
                                                                    const Quantizer& quantizer,
                                                                    DistanceType distance_type,
                                                                    const col::RecordBatch& batch);

}  // namespace vexil_index::vector::storage
