// Index management on real datasets in temporary directories: creation of
// each scalar kind, reopening with a fresh session, kind detection, the
// refusals of creation, statistics, lookups and the cache counters.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "index_fixture.h"
#include "pv/base/random.h"
#include "pv/json/codec.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/cache.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil_index/scalar/query.h"

namespace vexil::index {
namespace {

namespace fs = std::filesystem;
namespace vs = vexil_index::scalar;
using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;

// The text form names the index's directory under _indices and is what open_scalar_index takes, so
// the tests use it both for paths and for opening.
std::string uuid_of(const IndexMetadata& m) { return vexil_table::format::uuid_to_string(m.uuid); }

// Returns a pointer into the given list, or null when no entry has the name. The pointer is valid
// only while that list is alive, so callers keep the shared list in a local variable. With
// duplicate names the first entry wins.
const IndexMetadata* by_name(const IndexList& l, const std::string& name) {
  for (const auto& m : l)
    if (m.name == name) return &m;
  return nullptr;
}

// The ids of the rows whose addresses the index returns.
std::vector<int64_t> ids_of_search(const OpenedScalarIndex& idx, vs::ScalarQueryRef q,
                                   const std::map<uint64_t, int64_t>& ids) {
  // The search answers with row addresses, not with values of the id column. The caller supplies
  // the address-to-id map, which must come from the same dataset version as the index search for
  // the ids to line up.
  auto found = block_on(idx.scalar->search(std::move(q)));
  EXPECT_TRUE(found.has_value()) << found.error().display();
  std::vector<int64_t> out;
  auto rows = vexil_core::utils::mask::row_id_tree_map_row_ids(found.value());
  EXPECT_TRUE(rows.has_value());
  // A result that cannot be listed as single addresses fails the expectation above and then counts
  // as no rows, so the comparison in the caller still runs.
  for (uint64_t r : rows.value_or(std::vector<uint64_t>{})) {
    auto it = ids.find(r);
    // Addresses that the map does not hold are left out, so the result has ids of rows known to
    // the map and nothing else.
    if (it != ids.end()) out.push_back(it->second);
  }
  // Results are compared as vectors, where order counts. Address order need not be id order, so
  // the ids are sorted before they are returned.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds one index of each scalar kind on a dataset of three fragments, then checks the stored
// entries, their files and their answers through a reopened dataset, so that nothing rests on
// state left in the creating session. The last part opens one index twice to watch the cache.
TEST_F(IndexDatasetTest, CreatesEachKindAndSearchesAfterReopen) {
  auto ds = write(0, 60, WriteMode::Create);
  ASSERT_EQ(ds.fragments().size(), 3u);
  // The starting version anchors two later checks: what version each creation produces and what
  // version each entry records.
  const uint64_t v0 = ds.version();
  struct Case {
    std::string column;
    IndexType type;
    std::shared_ptr<const IndexParams> params;
    std::string_view details;
    std::vector<std::string> files;
  };
  // The order of the cases matters: the entries are later read by position, so case i must match
  // entry i of the stored list. Bitmap and label list write the same file name, and it is the
  // details URL that tells them apart.
  std::vector<Case> cases = {
      {"id",
       IndexType::BTree,
       std::make_shared<ScalarIndexParams>(),
       kBTreeDetailsUrl,
       {"page_data.vexil", "page_lookup.vexil"}},
      {"cat",
       IndexType::Bitmap,
       std::make_shared<ScalarIndexParams>(),
       kBitmapDetailsUrl,
       {"bitmap_page_lookup.vexil"}},
      {"tags",
       IndexType::LabelList,
       std::make_shared<ScalarIndexParams>(),
       kLabelListDetailsUrl,
       {"bitmap_page_lookup.vexil"}},
      {"body", IndexType::Inverted, std::make_shared<InvertedIndexParams>(), kInvertedDetailsUrl, {"invert.vexil"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // No name is given, so the entry takes the default name made from the column, which is checked
    // after the reopen.
    auto st = block_on(create_index(ds, {c.column}, c.type, std::nullopt, *c.params, false));
    ASSERT_TRUE(st.has_value()) << c.column << ": " << st.error().display();
    // Each creation commits exactly one version and moves ds on to it. With v0 = 1, the first
    // index gives version 2 and the fourth gives version 5.
    EXPECT_EQ(ds.version(), v0 + i + 1);
  }

  // The reopened dataset has a session of its own, so the list and the indexes below are read from
  // storage and not from what creation may have cached.
  auto fresh = reopen();
  auto list = block_on(load_indices(fresh));
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list.value()->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& m = (*list.value())[i];
    EXPECT_EQ(m.name, c.column + "_idx");
    // An entry records the version it was built from, which is the one before its own commit. With
    // v0 = 1, the first entry says 1 although it first appears in version 2.
    EXPECT_EQ(m.dataset_version, v0 + i);
    ASSERT_TRUE(m.index_details.has_value());
    EXPECT_EQ(m.index_details->type_url, c.details);
    // The type URL alone carries the kind. The message body stays empty for all four kinds.
    EXPECT_TRUE(m.index_details->value.empty());
    ASSERT_TRUE(m.fragment_bitmap.has_value());
    // The 60 rows lie in three fragments, and an index built over the whole dataset must list each
    // of them as covered.
    EXPECT_EQ(m.fragment_bitmap->cardinality(), 3u);
    for (const auto& f : c.files) EXPECT_TRUE(fs::exists(dir_ / "ds.vexil" / "_indices" / uuid_of(m) / f)) << f;
  }

  // Searches on the reopened dataset agree with filtered scans.
  auto ids = id_by_rowid(fresh);
  auto btree = block_on(open_scalar_index(fresh, "id", uuid_of((*list.value())[0])));
  ASSERT_TRUE(btree.has_value()) << btree.error().display();
  EXPECT_EQ(btree.value()->kind, ScalarIndexKind::BTree);
  // A half-open range: 10 is in and 25 is out, as in the SQL filter it is compared with.
  auto range = vs::SargableQuery::range(vs::Included{pv::columnar::ScalarValue::int64(10)},
                                        vs::Excluded{pv::columnar::ScalarValue::int64(25)});
  EXPECT_EQ(ids_of_search(*btree.value(), range, ids), scan_ids(fresh, "id >= 10 AND id < 25"));

  auto bitmap = block_on(open_scalar_index(fresh, "cat", uuid_of((*list.value())[1])));
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error().display();
  EXPECT_EQ(bitmap.value()->kind, ScalarIndexKind::Bitmap);
  auto eq = vs::SargableQuery::equals_value(pv::columnar::ScalarValue::utf8(std::string("c2")));
  auto expected = scan_ids(fresh, "cat = 'c2'");
  // Without this count, a scan and a search that both found nothing would compare equal and the
  // check below would prove nothing.
  EXPECT_EQ(expected.size(), 12u);
  EXPECT_EQ(ids_of_search(*bitmap.value(), eq, ids), expected);

  auto labels = block_on(open_scalar_index(fresh, "tags", uuid_of((*list.value())[2])));
  ASSERT_TRUE(labels.has_value()) << labels.error().display();
  EXPECT_EQ(labels.value()->kind, ScalarIndexKind::LabelList);
  auto text = block_on(open_scalar_index(fresh, "body", uuid_of((*list.value())[3])));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text.value()->kind, ScalarIndexKind::Inverted);
  // A full-text index is reached through its own member of the opened index, which must be set
  // besides the kind.
  ASSERT_TRUE(text.value()->inverted != nullptr);

  // A second open is served by the cache: one hit, no miss.
  auto& cache = fresh.session()->indexes();
  // The counters are read after the first open of this index, so the entry is already held and the
  // differences below belong to the second open alone.
  const uint64_t hits = cache.hits(), misses = cache.misses();
  auto again = block_on(open_scalar_index(fresh, "id", uuid_of((*list.value())[0])));
  ASSERT_TRUE(again.has_value());
  // Comparing the addresses shows that the second open hands out the very same object and not an
  // equal one loaded again.
  EXPECT_EQ(again.value().get(), btree.value().get());
  EXPECT_EQ(cache.hits(), hits + 1);
  EXPECT_EQ(cache.misses(), misses);
}

// Parameters of another record that claim the scalar family.
struct PosingAsScalar final : IndexParams {
  // The type identity is this struct's own while the family name below is the scalar one. A check
  // by name therefore accepts the object and the typed cast after it must refuse it, which is the
  // path that one refusal case needs.
  const std::type_info& as_any() const override { return typeid(PosingAsScalar); }
  IndexType index_type() const override { return IndexType::Scalar; }
  std::string_view index_name() const override { return kScalarIndexFamily; }
};

// Runs each bad request against the same dataset, which already holds an index named x on id.
// After every refusal the version must be unchanged, and at the end the index directory and the
// list must be as they were before the first one.
TEST_F(IndexDatasetTest, CreationRefusalsWriteNothing) {
  auto ds = write(0, 40, WriteMode::Create);
  ASSERT_TRUE(
      block_on(create_index(ds, {"id"}, IndexType::BTree, std::string("x"), ScalarIndexParams(), false)).has_value());
  // Taken after the index x is created, so that any commit made by a refused request shows up as a
  // higher number.
  const uint64_t version = ds.version();
  struct Case {
    std::vector<std::string> columns;
    IndexType type;
    std::optional<std::string> name;
    std::shared_ptr<const IndexParams> params;
    bool replace;
    std::string message;
  };
  auto scalar = std::make_shared<ScalarIndexParams>();
  auto inverted = std::make_shared<InvertedIndexParams>();
  auto vec = std::make_shared<VectorIndexParams>(vector::ivf_flat_params(1, DistanceType::L2));
  // Each row breaks one rule, and the message shows which check fired first. Column names match by
  // case, so ID is not id. Asking for replacement does not help x on cat, because the existing x
  // covers another field. The generic types print under a concrete name: Scalar shows as BTree and
  // Vector as IVF_PQ.
  std::vector<Case> cases = {
      {{}, IndexType::BTree, {}, scalar, false, "Only support building index on 1 column at the moment"},
      {{"id", "cat"}, IndexType::BTree, {}, scalar, false, "Only support building index on 1 column at the moment"},
      {{"ID"}, IndexType::BTree, {}, scalar, false, "CreateIndex: column 'ID' does not exist"},
      {{"cat"},
       IndexType::BTree,
       std::string("x"),
       scalar,
       true,
       "Index name 'x' already exists with different fields, please specify a different name"},
      {{"id"},
       IndexType::BTree,
       std::string("x"),
       scalar,
       false,
       "Index name 'x' already exists, please specify a different name or use replace=True"},
      // The name clash is reported before the parameters are looked at.
      {{"id"},
       IndexType::Scalar,
       std::string("x"),
       inverted,
       false,
       "Index name 'x' already exists, please specify a different name or use replace=True"},
      {{"id"}, IndexType::Scalar, {}, inverted, false, "Index type BTree with name INVERTED is not supported"},
      {{"id"},
       IndexType::Scalar,
       {},
       std::make_shared<PosingAsScalar>(),
       false,
       "Scalar index type must take a ScalarIndexParams"},
      {{"body"}, IndexType::Inverted, {}, vec, false, "Inverted index type must take a InvertedIndexParams"},
      {{"id"}, IndexType::IvfPq, {}, vec, false, "Index type IVF_PQ with name __vexil_vector_index is not supported"},
      {{"id"},
       IndexType::Vector,
       {},
       scalar,
       false,
       "Index type IVF_PQ with name __vexil_scalar_index is not supported"},
      {{"id"}, IndexType::BTree, {}, vec, false, "Index type BTree with name __vexil_vector_index is not supported"},
      {{"cat"},
       IndexType::LabelList,
       {},
       scalar,
       false,
       "LabelList index can only be created on List or LargeList type columns. Column 'cat' has type Utf8"},
      {{"tags"}, IndexType::Bitmap, {}, scalar, false, "A scalar index can only be created on a non-nested field."},
      {{"tags"}, IndexType::Inverted, {}, scalar, false, "A scalar index can only be created on a non-nested field."},
  };
  // Counts the index directories before the refusals. The directory is tested first because
  // iterating over a path that does not exist throws.
  const auto before = fs::exists(dir_ / "ds.vexil" / "_indices")
                          ? std::distance(fs::directory_iterator(dir_ / "ds.vexil" / "_indices"), {})
                          : 0;
  for (const auto& c : cases) {
    auto st = block_on(create_index(ds, c.columns, c.type, c.name, *c.params, c.replace));
    ASSERT_FALSE(st.has_value()) << c.message;
    // The expected text is searched for inside the displayed error, so any prefix or location the
    // display adds around it does not matter.
    EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
    EXPECT_EQ(ds.version(), version);
  }
  // A request refused after it had started to write would leave a new directory here even though
  // the version stayed the same, so this check is needed besides the one on the version.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ds.vexil" / "_indices"), {}), before);
  auto list = block_on(load_indices(ds));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list.value()->size(), 1u);
}

// An index name that is not UTF-8 would be stored in the index list and the
// transaction file as a protobuf string that no reader decodes again: every
// later look at the dataset's indexes would fail. The creation is refused
// and the version stays as it was, its indexes still readable.
TEST_F(IndexDatasetTest, ANameThatIsNotUtf8IsRefusedAndTheIndexesStayReadable) {
  // The dataset has no index yet, so both the stored list and the index directory must stay empty
  // until the valid name is used at the end.
  auto ds = write(0, 40, WriteMode::Create);
  const uint64_t version = ds.version();
  // Two kinds are tried to show that the check on the name does not depend on which kind is built.
  for (const auto type : {IndexType::BTree, IndexType::Bitmap}) {
    // The byte 0xFF cannot occur anywhere in UTF-8, so this name is invalid whatever surrounds it.
    auto st = block_on(create_index(ds, {"cat"}, type, std::string("cat\xff"), ScalarIndexParams(), false));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), vexil_core::ErrorKind::InvalidInput) << st.error().display();
    // The bytes EF BF BD are the replacement character U+FFFD. The message shows it in place of
    // the bad byte, so the error text is itself valid UTF-8.
    EXPECT_NE(st.error().display().find("the index name `cat\xEF\xBF\xBD` is not valid UTF-8"), std::string::npos)
        << st.error().display();
    EXPECT_EQ(ds.version(), version);
  }
  // Refused before anything was built: no index file is left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(uri()) / "_indices") &&
               !std::filesystem::is_empty(std::filesystem::path(uri()) / "_indices"));
  // The list must also decode when read from storage by a new session. A list kept in memory could
  // hide a damaged one on disk.
  auto fresh = reopen();
  EXPECT_EQ(fresh.version(), version);
  auto list = block_on(load_indices(fresh));
  ASSERT_TRUE(list.has_value()) << list.error().display();
  EXPECT_TRUE(list.value()->empty());
  // The same name in UTF-8 is stored and read back.
  ASSERT_TRUE(
      block_on(create_index(ds, {"cat"}, IndexType::BTree, std::string("cat\xc3\xa9"), ScalarIndexParams(), false))
          .has_value());
  // The bytes C3 A9 are one valid two-byte character. The reopened dataset must give them back
  // unchanged, which shows that names are limited to UTF-8 and not to ASCII.
  auto after = block_on(load_indices(reopen()));
  ASSERT_TRUE(after.has_value()) << after.error().display();
  ASSERT_EQ(after.value()->size(), 1u);
  EXPECT_EQ(after.value()->front().name, "cat\xc3\xa9");
}

