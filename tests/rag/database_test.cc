#include "rag/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/console.h"
#include "pv/aws/dynamodb.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "store_fakes/dynamodb_table.h"
#include "store_fakes/emulator.h"
#include "vexildb/connection.h"
#include "vexildb/query.h"
#include "vexildb/table.h"

namespace parlevox::rag::database {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Locations are resolved against a fresh working directory.
class ConnectDatabase : public ::testing::Test {
 protected:
  ConnectDatabase() {
    char tmpl[] = "/tmp/pv_ragdb_XXXXXX";
    dir = mkdtemp(tmpl);
    previous = fs::current_path();
    fs::current_path(dir);
  }
  ~ConnectDatabase() override {
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  pv::Result<RagDatabase, std::string> connect(std::string location) {
    return pv::runtime::block_on(connect_database(std::move(location)));
  }
  fs::path dir, previous;
  config::console::Capture cap;
};

TEST_F(ConnectDatabase, LocalLocationsOpenAndAreCreated) {
  const char* locations[] = {
      "./documents_database/rag_database.vexil",
      // Local folders whose names begin with "db" are not the remote service.
      "dbfiles/rag_database.vexil",
      "db_docs",
      // A drive-letter path is a local path, not a one-letter scheme.
      "C:\\Users\\moi\\rag_database.vexil",
  };
  for (const char* location : locations) {
    SCOPED_TRACE(location);
    auto db = connect(location);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ(db->db_path, location);
    EXPECT_TRUE(fs::is_directory(dir / location));
  }
  EXPECT_THAT(cap.out(), HasSubstr("Connecting to VexilDB at: ./documents_database/rag_database.vexil\n"
                                   "Successfully connected to VexilDB\n"));
  // A directory that holds no table, only other files: nothing there is read.
  fs::create_directories(dir / "autre");
  std::ofstream(dir / "autre" / "document_chunks.vexil") << "pas une table";
  auto other = connect("autre");
  ASSERT_TRUE(other.has_value()) << other.error();
  std::ifstream kept(dir / "autre" / "document_chunks.vexil");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "pas une table");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autre"), fs::directory_iterator()), 1);
  // Two connections to one place are two connections.
  auto a = connect("dbfiles/rag_database.vexil");
  auto b = connect("dbfiles/rag_database.vexil");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->connection, b->connection);
}

TEST_F(ConnectDatabase, RefusedLocations) {
  auto remote = connect("db://equipe/base");
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "Runtime error: cannot connect to VexilDb Cloud unless the 'remote' feature is enabled");

  std::ofstream(dir / "fichier") << "x";
  auto below_file = connect("fichier/rag_database.vexil");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error(),
            "Unable to created vexil dataset at fichier/rag_database.vexil: Not a directory (os error 20)");

  auto mirrored = connect("file://" + dir.string() + "/base?mirroredStore=" + dir.string() + "/miroir");
  ASSERT_FALSE(mirrored.has_value());
  EXPECT_EQ(mirrored.error(), "VexilDBError: not supported: mirrored store is not supported on windows");
  EXPECT_FALSE(fs::exists(dir / "miroir"));
  // Failures print nothing after the first line.
  EXPECT_THAT(cap.out(), ::testing::Not(HasSubstr("Successfully connected")));
}

}  // namespace
}  // namespace parlevox::rag::database

