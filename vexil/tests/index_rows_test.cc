// Rows fetched for index code by row id, through the dataset's row source.
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "vexil/dataset/index_rows.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil::index {
namespace {

namespace dt = vexil_core::datatypes;
namespace col = pv::columnar;
using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;

// Two fragments are assumed here, as the fixture cuts 40 rows into fragments of 20. The row source
// is asked for known rows, for none, and for a column the dataset lacks.
TEST_F(IndexDatasetTest, RowFetchTakesByRowIdAndChecksTheProjection) {
  auto ds = write(0, 40, WriteMode::Create);
  auto source = vexil::dataset::row_fetch_source(ds);
  EXPECT_EQ(source->schema().fields.size(), 5u);
  auto only_id = dt::schema::schema_project_strings(ds.schema(), {"id"}, true).value();
  // A row id holds the fragment in its high 32 bits and the offset in the low ones: fragment 1,
  // offset 3 is row 20 + 3 = 23. The later fragment is asked for first, so the checks below also
  // pin that rows come back in request order.
  std::vector<uint64_t> rows{(uint64_t{1} << 32) | 3, 7};
  auto batch = block_on(source->take_rows(rows, only_id));
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  auto ids = std::dynamic_pointer_cast<const col::Int64Array>(batch.value().column_by_name("id"));
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->len(), 2);
  EXPECT_EQ(ids->value(0), 23);
  EXPECT_EQ(ids->value(1), 7);

  // An empty request is a success with a batch of no rows, not an error.
  auto none = block_on(source->take_rows({}, only_id));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none.value().num_rows(), 0);

  col::Schema foreign({col::Field::make("missing", col::DataType::int64(), true)});
  auto bad = block_on(source->take_rows(rows, dt::schema::schema_from_arrow_schema(foreign).value()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("Field missing not found"), std::string::npos) << bad.error().display();
}

}  // namespace
}  // namespace vexil::index
