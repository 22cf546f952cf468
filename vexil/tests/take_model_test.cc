/*
 * Checks reads of chosen rows from a dataset by address, by row id and by offset, first on small
 * hand-built datasets and then on random ones compared with an in-memory model. A test fills the
 * fixture with fragments, marks deletions and then publishes, so whatever is to be read must be
 * added before the handle is made. Address takes pass through a helper that plans the projection
 * and builds the request; the other takes call the dataset handle. Further tests cover sampling,
 * counting, the joining of two fetches, and the tracing span a take runs in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "pv/tracing/tracing.h"
#include "take_fixture.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/take/take.h"

namespace vexil::dataset::take {
namespace {

using pv::runtime::block_on;
using testing::ids_of;
using testing::ModelRow;
using vexil_core::ErrorKind;
using vexil_table::format::Fragment;
namespace colr = pv::columnar;

// A row address holds the fragment id in the upper 32 bits and the physical offset in the lower
// 32, so addr(7, 0) is 30064771072. The offset must fit in 32 bits, because a larger one would be
// mixed into the fragment id by the OR.
constexpr uint64_t addr(uint64_t f, uint64_t o) { return (f << 32) | o; }

// The schema must contain the id column, since the result is unwrapped with value() and not
// checked.
ProjectionSpec id_only() {
  auto s = vexil_core::datatypes::schema::schema_project_strings(testing::chunk_schema(), {"id"}, true).value();
  return ProjectionSpec::schema(std::move(s));
}

// Plans the projection against the dataset's schema first, so a projection that cannot be planned
// returns its error before a take is requested. The parameters are taken by value because the
// coroutine frame must own them across its suspension points.
Task<Result<RecordBatch>> by_addresses(DatasetPtr ds, std::vector<uint64_t> addrs, ProjectionSpec spec) {
  auto plan = projection_request_into_plan(ds->schema(), spec);
  if (!plan) co_return pv::Err(std::move(plan).error());
  // The schema is read above this point because ds is moved into the request below.
  auto projection = std::make_shared<const OutputProjection>(std::move(plan).value());
  co_return co_await take_rows(TakeRequest::from_row_addrs(std::move(ds), std::move(addrs), projection));
}

class TakeWorkedExamples : public testing::ModelDataset {};

// The table separates two behaviours. A strictly ascending list, which includes a single address,
// fails when it names a missing fragment, while any other list leaves such addresses out and
// returns the rest. A deleted row is left out in both.
TEST_F(TakeWorkedExamples, AddressPathsAndTheirErrors) {
  std::vector<int64_t> ids5, ids6;
  for (int64_t i = 0; i < 12; ++i) ids5.push_back(500 + i);
  for (int64_t i = 0; i < 4; ++i) ids6.push_back(600 + i);
  add_fragment(5, ids5);
  add_fragment(6, ids6);
  mark_deleted(5, {8});
  auto ds = publish();

  struct Case {
    std::string name;
    std::vector<uint64_t> addrs;
    std::vector<int64_t> want;
    std::string error;  // empty: success
  };
  // The all-ones value is also what offsets_to_row_addrs gives for an offset past the last live
  // row. Its upper half reads as fragment 4294967295, which no dataset here has, so it is refused
  // when alone and dropped from an unordered list.
  const uint64_t ones = ~uint64_t{0};
  // Two neighbouring addresses in one fragment are read as a half-open range, so offsets 3 and 4
  // report Range(3..5), while 2 and 4 have a gap and report Indices(2,4). The addresses addr(4,
  // 4294967295) and addr(5, 0) differ by one as integers but belong to two fragments, so they must
  // not be merged into one range.
  std::vector<Case> cases = {
      {"one range 7..9, deleted 8 left out", {addr(5, 7), addr(5, 8), addr(5, 9)}, {507, 509}, ""},
      {"ascending one run", {addr(5, 7), addr(5, 9)}, {507, 509}, ""},
      {"ascending two runs", {addr(5, 11), addr(6, 0), addr(6, 3)}, {511, 600, 603}, ""},
      {"unordered comes back in request order", {addr(5, 9), addr(5, 7)}, {509, 507}, ""},
      {"repeated address read once, returned twice", {addr(6, 2), addr(6, 2)}, {602, 602}, ""},
      {"deleted row in an unordered list", {addr(6, 1), addr(5, 8), addr(5, 0)}, {601, 500}, ""},
      {"single address", {addr(6, 3)}, {603}, ""},
      {"single address of a missing fragment",
       {addr(9, 0)},
       {},
       "_rowaddr belongs to non-existent fragment: 38654705664"},
      {"ascending list with a missing fragment",
       {addr(5, 1), addr(7, 0)},
       {},
       "_rowaddr 30064771072 belongs to non-existent fragment: 7"},
      {"offsets 4294967295 and 0 of two fragments are two runs",
       {addr(4, 4294967295u), addr(5, 0)},
       {},
       "_rowaddr 21474836479 belongs to non-existent fragment: 4"},
      {"unordered list with missing fragments", {addr(9, 1), addr(6, 0), addr(7, 3)}, {600}, ""},
      {"unordered list of missing fragments only", {addr(9, 1), addr(7, 3)}, {}, ""},
      {"ascending offsets past the physical rows",
       {addr(6, 2), addr(6, 4)},
       {},
       "Invalid read params Indices(2,4) for fragment with 4 addressable rows"},
      {"a range past the physical rows",
       {addr(6, 3), addr(6, 4)},
       {},
       "Invalid read params Range(3..5) for fragment with 4 addressable rows"},
      // A fragment's run of consecutive rows in an ascending list of two
      // fragments is read as a range too.
      {"a run past the physical rows after another fragment",
       {addr(5, 11), addr(6, 3), addr(6, 4)},
       {},
       "Invalid read params Range(3..5) for fragment with 4 addressable rows"},
      {"all-ones address alone", {ones}, {}, "_rowaddr belongs to non-existent fragment: 18446744073709551615"},
      {"all-ones address unordered", {addr(6, 3), ones, addr(6, 0)}, {603, 600}, ""},
      {"empty", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = block_on(by_addresses(ds, c.addrs, id_only()));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // A missing fragment and an offset past the physical rows are both the caller's error and
      // share one kind, so the message text is what tells the cases apart.
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(ids_of(r.value()), c.want);
    // This holds for results without rows too: an empty request, or one whose addresses were all
    // dropped, still returns a batch with the projected column.
    EXPECT_EQ(r.value().num_columns(), 1u);
  }
}

// Each fetch of a take with sibling columns runs to its end, whatever the
// other gives; both outcomes come back, each on its side.
TEST(JoinMainAndBlobFetch, BothFetchesRunToTheirEnd) {
  // Fails at once without suspending, so the other fetch is still asleep when this outcome is
  // known. A join that stopped at the first error would leave that fetch unfinished.
  auto failing = []() -> Task<Result<RecordBatch>> {
    co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("main fetch failed")));
  };
  // The lambda captures nothing and takes the flag as a parameter. Parameters are copied into the
  // coroutine frame, whereas captures would stay in the lambda object and could be gone when the
  // coroutine resumes.
  auto rows = [](int64_t n, std::shared_ptr<std::atomic<bool>> ended) -> Task<Result<RecordBatch>> {
    co_await pv::runtime::sleep_for(std::chrono::milliseconds(20));
    // The flag is set after the sleep, so it proves that the fetch was driven to its end and not
    // merely started.
    ended->store(true);
    std::vector<int64_t> ids(size_t(n), 7);
    co_return RecordBatch::try_new(colr::Schema::make({colr::Field::make("id", colr::DataType::int64(), false)}),
                                   {colr::Int64Array::from_values(ids)})
        .value();
  };
  for (bool main_fails : {true, false}) {
    SCOPED_TRACE(main_fails ? "main fails" : "blob fails");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The successful side returns three rows as the blob fetch and two as the main fetch, so the
    // row counts below also show that the outcomes were not swapped.
    auto [main, blob] = block_on(main_fails ? join_main_and_blob_fetch(failing(), rows(3, ended))
                                            : join_main_and_blob_fetch(rows(2, ended), failing()));
    EXPECT_TRUE(ended->load());
    EXPECT_EQ(main.has_value(), !main_fails);
    EXPECT_EQ(blob.has_value(), main_fails);
    if (main_fails) {
      EXPECT_NE(main.error().display().find("main fetch failed"), std::string::npos);
      EXPECT_EQ(blob.value().num_rows(), 3);
    } else {
      EXPECT_EQ(main.value().num_rows(), 2);
    }
  }
}

TEST(GroupRowAddresses, KeepsRepeatsAndOrderWithinAFragment) {
  auto addr = [](uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; };
  // An existing list is extended; a new fragment gets a list of its own.
  std::map<uint32_t, std::vector<uint32_t>> groups{{2, {1}}};
  // Fragment 5 appears three times and must give 9, 3, 9, neither sorted nor with the repeat
  // removed. Fragment 2 already holds offset 1, so 7 goes behind it. The largest 32-bit offset in
  // fragment 0 shows that no bit of the lower half is lost or carried into the fragment id.
  const std::vector<uint64_t> addrs{addr(5, 9), addr(2, 7), addr(5, 3), addr(5, 9), addr(0, 4294967295u)};
  group_row_addresses_by_fragment(addrs, groups);
  const std::map<uint32_t, std::vector<uint32_t>> want{{0, {4294967295u}}, {2, {1, 7}}, {5, {9, 3, 9}}};
  EXPECT_EQ(groups, want);
}

TEST_F(TakeWorkedExamples, OffsetsToAddresses) {
  // The row values are all zero because this test looks at positions and does not read the rows.
  std::vector<int64_t> ten(10);
  add_fragment(0, ten);
  add_fragment(1, ten);
  auto ds = publish();
  // With ten rows in each fragment, offset 12 is row 12 - 10 = 2 of fragment 1, and it is resolved
  // both times it is given. Offset 25 lies past the 20 rows and becomes the all-ones address,
  // which keeps the result as long as the request.
  auto r = block_on(offsets_to_row_addrs(ds, {3, 12, 0, 12, 25}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value(), (std::vector<uint64_t>{3, addr(1, 2), 0, addr(1, 2), ~uint64_t{0}}));
}

TEST_F(TakeWorkedExamples, OffsetsNameLiveRows) {
  // Live counts 10, 0 (every row deleted: dropped) and 5; fragment 2 has
  // rows 0 and 3 deleted, so its live rows are physical 1, 2, 4, 5, 6.
  std::vector<int64_t> a, b, c;
  for (int64_t i = 0; i < 10; ++i) a.push_back(i);
  for (int64_t i = 0; i < 3; ++i) b.push_back(100 + i);
  for (int64_t i = 0; i < 7; ++i) c.push_back(200 + i);
  add_fragment(0, a);
  add_fragment(1, b);
  add_fragment(2, c);
  mark_deleted(1, {0, 1, 2});
  mark_deleted(2, {0, 3}, /*bitmap=*/true);
  auto ds = publish();
  // Fragment 0 covers offsets 0 to 9 and fragment 1 adds nothing, so offset 10 is the first live
  // row of fragment 2, physical row 1. Offset 14 is its last, physical row 6, and 15 is one past
  // the end of the dataset.
  auto addrs = block_on(offsets_to_row_addrs(ds, {10, 11, 12, 13, 14, 15, 9}));
  ASSERT_TRUE(addrs.has_value()) << addrs.error().display();
  EXPECT_EQ(addrs.value(),
            (std::vector<uint64_t>{addr(2, 1), addr(2, 2), addr(2, 4), addr(2, 5), addr(2, 6), ~uint64_t{0}, 9}));
  // Offset 12 is the third live row of fragment 2, physical row 4 with id 204. The fragments are
  // visited in the order 2, 2, 2, 0, which shows that the request order survives the split by
  // fragment.
  auto rows = block_on(ds->take({12, 10, 14, 9}, id_only()));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(ids_of(rows.value()), (std::vector<int64_t>{204, 201, 206, 9}));
}

