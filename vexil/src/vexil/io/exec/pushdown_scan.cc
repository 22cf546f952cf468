#include "vexil/io/exec/pushdown_scan.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "pv/base/debug.h"
#include "pv/columnar/scalar.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "vexil/io/exec/utils.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_query/planner.h"

namespace vexil::io::exec::pushdown_scan {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
using pv::runtime::Task;

namespace {

constexpr std::string_view kTarget = "vexil::io::exec::pushdown_scan";

bool is_bool_literal(const q::ExprRef& e, bool value) {
  if (e->kind != q::ExprKind::Literal) return false;
  auto b = e->value.as_bool();
  return b && *b == value;
}

using Outcome = q::QResult<std::optional<col::RecordBatch>>;

Task<Outcome> failed_read(q::QueryError e) { co_return pv::Err(std::move(e)); }

// One batch read and filtered: nothing when its mask passes no row or its
// predicate is false for the whole batch.
Task<Outcome> read_and_filter(DatasetSourceRef dataset, LegacyBatchesRef opened, Fragment fragment, uint32_t b,
                              SchemaPtr read_schema, FragmentReadOptions options, q::ExprRef pred,
                              col::SchemaRef schema) {
  auto task = opened ? opened->read(b) : dataset->read_legacy_batch(std::move(fragment), b, read_schema, options);
  auto read = co_await std::move(task);
  if (!read.has_value()) co_return pv::Err(to_query_error(std::move(read).error()));
  col::RecordBatch batch = std::move(read).value();
  // The output's columns are picked before the filter, so that columns
  // read only for the predicate are never copied.
  std::vector<col::ArrayRef> columns;
  columns.reserve(schema->num_fields());
  for (const auto& f : schema->fields()) columns.push_back(batch.column_by_name(f->name()));
  col::RecordBatchOptions opts;
  opts.row_count = batch.num_rows();
  auto out = col::RecordBatch::try_new(schema, std::move(columns), opts);
  if (!out.has_value()) co_return pv::Err(q::QueryError::arrow(out.error()));
  if (!is_bool_literal(pred, true)) {
    // Compiled through the engine's planner: a predicate it refuses fails
    // this batch's read as an execution error carrying the planner's text.
    auto phys = vexil_query::planner::create_physical_expr(vexil_query::planner::new_planner(batch.schema()), pred);
    if (!phys.has_value()) co_return pv::Err(to_query_error(std::move(phys).error()));
    auto value = phys.value()->evaluate(batch);
    if (!value.has_value()) co_return pv::Err(std::move(value).error());
    const q::ColumnarValue& result = value.value();
    if (result.array->type().id() != col::TypeId::Boolean) {
      const std::string shown = result.is_scalar
                                    ? "Scalar(" + col::ScalarValue::from_array(*result.array, 0).to_string() + ")"
                                    : "Array(" + result.array->to_string() + ")";
      co_return pv::Err(q::QueryError::internal("Unexpected result from predicate evaluation: " + shown));
    }
    if (result.is_scalar) {
      // One value for every row: all of them pass, or none (false or null).
      const auto passes = col::ScalarValue::from_array(*result.array, 0).as_bool();
      if (!passes || !*passes) co_return std::optional<col::RecordBatch>();
    }
    const bool masked = !result.is_scalar;
    if (masked) {
      auto kept = col::filter_record_batch(out.value(), *col::downcast<col::BooleanArray>(result.array));
      if (!kept.has_value()) co_return pv::Err(q::QueryError::arrow(kept.error()));
      out = std::move(kept).value();
    }
    // Deleted rows kept in place as nulls hold no row to match: a filtered
    // batch never hands them out, whatever their stored values.
    if (options.make_deletions_null) {
      const auto ids = out.value().column_by_name(std::string(kRowId));
      if (ids && ids->null_count() > 0) {
        auto live = col::filter_record_batch(out.value(), *col::is_not_null(*ids));
        if (!live.has_value()) co_return pv::Err(q::QueryError::arrow(live.error()));
        out = std::move(live).value();
      }
    }
    // A mask that passes no row gives nothing; a batch that passes whole
    // (here or by its statistics) goes on as it was read, even empty.
    if (masked && out.value().num_rows() == 0) co_return std::optional<col::RecordBatch>();
  }
  co_return std::optional<col::RecordBatch>(std::move(out).value());
}

// Batches are read and filtered up to `window` at once, each fragment
// opened once for all its batches. In order, they are handed out in row
// order; out of order, every batch of a fragment as soon as it is read, the
// fragments still one after another. A failure (of an opening or a read) is
// handed out in its place among them, and the batches after it follow.
class PushdownStream final : public q::RecordBatchStream {
 public:
  PushdownStream(DatasetSourceRef dataset, FragmentList fragments, SchemaPtr projection, SchemaPtr predicate_fields,
                 q::ExprRef predicate, ScanConfig config, col::SchemaRef schema)
      : dataset_(std::move(dataset)),
        fragments_(std::move(fragments)),
        projection_(std::move(projection)),
        predicate_fields_(std::move(predicate_fields)),
        predicate_(std::move(predicate)),
        config_(config),
        schema_(std::move(schema)),
        window_(std::max<size_t>(config.batch_readahead, 1)) {
    // What one batch read holds: the output columns and the predicate's.
    Schema read = *projection_;
    for (const auto& f : predicate_fields_->fields) {
      bool have = false;
      for (const auto& o : read.fields) have = have || o.name == f.name;
      if (!have) read.fields.push_back(f);
    }
    read_ = std::make_shared<const Schema>(std::move(read));
    options_.with_row_id = config_.with_row_id;
    options_.with_row_address = config_.with_row_address;
    options_.make_deletions_null = config_.make_deletions_null;
  }
  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      if (done_) co_return std::nullopt;
      while (!exhausted_ && pending_.size() < window_) co_await start_next();
      if (pending_.empty()) {
        done_ = true;
        co_return std::nullopt;
      }
      pv::runtime::JoinHandle<Outcome> handle;
      if (config_.ordered_output) {
        handle = take_front();
      } else {
        handle = co_await take_first_read();
      }
      auto joined = co_await handle.join();
      // A read that threw or was cancelled carries the runtime's own text.
      if (!joined.has_value()) co_return std::optional<Item>(pv::Err(q::QueryError::execution(joined.error().message)));
      Outcome outcome = std::move(joined).value();
      if (!outcome.has_value()) co_return std::optional<Item>(pv::Err(std::move(outcome).error()));
      if (!outcome.value()) continue;
      co_return std::optional<Item>(std::move(*outcome.value()));
    }
  }

