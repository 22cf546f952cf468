/*
 * Exercises the splitting of a batch stream into groups of consecutive rows with the same
 * partition key. keyed() builds batches whose v column numbers the rows, over() reads a list of
 * batches and error items through a PartitionGroupStream on column k, and drain() prints each
 * group's key, slices and row numbers. The last two tests enter through group_stream_by_partition,
 * which takes a data frame and column names and may refuse the request.
 */
#include "vexil_query/dataframe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pv/columnar/columnar.h"

namespace vexil_query::dataframe {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
using pv::runtime::block_on;

cl::SchemaRef schema() {
  return cl::Schema::make({cl::Field::make("k", cl::DataType::utf8()), cl::Field::make("v", cl::DataType::int64())});
}

// A batch of keys (nullopt: null) with values counting from `start`.
cl::RecordBatch keyed(const std::vector<std::optional<std::string>>& keys, int64_t start) {
  std::vector<int64_t> v;
  // Callers pass a start that continues the previous batch, so each number names one row of the
  // whole input.
  for (size_t i = 0; i < keys.size(); ++i) v.push_back(start + int64_t(i));
  return cl::RecordBatch::try_new(schema(), {cl::StringArray::from(keys), cl::Int64Array::from_values(v)}).value();
}

// "key:v,v|v" per group (slices separated by '|'), or "ERR <text>".
std::string drain(PartitionGroupStream& s) {
  std::string out;
  // Error items are printed and the loop goes on, so the groups that follow an error are checked
  // as well.
  while (auto item = block_on(s.poll_next_group())) {
    if (!out.empty()) out += " ";
    if (!item->has_value()) {
      out += "ERR " + item->error().display();
      continue;
    }
    const auto& g = item->value();
    EXPECT_EQ(g.key.size(), 1u);
    out += g.key[0].to_string() + ":";
    for (size_t i = 0; i < g.batches.size(); ++i) {
      const auto& b = g.batches[i];
      EXPECT_EQ(b.schema()->index_of("k"), std::nullopt);  // partition column removed
      if (i > 0) out += "|";
      // With k removed, v has moved up to column 0.
      const auto& a = static_cast<const cl::Int64Array&>(*b.column(0));
      for (int64_t r = 0; r < b.num_rows(); ++r) out += (r > 0 ? "," : "") + std::to_string(a.value(r));
    }
  }
  return out;
}

std::unique_ptr<PartitionGroupStream> over(std::vector<q::QResult<cl::RecordBatch>> items) {
  return std::make_unique<PartitionGroupStream>(q::items_stream(schema(), std::move(items)), "k");
}

std::vector<q::QResult<cl::RecordBatch>> items(std::vector<cl::RecordBatch> batches) {
  std::vector<q::QResult<cl::RecordBatch>> out;
  for (auto& b : batches) out.emplace_back(std::move(b));
  return out;
}

TEST(PartitionGroupStream, GroupsConsecutiveRuns) {
  using K = std::optional<std::string>;
  struct Case {
    const char* name;
    std::vector<cl::RecordBatch> batches;
    std::string groups;
  };
  // A group holds one slice for each input batch it has rows in. In the first case B is row 2 of
  // the first batch and row 3 of the second, which gives "B:2|3". Only neighbouring rows are
  // compared, so A, B, A yields two groups for A, and input that is not ordered by key repeats
  // keys. Null equals null here, and an empty batch neither ends a group nor adds a slice to it.
  const std::vector<Case> cases = {
      {"runs across batches", {keyed({"A", "A", "B"}, 0), keyed({"B", "C"}, 3)}, "A:0,1 B:2|3 C:4"},
      {"equal keys apart stay apart", {keyed({"A", "B", "A"}, 0)}, "A:0 B:1 A:2"},
      {"nulls form one group across batches", {keyed({K(), K()}, 0), keyed({K(), "X"}, 2)}, "NULL:0,1|2 X:3"},
      {"no batches", {}, ""},
      {"empty batch in the middle", {keyed({"A"}, 0), keyed({}, 1), keyed({"A", "B"}, 1)}, "A:0|1 B:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = over(items(c.batches));
    EXPECT_EQ(drain(*s), c.groups);
    EXPECT_FALSE(block_on(s->poll_next_group()).has_value());  // stays ended
  }
}

TEST(PartitionGroupStream, NullKeyIsTypedNull) {
  auto s = over(items({keyed({std::nullopt}, 0)}));
  auto g = block_on(s->poll_next_group());
  ASSERT_TRUE(g && g->has_value());
  EXPECT_TRUE(g->value().key[0].is_null());
  // The key keeps the type of its column even when null, which the "NULL" printed by drain() could
  // not show.
  EXPECT_EQ(g->value().key[0].type(), cl::DataType::utf8());
}

TEST(PartitionGroupStream, ErrorsMidStreamAreItems) {
  // A batch without the partition column cannot be assigned to a group; its value 99 must not turn
  // up in the output.
  auto no_k = cl::RecordBatch::try_new(cl::Schema::make({cl::Field::make("v", cl::DataType::int64())}),
                                       {cl::Int64Array::from_values({99})})
                  .value();
  std::vector<q::QResult<cl::RecordBatch>> in;
  in.emplace_back(keyed({"A"}, 0));
  in.emplace_back(pv::Err(q::QueryError::execution("disk on fire")));
  in.emplace_back(keyed({"A", "B"}, 1));
  in.emplace_back(std::move(no_k));
  // Row 2 already belongs to an open group for B when the batch without k fails, so "B:2|3" shows
  // that the group outlived the error. Likewise the first error comes out ahead of "A:0|1",
  // because A is still open when it arrives.
  in.emplace_back(keyed({"B"}, 3));
  auto s = over(std::move(in));
  // The group being collected goes on after each error; the failed batch's rows are lost.
  EXPECT_EQ(drain(*s), "ERR Execution error: disk on fire A:0|1 ERR Execution error: Partition column not found B:2|3");
}

q::DataFrame frame(std::vector<cl::RecordBatch> batches) {
  return q::DataFrame::read_batches(q::SessionContext{}, schema(), std::move(batches)).value();
}

TEST(GroupStreamByPartition, RefusedRequests) {
  struct Case {
    std::vector<std::string> columns;
    std::string error;
  };
  // Both columns of the second case exist, so that refusal is due to their number alone.
  const std::vector<Case> cases = {
      {{}, "Execution error: No partition columns specified"},
      {{"k", "v"}, "This feature is not implemented: Only one partition column supported"},
      {{"nope"}, "Execution error: Partition column 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto r = group_stream_by_partition(frame({keyed({"A"}, 0)}), c.columns);
    // The refusal is the return value of the call itself, not an item of a stream.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(GroupStreamByPartition, RunsTheDataframe) {
  auto f = frame({keyed({"A", "A", "B"}, 0), keyed({"B", "C"}, 3)});
  // Drops row 1, the second A. The other rows keep their numbers, so the filter's effect can be
  // read from the groups.
  auto filtered = f.filter(q::binary(q::col("v"), q::Operator::NotEq, q::lit(cl::ScalarValue::int64(1))));
  ASSERT_TRUE(filtered.has_value());
  auto s = group_stream_by_partition(std::move(filtered.value()), {"k"});
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // The plan may coalesce small batches: compare the rows of each group.
  auto groups = drain(*s.value());
  std::replace(groups.begin(), groups.end(), '|', ',');
  EXPECT_EQ(groups, "A:0 B:2,3 C:4");
}

}  // namespace
}  // namespace vexil_query::dataframe
