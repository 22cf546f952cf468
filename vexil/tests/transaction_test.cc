/*
 * Checks how a Transaction becomes a protobuf message and then bytes, how it is read back, and how
 * it renders as debug text. Small builders give fixed fragments, indices, schemas and
 * transactions; encode runs transaction_to_pb and then the wire encoder, and decode runs the two
 * opposite steps. Round trips compare debug strings of the transaction before and after. Tests of
 * refused input call transaction_to_pb or transaction_from_pb directly, because encode unwraps the
 * conversion result and could not report its error.
 */
#include "vexil/dataset/transaction.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "vexil_table/format/pb.h"

namespace vexil::dataset {
namespace {

namespace pbt = ::pb::vexil::table;
namespace tf = vexil_table::format;
namespace col = vexil_core::datatypes::col;
using col::DataType;
using vexil_core::ErrorKind;

// The metadata is set on the finished schema, so the two variants differ in nothing else.
// SchemaMetadataDoesNotTravel relies on this when it compares what it reads back with the plain
// variant.
Schema two_columns(bool with_metadata = false) {
  col::Schema as({col::Field::make("id", DataType::int64(), false),
                  col::Field::make("s", DataType::struct_({col::Field::make("x", DataType::utf8(), true)}), true)});
  auto s = vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
  if (with_metadata) s.metadata = {{"owner", "alice"}};
  return s;
}

// The path and the row count both follow from the id: fragment(3) names 3.vx and has 13 physical
// rows. Fragments that get swapped or mixed up therefore show in a comparison.
Fragment fragment(uint64_t id) {
  Fragment f;
  f.id = id;
  f.files.push_back(tf::DataFile{.path = fmt::format("{}.vx", id), .fields = {0, 1}, .column_indices = {0, 1}});
  f.physical_rows = 10 + id;
  return f;
}

// The uuid is the byte b repeated, so indices built from different bytes stay distinct although
// their names and versions are equal.
IndexMetadata index(uint8_t b) {
  IndexMetadata m;
  m.uuid.fill(b);
  m.fields = {0};
  m.name = "idx";
  m.dataset_version = 3;
  return m;
}

IndexMetadata named_index(uint8_t b, std::string name) {
  IndexMetadata m = index(b);
  m.name = std::move(name);
  return m;
}

Uuid uuid_of(uint8_t b) {
  Uuid u;
  u.fill(b);
  return u;
}

// Read version 7 and the uuid are constants because the debug tests spell out the rendered text,
// uuid included. Changing either one here means changing the expected string in
// NamesFieldsInOrder.
Transaction txn(Operation op, std::optional<Operation> blobs = {}, std::optional<std::string> tag = {}) {
  return Transaction{7, "0b4a6c1e-8f0d-4e9a-9c51-3d2f7a8b6e10", std::move(op), std::move(blobs), std::move(tag)};
}

std::vector<uint8_t> encode(const Transaction& t) {
  return vexil_table::pb::encode_transaction(transaction_to_pb(t).value());
}

// Only the wire decoding is expected to succeed here. An error from transaction_from_pb goes back
// to the caller, which has to check the result before using it.
vexil_core::Result<Transaction> decode(std::span<const uint8_t> bytes) {
  auto m = vexil_table::pb::decode_transaction(bytes);
  EXPECT_TRUE(m.has_value());
  return transaction_from_pb(std::move(m).value());
}

TEST(NewTransaction, UuidsAreRandomVersionFourTexts) {
  // The third group must start with 4, the version digit, and the fourth with 8, 9, a or b, which
  // are the hex digits whose top two bits are 10, the RFC variant. Uppercase digits do not match.
  static const std::regex kPattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto t = new_transaction(5, Operation{op::Append{}}, std::nullopt, std::string("t"));
    EXPECT_TRUE(std::regex_match(t.uuid, kPattern)) << t.uuid;
    EXPECT_EQ(t.read_version, 5u);
    EXPECT_EQ(t.tag, "t");
    seen.insert(t.uuid);
  }
  // The set drops duplicates, so a size of 32 means that no two of the 32 transactions shared a
  // uuid.
  EXPECT_EQ(seen.size(), 32u);
}

TEST(TransactionPb, EmptyAppendIsStoredAsUuidAndEmptyMember) {
  Transaction t{0, "0b4a6c1e-8f0d-4e9a-9c51-3d2f7a8b6e10", Operation{op::Append{}}, std::nullopt, std::nullopt};
  // 0x12 is field 2 with wire type 2 (2 * 8 + 2 = 18), and 36 is the length of the uuid text.
  // Nothing comes before it because read version 0 is the protobuf default and is not written.
  std::vector<uint8_t> expected = {0x12, 36};
  expected.insert(expected.end(), t.uuid.begin(), t.uuid.end());
  // The key is 100 * 8 + 2 = 802, as a varint 0xA2 0x06. The empty member must still be written:
  // its presence alone tells an empty append from a message without an operation.
  expected.insert(expected.end(), {0xA2, 0x06, 0x00});  // field 100, length 0
  auto bytes = encode(t);
  EXPECT_EQ(bytes, expected);
  auto back = decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(pv::debug_string(back.value()), pv::debug_string(t));
}

// Every kind, and both blob kinds, read back as written.
TEST(TransactionPb, EveryKindRoundTrips) {
  // The cases stand in the order of the operation kinds, since the loop below expects case i to
  // have kind number i. The first two also carry a blob operation, one an append and the other an
  // overwrite.
  std::vector<Transaction> cases = {
      txn(Operation{op::Append{{fragment(3), fragment(4)}}}, Operation{op::Append{{fragment(0)}}}, "v1"),
      txn(Operation{op::Delete{{fragment(2)}, {5, 6}, "id > 3"}}),
      txn(Operation{op::Overwrite{{fragment(0)}, two_columns(), StringMap{{"k", "v"}}}},
          Operation{op::Overwrite{{fragment(1)}, two_columns(), std::nullopt}}),
      txn(Operation{op::CreateIndex{{index(1), index(2)}, {index(3)}}}),
      txn(Operation{
          op::Rewrite{{RewriteGroup{{fragment(1), fragment(2)}, {fragment(9)}}, RewriteGroup{{fragment(3)}, {}}},
                      {RewrittenIndex{uuid_of(1), uuid_of(2)}}}}),
      txn(Operation{op::Merge{{fragment(0), fragment(1)}, two_columns()}}),
      txn(Operation{op::Restore{2}}),
      txn(Operation{op::ReserveFragments{40}}),
      txn(Operation{op::Update{{1, 2}, {fragment(3)}, {fragment(8)}}}),
      txn(Operation{op::Project{two_columns()}}),
      txn(Operation{op::UpdateConfig{StringMap{{"a", "1"}}, std::vector<std::string>{"b"}, StringMap{{"m", "n"}},
                                     std::map<uint32_t, StringMap>{{1, {{"f", "g"}}}}}}),
  };
  // A new operation kind without a case of its own makes this count fail, so it cannot go untested
  // unnoticed.
  ASSERT_EQ(cases.size(), kOperationKinds);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& t = cases[i];
    EXPECT_EQ(static_cast<size_t>(t.operation.kind()), i);
    auto back = decode(encode(t));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(pv::debug_string(back.value()), pv::debug_string(t)) << operation_kind_name(t.operation.kind());
  }
}

