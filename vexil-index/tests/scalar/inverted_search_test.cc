// Loading full-text indexes and searching them: BM25 scores against an
// exhaustive reference, WAND top k, phrases, prefilters and the caches.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "../../../testing/span_recorder/span_recorder.h"
#include "pv/columnar/array.h"
#include "pv/json/codec.h"
#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/inverted/index.h"

namespace vexil_index::scalar::inverted::index {
namespace {

namespace col = pv::columnar;
using scalar::testing::TempDir;
using scalar::testing::wait;

struct Corpus {
  std::vector<std::string> texts;  // row id = position
};

Corpus random_corpus(size_t docs, uint64_t seed) {
  const std::vector<std::string> words = {"chat",  "chien", "maison", "jardin", "rouge", "bleu",  "été",
                                          "hiver", "livre", "table",  "porte",  "arbre", "fleur", "soleil"};
  std::mt19937_64 rng(seed);
  Corpus c;
  for (size_t d = 0; d < docs; ++d) {
    std::string t;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      // A skewed choice: the first words are common.
      const size_t w = std::min(words.size() - 1, size_t(rng() % 4 + (rng() % 3 == 0 ? rng() % words.size() : 0)));
      t += (i ? " " : "") + words[w];
    }
    c.texts.push_back(t);
  }
  return c;
}

// Row ids of the corpus's rows: their positions, fragment addresses
// (fragment in the upper 32 bits, 250 rows a fragment), ids spread far
// apart, or the largest ids counted down from 2^64 - 1.
enum class RowIds { Positions, Addresses, Spread, Largest };

uint64_t row_id_of(size_t position, RowIds layout) {
  switch (layout) {
    case RowIds::Positions:
      return position;
    case RowIds::Addresses:
      return (uint64_t(position / 250 + 1) << 32) | (position % 250);
    case RowIds::Spread:
      return uint64_t(position) * 1000003 + 17;
    case RowIds::Largest:
      return UINT64_MAX - position;
  }
  return position;
}

pv::query::SendableRecordBatchStream stream_of(const Corpus& c, size_t per_batch, RowIds layout = RowIds::Positions) {
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
  std::vector<col::RecordBatch> batches;
  for (size_t s = 0; s < c.texts.size(); s += per_batch) {
    std::vector<std::string> t;
    std::vector<uint64_t> ids;
    for (size_t i = s; i < std::min(c.texts.size(), s + per_batch); ++i) {
      t.push_back(c.texts[i]);
      ids.push_back(row_id_of(i, layout));
    }
    batches.push_back(
        col::RecordBatch::try_new(schema, {col::StringArray::from_values(t), col::UInt64Array::from_values(ids)})
            .value());
  }
  return pv::query::memory_stream(schema, std::move(batches));
}

IndexFileStoreRef build(const TempDir& dir, const std::string& name, const Corpus& c, bool with_position = true,
                        RowIds layout = RowIds::Positions) {
  auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                             pv::objectstore::Path::from_absolute_path(dir.path() / name).value(),
                                             vexil_core::cache::metadata_cache_new(1 << 20));
  builder::InvertedIndexBuilder b(InvertedIndexParams{default_tokenizer_config(), with_position});
  builder::FtsSettings s;
  s.num_shards = 3;
  s.flush_threshold_bytes = 2048;  // spill now and then
  s.flush_size_bytes = 1024;
  b.settings = s;
  auto r = wait(b.update(stream_of(c, 64, layout), store));
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return store;
}

// BM25 of every row holding a query token, with the same arithmetic, by
// the rows' ids under `layout`.
std::map<uint64_t, float> reference(const Corpus& c, const std::vector<std::string>& query,
                                    RowIds layout = RowIds::Positions) {
  auto tok = tokenizer::build_tokenizer(default_tokenizer_config()).value();
  std::vector<std::map<std::string, float>> tf(c.texts.size());
  std::vector<float> len(c.texts.size());
  double total = 0;
  for (size_t d = 0; d < c.texts.size(); ++d) {
    auto ts = tok.tokenize(c.texts[d]);
    len[d] = float(ts.size());
    total += double(ts.size());
    for (auto& t : ts) tf[d][t.text] += 1.0f;
  }
  const float N = float(c.texts.size());
  const float avgdl = float(uint64_t(total)) / N;
  std::set<std::string> unique(query.begin(), query.end());
  std::map<uint64_t, float> out;
  for (const auto& q : unique) {
    float n = 0;
    for (auto& m : tf) n += m.count(q) ? 1.0f : 0.0f;
    const float idf = std::log(((N - n) + 0.5f) / (n + 0.5f) + 1.0f);
    for (size_t d = 0; d < c.texts.size(); ++d) {
      auto it = tf[d].find(q);
      if (it == tf[d].end()) continue;
      const float f = it->second;
      // Each step rounds in this order: the weight, then the frequency's
      // share of the saturated frequency.
      const float norm = ((0.75f * len[d]) / avgdl + 0.25f) * 1.2f;
      out[row_id_of(d, layout)] += (idf * 2.2f) * (f / (norm + f));
    }
  }
  return out;
}

auto pass_all() { return std::make_shared<const prefilter::PassThroughPrefilter>(); }

FullTextSearchQuery query(std::string text, std::optional<int64_t> limit = std::nullopt,
                          std::optional<float> wand = std::nullopt) {
  return FullTextSearchQuery{{"text"}, std::move(text), limit, wand};
}

