#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "batch_text.h"
#include "pv/columnar/columnar.h"
#include "pv/query/aggregate.h"
#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using cl::ScalarValue;
using runtime::block_on;

SchemaRef people_schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64()), cl::Field::make("name", cl::DataType::utf8()),
                           cl::Field::make("score", cl::DataType::float64())});
}

RecordBatch people(std::vector<int64_t> ids, std::vector<std::optional<std::string>> names,
                   std::vector<std::optional<double>> scores) {
  return cl::RecordBatch::try_new(
             people_schema(), std::vector<cl::ArrayRef>{cl::Int64Array::from_values(std::move(ids)),
                                                        cl::StringArray::from(names), cl::Float64Array::from(scores)})
      .value();
}

// Two partitions of two batches each:
//   id     1    2    3     4    | 5    6    7    8
//   name   a    b    c     d    | e    f    g    h
//   score  0.5  3.0  null  2.0  | 9.0  1.0  4.0  7.0
std::vector<std::vector<RecordBatch>> two_partitions() {
  return {{people({1, 2}, {"a", "b"}, {0.5, 3.0}), people({3, 4}, {"c", "d"}, {std::nullopt, 2.0})},
          {people({5, 6}, {"e", "f"}, {9.0, 1.0}), people({7, 8}, {"g", "h"}, {4.0, 7.0})}};
}

ExecutionPlanRef memory(std::vector<std::vector<RecordBatch>> parts) {
  return MemoryExec::try_new(std::move(parts), people_schema()).value();
}

PhysicalExprRef physical(const ExprRef& e, const cl::Schema& schema) {
  return create_physical_expr(*e, schema).value();
}

TaskContextRef context(size_t batch_size = 8192) {
  SessionContext session(SessionConfig{batch_size, 1});
  return TaskContext::from_session(session);
}

using testing::render;

QResult<std::vector<RecordBatch>> run(const ExecutionPlanRef& plan, TaskContextRef ctx = context()) {
  auto stream = PV_TRY(run_plan_stream(plan, std::move(ctx)));
  return block_on(collect(std::move(stream)));
}

std::string run_partition(const ExecutionPlanRef& plan, size_t partition) {
  auto stream = plan->execute(partition, context());
  if (!stream.has_value()) return "ERROR: " + stream.error().display();
  auto out = block_on(collect(std::move(stream.value())));
  if (!out.has_value()) return "ERROR: " + out.error().display();
  return render(*out);
}

// scan → filter → projection → top-k sort → limit
ExecutionPlanRef pipeline() {
  auto scan = memory(two_partitions());
  auto filter =
      FilterExec::try_new(physical(binary(col("id"), Operator::Gt, lit(ScalarValue::int64(2))), *scan->schema()), scan)
          .value();
  const auto in_schema = filter->schema();
  const auto& in = *in_schema;
  std::vector<ProjectionExec::NamedExpr> exprs{
      {physical(col("id"), in), "id"},
      {physical(col("score"), in), "score"},
      {physical(binary(col("id"), Operator::Multiply, lit(ScalarValue::int64(10))), in), "id_x10"},
  };
  ExecutionPlanRef projection = ProjectionExec::try_new(std::move(exprs), filter).value();
  PhysicalSortExpr by_score{physical(col("score"), *projection->schema()), {.descending = true, .nulls_first = false}};
  auto sort = std::make_shared<const SortExec>(std::vector<PhysicalSortExpr>{by_score}, projection, 4);
  return std::make_shared<const GlobalLimitExec>(sort, 1, 2);
}

TEST(Plan, PipelineReturnsExpectedBatches) {
  // Sort hands out batches of two rows; the limit skips one row of the first.
  auto out = run(pipeline(), context(2));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(render(*out), "8:7.0:80 | 7:4.0:70");
  EXPECT_EQ(out->front().schema()->fields_to_string(), pipeline()->schema()->fields_to_string());

  auto whole = run(pipeline());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(render(*whole), "8:7.0:80 7:4.0:70");
}

