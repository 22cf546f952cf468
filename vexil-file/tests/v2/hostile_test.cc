// Damaged files: every outcome is an engine error or a well-formed read,
// never a crash (the suite also runs under the sanitizers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support.h"

namespace vexil_file::v2::testing {
namespace {

using reader::FileReader;
using vexil_io::RowRangeSelection;

std::string small_file(VexilFileVersion version) {
  MemoryStore m;
  Script s;
  s.page_buffers = {{10}, {70}};
  s.column_buffers = {3};
  s.structural = version >= VexilFileVersion::V2_1;
  auto o = scripted(s);
  o.file_version = version;
  auto schema = int_schema({"a", "b"});
  schema.metadata = {{"m", "v"}};
  return write_scripted(m, "f.vexil", schema, {int_batch({"a", "b"}, {{1, 2}, {3, 4}})}, o);
}

// Loads, opens and reads the whole file; reports whether the load passed.
bool exercise(const std::string& bytes, size_t block) {
  MemoryStore m;
  m.block_size = block;
  m.put("x.vexil", bytes);
  auto md = block_on(reader::load_file_metadata(m.open("x.vexil")));
  if (!md) return false;
  for (const auto& b : md.value().file_buffers) EXPECT_LE(b.position + b.size, bytes.size());
  for (const auto& c : md.value().column_infos) {
    for (const auto& p : c->page_infos) {
      for (const auto& [pos, size] : p.buffer_offsets_and_sizes) EXPECT_LE(pos + size, bytes.size());
    }
  }
  auto r = FileReader::open_from_metadata(m.open("x.vexil"), std::nullopt, {}, {},
                                          std::make_shared<const reader::CachedFileMetadata>(std::move(md).value()));
  if (r && r.value()->num_rows() > 0 && r.value()->num_rows() < 1000) {
    auto s = r.value()->read_stream_with_base_projection(RowRangeSelection::full(), 7, 2);
    if (s) (void)block_on(reader::collect_stream(std::move(s).value()));
  }
  return true;
}

TEST(HostileFiles, TruncationAndBitFlips) {
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    auto good = small_file(version);
    ASSERT_TRUE(exercise(good, 64));
    // Every proper prefix loses the footer or a table it points at.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(exercise(good.substr(0, n), 64)) << n;
    for (size_t i = 0; i < good.size(); ++i) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
      exercise(bad, 4096);
    }
  }
}

TEST(HostileFiles, OffsetsPastTheEndInEveryFooterField) {
  auto good = small_file(VexilFileVersion::V2_0);
  size_t f = good.size() - 40;
  for (size_t field : {0, 8, 16}) {
    for (uint64_t v : {uint64_t(good.size()), uint64_t(good.size()) * 1000, UINT64_MAX, UINT64_MAX - 39}) {
      std::string bad = good;
      std::memcpy(&bad[f + field], &v, 8);
      // The offsets table position is kept but not used.
      if (field == 8) {
        EXPECT_TRUE(exercise(bad, 64));
      } else {
        EXPECT_FALSE(exercise(bad, 64)) << field << " " << v;
      }
    }
  }
  // The file has one global buffer and two columns.
  for (uint32_t n : {uint32_t(3), uint32_t(1000), UINT32_MAX}) {
    std::string bad = good;
    std::memcpy(&bad[f + 24], &n, 4);
    EXPECT_FALSE(exercise(bad, 64)) << n;
    std::memcpy(&bad[f + 24], "\x01\0\0\0", 4);
    std::memcpy(&bad[f + 28], &n, 4);
    EXPECT_FALSE(exercise(bad, 64)) << n;
  }
}

// The committed fuzz seeds are files this reader accepts. With
// PV_WRITE_FUZZ_SEEDS set to the corpus folder, writes them first.
TEST(HostileFiles, FuzzSeedsAreReadableFiles) {
  std::filesystem::path corpus = std::filesystem::path(PV_SOURCE_ROOT) / "vexil-file/fuzz/corpus";
  if (const char* out = std::getenv("PV_WRITE_FUZZ_SEEDS")) {
    corpus = out;
    for (auto [name, version] :
         {std::pair{"scripted_2_0", VexilFileVersion::V2_0}, std::pair{"scripted_2_1", VexilFileVersion::V2_1}}) {
      auto bytes = small_file(version);
      std::ofstream(corpus / "v2_reader" / name, std::ios::binary) << bytes;
      std::ofstream(corpus / "v2_loader" / name, std::ios::binary) << '\0' << bytes;
    }
  }
  size_t seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(corpus / "v2_reader")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(exercise(bytes, 4096)) << e.path();
    ++seen;
  }
  EXPECT_GE(seen, 2u);
}

}  // namespace
}  // namespace vexil_file::v2::testing
