// A manifest of 10,000 fragments written to and read from a local directory
// through the manifest file writer and reader, beside the floor a file of
// the same bytes costs: pwrite/pread of the bytes plus the reference
// protobuf code serialising and parsing the same message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "proto/table.pb.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/io/manifest.h"

namespace {

namespace fs = std::filesystem;
namespace tf = vexil_table::format;
namespace vd = vexil_core::datatypes;
using pv::runtime::block_on;

constexpr int kFragments = 10000;

// Built from constants and loop counters alone, so each call yields the same message and the two
// benchmarks below work on identical content. Twelve columns are declared, and each fragment's
// single data file lists all twelve.
tf::Manifest big_manifest() {
  tf::Schema s;
  for (int i = 0; i < 12; ++i) {
    vd::Field f;
    f.name = "column_" + std::to_string(i);
    f.id = i;
    f.logical_type = vd::LogicalType(i % 2 ? "string" : "int64");
    s.fields.push_back(std::move(f));
  }
  std::vector<tf::Fragment> fragments;
  fragments.reserve(kFragments);
  for (int i = 0; i < kFragments; ++i) {
    tf::Fragment f;
    f.id = static_cast<uint64_t>(i);
    // The row count cycles from 1024 to 1030: fragment 9 gets 1024 + 9 % 7 = 1026.
    f.physical_rows = 1024u + static_cast<uint64_t>(i % 7);
    // Adding i to 100000 keeps the number at six digits up to the last fragment (109999), so all
    // paths have the same length.
    tf::DataFile df{"data/0b1e2c5a-" + std::to_string(100000 + i) + "-4d1f-9a7e-1c2b3d4e5f60.vexil", {}, {}, 2, 1};
    for (int c = 0; c < 12; ++c) {
      df.fields.push_back(c);
      df.column_indices.push_back(c);
    }
    f.files.push_back(std::move(df));
    // Fragments 0, 10, 20 and so on carry a deletion file, 1,000 of the 10,000. XOR with i gives
    // each of them a different id.
    if (i % 10 == 0)
      f.deletion_file = tf::DeletionFile{3, 0x9e3779b97f4a7c15ull ^ uint64_t(i), tf::DeletionFileType::Bitmap, 17};
    f.row_id_meta = tf::RowIdMeta::inline_bytes({0x0a, 0x06, 0x0a, 0x04, 0x08, 0x00, 0x10, 0x80, 0x08});
    fragments.push_back(std::move(f));
  }
  tf::Manifest m = tf::manifest_new(std::move(s), tf::make_fragments(std::move(fragments)),
                                    tf::data_storage_format_default(), std::nullopt);
  m.version = 42;
  m.timestamp_nanos = static_cast<tf::u128>(1760000000123456789ull);
  m.reader_feature_flags = 3;
  m.writer_feature_flags = 3;
  // Ids start at 0, so the highest one is 9,999. Keep this in step with the loop above if the
  // numbering changes.
  m.max_fragment_id = kFragments - 1;
  return m;
}

// The path member is initialised before the constructor body runs, so the directory created is the
// one the destructor removes, also when a benchmark returns early.
struct Dir {
  fs::path path = fs::canonical(fs::temp_directory_path()) / ("vexil-bench-" + std::to_string(std::random_device{}()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

void BM_ManifestFile_WriteRead(benchmark::State& state) {
  Dir dir;
  auto [raw, base] = vexil_io::object_store::object_store_from_path(dir.path.string()).value();
  auto store = std::make_shared<vexil_io::ObjectStore>(raw);
  tf::Manifest m = big_manifest();
  // Named for the version it records: a manifest under another version's
  // name is refused on read.
  auto path = base.child(std::to_string(m.version) + ".manifest");
  size_t bytes = 0;
  for (auto _ : state) {
    if (!block_on(vexil_table::io::manifest::write_manifest_file_to_path(store, m, std::nullopt, path))) {
      // SkipWithError only marks the run as failed. The break is what leaves the loop, and it
      // keeps the code below from using a failed result.
      state.SkipWithError("write failed");
      break;
    }
    auto back = block_on(vexil_table::io::manifest::read_manifest(store, path, std::nullopt));
    if (!back) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(back.value().fragments->size());
    // The size is taken from the local file system, not from the store, so it counts what the
    // writer really put on disk.
    bytes = fs::file_size(dir.path / path.filename());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ManifestFile_WriteRead)->Unit(benchmark::kMillisecond);

// The floor: the reference code on the same message, and the file's bytes
// written and read back with plain system calls.
void BM_Reference_PwritePreadLibprotobuf(benchmark::State& state) {
  Dir dir;
  // The message goes through the project's own encoder once, outside the timed loop, and is parsed
  // into the reference class. The loop then handles only the reference object.
  auto ours = tf::manifest_to_pb(big_manifest()).value().encode();
  ::vexil::table::Manifest ref;
  if (!ref.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) {
    state.SkipWithError("reference parse failed");
    return;
  }
  const std::string file = (dir.path / "1.manifest").string();
  for (auto _ : state) {
    std::string body;
    ref.SerializeToString(&body);
    std::string out;
    // The 20 extra bytes are the 4-byte length, the 8-byte position and the 8 closing bytes. A
    // body of 1,000 bytes makes a file of 1,020.
    out.reserve(body.size() + 20);
    uint32_t len = static_cast<uint32_t>(body.size());
    out.append(reinterpret_cast<const char*>(&len), 4);
    out += body;
    uint64_t pos = 0;
    out.append(reinterpret_cast<const char*>(&pos), 8);
    // The explicit count of 8 is needed because the literal starts with zero bytes: an append that
    // looked for a terminator would add nothing.
    out.append("\0\0\1\0VEXL", 8);
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (::pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) state.SkipWithError("pwrite");
    ::close(fd);
    fd = ::open(file.c_str(), O_RDONLY);
    std::string in(out.size(), '\0');
    if (::pread(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size())) state.SkipWithError("pread");
    ::close(fd);
    ::vexil::table::Manifest parsed;
    // Skips the 4-byte length and leaves out all 20 framing bytes, so the parser gets exactly the
    // body. Both numbers must follow any change to the framing above.
    parsed.ParseFromArray(in.data() + 4, static_cast<int>(in.size() - 20));
    benchmark::DoNotOptimize(parsed.fragments_size());
  }
}
BENCHMARK(BM_Reference_PwritePreadLibprotobuf)->Unit(benchmark::kMillisecond);

}  // namespace
