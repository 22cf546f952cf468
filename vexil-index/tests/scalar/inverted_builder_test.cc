// Building full-text indexes: settings, posting lists, spilling workers and
// the three index files written through the data-file index store.
#include <gtest/gtest.h>

#include "../../../testing/span_recorder/span_recorder.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "pv/columnar/array.h"
#include "pv/json/codec.h"
#include "test_util.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/inverted/index.h"
#include "vexil_index/scalar/vexil_format.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/inverted/tokenizer.h"

namespace vexil_index::scalar::inverted::builder {
namespace {

namespace col = pv::columnar;
using scalar::testing::TempDir;
using scalar::testing::wait;

TEST(FtsSettingsTest, ValuesAndRefusals) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<uint64_t> expected;  // nothing: refused
  };
  std::vector<Case> cases = {{std::nullopt, 256},
                             {"12", 12},
                             {"+12", 12},
                             {"0", 0},
                             {"18446744073709551615", UINT64_MAX},
                             {"", std::nullopt},
                             {"+", std::nullopt},
                             {"-1", std::nullopt},
                             {"++1", std::nullopt},
                             {" 1", std::nullopt},
                             {"1x", std::nullopt},
                             {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) {
    auto r = parse_setting("VEXIL_FTS_FLUSH_THRESHOLD", c.value, 256);
    if (!c.expected) {
      ASSERT_FALSE(r.has_value()) << *c.value;
      EXPECT_NE(r.error().display().find("failed to parse VEXIL_FTS_FLUSH_THRESHOLD"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.value.value_or("(absent)");
    EXPECT_EQ(r.value(), *c.expected);
  }
  auto zero = fts_settings_from("0", std::nullopt, std::nullopt);
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().display().find("failed to parse VEXIL_FTS_NUM_SHARDS"), std::string::npos);
  // Sizes whose bytes overflow 64 bits are refused, not wrapped.
  EXPECT_EQ(fts_settings_from(std::nullopt, "17592186044415", std::nullopt).value().flush_threshold_bytes,
            UINT64_MAX - ((uint64_t(1) << 20) - 1));
  auto wide = fts_settings_from(std::nullopt, "17592186044416", std::nullopt);
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().display().find("failed to parse VEXIL_FTS_FLUSH_THRESHOLD"), std::string::npos);
  auto wide_size = fts_settings_from(std::nullopt, std::nullopt, "17592186044416");
  ASSERT_FALSE(wide_size.has_value());
  EXPECT_NE(wide_size.error().display().find("failed to parse VEXIL_FTS_FLUSH_SIZE"), std::string::npos);
  // A value that is not UTF-8 counts as unset: the default applies.
  const char* probe = "VEXIL_FTS_TEST_SETTING_PROBE";
  ::setenv(probe, "12", 1);
  EXPECT_EQ(setting_from_env(probe), std::optional<std::string_view>("12"));
  ::setenv(probe, "1\xff", 1);
  EXPECT_EQ(setting_from_env(probe), std::nullopt);
  EXPECT_EQ(parse_setting(probe, setting_from_env(probe), 256).value(), 256u);
  ::unsetenv(probe);
  EXPECT_EQ(setting_from_env(probe), std::nullopt);
  auto d = fts_settings_from(std::nullopt, std::nullopt, "1").value();
  EXPECT_EQ(d.num_shards, 8u);
  EXPECT_EQ(d.flush_threshold_bytes, 256u << 20);
  EXPECT_EQ(d.flush_size_bytes, 1u << 20);

  for (auto [shards, cpus, want] : std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
           {8, 20, 8}, {8, 12, 4}, {8, 9, 1}, {8, 8, 1}, {8, 2, 1}, {1, 64, 1}})
    EXPECT_EQ(buffer_concurrency(shards, cpus), want) << shards << " " << cpus;
  using std::chrono::nanoseconds;
  EXPECT_EQ(format_elapsed(nanoseconds(1'500'000'000)), "1.5s");
  EXPECT_EQ(format_elapsed(nanoseconds(250'000'000)), "250ms");
  EXPECT_EQ(format_elapsed(nanoseconds(12'250)), "12.25µs");
  EXPECT_EQ(format_elapsed(nanoseconds(800)), "800ns");
  EXPECT_EQ(format_elapsed(nanoseconds(2'000'000'001)), "2.000000001s");
  // Tokens keep their shard whatever else is hashed.
  EXPECT_EQ(shard_of_token("chat", 8), shard_of_token("chat", 8));
  EXPECT_LT(shard_of_token("chat", 3), 3u);
}

std::vector<int32_t> positions_of(const col::RecordBatch& b, int64_t row) {
  const auto* l = col::as_list(*b.column(2));
  auto v = l->value(row);
  const auto* ints = col::as_primitive<col::Int32Type>(*v);
  std::vector<int32_t> out;
  for (int64_t i = 0; i < ints->len(); ++i) out.push_back(ints->value(i));
  return out;
}

TEST(PostingListTest, EntriesBatchesScoresAndRemaps) {
  auto p = PostingListBuilder::empty(true);
  p.add(7, {1, 4});
  p.add(3, {2});
  p.add(5, {});
  EXPECT_EQ(p.size(), 8u * 3 + 4u * 3 + 4u * 3 + 8u * 4);
  auto [batch, score] = p.to_batch(nullptr).value();
  EXPECT_EQ(score, 0.0f);
  const auto* rows = col::as_primitive<col::UInt64Type>(*batch.column(0));
  EXPECT_EQ(std::vector<uint64_t>({rows->value(0), rows->value(1), rows->value(2)}), (std::vector<uint64_t>{3, 5, 7}));
  EXPECT_EQ(positions_of(batch, 0), std::vector<int32_t>{2});
  EXPECT_EQ(positions_of(batch, 2), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(col::as_primitive<col::Float32Type>(*batch.column(1))->value(2), 2.0f);

  // The BM25 bound: 4 documents of 40 tokens, entries (dl 5, f 2) and
  // (dl 20, f 1).
  DocSet docs;
  docs.add(1, 5);
  docs.add(2, 20);
  docs.add(3, 10);
  docs.add(4, 5);
  auto q = PostingListBuilder::empty(false);
  q.add(1, {0, 1});
  q.add(2, {3});
  auto [qb, qs] = q.to_batch(&docs).value();
  EXPECT_EQ(qb.num_columns(), 2u);
  EXPECT_NEAR(qs, 1.1090355f, 1e-6);
  // A row outside the document set counts as length 0.
  auto r = PostingListBuilder::empty(false);
  r.add(99, {0});
  EXPECT_NEAR(r.to_batch(&docs).value().second, (1.0f / 1.3f) * std::log(3.5f / 1.5f + 1.0f) * 2.2f, 1e-6);
  // No documents at all: score 0, never NaN.
  auto e = PostingListBuilder::empty(false);
  e.add(1, {0});
  DocSet none;
  EXPECT_EQ(e.to_batch(&none).value().second, 0.0f);

  // From stored batches: positions [1], [4, 7] then [], [2], [5, 6, 9].
  auto make = [](std::vector<uint64_t> ids, std::vector<std::vector<uint32_t>> pos) {
    auto b = PostingListBuilder::empty(true);
    for (size_t i = 0; i < ids.size(); ++i) b.add(ids[i], pos[i]);
    return b.to_batch(nullptr).value().first;
  };
  auto merged =
      PostingListBuilder::from_batches({make({1, 2}, {{1}, {4, 7}}), make({3, 4, 5}, {{}, {2}, {5, 6, 9}})}).value();
  EXPECT_EQ(merged.position_values(), (std::vector<uint32_t>{1, 4, 7, 2, 5, 6, 9}));
  EXPECT_EQ(merged.position_offsets(), (std::vector<uint64_t>{0, 1, 3, 3, 4, 7}));
  EXPECT_FALSE(PostingListBuilder::from_batches({q.to_batch(nullptr).value().first}).value().with_position());

  auto m = PostingListBuilder::empty(true);
  m.add(5, {1});
  m.add(7, {2});
  m.add(9, {3, 4});
  m.remap({{5, 50}, {7, std::nullopt}});
  EXPECT_EQ(m.row_ids(), (std::vector<uint64_t>{50, 9}));
  EXPECT_EQ(m.position_values(), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(m.position_offsets(), (std::vector<uint64_t>{0, 1, 3}));
}

FtsSettings tiny(uint64_t threshold, uint64_t size, uint64_t shards = 2) {
  FtsSettings s;
  s.num_shards = shards;
  s.flush_threshold_bytes = threshold;
  s.flush_size_bytes = size;
  return s;
}

// Each list's spill and the spill's write run inside the span of the flush
// that makes them.
TEST(IndexWorkerTest, ASpillWritesInsideItsFlushSpan) {
  auto w = wait(IndexWorker::create({}, false, tiny(24, 1))).value();
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  ASSERT_TRUE(wait(w->process_document({1, {"a", "b", "a"}, {0, 1, 2}})));
  ASSERT_TRUE(wait(w->flush(true)));
  ASSERT_TRUE(wait(w->finish()));
  const std::string flush = "vexil_index::scalar::inverted::builder flush";
  EXPECT_EQ(log->parents_of("vexil_index::scalar::inverted::builder flush_posting_list"),
            std::vector<std::string>(2, flush));
  EXPECT_EQ(log->parent_of("vexil_file::v2::writer encode_batch"), std::optional<std::string>(flush));
}

// Spans and flush records of a worker, in the order they were made.
class FlushTrace final : public pv::tracing::Subscriber {
 public:
  void on_event(const pv::tracing::Event& e) override {
    if (e.target != "vexil_index::scalar::inverted::builder") return;
    std::lock_guard lock(mu_);
    made.push_back("record " + std::string(e.message) + " in " +
                   (e.span.is_none() ? std::string() : std::string(e.span.data()->name)));
  }
  void on_span_new(const pv::tracing::SpanData& s) override {
    if (s.target != "vexil_index::scalar::inverted::builder") return;
    std::lock_guard lock(mu_);
    made.push_back("span " + s.name + " in " + (s.parent.is_none() ? std::string() : s.parent.data()->name));
  }
  std::mutex mu_;
  std::vector<std::string> made;
};

// The channel's end flushes every list still held: one "flush" span over a
// span per list and its record, with no list left; a worker holding
// nothing makes the span alone.
TEST(IndexWorkerTest, FinishingTracesTheLastFlushOfEveryList) {
  struct Case {
    std::vector<DocumentTokens> docs;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases = {
      {{{1, {"a", "b", "a"}, {0, 1, 2}}, {2, {"c"}, {0}}},
       {"span flush in ", "span flush_posting_list in flush", "span flush_posting_list in flush",
        "span flush_posting_list in flush",
        "record flushed 3 lists of 0MiB, posting_lists num: 0, posting_lists size: 0MiB in flush"}},
      {{}, {"span flush in "}},
  };
  for (const auto& c : cases) {
    auto w = wait(IndexWorker::create({}, false, tiny(1 << 20, 1))).value();
    for (const auto& d : c.docs) ASSERT_TRUE(wait(w->process_document(d)));
    auto trace = std::make_shared<FlushTrace>();
    {
      pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
      pv::tracing::ScopedSubscriber installed(trace);
      ASSERT_TRUE(wait(w->finish()));
    }
    EXPECT_EQ(trace->made, c.trace);
  }
}

TEST(IndexWorkerTest, GroupsTokensAndSpillsOverTheThreshold) {
  // Without positions an entry weighs 12 bytes.
  auto w = wait(IndexWorker::create({}, false, tiny(24, 1))).value();
  auto spill_dir = w->spill_dir->path();
  ASSERT_TRUE(std::filesystem::is_directory(spill_dir));
  ASSERT_TRUE(wait(w->process_document({1, {"a", "b", "a"}, {0, 1, 2}})));
  EXPECT_EQ(w->estimated_size(), 24u);  // at the threshold: no spill
  EXPECT_TRUE(w->pieces.empty());
  ASSERT_TRUE(wait(w->process_document({2, {"a"}, {0}})));
  // One byte over: the biggest list ("a", 24 bytes) goes out, "b" stays.
  EXPECT_EQ(w->pieces.count("a"), 1u);
  EXPECT_EQ(w->pieces.count("b"), 0u);
  EXPECT_EQ(w->estimated_size(), 12u);
  ASSERT_TRUE(wait(w->process_document({3, {"a"}, {5}})));
  // A second spill of everything: "a" (row 3), then "b" (row 1), in token
  // order; row 4's "b" stays in memory.
  ASSERT_TRUE(wait(w->flush(true)));
  ASSERT_TRUE(wait(w->process_document({4, {"b"}, {0}})));
  ASSERT_TRUE(wait(w->finish()));
  // Finishing spills nothing more: the lists in memory go to the merge.
  EXPECT_EQ(w->lists_in_memory(), 1u);
  EXPECT_EQ(w->estimated_size(), 12u);
  ASSERT_EQ(w->pieces.at("a").size(), 2u);
  EXPECT_EQ(w->pieces.at("b").size(), 1u);
  EXPECT_EQ(w->spill_starts(), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(w->rows_written(), 4u);
  DocSet docs;
  auto pieces = w->pieces.at("a");
  std::shared_ptr<IndexWorker> finished = std::move(w);
  auto m =
      wait(merge_posting_list("a", pieces, finished, inverted_list_schema(false), std::make_shared<const DocSet>(docs)))
          .value();
  const auto& batch = std::get<1>(m);
  ASSERT_EQ(batch.num_rows(), 3);  // both spilled pieces
  const auto* f = col::as_primitive<col::Float32Type>(*batch.column(1));
  EXPECT_EQ(f->value(0), 2.0f);  // "a" twice in row 1
  EXPECT_EQ(f->value(1), 1.0f);

  // The whole worker merged: spilled pieces joined with the lists in memory,
  // tokens in byte order, rows by row id. Reading one spill row at a time
  // moves the second spill's window from "a" to "b".
  auto [tx, rx] = pv::runtime::channel<Result<MergedLists>>(4);
  ASSERT_TRUE(wait(merge_worker_lists(finished, std::make_shared<const DocSet>(docs), 1, tx, 1)));
  finished.reset();
  { auto drop = std::move(tx); }
  std::vector<std::string> tokens;
  std::vector<std::pair<uint64_t, float>> rows;
  while (auto item = wait(rx.recv())) {
    ASSERT_TRUE(item->has_value());
    auto piece = std::move(item->value());
    // Each list comes as a batch of its own.
    uint64_t n = 0;
    ASSERT_EQ(piece.views.size(), piece.lists.size());
    for (size_t l = 0; l < piece.lists.size(); ++l) {
      tokens.push_back(piece.lists[l].token);
      const auto batch = piece.views.list(l);
      n += uint64_t(batch.num_rows());
      const auto* r = col::as_primitive<col::UInt64Type>(*batch.column(0));
      const auto* fr = col::as_primitive<col::Float32Type>(*batch.column(1));
      for (int64_t i = 0; i < r->len(); ++i) rows.emplace_back(r->value(i), fr->value(i));
    }
    EXPECT_EQ(piece.rows, n);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, float>>{{1, 2.0f}, {2, 1.0f}, {3, 1.0f}, {1, 1.0f}, {4, 1.0f}}));
  EXPECT_FALSE(std::filesystem::exists(spill_dir));  // released with the worker
}

// The rows of a text column as batches of (text, _rowid).
pv::query::SendableRecordBatchStream texts(std::vector<std::optional<std::string>> values, size_t per_batch) {
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
  std::vector<col::RecordBatch> batches;
  for (size_t start = 0; start < values.size(); start += per_batch) {
    std::vector<std::optional<std::string>> t;
    std::vector<uint64_t> ids;
    for (size_t i = start; i < std::min(values.size(), start + per_batch); ++i) {
      t.push_back(values[i]);
      ids.push_back(1000 + i);
    }
    batches.push_back(
        col::RecordBatch::try_new(schema, {col::StringArray::from(t), col::UInt64Array::from_values(ids)}).value());
  }
  return pv::query::memory_stream(schema, std::move(batches));
}

// token -> (row id -> positions), read back from the index files.
std::map<std::string, std::map<uint64_t, std::vector<int32_t>>> read_index(const IndexFileStoreRef& store,
                                                                           std::vector<float>* max_scores = nullptr) {
  auto tokens_file = wait(store->open_file("tokens.vexil")).value();
  auto tokens = TokenSet::load(wait(tokens_file->read_rows(0, tokens_file->row_count(), std::nullopt)).value());
  auto invert = wait(store->open_file("invert.vexil")).value();
  auto offsets = pv::json::from_str<std::vector<uint64_t>>(invert->schema()->metadata().at("offsets")).value();
  if (max_scores)
    *max_scores = pv::json::from_str<std::vector<float>>(invert->schema()->metadata().at("max_scores")).value();
  std::map<std::string, std::map<uint64_t, std::vector<int32_t>>> out;
  for (const auto& [token, id] : tokens.tokens) {
    const uint64_t start = offsets.at(id);
    const uint64_t end = id + 1 < offsets.size() ? offsets[id + 1] : invert->row_count();
    auto b = wait(invert->read_rows(start, end, std::nullopt)).value();
    auto& lists = out[token];
    for (int64_t r = 0; r < b.num_rows(); ++r)
      lists[col::as_primitive<col::UInt64Type>(*b.column(0))->value(r)] = positions_of(b, r);
  }
  return out;
}

TEST(InvertedIndexBuilderTest, WritesTheThreeFilesAndSpillingChangesNothing) {
  TempDir dir;
  std::vector<std::optional<std::string>> corpus = {"Le chat dort sur le tapis.",           std::nullopt,
                                                    "Un chat, deux chats; le chien aboie.", "",
                                                    "L'été, le chat et le chien dorment.",  "Tapis rouge"};
  // Brute force over the same tokenizer.
  auto tok = tokenizer::build_tokenizer(default_tokenizer_config()).value();
  std::map<std::string, std::map<uint64_t, std::vector<int32_t>>> expected;
  for (size_t i = 0; i < corpus.size(); ++i) {
    if (!corpus[i]) continue;
    for (auto& t : tok.tokenize(*corpus[i])) expected[t.text][1000 + i].push_back(int32_t(t.position));
  }
  struct Run {
    const char* name;
    FtsSettings settings;
    size_t per_batch;
  };
  for (const auto& run : {Run{"in memory", tiny(256u << 20, 64u << 20, 3), 4}, Run{"spilling", tiny(0, 0, 2), 1},
                          Run{"one shard", tiny(40, 1, 1), 2}}) {
    auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                               pv::objectstore::Path::from_absolute_path(dir.path() / run.name).value(),
                                               vexil_core::cache::metadata_cache_new(1 << 20));
    InvertedIndexBuilder b(default_inverted_index_params());
    b.settings = run.settings;
    auto s = wait(b.update(texts(corpus, run.per_batch), store));
    ASSERT_TRUE(s.has_value()) << run.name << ": " << s.error().display();
    std::vector<float> scores;
    EXPECT_EQ(read_index(store, &scores), expected) << run.name;
    EXPECT_EQ(scores.size(), expected.size());
    for (float x : scores) EXPECT_GT(x, 0.0f) << run.name;
    auto docs_file = wait(store->open_file("docs.vexil")).value();
    auto docs = DocSet::load(wait(docs_file->read_rows(0, docs_file->row_count(), std::nullopt)).value());
    EXPECT_EQ(docs.len(), 5u) << run.name;  // the null text is no document
    EXPECT_EQ(docs.token_count.at(1003), 0u);
    EXPECT_EQ(docs.token_count.at(1000), 6u);
    auto tokens_file = wait(store->open_file("tokens.vexil")).value();
    EXPECT_EQ(tokens_file->schema()->metadata().at("tokenizer"), tokenizer_config_to_json(default_tokenizer_config()));
  }
}

// An index store that keeps the row count of every batch each file takes,
// and a copy of each batch in buffers of its own.
class BatchCountingStore final : public IndexFileStore {
 public:
  explicit BatchCountingStore(IndexFileStoreRef inner) : inner_(std::move(inner)) {}
  std::vector<uint64_t> batches(const std::string& name) const {
    std::lock_guard lock(log_->mu);
    return log_->rows[name];
  }
  std::vector<RecordBatch> copies(const std::string& name) const {
    std::lock_guard lock(log_->mu);
    return log_->copies[name];
  }
  std::string debug() const override { return inner_->debug(); }
  size_t total_size() const override { return inner_->total_size(); }
  size_t size_of_children(SizeContext& ctx) const override { return inner_->size_of_children(ctx); }
  size_t io_parallelism() const override { return inner_->io_parallelism(); }
  Task<Result<std::unique_ptr<IndexFileWriter>>> create_file(std::string name, SchemaRef schema) const override {
    auto w = co_await inner_->create_file(name, std::move(schema));
    if (!w) co_return pv::Err(std::move(w).error());
    co_return std::unique_ptr<IndexFileWriter>(std::make_unique<Writer>(std::move(w).value(), log_, name));
  }
  Task<Result<std::unique_ptr<IndexFileWriter>>> create_file_of_views(std::string name,
                                                                       SchemaRef schema) const override {
    auto w = co_await inner_->create_file_of_views(name, std::move(schema));
    if (!w) co_return pv::Err(std::move(w).error());
    co_return std::unique_ptr<IndexFileWriter>(std::make_unique<Writer>(std::move(w).value(), log_, name));
  }
  Task<Result<std::shared_ptr<const IndexFileReader>>> open_file(std::string name) const override {
    return inner_->open_file(std::move(name));
  }
  Task<Status> copy_file(std::string name, std::shared_ptr<const IndexFileStore> dest) const override {
    return inner_->copy_file(std::move(name), std::move(dest));
  }

 private:
  struct Log {
    mutable std::mutex mu;
    std::map<std::string, std::vector<uint64_t>> rows;
    std::map<std::string, std::vector<RecordBatch>> copies;
  };
  class Writer final : public IndexFileWriter {
   public:
    Writer(std::unique_ptr<IndexFileWriter> inner, std::shared_ptr<Log> log, std::string name)
        : inner_(std::move(inner)), log_(std::move(log)), name_(std::move(name)) {}
    Task<Result<uint64_t>> append_batch(RecordBatch batch) override {
      {
        std::lock_guard lock(log_->mu);
        log_->rows[name_].push_back(uint64_t(batch.num_rows()));
        std::vector<col::ArrayRef> columns;
        for (const auto& c : batch.columns()) columns.push_back(col::deep_copy_array(*c));
        log_->copies[name_].push_back(RecordBatch::try_new(batch.schema(), std::move(columns)).value());
      }
      return inner_->append_batch(std::move(batch));
    }
    Task<Status> close() override { return inner_->close(); }
    Task<Status> close_with_metadata(std::map<std::string, std::string> metadata) override {
      return inner_->close_with_metadata(std::move(metadata));
    }

   private:
    std::unique_ptr<IndexFileWriter> inner_;
    std::shared_ptr<Log> log_;
    std::string name_;
  };
  IndexFileStoreRef inner_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// The row count of each token id's list, from the offsets the posting-list
// file keeps.
std::vector<uint64_t> list_lengths(const IndexFileStoreRef& store) {
  auto invert = wait(store->open_file("invert.vexil")).value();
  auto offsets = pv::json::from_str<std::vector<uint64_t>>(invert->schema()->metadata().at("offsets")).value();
  std::vector<uint64_t> out;
  for (size_t k = 0; k < offsets.size(); ++k)
    out.push_back((k + 1 < offsets.size() ? offsets[k + 1] : invert->row_count()) - offsets[k]);
  return out;
}

// The posting-list file takes each token's list as one batch of its own, in
// token-id order, when it is built and when it is remapped (where a list
// whose rows all went is an empty batch); the segment store then keeps one
// stored batch per token. Merges hand on many lists at a time.
TEST(InvertedIndexBuilderTest, PostingListsAreWrittenOneBatchPerToken) {
  TempDir dir;
  std::vector<std::optional<std::string>> corpus = {"chat chien chat", "chien loup", "ours loup renard", "chat"};
  auto local = vexil_io::object_store::new_local_object_store();
  auto at = [&](const std::string& name) {
    return pv::objectstore::Path::from_absolute_path(dir.path() / name).value();
  };
  struct Kind {
    const char* name;
    std::function<IndexFileStoreRef(const std::string&)> make;
  };
  for (const auto& kind : std::vector<Kind>{
           {"data files",
            [&](const std::string& d) -> IndexFileStoreRef {
              return vexil_format::index_store_new(local, at(d), vexil_core::cache::metadata_cache_new(1 << 20));
            }},
           {"segments", [&](const std::string& d) -> IndexFileStoreRef {
              return ipc_index_store_new(local, at(d));
            }}}) {
    const std::string name = kind.name;
    auto built = std::make_shared<BatchCountingStore>(kind.make(name + "-built"));
    InvertedIndexBuilder b(default_inverted_index_params());
    b.settings = tiny(256u << 20, 64u << 20, 2);
    ASSERT_TRUE(wait(b.update(texts(corpus, 2), built)).has_value()) << name;
    const auto lengths = list_lengths(built);
    ASSERT_EQ(lengths.size(), 5u) << name;
    EXPECT_EQ(built->batches("invert.vexil"), lengths) << name;
    if (name == "segments")
      EXPECT_EQ(wait(wait(built->open_file("invert.vexil")).value()->stored_batch_count()).value(), 5u);

    // Row 1002 alone holds "ours" and "renard".
    auto index = wait(index::InvertedIndex::load(built)).value();
    auto remapped = std::make_shared<BatchCountingStore>(kind.make(name + "-remapped"));
    RowAddrMapping mapping = {{1002, std::nullopt}, {1000, 2000}};
    ASSERT_TRUE(wait(remap_inverted_index(*index, mapping, remapped)).has_value()) << name;
    const auto after = list_lengths(remapped);
    ASSERT_EQ(after.size(), 5u) << name;
    EXPECT_EQ(std::count(after.begin(), after.end(), 0u), 2) << name;
    EXPECT_EQ(remapped->batches("invert.vexil"), after) << name;
    if (name == "segments")
      EXPECT_EQ(wait(wait(remapped->open_file("invert.vexil")).value()->stored_batch_count()).value(), 5u);
  }
}

// Each merged piece's lists go to a data file as one series of per-token
// batches: the file holds the bytes that one append per list gives, with
// and without positions, its pages cut many times inside each piece (a
// small writer cache) so that a page cut one list off would show.
TEST(InvertedIndexBuilderTest, PostingListSeriesStoresTheBytesOfOneAppendPerList) {
  TempDir dir;
  std::vector<std::optional<std::string>> corpus;
  std::mt19937_64 rng(11);
  for (int d = 0; d < 400; ++d) {
    std::string text;
    for (int w = 0, n = 5 + int(rng() % 30); w < n; ++w) text += "w" + std::to_string(rng() % (1 + rng() % 300)) + " ";
    corpus.push_back(text);
  }
  auto local = vexil_io::object_store::new_local_object_store();
  for (bool with_position : {true, false}) {
    SCOPED_TRACE(with_position ? "with positions" : "without positions");
    std::vector<std::string> files;
    for (bool one_by_one : {false, true}) {
      const std::string name = std::string(with_position ? "pos-" : "nopos-") + (one_by_one ? "single" : "series");
      IndexFileStoreRef store = vexil_format::index_store_new(
          local, pv::objectstore::Path::from_absolute_path(dir.path() / name).value(),
          vexil_core::cache::metadata_cache_new(1 << 20), 3000);
      // The counting store's writer appends each list on its own.
      if (one_by_one) store = std::make_shared<BatchCountingStore>(store);
      auto params = default_inverted_index_params();
      params.with_position = with_position;
      InvertedIndexBuilder b(params);
      b.settings = tiny(256u << 20, 64u << 20, 1);
      ASSERT_TRUE(wait(b.update(texts(corpus, 50), store)).has_value());
      std::ifstream in(dir.path() / name / "invert.vexil", std::ios::binary);
      files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_GT(files[0].size(), 100000u);
    EXPECT_TRUE(files[0] == files[1]) << "series " << files[0].size() << " bytes, single appends " << files[1].size();
  }
}

// The lists a merge hands on are views of buffers it shares between many
// lists. The posting-list file stores them as it stores the same lists in
// buffers of their own: with a writer that cuts a page every few lists, a
// view that counted the whole shared buffer as its memory would cut one on
// every list.
TEST(InvertedIndexBuilderTest, ListsOfSharedBuffersAreStoredAsListsOfTheirOwn) {
  TempDir dir;
  std::vector<std::optional<std::string>> corpus;
  for (int d = 0; d < 80; ++d) {
    std::string text;
    for (int k = 0; k < 40; ++k) text += "w" + std::to_string((d * 7 + k * k) % 37) + " ";
    corpus.push_back(text);
  }
  auto local = vexil_io::object_store::new_local_object_store();
  auto store_at = [&](const std::string& name) {
    return vexil_format::index_store_new(local, pv::objectstore::Path::from_absolute_path(dir.path() / name).value(),
                                         vexil_core::cache::metadata_cache_new(1 << 20), 3 * 2048);
  };
  auto built = std::make_shared<BatchCountingStore>(store_at("built"));
  InvertedIndexBuilder b(default_inverted_index_params());
  b.settings = tiny(256u << 20, 64u << 20, 1);
  ASSERT_TRUE(wait(b.update(texts(corpus, 16), built)).has_value());
  const auto copies = built->copies("invert.vexil");
  ASSERT_EQ(copies.size(), 37u);

  auto plain = store_at("copies");
  auto w = wait(plain->create_file("invert.vexil", copies[0].schema())).value();
  for (const auto& c : copies) ASSERT_TRUE(wait(w->append_batch(c)).has_value());
  const auto stored_file = wait(built->open_file("invert.vexil")).value();
  const auto& meta = stored_file->schema()->metadata();
  ASSERT_TRUE(wait(w->close_with_metadata({meta.begin(), meta.end()})).has_value());
  auto bytes_of = [&](const std::string& name) {
    std::ifstream in(dir.path() / name / "invert.vexil", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto stored = bytes_of("built");
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(stored == bytes_of("copies"));
  EXPECT_EQ(read_index(built).size(), 37u);
}

TEST(InvertedIndexBuilderTest, EmptyInputAndBadBatches) {
  TempDir dir;
  auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                             pv::objectstore::Path::from_absolute_path(dir.path() / "empty").value(),
                                             vexil_core::cache::metadata_cache_new(1 << 20));
  InvertedIndexBuilder b(default_inverted_index_params());
  b.settings = tiny(1 << 20, 1 << 20, 4);
  ASSERT_TRUE(wait(b.update(texts({}, 1), store)).has_value());
  auto invert = wait(store->open_file("invert.vexil")).value();
  EXPECT_EQ(invert->row_count(), 0u);
  EXPECT_EQ(invert->schema()->metadata().at("offsets"), "[]");
  EXPECT_EQ(invert->schema()->metadata().at("max_scores"), "[]");
  EXPECT_EQ(wait(store->open_file("tokens.vexil")).value()->row_count(), 0u);

  // A batch without row ids fails the build with an IO error.
  auto schema = col::Schema::make({col::Field::make("text", col::DataType::utf8())});
  auto batch = col::RecordBatch::try_new(schema, {col::StringArray::from_values({"a b"})}).value();
  InvertedIndexBuilder bad(default_inverted_index_params());
  bad.settings = tiny(1 << 20, 1 << 20, 2);
  auto r = wait(bad.update_index(pv::query::memory_stream(schema, {batch})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(r.error().display().find("_rowid"), std::string::npos);
  // An unknown base tokenizer fails before any document is read.
  InvertedIndexBuilder unknown(InvertedIndexParams{[] {
                                                     auto c = default_tokenizer_config();
                                                     c.base_tokenizer = "ngram";
                                                     return c;
                                                   }(),
                                                   true});
  unknown.settings = tiny(1 << 20, 1 << 20, 2);
  auto u = wait(unknown.update_index(texts({"x"}, 1)));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind(), vexil_core::ErrorKind::InvalidInput);
}

// The batches of one update: (row id, count) rows; a held batch's task does
// not end before the stream has been asked past its last batch (or, should
// that never happen, before a long wait is over).
struct CountingRun {
  std::atomic<bool> past_the_end{false};
};

class GatedBatches final : public pv::query::RecordBatchStream {
 public:
  GatedBatches(std::vector<col::RecordBatch> batches, std::shared_ptr<CountingRun> run)
      : batches_(std::move(batches)), run_(std::move(run)) {}
  col::SchemaRef schema() const override { return batches_.front().schema(); }
  pv::runtime::Task<std::optional<Item>> next() override {
    if (at_ < batches_.size()) co_return std::optional<Item>(batches_[at_++]);
    run_->past_the_end = true;
    co_return std::nullopt;
  }

 private:
  std::vector<col::RecordBatch> batches_;
  std::shared_ptr<CountingRun> run_;
  size_t at_ = 0;
};

pv::runtime::Task<Result<RowTokenCounts>> counts_of(col::RecordBatch batch, std::shared_ptr<CountingRun> run) {
  const auto& ids = static_cast<const col::UInt64Array&>(*batch.column_by_name("_rowid"));
  const auto& counts = static_cast<const col::UInt32Array&>(*batch.column_by_name("count"));
  const auto& held = static_cast<const col::BooleanArray&>(*batch.column_by_name("held"));
  if (held.value(0)) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!run->past_the_end && std::chrono::steady_clock::now() < give_up)
      co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
  }
  if (counts.value(0) == 0) co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("tokenizer failed")));
  RowTokenCounts out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) out.emplace_back(ids.value(i), counts.value(i));
  co_return out;
}

// Tokenization results enter the documents as their tasks end, not in the
// order the batches came: with two tasks at once and the first held, the
// second's counts are taken first, so a row id in both keeps the first
// batch's count; a failing task ends the update at once, without waiting for
// the held one.
TEST(InvertedIndexBuilderTest, BatchCountsAreTakenAsTheirTasksEnd) {
  auto schema = col::Schema::make({col::Field::make("_rowid", col::DataType::uint64()),
                                   col::Field::make("count", col::DataType::uint32()),
                                   col::Field::make("held", col::DataType::boolean())});
  auto batch = [&](uint64_t row, uint32_t count, bool held) {
    return col::RecordBatch::try_new(schema, {col::UInt64Array::from_values({row}),
                                              col::UInt32Array::from_values({count}),
                                              col::BooleanArray::from_values({held})})
        .value();
  };
  struct Case {
    const char* what;
    std::vector<col::RecordBatch> batches;
    std::map<uint64_t, uint32_t> docs;  // empty with `fails`
    bool fails;
  };
  const std::vector<Case> cases = {
      {"row 7 in a held batch and a later one", {batch(7, 1, true), batch(7, 2, false), batch(8, 3, false)},
       {{7, 1}, {8, 3}}, false},
      {"a task fails while the first is held", {batch(7, 1, true), batch(9, 0, false), batch(8, 3, false)}, {}, true},
  };
  for (const auto& c : cases) {
    auto run = std::make_shared<CountingRun>();
    BatchTokenizer tokenize = [run](col::RecordBatch b) { return counts_of(std::move(b), run); };
    DocSet docs;
    auto r = wait(count_batch_tokens(std::make_unique<GatedBatches>(c.batches, run), 2, std::move(tokenize), docs,
                                     std::chrono::steady_clock::now()));
    ASSERT_EQ(r.has_value(), !c.fails) << c.what;
    if (c.fails) {
      EXPECT_NE(r.error().display().find("tokenizer failed"), std::string::npos) << r.error().display();
      // The held task's counts were never taken, and the stream was not read
      // to its end.
      EXPECT_EQ(docs.len(), 0u) << c.what;
      EXPECT_FALSE(run->past_the_end) << c.what;
      continue;
    }
    std::map<uint64_t, uint32_t> got(docs.token_count.begin(), docs.token_count.end());
    EXPECT_EQ(got, c.docs) << c.what;
    EXPECT_EQ(docs.total_tokens, 6u) << c.what;
  }
}

}  // namespace
}  // namespace vexil_index::scalar::inverted::builder
