// List columns: stored offsets, their normalisation, request splitting, the
// indirect item reads, and round trips of list types through the pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_encoding/encodings/logical/list.h"

namespace vexil_encoding::testing {
namespace {

using decoder::RowRange;
using decoder::RowSelection;
using encodings::logical::decode_list_offsets;
using encodings::logical::encode_list_offsets;
using encodings::logical::ListRequest;
using encodings::logical::OffsetPageInfo;
using encodings::logical::split_list_requests;
using encodings::logical::take_list_requests;

// An empty vector stands for "no validity given", so callers can leave the argument out; otherwise
// there is one bit per list, true for valid.
std::optional<col::NullBuffer> validity_of(const std::vector<bool>& bits) {
  if (bits.empty()) return std::nullopt;
  std::vector<bool> copy = bits;
  col::BooleanBufferBuilder b(bits.size());
  for (bool v : bits) b.append(v);
  return col::NullBuffer::from_bits_if_nulls(b.finish());
}

// Builds a list array of either offset width from 64-bit offsets, which must number one more than
// the lists. The item field is nullable whatever the items hold, so one helper serves items with
// and without nulls.
template <class ListT>
col::ArrayRef make_list(col::ArrayRef items, const std::vector<int64_t>& offsets, const std::vector<bool>& valid = {}) {
  using O = typename ListT::Offset;
  std::vector<O> o(offsets.begin(), offsets.end());
  auto item = col::Field::make("item", items->type(), true);
  // The array library reports its own error type; it is turned into the project's error so that
  // expect_ok can unwrap the result.
  return expect_ok(vexil_core::Result<std::shared_ptr<ListT>>(
      ListT::try_new(item, col::Buffer::from_vector(o), items, validity_of(valid))
          .or_else([](auto e) -> vexil_core::Result<std::shared_ptr<ListT>> {
            return pv::Err(vexil_core::error_from_arrow_error(e));
          })));
}

std::vector<bool> bits_of(const col::BooleanBuffer& b) {
  std::vector<bool> out;
  for (size_t i = 0; i < b.len(); ++i) out.push_back(b.value(i));
  return out;
}

// ---------------------------------------------------------------------------
// Stored offsets.

TEST(ListOffsets, StoredValuesOfOnePage) {
  // One page made of one or more arrays: `offsets` and `validity` run in parallel, one entry per
  // array, and an empty inner validity means that array has no nulls.
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> offsets;
    std::vector<std::vector<bool>> validity;
    std::vector<uint64_t> stored;
    uint64_t adjustment, items;
  };
  // A stored value is the list's end counted from the page's first item, and a null list adds the
  // adjustment, which is the item count plus one. For {3, 5, 5, 9} the ends are 2, 2, 6 and the
  // adjustment is 7, so the null second list is stored as 2 + 7 = 9. In the two-array case the
  // second array goes on from end 6: its null list ends at 7 and is stored as 18, and the next
  // ends at 10.
  std::vector<Case> cases = {
      {"sliced array with a null", {{3, 5, 5, 9}}, {{true, false, true}}, {2, 9, 6}, 7, 6},
      {"no nulls: plain ends", {{0, 2, 2, 5}}, {{}}, {2, 2, 5}, 6, 5},
      {"two arrays continue each other",
       {{3, 5, 5, 9}, {10, 11, 14}},
       {{true, false, true}, {false, true}},
       {2, 2 + 11, 6, 7 + 11, 10},
       11,
       10},
      {"only empty lists", {{4, 4, 4}}, {{true, false}}, {0, 1}, 1, 0},
  };
  for (const auto& c : cases) {
    std::vector<col::ArrayRef> arrays;
    std::vector<std::optional<col::NullBuffer>> validity;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      arrays.push_back(col::Int64Array::from_values(c.offsets[i]));
      validity.push_back(validity_of(c.validity[i]));
    }
    auto stored = expect_ok(encode_list_offsets(arrays, validity));
    EXPECT_EQ(stored.values, c.stored) << c.name;
    EXPECT_EQ(stored.null_offset_adjustment, c.adjustment) << c.name;
    EXPECT_EQ(stored.num_items, c.items) << c.name;
  }
}

