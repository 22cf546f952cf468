// The index plan nodes on real datasets with scalar indexes: the row-mask
// batch byte for byte, materialised row ids (deletions, fragment lists,
// batch cuts), key lookups, the replay node and the prefilter loaders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "forwarding_index_access.h"
#include "index_fixture.h"
#include "pv/query/one_shot.h"
#include "pv/tracing/tracing.h"
#include "scan_memory_source.h"
#include "stub_scalar_index.h"
#include "vexil/dataset/delete.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil/io/exec/utils.h"

namespace vexil::io::exec {
namespace {

namespace q = pv::query;
namespace col = pv::columnar;
namespace ex = vexil_index::scalar::expression;
namespace vs = vexil_index::scalar;
namespace mk = vexil_core::utils::mask;
using vexil::dataset::write::WriteMode;
using vexil::index::testing::block_on;
using vexil::index::testing::IndexDatasetTest;
using vexil::index::testing::run_plan;
using vexil::index::testing::task_ctx;

// Row ids are gathered in stream order and not sorted, so a comparison with an expected vector
// checks the order of the rows too. A batch that has no `_rowid` column, or has one of a type
// other than uint64, adds nothing here, and a wrong schema shows up as missing ids.
std::vector<uint64_t> row_ids(const std::vector<col::RecordBatch>& batches) {
  std::vector<uint64_t> out;
  for (const auto& b : batches) {
    auto c = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
    for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
  }
  return out;
}

ex::ScalarIndexExprRef id_eq(int64_t v) {
  return ex::ScalarIndexExpr::leaf("id", vs::SargableQuery::equals_value(col::ScalarValue::int64(v)));
}
// The values reach the query in the order given. The mask test passes 25, 3, 21 on purpose and
// expects sorted offsets back.
ex::ScalarIndexExprRef id_in(std::vector<int64_t> vs_) {
  std::vector<col::ScalarValue> values;
  for (auto v : vs_) values.push_back(col::ScalarValue::int64(v));
  return ex::ScalarIndexExpr::leaf("id", vs::SargableQuery::is_in(std::move(values)));
}

// Low byte first, as the portable bitmap form wants it: 12346 is 0x303A and becomes 3A 30 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// A row set written by hand: N, then per fragment its id, the length of
// its bitmap and the bitmap in the portable form (one array container:
// cookie 12346, one container, key 0, cardinality - 1, offset 16, values).
std::vector<uint8_t> set_bytes(const std::vector<std::pair<uint32_t, std::vector<uint16_t>>>& entries) {
  std::vector<uint8_t> out;
  put32(out, uint32_t(entries.size()));
  for (const auto& [frag, offsets] : entries) {
    // The bitmap is built apart from the output because its byte length is written ahead of it.
    std::vector<uint8_t> bm;
    put32(bm, 12346);
    put32(bm, 1);
    put16(bm, 0);
    // Cardinality is stored less one, so an entry needs at least one offset: an empty list would
    // wrap to 65535. The offsets must also come in ascending order, since an array container is
    // sorted and nothing here sorts them.
    put16(bm, uint16_t(offsets.size() - 1));
    // The values start after 16 header bytes: cookie 4, container count 4, key 2, cardinality 2
    // and this offset 4. Offsets {1, 5} therefore give a bitmap of 16 + 2 * 2 = 20 bytes.
    put32(bm, 16);
    for (auto o : offsets) put16(bm, o);
    put32(out, frag);
    put32(out, uint32_t(bm.size()));
    out.insert(out.end(), bm.begin(), bm.end());
  }
  return out;
}

// Fixture for datasets whose ids run from 0 upwards in fragments of 20 rows, so the id alone gives
// the row address: id 25 is offset 5 of fragment 1, or 1 << 32 | 5. The hand-written expectations
// below rest on this layout and must change with it.
class ScanIndexNodesTest : public IndexDatasetTest {
 protected:
  // 60 rows in fragments of 20 with a B-tree on id.
  vexil::dataset::Dataset indexed(int64_t n = 60) {
    auto ds = write(0, n, WriteMode::Create);
    auto st = block_on(vexil::index::create_index(ds, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false));
    // A helper that returns a value cannot use ASSERT, so a failed index build is recorded here
    // and the test still runs on, with later failures likely to follow from this one.
    EXPECT_TRUE(st.has_value()) << st.error().display();
    return ds;
  }
  static DatasetSourceRef source(const vexil::dataset::Dataset& ds) {
    return std::make_shared<const vexil::dataset::scanner::DatasetScanSource>(ds);
  }
  // The fragments at the positions `at` of `frags`, in that order.
  static FragmentList pick(const std::vector<Fragment>& frags, const std::vector<size_t>& at) {
    auto l = std::make_shared<std::vector<Fragment>>();
    // The numbers are positions in `frags`, not fragment ids, and each must be below its size. The
    // order of `at` is kept, which the tests on fragment order depend on.
    for (auto i : at) l->push_back(frags[i]);
    return FragmentList(l);
  }
};

// The node's one batch has the block list in row 0 and the allow list in row 1, each as serialized
// bytes or null. Both rows are compared with bytes put together by `set_bytes`, so a change of the
// serialized form fails here even if writer and reader still agree with one another.
TEST_F(ScanIndexNodesTest, MaskBatchEqualsHandBuiltBytes) {
  auto src = source(indexed());
  using Bytes = std::optional<std::vector<uint8_t>>;
  struct Case {
    std::string name;
    ex::ScalarIndexExprRef expr;
    // No value stands for a null slot, meaning that the mask has no such list. This differs from
    // an empty list: "nothing matches" expects an allow list of four zero bytes, a set of zero
    // fragments, which lets no row through.
    Bytes block;
    Bytes allow;
  };
  // A negated leaf becomes a block list instead of an enumerated complement. AND with a negation
  // keeps both lists, allow {3} and block {25}. OR with it keeps the block list alone, because
  // "not 25" already lets id 3 through and an allow list would wrongly narrow the result.
  const std::vector<Case> cases = {
      {"leaf", id_eq(3), std::nullopt, set_bytes({{0, {3}}})},
      {"leaf over two fragments", id_in({25, 3, 21}), std::nullopt, set_bytes({{0, {3}}, {1, {1, 5}}})},
      {"nothing matches", id_eq(999), std::nullopt, std::vector<uint8_t>{0, 0, 0, 0}},
      {"not", ex::ScalarIndexExpr::not_(id_eq(3)), set_bytes({{0, {3}}}), std::nullopt},
      {"and with a negation", ex::ScalarIndexExpr::and_(id_eq(3), ex::ScalarIndexExpr::not_(id_eq(25))),
       set_bytes({{1, {5}}}), set_bytes({{0, {3}}})},
      {"or with a negation", ex::ScalarIndexExpr::or_(id_eq(3), ex::ScalarIndexExpr::not_(id_eq(25))),
       set_bytes({{1, {5}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = scalar_index::new_scalar_index_exec(src, c.expr);
    auto stats = node->statistics();
    ASSERT_TRUE(stats.has_value());
    // Two rows whatever the mask holds; nothing else is known.
    EXPECT_EQ(stats.value().num_rows, q::Precision<size_t>::exact(2));
    EXPECT_EQ(stats.value().total_byte_size, q::Precision<size_t>::absent());
    ASSERT_EQ(stats.value().column_statistics.size(), 1u);
    auto out = run_plan(node);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    ASSERT_EQ(out.value().size(), 1u);
    const auto& batch = out.value()[0];
    ASSERT_EQ(batch.num_rows(), 2);
    EXPECT_EQ(batch.schema()->field(0).name(), "result");
    auto bin = std::dynamic_pointer_cast<const col::BinaryArray>(batch.column(0));
    ASSERT_TRUE(bin);
    // Turns a slot into the same optional form as the expected value, so that null and zero-length
    // bytes cannot be confused.
    auto row = [&](int64_t i) -> Bytes {
      if (bin->is_null(i)) return std::nullopt;
      auto v = bin->value(i);
      return std::vector<uint8_t>(v.begin(), v.end());
    };
    EXPECT_EQ(row(0), c.block);
    EXPECT_EQ(row(1), c.allow);
    // The selection-vector loader reads the same mask back.
    auto mask = block_on(utils::load_selection_vector(q::memory_stream(batch.schema(), {batch})));
    ASSERT_TRUE(mask.has_value()) << mask.error().display();
    // Comparing the presence of the two lists is enough at this point, as their bytes were checked
    // above. It would catch a loader that swaps the rows or reads a null slot as an empty list.
    EXPECT_EQ(mask.value().allow_list.has_value(), c.allow.has_value());
    EXPECT_EQ(mask.value().block_list.has_value(), c.block.has_value());
  }
}

TEST_F(ScanIndexNodesTest, ColumnWithoutIndexFailsThroughTheStream) {
  auto src = source(indexed());
  auto leaf = ex::ScalarIndexExpr::leaf("cat", vs::SargableQuery::equals_value(col::ScalarValue::utf8("c1")));
  const std::string text = "Scanner created plan for index query on cat but no index on dataset for that column";
  std::vector<q::ExecutionPlanRef> nodes = {
      scalar_index::new_scalar_index_exec(src, leaf),
      scalar_index::new_materialize_index_exec(src, leaf, src->fragments()),
  };
  for (const auto& node : nodes) {
    // Making the stream must succeed even though "cat" has no index: the index is looked up when
    // the stream is read, so the error has to come out of `collect`.
    auto stream = node->execute(0, task_ctx());
    ASSERT_TRUE(stream.has_value()) << node->name();
    auto out = block_on(q::collect(std::move(stream).value()));
    ASSERT_FALSE(out.has_value()) << node->name();
    EXPECT_NE(out.error().display().find(text), std::string::npos) << out.error().display();
    // The materialised rows leave through the batch breaker, which takes
    // the failure into the engine and back: its text holds the first one.
    const std::string through_breaker = "Query Execution error: Execution error: ";
    // Both sides are booleans, so this checks two things at once: the materialize node's message
    // has the prefix, and the search node's message doesn't have it.
    EXPECT_EQ(out.error().message().starts_with(through_breaker), node->name() == "MaterializeIndexExec")
        << node->name() << ": " << out.error().message();
  }
}

// The debug forms hold the dataset's and the fragments' own debug forms
// and every plan property.
TEST_F(ScanIndexNodesTest, DebugFormsHoldTheDatasetFragmentsAndProperties) {
  auto src = source(indexed());
  // "cat" has no index in this dataset. That does no harm, because the nodes are only printed here
  // and never executed.
  auto leaf = ex::ScalarIndexExpr::leaf("cat", vs::SargableQuery::equals_value(col::ScalarValue::utf8("c1")));
  auto search = scalar_index::new_scalar_index_exec(src, leaf);
  auto materialize = scalar_index::new_materialize_index_exec(src, leaf, src->fragments());
  auto keys_schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), true)});
  auto lookup =
      scalar_index::new_map_index_exec(src, "id", std::make_shared<const q::OneShotExec>(q::empty_stream(keys_schema)));
  const std::string dataset = "{ dataset: " + pv::debug_string(*src) + ", expr: ";
  // The partitioning text is taken from the search node and expected of the other two nodes as
  // well. The last brace closes the node's own form, after the one that closes the properties.
  const std::string properties =
      ", properties: PlanProperties { ordering: None, partitioning: " +
      search->properties().partitioning.to_string() + ", execution_mode: Bounded } }";
  // The materialize node prints its fragment list between the expression and the properties, so
  // the expected tail is the fragments followed by the common ending.
  const std::string fragments = ", fragments: " + pv::debug_string(*src->fragments()) + properties;
  EXPECT_TRUE(search->debug().starts_with("ScalarIndexExec " + dataset)) << search->debug();
  EXPECT_TRUE(search->debug().ends_with(properties)) << search->debug();
  EXPECT_TRUE(materialize->debug().starts_with("MaterializeIndexExec " + dataset)) << materialize->debug();
  EXPECT_TRUE(materialize->debug().ends_with(fragments)) << materialize->debug();
  EXPECT_TRUE(lookup->debug().starts_with("MapIndexExec { dataset: " + pv::debug_string(*src) + ", column_name: "))
      << lookup->debug();
  EXPECT_TRUE(lookup->debug().ends_with(properties)) << lookup->debug();
}

TEST_F(ScanIndexNodesTest, MaterializedRowsLeaveOutDeletedRowsAndOtherFragments) {
  // The deletion must come before `source` is called, so that the scan source is made from the
  // version with the deletions. Ids 0 to 4 are offsets 0-4 of fragment 0, and id 45 is offset 5 of
  // fragment 2.
  auto ds = indexed();
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id < 5 OR id = 45")).has_value());
  auto src = source(ds);
  // Keeping the returned list in a variable keeps `frags` valid. A reference taken straight from
  // the temporary would depend on the source holding on to the same list.
  const auto listed = src->fragments();
  const auto& frags = *listed;
  ASSERT_EQ(frags.size(), 3u);
  auto list = [&](std::vector<size_t> at) { return pick(frags, at); };
  // A row address has the fragment id in the upper 32 bits and the offset in the lower 32, so id
  // 50 is addr(2, 10).
  auto addr = [](uint64_t frag, uint64_t off) { return frag << 32 | off; };
  struct Case {
    std::string name;
    ex::ScalarIndexExprRef expr;
    FragmentList fragments;
    std::vector<uint64_t> expected;
  };
  std::vector<uint64_t> not_ten;
  // Fragment 2 comes before fragment 0 because, without an allow list, rows are enumerated in the
  // order of the given fragments, and the case passes them as {2, 0}.
  for (uint64_t f : {2, 0})
    for (uint64_t o = 0; o < 20; ++o) {
      // Fragment 0 loses its deleted offsets 0-4 and the negated id 10, fragment 2 loses deleted
      // id 45. That leaves 14 + 19 = 33 rows.
      if ((f == 0 && (o < 5 || o == 10)) || (f == 2 && o == 5)) continue;
      not_ten.push_back(addr(f, o));
    }
  // In the first case id 1 and id 45 are deleted and id 30 is in fragment 1, which isn't listed,
  // so of the five ids just 7 and 50 remain.
  const std::vector<Case> cases = {
      {"allow list, deleted and outside rows dropped",
       id_in({1, 7, 30, 45, 50}),
       list({0, 2}),
       {addr(0, 7), addr(2, 10)}},
      {"no allow list, fragments in the given order", ex::ScalarIndexExpr::not_(id_eq(10)), list({2, 0}), not_ten},
      {"no fragment", id_in({7}), list({}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = scalar_index::new_materialize_index_exec(src, c.expr, c.fragments);
    auto out = run_plan(node);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(row_ids(out.value()), c.expected);
    // An empty result must give no batch at all, not one batch of zero rows. The comparison of row
    // ids can't tell these apart.
    if (c.expected.empty()) {
      EXPECT_TRUE(out.value().empty());
    }
  }
}

// One range on the index's column, nothing deleted: the index lists the
// rows itself and the node keeps those of the listed fragments, whatever
// the order of the list.
TEST_F(ScanIndexNodesTest, OneIndexQueryKeepsTheRowsOfTheListedFragments) {
  auto src = source(indexed());
  const auto listed = src->fragments();
  const auto& frags = *listed;
  ASSERT_EQ(frags.size(), 3u);
  auto list = [&](std::vector<size_t> at) { return pick(frags, at); };
  // Ids 15 to 44: offsets 15-19 of fragment 0, all of 1, 0-4 of 2.
  auto range = ex::ScalarIndexExpr::leaf(
      "id", vs::SargableQuery::range(vs::Included{col::ScalarValue::int64(15)},
                                     vs::Excluded{col::ScalarValue::int64(45)}));
  // Works out the expected addresses from the ids: offset o of fragment f has id 20 * f + o.
  // Fragment 0 gives 5 rows, fragment 1 gives 20 and fragment 2 gives 5.
  auto rows_of = [](std::vector<uint64_t> fragments) {
    std::vector<uint64_t> out;
    for (uint64_t f : fragments)
      for (uint64_t o = 0; o < 20; ++o)
        if (20 * f + o >= 15 && 20 * f + o < 45) out.push_back(f << 32 | o);
    return out;
  };
  struct Case {
    std::string name;
    FragmentList fragments;
    std::vector<uint64_t> expected;
  };
  // Here the rows come in address order: the list {2, 0} expects the rows of fragment 0 first.
  // This is unlike the enumeration without an allow list, which follows the order of the fragment
  // list.
  const std::vector<Case> cases = {
      {"every fragment", list({0, 1, 2}), rows_of({0, 1, 2})},
      {"first and last", list({0, 2}), rows_of({0, 2})},
      {"listed out of id order", list({2, 0}), rows_of({0, 2})},
      {"the middle one", list({1}), rows_of({1})},
      {"out of order, the middle one left out", list({2, 1}), rows_of({1, 2})},
      {"no fragment", list({}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_plan(scalar_index::new_materialize_index_exec(src, range, c.fragments));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(row_ids(out.value()), c.expected);
    for (const auto& b : out.value()) {
      // Batches from this path must have the same row id schema as the node's other results, and
      // no nulls, whichever way the rows were listed.
      EXPECT_TRUE(b.schema()->fields_equal(*scalar_index::row_id_schema()));
      EXPECT_EQ(b.column(0)->null_count(), 0);
    }
  }
}

// Rows of a fragment that records no physical row count cannot be listed
// from an index result: a filter the B-tree answers is then evaluated row
// by row over the scan, and gives the same rows.
TEST_F(ScanIndexNodesTest, AFragmentWithoutItsRowCountTurnsTheIndexedFilterIntoARowFilter) {
  auto src = source(indexed());
  // Plans and runs the same scan with all row counts present or with one removed, and returns the
  // plan text with the ids found. The text shows which way was taken, the ids that the result
  // doesn't depend on it.
  auto plan_of = [&](bool counted) {
    std::vector<Fragment> frags = *src->fragments();
    // One fragment without its count is enough to turn the filter of the whole scan, although
    // fragments 0 and 2 still have theirs. The change is made on a copy of the list, so the
    // source's own fragments stay as they were.
    if (!counted) frags[1].physical_rows.reset();
    vexil::dataset::scanner::Scanner s(src);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter("id >= 15 AND id < 45");
    s.set_fragments(std::move(frags));
    auto text = block_on(s.explain_plan(false));
    EXPECT_TRUE(text.has_value()) << text.error().display();
    auto got = block_on(s.try_into_batches());
    EXPECT_TRUE(got.has_value()) << got.error().display();
    std::vector<int64_t> ids;
    // The empty vector stands in when the scan failed, so that `value()` isn't called on an error.
    // The failure has been recorded by the EXPECT above.
    for (const auto& b : got.has_value() ? got.value() : std::vector<col::RecordBatch>{}) {
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      for (int64_t i = 0; c && i < c->len(); ++i) ids.push_back(c->value(i));
    }
    // Sorted because the two plans may give their rows in different orders, which isn't what this
    // test is about.
    std::sort(ids.begin(), ids.end());
    return std::make_pair(text.has_value() ? text.value() : std::string(), ids);
  };
  std::vector<int64_t> want;
  for (int64_t id = 15; id < 45; ++id) want.push_back(id);
  const auto [indexed_plan, indexed_ids] = plan_of(true);
  EXPECT_NE(indexed_plan.find("MaterializeIndex"), std::string::npos) << indexed_plan;
  EXPECT_EQ(indexed_ids, want);
  // From here on `row_ids` is this vector of ids and hides the helper function of the same name.
  const auto [row_plan, row_ids] = plan_of(false);
  EXPECT_EQ(row_plan.find("MaterializeIndex"), std::string::npos) << row_plan;
  EXPECT_NE(row_plan.find("FilterExec"), std::string::npos) << row_plan;
  EXPECT_EQ(row_ids, want);
}

// The listing runs inside its span, the deletion mask is asked for and
// made inside "create_prefilter" and the rows are listed inside
// "make_row_ids", and the index is searched inside "evaluate", all within
// the listing's span; without deleted rows the index lists its rows
// itself, inside the same spans.
TEST_F(ScanIndexNodesTest, MaterializingWorksInsideItsSpans) {
  auto ds = indexed();
  // Notes for each new span the name of its parent, or an empty text for a span without one. A
  // later span of the same name overwrites the earlier entry, so the map holds the last parent
  // seen. The lock is there because spans may be opened on a worker thread while the test thread
  // waits.
  struct Parents final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      std::lock_guard lock(mu);
      const auto* parent = s.parent.data();
      made[s.name] = parent ? parent->name : "";
    }
    std::mutex mu;
    std::map<std::string, std::string> made;
  };
  auto parents = std::make_shared<Parents>();
  auto range = ex::ScalarIndexExpr::leaf("id", vs::SargableQuery::range(vs::Included{col::ScalarValue::int64(15)},
                                                                        vs::Excluded{col::ScalarValue::int64(25)}));
  struct Case {
    bool with_deletion;
    size_t rows;
    std::vector<std::pair<std::string, std::string>> spans;
  };
  // The order of the cases matters: the second one deletes a row of the shared dataset, so the
  // case without deletions has to run first. Spans that a case doesn't list are not checked and do
  // not fail it.
  for (const auto& c : std::vector<Case>{{false,
                                          10,
                                          {{"create_prefilter", "materialize_scalar_index"},
                                           {"evaluate", "materialize_scalar_index"},
                                           {"make_row_ids", "materialize_scalar_index"}}},
                                         {true,
                                          9,
                                          {{"create_prefilter", "materialize_scalar_index"},
                                           {"do_create_deletion_mask", "create_prefilter"},
                                           {"evaluate", "materialize_scalar_index"},
                                           {"make_row_ids", "materialize_scalar_index"}}}}) {
    SCOPED_TRACE(c.with_deletion ? "with a deleted row" : "without deleted rows");
    // Id 21 lies within the range 15 to 24, so the ten rows become nine. The deletion stays in
    // `ds` after the loop, which is why the count at the end also expects 9.
    if (c.with_deletion) ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id = 21")).has_value());
    auto src = source(ds);
    std::vector<uint64_t> rows;
    {
      // The capture and the subscriber hold for this block alone, so the spans opened while
      // indexing, deleting or making the source are not recorded as part of the listing.
      pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
      pv::tracing::ScopedSubscriber recording(parents);
      auto out = run_plan(scalar_index::new_materialize_index_exec(src, range, src->fragments()));
      ASSERT_TRUE(out.has_value()) << out.error().display();
      rows = row_ids(out.value());
    }
    EXPECT_EQ(rows.size(), c.rows);
    std::lock_guard lock(parents->mu);
    for (const auto& [span, parent] : c.spans) {
      SCOPED_TRACE(span);
      ASSERT_TRUE(parents->made.count(span));
      EXPECT_EQ(parents->made[span], parent);
    }
    // Without clearing, a span recorded by the first case would satisfy the second one even if it
    // was no longer opened there.
    parents->made.clear();
  }
  auto src = source(ds);
  // A count by the same expression: the deletions, the search and the
  // listing all inside the count's span.
  {
    pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber recording(parents);
    auto range = ex::ScalarIndexExpr::leaf(
        "id", vs::SargableQuery::range(vs::Included{col::ScalarValue::int64(15)},
                                       vs::Excluded{col::ScalarValue::int64(25)}));
    auto access = scalar_index::index_access_of(src).value();
    // The null last argument means the count gets no shared index opener, unlike the count in the
    // test of a plan's opened indexes.
    auto counted = block_on(scalar_index::count_scalar_index(range, access, src->fragments(), nullptr));
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    EXPECT_EQ(counted.value(), 9u);
  }
  std::lock_guard lock(parents->mu);
  for (const auto& [span, parent] : std::vector<std::pair<std::string, std::string>>{
           {"create_prefilter", "count_scalar_index"},
           {"do_create_deletion_mask", "create_prefilter"}}) {
    SCOPED_TRACE(span);
    ASSERT_TRUE(parents->made.count(span));
    EXPECT_EQ(parents->made[span], parent);
  }
}

// The dataset's index access, counting the indexes it opens.
class CountingAccess final : public testing::ForwardingIndexAccess {
 public:
  using ForwardingIndexAccess::ForwardingIndexAccess;
  // Mutable because opening is a const call on the access. The map has no lock, so opens through
  // one instance must not overlap.
  mutable std::map<std::string, int> opened;

  // This isn't a coroutine, so an open counts when it is called, not when its task is awaited. It
  // counts before forwarding, which lets the test see opens that fail as well.
  pv::runtime::Task<Result<vs::ScalarIndexRef>> open_index_for_column(std::string column) const override {
    ++opened[column];
    return inner_->open_index_for_column(std::move(column));
  }
};

// The column's index as a test decides it: none, or the version's record
// without its fragment bitmap.
class AlteredIndexAccess final : public testing::ForwardingIndexAccess {
 public:
  // With `found` false the column appears to have no index; with it true the record is passed on
  // without its bitmap. The coverage check of the next test works only because `index_coverage`
  // asks this object's `index_for_column`.
  AlteredIndexAccess(IndexAccessRef inner, bool found) : ForwardingIndexAccess(std::move(inner)), found_(found) {}
  pv::runtime::Task<Result<std::optional<IndexMetadata>>> index_for_column(std::string column) const override {
    auto meta = co_await inner_->index_for_column(std::move(column));
    // An error, or a column that really has no index, goes through unchanged, so the alteration
    // applies just to records that were found.
    if (!meta.has_value() || !meta.value()) co_return meta;
    if (!found_) co_return std::optional<IndexMetadata>();
    meta.value()->fragment_bitmap.reset();
    co_return meta;
  }

 private:
  bool found_;
};

// The fragments an index covers are known or the coverage fails: an index
// that is missing or records no fragments is never taken as covering every
// fragment, which would leave the rows of fragments it never saw out.
TEST_F(ScanIndexNodesTest, CoverageOfAnIndexThatIsMissingOrRecordsNoFragmentsFails) {
  auto ds = indexed();
  auto src = source(ds);
  auto access = scalar_index::index_access_of(src).value();
  // The unaltered access must give a coverage first. This shows that the failures below come from
  // the alteration and not from the dataset.
  auto covered = block_on(access->index_coverage("id"));
  ASSERT_TRUE(covered.has_value()) << covered.error().display();
  ASSERT_TRUE(covered.value());
  const struct {
    bool found;
    const char* message;
  } cases[] = {
      {true, "scalar indices should always have a fragment bitmap"},
      {false, "Index not found even though it must have been found earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto altered = std::make_shared<const AlteredIndexAccess>(access, c.found);
    auto r = block_on(altered->index_coverage("id"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Internal);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

// Index entries recorded without the fragments they cover, as an older
// writer left them: a plan that needs their coverage is refused, a filter
// on the column with the coverage's Internal error, a full-text search with
// the Index error asking for a newer writer; a filter the indexes play no
// part in is read as before.
TEST_F(ScanIndexNodesTest, EntriesRecordedWithoutTheirFragmentsAreRefusedWhenPlanned) {
  auto ds = indexed();
  ASSERT_TRUE(block_on(vexil::index::create_index(ds, {"body"}, vexil::index::IndexType::Inverted, std::nullopt,
                                                  vexil::index::InvertedIndexParams(), false))
                  .has_value());
  vexil::dataset::testing::rewrite_as_old_writer(ds, [](std::vector<IndexMetadata>& list) {
    ASSERT_EQ(list.size(), 2u);
    for (auto& e : list) e.fragment_bitmap.reset();
  });
  // The reopened handle reads the rewritten entries. The earlier session may still hold the index
  // records of before, with their bitmaps, and would then hide what this test is about.
  auto old = reopen();
  struct Case {
    const char* what;
    std::function<void(vexil::dataset::scanner::Scanner&)> set;
    // No value means that the scan has to succeed. Otherwise both the kind and the whole message
    // are compared, so the error must not gain wrapping text on its way out.
    std::optional<vexil_core::ErrorKind> kind;
    const char* message;
  };
  const Case cases[] = {
      {"a filter the B-tree answers", [](auto& s) { s.set_sql_filter("id = 3"); }, vexil_core::ErrorKind::Internal,
       "scalar indices should always have a fragment bitmap"},
      {"a full-text search",
       [](auto& s) {
         vexil_index::scalar::inverted::FullTextSearchQuery q;
         q.query = "apple";
         // A failing ASSERT inside the lambda leaves the lambda alone, not the test, and the scan
         // below would then run without the query.
         ASSERT_TRUE(s.set_full_text_query(q).has_value());
       },
       vexil_core::ErrorKind::Index, "Please upgrade vexil to 0.8+ to use this function"},
      {"a filter without indexes", [](auto& s) { s.set_sql_filter("cat = 'c1'"); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = vexil::dataset::scanner::scan(old);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    c.set(s);
    auto out = block_on(s.try_into_batches());
    if (!c.kind) {
      ASSERT_TRUE(out.has_value()) << out.error().display();
      std::vector<int64_t> want;
      // The rows with cat "c1" are every fifth one starting at id 1, which makes 12 of the 60.
      for (int64_t id = 1; id < 60; id += 5) want.push_back(id);
      EXPECT_EQ(sorted_ids(out.value()), want);
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), *c.kind);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// A plan's indexes are opened once for its estimate, its search and its
// count; one the version holds opened already (the session keeps the index
// on id after the first case) is taken as it is, without opening it again.
TEST_F(ScanIndexNodesTest, APlanOpensEachIndexOnceForItsEstimateAndItsSearch) {
  auto ds = indexed();
  ASSERT_TRUE(block_on(vexil::index::create_index(ds, {"cat"}, vexil::index::IndexType::Bitmap, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false))
                  .has_value());
  auto src = source(ds);
  // Two half-open conditions on the same column, 10 and above and below 30, which together select
  // ids 10 to 29, hence 20 rows.
  auto range = ex::ScalarIndexExpr::and_(
      ex::ScalarIndexExpr::leaf("id", vs::SargableQuery::range(vs::Included{col::ScalarValue::int64(10)},
                                                                vs::Unbounded{})),
      ex::ScalarIndexExpr::leaf("id", vs::SargableQuery::range(vs::Unbounded{},
                                                                vs::Excluded{col::ScalarValue::int64(30)})));
  auto two_columns = ex::ScalarIndexExpr::and_(
      range, ex::ScalarIndexExpr::leaf("cat", vs::SargableQuery::equals_value(col::ScalarValue::utf8("c2"))));
  struct Case {
    std::string name;
    ex::ScalarIndexExprRef expr;
    std::map<std::string, int> opened;
    size_t rows;
  };
  // The second case expects no open for "id", because the session has kept that index since the
  // first case. Swapping the cases would change the expected counts of both. Cat "c2" then keeps 4
  // of the 20 rows.
  const std::vector<Case> cases = {
      {"one column, two ranges merged", range, {{"id", 1}}, 20},
      {"two columns", two_columns, {{"cat", 1}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter and opener for each case, so the counts start from nothing. The opener, not
    // the counter, is what the estimate, the node and the count share.
    auto counting = std::make_shared<const CountingAccess>(scalar_index::index_access_of(src).value());
    auto indexes = scalar_index::plan_index_opener(counting);
    auto estimate = block_on(ex::estimate_scalar_index_expr(c.expr, indexes));
    ASSERT_TRUE(estimate.has_value()) << estimate.error().display();
    EXPECT_TRUE(estimate.value().has_value());
    auto node = scalar_index::new_materialize_index_exec(src, c.expr, src->fragments(), indexes);
    // Run twice: the plan keeps what it opened.
    for (int run = 0; run < 2; ++run) {
      auto out = run_plan(node);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      // The same node without the shared opener gives the rows to compare with. It goes to the
      // source's own access, so whatever it opens doesn't show in `counting`.
      auto alone = run_plan(scalar_index::new_materialize_index_exec(src, c.expr, src->fragments()));
      ASSERT_TRUE(alone.has_value()) << alone.error().display();
      EXPECT_EQ(row_ids(out.value()), row_ids(alone.value()));
      EXPECT_EQ(row_ids(out.value()).size(), c.rows);
    }
    // A count planned with the same indexes reads them too.
    auto counted = block_on(scalar_index::count_scalar_index(c.expr, counting, src->fragments(), indexes));
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    EXPECT_EQ(counted.value(), c.rows);
    // By now there has been one estimate, two runs and one count. A single open per column shows
    // that all four used what the first had opened.
    EXPECT_EQ(counting->opened, c.opened);
  }
  // An index that fails to open is not kept: each ask reports the failure.
  auto counting = std::make_shared<const CountingAccess>(scalar_index::index_access_of(src).value());
  auto indexes = scalar_index::plan_index_opener(counting);
  for (int ask = 0; ask < 2; ++ask) {
    auto opened = block_on(indexes->open_index("body"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().display().find("no index on dataset for that column"), std::string::npos)
        << opened.error().display();
  }
  // "body" has no index, and two asks give two opens. Had the opener kept the failure, the second
  // ask would not have reached the access.
  EXPECT_EQ(counting->opened, (std::map<std::string, int>{{"body", 2}}));
}

TEST_F(ScanIndexNodesTest, MaterializedRowsComeInSlicesOf65536) {
  vexil::dataset::write::DatasetWriteParams p;
  p.mode = WriteMode::Create;
  // 150000 rows are two full slices and a rest: 150000 - 2 * 65536 = 18928. Changing the number
  // means changing the expected sizes below as well.
  std::vector<int64_t> ids(150000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = int64_t(i);
  auto schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), true)});
  auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids)}).value();
  auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
  auto ds = block_on(vexil::dataset::write::write_dataset(uri(), p, std::move(reader)));
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  ASSERT_TRUE(block_on(vexil::index::create_index(ds.value(), {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                  vexil::index::ScalarIndexParams(), false))
                  .has_value());
  auto src = source(ds.value());
  auto expr = ex::ScalarIndexExpr::leaf(
      "id", vs::SargableQuery::range(vs::Included{col::ScalarValue::int64(0)}, vs::Unbounded{}));
  // The two expressions select the same rows by different ways. The range gives an allow list;
  // NOT(id = -1) gives a block list that matches no row, so the fragment's rows are enumerated.
  // Both must be cut into the same slices.
  for (auto e : {expr, ex::ScalarIndexExpr::not_(id_eq(-1))}) {
    auto out = run_plan(scalar_index::new_materialize_index_exec(src, e, src->fragments()));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    std::vector<int64_t> sizes;
    for (const auto& b : out.value()) sizes.push_back(b.num_rows());
    EXPECT_EQ(sizes, (std::vector<int64_t>{65536, 65536, 18928}));
    auto got = row_ids(out.value());
    ASSERT_EQ(got.size(), 150000u);
    EXPECT_EQ(got.front(), 0u);
    // The addresses equal the ids here, which holds only as long as the default write settings put
    // all the rows into fragment 0.
    EXPECT_EQ(got.back(), 149999u);
  }

  // Item by item: the stream counts the batches it has left once the rows
  // are listed (unknown before), gives none for no rows, and a failed
  // listing is its one item.
  struct Case {
    const char* what;
    ex::ScalarIndexExprRef expr;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"three slices", expr, {"65536, 2 left", "65536, 1 left", "18928, 0 left"}},
      {"one batch", id_eq(7), {"1, 0 left"}},
      {"no rows", id_eq(-1), {}},
      {"no index", ex::ScalarIndexExpr::leaf("other", vs::SargableQuery::equals_value(col::ScalarValue::int64(1))),
       {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = scalar_index::new_materialize_index_exec(src, c.expr, src->fragments())->execute(0, task_ctx());
    ASSERT_TRUE(stream.has_value());
    // Before the first item the listing hasn't run, so the stream can promise nothing: at least 0
    // and no upper bound. It must not read as empty, even for a case that turns out to have no
    // rows.
    EXPECT_EQ(stream.value()->size_hint(), q::SizeHint(0, std::nullopt));
    std::vector<std::string> seen;
    // Six reads are more than the longest case needs for its items and its end. A stream that
    // never ended would show as extra entries in `seen` instead of hanging the test.
    for (int k = 0; k < 6; ++k) {
      auto item = block_on(stream.value()->next());
      if (!item) break;
      auto left = stream.value()->size_hint();
      // After the first item the lower and the upper bound have to agree. An unknown upper bound
      // is turned into the largest size_t, which no lower bound here reaches, so it fails the
      // check.
      ASSERT_EQ(left.first, left.second.value_or(size_t(-1)));
      seen.push_back(item->has_value() ? std::to_string(item->value().num_rows()) + ", " +
                                             std::to_string(left.first) + " left"
                                       : "error");
    }
    EXPECT_EQ(seen, c.want);
    // An ended stream has to say exactly zero, also after an error item and after a listing that
    // found no rows.
    EXPECT_EQ(stream.value()->size_hint(), q::SizeHint(0, 0));
  }
}

// Index access with recorded sequences and no index: enough for the
// enumeration of selected rows.
class SequenceAccess final : public IndexAccess {
 public:
  // With `stable` false the row ids are addresses and the sequences can stay empty. With it true
  // each fragment takes its ids from `seqs`, keyed by fragment id.
  explicit SequenceAccess(bool stable, std::map<uint64_t, std::vector<uint64_t>> seqs = {})
      : stable_(stable), seqs_(std::move(seqs)) {}
  pv::runtime::Task<Result<IndexedColumnMapRef>> scalar_index_info() const override {
    co_return std::make_shared<const ex::IndexedColumnMap>();
  }
  pv::runtime::Task<Result<vs::ScalarIndexRef>> open_index_for_column(std::string) const override {
    co_return pv::Err(vexil_core::Error::internal("no index"));
  }
  pv::runtime::Task<Result<std::optional<IndexMetadata>>> index_for_column(std::string) const override {
    co_return std::optional<IndexMetadata>();
  }
  pv::runtime::Task<Result<std::vector<IndexMetadata>>> index_deltas(std::string) const override {
    co_return std::vector<IndexMetadata>{};
  }
  pv::runtime::Task<Result<vs::ScalarIndexKind>> index_kind(IndexMetadata, std::string) const override {
    co_return vs::ScalarIndexKind::BTree;
  }
  // No task at all, as opposed to a task that gives an empty mask, says that there are no
  // deletions to apply.
  std::optional<pv::runtime::Task<Result<RowIdMaskPtr>>> deletion_mask(std::span<const uint32_t>) const override {
    return std::nullopt;
  }
  bool stable_row_ids() const override { return stable_; }
  pv::runtime::Task<Result<std::shared_ptr<const vexil_table::rowids::RowIdSequence>>> row_id_sequence(
      Fragment f) const override {
    auto seq = std::make_shared<vexil_table::rowids::RowIdSequence>();
    // Each id is appended as a run of one, [id, id + 1), so a sequence can hold any ids in any
    // order. A fragment id without an entry makes `at` throw, so a test with stable ids has to
    // list every fragment it uses.
    for (uint64_t id : seqs_.at(f.id)) seq->append(vexil_table::rowids::RowIdSequence::from_range(id, id + 1));
    co_return std::shared_ptr<const vexil_table::rowids::RowIdSequence>(seq);
  }
  pv::runtime::Task<Result<InvertedIndexRef>> open_inverted_index(std::string, std::string) const override {
    co_return pv::Err(vexil_core::Error::internal("no index"));
  }
  std::shared_ptr<vexil_index::prefilter::RowPrefilter> make_prefilter(
      const std::vector<IndexMetadata>&, std::unique_ptr<vexil::index::prefilter::PrefilterLoader>) const override {
    return std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  }

 private:
  bool stable_;
  std::map<uint64_t, std::vector<uint64_t>> seqs_;
};

TEST(MakeRowIdsTest, EnumeratesOnlyWhatItCanCountAndFailsOtherwise) {
  auto frag = [](uint64_t id, std::optional<uint64_t> rows) {
    Fragment f;
    f.id = id;
    f.physical_rows = rows;
    return f;
  };
  // Builds a set from single addresses and from whole fragments. A whole-fragment entry doesn't
  // hold its rows one by one, so listing them needs a row count from elsewhere, and the error
  // cases below are built on that.
  auto tree = [](std::vector<uint64_t> addrs, std::vector<uint32_t> whole = {}) {
    RowIdTreeMap t;
    for (auto a : addrs) mk::row_id_tree_map_insert(t, a);
    for (auto w : whole) mk::row_id_tree_map_insert_fragment(t, w);
    return t;
  };
  const uint64_t f1 = uint64_t(1) << 32;
  struct Case {
    std::string name;
    bool stable;
    RowIdMask mask;
    std::vector<Fragment> fragments;
    // Either the row ids in their exact order, or a text that the error has to contain.
    std::variant<std::vector<uint64_t>, std::string> expected;
  };
  // In the first case fragment 1 has 2 rows and fragment 0 has 3; blocking 1 and f1 leaves f1 | 1,
  // 0, 2 in fragment list order. Stable ids without an allow list follow the sequences, 10, 12, 7,
  // whereas an allow list comes out ascending, 7, 12, with 99 dropped since no sequence has it. A
  // whole-fragment block entry can't be counted against stable ids, so that case has to fail.
  const std::vector<Case> cases = {
      {"addresses less the block list",
       false,
       RowIdMask{std::nullopt, tree({1, f1})},
       {frag(1, 2), frag(0, 3)},
       std::vector<uint64_t>{f1 | 1, 0, 2}},
      {"whole-fragment allow list enumerated",
       false,
       RowIdMask{tree({}, {1}), tree({f1 | 2})},
       {frag(0, 2), frag(1, 4)},
       std::vector<uint64_t>{f1, f1 | 1, f1 | 3}},
      {"allow list narrowed to the fragments",
       false,
       RowIdMask{tree({3, f1 | 3}), std::nullopt},
       {frag(1, 9)},
       std::vector<uint64_t>{f1 | 3}},
      {"no physical rows, no allow list",
       false,
       RowIdMask{},
       {frag(0, 2), frag(1, std::nullopt)},
       std::string("Fragment doesn't have physical rows recorded")},
      {"no physical rows, whole-fragment allow list",
       false,
       RowIdMask{tree({}, {0}), std::nullopt},
       {frag(0, std::nullopt)},
       std::string("Fragment doesn't have physical rows recorded")},
      {"stable ids less the block list",
       true,
       RowIdMask{std::nullopt, tree({11})},
       {frag(0, 3), frag(1, 1)},
       std::vector<uint64_t>{10, 12, 7}},
      {"stable ids, allow list outside the sequences dropped",
       true,
       RowIdMask{tree({7, 12, 99}), std::nullopt},
       {frag(0, 3), frag(1, 1)},
       std::vector<uint64_t>{7, 12}},
      {"stable ids, whole-fragment block list",
       true,
       RowIdMask{std::nullopt, tree({}, {0})},
       {frag(0, 3)},
       std::string("unknown block list len")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto access = std::make_shared<const SequenceAccess>(
        c.stable, std::map<uint64_t, std::vector<uint64_t>>{{0, {10, 11, 12}}, {1, {7}}});
    auto frags = std::make_shared<const std::vector<Fragment>>(c.fragments);
    auto got = block_on(scalar_index::make_row_ids(c.mask, access, frags));
    if (auto* ids = std::get_if<std::vector<uint64_t>>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got.value(), *ids);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().display().find(std::get<std::string>(c.expected)), std::string::npos)
          << got.error().display();
    }
  }
}

// One nullable int64 column named "key". Called with an empty list it gives a batch without rows,
// which the tests use for its schema.
col::RecordBatch keys(std::vector<std::optional<int64_t>> v) {
  auto schema = col::Schema::make({col::Field::make("key", col::DataType::int64(), true)});
  return col::RecordBatch::try_new(schema, {col::Int64Array::from(v)}).value();
}

TEST_F(ScanIndexNodesTest, KeyLookupGivesMatchingLiveRowsInAddressOrder) {
  auto ds = indexed();
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id = 21")).has_value());
  auto src = source(ds);
  auto schema = keys({}).schema();
  // The first batch repeats 3, asks for the deleted 21 and for 999, which doesn't exist, so it
  // finds ids 3 and 25. The empty batch finds nothing. In the last one the null key matches no row
  // and 40 is offset 0 of fragment 2.
  auto input = std::make_shared<const q::OneShotExec>(
      q::memory_stream(schema, {keys({25, 3, 3, 21, 999}), keys({}), keys({std::nullopt, 40})}));
  // The input's column is called "key" while the lookup goes to the index on "id", so the two
  // names need not agree.
  auto node = scalar_index::new_map_index_exec(src, "id", input);
  EXPECT_EQ(node->display_line(q::DisplayFormat::Default), "IndexedLookup");
  auto out = run_plan(node);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // One batch comes out for each batch that goes in, even where there were no keys: the node
  // doesn't merge batches or drop empty ones.
  ASSERT_EQ(out.value().size(), 3u);
  const uint64_t f1 = uint64_t(1) << 32, f2 = uint64_t(2) << 32;
  EXPECT_EQ(row_ids({out.value()[0]}), (std::vector<uint64_t>{3, f1 | 5}));
  EXPECT_EQ(out.value()[1].num_rows(), 0);
  EXPECT_EQ(row_ids({out.value()[2]}), (std::vector<uint64_t>{f2}));
}

// An index whose every search selects fragment 0 whole: its rows cannot be
// listed one by one.
class WholeFragmentIndex final : public testing::StubScalarIndex {
 public:
  WholeFragmentIndex() : StubScalarIndex("WholeFragmentIndex") {}
  // The query is ignored, so any key "matches" all of fragment 0. The result holds the fragment as
  // a whole and no single addresses.
  pv::runtime::Task<vexil_core::Result<vs::RowIdTreeMap>> search(vs::ScalarQueryRef) const override {
    vs::RowIdTreeMap out;
    mk::row_id_tree_map_insert_fragment(out, 0);
    co_return out;
  }
};

class WholeFragmentAccess final : public testing::ForwardingIndexAccess {
 public:
  using ForwardingIndexAccess::ForwardingIndexAccess;
  // Hands out the whole-fragment index for any column; the other calls go on to the real dataset's
  // access.
  pv::runtime::Task<Result<vs::ScalarIndexRef>> open_index_for_column(std::string) const override {
    co_return vs::ScalarIndexRef(std::make_shared<const WholeFragmentIndex>());
  }
};

// A lookup whose matches select a fragment whole cannot list their rows: that
// batch's item is the external error naming it, and the lookup goes on.
TEST_F(ScanIndexNodesTest, KeyLookupOfRowsThatCannotBeListedIsAnExternalError) {
  auto ds = indexed();
  // The source has no fragments of its own. It serves to carry the altered access into the node,
  // so `access` must be set before the node is made.
  auto src = std::make_shared<testing::MemorySource>(keys({}).schema(), std::vector<testing::MemFragment>{});
  src->access = std::make_shared<const WholeFragmentAccess>(scalar_index::index_access_of(source(ds)).value());
  auto input = std::make_shared<const q::OneShotExec>(q::memory_stream(keys({}).schema(), {keys({3}), keys({4})}));
  auto stream = scalar_index::new_map_index_exec(src, "id", input)->execute(0, task_ctx());
  ASSERT_TRUE(stream.has_value());
  // Two batches are needed to show that the first error doesn't end the stream: the second must
  // give its own error, and only after that does the stream end.
  for (int batch = 0; batch < 2; ++batch) {
    auto item = block_on(stream.value()->next());
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ(item->error().kind(), q::QueryErrorKind::External);
    EXPECT_EQ(item->error().display(),
              "External error: IndexedLookupExec: row addresses didn't have an iterable allow list");
  }
  EXPECT_FALSE(block_on(stream.value()->next()).has_value());
}

TEST(ReplayExecTest, TwoExecutionsSeeTheSameBatchesAndAThirdIsRefused) {
  auto schema = keys({}).schema();
  std::vector<col::RecordBatch> batches = {keys({1, 2}), keys({3}), keys({4, 5, 6})};
  for (auto capacity : {utils::ReplayCapacity::unbounded(), utils::ReplayCapacity::bounded(1)}) {
    SCOPED_TRACE(capacity.debug());
    // A one-shot input: a second execution of it would fail.
    auto input = std::make_shared<const q::OneShotExec>(q::memory_stream(schema, batches));
    auto replay = utils::new_replay_exec(capacity, input);
    EXPECT_EQ(replay->display_line(q::DisplayFormat::Default), "Replay: capacity=" + capacity.debug());
    auto a = replay->execute(0, task_ctx());
    auto b = replay->execute(0, task_ctx());
    ASSERT_TRUE(a.has_value() && b.has_value());
    // The refusal comes from `execute` itself, not from the stream, and must leave the two streams
    // already handed out working, as the reads below show.
    auto third = replay->execute(0, task_ctx());
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().message(), "ReplayExec can only be executed twice");
    // The two consumers alternate; with a bound of one the leader waits.
    std::vector<int64_t> seen_a, seen_b;
    // Reads one batch into `seen` and returns false at the end of the stream. An item that holds
    // an error fails the test, as this input has none.
    auto take = [](q::RecordBatchStream& s, std::vector<int64_t>& seen) {
      auto item = block_on(s.next());
      if (!item) return false;
      EXPECT_TRUE(item->has_value());
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(item->value().column(0));
      for (int64_t i = 0; i < c->len(); ++i) seen.push_back(c->value(i));
      return true;
    };
    EXPECT_TRUE(take(*a.value(), seen_a));
    EXPECT_TRUE(take(*b.value(), seen_b));
    // The single | is deliberate: it reads from both consumers in every round. With || the second
    // would be left unread as long as the first gave batches, and at a capacity of one the first
    // could then wait for ever for it on this thread.
    while (take(*a.value(), seen_a) | take(*b.value(), seen_b)) {
    }
    EXPECT_EQ(seen_a, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seen_b, seen_a);
  }
  EXPECT_EQ(utils::ReplayCapacity::unbounded().debug(), "Unbounded");
  EXPECT_EQ(utils::ReplayCapacity::bounded(3).debug(), "Bounded(3)");
}

TEST(ReplayExecTest, AnInputFailureReachesBothConsumersAsAnExternalErrorAndTheyGoOn) {
  auto schema = keys({}).schema();
  std::vector<q::QResult<col::RecordBatch>> items;
  items.emplace_back(keys({1}));
  // The failure stands between two good batches, so that the test sees whether the consumers go on
  // after it.
  items.emplace_back(pv::Err(q::QueryError::execution("disk went away")));
  items.emplace_back(keys({2}));
  auto input = std::make_shared<const q::OneShotExec>(q::items_stream(schema, std::move(items)));
  auto replay = utils::new_replay_exec(utils::ReplayCapacity::unbounded(), input);
  auto a = replay->execute(0, task_ctx());
  auto b = replay->execute(0, task_ctx());
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The first consumer is read to its end before the second starts, so the replay has to hold all
  // the items for the second. This needs the unbounded capacity: with a bound the first would wait
  // for a reader that hasn't begun.
  for (auto* s : {a.value().get(), b.value().get()}) {
    auto first = block_on(s->next());
    ASSERT_TRUE(first && first->has_value());
    auto failed = block_on(s->next());
    ASSERT_TRUE(failed && !failed->has_value());
    EXPECT_EQ(failed->error().kind(), q::QueryErrorKind::External);
    // The engine error's text: the input's error converted on the way in.
    EXPECT_NE(failed->error().message().find("Query Execution error: Execution error: disk went away"),
              std::string::npos)
        << failed->error().message();
    auto last = block_on(s->next());
    ASSERT_TRUE(last && last->has_value());
    EXPECT_EQ(last->value().num_rows(), 1);
    EXPECT_FALSE(block_on(s->next()));
  }
}

TEST(PrefilterLoaderTest, RowIdsAndSelectionVectors) {
  auto ids_schema = col::Schema::make({vexil_core::row_id_field()});
  auto ids = [&](std::vector<std::optional<uint64_t>> v) {
    return col::RecordBatch::try_new(ids_schema, {col::UInt64Array::from(v)}).value();
  };
  {
    // The ids 5, 3, 3 and null, spread over two batches, become the set {3, 5}: order and
    // duplicates vanish and the null is left out.
    auto mask =
        block_on(utils::load_filtered_row_ids(q::memory_stream(ids_schema, {ids({5, 3}), ids({3, std::nullopt})})));
    ASSERT_TRUE(mask.has_value());
    EXPECT_FALSE(mask.value().block_list);
    EXPECT_EQ(mk::row_id_tree_map_row_ids(*mask.value().allow_list), (std::vector<uint64_t>{3, 5}));
  }
  {
    auto mask = block_on(utils::load_filtered_row_ids(q::empty_stream(ids_schema)));
    ASSERT_TRUE(mask.has_value());
    // No input rows has to mean an empty allow list. A mask with no lists at all would let every
    // row through, the opposite of a filter that matched nothing.
    EXPECT_EQ(mask.value(), RowIdMask::allow_nothing());
  }
  auto text_schema = col::Schema::make({col::Field::make("result", col::DataType::utf8(), true)});
  auto text = col::RecordBatch::try_new(text_schema, {col::StringArray::from_values({"a", "b"})}).value();
  // The column has the expected name but the wrong type, so the loader gets past the check for a
  // missing column and fails at the check of the type.
  auto wrong_ids =
      col::RecordBatch::try_new(col::Schema::make({col::Field::make("_rowid", col::DataType::int64(), true)}),
                                {col::Int64Array::from_values({1})})
          .value();
  struct Case {
    std::string name;
    pv::runtime::Task<Result<RowIdMask>> (*load)(q::SendableRecordBatchStream);
    col::RecordBatch batch;
    // True gives a stream that has the batch's schema but no batch. The loader of row ids accepts
    // that as "nothing allowed", whereas the selection vector loader needs its one batch and
    // fails.
    bool empty;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no batch", utils::load_selection_vector, text, true,
       "Selection vector source for prefilter did not yield any batches"},
      {"text column", utils::load_selection_vector, text, false,
       "Expected selection vector input to yield binary arrays but got Utf8"},
      {"no row id", utils::load_filtered_row_ids, text, false,
       "input batch missing row id column even though it is in the schema for the stream"},
      {"row id of another type", utils::load_filtered_row_ids, wrong_ids, false,
       "row id column in input batch had incorrect type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = c.empty ? q::empty_stream(c.batch.schema()) : q::memory_stream(c.batch.schema(), {c.batch});
    auto r = block_on(c.load(std::move(stream)));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

TEST_F(ScanIndexNodesTest, NamesDisplayLinesAndChildReplacement) {
  auto src = source(indexed());
  auto expr = ex::ScalarIndexExpr::and_(id_eq(3), ex::ScalarIndexExpr::not_(id_eq(25)));
  auto input = std::make_shared<const q::OneShotExec>(q::empty_stream(keys({}).schema()));
  struct Case {
    q::ExecutionPlanRef node;
    std::string name;
    std::string line;
    size_t children;
    // The nodes without children and those with one word their refusal differently, and the
    // messages are compared whole.
    std::string refusal;
  };
  // Built from the leaves' own text, so this pins how AND and NOT are written and leaves the form
  // of a leaf to other tests.
  const std::string e = "AND(" + id_eq(3)->to_string() + ",NOT(" + id_eq(25)->to_string() + "))";
  const std::vector<Case> cases = {
      {scalar_index::new_scalar_index_exec(src, expr), "ScalarIndexExec", "ScalarIndexQuery: query=" + e, 0,
       "not yet implemented"},
      {scalar_index::new_materialize_index_exec(src, expr, src->fragments()), "MaterializeIndexExec",
       "MaterializeIndex: query=" + e, 0, "not yet implemented"},
      {scalar_index::new_map_index_exec(src, "id", input), "MapIndexExec", "IndexedLookup", 1, "not implemented"},
      {utils::new_replay_exec(utils::ReplayCapacity::unbounded(), input), "ReplayExec", "Replay: capacity=Unbounded", 1,
       "not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node->name(), c.name);
    EXPECT_EQ(c.node->display_line(q::DisplayFormat::Default), c.line);
    EXPECT_EQ(c.node->display_line(q::DisplayFormat::Verbose), c.line);
    EXPECT_EQ(c.node->children().size(), c.children);
    // `rfind` with position 0 finds a match only at the very start, so this tests that the debug
    // form begins with the node's name.
    EXPECT_EQ(c.node->debug().rfind(c.name, 0), 0u) << c.node->debug();
    // Even the node's own unchanged children are refused, including the empty list of the nodes
    // that have none.
    auto r = c.node->with_new_children(c.node->children());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), q::QueryErrorKind::NotImplemented);
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_EQ(c.node->properties().partitioning, q::Partitioning::round_robin(1));
  }
  EXPECT_EQ(scalar_index::new_scalar_index_exec(src, expr)->schema()->to_string(),
            scalar_index::result_schema()->to_string());
  // The debug forms hold the expression's own debug form, the display
  // lines its text.
  const std::string debug_expr = "expr: And(Query(\"id\", Equals(Int64(3))), Not(Query(\"id\", Equals(Int64(25)))))";
  for (const auto& debug : {scalar_index::new_scalar_index_exec(src, expr)->debug(),
                            scalar_index::new_materialize_index_exec(src, expr, src->fragments())->debug()}) {
    EXPECT_NE(debug.find(debug_expr), std::string::npos) << debug;
  }
}

}  // namespace
}  // namespace vexil::io::exec
