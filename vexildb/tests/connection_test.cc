#include "vexildb/connection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace vexildb::connection {
namespace {

using vexildb::testing::run;
using vexildb::testing::TempDir;

DatabaseRef open_db(const std::string& uri) {
  auto db = run(connect(uri).execute());
  EXPECT_TRUE(db.has_value()) << db.error().display();
  return db.value();
}

TEST(Connect, RefusalsAndLocationKinds) {
  auto remote = run(connect("db://my-project").execute());
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().display(),
            "Runtime error: cannot connect to VexilDb Cloud unless the 'remote' feature is enabled");

  TempDir dir;
  auto mirrored = run(connect("file://" + dir.str() + "/db?mirroredStore=/tmp/m").execute());
  ASSERT_FALSE(mirrored.has_value());
  EXPECT_EQ(mirrored.error().display(), "VexilDBError: not supported: mirrored store is not supported on windows");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "db"));

  // A relative-looking plain path: the directory and its parents appear.
  auto nested = dir.path() / "a" / "b" / "documents_database";
  auto db = open_db(nested.string());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(db->uri, nested.string());
  EXPECT_FALSE(db->query_string.has_value());
  EXPECT_TRUE(db->embedding_registry != nullptr);
  EXPECT_TRUE(db->embedding_registry->function_names().empty());

  // A URL: its query pairs (but engine and mirroredStore) travel to tables.
  auto url_db = open_db("file://" + dir.str() + "/u?a=1&b=x%20y");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "u"));
  ASSERT_TRUE(url_db->query_string.has_value());
  EXPECT_EQ(*url_db->query_string, "a=1&b=x+y");
  auto loc = url_db->table_uri("docs");
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(*loc, "file://" + dir.str() + "/u/docs.vexil?a=1&b=x+y");

  // "engine" names the scheme of the tables' locations, and travels no further.
  auto engine_db = open_db("file://" + dir.str() + "/e?engine=fast&a=1");
  EXPECT_EQ(engine_db->uri, "file+fast://" + dir.str() + "/e");
  EXPECT_EQ(engine_db->query_string, std::optional<std::string>("a=1"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "e"));

  // A directory that cannot be made: a file stands in the way.
  std::ofstream(dir.path() / "blocker") << "x";
  auto blocked = run(connect((dir.path() / "blocker" / "db").string()).execute());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::CreateDir);
  EXPECT_EQ(blocked.error().display().rfind(
                "Unable to created vexil dataset at " + (dir.path() / "blocker" / "db").string() + ": ", 0),
            0u);
  // The directory step alone: an existing directory is fine, a missing one
  // is made, and the failure under a file is the system's error.
  EXPECT_TRUE(ensure_local_directory(dir.str()).has_value());
  EXPECT_TRUE(ensure_local_directory((dir.path() / "x" / "y").string()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "x" / "y"));
  auto under_file = ensure_local_directory((dir.path() / "blocker" / "db").string());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), std::make_error_code(std::errc::not_a_directory));

  // A registry handed in is the one kept.
  auto registry = std::make_shared<MemoryRegistry>();
  auto req = connect(dir.str());
  req.embedding_registry = registry;
  auto with_registry = run(req.execute());
  ASSERT_TRUE(with_registry.has_value());
  EXPECT_EQ(database_embedding_registry(*with_registry.value()).get(), registry.get());

  // Storage options are for the store of a URL: a local directory is
  // opened without them, a URL keeps them for its tables.
  auto local_req = connect(dir.str());
  local_req.storage_options = {{"timeout", "30s"}};
  auto local = run(local_req.execute());
  ASSERT_TRUE(local.has_value()) << local.error().display();
  EXPECT_TRUE(local.value()->storage_options.empty());
  // The pairs of a URL's query (but engine and mirroredStore) stay in the
  // query string; the storage options are the request's own, unchanged.
  auto url_req = connect("file://" + dir.str() + "/with_options?engine=e&timeout=60s&b=x%20y");
  url_req.storage_options = {{"timeout", "30s"}, {"region", "eu"}};
  auto url = run(url_req.execute());
  ASSERT_TRUE(url.has_value()) << url.error().display();
  EXPECT_EQ(url.value()->storage_options, (std::map<std::string, std::string>{{"region", "eu"}, {"timeout", "30s"}}));
  EXPECT_EQ(url.value()->query_string, std::optional<std::string>("timeout=60s&b=x+y"));
}

