/*
 * Checks the in-memory table records (manifests, fragments, data files, writer versions, storage
 * formats, feature flags, index entries) by calling the format functions directly, without a store
 * or a file. Small builders make fields, data files and fragments with just the members a case
 * needs, and the tests set further members on the result. Many tests run a table of inputs through
 * one function and compare the value or, for refused input, the error kind and text. Expected
 * numbers in the tables can be worked out from the inputs beside them, so a changed rule shows up
 * as one failing row.
 */
#include <gtest/gtest.h>

#include "vexil_table/format/flags.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/format/table.h"

namespace vexil_table::format {
namespace {

namespace vd = vexil_core::datatypes;
using vexil_core::ErrorKind;

// A parent of -1 puts the field at the top level. The builder does not link the field into its
// parent: a nested field must both carry the parent's id and be placed in the parent's children by
// the caller.
vd::Field leaf(std::string name, int32_t id, int32_t parent, std::string type = "int32") {
  vd::Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type = vd::LogicalType(std::move(type));
  return f;
}

// The column indices stay empty and the version defaults to 2.0, so callers pass version numbers
// just where the version is what they test.
DataFile file(std::vector<int32_t> fields, uint32_t major = 2, uint32_t minor = 0) {
  return DataFile{"f.vexil", std::move(fields), {}, major, minor};
}

// Leaving out the rows means the count is unknown, which is not the same as zero rows. Deletion
// files and row ids start absent; tests set them on the returned fragment.
Fragment frag(uint64_t id, std::optional<uint64_t> rows = std::nullopt, std::vector<DataFile> files = {}) {
  Fragment f;
  f.id = id;
  f.physical_rows = rows;
  f.files = std::move(files);
  return f;
}

Manifest manifest_with(std::vector<Fragment> fragments, Schema schema = {}) {
  return manifest_new(std::move(schema), make_fragments(std::move(fragments)), data_storage_format_default(),
                      std::nullopt);
}

TEST(ManifestRecord, NewAndNextVersion) {
  Schema s;
  s.fields = {leaf("a", 0, -1)};
  // The blob column stays in the full schema but must be missing from local_schema, which is why
  // one field is expected there and not two.
  vd::Field blob = leaf("b", 1, -1, "binary");
  blob.storage_class = vd::StorageClass::Blob;
  s.fields.push_back(blob);
  // Fragments of 10 and 5 rows give offsets 0, 10, 15: one entry more than there are fragments,
  // the last being the total.
  Manifest m = manifest_new(s, make_fragments({frag(0, 10), frag(1, 5)}), data_storage_format_default(), 4);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.writer_version, (WriterVersion{"vexil", "0.21.0"}));
  EXPECT_EQ(m.data_storage_format, (DataStorageFormat{"vexil", "2.0"}));
  EXPECT_EQ(m.fragment_offsets, (std::vector<uint64_t>{0, 10, 15}));
  ASSERT_EQ(m.local_schema.fields.size(), 1u);
  EXPECT_EQ(m.local_schema.fields[0].name, "a");
  EXPECT_EQ(m.blob_dataset_version, 4u);