// Offsets taken one array at a time: a decreasing array fails the page's
// values when they are taken, and the values after a take start afresh.
TEST(ListOffsets, GatheredArrayByArray) {
  encodings::logical::ListOffsetsAccumulator acc;
  const std::vector<int32_t> first = {2, 4, 4};
  const std::vector<int64_t> second = {7, 9};
  // Arrays of 32-bit and 64-bit offsets feed the same page; their starting offsets, 2 and 7, drop
  // out because lengths alone are added up.
  acc.add(std::span<const int32_t>(first), validity_of({true, false}));
  acc.add(std::span<const int64_t>(second), std::nullopt);
  EXPECT_EQ(acc.rows(), 3u);
  auto stored = expect_ok(acc.take());
  // Two items, a null list (its end plus the adjustment 5), two items.
  EXPECT_EQ(stored.values, (std::vector<uint64_t>{2, 2 + 5, 4}));
  EXPECT_EQ(stored.null_offset_adjustment, 5u);
  EXPECT_EQ(stored.num_items, 4u);

  // add reports nothing, so the error is seen at take. Here the fault lies in the caller's arrays,
  // hence InvalidInput and not the CorruptFile used when stored values decrease.
  const std::vector<int32_t> decreasing = {5, 3};
  acc.add(std::span<const int32_t>(decreasing), std::nullopt);
  auto refused = acc.take();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(refused.error().display().find("the offsets of a list array decrease"), std::string::npos);

  // The failed take has emptied the accumulator as well: the ends count from 0 again, and with two
  // items the adjustment is 2 + 1 = 3.
  acc.add(std::span<const int32_t>(first), std::nullopt);
  stored = expect_ok(acc.take());
  EXPECT_EQ(stored.values, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(stored.null_offset_adjustment, 3u);
}

// The offsets queue counts each list array by the memory its offsets and
// validity hold as they are handed over: a slice of a long list array
// counts all of the long array's offsets, so with a small budget each
// slice ends an offsets page of its own.
// The records of one target, as "level message".
struct TargetEvents final : pv::tracing::Subscriber {
  explicit TargetEvents(std::string t) : target(std::move(t)) {}
  void on_event(const pv::tracing::Event& e) override {
    // The target is fixed at construction and can be read without the lock; the lock guards
    // `seen`, as events may come from several threads.
    if (e.target != target) return;
    std::lock_guard lock(mu);
    // Levels other than debug are all labelled "trace". The message is copied because it is kept
    // beyond this call.
    seen.push_back(std::string(e.level == pv::tracing::Level::debug ? "debug " : "trace ") + std::string(e.message));
  }
  std::string target;
  std::mutex mu;
  std::vector<std::string> seen;
};

// The budget is 1000 bytes per column. A slice of the long array weighs 1001 * 4 = 4004 bytes and
// passes it alone, while two small arrays weigh about 2 * 44 bytes and stay under it. Both rows
// carry the same 20 lists, so the difference in pages comes from the memory behind them.
TEST(ListOffsets, PagesAreCutByTheMemoryOfTheArraysHandedOver) {
  // n lists of one item each, so the offsets simply count 0, 1, ..., n.
  auto ones = [](int64_t n) {
    std::vector<int64_t> offsets(size_t(n) + 1);
    for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = int64_t(i);
    return make_list<col::ListArray>(col::Int32Array::from_values(std::vector<int32_t>(size_t(n), 1)), offsets);
  };
  auto long_list = ones(1000);
  struct Row {
    std::string name;
    std::function<col::ArrayRef(int64_t start)> piece;  // 10 lists from `start`
    std::vector<uint64_t> pages;                        // rows of each offsets page
  } rows[] = {
      // 1001 offsets of 4 bytes each time: over the budget in each slice.
      {"slices of a long array", [&](int64_t start) { return long_list->slice(start, 10); }, {10, 10}},
      // 11 offsets and an empty validity each: both fit one page.
      {"arrays of their own", [&](int64_t) { return ones(10); }, {20}},
  };
  // The level is state shared by the whole process, so it is saved here and put back after the
  // loop.
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::trace);
  for (const auto& r : rows) {
    encoder::EncodingOptions o;
    o.cache_bytes_per_column = 1000;
    std::vector<col::RecordBatch> pieces;
    // The starts 0 and 10 give neighbouring slices, which together make rows 0..20 of the long
    // array.
    for (int64_t start : {0, 10}) pieces.push_back(make_batch({{"l", r.piece(start)}}));
    auto events = std::make_shared<TargetEvents>("vexil_encoding::encodings::logical::primitive");
    std::optional<pv::tracing::ScopedSubscriber> listening(std::in_place, events);
    auto e = expect_ok(pv::runtime::block_on(encoder::encode_batches(pieces, o)));
    // Listening ends before the read below, so `events` holds what encoding reported and nothing
    // from decoding.
    listening.reset();
    std::vector<uint64_t> got;
    for (const auto& p : e.page_table[0]->page_infos) got.push_back(p.num_rows);
    EXPECT_EQ(got, r.pages) << r.name;
    // The list's own column is column 0: its queue reports each step.
    std::vector<std::string> list_column;
    for (const auto& m : events->seen)
      if (m.find("column 0 ") != std::string::npos || m.find("column 0.") != std::string::npos) list_column.push_back(m);
    // Two pages mean that each piece was flushed as it arrived. The single page is written when
    // the column finishes, without a flush message, so no cuts are expected there.
    const size_t cuts = r.pages.size() == 2 ? 2 : 0;
    EXPECT_EQ(std::count_if(list_column.begin(), list_column.end(),
                            [](const std::string& m) { return m.rfind("debug Flushing column 0 page of size ", 0) == 0; }),
              ptrdiff_t(cuts))
        << r.name;
    EXPECT_EQ(std::count_if(list_column.begin(), list_column.end(),
                            [](const std::string& m) { return m.rfind("trace Accumulating data for column 0.  Now at ", 0) == 0; }),
              ptrdiff_t(cuts == 2 ? 0 : 4))
        << r.name;
    auto back = expect_ok(read(e, RowSelection::ranges({RowRange{0, 20}}), 1024));
    ASSERT_EQ(back.size(), 1u);
    expect_same_rows(back[0], concat(pieces[0].schema(), pieces));
  }
  pv::tracing::set_max_level(saved);
}

