/*
 * Tests the adapters that turn a blocking batch reader, or an existing stream, into a stream with
 * a known schema. ScriptedReader plays back a fixed list of batches and errors and notes in a
 * shared Log how often it was called, whether that happened on the test's thread, and when it was
 * destroyed. describe() drains a stream into a short string, so that order and the places of
 * errors compare as text. The two ways of looking ahead differ: stream_and_schema_from_reader puts
 * the first batch back in front, while peek_stream_schema hands it over separately.
 */
#include "vexil_query/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pv/columnar/columnar.h"

namespace vexil_query::utils {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
using pv::runtime::block_on;

cl::SchemaRef schema_of(std::vector<std::string> names) {
  cl::Fields fields;
  for (auto& n : names) fields.push_back(cl::Field::make(n, cl::DataType::int64()));
  return cl::Schema::make(std::move(fields));
}

// Each column gets the same values, so reading column 0 is enough to recognise a batch.
cl::RecordBatch batch(const cl::SchemaRef& s, std::vector<int64_t> v) {
  std::vector<cl::ArrayRef> cols;
  for (size_t i = 0; i < s->fields().size(); ++i) cols.push_back(cl::Int64Array::from_values(v));
  return cl::RecordBatch::try_new(s, cols).value();
}

// A reader of scripted items that records the thread of each call.
class ScriptedReader final : public cl::RecordBatchReader {
 public:
  // Shared with the test so that it outlives the reader. The flags are atomic because the reader
  // may run, and be destroyed, on another thread while the test is looking.
  struct Log {
    std::atomic<int> calls{0};
    std::atomic<bool> on_caller_thread{false};
    std::atomic<bool> dropped{false};
    // Not atomic, so it has to be set before the reader is handed over. Left at its default it
    // matches no running thread, and on_caller_thread then stays false.
    std::thread::id caller;
  };
  ScriptedReader(cl::SchemaRef s, std::vector<cl::Result<cl::RecordBatch>> items, std::shared_ptr<Log> log)
      : schema_(std::move(s)), items_(std::move(items)), log_(std::move(log)) {}
  // The destructor is the test's only sign that the adapter has let go of the reader.
  ~ScriptedReader() override { log_->dropped = true; }
  cl::SchemaRef schema() const override { return schema_; }
  cl::Result<std::optional<cl::RecordBatch>> next() override {
    // Counted before the end check, so calls made after the last item show up too.
    ++log_->calls;
    if (std::this_thread::get_id() == log_->caller) log_->on_caller_thread = true;
    // The end is a success holding no batch, which keeps it distinct from an error. Further calls
    // give the same answer.
    if (pos_ >= items_.size()) return std::optional<cl::RecordBatch>();
    // The position moves on before the item is looked at, so an error is given once and the next
    // call continues with the item after it.
    auto& item = items_[pos_++];
    if (!item.has_value()) return pv::Err(std::move(item.error()));
    return std::optional<cl::RecordBatch>(std::move(item.value()));
  }