// Entries are looked up by their exact name: every entry of the name, in
// list order, and nothing for a name that differs in case or by a space.
TEST_F(IndexDatasetTest, EntriesByNameAreEveryExactMatchInListOrder) {
  // The written dataset is not kept. The test continues with a reopened one, and reopens again
  // after each change made behind its back.
  write(0, 40, WriteMode::Create);
  auto ds = reopen();
  auto none = block_on(indices_named(ds, "idx"));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  // No match is an empty result and not an error.
  EXPECT_TRUE(none.value().empty());
  // One real index is built to serve as a template, so the copies made below carry valid fields,
  // details and fragment coverage.
  auto st = block_on(create_index(ds, {"id"}, IndexType::BTree, std::string("idx"), ScalarIndexParams(), false));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  // The position plus one becomes the last uuid byte of the copy, so the table further down can
  // name entries by number: idx sits at positions 0 and 2 and is expected as 1 and 3.
  const std::vector<std::string> names = {"idx", "IDX", "idx", "", "idx "};
  // The list is rewritten directly because create_index refuses a second entry of an existing
  // name, so duplicates cannot be made through it.
  vexil::dataset::testing::rewrite_as_old_writer(reopen(), [&](std::vector<IndexMetadata>& list) {
    // A failed ASSERT returns from the lambda only, before the list is changed. The checks after
    // the rewrite would still run.
    ASSERT_EQ(list.size(), 1u);
    // This must be a copy. A reference into the list would dangle as soon as the list is cleared
    // on the next line.
    const IndexMetadata built = list[0];
    list.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      IndexMetadata m = built;
      m.name = names[i];
      // The copies share the template's other uuid bytes, so this byte alone keeps them distinct
      // and tells the test which copy was returned.
      m.uuid[15] = uint8_t(i + 1);
      list.push_back(std::move(m));
    }
  });
  const auto after = reopen();
  struct Case {
    std::string name;
    std::vector<uint8_t> last_uuid_bytes;  // of the entries found, in order
  };
  // Idx differs from the stored names in case only and id is a mere prefix of one, so both must
  // find nothing. The empty name is an ordinary name that matches its own entry and not the
  // others.
  const std::vector<Case> cases = {
      {"idx", {1, 3}}, {"IDX", {2}}, {"", {4}}, {"idx ", {5}}, {"Idx", {}}, {"id", {}},
  };
  for (const auto& c : cases) {
    auto found = block_on(indices_named(after, c.name));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    std::vector<uint8_t> got;
    for (const auto& m : found.value()) {
      EXPECT_EQ(m.name, c.name);
      got.push_back(m.uuid[15]);
    }
    EXPECT_EQ(got, c.last_uuid_bytes) << "name \"" << c.name << "\"";
  }
}

