// Full-text searches through the scanner on a dataset whose two text
// columns have inverted indexes, with rows appended after the builds and
// rows deleted on both sides: scores equal a BM25 computed here from the
// indexed corpus, appended rows are found by the brute-force half, and a
// row matching in both columns comes once with its best score.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "../../testing/span_recorder/span_recorder.h"
#include "index_fixture.h"
#include "pv/query/nodes.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/delete.h"
#include "vexil/io/exec/fts.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
using vexil::index::testing::block_on;
using write::WriteMode;

const std::vector<std::string> kWords = {"cat", "dog", "fish", "bird", "tree", "moon", "sun", "rock"};

std::string text_of(std::mt19937& rng, int max_words) {
  std::uniform_int_distribution<int> n(1, max_words), w(0, int(kWords.size()) - 1);
  std::string out;
  for (int i = n(rng); i > 0; --i) out += (out.empty() ? "" : " ") + kWords[size_t(w(rng))];
  return out;
}

struct Corpus {
  std::vector<int64_t> ids;
  std::vector<std::string> titles, bodies;
};

Corpus corpus(int64_t first, int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Corpus c;
  for (int64_t i = first; i < first + n; ++i) {
    c.ids.push_back(i);
    c.titles.push_back(text_of(rng, 3));
    c.bodies.push_back(text_of(rng, 9));
  }
  return c;
}

col::RecordBatch batch_of(const Corpus& c) {
  auto schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), true),
                                   col::Field::make("title", col::DataType::utf8(), true),
                                   col::Field::make("body", col::DataType::utf8(), true)});
  return col::RecordBatch::try_new(schema,
                                   {col::Int64Array::from_values(c.ids), col::StringArray::from_values(c.titles),
                                    col::StringArray::from_values(c.bodies)})
      .value();
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// BM25 of one text against the statistics of the indexed texts.
struct Bm25 {
  explicit Bm25(const std::vector<std::string>& indexed) {
    double total = 0;
    for (const auto& t : indexed) {
      auto w = words(t);
      total += double(w.size());
      std::set<std::string> seen(w.begin(), w.end());
      for (const auto& x : seen) ++docs_with[x];
    }
    n = double(indexed.size());
    avgdl = total / n;
  }
  // A row no index covers is scored by brute force, where the row's length
  // counts its occurrences of the query's tokens only.
  double score(const std::string& text, const std::vector<std::string>& query, bool unindexed = false) const {
    auto w = words(text);
    const std::set<std::string> terms(query.begin(), query.end());
    double dl = double(w.size()), s = 0;
    if (unindexed) dl = double(std::count_if(w.begin(), w.end(), [&](const std::string& x) { return terms.count(x); }));
    for (const auto& t : terms) {
      double tf = double(std::count(w.begin(), w.end(), t));
      if (tf == 0) continue;
      double nt = docs_with.count(t) ? double(docs_with.at(t)) : 0;
      double idf = std::log((n - nt + 0.5) / (nt + 0.5) + 1.0);
      double k = 1.2 * (0.25 + 0.75 * dl / avgdl);
      s += idf * tf * 2.2 / (tf + k);
    }
    return s;
  }
  std::map<std::string, int> docs_with;
  double n = 0, avgdl = 0;
};

