#include "vexil/io/exec/scan.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "pv/base/debug.h"
#include "pv/runtime/sync.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/io/exec/step_reads.h"
#include "vexil/io/exec/unordered_scan.h"
#include "vexil/io/exec/utils.h"
#include "vexil_core/utils/runtime.h"

namespace vexil::io::exec::scan {

namespace q = pv::query;
using ReadPlan = std::vector<std::pair<Fragment, std::optional<std::pair<uint32_t, uint32_t>>>>;

namespace {

constexpr std::string_view kTarget = "vexil::io::exec::scan";

// The bytes a row of `schema` takes, at least 1.
size_t row_bytes_of(const col::Schema& schema) {
  size_t row_bytes = 0;
  for (const auto& f : schema.fields()) {
    const col::DataType& t = f->type();
    if (auto w = t.primitive_width()) {
      row_bytes += size_t(*w);
    } else if (t.id() == col::TypeId::FixedSizeList && t.item_type().primitive_width()) {
      row_bytes += size_t(*t.item_type().primitive_width()) * size_t(t.fixed_size());
    } else {
      row_bytes += 64;  // a variable-width value, guessed
    }
  }
  return std::max<size_t>(row_bytes, 1);
}

// Rows a second-format read under a step (a filter right above the scan)
// asks for at once: the scan's batch size, raised to about 4 MiB of the
// projected columns (32 MiB where the data files are mapped), up to
// 1,048,576 rows. The step keeps few of them, and a read costs a task of
// its own, its hand-offs and the wake-up of the consumer whatever its size,
// so small reads under a filter spend most of their time handing off. The
// byte bound holds the memory a read copies; the row bound lets a narrow
// read take a whole fragment of the default size, so that it is read and
// filtered by the task that opens it, beside the fragments opened after it.
// Measured on 10M rows in 10 fragments (a filter on one int32 column: 1 %
// kept with two more columns, 10 % kept, a count), engine alone, load
// 6.5-7.4, reads at most 16,384 rows: 78-95/76-155/85-119 ms; 65,536 rows:
// 28-29/25-30/18-22 ms; 1,048,576 rows (the 4 MiB then bound the first two
// to about 210,000 rows): 9-11/18-21/7-8 ms.
// A read of mapped files hands out views of their pages and copies only
// what the step keeps (and what a compressed page decodes), so there the
// bound is higher. Same data and cases later (the first two read 20 bytes a
// row), load 5-7, two rounds: 4 MiB 7.3-7.4/10.9-12.8 ms; 8 MiB
// 5.8-6.6/10.5-11.6; 16 MiB (two reads a fragment) 5.1-6.0/9.2-9.7; 24 MiB
// and more (one read a fragment) 4.6-5.6/8.4-9.9; the count, one int32
// column, takes a fragment in one read at 4 MiB already. The step's batches
// are then cut to the scan's batch size.
uint32_t read_rows_under_step(size_t batch_size, size_t row_bytes, bool mapped) {
  const size_t read_bytes = mapped ? kMappedStepReadBytes : kStepReadBytes;
  constexpr size_t kMaxRows = size_t(1) << 20;
  const size_t rows = std::min(kMaxRows, read_bytes / row_bytes);
  return uint32_t(std::min<size_t>(std::max(batch_size, rows), UINT32_MAX));
}

// The fewest bytes of the projected columns a fragment's read under a step
// is cut down to so that the scan's reads occupy its threads. Each read
// costs its hand-offs between threads whatever its size. Measured on one
// fragment of 1M rows (20 bytes a row read: a 10 % filter, and limit 10
// offset 1,000 over a 1 %; engine alone, warm, load 9): one read 1.9 and
// 2.4 ms; 4 MiB reads (4 a fragment) 0.8 and 0.9 ms; 2 MiB (8) 0.8 and
// 0.7 ms for a quarter more processor time.
constexpr size_t kMinSharedReadBytes = size_t(4) << 20;

// The rows of the reads of a fragment `fragment_rows` long under a step, at
// most `rows`: when the fragments read at once are fewer than the scan's
// `threads`, a large fragment is read in as many reads as its share of the
// `rows_beside` of those fragments gives it threads, each filtered by a task
// of its own, instead of all of it on the one task that opens it. As many
// fragments at once as threads keep one read a fragment.
uint32_t rows_per_shared_read(uint32_t rows, size_t batch_size, size_t row_bytes, uint64_t fragment_rows,
                              uint64_t rows_beside, size_t threads) {
  const uint64_t min_rows = std::max<uint64_t>(1, kMinSharedReadBytes / row_bytes);
  if (threads <= 1 || rows_beside < fragment_rows || fragment_rows <= min_rows) return rows;
  // Threads for this fragment, rounded down: a fragment is not cut for a
  // share of a thread.
  const uint64_t by_share = uint64_t(threads) * fragment_rows / rows_beside;
  const uint64_t reads = std::max<uint64_t>(1, std::min(by_share, fragment_rows / min_rows));
  const uint64_t each = (fragment_rows + reads - 1) / reads;
  return uint32_t(std::min<uint64_t>(rows, std::max<uint64_t>(batch_size, each)));
}

// The rows one entry of a read plan reads: its range, else the fragment's
// physical rows (none when the fragment does not record them).
std::optional<uint64_t> rows_of_read(const Fragment& fragment,
                                     const std::optional<std::pair<uint32_t, uint32_t>>& range) {
  if (range) return range->second > range->first ? uint64_t(range->second - range->first) : 0;
  return fragment.physical_rows;
}

struct Opening {
  bool done = false;
  std::optional<Result<q::SendableRecordBatchStream>> result;
  // The first item of a fragment read at once when it opened; an empty
  // optional inside when the stream ended without one.
  std::optional<std::optional<q::RecordBatchStream::Item>> first;
};
struct Shared {
  std::mutex mu;
  pv::runtime::Notify changed;
};

// Whether the rows the scan reads of `fragment` fit in one read of
// `options`: such a fragment is read by the task that opens it, so that the
// small fragments of a scan are read side by side while the fragments
// before them are handed out, not one after the other.
bool one_read(const Fragment& fragment, const FragmentReadOptions& options) {
  if (options.range) return options.range->second - options.range->first <= options.batch_size;
  return fragment.physical_rows && *fragment.physical_rows <= options.batch_size;
}

pv::runtime::Task<void> open_fragment(std::shared_ptr<Shared> shared, std::shared_ptr<Opening> slot,
                                      DatasetSourceRef dataset, Fragment fragment, SchemaPtr projection,
                                      FragmentReadOptions options) {
  const bool read_now = one_read(fragment, options);
  auto r = co_await dataset->read_fragment(std::move(fragment), std::move(projection), options);
  std::optional<std::optional<q::RecordBatchStream::Item>> first;
  if (read_now && r.has_value()) first.emplace(co_await r.value()->next());
  {
    std::lock_guard lock(shared->mu);
    slot->result.emplace(std::move(r));
    slot->first = std::move(first);
    slot->done = true;
  }
  shared->changed.notify_one();
}

// Starts each of `opens` on a task of its own on `ex`.
pv::runtime::Task<void> start_each(pv::runtime::Executor ex, std::vector<pv::runtime::Task<void>> opens) {
  for (auto& open : opens) pv::runtime::spawn(ex, std::move(open));
  co_return;
}

// Fragments opened up to `readahead` ahead, drained one after the other.
class ScanStream final : public q::RecordBatchStream {
 public:
  ScanStream(DatasetSourceRef dataset, ReadPlan reads, SchemaPtr projection, VexilScanConfig config,
             col::SchemaRef projection_columns, col::SchemaRef columns, col::SchemaRef schema, size_t readahead,
             bool shared_io, q::BatchStepRef step)
      : shared_io_(shared_io),
        step_(std::move(step)),
        dataset_(std::move(dataset)),
        reads_(std::move(reads)),
        projection_(std::move(projection)),
        config_(config),
        projection_columns_(std::move(projection_columns)),
        columns_(std::move(columns)),
        schema_(std::move(schema)),
        readahead_(std::max<size_t>(readahead, 1)),
        shared_(std::make_shared<Shared>()) {}

