// Requests a caller makes through a table, on a real directory: the same
// request gets the same answer whatever the table holds (rows, none, rows
// all deleted, a pinned version whose files were removed), and a refusal
// says what was wrong in the kind a caller can branch on.
#include <gtest/gtest.h>

#include <functional>

#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "test_support.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"

namespace vexildb {
namespace {

using testing::run;
using testing::TempDir;
namespace col = pv::columnar;

col::SchemaRef scores_schema() {
  return col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("score", col::DataType::float64(), true),
       col::Field::make("label", col::DataType::utf8(), true),
       col::Field::make("tags", col::DataType::list(col::Field::make("item", col::DataType::utf8(), true)), true)});
}

// Rows with ids [first, first + n): score id / 2, label "l" + id % 3, tags
// {"even"} or {"odd"}.
std::unique_ptr<col::RecordBatchReader> scores(int64_t first, int64_t n) {
  std::vector<int64_t> ids;
  std::vector<double> values;
  std::vector<std::string> labels, items;
  std::vector<int32_t> offsets{0};
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(i);
    values.push_back(double(i) / 2);
    labels.push_back("l" + std::to_string(i % 3));
    items.push_back(i % 2 ? "odd" : "even");
    offsets.push_back(int32_t(items.size()));
  }
  auto tags =
      col::ListArray::try_new(col::Field::make("item", col::DataType::utf8(), true), col::Buffer::from_vector(offsets),
                              col::StringArray::from_values(items), std::nullopt)
          .value();
  std::vector<col::ArrayRef> columns{col::Int64Array::from_values(ids), col::Float64Array::from_values(values),
                                     col::StringArray::from_values(labels), tags};
  auto batch = col::RecordBatch::try_new(scores_schema(), std::move(columns)).value();
  return std::make_unique<col::VectorRecordBatchReader>(scores_schema(), std::vector<col::RecordBatch>{batch});
}

constexpr int64_t kRows = 12;

// What a table holds when a request reaches it.
enum class Holding { Rows, CreatedEmpty, EmptiedByDelete };

const char* holding_name(Holding h) {
  switch (h) {
    case Holding::Rows:
      return "rows";
    case Holding::CreatedEmpty:
      return "created empty";
    case Holding::EmptiedByDelete:
      return "emptied by a delete";
  }
  return "";
}

struct Db {
  TempDir dir;
  connection::DatabaseRef db = run(connection::connect(dir.str()).execute()).value();

  Table create(const std::string& name, Holding holding = Holding::Rows) {
    Result<Table> t = pv::Err(Error::other("not created"));
    if (holding == Holding::CreatedEmpty) {
      t = run(db->create_empty_table(name, scores_schema()));
    } else {
      connection::TableCreateOptions o;
      o.name = name;
      t = run(db->create_table(std::move(o), scores(0, kRows)));
    }
    EXPECT_TRUE(t.has_value()) << t.error().display();
    if (holding == Holding::EmptiedByDelete) {
      auto emptied = run(t.value().delete_rows("id >= 0"));
      EXPECT_TRUE(emptied.has_value()) << emptied.error().display();
      EXPECT_EQ(run(t.value().count_rows()).value(), 0u);
    }
    return std::move(t).value();
  }
  Table open(const std::string& name) {
    auto t = run(db->open_table(name));
    EXPECT_TRUE(t.has_value()) << t.error().display();
    return std::move(t).value();
  }
};

Result<std::vector<col::RecordBatch>> read_all(const Table& t, std::optional<std::string> filter = std::nullopt) {
  TableQuery q;
  q.filter = std::move(filter);
  auto stream = run(t.query(std::move(q)));
  if (!stream) return pv::Err(std::move(stream).error());
  auto batches = run(pv::query::collect(std::move(stream).value()));
  if (!batches) return pv::Err(Error::other(batches.error().display()));
  return std::move(batches).value();
}

uint64_t rows_in(const std::vector<col::RecordBatch>& batches) {
  uint64_t n = 0;
  for (const auto& b : batches) n += uint64_t(b.num_rows());
  return n;
}

Result<void> index_on(const Table& t, IndexChoice choice, const std::string& column) {
  IndexRequest r;
  r.index = std::move(choice);
  r.columns = {column};
  return run(t->create_index(std::move(r)));
}

Result<void> update(const Table& t, std::string column, std::string value,
                    std::optional<std::string> filter = std::nullopt) {
  table::TableUpdate r;
  r.filter = std::move(filter);
  r.columns = {{std::move(column), std::move(value)}};
  auto n = run(t->update(std::move(r)));
  if (!n) return pv::Err(std::move(n).error());
  return {};
}

