// Every index kind, trained on random columns with nulls and reloaded
// through a fresh store, answers exactly what a brute-force filter of the
// rows selects, and counts what it selects as many; so do its updates and
// remaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>

#include "test_util.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/label_list.h"

namespace vexil_index::scalar {
namespace {

using namespace scalar::testing;
using btree::OrderableScalarValue;
namespace mask = vexil_core::utils::mask;

// Every random column draws its codes from 0 to 39, so values repeat heavily: 9000 rows with a
// tenth null leave about 200 rows per code. The queries use codes such as -3 and 42 to ask for
// values no row was given.
constexpr int kDomain = 40;

// Values of one column type made from integer codes; codes outside
// [0, kDomain) give values beyond the column's.
struct Kind {
  std::string name;
  DataType type;
  // Makes one slot per code, in order; an empty optional becomes a null slot. Queries get their
  // values through the same function, so their type is exactly the column's.
  std::function<col::ArrayRef(const std::vector<std::optional<int>>&)> make;
};

// Value order need not follow code order. Numbers and dates rise with the code, but as text k25
// sorts before k5, and booleans keep just the code's lowest bit, so code 42 is false and does
// match rows.
std::vector<Kind> kinds() {
  // Lifts a function on int to one on a list of optional codes: nulls pass through untouched and
  // the element type is whatever the function returns for an int.
  auto map = [](auto f) {
    return [f](const std::vector<std::optional<int>>& codes) {
      std::vector<std::optional<decltype(f(0))>> out;
      for (auto c : codes) out.push_back(c ? std::optional(f(*c)) : std::nullopt);
      return out;
    };
  };
  return {
      {"Int32", DataType::int32(),
       [=](auto& c) -> col::ArrayRef {
         // Crosses zero within the domain: code 0 gives -50, code 16 gives -2 and code 39 gives
         // 67, so negative keys are ordered too.
         return col::Int32Array::from(map([](int k) { return int32_t(k * 3 - 50); })(c));
       }},
      {"Int64", DataType::int64(),
       [=](auto& c) -> col::ArrayRef {
         return col::Int64Array::from(map([](int k) { return int64_t(k) * 1000003; })(c));
       }},
      {"Float64", DataType::float64(),
       [=](auto& c) -> col::ArrayRef { return col::Float64Array::from(map([](int k) { return k * 0.5 - 3.25; })(c)); }},
      {"Utf8", DataType::utf8(),
       [=](auto& c) -> col::ArrayRef {
         return col::StringArray::from(map([](int k) { return "k" + std::to_string(k); })(c));
       }},
      {"Boolean", DataType::boolean(),
       [=](auto& c) -> col::ArrayRef { return col::BooleanArray::from(map([](int k) { return (k & 1) != 0; })(c)); }},
      {"Date32", DataType::date32(),
       [=](auto& c) -> col::ArrayRef {
         return col::Date32Array::from(map([](int k) { return int32_t(k * 7 - 100); })(c), DataType::date32());
       }},
  };
}

// Builds a one-row array and reads it back as a scalar. A query value thus takes the same path as
// the values in Rows, and a null code gives a null of the column's type.
ScalarValue value_of(const Kind& k, std::optional<int> code) {
  auto a = k.make({code});
  return ScalarValue::from_array(*a, 0);
}

// Row r is values[r], ids[r] and scalars[r]; whoever builds one must pass as many ids as values,
// in the same order.
struct Rows {
  col::ArrayRef values;
  std::vector<uint64_t> ids;
  std::vector<ScalarValue> scalars;  // values as scalars, for the brute force

