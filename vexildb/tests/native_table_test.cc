/*
 * Opens tables from datasets published by hand in a temporary directory and moves them between
 * versions. Versions are added behind the open table's back, so the tests can tell a table pinned
 * by checkout from one that follows the newest version. Each version has its own column name,
 * which makes the first field of the schema show which version is being read.
 */
#include <gtest/gtest.h>

#include "hand_datasets.h"
#include "test_support.h"
#include "vexildb/connection.h"
#include "vexildb/table/dataset.h"

namespace vexildb {
namespace {

using testing::publish_version;
using testing::run;
using testing::TempDir;

TEST(NativeTable, OpenVersionsAndCheckout) {
  TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  auto missing = run(db->open_table("docs"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Table 'docs' was not found");
  // The name is refused for its space with an error of its own kind, rather than reported as a
  // table that was not found.
  auto bad = run(db->open_table("my table"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidTableName);

  const std::string loc = dir.str() + "/docs.vexil";
  publish_version(loc, 1, "a");
  publish_version(loc, 2, "b");
  publish_version(loc, 3, "c");
  auto t = run(db->open_table("docs"));
  ASSERT_TRUE(t.has_value()) << t.error().display();
  const Table& table = t.value();
  EXPECT_EQ(table.name(), "docs");
  EXPECT_EQ(table->uri(), loc);
  EXPECT_EQ(table.display(), "NativeTable(docs, uri=" + loc + ", read_consistency_interval=None)");
  EXPECT_EQ(table->as_native_table(), table.inner().get());
  // The opened table has a registry object of its own, separate from the connection's.
  EXPECT_NE(table.embedding_registry().get(), db->embedding_registry.get());

  EXPECT_EQ(run(table->version()).value(), 3u);
  auto schema = run(table.schema());
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema.value()->field(0).name(), "c");
  auto defs = run(table->schema_definition());
  ASSERT_TRUE(defs.has_value());
  EXPECT_EQ(defs->column_definitions.size(), 1u);

  auto versions = run(table->list_versions());
  ASSERT_TRUE(versions.has_value()) << versions.error().display();
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].version, 1u);
  EXPECT_EQ((*versions)[2].version, 3u);

  ASSERT_TRUE(run(table->checkout(1)).has_value());
  EXPECT_EQ(run(table->version()).value(), 1u);
  EXPECT_EQ(run(table.schema()).value()->field(0).name(), "a");
  // Published while the table is pinned to version 1; checkout_latest must drop the pin and also
  // find version 4, not return to the 3 seen at opening.
  publish_version(loc, 4, "d");
  ASSERT_TRUE(run(table->checkout_latest()).has_value());
  EXPECT_EQ(run(table->version()).value(), 4u);
  // Not checked out: checkout_latest only reloads when something is newer.
  ASSERT_TRUE(run(table->checkout_latest()).has_value());
  EXPECT_EQ(run(table->version()).value(), 4u);
}

}  // namespace
}  // namespace vexildb

namespace vexildb {
namespace {

TEST(NativeTable, RestoreMakesTheCheckedOutVersionNewest) {
  TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  const std::string loc = dir.str() + "/docs.vexil";
  for (uint64_t v = 1; v <= 4; ++v) publish_version(loc, v, "c" + std::to_string(v));
  auto table = run(db->open_table("docs")).value();

  // Without a checkout there is no version to restore. The refusal must leave the dataset alone,
  // so the version is still 4.
  auto not_pinned = run(table->restore());
  ASSERT_FALSE(not_pinned.has_value());
  EXPECT_EQ(not_pinned.error().display(), "Invalid input, you must run checkout before running restore");
  EXPECT_EQ(run(table->version()).value(), 4u);

  // Checking out the version that is already pinned is allowed and changes nothing.
  ASSERT_TRUE(run(table->checkout(3)).has_value());
  ASSERT_TRUE(run(table->checkout(3)).has_value());
  EXPECT_EQ(run(table->version()).value(), 3u);
  // Another writer commits meanwhile: the restore lands after it.
  publish_version(loc, 5, "c5");
  auto restored = run(table->restore());
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  // Version 5 arrived after the checkout, so the restore commits as 6. Its content comes from the
  // pinned version 3, hence the column "c3" and not "c5".
  EXPECT_EQ(run(table->version()).value(), 6u);
  EXPECT_EQ(run(table.schema()).value()->field(0).name(), "c3");
  // The cast is unchecked and relies on the opened table being a NativeTable. It gives access to
  // the dataset, where the pin must be gone after the restore.
  auto native = std::static_pointer_cast<table::NativeTable>(table.inner());
  EXPECT_FALSE(run(native->dataset()->pinned_version()).has_value());
  // An older version stays readable.
  ASSERT_TRUE(run(table->checkout(2)).has_value());
  EXPECT_EQ(run(table.schema()).value()->field(0).name(), "c2");
}

}  // namespace
}  // namespace vexildb