TEST(Plan, DisplaysAsIndentedTree) {
  EXPECT_EQ(display_plan(*pipeline()),
            "GlobalLimitExec: skip=1, fetch=2\n"
            "  SortExec: TopK(fetch=4), expr=[score@1 DESC NULLS LAST]\n"
            "    ProjectionExec: expr=[id@0, score@2, id@0 * 10 as id_x10]\n"
            "      FilterExec: id@0 > 2\n"
            "        MemoryExec: partitions=2, partition_sizes=[2, 2]\n");
}

TEST(Plan, SortWithoutFetchKeepsNullsWhereAsked) {
  auto scan = memory(two_partitions());
  PhysicalSortExpr asc{physical(col("score"), *scan->schema()), {.descending = false, .nulls_first = true}};
  auto sort = std::make_shared<const SortExec>(std::vector<PhysicalSortExpr>{asc}, scan);
  auto projected = ProjectionExec::try_new({{physical(col("id"), *scan->schema()), "id"}}, sort).value();
  auto out = run(projected);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(render(*out), "3 1 6 4 2 7 8 5");
  EXPECT_EQ(sort->fetch(), std::nullopt);
  auto topk = sort->with_fetch(3);
  ASSERT_TRUE(topk.has_value());
  EXPECT_EQ((*topk)->fetch(), 3u);
}

TEST(Plan, LimitSkipAndFetchAcrossBatches) {
  struct Case {
    size_t skip;
    std::optional<size_t> fetch;
    std::string ids;
  } cases[] = {
      {0, std::nullopt, "1 2 | 3 4"}, {1, 2, "2 | 3"}, {2, 1, "3"}, {0, 0, ""}, {5, 3, ""}, {3, 10, "4"},
  };
  for (const auto& c : cases) {
    auto parts = two_partitions();
    auto scan = memory({parts[0]});
    auto ids = ProjectionExec::try_new({{physical(col("id"), *scan->schema()), "id"}}, scan).value();
    auto limit = std::make_shared<const GlobalLimitExec>(ids, c.skip, c.fetch);
    auto out = run(limit);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(render(*out), c.ids) << c.skip;
  }
}

TEST(Plan, PartitionCountsAreChecked) {
  auto scan = memory(two_partitions());
  auto refused = run_plan_stream(scan, context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryErrorKind::Internal);

  auto limit = std::make_shared<const GlobalLimitExec>(scan, 0, 1);
  EXPECT_FALSE(limit->execute(0, context()).has_value());
  EXPECT_NE(run_partition(scan, 2).find("ERROR: Internal error: MemoryExec has 2 partition(s)"), std::string::npos);
}

TEST(Plan, FilterNeedsBooleanPredicateAndDropsEmptyBatches) {
  auto scan = memory(two_partitions());
  auto bad = FilterExec::try_new(physical(col("id"), *scan->schema()), scan);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), QueryErrorKind::Plan);

  // Null scores drop; batches with no row left are not passed on.
  auto pred = physical(binary(col("score"), Operator::Gt, lit(ScalarValue::float64(2.5))), *scan->schema());
  ExecutionPlanRef filter = FilterExec::try_new(pred, scan).value();
  auto ids = ProjectionExec::try_new({{physical(col("id"), *scan->schema()), "id"}}, filter).value();
  EXPECT_EQ(run_partition(ids, 0), "2");
  EXPECT_EQ(run_partition(ids, 1), "5 | 7 8");
}

