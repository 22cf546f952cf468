// Gatherer: builds a new array from ranges of source arrays of one type.
// take, filter, concat, interleave and the generic builder are made of it.
#pragma once

#include <memory>
#include <vector>

#include "pv/columnar/array_data.h"

namespace pv::columnar::internal {

class Gatherer {
 public:
  // Sources must share the type (checked). `capacity` is a row-count hint.
  static Result<std::unique_ptr<Gatherer>> make(const DataType& type, std::vector<const ArrayData*> sources,
                                                size_t capacity);
  virtual ~Gatherer() = default;
  // Appends rows [start, end) of source `src`.
  virtual void extend(size_t src, int64_t start, int64_t end) = 0;
  virtual void extend_nulls(int64_t n) = 0;
  virtual Result<ArrayData> finish() = 0;
  int64_t len() const noexcept { return len_; }

 protected:
  int64_t len_ = 0;
};

}  // namespace pv::columnar::internal
