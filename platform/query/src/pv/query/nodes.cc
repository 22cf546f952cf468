/*
 * Builds and runs the basic plan nodes: in-memory and empty sources, filter, projection, limit,
 * batch coalescing, union and repartition. The nodes stay unchanged while they run; what changes
 * during a run lives in the streams that `execute` returns, which pull batches from their input
 * when asked. Streams can be read by awaiting `next()` or by `next_in_hand()`, which reports "not
 * ready" in place of waiting, and the limit and coalescing streams send both through one `take_in`
 * so that they agree. Filters, and projections of plain columns over a filter, are written as
 * batch steps, which `execute_with_batch_step` offers to the input before applying them itself.
 * Failures travel as `QResult` values, either from `execute` or as an item of the stream.
 */
#include "pv/query/nodes.h"

#include <iterator>
#include <typeinfo>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "pv/columnar/compute.h"
#include "pv/query/batch_step.h"
#include "pv/query/internal/partitions.h"
#include "pv/query/merge.h"

namespace pv::query {
namespace cl = pv::columnar;

namespace {

// Called ahead of any `children[0]` in the `with_new_children` methods, so that a wrong count
// comes back as an internal error and not as an index past the end of the vector.
QResult<void> expect_children(const ExecutionPlan& node, const std::vector<ExecutionPlanRef>& children, size_t n) {
  if (children.size() != n) {
    return pv::Err(
        QueryError::internal(fmt::format("{} takes {} child(ren), {} were given", node.name(), n, children.size())));
  }
  return {};
}

using Item = QResult<RecordBatch>;

// Applies a batch-to-batch step, held by value, to each batch of the input;
// the step may drop a batch by returning nothing.
template <class Step>
class StepStream final : public RecordBatchStream {
 public:
  // The step is stored in the stream and runs long after the caller has returned, so it has to
  // own, or share ownership of, everything it reads.
  StepStream(SchemaRef schema, SendableRecordBatchStream input, Step step)
      : schema_(std::move(schema)), input_(std::move(input)), step_(std::move(step)) {}
  SchemaRef schema() const override { return schema_; }
  // At most one item for each of the input's: a step may drop a batch.
  SizeHint size_hint() const override { return {0, input_->size_hint().second}; }
  runtime::Task<std::optional<Item>> next() override {
    // A dropped batch must not look like the end of the stream, so the input is asked again within
    // the same call. If a filter empties three batches and keeps rows of the fourth, one `next()`
    // awaits the input four times.
    for (;;) {
      auto item = co_await input_->next();
      if (!item) co_return std::nullopt;
      // An input error goes out unchanged and does not mark this stream as ended: a further call
      // asks the input again.
      if (!item->has_value()) co_return std::move(item);
      auto out = step_(item->value());
      if (!out.has_value()) co_return std::optional<Item>(pv::Err(std::move(out.error())));
      if (out.value()) co_return std::optional<Item>(std::move(*out.value()));
    }
  }
  // The input's items in hand, stepped; not ready when the input's next
  // item is to be awaited.
  InHand<Item> next_in_hand() override {
    for (;;) {
      auto now = input_->next_in_hand();
      // Not ready, the end and an error are all passed on as they came. The order of the tests
      // matters: the item is looked at only once it is ready, and its value only once there is an
      // item.
      if (!now.ready || !now.item || !now.item->has_value()) return now;
      auto out = step_(now.item->value());
      if (!out.has_value()) return InHand<Item>::of(Item(pv::Err(std::move(out.error()))));
      if (out.value()) return InHand<Item>::of(Item(std::move(*out.value())));
    }
  }

