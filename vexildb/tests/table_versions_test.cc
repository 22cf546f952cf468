// Every writer of a table commits exactly one version on a real directory;
// each earlier version still reads as it did when it was the newest; a
// checked-out table refuses every writer and leaves its version; restoring
// an old version publishes it as a new one, after which writers work again.
#include <gtest/gtest.h>

#include <functional>

#include "chunk_tables.h"
#include "pv/query/stream.h"
#include "test_support.h"
#include "vexildb/connection.h"

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::random_rows;
using testing::run;
using testing::TempDir;
namespace col = pv::columnar;

constexpr int kDim = 4;

testing::Rows rows_named(std::vector<std::string> ids) {
  testing::Rows r = random_rows("unused", int(ids.size()), kDim, 11);
  r.ids = std::move(ids);
  return r;
}

// The whole content of the checked-out version: column names and every
// value, batch by batch in storage order.
std::string content(const Table& t) {
  auto stream = run(t.query(TableQuery{}));
  EXPECT_TRUE(stream.has_value()) << stream.error().display();
  if (!stream) return "<error>";
  auto batches = run(pv::query::collect(std::move(stream).value()));
  EXPECT_TRUE(batches.has_value());
  if (!batches) return "<error>";
  std::string out;
  for (const auto& b : batches.value()) {
    for (size_t c = 0; c < b.num_columns(); ++c)
      out += b.schema()->field(c).name() + "=" + b.column(c)->to_string() + ";";
    out += "\n";
  }
  return out;
}

struct Writer {
  std::string what;
  std::function<Result<void>(const Table&)> run;
  // Index builds change no row.
  bool changes_content = true;
};

Result<void> done(Result<uint64_t> r) {
  if (!r) return pv::Err(std::move(r).error());
  return {};
}

std::vector<Writer> writers() {
  return {
      {"add", [](const Table& t) { return run(t.add(chunk_reader(random_rows("more", 5, kDim, 2), kDim))); }},
      {"delete", [](const Table& t) { return run(t.delete_rows("id = 'id3'")); }},
      {"update",
       [](const Table& t) {
         table::TableUpdate up;
         up.filter = "id = 'id4'";
         up.columns = {{"text", "'changed'"}};
         return done(run(t->update(up)));
       }},
      {"merge_insert",
       [](const Table& t) {
         table::MergeInsertRequest m;
         m.on_columns = {"id"};
         m.update_matched = true;
         m.insert_unmatched = true;
         return run(t->merge_insert(m, chunk_reader(rows_named({"id5", "new0"}), kDim)));
       }},
      {"create_index",
       [](const Table& t) {
         IndexRequest r;
         r.index = index::BTree{};
         r.columns = {"id"};
         return run(t->create_index(std::move(r)));
       },
       false},
      {"add again", [](const Table& t) { return run(t.add(chunk_reader(random_rows("late", 3, kDim, 3), kDim))); }},
      {"optimize the index",
       [](const Table& t) -> Result<void> {
         auto r = run(t->optimize(table::optimize::OptimizeIndices{}));
         if (!r) return pv::Err(std::move(r).error());
         return {};
       },
       false},
      {"add_columns",
       [](const Table& t) {
         return run(t->add_columns(vexil::dataset::schema_evolution::FromSql{{{"one", "1"}}}, std::nullopt));
       }},
      {"alter_columns",
       [](const Table& t) {
         return run(t->alter_columns({table::ColumnAlteration{"text", "body", std::nullopt, std::nullopt}}));
       }},
      {"drop_columns", [](const Table& t) { return run(t->drop_columns({"one"})); }},
  };
}

TEST(TableVersions, EachWriterCommitsOneVersionAndOlderOnesStayReadable) {
  TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  connection::TableCreateOptions o;
  o.name = "docs";
  auto created = run(db->create_table(std::move(o), chunk_reader(random_rows("id", 10, kDim, 1), kDim)));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  Table t = std::move(created).value();

  std::vector<std::string> seen{content(t)};  // seen[v - 1]: version v
  for (const auto& w : writers()) {
    SCOPED_TRACE(w.what);
    const uint64_t before = run(t->version()).value();
    auto r = w.run(t);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(run(t->version()).value(), before + 1);
    seen.push_back(content(t));
    EXPECT_EQ(seen.back() != seen[seen.size() - 2], w.changes_content);
  }
  ASSERT_EQ(run(t->list_versions()).value().size(), seen.size());

  // A fresh handle reads every version as it was.
  Table reader = run(db->open_table("docs")).value();
  for (uint64_t v = 1; v <= seen.size(); ++v) {
    ASSERT_TRUE(run(reader->checkout(v)).has_value()) << v;
    EXPECT_EQ(content(reader), seen[v - 1]) << "version " << v;
  }

  // Pinned to version 3: every writer is refused and nothing is written.
  const uint64_t latest = seen.size();
  ASSERT_TRUE(run(t->checkout(3)).has_value());
  for (const auto& w : writers()) {
    auto r = w.run(t);
    ASSERT_FALSE(r.has_value()) << w.what;
    EXPECT_EQ(r.error().display(), "Invalid input, table cannot be modified when a specific version is checked out")
        << w.what;
    EXPECT_EQ(run(t->version()).value(), 3u) << w.what;
  }
  EXPECT_EQ(run(reader->checkout_latest()).has_value(), true);
  EXPECT_EQ(run(reader->version()).value(), latest);

  // Restoring version 3: a new newest version with 3's content; the table
  // is no longer pinned and takes writes again.
  ASSERT_TRUE(run(t->restore()).has_value());
  EXPECT_EQ(run(t->version()).value(), latest + 1);
  EXPECT_EQ(content(t), seen[2]);
  ASSERT_TRUE(run(t.add(chunk_reader(random_rows("after", 2, kDim, 4), kDim))).has_value());
  EXPECT_EQ(run(t->version()).value(), latest + 2);
  EXPECT_EQ(run(t.count_rows()).value(), 14u + 2u);
  // Older versions, the restored one included, are still there.
  ASSERT_TRUE(run(t->checkout(latest)).has_value());
  EXPECT_EQ(content(t), seen[latest - 1]);
  ASSERT_TRUE(run(t->checkout(latest + 1)).has_value());
  EXPECT_EQ(content(t), seen[2]);
}

}  // namespace
}  // namespace vexildb
