/*
 * Writes manifests to a store, reads them back, and checks the bytes, the store requests, the
 * tracing spans and the errors. A file holds optional dictionary values and an optional index
 * section, then a 4-byte little-endian length, the manifest message, and a 16-byte footer with the
 * position of that length, two version numbers and the magic. The fixture puts a counting store
 * over memory; its helpers write, plant raw bytes and read at one shared path. Damaged files are
 * built by hand, as the writer would not produce them. Later tests go through write_manifest_file
 * and its commit handlers, and the last ones use a real directory and s3rver.
 */
#include "vexil_table/io/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "manifest_store_support.h"
#include "../../testing/span_recorder/span_recorder.h"
#include "protoc_run.h"
#include "pv/columnar/array.h"
#include "pv/objectstore/local.h"
#include "pv/objectstore/s3.h"
#include "store_fakes/emulator.h"
#include "vexil_file/datatypes/dictionary.h"
#include "vexil_file/datatypes/fields.h"
#include "vexil_io/traced_store.h"
#include "vexil_io/utils.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil_table::io::manifest {
namespace {

namespace fs = std::filesystem;
namespace col = pv::columnar;
namespace vd = vexil_core::datatypes;
namespace tpb = ::pb::vexil::table;
using format::Fragment;
using format::Manifest;
using pv::runtime::block_on;
using testing_support::CountingStore;
using testing_support::engine_store;
using testing_support::RecordingHandler;

using vexil_core::ErrorKind;

// Gives upper-case pairs with a space between them, such as "00 01", so that a failed comparison
// prints the differing bytes legibly.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return s;
}

// As the stored form keeps parents by id, the parent passed here must match the field whose
// children the caller puts this one into; -1 stands for the top level.
vd::Field leaf(std::string name, int32_t id, int32_t parent, std::string type = "int32") {
  vd::Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type = vd::LogicalType(std::move(type));
  return f;
}

// A manifest touching every stored member.
Manifest rich_manifest() {
  format::Schema s;
  vd::Field st = leaf("s", 0, -1, "struct");
  st.children = {leaf("x", 1, 0, "int64"), leaf("y", 2, 0, "string")};
  s.fields = {st, leaf("v", 3, -1, "fixed_size_list:float:4")};
  s.metadata = {{"owner", "parlevox"}};
  std::vector<Fragment> fs;
  for (uint64_t i = 0; i < 3; ++i) {
    Fragment f;
    // The ids are 0, 2 and 4, so the highest id differs from both the count and the last position,
    // and a mix-up between them would show.
    f.id = i * 2;
    f.files = {format::DataFile{fmt::format("data/{}.vexil", i), {0, 1, 2, 3}, {0, 1, -1, 2}, 2, 0}};
    f.physical_rows = 100 + i;
    // Both kinds of row-id record appear, and no fragment goes without one: the flags set below
    // include 2, and a manifest with that flag is refused if a fragment lacks row ids.
    f.row_id_meta = i == 1 ? format::RowIdMeta::external(format::ExternalFile{"rows.bin", 10, 20})
                           : format::RowIdMeta::inline_bytes({0x0a, 0x04, 0x0a, 0x02, 0x10, 0x64});
    if (i == 2) f.deletion_file = format::DeletionFile{4, 77, format::DeletionFileType::Bitmap, 5};
    fs.push_back(std::move(f));
  }
  Manifest m = format::manifest_new(s, format::make_fragments(std::move(fs)), format::data_storage_format_default(), 3);
  // The version also decides the file name where a test derives one: 2^64 - 1 - 9 gives
  // 18446744073709551606.
  m.version = 9;
  m.version_aux_data = 2;
  m.timestamp_nanos = static_cast<format::u128>(1500000000123456789ull);
  m.tag = "release";
  // The flags agree with the content: 1 for the deletion file, 2 for the row ids and, for writers,
  // 8 for the config. CommitStepFinishesTheManifestFirst clears them and expects these same
  // numbers back, so a change to the fragments or config here must be matched here and there.
  m.reader_feature_flags = 3;
  m.writer_feature_flags = 11;
  m.max_fragment_id = 4;
  m.transaction_file = "8-abc.txn";
  // 100 + 101 + 102 rows have been given ids, so the next one is 303.
  m.next_row_id = 303;
  m.config = {{"a", "1"}, {"b", "2"}};
  return m;
}

Manifest small_manifest() {
  // Without fields and fragments the message is short enough for the 100-byte and 300-byte files
  // that sized_file builds, where the rich manifest would not fit.
  Manifest m =
      format::manifest_new({}, format::make_fragments({}), format::data_storage_format_default(), std::nullopt);
  m.version = 4;
  return m;
}

format::IndexMetadata index_entry(uint8_t seed) {
  format::IndexMetadata i;
  // Bytes run upward from the seed, so entries with different seeds get different uuids. The seed
  // also ends up in the name as a number: 50 gives "idx50".
  for (size_t k = 0; k < 16; ++k) i.uuid[k] = static_cast<uint8_t>(seed + k);
  i.fields = {3};
  i.name = fmt::format("idx{}", seed);
  i.dataset_version = 7;
  i.fragment_bitmap = vexil_core::utils::mask::Bitmap();
  i.fragment_bitmap->add(0);
  i.fragment_bitmap->add(4);
  i.index_details = tpb::Any{"/vexil.table.VectorIndexDetails", ""};
  return i;
}

// The stored form and the derived fields together: what a reader must get
// back.
void expect_same_manifest(const Manifest& a, const Manifest& b) {
  EXPECT_EQ(format::manifest_to_pb(a).value(), format::manifest_to_pb(b).value());
  EXPECT_EQ(pv::debug_string(a), pv::debug_string(b));
  EXPECT_EQ(a.fragment_offsets, b.fragment_offsets);
}

// GoogleTest builds a new fixture for each test, so objects and counts do not leak from one test
// to the next. The counting store is declared before the engine store because members are
// initialised in that order and the second wraps the first.
class MemoryFixture : public ::testing::Test {
 protected:
  std::shared_ptr<CountingStore> counting = std::make_shared<CountingStore>(os::InMemory::make());
  vexil_io::ObjectStorePtr store = engine_store(counting);
  // Not a manifest name: the manifests written here carry various versions.
  os::Path path = os::Path::parse("ds/_versions/file-under-test").value();

