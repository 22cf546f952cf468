// The posting-list side of a loaded full-text index: row ranges, the two
// caches and their reads, remapping, the result schema, and the query rules
// of the WAND search on small hand-made corpora.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pv/columnar/array.h"
#include "pv/json/codec.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/oneshot.h"
#include "test_util.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/inverted/index.h"

namespace vexil_index::scalar::inverted::index {
namespace {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;
using scalar::testing::TempDir;
using scalar::testing::wait;

IndexFileStoreRef store_in(const TempDir& dir, const std::string& name) {
  return vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                       pv::objectstore::Path::from_absolute_path(dir.path() / name).value(),
                                       vexil_core::cache::metadata_cache_new(1 << 20));
}

// An index over `texts`, row id = position.
IndexFileStoreRef build(const TempDir& dir, const std::string& name, const std::vector<std::string>& texts,
                        bool with_position = true) {
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < texts.size(); ++i) ids.push_back(i);
  auto batch =
      col::RecordBatch::try_new(schema, {col::StringArray::from_values(texts), col::UInt64Array::from_values(ids)})
          .value();
  auto store = store_in(dir, name);
  builder::InvertedIndexBuilder b(InvertedIndexParams{default_tokenizer_config(), with_position});
  builder::FtsSettings s;
  s.num_shards = 2;
  b.settings = s;
  auto r = wait(b.update(pv::query::memory_stream(schema, {batch}), store));
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return store;
}

// A reader that counts the reads reaching the file, remembers the columns
// asked for, and can fail the next read, or hold it until released.
class CountingReader final : public IndexFileReader {
 public:
  explicit CountingReader(std::shared_ptr<const IndexFileReader> inner) : inner_(std::move(inner)) {}
  Task<Result<RecordBatch>> read_chunk(uint64_t n, uint64_t size) const override { return inner_->read_chunk(n, size); }
  Task<Result<RecordBatch>> read_rows(uint64_t start, uint64_t end,
                                      std::optional<std::vector<std::string>> columns) const override {
    return read(start, end, std::move(columns));
  }
  Task<Result<uint64_t>> stored_batch_count() const override { return inner_->stored_batch_count(); }
  uint64_t row_count() const override { return inner_->row_count(); }
  SchemaRef schema() const override { return inner_->schema(); }

  mutable std::atomic<int> reads{0};
  mutable std::atomic<bool> fail_next{false};
  // Reads can run on several threads at once (the reader loads lists
  // concurrently): the columns are kept under a lock.
  std::vector<std::string> last_columns() const {
    std::lock_guard lock(mu_);
    return last_columns_;
  }
  // The next read waits until `release` is sent.
  pv::runtime::OneshotSender<bool> hold_next() const {
    auto [tx, rx] = pv::runtime::oneshot<bool>();
    std::lock_guard lock(mu_);
    gate_.emplace(std::move(rx));
    return std::move(tx);
  }

 private:
  Task<Result<RecordBatch>> read(uint64_t start, uint64_t end, std::optional<std::vector<std::string>> columns) const {
    ++reads;
    std::optional<pv::runtime::OneshotReceiver<bool>> gate;
    {
      std::lock_guard lock(mu_);
      last_columns_ = columns.value_or(std::vector<std::string>{"*"});
      gate = std::exchange(gate_, std::nullopt);
    }
    if (gate) (void)co_await gate->recv();
    if (fail_next.exchange(false)) co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("disk went away")));
    co_return co_await inner_->read_rows(start, end, std::move(columns));
  }
  std::shared_ptr<const IndexFileReader> inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> last_columns_;
  mutable std::optional<pv::runtime::OneshotReceiver<bool>> gate_;
};

uint32_t id_of(const InvertedIndex& index, const std::string& token) { return index.tokens.tokens.at(token); }

// A reader whose row reads fail outright: the read throws.
class ThrowingReader final : public IndexFileReader {
 public:
  explicit ThrowingReader(std::shared_ptr<const IndexFileReader> inner) : inner_(std::move(inner)) {}
  Task<Result<RecordBatch>> read_chunk(uint64_t n, uint64_t size) const override { return inner_->read_chunk(n, size); }
  Task<Result<RecordBatch>> read_rows(uint64_t, uint64_t, std::optional<std::vector<std::string>>) const override {
    throw std::runtime_error("the disk caught fire");
    co_return pv::Err(vexil_core::Error::internal(std::string("unreachable")));
  }
  Task<Result<uint64_t>> stored_batch_count() const override { return inner_->stored_batch_count(); }
  uint64_t row_count() const override { return inner_->row_count(); }
  SchemaRef schema() const override { return inner_->schema(); }

