/*
 * Lets index code read rows by row id through a narrow interface over a dataset handle.
 * row_fetch_source wraps the handle, and a take through the wrapper ends in take_rows_for_index,
 * which plans the projection before it reads.
 */
#include "vexil/dataset/index_rows.h"

#include "vexil/dataset/take/dataset_take.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil::dataset {

namespace {

class DatasetRows final : public RowFetchSource {
 public:
  explicit DatasetRows(Dataset ds) : ds_(std::move(ds)) {}
  std::string debug() const override { return pv::debug_string(ds_); }
  const vexil_core::datatypes::Schema& schema() const override { return ds_.schema(); }
  Task<vexil_core::Result<pv::columnar::RecordBatch>> take_rows(
      std::vector<uint64_t> row_ids, const vexil_core::datatypes::Schema& projection) const override {
    // The handle and the projection are both copied into the task, so it depends on neither the
    // caller's reference nor this object while it is suspended.
    return take_rows_for_index(ds_, std::move(row_ids), vexil_core::datatypes::schema::schema_try_copy(projection));
  }

 private:
  Dataset ds_;
};

}  // namespace

Task<vexil_core::Result<pv::columnar::RecordBatch>> take_rows_for_index(Dataset ds, std::vector<uint64_t> row_ids,
                                                                        vexil_core::datatypes::Schema projection) {
  // The plan serves only to surface its error; the spec goes in by value and stays whole for the
  // take.
  auto spec = take::ProjectionSpec::schema(std::move(projection));
  // The projection is checked before anything is read.
  auto planned = projection_spec_into_plan(spec, ds.schema());
  if (!planned) co_return pv::Err(std::move(planned).error());
  co_return co_await ds.take_by_row_ids(std::move(row_ids), std::move(spec));
}

std::shared_ptr<const RowFetchSource> row_fetch_source(Dataset ds) {
  return std::make_shared<DatasetRows>(std::move(ds));
}

}  // namespace vexil::dataset
