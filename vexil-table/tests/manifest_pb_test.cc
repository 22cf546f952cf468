/*
 * Pins how manifests, fragments, deletion files, timestamps and index entries convert to and from
 * their protobuf messages. Tests build a message or a record, pass it through the to_pb and
 * from_pb functions, and compare the fields, the error kind and text, or the exact encoded bytes.
 * Much of the checking concerns zero or empty values, which in some fields survive as a value and
 * in others come back as absent. Tests share no state, and the table-driven ones rebuild their
 * input for each row so that one edit cannot affect the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vexil_table/format/index.h"
#include "vexil_table/format/pb.h"

namespace vexil_table::format {
namespace {

namespace tpb = ::pb::vexil::table;
using vexil_core::ErrorKind;

// Gives uppercase two-digit bytes separated by single spaces, with none leading or trailing, so
// expected encodings can be written as plain text. Empty input gives an empty string.
std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return s;
}

TEST(ManifestMessage, EmptyMessageDefaults) {
  struct Case {
    uint64_t writer_flags;
    std::string format_version;
  };
  // With neither a stored data_format nor files to go by, the writer flags select the version: 0
  // reads as 0.1 and 4 reads as 2.0.
  for (const auto& c : {Case{0, "0.1"}, Case{4, "2.0"}}) {
    tpb::Manifest p;
    p.writer_feature_flags = c.writer_flags;
    auto bytes = p.encode();
    auto m = manifest_from_pb(vexil_table::pb::decode_manifest(std::span<const uint8_t>(bytes)).value()).value();
    EXPECT_EQ(m.version, 0u);
    EXPECT_TRUE(m.fragments->empty());
    EXPECT_EQ(m.writer_version, std::nullopt);
    EXPECT_EQ(m.tag, std::nullopt);
    EXPECT_EQ(m.timestamp_nanos, 0u);
    // The offsets hold one more entry than there are fragments, so an empty manifest still has the
    // leading 0.
    EXPECT_EQ(m.fragment_offsets, (std::vector<uint64_t>{0}));
    EXPECT_EQ(m.data_storage_format, (DataStorageFormat{"vexil", c.format_version}));
  }
  // Zero bytes are a valid protobuf message with every field at its default, so decoding them must
  // succeed.
  EXPECT_TRUE(vexil_table::pb::decode_manifest(std::span<const uint8_t>()).has_value());
}

// Zero is not treated alike everywhere. An index_section of 0 is written as 30 00 and comes back
// as 0, while a physical_rows of 0 leaves no bytes and comes back as nullopt.
TEST(ManifestMessage, PresenceRules) {
  Manifest m;
  m.index_section = 0;
  m.data_storage_format = data_storage_format_default();
  Fragment f;
  f.id = 1;
  f.physical_rows = 0;
  // All members are zero, so the submessage body is empty, yet its tag and length (1A 00) must
  // still be written. Without them the reader would see a fragment with no deletion file. The
  // deleted row count of 0 reads back as unknown.
  f.deletion_file = DeletionFile{0, 0, DeletionFileType::Array, 0};
  f.row_id_meta = RowIdMeta::inline_bytes({});
  // A negative int32 is sign-extended to 64 bits before varint encoding, so -1 takes ten bytes:
  // nine FF and a final 01.
  f.files = {DataFile{"", {-1}, {}, 0, 0}};
  m.fragments = make_fragments({f});
  auto p = manifest_to_pb(m).value();
  auto bytes = p.encode();
  // fragments { id 1, files { fields [-1] }, deletion_file {}, inline_sequence "" },
  // index_section 0, data_format { "vexil", "2.0" }.
  EXPECT_EQ(hex(bytes),
            "12 14 08 01 12 0C 12 0A FF FF FF FF FF FF FF FF FF 01 1A 00 2A 00 30 00 7A 0C 0A 05 76 65 78 69 6C 12 03 "
            "32 2E 30");
  auto back = manifest_from_pb(tpb::Manifest::decode(std::span<const uint8_t>(bytes)).value()).value();
  EXPECT_EQ(back.index_section, 0u);
  const Fragment& g = back.fragments->at(0);
  EXPECT_EQ(g.physical_rows, std::nullopt);
  EXPECT_EQ(g.deletion_file->num_deleted_rows, std::nullopt);
  EXPECT_EQ(g.row_id_meta, RowIdMeta::inline_bytes({}));
  EXPECT_EQ(g.files[0].fields, (std::vector<int32_t>{-1}));
}

// A manifest whose stored strings would not decode again is never made: a
// version written from it could not be opened.
TEST(ManifestMessage, TextsThatAReaderRefusesGiveNoMessage) {
  // The byte FF can never occur in UTF-8. The refusals show it as EF BF BD, the replacement
  // character, so the error text itself stays valid.
  const std::string bad = "k\xff";
  struct Case {
    const char* what;
    std::function<void(Manifest&)> edit;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a config key", [&](Manifest& m) { m.config[bad] = "v"; },
       "the configuration key `k\xEF\xBF\xBD` is not valid UTF-8"},
      {"a config value", [&](Manifest& m) { m.config["k"] = bad; },
       "the value of the configuration key `k` is not valid UTF-8"},
      {"the tag", [&](Manifest& m) { m.tag = bad; }, "the version tag `k\xEF\xBF\xBD` is not valid UTF-8"},
      {"a field name", [&](Manifest& m) { m.schema.fields[0].name = bad; },
       "field `k\xEF\xBF\xBD`: its name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.data_storage_format = data_storage_format_default();
    m.fragments = make_fragments({});
    vexil_core::datatypes::Field f;
    f.name = "a";
    f.id = 0;
    f.parent_id = -1;
    f.logical_type = vexil_core::datatypes::LogicalType("int32");
    m.schema.fields = {f};
    // The unedited manifest must convert first; this ties the failure below to the edit alone.
    ASSERT_TRUE(manifest_to_pb(m).has_value()) << c.what;
    c.edit(m);
    auto p = manifest_to_pb(m);
    ASSERT_FALSE(p.has_value()) << c.what;
    EXPECT_EQ(p.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_NE(p.error().display().find(c.refusal), std::string::npos) << c.what << ": " << p.error().display();
  }
}

TEST(ManifestMessage, TimestampsBothWays) {
  // The sum is signed: times before 1970 and nanos outside a second are
  // read, the negative sums kept as their two's complement.
  const u128 minus = ~u128{0};
  // round_trip is false where writing is not checked. For example, 3 s plus 1000000000 ns sums to
  // 4000000000, which is equally 4 s and 0 ns, so the original pair cannot be recovered from the
  // record.
  struct Case {
    int64_t seconds;
    int32_t nanos;
    u128 record;
    bool round_trip;
  };
  const Case cases[] = {
      {1, 5, 1000000005, true},
      {1, 500000000, 1500000000, true},
      {0, 0, 0, true},
      {0, 999999999, 999999999, true},
      {3, 1000000000, 4000000000, false},
      {5, -5, 4999999995, false},
      {-1, 0, minus - 999999999, false},
      {0, -1, minus, false},
      {INT64_MIN, INT32_MIN, static_cast<u128>(static_cast<__int128>(INT64_MIN) * 1000000000 + INT32_MIN), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.seconds << " " << c.nanos);
    auto r = timestamp_nanos_from_pb(tpb::Timestamp{c.seconds, c.nanos});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r.value() == c.record);
    if (!c.round_trip) continue;
    Manifest m;
    m.timestamp_nanos = c.record;
    auto p = manifest_to_pb(m).value();
    // A record of 0 stands for no timestamp, so the field is omitted instead of being written as a
    // zero Timestamp.
    if (c.record == 0) {
      EXPECT_FALSE(p.timestamp.has_value());
    } else {
      EXPECT_EQ(p.timestamp, (tpb::Timestamp{c.seconds, c.nanos}));
    }
  }
}

// An empty text or a zero count in the message means absent, so these become nullopt and not a
// present empty value.
TEST(ManifestMessage, OptionalTextsAndCounts) {
  tpb::Manifest p;
  p.tag = "";
  p.transaction_file = "";
  p.blob_dataset_version = 0;
  auto m = manifest_from_pb(p).value();
  EXPECT_EQ(m.tag, std::nullopt);
  EXPECT_EQ(m.transaction_file, std::nullopt);
  EXPECT_EQ(m.blob_dataset_version, std::nullopt);
  p.tag = "t";
  p.transaction_file = "x.txn";
  p.blob_dataset_version = 6;
  m = manifest_from_pb(p).value();
  EXPECT_EQ(m.tag, "t");
  EXPECT_EQ(m.transaction_file, "x.txn");
  EXPECT_EQ(m.blob_dataset_version, 6u);
  auto again = manifest_to_pb(m).value();
  EXPECT_EQ(again.tag, "t");
  EXPECT_EQ(again.blob_dataset_version, 6u);
  // A stored format is kept even against the files.
  p.data_format = tpb::DataStorageFormat{"vexil", "2.1"};
  tpb::DataFragment f;
  f.files.push_back(tpb::DataFile{"a", {}, {}, 0, 2});
  p.fragments = {f};
  EXPECT_EQ(manifest_from_pb(p).value().data_storage_format.version, "2.1");
  // Without it, the files decide.
  p.data_format.reset();
  EXPECT_EQ(manifest_from_pb(p).value().data_storage_format.version, "0.1");
}

// Each offset adds the fragment's live rows to the one before. The first adds 10 and the second 10
// - 3 = 7, giving 17. The third has no physical_rows and adds nothing. The fourth has 10 rows but
// a deleted count of 0, which reads as unknown, so its live count is unknown too and it also adds
// nothing.
TEST(ManifestMessage, FragmentOffsetsFromStoredCounts) {
  tpb::Manifest p;
  tpb::DataFragment a;
  a.id = 0;
  a.physical_rows = 10;
  tpb::DataFragment b = a;
  b.id = 1;
  b.deletion_file = tpb::DeletionFile{tpb::DeletionFile_DeletionFileType::ARROW_ARRAY, 1, 2, 3};
  tpb::DataFragment c;
  c.id = 2;
  tpb::DataFragment d = a;
  d.id = 3;
  d.deletion_file = tpb::DeletionFile{tpb::DeletionFile_DeletionFileType::BITMAP, 1, 2, 0};
  p.fragments = {a, b, c, d};
  EXPECT_EQ(manifest_from_pb(p).value().fragment_offsets, (std::vector<uint64_t>{0, 10, 17, 17, 17}));
}

TEST(ManifestMessage, RowIdsAndDeletionTypes) {
  tpb::DataFragment f;
  f.id = 4;
  f.set_inline_sequence("abc");
  // The two sequence forms exclude each other: setting the external one replaces the inline "abc",
  // and only the external one reaches the record.
  f.set_external_sequence(tpb::ExternalFile{"r", 1, 2});
  auto frag = fragment_from_pb(f).value();
  EXPECT_EQ(frag.row_id_meta, RowIdMeta::external(ExternalFile{"r", 1, 2}));
  EXPECT_EQ(fragment_to_pb(frag), f);
  struct Case {
    int32_t type;
    std::optional<DeletionFileType> record;
  };
  // The enum can carry numbers outside its named values, as 2 and -1 show. These are refused as
  // NotSupported and not mapped to a default type, since the deletion file could not be read
  // correctly under a wrong type.
  for (const auto& c : {Case{0, DeletionFileType::Array}, Case{1, DeletionFileType::Bitmap}, Case{2, std::nullopt},
                        Case{-1, std::nullopt}}) {
    auto r = deletion_file_from_pb(tpb::DeletionFile{tpb::DeletionFile_DeletionFileType(c.type), 3, 4, 5});
    if (c.record) {
      EXPECT_EQ(r.value(), (DeletionFile{3, 4, *c.record, 5}));
      EXPECT_EQ(deletion_file_to_pb(r.value()).file_type, tpb::DeletionFile_DeletionFileType(c.type));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::NotSupported);
      EXPECT_NE(r.error().display().find("Unknown deletion file type"), std::string::npos);
    }
  }
}

TEST(IndexEntryMessage, Conversions) {
  IndexMetadata i;
  i.uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  i.fields = {2, 5};
  i.name = "n";
  i.dataset_version = 3;
  i.fragment_bitmap = vexil_core::utils::mask::Bitmap();
  // 70000 does not fit in 16 bits, so it exercises the split into halves: 70000 = 1 * 65536 +
  // 4464, and 4464 is 0x1170, the closing 70 11 in little-endian order.
  for (uint32_t v : {1u, 2u, 70000u}) i.fragment_bitmap->add(v);
  auto p = index_metadata_to_pb(i);
  EXPECT_EQ(hex(std::vector<uint8_t>(p.fragment_bitmap.begin(), p.fragment_bitmap.end())),
            "3A 30 00 00 02 00 00 00 00 00 01 00 01 00 00 00 18 00 00 00 1C 00 00 00 01 00 02 00 70 11");
  EXPECT_EQ(index_metadata_from_pb(p).value(), i);

  // A missing bitmap is written as empty bytes, and empty bytes read back as nullopt, so the
  // unknown state survives the round trip.
  IndexMetadata none = i;
  none.fragment_bitmap.reset();
  EXPECT_TRUE(index_metadata_to_pb(none).fragment_bitmap.empty());
  EXPECT_EQ(index_metadata_from_pb(index_metadata_to_pb(none)).value().fragment_bitmap, std::nullopt);

  struct Case {
    std::string name;
    std::function<void(tpb::IndexMetadata&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"no uuid", [](tpb::IndexMetadata& m) { m.uuid.reset(); }, "uuid field does not exist in Index metadata"},
      {"15 bytes", [](tpb::IndexMetadata& m) { m.uuid->uuid.resize(15); }, "Protobuf UUID is malformed"},
      {"17 bytes", [](tpb::IndexMetadata& m) { m.uuid->uuid.push_back('x'); }, "Protobuf UUID is malformed"},
      {"bad bitmap before the uuid",
       [](tpb::IndexMetadata& m) {
         // Both fields are broken here to pin the order of checks: the bitmap is parsed before the
         // uuid is looked at, so its error is the one returned.
         m.uuid.reset();
         m.fragment_bitmap = "xyz";
       },
       ""},
  };
  for (const auto& c : cases) {
    // Starts from a valid message each time, so the row's edit is the only reason for the refusal.
    auto m = index_metadata_to_pb(i);
    c.edit(m);
    auto r = index_metadata_from_pb(m);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::IO) << c.name;
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.name << ": " << r.error().display();
    // Searching for an empty message always succeeds, so the row without expected text is checked
    // by what must not appear: the complaint about the missing uuid.
    if (c.message.empty()) {
      EXPECT_EQ(r.error().display().find("uuid field"), std::string::npos) << r.error().display();
    }
  }
}

}  // namespace
}  // namespace vexil_table::format
