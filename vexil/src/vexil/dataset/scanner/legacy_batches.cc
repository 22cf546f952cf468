// The batches of one first-format fragment through one opened fragment
// reader: the files, the deletion vector and the row ids are loaded once for
// every batch a scan reads from it.
#include "vexil/dataset/scanner/dataset_source.h"

namespace vexil::dataset::scanner {

namespace sch = vexil_core::datatypes::schema;

namespace {

class OpenedLegacyBatches final : public io::exec::LegacyBatches {
 public:
  OpenedLegacyBatches(fragment::FragmentReader reader, Schema projection)
      : reader_(std::move(reader)), projection_(std::move(projection)) {}

  pv::runtime::Task<Result<col::RecordBatch>> read(uint32_t batch) const override {
    // The reader is copied into the read, so reads of several batches
    // share nothing that changes.
    return reader_.read_legacy_batch(batch, sch::schema_try_copy(projection_));
  }

 private:
  fragment::FragmentReader reader_;
  Schema projection_;
};

}  // namespace

pv::runtime::Task<Result<io::exec::LegacyBatchesRef>> DatasetScanSource::open_legacy_batches(
    Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const {
  fragment::FileFragment file(fragment_dataset_, std::move(fragment));
  fragment::FragmentReadOptions open;
  open.with_row_id = options.with_row_id;
  open.with_row_address = options.with_row_address;
  auto reader = co_await file.open(sch::schema_try_copy(*projection), open);
  if (!reader.has_value()) co_return pv::Err(std::move(reader).error());
  if (options.make_deletions_null) reader.value().set_make_deletions_null(true);
  co_return io::exec::LegacyBatchesRef(
      std::make_shared<const OpenedLegacyBatches>(std::move(reader).value(), sch::schema_try_copy(*projection)));
}

}  // namespace vexil::dataset::scanner