  // Takes the manifest by reference because writing changes it: the writer records where the index
  // section and the dictionary values went. Tests that encode the manifest for comparison must
  // therefore do so after this call. The returned bytes are fetched from the counting store
  // directly, not through the manifest reader.
  pv::Bytes write(Manifest& m, IndexList indices = std::nullopt) {
    auto st = block_on(write_manifest_file_to_path(store, m, std::move(indices), path));
    EXPECT_TRUE(st.has_value()) << (st.has_value() ? "" : st.error().display());
    return block_on(counting->get(path)).value();
  }
  // Stores the bytes exactly as given, without a check. The reset afterwards drops what was
  // recorded so far, so the counts seen by a test belong to its own reads.
  void put(const std::vector<uint8_t>& bytes) {
    block_on(counting->put(path, pv::Bytes::copy_from(std::span<const uint8_t>(bytes)))).value();
    counting->reset();
  }
  // With a known size the reader can skip the request that asks for it; ReadRequests checks both
  // ways.
  vexil_core::Result<Manifest> read(std::optional<uint64_t> known = std::nullopt) {
    return block_on(read_manifest(store, path, known));
  }
};

TEST_F(MemoryFixture, PlainFileIsLengthMessageFooter) {
  Manifest m =
      format::manifest_new({}, format::make_fragments({}), format::data_storage_format_default(), std::nullopt);
  pv::Bytes file = write(m);
  // Encoded after the write, so that it includes what the writer may have set in the manifest.
  auto message = format::manifest_to_pb(m).value().encode();
  ASSERT_EQ(file.size(), 4 + message.size() + 16);
  EXPECT_EQ(hex(file.span().subspan(0, 4)),
            hex(std::span<const uint8_t>(vexil_io::traits::detail::le_bytes(message.size(), 4).data(), 4)));
  EXPECT_EQ(hex(file.span().subspan(4, message.size())), hex(message));
  // Reading from the left: the position 0 in eight bytes, the version numbers 0 and 1 in two bytes
  // each, and the letters VEXL. With no index section and no dictionaries, the length prefix is
  // the first thing in the file.
  EXPECT_EQ(hex(file.span().subspan(file.size() - 16)), "00 00 00 00 00 00 00 00 00 00 01 00 56 45 58 4C");
  EXPECT_EQ(m.index_section, std::nullopt);
  // Decoding with protoc checks the message against the schema file, independently of the encoder
  // under test.
  auto decoded = testing_support::protoc_decode("vexil.table.Manifest", "proto/table.proto",
                                                std::string(message.begin(), message.end()));
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("library: \"vexil\""), std::string::npos) << decoded.out;
}

TEST_F(MemoryFixture, EmptyIndexListWritesAnEmptySection) {
  Manifest m = rich_manifest();
  // A stale position that the write must replace with the place where the section really starts.
  m.index_section = 99;
  pv::Bytes file = write(m, std::vector<format::IndexMetadata>{});
  EXPECT_EQ(m.index_section, 0u);
  // An empty section still takes its 4-byte length. The manifest's own length therefore lies at 4,
  // its message at 8, and the footer below must say 4. An empty list stays distinct from no list,
  // because the position 0 is stored rather than left out.
  EXPECT_EQ(hex(file.span().subspan(0, 4)), "00 00 00 00");
  auto message = format::manifest_to_pb(m).value().encode();
  EXPECT_EQ(hex(file.span().subspan(8, message.size())), hex(message));
  // index_section 0 is stored, key then a zero.
  EXPECT_NE(hex(message).find("30 00"), std::string::npos);
  EXPECT_EQ(hex(file.span().subspan(file.size() - 16, 8)), "04 00 00 00 00 00 00 00");
  auto back = read().value();
  EXPECT_EQ(back.index_section, 0u);
  EXPECT_TRUE(block_on(read_manifest_indexes(store, path, back)).value().empty());
  auto decoded = testing_support::protoc_decode("vexil.table.Manifest", "proto/table.proto",
                                                std::string(message.begin(), message.end()));
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("index_section: 0"), std::string::npos) << decoded.out;
}

TEST_F(MemoryFixture, NoIndexListKeepsTheRecordedSection) {
  Manifest m = rich_manifest();
  // No section lies at 42 in this file. Passing no list means that the recorded position is kept
  // as it is, whereas passing an empty list replaces it.
  m.index_section = 42;
  write(m);
  EXPECT_EQ(m.index_section, 42u);
}

TEST_F(MemoryFixture, RoundTripWithIndexes) {
  Manifest m = rich_manifest();
  std::vector<format::IndexMetadata> indices{index_entry(1), index_entry(50)};
  pv::Bytes file = write(m, indices);
  auto back = read().value();
  expect_same_manifest(m, back);
  auto got = block_on(read_manifest_indexes(store, path, back)).value();
  EXPECT_EQ(got, indices);
  // The index section decodes with the reference compiler too.
  tpb::IndexSection section;
  // Rebuilds the section from the same entries. The schema has no dictionaries, so the section
  // opens the file and its message begins right after the 4-byte length.
  for (const auto& i : indices) section.indices.push_back(format::index_metadata_to_pb(i));
  auto bytes = section.encode();
  EXPECT_EQ(hex(file.span().subspan(4, bytes.size())), hex(bytes));
  auto decoded = testing_support::protoc_decode("vexil.table.IndexSection", "proto/table.proto",
                                                std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("name: \"idx50\""), std::string::npos);
}

TEST_F(MemoryFixture, IndexesWithoutSectionNeedNoRead) {
  Manifest m = rich_manifest();
  m.index_section.reset();
  counting->reset();
  // Nothing is stored under this path, so a request would make the call fail; the recorded
  // requests are checked as well.
  EXPECT_TRUE(block_on(read_manifest_indexes(store, os::Path::parse("nowhere/x.manifest").value(), m)).value().empty());
  EXPECT_TRUE(counting->reads().empty());
  EXPECT_EQ(counting->heads(), 0u);
}