// Each layout of row ids: the rows' lengths are kept in flat arrays for
// positions and addresses, in a hash table for ids spread apart.
class TopKByRowIds : public ::testing::TestWithParam<RowIds> {};

TEST_P(TopKByRowIds, TopKEqualsTheExhaustiveReference) {
  const RowIds layout = GetParam();
  TempDir dir;
  auto corpus = random_corpus(600, 7);
  auto index = wait(InvertedIndex::load(build(dir, "idx", corpus, true, layout))).value();
  EXPECT_EQ(index->statistics_json(), R"({"num_tokens":14,"num_docs":600})");
  std::mt19937_64 rng(11);
  const std::vector<std::string> words = {"chat", "chien", "maison", "jardin", "rouge", "fleur", "soleil", "absent"};
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> q;
    std::string text;
    for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
      q.push_back(words[rng() % words.size()]);
      text += (i ? " " : "") + q.back();
    }
    auto ref = reference(corpus, q, layout);
    for (std::optional<int64_t> limit : {std::optional<int64_t>(10), std::optional<int64_t>(-1)}) {
      for (float wand : {1.0f, 0.0f}) {
        auto got = wait(index->full_text_search(query(text, limit, wand), pass_all()));
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const auto& rows = got.value();
        for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].first, rows[i].first);
        for (const auto& [row, score] : rows) {
          // Up to two terms the sum's order cannot change a bit of it.
          if (std::set<std::string>(q.begin(), q.end()).size() <= 2)
            EXPECT_EQ(score, ref.at(row)) << text << " row " << row;
          else
            EXPECT_NEAR(score, ref.at(row), 1e-4) << text << " row " << row;
        }
        if (!limit || *limit < 0) {
          EXPECT_EQ(rows.size(), ref.size()) << text;
          continue;
        }
        ASSERT_EQ(rows.size(), std::min<size_t>(10, ref.size())) << text;
        // No row left out scores above the weakest kept one.
        float weakest = INFINITY;
        std::set<uint64_t> kept;
        for (const auto& [row, score] : rows) {
          weakest = std::min(weakest, score);
          kept.insert(row);
        }
        for (const auto& [row, score] : ref) {
          if (!kept.count(row)) {
            EXPECT_LE(score, weakest + 1e-4) << text << " row " << row;
          }
        }
      }
    }
  }
  // A repeated word counts once; unknown words find nothing; limit 0 is empty.
  EXPECT_EQ(wait(index->full_text_search(query("chat chat", -1), pass_all())).value(),
            wait(index->full_text_search(query("chat", -1), pass_all())).value());
  EXPECT_TRUE(wait(index->full_text_search(query("absent inconnu"), pass_all())).value().empty());
  EXPECT_TRUE(wait(index->full_text_search(query("chat", 0), pass_all())).value().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, TopKByRowIds,
                         ::testing::Values(RowIds::Positions, RowIds::Addresses, RowIds::Spread, RowIds::Largest));

// Bounds stored as null (not finite) read back as NaN; the search then
// bounds those lists by idf × (k1 + 1) and finds what the stored bounds find.
TEST(InvertedSearchTest, BoundsStoredAsNullStillFindEveryRow) {
  TempDir dir;
  auto corpus = random_corpus(300, 5);
  auto built = build(dir, "idx", corpus);
  auto copy = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                            pv::objectstore::Path::from_absolute_path(dir.path() / "nulls").value(),
                                            vexil_core::cache::metadata_cache_new(1 << 20));
  auto invert = wait(built->open_file("invert.vexil")).value();
  auto rows = wait(invert->read_rows(0, invert->row_count(), std::nullopt)).value();
  const std::string offsets = invert->schema()->metadata().at("offsets");
  const size_t tokens = pv::json::from_str<std::vector<uint64_t>>(offsets).value().size();
  std::string nulls = "[";
  for (size_t t = 0; t < tokens; ++t) nulls += t ? ",null" : "null";
  nulls += "]";
  auto w = wait(copy->create_file("invert.vexil", rows.schema())).value();
  ASSERT_TRUE(wait(w->append_batch(rows)).has_value());
  ASSERT_TRUE(wait(w->close_with_metadata({{"offsets", offsets}, {"max_scores", nulls}})).has_value());
  for (const char* other : {"tokens.vexil", "docs.vexil"})
    std::filesystem::copy_file(dir.path() / "idx" / other, dir.path() / "nulls" / other);
  auto stored = wait(InvertedIndex::load(built)).value();
  auto unbounded = wait(InvertedIndex::load(copy)).value();
  ASSERT_TRUE(unbounded->inverted_list->max_scores().has_value());
  for (std::string text : {"chat", "chien maison", "rouge fleur soleil"}) {
    auto want = wait(stored->full_text_search(query(text), pass_all())).value();
    ASSERT_FALSE(want.empty()) << text;
    EXPECT_EQ(wait(unbounded->full_text_search(query(text), pass_all())).value(), want) << text;
    auto top = wait(unbounded->full_text_search(query(text, 5), pass_all())).value();
    EXPECT_EQ(top.size(), std::min<size_t>(5, want.size())) << text;
  }
}