 private:
  // A read started, with the fragment it reads (its position in the scan)
  // and its number among the reads.
  struct Pending {
    size_t fragment = 0;
    uint64_t seq = 0;
    pv::runtime::JoinHandle<Outcome> handle;
  };
  // The reads of an out-of-order scan that have ended, by number.
  struct Completions {
    std::mutex mu;
    std::set<uint64_t> ended;
    pv::runtime::Notify changed;
  };
  // Marks a read ended when its task ends, whichever way it ends.
  struct MarkEnded {
    std::shared_ptr<Completions> completions;
    uint64_t seq;
    ~MarkEnded() {
      {
        std::lock_guard lock(completions->mu);
        completions->ended.insert(seq);
      }
      completions->changed.notify_one();
    }
  };
  static Task<Outcome> marked(Task<Outcome> task, std::shared_ptr<Completions> completions, uint64_t seq) {
    const MarkEnded mark{std::move(completions), seq};
    co_return co_await std::move(task);
  }

  void launch(const pv::runtime::Executor& ex, Task<Outcome> task) {
    const uint64_t seq = next_seq_++;
    if (!config_.ordered_output) task = marked(std::move(task), completions_, seq);
    pending_.push_back(Pending{fragment_ - 1, seq, pv::runtime::spawn_joinable(ex, std::move(task))});
  }

  pv::runtime::JoinHandle<Outcome> take_front() {
    auto handle = std::move(pending_.front().handle);
    pending_.pop_front();
    return handle;
  }

  // The first read of the earliest fragment under way to have ended,
  // waiting for one when none has.
  Task<pv::runtime::JoinHandle<Outcome>> take_first_read() {
    const size_t fragment = pending_.front().fragment;
    for (;;) {
      {
        std::lock_guard lock(completions_->mu);
        for (auto it = pending_.begin(); it != pending_.end() && it->fragment == fragment; ++it) {
          if (!completions_->ended.erase(it->seq)) continue;
          auto handle = std::move(it->handle);
          pending_.erase(it);
          co_return handle;
        }
      }
      co_await completions_->changed.notified();
    }
  }

