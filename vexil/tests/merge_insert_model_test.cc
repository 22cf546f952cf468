// Merge-inserts into datasets written by the insert path, checked against
// an in-memory model of the table: every choice of the three behaviours in
// whole-row mode, both data-file formats, stable row ids, column rewrites,
// the refused jobs, concurrent writers and the emulated S3 store.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "dataset_test_support.h"
#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"
#include "pv/tracing/tracing.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/dataset/write/merge_insert.h"

namespace vexil::dataset::write::merge_insert {
namespace {

namespace cl = pv::columnar;
using pv::runtime::block_on;
using vexil_core::ErrorKind;
using vexil_encoding::version::VexilFileVersion;

// The id column is the one field that refuses nulls. Tests that need a null id or key therefore
// build a schema of their own.
cl::SchemaRef row_schema() {
  return cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("price", cl::DataType::int64(), true),
       cl::Field::make("a", cl::DataType::int32(), true), cl::Field::make("tag", cl::DataType::utf8(), true)});
}

// One row as read back: price, a, tag (nulls as nullopt).
struct Row {
  // The defaulted equality treats two nullopt values as equal, so a null read back matches a null
  // in the model, which SQL comparison would not grant.
  std::optional<int64_t> price;
  std::optional<int32_t> a;
  std::optional<std::string> tag;
  friend bool operator==(const Row&, const Row&) = default;
};
using Table = std::map<int64_t, Row>;

// Lets gtest print a Row when tables differ. The lambda is generic because the three optionals
// hold different types; a missing value prints as a bare null.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  auto opt = [&](const auto& v) {
    if (v) {
      os << *v;
    } else {
      os << "null";
    }
  };
  os << "{";
  opt(r.price);
  os << ",";
  opt(r.a);
  os << ",";
  opt(r.tag);
  return os << "}";
}

// Builds one column per schema field, in schema order, walking the whole map once for each. The
// map iterates by ascending id, so position i is the same row in every column, and an empty table
// gives a batch of zero rows. Any name other than id, price or a is built as a string column, so
// the helper suits schemas using these four names.
cl::RecordBatch batch_of(const cl::SchemaRef& schema, const Table& t) {
  std::vector<cl::ArrayRef> columns;
  for (const auto& f : schema->fields()) {
    if (f->name() == "id") {
      cl::Int64Builder b;
      for (const auto& [id, r] : t) b.append_value(id);
      columns.push_back(b.finish());
    } else if (f->name() == "price") {
      cl::Int64Builder b;
      for (const auto& [id, r] : t) b.append_option(r.price);
      columns.push_back(b.finish());
    } else if (f->name() == "a") {
      cl::Int32Builder b;
      for (const auto& [id, r] : t) b.append_option(r.a);
      columns.push_back(b.finish());
    } else {
      cl::StringBuilder b;
      for (const auto& [id, r] : t) {
        if (r.tag) {
          b.append_value(*r.tag);
        } else {
          b.append_null();
        }
      }
      // Finishing a string builder can fail and returns a result to unwrap, unlike the integer
      // builders above.
      columns.push_back(b.finish().value());
    }
  }
  return cl::RecordBatch::try_new(schema, std::move(columns)).value();
}

// Rows 0..n-1: price = 10 * id, a = id, tag "old".
Table model(int64_t n) {
  Table t;
  // Id 4 becomes {40, 4, "old"}. Since a equals id here, the condition "target.a > 3" selects ids
  // 4 to 9 of a fresh dataset.
  for (int64_t id = 0; id < n; ++id) t[id] = Row{10 * id, int32_t(id), "old"};
  return t;
}

// Scans the dataset back into the model's form, so that a plain == compares them whatever order
// the rows arrive in. The function returns a value and so cannot use ASSERT macros: it records a
// failure with EXPECT and returns what it has gathered so far.
Table read_all(const Dataset& ds) {
  auto batches = block_on(scanner::scan(ds).try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  Table t;
  if (!batches) return t;
  for (const auto& b : batches.value()) {
    // A cast to the wrong array type gives a null pointer, as does a null column, so the check
    // below covers both before anything is dereferenced. The tag column keeps its generic type and
    // is read through value_to_string.
    auto id = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
    auto price = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("price"));
    auto a = std::dynamic_pointer_cast<const cl::Int32Array>(b.column_by_name("a"));
    auto tag = b.column_by_name("tag");
    EXPECT_TRUE(id && price && a && tag);
    if (!(id && price && a && tag)) return t;
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      // The map can hold an id once, so a duplicate row would vanish on assignment. Checking first
      // turns a row stored twice into a test failure.
      EXPECT_EQ(t.count(id->value(i)), 0u) << "row " << id->value(i) << " read twice";
      Row r;
      if (!price->is_null(i)) r.price = price->value(i);
      if (!a->is_null(i)) r.a = a->value(i);
      if (!tag->is_null(i)) r.tag = tag->value_to_string(i);
      t[id->value(i)] = r;
    }
  }
  return t;
}