TEST(Plan, CoalesceJoinsSmallBatches) {
  std::vector<RecordBatch> in;
  int64_t id = 0;
  for (int n : {3, 3, 3, 10, 2}) {
    std::vector<int64_t> ids;
    std::vector<std::optional<std::string>> names;
    std::vector<std::optional<double>> scores;
    for (int i = 0; i < n; ++i, ++id) {
      ids.push_back(id);
      names.push_back("x");
      scores.push_back(1.0);
    }
    in.push_back(people(ids, names, scores));
  }
  in.insert(in.begin() + 4, RecordBatch::new_empty(people_schema()));
  auto coalesce = std::make_shared<const CoalesceBatchesExec>(memory({in}), 5);
  auto out = run(coalesce);
  ASSERT_TRUE(out.has_value());
  std::vector<int64_t> sizes;
  for (const auto& b : *out) sizes.push_back(b.num_rows());
  EXPECT_EQ(sizes, (std::vector<int64_t>{6, 13, 2}));
  const auto& first = static_cast<const cl::Int64Array&>(*(*out)[1].column(0));
  EXPECT_EQ(first.value(0), 6);
  EXPECT_EQ(first.value(12), 18);

  // A batch large enough on its own passes unchanged.
  auto big = people({1, 2, 3, 4, 5, 6}, {"a", "b", "c", "d", "e", "f"}, {1, 2, 3, 4, 5, 6});
  auto out2 = run(std::make_shared<const CoalesceBatchesExec>(memory({{big}}), 5));
  ASSERT_TRUE(out2.has_value());
  ASSERT_EQ(out2->size(), 1u);
  EXPECT_EQ((*out2)[0].column(0).get(), big.column(0).get());
}

// Batches handed out in order, counting how often it is asked; with
// `hinted` it says how many it has left.
class CountedStream final : public RecordBatchStream {
 public:
  CountedStream(std::vector<RecordBatch> batches, bool hinted, std::shared_ptr<int> asked)
      : batches_(std::move(batches)), hinted_(hinted), asked_(std::move(asked)) {}
  SchemaRef schema() const override { return people_schema(); }
  SizeHint size_hint() const override {
    if (!hinted_) return {0, std::nullopt};
    return {batches_.size() - at_, batches_.size() - at_};
  }
  runtime::Task<std::optional<Item>> next() override {
    ++*asked_;
    if (at_ == batches_.size()) co_return std::nullopt;
    co_return std::optional<Item>(batches_[at_++]);
  }

 private:
  std::vector<RecordBatch> batches_;
  bool hinted_;
  std::shared_ptr<int> asked_;
  size_t at_ = 0;
};

// A batch that nothing can follow goes out as it came, without the input
// asked again or the pool holding it; the coalescing stream's count of what
// is left never falls short of what it gives.
TEST(Plan, CoalesceGivesALastBatchAtOnce) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    bool hinted;
    std::vector<int64_t> want;
    int asked;
  };
  const std::vector<Case> cases = {
      {"one small batch, counted", {2}, true, {2}, 1},
      {"one small batch", {2}, false, {2}, 2},
      {"small batches, counted", {3, 3, 1}, true, {6, 1}, 3},
      {"small batches", {3, 3, 1}, false, {6, 1}, 4},
      {"a small last batch joins the one waiting", {3, 1}, true, {4}, 2},
      {"an empty last batch", {3, 0}, true, {3}, 2},
      {"nothing", {}, true, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordBatch> in;
    int64_t id = 0;
    for (int64_t n : c.sizes) {
      std::vector<int64_t> ids;
      for (int64_t i = 0; i < n; ++i) ids.push_back(id++);
      in.push_back(people(ids, std::vector<std::optional<std::string>>(size_t(n), "x"),
                          std::vector<std::optional<double>>(size_t(n), 1.0)));
    }
    auto asked = std::make_shared<int>(0);
    auto source = std::make_shared<const OneShotExec>(std::make_unique<CountedStream>(in, c.hinted, asked));
    auto env = std::make_shared<RuntimeEnv>();
    // Room for no batch: a batch held to wait for others is refused.
    env->memory_pool = fair_spill_pool(c.hinted && c.sizes.size() == 1 ? 1 : size_t(1) << 30);
    auto stream = std::make_shared<const CoalesceBatchesExec>(source, 5)
                      ->execute(0, TaskContext::from_session(SessionContext(SessionConfig{}, env)))
                      .value();
    std::vector<int64_t> sizes;
    for (int k = 0; k < 8; ++k) {
      if (auto high = stream->size_hint().second) {
        EXPECT_GE(*high, c.want.size() - std::min(sizes.size(), c.want.size()));
      }
      auto item = block_on(stream->next());
      if (!item) break;
      ASSERT_TRUE(item->has_value()) << item->error().display();
      sizes.push_back(item->value().num_rows());
      // A batch on its own is the input's, not a copy.
      if (c.hinted && c.sizes.size() == 1) {
        EXPECT_EQ(item->value().column(0).get(), in.back().column(0).get());
      }
    }
    EXPECT_EQ(sizes, c.want);
    EXPECT_EQ(*asked, c.asked);
    if (c.hinted) {
      EXPECT_EQ(stream->size_hint(), SizeHint(0, 0));
    }
  }
}