  Rows(col::ArrayRef v, std::vector<uint64_t> i) : values(std::move(v)), ids(std::move(i)) {
    // Reads the member, not the parameter v, which has been moved from by now.
    for (int64_t r = 0; r < values->len(); ++r) scalars.push_back(ScalarValue::from_array(*values, r));
  }
};

// Ids follow from first_id alone and come out ascending, so two calls with id ranges far enough
// apart give sets that can be joined without duplicates.
Rows random_rows(const Kind& k, size_t n, std::mt19937& rng, uint64_t first_id = 0, bool nulls = true) {
  std::vector<std::optional<int>> codes;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i) {
    // About one row in ten is null. With nulls off the first draw is skipped altogether, so the
    // same seed then yields another sequence of codes.
    codes.push_back(nulls && rng() % 10 == 0 ? std::nullopt : std::optional<int>(int(rng() % kDomain)));
    const uint64_t r = first_id + i;
    // A row address holds the fragment in its upper 32 bits and the offset in the lower ones, at
    // 3000 rows per fragment. Row 20000 becomes fragment 6, offset 2000. The 9000 base rows fill
    // fragments 0 to 2 and the 2500 added ones lie in 6 and 7, which leaves fragment 9 free for
    // compaction().
    ids.push_back(((r / 3000) << 32) | (r % 3000));
  }
  return {k.make(codes), ids};
}

// Orders by the btree's own key comparison, so the brute force and the index agree on what comes
// first for each type.
bool less(const ScalarValue& a, const ScalarValue& b) {
  return btree::KeyLess{}(OrderableScalarValue{a}, OrderableScalarValue{b});
}
// Equality is taken from the same order: neither value comes before the other. matches() rules
// nulls out before it calls this.
bool equal(const ScalarValue& a, const ScalarValue& b) { return !less(a, b) && !less(b, a); }

// Decides one row by itself. Null here is a value that can be asked for: Equals(null) and a null
// in an IN list both select null rows, while a range selects none of them, even when it is
// unbounded on both sides.
bool matches(const SargableQuery& q, const ScalarValue& v) {
  const auto& var = q.variant();
  if (std::holds_alternative<SargableQuery::IsNull>(var)) return v.is_null();
  if (auto* e = std::get_if<SargableQuery::Equals>(&var))
    return e->value.is_null() ? v.is_null() : (!v.is_null() && equal(v, e->value));
  if (auto* in = std::get_if<SargableQuery::IsIn>(&var)) {
    // An empty list falls through to false, and a value listed twice still selects the row once.
    for (const auto& x : in->values)
      if (x.is_null() ? v.is_null() : (!v.is_null() && equal(v, x))) return true;
    return false;
  }
  // Only the four variants handled here are supported; std::get throws for a query of another one.
  const auto& r = std::get<SargableQuery::Range>(var);
  if (v.is_null()) return false;
  // Each of the four checks can only reject. An unbounded side matches none of them and so sets no
  // limit. An excluded bound rejects the bound itself: for lower 12 and value 12, less(12, 12) is
  // false and the row is dropped.
  if (auto* i = std::get_if<Included>(&r.lower); i && less(v, i->value)) return false;
  if (auto* e = std::get_if<Excluded>(&r.lower); e && !less(e->value, v)) return false;
  if (auto* i = std::get_if<Included>(&r.upper); i && less(i->value, v)) return false;
  if (auto* e = std::get_if<Excluded>(&r.upper); e && !less(v, e->value)) return false;
  return true;
}

std::vector<uint64_t> brute(const std::vector<Rows>& data, const SargableQuery& q) {
  std::vector<uint64_t> out;
  for (const auto& d : data)
    for (size_t i = 0; i < d.scalars.size(); ++i)
      if (matches(q, d.scalars[i])) out.push_back(d.ids[i]);
  // The rows are visited in data order, which is not id order once compaction() has put moved rows
  // of fragment 9 between the others; the results are compared as ascending lists.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Makes 11 point, null and IN queries, then nine bound combinations for each of six value pairs.
// That is 65 queries, or 59 when the range open at both ends is left out of each pair.
std::vector<ScalarQueryRef> queries(const Kind& k, bool with_unbounded_range) {
  std::vector<ScalarQueryRef> qs;
  const ScalarValue null = ScalarValue::null(k.type);
  for (int c : {-3, 0, 7, 21, kDomain - 1, kDomain + 2}) qs.push_back(SargableQuery::equals_value(value_of(k, c)));
  qs.push_back(SargableQuery::equals_value(null));
  qs.push_back(SargableQuery::is_null());
  qs.push_back(SargableQuery::is_in({}));
  // Code 3 is listed twice and 45 lies outside the domain: the duplicate must not add to a count
  // and the absent value must not disturb the others.
  qs.push_back(SargableQuery::is_in({value_of(k, 3), value_of(k, 30), value_of(k, 3), value_of(k, kDomain + 5)}));
  qs.push_back(SargableQuery::is_in({value_of(k, 11), null}));
  // Besides a plain span these cover reversed bounds (25 to 5), a single value (12 to 12, which
  // selects rows only if both ends are included), spans that stick out below or above the domain,
  // and the whole domain. For text the reversal swaps: k5 to k25 is the empty one and k25 to k5 is
  // not.
  const std::vector<std::pair<int, int>> pairs{{5, 25}, {25, 5}, {12, 12}, {-5, 3}, {38, 60}, {0, kDomain - 1}};
  for (auto [a, b] : pairs) {
    const ScalarValue lo = value_of(k, a), hi = value_of(k, b);
    const std::vector<Bound> lowers{Unbounded{}, Included{lo}, Excluded{lo}};
    const std::vector<Bound> uppers{Unbounded{}, Included{hi}, Excluded{hi}};
    for (const auto& l : lowers)
      for (const auto& u : uppers) {
        // The caller decides whether the range without any bound is asked; the btree checks leave
        // it out and the bitmap checks include it.
        if (!with_unbounded_range && std::holds_alternative<Unbounded>(l) && std::holds_alternative<Unbounded>(u))
          continue;
        qs.push_back(SargableQuery::range(l, u));
      }
  }
  return qs;
}

// The fragments of the row addresses, ascending.
std::vector<uint32_t> fragments_of(const std::vector<uint64_t>& addresses) {
  // The upper half of an address is its fragment. Many rows share one, hence the sort and unique
  // below.
  std::vector<uint32_t> out;
  for (uint64_t a : addresses) out.push_back(uint32_t(a >> 32));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A count the index gives without listing the rows equals the rows a brute
// force finds; `ranges_counted`: every range must be counted so. The whole
// index is counted (`fragments` are all of its rows'), nothing left out.
void check_count(const std::string& what, const ScalarIndexInterface& index, const ScalarQueryRef& q, size_t want,
                 bool ranges_counted, const std::vector<uint32_t>& fragments) {
  ScalarIndexInterface::CountScope scope;
  scope.fragments = fragments;
  // Goes together with the fragment list: the caller must pass the fragments of every row in the
  // index, or the count and the brute force would cover different rows.
  scope.covers_index = true;
  auto n = wait(index.count_rows(q, scope));
  // A failed ASSERT leaves only this helper; the calling test goes on with its next query.
  ASSERT_TRUE(n.has_value()) << what << " " << q->debug() << ": " << n.error().display();
  // An index may decline to count by returning an empty optional, which is a failure just for
  // ranges, and just when the caller demands it.
  if (ranges_counted && std::holds_alternative<SargableQuery::Range>(query_cast<SargableQuery>(*q)->variant()))
    EXPECT_TRUE(n.value().has_value()) << what << " " << q->debug();
  // Tests for the presence of a count, not for a non-zero one, so a count of 0 is compared as
  // well.
  if (n.value()) EXPECT_EQ(*n.value(), want) << what << " " << q->debug();
}

// The rows an index lists without its set made are its search's, ascending,
// and so are those it finds at once; `ranges_listed`: ranges must be listed
// so, and found at once.
void check_listed(const std::string& what, const ScalarIndexInterface& index, const ScalarQueryRef& q,
                  const std::vector<uint64_t>& want, bool ranges_listed) {
  // The result holds an optional: an error fails the check, an empty optional means the index does
  // not list this query, and an empty list is an answer that must equal want.
  auto listed = wait(index.search_addresses(q));
  ASSERT_TRUE(listed.has_value()) << what << " " << q->debug() << ": " << listed.error().display();
  if (ranges_listed && std::holds_alternative<SargableQuery::Range>(query_cast<SargableQuery>(*q)->variant())) {
    EXPECT_TRUE(listed.value().has_value()) << what << " " << q->debug();
  }
  if (listed.value()) {
    EXPECT_EQ(*listed.value(), want) << what << " " << q->debug();
  }
  // Found at once where the index can (its page file opened by the search
  // before, and mapped): the same rows. Ranges listed so are found so.
  auto now = index.search_addresses_at_once(*q);
  if (ranges_listed && std::holds_alternative<SargableQuery::Range>(query_cast<SargableQuery>(*q)->variant())) {
    EXPECT_TRUE(now.has_value()) << what << " " << q->debug();
  }
  // The nesting is the reverse of the one above: here the optional is outside, empty when the rows
  // can't be had at once, and the result with its possible error is inside.
  if (now) {
    ASSERT_TRUE(now->has_value()) << what << " " << q->debug() << ": " << now->error().display();
    EXPECT_EQ(now->value(), want) << what << " " << q->debug();
  }
}

// Runs every query of queries() through search, count and both listings and holds each against one
// brute-force answer. The data must be exactly the rows the index should hold now, so after an
// update or a remap callers pass the joined or remapped rows.
void check_index(const std::string& what, const ScalarIndexInterface& index, const Kind& k,
                 const std::vector<Rows>& data, bool with_unbounded_range, bool ranges_counted = false) {
  std::vector<uint64_t> all_ids;
  for (const auto& rows : data) all_ids.insert(all_ids.end(), rows.ids.begin(), rows.ids.end());
  const std::vector<uint32_t> fragments = fragments_of(all_ids);
  for (const auto& q : queries(k, with_unbounded_range)) {
    // Search has to come before check_listed(), whose lookup at once relies on a page file that a
    // search has already opened.
    auto got = wait(index.search(q));
    ASSERT_TRUE(got.has_value()) << what << " " << q->debug() << ": " << got.error().display();
    const auto want = brute(data, *query_cast<SargableQuery>(*q));
    EXPECT_EQ(row_ids(got.value()), want) << what << " " << k.name << " " << q->debug();
    check_count(what + " " + k.name, index, q, want.size(), ranges_counted, fragments);
    // Listing stays optional here: whatever the index does list must be right, but declining is
    // accepted.
    check_listed(what + " " + k.name, index, q, want, false);
  }
}

// One batch per set of rows, in their random order. The schema is the first batch's, so data must
// not be empty and its sets must share one type.
std::unique_ptr<TrainingFeed> feed_of(const std::vector<Rows>& data) {
  std::vector<RecordBatch> batches;
  for (const auto& d : data) batches.push_back(pair_batch(d.values, d.ids));
  return batches_training_feed(batches[0].schema(), batches);
}

// The rows of `data` sorted by value, nulls first, as one stream.
SendableRecordBatchStream sorted_stream(const std::vector<Rows>& data) {
  std::vector<RecordBatch> batches;
  for (const auto& d : data) batches.push_back(pair_batch(d.values, d.ids));
  auto all = col::concat_batches(batches[0].schema(), batches).value();
  // Sorts ascending with nulls first by the value column; the row ids follow through the take
  // below.
  auto idx = col::lexsort_to_indices({{all.column(0), col::SortOptions{false, true}}}).value();
  auto sorted = col::take_record_batch(all, *idx).value();
  std::vector<RecordBatch> parts;
  // Cut into batches of at most 1000 rows, so 2500 rows arrive as 1000, 1000 and 500, and runs of
  // one value may cross a batch boundary.
  for (int64_t s = 0; s < sorted.num_rows(); s += 1000)
    parts.push_back(sorted.slice(s, std::min<int64_t>(1000, sorted.num_rows() - s)));
  return pv::query::memory_stream(sorted.schema(), parts);
}

// Moves every 7th row to fragment 9 and deletes every 5th.
std::pair<RowAddrMapping, std::vector<Rows>> compaction(const std::vector<Rows>& data) {
  // Holds entries only for rows that change: a new address for a moved row, an empty optional for
  // a deleted one. Rows that stay where they are have no entry, and a remap must leave them alone.
  RowAddrMapping m;
  std::vector<Rows> out;
  // Counts on across all the sets, so that moved rows from different sets never share an address
  // in fragment 9.
  uint32_t next = 0;
  for (const auto& d : data) {
    std::vector<uint32_t> keep;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < d.ids.size(); ++i) {
      // The position within the set decides, not the id, and deletion is tested first. Rows 0, 5
      // and 10 go; row 7 moves to offset 0 of fragment 9, row 14 to offset 1; row 35, a multiple
      // of both, is deleted and uses up no offset.
      if (i % 5 == 0) {
        m[d.ids[i]] = std::nullopt;
      } else if (i % 7 == 0) {
        const uint64_t to = (uint64_t(9) << 32) | next++;
        m[d.ids[i]] = to;
        keep.push_back(uint32_t(i));
        ids.push_back(to);
      } else {
        keep.push_back(uint32_t(i));
        ids.push_back(d.ids[i]);
      }
    }
    // Takes the kept values in the order their ids were pushed, which keeps values and ids aligned
    // for the Rows constructor.
    out.push_back(Rows{col::take_u32(*d.values, keep).value(), ids});
  }
  return {std::move(m), std::move(out)};
}

// Takes one btree through its life for each kind: train, load, update, remap. Each step writes to
// a store of its own and works on the index loaded from the step before, so an error made early
// also shows up in later checks.
TEST(ScalarIndexOracleTest, BTreeMatchesBruteForce) {
  std::mt19937 rng(7);
  for (const auto& k : kinds()) {
    TempDir dir;
    std::vector<Rows> data{random_rows(k, 9000, rng)};
    auto store = local_store(dir, "bt");
    ASSERT_TRUE(
        wait(btree::train_btree_index(feed_of(data), flat::flat_index_metadata_new(k.type), store, 4096)).has_value());
    // Loaded through a second store on the same directory, so the answers come from what training
    // wrote and not from objects it left in memory.
    auto index = wait(btree::load_btree_index(local_store(dir, "bt"))).value();
    check_index("btree", *index, k, data, false);

    // Update: the old rows and new ones, as a retrain on the union would.
    std::vector<Rows> more{random_rows(k, 2500, rng, 20000)};
    auto updated_store = local_store(dir, "bt2", store.get());
    // The btree is given its new rows sorted by value; the bitmap test below passes them unsorted.
    ASSERT_TRUE(wait(index->update(sorted_stream(more), updated_store)).has_value());
    auto updated = wait(btree::load_btree_index(updated_store)).value();
    std::vector<Rows> both{data[0], more[0]};
    check_index("btree update", *updated, k, both, false);

    // Remap with moves and deletions: pages and lookup as a retrain on the
    // remapped rows.
    auto [mapping, remapped] = compaction(both);
    // Remaps the updated index, not the first one, so moved and deleted rows come from the old and
    // the new data alike.
    auto remap_store = local_store(dir, "bt3", store.get());
    ASSERT_TRUE(wait(updated->remap(mapping, remap_store)).has_value());
    auto after = wait(btree::load_btree_index(remap_store)).value();
    check_index("btree remap", *after, k, remapped, false);
    auto retrain_store = local_store(dir, "bt4", store.get());
    ASSERT_TRUE(
        wait(btree::train_btree_index(feed_of(remapped), flat::flat_index_metadata_new(k.type), retrain_store, 4096))
            .has_value());
    // Both lookup files are read for as many rows as the remapped index has pages, and only
    // columns 0 and 2 are compared.
    auto a = wait(wait(remap_store->open_file("page_lookup.vexil"))
                      .value()
                      ->read_rows(0, after->all_pages().size(), std::nullopt));
    auto b = wait(wait(retrain_store->open_file("page_lookup.vexil"))
                      .value()
                      ->read_rows(0, after->all_pages().size(), std::nullopt));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(col::array_equal(*a.value().column(0), *b.value().column(0))) << k.name;
    EXPECT_TRUE(col::array_equal(*a.value().column(2), *b.value().column(2))) << k.name;
  }
}

// Whether the process maps the file at `path` (a line of /proc/self/maps).
bool mapped_by_process(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The path ends a line of the maps file, so comparing the tail is enough. The length check comes
  // first because the subtraction would wrap around on a shorter line.
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

// In the engine's data-file format, a search over many pages without nulls
// goes by binary search over their values and reads only the matched rows'
// ids; searches over few pages, and over pages holding nulls, read them
// whole. Values repeat across page bounds. A local page file is read
// through a mapping unless VEXIL_MAP_DATA_FILES=0, with the same answers.
TEST(ScalarIndexOracleTest, BTreeInDataFilesMatchesBruteForce) {
  // The environment variable is global to the process, so each setting is put in place before any
  // store is made under it, and the test clears it at the end.
  struct Setting {
    const char* value;  // of VEXIL_MAP_DATA_FILES; null: unset
    bool mapped;
  };
  const Setting settings[] = {{nullptr, true}, {"0", false}};
  std::mt19937 rng(11);
  for (const auto& setting : settings) {
    if (setting.value) {
      ::setenv("VEXIL_MAP_DATA_FILES", setting.value, 1);
    } else {
      ::unsetenv("VEXIL_MAP_DATA_FILES");
    }
    for (const auto& k : kinds()) {
      // Leaves the kinds Int32, Int64, Float64 and Date32.
      if (k.name == "Utf8" || k.name == "Boolean") continue;
      for (bool nulls : {false, true})
        for (uint32_t page_rows : {7u, 64u}) {
          // Declared first and thus destroyed last, after the store and the index that use the
          // directory.
          TempDir dir;
          std::vector<Rows> data{random_rows(k, 9000, rng, 0, nulls)};
          auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                                     pv::objectstore::Path::from_absolute_path(dir.path()).value(),
                                                     vexil_core::cache::metadata_cache_new(1 << 20));
          ASSERT_TRUE(
              wait(btree::train_btree_index(feed_of(data), flat::flat_index_metadata_new(k.type), store, page_rows))
                  .has_value());
          auto index = wait(btree::load_btree_index(store)).value();
          const std::string what = "btree of " + std::to_string(page_rows) + "-row pages" +
                                   (nulls ? " with nulls" : "") + (setting.mapped ? ", mapped" : ", unmapped");
          // Ranges are counted in the pages unless nulls are among them.
          check_index(what, *index, k, data, false, !nulls);
          // Must come after the searches, which open the page file, and before the index is
          // released.
          EXPECT_EQ(mapped_by_process((dir.path() / "page_data.vexil").string()), setting.mapped) << what;
          // The store is still alive here, so the check that follows also shows that neither it
          // nor its cache holds on to the mapping.
          index.reset();
          EXPECT_FALSE(mapped_by_process((dir.path() / "page_data.vexil").string())) << what << ": kept mapped";
        }
    }
  }
  ::unsetenv("VEXIL_MAP_DATA_FILES");
}

// Searches over many pages guess where a number lies from the page's
// bounds; values spread evenly, bunched at one end, in long runs of one
// value or with gaps must all be found as a brute force finds them, by
// equality, long IN lists (present and absent values) and ranges.
TEST(ScalarIndexOracleTest, BTreeProbesOverUnevenSpreadsMatchBruteForce) {
  // These kinds have no make function, and calling an empty std::function throws, so value_of()
  // and queries() can't be used with them; the test builds its arrays and queries itself.
  const Kind int64{"Int64", DataType::int64(), nullptr};
  const Kind float64{"Float64", DataType::float64(), nullptr};
  struct Spread {
    std::string name;
    std::function<double(size_t)> value;  // of the i-th of 20,000 rows, any order
  };
  // Even values run from 0 to 59,997 in steps of 3. Bunched ones grow with the fourth power, so as
  // integers the first 178 rows are all 0 while the last is near 160 million. Runs give 67 values
  // of up to 300 rows each, longer than a page of 256. Gaps put the odd rows below 20,000 and
  // spread the even ones up to 19,998,000.
  const std::vector<Spread> spreads{
      {"even", [](size_t i) { return double(i * 3); }},
      {"bunched", [](size_t i) { return std::pow(double(i % 20000), 4) / 1e9; }},
      {"runs", [](size_t i) { return double((i * 7919 % 20000) / 300); }},
      {"gaps", [](size_t i) { return double(i % 2 ? i : i * 1000); }},
  };
  std::mt19937 rng(5);
  for (const auto& spread : spreads)
    for (const Kind* k : {&int64, &float64}) {
      const size_t n = 20000;
      std::vector<double> raw(n);
      std::vector<uint64_t> ids(n);
      for (size_t i = 0; i < n; ++i) {
        // Rounded before it is stored, so raw holds exactly the number the Int64 column gets, and
        // predicates over raw describe the column.
        raw[i] = k == &int64 ? std::floor(spread.value(i)) : spread.value(i);
        ids[i] = i;
      }
      auto as_array = [&](const std::vector<double>& v) -> col::ArrayRef {
        if (k == &int64) {
          std::vector<int64_t> w(v.begin(), v.end());
          return col::Int64Array::from_values(std::move(w));
        }
        return col::Float64Array::from_values(std::vector<double>(v));
      };
      std::vector<Rows> data{Rows(as_array(raw), ids)};
      TempDir dir;
      auto store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                                 pv::objectstore::Path::from_absolute_path(dir.path()).value(),
                                                 vexil_core::cache::metadata_cache_new(1 << 20));
      ASSERT_TRUE(
          wait(btree::train_btree_index(feed_of(data), flat::flat_index_metadata_new(k->type), store, 256)).has_value());
      auto index = wait(btree::load_btree_index(store)).value();
      // Makes sure the index has many pages, as the probing under test needs: 20,000 rows at 256 a
      // page come to 79.
      ASSERT_GT(index->all_pages().size(), 32u);
      auto scalar = [&](double v) { return ScalarValue::from_array(*as_array({v}), 0); };
      // Each query with the rows it must find, worked out over the numbers.
      std::vector<std::pair<ScalarQueryRef, std::function<bool(double)>>> qs;
      std::vector<ScalarValue> present, mixed;
      std::set<double> present_set, mixed_set;
      for (int j = 0; j < 300; ++j) {
        const double v = raw[rng() % n];
        // Odd turns keep a present value; even ones shift it, by 1 to 3 for integers and by 0.5
        // for floats. A shifted value may exist too: in the even spread 6 + 3 is 9, which is a
        // row. The expected answer therefore looks the value up in a set and does not assume it is
        // absent.
        const double m = j % 2 ? v : (k == &int64 ? v + 1 + double(rng() % 3) : v + 0.5);
        present.push_back(scalar(v));
        mixed.push_back(scalar(m));
        present_set.insert(v);
        mixed_set.insert(m);
      }
      // The sets are captured by reference and must outlive qs's use below; the later predicates
      // copy their numbers, which are gone after each turn of the loop.
      qs.emplace_back(SargableQuery::is_in(present), [&](double x) { return present_set.count(x) > 0; });
      qs.emplace_back(SargableQuery::is_in(mixed), [&](double x) { return mixed_set.count(x) > 0; });
      for (int j = 0; j < 20; ++j) {
        const double v = raw[rng() % n];
        qs.emplace_back(SargableQuery::equals_value(scalar(v)), [v](double x) { return x == v; });
      }
      std::vector<double> ascending = raw;
      std::sort(ascending.begin(), ascending.end());
      for (int j = 0; j < 30; ++j) {
        double a = raw[rng() % n], b = raw[rng() % n];
        if (j >= 20) {
          // Narrow ranges, ending within a page or two.
          const size_t at = rng() % (n - 12);
          a = ascending[at];
          b = ascending[at + 1 + j % 11];
        }
        // Only the randomly drawn pairs can be reversed; the narrow ones come from sorted values.
        if (b < a) std::swap(a, b);
        qs.emplace_back(SargableQuery::range(Included{scalar(a)}, Excluded{scalar(b)}),
                        [a, b](double x) { return x >= a && x < b; });
        qs.emplace_back(SargableQuery::range(Excluded{scalar(a)}, Included{scalar(b)}),
                        [a, b](double x) { return x > a && x <= b; });
      }
      for (const auto& [q, keep] : qs) {
        std::vector<uint64_t> want;
        // The ids rise with i, so the list is ascending without a sort.
        for (size_t i = 0; i < n; ++i)
          if (keep(raw[i])) want.push_back(ids[i]);
        auto got = wait(index->search(q));
        ASSERT_TRUE(got.has_value()) << spread.name << " " << k->name << ": " << got.error().display();
        EXPECT_EQ(row_ids(got.value()), want) << spread.name << " " << k->name << " " << q->debug().substr(0, 200);
        // The columns hold no nulls, so ranges must be counted, and below also listed and found at
        // once; declining is a failure here.
        check_count(spread.name + " " + k->name, *index, q, want.size(), true, fragments_of(ids));
        check_listed(spread.name + " " + k->name, *index, q, want, true);
      }
    }
}

// The same life cycle as the btree's, also with the range that has no bound on either side, which
// must select every row but the nulls.
TEST(ScalarIndexOracleTest, BitmapMatchesBruteForce) {
  std::mt19937 rng(11);
  for (const auto& k : kinds()) {
    TempDir dir;
    std::vector<Rows> data{random_rows(k, 6000, rng)};
    auto store = local_store(dir, "bm");
    ASSERT_TRUE(wait(bitmap::build_bitmap_index(feed_of(data), store)).has_value());
    auto index = wait(bitmap::load_bitmap_index(local_store(dir, "bm"))).value();
    check_index("bitmap", *index, k, data, true);

    std::vector<Rows> more{random_rows(k, 1500, rng, 20000)};
    auto updated_store = local_store(dir, "bm2", store.get());
    // The new rows come as one batch in random order, with nulls among them.
    ASSERT_TRUE(
        wait(index->update(pv::query::memory_stream(pair_schema(k.type), {pair_batch(more[0].values, more[0].ids)}),
                           updated_store))
            .has_value());
    auto updated = wait(bitmap::load_bitmap_index(updated_store)).value();
    std::vector<Rows> both{data[0], more[0]};
    check_index("bitmap update", *updated, k, both, true);

    auto [mapping, remapped] = compaction(both);
    auto remap_store = local_store(dir, "bm3", store.get());
    ASSERT_TRUE(wait(updated->remap(mapping, remap_store)).has_value());
    check_index("bitmap remap", *wait(bitmap::load_bitmap_index(remap_store)).value(), k, remapped, true);
  }
}

// --- label lists ----------------------------------------------------------------

struct ListRows {
  col::ArrayRef lists;  // List or LargeList of Utf8
  // The outer optional is a null list, the inner one a null label inside a list; an empty vector
  // is a list without labels, which differs from a null list.
  std::vector<std::optional<std::vector<std::optional<std::string>>>> rows;
  std::vector<uint64_t> ids;
};

// O is the offset type the list array needs: 32 bits for List, 64 for LargeList. With three pads,
// the rows [t2, t3] and null give offsets 0, 1, 2, 3, 5, 6: the null row spans a leftover t1 that
// must never be found.
template <class ListT, class O>
col::ArrayRef make_lists(const std::vector<std::optional<std::vector<std::optional<std::string>>>>& rows, size_t pad) {
  // `pad` leading rows are built and sliced away, so the array starts at a
  // non-zero offset.
  std::vector<O> offsets{0};
  std::vector<std::optional<std::string>> items;
  std::vector<bool> valid;
  for (size_t p = 0; p < pad; ++p) {
    items.push_back("pad");
    offsets.push_back(O(items.size()));
    valid.push_back(true);
  }
  for (const auto& r : rows) {
    if (r) {
      for (const auto& it : *r) items.push_back(it);
    } else if (valid.size() % 2 == 0) {
      // A null row may span elements that a writer left in place; they
      // are none of the row's labels.
      items.push_back("t1");
    }
    // Pushed for every row, null or not, since the array needs one offset more than it has rows.
    offsets.push_back(O(items.size()));
    valid.push_back(r.has_value());
  }
  auto item_field = col::Field::make("item", DataType::utf8(), true);
  std::vector<bool> bools(valid.begin(), valid.end());
  // std::vector<bool> packs its bits and can't be viewed as a span of bool, so the flags are
  // copied to a plain array.
  std::unique_ptr<bool[]> raw(new bool[bools.size()]);
  for (size_t i = 0; i < bools.size(); ++i) raw[i] = bools[i];
  auto nulls = col::NullBuffer::from_bits_if_nulls(
      col::BooleanBuffer::from_bools(std::span<const bool>(raw.get(), bools.size())));
  auto list =
      ListT::try_new(item_field, col::Buffer::from_vector(offsets), col::StringArray::from(items), nulls).value();
  // Only the slice goes out, so positions in the result match rows again, while the offsets and
  // labels beneath it still begin with the padding.
  return list->slice(int64_t(pad), int64_t(rows.size()));
}

// No draw depends on large, so one seed gives the same rows in both list types.
ListRows random_lists(std::mt19937& rng, size_t n, bool large, uint64_t first_id = 0) {
  ListRows out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned r = rng() % 12;
    if (r == 0) {
      out.rows.push_back(std::nullopt);
    } else {
      std::vector<std::optional<std::string>> l;
      const unsigned len = rng() % 5;  // empty lists too
      for (unsigned j = 0; j < len; ++j) {
        if (rng() % 15 == 0)
          l.push_back(std::nullopt);
        else
          l.push_back("t" + std::to_string(rng() % 9));
      }
      out.rows.push_back(l);
    }
    out.ids.push_back(first_id + i);
  }
  out.lists =
      large ? make_lists<col::LargeListArray, int64_t>(out.rows, 3) : make_lists<col::ListArray, int32_t>(out.rows, 3);
  return out;
}

