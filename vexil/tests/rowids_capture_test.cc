/*
 * Runs make_rowid_capture_stream over in-memory batches and checks its two results: the batches it
 * passes on without _rowid, and the ids it gathers in a shared CapturedRowIds. The helpers build
 * batches whose other columns follow from the ids, and turn the captured ids into a plain vector
 * for comparison. Items are pulled one at a time with block_on, so a test can look at the captured
 * ids after a known number of batches. Errors come at two moments: when the stream is made, if the
 * schema lacks _rowid, and on a pull, if a batch breaks the rules.
 */
#include <gtest/gtest.h>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/utils/capture.h"

namespace vexil::dataset::utils {
namespace {

namespace col = pv::columnar;
namespace q = pv::query;
using pv::runtime::block_on;

// _rowid sits between the other two columns, so dropping it must close a gap: a and b move from
// positions 0 and 2 to 0 and 1.
col::SchemaRef schema_with_rowid() {
  return col::Schema::make({col::Field::make("a", col::DataType::int32()),
                            col::Field::make("_rowid", col::DataType::uint64(), false),
                            col::Field::make("b", col::DataType::utf8())});
}

// Both data columns are derived from the id: id 3 gives a = 30 and b = "r3". An empty list gives a
// batch of zero rows that still has three columns.
col::RecordBatch batch(std::vector<uint64_t> ids) {
  std::vector<int32_t> a;
  std::vector<std::optional<std::string>> b;
  for (uint64_t id : ids) {
    // The id is narrowed before the multiplication, so ids here must stay below about 214 million
    // for the product to fit in 32 bits.
    a.push_back(int32_t(id) * 10);
    b.push_back("r" + std::to_string(id));
  }
  return col::RecordBatch::try_new(schema_with_rowid(), {col::Int32Array::from_values(a),
                                                         col::UInt64Array::from_values(ids), col::StringArray::from(b)})
      .value();
}

std::vector<uint64_t> held(const CapturedRowIdsPtr& c) {
  std::vector<uint64_t> out;
  for (uint64_t v : c->ids) out.push_back(v);
  return out;
}

// The range is half open: iota(0, 3) gives 0, 1, 2, and from >= to gives an empty list.
std::vector<uint64_t> iota(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(RowIdCaptureStream, RecordsIdsAndDropsTheColumn) {
  auto captured = std::make_shared<CapturedRowIds>();
  // The empty batch in the middle must not disturb the order check, which has to carry on from 9
  // to 10 across it.
  auto s = make_rowid_capture_stream(
      captured, q::memory_stream(schema_with_rowid(), {batch(iota(0, 10)), batch({}), batch(iota(10, 20))}));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto stream = std::move(s).value();
  // The narrowed schema has to be known before the first batch is pulled.
  EXPECT_EQ(stream->schema()->to_string(), col::Schema(schema_with_rowid()->project({0, 2}).value()).to_string());
  std::vector<int64_t> rows;
  // next() gives an optional around a result: an empty optional ends the loop, while a failure
  // arrives as an item holding an error.
  while (auto item = block_on(stream->next())) {
    ASSERT_TRUE(item->has_value()) << item->error().display();
    EXPECT_EQ(item->value().num_columns(), 2u);
    EXPECT_EQ(item->value().schema()->field(0).name(), "a");
    EXPECT_EQ(item->value().schema()->field(1).name(), "b");
    rows.push_back(item->value().num_rows());
  }
  // The empty batch is passed on as an item of zero rows, not swallowed.
  EXPECT_EQ(rows, (std::vector<int64_t>{10, 0, 10}));
  EXPECT_EQ(held(captured), iota(0, 20));
}

// The first batch passes and the second breaks the order. The index in the message counts within
// the second batch, not over the whole stream, and an equal id counts as out of order: after 0, 1,
// 2 a batch starting with 2 fails at element 0.
TEST(RowIdCaptureStream, OutOfOrderIds) {
  struct Case {
    std::vector<uint64_t> first, second;
    std::string message;
    // Ids ahead of the offending one stay captured. For {9} and then {10, 12, 11} the check stops
    // at index 2, leaving 9, 10, 12.
    std::vector<uint64_t> held_after;
  };
  std::vector<Case> cases = {
      {{0, 1, 2},
       {2, 3},
       "Row ids did not arrive in sorted order: integers are ordered up to the 0th element",
       {0, 1, 2}},
      {{}, {5, 6, 6}, "Row ids did not arrive in sorted order: integers are ordered up to the 2th element", {5, 6}},
      {{9},
       {10, 12, 11},
       "Row ids did not arrive in sorted order: integers are ordered up to the 2th element",
       {9, 10, 12}},
  };
  for (const auto& c : cases) {
    auto captured = std::make_shared<CapturedRowIds>();
    auto stream =
        make_rowid_capture_stream(captured, q::memory_stream(schema_with_rowid(), {batch(c.first), batch(c.second)}))
            .value();
    auto one = block_on(stream->next());
    ASSERT_TRUE(one && one->has_value());
    auto two = block_on(stream->next());
    ASSERT_TRUE(two.has_value());
    // The break is reported as an item that holds an error, not as the end of the stream.
    ASSERT_FALSE(two->has_value());
    EXPECT_EQ(two->error().kind(), q::QueryErrorKind::Execution);
    EXPECT_NE(two->error().display().find(c.message), std::string::npos) << two->error().display();
    EXPECT_EQ(held(captured), c.held_after);
  }
}

TEST(RowIdCaptureStream, ErrorsAndBrokenBatches) {
  auto captured = std::make_shared<CapturedRowIds>();
  auto no_ids = col::RecordBatch::try_new(col::Schema::make({col::Field::make("a", col::DataType::int32())}),
                                          {col::Int32Array::from_values({1})})
                    .value();
  auto wrong_type =
      col::RecordBatch::try_new(col::Schema::make({col::Field::make("_rowid", col::DataType::int64(), false)}),
                                {col::Int64Array::from_values({1})})
          .value();
  // The stream is declared with the full schema, so it can be made, and the missing or mistyped
  // column only shows when that batch is pulled. The items are an error from upstream, a batch
  // without _rowid, one with signed ids, and a good one.
  std::vector<q::QResult<col::RecordBatch>> items = {pv::Err(q::QueryError::execution("upstream failed")), no_ids,
                                                     wrong_type, batch({4})};
  auto stream = make_rowid_capture_stream(captured, q::items_stream(schema_with_rowid(), items)).value();
  auto e1 = block_on(stream->next());
  ASSERT_TRUE(e1 && !e1->has_value());
  EXPECT_NE(e1->error().display().find("upstream failed"), std::string::npos);
  auto e2 = block_on(stream->next());
  ASSERT_TRUE(e2 && !e2->has_value());
  EXPECT_NE(e2->error().display().find("Received a batch without row ids"), std::string::npos);
  auto e3 = block_on(stream->next());
  ASSERT_TRUE(e3 && !e3->has_value());
  EXPECT_NE(e3->error().display().find("Row ids had an unexpected type: Int64"), std::string::npos)
      << e3->error().display();
  // An error does not end this stream: the good batch after three failures still comes through.
  // Only its id 4 is held, so the failing items added nothing.
  auto ok = block_on(stream->next());
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ(held(captured), (std::vector<uint64_t>{4}));
  EXPECT_FALSE(block_on(stream->next()).has_value());
}

TEST(RowIdCaptureStream, SchemaChecks) {
  // A schema of nothing but _rowid is accepted, and the outgoing schema then has no fields.
  auto only_ids = col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), false)});
  auto s = make_rowid_capture_stream(std::make_shared<CapturedRowIds>(), q::empty_stream(only_ids));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s.value()->schema()->num_fields(), 0u);

  auto none = col::Schema::make({col::Field::make("a", col::DataType::int32())});
  // Without a _rowid field the call itself fails, before any batch is asked for.
  auto bad = make_rowid_capture_stream(std::make_shared<CapturedRowIds>(), q::empty_stream(none));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Received a batch without row ids");
}

}  // namespace
}  // namespace vexil::dataset::utils