// A location that names no directory of this machine is refused by its
// resolution, and nothing is made on its way: not the directory of the path
// a "file" URL of another host names here, nor the one a NUL byte would cut
// the name at.
TEST(Connect, LocationsOfNoLocalDirectoryMakeNothing) {
  TempDir dir;
  struct Case {
    std::string location;
    std::filesystem::path not_made;
    const char* text;  // begins the engine error's text
  };
  const Case cases[] = {
      {"file://elsewhere" + dir.str() + "/share", dir.path() / "share", "Invalid table location: "},
      {"file://" + dir.str() + "/a%00b", dir.path() / "a", "Invalid table location: "},
      {dir.str() + std::string("/c\0d", 4), dir.path() / "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = run(connect(c.location).execute());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Vexil);
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    EXPECT_FALSE(std::filesystem::exists(c.not_made));
  }
}

// Runs the body with the working directory changed, then puts it back.
template <class F>
void in_directory(const std::filesystem::path& dir, F body) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(before);
}

TEST(Connect, RelativeAndLookalikeLocations) {
  TempDir dir;
  in_directory(dir.path(), [&] {
    struct Case {
      std::string location;
      bool refused;
    };
    const Case cases[] = {
        // Not a URL: a local path, made with its parent.
        {"./documents_database/rag_database.vexil", false},
        // A drive letter is no one-letter scheme.
        {"C:\\data\\db", false},
        // Locations starting with "db" are refused before anything is made,
        // even a local folder.
        {"dbfiles", true},
        {"db/sub", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.location);
      auto db = run(connect(c.location).execute());
      EXPECT_EQ(std::filesystem::exists(dir.path() / c.location), !c.refused);
      if (c.refused) {
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), ErrorKind::Runtime);
        continue;
      }
      ASSERT_TRUE(db.has_value()) << db.error().display();
      EXPECT_EQ(db.value()->uri, c.location);
      EXPECT_TRUE(std::filesystem::is_directory(dir.path() / c.location));
    }

    // Two connections to one location are independent: a table made
    // through one is seen by the other, each with its own registry.
    auto a = run(connect("./documents_database/rag_database.vexil").execute());
    auto b = run(connect("./documents_database/rag_database.vexil").execute());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a.value().get(), b.value().get());
    EXPECT_NE(a.value()->embedding_registry.get(), b.value()->embedding_registry.get());
    auto schema = pv::columnar::Schema::make({pv::columnar::Field::make("id", pv::columnar::DataType::int64(), false)});
    ASSERT_TRUE(run(a.value()->create_empty_table("docs", schema)).has_value());
    EXPECT_EQ(run(b.value()->table_names()).value(), (std::vector<std::string>{"docs"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "documents_database" / "rag_database.vexil" / "docs.vexil"));

    // A file-object-store location is a URL to its store: the connection
    // makes no directory for it (nor one named after its text here); the
    // store makes what a table writes.
    const auto target = dir.path() / "object_store_db";
    auto fos = run(connect("file-object-store://" + target.string()).execute());
    ASSERT_TRUE(fos.has_value()) << fos.error().display();
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "file-object-store:"));
    ASSERT_TRUE(run(fos.value()->create_empty_table("docs", schema)).has_value());
    EXPECT_EQ(run(fos.value()->table_names()).value(), (std::vector<std::string>{"docs"}));
    EXPECT_TRUE(std::filesystem::is_directory(target / "docs.vexil"));
  });
}

