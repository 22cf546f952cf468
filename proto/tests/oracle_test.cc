// The reference compiler as the oracle: `protoc --encode` of a text-format
// instance gives the bytes our encoder writes for the same message, and
// `protoc --decode` reads back what we write.
//
// The instances avoid what the two rule sets write differently on purpose:
// map entries with an empty key or value and negative-zero floats. Maps hold
// at most one entry where bytes are compared, since the reference writes
// entries in no fixed order.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "proto/encodings.pv.h"
#include "proto/file.pv.h"
#include "proto/file2.pv.h"
#include "proto/index.pv.h"
#include "proto/rowids.pv.h"
#include "proto/table.pv.h"
#include "proto/transaction.pv.h"
#include "protoc_runner.h"

namespace {

using proto_test::protoc;

using proto_test::to_hex;
namespace tb = pb::vexil::table;
namespace fl = pb::vexil::file;
namespace f2 = pb::vexil::file::v2;
namespace enc = pb::vexil::encodings;
namespace ix = pb::vexil::index::pb;

// One message under test, with its C++ type erased: the two std::function members hide the message
// class, so manifests, transactions and encodings can sit in one vector and the tests can loop
// over them without templates.
struct Instance {
  // A borrowed pointer, as is the text pointer below, so the characters must outlive the Instance.
  // The callers pass string literals.
  const char* name;
  std::string file;  // proto file of the type
  std::string type;  // full message name
  // Encodes a captured copy of the message anew on each call, so both tests can ask for the bytes
  // independently.
  std::function<std::vector<uint8_t>()> ours;
  // Decodes bytes with our decoder and encodes them again.
  std::function<std::string(const std::string&)> reencode;
  // Written by hand, so a change to the C++ message needs the same change here. Fields may come in
  // another order than in the C++ code, but the elements of a repeated field must keep their
  // order, since that order reaches the bytes.
  const char* text;  // the same message in text format
};

// Takes the message by value and lets both lambdas capture their own copies, so the Instance stays
// usable after the block that built the message has ended. M supplies the full name, the encoder,
// the decoder and the equality that the lambdas use.
template <class M>
Instance make(const char* name, const char* file, M m, const char* text) {
  // Plain aggregate initialization, so these values must follow the declaration order of the
  // members of Instance.
  return {name,
          file,
          std::string(M::kFullName),
          [m] { return m.encode(); },
          [m](const std::string& bytes) {
            // The view covers the whole string by length, so zero bytes inside the encoded message
            // do not cut it short.
            auto r = M::decode(std::string_view(bytes));
            // The lambda has no declared return type, so its return statements must all give the
            // same type. That is why the literals below are wrapped in std::string instead of
            // being returned as char pointers.
            if (!r.has_value()) return "decode failed: " + r.error().display();
            // The verdict rests on message equality and not on bytes. The caller compares the
            // returned string with "same", so a failed test prints whether decoding failed, and
            // why, or whether the values differed.
            if (!(r.value() == m)) return std::string("decoded message differs");
            return std::string("same");
          },
          text};
}

// Declared ahead because the tests come first and the long table of messages is defined at the end
// of the file.
std::vector<Instance> instances();

// Compares in both directions for each instance: the reference turns the text into bytes that must
// equal ours, and then our decoder must turn those reference bytes back into the original message.
TEST(ProtoOracle, ReferenceEncodingEqualsOurs) {
  for (const auto& in : instances()) {
    auto enc_run = protoc({"--encode=" + in.type, in.file}, in.text);
    // A failed run has no output worth comparing, so this ends the whole test and the later
    // instances are not tried. The byte comparison below is an EXPECT, so one mismatch still lets
    // the loop go on.
    ASSERT_EQ(enc_run.status, 0) << in.name << ": " << enc_run.err;
    const auto ours = in.ours();
    // Hex strings make a mismatch readable. The output arrives as chars, and the conversion to
    // uint8_t keeps the bit pattern, so a char holding 0xff becomes 255 even where char is signed.
    EXPECT_EQ(to_hex(std::vector<uint8_t>(enc_run.out.begin(), enc_run.out.end())), to_hex(ours)) << in.name;
    // Our decoder reads the reference bytes as the same message.
    EXPECT_EQ(in.reencode(enc_run.out), "same") << in.name;
  }
}

// Goes the other way round: our bytes are the input, the reference prints them as text, and that
// text is fed back to it. Comparing bytes at the end avoids any dependence on how the printed text
// is laid out or which escapes it picks.
TEST(ProtoOracle, ReferenceDecodesWhatWeWrite) {
  for (const auto& in : instances()) {
    const auto ours = in.ours();
    auto dec = protoc({"--decode=" + in.type, in.file}, std::string(ours.begin(), ours.end()));
    ASSERT_EQ(dec.status, 0) << in.name << ": " << dec.err;
    // Its text, encoded again by the reference, gives our bytes.
    auto again = protoc({"--encode=" + in.type, in.file}, dec.out);
    // Fails if the reference cannot parse its own printed text under the same message type. The
    // bytes are compared only after both runs have succeeded.
    ASSERT_EQ(again.status, 0) << in.name << ": " << again.err;
    EXPECT_EQ(to_hex(std::vector<uint8_t>(again.out.begin(), again.out.end())), to_hex(ours)) << in.name;
  }
}

// Compares decoded maps and not bytes, which is what lets this message hold two and three entries
// per map.
TEST(ProtoOracle, MapsWithSeveralEntriesDecodeAlike) {
  // Entry order differs between writers; the decoded maps must not.
  tb::Manifest m;
  m.config = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  // The explicit length is needed because the first byte is zero. Built from the bare literal, the
  // string would end there and be empty instead of two bytes long.
  m.metadata = {{"x", std::string("\x00\xff", 2)}, {"y", "z"}};
  // The entries are deliberately out of key order, c, a, b and y, x, and metadata comes before
  // config, so equality below cannot depend on the order of insertion.
  auto run = protoc({"--encode=vexil.table.Manifest", "proto/table.proto"},
                    R"(metadata { key: "y" value: "z" } metadata { key: "x" value: "\000\377" }
                       config { key: "c" value: "3" } config { key: "a" value: "1" } config { key: "b" value: "2" })");
  ASSERT_EQ(run.status, 0) << run.err;
  auto back = tb::Manifest::decode(std::string_view(run.out));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), m);
}