// Needs at least one batch, since the schema comes from the first. It is taken before the vector
// is moved; inside the call the order of the two arguments would not be guaranteed.
std::unique_ptr<cl::RecordBatchReader> reader_of(std::vector<cl::RecordBatch> batches) {
  auto schema = batches[0].schema();
  return std::make_unique<cl::VectorRecordBatchReader>(schema, std::move(batches));
}

// How a test dataset is written. An unset version leaves the choice of data-file format to the
// writer's default, and name serves the trace output.
struct Layout {
  const char* name;
  std::optional<VexilFileVersion> version;
  bool stable_row_ids;
};
// Relies on the writer's default version, as kStableRowIds does; changing that default changes
// what both of these layouts exercise.
const Layout kSecondFormat{"second format", std::nullopt, false};
const Layout kFirstFormat{"first format", VexilFileVersion::Legacy, false};
const Layout kStableRowIds{"stable row ids", std::nullopt, true};

// Ten rows in two fragments of five.
Dataset write_ten(const std::string& uri, const Layout& layout,
                  std::optional<vexil_io::StoreParams> store = std::nullopt) {
  // The limit of five rows per file splits the ten rows into ids 0 to 4 and ids 5 to 9. Several
  // tests depend on this split, among them the fragment removal and the concurrent writer cases.
  DatasetWriteParams p;
  p.max_file_rows = 5;
  p.storage_version = layout.version;
  p.move_stable_row_ids = layout.stable_row_ids;
  p.object_store_params = std::move(store);
  auto ds = block_on(write_dataset(uri, p, reader_of({batch_of(row_schema(), model(10))})));
  EXPECT_TRUE(ds.has_value()) << ds.error().display();
  return std::move(ds).value();
}

// The three behaviours, as the model applies them and as the job is told.
enum class Matched { DoNothing, UpdateAll, UpdateIfA };  // UpdateIf: "target.a > 3"
enum class BySource { Keep, Delete, DeleteIfId };        // DeleteIf: "id < 2"

// One value drives both job_of, which configures the real merge, and apply, which computes the
// expected result. The two must read it alike, so a new enumerator or a changed condition has to
// be handled in both.
struct Choice {
  Matched matched;
  bool insert;
  BySource by_source;
};

// The enum values index the arrays directly, so the strings must stay in the order in which the
// enumerators are declared.
std::string name_of(const Choice& c) {
  const char* m[] = {"nothing", "update all", "update if"};
  const char* s[] = {"keep", "delete", "delete if"};
  return fmt::format("{} / {} / {}", m[int(c.matched)], c.insert ? "insert" : "no insert", s[int(c.by_source)]);
}

// Translates a Choice into builder calls. DoNothing and Keep make no call, so they exercise the
// builder's defaults for those two behaviours. PV_TRY passes a refused key list or condition to
// the caller as a failed result, and the final try_build can fail as well.
Result<MergeInsertJob> job_of(DatasetPtr ds, const Choice& c, std::vector<std::string> keys = {"id"}) {
  auto builder = PV_TRY(MergeInsertBuilder::try_new(ds, std::move(keys)));
  switch (c.matched) {
    case Matched::DoNothing:
      break;
    case Matched::UpdateAll:
      builder.when_matched(WhenMatched::update_all());
      break;
    case Matched::UpdateIfA:
      // This text and "id < 2" below are repeated as C++ conditions in apply; changing one side
      // alone makes the model disagree with the merge.
      builder.when_matched(PV_TRY(WhenMatched::update_if(*ds, "target.a > 3")));
      break;
  }
  // Set in both cases because the builder inserts unless told otherwise; leaving the call out
  // would turn "no insert" into an insert.
  builder.when_not_matched(c.insert ? WhenNotMatched::InsertAll : WhenNotMatched::DoNothing);
  switch (c.by_source) {
    case BySource::Keep:
      break;
    case BySource::Delete:
      builder.when_not_matched_by_source(WhenNotMatchedBySource::delete_all());
      break;
    case BySource::DeleteIfId:
      builder.when_not_matched_by_source(PV_TRY(WhenNotMatchedBySource::delete_if(*ds, "id < 2")));
      break;
  }
  return builder.try_build();
}

