// Phrase position cursors and the phrase check, the row-id order of posting
// lists, the posting-list schema, the query record, and single-document
// BM25 scores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pv/base/debug.h"
#include "pv/columnar/array.h"
#include "test_util.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/inverted/index.h"

namespace vexil_index::scalar::inverted::index {
namespace {

namespace col = pv::columnar;
using scalar::testing::TempDir;
using scalar::testing::wait;

// Sorts the entries in the half-open range from the first argument to the second and returns their
// indexes, never the row ids themselves.
TEST(ArgsortByRowIdTest, AscendingRowIdsTiesInEntryOrder) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<uint64_t> row_ids;
    // Indexes into row_ids, listed by rising row id: {30, 10, 20} gives {1, 2, 0}, since 10 sits
    // at entry 1, 20 at entry 2 and 30 at entry 0.
    std::vector<uint64_t> want;
  };
  // Equal ids come out in entry order, so {5, 3, 5, 3} gives {1, 3, 0, 2}. The kTop case needs an
  // unsigned comparison: read as signed, the largest id would be -1 and sort ahead of 0.
  std::vector<Case> cases = {
      {{}, {}}, {{42}, {0}}, {{30, 10, 20}, {1, 2, 0}}, {{5, 3, 5, 3}, {1, 3, 0, 2}}, {{kTop, 0}, {1, 0}},
  };
  // Longer lists: ascending stays as is; many ties keep entry order.
  Case ascending, ties;
  // Forty entries matter because an unstable sort can happen to keep ties in order on very short
  // lists.
  for (uint64_t i = 0; i < 40; ++i) {
    ascending.row_ids.push_back(i * 3);
    ascending.want.push_back(i);
    ties.row_ids.push_back(i % 2);
  }
  // Even entries hold row id 0 and odd entries hold 1, so a stable order is 0, 2, ..., 38 and then
  // 1, 3, ..., 39.
  for (uint64_t i = 0; i < 40; i += 2) ties.want.push_back(i);
  for (uint64_t i = 1; i < 40; i += 2) ties.want.push_back(i);
  cases.push_back(ascending);
  cases.push_back(ties);
  for (const auto& c : cases) EXPECT_EQ(argsort_by_row_id(0, c.row_ids.size(), c.row_ids), c.want);
  // A sub-range, and a range past the column that stops at its end.
  const std::vector<uint64_t> ids = {9, 8, 7, 6};
  // The result indexes the whole column, not the sub-range: entries 1 and 2 hold 8 and 7, giving
  // {2, 1} rather than {1, 0}.
  EXPECT_EQ(argsort_by_row_id(1, 3, ids), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(argsort_by_row_id(2, 10, ids), (std::vector<uint64_t>{3, 2}));
  EXPECT_TRUE(argsort_by_row_id(3, 3, ids).empty());
}

// A posting list of rows with their positions.
PostingList list_of(const std::vector<std::pair<uint64_t, std::vector<int32_t>>>& rows, bool with_positions = true) {
  std::vector<uint64_t> ids;
  std::vector<float> freqs;
  // The leading 0 gives n + 1 offsets for n rows, and row i owns values[offsets[i]] up to but
  // excluding values[offsets[i + 1]]. Position lists {0, 7}, {4}, {1, 3} give offsets 0, 2, 3, 5.
  std::vector<int32_t> offsets = {0};
  std::vector<int32_t> values;
  for (const auto& [id, pos] : rows) {
    ids.push_back(id);
    // The frequency is the position count, so it stays right even when the positions themselves
    // are left out.
    freqs.push_back(float(pos.size()));
    values.insert(values.end(), pos.begin(), pos.end());
    offsets.push_back(int32_t(values.size()));
  }
  PostingList p;
  p.row_ids = std::static_pointer_cast<const col::UInt64Array>(col::UInt64Array::from_values(ids));
  p.frequencies = std::static_pointer_cast<const col::Float32Array>(col::Float32Array::from_values(freqs));
  // When this is skipped, p.positions keeps its default while row ids and frequencies are still
  // filled; the phrase test needs such a list for its refusal case.
  if (with_positions)
    p.positions = std::static_pointer_cast<const col::ListArray>(
        col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                                col::Buffer::from_vector(offsets), col::Int32Array::from_values(values), std::nullopt)
            .value());
  return p;
}