// Length terms of rows the set holds, rows in the holes of a flat array,
// past its end, under an upper half it lacks, and of a sparse set.
TEST(LengthNormsTest, EveryRowTakesItsLengthTermAndOthersThatOfLengthZero) {
  auto term = [](float dl, float avgdl) { return ((0.75f * dl) / avgdl + 0.25f) * 1.2f; };
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> rows;
    std::vector<uint64_t> absent;
  };
  const std::vector<Case> cases = {
      {"positions with a hole", {{0, 4}, {1, 9}, {3, 0}, {4, 2}}, {2, 5, 1ull << 32}},
      {"two fragments",
       {{(1ull << 32) | 0, 3}, {(1ull << 32) | 7, 11}, {(3ull << 32) | 2, 5}},
       {1, (2ull << 32) | 0, (1ull << 32) | 8, (3ull << 32) | 3}},
      {"last row of a fragment", {{(1ull << 32) - 1, 7}, {(1ull << 32) - 2, 1}}, {(1ull << 32) - 3, 1ull << 32}},
      {"spread", {{17, 6}, {1000020, 1}, {5000000000ull, 8}, {90000000000ull, 2}}, {18, 0, 5000000001ull}},
      {"empty", {}, {0, 42}},
  };
  for (const auto& c : cases) {
    DocSet docs;
    for (const auto& [row, n] : c.rows) docs.add(row, n);
    const LengthNorms norms(docs);
    const float avgdl = float(docs.total_tokens) / float(docs.len());
    for (const auto& [row, n] : c.rows) EXPECT_EQ(norms.of(row), term(float(n), avgdl)) << c.name << " row " << row;
    for (uint64_t row : c.absent) {
      const float zero = term(0.0f, avgdl);
      if (std::isnan(zero)) {
        EXPECT_TRUE(std::isnan(norms.of(row))) << c.name;
      } else {
        EXPECT_EQ(norms.of(row), zero) << c.name << " row " << row;
      }
    }
  }
}

TEST(InvertedSearchTest, PhraseTopKEqualsTheExhaustiveReference) {
  TempDir dir;
  auto corpus = random_corpus(600, 5);
  auto index = wait(InvertedIndex::load(build(dir, "idx", corpus))).value();
  auto tok = tokenizer::build_tokenizer(default_tokenizer_config()).value();
  std::vector<std::vector<std::string>> docs;
  for (const auto& t : corpus.texts) {
    docs.emplace_back();
    for (auto& x : tok.tokenize(t)) docs.back().push_back(x.text);
  }
  const std::vector<std::string> words = {"chat", "chien", "maison", "jardin", "rouge", "fleur"};
  std::mt19937_64 rng(3);
  for (int round = 0; round < 30; ++round) {
    // Two different words (a repeated word would count twice).
    const size_t ia = rng() % words.size();
    const std::string& a = words[ia];
    const std::string& b = words[(ia + 1 + rng() % (words.size() - 1)) % words.size()];
    auto scores = reference(corpus, {a, b});
    std::map<uint64_t, float> ref;
    for (size_t d = 0; d < docs.size(); ++d)
      for (size_t i = 0; i + 1 < docs[d].size(); ++i)
        if (docs[d][i] == a && docs[d][i + 1] == b) ref[d] = scores.at(d);
    const std::string text = "\"" + a + " " + b + "\"";
    for (int64_t limit : {int64_t(3), int64_t(-1)}) {
      auto got = wait(index->full_text_search(query(text, limit), pass_all()));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      const auto& rows = got.value();
      for (const auto& [row, score] : rows) {
        ASSERT_TRUE(ref.count(row)) << text << " row " << row;
        EXPECT_NEAR(score, ref.at(row), 1e-4) << text << " row " << row;
      }
      if (limit < 0) {
        EXPECT_EQ(rows.size(), ref.size()) << text;
        continue;
      }
      ASSERT_EQ(rows.size(), std::min<size_t>(3, ref.size())) << text;
      float weakest = INFINITY;
      std::set<uint64_t> kept;
      for (const auto& [row, score] : rows) {
        weakest = std::min(weakest, score);
        kept.insert(row);
      }
      for (const auto& [row, score] : ref)
        if (!kept.count(row)) EXPECT_LE(score, weakest + 1e-4) << text << " row " << row;
    }
  }
}

