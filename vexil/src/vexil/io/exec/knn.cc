#include "vexil/io/exec/knn.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <span>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "pv/base/debug.h"
#include "pv/base/lasting.h"
#include "pv/columnar/compute.h"
#include "pv/runtime/sync.h"
#include "pv/tracing/tracing.h"
#include "vexil/io/exec/ann.h"
#include "vexil/io/exec/utils.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_linalg/arrow/batch.h"
#include "vexil_linalg/distance/kernels.h"

namespace vexil::io::exec::knn {

namespace q = pv::query;

namespace {

bool is_vector_item(col::TypeId id) {
  return id == col::TypeId::UInt8 || id == col::TypeId::Float16 || id == col::TypeId::Float32 ||
         id == col::TypeId::Float64;
}

// Jobs in flight are bounded by the threads of the pool that runs them.
size_t compute_threads() { return vexil_core::utils::runtime::cpu_runtime_threads(); }

// Held without a count (see pv::lasting): every search's plan copies it.
col::FieldRef distance_field() {
  static const col::FieldRef f =
      pv::lasting(new const col::Field(std::string(kDistance), col::DataType::float32(), true));
  return f;
}

// Jobs of the compute pool in flight, and their results in the order they
// finished.
template <class T>
struct Finished {
  std::mutex mu;
  std::deque<q::QResult<T>> ready;
  size_t in_flight = 0;
  pv::runtime::Notify changed;
};

// Runs `work` (a Result<T>()), which is gone when this returns, with its
// error as a query error; a throw is reported as a failed join, as a
// spawned task's would be.
template <class T, class Work>
q::QResult<T> run_caught(Work work) {
  auto fail = [](std::string what) {
    return q::QResult<T>(
        pv::Err(to_query_error(vexil_core::error_from_join_error(pv::runtime::JoinError{std::move(what), false}))));
  };
  try {
    Work run = std::move(work);
    Result<T> r = run();
    return r.has_value() ? q::QResult<T>(std::move(r).value())
                         : q::QResult<T>(pv::Err(to_query_error(std::move(r).error())));
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown failure");
  }
}

// Runs `work` (a Result<T>()) as a job of the compute pool, which hands the
// result to `pending` and wakes the stream itself: the stream's task only
// posts the job, and no hop back to its executor comes between the job and
// the wake. What the work holds (a batch's vectors) goes before the wake.
template <class T, class Work>
void post_job(std::shared_ptr<Finished<T>> pending, Work work) {
  auto job = [pending = std::move(pending), work = std::move(work)]() mutable {
    q::QResult<T> out = run_caught<T>(std::move(work));
    {
      std::lock_guard lock(pending->mu);
      pending->ready.push_back(std::move(out));
    }
    pending->changed.notify_one();
  };
  boost::asio::post(vexil_core::utils::runtime::cpu_runtime().get_executor(), std::move(job));
}

// A batch whose vectors hold at most this many bytes is measured by the
// stream's own task (the candidates of a refined search, the batches of a
// scan): a job on the compute pool and its wake-up cost more than measuring
// it. Measured on an exact search of 200,000 vectors of 128 floats (one and
// eight callers, scan batches of 64 to 32,768 rows, a busy machine): up to
// 1,024 rows (512 KiB) the task took a half to a tenth of the pool's CPU a
// query and had 2.5 to 10 times its throughput at eight callers; at 4,096
// rows (2 MiB) both had the same latency (7.8 / 8.0 ms) and the task 0.6 of
// the CPU and 1.7 times the throughput at eight callers; from 8,192 rows
// (4 MiB) the pool's spread gave one caller 0.5 to 0.7 of the latency at
// equal throughput.
constexpr uint64_t kInPlaceMeasureBytes = uint64_t(2) << 20;

// The bytes of the batch's vectors (none when it lacks the column).
uint64_t vector_bytes(const col::RecordBatch& batch, const DistanceLayout& layout) {
  const auto& schema = batch.schema();
  const auto pos = schema == layout.input ? std::optional<size_t>(layout.vectors)
                                          : schema->index_of(layout.input->field(layout.vectors).name());
  return pos ? batch.column(*pos)->get_array_memory_size() : 0;
}

bool measured_in_place(const col::RecordBatch& batch, const DistanceLayout& layout) {
  return vector_bytes(batch, layout) <= kInPlaceMeasureBytes;
}

// A nearest search measures the first vectors it reads in its own task, up
// to this many bytes: a small search is done before a helper would have
// started. A search that reads more is large enough for the pool: the rest
// of its batches wait in the measure queue (MeasureQueue), where compute
// threads free for them (ComputeSlot) and the tasks of the searches under
// way take them, so that one caller's scan of a large table spreads over the
// pool while many callers' searches share it.
// Measured on an exact search of 200,000 vectors of 128 floats (100 MB, in
// batches of 2 MiB or less) on 15 shared cores: in the task alone, one
// caller's p50 was 22 ms, about the time one core takes to read 100 MB.
// Eight callers at once: with each search's batches measured in its scan's
// order by its own task and by jobs of one batch while a thread was free,
// the searches read the table at unrelated places and ran 700-800 searches
// a second; from the one queue, nearest the start of the table first, they
// read it side by side and ran 970-1,140 (one caller's p50 2.3-2.4 ms
// instead of 2.4-2.6).
constexpr uint64_t kInTaskSearchBytes = uint64_t(4) << 20;
// The bytes of vectors a search's scan is read ahead of their measure: the
// queue holds the next batches of every search under way to choose from.
constexpr uint64_t kQueuedSearchBytes = uint64_t(32) << 20;

// The distances of `batch` to `query`, with the layout they were measured
// under: the planned one, or the batch's own when its fields differ from
// those the plan worked the layout out over (none of a plan's own streams
// gives such a batch).
struct Distances {
  const DistanceLayout* layout = nullptr;
  std::shared_ptr<const DistanceLayout> own;
  col::ArrayRef values;
};

// A batch's vectors as the distance kernel reads them, with the layout they
// are measured under.
struct Prepared {
  Distances measured;
  const col::FixedSizeListArray* as_is = nullptr;
  std::optional<col::FixedSizeListArray> relabelled;
  const col::FixedSizeListArray& vectors() const { return relabelled ? *relabelled : *as_is; }
};

Result<Prepared> prepare_vectors(const DistanceLayout& planned, const std::string& column,
                                 const col::RecordBatch& batch) {
  Prepared out;
  out.measured.layout = &planned;
  if (batch.schema() != planned.input && !batch.schema()->fields_equal(*planned.input)) {
    // A batch that lacks the vectors is refused as a batch, not as a plan.
    if (!batch.schema()->field_with_name(column))
      return pv::Err(Error::schema(fmt::format("column {} does not exist in dataset", column)));
    out.measured.own = PV_TRY(distance_layout(batch.schema(), column, planned.keeps_vectors));
    out.measured.layout = out.measured.own.get();
  }
  const DistanceLayout& layout = *out.measured.layout;
  const col::ArrayRef& array = batch.column(layout.vectors);
  // A vector is measured as null where it or the row's id is null: a null
  // vector has no distance, and measuring the values under it would rank a
  // row by data it does not hold. The vectors are measured as they are when
  // no id is null.
  const col::ArrayRef* ids = layout.row_ids ? &batch.column(*layout.row_ids) : nullptr;
  out.as_is = dynamic_cast<const col::FixedSizeListArray*>(array.get());
  if (!out.as_is || (ids && (*ids)->null_count() != 0)) {
    std::optional<col::NullBuffer> nulls = array->nulls();
    if (ids) nulls = col::NullBuffer::union_(nulls, (*ids)->nulls());
    out.relabelled.emplace(array->data().with_nulls_unchecked(std::move(nulls)));
  }
  return out;
}

// The distances the kernel gave for the prepared batch.
Result<Distances> measured_distances(Prepared prepared, const col::RecordBatch& batch, col::ArrayRef values) {
  if (values->len() != batch.num_rows())
    return pv::Err(Error::internal("the distance kernel gave a distance count other than the row count"));
  Distances out = std::move(prepared.measured);
  out.values = std::move(values);
  return out;
}

// Each batch is measured inside a debug span of the flat search (an empty
// span, made at no cost, while debug is off).
pv::tracing::Span distance_span() {
  return pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::vector::flat", "compute_distance");
}

Result<Distances> measure_distances(const DistanceLayout& planned, const std::string& column, const col::Array& query,
                                    DistanceType dt, const col::RecordBatch& batch) {
  const auto span = distance_span();
  const auto entered = span.enter();
  Prepared prepared = PV_TRY(prepare_vectors(planned, column, batch));
  auto values = VEXIL_TRY_ARROW(vexil_linalg::distance::batch_function(dt)(query, prepared.vectors()));
  return measured_distances(std::move(prepared), batch, std::move(values));
}

// `batch`'s columns its layout keeps, with `measured`'s distances after them.
col::RecordBatch with_distances(const col::RecordBatch& batch, Distances measured) {
  const DistanceLayout& layout = *measured.layout;
  std::vector<col::ArrayRef> columns;
  columns.reserve(layout.kept.size() + 1);
  for (size_t i : layout.kept) columns.push_back(batch.column(i));
  columns.push_back(std::move(measured.values));
  return col::RecordBatch::new_unchecked(layout.output, std::move(columns), batch.num_rows());
}

// `batch` with its distances to `query` appended as `layout` places them.
Result<col::RecordBatch> measure_batch(const DistanceLayout& planned, const std::string& column,
                                       const col::Array& query, DistanceType dt, const col::RecordBatch& batch) {
  return with_distances(batch, PV_TRY(measure_distances(planned, column, query, dt, batch)));
}

class KnnStream final : public q::RecordBatchStream {
 public:
  KnnStream(q::SendableRecordBatchStream input, std::shared_ptr<const DistanceLayout> layout, col::ArrayRef query,
            std::string column, DistanceType dt, size_t limit)
      : input_(std::move(input)),
        layout_(std::move(layout)),
        schema_(layout_->output),
        query_(std::move(query)),
        column_(std::move(column)),
        dt_(dt),
        limit_(std::max<size_t>(limit, 1)),
        pending_(std::make_shared<Finished<col::RecordBatch>>()) {}

  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      size_t in_flight = 0;
      {
        std::lock_guard lock(pending_->mu);
        if (!pending_->ready.empty()) {
          auto item = std::move(pending_->ready.front());
          pending_->ready.pop_front();
          --pending_->in_flight;
          co_return std::optional<Item>(std::move(item));
        }
        in_flight = pending_->in_flight;
      }
      if (!input_done_ && in_flight < limit_) {
        auto item = co_await input_->next();
        if (!item) {
          input_done_ = true;
          continue;
        }
        if (!item->has_value()) co_return std::move(item);
        auto batch = std::move(*item).value();
        if (batch.num_rows() == 0) continue;
        if (measured_in_place(batch, *layout_)) {
          auto measured = measure_batch(*layout_, column_, *query_, dt_, batch);
          if (!measured.has_value())
            co_return std::optional<Item>(pv::Err(to_query_error(std::move(measured).error())));
          co_return std::optional<Item>(std::move(measured).value());
        }
        {
          std::lock_guard lock(pending_->mu);
          ++pending_->in_flight;
        }
        post_job(pending_, [layout = layout_, query = query_, dt = dt_, column = column_, batch = std::move(batch)] {
          return measure_batch(*layout, column, *query, dt, batch);
        });
        continue;
      }
      if (input_done_ && in_flight == 0) co_return std::nullopt;
      co_await pending_->changed.notified();
    }
  }

