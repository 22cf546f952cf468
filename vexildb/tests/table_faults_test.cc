// What a table does with foreign or damaged files in its folder and with
// requests it cannot answer: it never acknowledges a write readers will not
// see, names the file or the request that is wrong, and writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <limits>

#include "chunk_tables.h"
#include "pv/columnar/builder.h"
#include "test_support.h"
#include "vexil/dataset/builder.h"
#include "vexil_table/io/manifest.h"
#include "vexildb/connection.h"
#include "vexildb/names.h"
#include "vexildb/query.h"

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::random_rows;
using testing::run;
using testing::TempDir;
namespace fs = std::filesystem;
namespace col = pv::columnar;

constexpr int kDim = 4;

struct Db : testing::ChunkDb {
  Db() : ChunkDb(kDim) {}
  fs::path versions(const std::string& table) const { return dir.path() / (table + ".vexil") / "_versions"; }
  Result<void> append(const Table& t, int rows) const {
    return run(t.add(chunk_reader(random_rows("more", rows, kDim, 2), kDim)));
  }
  // The table's version `v` opened by the engine directly.
  vexil_core::Result<vexil::dataset::Dataset> engine_version(const std::string& table, uint64_t v) const {
    return pv::runtime::block_on(
        vexil::dataset::builder::DatasetBuilder::from_uri((dir.path() / (table + ".vexil")).string())
            .with_version(v)
            .load());
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void expect_names(const Error& e, const std::string& file, const std::string& more) {
  EXPECT_EQ(e.kind(), ErrorKind::Vexil) << e.display();
  EXPECT_NE(e.display().find("corrupt file " + file + ":"), std::string::npos) << e.display();
  EXPECT_NE(e.display().find(more), std::string::npos) << e.display();
}

// A manifest copied to a far-future number: the copy records version 1.
// Taking it for the newest version made appends acknowledged but unseen,
// then refused forever as conflicts.
TEST(TableFaults, AStrayManifestNumberedAheadIsRefusedAndNothingIsPublished) {
  Db d;
  Table t = d.create("docs", 10);
  const fs::path versions = d.versions("docs");
  fs::copy_file(versions / "1.manifest", versions / "1099511627776.manifest");
  const auto before = names_in(versions);
  const std::string stray = "_versions/1099511627776.manifest";
  const std::string why = "its name gives version 1099511627776, but the manifest records version 1";

  // The handle opened before the copy and a fresh open both refuse.
  auto appended = d.append(t, 20);
  ASSERT_FALSE(appended.has_value());
  expect_names(appended.error(), stray, why);
  EXPECT_EQ(names_in(versions), before) << "no manifest may be published";
  auto opened = run(d.db->open_table("docs"));
  ASSERT_FALSE(opened.has_value());
  expect_names(opened.error(), stray, why);
  EXPECT_NE(opened.error().kind(), ErrorKind::TableNotFound);
  auto listed = run(t->list_versions());
  ASSERT_FALSE(listed.has_value());
  expect_names(listed.error(), stray, why);

  // The real version 1 is still there to be read.
  auto one = d.engine_version("docs", 1);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_EQ(one.value().version(), 1u);

  // Once the stray file is gone, the next append is the version readers open.
  fs::remove(versions / "1099511627776.manifest");
  ASSERT_TRUE(d.append(t, 20).has_value());
  Table reader = run(d.db->open_table("docs")).value();
  EXPECT_EQ(run(reader->version()).value(), 2u);
  EXPECT_EQ(run(reader.count_rows()).value(), 30u);
  auto history = run(reader->list_versions()).value();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].version, 1u);
  EXPECT_EQ(history[1].version, 2u);
}