// Items handed out in order, some of them (and perhaps the end) only
// through `next()`, as if they had to be read; counts the calls of `next()`.
class GatedStream final : public RecordBatchStream {
 public:
  struct Entry {
    QResult<RecordBatch> item;
    bool in_hand;
  };
  GatedStream(std::vector<Entry> entries, bool end_in_hand, std::shared_ptr<int> waited)
      : entries_(std::move(entries)), end_in_hand_(end_in_hand), waited_(std::move(waited)) {}
  SchemaRef schema() const override { return people_schema(); }
  runtime::Task<std::optional<Item>> next() override {
    ++*waited_;
    co_return take();
  }
  InHand<Item> next_in_hand() override {
    const bool in_hand = at_ < entries_.size() ? entries_[at_].in_hand : end_in_hand_;
    if (!in_hand) return InHand<Item>::later();
    return InHand<Item>::of(take());
  }

 private:
  std::optional<Item> take() {
    if (at_ == entries_.size()) return std::nullopt;
    return std::optional<Item>(std::move(entries_[at_++].item));
  }
  std::vector<Entry> entries_;
  bool end_in_hand_;
  size_t at_ = 0;
  std::shared_ptr<int> waited_;
};

// A gated source from words such as "2 3* end*": each word before "end"
// is an item made by `item` from the word, `*` marking one (or the end)
// that has to be read; the source counts its awaits in `waited`.
ExecutionPlanRef gated_source(const std::string& spec,
                              const std::function<QResult<RecordBatch>(const std::string&)>& item,
                              std::shared_ptr<int> waited) {
  std::vector<GatedStream::Entry> entries;
  bool end_in_hand = true;
  std::istringstream words(spec);
  for (std::string w; words >> w;) {
    const bool in_hand = w.back() != '*';
    if (!in_hand) w.pop_back();
    if (w == "end") {
      end_in_hand = in_hand;
      break;
    }
    entries.push_back({item(w), in_hand});
  }
  return std::make_shared<const OneShotExec>(
      std::make_unique<GatedStream>(std::move(entries), end_in_hand, std::move(waited)));
}