 private:
  q::SendableRecordBatchStream input_;
  std::shared_ptr<const DistanceLayout> layout_;
  col::SchemaRef schema_;
  col::ArrayRef query_;
  std::string column_;
  DistanceType dt_;
  size_t limit_;
  bool input_done_ = false;
  std::shared_ptr<Finished<col::RecordBatch>> pending_;
};

// The check of the column's type, null when the schema has no such column.
vexil_core::Status check_vector_type(const col::DataType* type, const std::string& column) {
  if (!type) {
    return pv::Err(
        Error::io(vexil_core::error::box_text(fmt::format("Query column '{}' not found in input schema", column))));
  }
  const auto& t = *type;
  if (t.id() == col::TypeId::FixedSizeList && is_vector_item(t.item_field()->type().id())) return {};
  return pv::Err(Error::io(vexil_core::error::box_text(
      fmt::format("KNNFlatExec node: query column {} is not a vector. Expect FixedSizeList<Float32>, got {}", column,
                  t.to_string()))));
}

}  // namespace

vexil_core::Status check_vector_column(const col::Schema& schema, const std::string& column) {
  const col::Field* f = schema.field_with_name(column);
  return check_vector_type(f ? &f->type() : nullptr, column);
}

vexil_core::Status check_vector_column(const vexil_core::datatypes::Schema& schema, const std::string& column) {
  // The first top-level field of the name, as the Arrow schema's lookup finds it.
  auto f = std::find_if(schema.fields.begin(), schema.fields.end(),
                        [&](const vexil_core::datatypes::Field& x) { return x.name == column; });
  if (f == schema.fields.end()) return check_vector_type(nullptr, column);
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(*f);
  return check_vector_type(&type, column);
}

vexil_core::Status check_vector_column(const DatasetSource& source, const std::string& column) {
  // A top-level column's type is the one the source keeps; a dotted name is
  // looked up among the top-level fields as it stands.
  if (column.find('.') == std::string::npos)
    if (auto kept = kept_column_type(source, column)) return check_vector_type(kept.get(), column);
  return check_vector_column(source.schema(), column);
}

Result<std::shared_ptr<const DistanceLayout>> distance_layout(col::SchemaRef input, const std::string& column,
                                                              bool keep_vectors) {
  PV_TRY(check_vector_column(*input, column));
  DistanceLayout layout;
  layout.keeps_vectors = keep_vectors;
  col::Schema without = vexil_arrow::schema_without_column(*input, kDistance);
  if (!keep_vectors) without = vexil_arrow::schema_without_column(without, column);
  auto with = VEXIL_TRY_ARROW(vexil_arrow::schema_try_with_column(without, distance_field()));
  layout.output = std::make_shared<const col::Schema>(std::move(with));
  for (size_t i = 0; i < input->num_fields(); ++i) {
    const std::string& name = input->field(i).name();
    if (name == column) layout.vectors = i;
    if (name == kRowId) layout.row_ids = i;
    if (name != kDistance && (keep_vectors || name != column)) layout.kept.push_back(i);
  }
  layout.input = std::move(input);
  return std::make_shared<const DistanceLayout>(std::move(layout));
}

