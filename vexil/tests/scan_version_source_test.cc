// The dataset source scanners share per handle and version: copies of a
// handle share one, and a handle at another version (checked out, or moved
// there by an append, a delete or an index build) plans and reads its own
// version's fragments and indexes, however the handles were used before.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "index_fixture.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/columns.h"
#include "vexil/index/index.h"
#include "vexil/index/params.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
using vexil::index::testing::block_on;
using vexil::index::testing::body_of;
using vexil::index::testing::IndexDatasetTest;
using vexil_index::scalar::inverted::FullTextSearchQuery;
using write::WriteMode;

// Ids of rows [0, end) whose body holds "apple", without the deleted ones.
std::vector<int64_t> apples(int64_t end, const std::set<int64_t>& deleted = {}) {
  std::vector<int64_t> out;
  for (int64_t id = 0; id < end; ++id)
    if (body_of(id).find("apple") != std::string::npos && !deleted.count(id)) out.push_back(id);
  return out;
}

std::vector<int64_t> range(int64_t end, const std::set<int64_t>& deleted = {}) {
  std::vector<int64_t> out;
  for (int64_t id = 0; id < end; ++id)
    if (!deleted.count(id)) out.push_back(id);
  return out;
}

class ScanVersionSourceTest : public IndexDatasetTest {
 protected:
  // The ids a full-text search for "apple" finds, sorted, or the planning
  // error's text.
  std::variant<std::vector<int64_t>, std::string> search(const Dataset& ds, std::vector<std::string> columns = {}) {
    auto s = scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    FullTextSearchQuery query;
    query.query = "apple";
    query.columns = std::move(columns);
    EXPECT_TRUE(s.set_full_text_query(query).has_value());
    auto batches = block_on(s.try_into_batches());
    if (!batches.has_value()) return batches.error().display();
    return sorted_ids(batches.value());
  }

  std::string plan(const Dataset& ds, const std::string& filter) {
    auto s = scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter(filter);
    auto text = block_on(s.explain_plan(false));
    EXPECT_TRUE(text.has_value()) << text.error().display();
    return text.value_or("");
  }

  void create(Dataset& ds, const std::string& column, vexil::index::IndexType type, const std::string& name,
              const vexil::index::IndexParams& params, bool replace) {
    auto st = block_on(vexil::index::create_index(ds, {column}, type, name, params, replace));
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }
};

TEST_F(ScanVersionSourceTest, CopiesShareOneSourceAndOtherVersionsHaveTheirOwn) {
  Dataset ds = write(0, 40, WriteMode::Create);
  Dataset copy = ds;
  EXPECT_EQ(scan(ds).dataset(), scan(copy).dataset());
  EXPECT_EQ(scan(ds).dataset(), scan(ds).dataset());

  // A handle moved to a new version leaves its copies where they were.
  auto before = scan(ds).dataset();
  ASSERT_TRUE(block_on(delete_rows(ds, "id = 3")).has_value());
  EXPECT_NE(scan(ds).dataset(), before);
  EXPECT_EQ(scan(copy).dataset(), before);
  EXPECT_EQ(scan_ids(copy, ""), range(40));
  EXPECT_EQ(scan_ids(ds, ""), range(40, {3}));

  // Nothing the source keeps holds the source itself.
  std::weak_ptr<const io::exec::DatasetSource> kept = scan(copy).dataset();
  before.reset();
  copy = Dataset();
  // Reads the scans started ahead may still be winding down and hold it a
  // moment longer; a source that held itself would never go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!kept.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(kept.expired());
}