TEST(Connect, TableLocationsAndDisplay) {
  TempDir dir;
  auto db = open_db(dir.str());
  EXPECT_EQ(db->table_uri("docs").value(), dir.str() + "/docs.vexil");
  auto bad = db->table_uri("my table");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidTableName);
  EXPECT_EQ(db->display(), "NativeDatabase(uri=" + dir.str() + ", read_consistency_interval=None)");

  auto req = connect(dir.str());
  req.read_consistency_interval = std::chrono::milliseconds(1500);
  auto timed = run(req.execute());
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timed.value()->display(), "NativeDatabase(uri=" + dir.str() + ", read_consistency_interval=1.5s)");
  EXPECT_EQ(interval_display(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(interval_display(std::chrono::milliseconds(250)), "0.25s");

  // The debug form shows every field of the record, in its order.
  const std::string debug = pv::debug_string(*db);
  ASSERT_EQ(debug.rfind("Database { object_store: ObjectStore { ", 0), 0u) << debug;
  size_t at = 0;
  for (const char* field :
       {"query_string: None", "uri: ", "base_path: ", "store_wrapper: None", "read_consistency_interval: None",
        "storage_options: {}", "embedding_registry: MemoryRegistry { functions: {} }"}) {
    auto next = debug.find(field, at);
    ASSERT_NE(next, std::string::npos) << field << " after " << at << " in " << debug;
    at = next;
  }
}

// The values of a location's query pairs may be credentials: the texts that
// show a connection or its tables name the keys and never the values, while
// the table's location itself keeps them.
TEST(Connect, ShownTextsKeepQueryValuesOut) {
  TempDir dir;
  auto db = open_db("file://" + dir.str() + "/q?access_key=AKIDSECRET&token=t%20ok&flag");
  ASSERT_EQ(db->query_string, std::optional<std::string>("access_key=AKIDSECRET&token=t+ok&flag="));
  EXPECT_EQ(db->table_uri("docs").value(),
            "file://" + dir.str() + "/q/docs.vexil?access_key=AKIDSECRET&token=t+ok&flag=");
  const std::string debug = pv::debug_string(*db);
  EXPECT_EQ(debug.find("AKIDSECRET"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("t+ok"), std::string::npos) << debug;
  EXPECT_NE(debug.find("query_string: Some(\"access_key=***&token=***&flag=***\")"), std::string::npos) << debug;

  auto schema = pv::columnar::Schema::make({pv::columnar::Field::make("id", pv::columnar::DataType::int64(), false)});
  // A store URL whose tables can be made: their handles show the keys only.
  auto store_db = open_db("file-object-store://" + dir.str() + "/s?access_key=AKIDSECRET&token=t%20ok&flag");
  auto table = run(store_db->create_empty_table("docs", schema));
  ASSERT_TRUE(table.has_value()) << table.error().display();
  auto opened = run(store_db->open_table("docs"));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  for (const Table* t : {&table.value(), &opened.value()}) {
    EXPECT_EQ(t->display(), "NativeTable(docs, uri=file-object-store://" + dir.str() +
                                "/s/docs.vexil?access_key=***&token=***&flag=***, read_consistency_interval=None)");
    const std::string table_debug = pv::debug_string(*t->inner());
    EXPECT_EQ(table_debug.find("AKIDSECRET"), std::string::npos) << table_debug;
  }
}

// What the engine refuses while a table is created or opened comes as a
// Vexil error carrying the engine's error.
// A database named by a "file" URL holds tables as one named by its path
// does: a table is created where no directory stands yet, and opens again;
// a table that was never made is still not found.
TEST(Connect, FileUrlDatabasesCreateAndOpenTables) {
  TempDir dir;
  namespace cl = pv::columnar;
  auto plain = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), true)});
  for (const std::string& location : {"file://" + dir.str() + "/u", dir.str() + "/p"}) {
    SCOPED_TRACE(location);
    auto db = open_db(location);
    auto created = run(db->create_empty_table("plain", plain));
    ASSERT_TRUE(created.has_value()) << created.error().display();
    TableOpenOptions open;
    open.name = "plain";
    auto opened = run(db->open_table(std::move(open)));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    TableOpenOptions missing;
    missing.name = "never_made";
    auto absent = run(db->open_table(std::move(missing)));
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind(), ErrorKind::TableNotFound) << absent.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / (location.back() == 'u' ? "u" : "p") / "never_made.vexil"));
  }
}

TEST(Connect, EngineRefusalsOfCreateAndOpenAreVexilErrors) {
  TempDir dir;
  auto db = open_db(dir.str());
  namespace cl = pv::columnar;
  auto twice = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), true), cl::Field::make("id", cl::DataType::utf8(), true)});
  auto created = run(db->create_empty_table("twice", twice));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ErrorKind::Vexil) << created.error().display();

  auto plain = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), true)});
  ASSERT_TRUE(run(db->create_empty_table("plain", plain)).has_value());
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "plain.vexil" / "_versions"))
    std::ofstream(e.path(), std::ios::trunc) << "not a manifest";
  TableOpenOptions open;
  open.name = "plain";
  auto opened = run(db->open_table(std::move(open)));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Vexil) << opened.error().display();
}