 private:
  std::shared_ptr<const IndexFileReader> inner_;
};

// A store over another whose open of `open_throws` fails outright, and
// whose reader of `read_throws` fails outright at every row read.
class ThrowingStore final : public IndexFileStore {
 public:
  ThrowingStore(IndexFileStoreRef inner, std::string open_throws, std::string read_throws)
      : inner_(std::move(inner)), open_throws_(std::move(open_throws)), read_throws_(std::move(read_throws)) {}
  std::string debug() const override { return inner_->debug(); }
  size_t total_size() const override { return inner_->total_size(); }
  size_t size_of_children(SizeContext& ctx) const override { return inner_->size_of_children(ctx); }
  size_t io_parallelism() const override { return inner_->io_parallelism(); }
  Task<Result<std::unique_ptr<IndexFileWriter>>> create_file(std::string name, SchemaRef schema) const override {
    return inner_->create_file(std::move(name), std::move(schema));
  }
  Task<Result<std::shared_ptr<const IndexFileReader>>> open_file(std::string name) const override {
    if (name == open_throws_) throw std::runtime_error(name + " is gone");
    auto r = co_await inner_->open_file(name);
    if (!r || name != read_throws_) co_return r;
    co_return std::shared_ptr<const IndexFileReader>(std::make_shared<ThrowingReader>(std::move(r).value()));
  }
  Task<Status> copy_file(std::string name, std::shared_ptr<const IndexFileStore> dest) const override {
    return inner_->copy_file(std::move(name), std::move(dest));
  }

 private:
  IndexFileStoreRef inner_;
  std::string open_throws_, read_throws_;
};

// A task of a load or of an update that fails outright ends it with an IO
// error whose source is the task's failure.
TEST(InvertedIndexTest, TasksThatFailOutrightAreIoErrorsOfTheirFailure) {
  TempDir dir;
  auto store = build(dir, "idx", {"un deux", "deux trois"});
  auto expect_task_failure = [](const vexil_core::Status& r, const std::string& what) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(r.error().display().find("task panicked: " + what), std::string::npos) << r.error().display();
  };
  for (std::string file : {"tokens.vexil", "invert.vexil", "docs.vexil"}) {
    SCOPED_TRACE(file);
    auto r = wait(InvertedIndex::load(std::make_shared<ThrowingStore>(store, file, "")));
    expect_task_failure(r.has_value() ? vexil_core::Status{} : vexil_core::Status(pv::Err(std::move(r).error())),
                        file + " is gone");
  }
  // The update's merge reads the existing lists, and that read throws.
  auto index = wait(InvertedIndex::load(std::make_shared<ThrowingStore>(store, "", "invert.vexil"))).value();
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
  auto batch =
      col::RecordBatch::try_new(schema, {col::StringArray::from_values({"quatre"}), col::UInt64Array::from_values({7})})
          .value();
  expect_task_failure(wait(index->update(pv::query::memory_stream(schema, {batch}), store_in(dir, "dest"))),
                      "the disk caught fire");
}

