// Filter and expression texts from users, down the whole road: parsed as a
// filter and as an expression, planned against a fixed schema, simplified
// and type-coerced, compiled, then evaluated over a small batch with nulls
// (whole and sliced). Every input must end in a value or an error: a crash,
// a sanitizer report, a hang or an abort below is a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/query/physical_expr.h"
#include "vexil_query/planner.h"

namespace {

namespace cn = pv::columnar;
using T = cn::DataType;

// Columns are found by position as well as by name: fuzz_batch reads fields 7 (s) and 8 (l) by
// index and lists its arrays in this same order, so an added, removed or moved field needs the
// matching change there.
cn::SchemaRef fuzz_schema() {
  // Fields are nullable unless told otherwise; big alone passes false, which is why its array in
  // fuzz_batch is built from plain values with no null among them.
  auto f = [](const char* n, T t, bool nullable = true) { return cn::Field::make(n, std::move(t), nullable); };
  auto inner = T::struct_({f("c", T::int32())});
  auto s = T::struct_({f("a", T::float32()), f("b", inner)});
  return cn::Schema::make({f("i", T::int32()), f("big", T::int64(), false), f("u", T::uint8()), f("f", T::float64()),
                           f("g", T::float32()), f("name", T::utf8()), f("flag", T::boolean()), f("s", s),
                           f("l", T::list_of(T::int64())), f("v", T::fixed_size_list_of(T::float32(), 2)),
                           f("ts", T::timestamp(cn::TimeUnit::Microsecond)), f("d", T::date32()), f("n", T::int64()),
                           f("bin", T::binary()), f("Mixed Case", T::utf8())});
}

// Builds four rows that match the schema. The nested arrays take their child fields from the
// schema itself instead of spelling them out again, so the two cannot drift apart in name, type or
// nullability.
cn::RecordBatch fuzz_batch(const cn::SchemaRef& schema) {
  const auto& sfields = schema->field(7).type().fields();
  auto inner = cn::StructArray::try_new(sfields[1]->type().fields(), {cn::Int32Array::from({7, std::nullopt, -1, 0})},
                                        std::nullopt)
                   .value();
  // Row 2 of s is null as a whole while its children still hold -0.0 and -1 there, so code that
  // reads a child without looking at the parent's validity sees a value under a null.
  bool s_valid[] = {true, true, false, true};
  auto s = cn::StructArray::try_new(sfields, {cn::Float32Array::from({1.5f, std::nullopt, -0.0f, 3.0f}), inner},
                                    cn::NullBuffer(cn::BooleanBuffer::from_bools(s_valid)))
               .value();
  // Row i covers the items from offsets[i] up to offsets[i + 1]: row 0 is [1, 2], row 1 is empty
  // and also marked null, row 2 is [3] and row 3 is [null, 5].
  int32_t offsets[] = {0, 2, 2, 3, 5};
  bool l_valid[] = {true, false, true, true};
  auto l = cn::ListArray::try_new(schema->field(8).type().item_field(), cn::Buffer::from_values<int32_t>(offsets),
                                  cn::Int64Array::from({1, 2, 3, std::nullopt, 5}),
                                  cn::NullBuffer(cn::BooleanBuffer::from_bools(l_valid)))
               .value();
  // Eight values in lists of two make the four rows; row 1 is [null, 2], a valid list with a null
  // item.
  auto v = cn::FixedSizeListArray::from_values(
               cn::Float32Array::from({0.5f, 1.0f, std::nullopt, 2.0f, -1.0f, 4.0f, 0.0f, 8.0f}), 2)
               .value();
  std::vector<cn::ArrayRef> columns{
      cn::Int32Array::from({1, std::nullopt, -3, 2147483647}),
      cn::Int64Array::from_values({10, -20, 0, INT64_MIN}),
      cn::UInt8Array::from({0, 255, std::nullopt, 7}),
      cn::Float64Array::from({0.5, std::nullopt, -1e308, __builtin_nan("")}),
      cn::Float32Array::from({std::nullopt, 2.5f, -0.0f, 1e30f}),
      cn::StringArray::from({"ab", std::nullopt, "", "a%_\\b"}),
      cn::BooleanArray::from({true, false, std::nullopt, true}),
      s,
      l,
      v,
      cn::TimestampMicrosecondArray::from({0, 1700000000000000, std::nullopt, -1}),
      cn::Date32Array::from({0, std::nullopt, 19000, -1}),
      cn::new_null_array(T::int64(), 4),
      cn::BinaryArray::from({"\x01\x02", std::nullopt, "", "abc"}),
      cn::StringArray::from({"É", "x", std::nullopt, "y"}),
  };
  return cn::RecordBatch::try_new(schema, columns).value();
}

// Members are initialised in declaration order, and each of the later ones reads an earlier one:
// the planner and batch need schema, and the two slices need batch. Keep that order.
struct Fixture {
  cn::SchemaRef schema = fuzz_schema();
  vexil_query::planner::Planner planner = vexil_query::planner::new_planner(schema);
  cn::RecordBatch batch = fuzz_batch(schema);
  // Rows 1 and 2 only, so the arrays start at a non-zero offset, and kernels that forget the
  // offset give wrong lengths or values.
  cn::RecordBatch sliced = batch.slice(1, 2);
  cn::RecordBatch empty = batch.slice(0, 0);
};

// Built on the first call and then shared by every input; it is const, so one input leaves nothing
// behind in it for the next.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// A successful evaluation gives one value per row (or one for all rows)
// that passes full validation.
void check_value(const pv::query::ColumnarValue& v, const pv::query::PhysicalExpr& e, const cn::RecordBatch& batch) {
  // This test comes first because the ones below dereference the array.
  if (!v.array) std::abort();
  if (v.array->type() != e.data_type()) std::abort();
  // A scalar holds exactly one value whatever the batch size, even for the empty batch, where a
  // non-scalar result must have length 0.
  if (v.is_scalar ? v.array->len() != 1 : v.array->len() != batch.num_rows()) std::abort();
  if (!v.array->data().validate_full().has_value()) std::abort();
}

// Runs the expression over the full, sliced and empty batches. An evaluation error is an accepted
// outcome; only a returned value is held to the checks.
void evaluate(const pv::query::PhysicalExpr& e) {
  const Fixture& fx = fixture();
  for (const cn::RecordBatch* b : {&fx.batch, &fx.sliced, &fx.empty}) {
    auto v = e.evaluate(*b);
    if (v.has_value()) check_value(*v, e, *b);
    // Boolean expressions also go through the filter path, whose mask needs one entry per row even
    // where evaluate gave a single scalar.
    if (e.data_type().id() == cn::TypeId::Boolean) {
      auto mask = pv::query::evaluate_predicate(e, *b);
      if (mask.has_value() && (*mask)->len() != b->num_rows()) std::abort();
    }
  }
}

// Takes one parse result through planning and evaluation twice, first as written and then
// optimised. Results that are dropped with a void cast are computed only to exercise the
// formatting and column-name code.
void run(const vexil_core::Result<pv::query::ExprRef>& parsed) {
  if (!parsed.has_value()) {
    (void)parsed.error().display();
    return;
  }
  const Fixture& fx = fixture();
  const pv::query::ExprRef& e = *parsed;
  (void)e->to_string();
  (void)vexil_query::planner::column_names_in_expr(e);
  // A failure here does not end the run, since the optimised form below is still worth trying and
  // may plan where the raw one does not.
  if (auto raw = vexil_query::planner::create_physical_expr(fx.planner, e); raw.has_value()) {
    (void)(*raw)->to_string();
    evaluate(**raw);
  }
  auto optimized = vexil_query::planner::optimize_expr(fx.planner, e);
  if (!optimized.has_value()) return;
  (void)(*optimized)->to_string();
  auto compiled = vexil_query::planner::create_physical_expr(fx.planner, *optimized);
  if (!compiled.has_value()) return;
  evaluate(**compiled);
}

}  // namespace

// The same bytes go through both parsers, because text rejected by one may be accepted by the
// other. The view carries its own length, so the input needs no terminator and may contain zero
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Fixture& fx = fixture();
  run(vexil_query::planner::parse_filter(fx.planner, text));
  run(vexil_query::planner::parse_expr(fx.planner, text));
  return 0;
}
