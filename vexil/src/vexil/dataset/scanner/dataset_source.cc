#include "vexil/dataset/scanner/dataset_source.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "pv/runtime/sync.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/utils/runtime.h"

namespace vexil::dataset::scanner {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;

namespace {

struct Slot {
  bool done = false;
  std::optional<Result<col::RecordBatch>> result;
};
struct Shared {
  std::mutex mu;
  pv::runtime::Notify changed;
};

pv::runtime::Task<void> run_read(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot,
                                 pv::runtime::Task<Result<col::RecordBatch>> read) {
  auto r = co_await std::move(read);
  {
    std::lock_guard lock(shared->mu);
    slot->result.emplace(std::move(r));
    slot->done = true;
  }
  shared->changed.notify_one();
}

// A fragment's batch reads, up to `limit` at once, in row order.
class FragmentStream final : public q::RecordBatchStream {
 public:
  FragmentStream(fragment::FragmentReader reader, fragment::PendingBatchStream tasks, col::SchemaRef schema,
                 size_t limit)
      : reader_(std::move(reader)),
        tasks_(std::move(tasks)),
        schema_(std::move(schema)),
        limit_(std::max<size_t>(limit, 1)),
        shared_(std::make_shared<Shared>()) {}
  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (failed_) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    while (!tasks_done_ && slots_.size() < limit_) {
      auto t = co_await tasks_->next();
      if (!t) {
        tasks_done_ = true;
        break;
      }
      auto slot = std::make_shared<Slot>();
      slots_.push_back(slot);
      pv::runtime::spawn(ex, run_read(shared_, slot, std::move(t->task)));
    }
    if (slots_.empty()) co_return std::nullopt;
    auto front = slots_.front();
    for (;;) {
      {
        std::lock_guard lock(shared_->mu);
        if (front->done) break;
      }
      co_await shared_->changed.notified();
    }
    slots_.pop_front();
    auto r = std::move(*front->result);
    if (!r.has_value()) {
      failed_ = true;
      co_return std::optional<Item>(pv::Err(io::exec::to_query_error(std::move(r).error())));
    }
    // The reader gives the columns file by file; the scan wants them in
    // the projection's order.
    auto batch = std::move(r).value();
    std::vector<col::ArrayRef> columns;
    columns.reserve(schema_->num_fields());
    for (const auto& f : schema_->fields()) {
      auto c = batch.column_by_name(f->name());
      if (!c) {
        failed_ = true;
        co_return std::optional<Item>(
            pv::Err(q::QueryError::execution(fmt::format("the fragment reader gave no column {}", f->name()))));
      }
      columns.push_back(std::move(c));
    }
    col::RecordBatchOptions opts;
    opts.row_count = batch.num_rows();
    auto out = col::RecordBatch::try_new(schema_, std::move(columns), opts);
    if (!out.has_value()) co_return std::optional<Item>(pv::Err(q::QueryError::arrow(out.error())));
    co_return std::optional<Item>(std::move(out).value());
  }

 private:
  fragment::FragmentReader reader_;
  fragment::PendingBatchStream tasks_;
  col::SchemaRef schema_;
  size_t limit_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Slot>> slots_;
  bool tasks_done_ = false;
  bool failed_ = false;
};

}  // namespace

DatasetScanSource::DatasetScanSource(const Dataset& dataset) {
  auto fd = std::make_shared<fragment::FragmentDataset>();
  fd->object_store = dataset.object_store();
  fd->base = dataset.base();
  fd->manifest = dataset.manifest_ptr();
  if (dataset.session()) fd->metadata_cache = dataset.session()->file_metadata_cache();
  fragment_dataset_ = fd;
  data_dir_ = dataset.base().child(fragment::kDataDir).as_str();
  const auto& store = *dataset.object_store();
  io_parallelism_ = vexil_io::object_store::object_store_io_parallelism(store).value_or(store.io_parallelism);
  block_size_ = store.block_size;
  local_ = vexil_io::object_store::object_store_is_local(store);
}