// Lists of lists whose outer lists hold no inner list: the inner list's
// encoder is handed arrays of no rows, and its queue makes an offsets page
// of no rows of them, as the items' encoder does for its own column. Such
// pages read back as no rows.
TEST(ListOffsets, ArraysOfNoRowsMakeAPageOfNoRows) {
  // The inner array holds two lists, [1, 2] and [3], but the outer offsets are all 0, so none of
  // them belongs to the column.
  auto inner = make_list<col::ListArray>(col::Int32Array::from_values({1, 2, 3}), {0, 2, 3});
  auto outer = make_list<col::ListArray>(inner, {0, 0, 0, 0}, {true, false, true});
  auto batch = make_batch({{"l", outer}});
  auto e = encode(batch);
  ASSERT_EQ(e.page_table.size(), 3u);
  std::vector<std::vector<uint64_t>> rows;
  for (const auto& column : e.page_table) {
    rows.emplace_back();
    for (const auto& p : column->page_infos) rows.back().push_back(p.num_rows);
  }
  // Columns come outermost first: the outer offsets, the inner offsets, the integers. The three
  // outer rows are real; the two columns below them have one page of no rows each.
  ASSERT_EQ(rows, (std::vector<std::vector<uint64_t>>{{3}, {0}, {0}}));
  const auto& page = e.page_table[1]->page_infos.at(0);
  const auto* list = std::get_if<::pb::vexil::encodings::List>(&page.encoding.as_legacy()->array_encoding);
  ASSERT_NE(list, nullptr);
  // The rule "items plus one" holds for an empty page too: 0 + 1. The decoder refuses an
  // adjustment of 0.
  EXPECT_EQ(list->null_offset_adjustment, 1u);
  EXPECT_EQ(list->num_items, 0u);
  // Its values: a fixed-width block of no 64-bit values, in one empty buffer.
  ASSERT_TRUE(list->offsets);
  // The encoding is a nest of variants, and each step dereferences the one before it, hence ASSERT
  // and not EXPECT on the way down.
  const auto* nullable = std::get_if<::pb::vexil::encodings::Nullable>(&list->offsets->array_encoding);
  ASSERT_NE(nullable, nullptr);
  const auto* no_nulls = std::get_if<::pb::vexil::encodings::NoNull>(&nullable->nullability);
  ASSERT_NE(no_nulls, nullptr);
  ASSERT_TRUE(no_nulls->values);
  const auto* flat = std::get_if<::pb::vexil::encodings::Flat>(&no_nulls->values->array_encoding);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->bits_per_value, 64u);
  ASSERT_EQ(page.buffer_offsets_and_sizes.size(), 1u);
  EXPECT_EQ(page.buffer_offsets_and_sizes[0].second, 0u);
  // Three rows in batches of 2 come back as two batches, so the result is joined before it is
  // compared.
  for (const auto& sel : {RowSelection::ranges({RowRange{0, 3}}), RowSelection::indices({1, 2})}) {
    auto back = expect_ok(read(e, sel, 2));
    expect_same_rows(concat(batch.schema(), back), expected_rows(batch, sel));
  }
}

