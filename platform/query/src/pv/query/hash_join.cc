/*
 * Plans and runs a hash join. HashJoinExec checks the key pairs and fixes the output schema when
 * the node is made; its execute opens the streams of both inputs and hands them to a
 * HashJoinStream, which does the work as it is polled. The first poll drains the left side into
 * one batch plus a table from encoded key bytes to row numbers. Right batches are then turned into
 * two parallel index lists that pick rows from both sides. Probing also flags the left rows it
 * used, so the pass over leftover left rows has to come after the last right batch.
 */
#include "pv/query/hash_join.h"

#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "pv/columnar/builder.h"
#include "pv/columnar/compute.h"
#include "pv/query/row_key.h"

namespace pv::query {
namespace cl = pv::columnar;

std::string_view join_type_name(JoinType t) {
  switch (t) {
    case JoinType::Inner:
      return "Inner";
    case JoinType::Left:
      return "Left";
    case JoinType::Full:
      return "Full";
  }
  // Only a value outside the enumerators gets here; the switch has no default.
  return "?";
}

namespace {

// A field that is already nullable is shared as it is; otherwise a new field is made that keeps
// the name, type and metadata.
cl::FieldRef as_nullable(const cl::FieldRef& f) {
  if (f->nullable()) return f;
  return cl::Field::make(f->name(), f->type(), true, f->metadata());
}

// A side becomes nullable when the join can fill it with nulls: the left side only for Full, the
// right side for Left and Full. probe and unmatched_left must produce their columns in this same
// order, left then right.
SchemaRef join_schema(const cl::Schema& left, const cl::Schema& right, JoinType type) {
  std::vector<cl::FieldRef> fields;
  for (const auto& f : left.fields()) fields.push_back(type == JoinType::Full ? as_nullable(f) : f);
  for (const auto& f : right.fields()) fields.push_back(type == JoinType::Inner ? f : as_nullable(f));
  return cl::Schema::make(std::move(fields));
}

// Together with std::equal_to<> on the map, is_transparent lets table_ be searched by string_view,
// without building a std::string for the lookup.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The key of row `i`, or nothing when one of its key columns is null and
// nulls match nothing.
bool row_key(const std::vector<RowKeyEncoder>& encoders, const std::vector<const cl::Array*>& columns,
             bool null_equals_null, size_t i, std::string& key) {
  // The encoders append to the key, so the buffer the caller reuses from row to row has to be
  // emptied first.
  key.clear();
  if (!null_equals_null) {
    // One null among several key columns is enough to rule the row out: with keys (1, null) the
    // row has no key at all.
    for (const auto* c : columns)
      if (c->is_null(int64_t(i))) return false;
  }
  for (const auto& e : encoders) e(i, key);
  return true;
}

// One run of the join. It moves from building to probing to the leftover left rows, tracked by
// built_, right_at_ and done_. The table and the build batch do not change once building has
// succeeded; only matched_ does.
class HashJoinStream final : public RecordBatchStream {
 public:
  HashJoinStream(SchemaRef schema, std::vector<SendableRecordBatchStream> left,
                 std::vector<SendableRecordBatchStream> right, SchemaRef left_schema, SchemaRef right_schema,
                 std::vector<std::pair<size_t, size_t>> on, JoinType type, bool null_equals_null,
                 std::unique_ptr<MemoryReservation> reservation)
      : schema_(std::move(schema)),
        left_(std::move(left)),
        right_(std::move(right)),
        left_schema_(std::move(left_schema)),
        right_schema_(std::move(right_schema)),
        on_(std::move(on)),
        type_(type),
        null_equals_null_(null_equals_null),
        reservation_(std::move(reservation)) {}

  SchemaRef schema() const override { return schema_; }