// The naive evaluation of one merge over the model.
std::pair<Table, MergeRowCounts> apply(const Table& target, const Table& source, const Choice& c) {
  // Works on a copy and looks ids up in the untouched target, so a row inserted or replaced here
  // cannot influence a later decision. For update if / insert / delete if over model(10) and
  // source_rows(), ids 12 and 13 are inserted, 4 and 7 updated, and 0 and 1 deleted, while 3 stays
  // because its a is not above 3: counts {2, 2, 2}.
  Table out = target;
  MergeRowCounts counts;
  for (const auto& [id, row] : source) {
    auto it = target.find(id);
    if (it == target.end()) {
      if (c.insert) {
        out[id] = row;
        ++counts.inserted_rows;
      }
      continue;
    }
    // The test of the optional comes first because a null a makes "target.a > 3" null rather than
    // true, and such a row is left alone. The condition looks at the old target row, not at the
    // source row.
    const bool replace =
        c.matched == Matched::UpdateAll || (c.matched == Matched::UpdateIfA && it->second.a && *it->second.a > 3);
    if (replace) {
      out[id] = row;
      ++counts.updated_rows;
    }
  }
  for (const auto& [id, row] : target) {
    // A matched target row is exempt from deletion even when the update condition left it
    // unchanged. Looping over target while erasing from out also keeps the iteration valid.
    if (source.count(id)) continue;
    const bool remove = c.by_source == BySource::Delete || (c.by_source == BySource::DeleteIfId && id < 2);
    if (remove) {
      out.erase(id);
      ++counts.deleted_rows;
    }
  }
  return {out, counts};
}

// Ids 3, 4 and 7 match (one in each fragment and two in the first); 12 and
// 13 are new.
Table source_rows(int64_t round = 0) {
  // Round 0 gives id 3 the price 1003 and round 1 gives it 2003, so a second merge that failed to
  // replace the first one's rows would show. The negative a means that an id written by one round
  // no longer satisfies "target.a > 3" in the next.
  Table t;
  for (int64_t id : {3, 4, 7, 12, 13}) t[id] = Row{1000 * (round + 1) + id, int32_t(-id), "new"};
  return t;
}

Result<MergeInsertResult> run(const MergeInsertJob& job, const cl::SchemaRef& schema, const Table& source) {
  // execute_reader is called on an rvalue and consumes the job, so a copy is spent and the
  // caller's job stays usable. The whole source arrives as a single batch.
  MergeInsertJob copy = job;
  return block_on(std::move(copy).execute_reader(reader_of({batch_of(schema, source)})));
}

// Gives each test a scratch directory and removes it afterwards. The helpers are public because
// check_two_rounds is a free function that takes the fixture by reference.
class MergeInsertTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dataset::testing::scratch_dir("merge-insert"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 public:
  std::string uri() const { return dir_.string(); }
  // Tests that loop over cases call this before each write, so that every case starts from an
  // empty directory and its dataset begins at version 1.
  void reset() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Counts directories as well as files, at any depth, so a comparison of two counts notices a new
  // entry of either kind.
  size_t file_count() const {
    return size_t(std::distance(std::filesystem::recursive_directory_iterator(dir_),
                                std::filesystem::recursive_directory_iterator()));
  }
  std::filesystem::path dir_;
};

// Three matched behaviours, two insert settings and three by-source behaviours make 18
// combinations. The one that changes nothing is left out because try_build refuses it, which
// leaves 17.
std::vector<Choice> every_choice() {
  std::vector<Choice> out;
  for (Matched m : {Matched::DoNothing, Matched::UpdateAll, Matched::UpdateIfA})
    for (bool insert : {false, true})
      for (BySource s : {BySource::Keep, BySource::Delete, BySource::DeleteIfId})
        if (!(m == Matched::DoNothing && !insert && s == BySource::Keep)) out.push_back({m, insert, s});
  return out;
}

// Two merges in a row, so that the second finds rows the first wrote into
// new fragments (whose row ids, with stable row ids, are not addresses).
void check_two_rounds(MergeInsertTest& t, const Layout& layout, const Choice& c) {
  // The ASSERT macros in this function return from it alone; a caller's loop goes on with its next
  // choice.
  auto ds = std::make_shared<const Dataset>(write_ten(t.uri(), layout));
  // Confirms that the layout really took effect, so the stable row id case cannot pass by quietly
  // testing a dataset without them.
  ASSERT_EQ((ds->manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0, layout.stable_row_ids);
  Table want = model(10);
  // Entry v holds the expected table of version v + 1, starting with the initial write as version
  // 1.
  std::vector<Table> history{want};
  DatasetPtr current = ds;
  for (int64_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto job = job_of(current, c);
    ASSERT_TRUE(job.has_value()) << job.error().display();
    const Table source = source_rows(round);
    // With update all / insert / delete, round 0 inserts 2 rows, updates 3 and deletes 7, leaving
    // ids 3, 4, 7, 12 and 13. Round 1 then matches all five and expects 0, 5 and 0.
    auto [next_want, counts] = apply(want, source, c);
    auto r = run(job.value(), row_schema(), source);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value().stats, counts) << "inserted " << r.value().stats.inserted_rows << " updated "
                                       << r.value().stats.updated_rows << " deleted " << r.value().stats.deleted_rows;
    // Each merge commits exactly one version, giving 2 and then 3. That holds even when no row
    // changes: update if / no insert / keep finds no row with a above 3 among its matches in the
    // second round, yet version 3 is expected.
    EXPECT_EQ(r.value().dataset->version(), uint64_t(round + 2));
    EXPECT_EQ(read_all(*r.value().dataset), next_want);
    // Asks the scanner for a count on its own, a separate request from reading the rows, so
    // deleted rows must be left out there too.
    EXPECT_EQ(block_on(scanner::scan(*r.value().dataset).count_rows()).value(), next_want.size());
    want = next_want;
    history.push_back(want);
    current = r.value().dataset;
  }
  // Going back through all three versions shows that the merges left the rows of earlier versions
  // readable and unchanged.
  for (size_t v = 0; v < history.size(); ++v) {
    auto old = block_on(current->checkout_version(v + 1));
    ASSERT_TRUE(old.has_value()) << old.error().display();
    EXPECT_EQ(read_all(old.value()), history[v]) << "version " << v + 1;
  }
}

