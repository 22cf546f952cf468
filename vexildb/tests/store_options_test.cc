// What a table's reads and writes are given of the connection: storage
// options and the store wrapper (the mirror).
#include <gtest/gtest.h>

#include "chunk_tables.h"
#include "pv/objectstore/local.h"
#include "test_support.h"
#include "vexildb/connection.h"
#include "vexildb/io/object_store.h"
#include "vexildb/table/engine.h"

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::random_rows;
using testing::run;
using testing::TempDir;

// The merge goes key by key: a key the table already has keeps its value, so "k" stays "table",
// and a key only the connection has is added, here "region" with "eu". Wrappers do not merge, and
// having one on both sides is an error.
TEST(StoreOptions, TableOptionsWinConnectionOptionsFillIn) {
  std::optional<std::map<std::string, std::string>> own = std::map<std::string, std::string>{{"k", "table"}};
  std::map<std::string, std::string> conn = {{"k", "connection"}, {"region", "eu"}};
  auto p = inherited_store_params(own, nullptr, conn, nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->storage_options->at("k"), "table");
  EXPECT_EQ(p->storage_options->at("region"), "eu");
  // With no options of its own the table takes the connection's, so "k" now reads "connection".
  auto none = inherited_store_params(std::nullopt, nullptr, conn, nullptr);
  EXPECT_EQ(none->storage_options->at("k"), "connection");

  TempDir dir;
  auto wrapper = std::make_shared<io::object_store::MirroringObjectStoreWrapper>(
      std::make_shared<pv::objectstore::LocalFileSystem>(dir.path()));
  // Both sides pass the very same wrapper, and that is still refused.
  auto twice = inherited_store_params(own, wrapper, conn, wrapper);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().display(), "can not patch param because object store is already set");
}

TEST(StoreOptions, ConnectionWrapperMirrorsTableWrites) {
  TempDir dir, mirror;
  auto opened = run(connection::connect(dir.str()).execute()).value();
  auto db = std::make_shared<connection::Database>(*opened);
  // The wrapper is set on a copy of the opened database, before any table is made through it, so
  // both writes below pass through the mirror.
  db->store_wrapper = std::make_shared<io::object_store::MirroringObjectStoreWrapper>(
      std::make_shared<pv::objectstore::LocalFileSystem>(mirror.path()));
  connection::TableCreateOptions o;
  o.name = "docs";
  auto t = run(db->create_table(std::move(o), chunk_reader(random_rows("m", 4, 8, 1), 8)));
  ASSERT_TRUE(t.has_value()) << t.error().display();
  ASSERT_TRUE(run(t->add(chunk_reader(random_rows("n", 4, 8, 2), 8))).has_value());

  // Every file of the table has its copy under the mirror's root, at the
  // same relative place.
  size_t data_files = 0, manifests = 0;
  // Taking the path relative to "/" drops its leading slash. Joining an absolute path to the
  // mirror's root would replace that root, and the check would find the original file instead of
  // its copy.
  auto rel = std::filesystem::relative(dir.path() / "docs.vexil", "/");
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "docs.vexil")) {
    if (!e.is_regular_file()) continue;
    auto copy = mirror.path() / rel / std::filesystem::relative(e.path(), dir.path() / "docs.vexil");
    EXPECT_TRUE(std::filesystem::exists(copy)) << copy;
    if (e.path().extension() == ".vexil") ++data_files;
    if (e.path().extension() == ".manifest") ++manifests;
  }
  // The create and the add each leave one data file and one manifest. Without these counts the
  // loop would also pass on an empty folder.
  EXPECT_EQ(data_files, 2u);
  EXPECT_EQ(manifests, 2u);

  // Opening with a wrapper of its own on such a connection is refused.
  connection::TableOpenOptions open;
  open.name = "docs";
  open.store_wrapper = db->store_wrapper;
  auto refused = run(db->open_table(std::move(open)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace vexildb
