// Latency of a commit of a one-fragment append to a local dataset of 1,000
// versions, beside the file steps such a commit needs done by hand: the
// listing of "_versions", the transaction file put (temporary file, flush,
// rename, directory flush), the staged manifest (write, flush), the
// no-replace rename and the directory flush. Both report p50 and p99 in
// milliseconds.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "vexil/dataset/builder.h"
#include "vexil/dataset/commit.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/io/commit/naming.h"

namespace {

namespace fs = std::filesystem;
namespace tf = vexil_table::format;
namespace vc = vexil_table::io::commit;
namespace col = vexil_core::datatypes::col;
using pv::runtime::block_on;
using namespace vexil::dataset;

constexpr int kVersions = 1000;

tf::Schema schema() {
  col::Schema as(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("text", col::DataType::utf8(), true)});
  return vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
}

// Only describes a data file; none is written. The commits timed here therefore carry metadata
// alone.
tf::Fragment one_fragment(uint64_t rows) {
  tf::Fragment f;
  f.files.push_back(tf::DataFile{fmt::format("{}.vx", rows), {0, 1}, {0, 1}, 2, 0});
  f.physical_rows = rows;
  return f;
}

// The version read also serves as row count and file name, so appending to version 7 names "7.vx"
// with 7 rows, and successive appends name different files.
Transaction append_of(uint64_t read_version) {
  return new_transaction(read_version, Operation{op::Append{{one_fragment(read_version)}}});
}

// A dataset of 1,000 versions, made once.
struct Prepared {
  // Must stay declared before the uri, which is built from it during initialisation.
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-dataset-{}", std::random_device{}());
  std::string uri = (dir / "ds.vexil").string();
  Dataset newest;
  Prepared() {
    CommitRequest first(uri);
    // The by-hand side parses and writes V2 names, so the dataset it copies has to use them too.
    first.v2_manifest_paths = true;
    std::vector<tf::Fragment> fs = {one_fragment(1)};
    newest = block_on(std::move(first).commit(
                          new_transaction(0, Operation{op::Overwrite{std::move(fs), schema(), std::nullopt}})))
                 .value();
    // The overwrite makes version 1 and each append adds one, so 999 appends follow. Each starts
    // from the dataset the last one returned. The finished manifest lists 1,000 fragments.
    while (newest.version() < kVersions)
      newest =
          block_on(CommitRequest(std::make_shared<const Dataset>(newest)).commit(append_of(newest.version()))).value();
  }
  ~Prepared() { fs::remove_all(dir); }
};

// Built at the first call, outside the timed loop, and removed with its directory at process exit.
Prepared& prepared() {
  static Prepared p;
  return p;
}

// Used on directories: a rename is sure to survive a crash only once the directory holding the
// name has been flushed.
void flush_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags);
  ::fsync(fd);
  ::close(fd);
}

void write_flushed(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // Truncation keeps bytes of an earlier, longer file from remaining after the new content.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fdatasync(fd);
  ::close(fd);
}