// Any other variant than HasAllLabels is treated as "any of them". Null lists match neither, not
// even when the label asked for is null.
std::vector<uint64_t> brute_labels(const std::vector<ListRows>& data, const LabelListQuery& q) {
  const bool all = std::holds_alternative<LabelListQuery::HasAllLabels>(q.variant());
  std::vector<uint64_t> out;
  for (const auto& d : data)
    for (size_t i = 0; i < d.rows.size(); ++i) {
      if (!d.rows[i]) continue;
      bool any = false, every = true;
      for (const auto& label : q.labels()) {
        // A null label turns into an empty optional, which compares equal to a null entry of the
        // list; so asking for null finds the lists that hold one.
        std::optional<std::string> want = label.is_null() ? std::nullopt : std::optional(std::string(*label.as_str()));
        bool has = std::find(d.rows[i]->begin(), d.rows[i]->end(), want) != d.rows[i]->end();
        any |= has;
        every &= has;
      }
      if (all ? every : any) out.push_back(d.ids[i]);
    }
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<TrainingFeed> list_feed(const std::vector<ListRows>& data) {
  std::vector<RecordBatch> batches;
  for (const auto& d : data) batches.push_back(pair_batch(d.lists, d.ids));
  return batches_training_feed(batches[0].schema(), batches);
}

void check_labels(const std::string& what, const ScalarIndexInterface& index, const std::vector<ListRows>& data) {
  auto s = [](const char* v) { return ScalarValue::utf8(v); };
  const ScalarValue null = ScalarValue::null(DataType::utf8());
  // The sets include a label given twice, which asks for no more than giving it once, and t4 with
  // a label no row has: has_any must still find the rows with t4, has_all none.
  const std::vector<std::vector<ScalarValue>> label_sets{
      {s("t1")}, {s("t1"), s("t2")},      {s("t3"), s("t3")}, {s("t4"), s("absent")}, {s("absent")},
      {null},    {s("t0"), null, s("t8")}};
  for (const auto& labels : label_sets)
    for (bool all : {true, false}) {
      auto q = all ? LabelListQuery::has_all(labels) : LabelListQuery::has_any(labels);
      auto got = wait(index.search(q));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(row_ids(got.value()), brute_labels(data, *query_cast<LabelListQuery>(*q))) << what << " " << q->debug();
    }
  // An empty label set is an error of the query, not an empty answer.
  auto empty = wait(index.search(LabelListQuery::has_any({})));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), vexil_core::ErrorKind::InvalidInput);
}