TEST_F(MergeInsertTest, EveryChoiceMatchesTheModel) {
  for (const Choice& c : every_choice()) {
    SCOPED_TRACE(name_of(c));
    reset();
    check_two_rounds(*this, kSecondFormat, c);
  }
}

TEST_F(MergeInsertTest, FirstFormatAndStableRowIds) {
  // Three choices rather than all 17, picked so that each matched behaviour and each by-source
  // behaviour appears once, with inserting both on and off.
  const std::vector<Choice> choices = {{Matched::UpdateAll, true, BySource::Keep},
                                       {Matched::UpdateIfA, false, BySource::Delete},
                                       {Matched::DoNothing, true, BySource::DeleteIfId}};
  for (const Layout* layout : {&kFirstFormat, &kStableRowIds}) {
    for (const Choice& c : choices) {
      SCOPED_TRACE(::testing::Message() << layout->name << ": " << name_of(c));
      reset();
      check_two_rounds(*this, *layout, c);
    }
  }
}

TEST_F(MergeInsertTest, FragmentsLosingEveryRowAreRemoved) {
  auto ds = std::make_shared<const Dataset>(write_ten(uri(), kSecondFormat));
  // Source rows for the second fragment only; the first loses all its rows.
  Table source;
  // These rows match but are never written, because matched rows are left alone. Their price of id
  // rather than 10 * id, and the tag "kept", would show up in the final comparison if they were.
  for (int64_t id = 5; id < 10; ++id) source[id] = Row{id, int32_t(id), "kept"};
  auto job = job_of(ds, {Matched::DoNothing, false, BySource::Delete});
  ASSERT_TRUE(job.has_value());
  auto r = run(job.value(), row_schema(), source);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().stats, (MergeRowCounts{0, 0, 5}));
  const auto& fragments = r.value().dataset->fragments();
  ASSERT_EQ(fragments.size(), 1u);
  // The surviving fragment keeps its id of 1 rather than being renumbered, and having lost no row
  // it carries no deletion file.
  EXPECT_EQ(fragments[0].id, 1u);
  EXPECT_FALSE(fragments[0].deletion_file.has_value());
  Table want = model(10);
  for (int64_t id = 0; id < 5; ++id) want.erase(id);
  EXPECT_EQ(read_all(*r.value().dataset), want);
}

// Removing unmatched target rows reads the whole target, and says so once
// per run; a job that keeps them says nothing.
TEST_F(MergeInsertTest, AWholeTargetReadIsLoggedOnce) {
  for (BySource by_source : {BySource::Keep, BySource::Delete, BySource::DeleteIfId}) {
    SCOPED_TRACE(int(by_source));
    reset();
    auto ds = std::make_shared<const Dataset>(write_ten(uri(), kSecondFormat));
    auto job = job_of(ds, {Matched::UpdateAll, true, by_source});
    ASSERT_TRUE(job.has_value());
    // Opened after the dataset is written and the job built, and renewed on each pass, so it holds
    // the lines of this one run.
    pv::tracing::ScopedCapture log(pv::tracing::Level::info);
    auto r = run(job.value(), row_schema(), source_rows());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto lines = log->find("vexil::dataset::write::merge_insert", pv::tracing::Level::info);
    size_t told = 0;
    for (const auto& l : lines) {
      // The comparison yields 0 or 1, so the sum is the number of lines whose message equals the
      // text in full.
      told += l.message ==
              "The merge insert operation is configured to delete rows from the target table, this requires a "
              "potentially costly full table scan";
    }
    // A conditional delete logs the line as well: its condition narrows what is removed, but
    // unmatched target rows must still be found.
    EXPECT_EQ(told, by_source == BySource::Keep ? 0u : 1u);
  }
}