// The same steps by hand on a copy of the dataset (the engine never sees
// these files).
struct ByHand {
  fs::path root;
  fs::path versions;
  fs::path txns;
  tf::Manifest manifest;
  // The copy and the manifest must describe the same version, so both come from the prepared
  // dataset. The root lies inside its directory and is deleted along with it.
  explicit ByHand(Prepared& p) : root(p.dir / "by-hand.vexil"), manifest(p.newest.manifest()) {
    // Clears the copy of an earlier run, whose extra versions would no longer match the manifest.
    fs::remove_all(root);
    fs::copy(p.dir / "ds.vexil", root, fs::copy_options::recursive);
    versions = root / "_versions";
    txns = root / "_transactions";
  }
  void commit() {
    // The newest version from the listing.
    uint64_t newest = 0;
    DIR* dp = ::opendir(versions.c_str());
    // Entries come in no set order, so all are read and the largest version kept. Names that give
    // no version are passed over.
    while (struct dirent* e = ::readdir(dp)) {
      auto v = vc::parse_manifest_version(vc::ManifestNamingScheme::V2, e->d_name);
      if (v) newest = std::max(newest, *v);
    }
    ::closedir(dp);
    // The transaction file.
    auto txn = append_of(newest);
    auto txn_bytes = transaction_to_pb(txn).value().encode();
    const fs::path txn_path = txns / fmt::format("{}-{}.txn", txn.read_version, txn.uuid);
    // The temporary file sits in the same directory, so the rename stays within one file system
    // and the final name never shows a half-written file.
    const fs::path tmp = txn_path.string() + ".tmp";
    write_flushed(tmp, txn_bytes);
    ::rename(tmp.c_str(), txn_path.c_str());
    flush_path(txns, O_RDONLY | O_DIRECTORY);
    // The next manifest, staged, then renamed into place.
    manifest.version = newest + 1;
    // The whole list is copied, extended and wrapped again, so this step and the encoding grow
    // with the number of fragments.
    std::vector<tf::Fragment> fragments = *manifest.fragments;
    fragments.push_back(one_fragment(newest));
    // The new id is one above the highest so far, and the maximum moves with it, so ids do not
    // repeat.
    fragments.back().id = manifest.max_fragment_id + 1;
    manifest.max_fragment_id += 1;
    manifest.fragments = tf::make_fragments(std::move(fragments));
    auto body = vexil_table::pb::encode_manifest(tf::manifest_to_pb(manifest).value());
    // The file is a 4-byte length, the body and a 16-byte tail. The tail holds the offset 0, where
    // the length starts, then zero bytes from the resize, then "VEXL" in the last four. A body of
    // 1,000 bytes gives 1,020 in all, with the tail at 1,004.
    std::vector<uint8_t> file(4);
    const uint32_t len = uint32_t(body.size());
    std::memcpy(file.data(), &len, 4);
    file.insert(file.end(), body.begin(), body.end());
    const uint64_t pos = 0;
    file.resize(file.size() + 16);
    std::memcpy(file.data() + file.size() - 16, &pos, 8);
    std::memcpy(file.data() + file.size() - 4, "VEXL", 4);
    const fs::path final_path = versions / vc::manifest_file_name(vc::ManifestNamingScheme::V2, newest + 1);
    const fs::path staged = final_path.string() + "-staged";
    // The content is flushed before it gets its final name, so that name never stands for missing
    // data. The rename that follows refuses to replace an existing file, so a version can be
    // claimed only once.
    write_flushed(staged, file);
    ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
    flush_path(versions, O_RDONLY | O_DIRECTORY);
  }
};

// One engine commit and one commit by hand per iteration, alternating, so
// both meet the same disk load.
void BM_AppendCommitBesideByHand(benchmark::State& state) {
  Prepared& p = prepared();
  ByHand hand(p);
  Dataset ds = p.newest;
  std::vector<double> engine_ms, hand_ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Each append reads the version the previous iteration committed, so it is never behind the
    // newest one.
    auto out = block_on(CommitRequest(std::make_shared<const Dataset>(ds)).commit(append_of(ds.version())));
    auto t1 = std::chrono::steady_clock::now();
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    ds = std::move(out).value();
    hand.commit();
    auto t2 = std::chrono::steady_clock::now();
    engine_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    hand_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // Hands the advanced dataset back, so that another run copies files and manifest of the same
  // version.
  p.newest = ds;
  std::sort(engine_ms.begin(), engine_ms.end());
  std::sort(hand_ms.begin(), hand_ms.end());
  // Without samples, as when the first commit fails, the size minus one below would wrap round and
  // the index would be out of range.
  if (engine_ms.empty()) return;
  auto at = [](const std::vector<double>& v, size_t permille) {
    // With 300 sorted samples, 500 gives index 150 and 990 gives index 297. The minimum keeps the
    // index on the last sample at most.
    return v[std::min(v.size() - 1, v.size() * permille / 1000)];
  };
  state.counters["engine_p50_ms"] = at(engine_ms, 500);
  state.counters["engine_p99_ms"] = at(engine_ms, 990);
  state.counters["hand_p50_ms"] = at(hand_ms, 500);
  state.counters["hand_p99_ms"] = at(hand_ms, 990);
  state.counters["ratio_p50"] = at(engine_ms, 500) / at(hand_ms, 500);
  state.counters["ratio_p99"] = at(engine_ms, 990) / at(hand_ms, 990);
}
// The fixed count takes the dataset from version 1,000 to 1,300, so the directory listed stays
// near the intended size.
BENCHMARK(BM_AppendCommitBesideByHand)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
