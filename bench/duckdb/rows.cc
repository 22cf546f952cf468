/*
 * Computes the columns of a benchmark row from its number with integer arithmetic, twice over: in
 * C++ for the engine's batches, and as SQL text that DuckDB evaluates itself. The per-row
 * functions feed engine_batch, which lays their results out in the order engine_schema declares.
 * duckdb_select_sql restates the same formulas, so a change on one side must be made on the other,
 * or the two tables stop matching. Nothing is kept between calls, so batches can be made in any
 * order.
 */
#include "rows.h"

#include <fmt/format.h>

#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"

namespace pv_bench::rows {

namespace col = pv::columnar;

namespace {

// Knuth's multiplicative hash of a non-negative number below 2^24, taken
// modulo 2^32: the product stays below 2^63 on both sides.
constexpr uint64_t kMul = 2654435761ULL;
inline uint64_t spread(int64_t x) { return (uint64_t(x) * kMul) % 4294967296ULL; }

}  // namespace

// Uses the upper 16 bits of the hash. Row 1 hashes to 2654435761; divided by 65536 that is 40503,
// so its category is 3.
int32_t category_of(int64_t row) { return int32_t((spread(row) / 65536) % 100); }
double price_of(int64_t row) { return double((row * 40503 + 12345) % 1000000) / double(100); }
// 7919 and 100003 share no factor, so 100,003 consecutive rows get distinct names before the
// sequence repeats.
std::string name_of(int64_t row) { return "name_" + std::to_string((row * 7919) % 100003); }
// Keeps the top 24 bits of the hash, as many as a float holds exactly, so the largest item is
// 16777215 / 16777216.
float vector_item(int64_t row, int item, int dim) { return float(spread(row * dim + item) / 256) / float(16777216); }

col::SchemaRef engine_schema(int dim, Columns columns) {
  // The field order here must match the order in which engine_batch pushes its arrays.
  col::Fields fields = {col::Field::make("id", col::DataType::int64(), false),
                        col::Field::make("category", col::DataType::int32(), false),
                        col::Field::make("price", col::DataType::float64(), false)};
  if (columns == Columns::All) fields.push_back(col::Field::make("name", col::DataType::utf8(), false));
  fields.push_back(col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), dim), false));
  return col::Schema::make(std::move(fields));
}

col::RecordBatch engine_batch(int64_t first, int64_t count, int dim, Columns columns) {
  const bool with_name = columns == Columns::All;
  const auto n = static_cast<size_t>(count);
  std::vector<int64_t> ids(n);
  std::vector<int32_t> categories(n);
  std::vector<double> prices(n);
  std::vector<float> items(n * static_cast<size_t>(dim));
  col::StringBuilder names(n);
  for (int64_t r = 0; r < count; ++r) {
    const int64_t row = first + r;
    ids[size_t(r)] = row;
    categories[size_t(r)] = category_of(row);
    prices[size_t(r)] = price_of(row);
    if (with_name) names.append_value(name_of(row));
    // Row r's vector fills items [r * dim, (r + 1) * dim), the flat layout that the fixed-size
    // list is cut from below.
    for (int j = 0; j < dim; ++j) items[size_t(r) * size_t(dim) + size_t(j)] = vector_item(row, j, dim);
  }
  col::ArrayRef flat = col::Float32Array::from_values(std::move(items));
  std::vector<col::ArrayRef> arrays = {col::Int64Array::from_values(std::move(ids)),
                                       col::Int32Array::from_values(std::move(categories)),
                                       col::Float64Array::from_values(std::move(prices))};
  if (with_name) arrays.push_back(names.finish().value());
  arrays.push_back(col::FixedSizeListArray::from_values(flat, dim).value());
  return col::RecordBatch::try_new(engine_schema(dim, columns), std::move(arrays)).value();
}

// In DuckDB `//` is integer division and binds as tightly as `%`, so the category divides first
// and then takes the remainder.
std::string duckdb_select_sql(int64_t first, int64_t end, int dim, Columns columns) {
  // The same formulas as above, column by column.
  return fmt::format(
      "SELECT "
      "i AS id, "
      "CAST(((i * {2}) % 4294967296) // 65536 % 100 AS INTEGER) AS category, "
      "CAST((i * 40503 + 12345) % 1000000 AS DOUBLE) / CAST(100 AS DOUBLE) AS price, "
      "{4}"
      "CAST(list_transform(range({3}), lambda j: CAST((((i * {3} + j) * {2}) % 4294967296) // 256 AS FLOAT) / "
      "CAST(16777216 AS FLOAT)) AS FLOAT[{3}]) AS vector "
      "FROM range({0}, {1}) r(i)",
      first, end, kMul, dim,
      columns == Columns::All ? "'name_' || CAST((i * 7919) % 100003 AS VARCHAR) AS name, " : "");
}

std::string duckdb_create_sql(const std::string& table, int64_t rows, int dim) {
  return "CREATE TABLE " + table + " AS " + duckdb_select_sql(0, rows, dim);
}

}  // namespace pv_bench::rows
