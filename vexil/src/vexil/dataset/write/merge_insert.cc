/*
 * Merges source rows into a dataset by key. The source is joined with the target, either over the
 * whole table or through an index on the key, into batches laid out as the source columns, the
 * same target columns, the row id and perhaps the row address. MergeInsertMerger sorts the rows of
 * such a batch into matched, source-only and target-only, gives back the rows to write, and
 * gathers the row ids to remove in state shared under a lock. Fragments then lose their removed
 * rows in a separate step. Errors raised inside a query stream are also kept in a CarriedError,
 * since the query engine passes on only their text.
 */
#include "vexil/dataset/write/merge_insert.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/columnar/builder.h"
#include "pv/columnar/compute.h"
#include "pv/query/hash_join.h"
#include "pv/query/logical_plan.h"
#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/query_table.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/dataset/write/expression_text.h"
#include "vexil/index/index.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/index/vector/open.h"
#include "vexil/io/exec/projection.h"
#include "vexil/io/exec/rowids.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil/io/exec/take.h"
#include "vexil/io/exec/utils.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::write::merge_insert {

namespace q = pv::query;
namespace planner = vexil_query::planner;
namespace vschema = vexil_core::datatypes::schema;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil::dataset::write::merge_insert";

Error invalid(std::string message) { return Error::invalid_input(pv::BoxError::msg(std::move(message))); }

// Parses and optimizes the text when the behaviour is being configured, so a condition that names
// an unknown column or has bad syntax is refused before any data is read.
Result<q::ExprRef> parse_condition(const col::SchemaRef& schema, std::string_view text) {
  auto p = planner::new_planner(schema);
  auto parsed = planner::parse_filter(p, text);
  if (!parsed) return pv::Err(write::planner_refusal(std::move(parsed).error()));
  auto optimized = planner::optimize_expr(p, std::move(parsed).value());
  if (!optimized) return pv::Err(write::planner_refusal(std::move(optimized).error()));
  return std::move(optimized).value();
}

// The condition compiled over `schema`; it must give booleans.
Result<q::PhysicalExprRef> compile_condition(const col::SchemaRef& schema, const q::ExprRef& condition,
                                             std::string_view what) {
  auto p = planner::new_planner(schema);
  auto optimized = PV_TRY(planner::optimize_expr(p, condition));
  auto physical = PV_TRY(planner::create_physical_expr(p, optimized));
  const auto& type = physical->data_type();
  // Checked on the compiled expression, because its type is known only once it is bound to a
  // schema. The refusal comes while the merger is being built, not in the middle of a merge.
  if (type.id() != col::TypeId::Boolean) {
    // `what` brings its own trailing space: "a 'when matched update if' " reads "received a 'when
    // matched update if' expression (...)", and an empty one reads "received expression (...)".
    return pv::Err(invalid(fmt::format(
        "Merge insert conditions must be expressions that return a boolean value, received {}expression ({}) which "
        "has data type {}",
        what, physical->to_string(), type.to_string())));
  }
  return physical;
}

// Carries a columnar error over into the engine's error type, so that PV_TRY can be used on
// columnar calls.
Result<col::RecordBatch> arrow(col::Result<col::RecordBatch> r) {
  if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
  return std::move(r).value();
}

// The condition's verdict per row: an array of booleans (null is false),
// or a scalar for every row.
Result<std::shared_ptr<col::BooleanArray>> evaluate_condition(const q::PhysicalExpr& condition,
                                                              const col::RecordBatch& batch) {
  auto value = vexil_core::from_query(condition.evaluate(batch));
  if (!value) return pv::Err(std::move(value).error());
  // A constant condition evaluates to a scalar. Spreading it over the batch's row count gives the
  // filters a mask of one entry per row in either case.
  auto array = vexil_core::from_query(value.value().into_array(batch.num_rows()));
  if (!array) return pv::Err(std::move(array).error());
  auto mask = std::dynamic_pointer_cast<const col::BooleanArray>(array.value());
  if (!mask) return pv::Err(Error::internal("A merge insert condition gave no booleans"));
  return std::const_pointer_cast<col::BooleanArray>(mask);
}

// Null when the column has another type, so callers test the result before use. The pointer is
// borrowed from the batch and is good only while the batch holds the column.
const col::UInt64Array* u64_column(const col::RecordBatch& b, size_t i) {
  return dynamic_cast<const col::UInt64Array*>(b.column(i).get());
}

}  // namespace

// ---------------------------------------------------------------------------
// Builder

Result<WhenMatched> WhenMatched::update_if(const Dataset& dataset, std::string_view condition) {
  // The condition is parsed over two structs, so it names its columns through a side, as in
  // "source.v > target.v". The batches it later runs on are wrapped into the same shape by
  // `build_condition_batch`.
  auto arrow_schema = vschema::schema_to_arrow_schema_ref(dataset.schema());
  auto expr = PV_TRY(parse_condition(source_target_schema(arrow_schema->fields()), condition));
  return WhenMatched{Kind::UpdateIf, std::move(expr)};
}

// Parsed over the dataset's own columns, without a source or target prefix: the rows it judges
// have no source row, so there is nothing else to refer to.
Result<WhenNotMatchedBySource> WhenNotMatchedBySource::delete_if(const Dataset& dataset, std::string_view condition) {
  auto expr = PV_TRY(parse_condition(vschema::schema_to_arrow_schema_ref(dataset.schema()), condition));
  return WhenNotMatchedBySource{Kind::DeleteIf, std::move(expr)};
}