// Both reads run in their own span, with the fields they record; the index
// read has its span also when the manifest records no section.
TEST_F(MemoryFixture, ReadsRecordTheirSpans) {
  // Keeps the spans of this one module. Field names are recorded without values, except for
  // known_size, whose value shows whether the caller's size reached the span.
  auto spans = std::make_shared<pvtest::SpanRecorder>("vexil_table::io::manifest", [](const pv::tracing::SpanData& s) {
    std::string text = s.name;
    for (const auto& f : s.fields()) text += " " + f.name + (f.name == "known_size" ? "=" + f.value : "");
    return text;
  });
  pv::tracing::ScopedSubscriber listening(spans);
  // The level is changed for this test and put back at the end, so that later tests run at the
  // level they expect.
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);
  Manifest m = rich_manifest();
  write(m, std::vector<format::IndexMetadata>{index_entry(1)});
  // Drops what the write recorded; from here on, each take returns the spans since the one before.
  spans->take();
  auto back = read();
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(spans->take(), std::vector<std::string>{"read_manifest path known_size=None"});
  const uint64_t size = block_on(store->inner->head(path)).value().size;
  ASSERT_TRUE(read(size).has_value());
  EXPECT_EQ(spans->take(), std::vector<std::string>{fmt::format("read_manifest path known_size=Some({})", size)});
  EXPECT_EQ(block_on(read_manifest_indexes(store, path, back.value())).value().size(), 1u);
  back->index_section.reset();
  EXPECT_TRUE(block_on(read_manifest_indexes(store, path, back.value())).value().empty());
  EXPECT_EQ(spans->take(), (std::vector<std::string>{"read_manifest_indexes path", "read_manifest_indexes path"}));
  pv::tracing::set_max_level(saved);
}

// Each read's store requests are made inside its span.
TEST_F(MemoryFixture, StoreRequestsRunInsideTheReadsSpans) {
  Manifest m = rich_manifest();
  // The write also records the section's position in the manifest, which the second case needs:
  // without a position the index read would make no request to look at.
  write(m, std::vector<format::IndexMetadata>{index_entry(1)});
  // Wraps the same counting store, so the file just written is visible through it. The log is
  // installed after the write, which keeps the setup out of it.
  auto traced = engine_store(vexil_io::object_store::tracing::wrap_traced(counting));
  // Both reads are called without a size and so have to ask for it, which makes the head request a
  // sure sign of either one.
  const std::string requests = std::string(vexil_io::object_store::tracing::kTarget) + " head";
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  struct Case {
    const char* read;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"vexil_table::io::manifest read_manifest",
       [&] { return block_on(read_manifest(traced, path, std::nullopt)).has_value(); }},
      {"vexil_table::io::manifest read_manifest_indexes",
       [&] { return block_on(read_manifest_indexes(traced, path, m)).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    // The log grows over both cases, so just the parents added since this count are compared.
    // Requiring growth keeps the loop below from passing over an empty range.
    const size_t before = log->parents_of(requests).size();
    ASSERT_TRUE(c.run());
    const auto parents = log->parents_of(requests);
    ASSERT_GT(parents.size(), before);
    for (size_t i = before; i < parents.size(); ++i) EXPECT_EQ(parents[i], c.read);
  }
}

TEST_F(MemoryFixture, IndexSectionFramingFaults) {
  // A section whose length runs past the end, one cut inside its length
  // prefix, and positions at and past the end.
  std::vector<uint8_t> file = {0xE8, 0x03, 0x00, 0x00, 0x0A, 0x01, 0x02};
  file.resize(40, 0);
  put(file);
  struct Case {
    uint64_t position;
    std::string message;
  };
  // The first four bytes, E8 03 00 00, are the length 1000 in a file of 40 bytes. At 38 two bytes
  // are left, which is too few for a length. Position 40 is still taken as the end of the file
  // with nothing left, whereas 41 lies beyond it and is refused by a different check.
  const Case cases[] = {{0, "length-prefixed message of 1000 bytes runs past the end"},
                        {38, "not enough bytes for a length-prefixed message: 2 available"},
                        {40, "not enough bytes for a length-prefixed message: 0 available"},
                        {41, "file size is too small"},
                        {uint64_t{1} << 40, "file size is too small"}};
  // Just carries the position. It is not in the stored file, which has no footer either: the index
  // read needs no more than the path and the recorded position.
  Manifest m = small_manifest();
  for (const auto& c : cases) {
    m.index_section = c.position;
    auto r = block_on(read_manifest_indexes(store, path, m));
    ASSERT_FALSE(r.has_value()) << c.position;
    // The message reader's own errors, as they are.
    EXPECT_EQ(r.error().kind(), ErrorKind::IO) << c.position;
    ASSERT_NE(r.error().boxed(), nullptr) << c.position;
    // rfind with start 0 finds a match at the very beginning or nowhere, so this means "starts
    // with".
    EXPECT_EQ(r.error().boxed()->display().rfind(c.message, 0), 0u) << r.error().display();
  }
  // An entry that does not convert: the conversion's error, unwrapped.
  tpb::IndexMetadata bad = format::index_metadata_to_pb(index_entry(3));
  bad.uuid.reset();
  tpb::IndexSection section;
  section.indices.push_back(bad);
  auto body = section.encode();
  auto l = vexil_io::traits::detail::le_bytes(body.size(), 4);
  // Frames the section by hand, length first and then the body, so that it can be read from
  // position 0.
  std::vector<uint8_t> section_file(l.begin(), l.begin() + 4);
  section_file.insert(section_file.end(), body.begin(), body.end());
  put(section_file);
  m.index_section = 0;
  // The expected error comes from converting the same entry directly, so the test demands that it
  // is passed on unchanged without fixing its wording.
  auto direct = format::index_metadata_from_pb(bad);
  ASSERT_FALSE(direct.has_value());
  auto r = block_on(read_manifest_indexes(store, path, m));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), direct.error().kind());
  EXPECT_EQ(r.error().display(), direct.error().display());
}

