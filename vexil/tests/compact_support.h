// Real datasets in a local directory for the compaction and cleanup tests:
// rows written through the insert road, deleted by predicate, scanned back
// as a content digest; versions and files made old by rewriting a
// manifest's commit time and by setting modification times.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "take_fixture.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"
#include "vexil_table/io/manifest.h"

namespace vexil::dataset::testing {

using pv::runtime::block_on;

// Every live row of a version: id -> text, taken from a full scan.
using RowDigest = std::map<int64_t, std::string>;

inline std::vector<int64_t> id_range(int64_t from, int64_t to) {
  std::vector<int64_t> v(size_t(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

class LocalDataset {
 public:
  explicit LocalDataset(const std::string& tag) : dir_(scratch_dir(tag)) { uri_ = (dir_ / "ds.vexil").string(); }
  ~LocalDataset() { std::filesystem::remove_all(dir_); }

  const std::string& uri() const { return uri_; }
  std::filesystem::path root() const { return std::filesystem::path(uri_); }

  // Writes `ids` (create on the first call, append afterwards), at most
  // `rows_per_file` rows per fragment.
  Dataset write(const std::vector<int64_t>& ids, uint64_t rows_per_file, bool stable_row_ids = false) {
    write::DatasetWriteParams p;
    p.mode = written_ ? write::WriteMode::Append : write::WriteMode::Create;
    p.max_file_rows = rows_per_file;
    p.move_stable_row_ids = stable_row_ids;
    written_ = true;
    auto batch = chunk_batch(ids);
    auto reader = std::make_unique<pv::columnar::VectorRecordBatchReader>(
        batch.schema(), std::vector<pv::columnar::RecordBatch>{batch});
    auto ds = block_on(write::write_dataset(uri_, p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  Dataset open(std::optional<uint64_t> version = std::nullopt) const {
    auto r = try_open(version);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::move(r).value();
  }
  vexil_core::Result<Dataset> try_open(std::optional<uint64_t> version = std::nullopt) const {
    auto b = DatasetBuilder::from_uri(uri_);
    if (version) b = std::move(b).with_version(*version);
    return block_on(std::move(b).load());
  }

  // The latest version through `store` (which must reach the same files).
  vexil_core::Result<Dataset> try_open_on(pv::objectstore::StorePtr store) const {
    vexil_io::StoreParams params;
    params.given_store = std::make_pair(std::move(store), vexil_io::object_store::path_to_url(uri_).value());
    return block_on(DatasetBuilder::from_uri(uri_).with_store_params(params).load());
  }

  Dataset remove(const std::string& predicate) {
    Dataset ds = open();
    auto st = block_on(delete_rows(ds, predicate));
    EXPECT_TRUE(st.has_value()) << st.error().display();
    return ds;
  }

  // Rewrites version `version`'s manifest with a commit time `age` ago.
  void age_version(uint64_t version, std::chrono::seconds age) {
    Dataset ds = open(version);
    auto store = ds.object_store();
    auto path = ds.manifest_file();
    auto m = ds.manifest();
    auto indices = block_on(vexil_table::io::manifest::read_manifest_indexes(store, path, m));
    ASSERT_TRUE(indices.has_value()) << indices.error().display();
    auto t = std::chrono::system_clock::now() - age;
    m.timestamp_nanos =
        vexil_table::format::u128(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    auto st = block_on(vexil_table::io::manifest::write_manifest_file_to_path(
        store, m, std::optional<std::vector<vexil_table::format::IndexMetadata>>(indices.value()), path));
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }

  // Sets the modification time of every file under the dataset to `age`
  // ago.
  void age_files(std::chrono::seconds age) const {
    for (auto& e : std::filesystem::recursive_directory_iterator(root()))
      if (e.is_regular_file()) set_mtime(e.path(), age);
  }
  static void set_mtime(const std::filesystem::path& p, std::chrono::seconds age) {
    auto t = std::chrono::system_clock::now() - age;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // Relative paths of every file under the dataset, as listed. A writer in
  // another process may rename its staging files meanwhile, so a listed
  // file is not looked at again (resolving its path would fail once it is
  // gone).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(root()))
      if (e.is_regular_file(ec)) out.push_back(e.path().lexically_relative(root()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string uri_;
  bool written_ = false;
};

// The live rows of a version, by a full scan.
inline vexil_core::Result<RowDigest> try_digest(const Dataset& ds) {
  auto batches = block_on(scanner::scan(ds).try_into_batches());
  if (!batches) return pv::Err(std::move(batches).error());
  RowDigest out;
  for (const auto& b : batches.value()) {
    auto ids = ids_of(b);
    auto text = b.column_by_name("text");
    auto* strings = text ? pv::columnar::as_string(*text) : nullptr;
    for (size_t i = 0; i < ids.size(); ++i)
      out.emplace(ids[i], strings ? std::string(strings->value(i)) : std::string());
  }
  return out;
}
inline RowDigest digest(const Dataset& ds) {
  auto r = try_digest(ds);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? std::move(r).value() : RowDigest{};
}

// A B-tree index named "text_idx" over `text`, built on `ds`.
inline pv::runtime::Task<vexil_core::Status> build_text_index(Dataset ds) {
  // (g++ 12 cannot keep braced temporaries across a co_await.)
  std::vector<std::string> columns{"text"};
  std::optional<std::string> name("text_idx");
  vexil::index::ScalarIndexParams params;
  co_return co_await vexil::index::create_index(ds, std::move(columns), vexil::index::IndexType::BTree,
                                                std::move(name), params, false);
}

// The text of every `stride`-th row of `rows` (by id) is found exactly once
// through a filter on `text`: through the text index where it covers the
// row, by a scan where it does not.
inline void expect_text_lookups(const Dataset& ds, const RowDigest& rows, const std::string& what,
                                int64_t stride = 5) {
  for (const auto& [id, text] : rows) {
    if (id % stride != 1) continue;
    auto s = scanner::scan(ds);
    s.set_sql_filter("text = '" + text + "'");
    auto batches = block_on(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << what << ": " << batches.error().display();
    size_t n = 0;
    for (const auto& b : batches.value()) n += size_t(b.num_rows());
    EXPECT_EQ(n, 1u) << what << ", " << text;
  }
}

// The rows `ids` as the fixture writes them.
inline RowDigest expected_rows(const std::vector<int64_t>& ids) {
  RowDigest out;
  for (auto id : ids) out.emplace(id, text_of(id));
  return out;
}

}  // namespace vexil::dataset::testing