TEST_F(TakeWorkedExamples, ProjectionSpecs) {
  add_fragment(0, {1, 2, 3});
  auto ds = publish();
  struct Case {
    std::string name;
    ProjectionSpec spec;
    ErrorKind kind;
    std::string message;
  };
  auto missing = testing::chunk_schema();
  // Changing just the name leaves the rest of the field as it was, so the refusal shows that
  // columns are matched by name here.
  missing.fields[0].name = "nope";
  std::vector<Case> cases = {
      {"schema naming an unknown column", ProjectionSpec::schema(missing), ErrorKind::Schema, "Field nope not found"},
      {"duplicate output name", ProjectionSpec::expressions({{"x", "id"}, {"x", "id + 1"}}), ErrorKind::IO,
       "Duplicate column name: x"},
      {"the row id is no column", ProjectionSpec::expressions({{"r", "_rowid"}}), ErrorKind::Schema,
       "Column _rowid does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both row ids exist, so the error can come from the projection alone.
    auto r = block_on(ds->take_by_row_ids({0, 1}, c.spec));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  // Rows 2 and 0 hold the ids 3 and 1, so the computed column must be 4 and then 2, in request
  // order. The expression reads id, yet id itself must not show up in the output.
  auto expr = block_on(ds->take_by_row_ids({2, 0}, ProjectionSpec::expressions({{"next", "id + 1"}})));
  ASSERT_TRUE(expr.has_value()) << expr.error().display();
  ASSERT_EQ(expr.value().num_columns(), 1u);
  EXPECT_EQ(expr.value().schema()->field(0).name(), "next");
  auto next = colr::as_primitive<colr::Int64Type>(*expr.value().column(0));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(std::vector<int64_t>(next->values().begin(), next->values().end()), (std::vector<int64_t>{4, 2}));

  // Without rows there is nothing to evaluate, but the batch must still carry the schema of the
  // projection, so that callers can rely on the column names.
  auto empty = block_on(ds->take({}, ProjectionSpec::expressions({{"next", "id + 1"}})));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_EQ(empty.value().num_rows(), 0);
  EXPECT_EQ(empty.value().schema()->field(0).name(), "next");
}

// Fragments are looked up by id in the handle's own version; a take
// builder keeps its ids as given and is refused before any read when its
// projection cannot be planned.
TEST_F(TakeWorkedExamples, FragmentLookupAndTakeBuilders) {
  // The ids 0 and 4 differ from the positions 0 and 1, so a lookup by position would wrongly find
  // something for id 1 and nothing for id 4.
  add_fragment(0, {1, 2, 3});
  add_fragment(4, {5, 6});
  auto ds = publish();
  for (uint64_t id : {0u, 4u}) {
    auto f = take::get_fragment(*ds, id);
    ASSERT_TRUE(f.has_value()) << id;
    EXPECT_EQ(f->id(), id);
  }
  EXPECT_FALSE(take::get_fragment(*ds, 1).has_value());

  // The second list is unordered and has a repeat, so sorting or removing duplicates in the
  // builder would show up in the comparison below.
  const std::vector<std::vector<uint64_t>> id_lists = {{}, {4ull << 32, 0, 4ull << 32}};
  for (const auto& ids : id_lists) {
    auto b = take::take_builder(ds, ids, ProjectionSpec::schema(testing::chunk_schema()));
    ASSERT_TRUE(b.has_value()) << b.error().display();
    EXPECT_EQ(b.value().row_ids, ids);
    // The builder does not turn the ids into addresses; that field stays unset.
    EXPECT_FALSE(b.value().row_addrs.has_value());
  }
  auto missing = testing::chunk_schema();
  missing.fields[0].name = "nope";
  auto refused = take::take_builder(ds, std::vector<uint64_t>{0}, ProjectionSpec::schema(missing));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Schema);
}

TEST_F(TakeWorkedExamples, SiblingColumnsNeedABlobDataset) {
  add_fragment(0, {1, 2, 3});
  // Gives the later request by id a row that exists physically but is no longer live.
  mark_deleted(0, {1});
  auto ds = publish();
  // A plan whose blob schema names a column: the dataset has no blob dataset.
  auto plan = projection_request_into_plan(ds->schema(), id_only()).value();
  // Set by hand, since projecting the id column is just a convenient way to get a valid plan to
  // alter.
  plan.blob_schema = plan.read_schema;
  auto projection = std::make_shared<const OutputProjection>(plan);
  TakeRequest by_id;
  by_id.dataset = ds;
  by_id.projection = projection;
  // Rows 0 and 2 are live, so the take has rows to fetch and reaches the point where it needs the
  // blob dataset.
  by_id.row_ids = std::vector<uint64_t>{0, 2};
  auto r = block_on(take_rows(by_id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().message(), "schema referenced sibling columns but there was no blob dataset");
  // Only deleted or unknown rows: the empty batch, no blob dataset needed.
  by_id.row_ids = std::vector<uint64_t>{1, addr(3, 0)};
  auto none = block_on(take_rows(by_id));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none.value().num_rows(), 0);
  // By address (as a take by offsets makes): not supported.
  auto by_addr = block_on(take_rows(TakeRequest::from_row_addrs(ds, {0}, projection)));
  ASSERT_FALSE(by_addr.has_value());
  EXPECT_EQ(by_addr.error().kind(), ErrorKind::NotSupported);
  EXPECT_NE(by_addr.error().display().find("mapping from row addresses to row ids"), std::string::npos);
}

// A dataset made by random appends and deletes against an in-memory model.
// (stable row ids, files of the 2.1 layout)
class TakeModel : public testing::ModelDataset, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  // Must run on an empty fixture and before publish. The generator alone decides the shape, so one
  // seed gives one dataset; adding, removing or reordering a draw changes every dataset that
  // follows from it.
  void build(std::mt19937_64& rng) {
    stable_ = std::get<0>(GetParam());
    if (std::get<1>(GetParam())) file_version_ = testing::VexilFileVersion::V2_1;
    // Ids keep counting up across fragments, so each id names one row of the dataset and comparing
    // ids is enough to compare rows.
    int64_t next_id = 0;
    const int fragments = 4 + int(rng() % 4);
    for (int f = 0; f < fragments; ++f) {
      // Fragment f gets the id 2f or 2f + 1, so ids rise strictly and stay distinct, for example
      // 1, 2, 5, 6.
      const uint64_t fid = uint64_t(f) * 2 + (rng() % 2);  // gaps between ids
      std::vector<int64_t> ids(1 + rng() % 40);
      for (auto& id : ids) id = next_id++;
      add_fragment(fid, ids);
    }
    // The loop runs over a copy because mark_deleted changes the fixture's fragments, and a fully
    // deleted one leaves the version while the loop is still going.
    for (const auto& f : std::vector<Fragment>(fragments_)) {
      const size_t n = rows_[f.id].size();
      // Of four equally likely draws, one deletes nothing, one deletes everything and two delete
      // about a third of the rows.
      switch (rng() % 4) {
        case 0:
          break;  // no deletions
        case 1: {
          std::vector<uint32_t> all(n);
          std::iota(all.begin(), all.end(), 0u);
          mark_deleted(f.id, all);  // the fragment leaves the version
          break;
        }
        default: {
          std::vector<uint32_t> some;
          for (uint32_t o = 0; o < n; ++o)
            if (rng() % 3 == 0) some.push_back(o);
          // A draw that picked no row or every row leaves the fragment untouched, so full deletion
          // comes from the case above. A fragment with one row is therefore never changed here.
          if (some.empty() || some.size() == n) break;
          // The last argument is drawn as well, so partial deletions are stored with the bitmap
          // flag both on and off.
          mark_deleted(f.id, some, rng() % 2 == 0);
        }
      }
    }
  }

  // The rows a list of addresses must give, or nothing for an error.
  std::optional<std::vector<int64_t>> expected_by_address(const std::vector<uint64_t>& addrs) const {
    // Both flags start as true, so an empty list and a single address count as ordered. A repeat
    // breaks the order because the comparison is strict.
    bool sorted = true, contiguous = true;
    for (size_t i = 1; i < addrs.size(); ++i) {
      sorted = sorted && addrs[i] > addrs[i - 1];
      contiguous = contiguous && addrs[i] == addrs[i - 1] + 1 && (addrs[i] >> 32) == (addrs[0] >> 32);
    }
    std::vector<int64_t> out;
    for (uint64_t a : addrs) {
      // In an ordered list one missing fragment makes the whole take fail, so no partial result is
      // given. In an unordered list the address falls through and finds no row. An offset past the
      // physical rows is not modelled as an error, so ordered lists passed in must stay inside
      // their fragments, as those built in the test below do.
      if ((sorted || contiguous) && !rows_.count(a >> 32)) return std::nullopt;
      const ModelRow* r = row_at_address(a);
      if (r && !r->deleted) out.push_back(r->id);
    }
    return out;
  }
};

