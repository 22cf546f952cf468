/*
 * Checks a paged B-tree index on scalar columns, from choosing pages out of a small lookup to
 * training, searching, updating, remapping and estimating. Some tests build the lookup batch by
 * hand and ask it for candidate pages; others train from a feed into a store, load the index back
 * and query it. A stored index is two files, page_lookup.vexil with one row of bounds per page and
 * page_data.vexil with the values and row ids, and several tests copy, replace or remove one of
 * them to see which call notices. Writers are closed before their files are loaded. The final test
 * covers the remapping of a single flat page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pv/json/codec.h"
#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/data_file_store.h"

namespace vexil_index::scalar::btree {
namespace {

using namespace scalar::testing;
using ::vexil_core::ErrorKind;

ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }

// A lookup batch from (min, max, null_count) rows, pages numbered in order.
RecordBatch lookup_rows(const std::vector<std::tuple<std::optional<int64_t>, std::optional<int64_t>, uint32_t>>& rows) {
  // Bounds are optional because a page of nulls only has neither a minimum nor a maximum; an empty
  // optional becomes a null slot in the batch.
  std::vector<std::optional<int64_t>> mins, maxs;
  std::vector<uint32_t> nulls, pages;
  for (const auto& [mn, mx, nc] : rows) {
    mins.push_back(mn);
    maxs.push_back(mx);
    nulls.push_back(nc);
    // The size is taken before the element is added, so the first row gets page 0, the second page
    // 1 and so on.
    pages.push_back(uint32_t(pages.size()));
  }
  // Column order and types matter as much as the names: the lookup tests reuse this schema and
  // swap single columns by position. Only min and max may be null.
  auto schema =
      col::Schema::make({col::Field::make("min", DataType::int64()), col::Field::make("max", DataType::int64()),
                         col::Field::make("null_count", DataType::uint32(), false),
                         col::Field::make("page_idx", DataType::uint32(), false)});
  return RecordBatch::try_new(schema, {col::Int64Array::from(mins), col::Int64Array::from(maxs),
                                       col::UInt32Array::from_values(nulls), col::UInt32Array::from_values(pages)})
      .value();
}

// Works on queries that cast to SargableQuery and on lookups that answer; a test that expects a
// refusal has to call the lookup itself.
std::vector<uint32_t> pages_of(const BTreeLookup& l, ScalarQueryRef q) {
  return l.candidate_pages(*query_cast<SargableQuery>(*q)).value();
}

TEST(BTreeLookupTest, CandidatePagesFollowThePageMinimums) {
  using P = std::vector<uint32_t>;
  struct Case {
    std::string name;
    std::vector<std::tuple<std::optional<int64_t>, std::optional<int64_t>, uint32_t>> rows;
    ScalarQueryRef query;
    P pages;
  };
  // The value 9 is both the maximum of page 1 and the minimum of page 2, so a run of equal values
  // may cross a page boundary and an equality on 9 needs both pages.
  const auto three = std::vector<std::tuple<std::optional<int64_t>, std::optional<int64_t>, uint32_t>>{
      {1, 4, 0}, {5, 9, 0}, {9, 12, 0}};
  // Here no value is shared by two pages, so 7..12 starts exactly in page 1 (6 to 10) and ends in
  // page 2 (11 to 15).
  const auto fifteen = std::vector<std::tuple<std::optional<int64_t>, std::optional<int64_t>, uint32_t>>{
      {1, 5, 0}, {6, 10, 0}, {11, 15, 0}};
  // One value runs through three pages, followed by a page of five nulls without bounds and a page
  // that mixes two nulls with numbers. Null queries must find the last two by their null counts,
  // not by their bounds.
  const auto sevens = std::vector<std::tuple<std::optional<int64_t>, std::optional<int64_t>, uint32_t>>{
      {3, 7, 0}, {7, 7, 0}, {7, 9, 0}, {std::nullopt, std::nullopt, 5}, {10, 11, 2}};
  // The expected pages start at the last page whose minimum lies below the lower value. For "> 4"
  // that is page 0 (minimum 1), although it ends at 4 and holds no match; the list with 5 returns
  // page 0 for the same reason. A candidate page may thus turn out to hold nothing, but a page
  // with a match must not be left out. Values past the last maximum, such as 13 against 12, give
  // no page.
  std::vector<Case> cases{
      {"eq 9", three, SargableQuery::equals_value(i64(9)), P{1, 2}},
      {"eq 13", three, SargableQuery::equals_value(i64(13)), P{}},
      {"eq 0", three, SargableQuery::equals_value(i64(0)), P{}},
      {"> 4", three, SargableQuery::range(Excluded{i64(4)}, Unbounded{}), P{0, 1, 2}},
      {"<= 4", three, SargableQuery::range(Unbounded{}, Included{i64(4)}), P{0}},
      {"in 5 9 5", three, SargableQuery::is_in({i64(5), i64(9), i64(5)}), P{0, 1, 2}},
      {"inverted", three, SargableQuery::range(Included{i64(10)}, Included{i64(2)}), P{}},
      {"7..12", fifteen, SargableQuery::range(Included{i64(7)}, Included{i64(12)}), P{1, 2}},
      {">= 15", fifteen, SargableQuery::range(Included{i64(15)}, Unbounded{}), P{2}},
      {">= 16", fifteen, SargableQuery::range(Included{i64(16)}, Unbounded{}), P{}},
      {"in 7", sevens, SargableQuery::is_in({i64(7)}), P{0, 1, 2}},
      {"in 7 null 7", sevens, SargableQuery::is_in({i64(7), ScalarValue::null(DataType::int64()), i64(7)}),
       P{0, 1, 2, 3, 4}},
      {"is null", sevens, SargableQuery::is_null(), P{3, 4}},
      {"eq null", sevens, SargableQuery::equals_value(ScalarValue::null(DataType::int64())), P{3, 4}},
  };
  for (const auto& c : cases) {
    auto l = btree_lookup_from_batch(lookup_rows(c.rows)).value();
    // The vectors are compared as they are, so the pages must also come in ascending order and
    // once each: the repeated 5 in "in 5 9 5" and the repeated 7 add no second entry.
    EXPECT_EQ(pages_of(l, c.query), c.pages) << c.name;
  }
}

TEST(BTreeLookupTest, BatchSizeMetadataParses) {
  struct Case {
    std::optional<std::string> text;
    uint64_t size;
  };
  // A leading plus sign is accepted, while a trailing space or a minus sign makes the text
  // unreadable as a size and gives 4096. The two long numbers sit on either side of the 64-bit
  // limit: 18446744073709551615 is kept, and one more falls back to 4096 instead of wrapping to 0.
  for (const auto& c : std::vector<Case>{{"+8192", 8192},
                                         {"8192", 8192},
                                         {"8192 ", 4096},
                                         {"-8192", 4096},
                                         {"", 4096},
                                         {"18446744073709551616", 4096},
                                         {"18446744073709551615", UINT64_MAX},
                                         {std::nullopt, 4096}}) {
    col::Metadata md;
    // For the case without text the key itself is left out, which is a different input from a key
    // with unreadable text.
    if (c.text) md["batch_size"] = *c.text;
    EXPECT_EQ(parse_batch_size(md), c.size) << c.text.value_or("<absent>");
  }
}

TEST(BTreeLookupTest, DamagedLookupsAreRefused) {
  auto good = lookup_rows({{1, 4, 0}});
  // Only the type of page_idx differs from a good lookup, Int64 in place of UInt32. The batch is
  // valid in itself, which the assertion after it confirms, so the refusal comes from the lookup
  // and not from building the batch.
  auto wrong_type = RecordBatch::try_new(
      col::Schema::make({good.schema()->field_ref(0), good.schema()->field_ref(1), good.schema()->field_ref(2),
                         col::Field::make("page_idx", DataType::int64(), false)}),
      {good.column(0), good.column(1), good.column(2), col::Int64Array::from_values({0})});
  ASSERT_TRUE(wrong_type.has_value());
  auto wrong = btree_lookup_from_batch(wrong_type.value());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), vexil_core::ErrorKind::CorruptFile);
  // A slice of no rows keeps the schema and its types, so the lack of rows is the one thing left
  // to refuse. It is reported as Internal, unlike the CorruptFile of a wrong column type.
  auto empty = btree_lookup_from_batch(good.slice(0, 0));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_EQ(empty.error().message(), "attempt to load btree index from empty stats batch");

  // A lookup whose pages hold 0 rows each cannot be loaded: its searches
  // would find no row.
  auto store = memory_store("zero");
  // The page size travels in the schema metadata of the lookup file, under "batch_size". It is
  // given when the file is created; the appended batch itself carries no such entry.
  auto w = wait(store->create_file("page_lookup.vexil",
                                   col::Schema::make(good.schema()->fields(), {{"batch_size", "0"}})))
               .value();
  ASSERT_TRUE(wait(w->append_batch(good)).has_value());
  ASSERT_TRUE(wait(w->close()).has_value());
  auto zero = wait(load_btree_index(store));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), vexil_core::ErrorKind::CorruptFile);

  // An empty lookup is refused as such, whatever its batch size says.
  auto bare = memory_store("empty-zero");
  // Both conditions for a refusal hold here, a batch size of 0 and no rows. The expected Internal
  // error shows that the row count is judged before the batch size.
  auto e = wait(bare->create_file("page_lookup.vexil",
                                  col::Schema::make(good.schema()->fields(), {{"batch_size", "0"}})))
               .value();
  ASSERT_TRUE(wait(e->append_batch(good.slice(0, 0))).has_value());
  ASSERT_TRUE(wait(e->close()).has_value());
  auto none = wait(load_btree_index(bare));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_EQ(none.error().message(), "attempt to load btree index from empty stats batch");
}

TEST(BTreeKeyOrderTest, TotalOrderAndRefusals) {
  // Wraps two plain values as keys and returns the comparison's result, which is either an
  // ordering or an error. The argument order matters, since the left key decides the text of some
  // refusals.
  auto cmp = [](ScalarValue a, ScalarValue b) {
    return OrderableScalarValue::compare_keys(OrderableScalarValue{std::move(a)}, OrderableScalarValue{std::move(b)});
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ordinary floating-point comparison calls the two zeros equal and leaves NaN unordered. Keys
  // need one place for each value, so -0.0 goes before 0.0 and this NaN goes above infinity.
  EXPECT_EQ(cmp(ScalarValue::float64(-0.0), ScalarValue::float64(0.0)).value(), std::strong_ordering::less);
  EXPECT_EQ(cmp(ScalarValue::float64(nan), ScalarValue::float64(inf)).value(), std::strong_ordering::greater);
  // The two string types compare by content, not by type. A prefix sorts first ("ab" before
  // "abc"), and otherwise the first differing character decides, so the shorter "b" comes after
  // "abc".
  EXPECT_EQ(cmp(ScalarValue::utf8("ab"), ScalarValue::large_utf8("abc")).value(), std::strong_ordering::less);
  EXPECT_EQ(cmp(ScalarValue::utf8("b"), ScalarValue::large_utf8("abc")).value(), std::strong_ordering::greater);
  // Null is the lowest key, below negative numbers too. The untyped null, ScalarValue(), ranks the
  // same as a typed one, so the two compare as equal.
  EXPECT_EQ(cmp(ScalarValue::null(DataType::int32()), ScalarValue::int32(-5)).value(), std::strong_ordering::less);
  EXPECT_EQ(cmp(ScalarValue::int32(1), ScalarValue()).value(), std::strong_ordering::greater);
  EXPECT_EQ(cmp(ScalarValue::null(DataType::int32()), ScalarValue()).value(), std::strong_ordering::equal);
  // Equal numbers of different widths are not comparable: 1 as Int32 against 1 as Int64 is an
  // error, with no widening. Callers have to bring a query value to the column's type first.
  EXPECT_EQ(cmp(ScalarValue::int32(1), ScalarValue::int64(1))
                    .error()
                    .display()
                    .find("Attempt to compare Int32 with non-Int32") != std::string::npos,
            true);
  EXPECT_NE(cmp(ScalarValue::boolean(true), ScalarValue::int8(1))
                .error()
                .display()
                .find("Attempt to compare boolean with non-boolean"),
            std::string::npos);
  // Both decimals hold the digits 1, but scale 2 makes that 0.01 and scale 3 makes it 0.001. The
  // comparison refuses the pair rather than rescale or compare the bare digits.
  EXPECT_NE(cmp(ScalarValue::decimal128(1, 10, 2), ScalarValue::decimal128(1, 10, 3))
                .error()
                .display()
                .find("unequal precision / scale"),
            std::string::npos);

  // Timestamps of one unit order by their counts, whatever their zones.
  auto at = [](int64_t count, const char* zone) { return ScalarValue::timestamp(col::TimeUnit::Second, count, zone); };
  // The zone changes neither result: a count of 3 is below 5 and two counts of 4 are equal, even
  // though the zones differ by an hour.
  EXPECT_EQ(cmp(at(3, "UTC"), at(5, "+01:00")).value(), std::strong_ordering::less);
  EXPECT_EQ(cmp(at(5, "+01:00"), at(3, "UTC")).value(), std::strong_ordering::greater);
  EXPECT_EQ(cmp(at(4, "UTC"), at(4, "+01:00")).value(), std::strong_ordering::equal);
  // The null stays below even a negative count, and its differing zone does not turn the
  // comparison into a refusal.
  EXPECT_EQ(cmp(ScalarValue::null(DataType::timestamp(col::TimeUnit::Second, "UTC")), at(-9, "+01:00")).value(),
            std::strong_ordering::less);

  // A nested key against a union names its own kind; only a union key
  // gives the union's refusal.
  const auto one_int = col::Int32Array::from_values({1});
  const ScalarValue list = ScalarValue::list(DataType::list_of(DataType::int32()), one_int).value();
  const ScalarValue strukt = ScalarValue::null(DataType::struct_({col::Field::make("a", DataType::int32(), true)}));
  const ScalarValue onion = ScalarValue::null(
      DataType::union_({col::Field::make("a", DataType::int32(), true)}, {0}, col::UnionMode::Sparse));
  // The left key selects the message, which is why list and union appear in both orders: list
  // first names List, union first gives the union's text. A union on the left is refused even
  // against the untyped null, which other keys can be ordered against.
  const std::vector<std::pair<std::pair<ScalarValue, ScalarValue>, std::string>> refused{
      {{list, onion}, "Attempt to compare List with non-List"},
      {{strukt, onion}, "Attempt to compare Struct with non-Struct"},
      {{onion, list}, "not yet implemented: Support for union scalars"},
      {{onion, ScalarValue()}, "not yet implemented: Support for union scalars"},
  };
  // A dictionary key meets the untyped null as its value does.
  auto dictionary_of = [](col::ArrayRef values) {
    // Builds a dictionary of one row whose index 0 points at the first entry of the values, then
    // takes that row as a scalar. The values therefore need at least one entry.
    auto dict = col::DictionaryArray::try_new(*col::Int32Array::from_values({0}), std::move(values)).value();
    return ScalarValue::from_array(*dict, 0);
  };
  // Offsets 0 and 1 describe a single list holding the one integer, and no validity buffer is
  // given, so the row is not null.
  const auto large_list =
      col::LargeListArray::try_new(col::Field::make("item", DataType::int32(), true),
                                   col::Buffer::from_vector(std::vector<int64_t>{0, 1}), one_int, std::nullopt)
          .value();
  const ScalarValue dict_of_ints = dictionary_of(col::Int32Array::from_values({7}));
  EXPECT_EQ(cmp(dict_of_ints, ScalarValue()).value(), std::strong_ordering::greater);
  // The index in the dictionary is valid but points at a null value. The key still counts as null
  // and equals the untyped null, so nullness is decided by the value and not by the index.
  EXPECT_EQ(cmp(dictionary_of(col::Int32Array::from(std::vector<std::optional<int32_t>>{std::nullopt})), ScalarValue())
                .value(),
            std::strong_ordering::equal);
  // A large list has no order even against the null, and wrapping it in a dictionary does not hide
  // that: the refusal of the value comes through.
  const std::vector<std::pair<ScalarValue, std::string>> against_null{
      {dictionary_of(large_list), "not yet implemented"},
      {ScalarValue::from_array(*large_list, 0), "not yet implemented"},
  };
  for (const auto& [key, text] : against_null) {
    auto r = cmp(key, ScalarValue());
    ASSERT_FALSE(r.has_value()) << key.type().to_string();
    EXPECT_NE(r.error().display().find(text), std::string::npos) << r.error().display();
  }
  for (const auto& [pair, text] : refused) {
    auto r = cmp(pair.first, pair.second);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().display().find(text), std::string::npos) << r.error().display();
  }
}

// --- training and reading back ------------------------------------------------

std::unique_ptr<TrainingFeed> int_feed(const std::vector<std::optional<int64_t>>& values, uint32_t frag = 0) {
  // Puts all values into one batch, in the given order. Row i of fragment `frag` gets the address
  // (frag << 32) | i, so the expected row ids in the tests can be read off the positions of the
  // values.
  auto b = pair_batch(col::Int64Array::from(values), addresses(values.size(), frag));
  return batches_training_feed(b.schema(), {b});
}

std::shared_ptr<const BTreeIndex> train_and_load(IndexFileStoreRef store, std::unique_ptr<TrainingFeed> feed,
                                                 const DataType& type = DataType::int64()) {
  // Pages hold 4096 rows, the size that the expected page bounds in the tests are worked out from.
  // EXPECT is used since the ASSERT macros need a function returning void; a failed training is
  // therefore reported with its text and the load below still runs.
  auto st = wait(train_btree_index(std::move(feed), flat::flat_index_metadata_new(type), store, 4096));
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().display());
  return wait(load_btree_index(store)).value();
}

// The numbers 1..10,000 in pages of 4,096 rows: 1..4096, 4097..8192,
// 8193..10000.
std::shared_ptr<const BTreeIndex> three_pages(IndexFileStoreRef store) {
  std::vector<std::optional<int64_t>> v;
  // Values start at 1 and row addresses at 0, so value v sits at address v - 1: a search for 7
  // gives row id 6.
  for (int64_t i = 1; i <= 10000; ++i) v.push_back(i);
  return train_and_load(std::move(store), int_feed(v));
}

// 5,000 nulls, then the numbers 100..3099: a first page of nulls only, and
// a second of 904 nulls and the numbers.
std::vector<std::optional<int64_t>> nulls_then_numbers() {
  // The first 4096 nulls fill page 0. Page 1 takes the other 904 and all 3000 numbers, 3904 rows
  // in total, so there are 8000 rows in two pages.
  std::vector<std::optional<int64_t>> v(5000, std::nullopt);
  for (int64_t i = 0; i < 3000; ++i) v.push_back(100 + i);
  return v;
}

std::string json(const pv::json::Value& v) { return pv::json::to_string(v); }

TEST(BTreeTrainingTest, TenThousandRowsMakeThreePages) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  auto index = three_pages(store);
  auto data = wait(store->open_file("page_data.vexil")).value();
  std::vector<int64_t> sizes;
  // Chunk n begins at row n * 4096 and the last one is cut at the end of the file: 10000 - 2 *
  // 4096 = 1808 rows.
  for (uint64_t n = 0; n < 3; ++n) sizes.push_back(wait(data->read_chunk(n, 4096)).value().num_rows());
  EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 1808}));
  auto lookup = wait(store->open_file("page_lookup.vexil")).value();
  EXPECT_EQ(lookup->row_count(), 3u);
  EXPECT_EQ(lookup->schema()->metadata(), (col::Metadata{{"batch_size", "4096"}}));
  // The reported num_pages is 4 although the lookup has three rows. The figure matches the keys of
  // the tree: the page minimums 1, 4097 and 8193 plus the closing key 10000.
  EXPECT_EQ(json(index->statistics().value()), R"({"min":"1","max":"10000","num_pages":4})");

  // The 5000 equal values fill two pages, but both minimums and the closing key are 7. They fall
  // together into one key, hence a num_pages of 1.
  auto sevens = train_and_load(local_store(dir, "sevens"), int_feed(std::vector<std::optional<int64_t>>(5000, 7)));
  EXPECT_EQ(json(sevens->statistics().value()), R"({"min":"7","max":"7","num_pages":1})");
}

// A remap after which no row of the index is left writes an index of no
// rows: it loads, finds nothing, and takes new rows by update.
TEST(BTreeTrainingTest, RemapThatDeletesEveryRowLeavesAnIndexOfNoRows) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  // Three nulls and 5000 numbers from 0 to 6 make two pages, so the remap has to empty a page
  // holding nulls as well as one without.
  std::vector<std::optional<int64_t>> v(3, std::nullopt);
  for (int64_t i = 0; i < 5000; ++i) v.push_back(i % 7);
  auto index = train_and_load(store, int_feed(v));
  RowAddrMapping gone;
  // An address mapped to nothing means that the row is deleted. Leaving an address out of the
  // mapping would keep the row, so each one has to be listed.
  for (uint64_t a : addresses(v.size())) gone.emplace(a, std::nullopt);
  auto empty = local_store(dir, "empty", store.get());
  auto st = wait(index->remap(gone, empty));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  auto loaded = wait(load_btree_index(empty));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The queries cover equality, null tests, a list mixing a value with a null, and closed and
  // half-open ranges. Every value asked for was in the index before the remap, so an empty answer
  // cannot come from a poor choice of query.
  const std::vector<ScalarQueryRef> queries = {
      SargableQuery::equals_value(ScalarValue::int64(3)),
      SargableQuery::equals_value(ScalarValue::null(DataType::int64())),
      SargableQuery::is_null(),
      SargableQuery::is_in({ScalarValue::int64(1), ScalarValue::null(DataType::int64())}),
      SargableQuery::range(Included{ScalarValue::int64(0)}, Included{ScalarValue::int64(6)}),
      SargableQuery::range(Unbounded{}, Excluded{ScalarValue::int64(4)}),
  };
  for (const auto& q : queries) {
    auto found = wait(loaded.value()->search(q));
    ASSERT_TRUE(found.has_value()) << q->debug() << ": " << found.error().display();
    EXPECT_TRUE(row_ids(found.value()).empty()) << q->debug();
  }
  EXPECT_TRUE(wait(loaded.value()->included_fragments()).value().isEmpty());
  // The new rows belong to fragment 5: the null gets address 5 << 32 and the 4 gets (5 << 32) | 1,
  // the ids expected after the update.
  auto more = pair_batch(col::Int64Array::from({std::nullopt, 4}), addresses(2, 5));
  auto updated = local_store(dir, "updated", store.get());
  // The update writes its result to the store passed in, so the grown index has to be loaded from
  // there.
  ASSERT_TRUE(wait(loaded.value()->update(pv::query::memory_stream(more.schema(), {more}), updated)).has_value());
  auto grown = wait(load_btree_index(updated)).value();
  EXPECT_EQ(row_ids(wait(grown->search(SargableQuery::equals_value(ScalarValue::int64(4)))).value()),
            (std::vector<uint64_t>{(uint64_t(5) << 32) | 1}));
  EXPECT_EQ(row_ids(wait(grown->search(SargableQuery::is_null())).value()), (std::vector<uint64_t>{uint64_t(5) << 32}));
}

TEST(BTreeTrainingTest, NullPagesAreKeptAndFound) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  auto index = train_and_load(store, int_feed(nulls_then_numbers()));
  auto lookup = wait(wait(store->open_file("page_lookup.vexil")).value()->read_rows(0, 2, std::nullopt)).value();
  // Columns 0 and 1 are the minimum and maximum. Both are null for the page of nulls only, and its
  // null count of 4096 is what tells that the page is full of nulls.
  EXPECT_TRUE(lookup.column(0)->is_null(0));
  EXPECT_TRUE(lookup.column(1)->is_null(0));
  EXPECT_EQ(col::as_primitive<col::UInt32Type>(*lookup.column(2))->value(0), 4096u);
  EXPECT_EQ(col::as_primitive<col::UInt32Type>(*lookup.column(2))->value(1), 904u);
  EXPECT_EQ(col::as_primitive<col::Int64Type>(*lookup.column(0))->value(1), 100);
  auto nulls = wait(index->search(SargableQuery::is_null())).value();
  // The count adds up both pages, 4096 + 904 = 5000. Looking only at the page without a key, or
  // only at those with one, would fall short.
  EXPECT_EQ(vexil_core::utils::mask::row_id_tree_map_len(nulls).value(), 5000u);
  // The debug text shows the lookup itself: the page of nulls only under no
  // key, the closing key without pages, every page holding nulls listed.
  const std::string text = index->debug();
  // Searching backwards with a start limit of 0 can match only at the beginning, so this is a
  // prefix test. The text is checked in three parts since the store's own description stands in
  // the middle and is not pinned here.
  EXPECT_EQ(text.rfind("BTreeIndex { page_lookup: BTreeLookup { tree: {OrderableScalarValue(Int64(100)): "
                       "[PageRecord { max: OrderableScalarValue(Int64(3099)), page_number: 1 }], "
                       "OrderableScalarValue(Int64(3099)): []}, null_pages: [0, 1] }, store: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(", sub_index: FlatIndexMetadata { schema: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", batch_size: 4096 }")) << text;
}

// The stream of the stored rows, which an update merges with the new rows:
// every row once, the pages of nulls only (filed under no key) included,
// and the page file opened on the first call even when no page is listed.
TEST(BTreeStoredRowsTest, EveryPageOnceAndAMissingPageFileIsTheOneItem) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  const auto v = nulls_then_numbers();
  auto index = train_and_load(store, int_feed(v));

  // Rows, nulls and error items of a stream read to its end.
  struct Read {
    int64_t rows = 0, nulls = 0;
    std::vector<std::string> errors;
  };
  // Goes on reading after an error item, so the tests can tell one error followed by the end from
  // several errors. The loop relies on the stream ending; one that repeated its error forever
  // would never return.
  auto read_all = [](SendableRecordBatchStream s) {
    Read out;
    while (auto item = wait(s->next())) {
      if (!item->has_value()) {
        out.errors.push_back(item->error().display());
        continue;
      }
      out.rows += item->value().num_rows();
      out.nulls += item->value().column(0)->null_count();
    }
    return out;
  };
  auto all = read_all(index->stored_rows_stream());
  EXPECT_EQ(all.rows, 8000);
  EXPECT_EQ(all.nulls, 5000);
  EXPECT_TRUE(all.errors.empty());

  // An update keeps the page of nulls only.
  auto more = pair_batch(col::Int64Array::from({std::nullopt, 50}), addresses(2, 7));
  auto updated = local_store(dir, "updated", store.get());
  ASSERT_TRUE(wait(index->update(pv::query::memory_stream(more.schema(), {more}), updated)).has_value());
  auto grown_r = wait(load_btree_index(updated));
  ASSERT_TRUE(grown_r.has_value()) << grown_r.error().display();
  auto grown = grown_r.value();
  // The 5000 stored nulls and the new one. The update would lose 4096 of them if it merged only
  // the pages filed under a key.
  EXPECT_EQ(row_ids(wait(grown->search(SargableQuery::is_null())).value()).size(), 5001u);
  // The 3000 stored numbers and the added 50. Nulls do not belong to any range, even one open at
  // the top.
  EXPECT_EQ(row_ids(wait(grown->search(SargableQuery::range(Included{i64(0)}, Unbounded{}))).value()).size(), 3001u);

  // Without the page file: one error, then the end, whether or not the
  // lookup lists any page.
  RowAddrMapping gone;
  for (uint64_t a : addresses(v.size())) gone.emplace(a, std::nullopt);
  auto empty = local_store(dir, "empty", store.get());
  ASSERT_TRUE(wait(index->remap(gone, empty)).has_value());
  auto no_rows_r = wait(load_btree_index(empty));
  ASSERT_TRUE(no_rows_r.has_value()) << no_rows_r.error().display();
  auto no_rows = no_rows_r.value();
  // Each call of stored_rows_stream gives a new stream from the beginning, so the index can be
  // read twice in a row.
  EXPECT_EQ(read_all(no_rows->stored_rows_stream()).rows, 0);
  EXPECT_TRUE(read_all(no_rows->stored_rows_stream()).errors.empty());
  for (const char* sub : {"bt", "empty"}) {
    auto loaded_r = wait(load_btree_index(local_store(dir, sub, store.get())));
    ASSERT_TRUE(loaded_r.has_value()) << sub << ": " << loaded_r.error().display();
    auto loaded = loaded_r.value();
    // The file is removed after the load and before the first read. The expected error shows that
    // loading does not keep the page data at hand: the stream opens the file when it is read, for
    // the index with pages and for the one without alike.
    fs::remove(dir.path() / sub / "page_data.vexil");
    auto lost = read_all(loaded->stored_rows_stream());
    EXPECT_EQ(lost.rows, 0) << sub;
    ASSERT_EQ(lost.errors.size(), 1u) << sub;
    EXPECT_NE(lost.errors[0].find("page_data.vexil"), std::string::npos) << sub << ": " << lost.errors[0];
  }
}

// A page's bounds are its least and greatest values in the key order, where
// -0.0 sorts before +0.0: a last page ending in both zeros has +0.0 as its
// maximum, and the closing key +0.0 lets an equality on +0.0 reach it.
TEST(BTreeTrainingTest, PageBoundsFollowTheKeyOrderOfZeros) {
  TempDir dir;
  auto store = local_store(dir, "zeros");
  auto b = pair_batch(col::Float64Array::from_values({-5.0, -0.0, 0.0, 0.0}), addresses(4));
  auto index = train_and_load(store, batches_training_feed(b.schema(), {b}), DataType::float64());
  auto lookup = wait(wait(store->open_file("page_lookup.vexil")).value()->read_rows(0, 1, std::nullopt)).value();
  const double max = col::as_primitive<col::Float64Type>(*lookup.column(1))->value(0);
  // Comparing with 0.0 is true for both zeros, so the sign bit has to be checked as well to tell
  // +0.0 from -0.0.
  EXPECT_TRUE(max == 0.0 && !std::signbit(max));
  // The rows have addresses 0 to 3 in input order. Equality follows the key order too: +0.0 finds
  // rows 2 and 3, and -0.0 finds row 1 alone.
  EXPECT_EQ(row_ids(wait(index->search(SargableQuery::equals_value(ScalarValue::float64(0.0)))).value()),
            (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(row_ids(wait(index->search(SargableQuery::equals_value(ScalarValue::float64(-0.0)))).value()),
            (std::vector<uint64_t>{1}));
}

TEST(BTreeTrainingTest, RefusesNaNAndEmptyInput) {
  TempDir dir;
  auto nan_store = local_store(dir, "nan");
  auto b =
      pair_batch(col::Float64Array::from_values({1.0, std::numeric_limits<double>::quiet_NaN(), 2.0}), addresses(3));
  auto st = wait(train_btree_index(batches_training_feed(b.schema(), {b}),
                                   flat::flat_index_metadata_new(DataType::float64()), nan_store, 4096));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::NotSupported);
  EXPECT_NE(st.error().display().find("Scalar indices cannot currently be created on columns with NaN values"),
            std::string::npos);
  // A refused training leaves no lookup file behind. Loading starts from that file, so the remains
  // of a failed run cannot be taken for an index.
  EXPECT_FALSE(fs::exists(dir.path() / "nan" / "page_lookup.vexil"));

  auto empty_store = local_store(dir, "empty");
  auto e = wait(train_btree_index(int_feed({}), flat::flat_index_metadata_new(DataType::int64()), empty_store, 4096));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), ErrorKind::Arrow);
  EXPECT_EQ(e.error().message(), "Empty iterator passed to ScalarValue::iter_to_array");
  // Without input rows the page file is already there when the failure comes, but the lookup is
  // not. The presence of page_data.vexil alone does not mean that a training succeeded.
  EXPECT_TRUE(fs::exists(dir.path() / "empty" / "page_data.vexil"));
  EXPECT_FALSE(fs::exists(dir.path() / "empty" / "page_lookup.vexil"));
}

TEST(BTreeSearchTest, RefusalsAndDamagedPageFiles) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  std::vector<std::optional<int64_t>> v;
  // Here value and row address are the same number, and the 9000 rows make pages starting at 0,
  // 4096 and 8192. None of the values is null, which the null queries further down depend on.
  for (int64_t i = 0; i < 9000; ++i) v.push_back(i);
  auto index = train_and_load(store, int_feed(v));
  auto fts = wait(index->search(SargableQuery::full_text({{"x"}, "hello", std::nullopt, std::nullopt})));
  ASSERT_FALSE(fts.has_value());
  EXPECT_EQ(fts.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(index->as_vector_index().error().kind(), ErrorKind::NotSupported);

  // A page file shorter than the lookup says: an error, not a read past it.
  auto short_store = local_store(dir, "short", store.get());
  ASSERT_TRUE(wait(store->copy_file("page_lookup.vexil", short_store)).has_value());
  auto w = wait(short_store->create_file("page_data.vexil", index->sub_index()->page_schema())).value();
  // Only the first 4096 rows are copied, while the lookup still lists three pages.
  auto first = wait(wait(store->open_file("page_data.vexil")).value()->read_chunk(0, 4096)).value();
  ASSERT_TRUE(wait(w->append_batch(first)).has_value());
  ASSERT_TRUE(wait(w->close()).has_value());
  auto broken = wait(load_btree_index(short_store)).value();
  // The value 8500 belongs to page 2, rows 8192 and up, which this file does not have. The 5 lies
  // in page 0 and is still answered, so the short file is noticed only by a search that needs the
  // absent rows.
  EXPECT_FALSE(wait(broken->search(SargableQuery::equals_value(i64(8500)))).has_value());
  EXPECT_EQ(row_ids(wait(broken->search(SargableQuery::equals_value(i64(5)))).value()), (std::vector<uint64_t>{5}));

  // A page file that does not hold the pages' values and row ids (another
  // index's, or a damaged one) is refused as a damaged file by every reader
  // of the pages, never taken for pages.
  std::vector<std::optional<int64_t>> numbers(v.begin(), v.begin() + 5000);
  std::vector<std::optional<std::string>> texts(5000, std::string("x"));
  // The first batch has the right values but no row ids; the second has two columns but strings in
  // place of numbers. At 5000 rows each covers the whole first page, so it is the columns and not
  // the length that get refused.
  const std::vector<RecordBatch> foreign{
      RecordBatch::try_new(col::Schema::make({col::Field::make("values", DataType::int64(), true)}),
                           {col::Int64Array::from(numbers)})
          .value(),
      pair_batch(col::StringArray::from(texts), addresses(5000))};
  for (size_t k = 0; k < foreign.size(); ++k) {
    auto other = local_store(dir, "foreign" + std::to_string(k), store.get());
    ASSERT_TRUE(wait(store->copy_file("page_lookup.vexil", other)).has_value());
    auto pages = wait(other->create_file("page_data.vexil", foreign[k].schema())).value();
    ASSERT_TRUE(wait(pages->append_batch(foreign[k])).has_value());
    ASSERT_TRUE(wait(pages->close()).has_value());
    auto odd = wait(load_btree_index(other)).value();
    // The lookup lists no page with nulls, so the null query has no page to read. It fails all the
    // same, which shows that the columns are checked on opening the file and not on decoding a
    // page.
    for (auto q : {SargableQuery::equals_value(i64(5)), SargableQuery::is_null()}) {
      auto found = wait(odd->search(q));
      ASSERT_FALSE(found.has_value()) << k << " " << q->debug();
      EXPECT_EQ(found.error().kind(), ErrorKind::CorruptFile) << found.error().display();
      EXPECT_NE(found.error().display().find("page_data.vexil"), std::string::npos) << found.error().display();
    }
    auto fragments = wait(odd->included_fragments());
    ASSERT_FALSE(fragments.has_value()) << k;
    EXPECT_EQ(fragments.error().kind(), ErrorKind::CorruptFile);
    // An empty mapping changes no row id, yet the remap must still read every page to copy it, and
    // so it meets the same refusal.
    auto remapped = wait(odd->remap({}, local_store(dir, "remapped" + std::to_string(k), store.get())));
    ASSERT_FALSE(remapped.has_value()) << k;
    EXPECT_NE(remapped.error().display().find("page_data.vexil"), std::string::npos) << remapped.error().display();
  }

  // A lookup without its page file: every search fails, also one that no
  // page can answer, rather than finding nothing.
  auto lone_store = local_store(dir, "lone", store.get());
  ASSERT_TRUE(wait(store->copy_file("page_lookup.vexil", lone_store)).has_value());
  auto lone = wait(load_btree_index(lone_store)).value();
  // The queries ask for a value below every key, one that exists, the nulls this index does not
  // have, and a range above every key. Loading succeeds without the page file, so the search is
  // the first step that can report its absence.
  for (auto q : {SargableQuery::equals_value(i64(-1)), SargableQuery::equals_value(i64(10)), SargableQuery::is_null(),
                 SargableQuery::range(Included{i64(20000)}, Unbounded{})})
    EXPECT_FALSE(wait(lone->search(q)).has_value()) << q->debug();
}

// A value that does not compare with the keys ends the search with the
// comparison's error, before the page file is opened: the lookup here has
// no page file, whose absence would be the error of a search that read it.
TEST(BTreeSearchTest, ValuesOfAnotherKindAreRefusedByTheKeyOrder) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  auto index = three_pages(store);
  auto lone_store = local_store(dir, "lone", store.get());
  ASSERT_TRUE(wait(store->copy_file("page_lookup.vexil", lone_store)).has_value());
  auto lone = wait(load_btree_index(lone_store)).value();
  const std::string int32_text = "Attempt to compare Int32 with non-Int32";
  // A wrong type has to be caught wherever it stands: in either bound, beside a good bound, or as
  // the last member of a list after a valid number and a null.
  const std::vector<std::pair<ScalarQueryRef, std::string>> cases = {
      {SargableQuery::equals_value(ScalarValue::int32(5)), int32_text},
      {SargableQuery::range(Included{ScalarValue::int32(1)}, Unbounded{}), int32_text},
      {SargableQuery::range(Unbounded{}, Excluded{ScalarValue::int32(9000)}), int32_text},
      {SargableQuery::range(Included{i64(1)}, Included{ScalarValue::int32(20)}), int32_text},
      {SargableQuery::is_in({i64(1), ScalarValue::null(DataType::int64()), ScalarValue::int32(2)}), int32_text},
      {SargableQuery::equals_value(ScalarValue::utf8("5")), "Attempt to compare Utf8 with non-Utf8"},
  };
  for (const auto& [q, text] : cases) {
    for (const auto& searched : {index, lone}) {
      auto found = wait(searched->search(q));
      ASSERT_FALSE(found.has_value()) << q->debug();
      EXPECT_NE(found.error().display().find(text), std::string::npos) << found.error().display();
    }
  }
  // Nulls are found by the null pages, whatever their type.
  EXPECT_TRUE(row_ids(wait(index->search(SargableQuery::equals_value(ScalarValue()))).value()).empty());
  // The null in the list adds nothing because no page holds one, and it does not disturb the
  // search for the 7, which sits at address 6.
  EXPECT_EQ(row_ids(wait(index->search(SargableQuery::is_in({ScalarValue(), i64(7)}))).value()),
            (std::vector<uint64_t>{6}));
}

// Keys of a kind without an order cannot make a lookup: the second page's
// minimum fails to compare with the first's.
TEST(BTreeLookupTest, KeysWithoutAnOrderAreRefused) {
  // Offsets 0, 1, 2 cut the values into two lists of one element each, so exactly two values have
  // to be passed.
  auto lists = [](std::vector<int32_t> values) {
    std::vector<int32_t> offsets{0, 1, 2};
    return col::ListArray::try_new(col::Field::make("item", DataType::int32()), col::Buffer::from_vector(offsets),
                                   col::Int32Array::from_values(std::move(values)), std::nullopt)
        .value();
  };
  col::ArrayRef mins = lists({1, 5});
  col::ArrayRef maxs = lists({4, 9});
  auto schema = col::Schema::make({col::Field::make("min", mins->type()), col::Field::make("max", maxs->type()),
                                   col::Field::make("null_count", DataType::uint32(), false),
                                   col::Field::make("page_idx", DataType::uint32(), false)});
  auto batch = RecordBatch::try_new(
      schema, {mins, maxs, col::UInt32Array::from_values({0, 0}), col::UInt32Array::from_values({0, 1})});
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  auto lookup = btree_lookup_from_batch(batch.value());
  ASSERT_FALSE(lookup.has_value());
  EXPECT_NE(lookup.error().display().find("not yet implemented"), std::string::npos) << lookup.error().display();
  // One page alone holds a single key, which is compared with nothing but
  // the closing key.
  auto one = btree_lookup_from_batch(batch.value().slice(0, 1));
  // With one page left, the key [1] still has to be ordered against the closing key [4]. That
  // single comparison is enough to fail, so a lookup of lists is refused at any number of pages.
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().display().find("not yet implemented"), std::string::npos) << one.error().display();
}

TEST(BTreeSearchTest, IncludedFragmentsOfAllPages) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  // The fragment is the upper half of a 64-bit row address, so these three rows belong to
  // fragments 3, 1 and 0; the plain 7 is row 7 of fragment 0.
  auto a = pair_batch(col::Int64Array::from_values({1, 2, 3}), {(uint64_t(3) << 32) | 1, (uint64_t(1) << 32), 7});
  auto index = train_and_load(store, batches_training_feed(a.schema(), {a}));
  auto frags = wait(index->included_fragments()).value();
  // The first argument of bitmapOf is the number of values that follow, not a member of the set.
  EXPECT_EQ(frags, Roaring::bitmapOf(3, 0, 1, 3));

  // A page of nulls only is filed under no key, yet the index answers for
  // its rows: fragment 5, all of whose rows are null, is one it covers.
  std::vector<std::optional<int64_t>> values(4096, std::nullopt);
  std::vector<uint64_t> ids = addresses(4096, 5);
  for (int64_t v = 1; v <= 10; ++v) {
    // The nulls of fragment 5 fill the first page exactly, so these ten rows of fragment 6 start
    // the second. With fewer nulls, numbers would share the first page and it would no longer be
    // without a key.
    values.push_back(v);
    ids.push_back((uint64_t(6) << 32) | uint64_t(v));
  }
  auto b = pair_batch(col::Int64Array::from(values), ids);
  auto with_nulls = train_and_load(local_store(dir, "nulls"), batches_training_feed(b.schema(), {b}));
  EXPECT_EQ(wait(with_nulls->included_fragments()).value(), Roaring::bitmapOf(2, 5, 6));
  EXPECT_EQ(row_ids(wait(with_nulls->search(SargableQuery::is_null())).value()).size(), 4096u);
}

// While debug tracing is on, a search reads each of its candidate pages
// whole, one range read of the page file a page, so that each is told; the
// listing of addresses is left to the search.
TEST(BTreeSearchTest, TracedSearchesReadEachCandidatePageWhole) {
  TempDir dir;
  // Index files as the engine stores them: data files, read through the
  // store's scheduler.
  auto index =
      three_pages(vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                                pv::objectstore::Path::from_absolute_path(dir.path() / "bt").value(),
                                                vexil_core::cache::metadata_cache_new(1 << 20)));
  // Builds the expected trace message for one page. The rows are counted from 0 with the end left
  // out, so the page with values 4097 to 8192 is the range 4096..8192.
  const auto page = [](uint64_t start, uint64_t end) {
    return fmt::format(
        "Reading range {}..{} with batch_size 4294967295 from file with 10000 rows and 2 columns into schema with 2 "
        "columns",
        start, end);
  };
  struct Case {
    const char* name;
    ScalarQueryRef query;
    std::vector<std::string> reads;
    size_t rows;
  };
  // A page is read whole even if the query cuts it: "> 4000" needs the last 96 rows of page 0 but
  // reads 0..4096. Pages without a candidate are skipped, as the list of 5 and 9000 passes over
  // the middle page.
  const std::vector<Case> cases = {
      {"= 5000", SargableQuery::equals_value(i64(5000)), {page(4096, 8192)}, 1},
      {"> 4000 and <= 9000",
       SargableQuery::range(Excluded{i64(4000)}, Included{i64(9000)}),
       {page(0, 4096), page(4096, 8192), page(8192, 10000)},
       5000},
      {"in (5, 9000)", SargableQuery::is_in({i64(5), i64(9000)}), {page(0, 4096), page(8192, 10000)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reads;
    // The results are made inside the capture's scope and checked after it, so they are held in
    // optionals that are filled later.
    std::optional<Result<RowIdTreeMap>> found;
    std::optional<Result<std::optional<std::vector<uint64_t>>>> listed;
    {
      pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
      found.emplace(wait(index->search(c.query)));
      // Called while tracing is on, the listing answers with an empty optional rather than an
      // error. Any page it read would appear as an extra entry in the captured messages and break
      // the comparison below.
      listed.emplace(wait(index->search_addresses(c.query)));
      for (const auto& e : capture->find("vexil_file::v2::reader", pv::tracing::Level::debug))
        reads.push_back(e.message);
    }
    ASSERT_TRUE(found->has_value()) << found->error().display();
    EXPECT_EQ(row_ids(found->value()).size(), c.rows);
    ASSERT_TRUE(listed->has_value()) << listed->error().display();
    EXPECT_FALSE(listed->value().has_value());
    // The test does not depend on the order in which pages are read. Sorting as text puts 0..,
    // 4096.. and 8192.. in the order in which the cases list them.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, c.reads);
  }
}

// A range of numbers is estimated at the pages it meets, whole: a page its
// bounds only touch from outside is not counted, a page it cuts is, and the
// counted pages hold every row the search finds.
TEST(BTreeEstimateTest, ARangeCountsThePagesItMeets) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  auto index = three_pages(store);
  struct Case {
    std::string name;
    ScalarQueryRef query;
    uint64_t pages;
  };
  // The boundary cases turn on 4096, the last value of page 0, and 4097, the first of page 1.
  // [4096, 4097] meets both pages; excluding 4096 at the bottom or 4097 at the top leaves one. An
  // inverted range and ranges beyond the data count no page.
  std::vector<Case> cases{
      {"[4097, 4107)", SargableQuery::range(Included{i64(4097)}, Excluded{i64(4107)}), 1},
      {"(4096, 4100]", SargableQuery::range(Excluded{i64(4096)}, Included{i64(4100)}), 1},
      {"[4096, 4097]", SargableQuery::range(Included{i64(4096)}, Included{i64(4097)}), 2},
      {"[4000, 4097)", SargableQuery::range(Included{i64(4000)}, Excluded{i64(4097)}), 1},
      {"[10, 9000)", SargableQuery::range(Included{i64(10)}, Excluded{i64(9000)}), 3},
      {">= 8193", SargableQuery::range(Included{i64(8193)}, Unbounded{}), 1},
      {"> 10000", SargableQuery::range(Excluded{i64(10000)}, Unbounded{}), 0},
      {"< 1", SargableQuery::range(Unbounded{}, Excluded{i64(1)}), 0},
      {"<= 1", SargableQuery::range(Unbounded{}, Included{i64(1)}), 1},
      {"inverted", SargableQuery::range(Included{i64(9000)}, Included{i64(10)}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto estimate = index->estimated_rows(*c.query);
    ASSERT_TRUE(estimate.has_value());
    // Each page counts as 4096 rows, the short last one included: ">= 8193" is estimated at 4096
    // while the search finds 1808. The estimate is an upper limit and not a count.
    EXPECT_EQ(*estimate, c.pages * 4096);
    const auto found = wait(index->search(c.query));
    ASSERT_TRUE(found.has_value());
    EXPECT_LE(row_ids(found.value()).size(), *estimate);
  }
}

// Numbers looked up are estimated from the pages holding their keys: a page
// of distinct values gives each key its share of a page's rows (one on a
// full page of 4,096 values, two on the last, of 1,808), a page of one value
// gives it the whole page, a key no page holds nothing; an estimate is never
// below the rows the search finds.
TEST(BTreeEstimateTest, NumbersLookedUpCountTheirKeysPages) {
  TempDir dir;
  auto three = three_pages(local_store(dir, "bt"));
  auto sevens = train_and_load(local_store(dir, "sevens"), int_feed(std::vector<std::optional<int64_t>>(5000, 7)));
  struct Case {
    std::string name;
    std::shared_ptr<const BTreeIndex> index;
    ScalarQueryRef query;
    uint64_t rows;
  };
  // The list adds up to 4: two for 9000 on the short last page, one each for 5 and 5000, none for
  // 20000, and the second 5 is not counted again. The sevens fill two pages of a single value, so
  // the estimate is 8192 for 5000 rows.
  std::vector<Case> cases{
      {"= 5", three, SargableQuery::equals_value(i64(5)), 1},
      {"= 20000", three, SargableQuery::equals_value(i64(20000)), 0},
      {"in 9000 5 5000 20000 5", three, SargableQuery::is_in({i64(9000), i64(5), i64(5000), i64(20000), i64(5)}), 4},
      {"= 7, every page", sevens, SargableQuery::equals_value(i64(7)), 2 * 4096},
      {"in 6 8, none", sevens, SargableQuery::is_in({i64(6), i64(8)}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto estimate = c.index->estimated_rows(*c.query);
    ASSERT_TRUE(estimate.has_value());
    EXPECT_EQ(*estimate, c.rows);
    const auto found = wait(c.index->search(c.query));
    ASSERT_TRUE(found.has_value());
    // Equality of the estimate alone would not show that it is usable; this check ties it to the
    // real result, which it must not fall below.
    EXPECT_LE(row_ids(found.value()).size(), *estimate);
  }
}

}  // namespace
}  // namespace vexil_index::scalar::btree

namespace vexil_index::scalar::flat {
namespace {

namespace col = pv::columnar;

// Remapping a page reads its row ids by their stored values: a null id is
// looked up by the value in its slot and comes out as an id; rows mapped to
// nothing go, rows the mapping does not name keep their id.
TEST(FlatPageRemapTest, RowIdsAreReadByTheirStoredValues) {
  auto schema = col::Schema::make({col::Field::make("values", col::DataType::int32(), true),
                                   col::Field::make("row_ids", col::DataType::uint64(), true)});
  auto page = col::RecordBatch::try_new(schema, {col::Int32Array::from_values({5, 6, 7, 8}),
                                                 col::UInt64Array::from({1, std::nullopt, 3, 4})})
                  .value();
  // Reads the number stored under the null instead of assuming it, so the mapping below names
  // whatever the array builder left in that slot.
  const uint64_t slot = col::as_primitive<col::UInt64Type>(*page.column(1))->value(1);
  // Three fates are covered: id 1 becomes 10, id 3 is deleted together with its value 7, and the
  // null's slot becomes 70. Id 4 is not named and stays as it is.
  RowAddrMapping mapping{{1, 10}, {3, std::nullopt}, {slot, 70}};
  auto remapped = remap_page_batch(page, mapping);
  ASSERT_TRUE(remapped.has_value()) << remapped.error().display();
  const auto* values = col::as_primitive<col::Int32Type>(*remapped->column(0));
  const auto* ids = col::as_primitive<col::UInt64Type>(*remapped->column(1));
  ASSERT_EQ(remapped->num_rows(), 3);
  EXPECT_EQ(std::vector<int32_t>(values->values().begin(), values->values().end()), (std::vector<int32_t>{5, 6, 8}));
  // The ids stay lined up with the values: 5 with 10, 6 with 70 and 8 with the unchanged 4. The
  // null count of 0 checked next shows that the former null is now an ordinary id.
  EXPECT_EQ(std::vector<uint64_t>(ids->values().begin(), ids->values().end()), (std::vector<uint64_t>{10, 70, 4}));
  EXPECT_EQ(ids->null_count(), 0);
}

}  // namespace
}  // namespace vexil_index::scalar::flat