TEST_F(MemoryFixture, DictionariesInFieldIdOrder) {
  format::Schema s;
  vd::Field st = leaf("st", 1, -1, "struct");
  vd::Field inner = leaf("inner", 6, 1, "dict:string:int32:false");
  // Offset and length are placeholders; the writer fills them in when it stores the values.
  inner.dictionary = vd::Dictionary{0, 0, col::StringArray::from_values({"rouge", "vert"})};
  st.children = {inner};
  // The field "inner" comes first when the tree is walked, but its id 6 is higher than the 3 of
  // "top". The values of "top" must therefore open the file, which the offsets below confirm.
  vd::Field top = leaf("top", 3, -1, "dict:int64:int8:false");
  top.dictionary = vd::Dictionary{0, 0, col::Int64Array::from_values({7, 8, 9})};
  s.fields = {st, top, leaf("plain", 9, -1)};
  Manifest m = format::manifest_new(s, format::make_fragments({}), format::data_storage_format_default(), std::nullopt);
  pv::Bytes file = write(m);
  const auto& top_dict = *m.schema.fields[1].dictionary;
  const auto& inner_dict = *m.schema.fields[0].children[0].dictionary;
  EXPECT_EQ(top_dict.offset, 0u);
  // The length counts values and not bytes: three values, though they take 24 bytes. As 64-bit
  // little-endian numbers they appear below as 07, 08 and 09, each followed by seven zeros.
  EXPECT_EQ(top_dict.length, 3u);
  EXPECT_GT(inner_dict.offset, top_dict.offset);
  EXPECT_EQ(inner_dict.length, 2u);
  EXPECT_EQ(hex(file.span().subspan(0, 24)), "07 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00");

  // Reading back: the schema records where the values lie and the loader
  // brings them back from the same file.
  auto back = read().value();
  EXPECT_EQ(back.schema.fields[1].dictionary->offset, top_dict.offset);
  EXPECT_EQ(back.schema.fields[0].children[0].dictionary->offset, inner_dict.offset);
  // Reading a manifest restores the positions of the dictionary values; the values themselves need
  // this second step with a reader on the same file.
  vexil_io::encodings::ReaderRef reader = block_on(vexil_io::object_store::object_store_open(*store, path)).value();
  ASSERT_TRUE(block_on(vexil_file::datatypes::load_schema_dictionaries(back.schema, reader)).has_value());
  EXPECT_TRUE(col::array_equal(**back.schema.fields[1].dictionary->values, **top_dict.values));
  EXPECT_TRUE(col::array_equal(**back.schema.fields[0].children[0].dictionary->values, **inner_dict.values));
}

// A schema nested as deep as a stored field list may be is written and
// read back; one level more is refused before anything is written, so that
// no manifest is stored that could not be read.
TEST_F(MemoryFixture, SchemaDepthIsCheckedWhenWritten) {
  auto nested = [](size_t depth) {
    // Builds from the innermost field outwards. A depth of 3 starts with f2 under parent 1, wraps
    // it in f1 under 0, then in f0 under -1. A depth of 1 gives a single field whose parent is
    // already -1.
    vd::Field f = leaf("f" + std::to_string(depth - 1), int32_t(depth - 1), int32_t(depth) - 2);
    for (size_t d = depth - 1; d > 0; --d) {
      vd::Field parent = leaf("f" + std::to_string(d - 1), int32_t(d - 1), int32_t(d) - 2, "struct");
      // The child has to be moved into its parent before the variable is reused for that parent on
      // the next line.
      parent.children = {std::move(f)};
      f = std::move(parent);
    }
    format::Schema s;
    s.fields = {std::move(f)};
    return format::manifest_new(s, format::make_fragments({}), format::data_storage_format_default(), std::nullopt);
  };
  Manifest deepest = nested(vexil_file::datatypes::kMaxFieldDepth);
  write(deepest);
  auto back = read();
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back.value().schema.fields.size(), 1u);

  Manifest deeper = nested(vexil_file::datatypes::kMaxFieldDepth + 1);
  // A path of its own: the manifest just stored under the shared path would otherwise make the
  // check for an absent object meaningless.
  const os::Path other = os::Path::parse("ds/_versions/2.manifest").value();
  auto st = block_on(write_manifest_file_to_path(store, deeper, std::nullopt, other));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(st.error().display().find("is nested deeper than 100 levels"), std::string::npos) << st.error().display();
  EXPECT_FALSE(block_on(counting->head(other)).has_value()) << "nothing is written";
}

TEST_F(MemoryFixture, DictionaryFaults) {
  struct Case {
    std::string type;
    std::optional<vd::Dictionary> dict;
    std::string message;
  };
  // The cases go one step further each time: no dictionary record, a record without values, and
  // values of a type that cannot be stored. The field name d is part of the first two messages, so
  // it must match the field built below.
  const Case cases[] = {
      {"dict:string:int32:false", std::nullopt, "Vexil field d misses dictionary info"},
      {"dict:string:int32:false", vd::Dictionary{0, 0, std::nullopt},
       "Vexil field d: is dictionary type, but misses the dictionary value array"},
      {"dict:bool:int32:false", vd::Dictionary{0, 0, col::BooleanArray::from_values({true})},
       "Does not support Boolean as dictionary value type"},
  };
  for (const auto& c : cases) {
    format::Schema s;
    vd::Field d = leaf("d", 0, -1, c.type);
    d.dictionary = c.dict;
    s.fields = {d};
    Manifest m =
        format::manifest_new(s, format::make_fragments({}), format::data_storage_format_default(), std::nullopt);
    auto st = block_on(write_manifest_file_to_path(store, m, std::nullopt, path));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), ErrorKind::IO);
    EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
  }
}

// A file of `size` bytes whose manifest message starts at `position`; the
// message is padded with an unknown field to fill the region exactly.
std::vector<uint8_t> sized_file(const Manifest& m, uint64_t size, uint64_t position) {
  std::vector<uint8_t> message = format::manifest_to_pb(m).value().encode();
  // The 20 bytes are the 4-byte length and the 16-byte footer. A size of 300 with position 10
  // leaves 270 for the message, the number that FramingFaults expects.
  const uint64_t want = size - position - 20;
  // The room must exceed the real message by at least 3 bytes, the smallest padding field, since
  // the subtraction is unsigned. The payload length is first guessed with a one-byte length and
  // then lowered until the total fits: for a pad of 200 the guess is 197, which needs a two-byte
  // length and gives 201, so 196 is used.
  const uint64_t pad = want - message.size();
  // Field 99, length-delimited: key 9A 06, then the length varint.
  uint64_t len = pad - 2 - 1;
  while (len + 2 + (len < 128 ? 1 : len < 16384 ? 2 : 3) != pad) --len;
  message.push_back(0x9A);
  message.push_back(0x06);
  // Writes the length as a varint: seven bits at a time, lowest first, with the high bit set while
  // more follow. 196 becomes C4 01.
  for (uint64_t v = len;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) {
      message.push_back(b | 0x80);
    } else {
      message.push_back(b);
      break;
    }
  }
  message.insert(message.end(), len, 0x41);
  EXPECT_EQ(message.size(), want);
  // The filler stands where index or dictionary data would be. It is not zero, so reading from a
  // wrong offset does not pass for an empty length.
  std::vector<uint8_t> file(position, 0xEE);
  auto l = vexil_io::traits::detail::le_bytes(message.size(), 4);
  file.insert(file.end(), l.begin(), l.begin() + 4);
  file.insert(file.end(), message.begin(), message.end());
  auto p = vexil_io::traits::detail::le_bytes(position, 8);
  file.insert(file.end(), p.begin(), p.end());
  for (uint8_t b : std::initializer_list<uint8_t>{0, 0, 1, 0, 'V', 'E', 'X', 'L'}) file.push_back(b);
  return file;
}

