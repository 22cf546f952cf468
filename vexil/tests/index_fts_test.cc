// A French corpus in a real dataset: the full-text index built through
// index management (French stemming, stop words, folding), brought up to an
// append, searched under the dataset prefilter after deletions, and every
// score checked against BM25 computed here.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "dataset_test_support.h"
#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/dataset_prefilter.h"
#include "vexil/index/index.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/inverted/index.h"
#include "vexil_index/scalar/inverted/tokenizer.h"

extern char** environ;

namespace vexil::index {
namespace {

namespace col = pv::columnar;
namespace inv = vexil_index::scalar::inverted;
using pv::runtime::block_on;
using vexil::dataset::Dataset;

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

// 90 documents of one to three phrases each, from a fixed seed.
std::vector<std::string> corpus() {
  std::mt19937 rng(2026);
  std::vector<std::string> docs;
  for (int i = 0; i < 90; ++i) {
    std::string d;
    for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) d += std::string(k ? " " : "") + kPhrases[rng() % 12];
    docs.push_back(std::move(d));
  }
  return docs;
}

inv::TokenizerConfig french() {
  inv::TokenizerConfig c = inv::default_tokenizer_config();
  c.language = inv::Language::French;
  c.stem = true;
  c.remove_stop_words = true;
  c.ascii_folding = true;
  return c;
}

// BM25 (k1 1.2, b 0.75) of every live document holding a query token, over
// the statistics of the `indexed` documents.
std::map<int64_t, float> bm25(const std::vector<std::string>& docs, size_t indexed, const std::set<int64_t>& deleted,
                              const std::string& query) {
  auto tok = inv::tokenizer::build_tokenizer(french()).value();
  std::vector<std::map<std::string, float>> tf(indexed);
  std::vector<float> len(indexed);
  uint64_t total = 0;
  for (size_t d = 0; d < indexed; ++d) {
    auto ts = tok.tokenize(docs[d]);
    len[d] = float(ts.size());
    total += ts.size();
    for (const auto& t : ts) tf[d][t.text] += 1.0f;
  }
  std::set<std::string> terms;
  for (const auto& t : tok.tokenize(query)) terms.insert(t.text);
  const float n_docs = float(indexed);
  const float avgdl = float(total) / n_docs;
  std::map<int64_t, float> out;
  for (const auto& term : terms) {
    float n = 0;
    for (const auto& m : tf) n += m.count(term) ? 1.0f : 0.0f;
    const float idf = std::log(((n_docs - n) + 0.5f) / (n + 0.5f) + 1.0f);
    for (size_t d = 0; d < indexed; ++d) {
      auto it = tf[d].find(term);
      if (it == tf[d].end() || deleted.count(int64_t(d))) continue;
      const float f = it->second;
      const float norm = 1.2f * (1.0f - 0.75f + 0.75f * len[d] / avgdl);
      out[int64_t(d)] += idf * f * 2.2f / (f + norm);
    }
  }
  return out;
}

class FrenchCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vexil::dataset::testing::scratch_dir("fts-fr"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string uri() const { return (dir_ / "docs.vexil").string(); }

  // Documents [first, last) as rows (id, text), 30 rows per fragment.
  Dataset write(const std::vector<std::string>& docs, size_t first, size_t last, bool create) {
    std::vector<int64_t> ids;
    std::vector<std::string> texts;
    for (size_t i = first; i < last; ++i) {
      ids.push_back(int64_t(i));
      texts.push_back(docs[i]);
    }
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), false), col::Field::make("text", col::DataType::utf8(), true)});
    auto batch =
        col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), col::StringArray::from_values(texts)})
            .value();
    vexil::dataset::write::DatasetWriteParams p;
    p.mode = create ? vexil::dataset::write::WriteMode::Create : vexil::dataset::write::WriteMode::Append;
    p.max_file_rows = 30;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
    auto ds = block_on(vexil::dataset::write::write_dataset(uri(), p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  Dataset reopen() {
    auto ds = block_on(vexil::dataset::DatasetBuilder::from_uri(uri()).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  // Row address -> id of every live row.
  std::map<uint64_t, int64_t> ids_by_address(const Dataset& ds) {
    auto s = vexil::dataset::scanner::scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_with_row_id();
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    std::map<uint64_t, int64_t> out;
    for (const auto& b : batches.value()) {
      auto ids = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      auto rows = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
      for (int64_t i = 0; ids && rows && i < ids->len(); ++i) out[rows->value(i)] = ids->value(i);
    }
    return out;
  }

  // id -> score of a search of the dataset's full-text index.
  std::map<int64_t, float> search(const Dataset& ds, const std::string& text, int64_t limit) {
    auto list = block_on(load_indices_by_name(ds, "text_idx"));
    EXPECT_TRUE(list.has_value()) << list.error().display();
    if (!list || list.value().empty()) return {};
    auto opened = block_on(open_scalar_index(ds, "text", vexil_table::format::uuid_to_string(list.value()[0].uuid)));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    if (!opened || !opened.value()->inverted) return {};
    auto filter = DatasetPrefilter::create(ds, list.value(), nullptr);
    auto ready = block_on(filter->wait_for_ready());
    EXPECT_TRUE(ready.has_value()) << ready.error().display();
    inv::FullTextSearchQuery q{{"text"}, text, limit, std::nullopt};
    auto found = block_on(opened.value()->inverted->full_text_search(q, filter));
    EXPECT_TRUE(found.has_value()) << found.error().display();
    if (!found) return {};
    const auto ids = ids_by_address(ds);
    std::map<int64_t, float> out;
    for (const auto& [row, score] : found.value()) {
      auto it = ids.find(row);
      EXPECT_NE(it, ids.end()) << text << ": row " << row << " is not live";
      if (it != ids.end()) out[it->second] = score;
    }
    return out;
  }

  // The dataset's full-text index as a fresh session opens it.
  std::shared_ptr<const inv::index::InvertedIndex> open_inverted(const Dataset& ds) {
    auto list = block_on(load_indices_by_name(ds, "text_idx"));
    EXPECT_TRUE(list.has_value() && !list.value().empty());
    if (!list || list.value().empty()) return nullptr;
    auto opened = block_on(open_scalar_index(ds, "text", vexil_table::format::uuid_to_string(list.value()[0].uuid)));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    return opened ? opened.value()->inverted : nullptr;
  }

  // The corpus's first 90 documents with an index of the French analysis.
  void build_indexed() {
    write(corpus(), 0, 90, true);
    InvertedIndexParams params;
    params.params.tokenizer_config = french();
    auto ds = reopen();
    auto st = block_on(create_index(ds, {"text"}, IndexType::Inverted, std::nullopt, params, false));
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }

  std::filesystem::path dir_;
};

constexpr const char* kFlushChildDir = "VEXIL_FTS_TEST_CHILD_DIR";

// One token's stored list: rows, frequencies, positions per row, bound.
struct StoredList {
  std::vector<uint64_t> rows;
  std::vector<float> freqs;
  std::vector<std::vector<int32_t>> positions;
  float max_score = 0;
  bool operator==(const StoredList&) const = default;
};

std::map<std::string, StoredList> stored_lists(const inv::index::InvertedIndex& index) {
  std::map<std::string, StoredList> out;
  for (const auto& [token, id] : index.tokens.tokens) {
    auto list = block_on(index.inverted_list->posting_list(id, true));
    EXPECT_TRUE(list.has_value()) << list.error().display();
    if (!list) continue;
    StoredList s;
    for (size_t i = 0; i < list->len(); ++i) {
      s.rows.push_back(list->row_id(i));
      s.freqs.push_back(list->frequency(i));
      s.positions.push_back(list->positions_of(i));
    }
    s.max_score = list->max_score.value_or(-1.0f);
    out.emplace(token, std::move(s));
  }
  return out;
}

// The child half of FlushThresholdZeroGivesTheSamePostings: builds the same
// index with every list spilled as soon as it grows.
TEST_F(FrenchCorpusTest, FlushChildBuildsWithThresholdZero) {
  const char* dir = std::getenv(kFlushChildDir);
  if (!dir) GTEST_SKIP() << "run by FlushThresholdZeroGivesTheSamePostings";
  std::filesystem::remove_all(dir_);
  dir_ = dir;
  build_indexed();
  std::_Exit(::testing::Test::HasFailure() ? 3 : 0);
}

// The index files, read back by a fresh session: token ids are a
// dictionary of distinct ids, the offsets cover the posting rows in order,
// each list is sorted by row and agrees with its positions and the row
// lengths, and each stored bound is the bound of its list.
TEST_F(FrenchCorpusTest, IndexFilesKeepTheirInvariants) {
  build_indexed();
  auto index = open_inverted(reopen());
  ASSERT_TRUE(index);
  const auto& reader = *index->inverted_list;
  const size_t n = index->tokens.tokens.size();
  ASSERT_GT(n, 20u);
  std::set<uint32_t> ids;
  for (const auto& [token, id] : index->tokens.tokens) {
    EXPECT_LT(id, n) << token;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), n);
  ASSERT_EQ(reader.offsets().size(), n);
  ASSERT_TRUE(reader.max_scores().has_value());
  ASSERT_EQ(reader.max_scores()->size(), n);
  EXPECT_EQ(reader.offsets()[0], 0u);
  for (uint32_t id = 0; id + 1 < n; ++id) EXPECT_LT(reader.offsets()[id], reader.offsets()[id + 1]) << id;
  EXPECT_EQ(index->docs.len(), 90u);
  // The dictionary holds the corpus's tokens; one posting per document and
  // distinct token.
  auto tok = inv::tokenizer::build_tokenizer(french()).value();
  const auto docs = corpus();
  std::set<std::string> all_tokens;
  uint64_t postings = 0;
  for (size_t d = 0; d < 90; ++d) {
    std::set<std::string> distinct;
    for (auto& t : tok.tokenize(docs[d])) distinct.insert(t.text);
    postings += distinct.size();
    all_tokens.insert(distinct.begin(), distinct.end());
  }
  std::set<std::string> dictionary;
  for (const auto& [token, id] : index->tokens.tokens) dictionary.insert(token);
  EXPECT_EQ(dictionary, all_tokens);
  EXPECT_EQ(reader.offsets().back() + reader.posting_len(uint32_t(n - 1)), postings);

  const float num_docs = float(index->docs.len());
  const float avgdl = float(index->docs.total_tokens) / num_docs;
  std::map<uint64_t, uint64_t> tokens_per_row;
  for (const auto& [token, list] : stored_lists(*index)) {
    ASSERT_FALSE(list.rows.empty()) << token;
    std::vector<std::pair<float, float>> scored;
    for (size_t i = 0; i < list.rows.size(); ++i) {
      if (i) EXPECT_LT(list.rows[i - 1], list.rows[i]) << token;
      EXPECT_EQ(list.freqs[i], float(list.positions[i].size())) << token;
      EXPECT_TRUE(std::is_sorted(list.positions[i].begin(), list.positions[i].end())) << token;
      tokens_per_row[list.rows[i]] += list.positions[i].size();
      auto dl = index->docs.token_count.find(list.rows[i]);
      ASSERT_NE(dl, index->docs.token_count.end()) << token << " row " << list.rows[i];
      scored.emplace_back(list.freqs[i], float(dl->second));
    }
    EXPECT_EQ(list.max_score, inv::builder::bm25_max_score(scored, num_docs, avgdl)) << token;
    EXPECT_EQ(list.max_score, (*reader.max_scores())[index->tokens.tokens.at(token)]) << token;
  }
  // Every row's length is the number of its indexed tokens.
  for (const auto& [row, count] : index->docs.token_count) EXPECT_EQ(tokens_per_row[row], count) << row;
}

// VEXIL_FTS_FLUSH_THRESHOLD=0 spills every list as soon as it grows; the
// index a child process builds that way holds the same postings and bounds.
TEST_F(FrenchCorpusTest, FlushThresholdZeroGivesTheSamePostings) {
  build_indexed();
  const auto child_dir = dir_ / "child";
  std::filesystem::create_directories(child_dir);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kFlushChildDir) + "=" + child_dir.string());
  env_text.push_back("VEXIL_FTS_FLUSH_THRESHOLD=0");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FrenchCorpusTest.FlushChildBuildsWithThresholdZero";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto here = open_inverted(reopen());
  auto ds = block_on(vexil::dataset::DatasetBuilder::from_uri((child_dir / "docs.vexil").string()).load());
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  auto there = open_inverted(ds.value());
  ASSERT_TRUE(here && there);
  EXPECT_EQ(there->docs.token_count, here->docs.token_count);
  EXPECT_EQ(there->docs.total_tokens, here->docs.total_tokens);
  const auto a = stored_lists(*here), b = stored_lists(*there);
  ASSERT_EQ(b.size(), a.size());
  for (const auto& [token, list] : a) {
    auto it = b.find(token);
    ASSERT_NE(it, b.end()) << token;
    EXPECT_TRUE(it->second == list) << token;
  }
}