TEST_P(TakeModel, RandomRequestsMatchTheModel) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    // The two flags add a number from 0 to 3 and seeds are 7919 apart, so no two datasets of the
    // suite share a generator seed. A failure can be repeated from the traced seed and the
    // parameter name.
    std::mt19937_64 rng(seed * 7919 + std::get<0>(GetParam()) + 2 * std::get<1>(GetParam()));
    // Each round is a dataset of its own: fragment ids start over, so the
    // session (whose entries are keyed by fragment id) does too.
    fragments_.clear();
    rows_.clear();
    session_ = new_session();
    build(rng);
    auto ds = publish();
    // The position in this list is the dataset offset of the row, which the takes by offset below
    // depend on.
    auto live = live_rows();

    auto count = block_on(count_rows_unfiltered(ds));
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(count.value(), live.size());

    // The same count with a filter, compared with a count over the model's live rows.
    auto even = block_on(count_rows(ds, std::string("id % 2 = 0")));
    ASSERT_TRUE(even.has_value()) << even.error().display();
    EXPECT_EQ(even.value(),
              uint64_t(std::count_if(live.begin(), live.end(), [](const ModelRow& r) { return r.id % 2 == 0; })));

    // Addresses of existing fragments, inside their physical rows.
    std::vector<uint64_t> stored;
    // Deleted rows are kept in the pool, so the requests below also hit rows that must be left out
    // of the result.
    for (const auto& [fid, rows] : rows_)
      for (const auto& r : rows) stored.push_back(r.address);
    for (int round = 0; round < 12; ++round) {
      std::vector<uint64_t> addrs;
      switch (round % 4) {
        case 0: {  // contiguous
          const auto& [fid, rows] = *std::next(rows_.begin(), rng() % rows_.size());
          const uint64_t start = rng() % rows.size();
          // The length is at least 1 and the run ends inside the fragment. With 10 rows and start
          // 7 the length is 1 to 3, so the last offset is at most 9.
          const uint64_t len = 1 + rng() % (rows.size() - start);
          for (uint64_t i = 0; i < len; ++i) addrs.push_back(addr(fid, start + i));
          break;
        }
        case 1: {  // ascending
          // The set sorts the addresses and removes repeats, which makes the list strictly
          // ascending; it may hold fewer than 15.
          std::set<uint64_t> s;
          for (int i = 0; i < 15; ++i) s.insert(stored[rng() % stored.size()]);
          addrs.assign(s.begin(), s.end());
          break;
        }
        default: {  // unordered, repeated, missing fragments
          for (int i = 0; i < 20; ++i) addrs.push_back(stored[rng() % stored.size()]);
          // build gives ids of at most 13, since there are at most seven fragments, so the ids
          // 1000 to 1004 are never in use.
          addrs.push_back(addr(1000 + rng() % 5, rng() % 3));
          // The repeat guarantees that the shuffled list is not strictly ascending. Otherwise a
          // chance ordering could turn the missing fragment from a dropped address into an error.
          addrs.push_back(addrs.front());
          std::shuffle(addrs.begin(), addrs.end(), rng);
        }
      }
      auto want = expected_by_address(addrs);
      auto got = block_on(by_addresses(ds, addrs, id_only()));
      // Errors must agree as well as rows: a take that succeeds where the model expects a refusal
      // fails here.
      ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().display());
      if (want) {
        EXPECT_EQ(ids_of(got.value()), *want) << "round " << round;
      }
    }

    // By row id.
    for (int round = 0; round < 4; ++round) {
      std::vector<uint64_t> ids;
      for (int i = 0; i < 25; ++i) {
        const auto& [fid, rows] = *std::next(rows_.begin(), rng() % rows_.size());
        // Rows are drawn with repeats and whether they are live or not, so the expected list keeps
        // the repeats and drops the deleted ones.
        ids.push_back(rows[rng() % rows.size()].row_id);
      }
      // The unknown id depends on the kind of row id: with stable ids it lies beyond the next one
      // to be given out, otherwise it is an address in a fragment that does not exist.
      ids.push_back(stable_ ? next_row_id_ + 5 : addr(2000, 0));  // held by no row
      std::shuffle(ids.begin(), ids.end(), rng);
      std::vector<int64_t> want;
      for (uint64_t id : ids) {
        const ModelRow* r = row_with_id(id);
        if (r && !r->deleted) want.push_back(r->id);
      }
      auto got = block_on(ds->take_by_row_ids(ids, id_only()));
      // Unlike an ordered address list, a list of row ids does not fail over an unknown or deleted
      // row.
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(ids_of(got.value()), want);
    }

    // By dataset offset, in any order, with repeats.
    if (!live.empty()) {
      std::vector<uint64_t> offsets;
      // The modulus needs at least one live row, which the enclosing condition ensures, and it
      // keeps each offset inside the dataset.
      for (int i = 0; i < 30; ++i) offsets.push_back(rng() % live.size());
      std::vector<int64_t> want;
      for (uint64_t o : offsets) want.push_back(live[o].id);
      auto got = block_on(ds->take(offsets, id_only()));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(ids_of(got.value()), want);
    }

    // Samples: n distinct live rows.
    std::set<int64_t> live_ids;
    for (const auto& r : live) live_ids.insert(r.id);
    // The sizes cover nothing, a small sample, exactly every live row and three more than exist,
    // where the result is capped at the live rows.
    for (uint64_t n : {uint64_t{0}, uint64_t{5}, uint64_t(live.size()), uint64_t(live.size() + 3)}) {
      auto s = block_on(ds->sample_rows(n, testing::chunk_schema()));
      ASSERT_TRUE(s.has_value()) << s.error().display();
      auto got = ids_of(s.value());
      EXPECT_EQ(got.size(), std::min<uint64_t>(n, live.size()));
      std::set<int64_t> distinct(got.begin(), got.end());
      // Ids are unique in the dataset, so an equal count of distinct ids means that no row was
      // drawn twice.
      EXPECT_EQ(distinct.size(), got.size());
      for (int64_t id : got) EXPECT_TRUE(live_ids.count(id)) << id;
      EXPECT_EQ(s.value().num_columns(), 3u);
    }
  }
}

