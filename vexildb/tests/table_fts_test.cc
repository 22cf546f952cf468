// Full-text queries through a table: a French corpus with full-text indexes
// on two of its three text columns, rows appended after the builds and rows
// deleted on both sides. Scores equal a BM25 computed here over the indexed
// documents, appended rows come from the brute-force half, a row matching
// in both columns comes once with its best score, and the query's limit,
// offset, filter and columns behave as a table query says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "pv/tracing/tracing.h"
#include "test_support.h"
#include "vexil_index/scalar/inverted/tokenizer.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"

namespace vexildb {
namespace {

using testing::run;
using testing::TempDir;
namespace col = pv::columnar;
namespace inv = vexil_index::scalar::inverted;

const char* const kPhrases[] = {
    "Le chat noir dort sur le canapé du salon.",
    "Les chats aiment l'été et la chaleur du soleil.",
    "L'école ouvre ses portes en septembre, après l'été.",
    "Un cœur léger chante sous la pluie d'automne.",
    "Le chien du voisin court après les chats noirs.",
    "Nous mangeons des crêpes à la crêperie de Bretagne.",
    "La forêt est très calme à l'aube.",
    "Les élèves de l'école écrivent une rédaction sur leur été.",
    "Mon cœur bat pour la musique et la poésie.",
    "Il pleut sur la ville comme il pleut dans mon cœur.",
    "Le soleil se couche derrière les montagnes enneigées.",
    "Une œuvre d'art attire les visiteurs du musée.",
};

// Document i: a title of one phrase and a body of one to three.
struct Corpus {
  std::vector<std::string> titles, bodies;
};

Corpus corpus(size_t n) {
  std::mt19937 rng(2026);
  Corpus c;
  for (size_t i = 0; i < n; ++i) {
    c.titles.push_back(kPhrases[rng() % 12]);
    std::string body;
    for (size_t k = 0, m = 1 + rng() % 3; k < m; ++k) body += std::string(k ? " " : "") + kPhrases[rng() % 12];
    c.bodies.push_back(std::move(body));
  }
  return c;
}

inv::TokenizerConfig french_config() {
  inv::TokenizerConfig c = inv::default_tokenizer_config();
  c.language = inv::Language::French;
  c.stem = true;
  c.remove_stop_words = true;
  c.ascii_folding = true;
  return c;
}

IndexChoice french_index() {
  index::FTS fts;
  fts.params.language = "French";
  fts.params.stem = true;
  fts.params.remove_stop_words = true;
  fts.params.ascii_folding = true;
  return fts;
}

std::vector<std::string> tokens(const std::string& text) {
  static auto tokenizer = inv::tokenizer::build_tokenizer(french_config()).value();
  std::vector<std::string> out;
  for (const auto& t : tokenizer.tokenize(text)) out.push_back(t.text);
  return out;
}

// BM25 (k1 1.2, b 0.75) of a text against the statistics of the indexed
// texts.
struct Bm25 {
  explicit Bm25(const std::vector<std::string>& indexed) {
    double total = 0;
    for (const auto& text : indexed) {
      auto ts = tokens(text);
      total += double(ts.size());
      for (const auto& t : std::set<std::string>(ts.begin(), ts.end())) ++docs_with[t];
    }
    n = double(indexed.size());
    avgdl = total / n;
  }
  // A row no index covers is scored by brute force, where the row's length
  // counts its occurrences of the query's tokens only.
  double score(const std::string& text, const std::string& query, bool unindexed = false) const {
    auto ts = tokens(text);
    auto q = tokens(query);
    const std::set<std::string> terms(q.begin(), q.end());
    double dl = double(ts.size()), s = 0;
    if (unindexed)
      dl = double(std::count_if(ts.begin(), ts.end(), [&](const std::string& t) { return terms.count(t); }));
    for (const auto& term : terms) {
      double tf = double(std::count(ts.begin(), ts.end(), term));
      if (tf == 0) continue;
      double nt = docs_with.count(term) ? double(docs_with.at(term)) : 0;
      double idf = std::log((n - nt + 0.5) / (nt + 0.5) + 1.0);
      s += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl));
    }
    return s;
  }
  std::map<std::string, int> docs_with;
  double n = 0, avgdl = 0;
};

col::SchemaRef docs_schema() {
  return col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), false), col::Field::make("title", col::DataType::utf8(), true),
       col::Field::make("body", col::DataType::utf8(), true), col::Field::make("note", col::DataType::utf8(), true),
       col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), 2), true)});
}

