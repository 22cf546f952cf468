/*
 * Runs case tables against the commit helpers that renumber field ids or check the storage
 * version, and then against two smaller helpers. The builders stack up from field ids to data
 * file, fragment and manifest, over one schema of three columns. The version a manifest records is
 * set apart from the versions of its files, so the two can disagree. The manifest helpers change
 * their argument in place, so each case builds a fresh manifest and reads it back afterwards.
 */
#include "vexil/io/commit/fixups.h"

#include <gtest/gtest.h>

#include "vexil_encoding/version.h"

namespace vexil::io::commit {
namespace {

namespace tf = vexil_table::format;
namespace ver = vexil_encoding::version;
namespace col = vexil_core::datatypes::col;
using col::DataType;
using tf::VexilFileVersion;
using vexil_core::ErrorKind;

// Ids follow the column order, a = 0, b = 1, c = 2, so the first id free for a renumbered column
// is 3.
tf::Schema three_columns() {
  col::Schema as({col::Field::make("a", DataType::int32(), true), col::Field::make("b", DataType::int32(), true),
                  col::Field::make("c", DataType::int32(), true)});
  return vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
}

tf::DataFile file(std::vector<int32_t> fields, VexilFileVersion v = VexilFileVersion::V2_0) {
  auto [major, minor] = ver::to_parts(v);
  // Column indices are positions within the file, so fields {1, 2} get indices {0, 1}. The size
  // has to be read here, before fields is moved from in the return.
  std::vector<int32_t> columns(fields.size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = static_cast<int32_t>(i);
  return tf::DataFile{"f.vx", std::move(fields), std::move(columns), major, minor};
}

tf::Fragment fragment(uint64_t id, std::vector<tf::DataFile> files) {
  tf::Fragment f;
  f.id = id;
  f.files = std::move(files);
  return f;
}

// The default record matches the default version of file(), so the field id tests need not name a
// version.
tf::Manifest manifest(std::vector<tf::Fragment> fragments, std::string recorded = "2.0") {
  auto m = tf::manifest_new(three_columns(), tf::make_fragments(std::move(fragments)),
                            tf::DataStorageFormat{"vexil", recorded}, std::nullopt);
  return m;
}

// Keeps one entry per file in file order, so a dropped file shows as a shorter list.
std::vector<std::vector<int32_t>> fields_of(const tf::Fragment& f) {
  std::vector<std::vector<int32_t>> out;
  for (const auto& file : f.files) out.push_back(file.fields);
  return out;
}

std::vector<int32_t> schema_ids(const tf::Schema& s) {
  std::vector<int32_t> ids;
  for (const auto& f : s.fields) ids.push_back(f.id);
  return ids;
}

TEST(FixDuplicateFieldIds, Cases) {
  using Files = std::vector<std::vector<int32_t>>;
  // The nesting is fragments, then files, then field ids: {{{0, 1}, {1, 2}}} is one fragment with
  // two files that both hold id 1.
  struct Case {
    const char* name;
    std::vector<Files> before;
    std::vector<Files> after;
    std::vector<int32_t> schema_after;
  };
  // An id counts as duplicate only within one fragment. In the last case 0 and 2 repeat, so 0
  // becomes 3 and 2 becomes 4. The last file holding them turns from {0, 2} into {3, 4}, and the
  // schema into {3, 1, 4}. The first file {2, 0} then holds no id of the schema and is dropped.
  const Case cases[] = {
      {"single files repeat ids across fragments", {{{0, 1, 2}}, {{0, 1, 2}}}, {{{0, 1, 2}}, {{0, 1, 2}}}, {0, 1, 2}},
      {"last file takes the new id", {{{0, 1}, {1, 2}}}, {{{0, 1}, {3, 2}}}, {0, 3, 2}},
      {"earlier file left without a column is dropped", {{{1}, {1, 2}}}, {{{3, 2}}}, {0, 3, 2}},
      {"two fragments share the new id", {{{0, 1}, {1, 2}}, {{1}, {0, 1}}}, {{{0, 1}, {3, 2}}, {{0, 3}}}, {0, 3, 2}},
      {"negative ids are no duplicates", {{{0, -1}, {-1, 1}}}, {{{0, -1}, {-1, 1}}}, {0, 1, 2}},
      {"several duplicates numbered in id order", {{{2, 0}, {0, 2}, {1}}}, {{{3, 4}, {1}}}, {3, 1, 4}},
  };
  for (const auto& c : cases) {
    std::vector<tf::Fragment> frags;
    for (size_t i = 0; i < c.before.size(); ++i) {
      std::vector<tf::DataFile> files;
      for (const auto& f : c.before[i]) files.push_back(file(f));
      frags.push_back(fragment(i, std::move(files)));
    }
    auto m = manifest(std::move(frags));
    // Holds on to the list as it was before the call, so that an edit made in place would show up
    // in the last check of the loop.
    const auto original = m.fragments;
    fix_duplicate_field_ids(m);
    // Must stop the test on a mismatch, since the next line indexes the fragments by the expected
    // count.
    ASSERT_EQ(m.fragments->size(), c.after.size()) << c.name;
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(fields_of((*m.fragments)[i]), c.after[i]) << c.name;
    EXPECT_EQ(schema_ids(m.schema), c.schema_after) << c.name;
    // The manifest carries two schemas, and both have to take the new ids or they would disagree
    // about the same column.
    EXPECT_EQ(schema_ids(m.local_schema), c.schema_after) << c.name;
    // The earlier version's shared list is never changed in place.
    EXPECT_EQ(fields_of((*original)[0]), c.before[0]) << c.name;
  }
}

TEST(FixDuplicateFieldIds, IdOutsideTheSchemaIsLeftAlone) {
  // Id 9 repeats in the fragment but no schema column has it, so there is nothing to renumber and
  // both files stay.
  auto m = manifest({fragment(0, {file({0, 9}), file({9, 1})})});
  fix_duplicate_field_ids(m);
  EXPECT_EQ(fields_of((*m.fragments)[0]), (std::vector<std::vector<int32_t>>{{0, 9}, {9, 1}}));
  EXPECT_EQ(schema_ids(m.schema), (std::vector<int32_t>{0, 1, 2}));
}

TEST(CheckStorageVersion, Cases) {
  struct Case {
    const char* name;
    std::string recorded;
    std::vector<VexilFileVersion> files;
    // No value means the check must pass; text is then left empty and not looked at.
    std::optional<ErrorKind> error;
    std::string text;
    std::string recorded_after;
  };
  // Only a legacy record is raised to the version of its files, 0.1 to 2.0; a 2.0 record with 2.1
  // files is an error. Mixed files fail with a different error kind depending on the record, and a
  // record that cannot be parsed fails even without files.
  const Case cases[] = {
      {"matching files", "2.0", {VexilFileVersion::V2_0}, std::nullopt, "", "2.0"},
      {"no data files", "2.1", {}, std::nullopt, "", "2.1"},
      {"newer files added",
       "2.0",
       {VexilFileVersion::V2_1},
       ErrorKind::Internal,
       "The operation added files with version 2.1.  However, the data storage version is 2.0.",
       "2.0"},
      {"mixed files on 2.0",
       "2.0",
       {VexilFileVersion::V2_0, VexilFileVersion::V2_1},
       ErrorKind::InvalidInput,
       "All data files must have the same version",
       "2.0"},
      {"legacy record raised", "0.1", {VexilFileVersion::V2_0}, std::nullopt, "", "2.0"},
      {"legacy files on legacy", "0.1", {VexilFileVersion::Legacy}, std::nullopt, "", "0.1"},
      {"mixed files on legacy",
       "0.1",
       {VexilFileVersion::Legacy, VexilFileVersion::V2_0},
       ErrorKind::Internal,
       "The dataset contains a mixture of file versions.  You will need to rollback to an earlier version: ",
       "0.1"},
      {"unparsable record", "7.7", {}, ErrorKind::InvalidInput, "Unknown Vexil storage version: 7.7", "7.7"},
  };
  for (const auto& c : cases) {
    std::vector<tf::Fragment> frags;
    uint64_t id = 0;
    // Each version gets a fragment of its own, so mixtures are found across fragments, not inside
    // one.
    for (auto v : c.files) frags.push_back(fragment(id++, {file({0}, v)}));
    auto m = manifest(std::move(frags), c.recorded);
    auto r = check_storage_version(m);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name << ": " << r.error().display();
      EXPECT_NE(r.error().display().find(c.text), std::string::npos) << c.name << ": " << r.error().display();
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    }
    // Checked after failures too: a refused manifest keeps the record it came with.
    EXPECT_EQ(m.data_storage_format.version, c.recorded_after) << c.name;
    EXPECT_EQ(m.data_storage_format.file_format, "vexil") << c.name;
  }
}

TEST(CommitHelpers, CacheKeyAndBitmapRefresh) {
  EXPECT_EQ(transaction_file_path(pv::objectstore::Path::parse("a/ds").value(), 12).as_str(),
            "a/ds/_transactions/12.txn");

  tf::IndexMetadata with_bitmap;
  // The bitmap is present but empty, since the cases turn on whether there is one, not on what it
  // holds.
  with_bitmap.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  tf::IndexMetadata without_bitmap;
  auto writer = [](std::string v) { return std::optional<tf::WriterVersion>(tf::WriterVersion{"vexil", v}); };
  struct Case {
    const tf::IndexMetadata* index;
    std::optional<tf::WriterVersion> writer;
    bool refresh;
  };
  // A refresh is due when the writer is unknown, the bitmap is absent, or the writer is older than
  // 0.8.15; 0.8.14 and 0.8.15 sit on either side of that limit.
  const Case cases[] = {
      {&with_bitmap, std::nullopt, true},     {&without_bitmap, writer("1.0.0"), true},
      {&with_bitmap, writer("0.8.14"), true}, {&with_bitmap, writer("0.8.15"), false},
      {&with_bitmap, writer("0.9.0"), false}, {&with_bitmap, writer("1.0.0"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_bitmap_needs_refresh(*c.index, c.writer), c.refresh)
        << (c.writer ? c.writer->version : "no writer") << " bitmap=" << c.index->fragment_bitmap.has_value();
  }
}

}  // namespace
}  // namespace vexil::io::commit