// Replacing an index drops the old entry and appends the new one, so the name stays unique, the
// order of the list changes and the uuid is new.
TEST_F(IndexDatasetTest, ReplaceKeepsOneEntryOfTheName) {
  auto ds = write(0, 40, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"cat"}, IndexType::Bitmap, {}, ScalarIndexParams(), false)).has_value());
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
  // The old list is held here across the replacement, which keeps the pointer that by_name returns
  // at the end valid and gives access to the old uuid.
  auto first = block_on(load_indices(ds)).value();
  ASSERT_TRUE(block_on(create_index(ds, {"cat"}, IndexType::Bitmap, {}, ScalarIndexParams(), true)).has_value());
  auto list = block_on(load_indices(ds)).value();
  ASSERT_EQ(list->size(), 2u);
  // The entries were created as cat_idx, then id_idx. Replacing cat_idx moves it to the end, so
  // callers must not rely on an entry keeping its position.
  EXPECT_EQ((*list)[0].name, "id_idx");
  EXPECT_EQ((*list)[1].name, "cat_idx");
  EXPECT_NE((*list)[1].uuid, by_name(*first, "cat_idx")->uuid);
}

// A vector extension registered in the session for its own family name.
struct ExtParams final : IndexParams {
  const std::type_info& as_any() const override { return typeid(ExtParams); }
  IndexType index_type() const override { return IndexType::Vector; }
  // This name is the key under which the extension must be registered. Together with the Vector
  // type it leads create_index to the extension.
  std::string_view index_name() const override { return "test_ext"; }
};
// The smallest extension that can complete a build: it writes one file into the directory of its
// index and leaves the commit of the entry to create_index. It cannot open what it wrote, so the
// test checks the file and the entry only.
struct WritingExtension final : VectorIndexExtension {
  Task<vexil_core::Status> create_index(Dataset ds, std::string, std::string uuid, const IndexParams&) const override {
    auto dir = index_dir_for_uuid(ds, uuid);
    // The directory is derived from the uuid and that can fail, so the error is passed on before
    // anything is written.
    if (!dir) co_return pv::Err(std::move(dir).error());
    auto path = dir.value().child("ext.bin");
    auto w = co_await vexil_io::object_store::object_store_put(*ds.object_store(), path, pv::Bytes::copy_from("x"));
    co_return w;
  }
  Task<Result<std::shared_ptr<const vexil_index::vector::VectorIndexInterface>>> open_index(
      Dataset, std::string, std::string, std::shared_ptr<const vexil_file::reader::FileReader>) const override {
    co_return pv::Err(vexil_core::Error::index("this extension only builds"));
  }
};
struct Ext final : IndexExtension {
  // Set to false before registration to get an extension that is found by name but offers no
  // vector support.
  bool vector = true;
  std::string name() const override { return "test_ext"; }
  std::shared_ptr<const VectorIndexExtension> to_vector() const override {
    // A null result means that this extension is not a vector one, and the caller must report it
    // instead of using the pointer.
    return vector ? std::make_shared<WritingExtension>() : nullptr;
  }
};