// A newest manifest that cannot be read is an error with the framing
// fault's text; older versions stay readable by explicit checkout, and
// nothing is committed. Opening loads the version through the dataset's
// own framing steps; a handle moving to the newest version reads it with
// the manifest reader, whose texts are its own.
TEST(TableFaults, AnUnreadableNewestManifestIsAnErrorAndOlderVersionsStayReadable) {
  Db d;
  Table t = d.create("docs", 5);
  ASSERT_TRUE(d.append(t, 3).has_value());
  const fs::path versions = d.versions("docs");
  std::string good;
  {
    std::ifstream in(versions / "2.manifest", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    std::string what;
    std::string bytes;
    std::string detail;
    std::string append_detail;
  };
  std::string past_end = good;
  const uint64_t beyond = good.size() + 1;
  std::memcpy(past_end.data() + past_end.size() - 16, &beyond, 8);
  const Case cases[] = {
      {"junk", "this is not a manifest", "file size is too small", "Invalid format: magic number does not match"},
      {"empty", "", "does not have sufficient data, len: 0", "Invalid format: file size is smaller than 16 bytes"},
      {"position past the end", past_end, "file size is too small", "lies past the end of the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(versions / "3.manifest", std::ios::binary | std::ios::trunc) << c.bytes;
    auto opened = run(d.db->open_table("docs"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), ErrorKind::Vexil) << opened.error().display();
    EXPECT_NE(opened.error().display().find(c.detail), std::string::npos) << opened.error().display();
    auto appended = d.append(t, 1);
    ASSERT_FALSE(appended.has_value());
    EXPECT_NE(appended.error().display().find(c.append_detail), std::string::npos) << appended.error().display();
    for (uint64_t v : {1u, 2u}) {
      auto older = d.engine_version("docs", v);
      ASSERT_TRUE(older.has_value()) << v << ": " << older.error().display();
      EXPECT_EQ(older.value().version(), v);
    }
  }
  EXPECT_EQ(names_in(versions), (std::vector<std::string>{"1.manifest", "2.manifest", "3.manifest"}));
}

// A deletion file that is no IPC file at all, whatever its form, fails the
// read with the columnar library's own message.
TEST(TableFaults, ADeletionFileThatIsNoIpcFileFailsTheRead) {
  Db d;
  Table t = d.create("docs", 10);
  ASSERT_TRUE(run(t.delete_rows("id = 'id3'")).has_value());
  const fs::path deletions = d.dir.path() / "docs.vexil" / "_deletions";
  auto files = names_in(deletions);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0];
  for (const std::string& junk : {std::string("not arrow at all"), std::string("ARROW1\0\0", 8), std::string()}) {
    SCOPED_TRACE(junk.size());
    std::ofstream(deletions / name, std::ios::binary | std::ios::trunc) << junk;
    // A fresh table: no deletion vector kept from before.
    Table fresh = run(d.db->open_table("docs")).value();
    auto rows = run(fresh.count_rows(std::string("id != 'x'")));
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().display().find("not an IPC file: magic bytes missing"), std::string::npos)
        << rows.error().display();
  }
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts `bytes` in place of `file` as a new file: a reader that mapped the
// old one keeps reading the old bytes.
void replace_file(const fs::path& file, const std::string& bytes) {
  const fs::path next = file.string() + ".next";
  std::ofstream(next, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(next, file);
}

// Every row of the table `name` read through a fresh handle, which keeps
// nothing read before: the error's text, none when the read passes.
std::optional<std::string> read_whole_table(const connection::DatabaseRef& db, const std::string& name,
                                            size_t rows) {
  Table fresh = run(db->open_table(name)).value();
  auto stream = run(fresh.query(TableQuery{}));
  if (!stream) return stream.error().display();
  auto batches = run(pv::query::collect(std::move(stream).value()));
  if (!batches) return batches.error().display();
  size_t n = 0;
  for (const auto& b : batches.value()) n += b.num_rows();
  EXPECT_EQ(n, rows);
  return std::nullopt;
}

// Data and index files whose bytes are damaged are named relative to the
// table; a file's end that cannot be a footer gives the footer's own error.
TEST(TableFaults, DamagedDataAndIndexFilesAreErrors) {
  Db d;
  Table t = d.create("docs", 10);
  const fs::path table = d.dir.path() / "docs.vexil";
  auto data_files = names_in(table / "data");
  ASSERT_EQ(data_files.size(), 1u);
  const std::string data = "data/" + data_files[0];
  IndexRequest by_id;
  by_id.index = index::BTree{};
  by_id.columns = {"id"};
  ASSERT_TRUE(run(t->create_index(std::move(by_id))).has_value());
  IndexRequest by_vector;
  index::IvfFlat flat;
  flat.num_partitions = 1;
  by_vector.index = flat;
  by_vector.columns = {"vector"};
  ASSERT_TRUE(run(t->create_index(std::move(by_vector))).has_value());
  std::string lookup, pages, vectors;
  for (const auto& dir : names_in(table / "_indices")) {
    const std::string at = "_indices/" + dir + "/";
    if (fs::exists(table / (at + "page_lookup.vexil"))) {
      lookup = at + "page_lookup.vexil";
      pages = at + "page_data.vexil";
    }
    if (fs::exists(table / (at + "index.idx"))) vectors = at + "index.idx";
  }
  ASSERT_FALSE(lookup.empty());
  ASSERT_FALSE(vectors.empty());
  // The page lookup of a B-tree over 5,000 ids: its second page holds the
  // ids from "id4..." on, a page the small table's page file lacks.
  Table big = d.create("big", 5000);
  IndexRequest big_by_id;
  big_by_id.index = index::BTree{};
  big_by_id.columns = {"id"};
  ASSERT_TRUE(run(big->create_index(std::move(big_by_id))).has_value());
  std::string big_lookup;
  for (const auto& dir : names_in(d.dir.path() / "big.vexil" / "_indices"))
    big_lookup = bytes_of(d.dir.path() / "big.vexil" / "_indices" / dir / "page_lookup.vexil");
  ASSERT_FALSE(big_lookup.empty());

  // Each read goes through a fresh table, which keeps nothing read before;
  // it gives the error's text, none when it passes.
  using Outcome = std::optional<std::string>;
  auto read_all = [&] { return read_whole_table(d.db, "docs", 10); };
  auto count_of = [&](std::string id) {
    return [&d, id]() -> Outcome {
      Table fresh = run(d.db->open_table("docs")).value();
      auto n = run(fresh.count_rows("id = '" + id + "'"));
      if (!n) return n.error().display();
      EXPECT_EQ(n.value(), 1u);
      return std::nullopt;
    };
  };
  auto count_one = count_of("id3");
  auto nearest = [&]() -> Outcome {
    Table fresh = run(d.db->open_table("docs")).value();
    auto rows = run(fresh.vector_search(VectorSearchQuery::nearest_to({0.5f, -0.5f, 0.25f, 2.0f}, 3)));
    if (!rows) return rows.error().display();
    size_t n = 0;
    for (const auto& b : rows.value()) n += b.num_rows();
    EXPECT_EQ(n, 3u);
    return std::nullopt;
  };
  // The first byte of either file is the first value of its first page: a
  // string offset in the data file, a page length in the index's lookup.
  auto first_byte_flipped = [](std::string b) {
    b[0] = char(b[0] ^ 0x5a);
    return b;
  };
  auto magic_broken = [](std::string b) {
    b.back() = 'X';
    return b;
  };
  struct Case {
    std::string what;
    std::string file;
    std::function<std::string(std::string)> damage;
    std::function<Outcome()> read;
    std::function<std::string(size_t)> text;
  };
  const Case cases[] = {
      {"a damaged data page", data, first_byte_flipped, read_all,
       [&](size_t) { return "Encountered corrupt file " + data + ": "; }},
      {"an emptied data file", data, [](std::string) { return std::string(); }, read_all,
       [&](size_t) { return "does not have sufficient data, len: 0, bytes: b\"\""; }},
      {"a data file cut to ten bytes", data, [](std::string b) { return b.substr(0, 10); }, read_all,
       [&](size_t) { return "does not have sufficient data, len: 10, bytes: b\""; }},
      {"a data file with a wrong magic", data, magic_broken, read_all,
       [&](size_t) { return "file does not appear to be a Vexil file (invalid magic: [86, 69, 88, 88])"; }},
      {"a damaged index page", lookup, first_byte_flipped, count_one,
       [&](size_t) { return "Encountered corrupt file " + lookup + ": "; }},
      {"an emptied index file", lookup, [](std::string) { return std::string(); }, count_one,
       [&](size_t) { return "does not have sufficient data, len: 0, bytes: b\"\""; }},
      {"an emptied vector index", vectors, [](std::string) { return std::string(); }, nearest,
       [&](size_t) { return "does not have sufficient data, len: 0, bytes: b\"\""; }},
      {"an index's page lookup naming pages its page file lacks", lookup, [&](std::string) { return big_lookup; },
       count_of("id9"),
       [&](size_t) {
         return "Encountered corrupt file " + pages +
                ": btree page 1 lies past the end of the page file, which holds 1 page of 4096 rows";
       }},
      {"an index's page lookup holding other columns", lookup, [&](std::string) { return bytes_of(table / pages); },
       count_one,
       [&](size_t) { return "Encountered corrupt file " + lookup + ": btree page lookup must have four columns"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = table / c.file;
    const std::string good = bytes_of(file);
    const std::string bad = c.damage(good);
    replace_file(file, bad);
    const Outcome failed = c.read();
    ASSERT_TRUE(failed.has_value()) << "the damage went unseen";
    EXPECT_NE(failed->find(c.text(bad.size())), std::string::npos) << *failed;
    EXPECT_EQ(failed->find(d.dir.str()), std::string::npos) << "no machine path: " << *failed;
    // The file put back, the table reads again.
    replace_file(file, good);
    const Outcome again = c.read();
    EXPECT_FALSE(again.has_value()) << *again;
  }
}

// A value of a struct's child damaged in place: the batch fails to decode,
// with the columnar library's refusal of the struct's children.
TEST(TableFaults, DamagedStructPagesAreNamed) {
  testing::TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  const col::Fields inner{col::Field::make("rank", col::DataType::int32(), false),
                          col::Field::make("label", col::DataType::utf8(), false)};
  auto schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), false),
                                   col::Field::make("meta", col::DataType::struct_(inner), false)});
  std::vector<int64_t> ids;
  std::vector<int32_t> ranks;
  std::vector<std::string> labels;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(i);
    ranks.push_back(i * 3);
    labels.push_back("label-" + std::to_string(100 + i));
  }
  col::ArrayRef meta =
      col::StructArray::try_new(inner, {col::Int32Array::from_values(ranks), col::StringArray::from_values(labels)},
                                std::nullopt)
          .value();
  auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), meta}).value();
  connection::TableCreateOptions o;
  o.name = "items";
  o.storage_version = "2.0";
  ASSERT_TRUE(run(db->create_table(std::move(o), std::make_unique<col::VectorRecordBatchReader>(
                                                     schema, std::vector<col::RecordBatch>{batch})))
                  .has_value());
  const fs::path table = dir.path() / "items.vexil";
  auto files = names_in(table / "data");
  ASSERT_EQ(files.size(), 1u);
  const std::string data = "data/" + files[0];
  auto read_all = [&] { return read_whole_table(db, "items", 20); };
  const std::string good = bytes_of(table / data);
  // One byte of a label made invalid UTF-8.
  const size_t at = good.find("label-105");
  ASSERT_NE(at, std::string::npos);
  std::string bad = good;
  bad[at] = char(0xff);
  replace_file(table / data, bad);
  const auto failed = read_all();
  ASSERT_TRUE(failed.has_value()) << "the damage went unseen";
  EXPECT_NE(failed->find("Error decoding batch: VexilError(Arrow): "), std::string::npos) << *failed;
  EXPECT_EQ(failed->find(dir.str()), std::string::npos) << "no machine path: " << *failed;
  replace_file(table / data, good);
  const auto again = read_all();
  EXPECT_FALSE(again.has_value()) << *again;
}