TEST_F(MergeInsertTest, IntoAnEmptyDataset) {
  DatasetWriteParams p;
  // A batch without rows still carries the schema, which is how the empty dataset gets its
  // columns.
  auto written = block_on(write_dataset(uri(), p, reader_of({batch_of(row_schema(), Table{})})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::make_shared<const Dataset>(std::move(written).value());
  auto job = job_of(ds, {Matched::UpdateAll, true, BySource::Delete});
  ASSERT_TRUE(job.has_value());
  auto r = run(job.value(), row_schema(), source_rows());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Nothing can match, so all five source rows are inserted, and the update and delete behaviours
  // find no rows to act on.
  EXPECT_EQ(r.value().stats, (MergeRowCounts{5, 0, 0}));
  EXPECT_EQ(read_all(*r.value().dataset), source_rows());
}

TEST_F(MergeInsertTest, RefusedJobsCommitNothing) {
  auto ds = std::make_shared<const Dataset>(write_ten(uri(), kSecondFormat));
  // Taken after the initial write, as the baseline for checking that no refused job leaves a file
  // behind.
  const size_t files = file_count();
  auto wide = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("price", cl::DataType::int64(), true),
       cl::Field::make("a", cl::DataType::int32(), true), cl::Field::make("tag", cl::DataType::utf8(), true),
       cl::Field::make("extra", cl::DataType::int32(), true)});
  // Price is narrowed from int64 to int32. The a and tag columns are absent too, but the batch is
  // refused for the type of price.
  auto retyped = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("price", cl::DataType::int32(), true)});

  // An ordinary, valid source. The last case uses it so that the unknown key name is the sole
  // reason for the refusal.
  auto dup = batch_of(row_schema(), source_rows());
  // A null key.
  auto null_key_schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), true), cl::Field::make("price", cl::DataType::int64(), true),
       cl::Field::make("a", cl::DataType::int32(), true), cl::Field::make("tag", cl::DataType::utf8(), true)});
  // One good key and one null, which is why the expected message speaks of 1 row.
  cl::Int64Builder ids;
  ids.append_value(3);
  ids.append_null();
  cl::Int64Builder prices;
  prices.append_value(1);
  prices.append_value(2);
  cl::Int32Builder as;
  as.append_value(1);
  as.append_value(2);
  cl::StringBuilder tags;
  tags.append_value("x");
  tags.append_value("y");
  std::vector<cl::ArrayRef> null_columns{ids.finish(), prices.finish(), as.finish(), tags.finish().value()};
  auto null_key = cl::RecordBatch::try_new(null_key_schema, std::move(null_columns)).value();

  // The text field is looked for as a part of the displayed error, not compared with the whole of
  // it.
  struct Case {
    const char* name;
    Choice choice;
    std::vector<std::string> keys;
    cl::RecordBatch source;
    ErrorKind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a null key",
       {Matched::UpdateAll, true, BySource::Keep},
       {"id"},
       null_key,
       ErrorKind::InvalidInput,
       "id is null in 1 row"},
      {"a column the dataset lacks",
       {Matched::UpdateAll, true, BySource::Keep},
       {"id"},
       cl::RecordBatch::new_empty(wide),
       ErrorKind::SchemaMismatch,
       ""},
      {"a column of another type",
       {Matched::UpdateAll, true, BySource::Keep},
       {"id"},
       cl::RecordBatch::new_empty(retyped),
       ErrorKind::SchemaMismatch,
       ""},
      {"a key the source lacks",
       {Matched::UpdateAll, true, BySource::Keep},
       {"nope"},
       dup,
       ErrorKind::InvalidInput,
       "No field named nope on the left side of the join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = job_of(ds, c.choice, c.keys);
    // Building succeeds in every case here, even for the key the source lacks; these refusals come
    // when the job meets its source.
    ASSERT_TRUE(job.has_value()) << job.error().display();
    auto r = block_on(MergeInsertJob(job.value()).execute_reader(reader_of({c.source})));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(block_on(ds->latest_version()).value(), 1u);
  // Nothing was written before the failures: the source is checked while
  // it is collected, ahead of every write.
  EXPECT_EQ(file_count(), files);
  EXPECT_EQ(read_all(*ds), model(10));
}