namespace parlevox::rag::database {
namespace {

// A table whose newest version is recorded by the version store but whose
// manifest object is gone (a store whose copy is not atomic can leave
// that) is there, not absent: init_table must refuse instead of creating a
// new table over it.
TEST(InitTable, CreatesOnlyWhenTheTableIsTrulyAbsent) {
  store_fakes::S3rver s3("chunks");
  store_fakes::Dynalite dynalite;
  if (!s3.proc || !s3.proc->running() || !dynalite.proc || !dynalite.proc->running())
    GTEST_SKIP() << "the emulators did not start";
  pv::aws::dynamodb::ClientConfig cfg;
  cfg.endpoint = dynalite.endpoint();
  cfg.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SK", std::nullopt, std::nullopt});
  auto client = pv::aws::dynamodb::Client::make(cfg).value();
  ASSERT_EQ(store_fakes::create_dynamodb_table(*client, "versions"), "");

  vexildb::connection::ConnectRequest request = vexildb::connection::connect("s3+ddb://chunks/db?ddbTableName=versions");
  request.storage_options = {{"aws_access_key_id", "S3RVER"},       {"aws_secret_access_key", "S3RVER"},
                             {"aws_endpoint", s3.proc->endpoint()}, {"aws_region", "us-east-1"},
                             {"allow_http", "true"},                {"dynamodb_endpoint", dynalite.endpoint()}};
  auto conn = pv::runtime::block_on(request.execute());
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  RagDatabase db;
  db.db_path = "s3+ddb://chunks/db";
  db.connection =
      std::make_shared<pv::runtime::Mutex<std::shared_ptr<const vexildb::connection::Database>>>(conn.value());
  config::console::Capture cap;

  // Absent: created; present: opened.
  ASSERT_TRUE(pv::runtime::block_on(db.init_table(4)).has_value());
  ASSERT_TRUE(pv::runtime::block_on(db.init_table(4)).has_value());
  EXPECT_THAT(cap.out(), HasSubstr("Table document_chunks already exists, using existing table\n"));

  // The version's manifest object goes; its record stays.
  const auto& store = conn.value()->object_store;
  auto versions = conn.value()->base_path.child("document_chunks.vexil").child("_versions");
  auto listed = pv::runtime::block_on(store.inner->list(versions));
  ASSERT_TRUE(listed.has_value());
  size_t removed = 0;
  for (const auto& o : listed.value()) {
    if (o.location.filename() != "1.manifest") continue;
    ASSERT_TRUE(pv::runtime::block_on(store.inner->remove(o.location)).has_value());
    ++removed;
  }
  ASSERT_EQ(removed, 1u);
  auto left = pv::runtime::block_on(store.inner->list(versions)).value().size();

  auto opened = pv::runtime::block_on(conn.value()->open_table("document_chunks"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().kind(), vexildb::ErrorKind::TableNotFound) << opened.error().display();
  EXPECT_THAT(opened.error().display(),
              HasSubstr("Table 'document_chunks' has committed versions, but its latest version cannot be read"));

  auto again = pv::runtime::block_on(db.init_table(4));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error(), HasSubstr("its latest version cannot be read"));
  const std::string out = cap.out();
  EXPECT_EQ(out.find("Creating new document_chunks table"), out.rfind("Creating new document_chunks table"))
      << "created once only";
  EXPECT_EQ(pv::runtime::block_on(store.inner->list(versions)).value().size(), left) << "nothing may be written";
}

}  // namespace
}  // namespace parlevox::rag::database

namespace parlevox::rag::database {
namespace {

namespace col = pv::columnar;

DocumentChunk passage(std::string id, std::string text, std::string file, uint32_t number) {
  DocumentChunk c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.metadata.filename = std::move(file);
  c.metadata.chunk_number = number;
  c.metadata.start_pos = uint64_t(number) * 10;
  c.metadata.end_pos = uint64_t(number) * 10 + 5;
  return c;
}

// A local database with its chunk table, and the stored rows as
// "file|chunk|text|page" lines in a stable order.
class InsertChunks : public ::testing::Test {
 protected:
  InsertChunks() {
    char tmpl[] = "/tmp/pv_ragins_XXXXXX";
    dir = mkdtemp(tmpl);
    db = pv::runtime::block_on(connect_database((dir / "base.vexil").string())).value();
    EXPECT_TRUE(pv::runtime::block_on(db.init_table(2)).has_value());
  }
  ~InsertChunks() override { fs::remove_all(dir); }

