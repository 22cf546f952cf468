// The dataset handle as the plan nodes' dataset source: fragments read
// through their fragment readers, takes by row address, live-row counts.
#pragma once

#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/io/exec/source.h"

namespace vexil::dataset::scanner {

class DatasetScanSource final : public io::exec::DatasetSource {
 public:
  // With `stored_values`, the reads give a blob-encoded column's values as
  // stored, whatever the files keep.
  explicit DatasetScanSource(const Dataset& dataset, bool stored_values = false);

  const Schema& schema() const override { return fragment_dataset_->manifest->schema; }
  const Schema& read_schema() const override { return read_schema_ ? *read_schema_ : schema(); }
  std::string data_dir() const override { return data_dir_; }
  io::exec::FragmentList fragments() const override { return fragment_dataset_->manifest->fragments; }
  // Read at each call: the setting may change between scans of one source.
  uint64_t io_parallelism() const override;
  uint64_t block_size() const override { return block_size_; }
  bool is_local() const override { return local_; }
  bool is_cloud() const override { return cloud_; }
  bool maps_data_files() const override { return mapped_; }
  bool legacy_storage() const override { return legacy_storage_; }
  bool runs_batch_steps() const override { return true; }

  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> read_fragment(
      Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const override;
  // Rows in the order of the ids; with stable row ids the ids are first
  // resolved to row addresses through the version's row-id index.
  pv::runtime::Task<Result<col::RecordBatch>> take_rows(std::vector<uint64_t> row_ids,
                                                        io::exec::SchemaPtr projection) const override;
  // A few rows of row addresses copied straight from mapped files.
  std::optional<Result<col::RecordBatch>> take_rows_at_once(std::span<const uint64_t> row_ids,
                                                            const io::exec::SchemaPtr& projection) const override;
  // The version's row-id index; nothing when row ids are row addresses.
  pv::runtime::Task<Result<std::optional<io::exec::RowAddressLookup>>> row_address_lookup() const override;
  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const override;
  vexil_io::scheduler::ScanSchedulerPtr new_scan_scheduler(uint64_t io_buffer_size) const override;
  pv::runtime::Task<Result<std::optional<io::exec::LegacyLayout>>> legacy_layout(
      Fragment fragment, io::exec::SchemaPtr fields) const override;
  pv::runtime::Task<Result<col::RecordBatch>> read_legacy_batch(Fragment fragment, uint32_t batch,
                                                                io::exec::SchemaPtr projection,
                                                                io::exec::FragmentReadOptions options) const override;
  pv::runtime::Task<Result<io::exec::LegacyBatchesRef>> open_legacy_batches(
      Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const override;

  const std::shared_ptr<const io::exec::IndexAccess>& index_access() const override { return index_access_; }
  // The dataset handle, in full.
  void debug_fmt(pv::DebugWriter& w) const override;

  const fragment::FragmentDatasetRef& fragment_dataset() const { return fragment_dataset_; }

 private:
  std::shared_ptr<const io::exec::IndexAccess> index_access_;
  fragment::FragmentDatasetRef fragment_dataset_;
  std::string data_dir_;
  uint64_t block_size_;
  bool local_;
  bool cloud_;
  bool mapped_;
  bool legacy_storage_;
  // The schema as read, when it differs from the version's.
  std::shared_ptr<const Schema> read_schema_;
};

// The source of the handle's version, made once and shared by the handle's
// copies at that version (a handle at another version, or moved to one, has
// its own).
std::shared_ptr<const DatasetScanSource> version_source(const Dataset& dataset);

// A scanner over every column of the dataset's version.
Scanner scan(const Dataset& dataset);
// The same for a path that writes back what it reads (an update, a
// compaction): a blob-encoded column is read as its stored values, not as
// where they lie, so that the rows written hold the values. Over a version
// whose reads give its columns as stored, the same as `scan`.
Scanner scan_stored_values(const Dataset& dataset);
inline Scanner new_scanner(const Dataset& dataset) { return scan(dataset); }

// A scanner of the dataset's defaults limited to the one fragment.
Scanner new_fragment_scanner(const Dataset& dataset, const Fragment& fragment);

}  // namespace vexil::dataset::scanner
