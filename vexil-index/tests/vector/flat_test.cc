/*
 * Exercises flat vector storage and the helpers around it: loading batches, measuring distances,
 * remapping row ids, quantizer and sub-index names, and the tracing span of compute_distance. In
 * the storage tests a batch with `_rowid` and `flat` columns, or bare vectors, becomes a storage;
 * the storage makes a calculator for a query or for a stored vector; the calculator then answers
 * for one position or for all. Calculators work with positions counted from 0, which the storage
 * maps to row ids. Loading finds columns by name, while remapping depends on their order and
 * number, so some batches load but cannot be remapped.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "pv/runtime/runtime.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "support.h"
#include "vexil_index/vector/flat/distance.h"
#include "vexil_index/vector/flat/index.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/quantizer.h"

namespace vexil_index::vector::flat {
namespace {

using namespace vector::testing;
using storage::FlatBinStorage;
using storage::FlatFloatStorage;

// The `extra` column is not needed by the storage. It shows that loading keeps columns it does not
// use, and it gives the remap tests a layout that is refused. There must be as many ids as
// vectors, since `extra` takes its length from the vectors.
col::RecordBatch flat_batch(std::vector<uint64_t> ids, std::shared_ptr<const col::FixedSizeListArray> v) {
  return batch_of({{"_rowid", row_ids(std::move(ids))},
                   {"flat", v},
                   {"extra", col::Int32Array::from_values(std::vector<int32_t>(v->len(), 3))}});
}

TEST(FlatFloatStorage, LoadsItsStoredForm) {
  // Each of the first two batches lacks exactly one required column, so the message must name that
  // one.
  auto no_ids = batch_of({{"flat", f32_vectors({1}, 1)}});
  auto r1 = FlatFloatStorage::from_batch(no_ids, DistanceType::L2);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_EQ(r1.error().message(), "column _rowid not found");
  auto r2 = FlatFloatStorage::from_batch(batch_of({{"_rowid", row_ids({1})}}), DistanceType::L2);
  EXPECT_EQ(r2.error().message(), "column flat not found");
  // Both columns are present from here on but one has the wrong type: first signed row ids, then a
  // plain float column where a fixed-size list is needed.
  EXPECT_FALSE(FlatFloatStorage::from_batch(
      batch_of({{"_rowid", col::Int64Array::from_values({1})}, {"flat", f32_vectors({1}, 1)}}), DistanceType::L2));
  EXPECT_FALSE(FlatFloatStorage::from_batch(
      batch_of({{"_rowid", row_ids({1})}, {"flat", col::Float32Array::from_values({1})}}), DistanceType::L2));

  auto batch = flat_batch({4, 5}, f32_vectors({1, 0, 0, 1}, 2));
  auto s = FlatFloatStorage::from_batch(batch, DistanceType::L2);
  ASSERT_TRUE(s);
  auto out = (*s)->to_batches();
  ASSERT_EQ(out->size(), 1u);
  // The batch comes back whole, `extra` included.
  EXPECT_EQ((*out)[0], batch);
  EXPECT_EQ(*(*s)->row_id(1), 5u);
  // Two rows give positions 0 and 1, so 2 is the first one past the end and yields an error.
  EXPECT_FALSE((*s)->row_id(2));

  // Float vectors load under Hamming; the refusal comes only when a calculator is requested,
  // whether by query or by stored position.
  auto ham = FlatFloatStorage::from_batch(batch, DistanceType::Hamming);
  ASSERT_TRUE(ham);
  auto refused = (*ham)->distance_calculator(*col::Float32Array::from_values({1, 0}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("not yet implemented"), std::string::npos);
  EXPECT_FALSE((*ham)->distance_calculator_from_id(0));
}

TEST(FlatFloatStorage, DistancesByType) {
  auto v = f32_vectors(gaussian(7 * 16, 2), 16);
  auto l2 = FlatFloatStorage::from_vectors(v, DistanceType::L2);
  EXPECT_EQ(l2->len(), 7u);
  EXPECT_EQ(l2->schema()->num_fields(), 2u);
  EXPECT_EQ(l2->schema()->field(0).name(), "_rowid");
  EXPECT_EQ(l2->schema()->field(1).name(), "flat");
  // No ids were passed to from_vectors, so each row id equals its position.
  for (uint32_t p = 0; p < 7; ++p) EXPECT_EQ(*l2->row_id(p), p);
  for (auto dt : {DistanceType::L2, DistanceType::Dot, DistanceType::Cosine}) {
    auto s = FlatFloatStorage::from_vectors(v, dt);
    auto calc = s->distance_calculator_from_id(3);
    ASSERT_TRUE(calc);
    // This pins the concrete class behind the interface: another class would fail here even with
    // correct distances.
    EXPECT_NE(dynamic_cast<const storage::FlatDistanceCalculator<float>*>(calc->get()), nullptr);
    auto all = (*calc)->distance_all();
    ASSERT_EQ(all.size(), 7u);
    // Compared exactly, without a tolerance: the single and the bulk path must give the same float
    // for each position.
    for (uint32_t p = 0; p < 7; ++p) EXPECT_EQ(*(*calc)->distance(p), all[p]);
    // Vector 3 is the calculator's query, so the distance between 3 and 5 is entry 5 of its list.
    EXPECT_EQ(*s->distance_between(3, 5), all[5]);
    EXPECT_FALSE((*calc)->distance(7));
    EXPECT_FALSE(s->distance_between(3, 7));
    (*calc)->prefetch(2);
    (*calc)->prefetch(70);
  }
  EXPECT_EQ(*(*l2->distance_calculator_from_id(3))->distance(3), 0.0f);

  auto units =
      FlatFloatStorage::from_vectors(f32_vectors({0.6f, 0.8f, 0.6f, 0.8f, -0.6f, -0.8f}, 2), DistanceType::Dot);
  auto dc = units->distance_calculator_from_id(0);
  // Dot distance is 1 minus the dot product. For equal unit vectors that is 1 - (0.36 + 0.64) = 0,
  // for opposite ones 1 - (-1) = 2. The tolerance is there because 0.6 and 0.8 have no exact float
  // form.
  EXPECT_NEAR(*(*dc)->distance(1), 0.0f, 1e-6f);
  EXPECT_NEAR(*(*dc)->distance(2), 2.0f, 1e-6f);

  // A zero vector under Cosine measures 1.0 instead of NaN.
  auto with_zero = FlatFloatStorage::from_vectors(f32_vectors({0, 0, 1, 0}, 2), DistanceType::Cosine);
  auto cz = with_zero->distance_calculator(*col::Float32Array::from_values({1, 0}));
  EXPECT_EQ(*(*cz)->distance(0), 1.0f);
  EXPECT_EQ((*cz)->distance_all(), (std::vector<float>{1.0f, 0.0f}));
  auto zq = with_zero->distance_calculator(*col::Float32Array::from_values({0, 0}));
  // A zero query gets 1.0 everywhere, even against the stored zero vector.
  EXPECT_EQ((*zq)->distance_all(), (std::vector<float>{1.0f, 1.0f}));

  // This query has the right length but the wrong element type; the next has the right type but
  // one value instead of 16.
  EXPECT_FALSE(l2->distance_calculator(*col::Float64Array::from_values(std::vector<double>(16))));
  EXPECT_FALSE(l2->distance_calculator(*col::Float32Array::from_values({1})));
  // An empty storage still has its dimension of 4, so a query of four values is accepted and the
  // answer is an empty list.
  auto empty = FlatFloatStorage::from_vectors(f32_vectors({}, 4), DistanceType::L2);
  EXPECT_TRUE((*empty->distance_calculator(*col::Float32Array::from_values({1, 2, 3, 4})))->distance_all().empty());
}

TEST(FlatBinStorage, AlwaysHamming) {
  auto batch = flat_batch({1, 2}, vectors_of<col::UInt8Type>({0b00000111, 0, 0, 0}, 2));
  // L2 is requested but has no effect. 0b00000111 differs from 0 in three bits, giving 3, where a
  // squared L2 distance would give 49.
  auto s = FlatBinStorage::from_batch(batch, DistanceType::L2);
  ASSERT_TRUE(s);
  auto calc = (*s)->distance_calculator(*col::UInt8Array::from_values({0, 0}));
  ASSERT_TRUE(calc);
  EXPECT_NE(dynamic_cast<const storage::FlatDistanceCalculator<uint8_t>*>(calc->get()), nullptr);
  EXPECT_EQ(*(*calc)->distance(0), 3.0f);
  EXPECT_FALSE((*calc)->distance(2));
  EXPECT_EQ((*calc)->distance_all(), (std::vector<float>{3.0f, 0.0f}));
  EXPECT_FALSE((*s)->distance_calculator(*col::Float32Array::from_values({0, 0})));
}

TEST(FlatStorage, RemapRewritesRowIdsAndKeepsOrder) {
  // Only the two required columns are used here, in the order remapping needs.
  auto batch = batch_of({{"_rowid", row_ids({10, 11, 12})}, {"flat", f32_vectors({1, 1, 2, 2, 3, 3}, 2)}});
  auto s = *FlatFloatStorage::from_batch(batch, DistanceType::L2);
  // A mapping to nullopt drops the row, a mapping to a number renames it, and an id not in the map
  // stays. So 10 goes, 11 stays and 12 becomes 120.
  auto r = s->remap({{10, std::nullopt}, {12, 120}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)->len(), 2u);
  EXPECT_EQ((*r)->row_ids(), (std::vector<uint64_t>{11, 120}));
  auto calc = (*r)->distance_calculator(*col::Float32Array::from_values({3, 3}));
  // The vectors moved along with their ids: from {3, 3}, the vector {2, 2} of row 11 is at 1 + 1 =
  // 2 and the vector of row 120 is at 0.
  EXPECT_EQ((*calc)->distance_all(), (std::vector<float>{2.0f, 0.0f}));
  EXPECT_EQ(*(*r)->schema(), *batch.schema());
  EXPECT_EQ((*s->remap({}))->row_ids(), s->row_ids());
  auto none = s->remap({{10, std::nullopt}, {11, std::nullopt}, {12, std::nullopt}});
  // Dropping every row is no error; the result is a storage of length 0.
  EXPECT_EQ((*none)->len(), 0u);
  auto bin = *FlatBinStorage::from_batch(
      batch_of({{"_rowid", row_ids({1, 2})}, {"flat", vectors_of<col::UInt8Type>({1, 2}, 1)}}), DistanceType::Hamming);
  auto rb = bin->remap({{1, 5}});
  ASSERT_TRUE(rb);
  // Rows keep their places and are not sorted by the new ids.
  EXPECT_EQ((*rb)->row_ids(), (std::vector<uint64_t>{5, 2}));
  EXPECT_NE(dynamic_cast<const FlatBinStorage*>(rb->get()), nullptr);
}

// The rewrite reads the row ids from column 0 and the vectors from column 1
// and assembles those two under the batch's schema: any other layout fails.
TEST(FlatStorage, RemapRefusesOtherLayouts) {
  auto v = f32_vectors({1, 1, 2, 2}, 2);
  struct Case {
    std::string name;
    col::RecordBatch batch;
    vexil_core::ErrorKind kind;
  };
  // The error kinds differ because the failures do: two rewritten columns do not fill a
  // three-field schema, while in the swapped batch column 0 does not hold row ids.
  std::vector<Case> cases = {
      {"a column beside the two", flat_batch({10, 11}, v), vexil_core::ErrorKind::Arrow},
      {"vectors before the row ids", batch_of({{"flat", v}, {"_rowid", row_ids({10, 11})}}),
       vexil_core::ErrorKind::Index},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = FlatFloatStorage::from_batch(c.batch, DistanceType::L2);
    // Both layouts must load first, so that the failure below belongs to the remap alone.
    ASSERT_TRUE(s) << error_text(s);
    auto r = (*s)->remap({{10, 100}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // The storage remapped stays whole.
    EXPECT_EQ((*s)->row_ids(), (std::vector<uint64_t>{10, 11}));
  }
}

TEST(FlatIndex, SchemaQuantizerAndSubIndexNames) {
  auto schema = index::flat_marker_schema();
  ASSERT_EQ(schema->num_fields(), 1u);
  EXPECT_EQ(schema->field(0).name(), "__flat_marker");
  EXPECT_EQ(schema->field(0).type(), col::DataType::uint64());
  EXPECT_FALSE(schema->field(0).nullable());
  EXPECT_TRUE(schema->metadata().empty());
  // This compares the references, not the contents: each call builds its own schema object.
  EXPECT_NE(index::flat_marker_schema(), schema);
  auto empty = index::flat_empty_batch();
  EXPECT_EQ(empty.num_rows(), 0);
  // The empty batch does not carry the marker column; it has no columns at all.
  EXPECT_EQ(empty.num_columns(), 0u);

  auto v = f32_vectors(std::vector<float>(768 * 2), 768);
  auto q = index::build_flat_quantizer(*v, DistanceType::Cosine);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->dim, 768u);
  // The metadata arguments, given or not, change nothing.
  const pq::QuantizationMetadata codebook{3, nullptr, true};
  for (const auto& args : {std::optional<pq::QuantizationMetadata>(), std::optional(codebook)}) {
    // Only the dimension is written. The distance type held by the quantizer does not appear in
    // the JSON.
    EXPECT_EQ((*index::flat_quantizer_metadata_json(*q, args)).to_string(), R"({"dim":768})");
    EXPECT_EQ((*index::flat_bin_quantizer_metadata_json({256, DistanceType::Hamming}, args)).to_string(),
              R"({"dim":256})");
  }
  EXPECT_EQ((*index::flat_quantizer_metadata_json(*q)).to_string(), R"({"dim":768})");
  auto view = index::flat_quantize(*q, v);
  EXPECT_EQ(view->len(), 2);
  // The same buffer address shows that flat quantization passes the vectors on without copying
  // their values.
  EXPECT_EQ(view->data().child(0).buffer(0).data(), v->data().child(0).buffer(0).data());

  using v3::subindex::parse_sub_index_type;
  using v3::subindex::SubIndexType;
  EXPECT_EQ(*parse_sub_index_type("FLAT"), SubIndexType::Flat);
  EXPECT_EQ(*parse_sub_index_type("HNSW"), SubIndexType::Hnsw);
  // Names are matched by exact case, and the error repeats the text as it was given.
  auto bad = parse_sub_index_type("flat");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown sub index type flat");
}

TEST(VectorIndexNames, QuantizationAndSubIndex) {
  // Flat and FlatBin share one name, so "FLAT" alone does not tell which quantizer was used.
  const std::pair<QuantizationType, std::string_view> quantizers[] = {{QuantizationType::Flat, "FLAT"},
                                                                      {QuantizationType::FlatBin, "FLAT"},
                                                                      {QuantizationType::Product, "PQ"},
                                                                      {QuantizationType::Scalar, "SQ"}};
  for (const auto& [type, name] : quantizers) EXPECT_EQ(quantization_type_name(type), name);
  // The display form reads back as the same sub-index.
  using v3::subindex::SubIndexType;
  for (auto [type, name] : {std::pair{SubIndexType::Flat, "FLAT"}, std::pair{SubIndexType::Hnsw, "HNSW"}}) {
    EXPECT_EQ(v3::subindex::sub_index_type_display(type), name);
    EXPECT_EQ(*v3::subindex::parse_sub_index_type(v3::subindex::sub_index_type_display(type)), type);
  }
}

// Every span made while it is installed, with its level, fields and parent.
class SpansMade : public pv::tracing::Subscriber {
 public:
  // `name` is the target and the span name joined by a space, the form that named() looks up.
  // `parent` is the parent's bare name, or empty for a span without one.
  struct Made {
    pv::tracing::Level level;
    std::string name;
    size_t fields;
    std::string parent;
  };
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    std::lock_guard lock(mu_);
    made_.push_back(
        {s.level, s.target + " " + s.name, s.fields().size(), s.parent.is_none() ? "" : s.parent.data()->name});
  }
  // Returns copies, so the caller can read them after the lock is released.
  std::vector<Made> named(const std::string& target_and_name) const {
    std::lock_guard lock(mu_);
    std::vector<Made> out;
    for (const auto& m : made_)
      if (m.name == target_and_name) out.push_back(m);
    return out;
  }

 private:
  // Mutable because named() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<Made> made_;
};

TEST(ComputeDistance, RunsInItsDebugSpanWhetherItMeasuresOrRefuses) {
  pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
  auto spans = std::make_shared<SpansMade>();
  pv::tracing::ScopedSubscriber installed(spans);
  auto batch = flat_batch({1, 2}, f32_vectors({0, 0, 3, 4}, 2));
  struct Case {
    const char* column;
    bool measures;
  };
  for (const Case& c : {Case{"flat", true}, Case{"missing", false}}) {
    SCOPED_TRACE(c.column);
    // The task runs inside this span, so a span made while it runs should report "caller" as its
    // parent.
    auto caller = pv::tracing::Span::make(pv::tracing::Level::info, "test", "caller");
    auto out = pv::runtime::block_on(pv::tracing::in_span(
        caller, compute_distance(col::Float32Array::from_values({0, 0}), DistanceType::L2, c.column, batch)));
    ASSERT_EQ(out.has_value(), c.measures);
    if (!c.measures) {
      EXPECT_EQ(out.error().kind(), vexil_core::ErrorKind::Schema);
      EXPECT_EQ(out.error().message(), "column missing does not exist in dataset");
    }
  }
  auto made = spans->named("vexil_index::vector::flat compute_distance");
  // One span per case: the call refused for its missing column must have opened one too.
  ASSERT_EQ(made.size(), 2u);
  for (const auto& m : made) {
    EXPECT_EQ(m.level, pv::tracing::Level::debug);
    EXPECT_EQ(m.fields, 0u);
    EXPECT_EQ(m.parent, "caller");
  }
}

}  // namespace
}  // namespace vexil_index::vector::flat
