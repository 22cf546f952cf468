// Helpers of the vector index builders over a dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil_core/error.h"

namespace vexil::index::vector::utils {

// The vectors of `column` for training: every live row's when the version
// holds at most `sample_size` live rows (in scan order), else a uniform
// random sample of exactly `sample_size` rows. Null vectors stay.
pv::runtime::Task<vexil_core::Result<std::shared_ptr<const pv::columnar::FixedSizeListArray>>> sample_training_vectors(
    dataset::DatasetPtr dataset, std::string column, uint64_t sample_size);

}  // namespace vexil::index::vector::utils