TEST(InvertedListReaderTest, RangesCachesAndRetries) {
  TempDir dir;
  auto store = build(dir, "idx", {"le chat dort", "le chien dort", "un chat", "le chat et le chien"});
  auto index = wait(InvertedIndex::load(store)).value();
  auto counting = std::make_shared<CountingReader>(wait(store->open_file("invert.vexil")).value());
  auto reader = InvertedListReader::create(counting).value();

  // The ranges tile the file; the last one ends at its row count.
  uint64_t next = 0;
  for (uint32_t t = 0; t < reader->offsets().size(); ++t) {
    auto [start, len] = reader->posting_row_range(t);
    EXPECT_EQ(start, next) << t;
    EXPECT_GT(len, 0u) << t;
    next = start + len;
  }
  EXPECT_EQ(next, counting->row_count());

  // A plain list reads only row ids and frequencies; a phrase fetch of the
  // same token reuses it and reads the positions once, into its own copy.
  const uint32_t chat = id_of(*index, "chat");
  auto plain = wait(reader->posting_list(chat, false)).value();
  EXPECT_EQ(counting->reads.load(), 1);
  EXPECT_EQ(counting->last_columns(), (std::vector<std::string>{"_rowid", "_frequency"}));
  EXPECT_EQ(plain.len(), 3u);
  EXPECT_EQ(plain.positions, nullptr);
  ASSERT_TRUE(plain.max_score.has_value());
  EXPECT_EQ(*plain.max_score, (*reader->max_scores())[chat]);
  auto phrase = wait(reader->posting_list(chat, true)).value();
  EXPECT_EQ(counting->reads.load(), 2);
  EXPECT_EQ(counting->last_columns(), (std::vector<std::string>{"_position"}));
  ASSERT_NE(phrase.positions, nullptr);
  EXPECT_EQ(phrase.positions_of(0), (std::vector<int32_t>{1}));
  EXPECT_EQ(wait(reader->posting_list(chat, false)).value().positions, nullptr);
  wait(reader->posting_list(chat, true)).value();
  EXPECT_EQ(counting->reads.load(), 2);
  EXPECT_EQ(reader->posting_loads(), 1u);
  EXPECT_EQ(reader->position_loads(), 1u);

  // Many requests for one cold token at once read it once.
  const uint32_t chien = id_of(*index, "chien");
  std::vector<Task<Result<PostingList>>> same;
  for (int i = 0; i < 8; ++i)
    same.push_back([](auto r, uint32_t t) -> Task<Result<PostingList>> {
      co_return co_await r->posting_list(t, false);
    }(reader, chien));
  pv::runtime::Buffered<Result<PostingList>> all(8, std::move(same));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(wait(all.next())->value().len(), 2u);
  EXPECT_EQ(counting->reads.load(), 3);

  // A failed read is an IO error with the cause's text, and is not kept:
  // the next request reads again.
  const uint32_t dort = id_of(*index, "dort");
  counting->fail_next = true;
  auto failed = wait(reader->posting_list(dort, false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(failed.error().display().find("disk went away"), std::string::npos);
  EXPECT_EQ(wait(reader->posting_list(dort, false)).value().len(), 2u);
  EXPECT_EQ(counting->reads.load(), 5);
  // So is a failed positions read.
  counting->fail_next = true;
  auto failed_pos = wait(reader->posting_list(dort, true));
  ASSERT_FALSE(failed_pos.has_value());
  EXPECT_EQ(failed_pos.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_EQ(wait(reader->posting_list(dort, true)).value().positions_of(1), (std::vector<int32_t>{2}));

  // Requests that wait for a cold token's read which fails get the very
  // error the reading request gets: IO, of the read's text.
  {
    const uint32_t un = id_of(*index, "un");
    counting->fail_next = true;
    auto release = counting->hold_next();
    const int reads_before = counting->reads.load();
    auto ask = [](auto r, uint32_t t) -> Task<Result<PostingList>> { co_return co_await r->posting_list(t, false); };
    std::vector<pv::runtime::JoinHandle<Result<PostingList>>> asked;
    asked.push_back(pv::runtime::spawn_joinable(pv::runtime::io_executor(), ask(reader, un)));
    while (counting->reads.load() == reads_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 3; ++i)
      asked.push_back(pv::runtime::spawn_joinable(pv::runtime::io_executor(), ask(reader, un)));
    while (reader->posting_waiting(un) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)release.send(true);
    std::vector<std::string> texts;
    for (auto& a : asked) {
      auto r = wait(a.join());
      ASSERT_TRUE(r.has_value());
      ASSERT_FALSE(r.value().has_value());
      const auto& e = r.value().error();
      EXPECT_EQ(e.kind(), vexil_core::ErrorKind::IO);
      ASSERT_NE(e.boxed(), nullptr);
      texts.push_back(e.boxed()->display());
    }
    EXPECT_EQ(counting->reads.load(), reads_before + 1);
    EXPECT_EQ(texts[0].rfind("VexilError(IO): disk went away", 0), 0u) << texts[0];
    for (const auto& t : texts) EXPECT_EQ(t, texts[0]);
  }

  // Ranges: in order, an empty one without a read.
  const int before = counting->reads.load();
  auto ranges = wait(read_row_ranges(counting, counting->schema(), {{2, 3}, {0, 0}, {0, 2}})).value();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].num_rows(), 3);
  EXPECT_EQ(ranges[1].num_rows(), 0);
  EXPECT_EQ(*ranges[1].schema(), *counting->schema());
  EXPECT_EQ(ranges[2].num_rows(), 2);
  EXPECT_EQ(ranges[2].num_columns(), 3);
  EXPECT_EQ(counting->reads.load(), before + 2);
  counting->fail_next = true;
  EXPECT_FALSE(wait(read_row_ranges(counting, counting->schema(), {{0, 1}, {1, 1}})).has_value());
}

TEST(InvertedListReaderTest, FilesWithoutBoundsOrPositions) {
  TempDir dir;
  // A hand-written posting-list file: two tokens, offsets only.
  auto store = store_in(dir, "bare");
  auto w = wait(store->create_file("invert.vexil", builder::inverted_list_schema(false))).value();
  auto batch =
      col::RecordBatch::try_new(builder::inverted_list_schema(false),
                                {col::UInt64Array::from_values({3, 9, 4}), col::Float32Array::from_values({1, 2, 1})})
          .value();
  ASSERT_TRUE(wait(w->append_batch(batch)).has_value());
  ASSERT_TRUE(wait(w->close_with_metadata({{"offsets", "[0,2]"}})).has_value());
  auto reader = InvertedListReader::create(wait(store->open_file("invert.vexil")).value()).value();
  EXPECT_FALSE(reader->has_position());
  EXPECT_FALSE(reader->max_scores().has_value());
  auto first = wait(reader->posting_list(0, false)).value();
  EXPECT_FALSE(first.max_score.has_value());
  EXPECT_EQ(first.len(), 2u);
  // Bounds stored as a JSON null are no bounds either; a list of another
  // shape is refused when the file is opened.
  int k = 0;
  for (auto [bounds, opens] : {std::pair{"null", true}, {"{}", false}, {"[1]", false}}) {
    auto other = store_in(dir, "bounds" + std::to_string(k++));
    auto ow = wait(other->create_file("invert.vexil", builder::inverted_list_schema(false))).value();
    ASSERT_TRUE(wait(ow->append_batch(batch)).has_value());
    ASSERT_TRUE(wait(ow->close_with_metadata({{"offsets", "[0,2]"}, {"max_scores", bounds}})).has_value());
    auto opened = InvertedListReader::create(wait(other->open_file("invert.vexil")).value());
    ASSERT_EQ(opened.has_value(), opens) << bounds;
    if (!opens) continue;
    EXPECT_FALSE(opened.value()->max_scores().has_value());
    EXPECT_FALSE(wait(opened.value()->posting_list(1, false)).value().max_score.has_value());
  }
  // A bound written as null (not finite) loads, as NaN.
  {
    auto other = store_in(dir, "null_bound");
    auto ow = wait(other->create_file("invert.vexil", builder::inverted_list_schema(false))).value();
    ASSERT_TRUE(wait(ow->append_batch(batch)).has_value());
    ASSERT_TRUE(wait(ow->close_with_metadata({{"offsets", "[0,2]"}, {"max_scores", "[null,1.5]"}})).has_value());
    auto opened = InvertedListReader::create(wait(other->open_file("invert.vexil")).value());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_TRUE(opened.value()->max_scores().has_value());
    EXPECT_TRUE(std::isnan((*opened.value()->max_scores())[0]));
    EXPECT_EQ((*opened.value()->max_scores())[1], 1.5f);
  }
  EXPECT_EQ(reader->posting_row_range(1), (std::pair<uint64_t, uint64_t>{2, 1}));
  // A phrase fetch on it fails as IO carrying the file reader's own refusal
  // of the missing column; an empty list reads the whole file schema and
  // comes back without the column, which is the positions error. Either
  // way the list itself stays cached.
  auto gap = store_in(dir, "gap");
  auto gw = wait(gap->create_file("invert.vexil", builder::inverted_list_schema(false))).value();
  ASSERT_TRUE(wait(gw->append_batch(batch)).has_value());
  ASSERT_TRUE(wait(gw->close_with_metadata({{"offsets", "[0,2,2]"}})).has_value());
  auto counting = std::make_shared<CountingReader>(wait(gap->open_file("invert.vexil")).value());
  auto gapped = InvertedListReader::create(counting).value();
  auto refusal = wait(counting->read_rows(2, 3, std::vector<std::string>{"_position"}));
  ASSERT_FALSE(refusal.has_value());
  const struct {
    uint32_t token;
    vexil_core::ErrorKind kind;
    std::string message;
  } phrase_cases[] = {
      {2, vexil_core::ErrorKind::Schema, refusal.error().message()},
      {1, vexil_core::ErrorKind::Index,
       "position is not found but required for phrase queries, try recreating the index with position"}};
  for (const auto& c : phrase_cases) {
    auto load = wait(gapped->read_positions(c.token));
    ASSERT_FALSE(load.has_value()) << c.token;
    EXPECT_EQ(load.error().kind(), c.kind) << c.token;
    EXPECT_EQ(load.error().message(), c.message) << c.token;
    auto phrase = wait(gapped->posting_list(c.token, true));
    ASSERT_FALSE(phrase.has_value()) << c.token;
    EXPECT_EQ(phrase.error().kind(), vexil_core::ErrorKind::IO) << c.token;
    ASSERT_NE(phrase.error().boxed(), nullptr) << c.token;
    EXPECT_EQ(phrase.error().boxed()->display(), load.error().display()) << c.token;
    const int reads = counting->reads.load();
    auto plain = wait(gapped->posting_list(c.token, false));
    ASSERT_TRUE(plain.has_value()) << c.token;
    EXPECT_EQ(plain->len(), c.token == 1 ? 0u : 1u);
    EXPECT_EQ(counting->reads.load(), reads) << c.token;
  }

  // Remapping a list of an index without positions keeps two columns, sorts
  // by the new ids and drops deleted rows.
  DocSet docs;
  for (uint64_t r : {4, 90, 30}) docs.add(r, 3);
  auto mapping = std::make_shared<const RowAddrMapping>(RowAddrMapping{{3, 90}, {9, std::nullopt}, {4, 30}});
  auto [remapped, score] = wait(reader->remap_posting_list(0, mapping, std::make_shared<const DocSet>(docs))).value();
  EXPECT_EQ(remapped.num_columns(), 2);
  ASSERT_EQ(remapped.num_rows(), 1);
  EXPECT_EQ(col::as_primitive<col::UInt64Type>(*remapped.column(0))->value(0), 90u);
  EXPECT_GT(score, 0.0f);
  auto [other, other_score] =
      wait(reader->remap_posting_list(1, mapping, std::make_shared<const DocSet>(docs))).value();
  EXPECT_EQ(col::as_primitive<col::UInt64Type>(*other.column(0))->value(0), 30u);
}

// The debug forms show the dictionary, the reader's offsets and bounds and
// the documents, nothing of the caches or files.
TEST(InvertedIndexTest, DebugFormsShowTheirFields) {
  TempDir dir;
  auto index = wait(InvertedIndex::load(build(dir, "one", {"a a"}))).value();
  // One document of two tokens: idf = ln(0.5 / 1.5 + 1), the row's share
  // 2 / ((0.75 + 0.25) x 1.2 + 2), bound = share x idf x 2.2.
  EXPECT_EQ(index->inverted_list->debug(), "InvertedListReader { offsets: [0], max_scores: Some([0.39556292]) }");
  EXPECT_EQ(index->debug(),
            "InvertedIndex { tokens: TokenSet { tokens: {\"a\": 0}, next_id: 1, total_length: 1 }, "
            "inverted_list: InvertedListReader { offsets: [0], max_scores: Some([0.39556292]) }, "
            "docs: DocSet { token_count: {0: 2}, total_tokens: 2 } }");
}

TEST(ScoreSchemaTest, RowIdThenScoreBuiltOnce) {
  auto s = score_schema();
  ASSERT_EQ(s->num_fields(), 2u);
  EXPECT_EQ(*s->fields()[0], *vexil_core::row_id_field());
  EXPECT_EQ(s->fields()[1]->name(), "_score");
  EXPECT_EQ(s->fields()[1]->type(), col::DataType::float32());
  EXPECT_TRUE(s->fields()[0]->nullable());
  EXPECT_TRUE(s->fields()[1]->nullable());
  EXPECT_TRUE(s->metadata().empty());
  EXPECT_EQ(score_schema().get(), s.get());
  EXPECT_EQ(score_field().get(), s->fields()[1].get());
}

TEST(QueryTokenIdMapTest, EachDistinctTokenOnce) {
  const std::unordered_map<std::string, uint32_t> dict = {{"a", 4}, {"b", 7}};
  auto m = query_token_id_map({"a", "a", "b", "c", "a"}, dict);
  EXPECT_EQ(m, (std::unordered_map<std::string, std::optional<uint32_t>>{{"a", 4}, {"b", 7}, {"c", std::nullopt}}));
  EXPECT_TRUE(query_token_id_map({}, dict).empty());
}

TEST(QueryTokensTest, KeepsEveryTokenOrOnlyThoseOfTheSet) {
  auto tok = tokenizer::build_tokenizer(default_tokenizer_config()).value();
  using Tokens = std::vector<std::string>;
  const std::unordered_set<std::string> cats = {"chat", "chien"}, none;
  struct Case {
    const std::unordered_set<std::string>* keep;
    Tokens want;
  };
  for (const auto& c :
       std::vector<Case>{{nullptr, {"le", "chat", "et", "le", "chat"}}, {&cats, {"chat", "chat"}}, {&none, {}}})
    EXPECT_EQ(collect_query_tokens("Le chat et le CHAT", tok, c.keep), c.want);
}

FullTextSearchQuery q(std::string text, std::optional<int64_t> limit = std::nullopt) {
  return FullTextSearchQuery{{"text"}, std::move(text), limit, std::nullopt};
}

std::vector<uint64_t> rows(const SearchResult& r) {
  std::vector<uint64_t> out;
  for (auto& [row, s] : r) out.push_back(row);
  return out;
}

TEST(FullTextQueryTest, QueryRulesOnSmallCorpora) {
  TempDir dir;
  const std::vector<std::string> texts = {
      "x x x x a b",  // 0: a at 4, b at 5
      "x x x x b a",  // 1: b at 4, a at 5
      "a x a",        // 2: a twice, apart
      "a a",          // 3: a twice, in a row
      "chat",         // 4..6: three rows of one score
      "chat",         //
      "chat",         //
      "cat cat dog",  // 7
  };
  auto index = wait(InvertedIndex::load(build(dir, "idx", texts))).value();
  auto all = std::make_shared<const prefilter::PassThroughPrefilter>();
  auto search = [&](const std::string& text, std::optional<int64_t> limit = std::nullopt,
                    std::shared_ptr<const prefilter::IndexPrefilter> f = nullptr) {
    auto r = wait(index->full_text_search(q(text, limit), f ? f : all));
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().display();
    return r.value_or(SearchResult{});
  };
  struct Case {
    std::string text;
    std::vector<uint64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"\"a b\"", {0}},
           {"\"b a\"", {1}},
           {"\"a a\"", {3}},
           {"\"a\"", {0, 1, 2, 3}},
           {"\"", {}},
           {"", {}},
           {"zèbre licorne", {}},
           {"\"a zèbre\"", {}},
           {"\"a b", {0, 1, 2, 3}},  // no closing quote: not a phrase
       })
    EXPECT_EQ(rows(search(c.text)), c.want) << c.text;

  // A full top k keeps the first of equal scores.
  EXPECT_EQ(rows(search("chat", 2)), (std::vector<uint64_t>{4, 5}));
  EXPECT_TRUE(search("chat", 0).empty());
  // A repeated word counts once outside a phrase; inside one it is kept.
  EXPECT_EQ(search("cat cat dog"), search("cat dog"));
  EXPECT_EQ(rows(search("\"cat cat dog\"")), (std::vector<uint64_t>{7}));
  EXPECT_TRUE(search("\"cat dog cat\"").empty());
  // A phrase token all of whose rows the prefilter drops empties the phrase.
  mask::RowIdTreeMap blocked;
  mask::row_id_tree_map_insert(blocked, 0);
  auto no_zero = std::make_shared<const prefilter::MaskPrefilter>(mask::RowIdMask{std::nullopt, std::move(blocked)});
  EXPECT_TRUE(search("\"a b\"", std::nullopt, no_zero).empty());
  EXPECT_EQ(rows(search("b", std::nullopt, no_zero)), (std::vector<uint64_t>{1}));

  // A row the document set does not know scores with length 0.
  auto copy = std::make_shared<InvertedIndex>(*index);
  const uint32_t dog_len = copy->docs.token_count.at(7);
  copy->docs.token_count.erase(7);
  copy->docs.total_tokens -= dog_len;
  copy->length_norms = LengthNorms(copy->docs);
  auto dog = wait(copy->full_text_search(q("dog"), all)).value();
  ASSERT_EQ(dog.size(), 1u);
  const float n_docs = float(copy->docs.token_count.size());
  const float avgdl = float(copy->docs.total_tokens) / n_docs;
  const float idf = std::log(((n_docs - 1.0f) + 0.5f) / 1.5f + 1.0f);
  EXPECT_FLOAT_EQ(dog[0].second, (idf * 2.2f) * (1.0f / (((0.75f * 0.0f) / avgdl + 0.25f) * 1.2f + 1.0f)));

  // The scalar-index answer keeps the limit; other queries are refused.
  auto ten = wait(index->search(SargableQuery::full_text(q("a x chat", 2)))).value();
  EXPECT_EQ(mask::row_id_tree_map_len(ten).value(), 2u);
  auto is_null = wait(index->search(SargableQuery::is_null()));
  ASSERT_FALSE(is_null.has_value());
  EXPECT_EQ(is_null.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(is_null.error().display().find("unsupported query IsNull"), std::string::npos);
  EXPECT_NE(is_null.error().display().find(" for inverted index"), std::string::npos);

  // Without positions a phrase fails before its tokens are looked up.
  auto plain = wait(InvertedIndex::load(build(dir, "plain", texts, false))).value();
  auto r = wait(plain->full_text_search(q("\"zèbre licorne\""), all));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
}