TEST(PhraseCursorsTest, CursorsFollowTheRowAndThePhraseCheckAligns) {
  const auto a = list_of({{2, {0, 7}}, {5, {4}}, {9, {1, 3}}});
  const auto b = list_of({{5, {5, 9}}, {9, {0, 2}}});
  // Terms standing on row 5: cursors from that row's positions, in order.
  std::vector<PhrasePositionCursor> cursors;
  // Each term is a list, an entry index in that list and the term's offset in the phrase. Row 5 is
  // entry 1 of a but entry 0 of b.
  ASSERT_TRUE(wand_phrase_position_cursors({{&a, 1, 0}, {&b, 0, 1}}, cursors).has_value());
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].positions, (std::vector<int32_t>{4}));
  EXPECT_EQ(cursors[1].positions, (std::vector<int32_t>{5, 9}));
  EXPECT_EQ(cursors[1].offset, 1);
  EXPECT_EQ(cursors[0].cursor, 0u);
  // Position minus offset must agree across terms: 4 - 0 and 5 - 1 both give a phrase start of 4.
  EXPECT_TRUE(phrase_matches(cursors));

  struct Case {
    const char* what;
    std::vector<std::vector<int32_t>> positions;  // one list per term, term k at offset k
    bool want;
  };
  // A match needs one start s with s + k in list k for every term k. For {1, 5}, {3, 7}, {9} the
  // possible starts are {1, 5}, {2, 6} and {7}, which share nothing. A start may be negative: -3 -
  // 0 equals -2 - 1. With no terms there is nothing to fail, so the result is true.
  for (const auto& c : std::vector<Case>{
           {"no term", {}, true},
           {"one term with positions", {{3}}, true},
           {"one term without", {{}}, false},
           {"a then b", {{4}, {5}}, true},
           {"b before a", {{5}, {4}}, false},
           {"aligned late", {{1, 3, 8}, {2, 6, 9}, {3, 10}}, true},
           {"no common offset", {{1, 5}, {3, 7}, {9}}, false},
           {"second term runs out", {{1, 2}, {0}}, false},
           {"negative positions", {{-3}, {-2}}, true},
       }) {
    std::vector<PhrasePositionCursor> cs;
    // The middle field is the cursor, starting at the first position; the last is the term's
    // offset.
    for (size_t k = 0; k < c.positions.size(); ++k) cs.push_back({c.positions[k], 0, int32_t(k)});
    EXPECT_EQ(phrase_matches(cs), c.want) << c.what;
  }

  // A term off its list, or a list without positions, is refused.
  const auto bare = list_of({{5, {1}}}, false);
  // Three refusals: entry 3 is one past the end of a, bare has the entry but no positions, and the
  // last term has no list at all.
  for (const auto& terms : std::vector<std::vector<PhraseTerm>>{{{&a, 3, 0}}, {{&bare, 0, 0}}, {{nullptr, 0, 0}}}) {
    std::vector<PhrasePositionCursor> cs;
    auto r = wand_phrase_position_cursors(terms, cs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_NE(r.error().display().find("positions must exist"), std::string::npos);
  }
  // Lookup here is by row id, not entry index: row 9 is entry 2 of a. Row 4 falls between ids 2
  // and 5 and yields nullopt, the same answer bare gives for row 5, which it does contain.
  EXPECT_EQ(a.positions_of_row(9), (std::optional<std::vector<int32_t>>{{1, 3}}));
  EXPECT_EQ(a.positions_of_row(4), std::nullopt);
  EXPECT_EQ(bare.positions_of_row(5), std::nullopt);
}

TEST(PostingListSchemaTest, FieldsAndThePositionTest) {
  auto plain = builder::inverted_list_schema(false);
  auto with = builder::inverted_list_schema(true);
  ASSERT_EQ(plain->num_fields(), 2u);
  EXPECT_EQ(plain->fields()[0]->name(), "_rowid");
  EXPECT_EQ(plain->fields()[1]->name(), "_frequency");
  ASSERT_EQ(with->num_fields(), 3u);
  const auto& pos = *with->fields()[2];
  EXPECT_EQ(pos.name(), "_position");
  EXPECT_FALSE(pos.nullable());
  // The list field itself may not be null, yet its items are declared nullable, matching the item
  // field that list_of builds.
  EXPECT_EQ(pos.type(), col::DataType::list(col::Field::make("item", col::DataType::int32(), true)));
  for (const auto& f : with->fields()) EXPECT_FALSE(f->nullable()) << f->name();
  EXPECT_TRUE(with->metadata().empty());
  EXPECT_FALSE(has_position_column(plain));
  EXPECT_TRUE(has_position_column(with));
  // The column is found by its exact, case-sensitive name, so near misses do not count.
  for (const char* name : {"_positions", "_Position"}) {
    auto s = col::Schema::make({col::Field::make(name, col::DataType::int32(), false)});
    EXPECT_FALSE(has_position_column(s)) << name;
  }
  // Builders start empty, each with its own sets.
  builder::InvertedIndexBuilder one(default_inverted_index_params()), two(default_inverted_index_params());
  // Only one is changed; any token or document showing up in two would mean shared state.
  one.tokens.add("mot");
  one.docs.add(1, 1);
  EXPECT_TRUE(two.tokens.tokens.empty());
  EXPECT_EQ(two.tokens.next_id, 0u);
  EXPECT_TRUE(two.docs.token_count.empty());
  EXPECT_EQ(two.inverted_list, nullptr);
  EXPECT_TRUE(two.workers.empty());
}