TEST_F(MemoryFixture, ReadRequests) {
  using Read = CountingStore::Read;
  struct Case {
    uint64_t size;
    uint64_t position;
    std::vector<Read> reads;
  };
  // The reader first fetches at most the last 65536 bytes. A manifest that starts within them
  // needs no second request, even when it starts exactly at the first fetched byte, as with size
  // 65537 and position 1. In the third case the tail begins at 200000 - 65536 = 134464, so just
  // the missing bytes from 100000 up to there are fetched afterwards. A smaller file is read
  // whole.
  const Case cases[] = {
      {65536, 0, {{0, 65536}}},
      {65537, 1, {{1, 65537}}},
      {200000, 100000, {{134464, 200000}, {100000, 134464}}},
      {100, 10, {{0, 100}}},
  };
  for (const auto& c : cases) {
    // The 100-byte file leaves 100 - 10 - 20 = 70 bytes for the message, too few for the rich
    // manifest.
    Manifest m = c.size < 1000 ? small_manifest() : rich_manifest();
    put(sized_file(m, c.size, c.position));
    auto known = read(c.size);
    ASSERT_TRUE(known.has_value()) << c.size << ": " << known.error().display();
    expect_same_manifest(known.value(), m);
    EXPECT_EQ(counting->reads(), c.reads) << c.size;
    EXPECT_EQ(counting->heads(), 0u);
    // Cleared so that the second read is counted alone. Without a size it must make one head
    // request and then the very same range reads.
    counting->reset();
    ASSERT_TRUE(read().has_value());
    EXPECT_EQ(counting->heads(), 1u);
    EXPECT_EQ(counting->reads(), c.reads) << c.size;
  }
}