KNNVectorDistanceExec::KNNVectorDistanceExec(q::ExecutionPlanRef input, col::ArrayRef query, std::string column,
                                             DistanceType distance_type, std::shared_ptr<const DistanceLayout> layout,
                                             q::PlanProperties props)
    : input_(std::move(input)),
      query_(std::move(query)),
      column_(std::move(column)),
      distance_type_(distance_type),
      layout_(std::move(layout)),
      output_schema_(layout_->output),
      props_(std::move(props)) {}

Result<std::shared_ptr<const KNNVectorDistanceExec>> new_knn_distance_exec(q::ExecutionPlanRef input,
                                                                           const std::string& column,
                                                                           col::ArrayRef query,
                                                                           DistanceType distance_type,
                                                                           bool keep_vectors) {
  auto layout = PV_TRY(distance_layout(input->schema(), column, keep_vectors));
  q::PlanProperties props = input->properties();
  props.equivalence = q::EquivalenceProperties{layout->output};
  return std::make_shared<const KNNVectorDistanceExec>(std::move(input), std::move(query), column, distance_type,
                                                       std::move(layout), std::move(props));
}

std::string KNNVectorDistanceExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("KNNVectorDistanceExec")
      .field_with("input", [&](pv::DebugWriter& d) { d.write(input_->debug()); })
      .field_with("query", [&](pv::DebugWriter& d) { d.write(query_->to_string()); })
      .field("column", column_)
      .field("distance_type", distance_type_)
      .field_with("output_schema", [&](pv::DebugWriter& d) { d.write(output_schema_->to_string()); })
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .finish();
  return s;
}

std::string KNNVectorDistanceExec::display_line(q::DisplayFormat) const {
  return fmt::format("KNNVectorDistance: metric={}", vexil_linalg::distance::display_name(distance_type_));
}

q::QResult<q::ExecutionPlanRef> KNNVectorDistanceExec::with_new_children(
    std::vector<q::ExecutionPlanRef> children) const {
  if (children.size() != 1)
    return pv::Err(q::QueryError::internal("KNNVectorDistanceExec node must have exactly one child"));
  auto node = new_knn_distance_exec(std::move(children[0]), column_, query_, distance_type_, layout_->keeps_vectors);
  if (!node.has_value()) return pv::Err(to_query_error(std::move(node).error()));
  return q::ExecutionPlanRef(std::move(node).value());
}

q::QResult<q::SendableRecordBatchStream> KNNVectorDistanceExec::execute(size_t partition,
                                                                        q::TaskContextRef context) const {
  auto input = PV_TRY(input_->execute(partition, std::move(context)));
  return q::SendableRecordBatchStream(
      std::make_unique<KnnStream>(std::move(input), layout_, query_, column_, distance_type_, compute_threads()));
}

