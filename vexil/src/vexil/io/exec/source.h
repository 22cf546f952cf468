// What the plan nodes need of one dataset version: its schema and fragments,
// reading a fragment's rows, taking rows by id, and mapping row ids to row
// addresses. The dataset handle provides it (see the scanner); tests can
// give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "pv/query/batch_step.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/derived.h"
#include "vexil_io/scheduler.h"
#include "vexil_table/format/table.h"
#include "vexil_table/utils/stream.h"

namespace vexil::io::exec {

namespace col = pv::columnar;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::datatypes::Schema;
using vexil_table::format::Fragment;
using SchemaPtr = std::shared_ptr<const Schema>;
using FragmentList = std::shared_ptr<const std::vector<Fragment>>;

inline constexpr std::string_view kRowId = "_rowid";
inline constexpr std::string_view kRowAddr = "_rowaddr";
inline constexpr std::string_view kDistance = "_distance";
inline constexpr std::string_view kScore = "_score";

class StepReads;  // vexil/io/exec/step_reads.h
using StepReadsRef = std::shared_ptr<StepReads>;

// How one fragment is read.
struct FragmentReadOptions {
  bool with_row_id = false;
  bool with_row_address = false;
  // Deleted rows come as rows whose every column is null (so that positions
  // keep their meaning) instead of being left out.
  bool make_deletions_null = false;
  // Live rows [start, end) of the fragment (deleted rows are not counted);
  // all rows when absent.
  std::optional<std::pair<uint32_t, uint32_t>> range;
  uint32_t batch_size = 8192;
  // Lower numbers are served first by a shared reader.
  uint32_t priority = 0;
  // Off: the fragment's batches come as their reads finish, not in row
  // order.
  bool ordered = true;
  // The read queue every fragment of one scan shares; null: the source
  // reads the fragment through a queue of its own.
  vexil_io::scheduler::ScanSchedulerPtr scheduler;
  // The columns of the fragment's batches (the projection's, then the row
  // columns asked), made once by the scan for all of its fragments; null:
  // the source makes them.
  col::SchemaRef columns;
  // The projection's own columns (`columns` without the row columns), made
  // once by the scan; null: the source makes them.
  col::SchemaRef projection_columns;
  // Run on each non-empty batch of an ordered read in that batch's own read
  // task, by a source whose `runs_batch_steps` says so: the stream then
  // holds, in row order, the step's batches (with `step_schema`), the
  // step's errors as they are and failed reads as `scan_read_error` gives
  // them.
  pv::query::BatchStepRef step;
  col::SchemaRef step_schema;
  // With a step: the most rows a batch the stream hands out may hold (the
  // step's larger batches are cut); 0 for no limit.
  uint32_t step_batch_rows = 0;
  // With a step: failed reads are handed on as external errors (the scan's
  // current-format path) rather than execution errors.
  bool external_read_errors = false;
  // With a step: the permits the reads of the scan's fragments opened ahead
  // share (see `StepReads`); null: the fragment starts its reads only once
  // its stream is read.
  StepReadsRef step_reads;
  // The predicate of the filter right above the scan, when it may drop rows
  // before the row columns are made (see `RowFilter`).
  std::shared_ptr<const vexil_table::utils::stream::RowFilter> row_filter;
};

// The batches of a fragment of first-format files: their row counts and
// the page statistics of the asked fields (one row per batch; one struct
// column {null_count, min_value, max_value} per field, named by its id).
struct LegacyLayout {
  // The rows of each batch, as the fragment's first data file holds them.
  std::vector<uint64_t> batch_rows;
  // How many batches each data file of the fragment holds.
  std::vector<uint64_t> file_batches;
  std::optional<col::RecordBatch> page_stats;
};

// The batches of one first-format fragment read through one opening of
// it (its files, deletions and row ids loaded once); reads of several
// batches may run at once.
class LegacyBatches {
 public:
  virtual ~LegacyBatches() = default;
  // Batch `batch` (deleted rows left out): the projected columns, then the
  // row columns asked when the fragment was opened.
  virtual pv::runtime::Task<Result<col::RecordBatch>> read(uint32_t batch) const = 0;
};
using LegacyBatchesRef = std::shared_ptr<const LegacyBatches>;

class IndexAccess;

// Row id -> row address, for datasets keeping stable row ids.
using RowAddressLookup = std::function<std::optional<uint64_t>(uint64_t)>;

// A source is the base of the projections over its schema.
class DatasetSource : public vexil_core::datatypes::ProjectionBase {
 public:
  virtual ~DatasetSource() = default;

  // The version's schema, with field ids.
  virtual const Schema& schema() const = 0;
  // The columns as every read of the source gives them: the version's
  // schema, where a column whose values the files keep apart (blob-encoded)
  // stands as where each value lies and how long it is, under its own name
  // and field id. The projections over the source are of this schema.
  virtual const Schema& read_schema() const { return schema(); }
  // The data directory, as plans display it.
  virtual std::string data_dir() const = 0;
  virtual FragmentList fragments() const = 0;
  // How many reads the store serves well at once.
  virtual uint64_t io_parallelism() const { return 8; }
  virtual uint64_t block_size() const { return 4096; }
  // A store on the local file system.
  virtual bool is_local() const { return true; }
  // A cloud store (neither local files nor memory), where every read costs
  // a request.
  virtual bool is_cloud() const { return false; }
  // The data files are mapped into memory: a read hands out views of their
  // pages, and holds only what its decode must copy.
  virtual bool maps_data_files() const { return false; }
  // The version's data are stored in the first format (the dataset's
  // storage format, whatever its fragments' files say).
  virtual bool legacy_storage() const { return false; }