class ScanIndexFtsTest : public vexil::index::testing::IndexDatasetTest {
 protected:
  // Rows 0-59 indexed (fragments of 20), rows 60-79 appended; ids 5, 41 and
  // 66 deleted. A B-tree on id.
  void SetUp() override {
    IndexDatasetTest::SetUp();
    indexed_ = corpus(0, 60, 7);
    appended_ = corpus(60, 20, 11);
    ds_ = write_rows(indexed_, WriteMode::Create);
    for (const std::string column : {"title", "body"}) {
      auto st = block_on(vexil::index::create_index(ds_, {column}, vexil::index::IndexType::Inverted, std::nullopt,
                                                    vexil::index::InvertedIndexParams(), false));
      ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    ASSERT_TRUE(block_on(vexil::index::create_index(ds_, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                    vexil::index::ScalarIndexParams(), false))
                    .has_value());
    ds_ = write_rows(appended_, WriteMode::Append);
    ASSERT_TRUE(block_on(delete_rows(ds_, "id IN (5, 41, 66)")).has_value());
  }

  // The dataset written again with other rows, none of them deleted, and
  // its text column indexed.
  void write_undeleted() {
    indexed_ = corpus(100, 60, 7);
    appended_ = Corpus();
    ds_ = write_rows(indexed_, WriteMode::Overwrite);
    auto st = block_on(vexil::index::create_index(ds_, {"body"}, vexil::index::IndexType::Inverted, std::nullopt,
                                                  vexil::index::InvertedIndexParams(), true));
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }

  Dataset write_rows(const Corpus& c, WriteMode mode) {
    write::DatasetWriteParams p;
    p.mode = mode;
    p.max_file_rows = 20;
    auto b = batch_of(c);
    auto reader = std::make_unique<col::VectorRecordBatchReader>(b.schema(), std::vector<col::RecordBatch>{b});
    auto ds = block_on(write::write_dataset(uri(), p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  // (score, id) of every live row matching the query, best first.
  std::vector<std::pair<double, int64_t>> expected(const std::string& query, std::vector<std::string> columns,
                                                   const std::function<bool(int64_t)>& keep) const {
    // Statistics of the texts the indexes were built over.
    std::vector<std::string> titles = indexed_.titles, bodies = indexed_.bodies;
    if (rebuilt_) {
      titles.clear();
      bodies.clear();
      for (const Corpus* c : {&indexed_, &appended_})
        for (size_t i = 0; i < c->ids.size(); ++i) {
          if (c->ids[i] == 5 || c->ids[i] == 41 || c->ids[i] == 66) continue;
          titles.push_back(c->titles[i]);
          bodies.push_back(c->bodies[i]);
        }
    }
    Bm25 title(titles), body(bodies);
    auto q = words(query);
    std::vector<std::pair<double, int64_t>> out;
    for (const Corpus* c : {&indexed_, &appended_}) {
      const bool unindexed = c == &appended_ && !rebuilt_;
      for (size_t i = 0; i < c->ids.size(); ++i) {
        int64_t id = c->ids[i];
        if (id == 5 || id == 41 || id == 66 || !keep(id)) continue;
        double best = 0;
        for (const auto& col : columns)
          best = std::max(best, col == "title" ? title.score(c->titles[i], q, unindexed)
                                               : body.score(c->bodies[i], q, unindexed));
        if (best > 0) out.emplace_back(best, id);
      }
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first > b.first; });
    return out;
  }

  struct Found {
    std::vector<std::pair<double, int64_t>> rows;  // in output order
    std::string plan;
  };
  Found search(vexil_index::scalar::inverted::FullTextSearchQuery q, const std::string& filter, bool prefilter,
               std::optional<int64_t> limit = std::nullopt, std::optional<int64_t> offset = std::nullopt) {
    Found out;
    auto s = scan(ds_);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    EXPECT_TRUE(s.set_full_text_query(q).has_value());
    if (!filter.empty()) s.set_sql_filter(filter);
    s.prefilter(prefilter);
    EXPECT_TRUE(s.set_limit_offset(limit, offset).has_value());
    out.plan = block_on(s.explain_plan(false)).value_or("");
    auto b = block_on(s.try_into_batches());
    EXPECT_TRUE(b.has_value()) << b.error().display();
    for (const auto& x : b.value_or(std::vector<col::RecordBatch>{})) {
      EXPECT_EQ(x.schema()->field(x.num_columns() - 1).name(), "_score");
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
      auto sc = std::dynamic_pointer_cast<const col::Float32Array>(x.column_by_name("_score"));
      for (int64_t i = 0; id && sc && i < x.num_rows(); ++i) out.rows.emplace_back(sc->value(i), id->value(i));
    }
    return out;
  }

  static void expect_same(const std::vector<std::pair<double, int64_t>>& got,
                          const std::vector<std::pair<double, int64_t>>& want) {
    ASSERT_EQ(got.size(), want.size());
    std::map<int64_t, double> by_id;
    for (const auto& [s, id] : want) by_id[id] = s;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(by_id.count(got[i].second)) << "row " << got[i].second << " should not match";
      EXPECT_NEAR(got[i].first, by_id[got[i].second], 1e-4) << got[i].second;
      EXPECT_NEAR(got[i].first, want[i].first, 1e-4) << "position " << i;
    }
  }

  Corpus indexed_, appended_;
  Dataset ds_;
  // Whether the text indexes were built again over every live row.
  bool rebuilt_ = false;
};

TEST_F(ScanIndexFtsTest, ScoresEqualBm25OverBothHalvesAndBothColumns) {
  auto all = [](int64_t) { return true; };
  struct Case {
    std::string query;
    std::vector<std::string> columns;  // empty: every column with an inverted index
  };
  const std::vector<Case> cases = {{"cat", {}}, {"dog fish", {}}, {"moon", {"title"}}, {"bird rock", {"body"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    vexil_index::scalar::inverted::FullTextSearchQuery q;
    q.query = c.query;
    q.columns = c.columns;
    auto cols = c.columns.empty() ? std::vector<std::string>{"title", "body"} : c.columns;
    auto want = expected(c.query, cols, all);
    ASSERT_FALSE(want.empty());
    auto got = search(q, "", false);
    expect_same(got.rows, want);
    // Appended rows come from the brute-force half.
    EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](auto& r) { return r.second >= 60; }));
    EXPECT_NE(got.plan.find("FlatFts: query=" + c.query), std::string::npos) << got.plan;
    EXPECT_NE(got.plan.find("Fts: query=" + c.query), std::string::npos) << got.plan;
    // Every row at most once.
    std::set<int64_t> ids;
    for (const auto& r : got.rows) EXPECT_TRUE(ids.insert(r.second).second);
  }
}

// A column named twice stays twice in the query the search nodes get, and
// is searched once: its rows and scores are those of the column named once.
TEST_F(ScanIndexFtsTest, AColumnNamedTwiceIsSearchedOnce) {
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "bird rock";
  q.columns = {"body", "body"};
  expect_same(search(q, "", false).rows, expected(q.query, {"body"}, [](int64_t) { return true; }));
  auto s = scan(ds_);
  ASSERT_TRUE(s.set_full_text_query(q).has_value());
  auto plan = block_on(s.create_plan());
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  std::vector<const pv::query::ExecutionPlan*> todo{plan.value().get()};
  std::vector<std::vector<std::string>> asked;
  while (!todo.empty()) {
    const auto* node = todo.back();
    todo.pop_back();
    if (const auto* fts = dynamic_cast<const io::exec::fts::FtsExec*>(node)) asked.push_back(fts->query().columns);
    for (const auto& c : node->children()) todo.push_back(c.get());
  }
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"body", "body"}}));
}