 private:
  cl::SchemaRef schema_;
  std::vector<cl::Result<cl::RecordBatch>> items_;
  std::shared_ptr<Log> log_;
  // A plain integer without a lock, so calls to next() must not overlap.
  size_t pos_ = 0;
};

// Waits, with a generous bound, for a condition set on another thread.
template <typename Cond>
bool eventually(Cond cond) {
  // A steady clock keeps the bound unaffected by changes to the system time. The condition is
  // tested first, so one that already holds returns at once, and one that never holds gives false
  // and not a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string describe(q::RecordBatchStream& s) {
  std::string out;
  // The loop stops only at an empty optional. An error is an item like any other and is written as
  // ERR, so batches of 1 and 3 with an error between them give "1 ERR 3".
  while (auto item = block_on(s.next())) {
    if (!out.empty()) out += " ";
    if (!item->has_value()) {
      out += "ERR";
      continue;
    }
    // Needs an int64 first column and at least one row, as only row 0 is read.
    const auto& a = static_cast<const cl::Int64Array&>(*item->value().column(0));
    out += std::to_string(a.value(0));
  }
  return out;
}

TEST(BackgroundBatchStream, ReadsInOrderErrorsAreItemsEndIsFinal) {
  auto s = schema_of({"a"});
  auto log = std::make_shared<ScriptedReader::Log>();
  std::vector<cl::Result<cl::RecordBatch>> items;
  items.emplace_back(batch(s, {1}));
  items.emplace_back(pv::Err(cl::Error::invalid_argument("bad page")));
  items.emplace_back(batch(s, {3}));
  auto stream = background_batch_stream(std::make_unique<ScriptedReader>(s, std::move(items), log));
  // The log is still readable here because the test kept its own share when the reader was moved
  // away.
  EXPECT_EQ(log->calls, 0);  // nothing read at construction
  EXPECT_EQ(describe(*stream), "1 ERR 3");
  // The end lets go of the reader; the last hold on it may be the blocking
  // call's, released on its worker thread just after the answer.
  EXPECT_TRUE(eventually([&] { return log->dropped.load(); })) << "the reader was not released after the end";
  // The count is taken after the end was seen, so the next request has to be answered by the
  // stream itself, without another call to the reader.
  const int calls = log->calls;
  EXPECT_FALSE(block_on(stream->next()).has_value());
  EXPECT_EQ(log->calls, calls);  // never asked again after the end
}

TEST(StreamAndSchemaFromReader, FirstBatchOnceDictionariesAndIds) {
  auto s = schema_of({"a", "b"});
  auto log = std::make_shared<ScriptedReader::Log>();
  // Set before the reader is passed on, so that calls made from here on can be compared with the
  // test's thread.
  log->caller = std::this_thread::get_id();
  std::vector<cl::Result<cl::RecordBatch>> items;
  items.emplace_back(batch(s, {1}));
  items.emplace_back(batch(s, {2}));
  auto r = block_on(stream_and_schema_from_reader(std::make_unique<ScriptedReader>(s, std::move(items), log)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto& [stream, schema] = r.value();
  ASSERT_EQ(schema.fields.size(), 2u);
  EXPECT_EQ(schema.fields[0].id, 0);
  EXPECT_EQ(schema.fields[1].id, 1);
  EXPECT_EQ(log->calls, 1);  // the one batch read ahead
  // The batch read ahead for the schema comes first and only once: losing it would give "2", and
  // replaying it twice "1 1 2".
  EXPECT_EQ(describe(*stream), "1 2");
  // Covers the read ahead as well as the later reads, so no blocking call ran on the thread that
  // waits.
  EXPECT_FALSE(log->on_caller_thread);
}

TEST(StreamAndSchemaFromReader, EmptyReaderGivesSchemaAndEndedStream) {
  auto s = schema_of({"a"});
  auto log = std::make_shared<ScriptedReader::Log>();
  auto r = block_on(stream_and_schema_from_reader(
      std::make_unique<ScriptedReader>(s, std::vector<cl::Result<cl::RecordBatch>>{}, log)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // With no batch to look at, the schema comes from what the reader declares.
  EXPECT_EQ(r.value().second.fields.size(), 1u);
  EXPECT_FALSE(block_on(r.value().first->next()).has_value());
}

TEST(StreamAndSchemaFromReader, Failures) {
  // The first batch lacks a schema column: the reader's schema says a and b,
  // the batch (checked against its own schema) holds only a.
  {
    auto only_a = schema_of({"a"});
    std::vector<cl::Result<cl::RecordBatch>> items;
    items.emplace_back(batch(only_a, {1}));
    auto r = block_on(stream_and_schema_from_reader(std::make_unique<ScriptedReader>(
        schema_of({"a", "b"}), std::move(items), std::make_shared<ScriptedReader::Log>())));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Schema);
    EXPECT_EQ(r.error().message(), "column 'b' does not exist in the record batch");
  }
  // A first item that is an error.
  {
    std::vector<cl::Result<cl::RecordBatch>> items;
    // An error in first place fails the whole call, since no schema can be returned beside it; in
    // the background stream test the same error is just an item.
    items.emplace_back(pv::Err(cl::Error::invalid_argument("bad page")));
    auto r = block_on(stream_and_schema_from_reader(
        std::make_unique<ScriptedReader>(schema_of({"a"}), std::move(items), std::make_shared<ScriptedReader::Log>())));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Arrow);
    EXPECT_NE(r.error().message().find("bad page"), std::string::npos) << r.error().message();
  }
  // A schema that fails validation: a top-level name with a dot.
  {
    // The columnar schema and its batch accept the dotted name; the refusal comes from the
    // conversion to the table's schema.
    auto dotted = schema_of({"a.b"});
    std::vector<cl::Result<cl::RecordBatch>> items;
    items.emplace_back(batch(dotted, {1}));
    auto r = block_on(stream_and_schema_from_reader(
        std::make_unique<ScriptedReader>(dotted, std::move(items), std::make_shared<ScriptedReader::Log>())));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Schema);
    EXPECT_NE(r.error().message().find("cannot contain `.`"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace vexil_query::utils

namespace vexil_query::utils {
namespace {

TEST(PeekStreamSchemaTest, FirstBatchSchemaAndRest) {
  auto values = pv::columnar::StringArray::from_values({"a", "b"});
  // Keys 1, 0, 1 into the values a, b stand for b, a, b, so the first batch has three rows.
  auto keys = pv::columnar::Int32Array::from_values({1, 0, 1});
  auto dict_type = pv::columnar::DataType::dictionary(pv::columnar::DataType::int32(), pv::columnar::DataType::utf8());
  auto schema = pv::columnar::Schema::make({pv::columnar::Field::make("d", dict_type)});
  auto first =
      pv::columnar::RecordBatch::try_new(schema, {pv::columnar::DictionaryArray::try_new(*keys, values).value()})
          .value();
  // One row against three, so that the row counts below tell the two batches apart.
  auto second = first.slice(0, 1);
  auto peeked = block_on(peek_stream_schema(pv::query::memory_stream(schema, {first, second})));
  ASSERT_TRUE(peeked.has_value()) << peeked.error().display();
  ASSERT_EQ(peeked->schema.fields.size(), 1u);
  EXPECT_EQ(peeked->schema.fields[0].id, 0);
  ASSERT_TRUE(peeked->schema.fields[0].dictionary.has_value());
  // The dictionary's values live in the batch and not in the columnar type, so the schema can
  // carry them only because a batch was read first.
  EXPECT_TRUE(pv::columnar::array_equal(**peeked->schema.fields[0].dictionary->values, *values));
  ASSERT_TRUE(peeked->first.has_value());
  EXPECT_EQ(peeked->first->num_rows(), 3);
  auto rest = block_on(pv::query::collect(std::move(peeked->stream)));
  ASSERT_TRUE(rest.has_value());
  // The peeked batch is not put back, so a caller that wants all rows has to use first and then
  // the stream.
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().num_rows(), 1);
}

TEST(PeekStreamSchemaTest, EmptyStreamsAndErrorItems) {
  auto schema = pv::columnar::Schema::make({pv::columnar::Field::make("n", pv::columnar::DataType::int64())});
  auto empty = block_on(peek_stream_schema(pv::query::empty_stream(schema)));
  ASSERT_TRUE(empty.has_value());
  // An empty stream is not a failure: the schema is still given and only the first batch is
  // absent.
  EXPECT_FALSE(empty->first.has_value());
  EXPECT_EQ(empty->schema.fields[0].name, "n");
  std::vector<pv::query::QResult<pv::columnar::RecordBatch>> items;
  items.push_back(pv::Err(pv::query::QueryError::execution("source went away")));
  auto failed = block_on(peek_stream_schema(pv::query::items_stream(schema, std::move(items))));
  ASSERT_FALSE(failed.has_value());
  // An error before any batch fails the peek, and the source's own text has to survive in the
  // message.
  EXPECT_NE(failed.error().display().find("source went away"), std::string::npos) << failed.error().display();
}

}  // namespace
}  // namespace vexil_query::utils