Result<void> add_column(const Table& t, std::string name, std::string expression) {
  vexil::dataset::schema_evolution::FromSql add;
  add.columns = {{std::move(name), std::move(expression)}};
  return run(t->add_columns(std::move(add), std::nullopt));
}

// ---------------------------------------------------------------------------

// Arithmetic mixing an integer column with a float literal is widened the
// same way in a filter, an update and a new column, in either operand order.
TEST(TableRequests, ArithmeticIsTypedAlikeInFiltersUpdatesAndNewColumns) {
  struct Case {
    std::string what;
    std::function<Result<void>(const Table&)> change;  // none: the filter alone
    std::string filter;                                // read after the change
    uint64_t count;
  };
  const std::vector<Case> cases = {
      {"filter", nullptr, "id * 0.25 > 0.2", kRows - 1},
      {"filter, literal first", nullptr, "0.25 * id > 0.2", kRows - 1},
      {"filter comparing with arithmetic", nullptr, "score = id * 0.5", kRows},
      {"update", [](const Table& t) { return update(t, "score", "id * 0.25"); }, "score = 0.75", 1},
      {"update, literal first", [](const Table& t) { return update(t, "score", "0.25 * id"); }, "score = 2.5", 1},
      {"update under a filter", [](const Table& t) { return update(t, "score", "id - 0.5", "id < 4"); }, "score < 0",
       1},
      {"update of an integer column", [](const Table& t) { return update(t, "id", "id * 2.0"); }, "id = 22", 1},
      {"new column", [](const Table& t) { return add_column(t, "q", "id * 0.25"); }, "q = 0.75", 1},
      {"new column, literal first", [](const Table& t) { return add_column(t, "q", "0.25 * id"); }, "q > 2.5",
       kRows - 11},
      {"new column, integer literal keeps the integer", [](const Table& t) { return add_column(t, "q", "id + 1"); },
       "q = 12", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db d;
    Table t = d.create("scores");
    if (c.change) {
      auto changed = c.change(t);
      ASSERT_TRUE(changed.has_value()) << changed.error().display();
      EXPECT_EQ(run(t->version()).value(), 2u);
    }
    auto n = run(t.count_rows(c.filter));
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(n.value(), c.count) << c.filter;
  }
  // The new column holds the widened values.
  Db d;
  Table t = d.create("scores");
  ASSERT_TRUE(add_column(t, "q", "id * 0.25").has_value());
  EXPECT_EQ(run(t.schema()).value()->field_with_name("q")->type(), col::DataType::float64());
  // A comparison still takes the column's type and refuses a literal that
  // does not fit it.
  auto refused = run(t.count_rows(std::string("id = 0.5")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Vexil);
  EXPECT_EQ(refused.error().display().rfind(
                "vexil error: Invalid user input: Received literal Float64(0.5) and could not convert to literal of "
                "type 'Int64'",
                0),
            0u)
      << refused.error().display();
}

// An index over no rows is refused (its key array cannot be built from no
// values), whether the table was created empty or emptied; nothing is
// committed, and the same request succeeds once the table has rows.
TEST(TableRequests, ScalarIndexesOnTablesWithoutRows) {
  struct Case {
    IndexChoice choice;
    std::string column;
    std::string message;
  };
  const std::vector<Case> kinds = {
      {index::BTree{}, "id", "Empty iterator passed to ScalarValue::iter_to_array"},
      {index::Bitmap{}, "label", "Empty iterator passed to ScalarValue::iter_to_array"},
      {index::LabelList{}, "tags", "Empty iterator passed to ScalarValue::iter_to_array"},
  };
  for (Holding holding : {Holding::CreatedEmpty, Holding::EmptiedByDelete}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(holding_name(holding)) + ", " + k.column);
      Db d;
      Table t = d.create("scores", holding);
      const uint64_t version = run(t->version()).value();
      auto refused = index_on(t, k.choice, k.column);
      ASSERT_FALSE(refused.has_value());
      EXPECT_NE(refused.error().display().find(k.message), std::string::npos) << refused.error().display();
      EXPECT_EQ(run(t->version()).value(), version);
      EXPECT_TRUE(run(t->list_indices()).value().empty());

      ASSERT_TRUE(run(t.add(scores(100, 5))).has_value());
      auto built = index_on(t, k.choice, k.column);
      ASSERT_TRUE(built.has_value()) << built.error().display();
      EXPECT_EQ(run(t->list_indices()).value().size(), 1u);
      EXPECT_EQ(run(t.count_rows(std::string("id >= 100"))).value(), 5u);
    }
  }
}