 private:
  SchemaRef schema_;
  SendableRecordBatchStream input_;
  Step step_;
};

// Deduces `Step`, which lets the local structs `Run`, `Project` and `Rename` serve as steps and be
// called directly, without a type-erased wrapper around them.
template <class Step>
SendableRecordBatchStream step_stream(SchemaRef schema, SendableRecordBatchStream input, Step step) {
  return SendableRecordBatchStream(
      std::make_unique<StepStream<Step>>(std::move(schema), std::move(input), std::move(step)));
}

// A batch of a union's input under the union's schema, which names the
// columns.
QResult<RecordBatch> under_union_schema(const SchemaRef& schema, RecordBatch b) {
  // This compares pointers, not contents: a batch that shares the union's schema object passes
  // through untouched, while an equal schema held in another object still takes the rebuild below.
  if (b.schema() == schema) return b;
  cl::RecordBatchOptions options;
  // Union inputs have to agree in column types, not in names, so differing names are expected here
  // and must not be refused.
  options.match_field_names = false;
  // The row count is given outright because a batch without columns has no array to take it from.
  options.row_count = b.num_rows();
  return from_columnar(RecordBatch::try_new(schema, b.columns(), options));
}

}  // namespace

// Returns the input's partition with `step` applied once to its batches. A `BatchStepSource` may
// take the step over, and its stream then comes back already stepped; otherwise the input runs
// normally and the step is applied on top. `schema` is that of the step's results, not of the
// input.
QResult<SendableRecordBatchStream> execute_with_batch_step(const ExecutionPlanRef& input, size_t partition,
                                                           TaskContextRef context, BatchStepRef step,
                                                           SchemaRef schema) {
  if (const auto* source = dynamic_cast<const BatchStepSource*>(input.get())) {
    // The arguments are passed without moving them, because a source may decline by returning an
    // empty handle, and the fallback below then still needs the context, the step and the schema.
    auto handed = PV_TRY(source->execute_with_step(partition, context, step, schema));
    if (handed) return std::move(*handed);
  }
  auto stream = PV_TRY(input->execute(partition, std::move(context)));
  // Gives the shared step the call operator that `StepStream` expects. The copy of the pointer
  // keeps the step alive as long as the stream.
  struct Run {
    BatchStepRef step;
    QResult<std::optional<RecordBatch>> operator()(const RecordBatch& b) const { return (*step)(b); }
  };
  return step_stream(std::move(schema), std::move(stream), Run{std::move(step)});
}

// ---------------------------------------------------------------------------
// MemoryExec

QResult<std::shared_ptr<const MemoryExec>> MemoryExec::try_new(std::vector<std::vector<RecordBatch>> partitions,
                                                               SchemaRef schema,
                                                               std::optional<std::vector<size_t>> projection) {
  // Batches are checked against the full schema, before any projection, by column count and type.
  // Names and nullability are not compared. The count is tested first, so the loop over the fields
  // cannot index past a batch's columns.
  for (const auto& p : partitions) {
    for (const auto& b : p) {
      if (b.schema()->num_fields() != schema->num_fields()) {
        return pv::Err(QueryError::schema(fmt::format("a batch of {} column(s) does not match a schema of {}",
                                                      b.schema()->num_fields(), schema->num_fields())));
      }
      for (size_t i = 0; i < schema->num_fields(); ++i) {
        if (!b.column(i)->type().equals_datatype(schema->field(i).type())) {
          return pv::Err(
              QueryError::schema(fmt::format("column {} of a batch is {}, the schema says {}", i,
                                             b.column(i)->type().to_string(), schema->field(i).type().to_string())));
        }
      }
    }
  }
  // Without a projection both handles refer to the same schema object. With one, `schema` goes on
  // describing the stored batches and `projected` what the node puts out.
  SchemaRef projected = schema;
  if (projection) {
    auto s = schema->project(*projection);
    if (!s.has_value()) return pv::Err(QueryError::arrow(s.error()));
    projected = std::make_shared<const cl::Schema>(std::move(s.value()));
  }
  return std::make_shared<const MemoryExec>(std::move(partitions), std::move(schema), std::move(projected),
                                            std::move(projection));
}

// `props_` counts the partitions through the member, as the parameter has been moved from by then.
// This relies on `partitions_` being declared ahead of `props_`, since members are initialised in
// declaration order.
MemoryExec::MemoryExec(std::vector<std::vector<RecordBatch>> partitions, SchemaRef schema, SchemaRef projected,
                       std::optional<std::vector<size_t>> projection)
    : partitions_(std::move(partitions)),
      schema_(std::move(schema)),
      projection_(std::move(projection)),
      props_(PlanProperties::make(std::move(projected), Partitioning::unknown(partitions_.size()))) {}

std::string MemoryExec::display_line(DisplayFormat) const {
  std::string sizes;
  // The sizes are numbers of batches, not rows: two partitions holding 2 and 1 batches print as
  // "partitions=2, partition_sizes=[2, 1]".
  for (const auto& p : partitions_) sizes += (sizes.empty() ? "" : ", ") + std::to_string(p.size());
  std::string out = fmt::format("MemoryExec: partitions={}, partition_sizes=[{}]", partitions_.size(), sizes);
  if (projection_) {
    std::string cols;
    for (const auto& f : props_.equivalence.schema->fields()) cols += (cols.empty() ? "" : ", ") + f->name();
    out += fmt::format(", projection=[{}]", cols);
  }
  return out;
}

QResult<ExecutionPlanRef> MemoryExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  // A leaf has nothing to replace, so an empty list of children gives back this same node.
  // `shared_from_this` needs the node to be owned by a shared pointer.
  PV_TRY(expect_children(*this, children, 0));
  return shared_from_this();
}

QResult<SendableRecordBatchStream> MemoryExec::execute(size_t partition, TaskContextRef) const {
  // Has to come before `partitions_[partition]`, which does no bounds check of its own.
  PV_TRY(check_partition(partition));
  std::vector<RecordBatch> batches;
  // The batches are copied into the stream's own list, not moved out, so the same partition can be
  // executed again.
  for (const auto& b : partitions_[partition]) {
    if (!projection_) {
      batches.push_back(b);
      continue;
    }
    auto p = PV_TRY(from_columnar(b.project(*projection_)));
    // The projected batch is put under the schema handle that the stream is given below, so that
    // batches and stream refer to the same one.
    batches.push_back(PV_TRY(from_columnar(p.with_schema(schema()))));
  }
  return memory_stream(schema(), std::move(batches));
}

QResult<Statistics> MemoryExec::statistics() const {
  Statistics s = Statistics::unknown(*schema());
  size_t rows = 0;
  size_t bytes = 0;
  for (const auto& p : partitions_) {
    for (const auto& b : p) {
      // All the batches are at hand, so the row count is exact. The bytes are reported as inexact;
      // with a projection they cover the listed columns alone, and a column listed twice is
      // counted twice.
      rows += size_t(b.num_rows());
      if (projection_) {
        for (auto i : *projection_) bytes += b.column(i)->get_array_memory_size();
      } else {
        bytes += b.get_array_memory_size();
      }
    }
  }
  s.num_rows = Precision<size_t>::exact(rows);
  s.total_byte_size = Precision<size_t>::inexact(bytes);
  return s;
}

// ---------------------------------------------------------------------------
// EmptyExec

QResult<ExecutionPlanRef> EmptyExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  PV_TRY(expect_children(*this, children, 0));
  return shared_from_this();
}