  // Reads of fragments opened ahead that wait for a permit give up.
  ~ScanStream() override {
    if (step_reads_) step_reads_->close();
  }

  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      if (current_) {
        std::optional<Item> item;
        if (first_) {
          item = std::move(*first_);
          first_.reset();
        } else {
          item = co_await current_->next();
        }
        if (item) {
          if (!item->has_value()) {
            // Under a step the source gives every error its final form.
            if (step_) co_return item;
            co_return std::optional<Item>(pv::Err(scan_read_error(item->error(), shared_io_)));
          }
          // A batch whose rows were all deleted goes on empty, in its
          // place; one emptied by the row filter is not handed on: the
          // filter right above hands on no empty batch.
          if (!step_ && config_.row_filter && item->value().num_rows() == 0) continue;
          co_return item;
        }
        current_.reset();
      }
      auto ex = co_await boost::asio::this_coro::executor;
      // One read queue for every fragment of this execution, made when the
      // first fragment opens; lower fragment numbers are served first.
      if (shared_io_ && !scheduler_ && next_read_ < reads_.size())
        scheduler_ = dataset_->new_scan_scheduler(config_.io_buffer_size);
      // With nothing opened ahead, the fragment drained next opens in this
      // task (its reads are awaited here at once anyway); the ones after it
      // open beside it.
      std::optional<std::pair<Fragment, FragmentReadOptions>> here;
      const bool none_open = opening_.empty();
      std::vector<pv::runtime::Task<void>> ahead;
      while (next_read_ < reads_.size() && opening_.size() < readahead_) {
        auto& [fragment, range] = reads_[next_read_];
        FragmentReadOptions options;
        options.with_row_id = config_.with_row_id;
        options.with_row_address = config_.with_row_address;
        options.make_deletions_null = config_.with_make_deletions_null;
        options.row_filter = config_.row_filter;
        options.range = range;
        options.batch_size = uint32_t(std::min<size_t>(config_.rows_per_batch(), UINT32_MAX));
        options.priority = uint32_t(next_read_);
        options.scheduler = scheduler_;
        options.columns = columns_;
        options.projection_columns = projection_columns_;
        options.step = step_;
        if (step_) {
          options.step_schema = schema_;
          options.external_read_errors = shared_io_;
        }
        if (step_ && shared_io_) {
          // The fragments opened ahead start their reads within one number
          // of reads for the whole scan.
          if (!step_reads_) {
            auto threads = vexil_core::utils::runtime::compute_cpu_count();
            step_threads_ = threads.has_value() ? std::max<size_t>(size_t(threads.value()), 1) : 1;
            step_reads_ = std::make_shared<StepReads>(step_threads_);
          }
          options.step_reads = step_reads_;
          options.step_batch_rows = options.batch_size;
          // Sized by the columns read, not by those the step hands on: a
          // count hands on none.
          const size_t row_bytes = row_bytes_of(*projection_columns_);
          options.batch_size = read_rows_under_step(config_.rows_per_batch(), row_bytes, dataset_->maps_data_files());
          if (auto rows = rows_of_read(fragment, range))
            options.batch_size =
                rows_per_shared_read(options.batch_size, config_.rows_per_batch(), made_row_bytes(row_bytes, fragment),
                                     *rows, rows_read_beside(next_read_), step_threads_);
        }
        auto slot = std::make_shared<Opening>();
        opening_.push_back(slot);
        if (none_open && opening_.size() == 1)
          here.emplace(fragment, std::move(options));
        else
          ahead.push_back(open_fragment(shared_, slot, dataset_, fragment, projection_, options));
        ++next_read_;
      }
      // The fragments opened ahead go out through one task, which starts
      // each on a task of its own: handing out each from here would wake a
      // thread a fragment (some tens of microseconds each) before the
      // fragment drained next begins to open.
      if (ahead.size() == 1) {
        pv::runtime::spawn(ex, std::move(ahead.front()));
      } else if (!ahead.empty()) {
        pv::runtime::spawn(ex, start_each(ex, std::move(ahead)));
      }
      if (here)
        co_await open_fragment(shared_, opening_.front(), dataset_, std::move(here->first), projection_,
                               std::move(here->second));
      if (opening_.empty()) co_return std::nullopt;
      auto front = opening_.front();
      for (;;) {
        {
          std::lock_guard lock(shared_->mu);
          if (front->done) break;
        }
        co_await shared_->changed.notified();
      }
      opening_.pop_front();
      auto r = std::move(*front->result);
      if (!r.has_value()) co_return std::optional<Item>(pv::Err(to_query_error(std::move(r).error())));
      current_ = std::move(r).value();
      first_ = std::move(front->first);
    }
  }

