// Tables shaped like the application's chunk table: an id, a text and a
// vector column, filled with rows whose vectors are known.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pv/columnar/builder.h"
#include "pv/columnar/record_batch.h"
#include "test_support.h"
#include "vexildb/connection.h"

namespace vexildb::testing {

namespace col = pv::columnar;

inline col::SchemaRef chunk_schema(int dim) {
  return col::Schema::make(
      {col::Field::make("id", col::DataType::utf8(), false), col::Field::make("text", col::DataType::utf8(), true),
       col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), dim), true)});
}

struct Rows {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
};

// `n` rows with ids prefix0..prefix{n-1} and random vectors of `dim` floats.
inline Rows random_rows(const std::string& prefix, int n, int dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Rows r;
  for (int i = 0; i < n; ++i) {
    r.ids.push_back(prefix + std::to_string(i));
    std::vector<float> v(dim);
    for (auto& x : v) x = d(gen);
    r.vectors.push_back(std::move(v));
  }
  return r;
}

inline col::RecordBatch chunk_batch(const Rows& rows, int dim) {
  col::StringBuilder ids, texts;
  col::Float32Builder values;
  for (size_t i = 0; i < rows.ids.size(); ++i) {
    ids.append_value(rows.ids[i]);
    texts.append_value("texte de " + rows.ids[i]);
    for (float x : rows.vectors[i]) values.append_value(x);
  }
  col::ArrayRef id = ids.finish().value(), text = texts.finish().value();
  col::ArrayRef flat = values.finish();
  col::ArrayRef vec = col::FixedSizeListArray::from_values(flat, dim).value();
  return col::RecordBatch::try_new(chunk_schema(dim), {id, text, vec}).value();
}

inline std::unique_ptr<col::RecordBatchReader> chunk_reader(const Rows& rows, int dim) {
  return std::make_unique<col::VectorRecordBatchReader>(chunk_schema(dim),
                                                        std::vector<col::RecordBatch>{chunk_batch(rows, dim)});
}

inline float squared_l2(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// A connection to a fresh directory and tables of `dim`-float chunks in it.
struct ChunkDb {
  explicit ChunkDb(int dim) : dim(dim) {}
  int dim;
  TempDir dir;
  connection::DatabaseRef db = run(connection::connect(dir.str()).execute()).value();

  // A table holding `rows` random chunks.
  Table create(const std::string& name, int rows) {
    connection::TableCreateOptions o;
    o.name = name;
    auto t = run(db->create_table(std::move(o), chunk_reader(random_rows("id", rows, dim, 1), dim)));
    EXPECT_TRUE(t.has_value()) << t.error().display();
    return std::move(t).value();
  }
};

}  // namespace vexildb::testing
