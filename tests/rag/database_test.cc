#include "rag/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/console.h"
#include "pv/runtime/runtime.h"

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
  pv::Result<VectorDatabase, std::string> connect(std::string location) {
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
  EXPECT_THAT(below_file.error(), StartsWith("Unable to created vexil dataset at fichier/rag_database.vexil"));

  auto mirrored = connect("file://" + dir.string() + "/base?mirroredStore=" + dir.string() + "/miroir");
  ASSERT_FALSE(mirrored.has_value());
  EXPECT_THAT(mirrored.error(), HasSubstr("mirrored store is not supported on windows"));
  EXPECT_FALSE(fs::exists(dir / "miroir"));
  // Failures print nothing after the first line.
  EXPECT_THAT(cap.out(), ::testing::Not(HasSubstr("Successfully connected")));
}

}  // namespace
}  // namespace parlevox::rag::database