QResult<SendableRecordBatchStream> EmptyExec::execute(size_t partition, TaskContextRef) const {
  PV_TRY(check_partition(partition));
  return empty_stream(schema());
}

QResult<Statistics> EmptyExec::statistics() const {
  Statistics s = Statistics::unknown(*schema());
  s.num_rows = Precision<size_t>::exact(0);
  s.total_byte_size = Precision<size_t>::exact(0);
  // With no rows there can be no nulls, so even the per-column null counts are known exactly.
  for (auto& c : s.column_statistics) c.null_count = Precision<size_t>::exact(0);
  return s;
}

// ---------------------------------------------------------------------------
// FilterExec

QResult<std::shared_ptr<const FilterExec>> FilterExec::try_new(PhysicalExprRef predicate, ExecutionPlanRef input) {
  // Checked while the plan is built, so a predicate of another type fails here and not at the
  // first batch of a run.
  if (predicate->data_type() != cl::DataType::boolean()) {
    return pv::Err(QueryError::plan(
        fmt::format("Filter predicate must return BOOLEAN values, got {}", predicate->data_type().to_string())));
  }
  return std::make_shared<const FilterExec>(std::move(predicate), std::move(input));
}

// The properties are copied from the input, as filtering changes neither the schema nor the number
// of partitions. They are read through `input_` because the parameter is already moved from.
FilterExec::FilterExec(PhysicalExprRef predicate, ExecutionPlanRef input)
    : predicate_(std::move(predicate)), input_(std::move(input)), props_(input_->properties()) {}

std::string FilterExec::display_line(DisplayFormat) const { return "FilterExec: " + predicate_->to_string(); }

QResult<ExecutionPlanRef> FilterExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  PV_TRY(expect_children(*this, children, 1));
  // Going through `try_new` repeats its checks for the new child. `PV_TRY` unwraps the result so
  // that the pointer to the concrete node can convert to an `ExecutionPlanRef`.
  return PV_TRY(try_new(predicate_, std::move(children[0])));
}

QResult<SendableRecordBatchStream> FilterExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  // The step captures its own handle on the predicate and not `this`, so it stays valid if the
  // stream outlives the node.
  auto predicate = predicate_;
  auto step =
      std::make_shared<const BatchStep>([predicate](const RecordBatch& b) -> QResult<std::optional<RecordBatch>> {
        auto mask = PV_TRY(evaluate_predicate(*predicate, b));
        auto out = PV_TRY(from_columnar(cl::filter_record_batch(b, *mask)));
        // A batch without a passing row is reported as nothing, which makes `StepStream` move on
        // to the next one. Consumers therefore get no empty batches from this step.
        if (out.num_rows() == 0) return std::optional<RecordBatch>();
        return std::optional<RecordBatch>(std::move(out));
      });
  // An input that takes the step filters its batches where it makes them.
  return execute_with_batch_step(input_, partition, std::move(context), std::move(step), schema());
}

QResult<Statistics> FilterExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  Statistics s = Statistics::unknown(*schema());
  // At most the input's rows.
  s.num_rows = in.num_rows.to_inexact();
  s.total_byte_size = in.total_byte_size.to_inexact();
  return s;
}

// ---------------------------------------------------------------------------
// ProjectionExec

QResult<std::shared_ptr<const ProjectionExec>> ProjectionExec::try_new(std::vector<NamedExpr> exprs,
                                                                       ExecutionPlanRef input) {
  // Holding the schema here keeps the reference `in` valid whatever happens to `input`, which is
  // moved into the node at the end.
  auto in_schema = input->schema();
  cl::Fields fields;
  const auto& in = *in_schema;
  for (const auto& [e, name] : exprs) {
    if (!e) return pv::Err(QueryError::internal("a projection has no expression for column " + name));
    // A plain column keeps its field's metadata.
    cl::Metadata metadata;
    // The index is tested before the field is looked up; a column reference beyond the input's
    // fields simply gets no metadata.
    if (auto c = e->as_column(); c && c->index < in.num_fields()) metadata = in.field(c->index).metadata();
    fields.push_back(cl::Field::make(name, e->data_type(), PV_TRY(e->nullable(in)), std::move(metadata)));
  }
  auto schema = cl::Schema::make(std::move(fields), in.metadata());
  return std::make_shared<const ProjectionExec>(std::move(exprs), std::move(input), std::move(schema));
}

// Partitions map one to one, so the input's partitioning is kept while the schema is replaced by
// the projected one.
ProjectionExec::ProjectionExec(std::vector<NamedExpr> exprs, ExecutionPlanRef input, SchemaRef schema)
    : exprs_(std::move(exprs)),
      input_(std::move(input)),
      props_(PlanProperties::make(std::move(schema), input_->properties().partitioning)) {}

std::string ProjectionExec::display_line(DisplayFormat) const {
  std::string out;
  for (const auto& [e, name] : exprs_) {
    if (!out.empty()) out += ", ";
    out += e->to_string();
    // A plain column keeps its name; other expressions show theirs.
    const auto c = e->as_column();
    // Column a at index 0 prints as "a@0" when the output is called a, and as "a@0 as b" when it
    // is called b.
    if (!c || c->name != name) out += " as " + name;
  }
  return "ProjectionExec: expr=[" + out + "]";
}

QResult<ExecutionPlanRef> ProjectionExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  PV_TRY(expect_children(*this, children, 1));
  return PV_TRY(try_new(exprs_, std::move(children[0])));
}