  runtime::Task<std::optional<QResult<RecordBatch>>> next() override {
    using Out = std::optional<QResult<RecordBatch>>;
    if (done_) co_return std::nullopt;
    // The left input is not read until the first poll. A failed build sets done_, so the error is
    // handed out once and the next poll ends the stream.
    if (!built_) {
      auto b = co_await build();
      if (!b) {
        done_ = true;
        co_return Out(pv::Err(std::move(b).error()));
      }
      built_ = true;
    }
    while (right_at_ < right_.size()) {
      auto item = co_await right_[right_at_]->next();
      if (!item) {
        // A drained right partition is released at once, before the next one is read.
        right_[right_at_].reset();
        ++right_at_;
        continue;
      }
      if (!*item) co_return Out(pv::Err(std::move(*item).error()));
      auto out = probe(item->value());
      if (!out) co_return Out(pv::Err(std::move(out).error()));
      // A right batch without any output row, such as one with no match in an Inner or Left join,
      // is skipped, so the consumer never receives an empty batch.
      if (out.value().num_rows() == 0) continue;
      co_return Out(std::move(out).value());
    }
    // Set before the leftover rows are gathered, so that whatever this poll returns, rows or an
    // error, the next one ends the stream. An Inner join has no leftovers to report.
    done_ = true;
    if (type_ == JoinType::Inner) co_return std::nullopt;
    auto rest = unmatched_left();
    if (!rest) co_return Out(pv::Err(std::move(rest).error()));
    if (rest.value().num_rows() == 0) co_return std::nullopt;
    co_return Out(std::move(rest).value());
  }

 private:
  // Collects the left partitions in order, joins them into build_, and fills table_ with the row
  // numbers behind each key. Row numbers refer to the joined batch, which is why the table can
  // only be filled after concatenation.
  runtime::Task<QResult<void>> build() {
    std::vector<RecordBatch> batches;
    for (auto& s : left_) {
      while (auto item = co_await s->next()) {
        if (!*item) co_return pv::Err(std::move(*item).error());
        const RecordBatch& b = item->value();
        // With empty batches dropped here, an empty list below means that the left side has no
        // rows.
        if (b.num_rows() == 0) continue;
        // The pool is asked before the batch is kept, so a refusal stops the collecting early.
        auto grown = reservation_->try_grow(b.get_array_memory_size());
        if (!grown) co_return pv::Err(std::move(grown).error());
        batches.push_back(std::move(*item).value());
      }
      s.reset();
    }
    if (batches.empty()) {
      build_ = RecordBatch::new_empty(left_schema_);
    } else {
      auto joined = from_columnar(cl::concat_batches(left_schema_, batches));
      if (!joined) co_return pv::Err(std::move(joined).error());
      build_ = std::move(joined).value();
    }
    batches.clear();
    const size_t rows = size_t(build_.num_rows());
    // Row numbers are stored as uint32_t in the table and in the index builders. At the limit of
    // 4294967295 rows the highest number is 4294967294, which still fits.
    if (rows > size_t(std::numeric_limits<uint32_t>::max())) {
      co_return pv::Err(QueryError::execution("the build side of a hash join cannot hold more than 4294967295 rows"));
    }
    std::vector<RowKeyEncoder> encoders;
    std::vector<const cl::Array*> columns;
    for (const auto& [l, r] : on_) {
      columns.push_back(build_.column(l).get());
      encoders.push_back(encode_column(*build_.column(l)));
    }
    std::string key;
    size_t table_bytes = 0;
    for (size_t i = 0; i < rows; ++i) {
      // A left row without a key is left out of the table, but it still has a flag in matched_
      // that stays false. Left and Full joins therefore return it among the leftovers.
      if (!row_key(encoders, columns, null_equals_null_, i, key)) continue;
      auto it = table_.find(std::string_view(key));
      if (it == table_.end()) {
        it = table_.emplace(key, std::vector<uint32_t>{}).first;
        // An estimate of one entry: the key's characters, the two objects, and three pointers for
        // the map's own bookkeeping. It is charged once for a distinct key, while each row adds 4
        // bytes; three rows sharing a key cost one entry plus 12 bytes.
        table_bytes += it->first.capacity() + sizeof(std::string) + sizeof(std::vector<uint32_t>) + 3 * sizeof(void*);
      }
      // Rows are visited in ascending order, so the list under a key is in left-input order, and
      // probe emits matches in that order.
      it->second.push_back(uint32_t(i));
      table_bytes += sizeof(uint32_t);
    }
    auto grown = reservation_->try_grow(table_bytes);
    if (!grown) co_return pv::Err(std::move(grown).error());
    matched_.assign(rows, false);
    co_return QResult<void>{};
  }