// Protobuf maps and repeated fields cannot tell empty from absent, so a member that was present
// but empty reads back as absent. Code that needs the difference cannot get it from a stored
// transaction.
TEST(TransactionPb, OptionalMembersArePresentOnlyWithEntries) {
  struct Case {
    const char* name;
    Operation op;
    std::string expected;  // debug form after the round trip
  };
  std::vector<Case> cases;
  cases.push_back({"overwrite without config", Operation{op::Overwrite{{}, {}, std::nullopt}}, "None"});
  cases.push_back({"overwrite with empty config", Operation{op::Overwrite{{}, {}, StringMap{}}}, "None"});
  cases.push_back({"overwrite with one entry", Operation{op::Overwrite{{}, {}, StringMap{{"a", "1"}}}},
                   pv::debug_string(std::optional<StringMap>(StringMap{{"a", "1"}}))});
  // The operation is moved out of the case, so after this call only its name and expected text may
  // be used.
  for (auto& c : cases) {
    auto back = decode(encode(txn(std::move(c.op))));
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(pv::debug_string(back.value().operation.get<op::Overwrite>()->config_upsert_values), c.expected)
        << c.name;
  }

  // The first member starts out absent and the other three present but empty; after the round trip
  // the four look the same.
  auto cfg = decode(encode(txn(Operation{
      op::UpdateConfig{std::nullopt, std::vector<std::string>{}, StringMap{}, std::map<uint32_t, StringMap>{}}})));
  ASSERT_TRUE(cfg.has_value());
  const auto* u = cfg.value().operation.get<op::UpdateConfig>();
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->upsert_values);
  EXPECT_FALSE(u->delete_keys);
  EXPECT_FALSE(u->schema_metadata);
  EXPECT_FALSE(u->field_metadata);
}

