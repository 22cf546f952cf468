// What index code may read of the dataset it indexes: its schema and rows
// by row id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pv/columnar/columnar.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/take/take.h"

namespace vexil::dataset {

class RowFetchSource {
 public:
  virtual ~RowFetchSource() = default;
  virtual std::string debug() const = 0;
  virtual const vexil_core::datatypes::Schema& schema() const = 0;
  // The rows carrying `row_ids` with the fields of `projection`; a field the
  // dataset lacks is `Schema` "Field {} not found", before anything is read.
  virtual Task<vexil_core::Result<pv::columnar::RecordBatch>> take_rows(
      std::vector<uint64_t> row_ids, const vexil_core::datatypes::Schema& projection) const = 0;
};

// The plan of a projection over the dataset schema.
inline vexil_core::Result<take::OutputProjection> projection_spec_into_plan(
    take::ProjectionSpec spec, const vexil_core::datatypes::Schema& dataset_schema) {
  return take::projection_request_into_plan(dataset_schema, spec);
}

Task<vexil_core::Result<pv::columnar::RecordBatch>> take_rows_for_index(Dataset ds, std::vector<uint64_t> row_ids,
                                                                        vexil_core::datatypes::Schema projection);

// The dataset handle seen as a row source.
std::shared_ptr<const RowFetchSource> row_fetch_source(Dataset ds);

}  // namespace vexil::dataset