  // Starts the read of the next batch that may hold matches, opening the
  // next fragment when the current one has none left.
  Task<void> start_next() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      if (batch_ >= predicates_.size()) {
        if (fragment_ >= fragments_->size()) {
          exhausted_ = true;
          co_return;
        }
        current_ = (*fragments_)[fragment_++];
        auto opened = co_await open_fragment();
        if (!opened.has_value()) {
          // The fragment gives its error in its place; the walk goes on.
          predicates_.clear();
          batch_ = 0;
          opened_.reset();
          launch(ex, failed_read(to_query_error(std::move(opened).error())));
          co_return;
        }
        continue;
      }
      const uint32_t b = uint32_t(batch_++);
      const auto& pred = predicates_[b];
      if (is_bool_literal(pred, false)) continue;  // pruned: never read
      launch(ex, read_and_filter(dataset_, opened_, current_, b, read_, options_, pred, schema_));
      co_return;
    }
  }

  // The batches of `current_`, their predicates and its opened reader.
  Task<vexil_core::Status> open_fragment() {
    auto layout = co_await dataset_->legacy_layout(current_, predicate_fields_);
    if (!layout.has_value()) co_return pv::Err(std::move(layout).error());
    if (!layout.value())
      co_return pv::Err(
          Error::not_supported(vexil_core::error::box_text("Operation does not yet support v2 fragments")));
    if (auto counted = check_batch_counts(*layout.value()); !counted.has_value())
      co_return pv::Err(std::move(counted).error());
    auto preds = simplify_predicate_per_batch(predicate_, *predicate_fields_, *layout.value());
    if (!preds.has_value()) co_return pv::Err(from_query_error(std::move(preds).error()));
    predicates_ = std::move(preds).value();
    batch_ = 0;
    opened_.reset();
    // A fragment whose every batch is pruned is never opened for reading.
    bool any = false;
    for (const auto& p : predicates_) any = any || !is_bool_literal(p, false);
    if (!any) co_return vexil_core::Status{};
    auto opened = co_await dataset_->open_legacy_batches(current_, read_, options_);
    if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
    opened_ = std::move(opened).value();
    co_return vexil_core::Status{};
  }

  DatasetSourceRef dataset_;
  FragmentList fragments_;
  SchemaPtr projection_;
  SchemaPtr predicate_fields_;
  SchemaPtr read_;
  q::ExprRef predicate_;
  ScanConfig config_;
  col::SchemaRef schema_;
  const size_t window_;
  FragmentReadOptions options_;
  size_t fragment_ = 0;
  Fragment current_;
  LegacyBatchesRef opened_;
  std::vector<q::ExprRef> predicates_;
  size_t batch_ = 0;
  // Reads started, oldest first; they run on when the stream is dropped
  // (each holds what it reads).
  std::deque<Pending> pending_;
  uint64_t next_seq_ = 0;
  const std::shared_ptr<Completions> completions_ = std::make_shared<Completions>();
  bool exhausted_ = false;
  bool done_ = false;
};

}  // namespace

namespace {

// The statistics of one field of the predicate's columns: the key its
// guarantees go under and the columns of its statistics batch.
struct FieldStats {
  const vexil_core::datatypes::Field* field = nullptr;
  std::string key;
  std::shared_ptr<const col::Int64Array> nulls;
  col::ArrayRef min;
  col::ArrayRef max;
};

// A nested field's references are simplified as one column of a name no
// top-level field can have: its path, the levels split by a unit separator.
constexpr char kPathSeparator = '\x1f';

std::string nested_key(const std::vector<std::string>& path) {
  std::string key;
  for (const auto& p : path) key += kPathSeparator + p;
  return key;
}

// The field a column reference and its chain of field accesses name.
std::optional<std::vector<std::string>> field_path(const q::Expr& e) {
  if (e.kind == q::ExprKind::Column) return std::vector<std::string>{e.name};
  if (e.kind != q::ExprKind::ScalarFunction || !e.function || e.function->name() != "get_field" || e.args.size() != 2 ||
      e.args[1]->kind != q::ExprKind::Literal)
    return std::nullopt;
  auto child = e.args[1]->value.as_str();
  if (!child) return std::nullopt;
  auto path = field_path(*e.args[0]);
  if (path) path->emplace_back(*child);
  return path;
}

// `e` with each reference to a nested field of `keys` as a column of its
// key; `originals` keeps what each key stands for.
q::ExprRef hide_nested(const q::ExprRef& e, const std::set<std::string, std::less<>>& keys,
                       std::map<std::string, q::ExprRef, std::less<>>& originals) {
  if (auto path = field_path(*e); path && path->size() > 1) {
    auto key = nested_key(*path);
    if (keys.count(key)) {
      originals.emplace(key, e);
      return q::col(std::move(key));
    }
  }
  std::vector<q::ExprRef> args;
  for (size_t i = 0; i < e->args.size(); ++i) {
    auto a = hide_nested(e->args[i], keys, originals);
    if (a != e->args[i] && args.empty()) args.assign(e->args.begin(), e->args.begin() + ptrdiff_t(i));
    if (!args.empty() || a != e->args[i]) args.push_back(std::move(a));
  }
  if (args.empty()) return e;
  auto copy = std::make_shared<q::Expr>(*e);
  copy->args = std::move(args);
  return copy;
}

// The predicate's fields in pre-order, nested ones included, with the
// columns of their statistics.
std::vector<FieldStats> field_stats(const Schema& fields, const col::RecordBatch& stats) {
  std::vector<FieldStats> out;
  std::vector<std::string> path;
  auto walk = [&](auto& self, const vexil_core::datatypes::Field& f) -> void {
    path.push_back(f.name);
    if (auto column = stats.column_by_name(std::to_string(f.id))) {
      if (const auto* st = dynamic_cast<const col::StructArray*>(column.get())) {
        FieldStats fs;
        fs.field = &f;
        fs.key = path.size() == 1 ? f.name : nested_key(path);
        fs.nulls = std::dynamic_pointer_cast<const col::Int64Array>(st->column_by_name("null_count"));
        fs.min = st->column_by_name("min_value");
        fs.max = st->column_by_name("max_value");
        out.push_back(std::move(fs));
      } else {
        PV_ERROR(kTarget, "Invalid statistics: Field stats for field {} is not a struct, but a {}", f.id,
                 column->type().to_string());
      }
    }
    for (const auto& c : f.children) self(self, c);
    path.pop_back();
  };
  for (const auto& f : fields.fields) walk(walk, f);
  return out;
}

}  // namespace

