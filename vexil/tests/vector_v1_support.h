// Small single-file IVF_PQ indexes written by hand for the tests: a
// quantizer with a seeded codebook, partitions of given row counts and a
// reader over the finished file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "dataset_test_support.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil::index::vector::ivf::v1::testing {

namespace col = pv::columnar;
using pv::runtime::block_on;

// The fixed default seed gives the same codebook on each call with equal dim, so a test can
// rebuild the quantizer that write_file stored. Eight bits per code means 256 entries, hence 256 *
// dim floats cut into 256 lists of dim.
inline vv::pq::ProductQuantizer small_pq(uint64_t dim, uint64_t m, uint64_t seed = 3) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0, 1);
  std::vector<float> book(256 * dim);
  for (auto& v : book) v = g(rng);
  auto fsl = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(book), int32_t(dim)).value();
  return vv::pq::ProductQuantizer{m, 8, dim, fsl, vexil_linalg::distance::DistanceType::L2};
}

// Row p repeats p * step in each dimension: with dim 2 and step 10, three partitions get (0,0),
// (10,10) and (20,20).
inline std::shared_ptr<const col::FixedSizeListArray> centroids_of(size_t partitions, int32_t dim, float step = 10) {
  std::vector<float> v(partitions * size_t(dim));
  for (size_t p = 0; p < partitions; ++p)
    for (int32_t j = 0; j < dim; ++j) v[p * size_t(dim) + size_t(j)] = float(p) * step;
  return vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(v), dim).value();
}

// What the writer reported once the file was finished, for tests to compare with what a reader
// finds.
struct WrittenFile {
  std::filesystem::path file;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  uint64_t position = 0;
};

// Writes partitions of the given row counts (codes i*7+j, row ids 1000+i
// counting over the whole file).
inline WrittenFile write_file(const std::filesystem::path& dir, uint64_t m, const std::vector<uint32_t>& rows,
                              uint64_t dim, bool with_centroids = true, LinalgDistance metric = LinalgDistance::L2) {
  auto store = vexil_io::object_store::new_local_object_store();
  std::filesystem::create_directories(dir);
  WrittenFile out;
  out.file = dir / "index.idx";
  auto path = pv::objectstore::Path::from_absolute_path(out.file).value();
  auto writer = IvfPqFileWriter::create(store, path, m);
  EXPECT_TRUE(writer) << writer.error().display();
  uint64_t next_id = 1000;
  // Declared outside the loop so that ids run on across partitions: row counts {2, 3} give
  // 1000-1001, then 1002-1004. The codes restart with i in each partition.
  for (uint32_t n : rows) {
    std::vector<uint8_t> codes(n * m);
    std::vector<uint64_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) {
      ids[i] = next_id++;
      // Row-major: with m = 4, row 2 fills bytes 8 to 11 with 14, 15, 16, 17. The cast wraps at
      // 256, so row 37 starts with 259 - 256 = 3.
      for (uint64_t j = 0; j < m; ++j) codes[i * m + j] = uint8_t(i * 7 + j);
    }
    auto st = block_on(writer.value()->write_partition(codes, ids));
    EXPECT_TRUE(st) << st.error().display();
  }
  IvfPqMetadata md;
  md.name = "v";
  md.column = "vec";
  md.dimension = uint32_t(dim);
  md.dataset_version = 7;
  md.metric_type = metric;
  // One centroid per entry of rows, counting entries of zero rows, which are still written as
  // partitions. This keeps the centroid index equal to the partition index.
  if (with_centroids) md.ivf.centroids = centroids_of(rows.size(), int32_t(dim));
  md.pq = small_pq(dim, m);
  auto st = block_on(writer.value()->finish(md));
  EXPECT_TRUE(st) << st.error().display();
  out.offsets = writer.value()->offsets();
  out.lengths = writer.value()->lengths();
  out.position = writer.value()->metadata_position();
  return out;
}

// Binary mode and the stream buffer iterator keep every byte, whitespace included. A file that
// cannot be opened gives an empty vector.
inline std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncation matters when the new bytes are fewer than the old: no tail of the earlier file stays
// behind.
inline void put_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::shared_ptr<const vexil_io::ObjectReader> reader_of(const std::filesystem::path& p,
                                                               std::optional<size_t> block = std::nullopt) {
  auto store = vexil_io::object_store::new_local_object_store();
  // Set before the open, which takes the store; without a value the store keeps its own block
  // size.
  if (block) store.block_size = *block;
  auto r =
      block_on(vexil_io::object_store::object_store_open(store, pv::objectstore::Path::from_absolute_path(p).value()));
  EXPECT_TRUE(r) << r.error().display();
  return std::move(r).value();
}

}  // namespace vexil::index::vector::ivf::v1::testing
