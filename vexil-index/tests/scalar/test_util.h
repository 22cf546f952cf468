// Fixtures shared by the scalar-index tests: index stores on real local
// directories and in memory, batches of (value, row address) pairs, and a
// way to wait for tasks.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pv/columnar/compute.h"
#include "pv/objectstore/memory.h"
#include "pv/runtime/runtime.h"
#include "vexil_index/scalar/vexil_format.h"
#include "vexil_io/object_store.h"

namespace vexil_index::scalar::testing {

namespace col = pv::columnar;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir()
      : path_(fs::canonical(fs::temp_directory_path()) / ("vexil-scalar-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

template <class T>
T wait(pv::runtime::Task<T> t) {
  return pv::runtime::block_on(std::move(t));
}

// A store over the directory `sub` below `dir` on the local file system
// (on `base`'s object store when given, as stores of one dataset are).
inline std::shared_ptr<const IpcIndexStore> local_store(const TempDir& dir, const std::string& sub,
                                                        const IpcIndexStore* base = nullptr) {
  auto p = pv::objectstore::Path::from_absolute_path(dir.path() / sub);
  auto os = base ? *base->object_store() : vexil_io::object_store::new_local_object_store();
  return ipc_index_store_new(std::move(os), p.value());
}

// A store over `prefix` of a fresh in-memory object store.
inline std::shared_ptr<const IpcIndexStore> memory_store(const std::string& prefix,
                                                         std::shared_ptr<pv::objectstore::InMemory> mem = nullptr) {
  vexil_io::ObjectStore s;
  s.inner = mem ? mem : pv::objectstore::InMemory::make();
  s.scheme = "memory";
  return ipc_index_store_new(std::move(s), pv::objectstore::Path::parse(prefix).value());
}

inline col::SchemaRef pair_schema(const col::DataType& t) {
  return col::Schema::make(
      {col::Field::make("value", t, true), col::Field::make("_rowid", col::DataType::uint64(), true)});
}

inline RecordBatch pair_batch(col::ArrayRef values, std::vector<uint64_t> ids) {
  auto schema = pair_schema(values->type());
  col::ArrayRef id_array = col::UInt64Array::from_values(std::move(ids));
  return RecordBatch::try_new(schema, {std::move(values), std::move(id_array)}).value();
}

// Row addresses 0 .. n-1 of fragment `frag`.
inline std::vector<uint64_t> addresses(size_t n, uint32_t frag = 0) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint64_t(frag) << 32) | i;
  return v;
}

inline std::vector<uint64_t> row_ids(const RowIdTreeMap& m) {
  return vexil_core::utils::mask::row_id_tree_map_row_ids(m).value_or(std::vector<uint64_t>{});
}

}  // namespace vexil_index::scalar::testing