vexil_core::Status check_batch_counts(const LegacyLayout& layout) {
  for (uint64_t n : layout.file_batches)
    if (n != layout.batch_rows.size())
      return pv::Err(Error::not_supported(
          vexil_core::error::box_text("Data files have varying number of batches, which is not yet supported.")));
  return {};
}

q::QResult<std::vector<q::ExprRef>> simplify_predicate_per_batch(const q::ExprRef& predicate, const Schema& fields,
                                                                 const LegacyLayout& layout) {
  if (auto counted = check_batch_counts(layout); !counted.has_value())
    return pv::Err(to_query_error(std::move(counted).error()));
  size_t n = layout.batch_rows.size();
  if (!layout.page_stats) return std::vector<q::ExprRef>(n, predicate);
  const auto& stats = *layout.page_stats;
  const auto known = field_stats(fields, stats);
  // Nested fields are named by keys the simplifier can match.
  std::set<std::string, std::less<>> nested;
  for (const auto& fs : known)
    if (fs.key != fs.field->name) nested.insert(fs.key);
  std::map<std::string, q::ExprRef, std::less<>> originals;
  const q::ExprRef hidden = nested.empty() ? predicate : hide_nested(predicate, nested, originals);
  auto restore = [&](const q::ExprRef& e) {
    if (originals.empty()) return e;
    return q::transform_up(e, [&](const q::ExprRef& x) -> q::ExprRef {
      if (x->kind != q::ExprKind::Column) return x;
      auto it = originals.find(x->name);
      return it == originals.end() ? x : it->second;
    });
  };
  std::vector<q::ExprRef> out;
  out.reserve(n);
  for (size_t b = 0; b < n; ++b) {
    q::SimplifyOptions options;
    for (const auto& fs : known) {
      if (!fs.min || !fs.max || b >= size_t(fs.min->len()) || b >= size_t(fs.max->len())) continue;
      int64_t null_count = 0;
      if (fs.field->nullable) {
        if (!fs.nulls || b >= size_t(fs.nulls->len())) continue;
        null_count = fs.nulls->value(int64_t(b));
      }
      auto lo = col::ScalarValue::from_array(*fs.min, int64_t(b));
      auto hi = col::ScalarValue::from_array(*fs.max, int64_t(b));
      q::ColumnGuarantee g;
      if (uint64_t(null_count) >= layout.batch_rows[b]) {
        g.nulls = q::ColumnGuarantee::Nulls::Always;
      } else {
        g.nulls = null_count == 0 ? q::ColumnGuarantee::Nulls::Never : q::ColumnGuarantee::Nulls::Maybe;
        if (!lo.is_null() && !hi.is_null()) {
          g.min = std::move(lo);
          g.max = std::move(hi);
        }
      }
      options.guarantees.emplace(fs.key, std::move(g));
    }
    auto simplified = q::simplify(hidden, options);
    if (!simplified.has_value()) {
      PV_DEBUG(kTarget, "Failed to simplify predicate: {}", simplified.error().display());
      out.push_back(predicate);
    } else {
      out.push_back(restore(simplified.value()));
    }
  }
  return out;
}