// Only an empty key list is refused here. Whether the names exist is found out later, when the
// join pairs them and `MergeInsertMerger::try_new` looks up their positions.
Result<MergeInsertBuilder> MergeInsertBuilder::try_new(DatasetPtr dataset, std::vector<std::string> on) {
  if (on.empty()) return pv::Err(invalid("A merge insert operation must specify at least one on key"));
  MergeInsertParams params;
  params.on = std::move(on);
  return MergeInsertBuilder(std::move(dataset), std::move(params));
}

// Replaces the earlier setting, as the two setters below do: the last call for a behaviour wins.
MergeInsertBuilder& MergeInsertBuilder::when_matched(WhenMatched behaviour) {
  params_.when_matched = std::move(behaviour);
  return *this;
}

MergeInsertBuilder& MergeInsertBuilder::when_not_matched(WhenNotMatched behaviour) {
  params_.insert_not_matched = behaviour == WhenNotMatched::InsertAll;
  return *this;
}

MergeInsertBuilder& MergeInsertBuilder::when_not_matched_by_source(WhenNotMatchedBySource behaviour) {
  params_.when_not_matched_by_source = std::move(behaviour);
  return *this;
}

// Refused only when all three behaviours are idle. A job that just deletes unmatched target rows,
// for instance, builds. The parameters are copied, so the builder can be changed and built again.
Result<MergeInsertJob> MergeInsertBuilder::try_build() const {
  if (params_.when_matched.kind == WhenMatched::Kind::DoNothing && !params_.insert_not_matched &&
      params_.when_not_matched_by_source.kind == WhenNotMatchedBySource::Kind::Keep) {
    return pv::Err(invalid("The merge insert job is not configured to change the data in any way"));
  }
  return MergeInsertJob(dataset_, params_);
}

// Both structs are declared non-nullable. A side missing from a joined row shows up as nulls in
// the struct's children, never as a null struct.
col::SchemaRef source_target_schema(const col::Fields& fields) {
  return col::Schema::make({col::Field::make("source", col::DataType::struct_(fields), false),
                            col::Field::make("target", col::DataType::struct_(fields), false)});
}

// ---------------------------------------------------------------------------
// Schema check and row sides

Result<bool> check_source_schema(const col::Schema& source, const Dataset& dataset) {
  // Gives false when the source has the dataset's schema, and true when it differs but every
  // source column exists in the dataset under the same name and type. With a dataset of (id, a,
  // b), a source of (b, id) gives true, while one with a column c fails.
  auto converted = PV_TRY(vschema::schema_from_arrow_schema(source));
  vexil_core::datatypes::SchemaMatchOptions options;
  options.match_metadata = false;
  options.match_dictionary = true;
  options.match_field_ids = false;
  options.allow_missing_nullable = false;
  // Order counts in this comparison, so a reordered source is not taken for an identical one and
  // falls through to the check by name.
  options.ignore_order = false;
  auto same = vschema::schema_check_compatible(converted, dataset.schema(), options);
  if (same) return false;
  const auto target = vschema::schema_to_arrow_schema_ref(dataset.schema());
  for (const auto& f : source.fields()) {
    auto at = target->index_of(f->name());
    // Returns the error of the full comparison, which this lookup only confirms.
    if (!at || !(target->field(*at).type() == f->type())) return pv::Err(std::move(same).error());
  }
  return true;
}

// True for a row where at least one of the given columns is set. With two keys, (null, 5) counts
// as present and (null, null) as absent.
Result<std::shared_ptr<col::BooleanArray>> key_presence_mask(const col::RecordBatch& batch,
                                                             std::span<const size_t> positions) {
  for (size_t p : positions) {
    if (p >= batch.num_columns()) {
      return pv::Err(
          Error::internal(fmt::format("Column {} is past the {} columns of a joined batch", p, batch.num_columns())));
    }
  }
  // Without columns nothing can show that a row is there, so every row is absent. This also keeps
  // `positions[0]` below from reading an empty span.
  if (positions.empty()) {
    col::BooleanBuilder none(size_t(batch.num_rows()));
    none.append_n(size_t(batch.num_rows()), false);
    return none.finish();
  }
  std::shared_ptr<col::BooleanArray> present = col::is_not_null(*batch.column(positions[0]));
  for (size_t p : positions.subspan(1)) {
    auto next = col::or_(col::Datum(present), col::Datum(col::is_not_null(*batch.column(p))));
    if (!next) return pv::Err(vexil_core::error_from_arrow_error(next.error()));
    present = std::move(next).value();
  }
  return present;
}

// Judges a side by up to `count` columns from `first` on. A count of 0 is taken as 1, and the
// range stops at the batch's end: first 3 and count 4 in a batch of 5 columns look at columns 3
// and 4. A row whose looked-at columns are all null counts as absent, even if the join did supply
// it.
Result<std::shared_ptr<col::BooleanArray>> side_present(const col::RecordBatch& batch, size_t first, size_t count) {
  if (first >= batch.num_columns()) return pv::Err(Error::internal("side_present: column out of range"));
  std::vector<size_t> positions;
  for (size_t c = first; c < first + std::max<size_t>(count, 1) && c < batch.num_columns(); ++c) positions.push_back(c);
  return key_presence_mask(batch, positions);
}