// A predicate naming a column the table lacks is refused before any row is
// read, whatever the table holds, and commits nothing. A predicate that is
// sound but matches nothing commits one version whatever the table holds.
TEST(TableRequests, PredicatesAreCheckedAgainstTheSchemaWhateverTheRows) {
  struct Request {
    std::string what;
    std::function<Result<void>(const Table&, const std::string&)> run_with;
    ErrorKind kind;  // every request carries the engine's error whole
  };
  const std::vector<Request> requests = {
      {"delete", [](const Table& t, const std::string& p) { return run(t.delete_rows(p)); }, ErrorKind::Vexil},
      {"count",
       [](const Table& t, const std::string& p) -> Result<void> {
         auto n = run(t.count_rows(p));
         if (!n) return pv::Err(std::move(n).error());
         return {};
       },
       ErrorKind::Vexil},
      {"update", [](const Table& t, const std::string& p) { return update(t, "score", "1.0", p); }, ErrorKind::Vexil},
      {"query",
       [](const Table& t, const std::string& p) -> Result<void> {
         auto rows = read_all(t, p);
         if (!rows) return pv::Err(std::move(rows).error());
         return {};
       },
       ErrorKind::Vexil},
  };
  for (Holding holding : {Holding::Rows, Holding::CreatedEmpty, Holding::EmptiedByDelete}) {
    Db d;
    Table t = d.create("scores", holding);
    const uint64_t version = run(t->version()).value();
    uint64_t now = version;
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(holding_name(holding)) + ", " + r.what);
      auto refused = r.run_with(t, "nope > 1");
      // A delete on a table without fragments filters nothing: it commits.
      if (r.what == "delete" && holding != Holding::Rows) {
        ASSERT_TRUE(refused.has_value()) << refused.error().display();
        EXPECT_EQ(run(t->version()).value(), ++now);
        continue;
      }
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), r.kind);
      EXPECT_NE(refused.error().display().find("No field named nope"), std::string::npos) << refused.error().display();
      EXPECT_EQ(run(t->version()).value(), now);
    }
    SCOPED_TRACE(holding_name(holding));
    ASSERT_TRUE(run(t.delete_rows("id > 1000")).has_value());
    EXPECT_EQ(run(t->version()).value(), now + 1);
    EXPECT_EQ(run(t.count_rows()).value(), holding == Holding::Rows ? uint64_t(kRows) : 0u);
  }
}

// After old versions are removed, a table pinned to one of them still reads
// it from the files that remain (its own were kept by the newer versions),
// fails to restore it, and can still move to the newest version.
TEST(TableRequests, PinnedVersionsRemovedByCleanup) {
  Db d;
  Table pinned = d.create("scores");
  ASSERT_TRUE(run(pinned.add(scores(kRows, 3))).has_value());
  ASSERT_TRUE(run(pinned.add(scores(kRows + 3, 3))).has_value());
  ASSERT_TRUE(run(pinned->checkout(1)).has_value());
  EXPECT_EQ(run(pinned.count_rows()).value(), uint64_t(kRows));

  Table latest = d.open("scores");
  table::optimize::PruneVersions prune;
  prune.age_limit = std::chrono::seconds(0);
  prune.delete_unverified_files = true;
  auto pruned = run(latest->optimize(prune));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
  ASSERT_TRUE(pruned->cleanup_stats.has_value());
  EXPECT_EQ(pruned->cleanup_stats->old_versions, 2u);

  Table unpinned = d.open("scores");
  auto fresh = run(unpinned->checkout(1));
  ASSERT_FALSE(fresh.has_value());
  const std::string gone = fresh.error().display();
  EXPECT_NE(gone.find("_versions/1.manifest"), std::string::npos) << gone;
  EXPECT_EQ(run(unpinned->version()).value(), 3u);

  // The pinned handle keeps its version: checking it out again opens
  // nothing, and its reads answer as before.
  ASSERT_TRUE(run(pinned->checkout(1)).has_value());
  EXPECT_EQ(run(pinned->version()).value(), 1u);
  EXPECT_EQ(run(pinned.count_rows()).value(), uint64_t(kRows));
  EXPECT_EQ(run(pinned.count_rows(std::string("id < 3"))).value(), 3u);
  auto rows = read_all(pinned);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows_in(rows.value()), uint64_t(kRows));
  // A restore reads the version's manifest, which is gone: nothing is
  // committed. The read fails as a read of that file (the table is there).
  auto restored = run(pinned->restore());
  ASSERT_FALSE(restored.has_value());
  const std::string unread = restored.error().display();
  EXPECT_NE(unread.find("VexilError(IO)"), std::string::npos) << unread;
  EXPECT_NE(unread.find("_versions/1.manifest"), std::string::npos) << unread;
  // Nothing was restored, and the pinned table moves to the newest version.
  EXPECT_EQ(run(latest->version()).value(), 3u);
  ASSERT_TRUE(run(pinned->checkout_latest()).has_value());
  EXPECT_EQ(run(pinned->version()).value(), 3u);
  EXPECT_EQ(rows_in(read_all(pinned).value()), uint64_t(kRows + 6));
}