// Two source rows matching one target row both replace it: the version
// holds both, and each counts as an updated row.
TEST_F(MergeInsertTest, TwoSourceRowsForOneTargetRowGiveTwoRows) {
  auto ds = std::make_shared<const Dataset>(write_ten(uri(), kSecondFormat));
  auto once = batch_of(row_schema(), source_rows());                            // 3, 4, 7, 12, 13
  // The slice repeats the first source row, id 3, with the same values, so both copies carry the
  // price 1003.
  auto twice = cl::concat_batches(once.schema(), {once, once.slice(0, 1)}).value();  // 3 again
  auto job = job_of(ds, {Matched::UpdateAll, true, BySource::Keep});
  ASSERT_TRUE(job.has_value()) << job.error().display();
  auto r = block_on(MergeInsertJob(job.value()).execute_reader(reader_of({twice})));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Ids 12 and 13 are the two inserts. The four updates are id 3 twice, then 4 and 7, so the count
  // follows the source rows written and not the target rows replaced.
  EXPECT_EQ(r.value().stats, (MergeRowCounts{2, 4, 0}));
  auto batches = block_on(scanner::scan(*r.value().dataset).try_into_batches());
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  // A multimap, since read_all would report the repeated id as a failure and keep one of the two
  // rows.
  std::multimap<int64_t, int64_t> price_by_id;
  for (const auto& b : batches.value()) {
    auto id = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
    auto price = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("price"));
    ASSERT_TRUE(id && price);
    for (int64_t i = 0; i < b.num_rows(); ++i) price_by_id.emplace(id->value(i), price->value(i));
  }
  // Ten rows, less the three replaced, plus four replacements and two inserts.
  EXPECT_EQ(price_by_id.size(), 13u);
  EXPECT_EQ(price_by_id.count(3), 2u);
  auto [first, last] = price_by_id.equal_range(3);
  for (auto it = first; it != last; ++it) EXPECT_EQ(it->second, 1003) << "the old row 3 is gone";
  EXPECT_EQ(price_by_id.count(4), 1u);
  EXPECT_EQ(price_by_id.find(4)->second, 1004);
}

// A target row whose key is null matches no source row: deleting the
// unmatched target rows deletes it too.
TEST_F(MergeInsertTest, DeletingUnmatchedRowsTakesTargetRowsWithANullKey) {
  // The key is nullable here. A null key is refused in the source but may exist in the target,
  // which is what this test needs.
  auto schema = cl::Schema::make(
      {cl::Field::make("k", cl::DataType::int64(), true), cl::Field::make("v", cl::DataType::int64(), true)});
  // Makes a batch with the given keys, null where the optional is empty, and the same v on every
  // row, so v tells the original rows (0) from the source row (7).
  auto rows = [&](std::vector<std::optional<int64_t>> keys, int64_t v) {
    cl::Int64Builder k, vs;
    for (auto key : keys) {
      k.append_option(key);
      vs.append_value(v);
    }
    std::vector<cl::ArrayRef> columns{k.finish(), vs.finish()};
    return cl::RecordBatch::try_new(schema, std::move(columns)).value();
  };
  auto written = block_on(write_dataset(uri(), DatasetWriteParams{}, reader_of({rows({1, std::nullopt, 2}, 0)})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::make_shared<const Dataset>(std::move(written).value());
  // Inserting stays on by default, but the source's one key, 1, is already in the target, so no
  // insert is expected.
  auto builder = MergeInsertBuilder::try_new(ds, {"k"}).value();
  builder.when_matched(WhenMatched::update_all()).when_not_matched_by_source(WhenNotMatchedBySource::delete_all());
  auto r = block_on(builder.try_build().value().execute_reader(reader_of({rows({1}, 7)})));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Key 1 is updated; the null key and key 2 are the two deletions.
  EXPECT_EQ(r.value().stats, (MergeRowCounts{0, 1, 2}));
  auto left = block_on(scanner::scan(*r.value().dataset).try_into_batches());
  ASSERT_TRUE(left.has_value()) << left.error().display();
  std::vector<std::pair<std::optional<int64_t>, int64_t>> got;
  for (const auto& b : left.value()) {
    auto k = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("k"));
    auto v = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("v"));
    ASSERT_TRUE(k && v);
    for (int64_t i = 0; i < b.num_rows(); ++i)
      got.emplace_back(k->is_null(i) ? std::nullopt : std::optional<int64_t>(k->value(i)), v->value(i));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::optional<int64_t>, int64_t>>{{1, 7}}));
}