// The same request is made three times while the registration changes: with no extension, with one
// that is not a vector extension, and with one that builds. Each step isolates one outcome of the
// lookup in the session.
TEST_F(IndexDatasetTest, ExtensionsBuildVectorIndexes) {
  auto ds = write(0, 20, WriteMode::Create);
  ExtParams params;
  auto refused = block_on(create_index(ds, {"id"}, IndexType::Vector, {}, params, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Index type IVF_PQ with name test_ext is not supported"), std::string::npos);

  auto not_vector = std::make_shared<Ext>();
  // The flag is changed before the object is shared with the session.
  not_vector->vector = false;
  register_index_extension(ds.session(), IndexType::Vector, "test_ext", not_vector);
  auto cast = block_on(create_index(ds, {"id"}, IndexType::Vector, {}, params, false));
  ASSERT_FALSE(cast.has_value());
  EXPECT_NE(cast.error().display().find("unable to cast index extension to vector"), std::string::npos);

  // Registering again under the same type and name takes the place of the earlier extension, as
  // the build that now succeeds shows.
  register_index_extension(ds.session(), IndexType::Vector, "test_ext", std::make_shared<Ext>());
  auto built = block_on(create_index(ds, {"id"}, IndexType::Vector, {}, params, false));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  auto list = block_on(load_indices(ds)).value();
  // The two failed attempts left no entry behind, so the list holds the built index alone.
  ASSERT_EQ(list->size(), 1u);
  // The generic vector details are recorded for an index built by an extension, even though the
  // extension wrote the files itself.
  EXPECT_EQ((*list)[0].index_details->type_url, kVectorDetailsUrl);
  EXPECT_TRUE(fs::exists(dir_ / "ds.vexil" / "_indices" / uuid_of((*list)[0]) / "ext.bin"));
}

// Checks which evidence decides an index's kind, and when the answer is cached. Every case gets a
// new uuid, so no case can be answered by what an earlier one stored.
TEST_F(IndexDatasetTest, KindDetectionTable) {
  auto ds = write(0, 20, WriteMode::Create);
  auto& cache = ds.session()->indexes();
  struct Case {
    std::string name;
    std::string column;
    std::optional<std::string> details_url;
    std::vector<std::string> files;
    std::optional<ScalarIndexKind> kind;  // none: an error
    std::string error;
    bool counts;  // the kind cache is consulted
  };
  // The rows follow the order of the evidence. Details decide alone and bypass the cache: label
  // list details win even on the text column body. Without details a list column means a label
  // list, then the file names count, with the bitmap file ahead of the full-text one. If nothing
  // is found the kind is a B-tree, even without a directory.
  std::vector<Case> cases = {
      {"details", "body", std::string(kInvertedDetailsUrl), {}, ScalarIndexKind::Inverted, "", false},
      {"label details", "body", std::string(kLabelListDetailsUrl), {}, ScalarIndexKind::LabelList, "", false},
      {"vector details",
       "body",
       std::string(kVectorDetailsUrl),
       {},
       std::nullopt,
       "are not a recognized scalar index type",
       false},
      {"foreign package", "body", std::string("/other.pkg.BTreeIndexDetails"), {}, std::nullopt, "type URL", false},
      {"list column", "tags", std::nullopt, {}, ScalarIndexKind::LabelList, "", true},
      {"bitmap file", "cat", std::nullopt, {"bitmap_page_lookup.vexil"}, ScalarIndexKind::Bitmap, "", true},
      {"both files",
       "cat",
       std::nullopt,
       {"bitmap_page_lookup.vexil", "invert.vexil"},
       ScalarIndexKind::Bitmap,
       "",
       true},
      {"invert file", "body", std::nullopt, {"invert.vexil"}, ScalarIndexKind::Inverted, "", true},
      {"no directory", "id", std::nullopt, {}, ScalarIndexKind::BTree, "", true},
      {"missing column",
       "nope",
       std::nullopt,
       {},
       std::nullopt,
       "Index refers to column nope which does not exist in dataset schema",
       true},
  };
  for (const auto& c : cases) {
    IndexMetadata m;
    auto text = pv::uuid_v4();
    // Turns the uuid text into 16 bytes, two hex digits at a time. A hyphen moves i one further:
    // after four bytes i is 8, where the first hyphen stands, so the fifth byte is read from 9 and
    // 10.
    for (size_t i = 0, j = 0; j < 16; i += 2) {
      if (text[i] == '-') ++i;
      m.uuid[j++] = uint8_t(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    // The files are placed under the text while detection works from the bytes. If the two did not
    // match, detection would look in another directory and fall back to B-tree.
    ASSERT_EQ(uuid_of(m), text);
    if (c.details_url) m.index_details = ::pb::vexil::table::Any{*c.details_url, ""};
    // The directory comes into being only when a case lists files. Their content is a single
    // letter and no real index file, so a successful detection rests on the names being present.
    for (const auto& f : c.files) {
      auto p = dir_ / "ds.vexil" / "_indices" / text;
      fs::create_directories(p);
      std::ofstream(p / f) << "x";
    }
    // Read after the setup and right before the call, so the differences are due to this one
    // detection.
    const uint64_t hits = cache.hits(), misses = cache.misses();
    auto kind = block_on(scalar::detect_scalar_index_type(ds, m, c.column));
    if (c.kind) {
      ASSERT_TRUE(kind.has_value()) << c.name << ": " << kind.error().display();
      EXPECT_EQ(kind.value(), *c.kind) << c.name;
    } else {
      ASSERT_FALSE(kind.has_value()) << c.name;
      EXPECT_NE(kind.error().display().find(c.error), std::string::npos) << c.name << ": " << kind.error().display();
    }
    // A lookup in a new uuid's name must miss once. A case decided by its details makes no lookup
    // at all, so neither counter moves.
    EXPECT_EQ(cache.misses(), misses + (c.counts ? 1 : 0)) << c.name;
    EXPECT_EQ(cache.hits(), hits) << c.name;
    // A second detection is a hit only when the first one stored a kind.
    auto second = block_on(scalar::detect_scalar_index_type(ds, m, c.column));
    EXPECT_EQ(second.has_value(), kind.has_value()) << c.name;
    // The case with the missing column consults the cache but ends in an error. Errors are not
    // stored, so its second detection misses again and adds no hit.
    const bool cached = c.counts && c.kind.has_value();
    EXPECT_EQ(cache.hits(), hits + (cached ? 1 : 0)) << c.name;
  }
}

// Details of a kind that is no scalar one name no kind; a known name under
// a foreign type or with a body that does not decode is an IO error.
TEST(IndexDetails, KindsFromTypeUrls) {
  struct Case {
    const char* name;
    std::string url;
    std::string value;
    std::optional<ScalarIndexKind> kind;
    bool error;
  };
  // Three outcomes are told apart: a scalar kind, no kind without an error, and an error. An
  // unknown name in the known package gives no kind, while a known name in another package or
  // without a slash is an error. The malformed body is one zero byte, which protobuf cannot read
  // as a field tag since field number 0 is illegal.
  const std::vector<Case> cases = {
      {"b-tree", std::string(kBTreeDetailsUrl), "", ScalarIndexKind::BTree, false},
      {"bitmap", std::string(kBitmapDetailsUrl), "", ScalarIndexKind::Bitmap, false},
      {"label list", std::string(kLabelListDetailsUrl), "", ScalarIndexKind::LabelList, false},
      {"inverted", std::string(kInvertedDetailsUrl), "", ScalarIndexKind::Inverted, false},
      {"vector", std::string(kVectorDetailsUrl), "", std::nullopt, false},
      {"unknown ending", "/vexil.table.Whatever", "", std::nullopt, false},
      {"foreign package", "/other.BTreeIndexDetails", "", std::nullopt, true},
      {"no slash", "BTreeIndexDetails", "", std::nullopt, true},
      {"malformed body", std::string(kBTreeDetailsUrl), std::string(1, '\0'), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = scalar::index_type_from_details(::pb::vexil::table::Any{c.url, c.value});
    if (c.error) {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error().kind(), vexil_core::ErrorKind::IO) << kind.error().display();
      // An error case has no kind to compare, so the loop goes on before the value is read.
      continue;
    }
    ASSERT_TRUE(kind.has_value()) << kind.error().display();
    EXPECT_EQ(kind.value(), c.kind);
  }
  // The details that creation stores must carry the same URLs that detection accepts above,
  // otherwise a new index could not be recognised.
  EXPECT_EQ(scalar::btree_index_details().type_url, kBTreeDetailsUrl);
  EXPECT_TRUE(scalar::btree_index_details().value.empty());
  EXPECT_EQ(scalar::inverted_index_details().type_url, kInvertedDetailsUrl);
}

// The training rows of a scalar index: the column and its row ids, sorted
// ascending with the nulls first when asked, cut into chunks of the size
// asked, whatever the fragments.
TEST_F(IndexDatasetTest, TrainingScanOrdersNullsFirstAndChunks) {
  namespace col = pv::columnar;
  auto schema = col::Schema::make({col::Field::make("v", col::DataType::int32(), true)});
  auto batch =
      col::RecordBatch::try_new(schema, {col::Int32Array::from({3, std::nullopt, 1, 2, std::nullopt})}).value();
  vexil::dataset::write::DatasetWriteParams p;
  // Five rows with at most three per file give two fragments: 3, null, 1 and then 2, null. Both
  // the sort order and the chunks therefore have to cross a fragment boundary.
  p.max_file_rows = 3;
  auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
  auto written = block_on(vexil::dataset::write::write_dataset(uri(), p, std::move(reader)));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  auto ds = std::make_shared<const vexil::dataset::Dataset>(std::move(written).value());
  ASSERT_EQ(ds->fragments().size(), 2u);

  struct Case {
    bool sorted;
    std::vector<std::optional<int32_t>> values;
    std::vector<uint64_t> row_ids;
  };
  // A row id here is an address: the fragment number in the upper 32 bits and the row's offset in
  // the lower ones. This constant is row 0 of the second fragment, and adding 1 gives the null
  // that was written last.
  const uint64_t second = uint64_t{1} << 32;
  // In the sorted case each value must keep its own row id: 1 was the third row of the first
  // fragment, so its id is 2, and 3 was the first row, so its id is 0. The unsorted case lists the
  // ids in plain address order.
  for (const auto& c : std::vector<Case>{
           {true, {std::nullopt, std::nullopt, 1, 2, 3}, {1, second + 1, 2, second, 0}},
           {false, {3, std::nullopt, 1, 2, std::nullopt}, {0, 1, 2, second, second + 1}},
       }) {
    SCOPED_TRACE(c.sorted ? "sorted" : "in scan order");
    auto stream = block_on(scalar::training_scan(ds, "v", c.sorted, 2));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto batches = block_on(pv::query::collect(std::move(stream).value()));
    ASSERT_TRUE(batches.has_value()) << batches.error().message();
    std::vector<std::optional<int32_t>> values;
    std::vector<uint64_t> row_ids;
    std::vector<int64_t> sizes;
    for (const auto& b : batches.value()) {
      sizes.push_back(b.num_rows());
      // The trained column comes first in each batch, while the row ids are found by name. A
      // column of another type makes the cast null, which the assertion below catches before the
      // pointers are used.
      auto v = std::dynamic_pointer_cast<const col::Int32Array>(b.column(0));
      auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
      ASSERT_TRUE(v && r);
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        // The slot behind a null holds no meaningful value, so it is tested before it is read.
        values.push_back(v->is_null(i) ? std::nullopt : std::optional<int32_t>(v->value(i)));
        row_ids.push_back(r->value(i));
      }
    }
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(row_ids, c.row_ids);
    // Five rows in chunks of two give 2, 2 and 1. In scan order the middle chunk joins the last
    // row of the first fragment with the first row of the second.
    EXPECT_EQ(sizes, (std::vector<int64_t>{2, 2, 1}));
  }
  // A column the dataset lacks is refused by the ordering, which is set
  // before the projection.
  auto unknown = block_on(scalar::training_scan(ds, "nope", true, 2));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(unknown.error().display().find("Column nope not found"), std::string::npos) << unknown.error().display();
}

// Follows one session through list loads, column and name lookups, column info, fragment coverage
// and uuid checks. The cache counters are read as differences, so the test does not depend on what
// writing the dataset did to them.
TEST_F(IndexDatasetTest, ListLookupsAndCacheCounters) {
  auto ds = write(0, 40, WriteMode::Create);
  auto& cache = ds.session()->indexes();
  // Taken before the first load of the list, which has to be the one miss.
  const uint64_t m0 = cache.misses(), h0 = cache.hits();
  auto empty = block_on(load_indices(ds));
  ASSERT_TRUE(empty.has_value());
  // An empty list is a valid answer and is cached like any other, as the hit of the next load
  // shows.
  EXPECT_TRUE(empty.value()->empty());
  // The boxed form is the same lookup: a hit on the list just cached.
  ASSERT_TRUE(block_on(load_indices_boxed(ds)).has_value());
  EXPECT_EQ(cache.misses(), m0 + 1);
  EXPECT_EQ(cache.hits(), h0 + 1);

  // An index on the nested meta.cat answers meta.cat only, never cat.
  auto made = block_on(create_index(ds, {"meta.cat"}, IndexType::BTree, {}, ScalarIndexParams(), false));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  auto nested = block_on(find_index_for_column(ds, "cat"));
  ASSERT_TRUE(nested.has_value());
  // The outer result says that the lookup worked and the inner optional says that no index was
  // found. The index on the nested field must not be matched by its last path part.
  EXPECT_FALSE(nested.value().has_value());
  auto full = block_on(find_index_for_column(ds, "meta.cat"));
  ASSERT_TRUE(full.has_value() && full.value().has_value());
  EXPECT_EQ(full.value()->name, "meta.cat_idx");
  // Now both cat and meta.cat are indexed, and each full path must lead to its own entry.
  ASSERT_TRUE(block_on(create_index(ds, {"cat"}, IndexType::Bitmap, {}, ScalarIndexParams(), false)).has_value());
  auto top = block_on(find_index_for_column(ds, "cat"));
  ASSERT_TRUE(top.has_value() && top.value().has_value());
  EXPECT_EQ(top.value()->name, "cat_idx");
  // Column lookup depends on case, as creation does.
  EXPECT_FALSE(block_on(find_index_for_column_boxed(ds, "CAT")).value().has_value());
  // Every column or name lookup looks the version's list up once: a hit
  // on a list already held, whatever else the session keeps beside it.
  for (int round = 0; round < 2; ++round) {
    // Read anew in each round, so both rounds must show the same cost: two lookups, two hits and
    // no miss.
    const uint64_t h = cache.hits(), m = cache.misses();
    ASSERT_TRUE(block_on(find_index_for_column(ds, "cat")).value().has_value());
    ASSERT_EQ(block_on(load_indices_by_name(ds, "cat_idx")).value().size(), 1u);
    EXPECT_EQ(cache.hits(), h + 2) << round;
    EXPECT_EQ(cache.misses(), m) << round;
  }

  auto info = block_on(build_indexed_column_info(ds));
  ASSERT_TRUE(info.has_value()) << info.error().display();
  // The map is keyed by the full column path, so the nested column and the top-level one of the
  // same last name stay separate entries.
  ASSERT_EQ(info.value().size(), 2u);
  EXPECT_EQ(info.value().at("meta.cat").index_name, "meta.cat_idx");
  EXPECT_EQ(info.value().at("meta.cat").kind, ScalarIndexKind::BTree);
  EXPECT_EQ(info.value().at("cat").kind, ScalarIndexKind::Bitmap);

  auto covered = block_on(indexed_fragments(ds, "cat_idx"));
  ASSERT_TRUE(covered.has_value());
  // The outer list has one element per index entry of the name, and the inner one holds the
  // fragments that entry covers. Here one entry covers the two fragments of the 40 rows.
  ASSERT_EQ(covered.value().size(), 1u);
  EXPECT_EQ(covered.value()[0].size(), 2u);
  // An unknown name yields an empty list and no error, unlike index_statistics, which reports that
  // the index was not found.
  EXPECT_TRUE(block_on(indexed_fragments(ds, "none")).value().empty());

  // Uuid texts that are not uuids never become paths.
  for (std::string bad : {"../x", "", "ABCDEFAB-0000-4000-8000-000000000000", "0000000-0000-4000-8000-0000000000000",
                          "00000000-0000-4000-8000-00000000000/"}) {
    // Length alone is not enough to pass: the text with shifted hyphens and the one that ends in a
    // slash both have the 36 characters of a uuid. Upper-case hex digits are refused as well, so
    // an index has one spelling only.
    auto dir = index_dir_for_uuid(ds, bad);
    ASSERT_FALSE(dir.has_value()) << bad;
    EXPECT_EQ(dir.error().kind(), vexil_core::ErrorKind::IndexNotFound) << bad;
    // Opening has to report the same refusal and must not go on to detection, where a directory
    // that is not found would count as a B-tree.
    auto opened = block_on(open_scalar_index(ds, "cat", bad));
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().display().find("does not exist"), std::string::npos);
  }
  // The expected text is built from the cache's own figures, so the check holds whatever the
  // session has stored so far.
  EXPECT_EQ(cache.debug(), fmt::format("IndexCache(items={}, size_bytes={})", cache.len(), cache.size_bytes()));
  EXPECT_GE(cache.len(), 2u);
}

// Of the indexes on one column the later one answers filters; a full-text
// index is never taken for one, so a B-tree beside it still serves the
// filter whichever came first.
TEST_F(IndexDatasetTest, FilterIndexOfAColumnIsItsLastScalarIndex) {
  struct Made {
    IndexType type;
    std::string name;
  };
  struct Case {
    std::string what;
    std::vector<Made> made;
    std::optional<ScalarIndexKind> kind;  // none: the column is not listed
    std::string name;
  };
  // Each case lists its indexes in creation order. The two mixed orders of full-text and B-tree
  // must give the same answer, while B-tree and bitmap show that among scalar indexes the later
  // one wins.
  const Case cases[] = {
      {"full-text, then B-tree",
       {{IndexType::Inverted, "fts"}, {IndexType::BTree, "tree"}},
       ScalarIndexKind::BTree,
       "tree"},
      {"B-tree, then full-text",
       {{IndexType::BTree, "tree"}, {IndexType::Inverted, "fts"}},
       ScalarIndexKind::BTree,
       "tree"},
      {"B-tree, then bitmap",
       {{IndexType::BTree, "tree"}, {IndexType::Bitmap, "bits"}},
       ScalarIndexKind::Bitmap,
       "bits"},
      {"full-text alone", {{IndexType::Inverted, "fts"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a column without indexes, so the dataset of the previous case is removed
    // before Create writes a new one at the same place.
    fs::remove_all(dir_ / "ds.vexil");
    auto ds = write(0, 40, WriteMode::Create);
    for (const auto& m : c.made) {
      std::shared_ptr<const IndexParams> params;
      if (m.type == IndexType::Inverted)
        params = std::make_shared<InvertedIndexParams>();
      else
        params = std::make_shared<ScalarIndexParams>();
      // The names are given because all indexes are on cat. The default name would be cat_idx each
      // time, and the second creation would be refused as a clash.
      auto made = block_on(create_index(ds, {"cat"}, m.type, m.name, *params, false));
      ASSERT_TRUE(made.has_value()) << made.error().display();
    }
    auto info = block_on(build_indexed_column_info(ds));
    ASSERT_TRUE(info.has_value()) << info.error().display();
    if (!c.kind) {
      // The full-text index exists in the list, yet the column does not appear among those that
      // can serve a filter. There is no plan to check in this case.
      EXPECT_EQ(info.value().count("cat"), 0u);
      continue;
    }
    ASSERT_EQ(info.value().count("cat"), 1u);
    EXPECT_EQ(info.value().at("cat").kind, *c.kind);
    EXPECT_EQ(info.value().at("cat").index_name, c.name);
    auto s = vexil::dataset::scanner::scan(ds);
    s.set_sql_filter("cat = 'c3'");
    auto plan = block_on(s.explain_plan(false));
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    // The column info and the planner have to agree: a column listed there must make the plan read
    // an index for an equality filter on it.
    EXPECT_NE(plan.value().find("MaterializeIndex"), std::string::npos) << plan.value();
  }
}

// Whatever the stray entry's kind: a vector index's details do not hide it.
TEST_F(IndexDatasetTest, AnIndexOnAFieldTheSchemaLacksFailsFilterPlanning) {
  // The second round writes over the dataset of the first, which is why its mode is Overwrite. The
  // test then adds a valid index and commits a hand-made entry whose field id matches no column.
  for (const bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "vector details" : "no details");
    auto ds = write(0, 40, vector ? WriteMode::Overwrite : WriteMode::Create);
    // The filter further down is on id, which has this valid index. Its failure can therefore come
    // only from the stray entry beside it.
    ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
    IndexMetadata stray;
    pv::os_random_bytes(stray.uuid);
    stray.name = "stray_idx";
    stray.fields = {999};
    stray.dataset_version = ds.version();
    // The bitmap is optional and has to be set, even if empty, before the loop below can add
    // fragments to it.
    stray.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
    if (vector) {
      stray.index_details.emplace();
      stray.index_details->type_url = std::string(kVectorDetailsUrl);
    }
    for (const auto& f : ds.fragments()) stray.fragment_bitmap->add(uint32_t(f.id));
    // The entry is committed as a bare transaction, because create_index looks the column up first
    // and would refuse one that does not exist. The commit itself accepts the entry, so the error
    // appears when the list is used.
    auto tx = vexil::dataset::new_transaction(ds.version(),
                                              vexil::dataset::Operation{vexil::dataset::op::CreateIndex{{stray}, {}}});
    auto committed = block_on(vexil::dataset::CommitRequest(std::make_shared<const Dataset>(ds)).commit(std::move(tx)));
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    const std::string text = "Index referenced a field with id 999 which did not exist in the schema";
    // One bad entry fails the whole result. It is not skipped in favour of the valid index on id.
    auto info = block_on(build_indexed_column_info(committed.value()));
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), vexil_core::ErrorKind::Internal);
    EXPECT_NE(info.error().display().find(text), std::string::npos) << info.error().display();
    // The scan does not plan a filter over an index list it cannot read.
    auto scanner = vexil::dataset::scanner::scan(committed.value());
    scanner.set_sql_filter("id > 3");
    // The error reaches the caller of the scan with the same text as above. The rows are not read
    // by a full scan instead.
    auto rows = block_on(scanner.try_into_batches());
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().display().find(text), std::string::npos) << rows.error().display();
  }
}

// The index is built over 60 rows in three fragments, then five rows are deleted and 20 are
// appended. The covered fragments stay three but hold 55 live rows, and the appended rows form a
// fourth fragment that counts as not indexed.
TEST_F(IndexDatasetTest, StatisticsCountLiveRowsOfCoveredFragments) {
  auto ds = write(0, 60, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id < 5")).has_value());
  ds = write(60, 20, WriteMode::Append);

  auto stats = block_on(index_statistics(ds, "id_idx"));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  auto v = pv::json::from_str<pv::json::Value>(stats.value());
  ASSERT_TRUE(v.has_value());
  const auto& o = v.value().as_object();
  std::vector<std::string> keys;
  for (const auto& [k, _] : o) keys.push_back(k);
  // Compares the order of the keys as well as their names, since readers of the text may depend on
  // both. The JSON object keeps the order of the document.
  EXPECT_EQ(keys, (std::vector<std::string>{"index_type", "name", "num_indices", "indices", "num_indexed_fragments",
                                            "num_indexed_rows", "num_unindexed_fragments", "num_unindexed_rows",
                                            "num_indexed_rows_per_delta"}));
  EXPECT_EQ(v.value().find("index_type")->as_string(), "BTree");
  EXPECT_EQ(v.value().find("num_indices")->as_number().u, 1u);
  EXPECT_EQ(v.value().find("num_indexed_fragments")->as_number().u, 3u);
  EXPECT_EQ(v.value().find("num_indexed_rows")->as_number().u, 55u);
  EXPECT_EQ(v.value().find("num_unindexed_fragments")->as_number().u, 1u);
  EXPECT_EQ(v.value().find("num_unindexed_rows")->as_number().u, 20u);
  // The text is compact JSON. No key or value here contains a space, so a single one would mean
  // that padding was added.
  EXPECT_EQ(stats.value().find(' '), std::string::npos);

  auto missing = block_on(index_statistics(ds, "nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::IndexNotFound);
  EXPECT_NE(missing.error().display().find("name=nope"), std::string::npos);
}

// A byte bound evicts the least recently used entries until the weights
// fit; the newest entry stays even when it alone is heavier; an entry that
// is replaced gives its weight back.
TEST(IndexCacheBudgetTest, OldestGoUntilTheWeightsFit) {
  // The bounds are ten entries and a total weight of 100. The few entries used here stay far below
  // the first, so each eviction is due to weight.
  BoundedCache<int> c(10, std::make_shared<CacheStats>(), 100);
  c.insert("a", 1, 40);
  c.insert("b", 2, 40);
  ASSERT_TRUE(c.get("a").has_value());  // "b" is now the oldest
  // Three entries of 40 would weigh 120, so one has to go. The lookup above made a more recent
  // than b, which is why b is evicted and 80 remains.
  c.insert("c", 3, 40);
  EXPECT_FALSE(c.get("b").has_value());
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.size_bytes(), 80u);
  c.insert("a", 4, 10);
  // The new a weighs 10 in place of 40, next to c with 40. If the old weight were kept, the sum
  // would be 90 and later inserts would evict too early.
  EXPECT_EQ(c.size_bytes(), 50u);
  EXPECT_EQ(c.get("a").value(), 4);
  c.insert("huge", 5, 500);
  // At 500 the entry cannot fit, so evicting stops when it is the only one left. A cache without
  // that stop would drop what was just inserted.
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.get("huge").value(), 5);
  // Without the third argument there is no weight bound: two entries of 2^40 each stay, and the
  // third insert evicts by count alone.
  BoundedCache<int> counts_only(2, std::make_shared<CacheStats>());
  for (int i = 0; i < 3; ++i) counts_only.insert(std::to_string(i), i, size_t(1) << 40);
  EXPECT_EQ(counts_only.size(), 2u);
}

// Lookups of several keys at once count and refresh each key as single
// lookups do, later keys as the more recent; lookups from many threads at
// once, beside inserts that evict, keep every bound and lose no entry that
// was not evicted.
TEST(IndexCacheBudgetTest, LookupsOfManyKeysRefreshInKeyOrder) {
  auto stats = std::make_shared<CacheStats>();
  BoundedCache<int> c(3, stats);
  c.insert("a", 1, 1);
  c.insert("b", 2, 1);
  c.insert("c", 3, 1);
  const std::string_view keys[] = {"b", "nope", "a"};
  // The answer has one slot per key in the order asked, and a key that is not held leaves an empty
  // slot. The refresh turns the order from oldest to newest from a, b, c into c, b, a.
  auto got = c.get_many(keys);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::optional<int>(2));
  EXPECT_EQ(got[1], std::nullopt);
  EXPECT_EQ(got[2], std::optional<int>(1));
  EXPECT_EQ(stats->hits.load(), 2u);
  EXPECT_EQ(stats->misses.load(), 1u);
  c.insert("d", 4, 1);  // "c" is the oldest now, then "b"
  EXPECT_FALSE(c.get("c").has_value());
  // After c was evicted the order is b, a, d, so this insert pushes out b. Had the keys been
  // refreshed in the opposite order, a would be gone instead.
  c.insert("e", 5, 1);
  EXPECT_FALSE(c.get("b").has_value());
  EXPECT_EQ(c.get("a"), std::optional<int>(1));
  EXPECT_EQ(c.size(), 3u);

  // At a weight of 8 per entry, 64 entries reach both bounds at the same moment, so neither one
  // hides a mistake in the other.
  BoundedCache<int> shared(64, std::make_shared<CacheStats>(), 64 * 8);
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) names.push_back("kept" + std::to_string(i));
  const std::vector<std::string_view> views(names.begin(), names.end());
  for (int i = 0; i < 32; ++i) shared.insert(names[size_t(i)], i, 8);
  // Set by the readers and by the inserting thread alike, so it has to be atomic. It is read once,
  // after all readers have ended.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures by reference. The cache, the key list and the flag are declared before
    // the threads and are still alive when the threads are joined.
    readers.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        auto found = shared.get_many(views);
        for (int i = 0; i < 32; ++i)
          if (found[size_t(i)] != std::optional<int>(i)) wrong = true;
      }
    });
  }
  // The kept keys are refreshed every 16 inserts, so the 32 entries older
  // than them are always there to go first: an insert must never evict a
  // kept key, whatever the readers do meanwhile.
  for (int i = 0; i < 2000; ++i) {
    if (i % 16 == 0) shared.get_many(views);
    shared.insert("churn" + std::to_string(i), -1, 8);
    // This thread is the only one that inserts, so the size cannot grow between its insert and
    // these reads. Readers change the order of the entries, not their number.
    if (shared.size() > 64 || shared.size_bytes() > 64 * 8) wrong = true;
  }
  // All readers must be joined before the flag is judged, and before the objects they refer to go
  // out of scope.
  for (auto& r : readers) r.join();
  EXPECT_FALSE(wrong.load());
  // Far more entries went in than fit, so the cache must end exactly full: the 32 kept keys and
  // the 32 latest others.
  EXPECT_EQ(shared.size(), 64u);
}

