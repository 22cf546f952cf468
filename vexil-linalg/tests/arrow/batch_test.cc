/*
 * Checks the calls that take columnar arrays (batch distances, normalization and k-means) against
 * small worked values and against each other. A test builds a query array and a FixedSizeListArray
 * whose rows are the candidate vectors, calls a kernel, and reads the values and validity of the
 * result. Where worked numbers would be impractical one call is the reference for another: windows
 * of lists against a copy stored alone, and the call for several queries against the call for one.
 * Refusals come back as values, and their display text is compared in full. Without the columnar
 * header the whole body drops out.
 */
#if __has_include("pv/columnar/array.h")
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include "vexil_linalg/arrow/batch.h"

namespace {

namespace col = pv::columnar;
namespace dist = vexil_linalg::distance;
namespace k = vexil_linalg::kernels;
using dist::DistanceType;

// Cuts flat values into rows of size values each: {1, 2, 4, 6, 0, 0} with size 2 becomes the rows
// (1, 2), (4, 6) and (0, 0).
std::shared_ptr<col::FixedSizeListArray> fsl(col::ArrayRef values, int32_t size) {
  return col::FixedSizeListArray::from_values(std::move(values), size).value();
}

// Copies out the raw values and ignores validity, so a null row would show whatever its slot
// holds. Tests with nulls ask is_null as well. The array must hold Float32.
std::vector<float> floats(const col::ArrayRef& a) {
  auto v = col::as_primitive<col::Float32Type>(*a)->values();
  return {v.begin(), v.end()};
}

TEST(Batch, DistancesPerCandidate) {
  auto q = col::Float32Array::from_values({1, 2});
  auto c = fsl(col::Float32Array::from_values({1, 2, 4, 6, 0, 0}), 2);
  // Squared distances, with no root taken: (4, 6) against (1, 2) gives 9 + 16 = 25, and the zero
  // row gives 1 + 4 = 5.
  EXPECT_EQ(floats(dist::l2::batch_l2_distance(*q, *c).value()), (std::vector<float>{0, 25, 5}));
  // The dot distance is one minus the dot product, so it can be negative: 1 - (4 + 12) = -15 for
  // the second row, and 1 for the zero row.
  EXPECT_EQ(floats(dist::dot::batch_dot_distance(*q, *c).value()), (std::vector<float>{-4, -15, 1}));
  auto cos = floats(dist::batch_function(DistanceType::Cosine)(*q, *c).value());
  EXPECT_NEAR(cos[0], 0.0f, 1e-6);
  // The zero row has no direction; its norm of 0 makes the quotient 0 / 0, which must come out as
  // NaN and not as an error or a null.
  EXPECT_TRUE(std::isnan(cos[2]));
  // f64 candidates give f32 distances.
  auto qd = col::Float64Array::from_values({1, 2});
  auto cd = fsl(col::Float64Array::from_values({4, 6}), 2);
  auto r = dist::l2::batch_l2_distance(*qd, *cd).value();
  EXPECT_EQ(r->type(), col::DataType::float32());
  EXPECT_EQ(floats(r), (std::vector<float>{25}));
  // No rows: an empty Float32 array.
  auto empty = fsl(col::Float32Array::from_values({}), 2);
  EXPECT_EQ(dist::l2::batch_l2_distance(*q, *empty).value()->len(), 0);
}

TEST(Batch, NullCandidatesShareTheBitmap) {
  auto values = col::Float32Array::from_values({1, 1, 2, 2});
  auto item = std::make_shared<col::Field>("item", col::DataType::float32(), true);
  const bool bits[] = {true, false};
  auto nulls = col::NullBuffer(col::BooleanBuffer::from_bools(bits));
  auto c = col::FixedSizeListArray::try_new(item, 2, values, nulls).value();
  auto q = col::Float32Array::from_values({0, 0});
  auto r = dist::l2::batch_l2_distance(*q, *c).value();
  ASSERT_EQ(r->len(), 2);
  // A null candidate makes its own result null and leaves its neighbour alone: row 0 still
  // measures 1 + 1 = 2.
  EXPECT_TRUE(r->is_valid(0));
  EXPECT_TRUE(r->is_null(1));
  EXPECT_EQ(col::as_primitive<col::Float32Type>(*r)->value(0), 2.0f);
}

// The distances of candidates that are a window of their lists (a slice of
// the lists, or lists over a slice of the items) are those of the same
// vectors stored alone, bit for bit, with their own validity.
template <class T>
void expect_windows_measure_their_own_rows() {
  using Native = typename T::Native;
  const int32_t dim = 3;
  std::vector<Native> items;
  // The items are -4.5, 2.5, -1.5, 5.5 and so on, multiples of a half that even a 16-bit float
  // holds exactly, so one list serves all three types. They repeat only after 11 items, so a
  // window that starts at the wrong row reads different vectors.
  for (int i = 0; i < 6 * dim; ++i) items.push_back(Native(float((i * 7) % 11) - 4.5f));
  auto item = std::make_shared<col::Field>("item", col::PrimitiveArray<T>::from_values({})->type(), true);
  const bool valid[] = {true, true, false, true, true, true};
  // Row 2 is the null one. It becomes row 1 of the window below, so a bitmap read without the
  // window's offset would mark the wrong row.
  auto all = col::FixedSizeListArray::try_new(item, dim, col::PrimitiveArray<T>::from_values(items),
                                              col::NullBuffer(col::BooleanBuffer::from_bools(valid)))
                 .value();
  // Rows 1..4 stored alone.
  std::vector<Native> alone_items(items.begin() + dim, items.begin() + 5 * dim);
  const bool alone_valid[] = {true, false, true, true};
  auto alone = col::FixedSizeListArray::try_new(item, dim, col::PrimitiveArray<T>::from_values(alone_items),
                                                col::NullBuffer(col::BooleanBuffer::from_bools(alone_valid)))
                   .value();
  // This window moves the start of the lists themselves: values and validity must both be read
  // from row 1 on, which gives the validity true, false, true, true.
  auto sliced = std::dynamic_pointer_cast<const col::FixedSizeListArray>(all->slice(1, 4));
  ASSERT_TRUE(sliced);
  // Here only the items are a window, from value 3 for 12 values, while the bitmap is new and
  // starts at 0. A kernel that applied one offset to both would fail on one of the two windows.
  auto over_items = col::FixedSizeListArray::try_new(item, dim, all->values()->slice(dim, 4 * dim),
                                                     col::NullBuffer(col::BooleanBuffer::from_bools(alone_valid)))
                        .value();
  auto q = col::PrimitiveArray<T>::from_values({Native(0.5f), Native(-1.0f), Native(2.0f)});
  // Hamming is left out because it refuses float queries, as the type error cases below show.
  const dist::BatchFunction measures[] = {&dist::l2::batch_l2_distance, &dist::dot::batch_dot_distance,
                                          &dist::cosine::batch_cosine_distance};
  for (size_t m = 0; m < std::size(measures); ++m) {
    auto want = measures[m](*q, *alone).value();
    const col::FixedSizeListArray* windows[] = {sliced.get(), over_items.get()};
    for (size_t w = 0; w < std::size(windows); ++w) {
      SCOPED_TRACE(::testing::Message() << "measure " << m << ", window " << w);
      auto got = measures[m](*q, *windows[w]).value();
      ASSERT_EQ(got->len(), 4);
      for (int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got->is_null(i), want->is_null(i)) << i;
        // The value stored under a null row is not part of what this test promises, so only the
        // validity is compared there.
        if (want->is_null(i)) continue;
        float a = col::as_primitive<col::Float32Type>(*got)->value(i);
        float b = col::as_primitive<col::Float32Type>(*want)->value(i);
        // Comparing bytes is stricter than ==: it tells +0 from -0, and it accepts a NaN only if
        // its bits are the same.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i << ": " << a << " vs " << b;
      }
    }
  }
}