 private:
  bool shared_io_;
  // The rows of the fragments the scan reads at once beside read `i`: the
  // `readahead_` reads from it on, or the last ones when fewer follow it (a
  // fragment that does not record its rows counts none). A limit that opens
  // one fragment at a time has that fragment's reads alone share the threads.
  uint64_t rows_read_beside(size_t i) const {
    const size_t width = std::min(readahead_, reads_.size());
    const size_t from = std::min(i, reads_.size() - width);
    uint64_t rows = 0;
    for (size_t k = from; k < from + width; ++k) rows += rows_of_read(reads_[k].first, reads_[k].second).value_or(0);
    return rows;
  }

  // The bytes a read of `fragment` makes a row: its projected columns, the
  // row columns it adds, and, when the fragment has deletions, all of them
  // copied once more without the deleted rows. A narrow read of a fragment
  // with row addresses and deletions (an update's or a delete's scan of its
  // filter column) spends its time making these, not reading: measured as
  // one read of a 1M-row fragment, where a single task made them for all of
  // its rows, the update's scan took most of its time in that task.
  size_t made_row_bytes(size_t row_bytes, const Fragment& fragment) const {
    const size_t made = row_bytes + 8 * (size_t(config_.with_row_id) + size_t(config_.with_row_address));
    return fragment.deletion_file ? 2 * made : made;
  }

