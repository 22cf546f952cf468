// Edge cases of the flat, bitmap and label-list indexes and of B-tree
// updates, on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <functional>
#include <mutex>

#include "pv/json/codec.h"
#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/flat.h"
#include "vexil_index/scalar/label_list.h"

namespace vexil_index::scalar {
namespace {

using namespace scalar::testing;
using ::vexil_core::ErrorKind;

// The width of a literal matters to these tests: a page of Int32 values declines an Int64 bound
// holding the same number, so plain integers are wrapped here rather than passed as any integer
// scalar.
ScalarValue i32(int32_t v) { return ScalarValue::int32(v); }
// A null that still carries a type. Equality with it selects the null rows, as is_null does,
// instead of selecting nothing in the way SQL equality would.
const ScalarValue kNull = ScalarValue::null(DataType::int32());

// Searches the index's own page with its own null flag. A failed search is recorded as a non-fatal
// failure and yields an empty list, so the loop over the cases goes on; where a case expects no
// rows, it is this check alone that tells an error from an empty answer.
std::vector<uint64_t> flat_rows(const flat::FlatIndex& f, ScalarQueryRef q) {
  auto r = flat::flat_index_search(f.data(), f.has_nulls(), *q);
  EXPECT_TRUE(r.has_value()) << q->debug();
  return r ? row_ids(r.value()) : std::vector<uint64_t>{};
}

TEST(FlatIndexTest, SearchesWithAndWithoutNulls) {
  auto meta = flat::flat_index_metadata_new(DataType::int32());
  // Addresses run with the positions, so an expected list can be read off the array: the nulls
  // stand at 1 and 4, the two 3s at 2 and 5.
  auto chunk = pair_batch(col::Int32Array::from({1, std::nullopt, 3, 5, std::nullopt, 3}), addresses(6));
  auto page = meta->encode_page(chunk).value();
  EXPECT_EQ(page.schema()->field(0).name(), "values");
  EXPECT_EQ(page.schema()->field(1).name(), "row_ids");
  flat::FlatIndex with(page);
  flat::FlatIndex without(meta->encode_page(pair_batch(col::Int32Array::from_values({1, 3, 5}), addresses(3))).value());
  using V = std::vector<uint64_t>;
  // One query with its answer on each page. The same value sits at different positions in the two
  // pages, so the lists differ even where nulls play no part.
  struct Case {
    ScalarQueryRef q;
    V with_nulls, without_nulls;
  };
  // The list of 5 and null takes 5 at position 3 and the nulls at 1 and 4, giving 1, 3, 4; without
  // nulls just position 2 is left. Ranges pass over nulls, a half-open range from 5 to 5 is empty
  // though 5 is stored, and reversed bounds from 6 to 2 give no rows rather than an error.
  const std::vector<Case> cases{
      {SargableQuery::equals_value(kNull), V{1, 4}, V{}},
      {SargableQuery::is_null(), V{1, 4}, V{}},
      {SargableQuery::equals_value(i32(3)), V{2, 5}, V{1}},
      {SargableQuery::is_in({i32(5), kNull}), V{1, 3, 4}, V{2}},
      {SargableQuery::range(Included{i32(1)}, Unbounded{}), V{0, 2, 3, 5}, V{0, 1, 2}},
      {SargableQuery::range(Included{i32(5)}, Excluded{i32(5)}), V{}, V{}},
      {SargableQuery::range(Included{i32(6)}, Included{i32(2)}), V{}, V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flat_rows(with, c.q), c.with_nulls) << c.q->debug();
    EXPECT_EQ(flat_rows(without, c.q), c.without_nulls) << c.q->debug();
  }
  // A range open at both ends is refused by the flat search, while the bitmap index below answers
  // the same query.
  EXPECT_FALSE(flat::flat_index_search(page, true, *SargableQuery::range(Unbounded{}, Unbounded{})).has_value());
  // The kind of error is part of the contract: a full-text query is InvalidInput here but
  // NotSupported from the bitmap index.
  auto fts = flat::flat_index_search(page, true, *SargableQuery::full_text({{}, "a", std::nullopt, std::nullopt}));
  EXPECT_EQ(fts.error().kind(), ErrorKind::InvalidInput);

  // A page without rows must still be searchable and give statistics and a fragment set, each of
  // them empty rather than an error.
  flat::FlatIndex empty(meta->encode_page(pair_batch(col::Int32Array::from_values({}), {})).value());
  EXPECT_TRUE(flat_rows(empty, SargableQuery::equals_value(i32(1))).empty());
  EXPECT_EQ(pv::json::to_string(empty.statistics().value()), R"({"num_values":0})");
  EXPECT_EQ(wait(empty.included_fragments()).value().cardinality(), 0u);
}

// A B-tree page ascends by value, nulls first: binary search finds the same
// rows as the row-by-row search, and declines what it cannot answer.
TEST(FlatIndexTest, SortedPagesAreSearchedByBinarySearch) {
  auto meta = flat::flat_index_metadata_new(DataType::int32());
  // By position: nulls at 0 and 1, -4 at 2, 1 at 3, the run of 3s at 4 to 6, 8 at 7 and 9 at 8.
  // The run checks that a search finds both ends of equal values and not just one hit.
  auto sorted = meta->encode_page(pair_batch(col::Int32Array::from({std::nullopt, std::nullopt, -4, 1, 3, 3, 3, 8, 9}),
                                             addresses(9)))
                    .value();
  // The queries aim at the edges of a binary search: a value missing between two others, a list
  // out of order with an absent member, an empty list, bounds inside and outside the stored
  // values, and empty or reversed ranges. For example, from 1 up to but not including 8 covers
  // positions 3 to 6.
  const std::vector<ScalarQueryRef> queries{
      SargableQuery::equals_value(i32(3)),
      SargableQuery::equals_value(i32(2)),
      SargableQuery::equals_value(kNull),
      SargableQuery::is_in({i32(9), i32(-4), i32(3), i32(100)}),
      SargableQuery::is_in({i32(8), kNull}),
      SargableQuery::is_in({}),
      SargableQuery::range(Included{i32(1)}, Excluded{i32(8)}),
      SargableQuery::range(Excluded{i32(3)}, Unbounded{}),
      SargableQuery::range(Unbounded{}, Included{i32(3)}),
      SargableQuery::range(Included{i32(3)}, Excluded{i32(3)}),
      SargableQuery::range(Included{i32(9)}, Included{i32(-4)}),
      SargableQuery::range(Excluded{i32(-100)}, Excluded{i32(100)}),
  };
  for (const auto& q : queries) {
    // The answer has two layers: an empty outer value means the search declined the page or query,
    // and the inner result may hold an error. Both are checked before the rows are read.
    auto found = flat::sorted_page_search(sorted, *q);
    ASSERT_TRUE(found && found->has_value()) << q->debug();
    // The expected rows come from the row-by-row search, so this holds the two paths to each other
    // and not to a written list.
    EXPECT_EQ(row_ids(found->value()), row_ids(flat::flat_index_search(sorted, true, *q).value())) << q->debug();
  }
  // Declined: a page out of order, nulls that do not come first, a bound of
  // another type, values without a plain numeric key, a query of another kind.
  auto unsorted = meta->encode_page(pair_batch(col::Int32Array::from_values({1, 5, 3}), addresses(3))).value();
  auto late_null = meta->encode_page(pair_batch(col::Int32Array::from({1, std::nullopt}), addresses(2))).value();
  auto texts = flat::flat_index_metadata_new(DataType::utf8())
                   ->encode_page(pair_batch(col::StringArray::from_values({"a", "b"}), addresses(2)))
                   .value();
  // These checks look at the outer layer: declining is an empty value that leaves the caller to
  // search row by row, not an error to pass on.
  EXPECT_FALSE(flat::sorted_page_search(unsorted, *SargableQuery::equals_value(i32(3))));
  EXPECT_FALSE(flat::sorted_page_search(late_null, *SargableQuery::equals_value(i32(1))));
  // The page does hold 3, three times, but as Int32. The Int64 bound is declined and not
  // converted.
  EXPECT_FALSE(flat::sorted_page_search(sorted, *SargableQuery::equals_value(ScalarValue::int64(3))));
  EXPECT_FALSE(flat::sorted_page_search(texts, *SargableQuery::equals_value(ScalarValue::utf8("a"))));
  // Asking for nulls through is_null is declined, though equality with a typed null, which selects
  // the same rows, is answered above.
  EXPECT_FALSE(flat::sorted_page_search(sorted, *SargableQuery::is_null()));
  EXPECT_FALSE(flat::sorted_page_search(sorted, *SargableQuery::range(Unbounded{}, Unbounded{})));
}

TEST(FlatIndexTest, RemapAndFragments) {
  auto meta = flat::flat_index_metadata_new(DataType::int32());
  // A row address holds the fragment in its high 32 bits and the offset in its low 32. The cast
  // comes before the shift because shifting a 32-bit value by 32 is undefined.
  auto f3 = uint64_t(3) << 32, f1 = uint64_t(1) << 32;
  auto page =
      meta->encode_page(pair_batch(col::Int32Array::from_values({1, 2, 3, 4}), {f3 | 0, f1 | 7, f3 | 5, 9})).value();
  // The first argument of bitmapOf is how many values follow, so the set is 0, 1 and 3. Fragment 0
  // comes from the bare address 9, and fragment 3 appears once though two rows lie in it.
  EXPECT_EQ(flat::flat_included_fragments(page).value(), Roaring::bitmapOf(3, 0, 1, 3));
  EXPECT_EQ(meta->remap_page(page, {}).value(), page);
  // A mapping entry without a value deletes the row, one with a value moves it, and an address
  // that is not in the mapping stays as it is. Here the row of value 2 goes, the row of value 4
  // moves from 9 to offset 100 of fragment 1, and the rows of 1 and 3 keep their addresses.
  RowAddrMapping m{{f1 | 7, std::nullopt}, {9, f1 | 100}};
  auto r = meta->remap_page(page, m).value();
  ASSERT_EQ(r.num_rows(), 3);
  // With the second row gone the later ones move up: value 3 is now at index 1, and the moved
  // address at index 2.
  EXPECT_EQ(col::as_primitive<col::UInt64Type>(*r.column(1))->values()[2], f1 | 100);
  EXPECT_EQ(col::as_primitive<col::Int32Type>(*r.column(0))->values()[1], 3);
  // Deleting every row must leave a page of zero rows with the same schema, so that it can still
  // be written and read as a page.
  RowAddrMapping all{{f3 | 0, std::nullopt}, {f1 | 7, std::nullopt}, {f3 | 5, std::nullopt}, {9, std::nullopt}};
  auto none = meta->remap_page(page, all).value();
  EXPECT_EQ(none.num_rows(), 0);
  EXPECT_EQ(*none.schema(), *page.schema());

  TempDir dir;
  auto store = local_store(dir, "flat");
  // The same remap through the index writes its result to the store, where the three surviving
  // rows are counted.
  ASSERT_TRUE(wait(flat::FlatIndex(page).remap(m, store)).has_value());
  EXPECT_EQ(wait(store->open_file("data.vexil")).value()->row_count(), 3u);
  // The stream is null, so the refusal of an update has to come before the stream is touched.
  EXPECT_FALSE(wait(flat::FlatIndex(page).update(nullptr, store)).has_value());
}

// --- bitmap ------------------------------------------------------------------------

void write_bitmap_file(IndexFileStoreRef store, RecordBatch batch) {
  // Writes the file that load_bitmap_index reads, without going through the builder. That lets a
  // test load shapes such as repeated keys, cut sets or a wrong column type.
  auto w = wait(store->create_file("bitmap_page_lookup.vexil", batch.schema())).value();
  // A fatal assertion returns from this helper alone; the calling test goes on and would then fail
  // at its load.
  ASSERT_TRUE(wait(w->append_batch(batch)).has_value());
  ASSERT_TRUE(wait(w->close()).has_value());
}

// Gives the bytes a bitmap file stores for one set of rows. The string is built from a pair of
// iterators, so zero bytes inside the data are kept. Repeated ids fall together, since they pass
// through a set first.
std::string serialized(std::vector<uint64_t> ids) {
  RowIdTreeMap m;
  for (auto a : ids) vexil_core::utils::mask::row_id_tree_map_insert(m, a);
  std::vector<uint8_t> out;
  bitmap::serialize_row_set(m, out);
  return std::string(out.begin(), out.end());
}

// Keys and sets pair up by position and must be equally long, as columns of one batch. A missing
// key makes the row that holds the null rows; a missing set makes a null cell, which the loader
// must refuse.
RecordBatch bitmap_rows(std::vector<std::optional<int32_t>> keys, std::vector<std::optional<std::string>> sets) {
  auto schema =
      col::Schema::make({col::Field::make("keys", DataType::int32()), col::Field::make("bitmaps", DataType::binary())});
  return RecordBatch::try_new(schema, {col::Int32Array::from(keys), col::BinaryArray::from(sets)}).value();
}

TEST(BitmapIndexTest, FileShapesOnLoad) {
  TempDir dir;
  auto only_null = local_store(dir, "n");
  // The row with the null key goes to the null set and not among the values, which is why the
  // statistics count no bitmaps while a search for null still finds rows 1 and 2.
  write_bitmap_file(only_null, bitmap_rows({std::nullopt}, {serialized({1, 2})}));
  auto idx = wait(bitmap::load_bitmap_index(only_null)).value();
  EXPECT_EQ(pv::json::to_string(idx->statistics().value()), R"({"num_bitmaps":0})");
  EXPECT_EQ(row_ids(wait(idx->search(SargableQuery::equals_value(kNull))).value()), (std::vector<uint64_t>{1, 2}));
  // A range open at both ends covers the values, and nulls are not values, so it is answered with
  // no rows.
  EXPECT_TRUE(row_ids(wait(idx->search(SargableQuery::range(Unbounded{}, Unbounded{}))).value()).empty());

  auto dup = local_store(dir, "d");
  // Key 7 comes twice. The later row replaces the earlier one, so 7 ends with row 2 alone; the
  // sets are not merged into 1 and 2.
  write_bitmap_file(
      dup, bitmap_rows({7, 7, 8, std::nullopt}, {serialized({1}), serialized({2}), serialized({3}), serialized({4})}));
  auto d = wait(bitmap::load_bitmap_index(dup)).value();
  // The debug text shows the sets themselves, keys in order, then the size
  // and the store.
  const std::string text = d->debug();
  // Searching backwards from position 0 can match just at the start, so the call gives 0 when the
  // text begins with this prefix. The size in bytes that follows is left out of the comparison.
  EXPECT_EQ(
      text.rfind("BitmapIndex { index_map: {OrderableScalarValue(Int32(7)): RowIdTreeMap { inner: {0: Partial({2})} }, "
                 "OrderableScalarValue(Int32(8)): RowIdTreeMap { inner: {0: Partial({3})} }}, "
                 "null_map: RowIdTreeMap { inner: {0: Partial({4})} }, index_map_size_bytes: ",
                 0),
      0u)
      << text;
  EXPECT_NE(text.find(", store: "), std::string::npos) << text;
  EXPECT_EQ(row_ids(wait(d->search(SargableQuery::equals_value(i32(7)))).value()), (std::vector<uint64_t>{2}));
  EXPECT_EQ(row_ids(wait(d->search(SargableQuery::is_in({kNull, i32(8)}))).value()), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(row_ids(wait(d->search(SargableQuery::range(Excluded{i32(7)}, Included{i32(8)}))).value()),
            (std::vector<uint64_t>{3}));
  // Excluding 7 at both ends, and the reversed range after it, are bounds that an ordered lookup
  // has to handle before it walks from one to the other; both must give an empty answer, not an
  // error.
  EXPECT_TRUE(row_ids(wait(d->search(SargableQuery::range(Excluded{i32(7)}, Excluded{i32(7)}))).value()).empty());
  EXPECT_TRUE(row_ids(wait(d->search(SargableQuery::range(Included{i32(8)}, Included{i32(7)}))).value()).empty());
  EXPECT_TRUE(row_ids(wait(d->search(SargableQuery::equals_value(i32(99)))).value()).empty());
  EXPECT_EQ(wait(d->search(SargableQuery::full_text({{}, "a", std::nullopt, std::nullopt}))).error().kind(),
            ErrorKind::NotSupported);
  EXPECT_EQ(d->as_vector_index().error().kind(), ErrorKind::NotSupported);
  // This index does not report its fragments and must say so with an error, since an empty set
  // would read as an index that covers nothing.
  EXPECT_FALSE(wait(d->included_fragments()).has_value());

  struct Bad {
    std::string name;
    RecordBatch batch;
  };
  // The column names and the key are as the loader expects; just the type of the second column is
  // wrong, so that check is the one under test.
  auto not_binary = RecordBatch::try_new(col::Schema::make({col::Field::make("keys", DataType::int32()),
                                                            col::Field::make("bitmaps", DataType::utf8())}),
                                         {col::Int32Array::from_values({1}), col::StringArray::from_values({"x"})})
                        .value();
  std::string truncated = serialized({1, 2, 3});
  // Cutting three bytes from the end leaves a set that starts well and runs out of data while it
  // is read.
  truncated.resize(truncated.size() - 3);
  // Each shape must come back as an error from the load. The garbage string states its length of
  // 21 because it has zero bytes inside; taken as a C string it would stop at the first of them.
  for (auto& bad :
       std::vector<Bad>{{"empty", bitmap_rows({}, {})},
                        {"not binary", not_binary},
                        {"truncated set", bitmap_rows({1}, {truncated})},
                        {"null set", bitmap_rows({1}, {std::nullopt})},
                        {"garbage", bitmap_rows({1}, {std::string("\x01\0\0\0\0\0\0\0\x09\0\0\0abcdefghi", 21)})}}) {
    // Hashing the case's name gives a directory name of digits, with no spaces from the name in
    // the path, and keeps the cases in stores of their own.
    auto s = local_store(dir, "bad" + std::to_string(std::hash<std::string>{}(bad.name)));
    write_bitmap_file(s, bad.batch);
    auto r = wait(bitmap::load_bitmap_index(s));
    EXPECT_FALSE(r.has_value()) << bad.name;
  }
  auto empty = local_store(dir, "empty");
  write_bitmap_file(empty, bitmap_rows({}, {}));
  EXPECT_EQ(wait(bitmap::load_bitmap_index(empty)).error().message(),
            "attempt to load bitmap index from empty record batch");
}

TEST(BitmapIndexTest, TrainingUpdateAndRemapEdges) {
  TempDir dir;
  auto empty = local_store(dir, "e");
  auto none = pair_batch(col::Int32Array::from_values({}), {});
  // A batch with no rows leaves the builder no key from which to make its key column. It must fail
  // with this Arrow error and leave no file behind that a later load could find.
  auto refused = wait(bitmap::build_bitmap_index(batches_training_feed(none.schema(), {none}), empty));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Arrow);
  EXPECT_EQ(refused.error().message(), "Empty iterator passed to ScalarValue::iter_to_array");
  EXPECT_FALSE(fs::exists(dir.path() / "e" / "bitmap_page_lookup.vexil"));

  auto nulls = local_store(dir, "n");
  // Both null rows carry address 4, and a set holds an address once, so one row is left in the
  // null set.
  auto b = pair_batch(col::Int32Array::from({std::nullopt, std::nullopt}), {4, 4});
  ASSERT_TRUE(wait(bitmap::build_bitmap_index(batches_training_feed(b.schema(), {b}), nulls)).has_value());
  auto idx = wait(bitmap::load_bitmap_index(nulls)).value();
  EXPECT_TRUE(idx->index_map().empty());
  EXPECT_EQ(row_ids(idx->null_map()), (std::vector<uint64_t>{4}));

  // An index of null rows only keeps its null key's type through an update.
  auto upd = local_store(dir, "u", nulls.get());
  ASSERT_TRUE(wait(idx->update(pv::query::empty_stream(b.schema()), upd)).has_value());
  EXPECT_EQ(row_ids(wait(bitmap::load_bitmap_index(upd)).value()->null_map()), (std::vector<uint64_t>{4}));

  // A value whose rows were all deleted keeps its (empty) entry.
  auto v = pair_batch(col::Int32Array::from_values({1, 2, 2}), {10, 11, 12});
  auto vs = local_store(dir, "v");
  ASSERT_TRUE(wait(bitmap::build_bitmap_index(batches_training_feed(v.schema(), {v}), vs)).has_value());
  auto vi = wait(bitmap::load_bitmap_index(vs)).value();
  auto rs = local_store(dir, "r", vs.get());
  // Row 10 is deleted, 11 moves to 12, and 12 is not in the mapping and stays. The two rows of
  // value 2 therefore fall on one address, and its set becomes just 12.
  ASSERT_TRUE(wait(vi->remap({{10, std::nullopt}, {11, 12}}, rs)).has_value());
  auto ri = wait(bitmap::load_bitmap_index(rs)).value();
  // Still two bitmaps: value 1 keeps its entry with an empty set, so a search for it finds the
  // value and gives no rows.
  EXPECT_EQ(pv::json::to_string(ri->statistics().value()), R"({"num_bitmaps":2})");
  EXPECT_TRUE(row_ids(wait(ri->search(SargableQuery::equals_value(i32(1)))).value()).empty());
  EXPECT_EQ(row_ids(wait(ri->search(SargableQuery::equals_value(i32(2)))).value()), (std::vector<uint64_t>{12}));

  // Values are told apart as the values' own equality tells them: the two
  // zeros and NaNs of either sign are values of their own, in training and
  // in an update alike.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // copysign sets the sign bit without changing that the value is a NaN, which arithmetic on NaNs
  // does not promise.
  const double negative_nan = std::copysign(nan, -1.0);
  // Five rows make four values: the negative NaN has rows 0 and 2, the positive NaN row 1, and the
  // zeros rows 3 and 4. The language's own comparison would join the zeros and match no NaN at
  // all.
  auto f = pair_batch(col::Float64Array::from_values({negative_nan, nan, negative_nan, 0.0, -0.0}), {0, 1, 2, 3, 4});
  auto fs_store = local_store(dir, "f");
  ASSERT_TRUE(wait(bitmap::build_bitmap_index(batches_training_feed(f.schema(), {f}), fs_store)).has_value());
  auto fi = wait(bitmap::load_bitmap_index(fs_store)).value();
  // The update must join these rows to sets that exist: row 5 goes to the positive NaN and row 6
  // to the negative zero, while the other two sets stay as trained.
  auto more = pair_batch(col::Float64Array::from_values({nan, -0.0}), {5, 6});
  auto fu_store = local_store(dir, "fu", fs_store.get());
  ASSERT_TRUE(wait(fi->update(pv::query::memory_stream(more.schema(), {more}), fu_store)).has_value());
  auto fu = wait(bitmap::load_bitmap_index(fu_store)).value();
  struct FloatCase {
    double value;
    std::vector<uint64_t> trained, updated;
  };
  for (const auto& c : std::vector<FloatCase>{
           {negative_nan, {0, 2}, {0, 2}}, {nan, {1}, {1, 5}}, {0.0, {3}, {3}}, {-0.0, {4}, {4, 6}}}) {
    auto q = SargableQuery::equals_value(ScalarValue::float64(c.value));
    // The sign bit is added to the failure text so that the two zeros and the two NaNs can be told
    // apart in it.
    EXPECT_EQ(row_ids(wait(fi->search(q)).value()), c.trained) << q->debug() << " " << std::signbit(c.value);
    EXPECT_EQ(row_ids(wait(fu->search(q)).value()), c.updated) << q->debug() << " " << std::signbit(c.value);
  }
  EXPECT_EQ(pv::json::to_string(fi->statistics().value()), R"({"num_bitmaps":4})");
}

// A count answered by the index is the size of the set its search gives,
// kept to the fragments asked for and less the blocked rows: values named
// twice, nulls, ranges, fragments left out, deleted rows, a fragment gone.
TEST(BitmapIndexTest, CountsWithoutListingTheRows) {
  auto at = [](uint32_t frag, uint32_t off) { return (uint64_t(frag) << 32) | off; };
  std::vector<std::optional<int32_t>> values;
  std::vector<uint64_t> addrs;
  // Fragment 2 is skipped, so the fragments present are not consecutive. In each one the multiples
  // of 37 are null, nine of the 300 rows, and the others hold the last digit of their offset.
  for (uint32_t frag : {0u, 1u, 3u})
    for (uint32_t off = 0; off < 300; ++off) {
      values.push_back(off % 37 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(off % 10)));
      addrs.push_back(at(frag, off));
    }
  TempDir dir;
  auto store = local_store(dir, "c");
  auto b = pair_batch(col::Int32Array::from(values), addrs);
  ASSERT_TRUE(wait(bitmap::build_bitmap_index(batches_training_feed(b.schema(), {b}), store)).has_value());
  auto idx = wait(bitmap::load_bitmap_index(store)).value();

