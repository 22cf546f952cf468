// What the benchmarks beside DuckDB share on the engine's side: ending the
// run on an error, DuckDB's thread count, and the rows of bench/duckdb/rows.h as a reader of
// batches for the table layer to write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "pv/columnar/record_batch.h"
#include "rows.h"
#include "vexil_core/utils/runtime.h"
#include "vexildb/connection.h"

namespace pv_bench::rows {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

template <class T>
T expect(vexildb::Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + " failed: " + r.error().display());
  return std::move(r).value();
}

// DuckDB's threads: DUCKDB_THREADS, else as many as the engine's compute
// threads, so that both sides work with the same cores.
inline int duckdb_threads() {
  const char* e = std::getenv("DUCKDB_THREADS");
  if (e && *e) return std::max(1, std::atoi(e));
  return int(vexil_core::utils::runtime::compute_cpu_count().value_or(1));
}

inline void expect_ok(vexildb::Result<void> r, const char* what) {
  if (!r) fail(std::string(what) + " failed: " + r.error().display());
}

// Rows [0, rows) with vectors of `dim` floats, `batch_rows` a batch.
class GeneratedRows final : public pv::columnar::RecordBatchReader {
 public:
  GeneratedRows(int64_t rows, int dim, int64_t batch_rows, Columns columns = Columns::All)
      : rows_(rows), dim_(dim), batch_rows_(batch_rows), columns_(columns) {}
  pv::columnar::SchemaRef schema() const override { return engine_schema(dim_, columns_); }
  pv::columnar::Result<std::optional<pv::columnar::RecordBatch>> next() override {
    if (at_ >= rows_) return std::optional<pv::columnar::RecordBatch>();
    const int64_t n = std::min(batch_rows_, rows_ - at_);
    auto b = engine_batch(at_, n, dim_, columns_);
    at_ += n;
    return std::optional<pv::columnar::RecordBatch>(std::move(b));
  }

 private:
  int64_t rows_;
  int dim_;
  int64_t batch_rows_;
  Columns columns_;
  int64_t at_ = 0;
};

}  // namespace pv_bench::rows