// A stack of layers (an item put in front, perhaps a limit, coalescing, a
// source that has some items at hand) read by asking for the item in hand
// first and awaiting `next()` only when told to: each step's answer, "now"
// or "waited", gives what reading through `next()` alone gives, in order.
TEST(Plan, ItemsInHandComeOutWithoutWaitingAndTheOthersThroughNext) {
  struct Case {
    const char* what;
    // The source's items: a batch of that many rows, or an error for -1;
    // `*` marks one that has to be read, and so does "end*" for the end.
    std::string items;
    std::string steps;
    int waited;
    // The skip and fetch of a limit over the coalescing layer.
    std::optional<std::pair<size_t, std::optional<size_t>>> limit = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"everything in hand", "2 3 end", "now 0 | now 1 2 | now 3 4 5 | now end", 0},
      {"a batch to read between others", "2 3* 2 end", "now 0 | now 1 2 | waited 3 4 5 | now 6 7 | now end", 1},
      {"an error in hand between batches", "2 -1 2 end", "now 0 | now 1 2 | now ERR broken | now 3 4 | now end", 0},
      {"an error to read", "2 -1* end", "now 0 | now 1 2 | waited ERR broken | now end", 1},
      // A small batch waits for company in the coalescing layer; the one
      // that joins it has to be read.
      {"a held batch joined by one read", "1 1* 3 end", "now 0 | waited 1 2 | now 3 4 5 | now end", 1},
      {"the end to read", "2 end*", "now 0 | now 1 2 | waited end", 1},
      {"a held batch and the end to read", "1 end*", "now 0 | waited 1 | now end", 1},
      // A limit cuts what is in hand as it comes, and ends once its fetch
      // is spent without asking for an end that would have to be read.
      {"a limit over batches in hand", "2 3 end*", "now 0 | now 2 | now 3 4 | now end", 0, {{1, 3}}},
      {"a limit skipping a batch whole before one to read", "2 3* end", "now 0 | waited 3 4 5 | now end", 1,
       {{2, std::nullopt}}},
      {"a limit over an error in hand", "2 -1 2 end", "now 0 | now 1 2 | now ERR broken | now 3 | now end", 0,
       {{0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stack_of = [&](std::shared_ptr<int> waited) {
      int64_t id = 1;
      auto rows = [&](const std::string& w) -> QResult<RecordBatch> {
        const int64_t n = std::stoll(w);
        if (n < 0) return pv::Err(QueryError::execution("broken"));
        std::vector<int64_t> ids;
        for (int64_t k = 0; k < n; ++k) ids.push_back(id++);
        return people(ids, std::vector<std::optional<std::string>>(size_t(n), "x"),
                      std::vector<std::optional<double>>(size_t(n), 1.0));
      };
      auto source = gated_source(c.items, rows, std::move(waited));
      ExecutionPlanRef top = std::make_shared<const CoalesceBatchesExec>(source, 2);
      if (c.limit) top = std::make_shared<const GlobalLimitExec>(top, c.limit->first, c.limit->second);
      return prepend_item(people({0}, {"x"}, {1.0}), top->execute(0, context()).value());
    };
    auto ids_of = [](const RecordBatch& b) {
      std::string out;
      const auto& ids = static_cast<const cl::Int64Array&>(*b.column(0));
      for (int64_t r = 0; r < ids.len(); ++r) out += (r ? " " : "") + std::to_string(ids.value(r));
      return out;
    };

    auto waited = std::make_shared<int>(0);
    auto stack = stack_of(waited);
    std::string steps;
    // What collecting gives: the batches up to the end or the first error.
    std::string collected;
    bool failed = false;
    for (int k = 0; k < 10; ++k) {
      auto now = stack->next_in_hand();
      std::optional<RecordBatchStream::Item> item;
      if (!steps.empty()) steps += " | ";
      if (now.ready) {
        steps += "now ";
        item = std::move(now.item);
      } else {
        steps += "waited ";
        item = block_on(stack->next());
      }
      if (!item) {
        steps += "end";
        break;
      }
      if (!item->has_value()) {
        steps += "ERR " + item->error().message();
        failed = true;
        continue;
      }
      steps += ids_of(item->value());
      if (!failed) collected += (collected.empty() ? "" : " | ") + ids_of(item->value());
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(*waited, c.waited);

    // Collecting awaits only what is not in hand, up to the first error.
    auto waited_collecting = std::make_shared<int>(0);
    auto got = block_on(collect(stack_of(waited_collecting)));
    if (failed) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "broken");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      std::string text;
      for (const auto& b : got.value()) text += (text.empty() ? "" : " | ") + ids_of(b);
      EXPECT_EQ(text, collected);
      EXPECT_EQ(*waited_collecting, c.waited);
    }
  }
}

// A sort over the partitions of a union, a sort over their repartition and
// a final aggregation of them (under a sort) take every item their input
// has in hand without a wait and await the others, each once: a top that
// is not ready at first goes on through `next()` from what it read, and
// every way gives the same rows.
TEST(Plan, SortRepartitionAndAggregateTakeItemsInHandAndAwaitTheRest) {
  struct Case {
    const char* what;
    // Per partition of `two_partitions()`: its two batches and its end,
    // `*` marking one that has to be read; `err` is an error in place of
    // the batch.
    std::string first, second;
    std::string sorted, best;
  };
  const std::string all = "5:e:9.0 8:h:7.0 7:g:4.0 2:b:3.0 4:d:2.0 6:f:1.0 1:a:0.5 3:c:null";
  const std::vector<Case> cases = {
      {"everything in hand", "b b end", "b b end", all, "9.0"},
      {"a batch of the first partition to read", "b b* end", "b b end", all, "9.0"},
      {"the first partition's end and the second's first batch to read", "b b end*", "b* b end", all, "9.0"},
      {"every item to read", "b* b* end*", "b* b* end*", all, "9.0"},
      {"an error in hand", "b b end", "b err end", "ERR broken", "ERR broken"},
      {"an error to read", "b b end", "b err* end", "ERR broken", "ERR broken"},
  };
  // The partition's batches in order, or an error for "err".
  auto gated = [](const std::vector<RecordBatch>& batches, const std::string& spec, std::shared_ptr<int> waited) {
    size_t at = 0;
    auto batch = [&](const std::string& w) -> QResult<RecordBatch> {
      const RecordBatch& b = batches.at(at++);
      if (w == "err") return pv::Err(QueryError::execution("broken"));
      return b;
    };
    return gated_source(spec, batch, std::move(waited));
  };
  const PhysicalSortExpr by_score{physical(col("score"), *people_schema()), {.descending = true, .nulls_first = false}};
  auto max = FunctionRegistry::defaults().get_aggregate("max").value();
  auto best = AggregateFunctionExpr::try_new(max, {physical(col("score"), *people_schema())}, "best").value();
  using Top = std::function<ExecutionPlanRef(ExecutionPlanRef)>;
  const std::vector<std::pair<std::string, Top>> tops = {
      {"sort over the union",
       [&](ExecutionPlanRef in) { return std::make_shared<const SortExec>(std::vector{by_score}, in); }},
      {"sort over the repartition",
       [&](ExecutionPlanRef in) {
         return std::make_shared<const SortExec>(std::vector{by_score},
                                                 RepartitionExec::try_new(in, Partitioning::round_robin(1)).value());
       }},
      {"final aggregation",
       [&](ExecutionPlanRef in) {
         ExecutionPlanRef grouped = AggregateExec::try_new(AggregateMode::Final, {}, {best}, in).value();
         PhysicalSortExpr key{physical(col("best"), *grouped->schema()), {.descending = true, .nulls_first = false}};
         return std::make_shared<const SortExec>(std::vector{key}, grouped);
       }},
  };
  const auto parts = two_partitions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int to_read =
        int(std::count(c.first.begin(), c.first.end(), '*') + std::count(c.second.begin(), c.second.end(), '*'));
    for (const auto& [name, top] : tops) {
      SCOPED_TRACE(name);
      auto waited = std::make_shared<int>(0);
      auto plan =
          top(UnionExec::try_new({gated(parts[0], c.first, waited), gated(parts[1], c.second, waited)}).value());
      auto stream = plan->execute(0, context()).value();
      std::string text;
      bool first = true;
      for (int k = 0; k < 4; ++k) {
        auto now = stream->next_in_hand();
        // Not ready at first only when something is to be read.
        if (first) EXPECT_EQ(now.ready, to_read == 0);
        first = false;
        std::optional<RecordBatchStream::Item> item = now.ready ? std::move(now.item) : block_on(stream->next());
        if (!item) break;
        text += (text.empty() ? "" : " | ") +
                (item->has_value() ? render({item->value()}) : "ERR " + item->error().message());
      }
      EXPECT_EQ(text, name == "final aggregation" ? c.best : c.sorted);
      // Each item to read was awaited once, no item in hand was.
      EXPECT_EQ(*waited, to_read);
    }
  }
}

