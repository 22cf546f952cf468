/*
 * Times two ways of making a small change durable, a manifest published by rename and a one-row
 * SQLite transaction, and two ways of reading a directory of 10,000 version files, the
 * newest-version lookup and a bare listing. The commit pair counts one item per commit, so their
 * rates compare directly. Each benchmark works in its own randomly named directory under the
 * system's temporary path and removes it afterwards.
 */
#include <dirent.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pv/runtime/runtime.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/rename.h"
#include "vexil_table/io/manifest.h"

namespace {

namespace fs = std::filesystem;
namespace vc = vexil_table::io::commit;
namespace vf = vexil_table::format;
using pv::runtime::block_on;

fs::path fresh_dir(const char* name) {
  fs::path p = fs::temp_directory_path() / fmt::format("{}-{}", name, std::random_device{}());
  fs::create_directories(p);
  return p;
}

// Arguments are taken by value so that the coroutine's frame holds its own handles across the
// suspension. A failed commit comes back as false, without its error.
pv::runtime::Task<bool> commit_version(vc::CommitHandlerPtr h, vexil_io::ObjectStorePtr store,
                                       pv::objectstore::Path base, uint64_t version) {
  // An empty schema and no fragments keep the manifest tiny, so the figure shows the cost of
  // publishing, not of encoding.
  auto m = vf::manifest_new(vf::Schema{}, vf::make_fragments({}), vf::data_storage_format_default(), std::nullopt);
  m.version = version;
  auto r = co_await h->commit(m, std::nullopt, base, store, &vexil_table::io::manifest::write_manifest_file_to_path,
                              vc::ManifestNamingScheme::V2);
  co_return r.has_value();
}

// One iteration: one published version (stage, fsync, rename, fsync of the
// directory).
void BM_LocalRenameCommit(benchmark::State& state) {
  fs::path dir = fresh_dir("bench-commit");
  auto opened = vexil_io::object_store::object_store_from_path_with_scheme((dir / "ds").string(), "file").value();
  auto store = std::make_shared<vexil_io::ObjectStore>(std::move(opened.first));
  auto h = std::make_shared<vc::RenameCommitHandler>();
  uint64_t v = 0;
  for (auto _ : state) {
    // Versions run 1, 2, 3 and so on, so each commit claims a name not yet taken, and v ends as
    // the item count.
    if (!block_on(commit_version(h, store, opened.second, ++v))) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(v));
  fs::remove_all(dir);
}
// The fixed count makes every run grow the directory to the same size. Real time is used because
// waiting for the disk uses no CPU time.
BENCHMARK(BM_LocalRenameCommit)->Iterations(1000)->UseRealTime();

// One iteration: one committed transaction of one row.
void BM_SqliteWalCommit(benchmark::State& state) {
  fs::path dir = fresh_dir("bench-sqlite");
  sqlite3* db = nullptr;
  sqlite3_open((dir / "db.sqlite").c_str(), &db);
  // In WAL mode, synchronous=FULL syncs the log at each commit. With NORMAL a commit could return
  // before its data is on disk, and the comparison with the fsyncing rename would not hold.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE v(id INTEGER, body BLOB);", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?, zeroblob(200))", -1, &ins, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(ins, 1, ++n);
    sqlite3_step(ins);
    // A statement that has been stepped must be reset before a new value can be bound to it.
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The statement goes first, as sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.SetItemsProcessed(n);
  fs::remove_all(dir);
}
BENCHMARK(BM_SqliteWalCommit)->Iterations(1000)->UseRealTime();

struct LargeVersionsDir {
  fs::path dir = fresh_dir("bench-versions");
  LargeVersionsDir() {
    fs::create_directories(dir / "ds" / "_versions");
    // The files hold one byte and no manifest, so a lookup can learn the version only from their
    // names.
    for (uint64_t v = 1; v <= 10000; ++v)
      std::ofstream(dir / "ds" / "_versions" / vc::manifest_file_name(vc::ManifestNamingScheme::V2, v)) << "m";
  }
  ~LargeVersionsDir() { fs::remove_all(dir); }
};

void BM_NewestVersionOf10000(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static builds the 10,000 files once and removes them at process exit.
  static LargeVersionsDir d;
  auto opened = vexil_io::object_store::object_store_from_path_with_scheme((d.dir / "ds").string(), "file").value();
  for (auto _ : state) {
    auto r = vc::latest_location_local(opened.second);
    // Covers a failed lookup, a directory reported as empty and a wrong version, in that order, so
    // the value is read only when present.
    if (!r || !r.value() || r.value()->version != 10000) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NewestVersionOf10000);

void BM_BareReaddirOf10000(benchmark::State& state) {
  // A separate static from the one in the lookup benchmark, so either can run alone.
  static LargeVersionsDir d;
  std::string path = (d.dir / "ds" / "_versions").string();
  for (auto _ : state) {
    DIR* dp = ::opendir(path.c_str());
    size_t n = 0;
    while (struct dirent* e = ::readdir(dp)) n += e->d_name[0] != '.';
    ::closedir(dp);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareReaddirOf10000);

}  // namespace