TEST(Connect, ListingRenameAndDrops) {
  TempDir dir;
  // "x%41.vexil": a directory whose stored name holds an escape.
  for (const char* d : {"alpha.vexil", "beta.vexil", ".vexil", "gamma.VEXIL", "x%41.vexil"}) {
    std::filesystem::create_directories(dir.path() / d);
  }
  std::ofstream(dir.path() / "alpha.vexil" / "data.bin") << "rows";
  std::ofstream(dir.path() / "notes.txt") << "mine";
  auto db = open_db(dir.str());

  struct Case {
    TableNamesOptions options;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, {"alpha", "beta", "x%41"}},          {{std::string("alpha"), std::nullopt}, {"beta", "x%41"}},
      {{std::nullopt, 1u}, {"alpha"}},          {{std::nullopt, 0u}, {}},
      {{std::string("zzz"), std::nullopt}, {}}, {{std::string("a"), 5u}, {"alpha", "beta", "x%41"}},
  };
  for (const auto& c : cases) {
    auto names = run(db->table_names(c.options));
    ASSERT_TRUE(names.has_value()) << names.error().display();
    EXPECT_EQ(names.value(), c.names);
  }

  auto renamed = run(db->rename_table("alpha", "omega"));
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().display(), "VexilDBError: not supported: rename_table is not supported in VexilDB OSS");

  auto missing = run(db->drop_table("nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Table 'nothing' was not found");
  auto escaping = run(db->drop_table(".."));
  // ".." is a valid name: its directory "...vexil" is one plain segment.
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().kind(), ErrorKind::TableNotFound);

  ASSERT_TRUE(run(db->drop_table("alpha")).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "alpha.vexil"));
  EXPECT_EQ(run(db->table_names()).value(), (std::vector<std::string>{"beta", "x%41"}));

  // Dropping the database takes the table directories and nothing else.
  ASSERT_TRUE(run(db->drop_database()).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "beta.vexil"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x%41.vexil"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".vexil"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "gamma.VEXIL"));
}

// A drop takes the name as it is given, not as a table name: the one
// directory it names under the database directory goes, or the table is not
// found. No name reaches another directory, inside the database or outside.
TEST(Connect, DropTableRemovesOnlyTheDirectoryItsNameGives) {
  TempDir dir;
  const auto root = dir.path() / "db";
  for (const char* d : {"my table.vexil", ".vexil", "kept.vexil", "kept.vexil/inner.vexil"})
    std::filesystem::create_directories(root / d);
  std::filesystem::create_directories(dir.path() / "x.vexil");
  std::ofstream(root / "kept.vexil" / "data.bin") << "rows";
  auto db = open_db(root.string());

  struct Case {
    const char* name;
    bool removed;                        // else TableNotFound
    std::optional<std::string> removes;  // the directory that goes, under the database
  };
  const Case cases[] = {
      {"my table", true, "my table.vexil"},
      {"", true, ".vexil"},
      {"../x", false, std::nullopt},
      {"..", false, std::nullopt},
      {"kept.vexil/inner", false, std::nullopt},
      {"kept\\x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dropped = run(db->drop_table(c.name));
    if (c.removed) {
      ASSERT_TRUE(dropped.has_value()) << dropped.error().display();
      EXPECT_FALSE(std::filesystem::exists(root / *c.removes));
    } else {
      ASSERT_FALSE(dropped.has_value());
      EXPECT_EQ(dropped.error().kind(), ErrorKind::TableNotFound) << dropped.error().display();
      EXPECT_EQ(dropped.error().display(), std::string("Table '") + c.name + "' was not found");
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "x.vexil"));
    EXPECT_TRUE(std::filesystem::exists(root / "kept.vexil" / "inner.vexil"));
    EXPECT_TRUE(std::filesystem::exists(root / "kept.vexil" / "data.bin"));
  }
}

// Every entry the listing counts as a table goes with the database, a plain
// file named like a table directory included; the user's other files stay.
TEST(Connect, DropDatabaseTakesEveryTableEntry) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "docs.vexil" / "_versions");
  std::ofstream(dir.path() / "docs.vexil" / "_versions" / "1.manifest") << "m";
  std::ofstream(dir.path() / "loose.vexil") << "not a directory";
  std::ofstream(dir.path() / "notes.txt") << "mine";
  auto db = open_db(dir.str());
  EXPECT_EQ(run(db->table_names()).value(), (std::vector<std::string>{"docs", "loose"}));

  auto dropped = run(db->drop_database());
  ASSERT_TRUE(dropped.has_value()) << dropped.error().display();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "docs.vexil"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "loose.vexil"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notes.txt"));
  EXPECT_TRUE(run(db->table_names()).value().empty());
}

}  // namespace
}  // namespace vexildb::connection