// An ASSERT that fails inside the helper leaves only the helper, so the remaining types still run.
TEST(Batch, WindowsOfListsMeasureTheirOwnRows) {
  expect_windows_measure_their_own_rows<col::Float32Type>();
  expect_windows_measure_their_own_rows<col::Float64Type>();
  expect_windows_measure_their_own_rows<col::Float16Type>();
}

TEST(Batch, TypeErrors) {
  auto i8 = col::Int8Array::from_values({1, 2});
  auto f32 = col::Float32Array::from_values({1, 2});
  auto c32 = fsl(col::Float32Array::from_values({1, 2}), 2);
  auto c16 = fsl(col::Float16Array::from_values({pv::f16(1.0f), pv::f16(2.0f)}), 2);
  auto u8 = col::UInt8Array::from_values({1, 2});
  auto cu8 = fsl(col::UInt8Array::from_values({1, 2, 3, 4}), 2);
  // The pointers are borrowed from the arrays above, which have to stay alive until the loop has
  // run.
  struct Case {
    dist::BatchFunction f;
    const col::Array* q;
    const col::FixedSizeListArray* c;
    std::string text;
  };
  // The measures do not share one wording or one error kind: the same Int8 query is a compute
  // error for l2 and an invalid argument for dot and cosine. The next three cases pair a Float32
  // query with Float16 candidates, and the last gives Hamming a float query.
  const Case cases[] = {
      {&dist::l2::batch_l2_distance, i8.get(), c32.get(), "Compute error: Unsupported data type: Int8"},
      {&dist::dot::batch_dot_distance, i8.get(), c32.get(), "Invalid argument error: Unsupported data type: Int8"},
      {&dist::cosine::batch_cosine_distance, i8.get(), c32.get(), "Invalid argument error: Unsupported data type Int8"},
      {&dist::l2::batch_l2_distance, f32.get(), c16.get(),
       "Compute error: Cannot downcast to the same type: float32 != Float16"},
      {&dist::dot::batch_dot_distance, f32.get(), c16.get(),
       "Invalid argument error: Invalid type: expect Float32 got Float16"},
      {&dist::cosine::batch_cosine_distance, f32.get(), c16.get(),
       "Invalid argument error: Unsupported data type Float16"},
      {&dist::hamming::batch_hamming_distance, f32.get(), cu8.get(),
       "Invalid argument error: Unsupported data type: Float32"},
  };
  for (const auto& c : cases) {
    auto r = c.f(*c.q, *c.c);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  // Hamming counts differing bits: 1 ^ 3 has one bit set and 2 ^ 4 has two, so the second row is 3
  // apart.
  EXPECT_EQ(floats(dist::hamming::batch_hamming_distance(*u8, *cu8).value()), (std::vector<float>{0, 3}));
}

// Several queries against candidates over the same values: each result is
// the one batch_l2_distance gives its pair, bit for bit, with its own
// validity and its own errors, whether the pair shares the first pair's
// values or not.
TEST(Batch, QueriesOverTheSameValuesGiveTheirOwnResults) {
  const int32_t dim = 19;  // sixteen lanes and a tail
  const int64_t rows = 5000;
  std::vector<float> items;
  for (int64_t i = 0; i < rows * dim; ++i) items.push_back(float((i * 37) % 101) / 7.0f - 6.5f);
  auto values = col::Float32Array::from_values(items);
  auto item = std::make_shared<col::Field>("item", col::DataType::float32(), true);
  bool bits[rows];
  std::fill(std::begin(bits), std::end(bits), true);
  // One null near the start and one in the very last row, so validity is checked at both ends of a
  // long run.
  bits[3] = false;
  bits[rows - 1] = false;
  auto plain = fsl(values, dim);
  auto with_nulls =
      col::FixedSizeListArray::try_new(item, dim, values, col::NullBuffer(col::BooleanBuffer::from_bools(bits)))
          .value();
  // Rows 8 to 4007 of the same values: the buffer is shared, but the start and the row count
  // differ from those of plain.
  auto window = std::dynamic_pointer_cast<const col::FixedSizeListArray>(plain->slice(8, 4000));
  // The same numbers in reverse order, held in an array of their own, so this pair cannot share
  // the first pair's values.
  auto other = fsl(col::Float32Array::from_values(std::vector<float>(items.rbegin(), items.rend())), dim);
  auto query = [&](float shift) {
    std::vector<float> q;
    for (int32_t j = 0; j < dim; ++j) q.push_back(float(j % 5) * 0.75f - shift);
    return col::Float32Array::from_values(q);
  };
  auto q1 = query(1.0f), q2 = query(-2.5f), q3 = query(0.125f);
  auto short_q = col::Float32Array::from_values({1, 2});
  auto f64_q = col::Float64Array::from_values(std::vector<double>(size_t(dim), 0.5));
  auto i8_q = col::Int8Array::from_values({1, 2});
  using P = dist::l2::QueryAndCandidates;
  // The order inside a case matters, since the first pair is the one the others may share values
  // with. It is in turn plain, with nulls, a window, and a query of 2 values against rows of 19;
  // the last case has no pairs at all.
  const std::vector<std::vector<P>> cases = {
      {{q1.get(), plain.get()}, {q2.get(), plain.get()}, {q3.get(), with_nulls.get()}},
      {{q1.get(), with_nulls.get()}, {q2.get(), other.get()}, {q3.get(), plain.get()}, {q2.get(), window.get()}},
      {{q1.get(), window.get()}, {q2.get(), window.get()}},
      {{short_q.get(), plain.get()},
       {q1.get(), plain.get()},
       {f64_q.get(), plain.get()},
       {i8_q.get(), plain.get()},
       {q2.get(), plain.get()}},
      {},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto got = dist::l2::batch_l2_distances(cases[c]);
    // The result keeps one entry for each pair, in the order given, and a refused pair keeps its
    // place; the indexing below relies on this.
    ASSERT_EQ(got.size(), cases[c].size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "case " << c << ", pair " << i);
      const auto want = dist::l2::batch_l2_distance(*cases[c][i].query, *cases[c][i].candidates);
      ASSERT_EQ(got[i].has_value(), want.has_value());
      if (!want.has_value()) {
        EXPECT_EQ(got[i].error().display(), want.error().display());
        continue;
      }
      const auto& g = *got[i].value();
      const auto& w = *want.value();
      ASSERT_EQ(g.len(), w.len());
      ASSERT_EQ(g.null_count(), w.null_count());
      for (int64_t r = 0; r < w.len(); ++r) {
        ASSERT_EQ(g.is_null(r), w.is_null(r)) << r;
        // Unlike the window test, this one also compares the values stored under null rows, so
        // both calls must leave the same bits there.
        const float a = col::as_primitive<col::Float32Type>(g)->value(r);
        const float b = col::as_primitive<col::Float32Type>(w)->value(r);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << r << ": " << a << " vs " << b;
      }
    }
  }
}