TEST(InvertedSearchTest, PhrasesPrefiltersAndCaches) {
  TempDir dir;
  Corpus c{{"le chat dort", "dort le chat", "le chat noir dort", "chat", "le le chat"}};
  auto index = wait(InvertedIndex::load(build(dir, "idx", c))).value();
  auto rows_of = [&](const std::string& text, std::shared_ptr<const prefilter::IndexPrefilter> f = nullptr) {
    auto r = wait(index->full_text_search(query(text), f ? f : pass_all()));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    std::vector<uint64_t> out;
    for (auto& [row, s] : r.value()) out.push_back(row);
    return out;
  };
  EXPECT_EQ(rows_of("\"le chat\""), (std::vector<uint64_t>{0, 1, 2, 4}));
  EXPECT_EQ(rows_of("\"chat dort\""), (std::vector<uint64_t>{0}));
  EXPECT_EQ(rows_of("\"dort chat\""), (std::vector<uint64_t>{}));
  EXPECT_EQ(rows_of("\"le le chat\""), (std::vector<uint64_t>{4}));
  EXPECT_EQ(rows_of("\"chat inconnu\""), (std::vector<uint64_t>{}));
  EXPECT_EQ(rows_of("chat dort\""), (std::vector<uint64_t>{0, 1, 2, 3, 4}));  // one quote: not a phrase
  // Given the token ids, the search reads from the query's text whether it
  // is a phrase: the same ids in order are a phrase only when quoted.
  const auto ids = index->map({"chat", "dort"});
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::vector<uint64_t>>>{
           {"\"chat dort\"", {0}}, {"chat dort", {0, 1, 2, 3, 4}}}) {
    auto r = wait(index->bm25_search(ids, query(text), pass_all()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<uint64_t> rows;
    for (auto& [row, s] : r.value()) rows.push_back(row);
    EXPECT_EQ(rows, want) << text;
  }
  // Rows the prefilter blocks never come back.
  vexil_core::utils::mask::RowIdTreeMap blocked;
  vexil_core::utils::mask::row_id_tree_map_insert(blocked, 0);
  vexil_core::utils::mask::row_id_tree_map_insert(blocked, 2);
  auto f = std::make_shared<const prefilter::MaskPrefilter>(
      vexil_core::utils::mask::RowIdMask{std::nullopt, std::move(blocked)});
  EXPECT_EQ(rows_of("chat", f), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(rows_of("\"chat dort\"", f), (std::vector<uint64_t>{}));
  // Each token's list was read once whatever the number of searches.
  const auto loads = index->inverted_list->posting_loads();
  rows_of("chat dort");
  EXPECT_EQ(index->inverted_list->posting_loads(), loads);
  EXPECT_LE(loads, index->tokens.tokens.size());

  // Without positions a phrase is an Index error; ordinary queries work.
  auto plain = wait(InvertedIndex::load(build(dir, "plain", c, false))).value();
  EXPECT_FALSE(plain->params.with_position);
  auto r = wait(plain->full_text_search(query("\"le chat\""), pass_all()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_NE(r.error().display().find("position is not found but required for phrase queries"), std::string::npos);
  EXPECT_EQ(wait(plain->full_text_search(query("chat"), pass_all())).value().size(), 5u);
}

TEST(InvertedSearchTest, CachedListsAnswerOnTheCallingThread) {
  TempDir dir;
  auto corpus = random_corpus(300, 13);
  auto index = wait(InvertedIndex::load(build(dir, "idx", corpus))).value();
  const auto all = pass_all();
  // Nothing is cached yet: the calling-thread road declines and reads nothing.
  EXPECT_FALSE(index->search_cached(query("chat maison"), *all).has_value());
  EXPECT_EQ(index->inverted_list->posting_loads(), 0u);
  // Queries needing no list are answered at once.
  auto unknown = index->search_cached(query("absent inconnu"), *all);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->value().empty());

  // Once read, both roads give the same rows and scores and read nothing more.
  const std::vector<std::string> texts = {"chat",           "chat maison",   "rouge fleur soleil",
                                          "\"chat chien\"", "\"chat chat\"", "chien chien jardin"};
  for (const auto& text : texts) {
    for (std::optional<int64_t> limit : {std::optional<int64_t>(3), std::optional<int64_t>(-1)}) {
      auto via_task = wait(index->full_text_search(query(text, limit), all));
      ASSERT_TRUE(via_task.has_value()) << via_task.error().display();
      const auto loads = index->inverted_list->posting_loads() + index->inverted_list->position_loads();
      auto inline_answer = index->search_cached(query(text, limit), *all);
      ASSERT_TRUE(inline_answer.has_value()) << text;
      ASSERT_TRUE(inline_answer->has_value()) << inline_answer->error().display();
      EXPECT_EQ(inline_answer->value(), via_task.value()) << text;
      EXPECT_EQ(index->full_text_search_blocking(query(text, limit), all).value(), via_task.value()) << text;
      EXPECT_EQ(index->inverted_list->posting_loads() + index->inverted_list->position_loads(), loads) << text;
    }
  }
  // One cold word among cached ones: declined; the blocking road reads it.
  EXPECT_FALSE(index->search_cached(query("chat hiver"), *all).has_value());
  auto mixed = index->full_text_search_blocking(query("chat hiver", -1), all);
  ASSERT_TRUE(mixed.has_value()) << mixed.error().display();
  EXPECT_EQ(mixed.value().size(), reference(corpus, {"chat", "hiver"}).size());
  EXPECT_TRUE(index->search_cached(query("chat hiver"), *all).has_value());
  // Searches from many threads at once over a cold word read its list once.
  const auto before = index->inverted_list->posting_loads();
  std::vector<SearchResult> results(8);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] { results[i] = index->full_text_search_blocking(query("arbre", -1), all).value(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(index->inverted_list->posting_loads(), before + 1);
  EXPECT_EQ(results[0].size(), reference(corpus, {"arbre"}).size());
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  // On a pool thread a search that would read refuses instead of waiting.
  auto on_pool = [](std::shared_ptr<const InvertedIndex> idx,
                    std::shared_ptr<const prefilter::IndexPrefilter> f) -> pv::runtime::Task<Result<SearchResult>> {
    co_return idx->full_text_search_blocking(query("porte"), f);
  };
  auto refused_on_pool = wait(on_pool(index, all));
  ASSERT_FALSE(refused_on_pool.has_value());
  EXPECT_EQ(refused_on_pool.error().kind(), vexil_core::ErrorKind::Internal);
  // A list read for plain queries does not serve a phrase: its positions are missing.
  wait(index->full_text_search(query("maison"), all)).value();
  EXPECT_FALSE(index->search_cached(query("\"maison maison\""), *all).has_value());

  // The prefilter holds on this road too; an index without positions refuses phrases.
  vexil_core::utils::mask::RowIdTreeMap blocked;
  for (uint64_t r = 0; r < 300; r += 2) vexil_core::utils::mask::row_id_tree_map_insert(blocked, r);
  const prefilter::MaskPrefilter odd(vexil_core::utils::mask::RowIdMask{std::nullopt, std::move(blocked)});
  auto odd_rows = index->search_cached(query("chat maison", -1), odd);
  ASSERT_TRUE(odd_rows.has_value());
  ASSERT_FALSE(odd_rows->value().empty());
  for (const auto& [row, score] : odd_rows->value()) EXPECT_EQ(row % 2, 1u) << row;
  auto plain = wait(InvertedIndex::load(build(dir, "plain", corpus, false))).value();
  auto refused = plain->search_cached(query("\"chat chien\""), *all);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().kind(), vexil_core::ErrorKind::Index);
}

// Every span made while it is installed: target, name and fields.
class SpanRecorder : public pv::tracing::Subscriber {
 public:
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    std::lock_guard lock(mu_);
    spans_.push_back({s.target, s.name, s.fields()});
  }
  struct Made {
    std::string target, name;
    std::vector<pv::tracing::Field> fields;
  };
  std::vector<Made> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Made> out;
    for (const auto& m : spans_)
      if (m.name == name) out.push_back(m);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Made> spans_;
};

// The builder's steps and the search's steps each run under a debug span
// of their name, with the fields the search names.
TEST(InvertedSearchTest, BuildAndSearchStepsOpenTheirSpans) {
  TempDir dir;
  auto recorder = std::make_shared<SpanRecorder>();
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  {
    pv::tracing::ScopedSubscriber installed(recorder);
    auto index = wait(InvertedIndex::load(build(dir, "spans", random_corpus(200, 5)))).value();
    auto found = wait(index->full_text_search(query("chat maison", 3), pass_all()));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    // A phrase's walk opens the same steps' spans.
    std::map<std::string, size_t> before;
    for (const char* name : {"wand_next", "find_pivot_term", "move_term", "posting_iter_next"})
      before[name] = recorder->named(name).size();
    auto phrase = wait(index->full_text_search(query("\"chat maison\""), pass_all()));
    ASSERT_TRUE(phrase.has_value()) << phrase.error().display();
    // Lists taken from the caches are read under the same spans.
    ASSERT_TRUE(wait(index->full_text_search(query("chat maison", 3), pass_all())).has_value());
    for (const auto& [name, n] : before) {
      auto made = recorder->named(name);
      EXPECT_GT(made.size(), n) << name;
      EXPECT_EQ(made.back().target, "vexil_index::scalar::inverted::wand") << name;
    }
  }
  pv::tracing::set_max_level(saved);
  const std::string builder = "vexil_index::scalar::inverted::builder";
  for (const char* name : {"update_index", "write", "write_posting_lists", "write_tokens", "write_docs"}) {
    auto made = recorder->named(name);
    ASSERT_EQ(made.size(), 1u) << name;
    EXPECT_EQ(made.front().target, builder) << name;
    EXPECT_TRUE(made.front().fields.empty()) << name;
  }
  for (const char* name : {"full_text_search", "map", "bm25_search"}) {
    auto made = recorder->named(name);
    ASSERT_EQ(made.size(), 3u) << name;
    EXPECT_EQ(made.front().target, "vexil_index::scalar::inverted::index") << name;
  }
  auto lists = recorder->named("posting_list");
  ASSERT_EQ(lists.size(), 6u);
  for (size_t i = 0; i < lists.size(); ++i) {
    ASSERT_EQ(lists[i].fields.size(), 2u);
    EXPECT_EQ(lists[i].fields[0].name, "token_id");
    EXPECT_EQ(lists[i].fields[1], (pv::tracing::Field{"is_phrase_query", i == 2 || i == 3 ? "true" : "false"}));
  }
  auto walks = recorder->named("wand_next");
  ASSERT_FALSE(walks.empty());
  EXPECT_EQ(walks.front().target, "vexil_index::scalar::inverted::wand");
  EXPECT_FALSE(recorder->named("find_pivot_term").empty());
  for (const auto& step : recorder->named("posting_iter_next")) {
    ASSERT_EQ(step.fields.size(), 1u);
    EXPECT_EQ(step.fields[0].name, "least_id");
  }
}

// A traced phrase search takes every row WAND gives, one step each, and
// keeps those on which all of its terms stand: the rows and scores of the
// untraced walk, which goes straight from one such row to the next.
TEST(InvertedSearchTest, ATracedPhraseWalksEveryRowWandGives) {
  TempDir dir;
  // "chat" on rows 0, 1 and 3, "maison" on rows 1, 2 and 3.
  const Corpus small{{"chat jardin", "chat maison", "maison", "chat maison"}};
  auto index = wait(InvertedIndex::load(build(dir, "small", small))).value();
  auto plain = wait(index->full_text_search(query("\"chat maison\""), pass_all()));
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ(plain->at(0).first, 1u);
  EXPECT_EQ(plain->at(1).first, 3u);
  auto recorder = std::make_shared<SpanRecorder>();
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  std::optional<vexil_core::Result<SearchResult>> traced;
  {
    pv::tracing::ScopedSubscriber installed(recorder);
    traced.emplace(wait(index->full_text_search(query("\"chat maison\""), pass_all())));
  }
  pv::tracing::set_max_level(saved);
  ASSERT_TRUE(traced->has_value()) << traced->error().display();
  EXPECT_EQ(traced->value(), plain.value());
  // Rows 0, 1, 2 and 3, then the end: five steps. Leaving row 0 moves one
  // term, leaving rows 1 and 3 both, leaving row 2 one: six moves, each
  // one advance of a term.
  EXPECT_EQ(recorder->named("wand_next").size(), 5u);
  EXPECT_EQ(recorder->named("move_term").size(), 6u);
  EXPECT_EQ(recorder->named("posting_iter_next").size(), 6u);
  EXPECT_EQ(recorder->named("find_pivot_term").size(), 11u);

  // With limits (the threshold rises as better rows come) and pruning
  // factors, both walks keep the same rows with the same scores.
  auto big = wait(InvertedIndex::load(build(dir, "big", random_corpus(600, 5)))).value();
  size_t found = 0;
  for (const char* text : {"\"chat chien\"", "\"chien chat\"", "\"chat chat\"", "\"maison chat chien\""}) {
    for (const auto& [limit, wand] : std::vector<std::pair<std::optional<int64_t>, std::optional<float>>>{
             {std::nullopt, std::nullopt}, {3, std::nullopt}, {5, 1.5f}, {1, 0.0f}}) {
      auto untraced = wait(big->full_text_search(query(text, limit, wand), pass_all()));
      ASSERT_TRUE(untraced.has_value()) << untraced.error().display();
      pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
      auto walked = wait(big->full_text_search(query(text, limit, wand), pass_all()));
      ASSERT_TRUE(walked.has_value()) << walked.error().display();
      EXPECT_EQ(walked.value(), untraced.value()) << text;
      found += untraced->size();
    }
  }
  EXPECT_GT(found, 20u);
}

// Each step's work runs inside the step's span: the spans it makes have it
// for parent, and the builder's records sit inside the writes that log them.
// A threshold that is no number (a wand factor of NaN, once a row has
// displaced the lowest kept one) reaches no pivot: the search ends there,
// on the untraced phrase walk as on the traced one.
TEST(InvertedSearchTest, APhraseSearchEndsWhenItsThresholdIsNoNumber) {
  TempDir dir;
  // The phrase stands on rows 0, 1 and 2, each shorter, so better scored,
  // than the one before.
  const Corpus c{{"chat noir a b c d e f", "chat noir a b c", "chat noir"}};
  auto index = wait(InvertedIndex::load(build(dir, "nan", c))).value();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto rows_of = [&](const std::string& text) {
    auto r = wait(index->full_text_search(query(text, 1, nan), pass_all()));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    std::vector<uint64_t> out;
    if (r.has_value())
      for (auto& [row, s] : r.value()) out.push_back(row);
    return out;
  };
  // Row 0 fills the one place, row 1 displaces it and the threshold becomes
  // NaN: row 2 is never reached.
  for (const std::string text : {"\"chat noir\"", "chat noir"}) {
    EXPECT_EQ(rows_of(text), std::vector<uint64_t>{1}) << text;
    auto recorder = std::make_shared<SpanRecorder>();
    const auto saved = pv::tracing::max_level();
    pv::tracing::set_max_level(pv::tracing::Level::debug);
    std::vector<uint64_t> traced;
    {
      pv::tracing::ScopedSubscriber installed(recorder);
      traced = rows_of(text);
    }
    pv::tracing::set_max_level(saved);
    EXPECT_EQ(traced, std::vector<uint64_t>{1}) << text;
  }
}

TEST(InvertedSearchTest, StepsRunInsideTheirSpans) {
  TempDir dir;
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  auto index = wait(InvertedIndex::load(build(dir, "nested", random_corpus(200, 5)))).value();
  ASSERT_TRUE(wait(index->search(SargableQuery::full_text(query("chat maison", 3)))).has_value());
  const std::string idx = "vexil_index::scalar::inverted::index ";
  const std::string wand = "vexil_index::scalar::inverted::wand ";
  const std::string builder = "vexil_index::scalar::inverted::builder ";
  const std::pair<std::string, std::string> nested[] = {
      {builder + "write_posting_lists", builder + "write"},
      {builder + "write_tokens", builder + "write"},
      {builder + "write_docs", builder + "write"},
      {idx + "full_text_search", idx + "search"},
      {idx + "map", idx + "full_text_search"},
      {idx + "bm25_search", idx + "full_text_search"},
      {idx + "posting_list", idx + "bm25_search"},
      {wand + "wand_next", idx + "bm25_search"},
      {wand + "find_pivot_term", wand + "wand_next"},
      {wand + "move_term", wand + "wand_next"},
      {wand + "posting_iter_next", wand + "move_term"},
  };
  for (const auto& [span, parent] : nested) {
    auto parents = log->parents_of(span);
    ASSERT_FALSE(parents.empty()) << span;
    for (const auto& p : parents) EXPECT_EQ(p, parent) << span;
  }
  struct Logged {
    const char* text;
    std::vector<std::string> spans;
  };
  const Logged logged[] = {
      {"writing tokens", {"write", "write_tokens"}},
      {"writing docs", {"write", "write_docs"}},
  };
  for (const auto& l : logged) {
    bool seen = false;
    for (const auto& e : debug->find("vexil_index::scalar::inverted::builder", pv::tracing::Level::info)) {
      if (e.message != l.text) continue;
      seen = true;
      EXPECT_EQ(e.spans, l.spans) << l.text;
    }
    EXPECT_TRUE(seen) << l.text;
  }
}

// A row's length in the flat score is its count of query tokens: rows that
// hold the query's tokens equally often score the same, whatever else they
// hold.
TEST(InvertedSearchTest, FlatScoresCountOnlyTheQueryTokens) {
  TempDir dir;
  const Corpus corpus{{"chat", "chat chien maison jardin", "chien"}};
  auto index = wait(InvertedIndex::load(build(dir, "small", corpus))).value();
  auto scored = wait(pv::query::collect(flat_bm25_search_stream(stream_of(corpus, 10), "text", query("chat"), index)));
  ASSERT_TRUE(scored.has_value()) << scored.error().display();
  ASSERT_EQ(scored->size(), 1u);
  const auto* sc = col::as_primitive<col::Float32Type>(*scored->front().column_by_name("_score"));
  ASSERT_EQ(sc->len(), 3);
  // N = 3 documents, "chat" in 2, average length 2, dl = tf = 1:
  // k = (0.75 / 2 + 0.25) x 1.2 = 0.75, idf = ln(1.5 / 2.5 + 1).
  const float want = (1.0f * 2.2f) / (0.75f + 1.0f) * std::log(1.5f / 2.5f + 1.0f);
  EXPECT_NEAR(sc->value(0), want, 1e-6);
  EXPECT_NEAR(sc->value(1), want, 1e-6);
  EXPECT_EQ(sc->value(2), 0.0f);
}

TEST(InvertedSearchTest, FlatScoresGoToTheIndexedRowsOnly) {
  TempDir dir;
  auto corpus = random_corpus(300, 3);
  corpus.texts.push_back("");
  auto index = wait(InvertedIndex::load(build(dir, "idx", corpus))).value();
  for (std::string text : {"chat", "chien maison", "jardin rouge chat chat"}) {
    auto indexed = wait(index->full_text_search(query(text, -1), pass_all())).value();
    std::map<uint64_t, float> by_row(indexed.begin(), indexed.end());
    auto scored = wait(pv::query::collect(flat_bm25_search_stream(stream_of(corpus, 100), "text", query(text), index)));
    ASSERT_TRUE(scored.has_value());
    size_t rows = 0, matched = 0;
    for (const auto& b : scored.value()) {
      ASSERT_EQ(b.schema()->field(b.num_columns() - 1).name(), "_score");
      ASSERT_FALSE(b.column_by_name("text"));
      const auto* ids = col::as_primitive<col::UInt64Type>(*b.column_by_name("_rowid"));
      const auto* sc = col::as_primitive<col::Float32Type>(*b.column_by_name("_score"));
      for (int64_t i = 0; i < b.num_rows(); ++i, ++rows) {
        auto it = by_row.find(ids->value(i));
        if (it == by_row.end()) {
          EXPECT_EQ(sc->value(i), 0.0f) << text << " row " << ids->value(i);
          continue;
        }
        ++matched;
        EXPECT_GT(sc->value(i), 0.0f) << text << " row " << ids->value(i);
      }
    }
    EXPECT_EQ(rows, corpus.texts.size());
    EXPECT_EQ(matched, by_row.size());
  }
  // No query token: every row scores 0; an unknown word still has an idf.
  auto none = wait(pv::query::collect(flat_bm25_search_stream(stream_of(corpus, 500), "text", query("!!"), index)));
  for (const auto& b : none.value()) {
    const auto* sc = col::as_primitive<col::Float32Type>(*b.column_by_name("_score"));
    for (int64_t i = 0; i < b.num_rows(); ++i) EXPECT_EQ(sc->value(i), 0.0f);
  }
  auto q = flat_query(*index, "chat inconnu");
  EXPECT_EQ(q.token_ids.size(), 2u);
  EXPECT_FALSE(q.token_ids.at("inconnu").has_value());
  // A batch that already has a score column is refused.
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_score", col::DataType::float32())});
  auto b = col::RecordBatch::try_new(schema,
                                     {col::StringArray::from_values({"chat"}), col::Float32Array::from_values({1.0f})})
               .value();
  auto tok = *index->tokenizer;
  auto refused = flat_bm25_search(b, "text", *index->inverted_list, q, tok);
  ASSERT_FALSE(refused.has_value());
  // The columnar library's refusal, as the query engine's Arrow error.
  EXPECT_EQ(refused.error().kind(), pv::query::QueryErrorKind::Arrow);
  EXPECT_NE(refused.error().message().find("Can not append column _score"), std::string::npos)
      << refused.error().display();
  auto streamed = wait(
      pv::query::collect(flat_bm25_search_stream(pv::query::memory_stream(schema, {b}), "text", query("chat"), index)));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind(), pv::query::QueryErrorKind::Arrow) << streamed.error().display();
}

// Every token's rows (row -> positions) of a loaded index.
std::map<std::string, std::map<uint64_t, std::vector<int32_t>>> postings_of(const InvertedIndex& index) {
  std::map<std::string, std::map<uint64_t, std::vector<int32_t>>> out;
  for (const auto& [token, id] : index.tokens.tokens) {
    auto b = wait(index.inverted_list->posting_batch(id, true)).value();
    auto& lists = out[token];
    const auto* rows = col::as_primitive<col::UInt64Type>(*b.column(0));
    const auto* pos = col::as_list(*b.column(2));
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      std::vector<int32_t> p;
      auto v = pos->value(r);
      for (int64_t k = 0; k < v->len(); ++k) p.push_back(col::as_primitive<col::Int32Type>(*v)->value(k));
      lists[rows->value(r)] = p;
    }
  }
  return out;
}