uint64_t u64_at(const std::string& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Stored protobuf messages that do not decode (a field tag of an unknown
// wire type put in their first byte) are IO errors carrying the decode
// error: the index section of a manifest and the column metadata of a data
// file.
TEST(TableFaults, MessagesThatDoNotDecodeAreIoErrors) {
  Db d;
  Table t = d.create("docs", 10);
  IndexRequest by_id;
  by_id.index = index::BTree{};
  by_id.columns = {"id"};
  ASSERT_TRUE(run(t->create_index(std::move(by_id))).has_value());
  const fs::path table = d.dir.path() / "docs.vexil";
  const std::string manifest = "_versions/2.manifest";
  ASSERT_TRUE(fs::exists(table / manifest));
  const std::string data = "data/" + names_in(table / "data").at(0);
  auto list_indices = [&]() -> std::optional<std::string> {
    Table fresh = run(d.db->open_table("docs")).value();
    auto listed = run(fresh->list_indices());
    if (!listed) return listed.error().display();
    EXPECT_EQ(listed.value().size(), 1u);
    return std::nullopt;
  };
  auto count_all = [&] { return read_whole_table(d.db, "docs", 10); };
  struct Case {
    std::string what;
    std::string file;
    // Where the message starts in the file's bytes.
    std::function<size_t(const std::string&)> message_at;
    std::function<std::optional<std::string>()> read;
    std::string text;
  };
  const Case cases[] = {
      // The index section is the manifest file's first message, after its
      // length.
      {"the manifest's index section", manifest, [](const std::string&) { return size_t{4}; }, list_indices,
       "failed to decode Protobuf message: "},
      // The footer gives where the column metadata table starts; its first
      // entry gives the first column's message.
      {"a data file's column metadata", data,
       [](const std::string& b) { return size_t(u64_at(b, size_t(u64_at(b, b.size() - 32)))); }, count_all,
       "failed to decode Protobuf message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = table / c.file;
    const std::string good = bytes_of(file);
    const size_t at = c.message_at(good);
    ASSERT_LT(at, good.size());
    std::string bad = good;
    bad[at] = char(0x07);  // field 0 of wire type 7: no such field, no such type
    replace_file(file, bad);
    const auto failed = c.read();
    ASSERT_TRUE(failed.has_value()) << "the damage went unseen";
    EXPECT_NE(failed->find(c.text), std::string::npos) << *failed;
    EXPECT_EQ(failed->find(d.dir.str()), std::string::npos) << "no machine path: " << *failed;
    replace_file(file, good);
    const auto again = c.read();
    EXPECT_FALSE(again.has_value()) << *again;
  }
}

// Every row of the table through a fresh handle, as one text; the error's
// text when it cannot be opened or read.
std::string rows_of(const connection::DatabaseRef& db, const std::string& name) {
  auto opened = run(db->open_table(name));
  if (!opened) return "error: " + opened.error().display();
  auto stream = run(opened.value().query(TableQuery{}));
  if (!stream) return "error: " + stream.error().display();
  auto batches = run(pv::query::collect(std::move(stream).value()));
  if (!batches) return "error: " + batches.error().display();
  std::string out;
  for (const auto& b : batches.value())
    for (const auto& c : b.columns()) out += c->to_string();
  return out;
}

// A manifest that decodes but names fields, columns or fragments that are
// not so is a damaged file named by its path, found when it is loaded:
// never a read of other columns' values, nor a refusal of the reader's own.
TEST(TableFaults, ManifestsNamingWhatIsNotThereAreCorrupt) {
  Db d;
  Table t = d.create("docs", 5);
  ASSERT_TRUE(d.append(t, 3).has_value());
  const fs::path file = d.versions("docs") / "2.manifest";
  const std::string good = bytes_of(file);
  const std::string rows = rows_of(d.db, "docs");
  ASSERT_EQ(rows.find("error: "), std::string::npos) << rows;
  auto ds = pv::runtime::block_on(
                vexil::dataset::builder::DatasetBuilder::from_uri((d.dir.path() / "docs.vexil").string()).load())
                .value();
  ASSERT_EQ(ds.version(), 2u);
  ASSERT_EQ(ds.manifest().fragments->size(), 2u);
  ASSERT_FALSE(ds.manifest().index_section.has_value());
  const auto& first_file = ds.manifest().fragments->at(0).files.at(0);
  ASSERT_GE(first_file.fields.size(), 3u);
  ASSERT_EQ(first_file.column_indices.size(), first_file.fields.size());
  using vexil_table::format::Fragment;
  using vexil_table::format::Manifest;
  struct Case {
    std::string what;
    std::function<void(Manifest&, std::vector<Fragment>&)> edit;
    std::string detail;
  };
  const std::string path0 = first_file.path;
  const Case cases[] = {
      {"a data file listing a field id twice",
       [](Manifest&, auto& f) { f[0].files[0].fields[1] = f[0].files[0].fields[0]; },
       "fragment 0: the data file " + path0 + " lists the field id 0 twice"},
      {"a column past the data file's fields", [](Manifest&, auto& f) { f[0].files[0].column_indices[1] = 8; },
       "fragment 0: the data file " + path0 + " places a field in column 8, past its"},
      {"two fields in one column", [](Manifest&, auto& f) { f[0].files[0].column_indices[1] = 0; },
       "fragment 0: the data file " + path0 + " gives the column 0 to two fields"},
      {"fewer column indices than field ids", [](Manifest&, auto& f) { f[0].files[0].column_indices.pop_back(); },
       "fragment 0: the data file " + path0 + " lists"},
      {"a field stored by two data files of a fragment",
       [](Manifest&, auto& f) { f[0].files.push_back(f[1].files[0]); },
       "fragment 0: the field id 0 is stored by both " + path0 + " and "},
      {"two fragments of one id", [](Manifest&, auto& f) { f[1].id = f[0].id; }, "the fragment id 0 is listed twice"},
      {"a data file without a path", [](Manifest&, auto& f) { f[1].files[0].path.clear(); },
       "fragment 1: a data file has no path"},
      {"one field id given to two fields", [](Manifest& m, auto&) { m.schema.fields[1].id = m.schema.fields[0].id; },
       "the field id 0 is given to both `id` and `text`"},
      {"two fields of one name", [](Manifest& m, auto&) { m.schema.fields[1].name = m.schema.fields[0].name; },
       "two fields are named `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = ds.manifest();
    std::vector<Fragment> fragments = *m.fragments;
    c.edit(m, fragments);
    m.fragments = vexil_table::format::make_fragments(std::move(fragments));
    fs::remove(file);
    auto written = pv::runtime::block_on(
        vexil_table::io::manifest::write_manifest_file_to_path(ds.object_store(), m, std::nullopt, ds.manifest_file()));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    const std::string damaged = rows_of(d.db, "docs");
    EXPECT_NE(damaged, rows) << "the damage went unseen";
    EXPECT_NE(damaged.find("corrupt file _versions/2.manifest: the manifest of version 2 cannot be read: " + c.detail),
              std::string::npos)
        << damaged;
    replace_file(file, good);
    EXPECT_EQ(rows_of(d.db, "docs"), rows);
  }
  EXPECT_EQ(names_in(d.versions("docs")), (std::vector<std::string>{"1.manifest", "2.manifest"}));
}

TEST(TableFaults, RequestsThatCannotBeAnsweredSayWhatIsWrong) {
  Db d;
  Table t = d.create("docs", 6);
  auto index = [&](IndexChoice choice, std::vector<std::string> columns) {
    IndexRequest r;
    r.index = std::move(choice);
    r.columns = std::move(columns);
    return run(t->create_index(std::move(r)));
  };
  // No column is refused as several are.
  auto none = index(index::BTree{}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::Schema);
  EXPECT_EQ(none.error().display(), "Schema Error: Multi-column (composite) indices are not yet supported");
  // A column the table lacks: the columnar library's lookup refusal, as
  // the table layer's columnar kind.
  auto missing = index(index::BTree{}, {"nosuch"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Arrow) << missing.error().display();
  EXPECT_EQ(missing.error().display().find("Arrow error: Schema error: Unable to get field named \"nosuch\""), 0u)
      << missing.error().display();

  struct Partitions {
    std::string what;
    IndexChoice choice;
  };
  index::IvfPq pq;
  pq.num_partitions = 0;
  pq.num_sub_vectors = 2;
  index::IvfFlat flat;
  flat.num_partitions = 0;
  const Partitions zero[] = {{"IVF_PQ", pq}, {"IVF_FLAT", flat}};
  for (const auto& c : zero) {
    SCOPED_TRACE(c.what);
    auto r = index(c.choice, {"vector"});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("num_partitions must be 1 or more, got 0"), std::string::npos)
        << r.error().display();
  }
  EXPECT_TRUE(run(t->list_indices()).value().empty());

  // A filter is one statement: a tail after it is refused, not dropped.
  auto counted = run(t.count_rows(std::string("id = 'id1'; this is not sql at all")));
  ASSERT_FALSE(counted.has_value());
  EXPECT_NE(counted.error().display().find("Expected: end of statement, found: this"), std::string::npos)
      << counted.error().display();
  auto deleted = run(t.delete_rows("id = 'id1'; DROP TABLE docs"));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().display().find("Expected: end of statement, found: DROP"), std::string::npos)
      << deleted.error().display();
  EXPECT_EQ(run(t.count_rows()).value(), 6u);
  EXPECT_EQ(run(t->version()).value(), 1u);

  // A name longer than the local store takes fails where its folder is
  // made, with the store's error, and leaves nothing behind.
  const auto before = names_in(d.dir.path());
  for (size_t length : {size_t{250}, size_t{10000}}) {
    SCOPED_TRACE(length);
    connection::TableCreateOptions o;
    o.name = std::string(length, 'n');
    auto r = run(d.db->create_table(std::move(o), chunk_reader(random_rows("id", 2, kDim, 1), kDim)));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().kind(), ErrorKind::InvalidTableName) << r.error().display();
    EXPECT_EQ(names_in(d.dir.path()), before);
  }
  connection::TableCreateOptions longest;
  longest.name = std::string(249, 'n');
  auto made = run(d.db->create_table(std::move(longest), chunk_reader(random_rows("id", 2, kDim, 1), kDim)));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(run(made->count_rows()).value(), 2u);
}

// A query vector with a NaN or an infinity has no distance that orders
// rows: it is refused, naming the position, and a finite one is answered.
TEST(TableFaults, QueryVectorsWithNonFiniteValuesAreRefused) {
  Db d;
  Table t = d.create("docs", 8);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> vector;
    std::string position;
  };
  const Case cases[] = {
      {{nan, 0, 0, 0}, "at position 0"},
      {{0, 0, 0, inf}, "at position 3"},
      {{0, -inf, 0, 0}, "at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    auto plan = run(t.plan_vector_query(VectorSearchQuery::nearest_to(c.vector, 3)));
    ASSERT_FALSE(plan.has_value());
    EXPECT_NE(plan.error().display().find("not a finite number (NaN or infinity) " + c.position), std::string::npos)
        << plan.error().display();
  }
  auto batches = run(t.vector_search(VectorSearchQuery::nearest_to({0.5f, -0.5f, 0.25f, 2.0f}, 3)));
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  size_t n = 0;
  for (const auto& b : batches.value()) n += b.num_rows();
  EXPECT_EQ(n, 3u);
}

}  // namespace
}  // namespace vexildb