// The score is no column to read: an output of the score alone selects
// nothing and is refused; with the row ids beside it the search gives its
// scores, best first.
TEST_F(ScanIndexFtsTest, TheScoreAloneSelectsNothing) {
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "cat";
  {
    auto s = scan(ds_);
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    ASSERT_TRUE(s.project_str_columns({"_score"}).has_value());
    auto b = block_on(s.try_into_batches());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(b.error().display().find("no columns were selected and with_row_id is false, there is nothing to scan"),
              std::string::npos)
        << b.error().display();
  }
  auto want = expected(q.query, {"title", "body"}, [](int64_t) { return true; });
  ASSERT_FALSE(want.empty());
  auto s = scan(ds_);
  s.set_with_row_id();
  ASSERT_TRUE(s.set_full_text_query(q).has_value());
  ASSERT_TRUE(s.project_str_columns({"_score"}).has_value());
  auto b = block_on(s.try_into_batches());
  ASSERT_TRUE(b.has_value()) << b.error().display();
  std::vector<double> got;
  for (const auto& x : b.value()) {
    ASSERT_EQ(x.num_columns(), 2);
    EXPECT_EQ(x.schema()->field(0).name(), "_score");
    EXPECT_EQ(x.schema()->field(1).name(), "_rowid");
    auto sc = std::dynamic_pointer_cast<const col::Float32Array>(x.column(0));
    ASSERT_TRUE(sc);
    for (int64_t i = 0; i < x.num_rows(); ++i) got.push_back(sc->value(i));
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i].first, 1e-4) << i;
}

