// Datasets with a vector column for the vector index tests: id (Int64) and
// vec (fixed-size list of Float32 or UInt8), written through the insert road
// into a temporary directory, with seeded clustered data and brute-force
// nearest neighbours.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "pv/columnar/array.h"
#include "pv/columnar/columnar.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil::index::vector::testing {

namespace col = pv::columnar;
using pv::runtime::block_on;

// n vectors of `dim` around `clusters` seeded centres.
inline std::vector<float> clustered(size_t n, size_t dim, size_t clusters, uint64_t seed) {
  // Every draw comes from this one engine, so equal arguments give equal data. The centres are
  // drawn before any noise and the rows are filled in order, so a larger `n` with the same other
  // arguments begins with the same rows.
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> centre(0, 4), noise(0, 1);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = centre(rng);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    // Rows are dealt to the centres in turn, so consecutive ids lie in different clusters: with 6
    // clusters, rows 0, 6 and 12 share a centre. `clusters` must not be zero.
    size_t c = i % clusters;
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + noise(rng);
  }
  return out;
}

// The column names here are the ones the helpers below look up: `ids_by_rowid` and `id_column_of`
// ask for "id" by name.
inline col::SchemaRef vector_schema(const col::DataType& item, int32_t dim) {
  return col::Schema::make({col::Field::make("id", col::DataType::int64(), true),
                            col::Field::make("vec", col::DataType::fixed_size_list_of(item, dim), true)});
}

inline col::RecordBatch f32_rows(int64_t first, const std::vector<float>& values, int32_t dim) {
  // The row count is the length over `dim`, so `values` must hold whole vectors: 24 floats at
  // `dim` 8 make 3 rows.
  int64_t n = int64_t(values.size()) / dim;
  std::vector<int64_t> ids(n);
  // `brute_force` names a row by its position in the values, so ids agree with it only if the
  // first batch starts at 0 and an appended one carries on: after 300 rows, `first` must be 300.
  for (int64_t i = 0; i < n; ++i) ids[i] = first + i;
  auto vec = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(values), dim).value();
  return col::RecordBatch::try_new(vector_schema(col::DataType::float32(), dim),
                                   {col::Int64Array::from_values(ids), vec})
      .value();
}

inline col::RecordBatch u8_rows(int64_t first, const std::vector<uint8_t>& values, int32_t dim) {
  int64_t n = int64_t(values.size()) / dim;
  std::vector<int64_t> ids(n);
  for (int64_t i = 0; i < n; ++i) ids[i] = first + i;
  auto vec = vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values(values), dim).value();
  return col::RecordBatch::try_new(vector_schema(col::DataType::uint8(), dim), {col::Int64Array::from_values(ids), vec})
      .value();
}

