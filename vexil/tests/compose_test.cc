/*
 * Feeds hand-built manifests and operations to compose_manifest and checks the next manifest and
 * index list it returns, or the error. base() supplies the current version, txn() wraps the
 * operation, and opts() fixes the clock so that results can be compared exactly. Table-driven
 * tests cover fragment numbering and failures, while the stable row id tests chain calls, passing
 * the manifest of one commit in as the current version of the next. The current manifest goes in
 * by pointer, and null stands for a dataset that has no version yet.
 */
#include "vexil/io/commit/compose.h"

#include <gtest/gtest.h>

#include "vexil_table/rowids/rowids.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil::io::commit {
namespace {

namespace tf = vexil_table::format;
namespace op = dataset::op;
namespace col = vexil_core::datatypes::col;
using col::DataType;
using dataset::Operation;
using dataset::Transaction;
using vexil_core::ErrorKind;

// The fields get ids 0, 1 and 2 in column order. The field lists given to frag() and index_on()
// refer to these ids, so 1 means column b.
tf::Schema three_columns() {
  col::Schema as({col::Field::make("a", DataType::int32(), true), col::Field::make("b", DataType::int32(), true),
                  col::Field::make("c", DataType::int32(), true)});
  return vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
}

// In a list of new fragments, id 0 means "not numbered yet" and compose_manifest assigns one,
// while a nonzero id is kept. In a base version, 0 is an ordinary id.
tf::Fragment frag(uint64_t id, uint64_t rows = 10, std::vector<int32_t> fields = {0, 1, 2}) {
  tf::Fragment f;
  f.id = id;
  // The path follows the id passed here, not the one assigned later, so a fragment made as frag(0)
  // keeps "0.vx" after it is renumbered.
  f.files.push_back(tf::DataFile{fmt::format("{}.vx", id), std::move(fields), {0, 1, 2}, 2, 0});
  f.physical_rows = rows;
  return f;
}

// With the default max_fragment_id of 0 the stored counter lags behind the listed ids, so new
// numbers must come from the list: base({0, 1, 2}) followed by an append yields 3.
tf::Manifest base(std::vector<uint64_t> ids, uint32_t max_fragment_id = 0) {
  std::vector<tf::Fragment> fs;
  for (auto id : ids) fs.push_back(frag(id));
  auto m = tf::manifest_new(three_columns(), tf::make_fragments(std::move(fs)), tf::data_storage_format_default(),
                            std::nullopt);
  // Matches the version that txn() carries; the composed manifest is then expected to be version
  // 5.
  m.version = 4;
  m.max_fragment_id = max_fragment_id;
  // An entry no operation here mentions unless it means to, so tests can see whether existing
  // config survives a commit.
  m.config = {{"keep", "1"}};
  return m;
}

Transaction txn(Operation o) { return Transaction{4, "u", std::move(o), std::nullopt, std::string("tag")}; }

// Keeps the order of the list, so comparing the result checks the sorting of fragments as well as
// which ones are present.
std::vector<uint64_t> ids(const tf::Manifest& m) {
  std::vector<uint64_t> out;
  for (const auto& f : *m.fragments) out.push_back(f.id);
  return out;
}

// The byte b fills the whole uuid and also names the index, so index_on(2, ...) is "idx2". Calling
// it again with the same b gives the same uuid, whatever the fields and fragments.
tf::IndexMetadata index_on(uint8_t b, std::vector<int32_t> fields, std::vector<uint32_t> fragments) {
  tf::IndexMetadata i;
  i.uuid.fill(b);
  i.name = fmt::format("idx{}", b);
  i.fields = std::move(fields);
  // Set even when fragments is empty, because a bitmap with no members differs from having no
  // bitmap at all. Tests that want the latter reset it afterwards.
  i.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  for (auto f : fragments) i.fragment_bitmap->add(f);
  return i;
}

// The end is exclusive: range_bytes(10, 15) encodes ids 10 to 14, the rows of a fragment with 5
// rows.
std::vector<uint8_t> range_bytes(uint64_t start, uint64_t end) {
  return vexil_table::rowids::encode_row_id_sequence(vexil_table::rowids::RowIdSequence::from_range(start, end));
}

ManifestBuildOptions opts() {
  ManifestBuildOptions o;
  o.commit_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  return o;
}

TEST(ComposeManifest, FragmentListsPerKind) {
  struct Case {
    const char* name;
    tf::Manifest current;
    Operation op;
    std::vector<uint64_t> ids;
    uint32_t max_fragment_id;
  };
  std::vector<Case> cases;
  // The largest listed id is 2, so the two unnumbered fragments become 3 and 4.
  cases.push_back({"append numbers after the largest id",
                   base({0, 1, 2}),
                   Operation{op::Append{{frag(0), frag(0)}}},
                   {0, 1, 2, 3, 4},
                   4});
  // The stored counter 7 is above the largest listed id 2, so numbering goes on at 8 and the
  // reserved ids are not handed out.
  cases.push_back(
      {"append numbers after reserved ids", base({0, 1, 2}, 7), Operation{op::Append{{frag(0)}}}, {0, 1, 2, 8}, 8});
  // Fragment 0 once existed and was deleted whole: its id stays used.
  cases.push_back(
      {"append to a version without fragments numbers from one", base({}), Operation{op::Append{{frag(0)}}}, {1}, 1});
  // Fragment 3 keeps its id and moves between 0 and 5. The unnumbered one takes 5 + 1 = 6.
  cases.push_back(
      {"given ids are kept and sorted", base({0, 5}), Operation{op::Append{{frag(3), frag(0)}}}, {0, 3, 5, 6}, 6});
  // The new list starts again at 0, but the stored maximum stays 9 rather than dropping to 1.
  cases.push_back({"overwrite numbers from zero",
                   base({0, 1, 2}, 9),
                   Operation{op::Overwrite{{frag(0), frag(0)}, three_columns(), std::nullopt}},
                   {0, 1},
                   9});
  // Reserving only raises the counter, 10 + 3 = 13.
  cases.push_back({"reserve keeps the list", base({0, 1}, 10), Operation{op::ReserveFragments{3}}, {0, 1}, 13});
  cases.push_back(
      {"delete drops and replaces", base({0, 1, 2}), Operation{op::Delete{{frag(2, 4)}, {0}, "a > 1"}}, {1, 2}, 2});
  // Fragment 1 goes, 2 is swapped for the version given under the same id, and the added one
  // becomes 3.
  cases.push_back({"update removes, replaces and adds",
                   base({0, 1, 2}),
                   Operation{op::Update{{1}, {frag(2, 3)}, {frag(0)}}},
                   {0, 2, 3},
                   3});
  // The replacement gets 6 + 1 = 7. The result is ordered by id, so it ends up after 6 although
  // the group it replaces stood before 6.
  cases.push_back({"contiguous rewrite in place",
                   base({3, 4, 5, 6}),
                   Operation{op::Rewrite{{dataset::RewriteGroup{{frag(4), frag(5)}, {frag(0)}}}, {}}},
                   {3, 6, 7},
                   7});
  // Fragment 5 lies between the two rewritten ones and must stay. Fragment 6 is leaving, yet its
  // id still counts as used, so the new one is 7 and not 6.
  cases.push_back({"split rewrite appended",
                   base({3, 4, 5, 6}),
                   Operation{op::Rewrite{{dataset::RewriteGroup{{frag(4), frag(6)}, {frag(0)}}}, {}}},
                   {3, 5, 7},
                   7});
  // A non-const reference, because the operation is moved out of each case.
  for (auto& c : cases) {
    auto r = compose_manifest(txn(std::move(c.op)), &c.current, {}, "4-u.txn", opts(), std::nullopt);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    const auto& m = r.value().first;
    EXPECT_EQ(ids(m), c.ids) << c.name;
    EXPECT_EQ(m.max_fragment_id, c.max_fragment_id) << c.name;
    EXPECT_EQ(m.version, 5u) << c.name;
    EXPECT_EQ(m.transaction_file, "4-u.txn") << c.name;
    EXPECT_EQ(m.tag, "tag") << c.name;
    // The cast comes first so that the product is computed in 128 bits; as plain 32-bit unsigned
    // arithmetic it would wrap.
    EXPECT_EQ(m.timestamp_nanos, static_cast<tf::u128>(1700000000) * 1000000000u) << c.name;
  }
}

TEST(ComposeManifest, OverwriteConfigIndicesAndFormat) {
  auto current = base({0, 1});
  ManifestBuildOptions o = opts();
  o.requested_storage_format = tf::DataStorageFormat{"vexil", "2.1"};
  auto r = compose_manifest(txn(Operation{op::Overwrite{{frag(0)}, three_columns(), dataset::StringMap{{"k", "v"}}}}),
                            &current, {index_on(1, {0}, {0})}, "t", o, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // An overwrite replaces the fragments the index covered, so the index does not carry over. The
  // config, by contrast, is merged: "keep" stays next to the new "k".
  EXPECT_TRUE(r.value().second.empty());
  EXPECT_EQ(r.value().first.config, (std::map<std::string, std::string>{{"keep", "1"}, {"k", "v"}}));
  EXPECT_EQ(r.value().first.data_storage_format.version, "2.1");

  // Other kinds keep the base version's format.
  auto a = compose_manifest(txn(Operation{op::Append{{frag(0)}}}), &current, {}, "t", o, std::nullopt);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a.value().first.data_storage_format.version, "2.0");
}

TEST(ComposeManifest, IndexPruning) {
  auto current = base({0, 1, 2});
  const std::vector<tf::IndexMetadata> indices = {index_on(1, {0}, {0}), index_on(2, {1}, {1, 2}),
                                                  index_on(3, {2}, {})};
  auto no_bitmap = index_on(4, {0}, {});
  no_bitmap.fragment_bitmap.reset();

  // Deleting fragment 0 leaves idx1 covering nothing, so it is dropped. idx2 covers 1 and 2 and
  // stays. The index without a bitmap stays too, since nothing says which fragments it covers.
  auto del = compose_manifest(txn(Operation{op::Delete{{}, {0}, ""}}), &current, {indices[0], indices[1], no_bitmap},
                              "t", opts(), std::nullopt);
  ASSERT_TRUE(del.has_value());
  ASSERT_EQ(del.value().second.size(), 2u);
  EXPECT_EQ(del.value().second[0].name, "idx2");
  EXPECT_EQ(del.value().second[1].name, "idx4");

  // Dropping column b drops its index and the data files holding only b.
  col::Schema as({col::Field::make("a", DataType::int32(), true), col::Field::make("c", DataType::int32(), true)});
  auto projected = vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
  // Converting the two-column schema numbers c as 1, which is the id of b in the base version.
  // Setting it to 2 makes the projection keep c and drop b.
  projected.fields[1].id = 2;
  tf::Manifest split = base({});
  // One fragment with two data files: "0.vx" holds field 0 and "b.vx" holds field 1. Once b is
  // projected away, no remaining field lives in "b.vx", so only "0.vx" should be left.
  split.fragments = tf::make_fragments({[] {
    tf::Fragment f = frag(0, 10, {0});
    f.files.push_back(tf::DataFile{"b.vx", {1}, {0}, 2, 0});
    return f;
  }()});
  auto proj = compose_manifest(txn(Operation{op::Project{projected}}), &split,
                               {index_on(1, {0}, {0}), index_on(2, {1}, {0})}, "t", opts(), std::nullopt);
  ASSERT_TRUE(proj.has_value()) << proj.error().display();
  ASSERT_EQ(proj.value().second.size(), 1u);
  EXPECT_EQ(proj.value().second[0].name, "idx1");
  ASSERT_EQ((*proj.value().first.fragments)[0].files.size(), 1u);
  EXPECT_EQ((*proj.value().first.fragments)[0].files[0].path, "0.vx");
}

TEST(ComposeManifest, RewriteRemapsIndices) {
  auto current = base({3, 4, 5});
  tf::Uuid new_id;
  new_id.fill(9);
  auto rewrite = Operation{op::Rewrite{{dataset::RewriteGroup{{frag(3), frag(4)}, {frag(0)}}},
                                       {dataset::RewrittenIndex{index_on(1, {0}, {}).uuid, new_id}}}};
  // The operation is copied rather than moved, as the second half of the test uses it again.
  auto r = compose_manifest(txn(rewrite), &current, {index_on(1, {0}, {3, 4, 5})}, "t", opts(), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& i = r.value().second.at(0);
  EXPECT_EQ(i.uuid, new_id);
  // The new fragment is numbered 5 + 1 = 6. In the bitmap, 3 and 4 are replaced by 6, and 5 was
  // not rewritten, so {3, 4, 5} becomes {5, 6}.
  EXPECT_EQ(std::vector<uint32_t>(i.fragment_bitmap->begin(), i.fragment_bitmap->end()), (std::vector<uint32_t>{5, 6}));

  // This index covers 3 but not 4. The merged fragment would be only partly indexed, which a
  // bitmap of whole fragments cannot express, so the commit is refused.
  auto split = compose_manifest(txn(rewrite), &current, {index_on(1, {0}, {3})}, "t", opts(), std::nullopt);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().kind(), ErrorKind::InvalidInput);
}

TEST(ComposeManifest, Failures) {
  auto current = base({0, 1});
  tf::Uuid fresh;
  fresh.fill(9);
  const auto idx = index_on(1, {0}, {0, 1});
  auto without_bitmap = idx;
  without_bitmap.fragment_bitmap.reset();
  auto rewrite_of = [&](std::vector<dataset::RewrittenIndex> rewritten) {
    return Operation{op::Rewrite{{dataset::RewriteGroup{{frag(0), frag(1)}, {frag(0)}}}, std::move(rewritten)}};
  };
  const dataset::RewrittenIndex remap{idx.uuid, fresh};
  struct Case {
    const char* name;
    // A pointer, unlike in the fragment list table, so that a case can pass null for "no current
    // version". The manifest must outlive the table.
    const tf::Manifest* current;
    Operation op;
    bool stable_row_ids;
    ErrorKind kind;
    std::string text;
    // The defaults on the last two members let cases that need no indices or requested format
    // leave them out.
    std::vector<tf::IndexMetadata> indices = {};
    std::optional<tf::DataStorageFormat> requested = std::nullopt;
  };
  std::vector<Case> cases;
  cases.push_back({"rewrite of a deleted fragment", &current,
                   Operation{op::Rewrite{{dataset::RewriteGroup{{frag(7)}, {frag(0)}}}, {}}}, false,
                   ErrorKind::CommitConflict,
                   "dataset does not contain a fragment a rewrite operation wants to replace: id=7"});
  // An append carries no schema, and without a current version there is none to take over. An
  // overwrite brings its own, which is why it can create a dataset.
  cases.push_back({"append without a base", nullptr, Operation{op::Append{}}, false, ErrorKind::Internal,
                   "Cannot create a new dataset without a schema"});
  cases.push_back({"project without a base", nullptr, Operation{op::Project{three_columns()}}, false,
                   ErrorKind::Internal,
                   "No current manifest was provided while building manifest for operation Project"});
  // The base version has no stable row ids, so asking for them now fails. The reverse is allowed:
  // a dataset that has them keeps them even when the options do not ask.
  cases.push_back({"stable row ids switched on later", &current, Operation{op::Append{}}, true, ErrorKind::NotSupported,
                   "Cannot enable stable row ids on existing dataset"});
  cases.push_back({"restore", &current, Operation{op::Restore{1}}, false, ErrorKind::Internal, ""});
  cases.push_back({"one index rewritten twice",
                   &current,
                   rewrite_of({remap, remap}),
                   false,
                   ErrorKind::InvalidInput,
                   "An invalid compaction plan must have been generated because multiple tasks modified the same "
                   "index: " +
                       tf::uuid_to_string(idx.uuid),
                   {idx}});
  cases.push_back(
      {"a rewritten index the version lacks", &current, rewrite_of({remap}), false, ErrorKind::InvalidInput,
       "Invalid compaction plan refers to index " + tf::uuid_to_string(idx.uuid) + " which does not exist"});
  // A delete can keep an index without a bitmap, but a rewrite has to compute its new coverage and
  // so needs one.
  cases.push_back({"a rewritten index without fragments",
                   &current,
                   rewrite_of({remap}),
                   false,
                   ErrorKind::InvalidInput,
                   "Cannot rewrite index " + tf::uuid_to_string(idx.uuid) + " which did not store fragment bitmap",
                   {without_bitmap}});
  // The group rewrites 0 and 1 together, while the index covers only 0.
  cases.push_back({"a rewritten index covering part of a group",
                   &current,
                   rewrite_of({remap}),
                   false,
                   ErrorKind::InvalidInput,
                   "The compaction plan included a rewrite group that was a split of indexed and non-indexed data",
                   {index_on(1, {0}, {0})}});
  // The files made by frag() are in format 2.0, the request says 2.1, and there is no current
  // version.
  cases.push_back({"a new dataset in another format than its files",
                   nullptr,
                   Operation{op::Overwrite{{frag(0)}, three_columns(), {}}},
                   false,
                   ErrorKind::InvalidInput,
                   "User requested data storage version (2.1) does not match version in data files (2.0)",
                   {},
                   tf::DataStorageFormat{"vexil", "2.1"}});
  for (auto& c : cases) {
    auto o = opts();
    o.stable_row_ids = c.stable_row_ids;
    o.requested_storage_format = c.requested;
    auto r = compose_manifest(txn(std::move(c.op)), c.current, c.indices, "t", o, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    // Looks for the text inside the message, so anything the error display adds around it does not
    // matter.
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << c.name << ": " << r.error().display();
  }
}

ManifestBuildOptions stable_opts() {
  auto o = opts();
  o.stable_row_ids = true;
  return o;
}

// The first version of a dataset with stable row ids: fragments of 10 and 5
// rows.
vexil_core::Result<std::pair<tf::Manifest, IndexList>> stable_first_version() {
  // With no current version, the two fragments are numbered 0 and 1 and the result is version 1,
  // although txn() still carries 4.
  return compose_manifest(txn(Operation{op::Overwrite{{frag(0, 10), frag(0, 5)}, three_columns(), {}}}), nullptr, {},
                          "t", stable_opts(), std::nullopt);
}

TEST(ComposeManifest, StableRowIdsFromTheFirstVersion) {
  auto first = stable_first_version();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto& m1 = first.value().first;
  EXPECT_EQ(m1.version, 1u);
  // 10 + 5 rows use ids 0 to 14, so the next free one is 15.
  EXPECT_EQ(m1.next_row_id, 15u);
  EXPECT_NE(m1.reader_feature_flags & tf::kFlagStableRowIds, 0u);
  ASSERT_EQ(m1.fragments->size(), 2u);
  EXPECT_EQ((*m1.fragments)[0].row_id_meta, tf::RowIdMeta::inline_bytes(range_bytes(0, 10)));
  EXPECT_EQ((*m1.fragments)[1].row_id_meta, tf::RowIdMeta::inline_bytes(range_bytes(10, 15)));

  // Uses opts(), which does not ask for stable row ids: they must be carried over from m1. The 7
  // new rows take 15 to 21, leaving 22 as the next id.
  auto second = compose_manifest(txn(Operation{op::Append{{frag(0, 7)}}}), &m1, {}, "t", opts(), std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second.value().first.next_row_id, 22u);
  EXPECT_EQ((*second.value().first.fragments)[2].row_id_meta, tf::RowIdMeta::inline_bytes(range_bytes(15, 22)));

  // The row count determines how many ids a fragment takes, so without it no range can be assigned
  // and the commit fails.
  auto missing_rows = frag(0);
  missing_rows.physical_rows.reset();
  auto bad = compose_manifest(txn(Operation{op::Append{{missing_rows}}}), &m1, {}, "t", opts(), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Fragment does not have physical rows");
}

// A dataset keeps its stable row ids once it has no fragment left: a later
// commit whose writer did not ask for them (an index's, say) still records
// them, and the rows appended after it go on from the next row id.
TEST(ComposeManifest, StableRowIdsOutliveTheLastFragment) {
  auto first = stable_first_version();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto emptied = compose_manifest(txn(Operation{op::Delete{{}, {0, 1}, "true"}}), &first.value().first, {}, "t",
                                  stable_opts(), std::nullopt);
  ASSERT_TRUE(emptied.has_value()) << emptied.error().display();
  // The rest of the test depends on this: with no fragment left, none can show that row ids were
  // in use, so the flag and counter must come from the manifest.
  ASSERT_TRUE(emptied.value().first.fragments->empty());

  const Operation later[] = {
      Operation{op::CreateIndex{{index_on(7, {0}, {})}, {}}},
      Operation{op::UpdateConfig{dataset::StringMap{{"k", "v"}}, std::nullopt, std::nullopt, std::nullopt}},
      Operation{op::ReserveFragments{2}}};
  for (const auto& operation : later) {
    SCOPED_TRACE(std::string(dataset::operation_kind_name(operation.kind())));
    auto next = compose_manifest(txn(operation), &emptied.value().first, {}, "t", opts(), std::nullopt);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    const auto& m = next.value().first;
    EXPECT_NE(m.reader_feature_flags & tf::kFlagStableRowIds, 0u);
    EXPECT_NE(m.writer_feature_flags & tf::kFlagStableRowIds, 0u);
    // None of these operations adds rows, so the counter must stay at 15. Falling back to 0 would
    // give the next append ids that deleted rows once had.
    EXPECT_EQ(m.next_row_id, 15u);

    auto appended = compose_manifest(txn(Operation{op::Append{{frag(0, 7)}}}), &m, {}, "t", opts(), std::nullopt);
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    ASSERT_EQ(appended.value().first.fragments->size(), 1u);
    EXPECT_EQ((*appended.value().first.fragments)[0].row_id_meta, tf::RowIdMeta::inline_bytes(range_bytes(15, 22)));
    EXPECT_EQ(appended.value().first.next_row_id, 22u);
  }
}

// New fragments take ids past the stored counter, and past every listed
// fragment where a damaged counter lags behind them.
TEST(ComposeManifest, NewFragmentIdsNeverRepeatAListedOne) {
  struct Case {
    const char* what;
    uint32_t stored;
    std::vector<uint64_t> want;
  };
  // In the last case, counting on from the stored 2 would hand out 3 and then 4, which is already
  // listed. Starting from the larger of counter and list gives 5 and 6.
  const Case cases[] = {
      {"the counter ahead of the list", 12, {0, 4, 13, 14}},
      {"no counter stored", 0, {0, 4, 5, 6}},
      {"a counter behind the list", 2, {0, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto current = base({0, 4}, c.stored);
    auto r = compose_manifest(txn(Operation{op::Append{{frag(0), frag(0)}}}), &current, {}, "t", opts(), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(ids(r.value().first), c.want);
    // The expected ids are in ascending order, so the last is the largest one assigned.
    EXPECT_EQ(r.value().first.max_fragment_id, c.want.back());
  }
}

TEST(ComposeManifest, UpdateConfigDeleteThenUpsert) {
  auto current = base({0, 1});
  current.config["gone"] = "x";
  // The key "keep" is both deleted and set. Deletions run first, so it ends as "2"; in the other
  // order the new value would be removed and the config left empty.
  auto r = compose_manifest(
      txn(Operation{op::UpdateConfig{dataset::StringMap{{"keep", "2"}}, std::vector<std::string>{"keep", "gone"},
                                     std::nullopt, std::nullopt}}),
      &current, {}, "t", opts(), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value().first.config, (std::map<std::string, std::string>{{"keep", "2"}}));
  // A config change must leave the fragment list as it was.
  EXPECT_EQ(ids(r.value().first), ids(current));
}

}  // namespace
}  // namespace vexil::io::commit
