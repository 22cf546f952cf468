// Changes through a table on a real directory: inserts, deletes, column
// drops, creation modes and index requests, each one version.
#include <gtest/gtest.h>

#include <mutex>

#include "pv/tracing/tracing.h"

#include "chunk_tables.h"
#include "test_support.h"
#include "vexildb/connection.h"
#include "vexildb/names.h"
#include "vexildb/table/engine.h"

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::chunk_schema;
using testing::random_rows;
using testing::run;
using testing::TempDir;
namespace col = pv::columnar;

// The vector width of every table made through Db and of the rows added to those tables; the two
// have to agree. Only the index defaults test uses a wider table of its own.
constexpr int kDim = 8;

// Fixes the helper's vector width, so a test just declares a Db and gets a database of its own.
// The tests count versions, rows and files from the first create, and so rely on not sharing one.
struct Db : testing::ChunkDb {
  Db() : ChunkDb(kDim) {}
};

// A table's count is the dataset's: with a filter or not, the dataset's
// count has a span of its own, and a filtered count's scanner counts inside
// it.
TEST(TableChanges, ACountRunsInsideTheDatasetsCountSpan) {
  // Records each new span as a pair: its own "target name" and that of its parent, with an empty
  // string for a span without a parent.
  struct Spans final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      std::lock_guard lock(mu);
      made.emplace_back(s.target + " " + s.name,
                        s.parent.is_none() ? std::string() : s.parent.data()->target + " " + s.parent.data()->name);
    }
    // Returns a copy made under the lock that on_span_new takes, so the caller's list stays
    // unchanged even if another thread opens a span meanwhile.
    std::vector<std::pair<std::string, std::string>> seen() {
      std::lock_guard lock(mu);
      return made;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> made;
  };
  Db d;
  Table t = d.create("docs", 10);
  // The pairs are span and parent, in the order the spans were opened. The unfiltered count has
  // the dataset's span alone; the filtered one adds the scanner's span with the dataset's as its
  // parent.
  const std::pair<std::optional<std::string>, std::vector<std::pair<std::string, std::string>>> cases[] = {
      {std::nullopt, {{"vexil::dataset count_rows", ""}}},
      {std::string("id = 'id3'"),
       {{"vexil::dataset count_rows", ""}, {"vexil::dataset::scanner count_rows", "vexil::dataset count_rows"}}},
  };
  for (const auto& [filter, want] : cases) {
    SCOPED_TRACE(filter.value_or("no filter"));
    auto spans = std::make_shared<Spans>();
    // Installed after the table is made and dropped at the end of each round, so a case sees the
    // spans of its own count and not those of the create or of the other case.
    pv::tracing::ScopedSubscriber watching(spans);
    EXPECT_EQ(run(t.count_rows(filter)).value(), filter ? 1u : 10u);
    std::vector<std::pair<std::string, std::string>> counts;
    for (const auto& s : spans->seen())
      if (s.first.ends_with(" count_rows")) counts.push_back(s);
    EXPECT_EQ(counts, want);
  }
}

// One handle is followed through its versions: the create is 1, the delete 2, the column drop 3.
// Refused calls in between must leave the number where it was, which is why it is read again after
// them.
TEST(TableChanges, DeleteAndDropColumns) {
  Db d;
  Table t = d.create("docs", 10);
  EXPECT_EQ(run(t->version()).value(), 1u);
  // The second literal holds an apostrophe, which has to be quoted to stay inside the string. It
  // matches no row, so ten rows become nine.
  ASSERT_TRUE(run(t.delete_rows("id = " + quote_literal("id3") + " OR id = " + quote_literal("it's"))).has_value());
  EXPECT_EQ(run(t->version()).value(), 2u);
  EXPECT_EQ(run(t.count_rows()).value(), 9u);
  EXPECT_EQ(run(t.count_rows(std::string("id = 'id3'"))).value(), 0u);

  // One unknown name refuses the whole request: "text" exists, yet it is not dropped, and the
  // later drop of "text" alone still finds it.
  auto unknown = run(t->drop_columns({"text", "nope"}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().display().find("Column nope does not exist in the dataset"), std::string::npos);
  // These three are all the columns the table has.
  auto all = run(t->drop_columns({"id", "text", "vector"}));
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().display().find("Cannot drop all columns from a dataset"), std::string::npos);
  EXPECT_EQ(run(t->version()).value(), 2u);

  ASSERT_TRUE(run(t->drop_columns({"text"})).has_value());
  EXPECT_EQ(run(t->version()).value(), 3u);
  auto schema = run(t.schema()).value();
  ASSERT_EQ(schema->num_fields(), 2u);
  EXPECT_EQ(schema->field(1).name(), "vector");
  EXPECT_EQ(run(t.count_rows()).value(), 9u);

  // Older versions stay readable.
  ASSERT_TRUE(run(t->checkout(1)).has_value());
  EXPECT_EQ(run(t.count_rows()).value(), 10u);
  EXPECT_EQ(run(t.schema()).value()->num_fields(), 3u);
  // A checked-out table refuses every writer.
  for (auto r : {run(t.add(chunk_reader(random_rows("x", 1, kDim, 2), kDim))), run(t.delete_rows("true")),
                 run(t->drop_columns({"text"}))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Invalid input, table cannot be modified when a specific version is checked out");
  }
  // Only the join column is set, with no action for matched or unmatched rows. The same request is
  // sent twice: here the checkout refuses it, and after checkout_latest it gets as far as the
  // engine's own check.
  table::MergeInsertRequest merge;
  merge.on_columns = {"id"};
  auto merged = run(t->merge_insert(merge, chunk_reader(random_rows("x", 1, kDim, 2), kDim)));
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().kind(), ErrorKind::InvalidInput);
  ASSERT_TRUE(run(t->checkout_latest()).has_value());
  // Still 3: none of the four refused writes published a version.
  EXPECT_EQ(run(t->version()).value(), 3u);
  // Not checked out: the engine refuses a merge that would change nothing.
  auto later = run(t->merge_insert(merge, chunk_reader(random_rows("x", 1, kDim, 2), kDim)));
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().display().find("The merge insert job is not configured to change the data in any way"),
            std::string::npos)
      << later.error().display();
}