  // Joins one right batch into one output batch, however many pairs it yields. For example, with
  // left keys a, b, a and right keys a, c, a Full join gives left rows 0, 2, null and right rows
  // 0, 0, 1. An Inner or Left join stops at the first two pairs.
  QResult<RecordBatch> probe(const RecordBatch& batch) {
    std::vector<RowKeyEncoder> encoders;
    std::vector<const cl::Array*> columns;
    for (const auto& [l, r] : on_) {
      columns.push_back(batch.column(r).get());
      encoders.push_back(encode_column(*batch.column(r)));
    }
    cl::UInt32Builder left_rows;
    cl::UInt32Builder right_rows;
    std::string key;
    for (size_t i = 0; i < size_t(batch.num_rows()); ++i) {
      const std::vector<uint32_t>* hits = nullptr;
      if (row_key(encoders, columns, null_equals_null_, i, key)) {
        // The pointer into the table stays valid because nothing is inserted after build.
        if (auto it = table_.find(std::string_view(key)); it != table_.end()) hits = &it->second;
      }
      if (hits) {
        for (uint32_t l : *hits) {
          left_rows.append_value(l);
          right_rows.append_value(uint32_t(i));
          matched_[l] = true;
        }
      } else if (type_ == JoinType::Full) {
        // A null index makes take produce null in every left column of this output row.
        left_rows.append_null();
        right_rows.append_value(uint32_t(i));
      }
    }
    auto li = left_rows.finish();
    auto ri = right_rows.finish();
    std::vector<cl::ArrayRef> out;
    for (const auto& c : build_.columns()) out.push_back(PV_TRY(from_columnar(cl::take(*c, *li))));
    for (const auto& c : batch.columns()) out.push_back(PV_TRY(from_columnar(cl::take(*c, *ri))));
    return assemble(std::move(out), li->len());
  }

  // Returns the left rows whose flag was never set, in left-input order, padded with null columns
  // of the right side's types. It is only right once the whole right input has been probed.
  QResult<RecordBatch> unmatched_left() {
    std::vector<uint32_t> rows;
    for (size_t i = 0; i < matched_.size(); ++i)
      if (!matched_[i]) rows.push_back(uint32_t(i));
    std::vector<cl::ArrayRef> out;
    for (const auto& c : build_.columns()) out.push_back(PV_TRY(from_columnar(cl::take_u32(*c, rows))));
    for (const auto& f : right_schema_->fields()) out.push_back(cl::new_null_array(f->type(), int64_t(rows.size())));
    return assemble(std::move(out), int64_t(rows.size()));
  }

  // Columns must come in the order of schema_, left then right. The row count is passed along
  // explicitly instead of being left to the columns.
  QResult<RecordBatch> assemble(std::vector<cl::ArrayRef> columns, int64_t rows) const {
    cl::RecordBatchOptions options;
    options.match_field_names = false;
    options.row_count = rows;
    return from_columnar(RecordBatch::try_new(schema_, std::move(columns), options));
  }

  SchemaRef schema_;
  std::vector<SendableRecordBatchStream> left_;
  std::vector<SendableRecordBatchStream> right_;
  SchemaRef left_schema_;
  SchemaRef right_schema_;
  std::vector<std::pair<size_t, size_t>> on_;
  JoinType type_;
  bool null_equals_null_;
  // Held for as long as the stream lives, since build_ and table_ are in use until the end.
  std::unique_ptr<MemoryReservation> reservation_;

