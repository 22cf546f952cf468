/*
 * Tests the building of an IVF model, from the choice of training rows to the trained centroids
 * and the errors that refuse a build. The plain tests work on arrays made in memory, while those
 * on the fixture write a small dataset and run the builder over it. Centroids given by the caller
 * take a path with no training, so only their value count matters there. The trained cases pass a
 * fixed seed and check properties of the result, such as finite values or a bounded norm, rather
 * than exact centroids.
 */
#include <cmath>

#include "pv/tracing/tracing.h"
#include "vector_index_fixture.h"
#include "vexil/index/vector/ivf/ivf.h"
#include "vexil/index/vector/utils.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;

// Builds the given number of lists of dim values, each value 0.5. The tests that use it look at
// shape and identity, so equal rows do no harm.
std::shared_ptr<const col::FixedSizeListArray> centroids_of(size_t rows, int32_t dim) {
  std::vector<float> v(rows * size_t(dim), 0.5f);
  return vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(v), dim).value();
}

// The training log lines write durations as plain decimals, whatever their
// size: at least two characters wide, or (for the lines that take them so)
// without padding.
TEST(VectorIndexTraining, DurationsAreWrittenAsPlainDecimals) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds elapsed;
    std::string text;
    std::string plain;
  };
  // Three seconds is padded to "03", while 0.25 already exceeds two characters and stays as it is.
  // The 3465 ns case would come out of a default stream as 3.465e-06, which the plain form rules
  // out.
  const Case cases[] = {
      {nanoseconds(3'000'000'000), "03", "3"},
      {nanoseconds(250'000'000), "0.25", "0.25"},
      {nanoseconds(12'500'000'000), "12.5", "12.5"},
      {nanoseconds(3'465), "0.000003465", "0.000003465"},
      {nanoseconds(90), "0.00000009", "0.00000009"},
      {nanoseconds(0), "00", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::seconds_text(c.elapsed), c.text) << c.elapsed.count();
    EXPECT_EQ(utils::plain_seconds_text(c.elapsed), c.plain) << c.elapsed.count();
  }
}

TEST(VectorIndexTraining, PrecomputedCentroidsAreCheckedByTheirValueCount) {
  struct Case {
    size_t rows;
    int32_t list_size;
    std::string error;
  };
  // The check compares products: 255 * 128 = 32640 is refused against 256 * 128 = 32768. 512 lists
  // of 64 also hold 32768 values, so they pass although neither the row count nor the list size
  // matches.
  const Case cases[] = {
      {255, 128, "IVF centroids length mismatch: 32640 != 32768"},
      {512, 64, ""},
      {256, 128, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    IvfBuildParams p;
    p.num_partitions = 256;
    auto given = centroids_of(c.rows, c.list_size);
    // The parameter is type-erased. Keeping the typed pointer in given allows the address
    // comparison below, which proves that the model holds the caller's own array and not a copy.
    p.centroids = std::shared_ptr<const void>(given);
    // No dataset is read on this path: a default handle stands in.
    auto model = block_on(ivf::build_ivf_model(vexil::dataset::Dataset{}, "vec", 128, DistanceType::Cosine, p));
    if (c.error.empty()) {
      ASSERT_TRUE(model) << model.error().display();
      EXPECT_EQ(model->centroids.get(), given.get());
      EXPECT_TRUE(model->lengths.empty());
    } else {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().kind(), vexil_core::ErrorKind::Index);
      EXPECT_NE(model.error().display().find(c.error), std::string::npos) << model.error().display();
    }
  }
}

TEST(VectorIndexTraining, UnusableRowsLeaveTheSample) {
  // Rows: a finite one, a NaN, an infinity, a zero vector, another finite.
  const float inf = std::numeric_limits<float>::infinity();
  // Two values make a row, so one NaN or infinity removes its finite neighbour as well.
  std::vector<float> v = {1, 2, std::nanf(""), 1, inf, 0, 0, 0, 3, 4};
  auto list = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(v), 2).value();
  struct Case {
    bool cosine;
    std::vector<float> kept;
  };
  // The zero row (0, 0) stays for L2 but leaves for cosine, because a vector of length zero has no
  // direction and cannot be scaled to unit length.
  for (const auto& c : {Case{false, {1, 2, 0, 0, 3, 4}}, Case{true, {1, 2, 3, 4}}}) {
    auto kept = ivf::usable_training_vectors(list, c.cosine);
    ASSERT_TRUE(kept) << kept.error().display();
    auto values = col::as_primitive<col::Float32Type>(*(*kept)->visible_values())->values();
    EXPECT_EQ(std::vector<float>(values.begin(), values.end()), c.kept);
  }
  // A list size of zero is an error, not an empty sample.
  auto empty = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values({}), 0).value();
  EXPECT_FALSE(ivf::usable_training_vectors(empty, false));
}

class VectorIndexTrainingData : public VectorDatasetTest {};

TEST_F(VectorIndexTrainingData, TrainsOnTheUsableSampleOnly) {
  // 40 rows of which 30 are NaN: 10 usable vectors.
  auto values = clustered(40, 4, 2, 7);
  // Index i * 4 + 1 is the second of the four values of row i, so one NaN per row, from row 10 on,
  // is enough to make that row unusable.
  for (size_t i = 10; i < 40; ++i) values[i * 4 + 1] = std::nanf("");
  auto ds = write(f32_rows(0, values, 4), WriteMode::Create);
  IvfBuildParams p;
  p.num_partitions = 4;
  p.sample_rate = 256;
  ivf::TrainingOptions seeded{42};
  auto model = block_on(ivf::build_ivf_model(ds, "vec", 4, DistanceType::L2, p, seeded));
  ASSERT_TRUE(model) << model.error().display();
  ASSERT_EQ(model->centroids->len(), 4);
  ASSERT_EQ(model->centroids->value_length(), 4);
  for (float x : col::as_primitive<col::Float32Type>(*model->centroids->visible_values())->values())
    EXPECT_TRUE(std::isfinite(x));

  // More partitions than usable vectors: refused by k-means, once the
  // training has started, naming what was left.
  p.num_partitions = 12;
  // Opened after the first build, so the lines compared below belong to the refused build alone.
  // 12 partitions are fewer than the 40 rows but more than the 10 usable ones, so the refusal
  // depends on the count after filtering.
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  auto refused = block_on(ivf::build_ivf_model(ds, "vec", 4, DistanceType::L2, p, seeded));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_NE(refused.error().display().find("KMeans: can not train 12 centroids with 10 vectors"), std::string::npos)
      << refused.error().display();
  std::vector<std::string> lines;
  // Each message is cut at its first digit, because sizes and durations vary. A message without
  // digits is kept whole, since substr then gets npos as its length.
  for (const auto& e : capture->find("vexil::index::vector::ivf", pv::tracing::Level::info))
    lines.push_back(e.message.substr(0, e.message.find_first_of("0123456789")));
  EXPECT_EQ(lines, (std::vector<std::string>{"Loading training data for IVF. Sample size: ",
                                              "Finished loading training data in ", "Start to train IVF model"}));
}

TEST_F(VectorIndexTrainingData, CosineTrainsOnUnitVectorsAndBytesOnlyWithHamming) {
  auto values = clustered(200, 8, 4, 3);
  auto ds = write(f32_rows(0, values, 8), WriteMode::Create);
  IvfBuildParams p;
  p.num_partitions = 4;
  auto model = block_on(ivf::build_ivf_model(ds, "vec", 8, DistanceType::Cosine, p, {1}));
  ASSERT_TRUE(model) << model.error().display();
  auto c = col::as_primitive<col::Float32Type>(*model->centroids->visible_values())->values();
  for (size_t r = 0; r < 4; ++r) {
    // Holds the squared length. A mean of unit vectors is at most 1 long by the triangle
    // inequality, and the 1e-4 allows for float rounding.
    float norm = 0;
    for (size_t j = 0; j < 8; ++j) norm += c[r * 8 + j] * c[r * 8 + j];
    EXPECT_LE(norm, 1.0f + 1e-4f);  // means of unit vectors
  }

  std::vector<uint8_t> bytes(200 * 4);
  // 37 and 251 share no factor, so the pattern repeats only after 251 bytes. Row r starts at step
  // 4 * r, which differs modulo 251 for all 200 rows, so no two rows are equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 % 251);
  auto bin_dir = dir_ / "bin";
  std::filesystem::create_directories(bin_dir);
  vexil::dataset::write::DatasetWriteParams wp;
  auto b = u8_rows(0, bytes, 4);
  auto reader = std::make_unique<col::VectorRecordBatchReader>(b.schema(), std::vector<col::RecordBatch>{b});
  auto bds = block_on(vexil::dataset::write::write_dataset((bin_dir / "b.vexil").string(), wp, std::move(reader)));
  ASSERT_TRUE(bds) << bds.error().display();
  auto hamming = block_on(ivf::build_ivf_model(*bds, "vec", 4, DistanceType::Hamming, p, {1}));
  ASSERT_TRUE(hamming) << hamming.error().display();
  EXPECT_EQ(hamming->centroids->values()->type().id(), col::TypeId::UInt8);
  // The same bytes and parameters as the Hamming build, with only the distance changed, so the
  // refusal is due to the pairing of type and distance.
  auto l2 = block_on(ivf::build_ivf_model(*bds, "vec", 4, DistanceType::L2, p, {1}));
  ASSERT_FALSE(l2);
  EXPECT_EQ(l2.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_NE(l2.error().display().find("Unsupported data type"), std::string::npos) << l2.error().display();
  // Bytes cannot be normalised: the normaliser's own error, as an Arrow one.
  auto cosine = block_on(ivf::build_ivf_model(*bds, "vec", 4, DistanceType::Cosine, p, {1}));
  ASSERT_FALSE(cosine);
  EXPECT_EQ(cosine.error().kind(), vexil_core::ErrorKind::Arrow);
  EXPECT_EQ(cosine.error().message(), "Schema error: Normalize only supports float array, got: UInt8");
}

}  // namespace
}  // namespace vexil::index::vector::testing