// Handles on every version, each planned before the next version is made
// and again at the end, in another order: each finds its own rows.
TEST_F(ScanVersionSourceTest, EachVersionReadsItsOwnFragmentsAndIndexes) {
  struct Version {
    const char* what;
    Dataset ds;
    std::vector<int64_t> rows;
    // Expected search result; empty: the search fails for want of an index.
    std::vector<int64_t> found;
  };
  std::vector<Version> versions;
  Dataset ds = write(0, 60, WriteMode::Create);
  versions.push_back({"no index", ds, range(60), {}});
  create(ds, "body", vexil::index::IndexType::Inverted, "body_idx", vexil::index::InvertedIndexParams(), false);
  versions.push_back({"index over 0-59", ds, range(60), apples(60)});
  ds = write(60, 20, WriteMode::Append);
  versions.push_back({"20 rows appended", ds, range(80), apples(80)});
  ASSERT_TRUE(block_on(delete_rows(ds, "id IN (0, 3, 63)")).has_value());
  versions.push_back({"rows deleted", ds, range(80, {0, 3, 63}), apples(80, {0, 3, 63})});
  create(ds, "id", vexil::index::IndexType::BTree, "id_idx", vexil::index::ScalarIndexParams(), false);
  versions.push_back({"second index", ds, range(80, {0, 3, 63}), apples(80, {0, 3, 63})});

  auto check = [&](const Version& v, const Dataset& handle) {
    SCOPED_TRACE(v.what);
    EXPECT_EQ(scan_ids(handle, ""), v.rows);
    auto found = search(handle);
    if (v.found.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(found));
      EXPECT_NE(std::get<std::string>(found).find("INVERTED index"), std::string::npos) << std::get<std::string>(found);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<int64_t>>(found)) << std::get<std::string>(found);
      EXPECT_EQ(std::get<std::vector<int64_t>>(found), v.found);
    }
  };
  for (const auto& v : versions) check(v, v.ds);
  // Newest first, through copies and through handles checked out from the
  // newest one.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    Dataset copy = it->ds;
    check(*it, copy);
    auto out = block_on(ds.checkout_version(it->ds.version()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    check(*it, out.value());
  }
  // The id index answers filters on the version that has it only.
  EXPECT_NE(plan(versions[4].ds, "id < 5").find("MaterializeIndex"), std::string::npos);
  EXPECT_EQ(plan(versions[3].ds, "id < 5").find("MaterializeIndex"), std::string::npos);
}

// An index replaced or removed on a handle that has planned with it: the
// handle's next plan (at the new version) sees the change; the old
// version's handles keep what they had.
TEST_F(ScanVersionSourceTest, ReplacedOrRemovedIndexIsSeenByTheNextPlan) {
  Dataset ds = write(0, 40, WriteMode::Create);
  create(ds, "id", vexil::index::IndexType::BTree, "id_idx", vexil::index::ScalarIndexParams(), false);
  create(ds, "body", vexil::index::IndexType::Inverted, "body_idx", vexil::index::InvertedIndexParams(), false);
  const Dataset indexed = ds;
  EXPECT_NE(plan(ds, "id < 5").find("MaterializeIndex"), std::string::npos);

  // Rows appended: the full-text index leaves them to the flat search.
  ds = write(40, 20, WriteMode::Append);
  ASSERT_EQ(std::get<std::vector<int64_t>>(search(ds)), apples(60));
  auto flat_plan = [&](const Dataset& handle) {
    auto s = scan(handle);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    FullTextSearchQuery query;
    query.query = "apple";
    EXPECT_TRUE(s.set_full_text_query(query).has_value());
    auto text = block_on(s.explain_plan(false));
    EXPECT_TRUE(text.has_value()) << text.error().display();
    auto at = text.value_or("").find("FlatFts");
    return at == std::string::npos ? std::string() : text.value().substr(at);
  };
  EXPECT_NE(flat_plan(ds).find("VexilScan"), std::string::npos) << flat_plan(ds);
  const Dataset appended = ds;

  // Rebuilt over every fragment: nothing is left to the flat search.
  create(ds, "body", vexil::index::IndexType::Inverted, "body_idx", vexil::index::InvertedIndexParams(), true);
  EXPECT_EQ(flat_plan(ds).find("VexilScan"), std::string::npos) << flat_plan(ds);
  EXPECT_NE(flat_plan(ds).find("EmptyExec"), std::string::npos) << flat_plan(ds);
  EXPECT_EQ(std::get<std::vector<int64_t>>(search(ds)), apples(60));
  EXPECT_NE(flat_plan(appended).find("VexilScan"), std::string::npos) << flat_plan(appended);

  // The id index removed: filters scan again.
  auto entries = block_on(vexil::index::load_indices_by_name(ds, "id_idx"));
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  auto target = std::make_shared<const Dataset>(ds);
  auto tx = new_transaction(ds.version(), Operation{op::CreateIndex{{}, entries.value()}});
  auto committed = block_on(CommitRequest(target).commit(std::move(tx)));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  EXPECT_EQ(plan(committed.value(), "id < 5").find("MaterializeIndex"), std::string::npos);
  EXPECT_EQ(scan_ids(committed.value(), "id < 5"), range(5));
  EXPECT_NE(plan(ds, "id < 5").find("MaterializeIndex"), std::string::npos);
  EXPECT_NE(plan(indexed, "id < 5").find("MaterializeIndex"), std::string::npos);

  // An old handle moved to the newest version sees the removal too.
  Dataset old = indexed;
  ASSERT_TRUE(block_on(old.checkout_latest()).has_value());
  EXPECT_EQ(old.version(), committed.value().version());
  EXPECT_EQ(plan(old, "id < 5").find("MaterializeIndex"), std::string::npos);
  EXPECT_NE(plan(indexed, "id < 5").find("MaterializeIndex"), std::string::npos);
}