QResult<SendableRecordBatchStream> ProjectionExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  auto out_schema = schema();
  // Plain columns over a filter: the filter's rows are the same, but only the
  // columns kept here are filtered.
  const auto* filter = dynamic_cast<const FilterExec*>(input_.get());
  // Both shortcuts below run the filter's input directly and evaluate the predicate themselves, so
  // `FilterExec::execute` is not called. A change to how the filter treats rows has to be made
  // here as well. The partition number carries over because a filter has the partitions of its
  // input.
  if (filter && exprs_.empty()) {
    // No column kept: only the number of rows that pass goes on.
    auto predicate = filter->predicate();
    auto step = std::make_shared<const BatchStep>(
        [predicate, out_schema](const RecordBatch& b) -> QResult<std::optional<RecordBatch>> {
          auto mask = PV_TRY(evaluate_predicate(*predicate, b));
          // Counting takes the place of filtering: a mask with 3 true values over 8 rows becomes a
          // batch with no columns and a row count of 3.
          const int64_t rows = mask->true_count();
          if (rows == 0) return std::optional<RecordBatch>();
          cl::RecordBatchOptions options;
          options.row_count = rows;
          return std::optional<RecordBatch>(PV_TRY(from_columnar(RecordBatch::try_new(out_schema, {}, options))));
        });
    return execute_with_batch_step(filter->input(), partition, std::move(context), std::move(step), out_schema);
  }
  if (filter) {
    // Collects column indexes until the first expression that is not a plain column, or that
    // points beyond the filter's input. The size test afterwards tells whether the loop got
    // through: for a, b + 1, c it stops with one index against three expressions, and the general
    // path is taken.
    std::vector<size_t> kept;
    const size_t width = filter->input()->schema()->num_fields();
    for (const auto& [e, name] : exprs_) {
      const auto c = e->as_column();
      if (!c || c->index >= width) break;
      kept.push_back(c->index);
    }
    if (kept.size() == exprs_.size()) {
      auto predicate = filter->predicate();
      auto step = std::make_shared<const BatchStep>(
          [predicate, kept = std::move(kept), out_schema](const RecordBatch& b) -> QResult<std::optional<RecordBatch>> {
            // The mask is made from the whole batch before the projection, since the predicate may
            // read columns that are not kept. For columns c, a under a condition on b, b is read
            // here, then columns 2 and 0 are picked and filtered. Picking columns leaves the rows
            // in place, so the mask still lines up.
            auto mask = PV_TRY(evaluate_predicate(*predicate, b));
            auto columns = PV_TRY(from_columnar(b.project(kept)));
            auto rows = PV_TRY(from_columnar(cl::filter_record_batch(columns, *mask)));
            if (rows.num_rows() == 0) return std::optional<RecordBatch>();
            cl::RecordBatchOptions options;
            options.row_count = rows.num_rows();
            // The filtered columns still carry the input's field names; rebuilding the batch puts
            // them under the projection's schema.
            return std::optional<RecordBatch>(
                PV_TRY(from_columnar(RecordBatch::try_new(out_schema, rows.columns(), options))));
          });
      // An input that takes the step filters and projects its batches where
      // it makes them.
      return execute_with_batch_step(filter->input(), partition, std::move(context), std::move(step), out_schema);
    }
  }
  // The general path, for any other input or for computed expressions: the input runs as it is and
  // the expressions are evaluated batch by batch.
  auto input = PV_TRY(input_->execute(partition, std::move(context)));
  // The stream keeps the node, whose expressions it reads.
  struct Project {
    std::shared_ptr<const ProjectionExec> node;
    SchemaRef out_schema;
    QResult<std::optional<RecordBatch>> operator()(const RecordBatch& b) const {
      const auto& exprs = node->expr();
      std::vector<cl::ArrayRef> columns;
      columns.reserve(exprs.size());
      for (const auto& [e, name] : exprs) {
        // A plain column present in the batch is the batch's own column.
        if (const auto c = e->as_column(); c && c->index < b.num_columns()) {
          // Shares the existing array and skips evaluation. An index outside the batch falls
          // through to `evaluate` instead, which then decides the outcome.
          columns.push_back(b.column(c->index));
          continue;
        }
        auto v = PV_TRY(e->evaluate(b));
        // The batch's row count is handed over so that a result that is not yet an array gets the
        // same length as the other columns.
        columns.push_back(PV_TRY(v.into_array(b.num_rows())));
      }
      cl::RecordBatchOptions options;
      options.row_count = b.num_rows();
      return std::optional<RecordBatch>(
          PV_TRY(from_columnar(RecordBatch::try_new(out_schema, std::move(columns), options))));
    }
  };
  // `shared_from_this` yields the base type; the static cast holds because this method runs on a
  // `ProjectionExec`.
  auto self = std::static_pointer_cast<const ProjectionExec>(shared_from_this());
  return step_stream(out_schema, std::move(input), Project{std::move(self), out_schema});
}

QResult<Statistics> ProjectionExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  Statistics s = Statistics::unknown(*schema());
  // A projection puts out one row for each row it reads, so the count keeps its exactness. The
  // byte size stays unknown, as columns may be dropped, repeated or computed.
  s.num_rows = in.num_rows;
  return s;
}

// ---------------------------------------------------------------------------
// GlobalLimitExec

namespace {

// Cuts a single stream to a window of rows. `skip_` and `fetch_` hold what is still to be skipped
// and handed out, and both count down as batches pass. An empty `input_` is the mark of the end,
// and resetting it frees the upstream work at once.
class LimitStream final : public RecordBatchStream {
 public:
  LimitStream(SendableRecordBatchStream input, size_t skip, std::optional<size_t> fetch)
      : schema_(input->schema()), input_(std::move(input)), skip_(skip), fetch_(fetch) {}
  SchemaRef schema() const override { return schema_; }