TEST_F(ScanIndexFtsTest, LimitOffsetAndFilters) {
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "cat dog";
  auto want = expected(q.query, {"title", "body"}, [](int64_t) { return true; });
  ASSERT_GT(want.size(), 8u);
  // The offset's rows are skipped after the best limit + offset were found.
  auto page = search(q, "", false, 4, 3);
  ASSERT_EQ(page.rows.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(page.rows[i].first, want[i + 3].first, 1e-4);
  auto top = search(q, "", false, 5);
  ASSERT_EQ(top.rows.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(top.rows[i].first, want[i].first, 1e-4);
  // A filter inside the search (index part as a selection vector, or the
  // whole filter in the scanned half) or after it.
  for (const std::string filter : {"id < 30 OR id >= 70", "id >= 20 AND title IS NOT NULL"}) {
    SCOPED_TRACE(filter);
    auto keep = [&](int64_t id) { return filter[3] == '<' ? (id < 30 || id >= 70) : id >= 20; };
    auto want_f = expected(q.query, {"title", "body"}, keep);
    for (bool prefilter : {true, false}) {
      auto got = search(q, filter, prefilter);
      expect_same(got.rows, want_f);
    }
  }
}

TEST_F(ScanIndexFtsTest, EveryFragmentIndexedLeavesNothingToScoreByBruteForce) {
  for (const std::string column : {"title", "body"}) {
    auto st = block_on(vexil::index::create_index(ds_, {column}, vexil::index::IndexType::Inverted, std::nullopt,
                                                  vexil::index::InvertedIndexParams(), true));
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }
  rebuilt_ = true;
  struct Case {
    std::string query;
    std::vector<std::string> columns;  // empty: both
    std::optional<int64_t> limit, offset;
    std::string filter;
    bool prefilter = false;
  };
  const std::vector<Case> cases = {
      {"cat", {"body"}, std::nullopt, std::nullopt},
      {"dog fish", {"title"}, 4, std::nullopt},
      {"cat dog", {"body"}, 3, 2},
      {"cat", {"body"}, 0, std::nullopt},
      {"bird rock", {"body"}, 5, std::nullopt, "id < 30 OR id >= 70", true},
      {"bird rock", {"body"}, std::nullopt, std::nullopt, "id < 30 OR id >= 70", false},
      // A row matching in both columns still comes once, with its best score.
      {"dog", {}, 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.columns.size()) + " " + c.filter);
    vexil_index::scalar::inverted::FullTextSearchQuery q;
    q.query = c.query;
    q.columns = c.columns;
    auto keep = [&](int64_t id) { return c.filter.empty() || id < 30 || id >= 70; };
    auto all = expected(c.query, c.columns.empty() ? std::vector<std::string>{"title", "body"} : c.columns, keep);
    ASSERT_FALSE(all.empty());
    const size_t from = std::min(all.size(), size_t(c.offset.value_or(0)));
    const size_t to = c.limit ? std::min(all.size(), from + size_t(*c.limit)) : all.size();
    std::vector<std::pair<double, int64_t>> want(all.begin() + ptrdiff_t(from), all.begin() + ptrdiff_t(to));
    // Rows of equal score may come in any order: each row found matches
    // with its own score, and the scores fall in place.
    std::map<int64_t, double> by_id;
    for (const auto& [score, id] : all) by_id[id] = score;
    // The first search reads the posting lists; the second finds them in
    // the index's caches and searches on the calling task.
    for (const char* pass : {"lists read", "lists cached"}) {
      SCOPED_TRACE(pass);
      auto got = search(q, c.filter, c.prefilter, c.limit, c.offset);
      ASSERT_EQ(got.rows.size(), want.size());
      std::set<int64_t> ids;
      for (size_t i = 0; i < got.rows.size(); ++i) {
        const auto& [score, id] = got.rows[i];
        EXPECT_TRUE(ids.insert(id).second) << id;
        ASSERT_TRUE(by_id.count(id)) << "row " << id << " should not match";
        EXPECT_NEAR(score, by_id[id], 1e-4) << id;
        EXPECT_NEAR(score, want[i].first, 1e-4) << "position " << i;
      }
      // The plan keeps its shape, one column or two: the brute-force half
      // over no row, and the merge of both halves.
      const auto flat = got.plan.find("FlatFts: query=" + c.query);
      ASSERT_NE(flat, std::string::npos) << got.plan;
      EXPECT_NE(got.plan.find("EmptyExec", flat), std::string::npos) << got.plan;
      EXPECT_EQ(got.plan.find("VexilScan", flat), std::string::npos) << got.plan;
      EXPECT_NE(got.plan.find("AggregateExec: mode=Final"), std::string::npos) << got.plan;
      EXPECT_NE(got.plan.find("UnionExec"), std::string::npos) << got.plan;
    }
  }
}

// Searches of one version with the same columns share the planning of
// what lies above the search: each shape, planned again between the others,
// still gives its own columns, in its order, with the rows of its own query,
// and the same plan as when it was first planned.
TEST_F(ScanIndexFtsTest, SearchesOfOneVersionKeepTheirOwnColumnsAndPlans) {
  auto st = block_on(vexil::index::create_index(ds_, {"body"}, vexil::index::IndexType::Inverted, std::nullopt,
                                                vexil::index::InvertedIndexParams(), true));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  rebuilt_ = true;
  struct Shape {
    std::optional<std::vector<std::string>> columns;  // none: every column
    bool row_id = false;
    std::vector<std::string> names;  // of the result, in order
    // The scanner's batch size, to which the takes' inputs are coalesced.
    std::optional<size_t> batch_size;
  };
  const std::vector<Shape> shapes = {
      {std::vector<std::string>{"id"}, false, {"id", "_score"}},
      {std::vector<std::string>{"title", "id"}, false, {"title", "id", "_score"}},
      {std::vector<std::string>{"title", "id"}, false, {"title", "id", "_score"}, 7},
      {std::vector<std::string>{"id"}, true, {"id", "_score", "_rowid"}},
      {std::vector<std::string>{"id", "body"}, false, {"id", "body", "_score"}},
      {std::nullopt, false, {"id", "title", "body", "_score"}},
  };
  const std::vector<std::pair<std::string, int64_t>> queries = {{"cat", 3}, {"dog fish", 5}, {"bird", 4}};
  std::map<std::pair<size_t, size_t>, std::string> first_plans;
  for (int round = 0; round < 2; ++round) {
    for (size_t si = 0; si < shapes.size(); ++si) {
      for (size_t qi = 0; qi < queries.size(); ++qi) {
        const auto& shape = shapes[si];
        const auto& [text, limit] = queries[qi];
        SCOPED_TRACE("round " + std::to_string(round) + " shape " + std::to_string(si) + " query " + text);
        auto s = scan(ds_);
        if (shape.columns) {
          ASSERT_TRUE(s.project_owned_columns(*shape.columns).has_value());
        }
        if (shape.row_id) s.set_with_row_id();
        if (shape.batch_size) s.batch_size(*shape.batch_size);
        vexil_index::scalar::inverted::FullTextSearchQuery q;
        q.query = text;
        q.columns = {"body"};
        ASSERT_TRUE(s.set_full_text_query(q).has_value());
        ASSERT_TRUE(s.set_limit_offset(limit, std::nullopt).has_value());
        auto plan = block_on(s.explain_plan(false));
        ASSERT_TRUE(plan.has_value());
        // Each take's input is coalesced to this scanner's own batch size,
        // never to one another scanner of the version was given.
        const std::string target = "target_batch_size=";
        size_t coalesced = 0;
        for (size_t at = plan.value().find(target); at != std::string::npos;
             at = plan.value().find(target, at + 1)) {
          const size_t size = std::stoul(plan.value().substr(at + target.size()));
          if (shape.batch_size) {
            EXPECT_EQ(size, *shape.batch_size) << plan.value();
          } else {
            EXPECT_NE(size, 7u) << plan.value();
          }
          ++coalesced;
        }
        if (shape.batch_size) EXPECT_GT(coalesced, 0u) << plan.value();
        auto [at, fresh] = first_plans.emplace(std::pair{si, qi}, plan.value());
        if (!fresh) {
          EXPECT_EQ(plan.value(), at->second);
        }
        auto batches = block_on(s.try_into_batches());
        ASSERT_TRUE(batches.has_value()) << batches.error().display();
        std::vector<std::pair<double, int64_t>> rows;
        for (const auto& b : batches.value()) {
          std::vector<std::string> names;
          for (const auto& f : b.schema()->fields()) names.push_back(f->name());
          EXPECT_EQ(names, shape.names);
          auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
          auto sc = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_score"));
          ASSERT_TRUE(id && sc);
          for (int64_t i = 0; i < b.num_rows(); ++i) rows.emplace_back(sc->value(i), id->value(i));
        }
        // Rows of equal score may come in any order: each row found matches
        // with its own score, and the scores fall in place.
        const auto all = expected(text, {"body"}, [](int64_t) { return true; });
        ASSERT_EQ(rows.size(), std::min(all.size(), size_t(limit)));
        std::map<int64_t, double> by_id;
        for (const auto& [score, id] : all) by_id[id] = score;
        for (size_t i = 0; i < rows.size(); ++i) {
          ASSERT_TRUE(by_id.count(rows[i].second)) << "row " << rows[i].second << " should not match";
          EXPECT_NEAR(rows[i].first, by_id[rows[i].second], 1e-4) << rows[i].second;
          EXPECT_NEAR(rows[i].first, all[i].first, 1e-4) << "position " << i;
        }
      }
    }
  }
  // What the version keeps of those plans does not hold the version.
  std::weak_ptr<const io::exec::DatasetSource> kept = scan(ds_).dataset();
  ds_ = Dataset();
  // Reads the searches started may hold it a moment longer; a version that
  // held itself would never go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!kept.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(kept.expired());
}

// What a search node's stream gave, read to its end: each item asked in
// hand first when `in_hand`, awaited when not in hand.
struct NodeRead {
  // (row id, score) of each batch, in order.
  std::vector<std::vector<std::pair<uint64_t, float>>> batches;
  std::vector<std::string> errors;
  size_t awaited = 0;
  std::optional<bool> first_in_hand;
};

NodeRead read_node(const pv::query::ExecutionPlan& node, bool in_hand) {
  using Item = pv::query::RecordBatchStream::Item;
  NodeRead out;
  auto stream = node.execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext())).value();
  // One column: one item at most.
  EXPECT_EQ(stream->size_hint().second, std::optional<size_t>(1));
  for (;;) {
    auto now = in_hand ? stream->next_in_hand() : pv::query::InHand<Item>::later();
    if (!out.first_in_hand) out.first_in_hand = now.ready;
    std::optional<Item> item;
    if (now.ready) {
      item = std::move(now.item);
    } else {
      ++out.awaited;
      item = block_on(stream->next());
    }
    if (!item) break;
    if (!item->has_value()) {
      out.errors.push_back(item->error().message());
      continue;
    }
    const auto& b = item->value();
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
    auto scores = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_score"));
    EXPECT_TRUE(ids && scores);
    auto& rows = out.batches.emplace_back();
    for (int64_t i = 0; ids && scores && i < b.num_rows(); ++i) rows.emplace_back(ids->value(i), scores->value(i));
  }
  // Nothing follows the end.
  EXPECT_EQ(stream->size_hint().second, std::optional<size_t>(0));
  return out;
}