TEST_F(MemoryFixture, FramingFaults) {
  Manifest m = small_manifest();
  // The length prefix lies at 10, the message takes 270 bytes from 14, and the footer starts at
  // 284. The edits below depend on these numbers.
  std::vector<uint8_t> good = sized_file(m, 300, 10);
  // Edits a fresh copy for each case, so that one fault does not carry over into the next.
  auto with = [&](auto edit) {
    std::vector<uint8_t> b = good;
    edit(b);
    return b;
  };
  auto set_u32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  // The position is the first field of the footer, 16 bytes before the end, stored in eight bytes
  // with the lowest first.
  auto set_pos = [](std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[b.size() - 16 + i] = uint8_t(v >> (8 * i));
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // Length faults are set at offset 10, where the prefix lies. Position 301 is just past the 300
  // bytes, and UINT64_MAX would wrap around if a reader added to it before comparing. Position 290
  // leaves 10 bytes and 284 leaves the footer's 16, both fewer than the 20 that prefix and footer
  // need.
  std::vector<Case> cases = {
      {"ten bytes", std::vector<uint8_t>(10, 0), "Invalid format: file size is smaller than 16 bytes"},
      {"one byte", std::vector<uint8_t>(1, 'L'), "Invalid format: file size is smaller than 16 bytes"},
      {"magic", with([](auto& b) { b.back() = 'X'; }), "Invalid format: magic number does not match"},
      {"sixteen zero bytes", std::vector<uint8_t>(16, 0), "Invalid format: magic number does not match"},
      {"length one more", with([&](auto& b) { set_u32(b, 10, 271); }),
       "Invalid format: manifest length does not match. Expected 271, got 270"},
      {"length shorter", with([&](auto& b) { set_u32(b, 10, 60); }),
       "Invalid format: manifest length does not match. Expected 60, got 270"},
      {"position past the end", with([&](auto& b) { set_pos(b, 301); }), "past the end"},
      {"position far past the end", with([&](auto& b) { set_pos(b, UINT64_MAX); }), "past the end"},
      {"region under 20 bytes", with([&](auto& b) { set_pos(b, 290); }), "shorter than its length prefix"},
      {"region of the footer alone", with([&](auto& b) { set_pos(b, 284); }), "shorter than its length prefix"},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    auto r = read();
    ASSERT_FALSE(r.has_value()) << c.name;
    // IO errors whose text is the framing fault, with nothing around it.
    EXPECT_EQ(r.error().kind(), ErrorKind::IO) << c.name;
    ASSERT_NE(r.error().boxed(), nullptr) << c.name;
    const std::string text = r.error().boxed()->display();
    // A message that carries the prefix is the complete text and must match exactly. The others
    // are fragments, so for them the prefix and the contained words are checked separately.
    if (c.message.starts_with("Invalid format: "))
      EXPECT_EQ(text, c.message) << c.name;
    else
      EXPECT_EQ(text.rfind("Invalid format: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
  }
  // The footer's version numbers are not looked at.
  put(with([](auto& b) {
    b[b.size() - 8] = 7;
    b[b.size() - 6] = 9;
  }));
  EXPECT_TRUE(read().has_value());
  // A size larger than the object: the store's error.
  put(good);
  auto r = read(5000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IO);
  // No object at all.
  auto missing = block_on(read_manifest(store, os::Path::parse("ds/_versions/404.manifest").value(), std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::IO);
}

// A manifest is read only under a name of the version it records: a copy
// under another version's name is a corrupt file naming itself.
TEST_F(MemoryFixture, TheNameMustGiveTheRecordedVersion) {
  struct Case {
    uint64_t recorded;
    std::string name;
    bool accepted;
  };
  // Sets the top bit, which gives a version far above the ordinary ones and tests that such
  // numbers survive the way into a name and back.
  const uint64_t detached = (uint64_t{1} << 63) | 5;
  const Case cases[] = {
      {9, "9.manifest", true},
      {9, commit::manifest_file_name(commit::ManifestNamingScheme::V2, 9), true},
      {detached, commit::manifest_file_name(commit::ManifestNamingScheme::V2, detached), true},
      {9, "10.manifest", false},
      {9, "1099511627776.manifest", false},
      {9, commit::manifest_file_name(commit::ManifestNamingScheme::V2, 8), false},
      {9, commit::manifest_file_name(commit::ManifestNamingScheme::V2, detached), false},
      // A staged name gives no version of its own.
      {9, "9.manifest-0d6b0f2a-9b4e-4a55-8d35-3f0c0f5c1b7e", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = small_manifest();
    m.version = c.recorded;
    // Replaces the fixture's path, which both helpers below use. Writing to a path does not
    // compare name and version, so a mismatched file can be stored here; it is the read that
    // refuses it.
    path = os::Path::parse("ds/_versions/" + c.name).value();
    write(m);
    auto r = read();
    ASSERT_EQ(r.has_value(), c.accepted) << (r ? std::string() : r.error().display());
    if (c.accepted) {
      EXPECT_EQ(r.value().version, c.recorded);
      continue;
    }
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile);
    // The error names the file from _versions onwards, without the directory "ds" that holds the
    // table.
    EXPECT_EQ(r.error().text(), "_versions/" + c.name);
    EXPECT_NE(r.error().display().find(fmt::format("but the manifest records version {}", c.recorded)),
              std::string::npos)
        << r.error().display();
  }
}

// Manifests whose message is well framed but whose content is refused.
TEST_F(MemoryFixture, HostileMessages) {
  struct Case {
    std::string name;
    std::function<void(tpb::Manifest&)> edit;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"unknown deletion type",
       [](tpb::Manifest& p) { p.fragments[2].deletion_file->file_type = tpb::DeletionFile_DeletionFileType(2); },
       ErrorKind::NotSupported, "Unknown deletion file type"},
      {"stable row ids without row ids", [](tpb::Manifest& p) { p.fragments[0].row_id_sequence = std::monostate{}; },
       ErrorKind::Internal, "All fragments must have row ids"},
      {"mixed versions",
       [](tpb::Manifest& p) {
         // Without the recorded format, the version has to be inferred from the data files, which
         // is where the mixed or unknown numbers come to light.
         p.data_format.reset();
         p.fragments[1].files[0].file_major_version = 0;
         p.fragments[1].files[0].file_minor_version = 2;
       },
       ErrorKind::InvalidInput, "All data files must have the same version.  Detected both 2.0 and 0.1"},
      {"unknown file version",
       [](tpb::Manifest& p) {
         p.data_format.reset();
         p.fragments[0].files[0].file_major_version = 9;
       },
       ErrorKind::InvalidInput, "Unknown Vexil storage version: 9.0"},
      {"fragment id of 2^32", [](tpb::Manifest& p) { p.fragments[1].id = uint64_t{1} << 32; }, ErrorKind::InvalidInput,
       "Fragment id 4294967296 does not fit 32 bits"},
      {"field naming no parent", [](tpb::Manifest& p) { p.fields[1].parent_id = 77; }, ErrorKind::CorruptFile, ""},
  };
  for (const auto& c : cases) {
    // Starts from a message that is accepted and changes one thing, so that the refusal can be
    // traced to the edit. The conversion is called directly, with no file involved.
    tpb::Manifest p = format::manifest_to_pb(rich_manifest()).value();
    c.edit(p);
    auto r = format::manifest_from_pb(p);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    // An empty text is found in any string, so for the case without a message the kind alone
    // decides.
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.name << ": " << r.error().display();
  }
  // The row-id check only applies with the flag.
  tpb::Manifest p = format::manifest_to_pb(rich_manifest()).value();
  p.fragments[0].row_id_sequence = std::monostate{};
  // Drops the 2 from the flags and keeps the 1 for deletions. The same missing row ids that were
  // refused above are now accepted.
  p.reader_feature_flags = 1;
  EXPECT_TRUE(format::manifest_from_pb(p).has_value());
  // A message that does not decode: an IO error whose source is the decode
  // error.
  std::vector<uint8_t> junk = {0x0A, 0x05, 0x01};
  auto l = vexil_io::traits::detail::le_bytes(junk.size(), 4);
  std::vector<uint8_t> file(l.begin(), l.begin() + 4);
  file.insert(file.end(), junk.begin(), junk.end());
  for (uint8_t b : std::initializer_list<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'V', 'E', 'X', 'L'})
    file.push_back(b);
  put(file);
  auto r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IO);
  ASSERT_NE(r.error().boxed(), nullptr);
  EXPECT_EQ(r.error().boxed()->display().rfind("failed to decode Protobuf message", 0), 0u) << r.error().display();
}

TEST_F(MemoryFixture, TruncationAndBitFlips) {
  Manifest m = rich_manifest();
  pv::Bytes written = write(m, std::vector<format::IndexMetadata>{index_entry(3)});
  std::vector<uint8_t> good(written.data(), written.data() + written.size());
  // Covers cuts from the empty file up to one byte short of the whole. A cut loses the end of the
  // magic at least, and none may be read as a manifest.
  for (size_t n = 0; n < good.size(); ++n) {
    put(std::vector<uint8_t>(good.begin(), good.begin() + n));
    EXPECT_FALSE(read().has_value()) << "cut at " << n;
  }
  const size_t footer = good.size() - 16;
  size_t accepted = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // Tries bits 0, 3 and 6 of each byte, which keeps the run short but touches low, middle and
    // high bits.
    for (int bit = 0; bit < 8; bit += 3) {
      std::vector<uint8_t> b = good;
      b[i] ^= uint8_t(1 << bit);
      put(b);
      auto r = read();
      if (i >= footer) {
        // Position, magic: refused. The version numbers are not checked.
        if (i < footer + 8 || i >= footer + 12) EXPECT_FALSE(r.has_value()) << "flip at " << i;
      }
      if (r.has_value()) {
        // A flip can go unnoticed, for instance in the index section, which the manifest read does
        // not decode, or within a text. What is accepted must still survive conversion to a
        // message and back.
        ++accepted;
        // Whatever was accepted converts back to a message.
        auto again = format::manifest_from_pb(format::manifest_to_pb(r.value()).value());
        EXPECT_TRUE(again.has_value()) << "flip at " << i;
        // The index read may succeed or fail on damaged data; it just has to return.
        auto idx = block_on(read_manifest_indexes(store, path, r.value()));
        (void)idx;
      }
    }
  }
  // Three flips per byte were tried, so this asks that at least one of them was refused.
  EXPECT_LT(accepted, good.size() * 3);
}