q::QResult<q::Statistics> KNNVectorDistanceExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  q::Statistics s = q::Statistics::unknown(*output_schema_);
  s.num_rows = in.num_rows;
  // The child's column entries stay at the positions of its columns that the
  // output keeps; `_distance` (last) stays unknown.
  auto child_schema = input_->schema();
  for (size_t i = 0; i + 1 < output_schema_->num_fields(); ++i) {
    auto pos = child_schema->index_of(output_schema_->field(i).name());
    if (pos && *pos < in.column_statistics.size()) s.column_statistics[i] = in.column_statistics[*pos];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Top-k by distance

namespace {

// What one thread made and hands on to others, released again by the thread
// that made it. The allocator serves each thread from an arena of its own and
// a free goes back to the arena the memory came from: a search freeing the
// best rows the compute threads picked for it waited on their arenas' locks
// while they allocated for the next batches (with eight callers, a third of
// the searches' waits). A thread gives back what it was handed to its maker
// (give_back), and the maker releases it the next time it measures a batch
// (release_given) or as it stops measuring (Measuring). What waits for a
// thread that stopped is only picked rows, k at most per batch of the
// searches it measured for (rows that share a batch's columns are not given
// back, see Selected), and goes as the thread measures again.
class MadeHere {
 public:
  // The calling thread measures while one is in scope.
  class Measuring {
   public:
    Measuring() : own_(mine()) {
      std::lock_guard lock(own_->mu_);
      ++own_->measuring_;
    }
    Measuring(const Measuring&) = delete;
    Measuring& operator=(const Measuring&) = delete;
    ~Measuring() {
      std::vector<col::RecordBatch> batches;
      std::vector<std::vector<uint64_t>> seqs;
      std::lock_guard lock(own_->mu_);
      if (--own_->measuring_ != 0) return;
      batches.swap(own_->batches_);
      seqs.swap(own_->seqs_);
      own_->given_.store(false, std::memory_order_relaxed);
    }

   private:
    std::shared_ptr<MadeHere> own_;
  };

  // The calling thread's own.
  static const std::shared_ptr<MadeHere>& mine() {
    thread_local const std::shared_ptr<MadeHere> own = std::make_shared<MadeHere>();
    return own;
  }

  // Hands `rows` back to be released by its maker (at once when the
  // calling thread is the maker, or the maker is unknown).
  static void give_back(const std::shared_ptr<MadeHere>& maker, col::RecordBatch rows,
                        std::vector<uint64_t> seqs = {}) {
    if (!maker || maker == mine()) return;
    std::lock_guard lock(maker->mu_);
    maker->batches_.push_back(std::move(rows));
    if (seqs.capacity() != 0) maker->seqs_.push_back(std::move(seqs));
    maker->given_.store(true, std::memory_order_release);
  }

  // Releases what others gave back to the calling thread.
  static void release_given() {
    MadeHere& own = *mine();
    if (!own.given_.load(std::memory_order_acquire)) return;
    std::vector<col::RecordBatch> batches;
    std::vector<std::vector<uint64_t>> seqs;
    {
      std::lock_guard lock(own.mu_);
      batches.swap(own.batches_);
      seqs.swap(own.seqs_);
      own.given_.store(false, std::memory_order_relaxed);
    }
  }

 private:
  std::mutex mu_;
  size_t measuring_ = 0;
  std::atomic<bool> given_{false};
  std::vector<col::RecordBatch> batches_;
  std::vector<std::vector<uint64_t>> seqs_;
};

// Rows ordered by (distance under the IEEE total order, nulls after every
// number) then by arrival.
struct Candidate {
  uint64_t key;
  uint64_t seq;
  uint32_t batch;
  uint32_t row;
};
bool before(const Candidate& a, const Candidate& b) { return a.key != b.key ? a.key < b.key : a.seq < b.seq; }
struct HeapLess {
  bool operator()(const Candidate& a, const Candidate& b) const { return before(a, b); }
};

// `nullable`: whether `d` has nulls at all (most batches have none).
// The key of a number: below every null's, in the IEEE total order.
uint64_t number_key(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  return bits;
}

// The number whose key is `key`, or NaN for a null's key (above every
// number's: nothing is passed over by it).
float farthest_value(uint64_t key) {
  if (key >> 32) return std::numeric_limits<float>::quiet_NaN();
  const uint32_t k = uint32_t(key);
  const uint32_t bits = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
  return std::bit_cast<float>(bits);
}

uint64_t order_key(const col::Float32Array& d, int64_t i, bool nullable = true) {
  if (nullable && d.is_null(i)) return uint64_t(1) << 32;
  return number_key(d.value(i));
}

// The candidates' rows, in candidate order, as one batch.
Result<col::RecordBatch> gather(const col::SchemaRef& schema, const std::vector<col::RecordBatch>& batches,
                                const std::vector<Candidate>& rows) {
  if (rows.empty()) return col::RecordBatch::new_empty(schema);
  std::vector<std::pair<size_t, size_t>> idx;
  idx.reserve(rows.size());
  for (const auto& c : rows) idx.emplace_back(c.batch, c.row);
  // The rows leave under the first batch's fields; the picks are checked
  // against each column's rows by the gather itself.
  const auto& fields = batches.front().schema();
  for (const auto& b : batches)
    if (b.num_columns() != fields->num_fields())
      return pv::Err(Error::internal("the top-k node was given batches of different columns"));
  std::vector<col::ArrayRef> columns;
  columns.reserve(fields->num_fields());
  std::vector<col::ArrayRef> sources(batches.size());
  for (size_t c = 0; c < fields->num_fields(); ++c) {
    for (size_t b = 0; b < batches.size(); ++b) sources[b] = batches[b].column(c);
    columns.push_back(VEXIL_TRY_ARROW(col::interleave(sources, idx)));
  }
  return col::RecordBatch::new_unchecked(fields, std::move(columns), int64_t(rows.size()));
}

// The heap holds the k best rows so far once k rows have come; until then
// the rows are only appended, and rows that come in order (the one batch of
// an index's candidates, nearest first) leave as the batch itself.
class TopK {
 public:
  TopK(col::SchemaRef schema, size_t distance_index, size_t k)
      : schema_(std::move(schema)), index_(distance_index), k_(k) {}
  TopK(const TopK&) = delete;
  TopK& operator=(const TopK&) = delete;
  ~TopK() { give_back_all(); }

  // Rows order after every row pushed before them, unless `seqs` gives
  // each row its place in the input.
  // `maker`: the thread that made `batch`, which releases it once the rows
  // are no longer kept (MadeHere).
  vexil_core::Status push(const col::RecordBatch& batch, const std::vector<uint64_t>* seqs = nullptr,
                          const std::shared_ptr<MadeHere>& maker = nullptr) {
    if (k_ == 0 || batch.num_rows() == 0) return {};
    const auto* d = dynamic_cast<const col::Float32Array*>(batch.column(index_).get());
    if (!d) return pv::Err(Error::internal("_distance column is not a Float32Array"));
    if (seqs && seqs->size() != size_t(batch.num_rows()))
      return pv::Err(Error::internal("the top-k node was given a batch without the place of each row"));
    uint32_t b = uint32_t(batches_.size());
    bool used = false;
    const bool nullable = d->null_count() != 0;
    if (heap_.empty()) heap_.reserve(std::min(k_, size_t(batch.num_rows())));
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      Candidate c{order_key(*d, i, nullable), seqs ? (*seqs)[size_t(i)] : seq_++, b, uint32_t(i)};
      if (heap_.size() < k_) {
        heap_.push_back(c);
        used = true;
        continue;
      }
      if (!heaped_) {
        std::make_heap(heap_.begin(), heap_.end(), HeapLess{});
        heaped_ = true;
      }
      if (before(c, heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), HeapLess{});
        heap_.back() = c;
        std::push_heap(heap_.begin(), heap_.end(), HeapLess{});
        used = true;
      }
    }
    if (used) {
      batches_.push_back(batch);
      makers_.push_back(maker);
    }
    // Batches kept only for a few rows are folded into one batch of the
    // current k rows, so that memory stays near k rows.
    if (batches_.size() > 16) PV_TRY(compact());
    return {};
  }

  // The key of the farthest of the k rows kept, once k rows came.
  std::optional<uint64_t> farthest_key() const {
    if (k_ == 0 || heap_.size() < k_) return std::nullopt;
    if (heaped_) return heap_.front().key;
    return std::max_element(heap_.begin(), heap_.end(), before)->key;
  }

  Result<col::RecordBatch> finish() {
    if (heaped_ || !std::is_sorted(heap_.begin(), heap_.end(), before)) std::sort(heap_.begin(), heap_.end(), before);
    if (batches_.size() == 1 && in_place()) {
      const col::RecordBatch& only = batches_.front();
      if (heap_.size() == size_t(only.num_rows())) return only;
      return only.slice(0, int64_t(heap_.size()));
    }
    return gather(schema_, batches_, heap_);
  }

 private:
  // The sorted rows are the first rows of the first batch, in its order.
  bool in_place() const {
    for (size_t i = 0; i < heap_.size(); ++i)
      if (heap_[i].batch != 0 || heap_[i].row != i) return false;
    return true;
  }

  vexil_core::Status compact() {
    std::sort(heap_.begin(), heap_.end(), before);
    auto one = PV_TRY(gather(schema_, batches_, heap_));
    give_back_all();
    batches_.assign(1, std::move(one));
    makers_.assign(1, nullptr);
    for (uint32_t i = 0; i < heap_.size(); ++i) {
      heap_[i].batch = 0;
      heap_[i].row = i;
    }
    if (heaped_) std::make_heap(heap_.begin(), heap_.end(), HeapLess{});
    return {};
  }

  void give_back_all() {
    for (size_t i = 0; i < batches_.size(); ++i) MadeHere::give_back(makers_[i], std::move(batches_[i]));
    batches_.clear();
    makers_.clear();
  }

  col::SchemaRef schema_;
  size_t index_;
  size_t k_;
  uint64_t seq_ = 0;
  std::vector<Candidate> heap_;
  // `heap_` is a heap (it holds k rows); before, it holds the rows in the
  // order they came.
  bool heaped_ = false;
  std::vector<col::RecordBatch> batches_;
  std::vector<std::shared_ptr<MadeHere>> makers_;
};

class TopKStream final : public q::RecordBatchStream {
 public:
  TopKStream(q::SendableRecordBatchStream input, col::SchemaRef schema, size_t index, size_t k)
      : input_(std::move(input)), schema_(schema), topk_(std::move(schema), index, k) {}
  col::SchemaRef schema() const override { return schema_; }
  // One item, the k nearest (or an error), then the end: a consumer knows
  // after it that nothing follows.
  q::SizeHint size_hint() const override { return {0, done_ ? 0 : 1}; }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (done_) co_return std::nullopt;
    for (;;) {
      auto item = co_await input_->next();
      if (!item) break;
      if (!item->has_value()) {
        done_ = true;
        co_return std::move(item);
      }
      auto st = topk_.push(item->value());
      if (!st.has_value()) {
        done_ = true;
        co_return std::optional<Item>(pv::Err(to_query_error(std::move(st).error())));
      }
    }
    done_ = true;
    auto out = topk_.finish();
    if (!out.has_value()) co_return std::optional<Item>(pv::Err(to_query_error(std::move(out).error())));
    co_return std::optional<Item>(std::move(out).value());
  }

 private:
  q::SendableRecordBatchStream input_;
  col::SchemaRef schema_;
  TopK topk_;
  bool done_ = false;
};