  // At most one batch out for each batch in; none once the fetch is spent.
  SizeHint size_hint() const override {
    if (!input_ || (fetch_ && *fetch_ == 0)) return {0, 0};
    return {0, input_->size_hint().second};
  }

  runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      // Tested before the input is asked, so a fetch of 0 ends the stream without reading a batch,
      // and no further batch is read once the fetch is used up.
      if (ended()) co_return std::nullopt;
      auto item = co_await input_->next();
      if (auto out = take_in(std::move(item))) co_return std::move(*out);
    }
  }

  // The input's batches in hand are cut here as `next()` would cut them.
  InHand<Item> next_in_hand() override {
    for (;;) {
      if (ended()) return InHand<Item>::of(std::nullopt);
      auto now = input_->next_in_hand();
      if (!now.ready) return InHand<Item>::later();
      if (auto out = take_in(std::move(now.item))) return InHand<Item>::of(std::move(*out));
    }
  }

 private:
  // Whether nothing more is to be read: the input is then let go.
  bool ended() {
    if (input_ && fetch_ && *fetch_ == 0) input_.reset();
    return !input_;
  }

  // What an input item, or the input's end, gives: an item to hand out (or
  // the end), or nothing when the input is to be asked again (a batch
  // skipped whole).
  std::optional<std::optional<Item>> take_in(std::optional<Item>&& item) {
    using Out = std::optional<std::optional<Item>>;
    if (!item) {
      // Letting the input go here makes later calls report the end again without asking a finished
      // stream.
      input_.reset();
      return Out(std::nullopt);
    }
    if (!item->has_value()) return Out(std::move(item));
    RecordBatch b = std::move(item->value());
    auto rows = size_t(b.num_rows());
    // Being `>=`, this also swallows empty batches once nothing is left to skip, so none are
    // handed out. With a skip of 5 and batches of 3 and 4 rows, the first is dropped and leaves 2
    // to skip; the second is then cut to its last 2 rows.
    if (skip_ >= rows) {
      skip_ -= rows;
      return std::nullopt;
    }
    if (skip_ > 0) {
      b = b.slice(int64_t(skip_), int64_t(rows - skip_));
      rows -= skip_;
      skip_ = 0;
    }
    if (fetch_) {
      // The cut keeps `rows` within the fetch, so the unsigned subtraction below cannot wrap. With
      // a fetch of 10 and batches of 8 and 5 rows, 8 go out and leave 2, then 2 go out and leave
      // 0, and the next call ends the stream. The fetch is not 0 here, because `ended()` ran
      // first.
      if (rows > *fetch_) {
        b = b.slice(0, int64_t(*fetch_));
        rows = *fetch_;
      }
      *fetch_ -= rows;
    }
    return Out(std::optional<Item>(std::move(b)));
  }

  // Declared before `input_` on purpose of order: the constructor reads the schema from its
  // parameter, which initialising `input_` then moves from.
  SchemaRef schema_;
  SendableRecordBatchStream input_;
  size_t skip_;
  std::optional<size_t> fetch_;
};

}  // namespace

GlobalLimitExec::GlobalLimitExec(ExecutionPlanRef input, size_t skip, std::optional<size_t> fetch)
    : input_(std::move(input)),
      skip_(skip),
      fetch_(fetch),
      props_(PlanProperties::make(input_->schema(), Partitioning::unknown(1))) {}

std::string GlobalLimitExec::display_line(DisplayFormat) const {
  return fmt::format("GlobalLimitExec: skip={}, fetch={}", skip_, fetch_ ? std::to_string(*fetch_) : "None");
}

QResult<ExecutionPlanRef> GlobalLimitExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  PV_TRY(expect_children(*this, children, 1));
  return ExecutionPlanRef(std::make_shared<const GlobalLimitExec>(std::move(children[0]), skip_, fetch_));
}

QResult<SendableRecordBatchStream> GlobalLimitExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  const size_t n = input_->output_partition_count();
  // The counters of `LimitStream` describe one sequence of rows, so several input partitions have
  // to be merged into one below this node. They are refused here rather than limited one by one.
  if (n != 1) {
    return pv::Err(
        QueryError::internal(fmt::format("GlobalLimitExec needs a single input partition, its input has {}", n)));
  }
  auto input = PV_TRY(input_->execute(0, std::move(context)));
  return SendableRecordBatchStream(std::make_unique<LimitStream>(std::move(input), skip_, fetch_));
}

QResult<Statistics> GlobalLimitExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  Statistics s = Statistics::unknown(*schema());
  if (auto rows = in.num_rows.value()) {
    // The comparison keeps the unsigned difference from wrapping. For 100 rows, a skip of 30
    // leaves 70 and a fetch of 50 makes that 50; a skip of 120 gives 0. The result is exact when
    // the input's count is.
    size_t left = *rows > skip_ ? *rows - skip_ : 0;
    if (fetch_) left = std::min(left, *fetch_);
    s.num_rows = in.num_rows.is_exact() ? Precision<size_t>::exact(left) : Precision<size_t>::inexact(left);
  } else if (fetch_) {
    // With an unknown input the fetch is no more than an upper bound, hence inexact.
    s.num_rows = Precision<size_t>::inexact(*fetch_);
  }
  return s;
}

// ---------------------------------------------------------------------------
// CoalesceBatchesExec