TEST(FullTextQueryRecordTest, DebugFormAndColumns) {
  FullTextSearchQuery q{{"titre"}, "chat \"noir\"", std::nullopt, std::nullopt};
  EXPECT_EQ(
      pv::debug_string(q),
      "FullTextSearchQuery { columns: [\"titre\"], query: \"chat \\\"noir\\\"\", limit: None, wand_factor: None }");
  q.limit = 10;
  q.wand_factor = 0.5f;
  EXPECT_EQ(pv::debug_string(q),
            "FullTextSearchQuery { columns: [\"titre\"], query: \"chat \\\"noir\\\"\", limit: Some(10), wand_factor: "
            "Some(0.5) }");
  // nullopt keeps the present columns, whereas an empty vector replaces them with none.
  EXPECT_EQ(full_text_query_with_columns(q, std::nullopt).columns, (std::vector<std::string>{"titre"}));
  EXPECT_TRUE(full_text_query_with_columns(q, std::vector<std::string>{}).columns.empty());
  // Each call replaces the columns rather than adding to them, so "a" and "b" are gone after the
  // second.
  auto twice = full_text_query_with_columns(full_text_query_with_columns(q, std::vector<std::string>{"a", "b"}),
                                            std::vector<std::string>{"c"});
  EXPECT_EQ(twice.columns, (std::vector<std::string>{"c"}));
  EXPECT_EQ(twice.query, q.query);
}

TEST(Bm25ScoreTest, OneDocumentAndEveryDocument) {
  // Declared first and so destroyed last, after the indexes whose stores lie under this directory.
  TempDir dir;
  // Builds an index, writes it to a store in its own subdirectory and loads it back, so scores
  // come from the stored form. A text's place in the list is its row id.
  auto make = [&](const std::string& name, const std::vector<std::string>& texts) {
    auto schema = col::Schema::make(
        {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < texts.size(); ++i) ids.push_back(i);
    auto batch =
        col::RecordBatch::try_new(schema, {col::StringArray::from_values(texts), col::UInt64Array::from_values(ids)})
            .value();
    auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                               pv::objectstore::Path::from_absolute_path(dir.path() / name).value(),
                                               vexil_core::cache::metadata_cache_new(1 << 20));
    builder::InvertedIndexBuilder b(default_inverted_index_params());
    EXPECT_TRUE(wait(b.update(pv::query::memory_stream(schema, {batch}), store)).has_value());
    return wait(InvertedIndex::load(store)).value();
  };
  auto all = std::make_shared<const prefilter::PassThroughPrefilter>();
  auto search = [&](const InvertedIndex& index, const std::string& text) {
    return wait(index.full_text_search(FullTextSearchQuery{{"text"}, text, std::nullopt, std::nullopt}, all)).value();
  };
  // One document of ten tokens, one posting with frequency 1: the score is
  // the idf, ln(0.5 / 1.5 + 1).
  auto one = make("one", {"un deux trois quatre cinq six sept huit neuf dix"});
  auto r = search(*one, "sept");
  ASSERT_EQ(r.size(), 1u);
  // The length equals the mean here, so the term-frequency factor is 2.2 / (1 + 1.2) = 1 and only
  // the idf, about 0.288, remains.
  EXPECT_FLOAT_EQ(r[0].second, std::log(0.5f / 1.5f + 1.0f));
  // A word of every document still scores above 0: ln(1 + 0.5 / (N + 0.5)).
  auto every = make("every", {"chat", "chat noir", "le chat"});
  // Without the 1 inside the logarithm, ln(0.5 / 3.5) would be negative for a word found in all
  // three documents.
  for (auto& [row, s] : search(*every, "chat")) EXPECT_GT(s, 0.0f) << row;
  const float idf = std::log(1.0f + 0.5f / 3.5f);
  // Row 0: one token against a mean length of 5/3.
  const float avgdl = 5.0f / 3.0f;
  // BM25 with k1 = 1.2 and b = 0.75: 0.75 / (5/3) + 0.25 = 0.70, times 1.2 plus 1 is 1.84, and 2.2
  // / 1.84 is about 1.196. Times the idf of about 0.134, the score is near 0.160.
  const float row0 = (idf * 2.2f) * (1.0f / (((0.75f * 1.0f) / avgdl + 0.25f) * 1.2f + 1.0f));
  // Index 0 is the first result, not row 0 as such. The two-token rows score only about 0.123, so
  // this also expects the best score to come first.
  EXPECT_FLOAT_EQ(search(*every, "chat")[0].second, row0);
}

}  // namespace
}  // namespace vexil_index::scalar::inverted::index