// The distance node and the top-k node above it run as one: a small search
// is measured in the stream's task; past kInTaskSearchBytes its batches are
// queued to be measured by any free compute thread or search task, and only
// each batch's k best rows leave the measure, so the vectors are released
// as soon as the search takes those rows. Rows of equal distance come in row-id order
// (see TiePlaces) whatever order the batches are measured in.
struct Selected {
  col::RecordBatch rows;
  std::vector<uint64_t> seqs;
  // The thread that picked them when another than the search's own
  // (MadeHere); none when the rows are the measured batch's own columns,
  // which are released where the search lets them go, not held for a
  // thread that may not measure again for long.
  std::shared_ptr<MadeHere> maker;
  bool shares_batch = false;
};

// The place of each row among rows of equal distance. Measured rows carry
// their row id, which orders them as they are stored whatever order the
// scan delivered their batches in; rows without a distance (no vector or no
// row id) keep their input order `first_seq + row` behind them.
class TiePlaces {
 public:
  TiePlaces(const col::RecordBatch& batch, const DistanceLayout& layout, const col::Float32Array& d, uint64_t first_seq)
      : d_(d),
        ids_(layout.row_ids ? dynamic_cast<const col::UInt64Array*>(batch.column(*layout.row_ids).get()) : nullptr),
        nullable_(d.null_count() != 0 || (ids_ && ids_->null_count() != 0)),
        first_seq_(first_seq) {}

  uint64_t operator()(size_t i) const {
    const int64_t r = int64_t(i);
    const bool measured = ids_ && (!nullable_ || (!d_.is_null(r) && !ids_->is_null(r)));
    return measured ? ids_->value(r) : (uint64_t(1) << 63) | (first_seq_ + i);
  }

 private:
  const col::Float32Array& d_;
  const col::UInt64Array* ids_;
  bool nullable_;
  uint64_t first_seq_;
};

// No bound on the rows a batch may hand on (select_best), and the key of a
// null distance, above every number's.
constexpr uint64_t kNoBound = ~uint64_t{0};
constexpr uint64_t kNullKey = uint64_t(1) << 32;

// The k best rows of `batch` by (measured distance, place among ties), with
// their places: a row enters the best by one comparison with the farthest
// kept, and only the rows kept are taken, with their distances. With a
// `bound` (the key of the k-th best distance the search kept so far), only
// the rows whose key is not above it: a farther row would not enter the
// search's best, as k rows nearer than it are there already, so the batches
// measured once the search has k rows hand on a few rows, or none, and take
// nothing else of their columns.
Result<Selected> select_best(const col::RecordBatch& batch, Distances measured, size_t k, uint64_t first_seq,
                             uint64_t bound = kNoBound) {
  const DistanceLayout& layout = *measured.layout;
  const auto* d = dynamic_cast<const col::Float32Array*>(measured.values.get());
  if (!d) return pv::Err(Error::internal("_distance column is not a Float32Array"));
  const size_t n = size_t(batch.num_rows());
  const TiePlaces ties(batch, layout, *d, first_seq);
  // A null's key leaves out nothing.
  if (bound >= kNullKey) bound = kNoBound;
  const size_t keep = std::min(k, n);
  Selected out;
  out.seqs.reserve(keep);
  if (keep == n && bound == kNoBound) {
    // Every row stays: the batch is kept as it stands.
    for (size_t i = 0; i < n; ++i) out.seqs.push_back(ties(i));
    out.rows = with_distances(batch, std::move(measured));
    out.shares_batch = true;
    return out;
  }
  struct Ranked {
    uint64_t key, tie;
    uint32_t row;
    bool operator<(const Ranked& o) const {
      return key != o.key ? key < o.key : tie != o.tie ? tie < o.tie : row < o.row;
    }
  };
  // A heap of the best rows so far, the farthest on top, once k are in.
  std::vector<Ranked> best;
  best.reserve(keep);
  const bool nullable = d->null_count() != 0;
  // A row is looked at further only when its key is not above the farthest
  // kept one's (the bound until k are kept); the rows whose distance is
  // greater than the farthest number are passed over in blocks first.
  const std::span<const float> values = d->values().first(n);
  uint64_t farthest = bound;
  float farthest_number = farthest_value(farthest);
  for (size_t i = 0; keep != 0; ++i) {
    i = vexil_linalg::distance::first_entering(values, i, farthest_number,
                                               [farthest](float v) { return number_key(v) <= farthest; });
    if (i == n) break;
    const Ranked r{order_key(*d, int64_t(i), nullable), ties(i), uint32_t(i)};
    if (r.key > farthest) continue;
    if (best.size() < keep) {
      best.push_back(r);
      if (best.size() < keep) continue;
      std::make_heap(best.begin(), best.end());
    } else {
      if (!(r < best.front())) continue;
      std::pop_heap(best.begin(), best.end());
      best.back() = r;
      std::push_heap(best.begin(), best.end());
    }
    farthest = best.front().key;
    farthest_number = farthest_value(farthest);
  }
  if (best.empty()) {
    out.rows = col::RecordBatch::new_empty(layout.output);
    return out;
  }
  std::sort(best.begin(), best.end());
  std::vector<uint32_t> rows;
  rows.reserve(best.size());
  for (const auto& r : best) {
    rows.push_back(r.row);
    out.seqs.push_back(r.tie);
  }
  std::vector<col::ArrayRef> columns;
  columns.reserve(layout.kept.size() + 1);
  for (size_t i : layout.kept) columns.push_back(VEXIL_TRY_ARROW(col::take_u32(*batch.column(i), rows)));
  columns.push_back(VEXIL_TRY_ARROW(col::take_u32(*measured.values, rows)));
  out.rows = col::RecordBatch::new_unchecked(layout.output, std::move(columns), int64_t(rows.size()));
  return out;
}

// select_best of `batch` with its distances to `query`.
Result<Selected> measure_best(const DistanceLayout& planned, const std::string& column, const col::Array& query,
                              DistanceType dt, const col::RecordBatch& batch, size_t k, uint64_t first_seq,
                              uint64_t bound) {
  return select_best(batch, PV_TRY(measure_distances(planned, column, query, dt, batch)), k, first_seq, bound);
}