// Documents [first, last). Every note holds words of the queries below, so
// a search that read the unindexed note column would find every row.
std::unique_ptr<col::RecordBatchReader> docs(const Corpus& c, size_t first, size_t last) {
  std::vector<int64_t> ids;
  std::vector<std::string> titles, bodies, notes;
  col::Float32Builder values;
  for (size_t i = first; i < last; ++i) {
    ids.push_back(int64_t(i));
    titles.push_back(c.titles[i]);
    bodies.push_back(c.bodies[i]);
    notes.push_back("chat chien école cœur forêt pluie");
    values.append_value(float(i));
    values.append_value(1.0f);
  }
  col::ArrayRef flat = values.finish();
  auto batch = col::RecordBatch::try_new(docs_schema(),
                                         {col::Int64Array::from_values(ids), col::StringArray::from_values(titles),
                                          col::StringArray::from_values(bodies), col::StringArray::from_values(notes),
                                          col::FixedSizeListArray::from_values(flat, 2).value()})
                   .value();
  return std::make_unique<col::VectorRecordBatchReader>(docs_schema(), std::vector<col::RecordBatch>{batch});
}

bool deleted(int64_t id) { return id % 7 == 0; }

struct Found {
  std::vector<std::pair<double, int64_t>> rows;  // (score, id) in output order
  std::vector<std::string> columns;              // of the first batch
};

Result<Found> search(const Table& t, TableQuery q) {
  if (std::holds_alternative<select::All>(q.select)) q.select = select::Columns{{"id"}};
  auto stream = run(t.query(std::move(q)));
  if (!stream) return pv::Err(std::move(stream).error());
  auto batches = run(pv::query::collect(std::move(stream).value()));
  if (!batches) return pv::Err(Error::vexil(vexil_core::error_from_query_engine_error(std::move(batches).error())));
  Found out;
  for (const auto& b : batches.value()) {
    if (out.columns.empty()) {
      for (int i = 0; i < b.num_columns(); ++i) out.columns.push_back(b.schema()->field(i).name());
    }
    auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
    auto score = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_score"));
    EXPECT_TRUE(id && score);
    for (int64_t i = 0; id && score && i < b.num_rows(); ++i) out.rows.emplace_back(score->value(i), id->value(i));
  }
  return out;
}

TableQuery fts_query(std::string text, std::vector<std::string> columns = {}) {
  TableQuery q;
  FullTextSearchQuery fts;
  fts.query = std::move(text);
  fts.columns = std::move(columns);
  q.full_text_search = std::move(fts);
  return q;
}

class TableFullText : public ::testing::Test {
 protected:
  static constexpr size_t kIndexed = 60, kAll = 90;

  // Rows 0-59 indexed in title and body, rows 60-89 appended after the
  // builds; every id divisible by 7 deleted.
  void SetUp() override {
    corpus_ = corpus(kAll);
    db_ = run(connection::connect(dir_.str()).execute()).value();
    connection::TableCreateOptions o;
    o.name = "docs";
    auto t = run(db_->create_table(std::move(o), docs(corpus_, 0, kIndexed)));
    ASSERT_TRUE(t.has_value()) << t.error().display();
    table_.emplace(std::move(t).value());
    for (const std::string column : {"title", "body"}) {
      IndexRequest r;
      r.index = french_index();
      r.columns = {column};
      auto st = run(table()->create_index(std::move(r)));
      ASSERT_TRUE(st.has_value()) << column << ": " << st.error().display();
    }
    ASSERT_TRUE(run(table().add(docs(corpus_, kIndexed, kAll))).has_value());
    ASSERT_TRUE(run(table().delete_rows("id % 7 = 0")).has_value());
  }

