/*
 * Checks the hash join against a plain nested-loop join over the same rows. Both results are
 * turned into text rows and sorted, so the comparison ignores output order but still notices
 * missing, extra or duplicated rows. The fixed left and right inputs mix repeated keys, null keys
 * and keys without a partner, and are cut into batches and partitions before they reach the join.
 * Further tests cover what sorting hides or the comparison leaves out: the place of unmatched
 * rows, refused plans, display text and memory accounting.
 */
#include "pv/query/hash_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using runtime::block_on;

// One input row: two key columns (nullable) and a payload.
struct Row {
  std::optional<int32_t> k;
  std::optional<std::string> s;
  // Payloads differ between all rows of both inputs, so an output row shows exactly which two rows
  // were paired, even when their keys repeat.
  int32_t payload;
};

// The prefix keeps the two sides' names apart, as in lk and rk. The payload is declared not
// nullable so that a test can see the join make it nullable where it pads rows.
SchemaRef side_schema(const std::string& prefix) {
  return cl::Schema::make({cl::Field::make(prefix + "k", cl::DataType::int32(), true),
                           cl::Field::make(prefix + "s", cl::DataType::utf8(), true),
                           cl::Field::make(prefix + "p", cl::DataType::int32(), false)});
}

RecordBatch batch_of(const SchemaRef& schema, const std::vector<Row>& rows) {
  cl::Int32Builder k, p;
  cl::StringBuilder s;
  for (const auto& r : rows) {
    k.append_option(r.k);
    if (r.s) {
      s.append_value(*r.s);
    } else {
      s.append_null();
    }
    p.append_value(r.payload);
  }
  // The arrays must stand in the order of side_schema(): k, s, payload.
  std::vector<cl::ArrayRef> columns{k.finish(), s.finish().value(), p.finish()};
  return RecordBatch::try_new(schema, std::move(columns)).value();
}

// The rows cut into partitions of batches of at most three rows.
ExecutionPlanRef input(const std::string& prefix, const std::vector<Row>& rows, size_t partitions) {
  // Batches are dealt to the partitions in turn. Eight rows give batches of 3, 3 and 2; with two
  // partitions the first gets batches 0 and 2, the second gets batch 1. With no rows the
  // partitions stay without batches, but the plan still has its schema.
  auto schema = side_schema(prefix);
  std::vector<std::vector<RecordBatch>> parts(partitions);
  for (size_t start = 0, n = 0; start < rows.size(); start += 3, ++n) {
    std::vector<Row> slice(rows.begin() + start, rows.begin() + std::min(rows.size(), start + 3));
    parts[n % partitions].push_back(batch_of(schema, slice));
  }
  return MemoryExec::try_new(std::move(parts), schema).value();
}

std::string cell(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "null"; }
std::string cell(const std::optional<std::string>& v) { return v ? *v : "null"; }
// A null pointer stands for the missing partner of an unmatched row and gives three nulls, the
// padding an outer join puts in that side's columns.
std::string render_row(const Row* r) {
  if (!r) return "null:null:null";
  return cell(r->k) + ":" + cell(r->s) + ":" + std::to_string(r->payload);
}

// A null key equals nothing by default, not even another null. With null_equals_null two nulls
// match, but a null never matches a value. The string column counts only when two_keys is set.
bool keys_equal(const Row& a, const Row& b, bool two_keys, bool null_equals_null) {
  auto eq = [&](const auto& x, const auto& y) {
    if (!x || !y) return null_equals_null && !x && !y;
    return *x == *y;
  };
  return eq(a.k, b.k) && (!two_keys || eq(a.s, b.s));
}