TEST_F(FrenchCorpusTest, OptimizeAddsAppendedRowsToTheIndexItHas) {
  const auto docs = corpus();
  write(docs, 0, 60, true);
  auto ds = reopen();
  InvertedIndexParams params;
  params.params.tokenizer_config = french();
  ASSERT_TRUE(block_on(create_index(ds, {"text"}, IndexType::Inverted, std::nullopt, params, false)).has_value());
  // Rows deleted before the optimize stay in the index's documents (their
  // rows are kept out of results by the deletion masks); the appended rows
  // join them.
  std::set<int64_t> deleted;
  for (int64_t i = 0; i < 60; i += 7) deleted.insert(i);
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id % 7 = 0")).has_value());
  write(docs, 60, 90, false);
  ds = reopen();
  auto before = open_inverted(ds);
  ASSERT_TRUE(before);
  auto optimized = block_on(optimize_indices(ds, OptimizeOptions{}));
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();

  auto fresh = reopen();
  auto after = open_inverted(fresh);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->docs.token_count.size(), 90u);
  for (const auto& [row, count] : before->docs.token_count) EXPECT_EQ(after->docs.token_count.at(row), count);
  for (const std::string query : {"chat", "cœur pluie", "forêt"}) {
    const auto expected = bm25(docs, 90, deleted, query);
    const auto got = search(fresh, query, -1);
    ASSERT_EQ(got.size(), expected.size()) << query;
    for (const auto& [id, score] : expected) {
      ASSERT_TRUE(got.count(id)) << query << ": id " << id;
      EXPECT_NEAR(got.at(id), score, 1e-4) << query << ": id " << id;
    }
  }
}