// The scores of the one batch read are the best of `want`.
void expect_scores(const NodeRead& got, const std::vector<std::pair<double, int64_t>>& want,
                   std::optional<int64_t> limit) {
  // One batch, empty when nothing matched: the best n rows, in ascending
  // row-id order whatever their scores.
  const size_t n = limit ? std::min(want.size(), size_t(*limit)) : want.size();
  ASSERT_EQ(got.batches.size(), 1u);
  const auto& rows = got.batches.front();
  ASSERT_EQ(rows.size(), n);
  std::vector<float> scores;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) EXPECT_LT(rows[i - 1].first, rows[i].first) << "position " << i;
    scores.push_back(rows[i].second);
  }
  std::sort(scores.begin(), scores.end(), std::greater<>());
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(scores[i], want[i].first, 1e-4) << "best " << i;
}

// An index kept open, whose posting lists the query needs are in memory,
// under a prefilter with nothing to wait for: the search node's batch and
// its end are handed out in hand, the same rows and scores as the awaited
// road gave when it read the lists.
TEST_F(ScanIndexFtsTest, AnOpenIndexWithItsListsInMemoryIsSearchedInHand) {
  write_undeleted();
  auto entries = block_on(vexil::index::load_indices_by_name(ds_, "body_idx"));
  ASSERT_TRUE(entries.has_value() && entries.value().size() == 1);
  auto src = std::make_shared<const DatasetScanSource>(ds_);
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"cat dog", std::nullopt}, {"fish", 3}, {"\"moon sun\"", std::nullopt}, {"bird rock", 0}, {"zebra", std::nullopt},
  };
  for (const auto& [text, limit] : cases) {
    SCOPED_TRACE(text);
    vexil_index::scalar::inverted::FullTextSearchQuery q;
    q.query = text;
    q.limit = limit;
    auto node = io::exec::fts::new_fts_exec(src, {{"body", io::exec::fts::IndexEntries(entries.value())}}, q,
                                            io::exec::PrefilterPlanSource::none());
    const NodeRead awaited = read_node(*node, false);
    const NodeRead in_hand = read_node(*node, true);
    EXPECT_EQ(in_hand.awaited, 0u);
    EXPECT_EQ(in_hand.batches, awaited.batches);
    EXPECT_EQ(in_hand.errors, awaited.errors);
    EXPECT_TRUE(in_hand.errors.empty()) << in_hand.errors.front();
    if (text.front() != '"') expect_scores(in_hand, expected(text, {"body"}, [](int64_t) { return true; }), limit);
  }
  // The phrase and the words are each found somewhere: the cases above
  // hand out rows, not only ends.
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "\"moon sun\"";
  auto node = io::exec::fts::new_fts_exec(src, {{"body", io::exec::fts::IndexEntries(entries.value())}}, q,
                                          io::exec::PrefilterPlanSource::none());
  EXPECT_EQ(read_node(*node, true).batches.size(), 1u);
  // A word found nowhere gives the column's one batch, empty, awaited and
  // in hand alike.
  vexil_index::scalar::inverted::FullTextSearchQuery nowhere;
  nowhere.query = "zebra";
  auto unfound = io::exec::fts::new_fts_exec(src, {{"body", io::exec::fts::IndexEntries(entries.value())}}, nowhere,
                                             io::exec::PrefilterPlanSource::none());
  for (bool hand : {false, true}) {
    const NodeRead none = read_node(*unfound, hand);
    ASSERT_EQ(none.batches.size(), 1u) << hand;
    EXPECT_TRUE(none.batches.front().empty()) << hand;
  }
  // A phrase over an index without positions fails: in hand as awaited,
  // one error item and then the end.
  vexil::index::InvertedIndexParams no_positions;
  no_positions.params.with_position = false;
  auto st = block_on(
      vexil::index::create_index(ds_, {"body"}, vexil::index::IndexType::Inverted, std::nullopt, no_positions, true));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  entries = block_on(vexil::index::load_indices_by_name(ds_, "body_idx"));
  ASSERT_TRUE(entries.has_value() && entries.value().size() == 1);
  src = std::make_shared<const DatasetScanSource>(ds_);
  node = io::exec::fts::new_fts_exec(src, {{"body", io::exec::fts::IndexEntries(entries.value())}}, q,
                                     io::exec::PrefilterPlanSource::none());
  const NodeRead awaited = read_node(*node, false);
  const NodeRead in_hand = read_node(*node, true);
  ASSERT_EQ(awaited.errors.size(), 1u);
  EXPECT_EQ(in_hand.errors, awaited.errors);
  EXPECT_TRUE(in_hand.batches.empty());
  EXPECT_EQ(in_hand.awaited, 0u);
}