namespace {

// Joins small batches until `target_` rows are together. `buffered_`, `rows_` and the reserved
// bytes describe the same waiting batches and have to be changed and cleared together. `take_in`
// adds to them and `flush` empties them; between calls fewer than `target_` rows wait.
class CoalesceStream final : public RecordBatchStream {
 public:
  CoalesceStream(SendableRecordBatchStream input, size_t target, std::shared_ptr<MemoryPool> pool, size_t partition)
      : schema_(input->schema()), input_(std::move(input)), target_(target), pool_(std::move(pool)),
        partition_(partition) {}
  SchemaRef schema() const override { return schema_; }

  // At most one batch out for each batch in, and the one held back.
  SizeHint size_hint() const override {
    const size_t held = buffered_.empty() ? 0 : 1;
    if (!input_) return {held, held};
    auto high = input_->size_hint().second;
    // One batch waiting and an input of at most 3 more give a hint of 1 to 4. An input without an
    // upper bound leaves this one without as well.
    return {held, high ? std::optional<size_t>(*high + held) : std::nullopt};
  }

  runtime::Task<std::optional<Item>> next() override {
    // The end of the input resets `input_` inside `take_in`, which ends the loop and leads to
    // `finish()`. Later calls go straight there and find nothing left.
    while (input_) {
      auto item = co_await input_->next();
      if (auto out = take_in(std::move(item))) co_return std::move(*out);
    }
    co_return finish();
  }

  InHand<Item> next_in_hand() override {
    while (input_) {
      auto now = input_->next_in_hand();
      // Batches taken in before this point stay buffered, so a following `next()` or
      // `next_in_hand()` goes on from them and no rows are lost.
      if (!now.ready) return InHand<Item>::later();
      if (auto out = take_in(std::move(now.item))) return InHand<Item>::of(std::move(*out));
    }
    return InHand<Item>::of(finish());
  }

 private:
  // What an input item, or the input's end, gives: an item to hand out (or
  // the end), or nothing yet when the input is to be asked again.
  std::optional<std::optional<Item>> take_in(std::optional<Item>&& item) {
    using Out = std::optional<std::optional<Item>>;
    if (!item) {
      input_.reset();
      return std::nullopt;
    }
    // An error goes out ahead of the batches that are waiting; these stay buffered for later
    // calls.
    if (!item->has_value()) return Out(std::move(item));
    RecordBatch b = std::move(item->value());
    // An input that says nothing follows is not asked again.
    const bool last = input_->size_hint().second == size_t(0);
    // The hint has to be read before this reset, as it comes from the input itself.
    if (last) input_.reset();
    // If this empty batch was the last, the input is already gone, so the caller's loop stops and
    // `finish()` hands out whatever was waiting.
    if (b.num_rows() == 0) return std::nullopt;
    // A batch with nothing to wait for goes out as it came: one large
    // enough, or the last of its input.
    if (buffered_.empty() && (size_t(b.num_rows()) >= target_ || last)) return Out(std::optional<Item>(std::move(b)));
    // The batches waiting for company are held in the pool.
    if (!reservation_) {
      std::string consumer = "CoalesceBatchesExec[";
      consumer += std::to_string(partition_);
      consumer += ']';
      reservation_ = pool_->reserve(std::move(consumer));
    }
    // The pool is asked before the batch is kept, so what waits is covered by the reservation. On
    // refusal everything held is given back and the input released: the error is the last item and
    // the next call reports the end.
    auto room = reservation_->try_grow(b.get_array_memory_size());
    if (!room.has_value()) {
      buffered_.clear();
      reservation_->free();
      rows_ = 0;
      input_.reset();
      return Out(std::optional<Item>(pv::Err(std::move(room.error()))));
    }
    rows_ += size_t(b.num_rows());
    buffered_.push_back(std::move(b));
    // The target is a threshold, not a cap. With a target of 100, batches of 40, 30 and 50 rows
    // add up to 40, 70 and 120, and go out as one batch of 120. Without the `last` test the rows
    // would still come out, but through `finish()`.
    if (rows_ >= target_ || last) return Out(flush());
    return std::nullopt;
  }

  // What is left once the input has ended.
  std::optional<Item> finish() {
    if (buffered_.empty()) return std::nullopt;
    return flush();
  }

  // Expects at least one waiting batch; both callers see to that. A failed concatenation becomes
  // the item, and the buffer is emptied all the same.
  std::optional<Item> flush() {
    // A batch alone with the stream's schema goes out as it is.
    auto out = buffered_.size() == 1 && buffered_[0].schema() == schema_
                   ? Item(std::move(buffered_[0]))
                   : from_columnar(cl::concat_batches(
                         schema_, std::vector<RecordBatch>(std::make_move_iterator(buffered_.begin()),
                                                           std::make_move_iterator(buffered_.end()))));
    // The batches were moved from above and must not be seen again. The reservation is emptied but
    // kept, so the next batch that has to wait reuses it.
    buffered_.clear();
    if (reservation_) reservation_->free();
    rows_ = 0;
    return std::optional<Item>(std::move(out));
  }

  SchemaRef schema_;
  SendableRecordBatchStream input_;
  size_t target_;
  // Most often a single small batch waits here: it is held in place.
  boost::container::small_vector<RecordBatch, 1> buffered_;
  size_t rows_ = 0;
  // Declared before `reservation_`, so that on destruction the reservation goes first, while the
  // pool it came from is still held.
  std::shared_ptr<MemoryPool> pool_;
  size_t partition_;
  // Made when a first batch has to wait.
  std::unique_ptr<MemoryReservation> reservation_;
};

}  // namespace