TEST(Plan, UnionConcatenatesPartitionsOfItsInputs) {
  auto parts = two_partitions();
  auto empty = std::make_shared<const EmptyExec>(people_schema());
  auto u = UnionExec::try_new({memory(parts), empty, memory({parts[0]})}).value();
  ASSERT_EQ(u->output_partition_count(), 4u);
  EXPECT_EQ(run_partition(u, 1), "5:e:9.0 6:f:1.0 | 7:g:4.0 8:h:7.0");
  EXPECT_EQ(run_partition(u, 2), "");
  EXPECT_EQ(run_partition(u, 3), "1:a:0.5 2:b:3.0 | 3:c:null 4:d:2.0");
  EXPECT_EQ(display_plan(*u),
            "UnionExec\n"
            "  MemoryExec: partitions=2, partition_sizes=[2, 2]\n"
            "  EmptyExec\n"
            "  MemoryExec: partitions=1, partition_sizes=[2]\n");

  auto other = cl::Schema::make({cl::Field::make("id", cl::DataType::int32())});
  auto mismatch = UnionExec::try_new({memory(parts), std::make_shared<const EmptyExec>(other)});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), QueryErrorKind::Plan);
}

TEST(Plan, MemoryScanProjectionAndSchemaCheck) {
  auto scan = MemoryExec::try_new(two_partitions(), people_schema(), std::vector<size_t>{2, 0}).value();
  EXPECT_EQ(scan->display_line(DisplayFormat::Default),
            "MemoryExec: partitions=2, partition_sizes=[2, 2], projection=[score, id]");
  EXPECT_EQ(run_partition(scan, 0), "0.5:1 3.0:2 | null:3 2.0:4");

  auto other = cl::Schema::make({cl::Field::make("id", cl::DataType::int32())});
  EXPECT_FALSE(MemoryExec::try_new(two_partitions(), other).has_value());
  EXPECT_FALSE(MemoryExec::try_new(two_partitions(), people_schema(), std::vector<size_t>{7}).has_value());
}