TEST(ScalarIndexOracleTest, LabelListMatchesBruteForce) {
  std::mt19937 rng(5);
  for (bool large : {false, true}) {
    TempDir dir;
    std::vector<ListRows> data{random_lists(rng, 5000, large)};
    auto store = local_store(dir, "ll");
    ASSERT_TRUE(wait(label_list::build_label_list_index(list_feed(data), store)).has_value());
    auto index = wait(label_list::load_label_list_index(local_store(dir, "ll"))).value();
    check_labels(large ? "LargeList" : "List", *index, data);

    // Ids from 90000 on stay clear of the first 5000.
    std::vector<ListRows> more{random_lists(rng, 800, large, 90000)};
    auto upd = local_store(dir, "ll2", store.get());
    ASSERT_TRUE(wait(index->update(pv::query::memory_stream(pair_schema(more[0].lists->type()),
                                                            {pair_batch(more[0].lists, more[0].ids)}),
                                   upd))
                    .has_value());
    check_labels("update", *wait(label_list::load_label_list_index(upd)).value(), {data[0], more[0]});
  }
}

TEST(ScalarIndexOracleTest, ListAndLargeListGiveTheSameIndex) {
  // Two generators with the same seed, so both calls draw identical rows and only the width of the
  // offsets differs.
  std::mt19937 a(3), b(3);
  auto small = random_lists(a, 300, false);
  auto large = random_lists(b, 300, true);
  TempDir dir;
  auto s1 = local_store(dir, "l1");
  auto s2 = local_store(dir, "l2");
  ASSERT_TRUE(wait(label_list::build_label_list_index(list_feed({small}), s1)).has_value());
  ASSERT_TRUE(wait(label_list::build_label_list_index(list_feed({large}), s2)).has_value());
  // The stores written by the label list builder are opened with the bitmap loader, which gives
  // access to the maps to compare directly, without going through queries.
  auto i1 = wait(bitmap::load_bitmap_index(s1)).value();
  auto i2 = wait(bitmap::load_bitmap_index(s2)).value();
  EXPECT_TRUE(i1->index_map() == i2->index_map());
  EXPECT_EQ(i1->null_map(), i2->null_map());
}

}  // namespace
}  // namespace vexil_index::scalar