TEST(InvertedRemapTest, RowsSwappingIdsAndTokensLosingEveryRow) {
  TempDir dir;
  // Rows 0 and 1 trade ids; row 2, the only one with "seul", is deleted.
  auto index = wait(InvertedIndex::load(build(dir, "idx", {"un deux trois quatre", "un", "seul deux"}))).value();
  auto dest = store_in(dir, "re");
  ASSERT_TRUE(wait(index->remap({{0, 1}, {1, 0}, {2, std::nullopt}}, dest)).has_value());
  auto re = wait(InvertedIndex::load(dest)).value();
  EXPECT_EQ(re->docs.token_count, (std::unordered_map<uint64_t, uint32_t>{{1, 4}, {0, 1}}));
  EXPECT_EQ(re->tokens.tokens, index->tokens.tokens);
  // "seul" keeps its id with an empty list and a zero bound.
  const uint32_t seul = id_of(*re, "seul");
  EXPECT_EQ(re->inverted_list->posting_len(seul), 0u);
  EXPECT_EQ((*re->inverted_list->max_scores())[seul], 0.0f);
  auto all = std::make_shared<const prefilter::PassThroughPrefilter>();
  EXPECT_EQ(rows(wait(re->full_text_search(q("quatre"), all)).value()), (std::vector<uint64_t>{1}));
  EXPECT_EQ(rows(wait(re->full_text_search(q("deux"), all)).value()), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(wait(re->full_text_search(q("seul"), all)).value().empty());
}

TEST(InvertedIndexBuilderTest, WriteWithoutPartialResultsWritesTokensAndDocsOnly) {
  TempDir dir;
  auto store = store_in(dir, "none");
  builder::InvertedIndexBuilder b(default_inverted_index_params());
  b.tokens.add("mot");
  b.docs.add(7, 1);
  ASSERT_TRUE(wait(b.write(store)).has_value());
  EXPECT_FALSE(wait(store->open_file("invert.vexil")).has_value());
  EXPECT_EQ(wait(store->open_file("tokens.vexil")).value()->row_count(), 1u);
  EXPECT_EQ(wait(store->open_file("docs.vexil")).value()->row_count(), 1u);
  EXPECT_TRUE(b.tokens.tokens.empty());
  EXPECT_TRUE(b.docs.token_count.empty());

  for (auto [shards, cpus, want] : std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
           {8, 4, 1}, {8, 20, 8}, {2, 4, 2}, {1, 1, 1}, {8, 9, 1}, {8, 12, 4}})
    EXPECT_EQ(builder::buffer_concurrency(shards, cpus), want) << shards << " shards, " << cpus << " threads";
}

}  // namespace
}  // namespace vexil_index::scalar::inverted::index