  // Batches of the projected columns, then `_rowid` and `_rowaddr` when
  // asked, in row order. Nothing is read before the first pull.
  virtual pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> read_fragment(
      Fragment fragment, SchemaPtr projection, FragmentReadOptions options) const = 0;
  // One row per id, in the order of the ids, with the projection's columns.
  virtual pv::runtime::Task<Result<col::RecordBatch>> take_rows(std::vector<uint64_t> row_ids,
                                                                SchemaPtr projection) const = 0;
  // The same rows when the source has them at hand and gives them without
  // waiting on anything; none otherwise, and `take_rows` gives them.
  virtual std::optional<Result<col::RecordBatch>> take_rows_at_once(std::span<const uint64_t> row_ids,
                                                                    const SchemaPtr& projection) const {
    return std::nullopt;
  }
  // Physical rows less deleted rows; reads files only when the fragment
  // record does not say.
  virtual pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const = 0;
  // A read queue for one scan over `io_buffer_size` bytes of buffered
  // reads, shared by its fragments; null when the source has none to offer.
  virtual vexil_io::scheduler::ScanSchedulerPtr new_scan_scheduler(uint64_t io_buffer_size) const { return nullptr; }
  // Nothing for a fragment that is not of first-format files.
  virtual pv::runtime::Task<Result<std::optional<LegacyLayout>>> legacy_layout(Fragment fragment,
                                                                               SchemaPtr fields) const;
  // One first-format batch of the fragment (deleted rows left out), the
  // projected columns then the row columns asked.
  virtual pv::runtime::Task<Result<col::RecordBatch>> read_legacy_batch(Fragment fragment, uint32_t batch,
                                                                        SchemaPtr projection,
                                                                        FragmentReadOptions options) const;
  // The fragment opened once for reads of its first-format batches; null
  // when the source has no such reader (each batch is then read with
  // `read_legacy_batch`).
  virtual pv::runtime::Task<Result<LegacyBatchesRef>> open_legacy_batches(Fragment fragment, SchemaPtr projection,
                                                                          FragmentReadOptions options) const;
  // Whether `read_fragment` runs `FragmentReadOptions::step`.
  virtual bool runs_batch_steps() const { return false; }
  // Nothing when row ids are row addresses.
  virtual pv::runtime::Task<Result<std::optional<RowAddressLookup>>> row_address_lookup() const;
  // The version's secondary indexes, kept by the source for as long as it
  // lives; null when the source has none to offer.
  virtual const std::shared_ptr<const IndexAccess>& index_access() const;
  // The debug form of what the source reads: the dataset it serves, or by
  // default its data directory as quoted text.
  virtual void debug_fmt(pv::DebugWriter& w) const { w.quoted(data_dir()); }

  // What plans over this source work out from its schema alone (the output
  // of a projection, the schemas of a take), kept for every later plan over
  // the same source. A source lives as long as its version's handles.
  const vexil_core::utils::DerivedValues& derived() const { return derived_; }
  const Schema& base_schema() const final { return read_schema(); }

 private:
  vexil_core::utils::DerivedValues derived_;
};
using DatasetSourceRef = std::shared_ptr<const DatasetSource>;

// The Arrow type of the column at `path` (a dotted path names a nested
// field), worked out once and kept by the source; null when the schema has
// no such column. Read in place: valid while the source lives.
using KeptType = vexil_core::utils::DerivedValues::Held<col::DataType>;
KeptType kept_column_type(const DatasetSource& source, std::string_view path);
// The whole schema as Arrow fields, kept the same way.
using KeptSchema = vexil_core::utils::DerivedValues::Held<col::Schema>;
KeptSchema kept_arrow_schema(const DatasetSource& source);

// The live rows a fragment record states, without reading: physical rows
// less the recorded deletions; nothing when either is unknown.
std::optional<uint64_t> recorded_live_rows(const Fragment& fragment);

// The engine error carried as a query-engine execution error, and back.
inline pv::query::QueryError to_query_error(Error e) { return vexil_core::error_into_query_engine_error(std::move(e)); }
inline Error from_query_error(pv::query::QueryError e) {
  return vexil_core::error_from_query_engine_error(std::move(e));
}
// A failed batch read as the scan node hands it out: an execution error
// with the engine error's text on the first-format path, an external error
// carrying the engine error on the current-format path (`external`).
inline pv::query::QueryError scan_read_error(const pv::query::QueryError& e, bool external) {
  if (external) return pv::query::QueryError::external(pv::BoxError::msg(e.message()));
  return pv::query::QueryError::execution(e.message());
}
inline pv::query::QueryError scan_read_error(Error e, bool external) {
  if (external) return pv::query::QueryError::external(pv::BoxError::from(std::move(e)));
  return to_query_error(std::move(e));
}

}  // namespace vexil::io::exec
