/*
 * Checks the steps that prepare a batch of vectors for an inverted-file index: assigning each row
 * a partition, filtering by partition, subtracting the centroid and replacing vectors by
 * product-quantizer codes. The kernels and single steps are tested first on numbers small enough
 * to work out by hand, then the chains that string the steps together. A step takes a record batch
 * and returns a new one or an error, and later steps find the partition id under the column name
 * "__ivf_part_id". The last tests cover the offset bookkeeping of the IVF model and the conversion
 * of shuffle errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "pv/tracing/tracing.h"
#include "support.h"
#include "vexil_index/vector/ivf/model.h"
#include "vexil_index/vector/ivf/shuffle_error.h"
#include "vexil_index/vector/ivf/transform.h"
#include "vexil_index/vector/residual.h"
#include "vexil_index/vector/transform_pq.h"

namespace vexil_index::vector::ivf {
namespace {

using namespace vector::testing;

// Copies the value buffer without looking at validity, so a null slot would appear as the number
// stored under it. The array must be a UInt32 one.
std::vector<uint32_t> u32s(const col::Array& a) {
  auto* p = col::as_primitive<col::UInt32Type>(a);
  return {p->values().begin(), p->values().end()};
}

// Column names in schema order, so a comparison checks the position of a column as well as its
// presence.
std::vector<std::string> names(const col::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f->name());
  return out;
}

TEST(ComputeResidual, ExampleAndErrors) {
  auto centroids = f32_vectors({1, 1, 10, 20}, 2);
  auto vectors = f32_vectors({3, 5, 11, 19}, 2);
  auto ids = col::UInt32Array::from_values({0, 1});
  // With ids given, the distance type must not change the result. Row 0 is (3,5) - (1,1) = (2,4)
  // and row 1 is (11,19) - (10,20) = (1,-1) in both rounds.
  for (std::optional<DistanceType> dt : {std::optional<DistanceType>(), std::optional(DistanceType::Dot)}) {
    auto r = residual::compute_residual(*centroids, *vectors, dt, ids.get());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(floats(*(*r)->visible_values()), (std::vector<float>{2, 4, 1, -1}));
  }
  // Without ids the nearest centroid is used.
  auto assigned = residual::compute_residual(*centroids, *vectors, DistanceType::L2, nullptr);
  ASSERT_TRUE(assigned) << error_text(assigned);
  // The assignment picks the same ids as above: (3,5) has squared distance 20 to (1,1) and 274 to
  // (10,20), while (11,19) has 424 and 2.
  EXPECT_EQ(floats(*(*assigned)->visible_values()), (std::vector<float>{2, 4, 1, -1}));

  // Here the length, the element type and the number of ids are all wrong at once. The expected
  // text pins that the length mismatch is the one reported.
  auto wide = f32_vectors(std::vector<float>(8, 0), 8);
  auto narrow64 = vectors_of<col::Float64Type>(std::vector<double>(4, 0), 4);
  auto e = residual::compute_residual(*wide, *narrow64, std::nullopt, ids.get());
  EXPECT_NE(error_text(e).find("centroid and vector length mismatch: centroid: 8, vector: 4"), std::string::npos)
      << error_text(e);
  // Both sides now have two components, which leaves the element type as the only difference.
  auto f64 = vectors_of<col::Float64Type>({3, 5, 11, 19}, 2);
  e = residual::compute_residual(*centroids, *f64, std::nullopt, ids.get());
  EXPECT_NE(error_text(e).find("type mismatch: centroid: Float32, vector: Float64"), std::string::npos)
      << error_text(e);
  // Equal types on both sides are not enough: Int8 items are refused even when centroids and
  // vectors agree.
  auto i8 = vectors_of<col::Int8Type>({1, 2}, 2);
  e = residual::compute_residual(*i8, *i8, std::nullopt, ids.get());
  EXPECT_NE(error_text(e).find("centroid: Int8, vector: Int8"), std::string::npos) << error_text(e);

  // An out-of-range id is refused.
  auto far = col::UInt32Array::from_values({0, 2});
  e = residual::compute_residual(*centroids, *vectors, std::nullopt, far.get());
  EXPECT_NE(error_text(e).find("partition id 2 of vector 1"), std::string::npos) << error_text(e);
  // One id for two vectors: the ids must cover every row.
  auto few = col::UInt32Array::from_values({0});
  EXPECT_FALSE(residual::compute_residual(*centroids, *vectors, std::nullopt, few.get()));
}

// A null partition id counts as the value stored under it; a vector that
// the assignment cannot place (a NaN component) is taken against centroid 0.
TEST(ComputeResidual, NullIdsReadThroughTheirStoredValues) {
  auto centroids = f32_vectors({1, 1, 10, 20}, 2);
  auto vectors = f32_vectors({3, 5, 11, 19}, 2);
  bool valid[] = {true, false};
  // Values and validity are passed as separate buffers so that slot 1 is null and still holds a 1.
  auto stored_one =
      col::UInt32Array::try_new(col::Buffer::from_vector(std::vector<uint32_t>{0, 1}),
                                col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 2))))
          .value();
  // Guards the setup: if the mask had not taken effect, the case would test a plain id 1 and prove
  // nothing about nulls.
  ASSERT_EQ(stored_one->null_count(), 1);
  auto null_zero = col::UInt32Array::from({0, std::nullopt});
  struct Case {
    const char* what;
    std::shared_ptr<const col::UInt32Array> ids;
    std::vector<float> expected;
  };
  // Only the number under the null differs between the cases. With 1 stored, row 1 is (11,19) -
  // (10,20) = (1,-1); with 0 stored, it is (11,19) - (1,1) = (10,18).
  for (const auto& c :
       {Case{"null over 1", stored_one, {2, 4, 1, -1}}, Case{"null over 0", null_zero, {2, 4, 10, 18}}}) {
    SCOPED_TRACE(c.what);
    auto r = residual::compute_residual(*centroids, *vectors, std::nullopt, c.ids.get());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(floats(*(*r)->visible_values()), c.expected);
    // A null id must not turn into a null residual row.
    EXPECT_EQ((*r)->null_count(), 0);
  }
  auto nan_vectors = f32_vectors({3, 5, std::nanf(""), 21}, 2);
  auto r = residual::compute_residual(*centroids, *nan_vectors, DistanceType::L2, nullptr);
  ASSERT_TRUE(r) << error_text(r);
  auto got = floats(*(*r)->visible_values());
  // The components are compared one by one because NaN is not equal to itself, so comparing whole
  // vectors would fail even on the right result. The second component of row 1 tells the centroids
  // apart: 21 - 1 = 20 against centroid 0, but 21 - 20 = 1 against centroid 1.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[1], 4);
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_EQ(got[3], 20) << "taken against centroid 0";
}

// Half-precision input gives half-precision residuals. The first component is exact, 1.0 - 0.5 =
// 0.5. The second is 65504 + 65504 = 131008, beyond the largest finite half value of 65504, so it
// must become positive infinity and not be clamped or wrapped.
TEST(ComputeResidual, Float16RoundsOnce) {
  auto c = vectors_of<col::Float16Type>({pv::f16(0.5f), pv::f16(-65504.0f)}, 2);
  auto v = vectors_of<col::Float16Type>({pv::f16(1.0f), pv::f16(65504.0f)}, 2);
  auto ids = col::UInt32Array::from_values({0});
  auto r = residual::compute_residual(*c, *v, std::nullopt, ids.get());
  ASSERT_TRUE(r) << error_text(r);
  auto vals = typed_values<col::Float16Type>(*(*r)->visible_values());
  EXPECT_EQ(vals[0].to_f32(), 0.5f);
  EXPECT_TRUE(std::isinf(vals[1].to_f32()) && vals[1].to_f32() > 0);
}

// The residual step replaces only the vector column, in place; a batch
// without its columns says which one is missing, the partitions first.
TEST(ResidualTransform, ReplacesVectorsInPlaceAndNamesMissingColumns) {
  // The ids are given in the order 1, 0, so a step that ignored them and went by row number would
  // fail: (11,19) - (10,20) = (1,-1), then (3,5) - (1,1) = (2,4).
  auto centroids = f32_vectors({1, 1, 10, 20}, 2);
  auto step = residual::new_residual_transform(centroids, "__ivf_part_id", "vec");
  auto ids = col::UInt32Array::from_values({1, 0});
  auto vectors = f32_vectors({11, 19, 3, 5}, 2);
  auto rowids = row_ids({7, 8});
  auto out = step->transform(batch_of({{"_rowid", rowids}, {"vec", vectors}, {"__ivf_part_id", ids}}));
  ASSERT_TRUE(out) << error_text(out);
  // The vector column sits between two others on purpose. Removing it and appending the residuals
  // would move it to the end and fail here.
  EXPECT_EQ(names(*out), (std::vector<std::string>{"_rowid", "vec", "__ivf_part_id"}));
  EXPECT_EQ(out->column(0), rowids);
  EXPECT_EQ(u32s(*out->column(2)), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(floats(*col::as_fixed_size_list(*out->column(1))->visible_values()), (std::vector<float>{1, -1, 2, 4}));

  // One variable-length list of two floats. Its length matches the centroids, so only the column
  // type can be the reason for the refusal.
  col::ArrayRef lists = col::ListArray::try_new(col::Field::make("item", col::DataType::float32(), true),
                                                col::Buffer::from_vector(std::vector<int32_t>{0, 2}),
                                                col::Float32Array::from_values({1, 2}), std::nullopt)
                            .value();
  struct Case {
    const char* what;
    col::RecordBatch batch;
    std::string message;
  };
  // Vectors whose items are declared non-null, or named otherwise, are
  // replaced all the same; the field then describes the residuals.
  for (auto item : {col::Field::make("item", col::DataType::float32(), false),
                    col::Field::make("element", col::DataType::float32(), true)}) {
    SCOPED_TRACE(item->to_string());
    col::ArrayRef declared =
        col::FixedSizeListArray::try_new(item, 2, col::Float32Array::from_values({11, 19, 3, 5}), std::nullopt).value();
    // A field with a non-default nullability and its own metadata, in a schema that has metadata
    // too, so that a field or schema rebuilt from defaults would be noticed.
    auto vec_field = col::Field::make("vec", declared->type(), false, {{"unit", "m"}});
    auto input = col::RecordBatch::try_new(
                     col::Schema::make({vec_field, col::Field::make("__ivf_part_id", col::DataType::uint32(), true)},
                                       {{"origin", "test"}}),
                     {declared, ids})
                     .value();
    auto replaced = step->transform(input);
    ASSERT_TRUE(replaced) << error_text(replaced);
    EXPECT_EQ(floats(*col::as_fixed_size_list(*replaced->column(0))->visible_values()),
              (std::vector<float>{1, -1, 2, 4}));
    const auto& field = replaced->schema()->field(0);
    EXPECT_EQ(field.name(), "vec");
    // The type is compared with the new column and not with the input field, since the residual
    // list may declare its items differently. Name, nullability and metadata must still come from
    // the input.
    EXPECT_EQ(field.type(), replaced->column(0)->type());
    EXPECT_FALSE(field.nullable());
    EXPECT_EQ(field.metadata(), (col::Metadata{{"unit", "m"}}));
    EXPECT_EQ(replaced->schema()->metadata(), (col::Metadata{{"origin", "test"}}));
    EXPECT_EQ(replaced->schema()->field(1), *input.schema()->fields()[1]);
  }

  // Messages are compared whole, so any change of wording in the transform has to be repeated
  // here. The list type is taken from the array itself to keep its text in step with the library.
  const Case cases[] = {
      {"no partition column", batch_of({{"vec", vectors}}),
       "Compute residual vector: partition id column not found: __ivf_part_id"},
      {"no vector column", batch_of({{"__ivf_part_id", ids}}),
       "Compute residual vector: original vector column not found: vec"},
      {"variable-length lists", batch_of({{"vec", lists}, {"__ivf_part_id", col::UInt32Array::from_values({0})}}),
       "Compute residual vector: original vector column vec is not fixed size list: " + lists->type().to_string()},
  };
  for (const auto& c : cases) {
    auto r = step->transform(c.batch);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

// Every transform, refused or not, runs in its debug span; none is made
// without debug tracing.
TEST(ResidualTransform, EachCallIsADebugSpan) {
  // Records level and name of the spans made by the residual module. The target check drops spans
  // of other modules, which would otherwise upset the exact comparison at the end. The mutex
  // guards the list against spans reported from another thread.
  struct Made final : pv::tracing::Subscriber {
    std::mutex mu;
    std::vector<std::string> spans;
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      if (s.target != "vexil_index::vector::residual") return;
      std::lock_guard lock(mu);
      spans.push_back(fmt::format("{} {}", pv::tracing::level_name(s.level), s.name));
    }
  };
  auto made = std::make_shared<Made>();
  pv::tracing::ScopedSubscriber listening(made);
  // The level is put back by hand after the loop. Between here and there only EXPECT is used,
  // because a failed ASSERT returns from the test at once and would leave the changed level to the
  // tests that follow.
  const auto saved = pv::tracing::max_level();
  auto step = residual::new_residual_transform(f32_vectors({1, 1}, 2), "__ivf_part_id", "vec");
  auto good = batch_of({{"vec", f32_vectors({3, 5}, 2)}, {"__ivf_part_id", col::UInt32Array::from_values({0})}});
  // Without the partition column this batch is refused, which covers the error path of the span.
  auto refused = batch_of({{"vec", f32_vectors({3, 5}, 2)}});
  // Four calls in all, a good and a refused one at each level. Only the two made under debug may
  // leave a span, hence two entries in the expected list.
  for (auto level : {pv::tracing::Level::debug, pv::tracing::Level::info}) {
    pv::tracing::set_max_level(level);
    EXPECT_TRUE(step->transform(good));
    EXPECT_FALSE(step->transform(refused));
  }
  pv::tracing::set_max_level(saved);
  const std::string span = "DEBUG ResidualTransform::transform";
  std::lock_guard lock(made->mu);
  EXPECT_EQ(made->spans, (std::vector<std::string>{span, span}));
}

TEST(PartitionTransformer, NearestCentroidTiesToLowestId) {
  // Centroids 0 and 2 are the same point, so their distances tie for every row and id 2 must never
  // be assigned.
  auto centroids = f32_vectors({0, 0, 2, 0, 0, 0, 10, 10}, 2);  // ids 0 and 2 are equal
  // Brute-force comparison over random vectors.
  auto data = gaussian(2 * 500, 7);
  // Row 0 is put exactly on the doubled centroid, which makes the distance 0 to both ids and the
  // expected answer 0.
  data[0] = 0;
  data[1] = 0;
  auto vectors = f32_vectors(data, 2);
  PartitionTransformer t(centroids, DistanceType::L2, "vec");
  auto out = t.transform(batch_of({{"vec", vectors}}));
  ASSERT_TRUE(out) << error_text(out);
  ASSERT_EQ(names(*out), (std::vector<std::string>{"vec", "__ivf_part_id"}));
  auto ids = u32s(*out->column(1));
  for (size_t i = 0; i < 500; ++i) {
    size_t best = 0;
    float best_d = INFINITY;
    for (size_t c = 0; c < 4; ++c) {
      const float* cv = typed_values<col::Float32Type>(*centroids->visible_values()).data() + c * 2;
      float dx = data[i * 2] - cv[0], dy = data[i * 2 + 1] - cv[1];
      float d = dx * dx + dy * dy;
      // The strict comparison keeps the first centroid among equals. That is the tie rule the
      // transformer is held to; with <= the expected id would be 2 instead of 0.
      if (d < best_d) best_d = d, best = c;
    }
    ASSERT_EQ(ids[i], best) << "row " << i;
  }
  EXPECT_EQ(ids[0], 0u);
  // A batch that already carries the id column passes unchanged.
  auto again = t.transform(*out);
  ASSERT_TRUE(again);
  // Still two columns: the second pass neither adds another id column nor fails on the existing
  // name.
  EXPECT_EQ(again->num_columns(), 2);

  // Two refusals that come before any distance is computed: the column is absent, or it holds
  // plain floats instead of fixed-size lists.
  auto missing = t.transform(batch_of({{"other", vectors}}));
  EXPECT_NE(error_text(missing).find("IvfTransformer: column vec not found in the RecordBatch"), std::string::npos);
  auto flat = t.transform(batch_of({{"vec", col::Float32Array::from_values({1, 2})}}));
  EXPECT_NE(error_text(flat).find("IvfTransformer: column vec is not a FixedSizeListArray"), std::string::npos);

  // Vectors the centroids cannot measure stop the transform with the kernel's reason.
  struct Case {
    const char* name;
    col::ArrayRef vectors;
    const char* text;
  };
  // The centroids are Float32 with two components. The first case differs from them only in width
  // and the second only in element type, so each reaches its own message.
  const Case cases[] = {
      {"wider vectors", f32_vectors({1, 2, 3}, 3),
       "failed to compute partitions: Centroids and vectors have different dimensions"},
      {"other element type", vectors_of<col::Float64Type>({1, 2}, 2),
       "failed to compute partitions: Centroids and vectors have different types"},
  };
  for (const auto& c : cases) {
    auto r = t.transform(batch_of({{"vec", c.vectors}}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index) << c.name;
    EXPECT_NE(error_text(r).find(c.text), std::string::npos) << c.name << ": " << error_text(r);
  }
}

// The range is half-open. {1, 3} keeps the ids 1, 2 and 2 in row order and drops 3; {3, 3} and the
// backwards {4, 2} keep nothing and are no errors; {0, 100} may reach past the largest id and
// keeps all six rows.
TEST(PartitionFilter, KeepsRangeByStoredValue) {
  auto ids = col::UInt32Array::from_values({0, 3, 1, 2, 5, 2});
  auto rows = row_ids({10, 11, 12, 13, 14, 15});
  auto b = batch_of({{"_rowid", rows}, {"__ivf_part_id", ids}});
  struct Case {
    PartitionRange range;
    std::vector<uint32_t> kept;
  };
  for (const Case& c :
       {Case{{1, 3}, {1, 2, 2}}, Case{{3, 3}, {}}, Case{{4, 2}, {}}, Case{{0, 100}, {0, 3, 1, 2, 5, 2}}}) {
    PartitionFilter f("__ivf_part_id", c.range);
    auto out = f.transform(b);
    ASSERT_TRUE(out) << error_text(out);
    EXPECT_EQ(u32s(*out->column(1)), c.kept);
    // The filter removes rows only; the partition column stays for the steps behind it.
    EXPECT_EQ(out->num_columns(), 2);
  }
  PartitionFilter f("nope", {0, 1});
  EXPECT_NE(error_text(f.transform(b)).find("PartitionFilter: column nope not found"), std::string::npos);
}

// Trains a quantizer that is cheap to build: two sub-vectors, two iterations and a fixed seed.
// Eight bits mean 256 codes per sub-vector, which is why the callers pass 300 training rows. A
// failure is reported with EXPECT because ASSERT works only in functions that return void.
pq::ProductQuantizer small_pq(const std::shared_ptr<const col::FixedSizeListArray>& train) {
  pq::PQBuildParams params;
  params.num_sub_vectors = 2;
  params.num_bits = 8;
  params.max_iters = 2;
  params.seed = 1;
  auto q = pq::build_pq_from_data(*train, DistanceType::L2, params);
  EXPECT_TRUE(q) << error_text(q);
  return *q;
}

TEST(IvfTransformer, ChainsPerKindAndDistance) {
  auto centroids = f32_vectors({0, 0, 0, 0, 5, 5, 5, 5}, 4);
  auto train = f32_vectors(gaussian(4 * 300, 3), 4);
  auto pq = small_pq(train);
  // The expected steps are only the start of each debug text, so the parameters printed after a
  // step's name can change without touching the table.
  struct Case {
    std::string name;
    IvfTransformer chain;
    DistanceType reported;
    std::vector<std::string> steps;  // debug text prefixes
  };
  // The cases differ in what decides the steps. Cosine adds normalising before the assignment; for
  // unit vectors the squared L2 distance is 2 - 2cos, so L2 then ranks centroids as cosine does.
  // Dot goes to the codes without residuals, while L2 subtracts the centroid first. A partition
  // range puts its filter before the residuals, so no work is spent on rows outside it. The
  // dispatch case takes no flag for codes and ends at the residuals.
  const Case cases[] = {
      {"cosine flat",
       new_flat_ivf_transformer(centroids, DistanceType::Cosine, "vec", std::nullopt),
       DistanceType::Cosine,
       {"KeepFiniteVectors", "NormalizeTransformer", "PartitionTransformer", "DropUnassignedRows"}},
      {"dot pq with codes",
       new_pq_ivf_transformer(centroids, DistanceType::Dot, "vec", pq, std::nullopt, true),
       DistanceType::Dot,
       {"KeepFiniteVectors", "PartitionTransformer", "DropUnassignedRows", "PQTransformer"}},
      {"l2 pq range codes",
       new_pq_ivf_transformer(centroids, DistanceType::L2, "vec", pq, PartitionRange{0, 1}, true),
       DistanceType::L2,
       {"KeepFiniteVectors", "PartitionTransformer", "DropUnassignedRows", "PartitionFilter", "ResidualTransform",
        "PQTransformer"}},
      {"pq through dispatch",
       new_ivf_transformer(centroids, DistanceType::L2, "vec", Quantizer(pq), std::nullopt),
       DistanceType::L2,
       {"KeepFiniteVectors", "PartitionTransformer", "DropUnassignedRows", "ResidualTransform"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain reports the distance it was asked for, even where a step inside it works with
    // another one.
    EXPECT_EQ(c.chain.distance_type(), c.reported);
    auto texts = c.chain.step_texts();
    ASSERT_EQ(texts.size(), c.steps.size());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with the expected name.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].rfind(c.steps[i], 0), 0u) << texts[i];
  }
  // The cosine chain assigns with L2 on the normalised vectors.
  EXPECT_NE(cases[0].chain.step_texts()[2].find("distance_type: L2"), std::string::npos)
      << cases[0].chain.step_texts()[2];
}

TEST(IvfTransformer, DropsRowsWithoutPartitionAndAppliesSteps) {
  auto centroids = f32_vectors({0, 0, 0, 0, 5, 5, 5, 5}, 4);
  auto train = f32_vectors(gaussian(4 * 300, 3), 4);
  auto pq = small_pq(train);
  const float nan = std::nanf("");
  // Three rows: one near each centroid and, between them, one with a NaN component. Having the bad
  // row in the middle shows that the rows after it stay lined up with their ids.
  auto vectors = f32_vectors({1, 1, 1, 1, nan, 0, 0, 0, 6, 6, 6, 6}, 4);
  auto b = batch_of({{"_rowid", row_ids({1, 2, 3})}, {"vec", vectors}});
  auto chain = new_pq_ivf_transformer(centroids, DistanceType::L2, "vec", pq, std::nullopt, true);
  auto out = chain.transform(b);
  ASSERT_TRUE(out) << error_text(out);
  // With codes requested, the vector column is gone and the codes come last. Only names, row count
  // and ids are checked here, not the code values.
  EXPECT_EQ(names(*out), (std::vector<std::string>{"_rowid", "__ivf_part_id", "__pq_code"}));
  ASSERT_EQ(out->num_rows(), 2);
  // (1,1,1,1) has squared distance 4 to centroid 0 and 64 to centroid 1; (6,6,6,6) has 144 and 4.
  EXPECT_EQ(u32s(*out->column(1)), (std::vector<uint32_t>{0, 1}));

  // Without codes the vectors become residuals.
  auto residuals = new_pq_ivf_transformer(centroids, DistanceType::L2, "vec", pq, std::nullopt, false).transform(b);
  ASSERT_TRUE(residuals) << error_text(residuals);
  auto* list = col::as_fixed_size_list(*residuals->column_by_name("vec"));
  // Both surviving rows end up as ones, 1 - 0 and 6 - 5. A row measured against the wrong centroid
  // would give -4 or 6.
  EXPECT_EQ(floats(*list->visible_values()), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(PQTransformer, ReplacesVectorsByCodes) {
  auto train = f32_vectors(gaussian(4 * 300, 3), 4);
  auto t = pq::transform::pq_transformer_new(small_pq(train), "vector", "__pq_code");
  EXPECT_EQ(t->debug_text(), "PQTransformer(input=vector, output=__pq_code)");
  // Eight numbers make two vectors of four components, the width the quantizer was trained on.
  auto b = batch_of({{"id", row_ids({1, 2})}, {"vector", f32_vectors(gaussian(8, 4), 4)}});
  auto out = t->transform(b);
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_EQ(names(*out), (std::vector<std::string>{"id", "__pq_code"}));
  EXPECT_EQ(out->num_rows(), 2);
  EXPECT_NE(error_text(pq::transform::pq_transformer_new(small_pq(train), "v", "o")->transform(b))
                .find("PQ Transform: column v not found in batch"),
            std::string::npos);
  // The column exists under the right name but holds plain floats, so this is the type check and
  // not the lookup.
  auto plain = batch_of({{"vector", col::Float32Array::from_values({1})}});
  EXPECT_NE(error_text(t->transform(plain)).find("is not a fixed size list, got Float32"), std::string::npos);
  // The output name is already taken by the "id" column. The step must fail with the Arrow error
  // and not return a batch with two columns of one name.
  auto clash = pq::transform::pq_transformer_new(small_pq(train), "vector", "id")->transform(b);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), vexil_core::ErrorKind::Arrow);
}

// A new partition starts where the previous one ends, at last offset plus last length. Adding
// lengths 3, 0 and 5 gives the offsets 0, 0 + 3 = 3 and 3 + 0 = 3, so an empty partition shares
// its offset with the next one. Row ranges are half-open: partition 2 covers 3 to 8.
TEST(IvfModelOps, AppendsRangesCentroidsAndProbes) {
  IvfModel m;
  storage::ivf_model_add_partition(m, 3);
  storage::ivf_model_add_partition(m, 0);
  storage::ivf_model_add_partition(m, 5);
  EXPECT_EQ(m.offsets, (std::vector<uint64_t>{0, 3, 3}));
  EXPECT_EQ(*storage::ivf_partition_row_range(m, 1), (std::pair<uint64_t, uint64_t>(3, 3)));
  EXPECT_EQ(*storage::ivf_partition_row_range(m, 2), (std::pair<uint64_t, uint64_t>(3, 8)));
  EXPECT_EQ(*storage::ivf_partition_size(m, 2), 5u);
  // Three partitions have the ids 0 to 2, so 3 is the first one refused.
  EXPECT_FALSE(storage::ivf_partition_size(m, 3));
  IvfModel o;
  // An explicit offset lets the first partition start away from 0; the next one follows on from it
  // at 100 + 4 = 104.
  storage::ivf_model_add_partition_with_offset(o, 100, 4);
  storage::ivf_model_add_partition(o, 2);
  EXPECT_EQ(o.offsets, (std::vector<uint64_t>{100, 104}));
  // Each list's last entry counts on its own, 0 where the list is empty.
  IvfModel no_lengths;
  // An offset without a length counts as length 0, so the next offset is 7 + 0 = 7. The opposite
  // case below has length 6 without an offset and gives 0 + 6 = 6.
  no_lengths.offsets = {7};
  storage::ivf_model_add_partition(no_lengths, 1);
  EXPECT_EQ(no_lengths.offsets, (std::vector<uint64_t>{7, 7}));
  IvfModel no_offsets;
  no_offsets.lengths = {6};
  storage::ivf_model_add_partition(no_offsets, 1);
  EXPECT_EQ(no_offsets.offsets, (std::vector<uint64_t>{6}));

  // The model has partitions but no centroids yet, so there is nothing to measure against and the
  // call must fail.
  EXPECT_FALSE(ivf_assign_partitions(m, *col::Float32Array::from_values({1, 2}), 1, DistanceType::L2));
  m.centroids = f32_vectors({0, 0, 10, 10, 3, 3}, 2);
  EXPECT_EQ(floats(*storage::ivf_model_centroid(m, 2)), (std::vector<float>{3, 3}));
  // An id past the end gives a null pointer here, not an error as the partition size does, so
  // callers have to check the pointer.
  EXPECT_EQ(storage::ivf_model_centroid(m, 3), nullptr);
  auto probes = ivf_assign_partitions(m, *col::Float32Array::from_values({9, 9}), 2, DistanceType::L2);
  ASSERT_TRUE(probes) << error_text(probes);
  // Probes come nearest first: from (9,9) the squared distances are 2 to centroid 1, 72 to
  // centroid 2 and 162 to centroid 0.
  EXPECT_EQ(u32s(**probes), (std::vector<uint32_t>{1, 2}));
  // A query of three components against centroids of two is refused.
  auto bad = ivf_assign_partitions(m, *col::Float32Array::from_values({9, 9, 9}), 2, DistanceType::L2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::Arrow);
}

// A success passes through with its value. A failure changes its kind to IO, but the text of the
// original error has to survive inside the new one.
TEST(ShuffleError, EveryFailureBecomesIo) {
  Result<int> ok = 5;
  EXPECT_EQ(*shuffler::convert_shuffle_result(std::move(ok)), 5);
  auto schema_error = Error::schema("bad column");
  // The text is taken before the error is moved into the result, since its content cannot be
  // relied on afterwards.
  const std::string shown = schema_error.display();
  auto converted = shuffler::convert_shuffle_result(Result<int>(pv::Err(std::move(schema_error))));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(converted.error().display().find(shown), std::string::npos) << converted.error().display();
}

}  // namespace
}  // namespace vexil_index::vector::ivf
