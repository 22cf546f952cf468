// Small datasets written by hand for the dataset tests: a scratch directory,
// manifests published through the real handlers, and a store that counts
// the requests that reach it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vexil/dataset/dataset.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_io/traced_store.h"
#include "vexil_query/planner.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/rename.h"
#include "vexil_table/io/manifest.h"

namespace vexil::dataset::testing {

namespace fs = std::filesystem;
namespace tf = vexil_table::format;
namespace vc = vexil_table::io::commit;
namespace col = vexil_core::datatypes::col;

inline fs::path scratch_dir(const std::string& tag) {
  auto dir = fs::canonical(fs::temp_directory_path()) / fmt::format("vexil-{}-{}", tag, std::random_device{}());
  fs::create_directories(dir);
  return dir;
}

// Sets VEXIL_CPU_THREADS for the life of the object, then puts it back.
class CpuThreads {
 public:
  explicit CpuThreads(const char* n) {
    if (const char* t = std::getenv("VEXIL_CPU_THREADS")) kept_ = t;
    setenv("VEXIL_CPU_THREADS", n, 1);
  }
  ~CpuThreads() {
    if (kept_)
      setenv("VEXIL_CPU_THREADS", kept_->c_str(), 1);
    else
      unsetenv("VEXIL_CPU_THREADS");
  }

 private:
  std::optional<std::string> kept_;
};

inline tf::Schema two_columns() {
  col::Schema as(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("text", col::DataType::utf8(), true)});
  return vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
}

inline tf::Fragment fragment(uint64_t id, uint64_t rows) {
  tf::Fragment f;
  f.id = id;
  f.files.push_back(tf::DataFile{fmt::format("{}.vx", id), {0, 1}, {0, 1}, 2, 0});
  f.physical_rows = rows;
  return f;
}

// A manifest of version `version` whose fragments have ids 0..n-1.
inline tf::Manifest manifest_with(uint64_t version, size_t fragments, uint64_t rows = 10) {
  std::vector<tf::Fragment> fs;
  for (size_t i = 0; i < fragments; ++i) fs.push_back(fragment(i, rows));
  auto m = tf::manifest_new(two_columns(), tf::make_fragments(std::move(fs)), tf::data_storage_format_default(),
                            std::nullopt);
  m.version = version;
  return m;
}

// Publishes `m` through the rename handler. Feature flags are recomputed
// unless `keep_flags` (to store chosen reader flags as they are).
inline vexil_core::Result<os::Path> publish_by_hand(const vexil_io::ObjectStorePtr& store, const os::Path& base,
                                                    tf::Manifest m,
                                                    vc::ManifestNamingScheme scheme = vc::ManifestNamingScheme::V2,
                                                    bool keep_flags = false) {
  auto handler = std::make_shared<vc::RenameCommitHandler>();
  vexil_table::io::manifest::ManifestWriteConfig config;
  config.auto_set_feature_flags = !keep_flags;
  auto r = pv::runtime::block_on(
      vexil_table::io::manifest::write_manifest_file(store, handler, base, m, std::nullopt, config, scheme));
  if (!r) return pv::Err(std::move(r).error().into_engine_error(m.version));
  return std::move(r).value();
}

// Rewrites the latest manifest of `ds` in place as a writer older than
// 0.8.15 would have left it, its index entries first edited by `edit`.
inline void rewrite_as_old_writer(const Dataset& ds, const std::function<void(std::vector<tf::IndexMetadata>&)>& edit) {
  auto store = ds.object_store();
  auto path = ds.manifest_file();
  auto m = ds.manifest();
  auto indices = pv::runtime::block_on(vexil_table::io::manifest::read_manifest_indexes(store, path, m));
  ASSERT_TRUE(indices.has_value()) << indices.error().display();
  auto list = indices.value();
  edit(list);
  m.writer_version = tf::WriterVersion{"vexil", "0.8.14"};
  auto written = pv::runtime::block_on(vexil_table::io::manifest::write_manifest_file_to_path(
      store, m, std::optional<std::vector<tf::IndexMetadata>>(list), path));
  ASSERT_TRUE(written.has_value()) << written.error().display();
}

// Counts the requests that reach a store, by kind.
class CountingStore : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  using TracedObjectStore::TracedObjectStore;
  pv::runtime::Task<os::Result<os::GetResult>> get_opts(const os::Path& location, os::GetOptions opts) override {
    ++gets;
    co_return co_await TracedObjectStore::get_opts(location, std::move(opts));
  }
  pv::runtime::Task<os::Result<os::ObjectMeta>> head(const os::Path& location) override {
    ++heads;
    co_return co_await TracedObjectStore::head(location);
  }
  pv::runtime::Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> prefix) override {
    ++lists;
    co_return co_await TracedObjectStore::list(std::move(prefix));
  }
  pv::runtime::Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> prefix) override {
    ++lists;
    co_return co_await TracedObjectStore::list_with_delimiter(std::move(prefix));
  }
  pv::runtime::Task<os::Result<void>> put_opts(const os::Path& location, pv::Bytes data, os::PutOptions opts) override {
    ++puts;
    co_return co_await TracedObjectStore::put_opts(location, std::move(data), std::move(opts));
  }
  void reset() { gets = heads = lists = puts = 0; }
  std::atomic<int> gets{0}, heads{0}, lists{0}, puts{0};
};

// Checks that `got` is an invalid input whose source is exactly the error
// the planner over `schema` gives for `text` (a filter, or an expression
// when `expression` is set), parsing it and then simplifying it.
inline void expect_planner_refusal(const vexil_core::Error& got, const pv::columnar::SchemaRef& schema,
                                   std::string_view text, bool expression = false) {
  namespace vp = vexil_query::planner;
  const auto planner = vp::new_planner(schema);
  auto parsed = expression ? vp::parse_expr(planner, text) : vp::parse_filter(planner, text);
  std::optional<vexil_core::Error> planner_error;
  if (!parsed) {
    planner_error = std::move(parsed).error();
  } else {
    auto simplified = vp::optimize_expr(planner, std::move(parsed).value());
    ASSERT_FALSE(simplified.has_value()) << "the planner takes " << text;
    planner_error = std::move(simplified).error();
  }
  EXPECT_EQ(got.kind(), vexil_core::ErrorKind::InvalidInput) << got.display();
  ASSERT_NE(got.boxed(), nullptr) << got.display();
  const auto* source = got.boxed()->downcast<vexil_core::Error>();
  ASSERT_NE(source, nullptr) << got.display();
  EXPECT_EQ(source->kind(), planner_error->kind()) << source->display();
  EXPECT_EQ(source->display(), planner_error->display());
}

}  // namespace vexil::dataset::testing