// Builds the whole table anew on each call, and each test calls it once. The blocks keep short
// names such as m, a and f local to one group, so a name can be used again for another type
// further down.
std::vector<Instance> instances() {
  std::vector<Instance> v;
  auto add = [&](Instance i) { v.push_back(std::move(i)); };

  // --- manifest ---
  {
    tb::Manifest m;
    // Designated initializers must follow the order in which the fields are declared, and members
    // left out keep their defaults. The zero id also appears in the text, where it states the
    // default value.
    fl::Field f{.name = "vec",
                .id = 0,
                .parent_id = -1,
                .logical_type = "fixed_size_list:float:8",
                .nullable = true,
                .encoding = fl::Encoding::PLAIN,
                .extension_name = "ext",
                .storage_class = "default"};
    f.dictionary = fl::Dictionary{.offset = 100, .length = 3};
    f.metadata["ARROW:extension:name"] = "ext";
    m.fields.push_back(f);
    m.fields.push_back({.name = "child", .id = 1, .parent_id = 0, .logical_type = "float"});
    tb::DataFragment a{.id = 0, .physical_rows = 1000};
    // The repeated numbers include a zero and a negative one. A zero inside a repeated field is an
    // element and must be kept, unlike a plain scalar that is left out at its default.
    a.files.push_back({.path = "data/a.vexil",
                       .fields = {0, 1},
                       .column_indices = {0, -1},
                       .file_major_version = 2,
                       .file_minor_version = 1});
    a.deletion_file = tb::DeletionFile{
        .file_type = tb::DeletionFile::DeletionFileType::BITMAP, .read_version = 4, .id = 77, .num_deleted_rows = 12};
    // The same six bytes are spelled in hex here and with octal escapes in the text: \x10 is \020
    // there, and \x64 is the letter d.
    a.set_inline_sequence(std::string("\x0a\x04\x0a\x02\x10\x64", 6));
    tb::DataFragment b{.id = 1};
    // This fragment picks the other way to carry its sequence, a message in place of inline bytes,
    // so both forms are covered by one manifest.
    b.set_external_sequence({.path = "seq.bin", .offset = 16, .size = 300});
    tb::DataFragment c{.id = 2};
    // Set but empty, which is not the same as unset: the choice of member must still reach the
    // bytes as a record of length zero. The text therefore names the field with an empty string.
    c.set_inline_sequence("");
    // Copies the three fragments, so they have to be complete by now. Their order must match the
    // order in the text.
    m.fragments = {a, b, c};
    m.version = 12;
    m.version_aux_data = 3;
    m.metadata["k"] = "v";
    // Zero is assigned here and stated in the text as well, so both sides mean the same thing if
    // the field records its presence.
    m.index_section = 0;
    m.timestamp = tb::Timestamp{.seconds = 1, .nanos = 500000000};
    m.tag = "release";
    m.reader_feature_flags = 3;
    m.writer_feature_flags = 11;
    m.max_fragment_id = 2;
    m.transaction_file = "12-abc.txn";
    m.writer_version = tb::WriterVersion{.library = "vexil", .version = "0.21.0"};
    m.next_row_id = 1000;
    m.data_format = tb::DataStorageFormat{.file_format = "vexil", .version = "2.1"};
    m.config["key"] = "value";
    m.blob_dataset_version = 5;
    add(make("manifest", "proto/table.proto", m, R"(
      fields { name: "vec" id: 0 parent_id: -1 logical_type: "fixed_size_list:float:8" nullable: true
               encoding: PLAIN dictionary { offset: 100 length: 3 } extension_name: "ext"
               metadata { key: "ARROW:extension:name" value: "ext" } storage_class: "default" }
      fields { name: "child" id: 1 parent_id: 0 logical_type: "float" }
      fragments { id: 0 physical_rows: 1000
                  files { path: "data/a.vexil" fields: [0, 1] column_indices: [0, -1]
                          file_major_version: 2 file_minor_version: 1 }
                  deletion_file { file_type: BITMAP read_version: 4 id: 77 num_deleted_rows: 12 }
                  inline_sequence: "\n\004\n\002\020d" }
      fragments { id: 1 external_sequence { path: "seq.bin" offset: 16 size: 300 } }
      fragments { id: 2 inline_sequence: "" }
      version: 12 version_aux_data: 3 metadata { key: "k" value: "v" } index_section: 0
      timestamp { seconds: 1 nanos: 500000000 } tag: "release" reader_feature_flags: 3 writer_feature_flags: 11
      max_fragment_id: 2 transaction_file: "12-abc.txn" writer_version { library: "vexil" version: "0.21.0" }
      next_row_id: 1000 data_format { file_format: "vexil" version: "2.1" } config { key: "key" value: "value" }
      blob_dataset_version: 5)"));
    // With all fields at their defaults the encoding has no bytes, so this checks that empty text
    // gives empty output and that empty input decodes to a default message.
    add(make("empty manifest", "proto/table.proto", tb::Manifest{}, ""));
    tb::Manifest neg;
    neg.timestamp = tb::Timestamp{.seconds = -5, .nanos = -1};
    // The encoding value is negative and is written as a number in the text too. Protobuf sends an
    // enum as a sign-extended 64-bit varint, so -3 takes ten bytes, fd, eight times ff, then 01,
    // and the decoder has to bring back the same number.
    neg.fields.push_back({.type = fl::Field::Type::LEAF, .encoding = static_cast<fl::Encoding>(-3)});
    add(make("negative values", "proto/table.proto", neg, R"(
      fields { type: LEAF encoding: -3 } timestamp { seconds: -5 nanos: -1 })"));
  }

  // --- index section ---
  {
    tb::IndexSection s;
    // The bitmap bytes 0x3a and 0x30 are the printable characters ':' and '0', which is why the
    // text can write them as ":0".
    tb::IndexMetadata im{.fields = {3, -1}, .name = "idx", .dataset_version = 9, .fragment_bitmap = "\x3a\x30"};
    // Sixteen bytes of 0x11, which is 17, or 021 in octal, hence the repeated \021 in the text.
    im.uuid = tb::Uuid{.uuid = std::string(16, '\x11')};
    // Sets the type URL and leaves the payload unset. The text names type_url as an ordinary
    // field, so the reference does not have to look up the type it refers to.
    im.index_details = tb::Any{.type_url = "/vexil.table.BTreeIndexDetails"};
    s.indices.push_back(im);
    tb::IndexMetadata bare;
    // Makes the uuid present with nothing in it. A present empty message is written as a tag and a
    // zero length, while an absent one writes nothing, so dropping this line would change the
    // bytes.
    bare.uuid.emplace();
    s.indices.push_back(bare);
    add(make("index section", "proto/table.proto", s, R"(
      indices { uuid { uuid: "\021\021\021\021\021\021\021\021\021\021\021\021\021\021\021\021" }
                fields: [3, -1] name: "idx" dataset_version: 9 fragment_bitmap: ":0"
                index_details { type_url: "/vexil.table.BTreeIndexDetails" } }
      indices { uuid { } })"));
  }

  // --- row ids ---
  {
    tb::RowIdSequence q;
    q.segments.emplace_back().set_range({.start = 5, .end = 10});
    // The setter returns a reference to the new member, used on the next line to fill the nested
    // holes. It points into an element of segments, so it must not be used after a later
    // emplace_back, which may move the elements. The end value 1u << 20 is the 1048576 in the
    // text, and the zero start is left out there.
    auto& h = q.segments.emplace_back().set_range_with_holes({.start = 0, .end = 1u << 20});
    // Three of the four bytes are zero, so the length is given. Without it the string would stop
    // after the first byte.
    h.holes.emplace().set_u32_array({.base = 7, .offsets = std::string("\x01\x00\x00\x00", 4)});
    q.segments.emplace_back().set_range_with_bitmap({.start = 1, .end = 9, .bitmap = "\xff"});
    // Two choices are made in one chain: the segment is a sorted array, and that array uses the
    // u16 form. The last segment nests in the same way with other members.
    q.segments.emplace_back().set_sorted_array().set_u16_array({.base = 1, .offsets = std::string("\x02\x00", 2)});
    q.segments.emplace_back().set_array().set_u64_array({.values = std::string(8, '\x7f')});
    add(make("row-id sequence", "proto/rowids.proto", q, R"(
      segments { range { start: 5 end: 10 } }
      segments { range_with_holes { end: 1048576 holes { u32_array { base: 7 offsets: "\001\000\000\000" } } } }
      segments { range_with_bitmap { start: 1 end: 9 bitmap: "\377" } }
      segments { sorted_array { u16_array { base: 1 offsets: "\002\000" } } }
      segments { array { u64_array { values: "\177\177\177\177\177\177\177\177" } } })"));
  }

  // --- transactions, one per operation kind ---
  {
    // Returns a fresh fragment by value, so the operations below share nothing. Changing it means
    // changing each text that spells this fragment out.
    auto frag = [] {
      tb::DataFragment f{.id = 4, .physical_rows = 10};
      // Each list holds a single zero, which is still one element and must be written. Treating it
      // as a default would lose it.
      f.files.push_back({.path = "data/x.vexil", .fields = {0}, .column_indices = {0}, .file_major_version = 2});
      return f;
    };
    // Callers pass printable letters, so the text can write the sixteen bytes as plain characters:
    // 'a' gives "aaaaaaaaaaaaaaaa".
    auto uuid = [](char c) { return tb::Uuid{.uuid = std::string(16, c)}; };

    tb::Transaction t{.read_version = 7, .uuid = "0a1b2c3d-0000-4000-8000-000000000000", .tag = "t"};
    t.set_append().fragments.push_back(frag());
    // Does not displace the append set just before: the two belong to separate choices, and the
    // text expects both in the same transaction.
    t.set_blob_append().fragments.push_back(frag());
    add(make("append with blob append", "proto/transaction.proto", t, R"(
      read_version: 7 uuid: "0a1b2c3d-0000-4000-8000-000000000000" tag: "t"
      append { fragments { id: 4 physical_rows: 10
               files { path: "data/x.vexil" fields: 0 column_indices: 0 file_major_version: 2 } } }
      blob_append { fragments { id: 4 physical_rows: 10
               files { path: "data/x.vexil" fields: 0 column_indices: 0 file_major_version: 2 } } })"));

    tb::Transaction d;
    auto& del = d.set_delete();
    del.updated_fragments.push_back(frag());
    // The ull suffix makes the shift 64 bits wide, since shifting a 32-bit int by 40 is undefined.
    // The result is the 1099511627776 in the text, too large for 32 bits, so a truncated id would
    // show up.
    del.deleted_fragment_ids = {1, 300, 1ull << 40};
    del.predicate = "id > 3";
    add(make("delete", "proto/transaction.proto", d, R"(
      delete { updated_fragments { id: 4 physical_rows: 10
               files { path: "data/x.vexil" fields: 0 column_indices: 0 file_major_version: 2 } }
               deleted_fragment_ids: [1, 300, 1099511627776] predicate: "id > 3" })"));

    tb::Transaction o;
    auto& ow = o.set_overwrite();
    ow.schema.push_back({.name = "a", .parent_id = -1, .storage_class = "default"});
    ow.schema_metadata["m"] = "n";
    ow.config_upsert_values["c"] = "d";
    // Selects the member and leaves its message empty. The selection alone has to be written, as
    // the empty braces in the text show.
    o.set_blob_overwrite();
    add(make("overwrite with blob overwrite", "proto/transaction.proto", o, R"(
      overwrite { schema { name: "a" parent_id: -1 storage_class: "default" }
                  schema_metadata { key: "m" value: "n" } config_upsert_values { key: "c" value: "d" } }
      blob_overwrite { })"));

    tb::Transaction ci;
    auto& cr = ci.set_create_index();
    cr.new_indices.push_back({.uuid = uuid('a'), .fields = {1}, .name = "i"});
    cr.removed_indices.push_back({.uuid = uuid('b')});
    add(make("create index", "proto/transaction.proto", ci, R"(
      create_index { new_indices { uuid { uuid: "aaaaaaaaaaaaaaaa" } fields: 1 name: "i" }
                     removed_indices { uuid { uuid: "bbbbbbbbbbbbbbbb" } } })"));

    tb::Transaction rw;
    auto& r = rw.set_rewrite();
    r.old_fragments.push_back(frag());
    // Fragments appear here at a second level, inside a group, besides the list directly in the
    // rewrite, so the two lists cannot be mixed up without changing the bytes.
    r.groups.push_back({.old_fragments = {frag()}, .new_fragments = {tb::DataFragment{.id = 9}}});
    r.rewritten_indices.push_back({.old_id = uuid('c'), .new_id = uuid('d')});
    add(make("rewrite", "proto/transaction.proto", rw, R"(
      rewrite { old_fragments { id: 4 physical_rows: 10
                  files { path: "data/x.vexil" fields: 0 column_indices: 0 file_major_version: 2 } }
                groups { old_fragments { id: 4 physical_rows: 10
                  files { path: "data/x.vexil" fields: 0 column_indices: 0 file_major_version: 2 } }
                  new_fragments { id: 9 } }
                rewritten_indices { old_id { uuid: "cccccccccccccccc" } new_id { uuid: "dddddddddddddddd" } } })"));

    tb::Transaction mg;
    auto& me = mg.set_merge();
    me.fragments.push_back(tb::DataFragment{.id = 3});
    me.schema.push_back({.name = "b", .id = 2, .parent_id = -1});
    me.schema_metadata["s"] = std::string("\x00\x01", 2);
    add(make("merge", "proto/transaction.proto", mg, R"(
      merge { fragments { id: 3 } schema { name: "b" id: 2 parent_id: -1 }
              schema_metadata { key: "s" value: "\000\001" } })"));

    tb::Transaction rs;
    rs.set_restore().version = 42;
    add(make("restore", "proto/transaction.proto", rs, "restore { version: 42 }"));
    tb::Transaction rf;
    // The largest 32-bit unsigned value, 4294967295. Passing it through a signed type on the way
    // would turn it into -1 and give different bytes.
    rf.set_reserve_fragments().num_fragments = 0xFFFFFFFFu;
    add(make("reserve fragments", "proto/transaction.proto", rf, "reserve_fragments { num_fragments: 4294967295 }"));

    tb::Transaction up;
    auto& u = up.set_update();
    u.removed_fragment_ids = {5, 6};
    u.updated_fragments.push_back(tb::DataFragment{.id = 1});
    u.new_fragments.push_back(tb::DataFragment{.id = 8});
    add(make("update", "proto/transaction.proto", up, R"(
      update { removed_fragment_ids: [5, 6] updated_fragments { id: 1 } new_fragments { id: 8 } })"));

    tb::Transaction pj;
    pj.set_project().schema.push_back({.name = "p", .parent_id = -1, .nullable = true});
    add(make("project", "proto/transaction.proto", pj,
             R"(project { schema { name: "p" parent_id: -1 nullable: true } })"));

    tb::Transaction uc;
    auto& c = uc.set_update_config();
    c.upsert_values["u"] = "1";
    // Repeated strings cannot be packed, so each key becomes its own record, and the text repeats
    // the field name for each.
    c.delete_keys = {"x", "y"};
    c.schema_metadata["sm"] = "2";
    // Indexing creates the entry for key 3 and then the entry inside its value, giving a map with
    // an integer key whose value is a message holding another map.
    c.field_metadata[3].metadata["fm"] = "3";
    add(make("update config", "proto/transaction.proto", uc, R"(
      update_config { upsert_values { key: "u" value: "1" } delete_keys: "x" delete_keys: "y"
                      schema_metadata { key: "sm" value: "2" }
                      field_metadata { key: 3 value { metadata { key: "fm" value: "3" } } } })"));
  }

  // --- first-format file metadata ---
  {
    fl::Metadata md{.manifest_position = 1234, .batch_offsets = {0, 100, 200}, .page_table_position = 99};
    auto& st = md.statistics.emplace();
    st.schema.push_back({.name = "s", .id = 5, .parent_id = -1, .logical_type = "struct"});
    st.fields = {5, 6};
    st.page_table_position = 4096;
    add(make("file metadata", "proto/file.proto", md, R"(
      manifest_position: 1234 batch_offsets: [0, 100, 200] page_table_position: 99
      statistics { schema { name: "s" id: 5 parent_id: -1 logical_type: "struct" } fields: [5, 6]
                   page_table_position: 4096 })"));
  }

  // --- second-format file messages ---
  {
    // The length is set first here and comes last in the text. That difference does not matter,
    // because the order of distinct fields in the text does not decide the order of the bytes.
    f2::FileDescriptor fd{.length = 77};
    auto& sc = fd.schema.emplace();
    sc.fields.push_back({.name = "a", .parent_id = -1, .storage_class = "blob"});
    sc.metadata["k"] = "v";
    add(make("file descriptor", "proto/file2.proto", fd, R"(
      schema { fields { name: "a" parent_id: -1 storage_class: "blob" } metadata { key: "k" value: "v" } }
      length: 77)"));

    f2::ColumnMetadata cm{.buffer_offsets = {10, 20}, .buffer_sizes = {5, 6}};
    cm.encoding.emplace().set_direct({.encoding = std::string("\x0a\x00", 2)});
    f2::ColumnMetadata::Page pg{.buffer_offsets = {64}, .buffer_sizes = {8}, .length = 2, .priority = 3};
    pg.encoding.emplace().set_indirect({.buffer_location = 1, .buffer_length = 2});
    cm.pages.push_back(pg);
    f2::ColumnMetadata::Page none_page;
    // Chooses a member that has no content. The page then holds an encoding whose choice is made,
    // which differs from a page with no encoding at all.
    none_page.encoding.emplace().set_none();
    cm.pages.push_back(none_page);
    add(make("column metadata", "proto/file2.proto", cm, R"(
      encoding { direct { encoding: "\n\000" } }
      pages { buffer_offsets: 64 buffer_sizes: 8 length: 2 encoding { indirect { buffer_location: 1 buffer_length: 2 } }
              priority: 3 }
      pages { encoding { none { } } }
      buffer_offsets: [10, 20] buffer_sizes: [5, 6])"));
  }

  // --- encodings ---
  {
    // Built once and copied into two places below, as the validity part and as the first
    // packed-struct item, so the text repeats the same flat block twice.
    enc::ArrayEncoding flat;
    auto& f = flat.set_flat();
    f.bits_per_value = 64;
    f.buffer = enc::Buffer{.buffer_index = 2, .buffer_type = enc::Buffer::BufferType::column};
    f.compression = enc::Compression{.scheme = "zstd", .level = 3};

    enc::ArrayEncoding a;
    // Setters return the member they select, so this steps through two nested choices and keeps a
    // reference to the inner one. The references taken below all point into a, which therefore has
    // to be filled before make copies it.
    auto& fsl = a.set_nullable().set_some_nulls();
    fsl.validity = flat;
    auto& list = fsl.values.emplace().set_fixed_size_list();
    list.dimension = 8;
    auto& ps = list.items.emplace().set_packed_struct();
    ps.inner.push_back(flat);
    // An item with no member chosen still counts. It is written as a record of length zero, and
    // skipping it would leave two items where the text lists three.
    ps.inner.emplace_back();
    ps.inner.emplace_back().set_dictionary({.num_dictionary_items = 4});
    ps.buffer.emplace();
    add(make("nested array encoding", "proto/encodings.proto", a, R"(
      nullable { some_nulls {
        validity { flat { bits_per_value: 64 buffer { buffer_index: 2 buffer_type: column }
                          compression { scheme: "zstd" level: 3 } } }
        values { fixed_size_list { dimension: 8 items { packed_struct {
          inner { flat { bits_per_value: 64 buffer { buffer_index: 2 buffer_type: column }
                         compression { scheme: "zstd" level: 3 } } }
          inner { }
          inner { dictionary { num_dictionary_items: 4 } }
          buffer { } } } } } } })"));

    // Collects one small message per encoding member, paired with its text, before they are added
    // together in a loop further down.
    std::vector<std::pair<const char*, enc::ArrayEncoding>> members;
    // The generic fill parameter accepts a different lambda for each member. It receives an empty
    // message by reference, and the filled result is then copied into the list.
    auto mk = [&](const char* text, auto fill) {
      enc::ArrayEncoding e;
      fill(e);
      members.emplace_back(text, e);
    };
    mk("list { offsets { flat { } } null_offset_adjustment: 11 num_items: 10 }", [](auto& e) {
      auto& l = e.set_list();
      l.offsets.emplace().set_flat();
      l.null_offset_adjustment = 11;
      l.num_items = 10;
    });
    mk("struct { }", [](auto& e) { e.set_struct(); });
    mk("binary { indices { bitpack2 { uncompressed_bits_per_value: 32 } } bytes { flat { bits_per_value: 8 } } "
       "null_adjustment: 5 }",
       [](auto& e) {
         auto& b = e.set_binary();
         b.indices.emplace().set_bitpack2().uncompressed_bits_per_value = 32;
         b.bytes.emplace().set_flat().bits_per_value = 8;
         b.null_adjustment = 5;
       });
    // The text passes through two parsers: the C++ literal turns \\001 into \001, and the
    // text-format parser turns that into the byte 1. The symbol table has no zero byte, so its C++
    // literal needs no length.
    mk("fsst { binary { binary_mini_block { } } symbol_table: \"\\001\\002\" }", [](auto& e) {
      auto& f = e.set_fsst();
      f.binary.emplace().set_binary_mini_block();
      f.symbol_table = "\x01\x02";
    });
    mk("bitpacked { compressed_bits_per_value: 3 uncompressed_bits_per_value: 32 buffer { buffer_type: file } "
       "signed: true }",
       [](auto& e) {
         auto& b = e.set_bitpacked();
         b.compressed_bits_per_value = 3;
         b.uncompressed_bits_per_value = 32;
         b.buffer = enc::Buffer{.buffer_type = enc::Buffer::BufferType::file};
         // The trailing underscore keeps the member name clear of the C++ keyword. The text uses
         // the plain field name, signed.
         b.signed_ = true;
       });
    mk("fixed_size_binary { bytes { flat { bits_per_value: 128 } } byte_width: 16 }", [](auto& e) {
      auto& b = e.set_fixed_size_binary();
      b.bytes.emplace().set_flat().bits_per_value = 128;
      b.byte_width = 16;
    });
    mk("bitpacked_for_non_neg { compressed_bits_per_value: 5 uncompressed_bits_per_value: 64 buffer { } }",
       [](auto& e) {
         auto& b = e.set_bitpacked_for_non_neg();
         b.compressed_bits_per_value = 5;
         b.uncompressed_bits_per_value = 64;
         b.buffer.emplace();
       });
    // The value begins with two zero bytes, so its length is given. In the text, \200 is octal for
    // 0x80 and the question mark is 0x3f.
    mk("constant { value: \"\\000\\000\\200?\" num_values: 1000 }",
       [](auto& e) { e.set_constant({.value = std::string("\x00\x00\x80\x3f", 4), .num_values = 1000}); });
    mk("fsst_mini_block { binary_mini_block { binary_block { } } symbol_table: \"s\" }", [](auto& e) {
      auto& f = e.set_fsst_mini_block();
      f.binary_mini_block.emplace().set_binary_block();
      f.symbol_table = "s";
    });
    mk("packed_struct_fixed_width_mini_block { flat { flat { bits_per_value: 96 } } bits_per_values: [32, 64] }",
       [](auto& e) {
         auto& p = e.set_packed_struct_fixed_width_mini_block();
         p.flat.emplace().set_flat().bits_per_value = 96;
         p.bits_per_values = {32, 64};
       });
    // The text doubles as the instance name, so a failure message shows the very encoding that
    // went wrong.
    for (auto& [text, e] : members) add(make(text, "proto/encodings.proto", e, text));

    enc::PageLayout mb;
    auto& m = mb.set_mini_block_layout();
    m.rep_compression.emplace().set_flat().bits_per_value = 16;
    // Present but with no member chosen, so the text has def_compression with empty braces. The
    // other two compressions are filled, which lets a mix-up between the three show in the bytes.
    m.def_compression.emplace();
    m.value_compression.emplace().set_bitpack2().uncompressed_bits_per_value = 8;
    // Layers form an ordered list, so these enum values must stay in the same sequence as in the
    // text.
    m.layers = {enc::RepDefLayer::REPDEF_ALL_VALID_ITEM, enc::RepDefLayer::REPDEF_NULL_AND_EMPTY_LIST};
    m.repetition_index_depth = 1;
    m.num_items = 500;
    add(make("mini-block layout", "proto/encodings.proto", mb, R"(
      mini_block_layout { rep_compression { flat { bits_per_value: 16 } } def_compression { }
        value_compression { bitpack2 { uncompressed_bits_per_value: 8 } }
        layers: [REPDEF_ALL_VALID_ITEM, REPDEF_NULL_AND_EMPTY_LIST] repetition_index_depth: 1 num_items: 500 })"));
    enc::PageLayout fz;
    auto& z = fz.set_full_zip_layout();
    z.bits_rep = 1;
    z.bits_def = 2;
    z.value_compression.emplace().set_flat().bits_per_value = 32;
    z.layers = {enc::RepDefLayer::REPDEF_NULLABLE_LIST, enc::RepDefLayer::REPDEF_NULLABLE_ITEM};
    add(make("full-zip layout", "proto/encodings.proto", fz, R"(
      full_zip_layout { bits_rep: 1 bits_def: 2 value_compression { flat { bits_per_value: 32 } }
                        layers: [REPDEF_NULLABLE_LIST, REPDEF_NULLABLE_ITEM] })"));

    enc::ColumnEncoding ce;
    auto& zi = ce.set_zone_index();
    zi.rows_per_zone = 4096;
    zi.zone_map_buffer = enc::Buffer{.buffer_index = 1};
    // Nests a column encoding in a blob that itself sits in the inner encoding of the zone index.
    // The innermost choice has no content, so it shows whether an empty selection survives at
    // depth.
    zi.inner.emplace().set_blob().inner.emplace().set_values();
    add(make("column encoding", "proto/encodings.proto", ce, R"(
      zone_index { rows_per_zone: 4096 zone_map_buffer { buffer_index: 1 } inner { blob { inner { values { } } } } })"));
  }

  // --- vector index model ---
  {
    ix::Index idx{.name = "vec_idx", .columns = {"vec"}, .dataset_version = 3};
    auto& vi = idx.set_vector_index();
    vi.spec_version = 1;
    vi.dimension = 4;
    vi.metric_type = ix::MetricKind::HAMMING;
    // A negative kind given by number, both here and in the text, so it has to survive encoding
    // and decoding as a bare number.
    vi.stages.emplace_back().set_transform({.position = 4096, .shape = {4, 4}, .type = ix::TransformKind(-2)});
    // This reference points into the newest stage and is finished with before the next
    // emplace_back, which may move the stages. The pq block below follows the same order.
    auto& ivf = vi.stages.emplace_back().set_ivf();
    // The first three values are exact in binary, but 1e-8 is not. It checks that the text parser
    // rounds to the same float as the C++ literal does.
    ivf.centroids = {0.5f, -1.25f, 3.0f, 1e-8f};
    ivf.offsets = {0, 10};
    ivf.lengths = {10, 0xFFFFFFFFu};
    // The sizes agree: a shape of 1 by 4 with 4-byte floats takes 1 * 4 * 4 = 16 bytes, the length
    // of the data string.
    ivf.centroids_tensor =
        ix::Tensor{.data_type = ix::TensorElementType::FLOAT32, .shape = {1, 4}, .data = std::string(16, '\x01')};
    auto& pq = vi.stages.emplace_back().set_pq();
    pq.num_bits = 8;
    pq.num_sub_vectors = 2;
    pq.dimension = 4;
    pq.codebook = {1.5f, 2.5f};
    // An empty tensor is made present on purpose, in contrast to the filled one in the ivf stage
    // above.
    pq.codebook_tensor.emplace();
    vi.stages.emplace_back().set_diskann(
        {.spec = 1, .filename = "g.bin", .r = 64, .alpha = 1.2f, .l = 100, .entries = {7, 8}});
    vi.stages.emplace_back().set_flat();
    add(make("vector index", "proto/index.proto", idx, R"(
      name: "vec_idx" columns: "vec" dataset_version: 3
      vector_index { spec_version: 1 dimension: 4
        stages { transform { position: 4096 shape: [4, 4] type: -2 } }
        stages { ivf { centroids: [0.5, -1.25, 3.0, 1e-8] offsets: [0, 10] lengths: [10, 4294967295]
                       centroids_tensor { data_type: FLOAT32 shape: [1, 4]
                         data: "\001\001\001\001\001\001\001\001\001\001\001\001\001\001\001\001" } } }
        stages { pq { num_bits: 8 num_sub_vectors: 2 dimension: 4 codebook: [1.5, 2.5] codebook_tensor { } } }
        stages { diskann { spec: 1 filename: "g.bin" r: 64 alpha: 1.2 l: 100 entries: [7, 8] } }
        stages { flat { } }
        metric_type: HAMMING })"));
  }
  return v;
}

}  // namespace