// The steps build on one another, so their order matters. The table goes from 4 rows to 2 by
// overwrite, then to 5 by append, and stays at 5 rows and version 3 through the open and the two
// refusals.
TEST(TableChanges, CreationModes) {
  Db d;
  Table first = d.create("docs", 4);

  // Overwrite: a new version with the new rows only.
  connection::TableCreateOptions over;
  over.name = "docs";
  over.mode = connection::TableCreateMode::Overwrite;
  auto replaced = run(d.db->create_table(std::move(over), chunk_reader(random_rows("n", 2, kDim, 3), kDim)));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  // Overwriting continues the table's history: this is version 2, not a new table starting again
  // at 1.
  EXPECT_EQ(run(replaced.value()->version()).value(), 2u);
  EXPECT_EQ(run(replaced->count_rows()).value(), 2u);

  // Append write parameters in Create mode append to the existing table.
  connection::TableCreateOptions append;
  append.name = "docs";
  append.write_params = connection::WriteParams{};
  // The create mode is left at its default, so it is the write parameters that turn this call into
  // an append: 2 + 3 = 5 rows.
  append.write_params->mode = connection::WriteMode::Append;
  auto appended = run(d.db->create_table(std::move(append), chunk_reader(random_rows("a", 3, kDim, 4), kDim)));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  EXPECT_EQ(run(appended->count_rows()).value(), 5u);

  // Open if exists: same schema opens (nothing written), another fails.
  connection::TableCreateOptions open;
  open.name = "docs";
  open.mode = connection::TableCreateMode::OpenIfExists;
  bool called = false;
  // The callback is handed the open options and returns the ones to use. The flag shows that the
  // call took the open path; the one row passed with it is not written, and the count stays 5.
  open.open_if_exists = [&](connection::TableOpenOptions o) {
    called = true;
    return o;
  };
  auto opened = run(d.db->create_table(open, chunk_reader(random_rows("o", 1, kDim, 5), kDim)));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_TRUE(called);
  EXPECT_EQ(run(opened->count_rows()).value(), 5u);
  // This schema has one column where the table has three. Its reader carries no batches, so the
  // schema alone causes the refusal.
  auto other = col::Schema::make({col::Field::make("id", col::DataType::utf8(), false)});
  auto mismatch = run(
      d.db->create_table(open, std::make_unique<col::VectorRecordBatchReader>(other, std::vector<col::RecordBatch>{})));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(), "Schema Error: Provided schema does not match existing table schema");

  // Create over an existing table: refused, nothing visible written.
  connection::TableCreateOptions create;
  create.name = "docs";
  auto exists = run(d.db->create_table(create, chunk_reader(random_rows("c", 1, kDim, 6), kDim)));
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().display(), "Table 'docs' already exists");
  // A fresh handle reads the state from storage: version 3 means that neither the open nor the
  // refused create published anything.
  auto reopened = run(d.db->open_table("docs")).value();
  EXPECT_EQ(run(reopened->version()).value(), 3u);
  EXPECT_EQ(run(reopened.count_rows()).value(), 5u);

  // A table created through the connection shares its registry; an opened
  // one has its own.
  EXPECT_EQ(first.embedding_registry().get(), d.db->embedding_registry.get());
  EXPECT_NE(reopened.embedding_registry().get(), d.db->embedding_registry.get());
}