TEST(InvertedSearchTest, UpdateEqualsARebuildAndRemapMovesRows) {
  TempDir dir;
  auto corpus = random_corpus(200, 5);
  Corpus first{std::vector<std::string>(corpus.texts.begin(), corpus.texts.begin() + 120)};
  auto base = wait(InvertedIndex::load(build(dir, "base", first))).value();
  // The remaining rows added through the index's update.
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
  std::vector<std::string> t(corpus.texts.begin() + 120, corpus.texts.end());
  std::vector<uint64_t> ids;
  for (uint64_t i = 120; i < 200; ++i) ids.push_back(i);
  auto extra =
      col::RecordBatch::try_new(schema, {col::StringArray::from_values(t), col::UInt64Array::from_values(ids)}).value();
  auto updated_store =
      vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                    pv::objectstore::Path::from_absolute_path(dir.path() / "up").value(),
                                    vexil_core::cache::metadata_cache_new(1 << 20));
  ASSERT_TRUE(wait(base->update(pv::query::memory_stream(schema, {extra}), updated_store)).has_value());
  auto updated = wait(InvertedIndex::load(updated_store)).value();
  auto rebuilt = wait(InvertedIndex::load(build(dir, "all", corpus))).value();
  EXPECT_EQ(postings_of(*updated), postings_of(*rebuilt));
  EXPECT_EQ(updated->docs.token_count, rebuilt->docs.token_count);
  EXPECT_EQ(wait(updated->full_text_search(query("chat jardin", 10), pass_all())).value(),
            wait(rebuilt->full_text_search(query("chat jardin", 10), pass_all())).value());

  // Remap: row 0 deleted, row 1 moved to 5000, the rest unchanged.
  auto remapped_store =
      vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                    pv::objectstore::Path::from_absolute_path(dir.path() / "re").value(),
                                    vexil_core::cache::metadata_cache_new(1 << 20));
  ASSERT_TRUE(wait(rebuilt->remap({{0, std::nullopt}, {1, 5000}}, remapped_store)).has_value());
  auto remapped = wait(InvertedIndex::load(remapped_store)).value();
  auto before = postings_of(*rebuilt);
  auto after = postings_of(*remapped);
  for (auto& [token, rows] : before) {
    if (rows.count(1)) rows[5000] = rows.at(1);
    rows.erase(0);
    rows.erase(1);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(remapped->tokens.tokens, rebuilt->tokens.tokens);  // same token ids
  EXPECT_FALSE(remapped->docs.token_count.count(0));
  EXPECT_EQ(remapped->docs.token_count.at(5000), rebuilt->docs.token_count.at(1));

  // The scalar-index search answers full-text queries only.
  auto rows = wait(rebuilt->search(SargableQuery::full_text(query("chat", 5)))).value();
  EXPECT_EQ(vexil_core::utils::mask::row_id_tree_map_len(rows).value(), 5u);
  auto eq = wait(rebuilt->search(SargableQuery::equals_value(ScalarValue::utf8("chat"))));
  ASSERT_FALSE(eq.has_value());
  EXPECT_NE(eq.error().display().find("unsupported query"), std::string::npos);
  EXPECT_EQ(rebuilt->index_type(), IndexType::Inverted);
  EXPECT_EQ(rebuilt->as_vector_index().error().kind(), vexil_core::ErrorKind::InvalidInput);
}

TEST(InvertedSearchTest, LoadFailures) {
  TempDir dir;
  auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                             pv::objectstore::Path::from_absolute_path(dir.path() / "none").value(),
                                             vexil_core::cache::metadata_cache_new(1 << 20));
  EXPECT_FALSE(wait(InvertedIndex::load(store)).has_value());
  // A posting-list file without offsets.
  auto w = wait(store->create_file("invert.vexil", builder::inverted_list_schema(false))).value();
  ASSERT_TRUE(wait(w->close()).has_value());
  auto file = wait(store->open_file("invert.vexil")).value();
  auto r = InvertedListReader::create(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(r.error().display().find("offsets not found"), std::string::npos);

  for (auto [v, want] :
       std::vector<std::pair<std::optional<std::string_view>, uint64_t>>{{std::nullopt, 536870912},
                                                                         {"+1024", 1024},
                                                                         {"-5", 536870912},
                                                                         {"12ab", 536870912},
                                                                         {"", 536870912},
                                                                         {"0", 0},
                                                                         {"99999999999999999999", 536870912}})
    EXPECT_EQ(parse_cache_size(v), want);
}

}  // namespace
}  // namespace vexil_index::scalar::inverted::index