// One nearest search whose batches wait in the measure queue: what each
// batch is measured with, and the best rows of those measured, in the
// order they were measured in.
struct QueuedSearch {
  std::shared_ptr<const DistanceLayout> layout;
  col::ArrayRef query;
  std::string column;
  DistanceType dt;
  size_t k = 0;
  std::mutex mu;
  std::deque<q::QResult<Selected>> ready;
  // Batches queued or being measured whose rows are not in `ready` yet,
  // and the bytes of the vectors of those still queued.
  size_t outstanding = 0;
  uint64_t waiting_bytes = 0;
  // Batches measured by other threads, handed back with their rows to be
  // released by the search's own task, which made them: a thread freeing
  // memory another thread's allocations came from waits on that thread's
  // arena of the allocator, and eight searches at once measuring each
  // other's batches spent about a sixth of their time there.
  std::vector<col::RecordBatch> measured;
  pv::runtime::Notify changed;
  // The key of the k-th best distance the search keeps so far (kNoBound
  // until it keeps k rows), set by the search's own task: the batches
  // measured after it hand on only the rows not farther (select_best).
  std::atomic<uint64_t> farthest{kNoBound};

  // The k best rows of `batch`, whose first row is at `first` in the scan.
  Result<Selected> best_of(const col::RecordBatch& batch, uint64_t first) const {
    return measure_best(*layout, column, *query, dt, batch, k, first, farthest.load(std::memory_order_relaxed));
  }
};

// Where the f32 vectors an L2 search measures in `batch` start, when they
// can be measured side by side with other searches' (null otherwise).
const float* side_by_side_key(const QueuedSearch& search, const col::RecordBatch& batch) {
  const DistanceLayout& layout = *search.layout;
  if (search.dt != DistanceType::L2) return nullptr;
  if (batch.schema() != layout.input && !batch.schema()->fields_equal(*layout.input)) return nullptr;
  const auto* v = dynamic_cast<const col::FixedSizeListArray*>(batch.column(layout.vectors).get());
  if (!v || v->value_length() <= 0) return nullptr;
  const auto* items = col::as_primitive<col::Float32Type>(*v->values());
  if (!items) return nullptr;
  return items->values().data() + size_t(v->offset()) * size_t(v->value_length());
}

// The batches of the nearest searches under way that wait to be measured,
// taken by whichever compute thread or search task is free: the batch
// nearest the start of its scan first, then the one queued first. Searches
// of one table side by side thus read each part of it at about the same
// time, while the part is still in the processor's cache, rather than each
// search its own part of the table at once; a search that started later
// catches up with those before it.
class MeasureQueue {
 public:
  struct Entry {
    uint64_t position = 0;
    uint64_t order = 0;
    std::shared_ptr<QueuedSearch> search;
    std::optional<col::RecordBatch> batch;
    uint64_t bytes = 0;
    // Where the batch's vectors start when an L2 search measures them as
    // f32 values (null otherwise): batches of several searches at the same
    // place over the same values are measured in one pass over them.
    const float* shared = nullptr;
  };

  // The process's queue; never destroyed, as compute threads may still take
  // from it while the process ends.
  static MeasureQueue& get() {
    static MeasureQueue* queue = new MeasureQueue();
    return *queue;
  }

  // Queues a batch of `search` at `position` (the place of its first row
  // in the scan) and says whether one more compute thread should help:
  // more batches wait than helpers take them.
  bool push(std::shared_ptr<QueuedSearch> search, col::RecordBatch batch, uint64_t position, uint64_t bytes) {
    {
      std::lock_guard lock(search->mu);
      ++search->outstanding;
      search->waiting_bytes += bytes;
    }
    const float* shared = side_by_side_key(*search, batch);
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{position, next_order_++, std::move(search), std::move(batch), bytes, shared});
    std::push_heap(entries_.begin(), entries_.end(), Later{});
    return wants_helper_locked();
  }

  // Whether one more helper should be posted: more batches wait than
  // helpers and searches take, and no helper posted before is still to
  // start (that one posts the next as it starts, see post_helper).
  bool wants_helper() {
    std::lock_guard lock(mu_);
    return wants_helper_locked();
  }

  // A search under way, whose task takes batches from the queue between
  // reads of its scan: counted among the threads that measure them.
  struct Searching {
    explicit Searching(MeasureQueue& q) : queue(q) {
      std::lock_guard lock(queue.mu_);
      ++queue.searches_;
    }
    ~Searching() {
      std::lock_guard lock(queue.mu_);
      --queue.searches_;
    }
    MeasureQueue& queue;
  };

  // The next batch to measure, if one waits, with the batches of other
  // searches waiting at its place over the same vectors (none when nothing
  // waits).
  std::vector<Entry> pop() {
    std::lock_guard lock(mu_);
    return pop_group_locked();
  }

  // A helper counted in from its posting: `slot` waits here until the
  // helper starts.
  void add_helper(vexil_core::utils::runtime::ComputeSlot slot) {
    std::lock_guard lock(mu_);
    ++helpers_;
    waiting_slots_.push_back(std::move(slot));
  }
  // The slot of a helper that starts; none when no batch was left for it
  // (its slot went back then).
  std::optional<vexil_core::utils::runtime::ComputeSlot> start_helper() {
    std::lock_guard lock(mu_);
    if (waiting_slots_.empty()) return std::nullopt;
    std::optional<vexil_core::utils::runtime::ComputeSlot> slot(std::move(waiting_slots_.back()));
    waiting_slots_.pop_back();
    return slot;
  }
  // The next batch for a helper; none, and the helper counted out, when
  // none waits.
  std::vector<Entry> pop_for_helper() {
    std::lock_guard lock(mu_);
    auto group = pop_group_locked();
    if (group.empty()) --helpers_;
    return group;
  }

  // Drops the batches of a search that ended before they were measured
  // (released once the queue is let go).
  void drop(const QueuedSearch* search) {
    std::vector<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      auto kept = std::partition(entries_.begin(), entries_.end(),
                                 [search](const Entry& e) { return e.search.get() != search; });
      if (kept == entries_.end()) return;
      dropped.assign(std::make_move_iterator(kept), std::make_move_iterator(entries_.end()));
      entries_.erase(kept, entries_.end());
      std::make_heap(entries_.begin(), entries_.end(), Later{});
      give_back_waiting_locked();
    }
  }

 private:
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.position != b.position ? a.position > b.position : a.order > b.order;
    }
  };
  // Batches measured in one pass at most: the pass holds a distance buffer
  // for each.
  static constexpr size_t kSideBySide = 16;

  // The batch on top, and those of other searches over the same vectors
  // queued at its place (the next on top, as their places are equal).
  std::vector<Entry> pop_group_locked() {
    std::vector<Entry> group;
    auto first = pop_locked();
    if (!first) return group;
    const uint64_t position = first->position, bytes = first->bytes;
    const float* shared = first->shared;
    group.push_back(std::move(*first));
    while (shared && group.size() < kSideBySide && !entries_.empty()) {
      const Entry& top = entries_.front();
      if (top.position != position || top.shared != shared || top.bytes != bytes) break;
      group.push_back(std::move(*pop_locked()));
    }
    return group;
  }

  std::optional<Entry> pop_locked() {
    if (entries_.empty()) return std::nullopt;
    std::pop_heap(entries_.begin(), entries_.end(), Later{});
    std::optional<Entry> e(std::move(entries_.back()));
    entries_.pop_back();
    give_back_waiting_locked();
    std::lock_guard lock(e->search->mu);
    e->search->waiting_bytes -= e->bytes;
    return e;
  }
  // A post to the compute pool wakes one of its idle threads, and the
  // waker waits on that wake-up while other threads come and go from it:
  // on a loaded machine, searches under way spent most of their time
  // there, each posting a helper for each batch it queued.
  bool wants_helper_locked() const {
    return entries_.size() > helpers_ + searches_ && waiting_slots_.empty();
  }
  // Once no batch waits, the helpers posted but not started have nothing to
  // take: their slots go back at once, not when a busy pool gets to them.
  // (Held on, a search that measured its batches itself returned while
  // they still counted as compute threads at work, and the next search or
  // caller counting free threads found fewer than there were.)
  void give_back_waiting_locked() {
    if (!entries_.empty() || waiting_slots_.empty()) return;
    helpers_ -= waiting_slots_.size();
    waiting_slots_.clear();
  }
  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t next_order_ = 0;
  size_t helpers_ = 0;
  size_t searches_ = 0;
  std::vector<vexil_core::utils::runtime::ComputeSlot> waiting_slots_;
};