TEST(IndexParamsTest, TypeNamesAndConstructors) {
  struct Case {
    IndexType type;
    std::string_view debug;
    std::string_view display;
  };
  // The debug name tells the types apart, while the display name folds the generic ones into their
  // default kinds: Scalar shows as BTree, and Vector shows as IVF_PQ just as IvfPq does. The
  // refusal messages of create_index use the display names.
  for (const auto& c : std::vector<Case>{{IndexType::Scalar, "Scalar", "BTree"},
                                         {IndexType::BTree, "BTree", "BTree"},
                                         {IndexType::Vector, "Vector", "IVF_PQ"},
                                         {IndexType::Inverted, "Inverted", "Inverted"},
                                         {IndexType::IvfPq, "IvfPq", "IVF_PQ"},
                                         {IndexType::IvfHnswSq, "IvfHnswSq", "IVF_HNSW_SQ"}}) {
    EXPECT_EQ(index_type_debug_name(c.type), c.debug);
    EXPECT_EQ(index_type_display_name(c.type), c.display);
  }
  EXPECT_EQ(ScalarIndexParams().index_type(), IndexType::BTree);
  ScalarIndexParams inv(ScalarIndexKind::Inverted);
  // The kind chosen in the constructor changes the index type but not the family name, which stays
  // the same for any scalar parameters.
  EXPECT_EQ(inv.index_type(), IndexType::Inverted);
  EXPECT_EQ(inv.index_name(), "__vexil_scalar_index");
  // The cast goes by the type of the object and not by the index type it reports: these are scalar
  // parameters for a full-text index, not InvertedIndexParams. A cast that fits returns the same
  // object and no copy.
  EXPECT_EQ(params_cast<InvertedIndexParams>(inv), nullptr);
  EXPECT_EQ(params_cast<ScalarIndexParams>(inv), &inv);

  auto flat = vector::ivf_flat_params(1, DistanceType::Cosine);
  ASSERT_EQ(flat.stages.size(), 1u);
  // The stage is a variant, and std::get throws if it holds another alternative, so this line also
  // checks the kind of the stage.
  const auto& ivf = std::get<IvfBuildParams>(flat.stages[0].stage);
  EXPECT_EQ(ivf.num_partitions, 1u);
  EXPECT_EQ(ivf.max_iters, 50u);
  EXPECT_EQ(ivf.sample_rate, 256u);
  EXPECT_EQ(ivf.shuffle_partition_batches, 10240u);
  EXPECT_EQ(ivf.shuffle_partition_concurrency, 2u);
  EXPECT_TRUE(ivf.use_residual);
  EXPECT_FALSE(ivf.centroids || ivf.precomputed_partitions_file || ivf.storage_options);
  // The flat layout defaults to V3 while the PQ one below keeps Legacy, so the version depends on
  // which constructor is used.
  EXPECT_EQ(flat.version, IndexLayoutVersion::V3);
  auto pq = vector::ivf_pq_params(4, 8, 16, DistanceType::L2, 30);
  ASSERT_EQ(pq.stages.size(), 2u);
  // The second argument, 8, arrives as the bits of the PQ stage and the last one, 30, as its
  // iterations. Swapped arguments would show up here.
  EXPECT_EQ(std::get<PQBuildParams>(pq.stages[1].stage).num_bits, 8u);
  EXPECT_EQ(std::get<PQBuildParams>(pq.stages[1].stage).max_iters, 30u);
  EXPECT_EQ(pq.version, IndexLayoutVersion::Legacy);
  auto text = pv::debug_string(pq);
  // A position of 0 means that the text starts with this form, so the name of the struct and its
  // first fields are checked without fixing the rest.
  EXPECT_EQ(text.find("VectorIndexParams { stages: [Ivf(IvfBuildParams { num_partitions: 4"), 0u) << text;
  EXPECT_LT(text.find("metric_type: L2"), text.find("version: Legacy"));
}