// The squared distance, with no root taken, which leaves the order of neighbours unchanged: (0, 0)
// to (3, 4) gives 25, not 5.
inline float l2(const float* a, const float* b, size_t dim) {
  float s = 0;
  for (size_t j = 0; j < dim; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
  return s;
}

inline float distance_of(DistanceType d, const float* a, const float* b, size_t dim) {
  if (d == DistanceType::L2) return l2(a, b, dim);
  float dot = 0, na = 0, nb = 0;
  for (size_t j = 0; j < dim; ++j) {
    dot += a[j] * b[j];
    na += a[j] * a[j];
    nb += b[j] * b[j];
  }
  // Negated so that a smaller value means nearer, as under the other distances; `brute_force`
  // sorts ascending whatever the distance.
  if (d == DistanceType::Dot) return -dot;
  // Reached for whatever is neither L2 nor Dot. Parallel vectors give 0, perpendicular ones 1 and
  // opposite ones 2; both vectors must be non-zero, or the division yields NaN.
  return 1 - dot / std::sqrt(na * nb);
}

// The ids of the k nearest rows to `q` among rows whose id is in `live`.
inline std::vector<int64_t> brute_force(const std::vector<float>& values, size_t dim, const float* q, size_t k,
                                        DistanceType d, const std::set<int64_t>* live = nullptr) {
  std::vector<std::pair<float, int64_t>> all;
  for (size_t i = 0; i < values.size() / dim; ++i) {
    // A null `live` admits every row. The position still counts skipped rows, so ids don't shift
    // when some are left out.
    if (live && !live->count(int64_t(i))) continue;
    // Pairs compare by distance and then by id, so of two equally distant rows the lower id comes
    // first.
    all.push_back({distance_of(d, &values[i * dim], q, dim), int64_t(i)});
  }
  // The bound keeps the middle iterator within the list when `k` exceeds the number of rows; the
  // result is then simply shorter than `k`.
  std::partial_sort(all.begin(), all.begin() + std::min(k, all.size()), all.end());
  std::vector<int64_t> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// The number of entries directly under `dir`.
inline size_t entries_in(const std::filesystem::path& dir) {
  // Subdirectories count as one entry each and are not entered. This form of the iterator throws
  // if `dir` cannot be opened.
  return size_t(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// The share of `truth` found in `got`, regardless of order: got {1, 2, 9} against truth {1, 2, 3,
// 4} gives 0.5. An empty truth counts as fully found. Ids in `got` should be distinct, since each
// occurrence is counted.
inline double overlap(const std::vector<int64_t>& got, const std::vector<int64_t>& truth) {
  std::set<int64_t> t(truth.begin(), truth.end());
  size_t hit = 0;
  for (auto g : got) hit += t.count(g);
  return truth.empty() ? 1.0 : double(hit) / double(truth.size());
}

class VectorDatasetTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides this must call it before using `uri()` or `write`, since both
  // build on `dir_`.
  void SetUp() override { dir_ = vexil::dataset::testing::scratch_dir("vecidx"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string uri() const { return (dir_ / "ds.vexil").string(); }

  vexil::dataset::Dataset write(const col::RecordBatch& batch, vexil::dataset::write::WriteMode mode,
                                uint64_t rows_per_file = 400) {
    vexil::dataset::write::DatasetWriteParams p;
    p.mode = mode;
    // A batch larger than this is spread over several files: 300 rows with a limit of 200 need at
    // least two.
    p.max_file_rows = rows_per_file;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto ds = block_on(vexil::dataset::write::write_dataset(uri(), p, std::move(reader)));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The streamed error is evaluated only on failure.
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  // Loads the dataset from its URI instead of reusing the handle `write` returned.
  vexil::dataset::Dataset reopen() {
    auto ds = block_on(vexil::dataset::DatasetBuilder::from_uri(uri()).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  std::filesystem::path dir_;
};

}  // namespace vexil::index::vector::testing

namespace vexil::index::vector::testing {

// Row id -> id of every live row.
inline std::map<uint64_t, int64_t> ids_by_rowid(const vexil::dataset::Dataset& ds) {
  auto s = vexil::dataset::scanner::scan(ds);
  EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_with_row_id();
  auto batches = block_on(s.try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  std::map<uint64_t, int64_t> out;
  for (const auto& b : batches.value()) {
    auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
    auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
    // A missing or differently typed column ends the loop before it starts, so that batch adds
    // nothing to the map.
    for (int64_t i = 0; c && r && i < c->len(); ++i) out[r->value(i)] = c->value(i);
  }
  return out;
}

// The "id" values of `batches`, in order.
inline std::vector<int64_t> id_column_of(const std::vector<col::RecordBatch>& batches) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
    for (int64_t i = 0; id && i < b.num_rows(); ++i) out.push_back(id->value(i));
  }
  return out;
}

// The ids of a search result's rows, in result order.
inline std::vector<int64_t> result_ids(const col::RecordBatch& b, const std::map<uint64_t, int64_t>& ids) {
  std::vector<int64_t> out;
  auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
  for (int64_t i = 0; r && i < r->len(); ++i) {
    auto it = ids.find(r->value(i));
    // An unknown row id becomes -1 instead of being dropped, so the output keeps one entry per
    // result row and a test can spot the stray.
    out.push_back(it == ids.end() ? -1 : it->second);
  }
  return out;
}

// The partitions of one call (`together`) beside each searched alone: a
// partition's rows are the first rows of its search alone (it may leave out
// rows that the partitions before it in the call have beaten `k` times
// over), errors stand in the same places, and both give the same `k`
// nearest rows in the order their results are merged (distance, then place
// in the call). Gives the rows of `together` and of `alone`.
inline std::pair<size_t, size_t> expect_partitions_answer_as_alone(
    const std::vector<vexil_core::Result<col::RecordBatch>>& together,
    const std::vector<vexil_core::Result<col::RecordBatch>>& alone, size_t k) {
  EXPECT_EQ(together.size(), alone.size());
  struct Row {
    float distance;
    uint64_t id;
  };
  auto rows_of = [](const col::RecordBatch& b) {
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
    auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
    EXPECT_TRUE(d && r);
    std::vector<Row> out;
    for (int64_t i = 0; d && r && i < b.num_rows(); ++i) out.push_back({d->value(i), r->value(i)});
    return out;
  };
  std::vector<Row> merged[2];
  std::pair<size_t, size_t> counts{0, 0};
  // The size check above does not stop the function, so the loop stays within the shorter list.
  for (size_t i = 0; i < std::min(together.size(), alone.size()); ++i) {
    SCOPED_TRACE(::testing::Message() << "partition " << i << " of the call");
    EXPECT_EQ(together[i].has_value(), alone[i].has_value());
    // A partition that failed on either side adds nothing to the merged rows or the counts.
    if (!together[i] || !alone[i]) continue;
    const auto some = rows_of(*together[i]), all = rows_of(*alone[i]);
    EXPECT_LE(some.size(), all.size());
    for (size_t j = 0; j < std::min(some.size(), all.size()); ++j) {
      EXPECT_EQ(some[j].id, all[j].id) << j;
      // Distances must match exactly, without tolerance.
      EXPECT_EQ(some[j].distance, all[j].distance) << j;
    }
    // Rows are appended in call order, which the stable sort below relies on to break ties.
    merged[0].insert(merged[0].end(), some.begin(), some.end());
    merged[1].insert(merged[1].end(), all.begin(), all.end());
    counts.first += some.size();
    counts.second += all.size();
  }
  for (auto& m : merged) {
    // With distances {1, 3} from partition 0, {1, 2} from partition 1 and `k` 3, the merge keeps
    // partition 0's 1, then partition 1's 1, then 2. An unstable sort could swap the two ties and
    // make the ids differ.
    std::stable_sort(m.begin(), m.end(), [](const Row& a, const Row& b) { return a.distance < b.distance; });
    // Cutting only after the sort lets `together` lack rows beyond the `k` nearest and still
    // compare equal.
    if (m.size() > k) m.resize(k);
  }
  EXPECT_EQ(merged[0].size(), merged[1].size());
  for (size_t j = 0; j < std::min(merged[0].size(), merged[1].size()); ++j) {
    EXPECT_EQ(merged[0][j].id, merged[1][j].id) << "nearest " << j;
    EXPECT_EQ(merged[0][j].distance, merged[1][j].distance) << "nearest " << j;
  }
  // A first count below the second shows that the joint call left rows out.
  return counts;
}

}  // namespace vexil::index::vector::testing

namespace vexil::index::vector::testing {
inline std::shared_ptr<const col::FixedSizeListArray> f32_vectors_of(std::vector<float> values, int32_t dim = 4) {
  return vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(std::move(values)), dim).value();
}
}  // namespace vexil::index::vector::testing