  // (score, id) of every live row matching `query` in `columns`, best
  // first, scored against the statistics of the first `indexed` documents
  // (only the live ones when `live_statistics`: an index rebuilt after the
  // deletions).
  std::vector<std::pair<double, int64_t>> expected(const std::string& query, const std::vector<std::string>& columns,
                                                   size_t indexed, const std::function<bool(int64_t)>& keep = nullptr,
                                                   const std::function<bool(int64_t)>& counted = nullptr) const {
    std::vector<std::string> titles, bodies;
    for (size_t i = 0; i < indexed; ++i) {
      if (counted && !counted(int64_t(i))) continue;
      titles.push_back(corpus_.titles[i]);
      bodies.push_back(corpus_.bodies[i]);
    }
    const Bm25 title(titles), body(bodies);
    std::vector<std::pair<double, int64_t>> out;
    for (size_t i = 0; i < kAll; ++i) {
      const int64_t id = int64_t(i);
      if (deleted(id) || (keep && !keep(id))) continue;
      double best = 0;
      for (const auto& c : columns) {
        const bool unindexed = i >= indexed;
        best = std::max(best, c == "title" ? title.score(corpus_.titles[i], query, unindexed)
                                           : body.score(corpus_.bodies[i], query, unindexed));
      }
      if (best > 0) out.emplace_back(best, id);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return out;
  }

  // The rows are the expected ones, each once, in descending score order.
  static void expect_same(const std::vector<std::pair<double, int64_t>>& got,
                          const std::vector<std::pair<double, int64_t>>& want) {
    ASSERT_EQ(got.size(), want.size());
    std::map<int64_t, double> by_id;
    for (const auto& [s, id] : want) by_id[id] = s;
    std::set<int64_t> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(seen.insert(got[i].second).second) << "row " << got[i].second << " twice";
      ASSERT_TRUE(by_id.count(got[i].second)) << "row " << got[i].second << " should not match";
      EXPECT_NEAR(got[i].first, by_id[got[i].second], 1e-4) << "row " << got[i].second;
      EXPECT_NEAR(got[i].first, want[i].first, 1e-4) << "position " << i;
    }
  }

  TempDir dir_;
  connection::DatabaseRef db_;
  std::optional<Table> table_;
  const Table& table() const { return *table_; }
  Corpus corpus_;
};

TEST_F(TableFullText, ScoresEqualBm25OverIndexedAndAppendedRows) {
  struct Case {
    std::string query;
    std::vector<std::string> columns;  // asked for; empty: every indexed text column
  };
  const Case cases[] = {
      {"chat", {}},          // also "chats": one stem
      {"chats noirs", {}},   // several terms
      {"foret", {"body"}},   // folded: matches "forêt"
      {"ÉCOLE", {"title"}},  // case folding of accented letters
      {"l'école", {}},       // elision and accent
      {"COEUR", {"title", "body"}},
      {"pleut pleut", {}},  // a repeated query term counts once
      {"été", {}},          // a stop word: nothing matches
      {"ordinateur", {}},   // not in the corpus
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto columns = c.columns.empty() ? std::vector<std::string>{"title", "body"} : c.columns;
    const auto want = expected(c.query, columns, kIndexed);
    auto got = search(table(), fts_query(c.query, c.columns));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same(got->rows, want);
    if (c.query == "été" || c.query == "ordinateur") {
      EXPECT_TRUE(want.empty());
      continue;
    }
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got->columns, (std::vector<std::string>{"id", "_score"}));
  }
  // Appended rows are found by the brute-force half.
  const auto cats = expected("chat", {"title", "body"}, kIndexed);
  EXPECT_TRUE(std::any_of(cats.begin(), cats.end(), [](const auto& r) { return r.second >= int64_t(kIndexed); }));

  // The index optimize adds the appended live rows to the index it has: its
  // statistics keep the rows it held (deleted ones too) and count the
  // appended rows that were live.
  auto optimized = run(table()->optimize(table::optimize::OptimizeIndices{}));
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();
  auto stats = run(table()->index_stats("body_idx"));
  ASSERT_TRUE(stats.has_value() && stats->has_value());
  EXPECT_EQ((*stats)->num_unindexed_rows, 0u);
  for (const std::string query : {"chat", "cœur pluie"}) {
    SCOPED_TRACE(query);
    auto got = search(table(), fts_query(query));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same(got->rows, expected(query, {"title", "body"}, kAll, nullptr,
                                    [](int64_t id) { return id < int64_t(kIndexed) || !deleted(id); }));
  }
}