// The columns a search reads are kept per version and per column list: a
// list asked for after another on the same version gets its own columns,
// and a list that fails keeps failing without hiding the others.
TEST_F(ScanVersionSourceTest, EachColumnListOfAVersionFindsItsOwnColumns) {
  Dataset ds = write(0, 40, WriteMode::Create);
  create(ds, "body", vexil::index::IndexType::Inverted, "body_idx", vexil::index::InvertedIndexParams(), false);
  struct Case {
    std::vector<std::string> columns;
    // Empty: the search fails with `error` in its text.
    std::vector<int64_t> found;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, apples(40), ""},
      {{"id"}, {}, "Column id has no inverted index"},
      {{"body"}, apples(40), ""},
      {{"body", "id"}, {}, "Column id has no inverted index"},
      {{"body", "body"}, apples(40), ""},
  };
  // Twice over, so that every list is asked for after every other.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("round {}, columns [{}]", round, fmt::join(c.columns, ", ")));
      auto found = search(ds, c.columns);
      if (c.found.empty()) {
        ASSERT_TRUE(std::holds_alternative<std::string>(found));
        EXPECT_NE(std::get<std::string>(found).find(c.error), std::string::npos) << std::get<std::string>(found);
      } else {
        ASSERT_TRUE(std::holds_alternative<std::vector<int64_t>>(found)) << std::get<std::string>(found);
        EXPECT_EQ(std::get<std::vector<int64_t>>(found), c.found);
      }
    }
  }
  // A new version after those plans: its appended rows are found too.
  ds = write(40, 20, WriteMode::Append);
  for (const auto& columns : {std::vector<std::string>{}, std::vector<std::string>{"body"}}) {
    auto found = search(ds, columns);
    ASSERT_TRUE(std::holds_alternative<std::vector<int64_t>>(found)) << std::get<std::string>(found);
    EXPECT_EQ(std::get<std::vector<int64_t>>(found), apples(60));
  }
}

// Plans over one column list are worked out once per version and kept by
// that version's source: two versions whose `cat` has another type, planned
// in turn with the same columns, each read their own type (through the
// full-text search's take and through a filtered scan).
TEST_F(ScanVersionSourceTest, EachVersionKeepsThePlanningOfItsOwnColumnTypes) {
  Dataset narrow = write(0, 40, WriteMode::Create);
  create(narrow, "body", vexil::index::IndexType::Inverted, "body_idx", vexil::index::InvertedIndexParams(), false);
  Dataset wide = narrow;
  schema_evolution::ColumnChange to_large{"cat", std::nullopt, std::nullopt, col::DataType::large_utf8()};
  auto altered = block_on(schema_evolution::alter_columns(wide, {to_large}));
  ASSERT_TRUE(altered.has_value()) << altered.error().display();

  // The type `cat` came in and the sorted `id` values of a read.
  auto read_of = [](const std::vector<col::RecordBatch>& batches) {
    std::pair<std::string, std::vector<int64_t>> out{"", sorted_ids(batches)};
    for (const auto& b : batches)
      if (auto c = b.column_by_name("cat")) out.first = c->type().to_string();
    return out;
  };
  struct Case {
    const Dataset* ds;
    std::string type;
  };
  const std::vector<Case> cases = {{&narrow, col::DataType::utf8().to_string()},
                                   {&wide, col::DataType::large_utf8().to_string()}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("round {}, version {}", round, c.ds->version()));
      auto s = scan(*c.ds);
      ASSERT_TRUE(s.project_str_columns({"id", "cat"}).has_value());
      FullTextSearchQuery query;
      query.query = "apple";
      ASSERT_TRUE(s.set_full_text_query(query).has_value());
      auto found = block_on(s.try_into_batches());
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(read_of(found.value()), std::make_pair(c.type, apples(40)));

      auto f = scan(*c.ds);
      ASSERT_TRUE(f.project_str_columns({"id", "cat"}).has_value());
      f.set_sql_filter("id < 10");
      auto read = block_on(f.try_into_batches());
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(read_of(read.value()), std::make_pair(c.type, range(10)));
    }
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner
