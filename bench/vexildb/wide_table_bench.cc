// Creating an empty table whose schema has very many columns (10,000 to
// 1,000,000 Int32 columns) on a local directory, through the table layer:
// schema conversion and checks, the manifest and the transaction file. The
// time a column should stay flat as the width grows; `us_per_column` shows
// it, and the whole 1,000,000-column create is meant to take seconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "pv/base/random.h"
#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/query/stream.h"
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

// The whole road of a wide table that holds rows, through the table layer:
// create it with a batch, append a second batch, open it again and read
// every row back. Each step is timed alone; `*_s` are its seconds and
// `*_faults` the page faults it took.
// Arguments: the column count (Int8 columns) and the rows of each batch.
col::RecordBatch wide_int8_batch(const col::SchemaRef& schema, int64_t rows, int8_t seed) {
  std::vector<col::ArrayRef> columns;
  const size_t n = schema->fields().size();
  columns.reserve(n);
  for (size_t c = 0; c < n; ++c) {
    std::vector<int8_t> values(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) values[size_t(r)] = int8_t(seed + int8_t(c) + int8_t(r));
    columns.push_back(col::Int8Array::from_values(std::move(values)));
  }
  return col::RecordBatch::try_new(schema, std::move(columns)).value();
}

col::SchemaRef wide_int8_schema(int64_t columns) {
  col::Fields fields;
  fields.reserve(size_t(columns));
  for (int64_t i = 0; i < columns; ++i)
    fields.push_back(col::Field::make("c" + std::to_string(i), col::DataType::int8(), true));
  return std::make_shared<const col::Schema>(std::move(fields));
}

// A step's wall seconds and the page faults it took (minor ones: memory
// the process touched for the first time or got back from the kernel).
struct StepCost {
  double seconds = 0, faults = 0;
};

template <class F>
void add_cost(StepCost& cost, F&& f) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  f();
  cost.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  cost.faults += double(after.ru_minflt - before.ru_minflt);
}

pv::runtime::Task<vexildb::Result<int64_t>> read_all(const vexildb::Table& table) {
  auto stream = co_await table.query(vexildb::TableQuery{});
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto batches = co_await pv::query::collect(std::move(stream).value());
  if (!batches) co_return pv::Err(vexildb::Error::runtime(batches.error().display()));
  int64_t rows = 0;
  for (const auto& b : batches.value()) rows += b.num_rows();
  co_return rows;
}

// PV_WIDE_READ_PASSES=N opens and reads the table N times after it is
// written (default 1), so that a profile of the road is mostly the read;
// open_s and read_s are then the mean of the passes.
int64_t read_passes_from_environment() {
  const char* text = std::getenv("PV_WIDE_READ_PASSES");
  if (text == nullptr) return 1;
  const long long n = std::atoll(text);
  return n > 0 ? int64_t(n) : 1;
}

void BM_WideTableRoad(benchmark::State& state) {
  const int64_t columns = state.range(0), rows = state.range(1);
  const auto schema = wide_int8_schema(columns);
  StepCost create, append, open, read;
  const int64_t read_passes = read_passes_from_environment();
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / ("vexildb-wide-" + pv::uuid_v4());
    auto db = pv::runtime::block_on(vexildb::connection::connect(dir.string()).execute()).value();
    auto first = wide_int8_batch(schema, rows, 1), second = wide_int8_batch(schema, rows, 2);
    std::string failed;
    add_cost(create, [&] {
      vexildb::connection::TableCreateOptions o;
      o.name = "wide";
      std::vector<col::RecordBatch> batches{first};
      auto made = pv::runtime::block_on(
          db->create_table(std::move(o), std::make_unique<col::VectorRecordBatchReader>(schema, std::move(batches))));
      if (!made) failed = "create: " + made.error().display();
    });
    if (failed.empty()) {
      auto table = pv::runtime::block_on(db->open_table("wide")).value();
      add_cost(append, [&] {
        std::vector<col::RecordBatch> batches{second};
        auto added = pv::runtime::block_on(
            table.add(std::make_unique<col::VectorRecordBatchReader>(schema, std::move(batches))));
        if (!added) failed = "append: " + added.error().display();
      });
    }
    std::optional<vexildb::Table> opened;
    for (int64_t pass = 0; pass < read_passes && failed.empty(); ++pass) {
      opened.reset();
      add_cost(open, [&] {
        auto t = pv::runtime::block_on(db->open_table("wide"));
        if (!t) {
          failed = "open: " + t.error().display();
          return;
        }
        opened = std::move(t).value();
      });
      if (!failed.empty()) break;
      add_cost(read, [&] {
        auto n = pv::runtime::block_on(read_all(*opened));
        if (!n) {
          failed = "read: " + n.error().display();
        } else if (n.value() != 2 * rows) {
          failed = "read " + std::to_string(n.value()) + " rows";
        }
      });
    }
    opened.reset();
    std::filesystem::remove_all(dir);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  const double it = double(state.iterations());
  const double passes = it * double(read_passes);
  state.counters["columns"] = double(columns);
  state.counters["rows"] = double(rows);
  state.counters["create_s"] = create.seconds / it;
  state.counters["append_s"] = append.seconds / it;
  state.counters["open_s"] = open.seconds / passes;
  state.counters["read_s"] = read.seconds / passes;
  state.counters["create_faults"] = create.faults / it;
  state.counters["append_faults"] = append.faults / it;
  state.counters["open_faults"] = open.faults / passes;
  state.counters["read_faults"] = read.faults / passes;
}
BENCHMARK(BM_WideTableRoad)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Args({10000, 1000})
    ->Args({100000, 1000})
    ->Args({1000000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