// Adding rows: the add mode decides unless write parameters are given, in
// which case their mode and limits apply.
TEST(TableChanges, AddModesAndWriteParameters) {
  // Counts what lies in the folder, including files that only older versions use. Each true adds
  // 1.
  auto data_files = [](const Db& d) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.dir.path() / "docs.vexil" / "data"))
      n += e.is_regular_file();
    return n;
  };
  struct Case {
    const char* name;
    table::AddDataMode mode;
    std::optional<connection::WriteParams> params;
    // The rows are the table's total after the add, while new_files is the growth of the data
    // folder.
    uint64_t rows_after;
    size_t new_files;
  };
  connection::WriteParams append;
  append.mode = connection::WriteMode::Append;
  connection::WriteParams one_row_files = append;
  one_row_files.max_rows_per_file = 1;
  // Every case adds 3 rows to a table of 4, so appending gives 7 and overwriting 3. In the third
  // case the parameters' append wins over the overwrite mode. In the last, a limit of one row
  // spreads the 3 rows over 3 files.
  const Case cases[] = {
      {"append mode", table::AddDataMode::Append, std::nullopt, 7, 1},
      {"overwrite mode", table::AddDataMode::Overwrite, std::nullopt, 3, 1},
      {"append parameters over the overwrite mode", table::AddDataMode::Overwrite, append, 7, 1},
      {"a row limit per file", table::AddDataMode::Append, one_row_files, 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so that every count starts from the same 4 rows.
    Db d;
    Table t = d.create("docs", 4);
    const size_t before = data_files(d);
    table::AddDataOptions options;
    options.mode = c.mode;
    options.write_params = c.params;
    auto added = run(t.add(chunk_reader(random_rows("n", 3, kDim, 7), kDim), options));
    ASSERT_TRUE(added.has_value()) << added.error().display();
    EXPECT_EQ(run(t.count_rows()).value(), c.rows_after);
    // An overwrite leaves the old version's files on disk, so it too shows a growth of 1. The
    // subtraction is unsigned and relies on the folder never shrinking.
    EXPECT_EQ(data_files(d) - before, c.new_files);
  }
  // Parameters in the create mode refuse to write over the table.
  Db d;
  Table t = d.create("docs", 4);
  table::AddDataOptions create;
  // Default parameters carry the create mode, and once parameters are given they decide instead of
  // the add mode, so this add meets an existing table.
  create.write_params = connection::WriteParams{};
  auto refused = run(t.add(chunk_reader(random_rows("n", 3, kDim, 7), kDim), create));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("already exists"), std::string::npos) << refused.error().display();
  EXPECT_EQ(run(t.count_rows()).value(), 4u);
}

TEST(TableChanges, IndexRequestsAreChecked) {
  Db d;
  Table t = d.create("docs", 3);
  // Sends one request, with everything but the index choice and the columns left at its default.
  auto request = [&](IndexChoice choice, std::vector<std::string> columns) {
    IndexRequest r;
    r.index = std::move(choice);
    r.columns = std::move(columns);
    return run(t->create_index(std::move(r)));
  };
  struct Case {
    IndexChoice choice;
    std::string column;
    ErrorKind kind;
    std::string message;
  };
  // The error kind follows the index family: Bitmap, FTS, LabelList and BTree report Schema, and
  // the four IVF kinds report InvalidInput. Each message is a prefix, since some go on to describe
  // the column's data type.
  const Case cases[] = {
      {index::Bitmap{}, "vector", ErrorKind::Schema,
       "Schema Error: A Bitmap index cannot be created on the field `vector` which has data type"},
      {index::IvfPq{}, "text", ErrorKind::InvalidInput,
       "Invalid input, An IVF PQ index cannot be created on the column `text` which has data type"},
      {index::FTS{}, "vector", ErrorKind::Schema, "Schema Error: A FTS index cannot be created on the field `vector`"},
      {index::IvfHnswSq{}, "id", ErrorKind::InvalidInput,
       "Invalid input, An IVF HNSW SQ index cannot be created on the column `id`"},
      {index::LabelList{}, "text", ErrorKind::Schema, "Schema Error: A LabelList index cannot be created"},
      {index::BTree{}, "vector", ErrorKind::Schema,
       "Schema Error: A BTree index cannot be created on the field `vector` which has data type"},
      {index::IvfFlat{}, "text", ErrorKind::InvalidInput,
       "Invalid input, An IVF Flat index cannot be created on the column `text`"},
      {index::IvfHnswPq{}, "id", ErrorKind::InvalidInput,
       "Invalid input, An IVF HNSW PQ index cannot be created on the column `id`"},
  };
  for (const auto& c : cases) {
    auto r = request(c.choice, {c.column});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.error().display().rfind(c.message, 0), 0u) << r.error().display();
  }
  // No column and several columns are refused alike.
  for (const std::vector<std::string>& columns : {std::vector<std::string>{}, std::vector<std::string>{"id", "text"}}) {
    auto r = request(index::BTree{}, columns);
    ASSERT_FALSE(r.has_value()) << columns.size();
    EXPECT_EQ(r.error().display(), "Schema Error: Multi-column (composite) indices are not yet supported");
  }
  // A column the table lacks comes back as the Arrow kind, not the Schema kind of the refusals
  // above.
  auto missing = request(index::BTree{}, {"nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Arrow);

  EXPECT_TRUE(run(t->list_indices()).value().empty());
  // Statistics of an index that does not exist are an empty value inside a successful result, not
  // an error.
  EXPECT_FALSE(run(t->index_stats("vector_idx")).value().has_value());

  // Checks pass, then the engine trains the table's default vector index:
  // three rows cannot train its codebook, and nothing is listed.
  auto built = request(index::Auto{}, {"vector"});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), ErrorKind::Vexil) << built.error().display();
  EXPECT_NE(built.error().display().find("Not enough rows to train PQ"), std::string::npos) << built.error().display();
  EXPECT_TRUE(run(t->list_indices()).value().empty());
  // On a checked-out table the write access is refused after the checks.
  ASSERT_TRUE(run(t->checkout(1)).has_value());
  // This request is valid for the string column `id`, so the refusal can only come from the
  // checkout.
  auto pinned = request(index::BTree{}, {"id"});
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().kind(), ErrorKind::InvalidInput);
}