  q::BatchStepRef step_;
  vexil_io::scheduler::ScanSchedulerPtr scheduler_;
  std::shared_ptr<StepReads> step_reads_;
  // The threads the reads under the step share.
  size_t step_threads_ = 1;
  DatasetSourceRef dataset_;
  ReadPlan reads_;
  SchemaPtr projection_;
  VexilScanConfig config_;
  // The columns each fragment's batches come with.
  col::SchemaRef projection_columns_;
  col::SchemaRef columns_;
  col::SchemaRef schema_;
  size_t readahead_;
  std::shared_ptr<Shared> shared_;
  size_t next_read_ = 0;
  std::deque<std::shared_ptr<Opening>> opening_;
  q::SendableRecordBatchStream current_;
  // The first item of `current_`, read when it opened.
  std::optional<std::optional<Item>> first_;
};

// A scan's stream read inside the span that was current when the scan
// started: the reads are that caller's work, whichever task polls them.
class InSpanStream final : public q::RecordBatchStream {
 public:
  InSpanStream(q::SendableRecordBatchStream inner, pv::tracing::Span span)
      : inner_(std::move(inner)), span_(std::move(span)), scope_(std::make_shared<const pv::tracing::SpanScope>(span_)) {}
  col::SchemaRef schema() const override { return inner_->schema(); }
  q::SizeHint size_hint() const override { return inner_->size_hint(); }
  // Each request is made with the span entered and runs inside it; the one
  // scope serves every request of the stream.
  pv::runtime::Task<std::optional<Item>> next() override {
    return pv::runtime::in_scope(scope_, span_.in_scope([&] { return inner_->next(); }));
  }
  q::InHand<Item> next_in_hand() override {
    const auto entered = span_.enter();
    return inner_->next_in_hand();
  }

 private:
  q::SendableRecordBatchStream inner_;
  pv::tracing::Span span_;
  std::shared_ptr<const pv::tracing::SpanScope> scope_;
};

// `stream` read inside the span current now; as it is when there is none.
q::SendableRecordBatchStream in_current_span(q::SendableRecordBatchStream stream) {
  auto span = pv::tracing::Span::current();
  if (span.is_none()) return stream;
  return std::make_unique<InSpanStream>(std::move(stream), std::move(span));
}

std::string field_names(const Schema& s) {
  std::string out;
  for (const auto& f : s.fields) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

}  // namespace

void VexilScanConfig::debug_fmt(pv::DebugWriter& w) const {
  w.record("VexilScanConfig")
      .field("batch_size", batch_size)
      .field("batch_readahead", batch_readahead)
      .field("fragment_readahead", fragment_readahead)
      .field("io_buffer_size", io_buffer_size)
      .field("with_row_id", with_row_id)
      .field("with_row_address", with_row_address)
      .field("with_make_deletions_null", with_make_deletions_null)
      .field("ordered_output", ordered_output)
      .finish();
}

std::optional<size_t> VexilScanConfig::fragment_readahead_in_force() const {
  if (fragment_readahead) return fragment_readahead;
  if (default_fragment_readahead()) return std::nullopt;
  return limit_fragment_readahead;
}