// A search that must read a posting list, or wait for the deletions the
// index does not know of, is not in hand: `next()` then gives its rows, and
// a search of lists read before is in hand again.
TEST_F(ScanIndexFtsTest, ASearchThatMustReadOrWaitIsAwaited) {
  struct Case {
    const char* name;
    bool undeleted;
    // Searched first, through the awaited road.
    std::string before;
    std::string query;
    bool in_hand_once_read;
  };
  // In this order: the first case searches the fixture's index, built
  // before the deletions.
  const std::vector<Case> cases = {
      {"deletions to load", false, "bird rock", "bird rock", false},
      {"a list never read", true, "cat", "dog fish", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.undeleted) write_undeleted();
    auto entries = block_on(vexil::index::load_indices_by_name(ds_, "body_idx"));
    ASSERT_TRUE(entries.has_value() && entries.value().size() == 1);
    auto src = std::make_shared<const DatasetScanSource>(ds_);
    auto node_of = [&](const std::string& text) {
      vexil_index::scalar::inverted::FullTextSearchQuery q;
      q.query = text;
      return io::exec::fts::new_fts_exec(src, {{"body", io::exec::fts::IndexEntries(entries.value())}}, q,
                                         io::exec::PrefilterPlanSource::none());
    };
    read_node(*node_of(c.before), false);
    auto node = node_of(c.query);
    const NodeRead first = read_node(*node, true);
    EXPECT_EQ(first.first_in_hand, std::optional<bool>(false));
    EXPECT_TRUE(first.errors.empty());
    // The index built before the deletions covers the first rows only, and
    // the rows deleted among them do not come out.
    auto want = expected(c.query, {"body"}, [&](int64_t id) { return c.undeleted || id < 60; });
    ASSERT_FALSE(want.empty());
    expect_scores(first, want, std::nullopt);
    const NodeRead again = read_node(*node, true);
    EXPECT_EQ(again.first_in_hand, std::optional<bool>(c.in_hand_once_read));
    EXPECT_EQ(again.batches, first.batches);
  }
}

TEST_F(ScanIndexFtsTest, PlanningRefusals) {
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "cat";
  {
    auto s = scan(ds_);
    q.columns = {"nope"};
    auto st = s.set_full_text_query(q);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().display().find("Column nope not found"), std::string::npos);
  }
  {
    // A column whose only index is not a full-text index fails at search.
    auto s = scan(ds_);
    q.columns = {"id"};
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    auto b = block_on(s.try_into_batches());
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().display().find("is not an inverted index"), std::string::npos) << b.error().display();
  }
  {
    // Without any inverted index there is nothing to search.
    auto plain = write_rows(corpus(0, 5, 3), WriteMode::Overwrite);
    auto s = scan(plain);
    q.columns = {};
    ASSERT_TRUE(s.set_full_text_query(q).has_value());
    auto b = block_on(s.try_into_batches());
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().display().find(
                  "Cannot perform full text search unless an INVERTED index has been created on at least one column"),
              std::string::npos)
        << b.error().display();
  }
}

