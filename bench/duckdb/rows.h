// The rows of the benchmarks that read the same table beside DuckDB, made
// from the row number alone, so that DuckDB (in SQL) and the engine (in
// C++) hold the same values without a file passed between them:
//
//   id        BIGINT  / Int64        the row number
//   category  INTEGER / Int32        100 values, spread by a multiplicative hash
//   price     DOUBLE  / Float64      0.00 .. 9,999.99
//   name      VARCHAR / Utf8         "name_" and one of 100,003 numbers
//   vector    FLOAT[d] / fixed-size list of d Float32 in [0, 1)
//
// Every value is exact in both (integers, quotients by powers of two, and a
// correctly rounded division by 100), so sums and matches compare equal.
// With `Columns::NoName` the rows leave the name out (id, category, price
// and the vector).
#pragma once

#include <cstdint>
#include <string>

#include "pv/columnar/record_batch.h"

namespace pv_bench::rows {

inline constexpr int kDefaultDim = 32;

enum class Columns { All, NoName };

int32_t category_of(int64_t row);
double price_of(int64_t row);
std::string name_of(int64_t row);
float vector_item(int64_t row, int item, int dim);

pv::columnar::SchemaRef engine_schema(int dim = kDefaultDim, Columns columns = Columns::All);
// Rows [first, first + count) as one batch.
pv::columnar::RecordBatch engine_batch(int64_t first, int64_t count, int dim = kDefaultDim,
                                       Columns columns = Columns::All);

// The SQL that selects rows [first, end) in DuckDB, one column a field.
std::string duckdb_select_sql(int64_t first, int64_t end, int dim = kDefaultDim, Columns columns = Columns::All);
// The SQL that creates `table` in DuckDB with rows [0, rows).
std::string duckdb_create_sql(const std::string& table, int64_t rows, int dim = kDefaultDim);

}  // namespace pv_bench::rows