col::SchemaRef scan_output_schema(const Schema& projection, bool with_row_id, bool with_row_address) {
  return scan_output_schema(projection, nullptr, with_row_id, with_row_address);
}

col::SchemaRef scan_output_schema(const Schema& projection, col::SchemaRef columns, bool with_row_id,
                                  bool with_row_address) {
  if (!columns) columns = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(projection);
  if (!with_row_id && !with_row_address && columns->metadata() == projection.metadata) return columns;
  col::Fields fields = columns->fields();
  if (with_row_id) fields.push_back(vexil_core::row_id_field());
  if (with_row_address) fields.push_back(vexil_core::row_addr_field());
  return col::Schema::make(std::move(fields), projection.metadata);
}

bool is_legacy_fragment(const Fragment& f) {
  if (f.files.empty()) return true;
  const auto& file = f.files.front();
  return file.file_major_version == 0 && file.file_minor_version <= 2;
}

VexilScanExec::VexilScanExec(DatasetSourceRef dataset, FragmentList fragments,
                             std::optional<std::pair<uint64_t, uint64_t>> range, SchemaPtr projection,
                             VexilScanConfig config, col::SchemaRef columns)
    : dataset_(std::move(dataset)),
      fragments_(std::move(fragments)),
      range_(range),
      projection_(std::move(projection)),
      projection_columns_(columns ? std::move(columns)
                                  : vexil_core::datatypes::schema::schema_to_arrow_schema_ref(*projection_)),
      output_schema_(
          scan_output_schema(*projection_, projection_columns_, config.with_row_id, config.with_row_address)),
      props_(q::PlanProperties::make(output_schema_, q::Partitioning::round_robin(1))),
      config_(config) {}

std::shared_ptr<const VexilScanExec> new_scan_exec(DatasetSourceRef dataset, FragmentList fragments,
                                                   std::optional<std::pair<uint64_t, uint64_t>> range,
                                                   SchemaPtr projection, VexilScanConfig config,
                                                   col::SchemaRef columns) {
  return std::make_shared<const VexilScanExec>(std::move(dataset), std::move(fragments), range, std::move(projection),
                                               config, std::move(columns));
}

std::string VexilScanExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("VexilScanExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field_with("fragments", [&](pv::DebugWriter& d) { d.value(*fragments_); })
      .field_with("range",
                  [&](pv::DebugWriter& d) {
                    if (range_) {
                      d.write(fmt::format("Some({}..{})", range_->first, range_->second));
                    } else {
                      d.write("None");
                    }
                  })
      .field("projection", *projection_)
      .field_with("output_schema", [&](pv::DebugWriter& d) { d.write(output_schema_->to_string()); })
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .field("config", config_)
      .finish();
  return s;
}

std::string VexilScanExec::display_line(q::DisplayFormat) const {
  return fmt::format("VexilScan: uri={}, projection=[{}], row_id={}, row_addr={}, ordered={}", dataset_->data_dir(),
                     field_names(*projection_), config_.with_row_id, config_.with_row_address, config_.ordered_output);
}

q::QResult<q::ExecutionPlanRef> VexilScanExec::with_new_children(std::vector<q::ExecutionPlanRef> children) const {
  if (!children.empty()) return pv::Err(q::QueryError::internal("VexilScanExec cannot be assigned children"));
  return shared_from_this();
}

Result<ReadPlan> VexilScanExec::plan_reads() const {
  ReadPlan out;
  if (!range_) {
    for (const auto& f : *fragments_) out.emplace_back(f, std::nullopt);
    return out;
  }
  uint64_t skip = range_->first;
  uint64_t take = range_->second > range_->first ? range_->second - range_->first : 0;
  size_t i = 0;
  while (take > 0) {
    if (i >= fragments_->size()) {
      PV_WARN(kTarget, "Ran out of fragments before we were done scanning for range: {}..{}", range_->first,
              range_->second);
      break;
    }
    const auto& f = (*fragments_)[i++];
    auto n = recorded_live_rows(f);
    if (!n) return pv::Err(Error::internal("Encountered fragment without row count metadata in v2 file"));
    if (skip >= *n) {
      skip -= *n;
      continue;
    }
    uint64_t t = std::min(*n - skip, take);
    out.emplace_back(f, std::pair<uint32_t, uint32_t>(uint32_t(skip), uint32_t(skip + t)));
    take -= t;
    skip = 0;
  }
  return out;
}