TEST(Normalize, ListsAndArrays) {
  auto v = fsl(col::Float32Array::from_values({3, 4, 0, 0}), 2);
  auto out = k::normalize_fsl(*v).value();
  EXPECT_EQ(out->value_length(), 2);
  EXPECT_EQ(out->item_field()->name(), "item");
  EXPECT_TRUE(out->item_field()->nullable());
  EXPECT_FALSE(out->nulls().has_value());
  auto vals = col::as_primitive<col::Float32Type>(*out->values())->values();
  // The row (3, 4) has length 5 and becomes (0.6, 0.8). The zero row divides 0 by 0 and becomes
  // NaN, while the list itself stays without nulls.
  EXPECT_EQ(vals[0], 0.6f);
  EXPECT_EQ(vals[1], 0.8f);
  EXPECT_TRUE(std::isnan(vals[2]));

  // A plain array is treated as a single vector, here in 64 bits, so the result is compared with
  // the double 0.8.
  auto a = k::normalize_array(*col::Float64Array::from_values({3, 4})).value();
  EXPECT_EQ(col::as_primitive<col::Float64Type>(*a)->value(1), 0.8);
  EXPECT_EQ(k::normalize_array(*col::Int32Array::from_values({1})).error().display(),
            "Schema error: Normalize only supports float array, got: Int32");
  auto ints = fsl(col::Int32Array::from_values({1, 2}), 2);
  EXPECT_EQ(k::normalize_fsl(*ints).error().display(), "Schema error: Normalize only supports float array, got: Int32");
}