TEST_F(ScanIndexFtsTest, NodeRenderingsHoldTheDatasetAndTheIndexRecords) {
  auto entries = block_on(vexil::index::load_indices_by_name(ds_, "title_idx"));
  ASSERT_TRUE(entries.has_value() && !entries.value().empty());
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "cat";
  q.limit = 10;
  auto src = std::make_shared<const DatasetScanSource>(ds_);
  auto empty = std::make_shared<const pv::query::EmptyExec>(io::exec::fts::fts_schema());
  const std::string query = "FullTextSearchQuery { columns: [], query: \"cat\", limit: Some(10), wand_factor: None }";
  const std::string records = pv::debug_string(entries.value());
  auto search = io::exec::fts::new_fts_exec(src, {{"title", io::exec::fts::IndexEntries(entries.value())}}, q,
                                            io::exec::PrefilterPlanSource::none());
  auto flat = io::exec::fts::new_flat_fts_exec(src, {{"title", io::exec::fts::IndexEntries(entries.value()), empty}}, q);
  const std::pair<std::string, std::string> cases[] = {
      {search->debug(), "FtsExec { dataset: " + pv::debug_string(ds_) + ", indices: {\"title\": " + records +
                            "}, query: " + query + ", prefilter_source: None, properties: PlanProperties { ordering: "
                            "None, partitioning: "},
      {flat->debug(), "FlatFtsExec { dataset: " + pv::debug_string(ds_) + ", column_inputs: {\"title\": (" + records +
                          ", " + empty->debug() + ")}, query: " + query + ", properties: PlanProperties { ordering: "
                          "None, partitioning: "},
  };
  for (const auto& [text, head] : cases) {
    EXPECT_TRUE(text.starts_with(head)) << text << "\n" << head;
    EXPECT_TRUE(text.ends_with(", execution_mode: Bounded } }")) << text;
  }
  // The multi-line form carries through to the nested records.
  const std::string dataset = "    dataset: Dataset {\n        object_store: ";
  const std::string pretty_query =
      "    query: FullTextSearchQuery {\n        columns: [],\n        query: \"cat\",\n        limit: Some(\n"
      "            10,\n        ),\n        wand_factor: None,\n    },\n";
  const std::pair<std::string, std::string> pretty[] = {
      {pv::debug_string_pretty(*search), "FtsExec {\n"},
      {pv::debug_string_pretty(*flat), "FlatFtsExec {\n"},
  };
  for (const auto& [text, head] : pretty) {
    EXPECT_TRUE(text.starts_with(head + dataset)) << text;
    EXPECT_NE(text.find(pretty_query), std::string::npos) << text;
    EXPECT_NE(text.find("\n    properties: PlanProperties {\n        ordering: None,\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n    },\n}")) << text;
  }
  EXPECT_NE(pv::debug_string_pretty(*search).find("\n    prefilter_source: None,\n"), std::string::npos);
  EXPECT_NE(pv::debug_string_pretty(*flat).find("\n    column_inputs: {\n        \"title\": (\n            ["),
            std::string::npos)
      << pv::debug_string_pretty(*flat);
}

// The flat node opens every column's index, even with no row to score, and
// a column whose index is not a full-text one is one Execution error item
// naming it, in that column's place; the other columns still come.
// The search node's index search runs inside its execution span; the flat
// node's span covers only the making of its stream, so the opening of the
// index when the stream is polled runs outside it.
TEST_F(ScanIndexFtsTest, ExecutionSpansOfBothNodes) {
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "bird rock";
  auto empty = std::make_shared<const pv::query::EmptyExec>(io::exec::fts::fts_schema());
  struct Case {
    const char* what;
    std::function<pv::query::ExecutionPlanRef(const std::shared_ptr<const DatasetScanSource>&,
                                              const std::vector<vexil_table::format::IndexMetadata>&)>
        node;
    std::string span;
    std::string inner;
    // The inner span's parent: the node's span, or none.
    bool inside;
  };
  const Case cases[] = {
      {"search",
       [&](const auto& src, const auto& entries) -> pv::query::ExecutionPlanRef {
         return io::exec::fts::new_fts_exec(src, {{"body", io::exec::fts::IndexEntries(entries)}}, q,
                                            io::exec::PrefilterPlanSource::none());
       },
       "vexil::io::exec::fts fts_exec", "vexil_index::scalar::inverted::index full_text_search", true},
      {"flat",
       [&](const auto& src, const auto& entries) -> pv::query::ExecutionPlanRef {
         return io::exec::fts::new_flat_fts_exec(src, {{"body", io::exec::fts::IndexEntries(entries), empty}}, q);
       },
       "vexil::io::exec::fts flat_fts_exec", "vexil::index::scalar detect_scalar_index_type", false},
  };
  // Rows deleted, so that the prefilter loads them; then none, so that it
  // is ready from the start.
  for (bool undeleted : {false, true}) {
    if (undeleted) write_undeleted();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (undeleted ? ", no row deleted" : ", rows deleted"));
      // A dataset opened anew: its session has no index open yet.
      auto ds = reopen();
      auto entries = block_on(vexil::index::load_indices_by_name(ds, "body_idx"));
      ASSERT_TRUE(entries.has_value() && entries.value().size() == 1);
      auto node = c.node(std::make_shared<const DatasetScanSource>(ds), entries.value());
      // The first run opens the index and reads its lists; the second finds
      // them in memory. Each waits for its prefilter, ready at once as it is,
      // in the span of the wait.
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto log = std::make_shared<pvtest::SpanParents>();
        pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
        pv::tracing::ScopedSubscriber installed(log);
        auto stream = node->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext())).value();
        while (auto item = block_on(stream->next())) ASSERT_TRUE(item->has_value()) << item->error().message();
        ASSERT_TRUE(log->parent_of(c.span).has_value());
        if (c.inside) EXPECT_EQ(log->parents_of("vexil::index::prefilter wait_for_ready"), std::vector{c.span});
        if (run > 0) continue;
        auto parents = log->parents_of(c.inner);
        ASSERT_FALSE(parents.empty());
        EXPECT_EQ(parents.front(), c.inside ? c.span : std::string());
      }
    }
  }
}

