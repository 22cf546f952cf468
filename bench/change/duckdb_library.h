// DuckDB, loaded into the benchmark's own process from the shared library
// that npm's `@duckdb/node-api` installs (package
// `@duckdb/node-bindings-linux-x64`), driven through its C interface: both
// sides of a figure then run in one process, on one machine state.
//
// The library is found at PV_BENCH_LIBDUCKDB, else under the tree's
// testing/node/node_modules. Only the few C entry points used here are
// declared; results are read through accessor functions, never through the
// result record's fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pv_bench::duckdb {

// One database file (or ":memory:") and one connection to it.
class Database {
 public:
  // Loads the library (once per process) and opens `path`. Throws
  // std::runtime_error with DuckDB's text when either fails.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `sql`; the rows it changed. Throws std::runtime_error with the
  // statement and DuckDB's error text on failure.
  uint64_t execute(const std::string& sql);
  // The first column of the first row as a 64-bit integer / a double.
  int64_t scalar_int(const std::string& sql);
  double scalar_double(const std::string& sql);

  // The library that was loaded, and its version text.
  static std::string library_path();
  static std::string version();

 struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv_bench::duckdb