namespace {

Result<std::shared_ptr<col::BooleanArray>> bool_kernel(col::Result<std::shared_ptr<col::BooleanArray>> r) {
  if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
  return std::move(r).value();
}

// The three masks never overlap. With a = [1,1,0,0] and b = [0,1,1,0], first_only is [1,0,0,0],
// both is [0,1,0,0] and second_only is [0,0,1,0]; a row absent on both sides is in none. The
// callers' masks come from null checks and hold no nulls themselves, so `not_` leaves no row
// undecided.
Result<JoinedRowSides> sides_of(const std::shared_ptr<col::BooleanArray>& a,
                                const std::shared_ptr<col::BooleanArray>& b) {
  auto not_a = PV_TRY(bool_kernel(col::not_(*a)));
  auto not_b = PV_TRY(bool_kernel(col::not_(*b)));
  JoinedRowSides out;
  out.first_only = PV_TRY(bool_kernel(col::and_(col::Datum(a), col::Datum(not_b))));
  out.both = PV_TRY(bool_kernel(col::and_(col::Datum(a), col::Datum(b))));
  out.second_only = PV_TRY(bool_kernel(col::and_(col::Datum(not_a), col::Datum(b))));
  return out;
}

}  // namespace

Result<JoinedRowSides> classify_joined_rows(const col::RecordBatch& batch, size_t second_start, size_t count) {
  auto a = PV_TRY(side_present(batch, 0, count));
  auto b = PV_TRY(side_present(batch, second_start, count));
  return sides_of(a, b);
}

// Key positions are given for the source half and shifted for the target: keys {0, 2} with an
// offset of 4 become {4, 6}. That is right only while both halves list their columns in the same
// order.
Result<JoinedRowSides> split_join_sides(const col::RecordBatch& batch, size_t target_offset,
                                        std::span<const size_t> key_positions) {
  std::vector<size_t> target_keys;
  target_keys.reserve(key_positions.size());
  for (size_t p : key_positions) target_keys.push_back(target_offset + p);
  auto source = PV_TRY(key_presence_mask(batch, key_positions));
  auto target = PV_TRY(key_presence_mask(batch, target_keys));
  return sides_of(source, target);
}

Result<col::RecordBatch> make_source_target_batch(const col::RecordBatch& batch, const col::Fields& fields) {
  // The integer division lets one trailing column, the row id, drop out: 7 columns give halves of
  // 3. A second extra column would make the halves too wide, and the check below would refuse the
  // batch.
  const size_t n = batch.num_columns() / 2;
  if (fields.size() != n) {
    return pv::Err(Error::internal(
        fmt::format("A joined batch of {} columns has no halves of {} fields", batch.num_columns(), fields.size())));
  }
  std::vector<col::ArrayRef> source(batch.columns().begin(), batch.columns().begin() + n);
  std::vector<col::ArrayRef> target(batch.columns().begin() + n, batch.columns().begin() + 2 * n);
  // No validity is passed, so each struct is present in every row, as the non-nullable fields of
  // `source_target_schema` demand.
  auto s = col::StructArray::try_new(fields, std::move(source), std::nullopt);
  if (!s) return pv::Err(vexil_core::error_from_arrow_error(s.error()));
  auto t = col::StructArray::try_new(fields, std::move(target), std::nullopt);
  if (!t) return pv::Err(vexil_core::error_from_arrow_error(t.error()));
  std::vector<col::ArrayRef> columns{s.value(), t.value()};
  return arrow(col::RecordBatch::try_new(source_target_schema(fields), std::move(columns)));
}

Result<col::RecordBatch> build_condition_batch(const col::RecordBatch& batch, const col::Schema& merge_schema) {
  const size_t m = merge_schema.fields().size();
  if (batch.num_columns() < 2 * m + 1) {
    return pv::Err(Error::internal(
        fmt::format("A joined batch of {} columns has no halves of {} fields", batch.num_columns(), m)));
  }
  // The two halves and the row id, the shape the struct wrapping takes.
  std::vector<size_t> halves;
  for (size_t i = 0; i < 2 * m + 1; ++i) halves.push_back(i);
  // Cuts off the row address when there is one. With 3 merge columns and an address the batch has
  // 8 columns, which would halve into 4 and be refused; the first 7 halve into 3.
  auto both_halves = PV_TRY(arrow(batch.project(halves)));
  return make_source_target_batch(both_halves, merge_schema.fields());
}

// ---------------------------------------------------------------------------
// Row classification

Result<MergeInsertMerger> MergeInsertMerger::try_new(MergeInsertParams params, col::SchemaRef schema,
                                                     bool with_row_addr) {
  // Compiles the conditions and finds the key positions once, so that classifying a batch only
  // evaluates them. `params` and `schema` are read throughout and may be moved into the merger
  // only at the end.
  MergeInsertMerger m;
  if (params.when_not_matched_by_source.kind == WhenNotMatchedBySource::Kind::DeleteIf) {
    // Compiled over the target's columns alone. The batch it is run on has the row id after those
    // columns, which leaves their positions unchanged.
    m.delete_condition_ = PV_TRY(compile_condition(schema, params.when_not_matched_by_source.condition, ""));
  }
  if (params.when_matched.kind == WhenMatched::Kind::UpdateIf) {
    m.update_condition_ = PV_TRY(compile_condition(source_target_schema(schema->fields()),
                                                   params.when_matched.condition, "a 'when matched update if' "));
  }
  m.output_schema_ = schema;
  // The address is added as the last output column, matching the order in which `classify_batch`
  // picks the source columns and then the address.
  if (with_row_addr) {
    auto extended = vexil_arrow::schema_try_with_column(*schema, vexil_core::datatypes::row_addr_field());
    if (!extended) return pv::Err(vexil_core::error_from_arrow_error(extended.error()));
    m.output_schema_ = std::make_shared<const col::Schema>(std::move(extended).value());
  }
  for (const auto& key : params.on) {
    auto at = schema->index_of(key);
    if (!at) {
      return pv::Err(invalid(fmt::format("Merge insert key column {} is not a column of the source", key)));
    }
    // Positions within the schema are also positions in a joined batch, because the source half
    // comes first.
    m.key_positions_.push_back(*at);
  }
  m.params_ = std::move(params);
  m.schema_ = std::move(schema);
  m.with_row_addr_ = with_row_addr;
  return m;
}