q::QResult<q::SendableRecordBatchStream> VexilScanExec::execute(size_t, q::TaskContextRef) const {
  auto stream = PV_TRY(open_stream(nullptr, output_schema_));
  if (!stream) return pv::Err(q::QueryError::internal("the scan gave no stream"));
  return in_current_span(std::move(*stream));
}

q::QResult<std::optional<q::SendableRecordBatchStream>> VexilScanExec::execute_with_step(size_t, q::TaskContextRef,
                                                                                         q::BatchStepRef step,
                                                                                         col::SchemaRef schema) const {
  if (!step || !dataset_->runs_batch_steps()) return std::optional<q::SendableRecordBatchStream>();
  auto stream = PV_TRY(open_stream(std::move(step), std::move(schema)));
  if (stream) stream = in_current_span(std::move(*stream));
  return stream;
}

q::QResult<std::optional<q::SendableRecordBatchStream>> VexilScanExec::open_stream(q::BatchStepRef step,
                                                                                   col::SchemaRef step_schema) const {
  using Out = std::optional<q::SendableRecordBatchStream>;
  const Fragment* first = nullptr;
  for (const auto& f : *fragments_)
    if (!f.files.empty()) {
      first = &f;
      break;
    }
  bool legacy = !first || is_legacy_fragment(*first);
  const std::optional<size_t> fragment_readahead = config_.fragment_readahead_in_force();
  size_t readahead;
  ReadPlan reads;
  if (legacy) {
    // Row ranges are a feature of the second format: first-format fragments
    // are read whole and the limit above the scan cuts the rows.
    readahead = fragment_readahead.value_or(4);
    // The record names the configured read-ahead; a limit's narrower bound
    // beside the configuration is the scan's own and is not shown.
    PV_DEBUG(kTarget, "Scanning v1 dataset with frag_readahead={} and batch_readahead={}",
             config_.fragment_readahead.value_or(4), config_.batch_readahead);
    if (!config_.ordered_output) {
      // Batches in the order their reads complete, several fragments at
      // once. Each fragment's reader keeps its own reads in flight, so
      // without a setting two fragments are drained together.
      if (step) return Out();
      return Out(unordered_scan_stream(dataset_, fragments_, projection_, config_, output_schema_,
                                       fragment_readahead.value_or(2), config_.batch_readahead));
    }
    for (const auto& f : *fragments_) reads.emplace_back(f, std::nullopt);
  } else {
    uint64_t p = dataset_->io_parallelism();
    // Unset, the process default of the environment, else twice the
    // store's parallelism.
    const auto configured = [&](std::optional<size_t> set) {
      return std::max<size_t>(set.value_or(default_fragment_readahead().value_or(size_t(2 * p))), 1);
    };
    readahead = configured(fragment_readahead);
    PV_DEBUG(kTarget,
             "Given io_parallelism={} and num_columns={} we will read {} fragments at once while scanning v2 dataset",
             p, projection_->fields.size(), configured(config_.fragment_readahead));
    auto planned = plan_reads();
    if (!planned.has_value()) return pv::Err(to_query_error(std::move(planned).error()));
    reads = std::move(planned).value();
  }
  auto schema = step ? std::move(step_schema) : output_schema_;
  return Out(q::SendableRecordBatchStream(
      std::make_unique<ScanStream>(dataset_, std::move(reads), projection_, config_, projection_columns_,
                                   output_schema_, std::move(schema), readahead, !legacy, std::move(step))));
}

q::QResult<q::Statistics> VexilScanExec::statistics() const {
  q::Statistics s = q::Statistics::unknown(*output_schema_);
  size_t total = 0;
  for (const auto& f : *fragments_) {
    auto n = recorded_live_rows(f);
    if (!n) return s;
    total += *n;
  }
  s.num_rows = q::Precision<size_t>::exact(total);
  return s;
}

std::optional<size_t> default_fragment_readahead() {
  static const std::optional<size_t> v = [] {
    auto n = utils::env_number("VEXIL_DEFAULT_FRAGMENT_READAHEAD");
    return n ? std::optional<size_t>(size_t(*n)) : std::nullopt;
  }();
  return v;
}

}  // namespace vexil::io::exec::scan