CoalesceBatchesExec::CoalesceBatchesExec(ExecutionPlanRef input, size_t target_batch_size)
    : input_(std::move(input)), target_(target_batch_size), props_(input_->properties()) {}

std::string CoalesceBatchesExec::display_line(DisplayFormat) const {
  return fmt::format("CoalesceBatchesExec: target_batch_size={}", target_);
}

QResult<ExecutionPlanRef> CoalesceBatchesExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  PV_TRY(expect_children(*this, children, 1));
  return ExecutionPlanRef(std::make_shared<const CoalesceBatchesExec>(std::move(children[0]), target_));
}

QResult<SendableRecordBatchStream> CoalesceBatchesExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  // The context keeps its pool: the stream's handle counts on the context
  // (which a run in a shared session holds without a count).
  std::shared_ptr<MemoryPool> pool(context, context->memory_pool().get());
  // The context is given away only now, after the pool handle above has taken its share in it;
  // moving it earlier would leave that handle with nothing to hold.
  auto input = PV_TRY(input_->execute(partition, std::move(context)));
  return SendableRecordBatchStream(std::make_unique<CoalesceStream>(std::move(input), target_, std::move(pool), partition));
}

// ---------------------------------------------------------------------------
// UnionExec

namespace {
size_t total_partitions(const std::vector<ExecutionPlanRef>& inputs) {
  size_t n = 0;
  for (const auto& i : inputs) n += i->output_partition_count();
  return n;
}
}  // namespace

// The first input sets the column names and the others have to match it in number and types,
// position by position. Inputs whose names differ are accepted, and their batches are renamed as
// they are read.
QResult<std::shared_ptr<const UnionExec>> UnionExec::try_new(std::vector<ExecutionPlanRef> inputs) {
  if (inputs.empty()) return pv::Err(QueryError::plan("UnionExec needs at least one input"));
  const SchemaRef first_schema = inputs[0]->schema();
  const auto& first = *first_schema;
  for (size_t i = 1; i < inputs.size(); ++i) {
    const SchemaRef schema = inputs[i]->schema();
    // The same schema (most often one shared by both inputs' kinds) needs
    // no comparison.
    if (schema == first_schema) continue;
    const auto& s = *schema;
    bool same = s.num_fields() == first.num_fields();
    // `same` in the loop condition stops at the first difference. It also keeps the loop from
    // running at all when the counts differ, where `first.field(f)` could be out of range.
    for (size_t f = 0; same && f < s.num_fields(); ++f) same = s.field(f).type().equals_datatype(first.field(f).type());
    if (!same) {
      return pv::Err(QueryError::plan(fmt::format("Union inputs must have the same columns: [{}] and [{}]",
                                                  first.fields_to_string(), s.fields_to_string())));
    }
  }
  return std::make_shared<const UnionExec>(std::move(inputs));
}

// `at(0)` throws on an empty list, which `try_new` rejects beforehand. Schema and partition total
// are both read from the member, after the move.
UnionExec::UnionExec(std::vector<ExecutionPlanRef> inputs)
    : inputs_(std::move(inputs)),
      props_(PlanProperties::make(inputs_.at(0)->schema(), Partitioning::unknown(total_partitions(inputs_)))) {}

std::vector<bool> UnionExec::maintains_input_order() const { return std::vector<bool>(inputs_.size(), true); }

QResult<ExecutionPlanRef> UnionExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  PV_TRY(expect_children(*this, children, inputs_.size()));
  return PV_TRY(try_new(std::move(children)));
}

// The union numbers its inputs' partitions end to end: with inputs of 2 and 3 partitions,
// partition 3 is partition 1 of the second input. The batches keep the input's own column names,
// so callers have to put them under the union's schema, as `execute` and
// `SequentialPartitionsStream` do.
QResult<SendableRecordBatchStream> UnionExec::execute_input(size_t partition, TaskContextRef context) const {
  for (const auto& input : inputs_) {
    const size_t n = input->output_partition_count();
    if (partition < n) return input->execute(partition, std::move(context));
    // Reached only when `partition >= n`, so it cannot wrap. An input without partitions is passed
    // over.
    partition -= n;
  }
  return pv::Err(QueryError::internal("UnionExec partition out of range"));
}

QResult<SendableRecordBatchStream> UnionExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  auto stream = PV_TRY(execute_input(partition, std::move(context)));
  // Holds the schema by shared pointer, so the stream does not depend on the node staying alive
  // for it.
  struct Rename {
    SchemaRef schema;
    QResult<std::optional<RecordBatch>> operator()(const RecordBatch& b) const {
      return std::optional<RecordBatch>(PV_TRY(under_union_schema(schema, b)));
    }
  };
  auto out_schema = schema();
  return step_stream(out_schema, std::move(stream), Rename{out_schema});
}

QResult<Statistics> UnionExec::statistics() const {
  Statistics s = Statistics::unknown(*schema());
  // The sums start from an exact zero and not from the unknown values set above, so that the
  // inputs alone decide the totals.
  s.num_rows = Precision<size_t>::exact(0);
  s.total_byte_size = Precision<size_t>::exact(0);
  for (const auto& i : inputs_) {
    auto in = PV_TRY(i->statistics());
    s.num_rows = add(s.num_rows, in.num_rows);
    s.total_byte_size = add(s.total_byte_size, in.total_byte_size);
  }
  return s;
}

// ---------------------------------------------------------------------------
// RepartitionExec

