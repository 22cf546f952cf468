// Small datasets of either data-file format written to a real directory:
// one data file per fragment (first-format files cut into batches of a
// chosen size), deletion files, a published manifest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dataset_test_support.h"
#include "pv/columnar/columnar.h"
#include "vexil/dataset/builder.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_file/writer.h"
#include "vexil_table/format/self_described.h"
#include "vexil_table/io/deletion.h"

namespace vexil::io::exec::testing::files {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace vd = vexil_core::datatypes;
namespace tf = vexil_table::format;
namespace os = pv::objectstore;
using pv::runtime::block_on;

struct FragmentSpec {
  uint64_t id = 0;
  cl::RecordBatch rows;
  std::set<uint32_t> deleted;
  // First format: rows per batch of the file (2.0 files too when their pages
  // are cut small).
  size_t batch_rows = 6;
};

class DatasetFiles {
 public:
  DatasetFiles(fs::path dir, bool first_format, const cl::Schema& schema)
      : dir_(std::move(dir)), first_format_(first_format) {
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
    base_ = base;
    schema_ = vd::schema::schema_from_arrow_schema(schema).value();
    vd::schema::schema_set_field_ids(schema_);
  }

  const fs::path& dir() const { return dir_; }
  const os::Path& base() const { return base_; }
  const vexil_io::ObjectStorePtr& store() const { return store_; }
  const vd::Schema& schema() const { return schema_; }
  // 2.0 files written from now on: the bytes the encoders gather before
  // they write a page (all columns together), the rows written in batches
  // of the fragment's `batch_rows`. Small values cut each column into many
  // pages.
  void set_encoder_cache_bytes(uint64_t bytes) { encoder_cache_bytes_ = bytes; }
  // The store path of a fragment's data file.
  os::Path data_file(uint64_t fragment) const { return base_.child("data").child(file_name(fragment)); }

  // Writes the fragments and publishes them as version 1.
  void write(const std::vector<FragmentSpec>& specs) {
    std::vector<tf::Fragment> frags;
    for (const auto& spec : specs) {
      tf::Fragment f;
      f.id = spec.id;
      f.files.push_back(write_file(spec));
      f.physical_rows = uint64_t(spec.rows.num_rows());
      if (!spec.deleted.empty()) {
        auto dv = vexil_core::utils::deletion::DeletionVector::set({spec.deleted.begin(), spec.deleted.end()});
        auto saved = block_on(
            vexil_table::io::deletion::save_deletion_vector_with_id(base_, spec.id, 1, 40 + spec.id, dv, *store_));
        EXPECT_TRUE(saved.has_value() && saved.value());
        if (saved.has_value() && saved.value()) f.deletion_file = *saved.value();
      }
      frags.push_back(f);
    }
    auto m = tf::manifest_new(
        vd::schema::schema_try_copy(schema_), tf::make_fragments(std::move(frags)),
        first_format_ ? tf::data_storage_format_new(tf::VexilFileVersion::Legacy) : tf::data_storage_format_default(),
        std::nullopt);
    m.version = 1;
    auto published = vexil::dataset::testing::publish_by_hand(store_, base_, std::move(m));
    EXPECT_TRUE(published.has_value()) << published.error().display();
  }

  // The published dataset, opened by the builder from the directory.
  vexil::dataset::Dataset open() const {
    auto ds = block_on(vexil::dataset::DatasetBuilder::from_uri(dir_.string()).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  // The same, through the given store parameters (a store of the caller's).
  vexil::dataset::Dataset open(vexil_io::StoreParams params) const {
    auto ds = block_on(vexil::dataset::DatasetBuilder::from_uri(dir_.string()).with_store_params(params).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

 private:
  static std::string file_name(uint64_t fragment) { return fmt::format("{}.vx", fragment); }
  static void pre_order_ids(const std::vector<vd::Field>& fields, std::vector<int32_t>& out) {
    for (const auto& field : fields) {
      out.push_back(field.id);
      pre_order_ids(field.children, out);
    }
  }

  tf::DataFile write_file(const FragmentSpec& spec) {
    auto path = data_file(spec.id);
    tf::DataFile f;
    f.path = file_name(spec.id);
    if (first_format_) {
      // A first-format file holds the field ids of every field, nested
      // ones included, as one ascending range.
      pre_order_ids(schema_.fields, f.fields);
      std::sort(f.fields.begin(), f.fields.end());
      auto writer = block_on(vexil_file::writer::FileWriter::try_new(
          *store_, path, vd::schema::schema_try_copy(schema_), {}, tf::first_format_schema_manifest()));
      EXPECT_TRUE(writer.has_value()) << writer.error().display();
      int64_t n = spec.rows.num_rows();
      size_t step = std::max<size_t>(spec.batch_rows, 1);
      for (int64_t at = 0; at < n; at += int64_t(step)) {
        auto part = spec.rows.slice(at, std::min<int64_t>(int64_t(step), n - at));
        auto st = block_on(writer.value()->write({part}));
        EXPECT_TRUE(st.has_value()) << st.error().display();
      }
      auto done = block_on(writer.value()->finish());
      EXPECT_TRUE(done.has_value()) << done.error().display();
      f.file_major_version = 0;
      f.file_minor_version = 2;
    } else {
      // Written in batches of `batch_rows` when pages are cut small.
      std::vector<cl::RecordBatch> batches{spec.rows};
      if (encoder_cache_bytes_) {
        batches.clear();
        const int64_t n = spec.rows.num_rows();
        const int64_t step = int64_t(std::max<size_t>(spec.batch_rows, 1));
        for (int64_t at = 0; at < n; at += step) batches.push_back(spec.rows.slice(at, std::min(step, n - at)));
      }
      vexil_file::v2::writer::FileWriterOptions options;
      options.encoder_cache_bytes = encoder_cache_bytes_;
      auto written = block_on(vexil_file::v2::writer::write_file_from_batches(
          *store_, path, vd::schema::schema_try_copy(schema_), batches, options));
      EXPECT_TRUE(written.has_value()) << written.error().display();
      // Every field of a 2.0 file owns a column, nested ones included, in
      // pre-order; the data file record maps each field id to its column.
      std::vector<uint32_t> columns =
          vexil_file::v2::reader::default_projection(schema_, vexil_encoding::version::VexilFileVersion::V2_0)
              .column_indices;
      pre_order_ids(schema_.fields, f.fields);
      EXPECT_EQ(f.fields.size(), columns.size());
      for (uint32_t c : columns) f.column_indices.push_back(int32_t(c));
      f.file_major_version = 2;
      f.file_minor_version = 0;
    }
    return f;
  }

  fs::path dir_;
  bool first_format_;
  std::optional<uint64_t> encoder_cache_bytes_;
  vexil_io::ObjectStorePtr store_;
  os::Path base_;
  vd::Schema schema_;
};

}  // namespace vexil::io::exec::testing::files