TEST(Plan, TransformDownReplacesChildren) {
  auto plan = pipeline();
  auto rewritten = transform_down(plan, [](const ExecutionPlanRef& node) -> QResult<ExecutionPlanRef> {
    if (node->as<MemoryExec>()) return ExecutionPlanRef(std::make_shared<const EmptyExec>(node->schema()));
    return node;
  });
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_NE(rewritten.value(), plan);
  EXPECT_EQ(display_plan(**rewritten),
            "GlobalLimitExec: skip=1, fetch=2\n"
            "  SortExec: TopK(fetch=4), expr=[score@1 DESC NULLS LAST]\n"
            "    ProjectionExec: expr=[id@0, score@2, id@0 * 10 as id_x10]\n"
            "      FilterExec: id@0 > 2\n"
            "        EmptyExec\n");
  auto out = run(*rewritten);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());

  // Nothing changed: the same node comes back.
  auto same = transform_down(plan, [](const ExecutionPlanRef& n) -> QResult<ExecutionPlanRef> { return n; });
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same.value(), plan);
  EXPECT_FALSE(plan->with_new_children({}).has_value());
}

TEST(Plan, Statistics) {
  using P = Precision<size_t>;
  EXPECT_EQ(add(P::exact(2), P::exact(3)), P::exact(5));
  EXPECT_EQ(add(P::exact(2), P::inexact(3)), P::inexact(5));
  EXPECT_EQ(add(P::exact(2), P::absent()), P::absent());
  EXPECT_EQ(multiply(P::inexact(2), P::exact(4)), P::inexact(8));

  auto scan = memory(two_partitions());
  EXPECT_EQ(scan->statistics()->num_rows, P::exact(8));
  auto pred = physical(binary(col("id"), Operator::Gt, lit(ScalarValue::int64(2))), *scan->schema());
  ExecutionPlanRef filter = FilterExec::try_new(pred, scan).value();
  EXPECT_EQ(filter->statistics()->num_rows, P::inexact(8));
  EXPECT_EQ(std::make_shared<const GlobalLimitExec>(scan, 3, 2)->statistics()->num_rows, P::exact(2));
  EXPECT_EQ(std::make_shared<const GlobalLimitExec>(scan, 7, 2)->statistics()->num_rows, P::exact(1));
  EXPECT_EQ(std::make_shared<const GlobalLimitExec>(filter, 0, 2)->statistics()->num_rows, P::inexact(2));
  auto u = UnionExec::try_new({scan, scan}).value();
  EXPECT_EQ(u->statistics()->num_rows, P::exact(16));
  EXPECT_EQ(u->statistics()->column_statistics.size(), 3u);
  EXPECT_EQ(EmptyExec(people_schema()).statistics()->num_rows, P::exact(0));
}