// Nested loops over both sides: the rows the join must give, sorted.
std::vector<std::string> expected(const std::vector<Row>& left, const std::vector<Row>& right, JoinType type,
                                  bool two_keys, bool null_equals_null) {
  std::vector<std::string> out;
  // A left row can be known as unmatched only after every right row has been tried, so its hits
  // are kept across the outer loop; a right row's hit is settled within one pass.
  std::vector<bool> left_hit(left.size(), false);
  for (const auto& r : right) {
    bool hit = false;
    for (size_t i = 0; i < left.size(); ++i) {
      if (!keys_equal(left[i], r, two_keys, null_equals_null)) continue;
      hit = left_hit[i] = true;
      out.push_back(render_row(&left[i]) + ":" + render_row(&r));
    }
    // Only a full join keeps right rows without a partner; a left join drops them.
    if (!hit && type == JoinType::Full) out.push_back(render_row(nullptr) + ":" + render_row(&r));
  }
  if (type != JoinType::Inner) {
    for (size_t i = 0; i < left.size(); ++i)
      if (!left_hit[i]) out.push_back(render_row(&left[i]) + ":" + render_row(nullptr));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Must write rows just as render_row does, with ":" between values and "null" for nulls, or equal
// rows would compare as different.
std::vector<std::string> rows_of(const std::vector<RecordBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      std::string row;
      for (size_t c = 0; c < b.num_columns(); ++c) {
        if (c) row += ":";
        row += b.column(c)->is_null(r) ? "null" : b.column(c)->value_to_string(r);
      }
      out.push_back(row);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A caller that passes its own pool can still inspect it after the join has run; otherwise memory
// is unbounded.
TaskContextRef ctx(std::shared_ptr<MemoryPool> pool = unbounded_memory_pool()) {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool = std::move(pool);
  return TaskContext::from_session(SessionContext(SessionConfig{}, env));
}

// Key 2 occurs three times, once with a string that has no match on the right, so adding the
// second key changes the result. Key 5 has no partner, and the nulls stand in the first key, the
// second, or both.
const std::vector<Row> kLeft = {
    {1, "a", 10},
    {2, "b", 11},
    {2, "b", 12},
    {3, std::nullopt, 13},
    {std::nullopt, "c", 14},
    {std::nullopt, std::nullopt, 15},
    {5, "e", 16},
    {2, "x", 17},
};
// Keys 4 and 9 have no partner on the left. On the first key alone, the two rows with key 2 meet
// three left rows and give six pairs; with both keys they give four. The two null first keys pair
// up only under null_equals_null.
const std::vector<Row> kRight = {
    {2, "b", 20},
    {3, std::nullopt, 21},
    {4, "d", 22},
    {std::nullopt, "c", 23},
    {1, "a", 24},
    {1, "z", 25},
    {std::nullopt, std::nullopt, 26},
    {9, "q", 27},
    {2, "b", 28},
};

TEST(HashJoin, MatchesNestedLoopsForEveryTypeAndNullRule) {
  for (JoinType type : {JoinType::Inner, JoinType::Left, JoinType::Full}) {
    for (bool two_keys : {false, true}) {
      for (bool null_eq : {false, true}) {
        for (size_t partitions : {1u, 2u}) {
          SCOPED_TRACE(::testing::Message() << join_type_name(type) << " two_keys=" << two_keys
                                            << " null_equals_null=" << null_eq << " partitions=" << partitions);
          // Each pair holds a left and a right column position. The second pair adds the string
          // columns, which is what two_keys means to the nested loops.
          std::vector<std::pair<size_t, size_t>> on = {{0, 0}};
          if (two_keys) on.emplace_back(1, 1);
          auto join =
              HashJoinExec::try_new(input("l", kLeft, partitions), input("r", kRight, partitions), on, type, null_eq);
          ASSERT_TRUE(join.has_value()) << join.error().display();
          ASSERT_EQ(join.value()->schema()->fields().size(), 6u);
          EXPECT_EQ(join.value()->schema()->field(0).name(), "lk");
          EXPECT_EQ(join.value()->schema()->field(3).name(), "rk");
          // Left columns are padded with nulls only for unmatched right rows, so the left payload
          // becomes nullable in a full join alone. The right payload does so in left and full
          // joins.
          EXPECT_EQ(join.value()->schema()->field(2).nullable(), type == JoinType::Full);
          EXPECT_EQ(join.value()->schema()->field(5).nullable(), type != JoinType::Inner);
          // Only output partition 0 is run, yet it is compared with the join of all rows, so it
          // must cover every partition of both inputs.
          auto stream = join.value()->execute(0, ctx());
          ASSERT_TRUE(stream.has_value()) << stream.error().display();
          auto out = block_on(collect(std::move(stream).value()));
          ASSERT_TRUE(out.has_value()) << out.error().display();
          EXPECT_EQ(rows_of(out.value()), expected(kLeft, kRight, type, two_keys, null_eq));
        }
      }
    }
  }
}

TEST(HashJoin, UnmatchedLeftRowsComeLast) {
  auto join = HashJoinExec::try_new(input("l", kLeft, 1), input("r", kRight, 1), {{0, 0}}, JoinType::Left, false);
  ASSERT_TRUE(join.has_value());
  auto out = block_on(collect(join.value()->execute(0, ctx()).value()));
  ASSERT_TRUE(out.has_value());
  // Calling back() below needs at least one batch.
  ASSERT_FALSE(out->empty());
  // The last batch holds the left rows without a partner: key 5 and the two null keys.
  const auto& last = out->back();
  // Column 3 is the right key. As null keys do not match in this join, a null there means that the
  // row has no partner.
  for (int64_t r = 0; r < last.num_rows(); ++r) EXPECT_TRUE(last.column(3)->is_null(r));
  EXPECT_EQ(last.num_rows(), 3);
}

TEST(HashJoin, EmptySides) {
  for (JoinType type : {JoinType::Inner, JoinType::Left, JoinType::Full}) {
    SCOPED_TRACE(join_type_name(type));
    // An empty left side gives no rows for inner and left joins, and all nine right rows padded
    // with nulls for a full join.
    auto empty_left = HashJoinExec::try_new(input("l", {}, 1), input("r", kRight, 1), {{0, 0}}, type, false);
    auto a = block_on(collect(empty_left.value()->execute(0, ctx()).value()));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(rows_of(a.value()), expected({}, kRight, type, false, false));
    // An empty right side gives no rows for an inner join, and all eight left rows padded with
    // nulls for left and full joins.
    auto empty_right = HashJoinExec::try_new(input("l", kLeft, 1), input("r", {}, 1), {{0, 0}}, type, false);
    auto b = block_on(collect(empty_right.value()->execute(0, ctx()).value()));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(rows_of(b.value()), expected(kLeft, {}, type, false, false));
  }
}

TEST(HashJoin, RefusedPlansAndDisplay) {
  auto l = input("l", kLeft, 1);
  auto r = input("r", kRight, 1);
  auto no_keys = HashJoinExec::try_new(l, r, {}, JoinType::Inner, false);
  EXPECT_FALSE(no_keys.has_value());
  // Pairs the integer key lk with the string key rs.
  auto types = HashJoinExec::try_new(l, r, {{0, 1}}, JoinType::Inner, false);
  ASSERT_FALSE(types.has_value());
  EXPECT_NE(types.error().display().find("different types"), std::string::npos) << types.error().display();
  // Each side has three columns, so right position 7 does not exist.
  auto outside = HashJoinExec::try_new(l, r, {{0, 7}}, JoinType::Inner, false);
  EXPECT_FALSE(outside.has_value());

  // Names are turned into position pairs in the order given, the form try_new takes; an unknown
  // name is an error.
  auto named = join_columns_by_name(*l->schema(), *r->schema(), {"lk", "ls"}, {"rk", "rs"});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named.value(), (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}}));
  EXPECT_FALSE(join_columns_by_name(*l->schema(), *r->schema(), {"nope"}, {"rk"}).has_value());

  auto join = HashJoinExec::try_new(l, r, named.value(), JoinType::Full, false);
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join.value()->display_line(DisplayFormat::Default),
            "HashJoinExec: mode=CollectLeft, join_type=Full, on=[(lk@0, rk@0), (ls@1, rs@1)]");
  // The join can be rebuilt over the same two children, which must pass its checks again.
  auto again = join.value()->with_new_children({l, r});
  EXPECT_TRUE(again.has_value());
}

TEST(HashJoin, BuildSideIsAccountedInThePool) {
  // The test keeps its own reference to the pool so that it can read the reserved amount after the
  // join has failed.
  auto pool = fair_spill_pool(64);
  auto join = HashJoinExec::try_new(input("l", kLeft, 1), input("r", kRight, 1), {{0, 0}}, JoinType::Inner, false,
                                    "MergeInsert");
  ASSERT_TRUE(join.has_value());
  auto out = block_on(collect(join.value()->execute(0, ctx(pool)).value()));
  // The join collects its left side in memory, and even these eight rows exceed the limit of 64.
  // The error names the consumer, "MergeInsert", passed as the last argument above.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), QueryErrorKind::ResourcesExhausted) << out.error().display();
  EXPECT_NE(out.error().display().find("MergeInsert"), std::string::npos) << out.error().display();
  // Released with the stream.
  EXPECT_EQ(pool->reserved(), 0u);
}

}  // namespace
}  // namespace pv::query