// A caller's mistakes reach it in the kind its request was wrong in, with one
// prefix a layer, without internal records or the build machine's paths.
TEST(TableRequests, RefusalsOfCallerMistakes) {
  struct Case {
    std::string what;
    std::function<Result<void>(const Table&)> request;
    ErrorKind kind;
    std::string text;  // the whole display text, or a part of it unless `exact`
    bool exact = true;
    bool shows_schema = false;  // the engine's text names the table's schema record
    bool from_engine = false;   // a Vexil error carrying the engine's own error
  };
  auto with_rows = [](col::SchemaRef schema) {
    std::vector<col::ArrayRef> columns{col::Int64Array::from_values({1}), col::StringArray::from_values({"x"})};
    auto batch = col::RecordBatch::try_new(schema, std::move(columns)).value();
    return std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
  };
  const std::vector<Case> cases = {
      // Updates and deletes give every engine error as a Vexil error
      // carrying it.
      {"update of an unknown column", [](const Table& t) { return update(t, "nope", "1"); }, ErrorKind::Vexil,
       "Column 'nope' does not exist in dataset schema: Field(id=0, name=id, type=int64)\n", false, true, true},
      {"update with a literal that does not fit", [](const Table& t) { return update(t, "id", "1", "id = 'a'"); },
       ErrorKind::Vexil, "Received literal Utf8(a) and could not convert to literal of type 'Int64'", false, false,
       true},
      {"update with text that is no expression", [](const Table& t) { return update(t, "id", "1 +"); },
       ErrorKind::Vexil, "Expression is not valid: 1 +", false, false, true},
      {"filter on an unknown column", [](const Table& t) { return run(t.delete_rows("nope = 1")); }, ErrorKind::Vexil,
       "No field named nope. Valid fields are id, score, label, tags, _rowid, _rowaddr.", false, false, true},
      {"new column that exists", [](const Table& t) { return add_column(t, "id", "1"); }, ErrorKind::Vexil,
       "Column id already exists in the dataset", false, false, true},
      {"new column from an unknown column", [](const Table& t) { return add_column(t, "q", "nope + 1"); },
       ErrorKind::Vexil, "No field named nope", false, false, true},
      {"drop of an unknown column", [](const Table& t) { return run(t->drop_columns({"nope"})); }, ErrorKind::Vexil,
       "Column nope does not exist in the dataset", false, false, true},
      {"rows of another schema",
       [&](const Table& t) {
         auto other = col::Schema::make({col::Field::make("id", col::DataType::int64(), true),
                                         col::Field::make("other", col::DataType::utf8(), true)});
         return run(t.add(with_rows(other)));
       },
       ErrorKind::Vexil, "Append with different schema: fields did not match, missing=[], unexpected=[other]", false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db d;
    Table t = d.create("scores");
    auto refused = c.request(t);
    ASSERT_FALSE(refused.has_value());
    const std::string text = refused.error().display();
    EXPECT_EQ(refused.error().kind(), c.kind) << text;
    if (c.exact) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // No engine prefix or location, and no schema record, unless the error
    // carries the engine's own.
    for (const char* engine : {"Invalid user input", "VexilError(", "vexil error", ".cc:", "Schema {", "Field("}) {
      if (c.from_engine) break;
      if (c.shows_schema && std::string_view(engine) == "Schema {") continue;
      EXPECT_EQ(text.find(engine), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(PV_SOURCE_ROOT), std::string::npos) << text;
    EXPECT_EQ(text.find(PV_BINARY_ROOT), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vexildb
