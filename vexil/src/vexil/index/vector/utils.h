// Helpers of the vector index builders over a dataset.
#pragma once

#include <chrono>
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

// A duration as the training log lines write it: 32-bit float seconds in
// the shortest plain decimal text that reads back as the same float (never
// an exponent), padded with zeros on the left to two characters ("03",
// "0.25").
std::string seconds_text(std::chrono::nanoseconds elapsed);
inline std::string seconds_since(std::chrono::steady_clock::time_point start) {
  return seconds_text(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}
// The same text without the padding ("3", "0.25"), as the lines that
// write a duration with no leading zero take it.
std::string plain_seconds_text(std::chrono::nanoseconds elapsed);
inline std::string plain_seconds_since(std::chrono::steady_clock::time_point start) {
  return plain_seconds_text(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

}  // namespace vexil::index::vector::utils