TEST(KMeansArrays, TrainAndAssign) {
  namespace km = vexil_linalg::kmeans;
  auto data = fsl(col::Float32Array::from_values({0, 0, 0, 1, 10, 10, 10, 11}), 2);
  km::KMeansParams p;
  auto model = km::train_fsl(*data, 2, p).value();
  auto centroids = km::centroids_array(model.centroids);
  // Two centroids of two values each, laid flat one after the other; fsl cuts them back into rows.
  ASSERT_EQ(centroids->len(), 4);
  auto cfsl = fsl(centroids, 2);
  auto membership = km::compute_partitions(*cfsl, *data, DistanceType::L2).value();
  // Which cluster gets which id is left open, so the test only asks that the two points near the
  // origin share one id and the two near (10, 10) share another.
  EXPECT_EQ(membership[0], membership[1]);
  EXPECT_EQ(membership[2], membership[3]);
  EXPECT_NE(membership[0], membership[2]);

  auto c3 = fsl(col::Float32Array::from_values({0, 0, 10, 10, 5, 5}), 2);
  auto ids = km::find_partitions(*c3, *col::Float32Array::from_values({1, 1}), 2, DistanceType::L2).value();
  auto v = col::as_primitive<col::UInt32Type>(*ids)->values();
  // Squared distances from (1, 1) are 2, 162 and 32, so the two nearest centroids are 0 and then
  // 2, nearest first.
  EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.end()), (std::vector<uint32_t>{0, 2}));

  auto ints = fsl(col::Int32Array::from_values({1, 2, 3, 4}), 2);
  EXPECT_EQ(km::train_fsl(*ints, 1, p).error().display(),
            "Invalid argument error: KMeans: can not train data type Int32 with distance type: l2");
  km::Centroids bytes;
  bytes.values = std::vector<uint8_t>{1, 2};
  // The second flag is false and must come out as a null in the array.
  bytes.valid = {true, false};
  auto b = km::centroids_array(bytes);
  EXPECT_TRUE(b->is_null(1));
}

}  // namespace
#endif
