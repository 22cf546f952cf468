/*
 * Exercises the grouping and merging of aggregate plans by running small in-memory plans and
 * comparing whole results. Helpers build arrays, batches and a scan, resolve column expressions
 * against that scan's schema, and make an aggregation whose stream is read to its end.
 * Expectations are either written out as text, a group being its columns joined by colons and
 * groups by spaces, or worked out by a plain loop over the same rows. Group order is part of what
 * is compared: a group stands where its key was first seen. Other tests look at plan text, output
 * schemas, refusals at planning, errors from the input and the memory held in the pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "batch_text.h"
#include "pv/columnar/builder.h"
#include "pv/columnar/columnar.h"
#include "pv/query/aggregate.h"
#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using cl::ScalarValue;
using runtime::block_on;
using testing::render;

// Goes through the builder for the type, so one helper serves types as unlike as decimals, halves
// and binary. A value that the builder refuses is reported with its text and the loop goes on,
// leaving the array shorter than the list; later failures in the same test may come from that.
cl::ArrayRef array_of(const cl::DataType& type, const std::vector<ScalarValue>& values) {
  auto b = cl::make_builder(type).value();
  for (const auto& v : values) EXPECT_TRUE(b->append_scalar(v).has_value()) << v.to_string();
  return b->finish().value();
}

// The result is unwrapped without a check, so the columns must fit the schema in number, type and
// length.
RecordBatch batch_of(const SchemaRef& schema, std::vector<cl::ArrayRef> columns) {
  return RecordBatch::try_new(schema, std::move(columns)).value();
}

// The braces wrap the list once more, so that the batches become the several batches of a single
// partition and not several partitions. As the schema is given apart from the batches, an empty
// list still makes a scan whose columns can be resolved.
ExecutionPlanRef memory(const SchemaRef& schema, std::vector<RecordBatch> batches) {
  return MemoryExec::try_new({std::move(batches)}, schema).value();
}

// The name is looked up in the input's schema, which binds the expression to a position: k in the
// first place prints as k@0. Use the plan that the aggregation will read as the input, or the
// position may point at another column.
PhysicalExprRef column(const std::string& name, const ExecutionPlanRef& input) {
  return create_physical_expr(*col(name), *input->schema()).value();
}

// An empty argument list with count gives count(*). The name is that of the output column and
// doesn't affect which function is looked up.
AggregateFunctionExpr call(const std::string& fun, std::vector<PhysicalExprRef> args, std::string name) {
  auto f = FunctionRegistry::defaults().get_aggregate(fun).value();
  return AggregateFunctionExpr::try_new(f, std::move(args), std::move(name)).value();
}

// The batch size bounds the rows of an output batch, which tests lower to see a result split up. A
// caller that passes its own pool keeps a reference to it and can read the reservation while the
// plan runs.
TaskContextRef context(size_t batch_size = 8192, std::shared_ptr<MemoryPool> pool = unbounded_memory_pool()) {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool = std::move(pool);
  return TaskContext::from_session(SessionContext(SessionConfig{batch_size, 1}, env));
}

// Opens the plan's stream and blocks until it is collected. Failure comes back as the result's
// error, so a test can expect a query to fail just as it can expect rows.
QResult<std::vector<RecordBatch>> run(const ExecutionPlanRef& plan, TaskContextRef ctx = context()) {
  auto stream = PV_TRY(run_plan_stream(plan, std::move(ctx)));
  return block_on(collect(std::move(stream)));
}

// count(*) as n and max(v) as hi by k over the batches.
QResult<std::vector<RecordBatch>> count_and_max_by_k(const SchemaRef& schema, std::vector<RecordBatch> batches) {
  // Held in a variable because the columns are resolved against the same scan that the node then
  // reads.
  auto scan = memory(schema, std::move(batches));
  auto node = AggregateExec::try_new(AggregateMode::Single, {{column("k", scan), "k"}},
                                     {call("count", {}, "n"), call("max", {column("v", scan)}, "hi")}, scan)
                  .value();
  return run(node);
}

// count(*), count(x), min(x), max(x) and count of a literal (how row counts
// are planned) over two batches of one column, for each type that min and
// max take.
TEST(Aggregate, GlobalAggregatesOverEachTypeIgnoreNulls) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto ts = cl::DataType::timestamp(cl::TimeUnit::Microsecond, "UTC");
  // Takes an optional so that a null carries the unit and the time zone too, as a value does.
  auto ts_value = [](std::optional<int64_t> v) { return ScalarValue::timestamp(cl::TimeUnit::Microsecond, v, "UTC"); };
  // Converts to the 16-bit pattern of the number; an empty optional stays null and is not turned
  // into the pattern of zero.
  auto half = [](std::optional<float> v) {
    return ScalarValue::float16_bits(v ? std::optional<uint16_t>(cl::f32_to_f16_bits(*v)) : std::nullopt);
  };
  // The integer is unscaled: with a scale of 2, dec(250) stands for 2.50 and dec(-1000) for
  // -10.00.
  auto dec = [](std::optional<cl::i128> v) { return ScalarValue::decimal128(v, 10, 2); };
  struct Case {
    std::string label;
    cl::DataType type;
    std::vector<ScalarValue> values;
    ScalarValue min, max;
  } cases[] = {
      {"int64",
       cl::DataType::int64(),
       {ScalarValue::int64(5), ScalarValue::int64(std::nullopt), ScalarValue::int64(-3), ScalarValue::int64(12)},
       ScalarValue::int64(-3),
       ScalarValue::int64(12)},
      {"uint16 above the signed range",
       cl::DataType::uint16(),
       {ScalarValue::uint16(65535), ScalarValue::uint16(1), ScalarValue::uint16(40000)},
       ScalarValue::uint16(1),
       ScalarValue::uint16(65535)},
      // Negative halves have the larger bit patterns: they must compare as numbers.
      {"float16",
       cl::DataType::float16(),
       {half(1.0f), half(-2.0f), half(std::nullopt), half(0.5f)},
       half(-2.0f),
       half(1.0f)},
      {"float64 with NaN above every number",
       cl::DataType::float64(),
       {ScalarValue::float64(1.5), ScalarValue::float64(std::nullopt), ScalarValue::float64(-2.5),
        ScalarValue::float64(nan)},
       ScalarValue::float64(-2.5),
       ScalarValue::float64(nan)},
      {"utf8",
       cl::DataType::utf8(),
       {ScalarValue::utf8("pomme"), ScalarValue::utf8(std::nullopt), ScalarValue::utf8("abricot"),
        ScalarValue::utf8("zeste")},
       ScalarValue::utf8("abricot"),
       ScalarValue::utf8("zeste")},
      {"large binary",
       cl::DataType::large_binary(),
       {ScalarValue::large_binary("b\x01"), ScalarValue::large_binary("b"), ScalarValue::large_binary("a\xff")},
       ScalarValue::large_binary("a\xff"),
       ScalarValue::large_binary("b\x01")},
      {"boolean",
       cl::DataType::boolean(),
       {ScalarValue::boolean(true), ScalarValue::boolean(std::nullopt), ScalarValue::boolean(false)},
       ScalarValue::boolean(false),
       ScalarValue::boolean(true)},
      {"date32",
       cl::DataType::date32(),
       {ScalarValue::date32(19000), ScalarValue::date32(std::nullopt), ScalarValue::date32(18000)},
       ScalarValue::date32(18000),
       ScalarValue::date32(19000)},
      {"timestamp keeps its time zone",
       ts,
       {ts_value(7), ts_value(-1), ts_value(std::nullopt)},
       ts_value(-1),
       ts_value(7)},
      {"decimal128", cl::DataType::decimal128(10, 2), {dec(250), dec(-1000), dec(std::nullopt)}, dec(-1000), dec(250)},
      {"all null",
       cl::DataType::int32(),
       {ScalarValue::int32(std::nullopt), ScalarValue::int32(std::nullopt)},
       ScalarValue::int32(std::nullopt),
       ScalarValue::int32(std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = cl::Schema::make({cl::Field::make("x", c.type)});
    const auto all = array_of(c.type, c.values);
    // Cuts the values after the second row, so state must carry from one batch to the next and the
    // second array starts at an offset. For int64 the batches are {5, null} and {-3, 12}: both
    // extremes come from the second. A case needs two values at least; with exactly two, as in the
    // all-null case, the second batch is empty.
    auto scan = memory(schema, {batch_of(schema, {all->slice(0, 2)}),
                                batch_of(schema, {all->slice(2, int64_t(c.values.size()) - 2)})});
    auto x = column("x", scan);
    // No group expressions means one output row for the whole input. The last aggregate counts a
    // literal that is not null, so it must equal count(*), while count(x) leaves the nulls out.
    auto node = AggregateExec::try_new(
                    AggregateMode::Single, {},
                    {call("count", {}, "n"), call("count", {x}, "nx"), call("min", {x}, "lo"), call("max", {x}, "hi"),
                     call("count", {create_physical_expr(*lit(ScalarValue::uint8(1)), *schema).value()}, "count_rows")},
                    scan)
                    .value();
    auto out = run(node);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    ASSERT_EQ(out->size(), 1u);
    const auto& b = out->front();
    ASSERT_EQ(b.num_rows(), 1);
    int64_t non_null = 0;
    // Adds 1 for a value that is not null. In the int64 case count(*) is 4 and count(x) is 3.
    for (const auto& v : c.values) non_null += !v.is_null();
    EXPECT_EQ(ScalarValue::from_array(*b.column(0), 0), ScalarValue::int64(int64_t(c.values.size())));
    EXPECT_EQ(ScalarValue::from_array(*b.column(1), 0), ScalarValue::int64(non_null));
    EXPECT_EQ(ScalarValue::from_array(*b.column(2), 0), c.min) << b.column(2)->to_string();
    // The float64 case expects NaN here, which needs ScalarValue equality to take NaN as equal to
    // NaN, unlike the == of doubles.
    EXPECT_EQ(ScalarValue::from_array(*b.column(3), 0), c.max) << b.column(3)->to_string();
    // The extreme keeps the full type of its argument, with the precision and scale of a decimal
    // and the time zone of a timestamp.
    EXPECT_EQ(b.schema()->field(3).type(), c.type);
    EXPECT_EQ(ScalarValue::from_array(*b.column(4), 0), ScalarValue::int64(int64_t(c.values.size())));
  }
}

// Both fields must accept nulls, since tests put null keys as well as null values in them.
SchemaRef kv_schema() {
  return cl::Schema::make({cl::Field::make("k", cl::DataType::utf8()), cl::Field::make("v", cl::DataType::int64())});
}

// An empty optional becomes a null. Both lists must have the same length; two empty ones make a
// batch that has columns but no row, which is not the same input as no batch.
RecordBatch kv(std::vector<std::optional<std::string>> k, std::vector<std::optional<int64_t>> v) {
  return batch_of(kv_schema(), {cl::StringArray::from(k), cl::Int64Array::from(v)});
}

// The output order is key, count(*), max, min, so in expected texts a:2:5:-2 reads as group a, two
// rows, largest 5, smallest -2. Changing the order or the names here changes the texts and the
// schema that several tests compare.
ExecutionPlanRef grouped(const ExecutionPlanRef& scan) {
  auto v = column("v", scan);
  return AggregateExec::try_new(AggregateMode::Single, {{column("k", scan), "k"}},
                                {call("count", {}, "count(*)"), call("max", {v}, "max(v)"), call("min", {v}, "lo")},
                                scan)
      .value();
}

// Key b comes first in the input and so leads the output, although a sorts before it. Its values 1
// and 4 lie in different batches and give 2:4:1. Group c has one row with a null value: count(*)
// still counts the row, and both extremes are null. The empty batch in the middle must neither end
// the input nor open a group.
TEST(Aggregate, GroupsInFirstSeenOrderWithNullKeyAndNullValues) {
  // The null key is a group of its own; a group whose values are all null
  // has a null max.
  auto scan = memory(kv_schema(), {kv({"b", "a", std::nullopt}, {1, 5, 7}), kv({}, {}),
                                   kv({"a", std::nullopt, "c", "b"}, {-2, std::nullopt, std::nullopt, 4})});
  auto out = run(grouped(scan));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(render(*out), "b:2:4:1 a:2:5:-2 null:2:7:7 c:1:null:null");
  // The partition size counts batches, the empty one included, and not the 7 rows. An aggregate
  // whose name equals its own text, count(*), prints without an alias.
  EXPECT_EQ(display_plan(*grouped(scan)),
            "AggregateExec: mode=Single, gby=[k@0 as k], aggr=[count(*), max(v@1) as max(v), min(v@1) as lo]\n"
            "  MemoryExec: partitions=1, partition_sizes=[3]\n");
}

// A first batch of one row per group is the groups' values as it stands;
// later batches update those groups, open new ones or bring only nulls.
TEST(Aggregate, FirstBatchOfOneRowPerGroupThenUpdates) {
  struct Case {
    std::string label;
    std::vector<RecordBatch> batches;
    std::string expected;
  };
  // Expected texts hold count(*), max and min after the key. In the second case b starts with a
  // null and then meets 2, giving b:2:2:2: a null start must count as no value, not as zero. Group
  // c starts at -1 and meets 5, so max moves while min stays. In the third case the nulls raise
  // the counts of a and b but leave their extremes alone.
  const Case cases[] = {
      {"one batch, a null value", {kv({"a", "b", "c"}, {3, std::nullopt, -1})}, "a:1:3:3 b:1:null:null c:1:-1:-1"},
      {"then larger and smaller values",
       {kv({"a", "b", "c"}, {3, std::nullopt, -1}), kv({"c", "b", "a"}, {5, 2, 1})},
       "a:2:3:1 b:2:2:2 c:2:5:-1"},
      {"then only nulls and a new group",
       {kv({"a", "b"}, {3, 4}), kv({"b", "d", "a"}, {std::nullopt, std::nullopt, std::nullopt})},
       "a:2:3:3 b:2:4:4 d:1:null:null"},
      {"then the same groups in the same order", {kv({"a", "b"}, {3, 4}), kv({"a", "b"}, {9, -9})}, "a:2:9:3 b:2:4:-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = run(grouped(memory(kv_schema(), c.batches)));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(render(*out), c.expected);
  }
}

// count(*), count(v), min(v) and max(v) over batches that grow, shrink or
// hold no row, with null values, against a loop over the rows: without
// group expressions, and by a key of which the first batch holds only one
// value (one group, then more).
TEST(Aggregate, CountsAndExtremesOverBatchesOfChangingSizes) {
  struct Case {
    std::string label;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {"growing", {3, 1000, 4000}},
      {"shrinking, with an empty batch", {4000, 0, 7, 1}},
      {"one row, then many", {1, 2500, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RecordBatch> batches;
    // The extremes stay empty until a value that is not null arrives, so a group of nulls can be
    // told from one whose extreme is 0.
    struct Expected {
      int64_t n = 0, nx = 0;
      std::optional<int64_t> lo, hi;
    };
    // Keys in the order they first appear; the map beside it sorts its keys and can't give that
    // order.
    std::vector<std::string> order;
    std::map<std::string, Expected> by_key;
    Expected all;
    auto fold = [](Expected& e, std::optional<int64_t> v) {
      ++e.n;
      if (!v) return;
      ++e.nx;
      // With no bound so far, value_or supplies the value itself, which makes the first value both
      // the smallest and the largest.
      e.lo = std::min(e.lo.value_or(*v), *v);
      e.hi = std::max(e.hi.value_or(*v), *v);
    };
    // Runs on across batches, so the patterns of keys, values and nulls do not restart with a
    // batch.
    int64_t row = 0;
    for (size_t b = 0; b < c.sizes.size(); ++b) {
      std::vector<std::optional<std::string>> k;
      std::vector<std::optional<int64_t>> v;
      for (int64_t i = 0; i < c.sizes[b]; ++i, ++row) {
        // The first batch holds key a alone; later ones cycle through a, b and c by row number.
        // With a first batch of 3 rows, row 3 is a, row 4 is b and row 5 is c, so the second batch
        // goes from one group to three.
        k.push_back(b == 0 ? "a" : std::string(1, char('a' + row % 3)));
        // Rows 0, 5, 10 and so on are null. Others spread over -5000 to 5006: row 1 gives 7919 -
        // 5000 = 2919, row 2 gives 15838 % 10007 - 5000 = 831. The one-row batch of the last case
        // thus holds just a null, and its group has no extreme until the next batch.
        v.push_back(row % 5 == 0 ? std::nullopt : std::optional<int64_t>((row * 7919) % 10007 - 5000));
        // This test must come before the next line, where by_key[...] creates the entry and would
        // make the key look seen.
        if (!by_key.count(*k.back())) order.push_back(*k.back());
        fold(by_key[*k.back()], v.back());
        fold(all, v.back());
      }
      batches.push_back(kv(k, v));
    }
    // Writes the columns in the layout that render gives them, nulls included, so results can be
    // compared as strings.
    auto text = [](const Expected& e) {
      auto opt = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("null"); };
      return fmt::format("{}:{}:{}:{}", e.n, e.nx, opt(e.lo), opt(e.hi));
    };
    std::string grouped_expected;
    for (const auto& key : order)
      grouped_expected += (grouped_expected.empty() ? "" : " ") + key + ":" + text(by_key[key]);

    auto scan = memory(kv_schema(), batches);
    auto v = column("v", scan);
    // The same expressions and the same scan serve two plans, one without keys and one by k; the
    // two results must agree with the same pass over the rows.
    std::vector<AggregateFunctionExpr> aggregates = {call("count", {}, "n"), call("count", {v}, "nx"),
                                                     call("min", {v}, "lo"), call("max", {v}, "hi")};
    auto global = run(AggregateExec::try_new(AggregateMode::Single, {}, aggregates, scan).value(), context(100000));
    ASSERT_TRUE(global.has_value()) << global.error().display();
    EXPECT_EQ(render(*global), text(all));
    auto by_k = run(AggregateExec::try_new(AggregateMode::Single, {{column("k", scan), "k"}}, aggregates, scan).value(),
                    context(100000));
    ASSERT_TRUE(by_k.has_value()) << by_k.error().display();
    EXPECT_EQ(render(*by_k), grouped_expected);
  }
}

// Aggregations made one after the other name and type their columns by
// their own expressions: the same names over other types, or other names
// over the same types, give their own schemas.
TEST(Aggregate, EachAggregationGetsTheSchemaOfItsOwnExpressions) {
  // Neither scan has a batch, and no plan is run: schemas are known once the node is made.
  auto ints = memory(kv_schema(), {});
  auto floats = memory(
      cl::Schema::make({cl::Field::make("k", cl::DataType::utf8()), cl::Field::make("v", cl::DataType::float64())}),
      {});
  auto keyed_by = [](const std::string& key, const ExecutionPlanRef& scan, const std::string& key_name,
                     const std::string& max_name) {
    return AggregateExec::try_new(AggregateMode::Single, {{column(key, scan), key_name}},
                                  {call("max", {column("v", scan)}, max_name)}, scan)
        .value();
  };
  // Groups by the very column that max reads, so a change of v's type must show in both output
  // fields.
  auto keyed_by_v = [&](const ExecutionPlanRef& scan, const std::string& key_name, const std::string& max_name) {
    return keyed_by("v", scan, key_name, max_name);
  };
  struct Step {
    ExecutionPlanRef node;
    std::string fields;
  };
  // Braces evaluate their elements from first to last, so the nodes are made in the order listed.
  // Neighbouring steps differ in one thing: the column type, the name of the maximum, or the key
  // column. The first request comes back after others have been made, and must not get the schema
  // of the aggregation just before it.
  const std::vector<Step> steps = {
      {keyed_by_v(ints, "g", "m"), "g: Int64, m: Int64"},
      {keyed_by_v(ints, "g", "m"), "g: Int64, m: Int64"},
      {keyed_by_v(floats, "g", "m"), "g: Float64, m: Float64"},
      {keyed_by_v(floats, "g", "top"), "g: Float64, top: Float64"},
      {grouped(ints), "k: Utf8, count(*): Int64, max(v): Int64, lo: Int64"},
      {keyed_by_v(ints, "g", "m"), "g: Int64, m: Int64"},
      {keyed_by("k", ints, "g", "m"), "g: Utf8, m: Int64"},
      {keyed_by("k", floats, "g", "m"), "g: Utf8, m: Float64"},
  };
  // By now the nodes all exist, so a schema altered by a node made later would show here as well.
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string fields;
    const auto schema = steps[i].node->schema();
    for (const auto& f : schema->fields()) {
      if (!fields.empty()) fields += ", ";
      fields += f->name() + ": " + f->type().to_string();
      // Count columns are declared nullable too, although a count over no rows gives 0.
      EXPECT_TRUE(f->nullable()) << f->name();
    }
    EXPECT_EQ(fields, steps[i].fields) << "step " << i;
  }
}

// Without keys an empty input still gives one row, with count 0 and a null maximum. With keys
// there are no groups, and the result is no batch at all rather than a batch of zero rows.
TEST(Aggregate, EmptyInput) {
  auto scan = memory(kv_schema(), {});
  auto v = column("v", scan);
  auto global =
      AggregateExec::try_new(AggregateMode::Single, {}, {call("count", {}, "n"), call("max", {v}, "m")}, scan).value();
  auto out = run(global);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(render(*out), "0:null");
  // The plan can promise exactly one row without reading its input, since it has no group
  // expressions.
  EXPECT_EQ(global->statistics().value().num_rows, Precision<size_t>::exact(1));

  auto by_key = run(grouped(scan));
  ASSERT_TRUE(by_key.has_value());
  EXPECT_TRUE(by_key->empty());
}

TEST(Aggregate, InputErrorEndsTheAggregation) {
  // A good batch comes before the error, so the aggregation already holds a group when the input
  // fails.
  std::vector<QResult<RecordBatch>> items;
  items.push_back(kv({"a"}, {1}));
  items.push_back(pv::Err(QueryError::execution("disk on fire")));
  auto source = ExecutionPlanRef(std::make_shared<const OneShotExec>(items_stream(kv_schema(), std::move(items))));
  // The stream is read by hand, because the test also looks at what follows the error.
  auto stream = run_plan_stream(grouped(source), context()).value();
  auto first = block_on(stream->next());
  ASSERT_TRUE(first.has_value());
  // An item is an optional around a result: the outer one tells that the stream gave something,
  // the inner one that it is an error. The first item is already the error, so the group read
  // before it was not put out as if complete.
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().display(), "Execution error: disk on fire");
  EXPECT_FALSE(block_on(stream->next()).has_value());
}

TEST(Aggregate, ManyGroupsAcrossBatchesAndPartitions) {
  // 4 batches of 1000 rows in two partitions, 700 keys; results against a map.
  auto schema =
      cl::Schema::make({cl::Field::make("k", cl::DataType::int64()), cl::Field::make("v", cl::DataType::int64())});
  std::vector<std::vector<RecordBatch>> parts(2);
  std::map<int64_t, std::tuple<int64_t, int64_t, int64_t>> expected;  // count, max, min
  std::vector<int64_t> first_seen;
  for (int b = 0; b < 4; ++b) {
    std::vector<int64_t> k, v;
    for (int i = 0; i < 1000; ++i) {
      const int64_t row = b * 1000 + i;
      // 13 and 700 share no factor, so 700 rows in a row have 700 different keys. The first batch
      // thus opens all the groups and its last 300 rows meet them again. Over 4000 rows, 500 keys
      // come 6 times and 200 come 5 times.
      k.push_back((row * 13) % 700);
      v.push_back((row * 7919) % 10007 - 5000);
      // A new entry starts with count 0 and with the row's value as both extremes, and the
      // increment below then counts the row. For a known key try_emplace changes nothing.
      auto [it, fresh] = expected.try_emplace(k.back(), 0, v.back(), v.back());
      if (fresh) first_seen.push_back(k.back());
      auto& [n, hi, lo] = it->second;
      ++n;
      hi = std::max(hi, v.back());
      lo = std::min(lo, v.back());
    }
    // Batches 0 and 1 go to the first partition, 2 and 3 to the second. Groups must be merged
    // across the two.
    parts[b / 2].push_back(batch_of(schema, {cl::Int64Array::from_values(k), cl::Int64Array::from_values(v)}));
  }
  auto scan = MemoryExec::try_new(std::move(parts), schema).value();
  auto v = column("v", scan);
  auto node = AggregateExec::try_new(AggregateMode::Single, {{column("k", scan), "k"}},
                                     {call("count", {v}, "n"), call("max", {v}, "hi"), call("min", {v}, "lo")}, scan)
                  .value();
  // With at most 256 rows a batch, 700 groups need at least three output batches.
  auto out = run(node, context(256));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  std::vector<int64_t> seen;
  for (const auto& b : *out) {
    EXPECT_LE(b.num_rows(), 256);
    const auto& keys = static_cast<const cl::Int64Array&>(*b.column(0));
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      seen.push_back(keys.value(r));
      // at() throws for a key that was not in the input, so an invented group can't pass
      // unnoticed.
      const auto& [n, hi, lo] = expected.at(keys.value(r));
      EXPECT_EQ(static_cast<const cl::Int64Array&>(*b.column(1)).value(r), n);
      EXPECT_EQ(static_cast<const cl::Int64Array&>(*b.column(2)).value(r), hi);
      EXPECT_EQ(static_cast<const cl::Int64Array&>(*b.column(3)).value(r), lo);
    }
  }
  // Proves the order and also that no group is split or lost. The expected order begins with key 0
  // of row 0; reading the second partition first would begin with the key of row 2000, 26000 % 700
  // = 100.
  EXPECT_EQ(seen, first_seen);
}

// Groups of a 64-bit key whose batches open a few groups, every row a new
// one, or more groups than a short list holds (within a batch and across
// batches), on key columns that are slices of larger arrays: each group's
// count and largest value against a map, in first-seen order.
TEST(Aggregate, SixtyFourBitKeysOverFewAndManyGroupsAndSlicedColumns) {
  struct Case {
    std::string label;
    std::vector<std::vector<int64_t>> batches;
    int64_t slice_from = 0;  // rows of each batch's arrays left out in front
  } cases[] = {
      {"every row a new group", {{5, 3, 9}}},
      {"new groups batch after batch", {{1, 2, 3}, {4, 5}, {1, 6}}},
      {"repeats only", {{7, 7, 7}, {7}}},
      {"more groups than a short list, in one batch",
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 3}}},
      {"a short list outgrown in the second batch",
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {6, 12, 13, 14, 15, 16, 17, 18, 0, 19, 20}, {20, 1, 21}}},
      {"sliced key columns", {{40, 41, 42, 43}, {41, 44, 45}}, 3},
      // Rising keys are numbered on until a batch breaks the rise: its
      // keys, new or seen, are then looked up among all before it.
      {"rising across batches, then below the last", {{1, 2, 3}, {7, 9}, {8, 10}, {2, 11}}},
      {"rising past a short list, then a repeat",
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, {18, 19, 20}, {19, 0, 21}, {22}}},
      {"a batch that does not rise within itself", {{1, 2}, {3, 5, 4, 5}, {6}}},
      {"negative keys rising in sliced columns", {{-9, -4, -1}, {0, 3}, {-4}}, 2},
  };
  auto schema =
      cl::Schema::make({cl::Field::make("k", cl::DataType::int64()), cl::Field::make("v", cl::DataType::int64())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<int64_t, std::pair<int64_t, int64_t>> expected;  // count, max
    std::vector<int64_t> first_seen;
    std::vector<RecordBatch> batches;
    // Multiplying by 37 modulo 101 gives 100, 64, 45, 49 and so on, staying within 1 to 100. The
    // values go up and down, so the maximum is not simply the last one: key 7 in the repeats case
    // gets those four and must end with count 4 and maximum 100.
    int64_t next_value = 100;
    for (const auto& keys : c.batches) {
      // The rows in front of the slice are filler that must not be read. Their value 1000 is above
      // the 100 that real rows can reach, so a column read without its offset shows up as a wrong
      // maximum, even in the case where -1 is also a real key.
      std::vector<int64_t> k(size_t(c.slice_from), -1), v(size_t(c.slice_from), 1000);
      for (auto key : keys) {
        k.push_back(key);
        v.push_back(next_value);
        auto [it, fresh] = expected.try_emplace(key, 0, next_value);
        if (fresh) first_seen.push_back(key);
        ++it->second.first;
        it->second.second = std::max(it->second.second, next_value);
        next_value = (next_value * 37) % 101;
      }
      auto ka = cl::Int64Array::from_values(k);
      auto va = cl::Int64Array::from_values(v);
      const auto n = int64_t(keys.size());
      // Both columns are cut by the same offset and length, which keeps keys and values paired. An
      // offset of 0 takes the whole arrays.
      batches.push_back(batch_of(schema, {ka->slice(c.slice_from, n), va->slice(c.slice_from, n)}));
    }
    auto out = count_and_max_by_k(schema, std::move(batches));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    std::vector<int64_t> seen;
    for (const auto& b : *out) {
      const auto& keys = static_cast<const cl::Int64Array&>(*b.column(0));
      for (int64_t r = 0; r < b.num_rows(); ++r) {
        // Checked before the value is read, since the slot of a null holds no meaningful key.
        ASSERT_TRUE(keys.is_valid(r));
        seen.push_back(keys.value(r));
        const auto& [n, hi] = expected.at(keys.value(r));
        EXPECT_EQ(static_cast<const cl::Int64Array&>(*b.column(1)).value(r), n) << keys.value(r);
        EXPECT_EQ(static_cast<const cl::Int64Array&>(*b.column(2)).value(r), hi) << keys.value(r);
        EXPECT_TRUE(b.column(2)->is_valid(r));
      }
    }
    EXPECT_EQ(seen, first_seen);
  }
}

// A single 64-bit integer key is grouped by its value: the extremes of each
// type stay apart, the null key is one group, groups carry across batches in
// first-seen order and each keeps its own values.
TEST(Aggregate, SixtyFourBitKeysGroupByValueWithNullKeysApart) {
  // Read as signed numbers, the bits of this value are -1 and those of 1 << 63 are the smallest
  // int64. The two cases therefore use the same patterns under different types, and the output
  // must print them by the key's own type.
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  const int64_t low = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string label;
    cl::DataType type;
    std::vector<std::vector<ScalarValue>> batches;
    std::string expected;
  } cases[] = {
      {"uint64",
       cl::DataType::uint64(),
       {{ScalarValue::uint64(top), ScalarValue::uint64(1), ScalarValue::uint64(std::nullopt), ScalarValue::uint64(1)},
        {ScalarValue::uint64(std::nullopt), ScalarValue::uint64(uint64_t(1) << 63), ScalarValue::uint64(top)}},
       "18446744073709551615:2:6 1:2:3 null:2:4 9223372036854775808:1:5"},
      {"int64",
       cl::DataType::int64(),
       {{ScalarValue::int64(-1), ScalarValue::int64(5), ScalarValue::int64(std::nullopt), ScalarValue::int64(-1)},
        {ScalarValue::int64(std::nullopt), ScalarValue::int64(low), ScalarValue::int64(5)}},
       "-1:2:3 5:2:6 null:2:4 -9223372036854775808:1:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto schema = cl::Schema::make({cl::Field::make("k", c.type), cl::Field::make("v", cl::DataType::int64())});
    std::vector<RecordBatch> batches;
    // Numbers the rows across batches, so a group's maximum is the number of its last row. In the
    // uint64 case the largest key is in rows 0 and 6, giving 2:6, and the null key in rows 2 and
    // 4, giving 2:4.
    int64_t next_value = 0;
    for (const auto& keys : c.batches) {
      std::vector<int64_t> values;
      for (size_t i = 0; i < keys.size(); ++i) values.push_back(next_value++);
      batches.push_back(batch_of(schema, {array_of(c.type, keys), cl::Int64Array::from_values(values)}));
    }
    auto out = count_and_max_by_k(schema, std::move(batches));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(render(*out), c.expected);
  }
}

// Keys can't be grouped by bits alone, as 0.0 and -0.0 differ in the sign bit, nor by == alone, as
// NaN is not equal to itself. Here the two zeros form one group, shown as the 0.0 that came first,
// and the two NaNs another, apart from the nulls.
TEST(Aggregate, FloatKeysGroupZerosAndNaNsTogether) {
  auto schema = cl::Schema::make({cl::Field::make("k", cl::DataType::float64())});
  // A NaN with another payload and the sign flipped, so its bits differ from those of quiet_NaN.
  const double other_nan = -std::nan("7");
  auto scan = memory(
      schema,
      {batch_of(schema, {cl::Float64Array::from({0.0, std::nullopt, -0.0, std::numeric_limits<double>::quiet_NaN(),
                                                 other_nan, std::nullopt, 1.0})})});
  auto node =
      AggregateExec::try_new(AggregateMode::Single, {{column("k", scan), "k"}}, {call("count", {}, "n")}, scan).value();
  auto out = run(node);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(render(*out), "0.0:2 null:2 NaN:2 1.0:1");
}

// A final aggregation over the partial results of aggregations of parts of
// the rows (here each half of them, the union's two partitions) gives what
// one aggregation of every row gives: partial counts added up, partial
// extremes taken again, null partials (a group whose values were all null
// in a part) left out, groups found in one part only kept.
TEST(Aggregate, FinalModeMergesPartialResults) {
  // Group c has just a null in this half and 8 in the other, b has nulls in both, and d is missing
  // here. Merged, c must give 1:8:8, b must give 0:null:null, and d must pass through from one
  // side.
  const std::vector<RecordBatch> first = {kv({"a", "b", std::nullopt, "a"}, {4, std::nullopt, 2, -7}),
                                          kv({"c"}, {std::nullopt})};
  const std::vector<RecordBatch> second = {kv({"b", "a", std::nullopt}, {std::nullopt, 9, 1}),
                                           kv({"d", "b", "c"}, {3, std::nullopt, 8})};
  auto rows = [](const ExecutionPlanRef& scan) -> std::vector<AggregateFunctionExpr> {
    auto v = column("v", scan);
    return {call("count", {v}, "n"), call("max", {v}, "hi"), call("min", {v}, "lo")};
  };
  // Aggregates its batches in Single mode, which is how the partial results are made. The same
  // lambda later runs over both halves at once to give the result to compare with.
  auto part = [&](std::vector<RecordBatch> batches) {
    auto scan = memory(kv_schema(), std::move(batches));
    return ExecutionPlanRef(
        AggregateExec::try_new(AggregateMode::Single, {{column("k", scan), "k"}}, rows(scan), scan).value());
  };
  auto parts = ExecutionPlanRef(UnionExec::try_new({part(first), part(second)}).value());
  // The functions are the same as over the rows, but they read the partial columns. In Final mode
  // count adds up its argument instead of counting rows: a has partial counts 2 and 1 and must
  // give 3, not 2.
  auto merged = [&](const ExecutionPlanRef& in) -> std::vector<AggregateFunctionExpr> {
    return {call("count", {column("n", in)}, "n"), call("max", {column("hi", in)}, "hi"),
            call("min", {column("lo", in)}, "lo")};
  };
  auto final_node = AggregateExec::try_new(AggregateMode::Final, {{column("k", parts), "k"}}, merged(parts), parts);
  ASSERT_TRUE(final_node.has_value()) << final_node.error().display();
  auto out = run(final_node.value());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  std::vector<RecordBatch> all = first;
  all.insert(all.end(), second.begin(), second.end());
  auto whole = run(part(all));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  // Order is compared too. It agrees because the first half's batches come first both in the union
  // and in the joined list.
  EXPECT_EQ(render(*out), render(*whole));
  EXPECT_EQ(render(*out), "a:3:9:-7 b:0:null:null null:2:2:1 c:1:8:8 d:1:3:3");
  // Takes the first line of the plan text, which leaves out the input plans below it.
  EXPECT_EQ(display_plan(*final_node.value()).substr(0, display_plan(*final_node.value()).find('\n')),
            "AggregateExec: mode=Final, gby=[k@0 as k], aggr=[count(n@1) as n, max(hi@2) as hi, min(lo@3) as lo]");
  // The union has two partitions, yet the merge gives one, as a group may have parts in both.
  EXPECT_EQ(final_node.value()->output_partition_count(), 1u);

  // Without group expressions: one row of the merged totals.
  auto totals = run(AggregateExec::try_new(AggregateMode::Final, {}, merged(parts), parts).value());
  ASSERT_TRUE(totals.has_value()) << totals.error().display();
  // The partial counts add up to 3 + 0 + 2 + 1 + 1 = 7, which is the number of values that are not
  // null among the 10 rows.
  EXPECT_EQ(render(*totals), "7:9:-7");

  // Each aggregate takes one partial result of its own result type.
  auto scan = memory(kv_schema(), {});
  // The first has no argument and so no partial result to merge; the second reads a text column
  // where a count's partial result must be Int64. Both are refused when the node is made, before
  // anything runs.
  const std::vector<std::pair<AggregateFunctionExpr, std::string>> refused = {
      {call("count", {}, "n"), "count(*)"},
      {call("count", {column("k", scan)}, "n"), "count(k@0)"},
  };
  for (const auto& [aggregate, text] : refused) {
    SCOPED_TRACE(text);
    auto r = AggregateExec::try_new(AggregateMode::Final, {{column("k", scan), "k"}}, {aggregate}, scan);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "Error during planning: a final aggregation merges one partial result of type Int64 for " + text);
  }
}

// Final mode over one integer key, the way a search's partial results come:
// batches whose keys rise (each row a group of its own) pass as they are
// only while no other batch and no null partial says otherwise.
TEST(Aggregate, FinalModeOverRisingIntegerKeys) {
  auto schema = cl::Schema::make({cl::Field::make("k", cl::DataType::uint64(), true),
                                  cl::Field::make("n", cl::DataType::int64(), true),
                                  cl::Field::make("hi", cl::DataType::float32(), true)});
  using Row = std::tuple<uint64_t, std::optional<int64_t>, std::optional<float>>;
  // Turns rows into columns. An empty optional becomes a null partial, and an empty list of rows a
  // batch without rows.
  auto batch = [&](const std::vector<Row>& rows) {
    std::vector<ScalarValue> k, n, hi;
    for (const auto& [key, count, best] : rows) {
      k.push_back(ScalarValue::uint64(key));
      n.push_back(ScalarValue::int64(count));
      hi.push_back(ScalarValue::float32(best));
    }
    return batch_of(schema, {array_of(cl::DataType::uint64(), k), array_of(cl::DataType::int64(), n),
                             array_of(cl::DataType::float32(), hi)});
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Row>> batches;
    std::string merged;
  };
  // In the second case key 4 is in both batches, so its counts add up to 1 + 5 = 6 and its maximum
  // becomes 3.0; passing the rising batches through would give key 4 twice. A null partial count
  // must come out as 0, so that batch can't pass unchanged though its keys rise. Where the keys
  // are 5, 2, 5, the output keeps 5 first and does not sort.
  const std::vector<Case> cases = {
      {"one rising batch", {{{1, 2, 0.5f}, {4, 1, 2.0f}, {9, 3, 1.0f}}}, "1:2:0.5 4:1:2.0 9:3:1.0"},
      {"a second batch meeting a key of the first",
       {{{1, 2, 0.5f}, {4, 1, 2.0f}}, {{4, 5, 3.0f}, {7, 1, 1.5f}}},
       "1:2:0.5 4:6:3.0 7:1:1.5"},
      {"a second batch rising on", {{{1, 2, 0.5f}}, {{2, 1, 2.0f}, {3, 1, 1.0f}}}, "1:2:0.5 2:1:2.0 3:1:1.0"},
      // A null partial count counts nothing; a null partial extreme has
      // no value.
      {"a null partial in a rising batch", {{{1, std::nullopt, 0.5f}, {2, 1, std::nullopt}}}, "1:0:0.5 2:1:null"},
      {"keys that do not rise", {{{5, 1, 1.0f}, {2, 2, 0.5f}, {5, 1, 4.0f}}}, "5:2:4.0 2:2:0.5"},
      {"an empty batch first", {{}, {{3, 1, 1.0f}}}, "3:1:1.0"},
      {"no batch", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordBatch> batches;
    for (const auto& rows : c.batches) batches.push_back(batch(rows));
    auto scan = memory(schema, std::move(batches));
    auto node = AggregateExec::try_new(
        AggregateMode::Final, {{column("k", scan), "k"}},
        {call("count", {column("n", scan)}, "n"), call("max", {column("hi", scan)}, "hi")}, scan);
    ASSERT_TRUE(node.has_value()) << node.error().display();
    auto out = run(node.value());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(render(*out), c.merged);
    // Holds for batches that are passed on as well as for those built from groups: the output must
    // carry the node's schema, not merely one with the same columns.
    for (const auto& b : *out) EXPECT_EQ(b.schema(), node.value()->schema());
  }
}

TEST(Aggregate, GroupTableIsAccountedInThePool) {
  std::vector<std::optional<std::string>> keys;
  std::vector<std::optional<int64_t>> values;
  for (int i = 0; i < 5000; ++i) {
    // The 5000 keys are all different, so the table grows with the rows and its size can be
    // bounded from below.
    keys.push_back("key-" + std::to_string(i));
    values.push_back(i);
  }
  auto scan = memory(kv_schema(), {kv(keys, values)});

  // A pool too small for the group table fails the query: it cannot spill.
  auto small = run(grouped(scan), context(8192, fair_spill_pool(4096)));
  ASSERT_FALSE(small.has_value());
  EXPECT_NE(small.error().display().find("Resources exhausted"), std::string::npos) << small.error().display();

  // The reservation is held while output remains and released at the end.
  auto pool = unbounded_memory_pool();
  // The pool is shared with the context, so the test can go on reading it. Batches of 1000 rows
  // leave output pending after the first one.
  auto stream = run_plan_stream(grouped(scan), context(1000, pool)).value();
  auto first = block_on(stream->next());
  ASSERT_TRUE(first && first->has_value());
  // 40000 bytes is a lower bound of 8 bytes a group, not an exact size; the table may take more.
  EXPECT_GT(pool->reserved(), 5000u * 8);
  auto rest = block_on(collect(std::move(stream)));
  ASSERT_TRUE(rest.has_value());
  // 5000 groups make five batches of 1000, and one was already taken above.
  EXPECT_EQ(rest->size(), 4u);
  EXPECT_EQ(pool->reserved(), 0u);
}

TEST(Aggregate, RegistryAndTypeErrors) {
  const auto& registry = FunctionRegistry::defaults();
  EXPECT_TRUE(registry.is_aggregate("count"));
  EXPECT_FALSE(registry.is_aggregate("upper"));
  EXPECT_EQ(registry.get_aggregate("median").error().display(), "Error during planning: Invalid function 'median'");
  // Aggregates are not scalar functions.
  EXPECT_EQ(registry.get("max").error().display(), "Error during planning: Invalid function 'max'");
  // The list of names covers the aggregates as well as get_field, although looking up max through
  // get fails.
  const auto names = registry.names();
  for (const auto* n : {"count", "max", "min", "get_field"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

  // A list column is refused in two ways: as an argument of max when the expression is made, and
  // as a group key when the node is made.
  auto list = cl::DataType::list(cl::Field::make("item", cl::DataType::int32()));
  auto schema = cl::Schema::make({cl::Field::make("l", list)});
  auto scan = memory(schema, {});
  auto l = column("l", scan);
  auto bad = AggregateFunctionExpr::try_new(registry.get_aggregate("max").value(), {l}, "m");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Error during planning: max does not support arguments of type " + list.to_string());
  // The number of arguments is what fails here: count takes none or one.
  auto two = AggregateFunctionExpr::try_new(registry.get_aggregate("count").value(), {l, l}, "c");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().display(), "Error during planning: count takes 0 to 1 arguments, got 2");
  // The count has no argument, so the key alone can cause the refusal. It is reported as not
  // implemented, a kind of its own that callers can tell from a planning error.
  auto by_list = AggregateExec::try_new(AggregateMode::Single, {{l, "l"}}, {call("count", {}, "n")}, scan);
  ASSERT_FALSE(by_list.has_value());
  EXPECT_EQ(by_list.error().kind(), QueryErrorKind::NotImplemented);
}

}  // namespace
}  // namespace pv::query