TEST(ListOffsets, Normalisation) {
  // `requests` are runs of lists, each written as list count, whether one extra offset precedes
  // the run, the page's adjustment, and the item row where the page's items begin. `offsets` and
  // `validity` describe the whole batch; `items` are the item rows to read for it.
  struct Case {
    const char* name;
    std::vector<uint64_t> stored;
    std::vector<ListRequest> requests;
    uint64_t adjustment;
    std::vector<uint64_t> offsets;
    std::vector<bool> validity;
    std::vector<RowRange> items;
  };
  // First case: the extra 5 is the end of the list before the run. 31 is not below the adjustment
  // 21, so that list is null and ends at 31 - 21 = 10. The ends 10, 16, 20 less 5 give 5, 11, 15,
  // and the items are rows 100 + 5 to 100 + 20. Without an extra offset, as in "page start", the
  // run begins at 0. Later runs add on to the batch: in "two runs" the ends 9 and 12 follow on
  // from 4. Item ranges stay one per run even when they touch, and a run without items adds none.
  std::vector<Case> cases = {
      {"extra offset, adjustment 21",
       {5, 31, 16, 20},
       {{3, true, 21, 100}},
       21,
       {0, 5, 11, 15},
       {false, true, true},
       {{105, 120}}},
      {"page start", {3, 3, 7}, {{3, false, 8, 40}}, 8, {0, 3, 3, 7}, {true, true, true}, {{40, 47}}},
      {"second list of the page", {3, 3, 7}, {{2, true, 8, 40}}, 8, {0, 0, 4}, {true, true}, {{43, 47}}},
      {"null stored as 11", {3, 11, 7}, {{3, false, 8, 0}}, 8, {0, 3, 3, 7}, {true, false, true}, {{0, 7}}},
      {"two runs of one batch",
       {2, 4, 4, 9, 12},
       {{2, false, 13, 0}, {2, true, 13, 0}},
       13,
       {0, 2, 4, 9, 12},
       {true, true, true, true},
       {{0, 4}, {4, 12}}},
      {"only empty and null lists", {0, 0, 1}, {{3, false, 1, 5}}, 1, {0, 0, 0, 0}, {true, true, false}, {}},
      {"a take naming the page's first list twice",
       {3, 3, 3, 5},
       {{1, false, 6, 40}, {1, false, 6, 40}, {1, true, 6, 40}},
       6,
       {0, 3, 6, 8},
       {true, true, true},
       {{40, 43}, {40, 43}, {43, 45}}},
  };
  for (const auto& c : cases) {
    auto n = expect_ok(decode_list_offsets(c.stored, c.requests, c.adjustment));
    EXPECT_EQ(n.offsets, c.offsets) << c.name;
    EXPECT_EQ(bits_of(n.validity), c.validity) << c.name;
    EXPECT_EQ(std::vector<RowRange>(n.item_ranges.begin(), n.item_ranges.end()), c.items) << c.name;
  }
}

TEST(ListOffsets, DamagedValuesAreCorruptFile) {
  struct Case {
    const char* name;
    std::vector<uint64_t> stored;
    std::vector<ListRequest> requests;
    uint64_t adjustment;
    std::string message;
  };
  // The number of values needed is the lists of the runs plus one for each extra offset, so two
  // lists with an extra offset need three. In the last case both values are below the adjustment
  // 8, so they are valid ends and the second list would have a negative length.
  std::vector<Case> cases = {
      {"adjustment 0", {1, 2}, {{2, false, 0, 0}}, 0, "adjustment of 0"},
      {"fewer values than lists", {1, 2}, {{3, false, 8, 0}}, 8, "holds 2 values where 3 are needed"},
      {"extra offset missing", {1, 2}, {{2, true, 8, 0}}, 8, "where 3 are needed"},
      {"decreasing offsets",
       {5, 3},
       {{2, false, 8, 0}},
       8,
       "End is less than start in window [5, 3] with null_offset_adjustment=8 we get start=5 and end=3"},
  };
  for (const auto& c : cases) {
    auto r = decode_list_offsets(c.stored, c.requests, c.adjustment);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile) << c.name;
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.name << ": " << r.error().display();
  }
}

