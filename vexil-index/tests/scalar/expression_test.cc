/*
 * Checks that filters answered through scalar indexes select the same rows as evaluating them
 * directly on the data. SQL text is parsed against one fixed schema, split into an index query and
 * a refine filter, and the query is evaluated to a row-id mask over indexes trained on a random
 * table. That mask, narrowed by the refine filter, is compared with the plain evaluation of the
 * whole filter. Other tests build index expression trees by hand to check tracing spans, error
 * choice and the algebra of allow and block lists. The comparisons use a row's position as its row
 * id, so the ids the indexes are trained with must match the positions.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "pv/query/functions.h"
#include "pv/tracing/tracing.h"

#include "test_util.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/expression.h"
#include "vexil_index/scalar/label_list.h"
#include "vexil_query/planner.h"

namespace vexil_index::scalar::expression {
namespace {

using namespace scalar::testing;
namespace planner = vexil_query::planner;
namespace mask = vexil_core::utils::mask;

// The field order is a contract with make_table, which builds its columns in this order and picks
// them by position when it trains the indexes.
col::SchemaRef table_schema() {
  return col::Schema::make({col::Field::make("x", DataType::int64()), col::Field::make("y", DataType::int64()),
                            col::Field::make("s", DataType::utf8()), col::Field::make("flag", DataType::boolean()),
                            col::Field::make("tags", DataType::list_of(DataType::utf8())),
                            col::Field::make("z", DataType::int64())});
}

planner::Planner make_planner() { return planner::new_planner(table_schema()); }

// The column z is in the schema but gets no entry here, so a condition on z has no index to go to
// and must show up in the refine filter, as in x = 5 AND z > 1.
IndexedColumnMap column_info() {
  IndexedColumnMap m;
  for (const char* c : {"x", "y", "s", "flag", "tags"}) {
    auto t = table_schema()->field_with_name(c)->type();
    m.insert(c, t, parser_for_type(t));
  }
  return m;
}

// Also used on the expected refine texts: both sides of those comparisons pass through the same
// parser and printer, so differences in spelling between SQL and printed expressions do not
// matter.
ExprRef parse(const std::string& text) {
  auto e = planner::parse_filter(make_planner(), text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().display());
  return e.value();
}

// Each filter is split once; the index part is compared by its exact printed form, the refine part
// by the printed form of its parsed SQL.
TEST(FilterSplitTest, SqlTextsToIndexQueryAndRefineFilter) {
  struct Case {
    std::string filter;
    std::string index;   // "" : no index query
    std::string refine;  // "" : no refine filter; "*": the whole filter
  };
  // Two inclusive bounds on one column fold into a single range query, whichever way round they
  // are written, while x > 1 AND x <= 10 stays an AND of two leaves. An AND may send one side to
  // the index and the other to refine. An OR may not: for x = 5 OR s LIKE 'a%' an index on x alone
  // would miss rows that match only the right side, so the whole filter is refined.
  const std::vector<Case> cases{
      {"x = 5", "x = 5", ""},
      {"5 = x", "", "*"},
      {"x >= 1 AND x <= 10", "x >= 1 && x <= 10", ""},
      {"x > 1 AND x <= 10", "AND(x > 1,x <= 10)", ""},
      {"x >= 1 AND y <= 10", "AND(x >= 1,y <= 10)", ""},
      {"10 >= x AND 1 <= x", "x >= 1 && x <= 10", ""},
      {"tags >= ['a'] AND tags <= ['z']", "", "*"},
      {"x = 5 AND s LIKE 'a%'", "x = 5", "s LIKE 'a%'"},
      {"s LIKE 'a%' AND x = 5 AND z > 2", "x = 5", "s LIKE 'a%' AND z > 2"},
      {"x = 5 OR s LIKE 'a%'", "", "*"},
      {"x = 5 OR y < 3", "OR(x = 5,y < 3)", ""},
      {"x <> 5", "NOT(x = 5)", ""},
      {"x IN (1, 2, y)", "", "*"},
      {"x NOT IN (1, 2)", "NOT(x IN [1,2])", ""},
      {"x BETWEEN 1 AND 3", "x >= 1 && x <= 3", ""},
      {"x NOT BETWEEN 1 AND 3", "NOT(x >= 1 && x <= 3)", ""},
      {"flag", "flag = true", ""},
      {"flag IS FALSE", "flag = false", ""},
      {"x IS TRUE", "", "*"},
      {"x IS NULL", "x IS NULL", ""},
      {"x IS NOT NULL", "NOT(x IS NULL)", ""},
      {"array_has_any(tags, ['a', 'b'])",
       "array_has_any(tags, List(Field { name: \"item\", data_type: Utf8, nullable: false, dict_id: 0, "
       "dict_is_ordered: false, metadata: {} })([a, b]))",
       ""},
      {"array_has_all(tags, ['a'])",
       "array_has_all(tags, List(Field { name: \"item\", data_type: Utf8, nullable: false, dict_id: 0, "
       "dict_is_ordered: false, metadata: {} })([a]))",
       ""},
      {"NOT (x = 5 AND s LIKE 'a%')", "", "*"},
      // Negation reaches the leaves; each negated leaf leaves its nulls out.
      {"NOT (x = 1 OR y = 2)", "AND(NOT(x = 1),NOT(y = 2))", ""},
      {"NOT (x = 1 AND y < 2)", "OR(NOT(x = 1),NOT(y < 2))", ""},
      {"NOT (NOT (x = 1))", "x = 1", ""},
      {"NOT (x <> 1)", "x = 1", ""},
      // Negations an index cannot answer with nulls left out stay refine filters.
      {"NOT (flag IS TRUE)", "", "*"},
      {"NOT array_has_any(tags, ['a'])", "", "*"},
      {"NOT (x = 1 AND array_has_any(tags, ['a']))", "", "*"},
      // A null literal never makes a comparison true.
      {"x = NULL", "", "*"},
      {"x IN (1, NULL)", "x IN [1]", ""},
      {"x NOT IN (1, NULL)", "", "*"},
  };
  auto info = column_info();
  for (const auto& c : cases) {
    auto e = parse(c.filter);
    // An empty split means that no part of the filter can use an index, which the cases write as
    // "*".
    auto split = index_filter_node(e, info);
    std::string index = split && split->index_query ? split->index_query->to_string() : "";
    EXPECT_EQ(index, c.index) << c.filter;
    std::string refine;
    if (!split) {
      refine = "*";
    } else if (split->refine_filter) {
      refine = split->refine_filter->to_string();
      EXPECT_EQ(refine, parse(c.refine)->to_string()) << c.filter;
      // Skips the literal comparison below, because refine now holds a printed expression and
      // c.refine holds SQL text. Without a refine filter, refine is still empty and the last check
      // demands that the case expects none.
      continue;
    }
    EXPECT_EQ(refine, c.refine) << c.filter;
  }
}

TEST(FilterSplitTest, PlansAndConversions) {
  auto info = column_info();
  // The last argument decides whether indexes may be used. With true, x = 5 goes to the index and
  // z > 1 stays behind; with false, as further down, even x = 5 alone ends up in the refine
  // filter.
  auto plan = build_filter_plan(make_planner(), parse("x = 5 AND z > 1"), info, true).value();
  ASSERT_TRUE(plan.index_query);
  EXPECT_EQ(plan.index_query->to_string(), "x = 5");
  // Only the columns of the refine filter are listed: x is missing since the index already answers
  // its condition.
  EXPECT_EQ(filter_plan_refine_columns(plan), std::vector<std::string>{"z"});
  // Dropping the index query has to widen the refine filter from z > 1 back to the full filter;
  // otherwise the condition x = 5 would be lost and too many rows returned.
  filter_plan_drop_index_query(plan);
  EXPECT_FALSE(plan.index_query);
  EXPECT_EQ(plan.refine_filter->to_string(), plan.full_filter->to_string());

  auto no_index = build_filter_plan(make_planner(), parse("x = 5"), info, false).value();
  EXPECT_FALSE(no_index.index_query);
  EXPECT_EQ(no_index.refine_filter->to_string(), no_index.full_filter->to_string());
  // A plan without any filter must pass through both helpers unchanged: no columns, and no refine
  // filter made up from an absent full filter.
  FilterPlan empty;
  EXPECT_TRUE(filter_plan_refine_columns(empty).empty());
  filter_plan_drop_index_query(empty);
  EXPECT_FALSE(empty.refine_filter);

  auto tree = ScalarIndexExpr::and_(ScalarIndexExpr::leaf("x", SargableQuery::equals_value(ScalarValue::int64(5))),
                                    ScalarIndexExpr::not_(ScalarIndexExpr::leaf("y", SargableQuery::is_null())));
  EXPECT_EQ(scalar_index_expr_to_expr(*tree).value()->to_string(), parse("x = 5 AND NOT (y IS NULL)")->to_string());
  // A full-text query cannot be turned back into a filter expression. It sits under a NOT here, so
  // the error has to travel up through the parent node.
  auto fts = ScalarIndexExpr::leaf("s", SargableQuery::full_text({{"s"}, "hello", std::nullopt, std::nullopt}));
  auto refused = scalar_index_expr_to_expr(*ScalarIndexExpr::not_(fts));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
}

// --- evaluation ---------------------------------------------------------------------

class MapOpener final : public ScalarIndexOpener {
 public:
  // Keyed by column name and filled by make_table; a test that leaves it empty makes every lookup
  // fail.
  std::map<std::string, ScalarIndexRef> indexes;
  // The name is taken by value so that the coroutine owns it for as long as it runs, whatever
  // happens to the caller's string.
  Task<Result<ScalarIndexRef>> open_index(std::string column) const override {
    auto it = indexes.find(column);
    if (it == indexes.end())
      co_return pv::Err(vexil_core::Error::internal("Scanner created plan for index query on " + column +
                                                    " but no index on dataset for that column"));
    co_return it->second;
  }
};

// Holds the plain data, the indexes trained on it and the directory of their stores together, so
// one owner keeps all three alive while a test queries them.
struct Table {
  RecordBatch batch;
  std::shared_ptr<MapOpener> opener = std::make_shared<MapOpener>();
  TempDir dir;
};

// Builds n rows from a fixed seed, so a given n yields the same table on every run. Then it trains
// and loads one index per column except z: B-trees for x and s, bitmaps for y and flag, a label
// list for tags. Failures are reported with EXPECT because the fatal ASSERT macros need a function
// returning void.
std::unique_ptr<Table> make_table(size_t n) {
  std::mt19937 rng(17);
  std::vector<std::optional<int64_t>> x, y;
  std::vector<std::optional<std::string>> s;
  std::vector<std::optional<bool>> flag;
  for (size_t i = 0; i < n; ++i) {
    // Turns about one value in six into a null. The value is drawn before the null decision, so
    // each call takes two numbers from the generator whether or not the value is kept.
    auto maybe = [&](auto v) { return rng() % 6 == 0 ? std::nullopt : std::optional(v); };
    x.push_back(maybe(int64_t(rng() % 20)));
    y.push_back(maybe(int64_t(rng() % 5)));
    s.push_back(maybe("s" + std::to_string(rng() % 7)));
    flag.push_back(maybe(rng() % 2 == 0));
  }
  // tags: lists over three labels and null elements, some empty, some null.
  std::vector<int32_t> offsets{0};
  std::vector<std::optional<std::string>> items;
  // A plain bool array, because the span below needs contiguous bools and std::vector<bool> does
  // not provide them.
  std::unique_ptr<bool[]> valid(new bool[n]);
  for (size_t i = 0; i < n; ++i) {
    valid[i] = rng() % 8 != 0;
    if (valid[i])
      for (unsigned k = rng() % 3; k > 0; --k) {
        const unsigned label = rng() % 4;
        // Labels 0, 1 and 2 become a, b and c; 3 becomes a null element inside a list that is
        // itself present.
        items.push_back(label == 3 ? std::nullopt : std::optional(std::string(1, char('a' + label))));
      }
    // Pushed for null lists too, which add no items and so repeat the previous offset: lengths 2,
    // null, 1 give the offsets 0, 2, 2, 3. There must be n + 1 offsets in the end.
    offsets.push_back(int32_t(items.size()));
  }
  auto nulls =
      col::NullBuffer::from_bits_if_nulls(col::BooleanBuffer::from_bools(std::span<const bool>(valid.get(), n)));
  col::ArrayRef tags = col::ListArray::try_new(col::Field::make("item", DataType::utf8()),
                                               col::Buffer::from_vector(offsets), col::StringArray::from(items), nulls)
                           .value();
  // Constant, so z = 1 holds for every row: a filter with AND z = 1 exercises the refine step
  // without changing which rows are selected.
  std::vector<int64_t> z(n, 1);
  auto t = std::make_unique<Table>();
  t->batch = RecordBatch::try_new(table_schema(),
                                  {col::Int64Array::from(x), col::Int64Array::from(y), col::StringArray::from(s),
                                   col::BooleanArray::from(flag), tags, col::Int64Array::from_values(z)})
                 .value();
  auto ids = addresses(n);
  // Pairs one column with the row ids and wraps the result as a training stream of a single batch.
  auto feed = [&](size_t c) {
    auto b = pair_batch(t->batch.column(c), ids);
    return batches_training_feed(b.schema(), {b});
  };
  auto sx = local_store(t->dir, "x"), sy = local_store(t->dir, "y"), ss = local_store(t->dir, "s"),
       sf = local_store(t->dir, "flag"), st = local_store(t->dir, "tags");
  EXPECT_TRUE(
      wait(btree::train_btree_index(feed(0), flat::flat_index_metadata_new(DataType::int64()), sx, 64)).has_value());
  EXPECT_TRUE(wait(bitmap::build_bitmap_index(feed(1), sy)).has_value());
  EXPECT_TRUE(
      wait(btree::train_btree_index(feed(2), flat::flat_index_metadata_new(DataType::utf8()), ss, 64)).has_value());
  EXPECT_TRUE(wait(bitmap::build_bitmap_index(feed(3), sf)).has_value());
  EXPECT_TRUE(wait(label_list::build_label_list_index(feed(4), st)).has_value());
  // The indexes are loaded from the stores they were just written to, so the queries run on the
  // stored form and not on training state.
  t->opener->indexes["x"] = wait(btree::load_btree_index(sx)).value();
  t->opener->indexes["y"] = wait(bitmap::load_bitmap_index(sy)).value();
  t->opener->indexes["s"] = wait(btree::load_btree_index(ss)).value();
  t->opener->indexes["flag"] = wait(bitmap::load_bitmap_index(sf)).value();
  t->opener->indexes["tags"] = wait(label_list::load_label_list_index(st)).value();
  return t;
}

// Rows where the expression is true (SQL three-valued logic).
std::vector<uint64_t> true_rows(const RecordBatch& batch, const ExprRef& e) {
  auto p = make_planner();
  auto phys = planner::create_physical_expr(p, planner::optimize_expr(p, e).value()).value();
  auto arr = phys->evaluate(batch).value().into_array(batch.num_rows()).value();
  const auto& b = static_cast<const col::BooleanArray&>(*arr);
  // Rows are added in ascending order, which the binary search in the evaluation test depends on.
  // A null result is left out just as false is.
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < b.len(); ++i)
    if (b.is_valid(i) && b.value(i)) out.push_back(uint64_t(i));
  return out;
}

// `name`(tags, the labels as one list literal), built as a caller of the
// engine may build it without SQL.
ExprRef label_call(const std::string& name, const std::vector<std::optional<std::string>>& labels) {
  auto items = col::StringArray::from(labels);
  // The item field is declared nullable since the labels may contain a null, a case these calls
  // are made to cover.
  auto list = ScalarValue::list(DataType::list(col::Field::make("item", DataType::utf8(), true)), items).value();
  auto fn = pv::query::FunctionRegistry::defaults().get(name).value();
  return pv::query::call(fn, {pv::query::col("tags"), pv::query::lit(std::move(list))});
}

// The direct evaluation of the whole filter is the reference; the indexed path must give the same
// rows, nulls included.
TEST(IndexEvaluationTest, EqualsSqlThreeValuedLogic) {
  auto t = make_table(700);
  auto info = column_info();
  // Nulls are the hard part. x IN (4, NULL) is true for 4 and null for every other x, so its
  // negation is true for no row at all; simply taking the rows outside x = 4 would return far too
  // many.
  const std::vector<std::string> sql{"x = 3",
                                     "x <> 3",
                                     "NOT (x = 3)",
                                     "x NOT IN (1, 2, 3)",
                                     "x IN (4, NULL)",
                                     "NOT (x IN (4, NULL))",
                                     "NOT (x IN (4, NULL) AND y = 2)",
                                     "NOT (x IN (4, NULL) OR y = 2)",
                                     "x NOT BETWEEN 2 AND 9",
                                     "x > 4 AND x <= 12",
                                     "NOT (x > 4 AND y = 2)",
                                     "NOT (x < 4 OR y = 2)",
                                     "x <> 1 OR y = 2",
                                     "x IS NOT NULL",
                                     "NOT (x IS NULL) AND y <> 0",
                                     "flag",
                                     "NOT flag",
                                     "flag IS FALSE",
                                     "NOT (flag IS TRUE)",
                                     "s >= 's3' AND s < 's5'",
                                     "s <> 's1' AND x = 7",
                                     "array_has_any(tags, ['a', 'c'])",
                                     "array_has_all(tags, ['a', 'b'])",
                                     "NOT array_has_any(tags, ['a'])",
                                     "array_has_any(tags, ['b']) AND x <> 2",
                                     "array_has_any(tags, ['a', NULL])",
                                     "array_has_all(tags, [NULL, 'b'])",
                                     "NOT (NOT (y = 1) OR x = 3)",
                                     "x = 5 OR s LIKE 's2%'",
                                     "(x = 5 OR y = 1) AND z = 1",
                                     "NOT (x BETWEEN 3 AND 6 OR s = 's0')"};
  std::vector<std::pair<std::string, ExprRef>> filters;
  for (const auto& f : sql) filters.emplace_back(f, parse(f));
  // A null label is found in no list, not even in one holding a null.
  for (const char* fn : {"array_has_any", "array_has_all"}) {
    // The text only names the case in failure messages; the expression comes from label_call and
    // is never parsed from it.
    filters.emplace_back(std::string(fn) + "(tags, ['a', NULL])", label_call(fn, {"a", std::nullopt}));
    filters.emplace_back(std::string(fn) + "(tags, [NULL])", label_call(fn, {std::nullopt}));
  }
  for (const auto& [f, e] : filters) {
    auto split = index_filter_node(e, info);
    std::vector<uint64_t> got;
    // Without an index query there is no mask to check, so the rows come from direct evaluation of
    // the refine filter, or of the whole expression if nothing was split off.
    if (!split || !split->index_query) {
      got = true_rows(t->batch, split && split->refine_filter ? split->refine_filter : e);
    } else {
      auto m = wait(evaluate_scalar_index_expr(split->index_query, t->opener));
      ASSERT_TRUE(m.has_value()) << f << ": " << m.error().display();
      std::vector<uint64_t> refine_ok;
      if (split->refine_filter) refine_ok = true_rows(t->batch, split->refine_filter);
      // A row counts only if the mask selects it and the refine filter, when there is one, is true
      // for it. For (x = 5 OR y = 1) AND z = 1 the mask narrows by x and y, and the refine filter
      // then tests z.
      for (int64_t i = 0; i < t->batch.num_rows(); ++i) {
        bool keep = mask::row_id_mask_selected(m.value(), uint64_t(i));
        if (keep && split->refine_filter) keep = std::binary_search(refine_ok.begin(), refine_ok.end(), uint64_t(i));
        if (keep) got.push_back(uint64_t(i));
      }
    }
    EXPECT_EQ(got, true_rows(t->batch, e)) << f;
  }
}

// Counts the spans of one target and name made while it is installed, and
// the bitmap searches made inside one of them.
class SpanCount : public pv::tracing::Subscriber {
 public:
  SpanCount(std::string target, std::string name) : target_(std::move(target)), name_(std::move(name)) {}
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    // Searches are counted before the target check below, which returns early for spans that are
    // not of the tracked kind and would otherwise skip them.
    if (s.target == "vexil_index::scalar::bitmap" && s.name == "bitmap_search") {
      ++searches;
      // Only the direct parent is looked at, so a search counts as nested when it was started
      // right inside a tracked span.
      if (!s.parent.is_none() && s.parent.data()->target == target_ && s.parent.data()->name == name_) ++nested_searches;
    }
    if (s.target != target_ || s.name != name_) return;
    ++count;
    // A span not made inside another of its kind starts a tree of its own.
    if (s.parent.is_none() || s.parent.data()->target != target_ || s.parent.data()->name != name_) ++roots;
  }
  // Atomic, so that spans made on different threads at the same time are still counted correctly.
  std::atomic<size_t> count{0};
  std::atomic<size_t> roots{0};
  std::atomic<size_t> searches{0};
  std::atomic<size_t> nested_searches{0};

 private:
  std::string target_, name_;
};

// With debug tracing on, every node of the tree is evaluated in a span of
// its own, the leaves of an AND and of a NOT too, nested as the nodes are,
// a leaf's index search inside its leaf's span, and the masks are those
// made with tracing off.
TEST(IndexEvaluationTest, EveryNodeIsEvaluatedInItsSpan) {
  auto t = make_table(300);
  auto leaf = [](std::string c, ScalarQueryRef q) { return ScalarIndexExpr::leaf(std::move(c), std::move(q)); };
  auto x_is = [&](int64_t v) { return leaf("x", SargableQuery::equals_value(ScalarValue::int64(v))); };
  auto y_is = [&](int64_t v) { return leaf("y", SargableQuery::equals_value(ScalarValue::int64(v))); };
  struct Case {
    ScalarIndexExprRef expr;
    // One span per node: and_(and_(x, y), s) has two ANDs and three leaves, which makes 5.
    size_t spans;
    // Among the columns used here only y has a bitmap index, so leaves on x and s add nothing to
    // this count.
    size_t bitmap_searches;
  };
  const std::vector<Case> cases = {
      {ScalarIndexExpr::and_(ScalarIndexExpr::and_(x_is(3), y_is(1)),
                             leaf("s", SargableQuery::equals_value(ScalarValue::utf8("s1")))),
       5, 1},
      {ScalarIndexExpr::and_(leaf("x", SargableQuery::range(Excluded{ScalarValue::int64(4)}, Unbounded{})),
                             leaf("x", SargableQuery::range(Unbounded{}, Included{ScalarValue::int64(12)}))),
       3, 0},
      {ScalarIndexExpr::not_(x_is(3)), 2, 0},
      // The negated leaf asks its index for the value and for the nulls.
      {ScalarIndexExpr::or_(x_is(3), ScalarIndexExpr::not_(y_is(1))), 4, 2},
      {x_is(7), 1, 0},
      {y_is(2), 1, 1},
  };
  // The level outlives a single evaluation, so the starting value is kept and set again before
  // each untraced run.
  const auto saved = pv::tracing::max_level();
  for (const auto& c : cases) {
    pv::tracing::set_max_level(saved);
    auto plain = wait(evaluate_scalar_index_expr(c.expr, t->opener));
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    pv::tracing::set_max_level(pv::tracing::Level::debug);
    auto spans = std::make_shared<SpanCount>("vexil_index::scalar::expression", "evaluate");
    // Declared outside the block so that the result survives the subscriber, which is uninstalled
    // when the block ends.
    Result<RowIdMask> traced = RowIdMask{};
    {
      pv::tracing::ScopedSubscriber installed(spans);
      traced = wait(evaluate_scalar_index_expr(c.expr, t->opener));
    }
    // Has to come before the ASSERT: a failing ASSERT returns from the test at once and would
    // leave the debug level on for the tests that follow.
    pv::tracing::set_max_level(saved);
    ASSERT_TRUE(traced.has_value()) << traced.error().display();
    EXPECT_EQ(spans->count.load(), c.spans) << c.expr->to_string();
    // Every node's span but the top one's nests in its parent node's.
    EXPECT_EQ(spans->roots.load(), 1u) << c.expr->to_string();
    EXPECT_EQ(spans->searches.load(), c.bitmap_searches) << c.expr->to_string();
    EXPECT_EQ(spans->nested_searches.load(), c.bitmap_searches) << c.expr->to_string();
    // The bound is the row count given to make_table above; the two must change together.
    for (uint64_t r = 0; r < 300; ++r)
      EXPECT_EQ(mask::row_id_mask_selected(traced.value(), r), mask::row_id_mask_selected(plain.value(), r))
          << c.expr->to_string() << " row " << r;
  }
}

TEST(IndexEvaluationTest, MaskAlgebraAndErrors) {
  auto set = [](std::vector<uint64_t> v) {
    RowIdTreeMap m;
    for (uint64_t a : v) mask::row_id_tree_map_insert(m, a);
    return m;
  };
  struct Case {
    RowIdMask in;
    RowIdMask out;
  };
  std::vector<Case> cases;
  // Negating a mask with one list swaps its role: allowing {1, 2} becomes blocking {1, 2}, and the
  // next case goes the other way.
  cases.push_back({RowIdMask{set({1, 2}), std::nullopt}, RowIdMask{std::nullopt, set({1, 2})}});
  cases.push_back({RowIdMask{std::nullopt, set({3})}, RowIdMask{set({3}), std::nullopt}});
  // With both lists the selected rows are the allowed ones minus the blocked ones, {1, 2, 3}
  // without {2}, so the negation blocks {1, 3}.
  cases.push_back({RowIdMask{set({1, 2, 3}), set({2})}, RowIdMask{std::nullopt, set({1, 3})}});
  // A mask with neither list selects every row, so its negation must hold an empty allow list; two
  // absent lists would again select everything.
  cases.push_back({RowIdMask{}, RowIdMask::allow_nothing()});
  for (auto& c : cases) EXPECT_EQ(row_id_mask_not(std::move(c.in)), c.out);

  // No index is registered, so both leaves fail, and the message must name p, the left one.
  auto opener = std::make_shared<MapOpener>();
  auto p = ScalarIndexExpr::leaf("p", SargableQuery::is_null());
  auto q = ScalarIndexExpr::leaf("q", SargableQuery::is_null());
  auto both = wait(evaluate_scalar_index_expr(ScalarIndexExpr::and_(p, q), opener));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "Scanner created plan for index query on p but no index on dataset for that column");
}

// An opener that has no index at all; the column "slow" takes a while to
// say so, and notes that it got to the end.
class SlowFailingOpener final : public ScalarIndexOpener {
 public:
  // Held through a pointer because open_index is const yet has to set the flag.
  std::shared_ptr<std::atomic<bool>> slow_done = std::make_shared<std::atomic<bool>>(false);
  Task<Result<ScalarIndexRef>> open_index(std::string column) const override {
    if (column == "slow") {
      co_await pv::runtime::sleep_for(std::chrono::milliseconds(50));
      // Set only after the sleep, so a true flag proves that this side was resumed and not
      // abandoned when the other one failed.
      slow_done->store(true);
    }
    co_return pv::Err(vexil_core::Error::internal("no index on " + column));
  }
};

// Both sides of an AND or an OR run to their end, also when the other has
// failed at once, and the left side's error is the one reported.
TEST(IndexEvaluationTest, BothSidesRunToTheirEndAndTheLeftErrorWins) {
  struct Case {
    bool is_and;
    std::string left, right, error;
  };
  // Each operator is tried with the slow column on either side. With slow on the left, the right
  // side fails first in time, yet the left error must be reported: position decides, not speed.
  const std::vector<Case> cases = {
      {true, "fast", "slow", "no index on fast"},
      {true, "slow", "fast", "no index on slow"},
      {false, "fast", "slow", "no index on fast"},
      {false, "slow", "fast", "no index on slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.is_and ? "AND " : "OR ") + c.left + " " + c.right);
    // A new opener per case, since a flag left over from an earlier case would satisfy the last
    // check.
    auto opener = std::make_shared<SlowFailingOpener>();
    auto l = ScalarIndexExpr::leaf(c.left, SargableQuery::is_null());
    auto r = ScalarIndexExpr::leaf(c.right, SargableQuery::is_null());
    auto expr = c.is_and ? ScalarIndexExpr::and_(l, r) : ScalarIndexExpr::or_(l, r);
    auto got = wait(evaluate_scalar_index_expr(expr, opener));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(opener->slow_done->load());
  }
}

// Masks of every shape (allow, block, both, neither) combined by NOT, AND
// and OR select what the plain set operations select.
TEST(IndexEvaluationTest, MaskAlgebraMatchesSets) {
  std::mt19937 rng(23);
  const uint64_t universe = 40;
  auto random_set = [&] {
    RowIdTreeMap m;
    for (uint64_t a = 0; a < universe; ++a)
      if (rng() % 3 == 0) mask::row_id_tree_map_insert(m, a);
    return m;
  };
  // Each list is present half the time, independently of the other, so all four shapes turn up
  // over the rounds.
  auto random_mask = [&] {
    RowIdMask m;
    if (rng() % 2) m.allow_list = random_set();
    if (rng() % 2) m.block_list = random_set();
    return m;
  };
  // Masks are compared by the rows they select, not by their lists, because one set has several
  // forms: allowing {1, 2, 3} while blocking {2} equals allowing {1, 3}.
  auto rows = [&](const RowIdMask& m) {
    std::vector<bool> v(universe);
    for (uint64_t a = 0; a < universe; ++a) v[a] = mask::row_id_mask_selected(m, a);
    return v;
  };
  for (int round = 0; round < 300; ++round) {
    RowIdMask a = random_mask(), b = random_mask();
    // The selections are read before any operation runs, so the expected values rest only on the
    // inputs and on plain boolean logic per row.
    auto ra = rows(a), rb = rows(b);
    std::vector<bool> want_not(universe), want_and(universe), want_or(universe);
    for (uint64_t i = 0; i < universe; ++i) {
      want_not[i] = !ra[i];
      want_and[i] = ra[i] && rb[i];
      want_or[i] = ra[i] || rb[i];
    }
    EXPECT_EQ(rows(row_id_mask_not(a)), want_not);
    EXPECT_EQ(rows(mask::row_id_mask_and(a, b)), want_and);
    EXPECT_EQ(rows(mask::row_id_mask_or(a, b)), want_or);
  }
}

TEST(IndexEvaluationTest, OrOfNegatedLeafKeepsTheOtherSide) {
  auto t = make_table(300);
  // NOT(x = 1) OR y = 2 selects y = 2 rows and rows whose x is present and not 1.
  auto e = ScalarIndexExpr::or_(
      ScalarIndexExpr::not_(ScalarIndexExpr::leaf("x", SargableQuery::equals_value(ScalarValue::int64(1)))),
      ScalarIndexExpr::leaf("y", SargableQuery::equals_value(ScalarValue::int64(2))));
  auto m = wait(evaluate_scalar_index_expr(e, t->opener)).value();
  // The result must stay a block list. Blocking {1, 4} ORed with allowing {4} gives blocking {1};
  // an allow list could not express that without knowing every row id.
  EXPECT_FALSE(m.allow_list.has_value());
  std::vector<uint64_t> got;
  for (int64_t i = 0; i < t->batch.num_rows(); ++i)
    if (mask::row_id_mask_selected(m, uint64_t(i))) got.push_back(uint64_t(i));
  // A row with a null x is selected only through y = 2, so this fails both when the negation lets
  // null rows in and when the OR drops them from the right side.
  EXPECT_EQ(got, true_rows(t->batch, parse("x <> 1 OR y = 2")));
}

}  // namespace
}  // namespace vexil_index::scalar::expression