TEST_F(MemoryFixture, CommitStepFinishesTheManifestFirst) {
  auto handler = std::make_shared<RecordingHandler>();
  Manifest m = rich_manifest();
  // Cleared so that the values the handler records can come from nowhere but the commit step. The
  // expected 3, 11 and 4 are the ones rich_manifest sets.
  m.reader_feature_flags = 0;
  m.writer_feature_flags = 0;
  m.max_fragment_id = 0;
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1500000000)) + std::chrono::nanoseconds(123456789);
  ManifestWriteConfig cfg;
  cfg.timestamp = when;
  auto base = os::Path::parse("ds").value();
  auto r = block_on(write_manifest_file(store, handler, base, m, std::vector<format::IndexMetadata>{index_entry(2)},
                                        cfg, commit::ManifestNamingScheme::V2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value().as_str(), "ds/_versions/18446744073709551606.manifest");
  ASSERT_EQ(handler->calls.size(), 1u);
  // The handler recorded the manifest as it was when called, so these checks show that flags, time
  // and highest fragment id were set before the commit and not after it.
  const auto& call = handler->calls[0];
  EXPECT_EQ(call.reader_flags, 3u);
  EXPECT_EQ(call.writer_flags, 11u);
  EXPECT_EQ(call.timestamp_nanos, static_cast<format::u128>(1500000000123456789ull));
  EXPECT_EQ(call.max_fragment_id, 4u);
  EXPECT_TRUE(call.had_indices);
  EXPECT_EQ(call.scheme, commit::ManifestNamingScheme::V2);
  auto back = block_on(read_manifest(store, r.value(), std::nullopt)).value();
  expect_same_manifest(m, back);
  EXPECT_EQ(format::manifest_timestamp(back).to_rfc3339(), "2017-07-14T02:40:00.123456789Z");
  EXPECT_EQ(block_on(read_manifest_indexes(store, r.value(), back)).value().size(), 1u);

  // Flags left as set when the recomputation is off; now as the time.
  Manifest keep = rich_manifest();
  keep.version = 10;
  // The fragments would give 3, so a 1 that reaches the handler shows that the flags were not
  // recomputed.
  keep.reader_feature_flags = 1;
  ManifestWriteConfig off;
  off.auto_set_feature_flags = false;
  // Taken before the call, as a lower bound for the time that is filled in when the config gives
  // none.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(
      block_on(write_manifest_file(store, handler, base, keep, std::nullopt, off, commit::ManifestNamingScheme::V1))
          .has_value());
  EXPECT_EQ(handler->calls.back().reader_flags, 1u);
  EXPECT_FALSE(handler->calls.back().had_indices);
  EXPECT_GE(handler->calls.back().timestamp_nanos,
            static_cast<format::u128>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count()));
  // A conflict comes back as it is.
  handler->conflict = true;
  Manifest c = rich_manifest();
  auto conflict =
      block_on(write_manifest_file(store, handler, base, c, std::nullopt, {}, commit::ManifestNamingScheme::V2));
  ASSERT_FALSE(conflict.has_value());
  // The conflict must stay recognisable to callers and not be wrapped as some other error.
  EXPECT_TRUE(conflict.error().is_conflict());
}

// The step awaited before publishing (the commit's flush of the files the
// manifest names) runs while the version is not yet visible, whether the
// handler stages the manifest first or writes it under the version's own
// name; when it fails nothing is published.
TEST_F(MemoryFixture, CommitStepWaitsBeforeTheVersionIsVisible) {
  auto base = os::Path::parse("ds").value();
  struct Case {
    std::string name;
    commit::CommitHandlerPtr handler;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"staged", std::make_shared<commit::RenameCommitHandler>(), false},
      {"written in place", std::make_shared<commit::UnsafeCommitHandler>(), false},
      {"staged, refused", std::make_shared<commit::RenameCommitHandler>(), true},
      {"written in place, refused", std::make_shared<commit::UnsafeCommitHandler>(), true},
  };
  uint64_t version = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = rich_manifest();
    // A new version for each case: a file published by an earlier case would otherwise look like
    // this one being visible too early.
    m.version = ++version;
    const os::Path final_path = commit::manifest_path(commit::ManifestNamingScheme::V2, base, version);
    // Stays empty until the step runs, so a step that was skipped is told apart from one that
    // found no file.
    std::optional<bool> visible_then;
    ManifestWriteConfig cfg;
    // The coroutine uses local variables by reference. That holds because block_on finishes the
    // commit within the same loop iteration, while they still exist.
    cfg.before_publish = [&]() -> pv::runtime::Task<vexil_core::Status> {
      visible_then = (co_await store->inner->head(final_path)).has_value();
      if (c.fails) co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("flush refused")));
      co_return vexil_core::Status{};
    };
    auto r =
        block_on(write_manifest_file(store, c.handler, base, m, std::nullopt, cfg, commit::ManifestNamingScheme::V2));
    ASSERT_TRUE(visible_then.has_value());
    EXPECT_FALSE(*visible_then) << "the version was visible before the step";
    EXPECT_EQ(r.has_value(), !c.fails);
    // Looks again after the commit: the version must exist if the step succeeded and must be
    // absent if it failed, also for the handler that writes under the final name.
    EXPECT_EQ(block_on(store->inner->head(final_path)).has_value(), !c.fails);
  }
}

TEST_F(MemoryFixture, CommitStepRefusals) {
  auto handler = std::make_shared<RecordingHandler>();
  auto base = os::Path::parse("ds").value();
  struct Case {
    std::string name;
    std::function<void(Manifest&, ManifestWriteConfig&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"mixed row ids",
       [](Manifest& m, ManifestWriteConfig&) {
         // Edits a copy of the fragment list and wraps it anew, leaving the list that the manifest
         // pointed to as it was.
         auto fs = *m.fragments;
         fs[0].row_id_meta.reset();
         m.fragments = format::make_fragments(fs);
       },
       "All fragments must have row ids"},
      {"time before 1970",
       [](Manifest&, ManifestWriteConfig& c) {
         // Ten seconds before the epoch is a negative time, which the unsigned nanosecond count
         // cannot hold.
         c.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(-10));
       },
       "before 1970"},
      {"fragment id of 2^32",
       [](Manifest& m, ManifestWriteConfig&) {
         auto fs = *m.fragments;
         fs[0].id = uint64_t{1} << 32;
         m.fragments = format::make_fragments(fs);
       },
       "does not fit 32 bits"},
  };
  for (const auto& c : cases) {
    Manifest m = rich_manifest();
    ManifestWriteConfig cfg;
    c.edit(m, cfg);
    auto r =
        block_on(write_manifest_file(store, handler, base, m, std::nullopt, cfg, commit::ManifestNamingScheme::V2));
    ASSERT_FALSE(r.has_value()) << c.name;
    // Unlike a conflict, a refusal arrives as a wrapped error, so its kind and text are read from
    // the inner one.
    ASSERT_NE(r.error().other_error(), nullptr) << c.name;
    EXPECT_EQ(r.error().other_error()->kind(), ErrorKind::InvalidInput);
    EXPECT_NE(r.error().other_error()->display().find(c.message), std::string::npos) << c.name;
  }
  // The refusals come before the handler is called, so nothing can have been stored.
  EXPECT_TRUE(handler->calls.empty());
}