  pv::Result<void, InsertError> insert(std::vector<DocumentChunk> chunks, std::vector<std::string> replaced) {
    EmbeddingsMap map;
    for (size_t i = 0; i < chunks.size(); ++i) map[chunks[i].id] = {float(i), 1.0f};
    return pv::runtime::block_on(db.insert_chunks(std::move(chunks), std::move(map), 2, std::move(replaced)));
  }
  vexildb::Table table() {
    auto guard = pv::runtime::block_on(db.connection->lock());
    return pv::runtime::block_on((*guard)->open_table("document_chunks")).value();
  }
  uint64_t version() { return pv::runtime::block_on(table()->version()).value(); }
  std::vector<std::string> rows() {
    auto stream = pv::runtime::block_on(table().query(vexildb::TableQuery{}));
    auto batches = pv::runtime::block_on(pv::query::collect(std::move(stream).value())).value();
    std::vector<std::string> out;
    for (const auto& b : batches) {
      auto text = col::as_string(*b.column_by_name("text"));
      auto file = col::as_string(*b.column_by_name("filename"));
      auto number = col::as_primitive<col::Int32Type>(*b.column_by_name("chunk_number"));
      auto page = col::as_primitive<col::Int32Type>(*b.column_by_name("page_number"));
      for (int64_t r = 0; r < b.num_rows(); ++r) {
        std::string p = page->is_null(r) ? "null" : std::to_string(page->value(r));
        out.push_back(fmt::format("{}|{}|{}|{}", file->value(r), number->value(r), text->value(r), p));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  RagDatabase db;
  config::console::Capture cap;
};

TEST_F(InsertChunks, ChangedFilesAreReplacedInOneCommit) {
  ASSERT_TRUE(insert({passage("1", "ancien début", "a.txt", 0), passage("2", "ancienne fin", "a.txt", 1),
                      passage("3", "autre", "b.txt", 0)},
                     {"a.txt", "b.txt"})
                  .has_value());
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"a.txt|0|ancien début|-1", "a.txt|1|ancienne fin|-1", "b.txt|0|autre|-1"}));
  const uint64_t before = version();
  // a.txt changed: its first passage is the same, the second is new.
  auto replaced = insert({passage("4", "ancien début", "a.txt", 0), passage("5", "nouvelle fin", "a.txt", 1),
                          passage("6", "ajout", "a.txt", 2), passage("7", "neuf", "c.txt", 0)},
                         {"a.txt", "c.txt"});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  EXPECT_EQ(version(), before + 1) << "one commit";
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.txt|0|ancien début|-1", "a.txt|1|nouvelle fin|-1",
                                              "a.txt|2|ajout|-1", "b.txt|0|autre|-1", "c.txt|0|neuf|-1"}));
  EXPECT_THAT(cap.out(), HasSubstr("Inserting 4 chunks into the database\n"
                                   "Successfully inserted 4 chunks into the database\n"));
  // Without replaced files the rows are only appended.
  ASSERT_TRUE(insert({passage("8", "autre", "b.txt", 0)}, {}).has_value());
  EXPECT_EQ(version(), before + 2);
  EXPECT_EQ(rows().size(), 6u);
}

// Two files of one name in different folders can share a passage at the
// same place; replacing a stored copy of it keeps one.
TEST_F(InsertChunks, APassageRepeatedUnderOneNameReplacesItsStoredCopy) {
  ASSERT_TRUE(insert({passage("1", "en-tête", "notes.txt", 0), passage("2", "ancien", "notes.txt", 1)}, {}).has_value());
  auto replaced = insert({passage("3", "en-tête", "notes.txt", 0), passage("4", "un", "notes.txt", 1),
                          passage("5", "en-tête", "notes.txt", 0), passage("6", "deux", "notes.txt", 1)},
                         {"notes.txt"});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
  EXPECT_EQ(rows(), (std::vector<std::string>{"notes.txt|0|en-tête|-1", "notes.txt|1|deux|-1",
                                              "notes.txt|1|un|-1"}));
}