  RowIdTreeMap deleted;
  for (uint32_t off : {1u, 2u, 3u, 11u, 37u, 299u}) vexil_core::utils::mask::row_id_tree_map_insert(deleted, at(1, off));
  // Blocks the fragment as a whole, without listing its offsets. The count must handle this form
  // as well as the single rows above.
  vexil_core::utils::mask::row_id_tree_map_insert_fragment(deleted, 3);
  struct Case {
    std::string name;
    ScalarQueryRef query;
    std::vector<uint32_t> fragments;
    // Borrowed and not owned: it points at the set built above, which must outlive the cases. Null
    // means that no rows are blocked.
    const RowIdTreeMap* blocked;
  };
  // A value named twice must count once, and 42, which is not stored, must add nothing. This
  // catches a count that simply adds up the sizes of the sets named.
  const std::vector<Case> cases = {
      {"one value", SargableQuery::equals_value(i32(3)), {0, 1, 3}, nullptr},
      {"a value twice in a list", SargableQuery::is_in({i32(2), i32(5), i32(2), i32(42)}), {0, 1, 3}, nullptr},
      {"nulls", SargableQuery::is_null(), {0, 1, 3}, nullptr},
      {"null in a list", SargableQuery::is_in({kNull, i32(1), kNull}), {0, 3}, nullptr},
      {"range", SargableQuery::range(Included{i32(2)}, Excluded{i32(8)}), {0, 1, 3}, nullptr},
      {"empty range", SargableQuery::range(Excluded{i32(4)}, Excluded{i32(4)}), {0, 1, 3}, nullptr},
      {"fragments left out", SargableQuery::range(Unbounded{}, Unbounded{}), {1}, nullptr},
      {"deleted rows and a fragment gone", SargableQuery::range(Included{i32(1)}, Included{i32(3)}), {0, 1, 3},
       &deleted},
      {"deleted nulls", SargableQuery::is_null(), {1, 3}, &deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = wait(idx->search(c.query));
    ASSERT_TRUE(found.has_value());
    // The expected count is found the slow way, by walking the rows of the search and dropping
    // those in other fragments or blocked. It holds the count to the search even if the data above
    // changes.
    uint64_t want = 0;
    for (uint64_t a : row_ids(found.value())) {
      const uint32_t frag = uint32_t(a >> 32);
      if (std::find(c.fragments.begin(), c.fragments.end(), frag) == c.fragments.end()) continue;
      if (c.blocked && vexil_core::utils::mask::row_id_tree_map_contains(*c.blocked, a)) continue;
      ++want;
    }
    EXPECT_EQ(idx->count_selected(*c.query, c.fragments, c.blocked), std::optional<uint64_t>(want));
  }
  // 88 rows of 1-3 a fragment (rows 111 and 222 are null) in fragments 0
  // and 1; deleted in 1: rows 1-3 and 11 of them, row 37 (null), row 299 (9).
  EXPECT_EQ(idx->count_selected(*cases[7].query, cases[7].fragments, &deleted), std::optional<uint64_t>(172));
  const std::vector<uint32_t> first{0};
  // A query the index cannot count gives an empty optional, not zero, which would be taken for an
  // answer.
  EXPECT_FALSE(idx->count_selected(*SargableQuery::full_text({{}, "a", std::nullopt, std::nullopt}), first, nullptr));
}

// A row of an indexed column: its value (none: null) and its address.
struct ValueRow {
  std::optional<int32_t> value;
  uint64_t addr;
};

// A bitmap index over `rows`, its files in `dir`; null when it failed.
std::shared_ptr<const bitmap::BitmapIndex> bitmap_over(const std::vector<ValueRow>& rows, const TempDir& dir) {
  std::vector<std::optional<int32_t>> values;
  std::vector<uint64_t> addrs;
  for (const auto& r : rows) {
    values.push_back(r.value);
    addrs.push_back(r.addr);
  }
  // The store's name is fixed, so each index needs a directory of its own; the callers make a new
  // one in each round.
  auto store = local_store(dir, "c");
  auto b = pair_batch(col::Int32Array::from(values), addrs);
  auto built = wait(bitmap::build_bitmap_index(batches_training_feed(b.schema(), {b}), store));
  // The text after the check is evaluated just when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(built.has_value()) << built.error().display();
  auto loaded = wait(bitmap::load_bitmap_index(store));
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  // Both failures have been recorded by now. Null tells the caller to stop, which it does by
  // asserting the pointer before using it.
  return built.has_value() && loaded.has_value() ? loaded.value() : nullptr;
}

// The rows `q` selects as the index lists them without its set made, at
// once and through its task: `want` where it lists them; `listed`: it must.
void expect_listed(const bitmap::BitmapIndex& idx, const ScalarQueryRef& q, const std::vector<uint64_t>& want,
                   bool listed) {
  // Three outcomes: no value when the index leaves the query to its search, an error, or the
  // addresses. The lists are compared in order, so the index must give them ascending, as the
  // callers collect them.
  auto now = idx.search_addresses_at_once(*q);
  EXPECT_EQ(now.has_value(), listed);
  if (now) {
    ASSERT_TRUE(now->has_value()) << now->error().display();
    EXPECT_EQ(now->value(), want);
  }
  // The task wraps the other way round: the outer result tells failure, and the optional inside
  // tells whether the rows were listed. It must decide as the direct call did.
  auto later = wait(idx.search_addresses(q));
  ASSERT_TRUE(later.has_value()) << later.error().display();
  EXPECT_EQ(later.value().has_value(), listed);
  if (later.value()) EXPECT_EQ(*later.value(), want);
}

// A range over most of the rows gives, and counts, the rows of the values
// it names, nulls never among them: over fragments whose every row the
// index holds (where every row less those it leaves out answers it) and
// over a fragment whose rows have gaps.
TEST(BitmapIndexTest, RangesOverMostRowsGiveTheRowsOfTheirValues) {
  auto at = [](uint32_t frag, uint32_t off) { return (uint64_t(frag) << 32) | off; };
  for (bool gaps : {false, true}) {
    SCOPED_TRACE(gaps ? "a fragment with gaps" : "every row held");
    std::vector<ValueRow> rows;
    for (uint32_t frag : {0u, 1u, 3u})
      for (uint32_t off = 0; off < 300; ++off) {
        // Drops the odd offsets of fragment 3, so the index no longer holds every row there and
        // cannot answer by taking rows away from a full fragment.
        if (gaps && frag == 3 && off % 2 == 1) continue;
        rows.push_back({off % 37 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(off % 10)), at(frag, off)});
      }
    TempDir dir;
    auto idx = bitmap_over(rows, dir);
    ASSERT_TRUE(idx);
    RowIdTreeMap deleted;
    // In fragment 1 this deletes rows of values 2, 3 and 8 and one null row. The null row must not
    // lower the count of a range, which did not include it.
    for (uint32_t off : {2u, 3u, 37u, 298u}) vexil_core::utils::mask::row_id_tree_map_insert(deleted, at(1, off));
    struct Case {
      std::string name;
      ScalarQueryRef query;
      // States the range a second time as a plain test on the value, so the expected rows do not
      // depend on how the index reads its bounds.
      std::function<bool(int32_t)> holds;
    };
    const std::vector<Case> cases = {
        {"every value", SargableQuery::range(Unbounded{}, Unbounded{}), [](int32_t) { return true; }},
        {"from the second value", SargableQuery::range(Included{i32(1)}, Unbounded{}), [](int32_t v) { return v >= 1; }},
        {"up to the last value", SargableQuery::range(Unbounded{}, Excluded{i32(9)}), [](int32_t v) { return v < 9; }},
        {"the middle six", SargableQuery::range(Included{i32(2)}, Excluded{i32(8)}),
         [](int32_t v) { return v >= 2 && v < 8; }},
        {"past both ends", SargableQuery::range(Excluded{i32(-5)}, Included{i32(50)}), [](int32_t) { return true; }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint64_t> want;
      uint64_t counted = 0;
      // Collects both expectations in one pass, in ascending address order. For the middle six, a
      // full fragment has 180 offsets ending in 2 to 7, five of them null, so 175 rows; fragment 1
      // loses rows 2 and 3, and the count is 175 plus 173, or 348.
      for (const auto& r : rows) {
        if (!r.value || !c.holds(*r.value)) continue;
        want.push_back(r.addr);
        if (r.addr >> 32 != 3 && !vexil_core::utils::mask::row_id_tree_map_contains(deleted, r.addr)) ++counted;
      }
      auto found = wait(idx->search(c.query));
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(row_ids(found.value()), want);
      // Every row less the rows of the sets left out, listed from the
      // fragments' rows; not where a fragment has gaps.
      expect_listed(*idx, c.query, want, !gaps);
      const std::vector<uint32_t> kept{0, 1};
      EXPECT_EQ(idx->count_selected(*c.query, kept, &deleted), std::optional<uint64_t>(counted));
    }
  }
}

// Queries that select hundreds of values give, list and count the rows of
// those values: ranges over fewer and over more than half of the rows (one
// that leaves out a hundred values of fragments whose every row the index
// holds is every row less theirs), and an IN list that names values twice,
// null among them, absent ones too; with a fragment with gaps and one whose
// rows end early beside full ones, and without gaps.
TEST(BitmapIndexTest, QueriesOfManyValuesGiveTheirRows) {
  auto at = [](uint32_t frag, uint32_t off) { return (uint64_t(frag) << 32) | off; };
  for (bool gaps : {true, false}) {
    SCOPED_TRACE(gaps ? "a fragment with gaps" : "every row held");
    std::vector<ValueRow> rows;
    for (uint32_t frag : {0u, 1u, 3u})
      for (uint32_t off = 0; off < (frag == 1 ? 1200u : 3000u); ++off) {
        if (gaps && frag == 3 && off % 2 == 1) continue;
        // 7919 shares no factor with 1000, so any 1000 offsets in a row give each value once, in
        // scattered order; the term with the fragment shifts the pattern between fragments. Offset
        // 1 of fragment 1 gives 7919 plus 13, which is 7932, and so the value 932.
        const auto value = int32_t((uint64_t(off) * 7919 + frag * 13) % 1000);
        rows.push_back({off % 97 == 0 ? std::nullopt : std::optional<int32_t>(value), at(frag, off)});
      }
    TempDir dir;
    auto idx = bitmap_over(rows, dir);
    ASSERT_TRUE(idx);
    // Besides null and the absent 5000, the list names the 300 multiples of 3 below 900 and then
    // repeats the first 30 of them. A repeat must not list or count its rows again.
    std::vector<ScalarValue> listed{kNull, i32(5000)};
    for (int32_t v = 0; v < 900; v += 3) listed.push_back(i32(v));
    for (int32_t v = 0; v < 90; v += 3) listed.push_back(i32(v));
    struct Case {
      std::string name;
      ScalarQueryRef query;
      // Takes the optional and not the number, because the list case also selects the null rows;
      // the ranges must turn them away themselves.
      std::function<bool(std::optional<int32_t>)> holds;
    };
    const std::vector<Case> cases = {
        {"400 values", SargableQuery::range(Included{i32(300)}, Excluded{i32(700)}),
         [](std::optional<int32_t> v) { return v && *v >= 300 && *v < 700; }},
        {"650 values from the first", SargableQuery::range(Unbounded{}, Excluded{i32(650)}),
         [](std::optional<int32_t> v) { return v && *v < 650; }},
        {"900 values", SargableQuery::range(Excluded{i32(99)}, Unbounded{}),
         [](std::optional<int32_t> v) { return v && *v > 99; }},
        {"a list of 300 values, nulls and repeats", SargableQuery::is_in(listed),
         [](std::optional<int32_t> v) { return !v || (*v < 900 && *v % 3 == 0); }},
    };
    const std::vector<uint32_t> every{0, 1, 3}, some{1, 3};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint64_t> want;
      uint64_t in_some = 0;
      for (const auto& r : rows)
        if (c.holds(r.value)) {
          want.push_back(r.addr);
          // Adds one for each row outside fragment 0, which here means fragments 1 and 3, the ones
          // in the shorter list.
          in_some += r.addr >> 32 != 0;
        }
      auto found = wait(idx->search(c.query));
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(row_ids(found.value()), want);
      // Listed with gaps as well as without, unlike the ranges of a few values in the test before:
      // with hundreds of values the index must list the rows either way.
      expect_listed(*idx, c.query, want, true);
      EXPECT_EQ(idx->count_selected(*c.query, every, nullptr), std::optional<uint64_t>(want.size()));
      EXPECT_EQ(idx->count_selected(*c.query, some, nullptr), std::optional<uint64_t>(in_some));
    }
    // A few values are the search's to answer, not listed so.
    expect_listed(*idx, SargableQuery::range(Included{i32(10)}, Excluded{i32(20)}), {}, false);
  }
}

// --- label list --------------------------------------------------------------------

TEST(LabelListTest, UnnestedSchemaAndRefusals) {
  struct Case {
    bool list_nullable, item_nullable, label_nullable;
  };
  // A label can be null if either the list or its items can be, so the flag of the unnested field
  // is the two joined by or.
  for (auto c : std::vector<Case>{{false, false, false}, {true, false, true}, {false, true, true}}) {
    auto t = DataType::list(col::Field::make("item", DataType::utf8(), c.item_nullable));
    col::Schema s({col::Field::make("tags", t, c.list_nullable), col::Field::make("_rowid", DataType::uint64())},
                  {{"k", "v"}});
    auto u = label_list::unnested_label_schema(s).value();
    EXPECT_EQ(u->field(0).name(), "tags");
    EXPECT_EQ(u->field(0).type(), DataType::utf8());
    EXPECT_EQ(u->field(0).nullable(), c.label_nullable);
    // The input schema carries an entry of metadata, and the unnested schema must drop it.
    EXPECT_TRUE(u->metadata().empty());
  }
  auto bad = label_list::unnested_label_schema(col::Schema({col::Field::make("x", DataType::int32())}));
  EXPECT_NE(bad.error().display().find("The first field in the schema must be a List or LargeList type. Found: Int32"),
            std::string::npos);
  // Built over no values index at all, which is enough because the one call made on it must refuse
  // without looking at the values.
  label_list::LabelListIndex idx(nullptr);
  EXPECT_EQ(idx.as_vector_index().error().kind(), ErrorKind::NotSupported);
}

// Every span made while it is installed, by name, with its parent's.
class SpanNames : public pv::tracing::Subscriber {
 public:
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    std::lock_guard lock(mu_);
    made_.push_back(s.target + " " + s.name);
    // Pushed under the same lock as the name, so index i in both vectors speaks of one span;
    // parents_of relies on that. A span without a parent is stored as an empty string to keep the
    // vectors equally long.
    parents_.push_back(s.parent.is_none() ? std::string() : s.parent.data()->target + " " + s.parent.data()->name);
  }
  size_t count(const std::string& target_and_name) const {
    std::lock_guard lock(mu_);
    return size_t(std::count(made_.begin(), made_.end(), target_and_name));
  }
  // The parents of the spans of that name, in the order they were made.
  std::vector<std::string> parents_of(const std::string& target_and_name) const {
    // Gives back a copy, so the caller can read it after the lock is released.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < made_.size(); ++i)
      if (made_[i] == target_and_name) out.push_back(parents_[i]);
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> made_;
  std::vector<std::string> parents_;
};

// Either query looks every label up in the values on its own, in order, as
// an equality: one values search (with its span, inside the search's) per
// label, absent labels and repeated ones too.
TEST(LabelListTest, EachLabelIsSearchedOnItsOwn) {
  // Label 1 is on rows 0 and 1, label 2 on rows 1 and 2, label 3 on row 3, and null on row 4. Row
  // 1 is the one that carries two labels.
  auto values = bitmap::bitmap_index_from_batch(
      bitmap_rows({1, 2, 3, std::nullopt}, {serialized({0, 1}), serialized({1, 2}), serialized({3}), serialized({4})}),
      memory_store("labels"));
  ASSERT_TRUE(values.has_value()) << values.error().display();
  label_list::LabelListIndex index(values.value());
  struct Case {
    ScalarQueryRef query;
    std::vector<uint64_t> want;
  };
  // Any joins the rows of the labels and all intersects them: labels 1 and 2 together leave row 1.
  // With 9 between them the answer is empty, and still three searches are expected, so an empty
  // set on the way must not end the work early.
  const std::vector<Case> cases = {
      {LabelListQuery::has_any({i32(1), i32(3), i32(9)}), {0, 1, 3}},
      {LabelListQuery::has_any({i32(2), i32(2)}), {1, 2}},
      {LabelListQuery::has_any({kNull, i32(3)}), {3, 4}},
      {LabelListQuery::has_all({i32(1), i32(2)}), {1}},
      {LabelListQuery::has_all({i32(1), i32(9), i32(2)}), {}},
      {LabelListQuery::has_all({i32(3)}), {3}},
  };
  // The level is shared by the whole process, so it is kept here and put back after the cases;
  // raising it to debug lets the spans reach the subscriber.
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  for (const auto& c : cases) {
    // A new recorder for each case, so the counts start from nothing.
    auto names = std::make_shared<SpanNames>();
    Result<RowIdTreeMap> found = RowIdTreeMap{};
    {
      // Installed for the search alone. The inner scope removes the subscriber before its records
      // are read, which is why the result is declared outside it.
      pv::tracing::ScopedSubscriber installed(names);
      found = wait(index.search(c.query));
    }
    ASSERT_TRUE(found.has_value()) << c.query->debug() << ": " << found.error().display();
    EXPECT_EQ(row_ids(found.value()), c.want) << c.query->debug();
    EXPECT_EQ(names->count("vexil_index::scalar::label_list search"), 1u) << c.query->debug();
    // Each values search runs inside the label-list search's span.
    EXPECT_EQ(names->parents_of("vexil_index::scalar::bitmap bitmap_search"),
              std::vector<std::string>(query_cast<LabelListQuery>(*c.query)->labels().size(),
                                       "vexil_index::scalar::label_list search"))
        << c.query->debug();
  }
  pv::tracing::set_max_level(saved);
}

// --- B-tree updates -----------------------------------------------------------------

TEST(BTreeUpdateTest, NullOnlyPagesSurviveAndEmptyUpdatesKeepTheIndex) {
  TempDir dir;
  auto store = local_store(dir, "bt");
  // With 4096 rows to a page, the 5000 nulls fill the first page and 904 places of the second,
  // ahead of the 3000 values. One page thus holds nothing but nulls.
  std::vector<std::optional<int32_t>> v(5000, std::nullopt);
  for (int32_t i = 0; i < 3000; ++i) v.push_back(i);
  auto b = pair_batch(col::Int32Array::from(v), addresses(v.size()));
  ASSERT_TRUE(wait(btree::train_btree_index(batches_training_feed(b.schema(), {b}),
                                            flat::flat_index_metadata_new(DataType::int32()), store, 4096))
                  .has_value());
  auto index = wait(btree::load_btree_index(store)).value();

  auto same = local_store(dir, "same", store.get());
  // An update without rows must still write a whole index to the new store; the lookup entries of
  // both pages are compared with those of the old one.
  ASSERT_TRUE(wait(index->update(pv::query::empty_stream(b.schema()), same)).has_value());
  auto a = wait(wait(store->open_file("page_lookup.vexil")).value()->read_rows(0, 2, std::nullopt)).value();
  auto c = wait(wait(same->open_file("page_lookup.vexil")).value()->read_rows(0, 2, std::nullopt)).value();
  EXPECT_EQ(a, c);

  // The new rows lie in fragment 2, so their addresses come after all the trained ones. They are
  // given in index order, null first: the null joins the 5000, -5 goes below the smallest value,
  // and 10 equals a value already stored.
  auto more = pair_batch(col::Int32Array::from({std::nullopt, -5, 10}),
                         {(uint64_t(2) << 32), (uint64_t(2) << 32) | 1, (uint64_t(2) << 32) | 2});
  auto upd = local_store(dir, "upd", store.get());
  ASSERT_TRUE(wait(index->update(pv::query::memory_stream(more.schema(), {more}), upd)).has_value());
  auto u = wait(btree::load_btree_index(upd)).value();
  auto nulls = row_ids(wait(u->search(SargableQuery::is_null())).value());
  // The 5000 trained nulls and the new one. The largest address is the first row of fragment 2,
  // which shows that the nulls of the old pages and of the update were both kept.
  EXPECT_EQ(nulls.size(), 5001u);
  EXPECT_EQ(nulls.back(), uint64_t(2) << 32);
  // Below 0 there is just the new -5; the nulls sort before it in the pages but must not fall into
  // a range that is open below.
  EXPECT_EQ(row_ids(wait(u->search(SargableQuery::range(Unbounded{}, Excluded{i32(0)}))).value()),
            (std::vector<uint64_t>{(uint64_t(2) << 32) | 1}));
}

}  // namespace
}  // namespace vexil_index::scalar