TEST_F(MemoryFixture, SchemaManifestOfADataFile) {
  format::Schema s;
  s.fields = {leaf("a", 0, -1), leaf("b", 1, -1, "string")};
  s.metadata = {{"k", "v"}};
  auto w = block_on(vexil_io::object_store::object_store_create(*store, path)).value();
  // Seven bytes ahead of the manifest show that the returned position is where the writer stood,
  // and not simply 0.
  std::vector<uint8_t> lead(7, 1);
  ASSERT_TRUE(block_on(w->write_all(lead)).has_value());
  // Stores the schema as a manifest without a footer. The caller has to add the footer with the
  // returned position and then shut the writer down, in this order, before the file can be read.
  auto pos = block_on(store_schema_manifest(*w, s));
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, 7u);
  ASSERT_TRUE(
      block_on(vexil_io::traits::write_magics(*w, *pos, 0, 2, std::span<const uint8_t>(vexil_io::utils::kMagic, 4)))
          .has_value());
  ASSERT_TRUE(block_on(vexil_io::object_writer::object_writer_shutdown(*w)).has_value());
  auto back = read().value();
  // The footer above was written with 0 and 2, yet the format read back is 0.1: the footer's
  // numbers play no part in it.
  EXPECT_EQ(back.data_storage_format, (format::DataStorageFormat{"vexil", "0.1"}));
  EXPECT_TRUE(back.fragments->empty());
  EXPECT_EQ(back.writer_version, (format::WriterVersion{"vexil", "0.21.0"}));
  EXPECT_EQ(back.schema.metadata, s.metadata);
  EXPECT_EQ(back.schema.fields.size(), 2u);
  EXPECT_EQ(back.index_section, std::nullopt);
}

// The same round trip on a real directory and on s3rver.
void round_trip_on(vexil_io::ObjectStorePtr store, const os::Path& base) {
  Manifest m = rich_manifest();
  // The path has to be derived from the manifest's own version, since reading refuses a name that
  // gives a different one.
  auto path = commit::manifest_path(commit::ManifestNamingScheme::V2, base, m.version);
  std::vector<format::IndexMetadata> indices{index_entry(9)};
  ASSERT_TRUE(block_on(write_manifest_file_to_path(store, m, indices, path)).has_value());
  auto back = block_on(read_manifest(store, path, std::nullopt));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  expect_same_manifest(m, back.value());
  EXPECT_EQ(block_on(read_manifest_indexes(store, path, back.value())).value(), indices);
}

TEST(ManifestStores, LocalDirectory) {
  // The random suffix keeps runs apart that share the temporary directory, and canonical resolves
  // links in its path before the store gets it.
  auto dir = fs::canonical(fs::temp_directory_path()) / fmt::format("vexil-manifest-{}", std::random_device{}());
  fs::create_directories(dir);
  auto [store, base] = vexil_io::object_store::object_store_from_path(dir.string()).value();
  round_trip_on(std::make_shared<vexil_io::ObjectStore>(store), base);
  // Looks at the disk directly, past the store, to confirm the real file name for version 9.
  EXPECT_TRUE(fs::exists(dir / "_versions" / "18446744073709551606.manifest"));
  fs::remove_all(dir);
}

TEST(ManifestStores, S3rver) {
  // Starts the server with a bucket for this test. The store below is pointed at its endpoint over
  // plain HTTP, which has to be allowed explicitly.
  store_fakes::S3rver server("manifests");
  ASSERT_TRUE(server.proc->running());
  os::S3Config c;
  c.bucket = server.bucket;
  c.endpoint = server.proc->endpoint();
  c.allow_http = true;
  c.conditional_put = false;
  c.credentials = pv::aws::static_provider(pv::aws::Credentials{"S3RVER", "S3RVER", std::nullopt, std::nullopt});
  auto inner = os::S3Store::make(c).value();
  round_trip_on(engine_store(inner, "s3"), os::Path::parse("tables/docs").value());
}

// Two commits through the rename handler on a real directory, then the
// newest version found and read with the size the lookup learned.
TEST(ManifestStores, CommitsThroughTheRenameHandler) {
  auto dir = fs::canonical(fs::temp_directory_path()) / fmt::format("vexil-commit-{}", std::random_device{}());
  fs::create_directories(dir);
  auto [raw, base] = vexil_io::object_store::object_store_from_path(dir.string()).value();
  auto store = std::make_shared<vexil_io::ObjectStore>(raw);
  auto handler = std::make_shared<commit::RenameCommitHandler>();
  Manifest first = rich_manifest();
  first.version = 1;
  auto p1 =
      block_on(write_manifest_file(store, handler, base, first, std::nullopt, {}, commit::ManifestNamingScheme::V2));
  ASSERT_TRUE(p1.has_value());
  // Goes from version 1 to 2 and reuses the fragments. The flags that the next version resets are
  // set again from the content by the commit, since the default config recomputes them.
  Manifest second = format::manifest_next_version(first, first.schema, first.fragments, std::nullopt);
  auto p2 =
      block_on(write_manifest_file(store, handler, base, second, std::vector<format::IndexMetadata>{index_entry(4)}, {},
                                   commit::ManifestNamingScheme::V2));
  ASSERT_TRUE(p2.has_value());
  // 2^64 - 1 - 2 ends in 613. Names count down as versions go up, so a listing sorted by name has
  // the newest first.
  EXPECT_EQ(p2.value().filename(), "18446744073709551613.manifest");
  // The same version again is a conflict.
  Manifest again = second;
  auto dup =
      block_on(write_manifest_file(store, handler, base, again, std::nullopt, {}, commit::ManifestNamingScheme::V2));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is_conflict());

  auto loc = block_on(handler->latest_location(base, store));
  ASSERT_TRUE(loc.has_value()) << loc.error().display();
  EXPECT_EQ(loc.value().version, 2u);
  // The lookup also reports the file's size. Passing it on below spares the read a request for it.
  ASSERT_TRUE(loc.value().size.has_value());
  auto back = block_on(read_manifest(store, loc.value().path, loc.value().size)).value();
  expect_same_manifest(second, back);
  EXPECT_EQ(block_on(read_manifest_indexes(store, loc.value().path, back)).value().size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil_table::io::manifest