// Measures a queued batch for its search (a throw is reported as a failed
// join, as a spawned task's would be).
q::QResult<Selected> measure_entry(MeasureQueue::Entry& e) {
  return run_caught<Selected>([&] { return e.search->best_of(*e.batch, e.position); });
}

// The picks of a measured batch, marked as made by the calling thread.
q::QResult<Selected> made_here(q::QResult<Selected> picked) {
  if (picked.has_value() && !picked.value().shares_batch) picked.value().maker = MadeHere::mine();
  return picked;
}

// Hands the search of a measured batch its k best rows (or the error) and
// the batch to release, then wakes it.
void deliver(MeasureQueue::Entry& e, q::QResult<Selected> out) {
  QueuedSearch& search = *e.search;
  {
    std::lock_guard lock(search.mu);
    search.ready.push_back(std::move(out));
    if (e.batch) search.measured.push_back(std::move(*e.batch));
    --search.outstanding;
  }
  e.batch.reset();
  search.changed.notify_one();
}

// The distances of the batches of a group (several searches' batches over
// the same vectors), measured in one pass over the vectors; each batch's
// result is the one measure_distances gives it.
Result<std::vector<Result<Distances>>> measure_side_by_side(const std::vector<MeasureQueue::Entry>& group) {
  std::vector<Result<Prepared>> prepared;
  prepared.reserve(group.size());
  std::vector<vexil_linalg::distance::l2::QueryAndCandidates> pairs;
  std::vector<size_t> pair_of(group.size(), 0);
  for (size_t i = 0; i < group.size(); ++i) {
    const QueuedSearch& search = *group[i].search;
    const auto span = distance_span();
    const auto entered = span.enter();
    prepared.push_back(prepare_vectors(*search.layout, search.column, *group[i].batch));
    if (!prepared.back().has_value()) continue;
    pair_of[i] = pairs.size();
    pairs.push_back({search.query.get(), &prepared.back().value().vectors()});
  }
  auto values = vexil_linalg::distance::l2::batch_l2_distances(pairs);
  std::vector<Result<Distances>> out;
  out.reserve(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    if (!prepared[i].has_value()) {
      out.push_back(pv::Err(std::move(prepared[i]).error()));
      continue;
    }
    auto v = vexil_core::from_arrow(std::move(values[pair_of[i]]));
    if (!v.has_value()) {
      out.push_back(pv::Err(std::move(v).error()));
      continue;
    }
    out.push_back(measured_distances(std::move(prepared[i]).value(), *group[i].batch, std::move(v).value()));
  }
  return out;
}

// measure_entry of each batch of a group, the group's vectors read once
// where its searches measure them alike; `deliver` hands the batches back.
std::vector<q::QResult<Selected>> measure_entries(std::vector<MeasureQueue::Entry>& group) {
  MadeHere::release_given();
  std::vector<q::QResult<Selected>> out;
  out.reserve(group.size());
  if (group.size() == 1) {
    out.push_back(made_here(measure_entry(group.front())));
    return out;
  }
  auto measured = run_caught<std::vector<Result<Distances>>>([&] { return measure_side_by_side(group); });
  for (auto& e : group) {
    // Should the pass itself fail, each batch is measured alone.
    if (!measured.has_value()) {
      out.push_back(made_here(measure_entry(e)));
      continue;
    }
    const size_t i = out.size();
    out.push_back(made_here(run_caught<Selected>([&]() -> Result<Selected> {
      Result<Distances>& d = measured.value()[i];
      if (!d.has_value()) return pv::Err(std::move(d).error());
      return select_best(*e.batch, std::move(d).value(), e.search->k, e.position,
                         e.search->farthest.load(std::memory_order_relaxed));
    })));
  }
  return out;
}

void measure_queued(std::vector<MeasureQueue::Entry> group) {
  const MadeHere::Measuring measuring;
  auto out = measure_entries(group);
  for (size_t i = 0; i < group.size(); ++i) deliver(group[i], std::move(out[i]));
}

// A compute thread that takes queued batches, whichever search they are
// of, until none waits. Its slot goes back before its last batch is handed
// over: a search woken by it does not return while the helper still counts
// as a compute thread at work.
void post_helper(vexil_core::utils::runtime::ComputeSlot slot) {
  MeasureQueue::get().add_helper(std::move(slot));
  auto job = [] {
    auto& queue = MeasureQueue::get();
    auto held = queue.start_helper();
    if (!held) return;
    if (queue.wants_helper())
      if (auto slot = vexil_core::utils::runtime::ComputeSlot::try_take()) post_helper(std::move(*slot));
    const MadeHere::Measuring measuring;
    auto group = queue.pop_for_helper();
    while (!group.empty()) {
      auto out = measure_entries(group);
      auto next = queue.pop_for_helper();
      if (next.empty()) held.reset();
      for (size_t i = 0; i < group.size(); ++i) deliver(group[i], std::move(out[i]));
      group = std::move(next);
    }
  };
  boost::asio::post(vexil_core::utils::runtime::cpu_runtime().get_executor(), std::move(job));
}

class KnnTopKStream final : public q::RecordBatchStream {
 public:
  KnnTopKStream(q::SendableRecordBatchStream input, col::SchemaRef schema, std::shared_ptr<const DistanceLayout> layout,
                col::ArrayRef query, std::string column, DistanceType dt, size_t distance_index, size_t k)
      : input_(std::move(input)),
        schema_(schema),
        search_(std::make_shared<QueuedSearch>()),
        topk_(std::move(schema), distance_index, k) {
    search_->layout = std::move(layout);
    search_->query = std::move(query);
    search_->column = std::move(column);
    search_->dt = dt;
    search_->k = k;
  }
  // Batches still queued are not measured for a search that is gone.
  ~KnnTopKStream() override { MeasureQueue::get().drop(search_.get()); }

  col::SchemaRef schema() const override { return schema_; }
  // One item, the k nearest (or an error), then the end.
  q::SizeHint size_hint() const override { return {0, done_ ? 0 : 1}; }