TEST(ListRequests, SplitByPages) {
  // A page is described by its lists, its adjustment and its items. The range 5..7 asks for
  // offsets from 4, because list 5 starts where list 4 ends; the range 0..2 starts its page at
  // item 0 and needs no extra offset.
  std::vector<OffsetPageInfo> one{{10, 51, 50}};
  auto a = expect_ok(split_list_requests({RowRange{0, 2}, RowRange{5, 7}}, one));
  EXPECT_EQ(a.offsets_requests, (std::vector<RowRange>{{0, 2}, {4, 7}}));
  EXPECT_EQ(std::vector<ListRequest>(a.list_requests.begin(), a.list_requests.end()),
            (std::vector<ListRequest>{{2, false, 51, 0}, {2, true, 51, 0}}));

  // The pages hold rows 0..10, 10..20 and 20..30, and their items begin at 0, 30 and 50. Rows
  // 5..15 become one offsets request but two runs, since each page has its own adjustment and item
  // base; the second run starts its page and so has no extra offset.
  std::vector<OffsetPageInfo> three{{10, 31, 30}, {10, 21, 20}, {10, 11, 10}};
  auto b = expect_ok(split_list_requests({RowRange{5, 15}}, three));
  EXPECT_EQ(b.offsets_requests, (std::vector<RowRange>{{4, 15}}));
  EXPECT_EQ(std::vector<ListRequest>(b.list_requests.begin(), b.list_requests.end()),
            (std::vector<ListRequest>{{5, true, 31, 0}, {5, false, 21, 30}}));
  // A range that starts in a later page skips the earlier pages' items.
  auto c = expect_ok(split_list_requests({RowRange{21, 22}}, three));
  EXPECT_EQ(c.offsets_requests, (std::vector<RowRange>{{20, 22}}));
  EXPECT_EQ(c.list_requests.front(), (ListRequest{1, true, 11, 50}));

  EXPECT_FALSE(c.refusal.has_value());

  // Rows the pages do not hold end the split: the rows before them stay,
  // the offsets asked stop at the last list, and the job fails with the
  // refusal once they are scheduled.
  struct Refused {
    const char* name;
    std::vector<RowRange> ranges;
    std::vector<RowRange> offsets;
    std::vector<ListRequest> lists;
    const char* error;
  } refused[] = {
      {"past the last page", {{28, 31}}, {{27, 30}}, {{2, true, 11, 50}}, "rows asked past the end of a column"},
      {"after the last page", {{0, 2}, {30, 32}}, {{0, 2}}, {{2, false, 31, 0}}, "rows asked past the end of a column"},
      {"empty", {{0, 2}, {5, 5}}, {{0, 2}}, {{2, false, 31, 0}}, "the rows 5..5 asked"},
      {"before the range ahead", {{5, 7}, {2, 4}}, {{4, 7}}, {{2, true, 31, 0}}, "the rows 2..4 asked"},
      {"inside a range ahead that left its page",
       {{5, 25}, {12, 13}},
       {{4, 25}},
       {{5, true, 31, 0}, {10, false, 21, 30}, {5, false, 11, 50}},
       "the rows 12..13 asked"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // The split succeeds even for refused rows: the usable part and the refusal come back side by
    // side, and the caller has to look at both.
    auto split = expect_ok(split_list_requests(r.ranges, three));
    EXPECT_EQ(split.offsets_requests, r.offsets);
    EXPECT_EQ(std::vector<ListRequest>(split.list_requests.begin(), split.list_requests.end()), r.lists);
    ASSERT_TRUE(split.refusal.has_value());
    EXPECT_EQ(split.refusal->kind(), vexil_core::ErrorKind::Internal);
    EXPECT_NE(split.refusal->display().find(r.error), std::string::npos) << split.refusal->display();
  }
}

TEST(ListRequests, OffsetsTakenFromTheFront) {
  std::deque<ListRequest> q{{5, true, 31, 0}, {5, false, 21, 30}};
  // The count is in stored offsets, not lists: five lists and their extra offset make 6, which
  // uses up the first run exactly.
  EXPECT_EQ(take_list_requests(q, 6), (std::vector<ListRequest>{{5, true, 31, 0}}));
  // The next run has no extra offset, so 2 offsets are 2 lists and 3 lists stay in the queue.
  EXPECT_EQ(take_list_requests(q, 2), (std::vector<ListRequest>{{2, false, 21, 30}}));
  // The remainder of a split run starts after the lists taken.
  EXPECT_EQ(q.front(), (ListRequest{3, false, 21, 30}));
  EXPECT_EQ(take_list_requests(q, 3), (std::vector<ListRequest>{{3, false, 21, 30}}));
  EXPECT_TRUE(q.empty());
}

// ---------------------------------------------------------------------------
// Round trips.

col::ArrayRef int32_items(int n, bool nulls) {
  std::vector<std::optional<int32_t>> v;
  // Nulls fall on items 3, 10, 17 and so on. The values start at -50 and turn positive from item
  // 17, so both signs occur.
  for (int i = 0; i < n; ++i) v.push_back(nulls && i % 7 == 3 ? std::nullopt : std::optional<int32_t>(i * 3 - 50));
  return col::Int32Array::from(v);
}

// 16 items per list on average; every 5th list empty, every 6th null.
std::pair<std::vector<int64_t>, std::vector<bool>> list_shape(int rows) {
  std::vector<int64_t> offsets{0};
  std::vector<bool> valid;
  for (int i = 0; i < rows; ++i) {
    // Lists that are not empty have 3 to 31 items. The first four lists have 0, 2, 17 and 24
    // items, giving the offsets 0, 0, 2, 19, 43.
    int len = i % 5 == 0 ? 0 : (i * 7) % 29 + 3;
    // Runs after the line above and overrides it. List 1 is null and covers 2 items, list 7 is
    // null and covers none; readers must step over the covered items without returning them.
    if (i % 6 == 1) len = i % 12 == 1 ? 2 : 0;  // null lists, some still covering items
    offsets.push_back(offsets.back() + len);
    valid.push_back(i % 6 != 1);
  }
  return {offsets, valid};
}

// The array is built when the test runs, not when the cases are listed. The name becomes part of
// the test's name, so it has to be made of letters, digits or underscores.
struct ListCase {
  std::string name;
  std::function<col::ArrayRef()> make;
};

std::vector<ListCase> list_cases() {
  // The round trip asks for rows up to 120 in every type, so each case must produce exactly this
  // many.
  constexpr int kRows = 120;
  return {
      {"ListInt32",
       [] {
         auto [o, v] = list_shape(kRows);
         return make_list<col::ListArray>(int32_items(int(o.back()), true), o, v);
       }},
      {"LargeListUtf8",
       [] {
         auto [o, v] = list_shape(kRows);
         std::vector<std::optional<std::string>> s;
         // The first character takes two bytes in UTF-8, so byte offsets and character counts
         // differ.
         for (int i = 0; i < o.back(); ++i)
           s.push_back(i % 11 == 4 ? std::nullopt : std::optional<std::string>("é" + std::to_string(i)));
         return make_list<col::LargeListArray>(col::StringArray::from(s), o, v);
       }},
      {"ListOfVectors",
       [] {
         auto [o, v] = list_shape(kRows);
         std::vector<float> f;
         // Eight floats make one item, so the flat values number eight times the last list offset.
         for (int i = 0; i < o.back() * 8; ++i) f.push_back(float(i) * 0.25f);
         auto items = col::FixedSizeListArray::from_values(col::Float32Array::from_values(f), 8).value();
         return make_list<col::ListArray>(items, o, v);
       }},
      {"ListOfStructs",
       [] {
         auto [o, v] = list_shape(kRows);
         int n = int(o.back());
         std::vector<std::optional<std::string>> s;
         for (int i = 0; i < n; ++i)
           s.push_back(i % 4 == 0 ? std::nullopt : std::optional<std::string>("v" + std::to_string(i)));
         col::Fields fields{col::Field::make("a", col::DataType::int32(), true),
                            col::Field::make("b", col::DataType::utf8(), true)};
         // The struct itself has no validity; the nulls sit in its two fields and in the lists
         // around it.
         auto st = col::StructArray::try_new(fields, {int32_items(n, true), col::StringArray::from(s)}, std::nullopt);
         return make_list<col::ListArray>(std::move(st).value(), o, v);
       }},
      {"ListOfLists",
       [] {
         auto [o, v] = list_shape(kRows);
         // The outer lists' last offset is the number of inner lists, and the inner shape brings
         // empty and null lists of its own one level down.
         int inner_rows = int(o.back());
         auto [io, iv] = list_shape(inner_rows);
         std::vector<std::optional<int64_t>> x;
         for (int i = 0; i < io.back(); ++i) x.push_back(i % 5 == 2 ? std::nullopt : std::optional<int64_t>(i));
         auto inner = make_list<col::ListArray>(col::Int64Array::from(x), io, iv);
         return make_list<col::ListArray>(inner, o, v);
       }},
      {"SlicedList",
       [] {
         auto [o, v] = list_shape(kRows + 9);
         // Cuts 7 rows in front and 2 behind. The offsets of the slice begin at 90 and not at 0,
         // and its validity begins inside a byte, so code that assumes a zero start fails here.
         return make_list<col::ListArray>(int32_items(int(o.back()), false), o, v)->slice(7, kRows);
       }},
  };
}

class ListRoundTrip : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListRoundTrip, RangesAndIndicesOverSeveralPages) {
  auto array = GetParam().make();
  // The plain column follows the list's columns in the file, so it also shows that the list takes
  // up the right number of columns and that the rows of both line up.
  auto batch = make_batch({{"l", array}, {"n", int32_items(int(array->len()), true)}});
  // With 8 MiB the column is not cut by memory; with 200 bytes it is, and the page limit is
  // lowered along with it so that larger item data is divided too.
  for (uint64_t cache : {uint64_t(8) << 20, uint64_t(200)}) {
    encoder::EncodingOptions o;
    o.cache_bytes_per_column = cache;
    o.max_page_bytes = cache == 200 ? 512 : o.max_page_bytes;
    // Handed over in pieces of 25 rows, as a writer would: with the small
    // cache every piece ends an offsets page.
    std::vector<col::RecordBatch> pieces;
    // 120 rows make four pieces of 25 and a last one of 20, which the min provides for.
    for (int64_t r = 0; r < batch.num_rows(); r += 25)
      pieces.push_back(batch.slice(r, std::min<int64_t>(25, batch.num_rows() - r)));
    auto e = expect_ok(pv::runtime::block_on(encoder::encode_batches(pieces, o)));
    if (cache == 200) EXPECT_GE(e.page_table[0]->page_infos.size(), 3u) << "offsets pages";
    // The ranges cover a full read, gaps, and the first and last rows of a page or column. The
    // repeated index 3 lies inside a page, where the extra offset is needed for both readings.
    std::vector<RowSelection> selections = {
        RowSelection::ranges({RowRange{0, 120}}),
        RowSelection::ranges({RowRange{0, 2}, RowRange{5, 7}, RowRange{30, 95}}),
        RowSelection::ranges({RowRange{1, 2}, RowRange{119, 120}}),
        RowSelection::indices({0, 3, 3, 17, 64, 65, 118}),
        // Rows that start an offsets page, named twice.
        RowSelection::indices({0, 0, 1, 25, 25, 26}),
    };
    for (const auto& sel : selections) {
      // Batches of 7 rows end in the middle of pages and runs; 1024 is more than any selection, so
      // it yields a single batch.
      for (uint32_t batch_size : {7u, 1024u}) {
        auto got = expect_ok(read(e, sel, batch_size));
        expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ListRoundTrip, ::testing::ValuesIn(list_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ListRoundTrip, ListOfBytesReadsAsEachStringType) {
  // Items [a, b] then nothing then [] : offsets [0, 2, 2, 2], (valid, null, valid).
  auto bytes = col::UInt8Array::from_values({'a', 'b'});
  auto list = make_list<col::ListArray>(bytes, {0, 2, 2, 2}, {true, false, true});
  auto large = make_list<col::LargeListArray>(bytes, {0, 2, 2, 2}, {true, false, true});
  struct Case {
    col::ArrayRef stored;
    col::DataType type;
    col::ArrayRef want;
  };
  // Offset widths must match: lists with 32-bit offsets read as utf8 or binary, those with 64-bit
  // offsets as the large types. The null list must come back as null and the empty one as an empty
  // string.
  std::vector<Case> cases = {
      {list, col::DataType::utf8(), col::StringArray::from({"ab", std::nullopt, ""})},
      {list, col::DataType::binary(), col::BinaryArray::from({"ab", std::nullopt, ""})},
      {large, col::DataType::large_utf8(), col::LargeStringArray::from({"ab", std::nullopt, ""})},
      {large, col::DataType::large_binary(), col::LargeBinaryArray::from({"ab", std::nullopt, ""})},
  };
  for (const auto& c : cases) {
    auto e = encode(make_batch({{"s", c.stored}}));
    // Read the stored lists of bytes as a field of the string type.
    e.schema = col::Schema::make({col::Field::make("s", c.type, true)});
    auto got = expect_ok(read(e, RowSelection::ranges({RowRange{0, 3}}), 2));
    auto joined = concat(e.schema, got);
    EXPECT_TRUE(col::array_equal(*joined.column(0), *c.want))
        << c.type.to_string() << ": " << joined.column(0)->to_string();
  }
  // Bytes that are not UTF-8 are refused for a string field.
  auto bad = make_list<col::ListArray>(col::UInt8Array::from_values({0xC3, 0x28}), {0, 2}, {});
  auto e = encode(make_batch({{"s", bad}}));
  e.schema = col::Schema::make({col::Field::make("s", col::DataType::utf8(), true)});
  auto r = read(e, RowSelection::ranges({RowRange{0, 1}}), 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("UTF-8"), std::string::npos) << r.error().display();
}

// ---------------------------------------------------------------------------
// Reads.

TEST(ListReads, ItemsAreQueuedOnceTheOffsetsArriveWithoutAnyBatchWaiting) {
  auto [o, v] = list_shape(40);
  auto batch = make_batch({{"l", make_list<col::ListArray>(int32_items(int(o.back()), false), o, v)}});
  auto e = encode(batch);
  auto mem = InMemoryEncodingsIo::make(e.data);
  // Held responses keep the offsets unknown, so the request count taken below cannot already
  // include item reads.
  mem->hold_responses(true);
  auto scheduler = expect_ok(pv::runtime::block_on(decoder::DecodeScheduler::try_new(
      e.page_table, decoder::default_column_indices(*e.schema), e.schema, 40, {}, mem, {})));
  auto lines = expect_ok(scheduler->schedule_ranges_collected({RowRange{3, 9}}, {}, mem, nullptr));
  ASSERT_FALSE(lines.empty());
  // Only the offsets are asked for until they are known.
  const uint64_t offsets_requests = mem->num_requests();
  ASSERT_GE(offsets_requests, 1u);
  EXPECT_EQ(mem->release_held(), offsets_requests);
  // The indirect task then queues the item rows on its own.
  for (int i = 0; i < 2000 && mem->num_requests() == offsets_requests; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(mem->num_requests(), offsets_requests);
  auto item_request = mem->requests().back();
  // Item rows of lists 3..8 and nothing else: 4 bytes per item.
  uint64_t items = uint64_t(o[9] - o[3]);
  EXPECT_EQ(item_request.bytes(), items * 4);
  // Holding is switched off first; in the other order, a request made in between would be held
  // with nobody left to release it.
  mem->hold_responses(false);
  mem->release_held();
}

TEST(ListReads, BatchOfOnlyEmptyAndNullListsReadsNoItems) {
  auto items = int32_items(6, false);
  // Lists 0 and 5 hold three items each, so the item column is not empty. The rows asked, 1..5,
  // are the empty and null lists between them, all with offsets 3 to 3.
  auto batch = make_batch(
      {{"l", make_list<col::ListArray>(items, {0, 3, 3, 3, 3, 3, 6}, {true, true, false, true, false, true})}});
  encoder::EncodingOptions o;
  auto e = encode(batch, o);
  auto mem = InMemoryEncodingsIo::make(e.data);
  auto sel = RowSelection::ranges({RowRange{1, 5}});
  auto got = expect_ok(read(e, sel, 16, mem));
  expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  // One request for the offsets page, none for items.
  EXPECT_EQ(mem->num_requests(), 1u);
}

TEST(ListReads, FailedReadsReachTheBatchAsErrors) {
  auto [o, v] = list_shape(40);
  auto batch = make_batch({{"l", make_list<col::ListArray>(int32_items(int(o.back()), false), o, v)}});
  auto e = encode(batch);
  // Request 0 reads the offsets, request 1 the items.
  for (uint64_t failing : {0u, 1u}) {
    auto mem = InMemoryEncodingsIo::make(e.data);
    mem->fail_request(failing);
    auto r = read(e, RowSelection::ranges({RowRange{0, 40}}), 16, mem);
    ASSERT_FALSE(r.has_value()) << "request " << failing;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO) << r.error().display();
  }
}

TEST(ListReads, DamagedOffsetsPagesFailTheRead) {
  auto [o, v] = list_shape(30);
  auto batch = make_batch({{"l", make_list<col::ListArray>(int32_items(int(o.back()), false), o, v)}});
  auto e = encode(batch);
  using ListMsg = ::pb::vexil::encodings::List;
  // Wraps an edit of the list description into a function that applies it to an encoded batch, so
  // the cases below name just the field they change.
  auto damage_list = [](std::function<void(ListMsg&)> f) {
    return [f](encoder::EncodedBatch& b) {
      // Copying the batch copies pointers to its columns, so the column is cloned before the edit;
      // changing it in place would damage `e` for the cases that follow.
      auto column = std::make_shared<decoder::ColumnInfo>(*b.page_table[0]);
      auto encoding = *column->page_infos[0].encoding.as_legacy();
      // The cast lets the edit write to `encoding`, which is a local copy and not const, so the
      // page's own description is untouched until the next line replaces it.
      f(const_cast<ListMsg&>(*encoding.get_list()));
      column->page_infos[0].encoding = PageEncoding::legacy(encoding);
      b.page_table[0] = column;
    };
  };
  struct Case {
    const char* name;
    std::function<void(encoder::EncodedBatch&)> damage;
    std::string message;
  };
  std::vector<Case> cases = {
      {"adjustment 0", damage_list([](ListMsg& l) { l.null_offset_adjustment = 0; }), "adjustment of 0"},
      {"adjustment below the stored ends", damage_list([](ListMsg& l) { l.null_offset_adjustment = 5; }),
       "End is less than start"},
      {"no offsets encoding", damage_list([](ListMsg& l) { l.offsets.reset(); }), "lacks the encoding"},
      {"items past the item column",
       [](encoder::EncodedBatch& b) {
         auto column = std::make_shared<decoder::ColumnInfo>(*b.page_table[1]);
         // The offsets still point at all the items, but the item column now claims five rows
         // fewer, so the last item ranges run past its end.
         column->page_infos[0].num_rows -= 5;
         b.page_table[1] = column;
       },
       "of an item column with"},
  };
  for (const auto& c : cases) {
    auto damaged = e;
    c.damage(damaged);
    // All 30 rows are read, so the damage is met wherever in the page it shows, including at the
    // very last items.
    auto r = read(damaged, RowSelection::ranges({RowRange{0, 30}}), 8);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile) << c.name << ": " << r.error().display();
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.name << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