TEST_F(MergeInsertTest, BuilderAndConditionErrors) {
  auto ds = std::make_shared<const Dataset>(write_ten(uri(), kSecondFormat));
  auto none = MergeInsertBuilder::try_new(ds, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().display().find("A merge insert operation must specify at least one on key"),
            std::string::npos);

  // The same builder is changed and built several times below, so each try_build sees the settings
  // made so far.
  auto builder = MergeInsertBuilder::try_new(ds, {"id"}).value();
  EXPECT_TRUE(builder.try_build().has_value()) << "inserting is on by default";
  builder.when_not_matched(WhenNotMatched::DoNothing);
  auto idle = builder.try_build();
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(idle.error().display().find("The merge insert job is not configured to change the data in any way"),
            std::string::npos);
  // A delete behaviour is enough by itself to make the job valid, with inserting still switched
  // off.
  builder.when_not_matched_by_source(WhenNotMatchedBySource::delete_all());
  EXPECT_TRUE(builder.try_build().has_value());

  // Update conditions see "source" and "target"; delete conditions the
  // dataset's own columns.
  EXPECT_TRUE(WhenMatched::update_if(*ds, "source.price > target.price").has_value());
  // A bare column name is refused in an update condition, which must say which side it means; a
  // delete condition is the reverse and refuses the source prefix.
  EXPECT_FALSE(WhenMatched::update_if(*ds, "price > 1").has_value());
  EXPECT_TRUE(WhenNotMatchedBySource::delete_if(*ds, "price > 1").has_value());
  EXPECT_FALSE(WhenNotMatchedBySource::delete_if(*ds, "source.price > 1").has_value());
  auto syntax = WhenMatched::update_if(*ds, "source.price >>> 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind(), ErrorKind::InvalidInput);

  // Conditions that are not boolean fail when the job runs.
  struct Case {
    const char* name;
    bool update;
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"update", true, "source.price + 1",
       "Merge insert conditions must be expressions that return a boolean value, received a 'when matched update if' "
       "expression"},
      {"delete", false, "a + 1",
       "Merge insert conditions must be expressions that return a boolean value, received expression ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MergeInsertBuilder::try_new(ds, {"id"}).value();
    if (c.update) {
      // Both conditions parse and name existing columns, so creating them succeeds; their integer
      // result is what the run refuses.
      b.when_matched(WhenMatched::update_if(*ds, c.text).value());
    } else {
      b.when_not_matched_by_source(WhenNotMatchedBySource::delete_if(*ds, c.text).value());
    }
    auto r = run(b.try_build().value(), row_schema(), source_rows());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(block_on(ds->latest_version()).value(), 1u);
}

// A condition the planner refuses, when parsing or when simplifying, is an
// invalid input carrying the planner's error over the schema the condition
// is read against.
TEST_F(MergeInsertTest, ARefusedConditionCarriesThePlannersError) {
  auto ds = std::make_shared<const Dataset>(write_ten(uri(), kSecondFormat));
  const auto columns = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(ds->schema());
  // The schema update conditions are read against, with the dataset's columns under both source
  // and target. Delete conditions use the plain columns, so each loop below passes its own schema
  // to the check.
  const auto sides = source_target_schema(columns->fields());
  for (const char* text : {"source.price >>> 1", "price > 1", "", "target.price = 'x' + 1"}) {
    SCOPED_TRACE(std::string("update if ") + text);
    auto r = WhenMatched::update_if(*ds, text);
    ASSERT_FALSE(r.has_value());
    dataset::testing::expect_planner_refusal(r.error(), sides, text);
  }
  // Mirrors the list above with the sides swapped: here the bare column is legal and the source
  // prefix is what cannot be resolved.
  for (const char* text : {"price >>> 1", "source.price > 1", "", "price = 'x' + 1"}) {
    SCOPED_TRACE(std::string("delete if ") + text);
    auto r = WhenNotMatchedBySource::delete_if(*ds, text);
    ASSERT_FALSE(r.has_value());
    dataset::testing::expect_planner_refusal(r.error(), columns, text);
  }
}

TEST_F(MergeInsertTest, TwoKeysAndAnUpdateConditionOverBothSides) {
  auto ds = std::make_shared<const Dataset>(write_ten(uri(), kSecondFormat));
  // These rows come with a = -id while the target has a = id, so none would match on both keys as
  // they stand. After the two changes below, (3, 3) and (4, 4) match, and (7, -7) still does not.
  Table source = source_rows();
  // Key (id, a): only rows whose a also matches are matched.
  source[3].a = 3;
  source[4].a = 4;
  auto builder = MergeInsertBuilder::try_new(ds, {"id", "a"}).value();
  builder.when_matched(WhenMatched::update_if(*ds, "source.price > target.price + 1000").value());
  // Without this, the source's row 7 would count as unmatched and be inserted as a second row with
  // id 7, along with 12 and 13.
  builder.when_not_matched(WhenNotMatched::DoNothing);
  auto r = run(builder.try_build().value(), row_schema(), source);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // 3 matches with 1003 > 1030 false; 4 matches with 1004 > 1040 false: nothing.
  EXPECT_EQ(r.value().stats, (MergeRowCounts{0, 0, 0}));
  // Even a merge that changes no row commits a new version.
  EXPECT_EQ(r.value().dataset->version(), 2u);
  // Built on ds, which is still the version 1 handle although version 2 has been committed, so
  // this merge starts from an older version than the latest.
  auto builder2 = MergeInsertBuilder::try_new(ds, {"id", "a"}).value();
  // The opposite comparison holds for both matches: 1003 < 1030 and 1004 < 1040.
  builder2.when_matched(WhenMatched::update_if(*ds, "source.price < target.price + 1000").value());
  builder2.when_not_matched(WhenNotMatched::DoNothing);
  auto r2 = run(builder2.try_build().value(), row_schema(), source);
  ASSERT_TRUE(r2.has_value()) << r2.error().display();
  EXPECT_EQ(r2.value().stats, (MergeRowCounts{0, 2, 0}));
  Table want = model(10);
  want[3] = source[3];
  want[4] = source[4];
  EXPECT_EQ(read_all(*r2.value().dataset), want);
}

// Moves a copy to the newest version, because checkout_latest changes the handle it is called on
// and ds is const.
Table latest_of(const Dataset& ds) {
  Dataset latest = ds;
  auto moved = block_on(latest.checkout_latest());
  EXPECT_TRUE(moved.has_value()) << moved.error().display();
  return read_all(latest);
}

// Two handles on one version merge at the same time: jobs touching
// different fragments both land (the second is retried on top of the
// first); jobs touching one fragment cannot both land.
TEST_F(MergeInsertTest, ConcurrentWritersOnTwoHandles) {
  struct Case {
    const char* name;
    int64_t first_id;
    int64_t second_id;
    bool both_land;
  };
  // With five rows per fragment, ids 1 and 8 lie in different fragments while 1 and 2 share the
  // first.
  const std::vector<Case> cases = {{"different fragments", 1, 8, true}, {"one fragment", 1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const Dataset written = write_ten(uri(), kSecondFormat);
    // Two separate copies of the handle, both at version 1. Each job starts from that version even
    // if the other has already committed, so the expected outcome does not hang on how the threads
    // interleave.
    auto first = std::make_shared<const Dataset>(written);
    auto second = std::make_shared<const Dataset>(written);
    const Choice update{Matched::UpdateAll, false, BySource::Keep};
    Table first_rows{{c.first_id, Row{-1, -1, "first"}}};
    Table second_rows{{c.second_id, Row{-2, -2, "second"}}};
    // Each thread fills its own optional, and both are read after the joins, so no lock is needed.
    // The optionals also allow a result to be declared before there is one.
    std::optional<Result<MergeInsertResult>> a, b;
    std::thread ta([&] { a.emplace(run(job_of(first, update).value(), row_schema(), first_rows)); });
    std::thread tb([&] { b.emplace(run(job_of(second, update).value(), row_schema(), second_rows)); });
    ta.join();
    tb.join();
    Table want = model(10);
    if (c.both_land) {
      ASSERT_TRUE(a->has_value()) << a->error().display();
      ASSERT_TRUE(b->has_value()) << b->error().display();
      want[c.first_id] = first_rows[c.first_id];
      want[c.second_id] = second_rows[c.second_id];
      // The initial write plus two merges, each landing as its own version.
      EXPECT_EQ(block_on(written.latest_version()).value(), 3u);
    } else {
      // Either thread may win, so the test requires that the outcomes differ and then works out
      // the expected table from the winner.
      ASSERT_NE(a->has_value(), b->has_value()) << "exactly one of the two may land";
      const auto& lost = a->has_value() ? *b : *a;
      EXPECT_EQ(lost.error().kind(), ErrorKind::CommitConflict) << lost.error().display();
      if (a->has_value()) {
        want[c.first_id] = first_rows[c.first_id];
      } else {
        want[c.second_id] = second_rows[c.second_id];
      }
      // The losing merge adds no version, so there is just the one commit after the initial write.
      EXPECT_EQ(block_on(written.latest_version()).value(), 2u);
    }
    // The written handle still points at version 1, so the merged rows are read through latest_of.
    EXPECT_EQ(latest_of(written), want);
  }
}

TEST(MergeInsertS3Test, UpsertAndDeleteOnTheEmulator) {
  // Kept in a local so that the emulator lives until the test ends. The name given here is the
  // bucket used in the dataset's URI below.
  store_fakes::S3rver server("merges");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  // The store parameters are handed over for this write alone; the merge and the later checkout
  // reach the store through the dataset they start from.
  auto ds = std::make_shared<const Dataset>(write_ten("s3://merges/ds", kSecondFormat, params));
  const Choice c{Matched::UpdateAll, true, BySource::DeleteIfId};
  auto job = job_of(ds, c);
  ASSERT_TRUE(job.has_value()) << job.error().display();
  auto r = run(job.value(), row_schema(), source_rows());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The model expects 2 inserts (12, 13), 3 updates (3, 4, 7) and 2 deletes (0, 1), which leaves
  // ten rows again. The row count alone would thus prove nothing, and the whole table is compared.
  auto [want, counts] = apply(model(10), source_rows(), c);
  EXPECT_EQ(r.value().stats, counts);
  EXPECT_EQ(read_all(*r.value().dataset), want);
  // The first version must still read as written, so the merge may not have disturbed the objects
  // it relies on.
  auto old = block_on(r.value().dataset->checkout_version(1));
  ASSERT_TRUE(old.has_value()) << old.error().display();
  EXPECT_EQ(read_all(old.value()), model(10));
}

}  // namespace
}  // namespace vexil::dataset::write::merge_insert