TEST_F(FrenchCorpusTest, SearchesEqualBm25) {
  const auto docs = corpus();
  write(docs, 0, 60, true);
  auto ds = reopen();
  ASSERT_EQ(ds.fragments().size(), 2u);
  InvertedIndexParams params;
  params.params.tokenizer_config = french();
  auto st = block_on(create_index(ds, {"text"}, IndexType::Inverted, std::nullopt, params, false));
  ASSERT_TRUE(st.has_value()) << st.error().display();

  // Appended rows join the index through the index optimize.
  write(docs, 60, 90, false);
  ds = reopen();
  auto optimized = block_on(optimize_indices(ds, OptimizeOptions{}));
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();
  std::set<int64_t> deleted;
  for (int64_t i = 0; i < 90; i += 7) deleted.insert(i);
  auto del = block_on(vexil::dataset::delete_rows(ds, "id % 7 = 0"));
  ASSERT_TRUE(del.has_value()) << del.error().display();

  // A fresh session reads the index from its files.
  auto fresh = reopen();
  struct Case {
    std::string query;
    bool empty;  // no document may match
  };
  const Case cases[] = {
      {"chat", false},         // also "chats": one stem
      {"chats noirs", false},  // several terms
      {"foret", false},        // folded: matches "forêt"
      {"ÉCOLE", false},        // case folding of accented letters
      {"été", true},           // a stop word
      {"l'école", false},      // elision and accent
      {"COEUR", false},        // œ folds to oe, case folds
      {"pleut pleut", false},  // a repeated query term counts once
      {"le la les", true},     // stop words only
      {"ordinateur", true},    // not in the corpus
  };
  for (const auto& c : cases) {
    const auto expected = bm25(docs, 90, deleted, c.query);
    EXPECT_EQ(expected.empty(), c.empty) << c.query;
    const auto all = search(fresh, c.query, -1);
    ASSERT_EQ(all.size(), expected.size()) << c.query;
    for (const auto& [id, score] : expected) {
      auto it = all.find(id);
      ASSERT_NE(it, all.end()) << c.query << ": id " << id;
      EXPECT_NEAR(it->second, score, 1e-4) << c.query << ": id " << id;
    }
    // The top five carry the five best reference scores.
    const auto top = search(fresh, c.query, 5);
    std::vector<float> want, got;
    for (const auto& [id, score] : expected) want.push_back(score);
    std::sort(want.rbegin(), want.rend());
    want.resize(std::min<size_t>(want.size(), 5));
    for (const auto& [id, score] : top) {
      got.push_back(score);
      EXPECT_NEAR(score, expected.at(id), 1e-4) << c.query << ": id " << id;
    }
    std::sort(got.rbegin(), got.rend());
    ASSERT_EQ(got.size(), want.size()) << c.query;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << c.query << " rank " << i;
  }
  // Stemming joins "chat" and "chats": the same documents either way.
  auto one = search(fresh, "chat", -1), many = search(fresh, "chats", -1);
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace vexil::index