// Runs the four combinations of row id kind and file layout, named for example stable_v21. The
// generated names must be unique and free of characters that test names do not allow.
INSTANTIATE_TEST_SUITE_P(RowIdsAndLayouts, TakeModel, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param) ? "stable" : "addresses") +
                                  (std::get<1>(i.param) ? "_v21" : "_v20");
                         });

TEST(ReservoirOffsets, SmallAndWholeSamples) {
  // The first argument is the sample size and the second the number of rows. A sample larger than
  // the dataset gives each offset once, in order.
  EXPECT_EQ(dataset::reservoir_offsets(10, 4), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(dataset::reservoir_offsets(0, 100).empty());
  EXPECT_TRUE(dataset::reservoir_offsets(5, 0).empty());
  // Every offset is drawn: over many draws each of 20 offsets shows up.
  std::set<uint64_t> seen;
  // One draw of 3 from 20 misses a given offset with probability 17/20 if it is uniform, so
  // missing it 200 times in a row is about 1 in 10^14 and the final check does not fail by chance.
  for (int i = 0; i < 200; ++i) {
    auto s = dataset::reservoir_offsets(3, 20);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(std::set<uint64_t>(s.begin(), s.end()).size(), 3u);
    for (uint64_t v : s) {
      EXPECT_LT(v, 20u);
      seen.insert(v);
    }
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Every span opened while a take runs, with the names of its ancestors.
class SpanTree final : public pv::tracing::Subscriber {
 public:
  struct Opened {
    std::string name;
    std::vector<std::string> ancestors;
    std::vector<pv::tracing::Field> fields;
  };
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& d) override {
    // The name and the fields are copied because the span data is only lent to this call, while
    // the record is read after the take has ended.
    Opened o{d.name, {}, d.fields()};
    // Walks from the nearest parent to the root. It needs no lock, as it fills a local value; the
    // mutex guards the shared list alone.
    for (const pv::tracing::SpanData* p = d.parent.data(); p; p = p->parent.data()) o.ancestors.push_back(p->name);
    std::lock_guard lock(mu_);
    opened_.push_back(std::move(o));
  }
  // Returns a copy made under the lock, so the caller can loop over it while spans are still being
  // opened.
  std::vector<Opened> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Opened> opened_;
};

// The take by offsets runs inside its "take" span, entered at every step
// of the work: the spans of the reads it makes hang below it.
TEST_F(TakeWorkedExamples, TakeRunsInsideItsSpan) {
  add_fragment(0, {1, 2, 3, 4, 5});
  auto ds = publish();
  // The capture level and the subscriber must both be in place before the take starts, or its
  // spans would not be recorded. Both last until the end of the test.
  pv::tracing::ScopedCapture level(pv::tracing::Level::debug);
  auto tree = std::make_shared<SpanTree>();
  pv::tracing::ScopedSubscriber installed(tree);
  auto rows = block_on(ds->take({3, 1}, id_only()));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(ids_of(rows.value()), (std::vector<int64_t>{4, 2}));
  size_t takes = 0, below = 0;
  for (const auto& o : tree->opened()) {
    if (o.name == "take") {
      ++takes;
      // The field holds the number of offsets asked for, here two, as text.
      EXPECT_EQ(o.fields, (std::vector<pv::tracing::Field>{{"num_rows", "2"}}));
    }
    // An ancestor at any depth counts. The take span is not its own ancestor, so it does not add
    // to this number.
    if (std::find(o.ancestors.begin(), o.ancestors.end(), "take") != o.ancestors.end()) ++below;
  }
  EXPECT_EQ(takes, 1u);
  EXPECT_GT(below, 0u) << "no span was opened inside the take";
}

}  // namespace
}  // namespace vexil::dataset::take