TEST(TransactionPb, SchemaMetadataDoesNotTravel) {
  auto back = decode(encode(txn(Operation{op::Overwrite{{}, two_columns(true), std::nullopt}})));
  ASSERT_TRUE(back.has_value());
  const auto& s = back.value().operation.get<op::Overwrite>()->schema;
  EXPECT_TRUE(s.metadata.empty());
  EXPECT_EQ(pv::debug_string(s), pv::debug_string(two_columns()));
}

// Goes through three stages on one message: no lists at all, top-level lists only, then top-level
// lists beside a group. The message is passed without a move because later stages build on it.
TEST(TransactionPb, RewriteTopLevelListsAreReadOnlyWithoutGroups) {
  TransactionMessage m;
  m.uuid = "u";
  m.set_rewrite();
  auto none = transaction_from_pb(m);
  ASSERT_TRUE(none.has_value());
  const auto* r = none.value().operation.get<op::Rewrite>();
  // Even with nothing listed, the reader makes one group from the two empty top-level lists, so
  // the result has one empty group and not zero groups.
  ASSERT_EQ(r->groups.size(), 1u);
  EXPECT_TRUE(r->groups[0].old_fragments.empty());
  EXPECT_TRUE(r->groups[0].new_fragments.empty());

  auto& legacy = m.set_rewrite();
  legacy.old_fragments = {tf::fragment_to_pb(fragment(1)), tf::fragment_to_pb(fragment(2))};
  legacy.new_fragments = {tf::fragment_to_pb(fragment(5))};
  auto top = transaction_from_pb(m);
  ASSERT_TRUE(top.has_value());
  r = top.value().operation.get<op::Rewrite>();
  ASSERT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(r->groups[0].old_fragments, (std::vector<Fragment>{fragment(1), fragment(2)}));
  EXPECT_EQ(r->groups[0].new_fragments, std::vector<Fragment>{fragment(5)});

  pbt::RewriteGroup g;
  g.old_fragments = {tf::fragment_to_pb(fragment(7))};
  // The top-level lists with fragments 1, 2 and 5 are still in the message. Once a group exists
  // they are ignored, and only fragment 7 comes back.
  m.get_rewrite()->groups.push_back(g);
  auto grouped = transaction_from_pb(m);
  ASSERT_TRUE(grouped.has_value());
  r = grouped.value().operation.get<op::Rewrite>();
  ASSERT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(r->groups[0].old_fragments, std::vector<Fragment>{fragment(7)});
  EXPECT_TRUE(r->groups[0].new_fragments.empty());
}