  // Gives these members values other than their defaults, so that carrying over and resetting can
  // be told apart below. The id counters, config and blob version describe the table and pass to
  // the next version; tag, index section, time, flags and transaction file belong to one version
  // and start afresh.
  m.max_fragment_id = 7;
  m.next_row_id = 15;
  m.config = {{"k", "v"}};
  m.tag = "t";
  m.index_section = 3;
  m.timestamp_nanos = 99;
  m.reader_feature_flags = 1;
  m.transaction_file = "x.txn";
  Manifest n = manifest_next_version(m, s, make_fragments({frag(2, 1)}), std::nullopt);
  EXPECT_EQ(n.version, 2u);
  EXPECT_EQ(n.max_fragment_id, 7u);
  EXPECT_EQ(n.next_row_id, 15u);
  EXPECT_EQ(n.config, m.config);
  EXPECT_EQ(n.blob_dataset_version, 4u);
  EXPECT_EQ(n.fragment_offsets, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(n.tag, std::nullopt);
  EXPECT_EQ(n.index_section, std::nullopt);
  EXPECT_EQ(n.timestamp_nanos, 0u);
  EXPECT_EQ(n.reader_feature_flags, 0u);
  EXPECT_EQ(n.transaction_file, std::nullopt);
  // An explicit blob version wins over the recorded 4; above, nullopt kept the 4.
  EXPECT_EQ(manifest_next_version(m, s, make_fragments({}), 9).blob_dataset_version, 9u);
}

TEST(ManifestRecord, Counters) {
  Schema s;
  s.fields = {leaf("a", 0, -1), leaf("b", 4, -1)};
  // The highest id is taken over the schema and the data files together: the schema ends at 4, but
  // the file still lists 7. A new field numbered from the schema alone could clash with an id in
  // use in a file.
  EXPECT_EQ(manifest_max_field_id(manifest_with({frag(0, 1, {file({0, 7})})}, s)), 7);
  // With no fields the answer is -1, so adding one to it gives 0 as the first id.
  EXPECT_EQ(manifest_max_field_id(manifest_with({})), -1);

  struct Case {
    uint32_t stored;
    std::vector<uint64_t> ids;
    std::optional<uint64_t> max;
    uint32_t after_update;
  };
  // The two functions treat the stored number differently. The getter returns a nonzero stored
  // value as it is, even when it is too low (2 with ids 3 and 9 gives 2), and looks at the
  // fragments when it is 0. The update raises the stored value to the highest id and does not
  // lower it: 2 becomes 9, while 12 stays 12 although the ids end at 9.
  const Case cases[] = {
      {0, {3, 9, 4}, 9, 9},
      {12, {3, 9, 4}, 12, 12},
      {0, {}, std::nullopt, 0},
      {2, {3, 9}, 2, 9},
  };
  for (const auto& c : cases) {
    std::vector<Fragment> fs;
    for (auto id : c.ids) fs.push_back(frag(id));
    Manifest m = manifest_with(fs);
    m.max_fragment_id = c.stored;
    EXPECT_EQ(manifest_max_fragment_id(m), c.max);
    ASSERT_TRUE(manifest_update_max_fragment_id(m).has_value());
    EXPECT_EQ(m.max_fragment_id, c.after_update);
  }
  // 2^32 is the first id that does not fit the 32-bit counter. The refused update must leave the
  // counter at 0 and not store a truncated id.
  Manifest big = manifest_with({frag(uint64_t{1} << 32)});
  auto r = manifest_update_max_fragment_id(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(big.max_fragment_id, 0u);
}

TEST(ManifestRecord, Timestamps) {
  struct Case {
    u128 nanos;
    std::string text;
  };
  // The products are formed after the cast to 128 bits; in 64 bits they would wrap and the large
  // cases would test other times. UINT64_MAX seconds read as a signed number are -1, one second
  // before 1970. The sum 2^64 + 1500000000 keeps 1500000000 in its low 64 bits, and the 5
  // nanoseconds survive as the fraction.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {static_cast<u128>(1500000000123456789ull), "2017-07-14T02:40:00.123456789Z"},
      {static_cast<u128>(951782400ull) * 1000000000u, "2000-02-29T00:00:00Z"},
      // The seconds count as a signed 64-bit number: their low 64 bits.
      {static_cast<u128>(UINT64_MAX) * 1000000000u, "1969-12-31T23:59:59Z"},
      {((static_cast<u128>(1) << 64) + 1500000000u) * 1000000000u + 5u, "2017-07-14T02:40:00.000000005Z"},
      // Beyond the calendar's range: the epoch.
      {static_cast<u128>(INT64_MAX) * 1000000000u, "1970-01-01T00:00:00Z"},
      {static_cast<u128>(static_cast<uint64_t>(INT64_MIN)) * 1000000000u, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.timestamp_nanos = c.nanos;
    EXPECT_EQ(manifest_timestamp(m).to_rfc3339(), c.text);
  }
}

TEST(ManifestRecord, ConfigAndMetadataEdits) {
  Manifest m;
  // The keys "a" and "A" differ just in case, so deleting one shows that keys are matched exactly.
  m.config = {{"a", "1"}, {"A", "2"}, {"b", "3"}};
  manifest_delete_config_keys(m, {});
  EXPECT_EQ(m.config.size(), 3u);
  // A repeated key and an absent one are ignored, so callers need not filter the list first.
  manifest_delete_config_keys(m, {"a", "a", "zz"});
  EXPECT_EQ(m.config, (std::map<std::string, std::string>{{"A", "2"}, {"b", "3"}}));
  manifest_delete_config_keys(m, {"A", "b"});
  EXPECT_TRUE(m.config.empty());

  vd::Field s = leaf("s", 0, -1, "struct");
  s.children = {leaf("x", 1, 0), leaf("y", 2, 0)};
  m.schema.fields = {s, leaf("z", 3, -1)};
  // Both schemas start equal, so the last check can show that replacing schema metadata changes
  // the full schema and leaves the local one alone.
  m.local_schema = m.schema;
  // Id 2 is the child y of s, so the search has to go down into children and not stop at the top
  // level.
  manifest_replace_field_metadata(m, 2, {{"k", "v"}});
  EXPECT_EQ(m.schema.fields[0].children[1].metadata, (pv::columnar::Metadata{{"k", "v"}}));
  std::string before = pv::debug_string(m.schema);
  // An unknown id is no error; the debug text taken before and after shows that nothing was
  // changed.
  manifest_replace_field_metadata(m, 42, {{"k", "v"}});
  EXPECT_EQ(pv::debug_string(m.schema), before);
  manifest_replace_schema_metadata(m, {{"m", "1"}});
  EXPECT_EQ(m.schema.metadata, (pv::columnar::Metadata{{"m", "1"}}));
  EXPECT_TRUE(m.local_schema.metadata.empty());
}

TEST(WriterVersionRecord, SemverAndComparison) {
  struct Case {
    std::string text;
    std::optional<SemVer> semver;
    std::optional<bool> older_than_0_8_15;
  };
  // Two or three numeric parts are accepted, a missing patch counts as 0, and text after the third
  // dot is kept as a tag. A leading plus passes, while an empty part, a minus, a space or a number
  // of 2^32 makes the whole text invalid. The tag plays no part in the comparison: 0.8.15.rc1 is
  // not older than 0.8.15.
  const Case cases[] = {
      {"0.21.0", SemVer{0, 21, 0, std::nullopt}, false},
      {"1.2", SemVer{1, 2, 0, std::nullopt}, false},
      {"1.2.3.beta", SemVer{1, 2, 3, "beta"}, false},
      {"0.8.14", SemVer{0, 8, 14, std::nullopt}, true},
      {"0.8.15", SemVer{0, 8, 15, std::nullopt}, false},
      {"0.8.15.rc1", SemVer{0, 8, 15, "rc1"}, false},
      {"+0.+8.14", SemVer{0, 8, 14, std::nullopt}, true},
      {"1..2", std::nullopt, std::nullopt},
      {"-1.0.0", std::nullopt, std::nullopt},
      {"1.0.4294967296", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1. 2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    WriterVersion w{"vexil", c.text};
    EXPECT_EQ(writer_version_semver(w), c.semver) << c.text;
    auto older = writer_version_older_than(w, 0, 8, 15);
    if (c.older_than_0_8_15) {
      ASSERT_TRUE(older.has_value()) << c.text;
      EXPECT_EQ(*older, *c.older_than_0_8_15) << c.text;
    } else {
      ASSERT_FALSE(older.has_value()) << c.text;
      // The message must quote the refused text. For the empty text this checks just the fixed
      // words before it.
      EXPECT_EQ(older.error().display().find("Invalid writer version: " + c.text) != std::string::npos, true);
    }
  }
}

TEST(StorageFormat, BuildAndParse) {
  using V = VexilFileVersion;
  EXPECT_EQ(data_storage_format_new(V::Legacy).version, "0.1");
  EXPECT_EQ(data_storage_format_new(V::Stable).version, "2.0");
  EXPECT_EQ(data_storage_format_new(V::Next).version, "2.1");
  EXPECT_EQ(data_storage_format_new(V::V2_1).file_format, "vexil");
  struct Case {
    std::string text;
    std::optional<V> v;
  };
  // Names match without regard to case, and 0.3 means the same format as 2.0. The name "next" is
  // refused here although Next can be passed when building a format, where it is stored as 2.1.
  const Case cases[] = {{"0.1", V::Legacy}, {"LeGaCy", V::Legacy}, {"0.3", V::V2_0},       {"2.0", V::V2_0},
                        {"2.1", V::V2_1},   {"stable", V::Stable}, {"next", std::nullopt}, {"3.0", std::nullopt}};
  for (const auto& c : cases) {
    // The odd file_format shows that the version text alone decides.
    auto r = storage_format_file_version(DataStorageFormat{"whatever", c.text});
    if (c.v) {
      EXPECT_EQ(r.value(), *c.v) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(FragmentRecord, RowCountsAndOffsets) {
  Fragment deleted = frag(1, 10);
  deleted.deletion_file = DeletionFile{1, 2, DeletionFileType::Array, 3};
  // A deletion file without a count makes the live rows unknown, even though the 100 physical rows
  // are known.
  Fragment unknown_count = frag(2, 100);
  unknown_count.deletion_file = DeletionFile{1, 2, DeletionFileType::Bitmap, std::nullopt};
  EXPECT_EQ(fragment_num_rows(deleted), 7u);
  EXPECT_EQ(fragment_num_rows(frag(0, 100)), 100u);
  EXPECT_EQ(fragment_num_rows(unknown_count), std::nullopt);
  EXPECT_EQ(fragment_num_rows(frag(0)), std::nullopt);
  // Offsets count live rows: the second fragment adds 10 - 3 = 7, giving 17. The last fragment has
  // no known count and adds 0, so 17 is repeated. An unknown count therefore does not fail the
  // computation.
  EXPECT_EQ(compute_fragment_offsets({frag(0, 10), deleted, frag(3)}), (std::vector<uint64_t>{0, 10, 17, 17}));
  EXPECT_EQ(compute_fragment_offsets({unknown_count, frag(0, 2)}), (std::vector<uint64_t>{0, 0, 2}));
  EXPECT_EQ(compute_fragment_offsets({}), (std::vector<uint64_t>{0}));
  // A corrupt count above the rows never wraps around.
  Fragment over = frag(4, 2);
  over.deletion_file = DeletionFile{1, 2, DeletionFileType::Array, 5};
  EXPECT_EQ(fragment_num_rows(over), 0u);
}

TEST(FragmentRecord, LegacyAndInference) {
  using V = VexilFileVersion;
  // The boundary lies between 0.2, which is legacy, and 0.3, which is not. A fragment without
  // files is not legacy either.
  EXPECT_TRUE(fragment_uses_legacy_files(frag(0, 1, {file({0}, 0, 2)})));
  EXPECT_FALSE(fragment_uses_legacy_files(frag(0, 1, {file({0}, 0, 3)})));
  EXPECT_FALSE(fragment_uses_legacy_files(frag(0, 1, {file({0}, 2, 0)})));
  EXPECT_FALSE(fragment_uses_legacy_files(frag(0, 1)));

  struct Case {
    std::vector<Fragment> fragments;
    std::optional<V> version;
    std::string error;
  };
  // Fragments without files are skipped, and if no files remain the result is a success holding no
  // version. Versions are compared after mapping, so 0.3 and 2.0 agree, while 0.2 appears in the
  // message as 0.1. An empty error text marks a case that must succeed.
  const Case cases[] = {
      {{frag(0), frag(1), frag(2, 1, {file({0}, 2, 0)})}, V::V2_0, ""},
      {{frag(0, 1, {file({0}, 0, 3)}), frag(1, 1, {file({0}, 2, 0)})}, V::V2_0, ""},
      {{frag(0, 1, {file({0}, 0, 2)}), frag(1, 1, {file({0}, 2, 1)})},
       std::nullopt,
       "All data files must have the same version.  Detected both 0.1 and 2.1"},
      {{frag(0, 1, {file({0}, 7, 7)})}, std::nullopt, "Unknown Vexil storage version: 7.7"},
      {{frag(0)}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = fragments_infer_file_version(c.fragments);
    if (c.error.empty()) {
      EXPECT_EQ(r.value(), c.version);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
}

TEST(DataFileRecord, LegacyRecordAndColumnMap) {
  Schema s;
  vd::Field st = leaf("s", 3, -1, "struct");
  st.children = {leaf("x", 1, 3)};
  s.fields = {st, leaf("y", 2, -1)};
  DataFile d = fragment::data_file_new_legacy("a.vexil", s);
  // The record lists the ids of nested fields too, in ascending order: the schema visits 3, 1, 2
  // and the file gets 1, 2, 3.
  EXPECT_EQ(d, (DataFile{"a.vexil", {1, 2, 3}, {}, 0, 2}));

  struct Case {
    std::vector<int32_t> fields;
    std::vector<int32_t> columns;
    std::map<uint32_t, uint32_t> map;
  };
  // Fields and columns are paired by position. A column of -1 drops its field, fields beyond the
  // shorter column list get no entry, and for a repeated field the later column wins: {4, 4} with
  // {0, 1} maps 4 to 1.
  const Case cases[] = {
      {{0, 1, 2}, {0, -1, 1}, {{0, 0}, {2, 1}}},
      {{5, 6, 7}, {0, 1}, {{5, 0}, {6, 1}}},
      {{0, 1}, {}, {}},
      {{4, 4}, {0, 1}, {{4, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fragment::data_file_field_to_column_map(DataFile{"p", c.fields, c.columns, 2, 0}), c.map);
  }
  EXPECT_EQ(data_file_schema(DataFile{"p", {2}, {}, 2, 0}, s).fields.size(), 1u);
}

TEST(FeatureFlags, Recompute) {
  Fragment with_rows = frag(0, 1);
  with_rows.row_id_meta = RowIdMeta::inline_bytes({1, 2});
  Fragment with_deletions = frag(1, 5);
  with_deletions.deletion_file = DeletionFile{1, 1, DeletionFileType::Array, 1};
  Fragment both = with_deletions;
  both.row_id_meta = RowIdMeta::external(ExternalFile{"x", 0, 2});

  struct Case {
    std::vector<Fragment> fragments;
    bool config;
    bool stable;
    uint64_t reader;
    uint64_t writer;
    bool fails;
  };
  // Deletion files set 1, row ids set 2, and a non-empty config sets 8 for writers alone, so the
  // sixth case gives 1 + 2 = 3 for readers and 3 + 8 = 11 for writers. Row ids are all or nothing:
  // one fragment with them and one without is refused, as is asking for stable ids over a fragment
  // that has none. An empty table passes with stable ids.
  const Case cases[] = {
      {{}, false, false, 0, 0, false},
      {{}, false, true, 2, 2, false},
      {{}, true, false, 0, 8, false},
      {{with_rows}, false, false, 2, 2, false},
      {{frag(2), with_deletions, frag(3)}, false, false, 1, 1, false},
      {{with_rows, both}, true, false, 3, 11, false},
      {{with_rows, frag(5)}, false, false, 0, 0, true},
      {{frag(5)}, false, true, 0, 0, true},
  };
  for (const auto& c : cases) {
    Manifest m = manifest_with(c.fragments);
    // Starts from stale bits that no case expects, which proves that the flags are rebuilt and not
    // added to the old ones.
    m.reader_feature_flags = 16 | 4;
    m.writer_feature_flags = 16 | 4;
    if (c.config) m.config = {{"k", "v"}};
    auto st = feature_flags::recompute_feature_flags(m, c.stable);
    EXPECT_EQ(st.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(st.error().display().find("All fragments must have row ids"), std::string::npos);
      continue;
    }
    EXPECT_EQ(m.reader_feature_flags, c.reader);
    EXPECT_EQ(m.writer_feature_flags, c.writer);
  }
  // 15 is 1 + 2 + 4 + 8, the highest set of bits accepted for reading. A single bit beyond it is
  // enough to refuse: 17 fails for its 16, although the 1 alone is known.
  EXPECT_TRUE(feature_flags::can_read_dataset(15));
  EXPECT_FALSE(feature_flags::can_read_dataset(16));
  EXPECT_FALSE(feature_flags::can_write_dataset(17));
}

TEST(RecordForms, DebugAndMemory) {
  Fragment f = frag(3, 10, {DataFile{"d.vexil", {0, 1}, {0, 1}, 2, 0}});
  f.deletion_file = DeletionFile{2, 9, DeletionFileType::Bitmap, 4};
  f.row_id_meta = RowIdMeta::inline_bytes({10, 2});
  EXPECT_EQ(pv::debug_string(f),
            "Fragment { id: 3, files: [DataFile { path: \"d.vexil\", fields: [0, 1], column_indices: [0, 1], "
            "file_major_version: 2, file_minor_version: 0 }], deletion_file: Some(DeletionFile { read_version: 2, "
            "id: 9, file_type: Bitmap, num_deleted_rows: Some(4) }), row_id_meta: Some(Inline([10, 2])), "
            "physical_rows: Some(10) }");
  Fragment e = frag(1);
  e.row_id_meta = RowIdMeta::external(ExternalFile{"r.bin", 5, 6});
  EXPECT_EQ(pv::debug_string(*e.row_id_meta), "External(ExternalFile { path: \"r.bin\", offset: 5, size: 6 })");

  // Memory is counted by capacity and not by size, since strings and vectors may reserve more than
  // they hold. The deletion file adds nothing to the sum because it owns no heap memory.
  const size_t base = f.files.capacity() * sizeof(DataFile) + f.files[0].path.capacity() +
                      4 * (f.files[0].fields.capacity() + f.files[0].column_indices.capacity());
  EXPECT_EQ(fragment_memory(f), base + std::get<RowIdMeta::Inline>(f.row_id_meta->value).bytes.capacity());
  // This fragment has no files, so the path of the external row ids is all that remains to count.
  EXPECT_EQ(fragment_memory(e), std::get<RowIdMeta::External>(e.row_id_meta->value).file.path.capacity());

  IndexMetadata idx;
  // The sixteen bytes are distinct enough to show the grouping of the printed form: 4, 2, 2, 2 and
  // 6 bytes in lower-case hex.
  idx.uuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7};
  idx.fields = {1};
  idx.name = "vec_idx";
  idx.dataset_version = 3;
  idx.fragment_bitmap = vexil_core::utils::mask::Bitmap();
  idx.fragment_bitmap->add(0);
  idx.fragment_bitmap->add(2);
  EXPECT_EQ(pv::debug_string(idx),
            "Index { uuid: 12345678-9abc-def0-0001-020304050607, fields: [1], name: \"vec_idx\", dataset_version: 3, "
            "fragment_bitmap: Some([0, 2]), index_details: None }");
  EXPECT_EQ(index_metadata_memory(idx),
            4 * idx.fields.capacity() + idx.name.capacity() + idx.fragment_bitmap->getSizeInBytes(false));
}

}  // namespace
}  // namespace vexil_table::format