namespace {

// Reads the partitions of a plan one after the other as a single stream. A partition is started
// only when the one before has ended, so at most one input stream is open. For a union it goes to
// the inputs' streams directly and does the renaming itself, which saves a stream layer.
class SequentialPartitionsStream final : public RecordBatchStream {
 public:
  SequentialPartitionsStream(ExecutionPlanRef input, TaskContextRef context)
      : schema_(input->schema()),
        input_(std::move(input)),
        // The class is final: its exact type answers what a cast would.
        union_(typeid(*input_) == typeid(UnionExec) ? static_cast<const UnionExec*>(input_.get()) : nullptr),
        context_(std::move(context)) {}
  SchemaRef schema() const override { return schema_; }

  runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      // Partitions are started in `next_in_hand()` alone. When it reports not ready it has left
      // `current_` set, which is what makes the await below valid.
      auto now = next_in_hand();
      if (now.ready) co_return std::move(now.item);
      auto item = co_await current_->next();
      // The end of one partition is not the end of the stream: with `current_` cleared, the next
      // round starts the following partition or reports the end.
      if (!item) {
        current_.reset();
        continue;
      }
      co_return renamed(std::move(*item));
    }
  }

  // The partitions' items in hand, one partition after the other; not
  // ready when the current partition's next item is to be awaited.
  InHand<Item> next_in_hand() override {
    for (;;) {
      if (!current_) {
        if (next_partition_ >= input_->output_partition_count()) return InHand<Item>::of(std::nullopt);
        // The number moves on before the outcome is known, so a partition that fails to start
        // gives one error item and is not tried again; a later call goes on with the next.
        auto started = start(next_partition_++);
        if (!started.has_value()) return InHand<Item>::of(Item(pv::Err(std::move(started.error()))));
        current_ = std::move(started.value());
      }
      auto now = current_->next_in_hand();
      if (!now.ready) return now;
      if (!now.item) {
        current_.reset();
        continue;
      }
      return InHand<Item>::of(renamed(std::move(*now.item)));
    }
  }

 private:
  // A union's input partitions are read here directly, under the union's
  // schema (which is this stream's).
  std::optional<Item> renamed(Item item) const {
    // Errors, and batches of plans other than a union, pass through unchanged.
    if (!union_ || !item.has_value()) return std::optional<Item>(std::move(item));
    auto out = under_union_schema(schema_, std::move(item.value()));
    if (!out.has_value()) return std::optional<Item>(pv::Err(std::move(out.error())));
    return std::optional<Item>(std::move(out.value()));
  }

  // The context is copied for each start, since later partitions need it too.
  QResult<SendableRecordBatchStream> start(size_t partition) const {
    return union_ ? union_->execute_input(partition, context_) : input_->execute(partition, context_);
  }

  // The order of these members matters: `schema_` is read before the input is moved, and `union_`
  // is worked out from `input_`. `union_` is a plain pointer into the node that `input_` keeps
  // alive.
  SchemaRef schema_;
  ExecutionPlanRef input_;
  const UnionExec* union_;
  TaskContextRef context_;
  size_t next_partition_ = 0;
  SendableRecordBatchStream current_;
};

}  // namespace

QResult<std::shared_ptr<const RepartitionExec>> RepartitionExec::try_new(ExecutionPlanRef input,
                                                                         Partitioning partitioning) {
  // One output partition is the only case carried out; with a single target no row has to be
  // assigned, so the kind of partitioning plays no part.
  if (partitioning.partition_count() != 1) {
    return pv::Err(
        QueryError::not_implemented(fmt::format("RepartitionExec into {} partitions", partitioning.partition_count())));
  }
  return std::make_shared<const RepartitionExec>(std::move(input), partitioning);
}

RepartitionExec::RepartitionExec(ExecutionPlanRef input, Partitioning partitioning)
    : input_(std::move(input)), props_(PlanProperties::make(input_->schema(), partitioning)) {}

std::string RepartitionExec::display_line(DisplayFormat) const {
  return fmt::format("RepartitionExec: partitioning={}, input_partitions={}", props_.partitioning.to_string(),
                     input_->output_partition_count());
}

QResult<ExecutionPlanRef> RepartitionExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  PV_TRY(expect_children(*this, children, 1));
  return PV_TRY(try_new(std::move(children[0]), props_.partitioning));
}

QResult<SendableRecordBatchStream> RepartitionExec::execute(size_t partition, TaskContextRef context) const {
  // Lets only partition 0 through, and that one reads all the input's partitions in turn.
  PV_TRY(check_partition(partition));
  return SendableRecordBatchStream(std::make_unique<SequentialPartitionsStream>(input_, std::move(context)));
}

// Gives any plan as one stream. It returns a stream and not a result, so a failure to start has to
// show up as an item of that stream.
SendableRecordBatchStream internal::sequential_partitions(ExecutionPlanRef input, TaskContextRef context) {
  // One partition of any plan but a union (whose columns may be renamed):
  // its own stream, with nothing in between.
  if (input->output_partition_count() == 1 && typeid(*input) != typeid(UnionExec)) {
    auto only = input->execute(0, std::move(context));
    if (only.has_value()) return std::move(only).value();
    // The start error becomes the only item of a stream with the input's schema, so the reader
    // meets it on the first read, as it would with `SequentialPartitionsStream`.
    std::vector<QResult<RecordBatch>> failed;
    failed.push_back(pv::Err(std::move(only.error())));
    return items_stream(input->schema(), std::move(failed));
  }
  return SendableRecordBatchStream(std::make_unique<SequentialPartitionsStream>(std::move(input), std::move(context)));
}

}  // namespace pv::query