// The stage list's debug form is shown in the vector build's refusals and
// its span: the storage options appear with their keys, secrets masked.
TEST(IndexParamsTest, StorageOptionsShowTheirKeysButNoSecret) {
  IvfBuildParams ivf;
  ivf.storage_options = std::map<std::string, std::string>{
      {"region", "eu-west-3"}, {"aws_secret_access_key", "s3cr3t"}, {"session_token", "t0k3n"}};
  // The options are wrapped in a stage first, because it is the stage's form that is printed as
  // part of a whole stage list.
  const auto text = pv::debug_string(BuildStage{ivf});
  // The options come from an ordered map, so they print sorted by key and not in the order given
  // above. The region stays readable, and masked values are replaced whole by a fixed text that
  // does not tell their length.
  EXPECT_NE(text.find("storage_options: Some({\"aws_secret_access_key\": \"*****\", \"region\": \"eu-west-3\", "
                      "\"session_token\": \"*****\"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("t0k3n"), std::string::npos) << text;
  // Options that were never set print as None, which keeps them distinct from a map that was set.
  EXPECT_NE(pv::debug_string(BuildStage{IvfBuildParams{}}).find("storage_options: None"), std::string::npos);
}

}  // namespace
}  // namespace vexil::index

namespace vexil::index {
namespace {

// The index entry stays in the dataset while its directory is deleted. The B-tree fallback of kind
// detection may still name a kind, so the failure has to come from opening the index, and no
// half-opened object may remain in the cache.
TEST_F(IndexDatasetTest, MissingIndexDirectoryIsAnErrorAndNothingIsCached) {
  auto ds = write(0, 20, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
  auto list = block_on(load_indices(ds)).value();
  const std::string uuid = uuid_of((*list)[0]);
  fs::remove_all(dir_ / "ds.vexil" / "_indices" / uuid);
  // A new session is needed: the one that created the index might still hold it and never notice
  // the missing directory.
  auto fresh = reopen();
  auto& cache = fresh.session()->indexes();
  // The second attempt would succeed or count as cached if the first had stored anything, so both
  // have to fail.
  for (int i = 0; i < 2; ++i) {
    auto opened = block_on(open_scalar_index(fresh, "id", uuid));
    ASSERT_FALSE(opened.has_value());
  }
  EXPECT_EQ(cache.scalar_cache().size(), 0u);
  // Statistics fail as well when the index cannot be opened, although its name is found in the
  // list.
  auto stats = block_on(index_statistics(fresh, "id_idx"));
  EXPECT_FALSE(stats.has_value());
}

}  // namespace
}  // namespace vexil::index

namespace vexil::index {
namespace {

// The materializing scalar-index node turns an engine failure into the query
// engine's execution error carrying the engine error's text.
TEST_F(IndexDatasetTest, MaterializingWithoutAnIndexFailsAsAnExecutionError) {
  // The dataset has no index at all, so the node built below asks for something that cannot be
  // found when it runs.
  auto ds = write(0, 20, WriteMode::Create);
  auto src = std::make_shared<const vexil::dataset::scanner::DatasetScanSource>(ds);
  auto leaf = vexil_index::scalar::expression::ScalarIndexExpr::leaf(
      "id", vs::SargableQuery::equals_value(pv::columnar::ScalarValue::int64(3)));
  // Building the node by hand skips the planner, which would not choose an index for a column that
  // has none. The construction itself does not look the index up.
  auto node = vexil::io::exec::scalar_index::new_materialize_index_exec(src, leaf, src->fragments());
  EXPECT_EQ(node->name(), "MaterializeIndexExec");
  EXPECT_NE(std::dynamic_pointer_cast<const vexil::io::exec::scalar_index::MaterializeIndexExec>(
                pv::query::ExecutionPlanRef(node)),
            nullptr);
  auto stream = node->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext()));
  // Starting the node succeeds. The index is looked up when the stream is read, so the error
  // appears in collect and not here.
  ASSERT_TRUE(stream.has_value());
  auto out = block_on(pv::query::collect(std::move(stream).value()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), pv::query::QueryErrorKind::Execution);
  EXPECT_NE(
      out.error().message().find("Scanner created plan for index query on id but no index on dataset for that column"),
      std::string::npos)
      << out.error().message();
}

}  // namespace
}  // namespace vexil::index
