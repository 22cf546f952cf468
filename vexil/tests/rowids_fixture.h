// A dataset directory on the local disk for the row-id, take and delete
// tests: fragments, deletion files and row-id files written by hand.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil_core/cache.h"
#include "vexil_table/io/deletion.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil::testing {

namespace fs = std::filesystem;
namespace os = pv::objectstore;
using vexil_table::format::Fragment;
using vexil_table::rowids::RowIdSequence;

// Each test gets its own directory, store and cache. Tests use ctx_ for loads that may be answered
// from the cache, and uncached() for loads that have to reach the disk.
class LocalDatasetDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical needs a path that exists, so it is applied to the temporary directory before the
    // random name is added.
    dir_ = fs::canonical(fs::temp_directory_path()) / ("vexil-rowids-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    ctx_.store = std::move(store);
    ctx_.base = std::move(base);
    ctx_.cache = vexil_core::cache::metadata_cache_new(64);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Copies the context and swaps only the cache, so both see the same files while ctx_ keeps its
  // entries.
  dataset::rowids::DatasetContext uncached() const {
    auto c = ctx_;
    c.cache = vexil_core::cache::metadata_cache_no_store();
    return c;
  }

  // Store paths are taken as relative to the file system root, so the leading slash is put back
  // here.
  fs::path on_disk(const os::Path& p) const { return fs::path("/") / p.as_str(); }
  void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The stream closes when the function returns, so a caller can load the file straight away.
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  // A fragment of `rows` rows whose deletion file (when `deleted` is not
  // empty) holds those offsets, in the set form below 5000 offsets.
  Fragment fragment(uint64_t id, uint64_t rows, std::vector<uint32_t> deleted = {}) {
    Fragment f;
    f.id = id;
    f.physical_rows = rows;
    // With no offsets, no file is written and deletion_file stays unset.
    if (!deleted.empty()) {
      auto dv = vexil_core::utils::deletion::DeletionVector::none();
      vexil_core::utils::deletion::deletion_vector_extend(dv, deleted);
      auto saved =
          pv::runtime::block_on(vexil_table::io::deletion::save_deletion_vector(ctx_.base, id, 1, dv, ctx_.store));
      EXPECT_TRUE(saved.has_value()) << saved.error().display();
      f.deletion_file = *saved.value();
    }
    return f;
  }
  static void set_inline_ids(Fragment& f, const RowIdSequence& seq) {
    f.row_id_meta = vexil_table::format::RowIdMeta::inline_bytes(vexil_table::rowids::encode_row_id_sequence(seq));
  }
  // The sequence stored at an offset of a file that holds other bytes too.
  void set_external_ids(Fragment& f, const RowIdSequence& seq, const std::string& name) {
    auto bytes = vexil_table::rowids::encode_row_id_sequence(seq);
    // Seven filler bytes go before the sequence and five after it, so a loader that ignores the
    // recorded offset or size would take in filler.
    std::vector<uint8_t> file(7, 0xEE);
    file.insert(file.end(), bytes.begin(), bytes.end());
    file.insert(file.end(), 5, 0xEE);
    write_file(name, file);
    f.row_id_meta = vexil_table::format::RowIdMeta::external({name, 7, bytes.size()});
  }
  // The fragment must have a deletion file, since the optional is dereferenced unchecked. Only the
  // file goes; the fragment still refers to it.
  void remove_deletion_file(const Fragment& f) {
    fs::remove(on_disk(vexil_table::io::deletion::deletion_file_path(ctx_.base, f.id, *f.deletion_file)));
  }

  fs::path dir_;
  dataset::rowids::DatasetContext ctx_;
};

// Puts the ids in a single sorted segment. Nothing here sorts them, so the caller must pass them
// in ascending order.
inline RowIdSequence sorted_ids(std::vector<uint64_t> ids) {
  RowIdSequence s;
  s.segments.emplace_back(vexil_table::rowids::segment::SortedValues{
      vexil_table::rowids::encoded_array::EncodedU64Array::from_values(std::move(ids))});
  return s;
}

}  // namespace vexil::testing