TEST(TransactionPb, UnusedBlobNumberIsSkippedAndLastOperationWins) {
  auto bytes = encode(txn(Operation{op::Append{{fragment(1)}}}));
  // Field 201, an empty message: not a blob operation.
  bytes.insert(bytes.end(), {0xCA, 0x0C, 0x00});
  // Field 106 (restore) after the append: the later member replaces it.
  pbt::Restore restore;
  restore.version = 4;
  // The field is appended behind the bytes already encoded, so the reader meets the append first
  // and the restore second. In a protobuf oneof the last member read wins.
  restore.encode_field(106, bytes);
  auto back = decode(bytes);
  ASSERT_TRUE(back.has_value());
  // The inserted key 0xCA 0x0C is the varint of 201 * 8 + 2 = 1610. An unknown field must be
  // passed over without an error and without setting a blob operation.
  EXPECT_FALSE(back.value().blobs_op);
  ASSERT_NE(back.value().operation.get<op::Restore>(), nullptr);
  EXPECT_EQ(back.value().operation.get<op::Restore>()->version, 4u);
}

TEST(TransactionPb, ConversionErrors) {
  struct Case {
    const char* name;
    TransactionMessage message;
    ErrorKind kind;
    // An empty text means that only the error kind is checked.
    std::string text;
  };
  std::vector<Case> cases;
  {
    TransactionMessage m;
    m.uuid = "u";
    m.tag = "t";
    cases.push_back(
        {"no operation", std::move(m), ErrorKind::Internal, "Transaction message did not contain an operation"});
  }
  // Builds a rewrite with one rewritten index in which either id can be left out, so a case can
  // break one id while the other stays valid.
  auto rewritten = [](std::optional<pbt::Uuid> old_id, std::optional<pbt::Uuid> new_id) {
    TransactionMessage m;
    pbt::RewrittenIndex ri;
    ri.old_id = std::move(old_id);
    ri.new_id = std::move(new_id);
    m.set_rewrite().rewritten_indices.push_back(std::move(ri));
    return m;
  };
  // A uuid is stored as 16 raw bytes. Any 16 bytes will do here, while the 15 of short_id are one
  // too few.
  pbt::Uuid good;
  good.uuid.assign(16, 'x');
  pbt::Uuid short_id;
  short_id.uuid.assign(15, 'x');
  cases.push_back(
      {"no old id", rewritten(std::nullopt, good), ErrorKind::IO, "required field (old_id) missing from message"});
  cases.push_back(
      {"no new id", rewritten(good, std::nullopt), ErrorKind::IO, "required field (new_id) missing from message"});
  cases.push_back({"short id", rewritten(good, short_id), ErrorKind::IO, "Protobuf UUID is malformed"});
  {
    TransactionMessage m;
    auto bad = tf::fragment_to_pb(fragment(1));
    // 1 << 32 is 4294967296, one more than the largest 32-bit value. The shift is done on a
    // uint64_t because shifting a 32-bit integer by 32 is undefined.
    bad.id = uint64_t{1} << 32;
    m.set_blob_append().fragments.push_back(bad);
    // The main operation is a valid append, so the refusal can only come from the fragment in the
    // blob operation.
    m.set_append();
    cases.push_back({"fragment id beyond 32 bits in the blob operation", std::move(m), ErrorKind::InvalidInput, ""});
  }
  for (auto& c : cases) {
    auto r = transaction_from_pb(std::move(c.message));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    if (!c.text.empty()) {
      EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    }
  }
}