TEST(Plan, RepartitionMergesPartitionsIntoOne) {
  auto parts = two_partitions();
  auto u = UnionExec::try_new({memory(parts), memory({parts[0]})}).value();
  ExecutionPlanRef merged = RepartitionExec::try_new(u, Partitioning::round_robin(1)).value();
  EXPECT_EQ(merged->display_line(DisplayFormat::Default),
            "RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=3");
  auto ids = ProjectionExec::try_new({{physical(col("id"), *merged->schema()), "id"}}, merged).value();
  auto out = run(ids);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(render(*out), "1 2 | 3 4 | 5 6 | 7 8 | 1 2 | 3 4");
  EXPECT_EQ(merged->statistics()->num_rows, Precision<size_t>::exact(12));
  EXPECT_FALSE(RepartitionExec::try_new(u, Partitioning::round_robin(4)).has_value());

  // A partition that fails to start gives an error item after the rows of
  // the partitions before it.
  auto shot = OneShotExec::from_batch(people({9}, {"i"}, {1.0}));
  ASSERT_TRUE(shot->execute(0, context()).has_value());
  auto broken =
      RepartitionExec::try_new(UnionExec::try_new({memory({parts[0]}), shot}).value(), Partitioning::round_robin(1))
          .value();
  auto stream = run_plan_stream(broken, context()).value();
  EXPECT_TRUE(block_on(stream->next()).value().has_value());
  EXPECT_TRUE(block_on(stream->next()).value().has_value());
  auto err = block_on(stream->next());
  ASSERT_TRUE(err && !err->has_value());
  EXPECT_EQ(err->error().display(), "Execution error: OneShotExec has already been executed");
}

// Merged partitions of a union come out under the union's schema, whatever
// the names of their own input's columns; a batch already under it is
// passed on as it is.
TEST(Plan, RepartitionOverUnionRenamesTheColumnsOfLaterInputs) {
  auto renamed =
      cl::Schema::make({cl::Field::make("key", cl::DataType::int64()), cl::Field::make("label", cl::DataType::utf8()),
                        cl::Field::make("points", cl::DataType::float64())});
  auto other = people({5, 6}, {"e", "f"}, {9.0, std::nullopt});
  auto under_other = RecordBatch::try_new(renamed, other.columns()).value();
  auto second = MemoryExec::try_new({{under_other}}, renamed).value();
  auto u = UnionExec::try_new({memory({{people({1}, {"a"}, {0.5})}}), second}).value();
  ExecutionPlanRef merged = RepartitionExec::try_new(u, Partitioning::round_robin(1)).value();
  auto out = run(merged);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_EQ(out->size(), 2u);
  for (const auto& b : *out) {
    EXPECT_EQ(b.schema()->fields_to_string(), merged->schema()->fields_to_string());
    EXPECT_EQ(b.schema()->field(0).name(), "id");
  }
  EXPECT_EQ(render(*out), "1:a:0.5 | 5:e:9.0 6:f:null");
}

}  // namespace
}  // namespace pv::query