// A search gives the stored rows back as chunks, nearest first, each time
// with new ids; the console follows every step, and a failing step names
// itself before its error.
TEST_F(InsertChunks, SearchGivesRowsBackAsChunks) {
  DocumentChunk paged = passage("1", "près", "a.txt", 0);
  paged.metadata.page_number = 3;
  DocumentChunk unnamed = passage("2", "loin", "b.txt", 1);
  unnamed.metadata.filename.reset();
  ASSERT_TRUE(insert({paged, unnamed, passage("3", "milieu", "c.txt", 2)}, {}).has_value());

  auto search = [&](std::vector<float> q) { return pv::runtime::block_on(search_similar_chunks(db, std::move(q), 5)); };
  auto first = search({0.0f, 1.0f});
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->size(), 3u) << "k = 5 over three rows";
  std::vector<std::string> texts;
  for (const auto& c : *first) texts.push_back(c.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"près", "loin", "milieu"}));
  const DocumentChunk& near = (*first)[0];
  EXPECT_EQ(near.metadata.filename, std::optional<std::string>("a.txt"));
  EXPECT_EQ(near.metadata.page_number, std::optional<uint32_t>(3));
  EXPECT_EQ(std::make_tuple(near.metadata.chunk_number, near.metadata.start_pos, near.metadata.end_pos),
            std::make_tuple(0u, uint64_t(0), uint64_t(5)));
  EXPECT_EQ(near.metadata.extra, (std::map<std::string, std::string>{{"source_type", "document"}}));
  // No name is stored as the empty name; no page as -1, read back as none.
  EXPECT_EQ((*first)[1].metadata.filename, std::optional<std::string>(""));
  EXPECT_EQ((*first)[1].metadata.page_number, std::nullopt);
  const std::string out = cap.out();
  EXPECT_THAT(out, HasSubstr("Starting vector search with query embedding length: 2, k: 5\nRetrieved "));
  EXPECT_THAT(out, HasSubstr(" batches from vector search\nVector search returning 3 chunks\n"));

  // Ids are not stored: the same row comes back with another id.
  auto second = search({0.0f, 1.0f});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 3u);
  EXPECT_NE((*second)[0].id, near.id);
  EXPECT_EQ((*second)[0].text, near.text);

  {
    // A question of another size matches no vector column.
    config::console::Capture wrong_size;
    auto wrong = search({0.0f, 1.0f, 2.0f});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_THAT(wrong_size.out(), HasSubstr("\nERROR: "));
    EXPECT_THAT(wrong_size.out(), HasSubstr(" failed: " + wrong.error() + "\n"));
    EXPECT_THAT(wrong_size.out(), ::testing::Not(HasSubstr("Vector search returning")));
  }
  // A database without the table: the open fails and says so.
  config::console::Capture fresh;
  auto empty = pv::runtime::block_on(connect_database((dir / "vide.vexil").string()));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  auto absent = pv::runtime::block_on(search_similar_chunks(*empty, {0.0f, 1.0f}, 5));
  ASSERT_FALSE(absent.has_value());
  EXPECT_THAT(fresh.out(), HasSubstr("ERROR: Failed to open table for search: " + absent.error() + "\n"));
  EXPECT_THAT(fresh.out(), ::testing::Not(HasSubstr("Vector search returning")));
}

// Sets or clears the immutable flag of a directory: no file can then be
// added to it, while the files in it stay readable. False when the file
// system or the process's rights do not allow it.
bool set_immutable(const fs::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(InsertChunks, AFailedWriteKeepsTheStoredRows) {
  ASSERT_TRUE(insert({passage("1", "ancien", "a.txt", 0), passage("2", "autre", "b.txt", 0)}, {}).has_value());
  const std::vector<std::string> stored = rows();
  const uint64_t before = version();
  // No new data file can be written, while the stored ones stay readable:
  // the new rows of a.txt cannot be stored, and its old ones must stay.
  const fs::path data = dir / "base.vexil" / "document_chunks.vexil" / "data";
  if (!set_immutable(data, true)) GTEST_SKIP() << "directories cannot be made immutable here";
  auto failed = insert({passage("3", "nouveau", "a.txt", 0)}, {"a.txt"});
  ASSERT_TRUE(set_immutable(data, false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(version(), before);
  EXPECT_EQ(rows(), stored);

  // Refusals before the write leave the table alone as well.
  auto missing = pv::runtime::block_on(db.insert_chunks({passage("3", "nouveau", "a.txt", 0)}, {}, 2, {"a.txt"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Embedding manquant pour chunk ID: 3");
  EXPECT_EQ(version(), before);
  EXPECT_EQ(rows(), stored);
}

}  // namespace
}  // namespace parlevox::rag::database
