// Ranges of one column joined by AND are answered by one walk of the
// column's index over the range they leave together (`x >= a AND x < b` is
// one search for [a, b), not two half-table searches intersected), and the
// indexed reads of such filters equal the unindexed road's.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "index_fixture.h"
#include "stub_scalar_index.h"
#include "vexil/dataset/delete.h"
#include "vexil_index/scalar/expression.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
namespace vs = vexil_index::scalar;
namespace ex = vexil_index::scalar::expression;
using vexil::index::testing::block_on;
using vexil::index::testing::IndexDatasetTest;
using vs::Excluded;
using vs::Included;
using vs::SargableQuery;
using vs::Unbounded;
using write::WriteMode;

// Values 0-99 of one column at row addresses 0-99 of fragment 0; each
// search is recorded as its query's text.
class RecordingIndex final : public vexil::io::exec::testing::StubScalarIndex {
 public:
  explicit RecordingIndex(std::string column) : StubScalarIndex("RecordingIndex"), column_(std::move(column)) {}

  // Logs the query's text first, then answers by testing every value from 0 to 99 instead of
  // walking a real index, so the log grows by one entry per search and the rows follow from the
  // bounds alone.
  pv::runtime::Task<vexil_core::Result<vs::RowIdTreeMap>> search(vs::ScalarQueryRef query) const override {
    {
      // The inner block releases the lock before the matching starts; only the log is shared
      // between searches, the result set is local.
      std::lock_guard lock(mu_);
      searches_.push_back(query->format(column_));
    }
    // The cast's result is dereferenced without a check, so leaves evaluated against this index
    // must carry a SargableQuery.
    const auto* sq = vs::query_cast<SargableQuery>(*query);
    vs::RowIdTreeMap out;
    // A value is also its own row address, so the rows returned can be read as values: `x >= 10 &&
    // x < 20` gives addresses 10 to 19.
    for (int64_t v = 0; v < 100; ++v)
      if (matches(*sq, v)) vexil_core::utils::mask::row_id_tree_map_insert(out, uint64_t(v));
    co_return out;
  }

