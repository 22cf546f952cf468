// A table reading while another process commits versions of its dataset.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "chunk_tables.h"
#include "test_support.h"
#include "vexil/dataset/builder.h"
#include "vexildb/connection.h"
#include "vexildb/table/dataset.h"

extern char** environ;

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::ManualClock;
using testing::random_rows;
using testing::run;
using testing::TempDir;

// Run only inside the child process started below: adds rows to the table
// "docs" of the database directory it is given.
TEST(DISABLED_SecondProcessWriter, AddsRows) {
  const char* dir = std::getenv("VEXILDB_WRITER_DIR");
  const char* rows = std::getenv("VEXILDB_WRITER_ROWS");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(rows, nullptr);
  auto db = run(connection::connect(dir).execute());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto table = run(db.value()->open_table("docs"));
  ASSERT_TRUE(table.has_value()) << table.error().display();
  const int n = std::atoi(rows);
  auto added = run(table->add(chunk_reader(random_rows("w" + std::string(rows) + "-", n, 4, uint32_t(n)), 4)));
  ASSERT_TRUE(added.has_value()) << added.error().display();
}

// Adds `rows` rows to the table "docs" in `dir` from a process of its own.
void write_from_other_process(const std::string& dir, int rows) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=DISABLED_SecondProcessWriter.AddsRows"};
  std::vector<std::string> env = {"VEXILDB_WRITER_DIR=" + dir, "VEXILDB_WRITER_ROWS=" + std::to_string(rows)};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
}

// Three readers of one table while another process appends: without an
// interval, with interval zero, and with five seconds on a clock the test
// moves by hand (so that nothing depends on how fast the test runs).
TEST(SecondProcess, ReadsSeeItsVersionsAsTheIntervalSays) {
  TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  connection::TableCreateOptions o;
  o.name = "docs";
  ASSERT_TRUE(run(db->create_table(std::move(o), chunk_reader(random_rows("a", 3, 4, 1), 4))).has_value());

  auto open_with = [&](ConsistencyInterval interval) {
    auto req = connection::connect(dir.str());
    req.read_consistency_interval = interval;
    auto conn = run(req.execute()).value();
    return run(conn->open_table("docs")).value();
  };
  Table never = open_with(std::nullopt);
  Table always = open_with(std::chrono::nanoseconds(0));
  ManualClock clock;
  const ConsistencyInterval five = std::chrono::seconds(5);
  auto loaded = run(vexil::dataset::builder::DatasetBuilder::from_uri(dir.str() + "/docs.vexil").load());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  Table every5 = Table::make(std::make_shared<table::NativeTable>(
      "docs", dir.str() + "/docs.vexil",
      DatasetConsistencyWrapper::new_latest(std::move(loaded).value(), five, clock.fn()), five, std::nullopt));

  write_from_other_process(dir.str(), 2);
  struct Seen {
    uint64_t version, rows;
  };
  auto seen = [](const Table& t) { return Seen{run(t->version()).value(), run(t.count_rows()).value()}; };
  auto expect = [&](const Table& t, uint64_t version, uint64_t rows, const char* what) {
    Seen s = seen(t);
    EXPECT_EQ(s.version, version) << what;
    EXPECT_EQ(s.rows, rows) << what;
  };
  expect(never, 1, 3, "no interval");
  expect(always, 2, 5, "interval zero");
  clock.advance(std::chrono::milliseconds(4999));
  expect(every5, 1, 3, "five seconds, not yet");
  clock.advance(std::chrono::milliseconds(1));
  expect(every5, 2, 5, "five seconds, past");

  write_from_other_process(dir.str(), 4);
  expect(always, 3, 9, "interval zero");
  expect(every5, 2, 5, "five seconds after the last check");
  clock.advance(std::chrono::seconds(5));
  expect(every5, 3, 9, "five seconds, past");
  // A version operation moves even the table without an interval.
  expect(never, 1, 3, "no interval");
  ASSERT_TRUE(run(never->checkout_latest()).has_value());
  expect(never, 3, 9, "after checkout_latest");
  // A write through a table whose version is stale loses nothing of the
  // other process.
  write_from_other_process(dir.str(), 1);
  expect(every5, 3, 9, "five seconds after the last check");
  ASSERT_TRUE(run(every5.add(chunk_reader(random_rows("b", 1, 4, 9), 4))).has_value());
  expect(always, 5, 11, "after a write of the stale reader");
  expect(every5, 5, 11, "its own write");
}

}  // namespace
}  // namespace vexildb