  vexil_core::Status push(const Selected& picked) {
    PV_TRY(topk_.push(picked.rows, &picked.seqs, picked.maker));
    if (auto farthest = topk_.farthest_key()) search_->farthest.store(*farthest, std::memory_order_relaxed);
    return {};
  }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (done_) co_return std::nullopt;
    auto fail = [this](Error e) {
      done_ = true;
      MeasureQueue::get().drop(search_.get());
      return std::optional<Item>(pv::Err(to_query_error(std::move(e))));
    };
    auto& queue = MeasureQueue::get();
    // This task's own thread, counted among the compute work in progress.
    const auto own = vexil_core::utils::runtime::ComputeSlot::held();
    const MeasureQueue::Searching searching(queue);
    for (;;) {
      std::optional<q::QResult<Selected>> ready;
      size_t outstanding = 0;
      uint64_t waiting_bytes = 0;
      std::vector<col::RecordBatch> measured;
      {
        std::lock_guard lock(search_->mu);
        measured.swap(search_->measured);
        if (!search_->ready.empty()) {
          ready.emplace(std::move(search_->ready.front()));
          search_->ready.pop_front();
        }
        outstanding = search_->outstanding;
        waiting_bytes = search_->waiting_bytes;
      }
      measured.clear();
      if (ready) {
        if (!ready->has_value()) {
          done_ = true;
          queue.drop(search_.get());
          co_return std::optional<Item>(pv::Err(std::move(*ready).error()));
        }
        Selected& picked = ready->value();
        auto st = push(picked);
        MadeHere::give_back(picked.maker, std::move(picked.rows), std::move(picked.seqs));
        if (!st.has_value()) co_return fail(std::move(st).error());
        continue;
      }
      // The scan is read ahead of the measure by up to kQueuedSearchBytes.
      if (!input_done_ && waiting_bytes < kQueuedSearchBytes) {
        auto item = co_await input_->next();
        if (!item) {
          input_done_ = true;
          continue;
        }
        if (!item->has_value()) {
          done_ = true;
          queue.drop(search_.get());
          co_return std::move(item);
        }
        auto batch = std::move(*item).value();
        if (batch.num_rows() == 0) continue;
        const uint64_t first = next_seq_;
        next_seq_ += uint64_t(batch.num_rows());
        if (search_->k == 0) continue;
        const uint64_t bytes = vector_bytes(batch, *search_->layout);
        // A small search is measured here, batch after batch.
        if (outstanding == 0 && in_task_bytes_ + bytes <= kInTaskSearchBytes) {
          in_task_bytes_ += bytes;
          auto picked = search_->best_of(batch, first);
          if (!picked.has_value()) co_return fail(std::move(picked).error());
          if (auto st = push(picked.value()); !st.has_value()) co_return fail(std::move(st).error());
          continue;
        }
        // Past it, the batch is queued, and a free compute thread helps
        // while more batches wait than helpers take.
        if (queue.push(search_, std::move(batch), first, bytes))
          if (auto slot = vexil_core::utils::runtime::ComputeSlot::try_take()) post_helper(std::move(*slot));
        continue;
      }
      if (input_done_ && outstanding == 0) break;
      // The task measures what comes first in the queue (of this search or
      // another) until its own batches are measured or more can be read.
      if (auto group = queue.pop(); !group.empty()) {
        measure_queued(std::move(group));
        continue;
      }
      co_await search_->changed.notified();
    }
    done_ = true;
    auto out = topk_.finish();
    if (!out.has_value()) co_return std::optional<Item>(pv::Err(to_query_error(std::move(out).error())));
    co_return std::optional<Item>(std::move(out).value());
  }

 private:
  q::SendableRecordBatchStream input_;
  col::SchemaRef schema_;
  std::shared_ptr<QueuedSearch> search_;
  TopK topk_;
  // Bytes of vectors measured in this task before any batch was queued.
  uint64_t in_task_bytes_ = 0;
  uint64_t next_seq_ = 0;
  bool input_done_ = false;
  bool done_ = false;
};

}  // namespace

Result<col::RecordBatch> top_k_rows(col::SchemaRef schema, const std::vector<col::RecordBatch>& batches,
                                    size_t distance_index, size_t k) {
  TopK topk(std::move(schema), distance_index, k);
  for (const auto& b : batches) PV_TRY(topk.push(b));
  return topk.finish();
}

DistanceTopKExec::DistanceTopKExec(q::ExecutionPlanRef input, size_t k)
    : input_(std::move(input)),
      k_(k),
      distance_index_(input_->schema()->index_of(kDistance).value_or(0)),
      props_(q::PlanProperties::make(input_->schema(), q::Partitioning::unknown(1))) {}

Result<std::shared_ptr<const DistanceTopKExec>> DistanceTopKExec::try_new(q::ExecutionPlanRef input, size_t k) {
  auto schema = input->schema();
  auto pos = schema->index_of(kDistance);
  if (!pos || schema->field(*pos).type().id() != col::TypeId::Float32) {
    return pv::Err(Error::internal("the top-k node needs a Float32 column _distance"));
  }
  if (input->output_partition_count() != 1) {
    return pv::Err(Error::internal("the top-k node needs a single input partition"));
  }
  return std::make_shared<const DistanceTopKExec>(std::move(input), k);
}

std::string DistanceTopKExec::display_line(q::DisplayFormat) const {
  return fmt::format("SortExec: TopK(fetch={}), expr=[{}@{} ASC NULLS LAST]", k_, kDistance, distance_index_);
}

q::QResult<q::ExecutionPlanRef> DistanceTopKExec::with_new_children(std::vector<q::ExecutionPlanRef> children) const {
  if (children.size() != 1) return pv::Err(q::QueryError::internal("SortExec wrong number of children"));
  auto node = try_new(std::move(children[0]), k_);
  if (!node.has_value()) return pv::Err(to_query_error(std::move(node).error()));
  return q::ExecutionPlanRef(std::move(node).value());
}

q::QResult<q::SendableRecordBatchStream> DistanceTopKExec::execute(size_t partition, q::TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  // Over the distance node, both run as one stream (same rows, same order).
  if (const auto* knn = dynamic_cast<const KNNVectorDistanceExec*>(input_.get());
      knn && knn->input()->output_partition_count() == 1) {
    auto below = PV_TRY(knn->input()->execute(0, std::move(context)));
    return q::SendableRecordBatchStream(std::make_unique<KnnTopKStream>(std::move(below), schema(), knn->layout(),
                                                                        knn->query(), knn->column(),
                                                                        knn->distance_type(), distance_index_, k_));
  }
  // Over the sub-index node, which may then hand out the rows of several
  // partitions in one batch: the top-k sees the same rows in the same order.
  q::SendableRecordBatchStream input;
  if (const auto* sub = dynamic_cast<const ANNIvfSubIndexExec*>(input_.get()))
    input = PV_TRY(sub->execute_joined(0, std::move(context)));
  else
    input = PV_TRY(input_->execute(0, std::move(context)));
  return q::SendableRecordBatchStream(std::make_unique<TopKStream>(std::move(input), schema(), distance_index_, k_));
}

q::QResult<q::Statistics> DistanceTopKExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  q::Statistics s = q::Statistics::unknown(*schema());
  if (in.num_rows.value()) {
    size_t n = std::min(*in.num_rows.value(), k_);
    s.num_rows = in.num_rows.is_exact() ? q::Precision<size_t>::exact(n) : q::Precision<size_t>::inexact(n);
  }
  return s;
}

}  // namespace vexil::io::exec::knn