  bool built_ = false;
  bool done_ = false;
  size_t right_at_ = 0;
  RecordBatch build_ = RecordBatch::new_empty(cl::Schema::make({}));
  // Encoded key to the ascending row numbers in build_ that carry it.
  std::unordered_map<std::string, std::vector<uint32_t>, KeyHash, std::equal_to<>> table_;
  // One flag per row of build_, shared by all right partitions, so a left row matched in any of
  // them is not a leftover.
  std::vector<bool> matched_;
};

}  // namespace

// Checks the key pairs before a node exists. Positions are tested against both schemas first,
// because the type checks below read the fields at those positions.
QResult<std::shared_ptr<const HashJoinExec>> HashJoinExec::try_new(ExecutionPlanRef left, ExecutionPlanRef right,
                                                                   std::vector<std::pair<size_t, size_t>> on,
                                                                   JoinType join_type, bool null_equals_null,
                                                                   std::string reservation) {
  if (on.empty()) return pv::Err(QueryError::plan("A hash join needs at least one pair of key columns"));
  const auto ls = left->schema();
  const auto rs = right->schema();
  for (const auto& [l, r] : on) {
    if (l >= ls->fields().size() || r >= rs->fields().size()) {
      return pv::Err(QueryError::plan(fmt::format("Join key ({}, {}) is outside the inputs of {} and {} columns", l, r,
                                                  ls->fields().size(), rs->fields().size())));
    }
    const auto& lt = ls->field(l).type();
    const auto& rt = rs->field(r).type();
    // Keys of both sides are compared as encoded bytes, so the types have to be equal; no cast is
    // added here.
    if (!(lt == rt)) {
      return pv::Err(
          QueryError::plan(fmt::format("Join keys {} and {} have different types: {} and {}", ls->field(l).name(),
                                       rs->field(r).name(), lt.to_string(), rt.to_string())));
    }
    // Testing the left type is enough, as the right one was just found equal.
    if (!groupable(lt)) {
      return pv::Err(
          QueryError::not_implemented(fmt::format("Join on a key of type {} is not supported", lt.to_string())));
    }
  }
  auto schema = join_schema(*ls, *rs, join_type);
  return std::make_shared<const HashJoinExec>(std::move(left), std::move(right), std::move(on), join_type,
                                              null_equals_null, std::move(reservation), std::move(schema));
}

// Does no checking of its own, so nodes should come from try_new. The result is declared as one
// partition with no known partitioning.
HashJoinExec::HashJoinExec(ExecutionPlanRef left, ExecutionPlanRef right, std::vector<std::pair<size_t, size_t>> on,
                           JoinType join_type, bool null_equals_null, std::string reservation, SchemaRef schema)
    : left_(std::move(left)),
      right_(std::move(right)),
      on_(std::move(on)),
      join_type_(join_type),
      null_equals_null_(null_equals_null),
      reservation_(std::move(reservation)),
      props_(PlanProperties::make(std::move(schema), Partitioning::unknown(1))) {}

std::string HashJoinExec::display_line(DisplayFormat) const {
  std::vector<std::string> pairs;
  const auto ls = left_->schema();
  const auto rs = right_->schema();
  for (const auto& [l, r] : on_)
    pairs.push_back(fmt::format("({}@{}, {}@{})", ls->field(l).name(), l, rs->field(r).name(), r));
  return fmt::format("HashJoinExec: mode=CollectLeft, join_type={}, on=[{}]", join_type_name(join_type_),
                     fmt::join(pairs, ", "));
}

// Goes through try_new again, so the key positions and types are checked against the new children
// and the output schema is rebuilt from them.
QResult<ExecutionPlanRef> HashJoinExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 2) return pv::Err(QueryError::internal("HashJoinExec wrong number of children"));
  auto node =
      PV_TRY(try_new(std::move(children[0]), std::move(children[1]), on_, join_type_, null_equals_null_, reservation_));
  return ExecutionPlanRef(std::move(node));
}

// Starts the streams of both inputs right away, though none is polled here. The left side is also
// looped over by partition, so the join still sees all its rows if it has more than one.
QResult<SendableRecordBatchStream> HashJoinExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  std::vector<SendableRecordBatchStream> left;
  for (size_t p = 0; p < left_->output_partition_count(); ++p) left.push_back(PV_TRY(left_->execute(p, context)));
  std::vector<SendableRecordBatchStream> right;
  for (size_t p = 0; p < right_->output_partition_count(); ++p) right.push_back(PV_TRY(right_->execute(p, context)));
  auto reservation = context->memory_pool()->reserve(reservation_);
  return SendableRecordBatchStream(std::make_unique<HashJoinStream>(schema(), std::move(left), std::move(right),
                                                                    left_->schema(), right_->schema(), on_, join_type_,
                                                                    null_equals_null_, std::move(reservation)));
}

// Pairs names by position: left names a, b with right names x, y give the pairs (a, x) and (b, y)
// as column indexes. When both names of a pair are missing, the left one is reported.
QResult<std::vector<std::pair<size_t, size_t>>> join_columns_by_name(const cl::Schema& left, const cl::Schema& right,
                                                                     const std::vector<std::string>& left_names,
                                                                     const std::vector<std::string>& right_names) {
  if (left_names.size() != right_names.size())
    return pv::Err(QueryError::plan("A join needs as many left key columns as right ones"));
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < left_names.size(); ++i) {
    auto l = left.index_of(left_names[i]);
    auto r = right.index_of(right_names[i]);
    if (!l)
      return pv::Err(QueryError::plan(fmt::format("No field named {} on the left side of the join", left_names[i])));
    if (!r)
      return pv::Err(QueryError::plan(fmt::format("No field named {} on the right side of the join", right_names[i])));
    out.emplace_back(*l, *r);
  }
  return out;
}

}  // namespace pv::query