void ScanConfig::debug_fmt(pv::DebugWriter& w) const {
  w.record("ScanConfig")
      .field("batch_readahead", batch_readahead)
      .field("fragment_readahead", fragment_readahead)
      .field("with_row_id", with_row_id)
      .field("with_row_address", with_row_address)
      .field("make_deletions_null", make_deletions_null)
      .field("ordered_output", ordered_output)
      .finish();
}

q::QResult<std::shared_ptr<const VexilPushdownScanExec>> new_pushdown_scan_exec(DatasetSourceRef dataset,
                                                                               FragmentList fragments,
                                                                               SchemaPtr projection,
                                                                               q::ExprRef predicate,
                                                                               ScanConfig config) {
  auto names = vexil_query::planner::column_names_in_expr(predicate);
  std::sort(names.begin(), names.end());
  auto projected = sch::schema_project_strings(dataset->schema(), names, true);
  if (!projected.has_value()) {
    std::string listed;
    for (const auto& n : names) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", n);
    return pv::Err(to_query_error(Error::invalid_input(vexil_core::error::box_text(fmt::format(
        "Filter predicate '{}' references columns [{}], but some of them were not found in the dataset schema: "
        "{}\nInner error: {}",
        predicate->to_string(), listed, sch::schema_display(dataset->schema()), projected.error().display())))));
  }
  if (config.make_deletions_null && !config.with_row_id) {
    return pv::Err(q::QueryError::configuration("make_deletions_null is only valid if with_row_id is true"));
  }
  // The row columns lead: `_rowid`, then `_rowaddr`, then the projection.
  col::Schema out = sch::schema_to_arrow_schema(*projection);
  if (config.with_row_address) {
    auto with = vexil_arrow::schema_try_with_column_at(out, 0, vexil_core::row_addr_field());
    if (!with.has_value()) return pv::Err(q::QueryError::arrow(with.error()));
    out = std::move(with).value();
  }
  if (config.with_row_id) {
    auto with = vexil_arrow::schema_try_with_column_at(out, 0, vexil_core::row_id_field());
    if (!with.has_value()) return pv::Err(q::QueryError::arrow(with.error()));
    out = std::move(with).value();
  }
  auto predicate_projection = std::make_shared<const Schema>(std::move(projected).value());
  return std::make_shared<const VexilPushdownScanExec>(
      VexilPushdownScanExec::Checked{}, std::move(dataset), std::move(fragments), std::move(projection),
      std::move(predicate_projection), std::move(predicate), config, std::make_shared<const col::Schema>(std::move(out)));
}

VexilPushdownScanExec::VexilPushdownScanExec(Checked, DatasetSourceRef dataset, FragmentList fragments,
                                             SchemaPtr projection, SchemaPtr predicate_projection,
                                             q::ExprRef predicate, ScanConfig config, col::SchemaRef output_schema)
    : dataset_(std::move(dataset)),
      fragments_(std::move(fragments)),
      projection_(std::move(projection)),
      predicate_projection_(std::move(predicate_projection)),
      predicate_(std::move(predicate)),
      config_(config),
      output_schema_(std::move(output_schema)),
      props_(q::PlanProperties::make(output_schema_, q::Partitioning::unknown(1))) {}

std::string VexilPushdownScanExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("VexilPushdownScanExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field_with("fragments", [&](pv::DebugWriter& d) { d.value(*fragments_); })
      .field("projection", *projection_)
      .field("predicate_projection", *predicate_projection_)
      .field_with("predicate", [&](pv::DebugWriter& d) { d.write(predicate_->to_string()); })
      .field("config", config_)
      .field_with("output_schema", [&](pv::DebugWriter& d) { d.write(output_schema_->to_string()); })
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .finish();
  return s;
}

std::string VexilPushdownScanExec::display_line(q::DisplayFormat) const {
  std::string cols;
  for (const auto& f : projection_->fields) cols += (cols.empty() ? "" : ", ") + f.name;
  return fmt::format("VexilPushdownScan: uri={}, projection=[{}], predicate={}, row_id={}, row_addr={}, ordered={}",
                     dataset_->data_dir(), cols, predicate_->to_string(), config_.with_row_id, config_.with_row_address,
                     config_.ordered_output);
}

q::QResult<q::ExecutionPlanRef> VexilPushdownScanExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not yet implemented"));
}

q::QResult<q::SendableRecordBatchStream> VexilPushdownScanExec::execute(size_t, q::TaskContextRef) const {
  return q::SendableRecordBatchStream(std::make_unique<PushdownStream>(
      dataset_, fragments_, projection_, predicate_projection_, predicate_, config_, output_schema_));
}

}  // namespace vexil::io::exec::pushdown_scan