// A text that the transaction file stores as a protobuf string and that is
// not UTF-8 would leave a file that no conflict check can read: refused.
TEST(TransactionPb, TextsThatAReaderRefusesGiveNoMessage) {
  // The byte 0xFF never occurs in valid UTF-8, so this text is refused wherever it stands.
  const std::string bad = "k\xff";
  struct Case {
    const char* what;
    Transaction t;
  };
  // Each case puts the bad text in one place and keeps the others valid, so a missing check for
  // that place shows up as its own failure. In the new index case the bad name comes second, which
  // a check of the first entry alone would miss.
  const std::vector<Case> cases = {
      {"the tag", txn(Operation{op::Append{}}, std::nullopt, bad)},
      {"a delete predicate", txn(Operation{op::Delete{{}, {1}, bad}})},
      {"an overwrite's configuration value", txn(Operation{op::Overwrite{{}, two_columns(), StringMap{{"k", bad}}}})},
      {"a blob overwrite's configuration key",
       txn(Operation{op::Append{}}, Operation{op::Overwrite{{}, two_columns(), StringMap{{bad, "v"}}}})},
      {"an upserted configuration value", txn(Operation{op::UpdateConfig{StringMap{{"k", bad}}, {}, {}, {}}})},
      {"a deleted configuration key", txn(Operation{op::UpdateConfig{{}, std::vector<std::string>{bad}, {}, {}}})},
      {"a schema metadata value", txn(Operation{op::UpdateConfig{{}, {}, StringMap{{"k", bad}}, {}}})},
      {"a field metadata key",
       txn(Operation{op::UpdateConfig{{}, {}, {}, std::map<uint32_t, StringMap>{{1, StringMap{{bad, "v"}}}}}})},
      {"a new index's name", txn(Operation{op::CreateIndex{{index(1), named_index(2, bad)}, {}}})},
      {"a removed index's name", txn(Operation{op::CreateIndex{{index(1)}, {named_index(3, bad)}}})},
  };
  for (const auto& c : cases) {
    auto r = transaction_to_pb(c.t);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << c.what;
    EXPECT_NE(r.error().display().find("is not valid UTF-8, which no transaction file may hold"), std::string::npos)
        << c.what << ": " << r.error().display();
  }
  // The same texts in UTF-8 are stored.
  EXPECT_TRUE(transaction_to_pb(txn(Operation{op::UpdateConfig{StringMap{{"k", "é"}}, {}, {}, {}}}, std::nullopt, "é"))
                  .has_value());
}

// Append and overwrite are accepted as blob operations elsewhere in these tests; a restore is not,
// even beside a valid main operation.
TEST(TransactionPb, BlobOperationOfAnotherKindIsRefused) {
  auto t = txn(Operation{op::Append{}}, Operation{op::Restore{1}});
  auto r = transaction_to_pb(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  // The message is compared whole, so it must end with the debug text of the full transaction, not
  // only of the blob operation.
  EXPECT_EQ(r.error().message(), "Invalid blob operation: " + transaction_debug(t));
}

TEST(TransactionDebug, NamesFieldsInOrder) {
  auto t = txn(Operation{op::Restore{2}}, std::nullopt, "x");
  EXPECT_EQ(transaction_debug(t),
            "Transaction { read_version: 7, uuid: \"0b4a6c1e-8f0d-4e9a-9c51-3d2f7a8b6e10\", operation: Restore { "
            "version: 2 }, blobs_op: None, tag: Some(\"x\") }");
}

// An operation alone renders as it does inside its transaction.
TEST(TransactionDebug, OperationRendersItsKindAndFields) {
  struct Case {
    Operation operation;
    const char* text;
  };
  const Case cases[] = {
      {Operation{op::Restore{2}}, "Restore { version: 2 }"},
      {Operation{op::Delete{{}, {5, 6}, "id > 3"}},
       "Delete { updated_fragments: [], deleted_fragment_ids: [5, 6], predicate: \"id > 3\" }"},
      {Operation{op::ReserveFragments{4}}, "ReserveFragments { num_fragments: 4 }"},
      {Operation{op::UpdateConfig{std::nullopt, std::vector<std::string>{"k"}, std::nullopt, std::nullopt}},
       "UpdateConfig { upsert_values: None, delete_keys: Some([\"k\"]), schema_metadata: None, field_metadata: None }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexil_table::format::operation_debug(c.operation), c.text);
    const auto t = transaction_debug(txn(c.operation));
    // The text after the operation is part of the search, so anything rendered between its closing
    // brace and blobs_op fails the check.
    EXPECT_NE(t.find(std::string("operation: ") + c.text + ", blobs_op: None"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace vexil::dataset