pv::runtime::Task<Result<q::SendableRecordBatchStream>> DatasetScanSource::read_fragment(
    Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const {
  fragment::FileFragment file(fragment_dataset_, std::move(fragment));
  fragment::FragmentReadOptions open;
  open.with_row_id = options.with_row_id;
  open.with_row_address = options.with_row_address;
  auto reader = co_await file.open(sch::schema_try_copy(*projection), open);
  if (!reader.has_value()) co_return pv::Err(std::move(reader).error());
  auto r = std::move(reader).value();
  if (options.make_deletions_null) r.set_make_deletions_null(true);
  auto tasks = options.range ? r.read_row_range(options.range->first, options.range->second, options.batch_size, true)
                             : r.read_all_rows(options.batch_size);
  if (!tasks.has_value()) co_return pv::Err(std::move(tasks).error());
  auto schema = io::exec::scan::scan_output_schema(*projection, options.with_row_id, options.with_row_address);
  auto threads = vexil_core::utils::runtime::compute_cpu_count();
  size_t limit = threads.has_value() ? size_t(threads.value()) : 1;
  co_return q::SendableRecordBatchStream(
      std::make_unique<FragmentStream>(std::move(r), std::move(tasks).value(), std::move(schema), limit));
}

pv::runtime::Task<Result<col::RecordBatch>> DatasetScanSource::take_rows(std::vector<uint64_t> row_ids,
                                                                         io::exec::SchemaPtr projection) const {
  auto arrow = sch::schema_to_arrow_schema_ref(*projection);
  if (row_ids.empty()) co_return col::RecordBatch::new_empty(arrow);
  // Group by fragment, read each fragment's rows once (ascending offsets),
  // then put the rows back in the order of the ids.
  std::map<uint64_t, std::vector<uint32_t>> offsets;
  for (uint64_t id : row_ids) offsets[id >> 32].push_back(uint32_t(id & 0xffffffffu));
  std::vector<col::RecordBatch> batches;
  std::map<uint64_t, std::pair<size_t, std::vector<uint32_t>>> where;
  for (auto& [frag_id, offs] : offsets) {
    std::sort(offs.begin(), offs.end());
    offs.erase(std::unique(offs.begin(), offs.end()), offs.end());
    const Fragment* meta = nullptr;
    for (const auto& f : *fragment_dataset_->manifest->fragments)
      if (f.id == frag_id) meta = &f;
    if (!meta)
      co_return pv::Err(Error::invalid_input(vexil_core::error::box_text(
          fmt::format("Row id {} names fragment {}, which is not in this version", frag_id << 32, frag_id))));
    fragment::FileFragment file(fragment_dataset_, *meta);
    auto rows = co_await file.fetch_rows_at_offsets(offs, projection, false);
    if (!rows.has_value()) co_return pv::Err(std::move(rows).error());
    where[frag_id] = {batches.size(), offs};
    batches.push_back(std::move(rows).value());
  }
  std::vector<std::pair<size_t, size_t>> idx;
  idx.reserve(row_ids.size());
  for (uint64_t id : row_ids) {
    const auto& [b, offs] = where[id >> 32];
    auto it = std::lower_bound(offs.begin(), offs.end(), uint32_t(id & 0xffffffffu));
    idx.emplace_back(b, size_t(it - offs.begin()));
  }
  co_return vexil_core::from_arrow(vexil_arrow::interleave_record_batches(batches, idx));
}

pv::runtime::Task<Result<uint64_t>> DatasetScanSource::count_live_rows(Fragment fragment) const {
  fragment::FileFragment file(fragment_dataset_, std::move(fragment));
  co_return co_await file.live_row_count();
}

Scanner scan(const Dataset& dataset) { return Scanner(std::make_shared<const DatasetScanSource>(dataset)); }

}  // namespace vexil::dataset::scanner
