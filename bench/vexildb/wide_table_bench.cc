// Creating an empty table whose schema has very many columns (10,000 to
// 1,000,000 Int32 columns) on a local directory, through the table layer:
// schema conversion and checks, the manifest and the transaction file. The
// time a column should stay flat as the width grows; `us_per_column` shows
// it, and the whole 1,000,000-column create is meant to take seconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pv/base/random.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexildb/connection.h"

namespace {

namespace col = pv::columnar;

col::SchemaRef wide_schema(int64_t columns) {
  col::Fields fields;
  fields.reserve(size_t(columns));
  for (int64_t i = 0; i < columns; ++i) fields.push_back(col::Field::make("c" + std::to_string(i), col::DataType::int32(), true));
  return std::make_shared<const col::Schema>(std::move(fields));
}

void BM_CreateWideTable(benchmark::State& state) {
  const int64_t columns = state.range(0);
  const auto schema = wide_schema(columns);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = std::filesystem::temp_directory_path() / ("vexildb-wide-" + pv::uuid_v4());
    auto db = pv::runtime::block_on(vexildb::connection::connect(dir.string()).execute()).value();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto made = pv::runtime::block_on(db->create_empty_table("wide", schema));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!made) state.SkipWithError(made.error().display().c_str());
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["columns"] = double(columns);
  state.counters["us_per_column"] = seconds * 1e6 / (double(columns) * double(state.iterations()));
}
BENCHMARK(BM_CreateWideTable)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The schema checks alone, on the engine's form of the same schema.
void BM_ValidateWideSchema(benchmark::State& state) {
  auto schema = vexil_core::datatypes::schema::schema_from_arrow_schema(*wide_schema(state.range(0))).value();
  for (auto _ : state) {
    auto ok = vexil_core::datatypes::schema::schema_validate(schema);
    if (!ok) state.SkipWithError("validation failed");
  }
  state.counters["columns"] = double(state.range(0));
}
BENCHMARK(BM_ValidateWideSchema)->Arg(10000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
