// Merge-inserts through a table on a real directory: matched rows replaced,
// new rows inserted, unmatched rows deleted under a condition, each one new
// version the table reads at once; refused requests change nothing.
#include <gtest/gtest.h>

#include "chunk_tables.h"
#include "test_support.h"
#include "vexildb/connection.h"

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::random_rows;
using testing::run;
using testing::TempDir;

constexpr int kDim = 4;

testing::Rows rows_named(std::vector<std::string> ids) {
  testing::Rows r = random_rows("unused", int(ids.size()), kDim, 7);
  r.ids = std::move(ids);
  return r;
}

TEST(TableMergeInsert, UpsertThenDeleteUnmatched) {
  TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  connection::TableCreateOptions o;
  o.name = "docs";
  auto created = run(db->create_table(std::move(o), chunk_reader(random_rows("id", 10, kDim, 1), kDim)));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  Table t = std::move(created).value();

  table::MergeInsertRequest upsert;
  upsert.on_columns = {"id"};
  upsert.update_matched = true;
  upsert.insert_unmatched = true;
  auto merged = run(t->merge_insert(upsert, chunk_reader(rows_named({"id3", "id4", "new0"}), kDim)));
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(run(t->version()).value(), 2u);
  EXPECT_EQ(run(t.count_rows()).value(), 11u);
  EXPECT_EQ(run(t.count_rows(std::string("id = 'new0'"))).value(), 1u);
  EXPECT_EQ(run(t.count_rows(std::string("id = 'id3'"))).value(), 1u);

  // Rows the source does not name go when the condition holds.
  table::MergeInsertRequest prune;
  prune.on_columns = {"id"};
  prune.delete_unmatched_by_source = true;
  prune.delete_condition = "id < 'id5'";
  auto pruned = run(t->merge_insert(prune, chunk_reader(rows_named({"id0", "id9"}), kDim)));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
  EXPECT_EQ(run(t->version()).value(), 3u);
  // id1 .. id4 deleted; id0 kept by the source, id5 .. id9 and new0 by the condition.
  EXPECT_EQ(run(t.count_rows()).value(), 7u);
  EXPECT_EQ(run(t.count_rows(std::string("id = 'id2'"))).value(), 0u);

  table::MergeInsertRequest idle;
  idle.on_columns = {"id"};
  auto refused = run(t->merge_insert(idle, chunk_reader(rows_named({"id0"}), kDim)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("The merge insert job is not configured to change the data in any way"),
            std::string::npos)
      << refused.error().display();
  table::MergeInsertRequest keyless;
  keyless.insert_unmatched = true;
  auto no_keys = run(t->merge_insert(keyless, chunk_reader(rows_named({"id0"}), kDim)));
  ASSERT_FALSE(no_keys.has_value());
  EXPECT_NE(no_keys.error().display().find("A merge insert operation must specify at least one on key"),
            std::string::npos);
  table::MergeInsertRequest bad_condition = upsert;
  bad_condition.update_condition = "source.nope > 1";
  auto bad = run(t->merge_insert(bad_condition, chunk_reader(rows_named({"id0"}), kDim)));
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(run(t->version()).value(), 3u);
}

}  // namespace
}  // namespace vexildb