TEST_F(ScanIndexFtsTest, FlatNodeOpensEveryColumnsIndexAndRefusesOtherKinds) {
  auto btree = block_on(vexil::index::load_indices_by_name(ds_, "id_idx"));
  auto body = block_on(vexil::index::load_indices_by_name(ds_, "body_idx"));
  ASSERT_TRUE(btree.has_value() && btree.value().size() == 1);
  ASSERT_TRUE(body.has_value() && body.value().size() == 1);
  const std::string uuid = vexil_table::format::uuid_to_string(btree.value().front().uuid);
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "cat";
  auto src = std::make_shared<const DatasetScanSource>(ds_);
  auto empty = std::make_shared<const pv::query::EmptyExec>(io::exec::fts::fts_schema());
  io::exec::fts::FlatColumnInputs inputs{{"id", io::exec::fts::IndexEntries(btree.value()), empty},
                                         {"body", io::exec::fts::IndexEntries(body.value()), empty}};
  auto node = io::exec::fts::new_flat_fts_exec(src, inputs, q);
  auto stream = node->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext())).value();
  std::vector<std::string> errors;
  size_t batches = 0;
  while (auto item = block_on(stream->next())) {
    if (!item->has_value()) {
      EXPECT_EQ(item->error().kind(), pv::query::QueryErrorKind::Execution);
      errors.push_back(item->error().message());
      continue;
    }
    ++batches;
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Index " + uuid + " is not an inverted index"}));
  EXPECT_EQ(batches, 0u) << "no input row, no scored batch";

  // A partition the inputs do not have: every input is still started, and
  // the one whose index is open and kept answers with its input's refusal.
  auto beyond = node->execute(1, pv::query::TaskContext::from_session(pv::query::SessionContext())).value();
  std::vector<std::pair<pv::query::QueryErrorKind, std::string>> refusals;
  while (auto item = block_on(beyond->next())) {
    ASSERT_FALSE(item->has_value()) << "no input row, no scored batch";
    refusals.emplace_back(item->error().kind(), item->error().message());
  }
  EXPECT_EQ(refusals,
            (std::vector<std::pair<pv::query::QueryErrorKind, std::string>>{
                {pv::query::QueryErrorKind::Execution, "Index " + uuid + " is not an inverted index"},
                {pv::query::QueryErrorKind::Internal, "EmptyExec has 1 partition(s), partition 1 was asked for"}}));

  // The search node refuses it with the same Execution error, awaited and
  // in hand alike.
  auto search = io::exec::fts::new_fts_exec(src, {{"id", io::exec::fts::IndexEntries(btree.value())}}, q,
                                            io::exec::PrefilterPlanSource::none());
  for (bool hand : {false, true}) {
    auto st = search->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext())).value();
    auto now = hand ? st->next_in_hand() : pv::query::InHand<pv::query::RecordBatchStream::Item>::later();
    auto item = now.ready ? std::move(now.item) : block_on(st->next());
    ASSERT_TRUE(item.has_value()) << hand;
    ASSERT_FALSE(item->has_value()) << hand;
    EXPECT_EQ(item->error().kind(), pv::query::QueryErrorKind::Execution) << hand;
    EXPECT_EQ(item->error().message(), "Index " + uuid + " is not an inverted index") << hand;
    EXPECT_FALSE(block_on(st->next()).has_value()) << hand;
  }
}

TEST_F(ScanIndexFtsTest, NodesNamesAndRefusals) {
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = "red \"apple\"";
  auto src = std::make_shared<const DatasetScanSource>(ds_);
  auto empty = std::make_shared<const pv::query::EmptyExec>(io::exec::fts::fts_schema());
  io::exec::fts::FlatColumnInputs inputs{{"title", {}, empty}, {"body", {}, empty}, {"id", {}, empty}};
  std::vector<pv::query::ExecutionPlanRef> nodes = {
      io::exec::fts::new_fts_exec(src, {}, q, io::exec::PrefilterPlanSource::none()),
      io::exec::fts::new_fts_exec(src, {}, q, io::exec::PrefilterPlanSource::filtered_row_ids(empty)),
      io::exec::fts::new_flat_fts_exec(src, inputs, q)};
  const std::vector<std::tuple<std::string, std::string, size_t>> want = {
      {"FtsExec", "Fts: query=red \"apple\"", 0},
      {"FtsExec", "Fts: query=red \"apple\"", 1},
      {"FlatFtsExec", "FlatFts: query=red \"apple\"", 3}};
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& [name, line, children] = want[i];
    EXPECT_EQ(nodes[i]->name(), name);
    EXPECT_EQ(nodes[i]->display_line(pv::query::DisplayFormat::Verbose), line);
    EXPECT_EQ(nodes[i]->children().size(), children);
    EXPECT_EQ(nodes[i]->required_input_distribution().size(), children);
    // Both nodes declare the one full-text result schema the index's
    // searches share, not a copy of it.
    EXPECT_EQ(nodes[i]->schema().get(), vexil_index::scalar::inverted::score_schema().get()) << name;
    EXPECT_EQ(nodes[i]->maintains_input_order().size(), children);
    auto r = nodes[i]->with_new_children(nodes[i]->children());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "not yet implemented");
    auto st = nodes[i]->statistics();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st.value().num_rows.value().has_value());
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner
