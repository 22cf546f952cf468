// The brute-force sub-index search and the position selection of masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "graph_support.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/flat/search.h"
#include "vexil_index/vector/graph/graph.h"
#include "vexil_linalg/distance/kernels.h"

namespace vexil_index::vector::flat::index {
namespace {

using namespace vector::testing;
namespace mask = vexil_core::utils::mask;

// Both result schemas are made once and shared; they differ only in whether
// "_distance" may hold nulls, and carry the engine's row id field as it is.
TEST(FlatSearch, ResultSchemasAreSharedAndDifferOnlyInDistanceNulls) {
  const auto flat_schema = flat::distance_schema();
  const auto graph_schema = hnsw::distance_schema();
  EXPECT_EQ(flat_schema.get(), flat::distance_schema().get());
  EXPECT_EQ(graph_schema.get(), hnsw::distance_schema().get());
  EXPECT_NE(flat_schema.get(), graph_schema.get());
  // The flat schema is built on the one shared distance field, which carries
  // no metadata.
  EXPECT_EQ(flat_schema->field(0), *flat::distance_field());
  EXPECT_TRUE(flat::distance_field()->metadata().empty());
  EXPECT_TRUE(flat_schema->metadata().empty());
  const auto distances = col::Float32Array::from({1.5f, std::nullopt});
  const auto ids = col::UInt64Array::from_values({7, 8});
  struct Case {
    const char* what;
    col::SchemaRef schema;
    bool distance_nullable;
  };
  for (const auto& c : {Case{"flat", flat_schema, true}, Case{"graph", graph_schema, false}}) {
    ASSERT_EQ(c.schema->num_fields(), 2u) << c.what;
    EXPECT_EQ(c.schema->field(0).name(), "_distance") << c.what;
    EXPECT_EQ(c.schema->field(0).type(), col::DataType::float32()) << c.what;
    EXPECT_EQ(c.schema->field(0).nullable(), c.distance_nullable) << c.what;
    EXPECT_EQ(c.schema->field(1), *vexil_core::row_id_field()) << c.what;
    EXPECT_EQ(c.schema->field(1).dict_id(), vexil_core::row_id_field()->dict_id()) << c.what;
    EXPECT_TRUE(c.schema->metadata().empty()) << c.what;
    auto with_nulls = col::RecordBatch::try_new(c.schema, {distances, ids});
    EXPECT_EQ(with_nulls.has_value(), c.distance_nullable) << c.what;
    EXPECT_FALSE(col::RecordBatch::try_new(c.schema, {ids, distances}).has_value()) << c.what;
  }
}

TEST(FlatSearch, NearestRowsInAscendingDistance) {
  auto s = FlatFloatStorage::from_batch(
      batch_of({{"_rowid", row_ids({10, 11, 12})}, {"flat", f32_vectors({0, 0, 3, 4, 1, 0}, 2)}}), DistanceType::L2);
  ASSERT_TRUE(s);
  auto q = col::Float32Array::from_values({0, 0});
  prefilter::PassThroughPrefilter none;
  auto r = FlatIndex{}.search(*q, 2, **s, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(distances_of(*r), (std::vector<float>{0, 1}));
  EXPECT_EQ(row_ids_of(*r), (std::vector<uint64_t>{10, 12}));
  EXPECT_EQ(*r->schema(), *flat::distance_schema());

  struct Case {
    const char* what;
    size_t k;
    std::optional<prefilter::MaskPrefilter> pf;
    std::vector<uint64_t> want;
  };
  std::vector<Case> cases;
  cases.push_back({"k = 0", 0, std::nullopt, {}});
  cases.push_back({"k above the rows", 9, std::nullopt, {10, 12, 11}});
  cases.push_back({"nearest rejected", 2, block({10}), {12, 11}});
  cases.push_back({"nothing admitted", 2, allow_only({}), {}});
  for (const auto& c : cases) {
    const prefilter::IndexPrefilter& pf = c.pf ? static_cast<const prefilter::IndexPrefilter&>(*c.pf) : none;
    auto out = flat_search(*q, c.k, **s, pf);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(row_ids_of(*out), c.want) << c.what;
  }
  auto empty = Points{{}, 2}.storage();
  auto e = flat_search(*q, 3, *empty, none);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->num_rows(), 0);
}

// Unfiltered Float32 rows are measured a block at a time against the
// query's own values: the nearest rows and their distance bits are the ones
// one pass of the calculator finds, across block edges, past k, under a
// cutoff and for a query that is a slice of a longer array.
TEST(FlatSearch, BlockedScanFindsWhatTheCalculatorFinds) {
  prefilter::PassThroughPrefilter none;
  for (DistanceType dt : {DistanceType::L2, DistanceType::Dot, DistanceType::Cosine}) {
    for (size_t rows : {7, 255, 256, 257, 600}) {
      auto data = random_points(rows, 19, rows);
      auto s = data.storage(dt);
      auto wide = random_points(3, 19, 99);
      auto longer = col::Float32Array::from_values(wide.values);
      const col::ArrayRef q = longer->slice(19, 19);
      auto calc = *s->distance_calculator(*q);
      const std::vector<float> all = calc->distance_all();
      std::vector<float> sorted = all;
      std::sort(sorted.begin(), sorted.end());
      for (size_t k : {size_t(1), size_t(10), rows + 5}) {
        for (std::optional<float> cutoff : {std::optional<float>(), std::optional<float>(sorted[rows / 2])}) {
          auto fast = flat_search(*q, k, *s, none, cutoff);
          auto slow = flat_search_with(*calc, k, *s, none, cutoff);
          ASSERT_TRUE(fast && slow);
          const std::string what = std::to_string(int(dt)) + " rows " + std::to_string(rows) + " k " +
                                   std::to_string(k) + (cutoff ? " cut" : "");
          EXPECT_EQ(row_ids_of(*fast), row_ids_of(*slow)) << what;
          std::vector<uint32_t> a, b;
          for (float d : distances_of(*fast)) a.push_back(std::bit_cast<uint32_t>(d));
          for (float d : distances_of(*slow)) b.push_back(std::bit_cast<uint32_t>(d));
          EXPECT_EQ(a, b) << what;
          const size_t want = std::min(
              k, cutoff ? size_t(std::upper_bound(sorted.begin(), sorted.end(), *cutoff) - sorted.begin()) : rows);
          EXPECT_EQ(size_t(fast->num_rows()), want) << what;
          if (!a.empty()) EXPECT_EQ(distances_of(*fast).front(), sorted.front()) << what;
        }
      }
    }
  }
  // Vectors that are a slice of a longer array are read from the slice's
  // first row: the same nearest rows as a storage of those rows alone.
  {
    auto data = random_points(40, 19, 8);
    auto whole = f32_vectors(data.values, 19);
    auto part = std::dynamic_pointer_cast<const col::FixedSizeListArray>(whole->slice(10, 20));
    ASSERT_TRUE(part);
    auto sliced = FlatFloatStorage::from_vectors(part, DistanceType::L2);
    auto alone = Points{std::vector<float>(data.values.begin() + 10 * 19, data.values.begin() + 30 * 19), 19}.storage();
    auto q = random_points(1, 19, 9).query(0);
    auto a = flat_search(*q, 5, *sliced, none);
    auto b = flat_search(*q, 5, *alone, none);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(row_ids_of(*a), row_ids_of(*b));
    EXPECT_EQ(distances_of(*a), distances_of(*b));
    EXPECT_EQ(*(*sliced->distance_calculator(*q))->distance(3), *(*alone->distance_calculator(*q))->distance(3));
  }
  // A query of another width is refused as the calculator refuses it.
  auto s = random_points(300, 19, 5).storage();
  auto r = flat_search(*col::Float32Array::from_values(std::vector<float>(18, 0.0f)), 3, *s, none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("the query has 18 values"), std::string::npos) << r.error().display();
}

// The distances of a search that returned every row, by row id (the ids
// of a storage made from vectors are their positions).
std::vector<float> distances_by_row(const col::RecordBatch& found, size_t rows) {
  std::vector<float> by_row(rows, -1.0f);
  const auto ids = row_ids_of(found);
  const auto dists = distances_of(found);
  EXPECT_EQ(ids.size(), rows);
  for (size_t i = 0; i < ids.size() && i < dists.size(); ++i)
    if (ids[i] < rows) by_row[ids[i]] = dists[i];
  return by_row;
}

// Squared L2 of two slices summed as the pair kernel sums: the elements
// past the last whole block of 16 one after another, sixteen lane sums over
// the blocks, the lanes added left to right, then tail + lanes.
float pair_order_l2(const float* a, const float* b, size_t n) {
  const size_t body = n - n % 16;
  float tail = 0.0f;
  for (size_t i = body; i < n; ++i) {
    const float d = a[i] - b[i];
    const float sq = d * d;
    tail = i == body ? sq : tail + sq;
  }
  float lanes[16] = {};
  for (size_t i = 0; i < body; i += 16) {
    for (size_t l = 0; l < 16; ++l) {
      const float d = a[i + l] - b[i + l];
      const float sq = d * d;
      lanes[l] += sq;
    }
  }
  float sum = lanes[0];
  for (size_t l = 1; l < 16; ++l) sum += lanes[l];
  return tail + sum;
}

// An L2 flat storage measures every width, 8 and 16 included, with the pair
// kernel's bits: from a query or a stored row, one row or all of them, and
// through the search.
TEST(FlatSearch, L2RowsMeasureThePairKernelsBitsAtEveryWidth) {
  prefilter::PassThroughPrefilter none;
  const auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b;
    for (float x : v) b.push_back(std::bit_cast<uint32_t>(x));
    return b;
  };
  for (size_t dim : {3, 8, 16, 19, 128}) {
    for (size_t rows : {5, 37}) {
      const std::string what = "dim " + std::to_string(dim) + " rows " + std::to_string(rows);
      // Values of many magnitudes, so that the order of the additions shows
      // in the last bits.
      auto data = random_points(rows, dim, 3 * rows + dim);
      for (size_t i = 0; i < data.values.size(); ++i) data.values[i] *= float(1 + i % 7 * 97);
      auto s = data.storage(DistanceType::L2);
      auto q = random_points(1, dim, 11).query(0);
      const auto qv = col::as_primitive<col::Float32Type>(*q)->values();
      std::vector<float> want(rows), want2(rows);
      for (size_t r = 0; r < rows; ++r) {
        want[r] = pair_order_l2(qv.data(), data.values_of(r).data(), dim);
        want2[r] = pair_order_l2(data.values_of(2).data(), data.values_of(r).data(), dim);
        EXPECT_EQ(std::bit_cast<uint32_t>(graph::l2_distance_f32(qv, data.values_of(r))),
                  std::bit_cast<uint32_t>(want[r]))
            << what;
      }
      auto calc = *s->distance_calculator(*q);
      EXPECT_EQ(bits(calc->distance_all()), bits(want)) << what;
      std::vector<float> one_by_one;
      for (uint32_t p = 0; p < rows; ++p) one_by_one.push_back(*calc->distance(p));
      EXPECT_EQ(bits(one_by_one), bits(want)) << what;
      EXPECT_EQ(bits((*s->distance_calculator_from_id(2))->distance_all()), bits(want2)) << what;
      EXPECT_EQ(std::bit_cast<uint32_t>(*s->distance_between(2, uint32_t(rows - 1))),
                std::bit_cast<uint32_t>(want2[rows - 1]))
          << what;
      auto found = flat_search(*q, rows, *s, none);
      ASSERT_TRUE(found) << what;
      EXPECT_EQ(bits(distances_by_row(*found, rows)), bits(want)) << what;
    }
  }
}

// A cosine storage keeps each row's root as it is made: every road over it
// (the blocked scan, the calculator from a query or from a stored row, a
// filtered search) measures the bits of the cosine row kernel over the same
// rows, zero rows measure 1.0, and the roots count in its memory size.
TEST(FlatSearch, CosineRowsMeasureTheKernelsBitsFromTheirRoots) {
  namespace ld = vexil_linalg::distance;
  prefilter::PassThroughPrefilter none;
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b;
    for (float x : v) b.push_back(std::bit_cast<uint32_t>(x));
    return b;
  };
  for (size_t dim : {8, 16, 19, 128}) {
    for (size_t rows : {7, 300, 1100}) {
      const std::string what = "dim " + std::to_string(dim) + " rows " + std::to_string(rows);
      auto data = random_points(rows, dim, rows + dim);
      std::fill_n(data.values.begin() + 3 * dim, dim, 0.0f);  // row 3 has no direction
      auto s = data.storage(DistanceType::Cosine);
      auto q = random_points(1, dim, 7).query(0);
      const auto* qv = col::as_primitive<col::Float32Type>(*q);
      std::vector<float> want = ld::cosine_distances(qv->values(), std::span<const float>(data.values), dim).value();
      want[3] = 1.0f;
      EXPECT_EQ(bits((*s->distance_calculator(*q))->distance_all()), bits(want)) << what;
      auto found = flat_search(*q, rows, *s, none);
      ASSERT_TRUE(found) << what;
      EXPECT_EQ(bits(distances_by_row(*found, rows)), bits(want)) << what;
      auto filtered = flat_search(*q, 1, *s, allow_only({3, 5}));
      ASSERT_TRUE(filtered) << what;
      EXPECT_EQ(distances_of(*filtered), (std::vector<float>{std::min(want[3], want[5])})) << what;
      // A stored row as the query.
      auto from5 = (*s->distance_calculator_from_id(5))->distance_all();
      std::vector<float> want5 =
          ld::cosine_distances(data.values_of(5), std::span<const float>(data.values), dim).value();
      want5[3] = 1.0f;
      EXPECT_EQ(bits(from5), bits(want5)) << what;
      // The roots, and for rows of 64 values or more the norms of their tails
      // (which an L2 storage keeps too, a Dot storage neither).
      const size_t tails = storage::bound_head(dim) ? rows * sizeof(float) : 0;
      const size_t bare = data.storage(DistanceType::Dot)->memory_size();
      EXPECT_EQ(s->memory_size(), bare + rows * sizeof(float) + tails) << what;
      EXPECT_EQ(data.storage(DistanceType::L2)->memory_size(), bare + tails) << what;
    }
  }
}

// With a bound, a cosine or L2 row whose first values already put it past
// the bound is left there: every row within the bound keeps the kernel's
// bits, every other row a distance past the bound and not past its own; a
// search with a cutoff answers as one without it, less the rows past the
// cutoff. The rows near the query come first (the first rows of a block
// say it is measured whole) or every tenth row (the rows between them are
// passed over).
TEST(FlatSearch, RowsWithABoundReadOnlyTheRowsThatMayEnter) {
  const auto bits = [](float x) { return std::bit_cast<uint32_t>(x); };
  struct Case {
    bool near_first;
    DistanceType dt;
  };
  for (const Case& c : {Case{true, DistanceType::Cosine}, Case{true, DistanceType::L2},
                        Case{false, DistanceType::Cosine}, Case{false, DistanceType::L2}}) {
    const bool near_first = c.near_first;
    const DistanceType dt = c.dt;
    for (size_t dim : {128, 19}) {
      // Rows near the query (a tenth of them) and rows pointing elsewhere,
      // 1,100 of them (more than one block of the bounded scan).
      const size_t rows = 1100;
      const auto is_near = [&](size_t r) { return near_first ? r < rows / 10 : r % 10 == 0; };
      auto data = random_points(rows, dim, 3 + dim);
      for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < dim; ++j)
          data.values[r * dim + j] = (is_near(r) ? 8.0f : -8.0f * (j % 2)) + data.values[r * dim + j];
      std::fill_n(data.values.begin() + 5 * dim, dim, 0.0f);  // no direction
      data.values[7 * dim + 1] = NAN;                         // not a number in the head
      data.values[9 * dim + dim - 1] = NAN;                   // and in the tail
      data.values[11 * dim] = 3e19f;                          // a square past the largest float
      auto s = data.storage(dt);
      std::vector<float> q(dim, 8.0f);
      namespace ld = vexil_linalg::distance;
      std::function<void(float*)> measure;
      // The bounded scan reading the heads in the rows, and reading the
      // copy of them kept apart.
      std::function<void(float, float*)> within, within_apart;
      const std::vector<float> heads = storage::bounded_heads(*s);
      size_t head = 0;
      if (dt == DistanceType::Cosine) {
        const auto rows_of = s->cosine_rows();
        ASSERT_TRUE(rows_of);
        head = rows_of->head;
        const float q_norm = ld::l2_norm(std::span<const float>(q));
        const float q_tail = ld::l2_norm(std::span<const float>(q).subspan(head));
        measure = [=, &q](float* out) { rows_of->measure(q.data(), q_norm, 0, rows, out); };
        within = [=, &q](float bound, float* out) {
          rows_of->measure_within(q.data(), q_norm, q_tail, 0, rows, bound, out);
        };
        auto apart = *rows_of;
        apart.heads = heads.data();
        within_apart = [=, &q](float bound, float* out) {
          apart.measure_within(q.data(), q_norm, q_tail, 0, rows, bound, out);
        };
      } else {
        auto rows_of = s->float_rows();
        ASSERT_TRUE(rows_of);
        rows_of->query = q.data();
        head = rows_of->head;
        const float q_tail = ld::l2_norm(std::span<const float>(q).subspan(head));
        measure = [=](float* out) { rows_of->kernel(rows_of->query, rows_of->values, dim, rows, out); };
        within = [=](float bound, float* out) { rows_of->measure_within(q_tail, 0, rows, bound, out); };
        auto apart = *rows_of;
        apart.heads = heads.data();
        within_apart = [=](float bound, float* out) { apart.measure_within(q_tail, 0, rows, bound, out); };
      }
      EXPECT_EQ(head, dim >= 64 ? dim / 4 : 0);
      EXPECT_EQ(heads.size(), rows * head);
      std::vector<float> want(rows);
      measure(want.data());
      std::vector<float> near;
      for (size_t r = 20; r < rows; ++r)
        if (is_near(r)) near.push_back(want[r]);
      std::nth_element(near.begin(), near.begin() + 10, near.end());
      for (float bound : {near[10], 0.0f, NAN, INFINITY}) {
        SCOPED_TRACE(::testing::Message() << "near first " << near_first << " distance " << int(dt) << " dim " << dim
                                          << " bound " << bound);
        std::vector<float> got(rows, -7.0f);
        within(bound, got.data());
        std::vector<float> got_apart(rows, -7.0f);
        within_apart(bound, got_apart.data());
        for (size_t r = 0; r < rows; ++r) ASSERT_EQ(bits(got_apart[r]), bits(got[r])) << "heads kept apart, row " << r;
        size_t cut = 0;
        for (size_t r = 0; r < rows; ++r) {
          if (std::isnan(want[r]) || !(want[r] > bound)) {
            ASSERT_EQ(bits(got[r]), bits(want[r])) << r;
          } else {
            ASSERT_GT(got[r], bound) << r;
            ASSERT_LE(got[r], want[r]) << r;
            cut += bits(got[r]) != bits(want[r]);
          }
        }
        // Only rows of 64 values or more have a head to bound them by.
        const float most = dt == DistanceType::Cosine ? 1.0f : INFINITY;
        if (dim < 64 || std::isnan(bound) || !(bound < most))
          EXPECT_EQ(cut, 0u);
        else if (!near_first)
          EXPECT_GT(cut, rows / 2);
        else
          EXPECT_GT(cut, 0u);
      }
      // The same search with and without a cutoff.
      prefilter::PassThroughPrefilter none;
      const auto key = col::Float32Array::from_values(q);
      auto all = flat_search(*key, 10, *s, none);
      auto cut = flat_search(*key, 10, *s, none, near[10]);
      ASSERT_TRUE(all);
      ASSERT_TRUE(cut);
      std::vector<uint64_t> kept;
      for (size_t i = 0; i < distances_of(*all).size(); ++i)
        if (!(distances_of(*all)[i] > near[10])) kept.push_back(row_ids_of(*all)[i]);
      EXPECT_EQ(row_ids_of(*cut), kept);
      auto cut_apart = flat_search(*key, 10, *s, none, near[10], heads);
      ASSERT_TRUE(cut_apart);
      EXPECT_EQ(row_ids_of(*cut_apart), row_ids_of(*cut));
      std::vector<uint32_t> a, b;
      for (float d : distances_of(*cut_apart)) a.push_back(bits(d));
      for (float d : distances_of(*cut)) b.push_back(bits(d));
      EXPECT_EQ(a, b);
    }
  }
  // A query with no length is measured whole.
  auto s = random_points(200, 128, 2).storage(DistanceType::Cosine);
  std::vector<float> zero(128, 0.0f), want(200), got(200);
  s->cosine_rows()->measure(zero.data(), 0.0f, 0, 200, want.data());
  s->cosine_rows()->measure_within(zero.data(), 0.0f, 0.0f, 0, 200, 0.5f, got.data());
  for (size_t r = 0; r < 200; ++r) EXPECT_EQ(bits(got[r]), bits(want[r])) << r;
}