// Only the plan is looked at: the choice and its parameters are worked out from the table's rows
// and width, and no index is trained here.
TEST(TableChanges, IndexDefaultsFromTheTable) {
  Db d;
  connection::TableCreateOptions o;
  o.name = "big";
  constexpr int kWide = 1024;
  auto made = run(d.db->create_table(std::move(o), chunk_reader(random_rows("b", 10000, kWide, 9), kWide)));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // The cast is unchecked and counts on the connection having made a NativeTable. The reference is
  // valid only while `made` holds the table.
  const auto& native = static_cast<const table::NativeTable&>(*made->inner());
  auto plan = [&](IndexChoice choice) {
    IndexRequest r;
    r.index = std::move(choice);
    r.columns = {"vector"};
    return run(table::plan_index_build(native, std::move(r)));
  };
  auto pq = plan(index::IvfPq{});
  ASSERT_TRUE(pq.has_value()) << pq.error().display();
  EXPECT_EQ(pq->kind, IndexType::Vector);
  const auto& params = static_cast<const VectorIndexParams&>(*pq->params);
  // The stages are ordered, IVF first and PQ second. The size is asserted before indexing, and
  // std::get throws if a stage is of another type.
  ASSERT_EQ(params.stages.size(), 2u);
  // For 10,000 rows, 100 partitions hold 100 rows each on average. The 64 sub-vectors below split
  // 1,024 dimensions into pieces of 16.
  EXPECT_EQ(std::get<IvfStage>(params.stages[0]).num_partitions, 100u);
  EXPECT_EQ(std::get<PqStage>(params.stages[1]).num_sub_vectors, 64u);
  EXPECT_EQ(params.metric_type, DistanceType::L2);

  // Left to choose, the planner gives the vector column the same 100 partitions as the explicit
  // request.
  auto autochosen = plan(index::Auto{});
  ASSERT_TRUE(autochosen.has_value());
  EXPECT_EQ(std::get<IvfStage>(static_cast<const VectorIndexParams&>(*autochosen->params).stages[0]).num_partitions,
            100u);
  index::IvfHnswSq sq;
  auto graph = plan(sq);
  ASSERT_TRUE(graph.has_value());
  // 10,000 x 1,024 / 1,280,000,000 rounds down to 0: one partition.
  EXPECT_EQ(std::get<IvfStage>(static_cast<const VectorIndexParams&>(*graph->params).stages[0]).num_partitions, 1u);
  // No index choice is set: for a string column the default resolves to a B-tree.
  IndexRequest id_index;
  id_index.columns = {"id"};
  auto btree = run(table::plan_index_build(native, std::move(id_index)));
  ASSERT_TRUE(btree.has_value());
  EXPECT_EQ(btree->kind, IndexType::BTree);
  EXPECT_EQ(btree->params->index_name(), "__vexil_scalar_index");
}

}  // namespace
}  // namespace vexildb