TEST_F(TableFullText, LimitOffsetFilterAndRowIds) {
  const std::string text = "chat cœur";
  const auto want = expected(text, {"title", "body"}, kIndexed);
  ASSERT_GT(want.size(), 12u);
  // The table's limit and offset page through the ranking; the full-text
  // query's own limit plays no part.
  struct Page {
    std::optional<uint64_t> limit, offset;
    std::optional<int64_t> fts_limit;
    size_t first, count;
  };
  const Page pages[] = {
      {5, std::nullopt, std::nullopt, 0, 5},
      {4, 3, std::nullopt, 3, 4},
      {std::nullopt, std::nullopt, 2, 0, want.size()},
      {3, 10, 1, 10, 3},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(::testing::Message() << "limit " << p.limit.value_or(0) << " offset " << p.offset.value_or(0));
    auto q = fts_query(text);
    q.limit = p.limit;
    q.offset = p.offset;
    q.full_text_search->limit = p.fts_limit;
    auto got = search(table(), std::move(q));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->rows.size(), p.count);
    for (size_t i = 0; i < p.count; ++i) EXPECT_NEAR(got->rows[i].first, want[p.first + i].first, 1e-4) << i;
  }

  // A filter applies inside the search (prefilter) or after it; both give
  // the filtered ranking, on indexed and appended rows alike.
  const std::string filter = "id < 30 OR id >= 75";
  auto keep = [](int64_t id) { return id < 30 || id >= 75; };
  const auto want_filtered = expected(text, {"title", "body"}, kIndexed, keep);
  for (bool prefilter : {true, false}) {
    SCOPED_TRACE(prefilter ? "prefilter" : "postfilter");
    auto q = fts_query(text);
    q.filter = filter;
    q.prefilter = prefilter;
    auto got = search(table(), std::move(q));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same(got->rows, want_filtered);
  }
  // A filter on the score itself.
  auto scored = fts_query(text);
  scored.filter = "_score > " + std::to_string(want[6].first - 1e-3);
  auto got = search(table(), std::move(scored));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->rows.size(), size_t(std::count_if(want.begin(), want.end(),
                                                   [&](const auto& r) { return r.first > want[6].first - 1e-3; })));

  // With row ids the columns are the projection, the score, then _rowid.
  auto with_ids = fts_query(text);
  with_ids.with_row_id = true;
  with_ids.limit = 3;
  auto ids = search(table(), std::move(with_ids));
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_EQ(ids->columns, (std::vector<std::string>{"id", "_score", "_rowid"}));

  // The plan searches the index and, for the appended rows, the rows.
  VectorSearchQuery explained = VectorSearchQuery::from_query(fts_query(text));
  auto plan = run(table().explain_plan(std::move(explained), false));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_NE(plan->find("Fts: query=" + text), std::string::npos) << *plan;
  EXPECT_NE(plan->find("FlatFts: query=" + text), std::string::npos) << *plan;
}

// Every query through the table is planned inside the planning's span,
// also a repeated one, whose plan is made without a wait.
TEST_F(TableFullText, EveryQueryIsPlannedInsideItsSpan) {
  struct Spans final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      std::lock_guard lock(mu);
      if (s.target == "vexil::dataset::scanner" && s.name == "create_plan") ++plans;
    }
    int count() {
      std::lock_guard lock(mu);
      return plans;
    }
    std::mutex mu;
    int plans = 0;
  };
  auto spans = std::make_shared<Spans>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber watching(spans);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(search(table(), fts_query("chat")).has_value());
    EXPECT_EQ(spans->count(), round);
  }
}

TEST_F(TableFullText, Refusals) {
  struct Case {
    std::string what;
    std::function<void(VectorSearchQuery&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a vector beside the text",
       [](VectorSearchQuery& q) {
         q.query_vectors = VectorSearchQuery::nearest_to({1, 1}, 3).query_vectors;
       },
       "Cannot have both nearest and full text search"},
      {"a column the table lacks", [](VectorSearchQuery& q) { q.base.full_text_search->columns = {"nope"}; },
       "Column nope not found"},
      {"a text column without an index", [](VectorSearchQuery& q) { q.base.full_text_search->columns = {"note"}; },
       "Column note has no inverted index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VectorSearchQuery q = VectorSearchQuery::from_query(fts_query("chat"));
    c.make(q);
    auto rows = run(table().vector_search(std::move(q)));
    ASSERT_FALSE(rows.has_value());
    // The engine's refusal, carried whole.
    EXPECT_EQ(rows.error().kind(), ErrorKind::Vexil);
    const auto* engine = rows.error().source() ? rows.error().source()->downcast<vexil_core::Error>() : nullptr;
    ASSERT_NE(engine, nullptr) << rows.error().display();
    EXPECT_EQ(engine->kind(), vexil_core::ErrorKind::InvalidInput) << engine->display();
    EXPECT_NE(rows.error().display().find(c.message), std::string::npos) << rows.error().display();
  }

  // A table with no full-text index has nothing to search.
  connection::TableCreateOptions o;
  o.name = "plain";
  auto plain = run(db_->create_table(std::move(o), docs(corpus_, 0, 10)));
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  auto rows = search(plain.value(), fts_query("chat"));
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().display().find(
                "Cannot perform full text search unless an INVERTED index has been created on at least one column"),
            std::string::npos)
      << rows.error().display();
}

}  // namespace
}  // namespace vexildb