TEST(FlatSearch, CosineAgainstAZeroVectorMeasuresOne) {
  auto s = Points{{0, 0, 1, 0, -1, 0}, 2}.storage(DistanceType::Cosine);
  prefilter::PassThroughPrefilter none;
  auto r = flat_search(*col::Float32Array::from_values({1, 0}), 3, *s, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(row_ids_of(*r), (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(distances_of(*r), (std::vector<float>{0, 1, 2}));
  auto pf = block({2});
  auto filtered = flat_search(*col::Float32Array::from_values({1, 0}), 3, *s, pf);
  EXPECT_EQ(distances_of(*filtered), (std::vector<float>{0, 1}));
}

// The graph searches and builds measure float rows with the row kernel
// directly: the same bits as the calculator, from a query or a stored row,
// and no such shortcut where the calculator does more (Cosine's zero norms).
TEST(FlatStorage, FloatRowsMeasureLikeTheCalculator) {
  auto data = random_points(37, 19, 3);
  for (DistanceType dt : {DistanceType::L2, DistanceType::Dot, DistanceType::Cosine}) {
    auto s = data.storage(dt);
    auto q = random_points(1, 19, 4).query(0);
    auto calc = *s->distance_calculator(*q);
    auto from_row = *s->distance_calculator_from_id(5);
    auto rows = storage::float_rows_of(*calc);
    auto stored = s->float_rows();
    if (dt == DistanceType::Cosine) {
      EXPECT_FALSE(rows);
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(rows && stored);
    EXPECT_EQ(rows->rows, data.len());
    for (uint32_t p = 0; p < data.len(); ++p) {
      EXPECT_EQ(rows->distance(p), *calc->distance(p)) << int(dt) << " position " << p;
      EXPECT_EQ(stored->distance(stored->row(5), p), *from_row->distance(p)) << int(dt) << " position " << p;
      EXPECT_EQ(*s->distance_between(5, p), *from_row->distance(p));
    }
    EXPECT_FALSE(from_row->distance(uint32_t(data.len()))) << "a position past the rows is refused";
  }
}

TEST(FlatSearch, StorageRefusalsPropagate) {
  auto s = Points{{0, 0}, 2}.storage(DistanceType::Hamming);
  prefilter::PassThroughPrefilter none;
  auto r = flat_search(*col::Float32Array::from_values({0, 0}), 1, *s, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(r.error().display().find("not yet implemented"), std::string::npos) << r.error().display();
}

TEST(SelectedIndices, PositionsOfAdmittedRowIds) {
  auto tree = [](std::vector<uint64_t> ids) {
    mask::RowIdTreeMap m;
    for (uint64_t id : ids) mask::row_id_tree_map_insert(m, id);
    return m;
  };
  std::vector<uint64_t> ids{5, 6, 7};
  auto blocked = mask::selected_indices(mask::RowIdMask{std::nullopt, tree({6})}, ids);
  EXPECT_EQ(*blocked, (std::vector<uint64_t>{0, 2}));
  auto both = mask::selected_indices(mask::RowIdMask{tree({6, 7}), tree({7})}, ids);
  EXPECT_EQ(*both, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(mask::selected_indices(mask::RowIdMask{tree({1}), std::nullopt}, {})->empty());
  mask::RowIdTreeMap whole;
  mask::row_id_tree_map_insert_fragment(whole, 1);
  std::vector<uint64_t> mixed{3, (1ull << 32) | 4, (1ull << 32) | 9, (2ull << 32)};
  EXPECT_EQ(*mask::selected_indices(mask::RowIdMask{std::nullopt, whole}, mixed), (std::vector<uint64_t>{0, 3}));
  auto refused = mask::selected_indices(mask::RowIdMask::all_rows(), ids);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "selected_indices called but prefilter has nothing to filter with");
}

}  // namespace
}  // namespace vexil_index::vector::flat::index
