// DuckDB as a peer of the benchmarks, in the benchmark's own process: its C
// library (the one the npm package `@duckdb/node-api` installs under
// testing/node/node_modules) is loaded at run time, and databases are kept in
// DuckDB's own file format. Results are materialised by DuckDB before a call
// returns, as a client reading them would need them.
//
// The library comes from PV_DUCKDB_LIBRARY when set and not empty, else from
// the npm package's binding (`cd testing/node && npm install` puts it there).
// Errors end the benchmark with DuckDB's message: a peer that cannot answer
// makes every figure meaningless.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pv_bench::duckdb {

// Where the library is looked for.
std::string library_path();
// The loaded library's version text.
std::string library_version();

class Result {
 public:
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;
  ~Result();

  uint64_t rows() const;
  uint64_t columns() const;
  // The rows an INSERT, UPDATE or DELETE changed.
  uint64_t rows_changed() const;
  bool is_null(uint64_t column, uint64_t row) const;
  int64_t int64_at(uint64_t column, uint64_t row) const;
  double double_at(uint64_t column, uint64_t row) const;
  std::string string_at(uint64_t column, uint64_t row) const;
  // Every value of an integer column, in row order.
  std::vector<int64_t> int64_column(uint64_t column) const;

 private:
  friend class Database;
  struct Raw;
  explicit Result(std::unique_ptr<Raw> raw);
  std::unique_ptr<Raw> raw_;
};

class Database {
 public:
  // Opens or creates the database file at `path` with `threads` worker
  // threads (0: DuckDB's own choice).
  static std::unique_ptr<Database> open(const std::string& path, int threads);
  ~Database();

  // Runs one statement and drops its result; the rows it changed.
  uint64_t exec(const std::string& sql);
  // Runs one statement and keeps its materialised result.
  Result query(const std::string& sql);
  // The first column of the first row as an integer / a double.
  int64_t scalar_int64(const std::string& sql);
  double scalar_double(const std::string& sql);
  // Whether the database holds a table of this name.
  bool has_table(const std::string& name);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

 private:
  Database() = default;
  void* db_ = nullptr;
  void* conn_ = nullptr;
};

// A text quoted as an SQL string literal.
std::string quoted(const std::string& text);

}  // namespace pv_bench::duckdb