  // Returns a sorted copy, so a test does not depend on the order in which the searches ran. The
  // order is that of the text: "x = 12" comes before "x >= 10" because '=' sorts before '>'.
  std::vector<std::string> searches() const {
    std::lock_guard lock(mu_);
    auto out = searches_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // A bound of another type than Int64 matches nothing.
  static bool matches(const SargableQuery& q, int64_t v) {
    auto num = [](const col::ScalarValue& s) { return s.as_i64(); };
    if (const auto* r = std::get_if<SargableQuery::Range>(&q.variant())) {
      // Each side is tested alone. An Unbounded side holds neither alternative and falls through
      // to true, which leaves that side without a limit.
      auto above = [&](const vs::Bound& b) {
        if (const auto* i = std::get_if<Included>(&b)) return num(i->value) && v >= *num(i->value);
        if (const auto* e = std::get_if<Excluded>(&b)) return num(e->value) && v > *num(e->value);
        return true;
      };
      auto below = [&](const vs::Bound& b) {
        if (const auto* i = std::get_if<Included>(&b)) return num(i->value) && v <= *num(i->value);
        if (const auto* e = std::get_if<Excluded>(&b)) return num(e->value) && v < *num(e->value);
        return true;
      };
      // Crossed bounds need no special case: for `x >= 30 && x < 10` no value passes both sides
      // and the set stays empty.
      return above(r->lower) && below(r->upper);
    }
    // A value that is no Int64 gives an empty optional, which never equals v, so no dereference is
    // needed here.
    if (const auto* e = std::get_if<SargableQuery::Equals>(&q.variant())) return num(e->value) == v;
    return false;
  }

  std::string column_;
  // Mutable, like the log it guards, because search() is const and still has to record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> searches_;
};

// Hands out one RecordingIndex per column and keeps it, so that after an evaluation the searches
// of all columns can be read back from one place.
class RecordingOpener final : public ex::ScalarIndexOpener {
 public:
  // The lock is held to the end of the body, which awaits nothing, so it is never carried over a
  // suspension.
  pv::runtime::Task<vexil_core::Result<vs::ScalarIndexRef>> open_index(std::string column) const override {
    std::lock_guard lock(mu_);
    // operator[] inserts a null pointer for a column not seen before; later opens find the same
    // index, so its log gathers every search of that column.
    auto& slot = indexes_[column];
    if (!slot) slot = std::make_shared<RecordingIndex>(column);
    co_return vs::ScalarIndexRef(slot);
  }
  // The map walks columns in name order and each index returns its texts sorted. As a text starts
  // with its column, the joined list for "x" and "y" is sorted as a whole. The opener's lock is
  // taken before an index's, and nothing here takes them the other way round.
  std::vector<std::string> searches() const {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    for (const auto& [c, index] : indexes_)
      for (auto& s : index->searches()) out.push_back(std::move(s));
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<RecordingIndex>> indexes_;
};

ex::ScalarIndexExprRef range(const std::string& column, vs::Bound lower, vs::Bound upper) {
  return ex::ScalarIndexExpr::leaf(column, SargableQuery::range(std::move(lower), std::move(upper)));
}
// This helper and the next build Int64 values, so bounds made with them can be ordered against
// each other and merged.
vs::Bound inc(int64_t v) { return Included{col::ScalarValue::int64(v)}; }
vs::Bound exc(int64_t v) { return Excluded{col::ScalarValue::int64(v)}; }

TEST(ScanIndexRanges, RangesOfOneColumnAreOneSearch) {
  using E = ex::ScalarIndexExpr;
  struct Case {
    const char* what;
    ex::ScalarIndexExprRef expr;
    std::vector<std::string> searches;  // sorted
    std::vector<uint64_t> rows;         // of the allow list
  };
  // Half open: span(6, 9) is 6, 7, 8, the rows of `x > 5 && x <= 8`.
  auto span = [](uint64_t lo, uint64_t hi) {
    std::vector<uint64_t> v;
    for (uint64_t i = lo; i < hi; ++i) v.push_back(i);
    return v;
  };
  // The rows are those of the whole expression, the searches those of each column after merging.
  // In the case with parts after a merged range, x keeps 10 as its lower bound and takes 40 over
  // 50 as its upper, y becomes [20, 35), and the two sets share 20 to 34.
  const std::vector<Case> cases = {
      {"closed below, open above",
       E::and_(range("x", inc(10), Unbounded{}), range("x", Unbounded{}, exc(20))),
       {"x >= 10 && x < 20"},
       span(10, 20)},
      {"the tighter of equal bounds is the excluded one",
       E::and_(range("x", exc(5), Unbounded{}), range("x", inc(5), inc(8))),
       {"x > 5 && x <= 8"},
       span(6, 9)},
      {"the larger lower and the smaller upper bound",
       E::and_(E::and_(range("x", inc(3), exc(90)), range("x", inc(40), Unbounded{})),
               range("x", Unbounded{}, inc(42))),
       {"x >= 40 && x <= 42"},
       span(40, 43)},
      {"ranges that leave nothing",
       E::and_(range("x", inc(30), Unbounded{}), range("x", Unbounded{}, exc(10))),
       {"x >= 30 && x < 10"},
       {}},
      {"two columns stay two searches",
       E::and_(E::and_(range("x", inc(10), Unbounded{}), range("y", Unbounded{}, exc(15))),
               range("x", Unbounded{}, exc(30))),
       {"x >= 10 && x < 30", "y < 15"},
       span(10, 15)},
      {"parts after a merged range keep their order and merge in turn",
       E::and_(E::and_(E::and_(range("x", inc(10), Unbounded{}), range("x", Unbounded{}, exc(50))),
                       range("y", inc(20), Unbounded{})),
               E::and_(range("x", Unbounded{}, inc(40)), range("y", Unbounded{}, exc(35)))),
       {"x >= 10 && x <= 40", "y >= 20 && y < 35"},
       span(20, 35)},
      {"an equality beside a range is its own search",
       E::and_(range("x", inc(10), Unbounded{}),
               E::leaf("x", SargableQuery::equals_value(col::ScalarValue::int64(12)))),
       {"x = 12", "x >= 10"},
       {12}},
      {"OR keeps both ranges",
       E::or_(range("x", Unbounded{}, exc(3)), range("x", exc(97), Unbounded{})),
       {"x < 3", "x > 97"},
       {0, 1, 2, 98, 99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new opener for each case starts with empty logs; a shared one would carry over the
    // searches of earlier cases.
    auto opener = std::make_shared<RecordingOpener>();
    auto mask = block_on(ex::evaluate_scalar_index_expr(c.expr, opener));
    ASSERT_TRUE(mask.has_value()) << mask.error().display();
    EXPECT_EQ(opener->searches(), c.searches);
    // Fatal, because the allow list is dereferenced below.
    ASSERT_TRUE(mask.value().allow_list.has_value());
    EXPECT_FALSE(mask.value().block_list.has_value());
    auto rows = vexil_core::utils::mask::row_id_tree_map_row_ids(*mask.value().allow_list);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST(ScanIndexRanges, ValuesOfAnotherTypeAreNotJoined) {
  // A bound of another type cannot be ordered against the first: both
  // searches run and the masks are intersected as before.
  using E = ex::ScalarIndexExpr;
  auto opener = std::make_shared<RecordingOpener>();
  auto expr =
      E::and_(range("x", inc(10), Unbounded{}), range("x", Unbounded{}, Excluded{col::ScalarValue::utf8("20")}));
  auto mask = block_on(ex::evaluate_scalar_index_expr(expr, opener));
  ASSERT_TRUE(mask.has_value());
  // Only the number of searches tells the roads apart: the recording index finds nothing for the
  // text bound, so the intersection is empty.
  EXPECT_EQ(opener->searches().size(), 2u);
}

// A suite name of its own: googletest fails a suite that mixes TEST with TEST_F, and
// ScanIndexRanges already holds plain tests.
class ScanIndexRangesTest : public IndexDatasetTest {};

TEST_F(ScanIndexRangesTest, IndexedRangeReadsEqualTheUnindexedRoad) {
  // Rows 0-99, a B-tree on id and a bitmap on cat, deletions, then 20 rows
  // appended that no index covers.
  auto ds = write(0, 100, WriteMode::Create);
  ASSERT_TRUE(block_on(vexil::index::create_index(ds, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false))
                  .has_value());
  ASSERT_TRUE(block_on(vexil::index::create_index(ds, {"cat"}, vexil::index::IndexType::Bitmap, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false))
                  .has_value());
  // These ids lie inside several of the ranges below, while the indexes were built when the rows
  // were still there. `id >= 55 AND id < 105` spans 50 ids, loses 57 and so gives 49, five of them
  // from the appended rows.
  ASSERT_TRUE(block_on(delete_rows(ds, "id IN (12, 13, 57)")).has_value());
  ds = write(100, 20, WriteMode::Append);
  for (const char* filter : {
           "id >= 10 AND id < 20",
           "id > 10 AND id <= 20",
           "id < 20 AND id >= 10",
           "id >= 55 AND id < 105",
           "id >= 30 AND id < 10",
           "id >= 10 AND id < 10",
           "id > 10 AND id < 11",
           "id >= 5 AND id < 60 AND id >= 50 AND id < 58",
           "id >= 10 AND id < 40 AND cat = 'c1'",
           "cat >= 'c1' AND cat < 'c3' AND id < 30",
           "NOT (id >= 10 AND id < 90)",
           "id >= 10 AND id < 15 OR id > 95",
       }) {
    SCOPED_TRACE(filter);
    auto s = scan(ds);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter(filter);
    // The reference result: the same filter evaluated without any index.
    s.use_scalar_indices(false);
    auto plain = block_on(s.try_into_batches());
    ASSERT_TRUE(plain.has_value());
    std::vector<int64_t> want;
    for (const auto& b : plain.value()) {
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      for (int64_t i = 0; c && i < c->len(); ++i) want.push_back(c->value(i));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(scan_ids(ds, filter), want);
    // Leaves the index setting at its default, so the plan check below also shows that indexes are
    // used unless switched off.
    auto counting = scan(ds);
    counting.set_sql_filter(filter);
    auto n = block_on(counting.count_rows());
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(n.value(), want.size());
    auto plan = block_on(counting.explain_plan(false));
    ASSERT_TRUE(plan.has_value());
    // Without this check the comparisons would also hold if both scans ignored the index. It
    // applies to the empty ranges too.
    EXPECT_NE(plan.value().find("MaterializeIndex"), std::string::npos) << plan.value();
  }
}

// Counts and rows under an indexed range equal the scan's, in the scan's
// order, whether the index counts or lists them itself or the set of its
// rows is made: with every fragment, a scan of some fragments only, after a
// whole fragment is deleted (the index still holds its rows) and after
// single rows are deleted.
TEST_F(ScanIndexRangesTest, IndexedCountsAndRowsEqualTheScans) {
  auto ds = write(0, 100, WriteMode::Create);
  ASSERT_TRUE(block_on(vexil::index::create_index(ds, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false))
                  .has_value());
  // Bounds inside fragments, one-sided ranges that take in every row, an empty range, and one that
  // touches the last fragment alone.
  const std::vector<std::string> filters = {
      "id >= 10 AND id < 70", "id > 25 AND id <= 45", "id >= 0", "id < 1000", "id >= 50 AND id < 50", "id >= 95",
  };
  // A failed ASSERT in here returns from the lambda only, so the states checked after it still
  // run.
  auto check = [&](const Dataset& d, const std::string& state, std::optional<std::vector<Fragment>> only) {
    for (const auto& filter : filters) {
      SCOPED_TRACE(state + ": " + filter);
      // Indexed by the bool of the loop: slot 0 is the scan without indexes, slot 1 the one with
      // them.
      uint64_t counts[2] = {0, 0};
      std::vector<int64_t> rows[2];
      for (bool indexed : {false, true}) {
        auto s = scan(d);
        s.set_sql_filter(filter);
        s.use_scalar_indices(indexed);
        if (only) s.set_fragments(*only);
        auto n = block_on(s.count_rows());
        ASSERT_TRUE(n.has_value()) << n.error().display();
        counts[indexed] = n.value();
        auto r = scan(d);
        ASSERT_TRUE(r.project_str_columns({"id"}).has_value());
        r.set_sql_filter(filter);
        r.use_scalar_indices(indexed);
        if (only) r.set_fragments(*only);
        auto read = block_on(r.try_into_batches());
        ASSERT_TRUE(read.has_value()) << read.error().display();
        for (const auto& b : read.value()) {
          auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
          ASSERT_TRUE(c);
          for (int64_t i = 0; i < c->len(); ++i) rows[indexed].push_back(c->value(i));
        }
      }
      EXPECT_EQ(counts[1], counts[0]);
      // Neither list is sorted first, so a difference in order fails as well.
      EXPECT_EQ(rows[1], rows[0]);
    }
  };
  check(ds, "every fragment", std::nullopt);
  const auto& all = ds.fragments();
  // 100 rows in files of 20; fatal because fragments 0 and 3 are picked by position next.
  ASSERT_EQ(all.size(), 5u);
  // Ids 0-19 and 60-79: `id >= 10 AND id < 70` gives ten rows from each, while `id > 25 AND id <=
  // 45` gives none although the index holds matches.
  check(ds, "fragments 0 and 3", std::vector<Fragment>{all[0], all[3]});
  // Exactly the ids of fragment 1, so the fragment itself goes. `id >= 10 AND id < 70` drops from
  // 60 rows to 40.
  ASSERT_TRUE(block_on(delete_rows(ds, "id >= 20 AND id < 40")).has_value());
  ds = reopen();
  ASSERT_EQ(ds.fragments().size(), 4u) << "the fragment of rows 20-39 is gone";
  check(ds, "a whole fragment deleted", std::nullopt);
  // One row from each of three remaining fragments, none of which becomes empty. `id >= 10 AND id
  // < 70` now gives 38 rows, and `id >= 95` gives four.
  ASSERT_TRUE(block_on(delete_rows(ds, "id IN (12, 57, 95)")).has_value());
  ds = reopen();
  check(ds, "rows deleted", std::nullopt);
}

}  // namespace
}  // namespace vexil::dataset::scanner