Result<std::vector<col::RecordBatch>> MergeInsertMerger::classify_batch(const col::RecordBatch& batch) const {
  // Held for the whole call: the counts and row ids below are updated in several places, and
  // another batch must not interleave with them. The method can be const because this state sits
  // behind `shared_`.
  std::lock_guard lock(shared_->mu);
  const size_t n = batch.num_columns();
  const size_t m = schema_->fields().size();
  // The layout is fixed by position, so the width is checked first: 3 merge columns need 7
  // columns, or 8 with the row address. Everything after this indexes without further checks.
  if (n != 2 * m + (with_row_addr_ ? 2 : 1)) {
    return pv::Err(Error::internal(fmt::format("A joined batch of {} columns does not fit a merge of {} columns{}", n,
                                               m, with_row_addr_ ? " with row addresses" : "")));
  }
  const size_t rowid_col = 2 * m;
  std::vector<size_t> source_cols;
  for (size_t i = 0; i < m; ++i) source_cols.push_back(i);
  // The address belongs to the target, but it is written out beside the source's values so that an
  // updated row can still be tied to the place it replaces. For an inserted row it is null.
  if (with_row_addr_) source_cols.push_back(n - 1);
  std::vector<size_t> target_cols;
  for (size_t i = m; i < n; ++i) target_cols.push_back(i);

  // A source row is there when a key is set; every source key is checked
  // to be set before the join, so one key tells. A target row is there when
  // it has a row id, not when one of its keys is set: a target row whose
  // keys are all null matches no source row, and a delete of unmatched
  // target rows would otherwise keep it alive.
  auto source_present = PV_TRY(key_presence_mask(batch, key_positions_));
  auto target_present = col::is_not_null(*batch.column(rowid_col));
  const auto sides = PV_TRY(sides_of(source_present, target_present));

  std::vector<col::RecordBatch> out;
  out.reserve(2);
  // Puts the chosen rows under the output schema by position; names are not compared, as the
  // columns keep whatever names the join gave them. The row count is stated outright rather than
  // left to be worked out from the columns.
  auto assemble = [&](const col::RecordBatch& rows) -> Result<col::RecordBatch> {
    auto picked = PV_TRY(arrow(rows.project(source_cols)));
    col::RecordBatchOptions options;
    options.match_field_names = false;
    options.row_count = picked.num_rows();
    return arrow(col::RecordBatch::try_new(output_schema_, picked.columns(), options));
  };

  if (params_.when_matched.kind != WhenMatched::Kind::DoNothing) {
    auto matched = PV_TRY(arrow(col::filter_record_batch(batch, *sides.both)));
    // A matched row that fails the condition drops out here for good. Its source row is not
    // written and its target row id is not recorded, so the target row stays as it is.
    if (update_condition_ && matched.num_rows() > 0) {
      auto cond_batch = PV_TRY(build_condition_batch(matched, *schema_));
      auto keep = PV_TRY(evaluate_condition(*update_condition_, cond_batch));
      matched = PV_TRY(arrow(col::filter_record_batch(matched, *keep)));
    }
    // Counted after the condition, so `updated_rows` holds the source rows that are really
    // written, not every match.
    shared_->counts.updated_rows += uint64_t(matched.num_rows());
    if (matched.num_rows() > 0) {
      const auto* ids = u64_column(matched, rowid_col);
      if (!ids) return pv::Err(Error::internal("The _rowid column of a joined batch is not UInt64"));
      // Two source rows matching one target row both replace it: the set
      // holds the row id once, the count and the output hold both rows.
      for (int64_t i = 0; i < ids->len(); ++i) shared_->replaced_row_ids.add(ids->value(i));
      out.push_back(PV_TRY(assemble(matched)));
    }
  }

  // Independent of the matched case: a row is in only one of the masks, so nothing is written
  // twice. Unlike the matched rows, this batch is added to the output even when it is empty.
  if (params_.insert_not_matched) {
    auto inserted = PV_TRY(arrow(col::filter_record_batch(batch, *sides.first_only)));
    shared_->counts.inserted_rows += uint64_t(inserted.num_rows());
    out.push_back(PV_TRY(assemble(inserted)));
  }

  const auto& by_source = params_.when_not_matched_by_source;
  // Deleted target rows produce no output, only row ids. They go into the same set as the replaced
  // rows, because both must vanish from the old fragments. Rows can get here only if the join
  // supplies target-only rows.
  if (by_source.kind != WhenNotMatchedBySource::Kind::Keep) {
    auto target_only = PV_TRY(arrow(col::filter_record_batch(batch, *sides.second_only)));
    if (delete_condition_ && target_only.num_rows() > 0) {
      std::vector<size_t> cols;
      // The target half together with the row id: columns 3, 4, 5 and 6 for 3 merge columns.
      for (size_t i = m; i <= rowid_col; ++i) cols.push_back(i);
      auto target = PV_TRY(arrow(target_only.project(cols)));
      std::vector<col::FieldRef> fields(schema_->fields().begin(), schema_->fields().end());
      // Rebuilding the batch gives the columns the dataset's plain names, which the condition was
      // parsed with, plus the row id's own name.
      fields.push_back(vexil_core::datatypes::row_id_field());
      col::RecordBatchOptions options;
      options.match_field_names = false;
      options.row_count = target.num_rows();
      auto named = PV_TRY(arrow(col::RecordBatch::try_new(col::Schema::make(fields), target.columns(), options)));
      auto keep = PV_TRY(evaluate_condition(*delete_condition_, named));
      // The mask was computed on `named`, whose rows are those of `target_only` one for one, so it
      // can filter the full-width batch, where the row id is still at `rowid_col`.
      target_only = PV_TRY(arrow(col::filter_record_batch(target_only, *keep)));
    }
    const auto* ids = u64_column(target_only, rowid_col);
    if (!ids) return pv::Err(Error::internal("The _rowid column of a joined batch is not UInt64"));
    for (int64_t i = 0; i < ids->len(); ++i) shared_->replaced_row_ids.add(ids->value(i));
    shared_->counts.deleted_rows += uint64_t(ids->len());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Streams

void CarriedError::keep(Error e) {
  std::lock_guard lock(mu);
  // The first error wins. Later ones are often only consequences of the stream having stopped, and
  // would hide the cause.
  if (!error) error = std::move(e);
}

std::optional<Error> CarriedError::take() {
  std::lock_guard lock(mu);
  auto e = std::move(error);
  // Moving out of an optional leaves it engaged with a moved-from value. Without the reset, a
  // second `take` would return that husk and `keep` would refuse any new error.
  error.reset();
  return e;
}

namespace {

// The error as the query engine's execution error of the same text; the
// engine error itself is kept beside.
q::QueryError carry(CarriedError& carried, Error e) {
  // The text has to be taken before `e` is moved into the carrier.
  auto text = e.display();
  carried.keep(std::move(e));
  return q::QueryError::execution(std::move(text));
}

// Pulls joined batches and hands out the classified ones. One joined batch can give none, one or
// two output batches, so the surplus waits in `pending_`. The merger is shared, which lets its
// owner read the counts and row ids once the stream is drained.
class ClassifiedStream final : public q::RecordBatchStream {
 public:
  ClassifiedStream(std::shared_ptr<const MergeInsertMerger> merger, q::SendableRecordBatchStream joined,
                   std::shared_ptr<CarriedError> error)
      : merger_(std::move(merger)), joined_(std::move(joined)), error_(std::move(error)) {}

  col::SchemaRef schema() const override { return merger_->output_schema(); }

  Task<std::optional<q::QResult<col::RecordBatch>>> next() override {
    using Out = std::optional<q::QResult<col::RecordBatch>>;
    for (;;) {
      if (!pending_.empty()) {
        auto b = std::move(pending_.front());
        pending_.erase(pending_.begin());
        co_return Out(std::move(b));
      }
      auto item = co_await joined_->next();
      if (!item) co_return std::nullopt;
      // Errors from the join pass through as they are; a null key found further up has already
      // been put into the carrier by KeyCheckedStream.
      if (!*item) co_return Out(pv::Err(std::move(*item).error()));
      auto classified = merger_->classify_batch(item->value());
      if (!classified) {
        co_return Out(pv::Err(carry(*error_, std::move(classified).error())));
      }
      // Reached only with `pending_` empty, so no batch is lost. If the joined batch yielded
      // nothing to write, the loop pulls the next one instead of reporting an end.
      pending_ = std::move(classified).value();
    }
  }

 private:
  std::shared_ptr<const MergeInsertMerger> merger_;
  q::SendableRecordBatchStream joined_;
  std::shared_ptr<CarriedError> error_;
  std::vector<col::RecordBatch> pending_;
};

// The source with every key checked: a null key fails the stream. A row
// with a null key matches no target row and would be inserted as a new
// row beside the one it was meant to replace.
class KeyCheckedStream final : public q::RecordBatchStream {
 public:
  KeyCheckedStream(q::SendableRecordBatchStream input, std::vector<std::string> keys,
                   std::shared_ptr<CarriedError> error)
      : input_(std::move(input)), keys_(std::move(keys)), error_(std::move(error)) {}

  col::SchemaRef schema() const override { return input_->schema(); }

  Task<std::optional<q::QResult<col::RecordBatch>>> next() override {
    using Out = std::optional<q::QResult<col::RecordBatch>>;
    auto item = co_await input_->next();
    // The end of the input and its errors are passed on untouched; only a real batch is checked.
    if (!item || !*item) co_return item;
    const col::RecordBatch& b = item->value();
    for (const auto& key : keys_) {
      auto column = b.column_by_name(key);
      // Every key column must be set, not just one: with keys (a, b), a row holding (5, null)
      // fails the stream. A key column that is missing altogether is not reported here; pairing
      // the join columns by name does that.
      if (column && column->null_count() > 0) {
        auto e =
            invalid(fmt::format("Merge insert source rows must have a value in every key column; {} is null in "
                                "{} row(s)",
                                key, column->null_count()));
        co_return Out(pv::Err(carry(*error_, std::move(e))));
      }
    }
    co_return item;
  }

 private:
  q::SendableRecordBatchStream input_;
  std::vector<std::string> keys_;
  std::shared_ptr<CarriedError> error_;
};

}  // namespace

q::SendableRecordBatchStream classified_stream(std::shared_ptr<const MergeInsertMerger> merger,
                                               q::SendableRecordBatchStream joined,
                                               std::shared_ptr<CarriedError> error) {
  return std::make_unique<ClassifiedStream>(std::move(merger), std::move(joined), std::move(error));
}

Task<Result<q::SendableRecordBatchStream>> join_full_table(DatasetPtr dataset, q::SendableRecordBatchStream source,
                                                           std::vector<std::string> on, bool with_row_addr, bool insert,
                                                           std::shared_ptr<CarriedError> error) {
  q::SessionConfig config;
  config.target_partitions = 1;
  q::SessionContext session(config);
  // Taken now because `source` is moved into the plan further down.
  const auto source_schema = source->schema();
  auto target = vexil_core::from_query(query::dataframe::read_dataset(session, *dataset, true, with_row_addr));
  if (!target) co_return pv::Err(std::move(target).error());
  q::DataFrame right = std::move(target).value();
  // Puts the target's columns into the source's order, with the row id and then the address behind
  // them, as `classify_batch` expects. Without an address no columns are picked, so the source has
  // to list its columns as the dataset does.
  if (with_row_addr) {
    std::vector<std::string> names;
    for (const auto& f : source_schema->fields()) names.push_back(f->name());
    names.push_back("_rowid");
    names.push_back("_rowaddr");
    auto selected = vexil_core::from_query(right.select_columns(names));
    if (!selected) co_return pv::Err(std::move(selected).error());
    right = std::move(selected).value();
  }
  auto right_plan = vexil_core::from_query(right.create_physical_plan());
  if (!right_plan) co_return pv::Err(std::move(right_plan).error());
  // The source is a stream and can be read only once, so it enters the plan as a one-shot node on
  // the left. The key check wraps it here, ahead of the join, so a null key stops the merge before
  // the row could pass for a new one.
  q::ExecutionPlanRef left_plan =
      std::make_shared<const q::OneShotExec>(std::make_unique<KeyCheckedStream>(std::move(source), on, error));
  auto pairs =
      vexil_core::from_query(q::join_columns_by_name(*left_plan->schema(), *right_plan.value()->schema(), on, on));
  if (!pairs) co_return pv::Err(std::move(pairs).error());
  // Without addresses the join keeps unmatched rows of both sides, which deleting unmatched target
  // rows depends on. With addresses, target-only rows never appear: Left keeps the source-only
  // rows for inserting, and Inner keeps just the matches when nothing is inserted. A merge that
  // deletes by source must therefore not ask for addresses on this path.
  const q::JoinType type = !with_row_addr ? q::JoinType::Full : (insert ? q::JoinType::Left : q::JoinType::Inner);
  auto join = vexil_core::from_query(
      q::HashJoinExec::try_new(left_plan, right_plan.value(), std::move(pairs).value(), type, false, "MergeInsert"));
  if (!join) co_return pv::Err(std::move(join).error());
  q::ExecutionPlanRef plan = std::move(join).value();
  co_return vexil_core::from_query(q::run_plan_stream(plan, q::TaskContext::from_session(session)));
}

// ---------------------------------------------------------------------------
// Join through the key's index

Task<Result<std::optional<vexil_table::format::IndexMetadata>>> find_key_index(DatasetPtr dataset,
                                                                               MergeInsertParams params) {
  using Out = std::optional<vexil_table::format::IndexMetadata>;
  // The lookup handles one key column. It also reads only the rows whose keys the source names,
  // plus the fragments outside the index, so most unmatched target rows never turn up; a merge
  // that acts on those needs the whole join.
  if (params.on.size() != 1 || params.when_not_matched_by_source.kind != WhenNotMatchedBySource::Kind::Keep) {
    co_return Out();
  }
  const std::string key = params.on.front();
  auto found = co_await vexil::index::find_index_for_column(*dataset, key);
  if (!found) co_return pv::Err(std::move(found).error());
  // Having no index is not an error: an empty result says that the key cannot be looked up this
  // way.
  if (!found.value()) co_return Out();
  auto meta = std::move(*found.value());
  // A vector index finds near neighbours, not equal values. It is sorted out by its details before
  // the scalar index type is asked for.
  if (meta.index_details && meta.index_details->type_url.ends_with("VectorIndexDetails")) co_return Out();
  // Only indexes that answer "key is one of these values" can look the
  // source's keys up. A full-text or label-list index on the key answers
  // "holds this word" or "holds this label" and refuses that question, so
  // a merge through it would fail where the whole join succeeds.
  auto kind = co_await vexil::index::scalar::detect_scalar_index_type(*dataset, meta, key);
  if (!kind) co_return pv::Err(std::move(kind).error());
  if (kind.value() != vexil::index::ScalarIndexKind::BTree && kind.value() != vexil::index::ScalarIndexKind::Bitmap) {
    co_return Out();
  }
  co_return Out(std::move(meta));
}

namespace {

Result<q::ExecutionPlanRef> plan_of(q::QResult<q::ExecutionPlanRef> r) { return vexil_core::from_query(std::move(r)); }

// For constructors that return a concrete node type: converts the error and widens the pointer to
// a general plan reference, so that the steps below can be chained.
template <class T>
Result<q::ExecutionPlanRef> node_of(q::QResult<std::shared_ptr<const T>> r) {
  if (!r) return pv::Err(vexil_core::error_from_query_engine_error(std::move(r).error()));
  return q::ExecutionPlanRef(std::move(r).value());
}

}  // namespace

// Builds the plan without running it. The source is replayed to two readers: its key column drives
// the index lookup, whose row ids are turned into target rows by a take, and the full rows form
// the left side of the join. Target fragments outside the index are scanned and added to the right
// side. The output has the same column layout as `join_full_table` gives.
Task<Result<q::ExecutionPlanRef>> plan_key_index_join(DatasetPtr dataset, q::SendableRecordBatchStream source,
                                                      std::string key, vexil_table::format::IndexMetadata index,
                                                      bool with_row_addr, std::shared_ptr<CarriedError> error) {
  const auto source_schema = source->schema();
  // Only a failure matters here. A source that lists fewer columns, or lists them in another
  // order, is accepted, since the target side is arranged to follow it below.
  if (auto checked = check_source_schema(*source_schema, *dataset); !checked)
    co_return pv::Err(std::move(checked).error());
  auto key_at = source_schema->try_index_of(key);
  if (!key_at) co_return pv::Err(vexil_core::error_from_arrow_error(key_at.error()));
  // The target's rows are written back: their blob-encoded values are read
  // as stored.
  auto target = std::make_shared<const scanner::DatasetScanSource>(*dataset, true);
  io::exec::DatasetSourceRef target_source = target;

  // The source is read once; the lookup and the join's build side each
  // get every batch.
  q::ExecutionPlanRef once = std::make_shared<const q::OneShotExec>(
      std::make_unique<KeyCheckedStream>(std::move(source), std::vector<std::string>{key}, error));
  // A hash join reads its whole build side before it starts on the other side, and that other side
  // is where the lookup reads its keys. The replay may thus have to hold the entire source for the
  // slower reader; with a bounded buffer the two could wait on each other.
  q::ExecutionPlanRef replay = io::exec::utils::new_replay_exec(io::exec::utils::ReplayCapacity::unbounded(), once);
  auto key_schema = col::Schema::make({source_schema->fields()[key_at.value()]});
  auto keys = plan_of(io::exec::project_plan(replay, *key_schema));
  if (!keys) co_return pv::Err(std::move(keys).error());
  q::ExecutionPlanRef found = io::exec::scalar_index::new_map_index_exec(target_source, key, keys.value());
  // The address column goes behind the ones the lookup already gives, hence the field count as its
  // position.
  if (with_row_addr) {
    auto with_addr =
        node_of(io::exec::rowids::new_add_row_addr_exec(found, target_source, found->schema()->fields().size()));
    if (!with_addr) co_return pv::Err(std::move(with_addr).error());
    found = std::move(with_addr).value();
  }

  // The target's columns of the rows found, in the source's order, then
  // the row id (and address).
  std::vector<std::string> names;
  for (const auto& f : source_schema->fields()) names.push_back(f->name());
  auto base = std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(dataset->schema());
  // Only the columns the source has are read from the target. A name the dataset lacks is an error
  // instead of being skipped, as the two halves must pair up column by column.
  auto projection = vschema::projection_union_owned_columns(vschema::projection_empty(base), names,
                                                            vexil_core::datatypes::MissingFieldPolicy::Fail);
  if (!projection) co_return pv::Err(std::move(projection).error());
  projection.value().with_row_id = true;
  projection.value().with_row_addr = with_row_addr;
  // The take needs a readahead of at least 1, so an unknown CPU count becomes 1 and a reported 0
  // is raised to it.
  const size_t readahead = size_t(vexil_core::utils::runtime::compute_cpu_count().value_or(1));
  auto take = vexil_core::from_query(io::exec::take::new_take_exec(target_source, found, std::move(projection).value(),
                                                                   std::max<size_t>(readahead, 1)));
  if (!take) co_return pv::Err(std::move(take).error());
  if (!take.value()) co_return pv::Err(Error::internal("The merge insert key lookup has no column to take"));
  q::ExecutionPlanRef taken = *take.value();
  // The target's columns in the source's order, as the joined rows pair
  // them column by column: the take gives them in the dataset's order, and
  // a source listing them otherwise would have each source column compared
  // with (and its condition read from) another target column.
  col::Fields ordered;
  const auto taken_schema = taken->schema();
  for (const auto& name : names) {
    auto at = taken_schema->index_of(name);
    if (!at) co_return pv::Err(Error::internal(fmt::format("The merge insert take lost the column {}", name)));
    ordered.push_back(taken_schema->fields()[*at]);
  }
  // The order is fixed: the row id directly after the target's columns, the address last. With 3
  // source columns these end up at positions 6 and 7 of a joined batch, where `classify_batch`
  // reads them.
  for (std::string_view special : {"_rowid", "_rowaddr"}) {
    if (special == "_rowaddr" && !with_row_addr) continue;
    auto at = taken->schema()->index_of(special);
    if (!at) co_return pv::Err(Error::internal(fmt::format("The merge insert take lost its {} column", special)));
    ordered.push_back(taken->schema()->fields()[*at]);
  }
  const auto right_schema = col::Schema::make(ordered);
  auto right = plan_of(io::exec::project_plan(taken, *right_schema));
  if (!right) co_return pv::Err(std::move(right).error());

  // Fragments the index does not cover are read whole beside the rows found.
  auto uncovered = co_await vexil::index::vector::unindexed_fragments(*dataset, index.name);
  if (!uncovered) co_return pv::Err(std::move(uncovered).error());
  std::vector<Fragment> unindexed = std::move(uncovered).value();
  q::ExecutionPlanRef right_side = right.value();
  // When the index covers every fragment, the looked-up rows are the complete right side and no
  // scan is planned.
  if (!unindexed.empty()) {
    scanner::Scanner scan(target_source);
    // Limits the scan to the uncovered fragments. Scanning covered ones too would bring the
    // looked-up rows in a second time, and each would be matched and written twice.
    scan.set_fragments(std::move(unindexed));
    scan.set_with_row_id();
    if (with_row_addr) scan.with_row_address();
    std::vector<std::string> columns;
    for (const auto& f : ordered)
      if (f->name() != "_rowid" && f->name() != "_rowaddr") columns.push_back(f->name());
    if (auto p = scan.project_owned_columns(columns); !p) co_return pv::Err(std::move(p).error());
    auto scanned = co_await scan.create_plan();
    if (!scanned) co_return pv::Err(std::move(scanned).error());
    // A union pairs its inputs by position, so the scanned columns are brought into exactly the
    // order of the looked-up ones.
    auto aligned = plan_of(io::exec::project_plan(scanned.value(), *right_schema));
    if (!aligned) co_return pv::Err(std::move(aligned).error());
    auto both = node_of(q::UnionExec::try_new({right.value(), aligned.value()}));
    if (!both) co_return pv::Err(std::move(both).error());
    // The union keeps its inputs in separate partitions. They are merged into one, because the
    // join is set up as a single partition and has to see every target row.
    auto one = node_of(q::RepartitionExec::try_new(both.value(), q::Partitioning::round_robin(1)));
    if (!one) co_return pv::Err(std::move(one).error());
    right_side = std::move(one).value();
  }

  std::vector<std::string> on{key};
  auto pairs = vexil_core::from_query(q::join_columns_by_name(*replay->schema(), *right_side->schema(), on, on));
  if (!pairs) co_return pv::Err(std::move(pairs).error());
  // Null keys compare equal here; the source has none (they fail the
  // stream), so no target row with a null key is paired.
  auto join = node_of(
      q::HashJoinExec::try_new(replay, right_side, std::move(pairs).value(), q::JoinType::Full, true, "MergeInsert"));
  if (!join) co_return pv::Err(std::move(join).error());
  co_return std::move(join).value();
}

Task<Result<q::SendableRecordBatchStream>> join_through_key_index(DatasetPtr dataset,
                                                                  q::SendableRecordBatchStream source, std::string key,
                                                                  vexil_table::format::IndexMetadata index,
                                                                  bool with_row_addr,
                                                                  std::shared_ptr<CarriedError> error) {
  auto plan = co_await plan_key_index_join(std::move(dataset), std::move(source), std::move(key), std::move(index),
                                           with_row_addr, std::move(error));
  if (!plan) co_return pv::Err(std::move(plan).error());
  // One partition, in line with the plan, so that the result is a single stream with all joined
  // rows.
  q::SessionConfig config;
  config.target_partitions = 1;
  q::SessionContext session(config);
  co_return vexil_core::from_query(q::run_plan_stream(plan.value(), q::TaskContext::from_session(session)));
}

namespace {

// A coroutine only so that untouched fragments fit into the same list of tasks as those that need
// work.
Task<Result<RemovalOutcome>> unchanged_outcome(uint64_t id) {
  co_return RemovalOutcome(vexil_table::io::deletion::Unchanged{id});
}

// The fragment and the offsets are taken by value: the task may run long after the list it came
// from is gone, so it has to own them across the await.
Task<Result<RemovalOutcome>> removal_outcome(fragment::FileFragment fragment, std::vector<uint32_t> offsets) {
  const uint64_t id = fragment.id();
  auto updated = co_await fragment.add_deletions(std::move(offsets));
  if (!updated) co_return pv::Err(std::move(updated).error());
  // An empty result means that no rows are left, and the fragment is reported as removed by its
  // id. Otherwise the updated metadata, which names the new deletions, takes the place of the old.
  if (!updated.value()) co_return RemovalOutcome(vexil_table::io::deletion::Removed{id});
  co_return RemovalOutcome(vexil_table::io::deletion::Modified{updated.value()->metadata()});
}

}  // namespace

// Yields one outcome for every fragment given, including those that lose no rows. Outcomes arrive
// as they finish, not in the order of `fragments`, so a caller has to tell them apart by the id or
// metadata inside.
pv::runtime::BufferUnordered<Result<RemovalOutcome>> remove_rows_from_fragments(
    std::vector<fragment::FileFragment> fragments, RemovedRows removed, size_t concurrency) {
  std::vector<Task<Result<RemovalOutcome>>> steps;
  steps.reserve(fragments.size());
  for (auto& f : fragments) {
    // The map is keyed by 32-bit fragment ids, while a fragment reports a 64-bit one, hence the
    // cast.
    auto it = removed.find(static_cast<uint32_t>(f.id()));
    if (it == removed.end()) {
      steps.push_back(unchanged_outcome(f.id()));
      continue;
    }
    // `toUint32Array` writes into the buffer without checking its size, so the vector must already
    // have one slot for each offset in the bitmap.
    std::vector<uint32_t> offsets(it->second.cardinality());
    it->second.toUint32Array(offsets.data());
    steps.push_back(removal_outcome(std::move(f), std::move(offsets)));
  }
  // A concurrency of 0 means no limit of its own: 12 fragments run 12 at a time. The floor of 1
  // keeps the limit valid for an empty list, and a given value such as 4 is used as it is.
  const size_t limit = concurrency == 0 ? std::max<size_t>(steps.size(), 1) : concurrency;
  return pv::runtime::BufferUnordered<Result<RemovalOutcome>>(limit, std::move(steps));
}

}  // namespace vexil::dataset::write::merge_insert
