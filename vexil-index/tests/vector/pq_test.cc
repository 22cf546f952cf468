/*
 * Tests product quantization from training to distance tables. Codebooks are trained or written by
 * hand, vectors are turned into codes with them, and the quantizer is taken through its metadata,
 * its protobuf message and the general quantizer value. The distance tests build a table with one
 * entry per sub-vector and code, add up the entries a row's codes select in a plain loop, and
 * require the library's results to agree, often bit for bit, at each forced instruction-set level.
 * Sums with a bound and tables for IVF residuals are checked against the plain sums and tables in
 * the same way. The level is a process-wide setting that the fixture resets after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>

#include "support.h"
#include "vexil_index/vector/pq/distance.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_linalg/simd.h"

namespace vexil_index::vector::pq {
namespace {

using namespace vector::testing;

// The seed has a fixed default so that training gives the same result in every run; a test that
// wants another codebook passes its own.
PQBuildParams params(uint64_t m, uint64_t bits, uint64_t seed = 7) {
  PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = bits;
  p.max_iters = 10;
  p.seed = seed;
  return p;
}

// A quantizer over a hand-made codebook of k centroids per sub-vector.
ProductQuantizer with_codebook(std::vector<float> codebook, uint64_t d, uint64_t m, uint32_t bits,
                               DistanceType dt = DistanceType::L2) {
  // The floats run sub-vector by sub-vector and are merely viewed as rows of d, so a row is not
  // one centroid. With d = 4 and m = 2, row 0 holds centroids 0 and 1 of sub-vector 0.
  return ProductQuantizer{m, bits, d, f32_vectors(std::move(codebook), int32_t(d)), dt};
}

TEST(ProductQuantizerTraining, CodebookIsSubVectorMajor) {
  // 300 rows are enough for the 256 centroids of 8-bit codes; training with fewer rows than
  // centroids is refused.
  const size_t d = 128, rows = 300;
  auto data = gaussian(rows * d, 3);
  auto vectors = f32_vectors(data, int32_t(d));
  auto pq = build_pq_from_data(*vectors, DistanceType::L2, params(16, 8));
  ASSERT_TRUE(pq) << error_text(pq);
  EXPECT_EQ(pq->num_sub_vectors, 16u);
  EXPECT_EQ(pq->dimension, d);
  // 16 sub-vectors with 256 centroids of 8 floats are 32768 floats, which makes 256 rows of 128.
  EXPECT_EQ(pq->codebook->len(), 256);
  EXPECT_EQ(pq->codebook->value_length(), 128);
  // Centroid c of sub-vector i starts at (i * 256 + c) * 8 and is a mean of
  // sub-vector i's values: every centroid lies inside the range of its
  // sub-vector's training values.
  auto cb = typed_values<col::Float32Type>(*pq->codebook->visible_values());
  for (size_t i : {size_t(0), size_t(7), size_t(15)}) {
    // The start values lie far outside the data, so the first value read replaces both.
    float lo = 1e30f, hi = -1e30f;
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < 8; ++j) {
        lo = std::min(lo, data[r * d + i * 8 + j]);
        hi = std::max(hi, data[r * d + i * 8 + j]);
      }
    for (size_t c = 0; c < 256; ++c)
      for (size_t j = 0; j < 8; ++j) {
        // For example, centroid 3 of sub-vector 7 starts at (7 * 256 + 3) * 8 = 14360. A mean
        // cannot leave the range of the values it is taken from, so no tolerance is needed.
        float v = cb[(i * 256 + c) * 8 + j];
        EXPECT_TRUE(v >= lo && v <= hi) << i << " " << c;
      }
  }
  // A fixed seed gives the same codebook again.
  auto again = build_pq_from_data(*vectors, DistanceType::L2, params(16, 8));
  ASSERT_TRUE(again);
  EXPECT_TRUE(col::array_equal(*again->codebook, *pq->codebook));
  auto codes = quantize_vectors(*pq, *vectors);
  auto codes_again = quantize_vectors(*again, *vectors);
  ASSERT_TRUE(codes && codes_again);
  EXPECT_TRUE(col::array_equal(**codes, **codes_again));
  // Another seed trains other codebooks.
  auto other = build_pq_from_data(*vectors, DistanceType::L2, params(16, 8, 8));
  ASSERT_TRUE(other);
  EXPECT_FALSE(col::array_equal(*other->codebook, *pq->codebook));
}

TEST(ProductQuantizerTraining, KeepsTheFloatTypeAndWrapsAGivenCodebook) {
  // 64 rows of 4 values are enough for the 16 centroids that 4 bits ask for.
  std::vector<pv::f16> h;
  for (float v : gaussian(64 * 4, 5)) h.push_back(pv::f16(v));
  auto f16 = vectors_of<col::Float16Type>(h, 4);
  auto q16 = build_pq_from_data(*f16, DistanceType::L2, params(2, 4));
  ASSERT_TRUE(q16) << error_text(q16);
  // The codebook takes the element type of the training vectors; half floats are not widened, and
  // the doubles below are not narrowed.
  EXPECT_EQ(q16->codebook->item_field()->type(), col::DataType::float16());
  auto g = gaussian(64 * 4, 5);
  auto f64 = vectors_of<col::Float64Type>(std::vector<double>(g.begin(), g.end()), 4);
  auto q64 = build_pq_from_data(*f64, DistanceType::L2, params(2, 4));
  ASSERT_TRUE(q64);
  EXPECT_EQ(q64->codebook->item_field()->type(), col::DataType::float64());

  auto given = params(2, 4);
  // 64 floats are 16 centroids per sub-vector across 4 dimensions, the full size for 4 bits.
  given.codebook = col::Float32Array::from_values(std::vector<float>(64, 0.5f));
  // The data has two rows, too few to train 16 centroids. That this succeeds shows that a given
  // codebook is used without training.
  auto q = build_pq_from_data(*f32_vectors(gaussian(8, 1), 4), DistanceType::Dot, given);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->num_bits, 4u);
  EXPECT_EQ(q->dimension, 4u);
  EXPECT_EQ(q->distance_type, DistanceType::Dot);
  EXPECT_EQ(q->codebook->len(), 16);

  // Zero bits mean 1 << 0 = 1 centroid per sub-vector. Training allows that, while encoding with
  // the result is refused.
  auto one = build_pq_from_data(*f32_vectors(gaussian(40, 2), 4), DistanceType::L2, params(2, 0));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->codebook->len(), 1);
  EXPECT_FALSE(quantize_vectors(*one, *f32_vectors(gaussian(4, 2), 4)));

  // The sample is 256 vectors per centroid: 16 * 256 = 4096 for 4 bits and 256 * 256 = 65536 for 8
  // bits.
  EXPECT_EQ(pq_training_sample_size(params(2, 4)), 4096u);
  EXPECT_EQ(pq_training_sample_size(params(2, 8)), 65536u);
}

TEST(ProductQuantizerTraining, RefusalsAreErrors) {
  auto f32 = f32_vectors(gaussian(200 * 8, 9), 8);
  struct Case {
    const char* name;
    // The calls run while the table of cases is being filled, so the loop below just inspects
    // finished results.
    Result<ProductQuantizer> got;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // Two vectors of four floats, the second marked null. The values under the null are ordinary
  // floats, so nothing but the validity bitmap can cause the refusal.
  auto nullable = [] {
    auto values = col::Float32Array::from_values(std::vector<float>(8, 1));
    // true marks a valid row and false a null one.
    bool raw[2] = {true, false};
    auto nb = col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(raw, 2)));
    return *col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), 4, values, nb);
  }();
  // Where an input breaks two rules, the message shows which check comes first: Int8 vectors under
  // cosine are refused for their type and not for the metric. The 200 rows of f32 are too few for
  // 256 centroids but enough for the 16 of the cosine case, so that one is not refused for its row
  // count.
  Case cases[] = {
      {"dimension not a multiple",
       build_pq_from_data(*f32_vectors(gaussian(300, 1), 100), DistanceType::L2, params(16, 8)),
       vexil_core::ErrorKind::InvalidInput, "num_sub_vectors must divide vector dimension 100, but got 16"},
      {"integers", build_pq_from_data(*vectors_of<col::Int8Type>({1, 2, 3, 4}, 2), DistanceType::L2, params(1, 1)),
       vexil_core::ErrorKind::Index, "PQ builder: unsupported data type: Int8"},
      {"not a list", build_pq_from_data(*col::Float32Array::from_values({1, 2}), DistanceType::L2, params(1, 1)),
       vexil_core::ErrorKind::Index, "PQ builder: input is not a FixedSizeList: Float32"},
      {"too few rows", build_pq_from_data(*f32, DistanceType::L2, params(2, 8)), vexil_core::ErrorKind::Index,
       "KMeans: can not train 256 centroids with 200 vectors, choose a smaller K (< 200) instead"},
      {"cosine", build_pq_from_data(*f32, DistanceType::Cosine, params(2, 4)), vexil_core::ErrorKind::Index,
       "PQ code does not support cosine"},
      {"integers under cosine",
       build_pq_from_data(*vectors_of<col::Int8Type>({1, 2, 3, 4}, 2), DistanceType::Cosine, params(1, 1)),
       vexil_core::ErrorKind::Index, "PQ builder: unsupported data type: Int8"},
      {"null vectors", build_pq_from_data(*nullable, DistanceType::L2, params(2, 1)), vexil_core::ErrorKind::Index,
       "PQ builder: the training vectors hold 1 null vectors"},
      {"no sub-vector", build_pq_from_data(*f32, DistanceType::L2, params(0, 4)), vexil_core::ErrorKind::Index,
       "PQ builder: num_sub_vectors must be positive"},
  };
  for (auto& c : cases) {
    // The assertion has to come first, since a successful result has no error to read.
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().kind(), c.kind) << c.name;
    EXPECT_NE(c.got.error().display().find(c.message), std::string::npos) << c.name << ": " << c.got.error().display();
  }
}

TEST(ProductQuantization, CodesAndPacking) {
  // D = 4, m = 2, w = 2: codeword 1 of block 0 is (1, 1), codeword 3 of block 1 is (2, 2).
  auto codebook = [](size_t k) {
    // Every codeword starts far from the input, so the two set below are the ones that can win.
    std::vector<float> cb(2 * k * 2, 100.0f);
    cb[(0 * k + 1) * 2] = cb[(0 * k + 1) * 2 + 1] = 1;
    // Codeword c of sub-vector i starts at (i * k + c) * 2. For k = 16 this one is at (16 + 3) * 2
    // = 38.
    cb[(1 * k + 3) * 2] = cb[(1 * k + 3) * 2 + 1] = 2;
    return cb;
  };
  auto v = f32_vectors({1, 1, 2, 2}, 4);
  auto c4 = quantize_vectors(with_codebook(codebook(16), 4, 2, 4), *v);
  ASSERT_TRUE(c4) << error_text(c4);
  auto l4 = std::static_pointer_cast<const col::FixedSizeListArray>(*c4);
  // Two 4-bit codes share one byte, so a vector takes a list of one.
  EXPECT_EQ(l4->value_length(), 1);
  // The first sub-vector's code goes into the low half: 1 | (3 << 4) = 0x31.
  EXPECT_EQ(bytes_of(*l4->visible_values()), std::vector<uint8_t>{0x31});
  auto c8 = quantize_vectors(with_codebook(codebook(256), 4, 2, 8), *v);
  ASSERT_TRUE(c8);
  // With 8 bits each code has its own byte, in sub-vector order.
  EXPECT_EQ(bytes_of(*std::static_pointer_cast<const col::FixedSizeListArray>(*c8)->visible_values()),
            (std::vector<uint8_t>{1, 3}));

  // Codes 3, 10, 0, 15 of four sub-vectors pack to 163 and 240.
  std::vector<float> cb(4 * 16 * 2, 50.0f);
  const int want[4] = {3, 10, 0, 15};
  // Codeword want[i] of sub-vector i is set to (i, i), the very values the input has there, so its
  // distance is 0. For i = 1 it starts at (16 + 10) * 2 = 52.
  for (int i = 0; i < 4; ++i) cb[(i * 16 + want[i]) * 2] = cb[(i * 16 + want[i]) * 2 + 1] = float(i);
  auto packed = quantize_vectors(with_codebook(cb, 8, 4, 4), *f32_vectors({0, 0, 1, 1, 2, 2, 3, 3}, 8));
  ASSERT_TRUE(packed);
  // 3 | (10 << 4) = 163 and 0 | (15 << 4) = 240.
  EXPECT_EQ(bytes_of(*std::static_pointer_cast<const col::FixedSizeListArray>(*packed)->visible_values()),
            (std::vector<uint8_t>{163, 240}));
}

TEST(ProductQuantization, NearestCodewordRules) {
  // Ties keep the lower code; the dot distance prefers the larger product.
  std::vector<float> tie(256 * 2, 9.0f);
  // Codewords 4 and 6 both equal the input and tie at distance 0; the rest are (9, 9).
  tie[4 * 2] = 1, tie[4 * 2 + 1] = 0;
  tie[6 * 2] = 1, tie[6 * 2 + 1] = 0;
  auto t = quantize_vectors(with_codebook(tie, 2, 1, 8), *f32_vectors({1, 0}, 2));
  EXPECT_EQ(bytes_of(*std::static_pointer_cast<const col::FixedSizeListArray>(*t)->visible_values())[0], 4);
  std::vector<float> dot(256 * 2, -5.0f);
  // With the input (1, 0), codeword 0 has the product 1, codeword 1 has 2 and the others -5. Under
  // L2 codeword 0 would win as an exact match, so an answer of 1 shows that the dot distance was
  // used.
  dot[0] = 1, dot[1] = 0, dot[2] = 2, dot[3] = 0;
  auto d = quantize_vectors(with_codebook(dot, 2, 1, 8, DistanceType::Dot), *f32_vectors({1, 0}, 2));
  EXPECT_EQ(bytes_of(*std::static_pointer_cast<const col::FixedSizeListArray>(*d)->visible_values())[0], 1);

  // An input of another list size is cut by the quantizer's dimension.
  auto cut = quantize_vectors(with_codebook(tie, 2, 1, 8), *f32_vectors({1, 0, 1, 0, 1, 0}, 3));
  ASSERT_TRUE(cut);
  // Six floats in two rows of three are read as three vectors of two, so the result has more rows
  // than the input list.
  EXPECT_EQ((*cut)->len(), 3);
  auto empty = quantize_vectors(with_codebook(tie, 2, 1, 8), *f32_vectors({}, 2));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->len(), 0);
  // The list width depends on the quantizer and not on the data, so it is 1 even without any rows.
  EXPECT_EQ(std::static_pointer_cast<const col::FixedSizeListArray>(*empty)->value_length(), 1);
}

TEST(ProductQuantization, RefusalsAreErrors) {
  // 256 codewords across 4 dimensions, the full size for 8 bits, so most cases below do not fail
  // for want of codewords.
  std::vector<float> cb(256 * 4, 1.0f);
  auto v = f32_vectors({1, 2, 3, 4}, 4);
  // Comparisons with NaN are false, so no codeword can be nearest to a sub-vector that contains
  // one. The quantizer has to report this instead of returning some code.
  float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Result<col::ArrayRef> got;
    std::string message;
  };
  // The short codebook has 40 floats where 256 * 4 = 1024 are needed, while the Float64 one has
  // the full 1024 and is wrong in its type alone.
  Case cases[] = {
      {"six bits", quantize_vectors(with_codebook(cb, 4, 2, 6), *v), "ProductQuantization: num_bits 6 not supported"},
      {"odd m with 4 bits", quantize_vectors(with_codebook(cb, 3, 3, 4), *f32_vectors({1, 2, 3}, 3)),
       "PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got 3"},
      {"not a list", quantize_vectors(with_codebook(cb, 4, 2, 8), *col::Float32Array::from_values({1})),
       "Expect to be a FixedSizeList<float> vector array, got: Float32 array"},
      {"integers", quantize_vectors(with_codebook(cb, 4, 2, 8), *vectors_of<col::Int32Type>({1, 2, 3, 4}, 4)),
       "unsupported data type: Int32"},
      {"NaN sub-vector", quantize_vectors(with_codebook(cb, 4, 2, 8), *f32_vectors({nan, 1, 1, 1}, 4)),
       "has no finite distance"},
      {"short codebook", quantize_vectors(with_codebook(std::vector<float>(40, 1.0f), 4, 2, 8), *v),
       "the codebook holds"},
      {"codebook of another type",
       quantize_vectors(
           ProductQuantizer{2, 8, 4, vectors_of<col::Float64Type>(std::vector<double>(1024, 1), 4), DistanceType::L2},
           *v),
       "not of the vectors' type"},
      {"hamming", quantize_vectors(with_codebook(cb, 4, 2, 8, DistanceType::Hamming), *v), "is not supported"},
      {"m does not divide D", quantize_vectors(with_codebook(cb, 4, 3, 8), *v), "does not divide"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_NE(c.got.error().display().find(c.message), std::string::npos) << c.name << ": " << c.got.error().display();
  }
}

TEST(ProductQuantizerMetadata, WritesAndReadsBack) {
  auto pq = with_codebook(gaussian(256 * 128, 4), 128, 16, 8);
  // Without arguments the position defaults to 0 and the codes count as not transposed.
  auto md = product_quantizer_metadata(pq, std::nullopt);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->codebook_position, 0u);
  EXPECT_FALSE(md->transposed);
  auto tensor = pb::Tensor::decode(std::span<const uint8_t>(md->codebook_tensor));
  ASSERT_TRUE(tensor);
  // The shape is rows by dimension, as in the list array, and does not mention sub-vectors.
  EXPECT_EQ(tensor->shape, (std::vector<uint32_t>{256, 128}));
  // 256 * 128 floats of 4 bytes each.
  EXPECT_EQ(tensor->data.size(), 131072u);
  auto json = product_quantizer_metadata_json(pq, std::nullopt);
  ASSERT_TRUE(json);
  // The keys are collected in a vector, so their order is compared along with their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : json->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"codebook_position", "num_bits", "num_sub_vectors", "dimension",
                                            "codebook_tensor", "transposed"}));
  // Arguments that are given but lack a position are an error, unlike leaving the arguments out
  // altogether, which falls back to 0.
  auto missing = product_quantizer_metadata(pq, QuantizationMetadata{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "codebook_position not found");
  auto with_args = product_quantizer_metadata(pq, QuantizationMetadata{9, nullptr, true});
  EXPECT_EQ(with_args->codebook_position, 9u);
  EXPECT_TRUE(with_args->transposed);

  auto text = encode_record(*md);
  auto parsed = decode_record<ProductQuantizationMetadata>(text);
  ASSERT_TRUE(parsed);
  // The distance type is not among the record's keys, so the caller supplies it. The quantizer was
  // made with L2 and comes back as Dot.
  auto back = vexil_index::vector::pq::product_quantizer_from_metadata(*parsed, DistanceType::Dot);
  ASSERT_TRUE(back) << error_text(back);
  // The conversion takes the product quantizer out of the value and uses it up, hence the move.
  auto q = std::move(*back).into_product();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->distance_type, DistanceType::Dot);
  EXPECT_EQ(q->num_sub_vectors, 16u);
  EXPECT_EQ(q->dimension, 128u);
  EXPECT_TRUE(col::array_equal(*q->codebook, *pq.codebook));

  ProductQuantizationMetadata broken = *md;
  // A tensor that cannot be decoded must surface as an IO error, not as a quantizer with part of a
  // codebook.
  broken.codebook_tensor = {0x0a, 0xff};
  auto bad = product_quantizer_from_metadata(broken, DistanceType::L2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::IO);
}

TEST(ProductQuantizerProto, BothCodebookForms) {
  auto pq = with_codebook(gaussian(16 * 4, 1), 4, 2, 4);
  auto msg = product_quantizer_to_pb(pq);
  ASSERT_TRUE(msg);
  // The writer leaves the plain float list empty, so the codebook that reads back equal has come
  // through the message's other form.
  EXPECT_TRUE(msg->codebook.empty());
  auto back = product_quantizer_from_proto(*msg, DistanceType::Cosine);
  ASSERT_TRUE(back);
  // Cosine is turned into L2 on reading, while Dot, further down, is kept.
  EXPECT_EQ(back->distance_type, DistanceType::L2);
  EXPECT_TRUE(col::array_equal(*back->codebook, *pq.codebook));
  pb::Pq first;
  first.num_bits = 4;
  first.num_sub_vectors = 2;
  first.dimension = 4;
  // The older shape of the data is a flat list; 64 floats divided by the dimension of 4 give the
  // 16 rows expected below.
  first.codebook = std::vector<float>(64, 2.0f);
  auto f = product_quantizer_from_proto(first, DistanceType::Dot);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->codebook->len(), 16);
  EXPECT_EQ(f->distance_type, DistanceType::Dot);
}

TEST(QuantizerKinds, CheckedConversions) {
  Quantizer scalar(sq::ScalarQuantizer{3, 8, {0, 1}});
  // A fresh value is built here because the conversion consumes it; the one above is kept for the
  // flat conversion.
  auto as_pq = Quantizer(sq::ScalarQuantizer{3, 8, {0, 1}}).into_product();
  ASSERT_FALSE(as_pq);
  EXPECT_EQ(as_pq.error().message(), "Expect to be a ProductQuantizer");
  auto as_flat = std::move(scalar).into_flat();
  ASSERT_FALSE(as_flat);
  // A failed flat conversion has its own error kind, InvalidInput, whereas the scalar helper below
  // reports Index.
  EXPECT_EQ(as_flat.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(as_flat.error().display().find("quantizer is not FlatQuantizer"), std::string::npos);
  EXPECT_FALSE(Quantizer(FlatQuantizer{4, DistanceType::L2}).into_flat_bin());
  EXPECT_EQ(Quantizer(FlatQuantizer{4, DistanceType::L2}).into_scalar().error().message(),
            "Expect to be a ScalarQuantizer");
  // The scalar quantizer taken out of a quantizer value, any other kind refused.
  auto held = sq::expect_scalar_quantizer(Quantizer(sq::ScalarQuantizer{3, 8, {0, 1}}));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (sq::ScalarQuantizer{3, 8, {0, 1}}));
  // The elements of an initializer list are const, so the loop variable is a copy that can then be
  // moved from.
  for (Quantizer other :
       {Quantizer(FlatQuantizer{4, DistanceType::L2}), Quantizer(FlatBinQuantizer{4, DistanceType::Hamming}),
        Quantizer(with_codebook(gaussian(16 * 4, 1), 4, 2, 4))}) {
    auto refused = sq::expect_scalar_quantizer(std::move(other));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(refused.error().message(), "Expect to be a ScalarQuantizer");
  }
  auto pq = with_codebook(gaussian(16 * 4, 1), 4, 2, 4);
  auto same = Quantizer(pq).into_product();
  ASSERT_TRUE(same);
  // This compares the pointers: the codebook is shared through the conversion and not duplicated.
  EXPECT_EQ(same->codebook, pq.codebook);
}

// ---- distances ----

struct SimdLevels : ::testing::Test {
  // The forced level outlives a test because it belongs to the process. TearDown also runs when an
  // assertion ends a test early, so later tests do not inherit the level.
  void TearDown() override { vexil_linalg::force_simd_level(std::nullopt); }
  static constexpr vexil_linalg::SimdLevel kLevels[] = {vexil_linalg::SimdLevel::Portable,
                                                        vexil_linalg::SimdLevel::Avx2, vexil_linalg::SimdLevel::Avx512};
};

// Any byte is a valid 8-bit code, and each half of it a valid 4-bit code, so the bytes need no
// masking to stay inside a table.
std::vector<uint8_t> random_codes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> c(n);
  for (auto& b : c) b = uint8_t(rng());
  return c;
}

// Block sizes of the kernels (8 and 16 vectors) and their tails; one
// sub-vector and many.
TEST_F(SimdLevels, EightBitSumsAreTheFloatSumsInSubVectorOrder) {
  struct Case {
    size_t m, n;
  };
  // 53 is three blocks of 16 and 5 more, 37 is two blocks and 5, and 17 is one block and 1. With 5
  // and 3 vectors not even a block of 8 is filled.
  for (const Case& c : {Case{16, 53}, Case{16, 16}, Case{32, 5}, Case{1, 17}, Case{5, 37}, Case{4, 3}, Case{32, 800}}) {
    const size_t m = c.m, n = c.n;
    auto table = gaussian(m * 256, 11 + n);
    auto codes = random_codes(m * n, 12 + n);
    std::vector<float> want(n, 0.0f);
    // The codes lie by sub-vector: that of vector j for sub-vector i is at i * n + j, so with n =
    // 53, i = 2 and j = 4 it is byte 110.
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < m; ++i) want[j] += table[i * 256 + codes[i * n + j]];
    for (auto level : kLevels) {
      vexil_linalg::force_simd_level(level);
      // The number of vectors is not passed; it follows from the code count divided by m, here 848
      // / 16 = 53 for the first case.
      auto got = distance::distances_from_table(table, 8, m, codes);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), n);
      for (size_t j = 0; j < n; ++j) {
        // Equal bits mean that a kernel may work on many vectors at once but must add each
        // vector's entries in the same order as the loop above.
        ASSERT_EQ(std::bit_cast<uint32_t>((*got)[j]), std::bit_cast<uint32_t>(want[j]))
            << vexil_linalg::simd_level_name(level) << " m " << m << " n " << n << " vector " << j;
        ASSERT_EQ(std::bit_cast<uint32_t>(distance::distance_at(table, m, codes, n, j)),
                  std::bit_cast<uint32_t>(want[j]));
      }
    }
  }
}

// Distances with a bound against the whole sums `want`: a row within the
// bound has its whole sum's bits, a row past it a partial sum still past it.
// Returns the rows left partly summed.
size_t expect_bounded(const std::vector<float>& got, const std::vector<float>& want, float bound) {
  // A googletest ASSERT cannot be used in a function that returns a value. This check does not
  // stop the function, so the loop guards against both lengths.
  EXPECT_EQ(got.size(), want.size());
  size_t partial = 0;
  for (size_t j = 0; j < got.size() && j < want.size(); ++j) {
    if (std::isnan(want[j])) {
      EXPECT_TRUE(std::isnan(got[j])) << j;
    } else if (!(want[j] > bound)) {
      // The negated comparison is also true when the bound is NaN, so a NaN bound demands the
      // whole sum for every row.
      EXPECT_EQ(std::bit_cast<uint32_t>(got[j]), std::bit_cast<uint32_t>(want[j])) << j;
    } else {
      EXPECT_GT(got[j], bound) << j;
      // A partial sum can be at most the whole one as long as the entries not yet added are not
      // negative.
      EXPECT_LE(got[j], want[j]) << j;
      // A row past the bound may still have been summed in full; it is counted just when its bits
      // differ from the whole sum.
      partial += std::bit_cast<uint32_t>(got[j]) != std::bit_cast<uint32_t>(want[j]);
    }
  }
  return partial;
}

// Rows [0, near) have small entries throughout; the others one entry of
// 1000 at sub-vector 0 (code 200), so that they are past the bound from the
// first look on. The bound is the median whole sum of the near rows: some
// of them go past it later.
struct BoundedCodes {
  // One run of n bytes per sub-vector, so codes[j] with j < n is row j's code for sub-vector 0.
  std::vector<uint8_t> codes;
  size_t m, n;
};
BoundedCodes bounded_codes(size_t m, size_t n, size_t near, uint64_t seed) {
  BoundedCodes b{random_codes(m * n, seed), m, n};
  // The remainder keeps near rows on codes 0 to 199, for instance 250 becomes 50, so none of them
  // selects the large entry at code 200.
  for (size_t j = 0; j < n; ++j) b.codes[j] = j < near ? uint8_t(b.codes[j] % 200) : uint8_t(200);
  return b;
}
float median_of_near(const std::vector<float>& sums, size_t near) {
  // nth_element reorders its input, so it works on a copy. near must be at least 1, or there would
  // be no element to return.
  std::vector<float> v(sums.begin(), sums.begin() + long(near));
  std::nth_element(v.begin(), v.begin() + long(near / 2), v.end());
  // For near = 10 this is index 5, the sixth smallest sum.
  return v[near / 2];
}

TEST_F(SimdLevels, EightBitSumsWithABoundStopOnlyPastIt) {
  const size_t m = 16, n = 200;
  std::vector<float> table(m * 256);
  std::mt19937_64 rng(5);
  // Entries lie between 0 and 0.999, so 16 of them stay below 16, far from the 1000 that marks a
  // far row.
  for (auto& e : table) e = float(rng() % 1000) / 1000.0f;
  // Entry 200 is code 200 of sub-vector 0, the first one added for each row.
  table[200] = 1000.0f;
  auto whole = [&](const std::vector<float>& t, const std::vector<uint8_t>& codes) {
    std::vector<float> want(n, 0.0f);
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < m; ++i) want[j] += t[i * 256 + codes[i * n + j]];
    return want;
  };
  struct Case {
    size_t near;   // rows within the bound at the first look
    float change;  // a later entry made negative or NaN (0: none)
  };
  for (const Case& c : {Case{10, 0}, Case{40, 0}, Case{120, 0}, Case{10, -1.0f}, Case{10, NAN}}) {
    SCOPED_TRACE(::testing::Message() << "near " << c.near << " change " << c.change);
    const auto b = bounded_codes(m, n, c.near, 7 + c.near);
    auto t = table;
    // codes[15 * 200 + 199] is the last row's code for the last sub-vector. NaN compares unequal
    // to 0, so the NaN case gets here too. The expected sums are computed after this change, since
    // other rows may have the same code.
    if (c.change != 0) t[15 * 256 + b.codes[15 * n + n - 1]] = c.change;  // a far row's last entry
    const auto want = whole(t, b.codes);
    const float bound = median_of_near(want, c.near);
    for (auto level : kLevels) {
      vexil_linalg::force_simd_level(level);
      SCOPED_TRACE(vexil_linalg::simd_level_name(level));
      auto got = distance::distances_within(t, 8, m, b.codes, bound);
      ASSERT_TRUE(got);
      const size_t partial = expect_bounded(*got, want, bound);
      if (c.change != 0) {
        // Stopping early would be wrong here: with a bound of 5, a partial sum of 5.5 could still
        // fall to 4.5 when an entry of -1 is added.
        EXPECT_EQ(partial, 0u);  // an entry that may lower a sum: every row summed in full
      } else if (c.near * 4 <= n) {
        // Required for 10 and 40 near rows out of 200, where at most a fifth stay within reach of
        // the bound. With 120 near rows the number of partial sums is left open.
        EXPECT_GT(partial, 0u);
      }
      // No bound to stop at: the whole sums.
      for (float none : {NAN, INFINITY}) {
        // No sum compares greater than NaN or than infinity, so there is no point at which a row
        // may stop.
        auto all = distance::distances_within(t, 8, m, b.codes, none);
        ASSERT_TRUE(all);
        EXPECT_EQ(expect_bounded(*all, want, none), 0u);
      }
    }
  }
  // 16 * 3 + 1 = 49 codes do not make whole vectors of 16.
  EXPECT_FALSE(distance::distances_within(table, 8, m, std::vector<uint8_t>(m * 3 + 1), 1.0f));
}

// The residual distances are those of the table residual_table writes,
// whether or not its rows are made (few rows left within the bound look
// their entries up one at a time); with a term that is not finite, every
// row is summed in full.
TEST_F(SimdLevels, ResidualDistancesAreThoseOfTheResidualTable) {
  const size_t m = 16, dim = 64, w = dim / m, n = 200;
  auto codebook = gaussian(m * 256 * w, 3);
  // Codeword 200 of sub-vector 0 becomes (30, 30, 30, 30). Against a residual near zero its entry
  // is about 4 * 900 = 3600, which puts the rows with that code past the bound from the start.
  for (size_t j = 0; j < w; ++j) codebook[200 * w + j] = 30.0f;  // far from every residual
  const auto columns = distance::codebook_by_columns(codebook, 8, m, dim);
  const auto centroid = gaussian(dim, 5);
  // The centroid's terms do not involve the query, so they are made once and reused for every
  // case, while the query's terms are made anew for each query.
  const auto terms = distance::residual_centroid_terms(columns, 8, m, centroid);
  ASSERT_TRUE(terms);
  struct Case {
    size_t near;
    // terms_finite is the caller's statement about the centroid's terms and is passed on as it
    // stands. Saying false must switch early stopping off even though these terms were not
    // changed.
    bool bounded, terms_finite, query_nan;
  };
  for (const Case& c : {Case{10, true, true, false}, Case{40, true, true, false}, Case{10, false, true, false},
                        Case{10, true, false, false}, Case{10, true, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "near " << c.near << " bounded " << c.bounded << " terms finite "
                                      << c.terms_finite << " NaN in the query " << c.query_nan);
    auto query = gaussian(dim, 4);
    // One NaN in the last sub-vector is enough to clear the finite flag of the query's terms.
    if (c.query_nan) query[dim - 1] = NAN;
    const auto shared = distance::residual_query_terms(columns, 8, m, query);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->finite, !c.query_nan);
    const auto b = bounded_codes(m, n, c.near, 9 + c.near);
    for (auto level : kLevels) {
      vexil_linalg::force_simd_level(level);
      SCOPED_TRACE(vexil_linalg::simd_level_name(level));
      std::vector<float> table(m * 256);
      ASSERT_TRUE(distance::residual_table(*terms, *shared, centroid, 8, m, table));
      // The reference goes the long way: write the whole residual table, then sum all rows from
      // it.
      const auto want = distance::distances_from_table(table, 8, m, b.codes);
      ASSERT_TRUE(want);
      // Without a bound, NaN is handed to expect_bounded, which then demands the whole sum's bits
      // for each row.
      const float bound = c.bounded ? median_of_near(*want, c.near) : NAN;
      auto got = distance::residual_distances(*terms, c.terms_finite, *shared, centroid, m, b.codes,
                                              c.bounded ? std::optional<float>(bound) : std::nullopt);
      ASSERT_TRUE(got);
      const size_t partial = expect_bounded(*got, *want, bound);
      // Partial sums are allowed under three conditions together: a bound, finite centroid terms
      // and a finite query. If one is missing, every row has to be complete.
      if (c.bounded && c.terms_finite && !c.query_nan)
        EXPECT_GT(partial, 0u);
      else
        EXPECT_EQ(partial, 0u);
    }
  }
  // Parts that do not agree are refused.
  const auto shared = distance::residual_query_terms(columns, 8, m, gaussian(dim, 4));
  ASSERT_TRUE(shared);
  // The centroid has 68 values where the terms were made for 64.
  EXPECT_FALSE(
      distance::residual_distances(*terms, true, *shared, gaussian(dim + 4, 5), m, std::vector<uint8_t>(m * 4), 1.0f));
  // 16 * 4 + 3 = 67 codes leave a vector incomplete.
  EXPECT_FALSE(distance::residual_distances(*terms, true, *shared, centroid, m, std::vector<uint8_t>(m * 4 + 3), 1.0f));
}

TEST_F(SimdLevels, FourBitResultsDoNotDependOnThePath) {
  const size_t m = 8;
  auto table = gaussian(m * 16, 21);
  // The counts sit around blocks of 16: one short, exact, one over, two blocks, two blocks and 15,
  // and four blocks and 6.
  for (size_t n : {size_t(15), size_t(16), size_t(17), size_t(32), size_t(47), size_t(70)}) {
    // Two codes share a byte, so a vector takes m / 2 = 4 bytes.
    auto codes = random_codes(m / 2 * n, 30 + n);
    auto q = distance::quantize_table(table, m);
    std::vector<float> want(n);
    // The reference looks up one vector at a time in the same byte table, so the rounding to bytes
    // is part of both sides and cannot make them differ.
    for (size_t j = 0; j < n; ++j) want[j] = distance::distance_at_4bit(q, codes, n, j);
    for (auto level : kLevels) {
      vexil_linalg::force_simd_level(level);
      auto got = distance::distances_from_table(table, 4, m, codes);
      ASSERT_TRUE(got);
      // Exact equality is possible because the entries added are whole-number bytes, whose sum
      // does not depend on the order in which a kernel takes them.
      EXPECT_EQ(*got, want) << "N = " << n << " on " << vexil_linalg::simd_level_name(level);
    }
  }
}

TEST(PqDistanceTable, FourBitQuantization) {
  // qmin is the smallest entry, qmax the largest sum over neighbouring rows'
  // maxima; bytes round upward; distances carry m * qmin.
  std::vector<float> table(2 * 16, 1.0f);
  table[3] = 0.5f;                                     // qmin
  table[5] = 3.0f;                                     // row 0 max
  table[16 + 2] = 2.0f;                                // row 1 max: qmax = 5
  table[7] = std::numeric_limits<float>::quiet_NaN();  // ignored, byte 0
  auto q = distance::quantize_table(table, 2);
  EXPECT_EQ(q.qmin, 0.5f);
  EXPECT_EQ(q.qmax, 5.0f);
  EXPECT_EQ(q.bytes[3], 0);
  EXPECT_EQ(q.bytes[7], 0);
  // The scale is 255 / (5 - 0.5). Entry 1.0 gives 0.5 * 255 / 4.5 = 28.3, rounded up to 29.
  EXPECT_EQ(q.bytes[0], uint8_t(std::ceil((1.0f - 0.5f) * 255.0f / 4.5f)));
  // Entry 3.0 gives 2.5 * 255 / 4.5 = 141.7, rounded up to 142.
  EXPECT_EQ(q.bytes[5], uint8_t(std::ceil(2.5f * 255.0f / 4.5f)));
  // Codes (3, 2): both minimal-ish entries; the distance is the byte sum dequantized plus 2 * qmin.
  std::vector<uint8_t> codes{uint8_t(3 | (2 << 4))};
  auto d = distance::distances_from_table(table, 4, 2, codes);
  ASSERT_TRUE(d);
  float sum = float(q.bytes[3]) + float(q.bytes[16 + 2]);
  // The bytes are 0 and about 85. 85 * 4.5 / 255 = 1.5, and adding 2 * 0.5 gives 2.5, which
  // matches the float entries 0.5 + 2.0. The minimum is added once per sub-vector because it was
  // subtracted from each entry.
  EXPECT_EQ((*d)[0], (sum * 4.5f) / 255.0f + 2.0f * 0.5f);
  // Two tables whose entries differ by a constant c give distances that differ by about m * c.
  std::vector<float> shifted(table);
  for (auto& v : shifted) v += 10.0f;
  auto ds = distance::distances_from_table(shifted, 4, 2, codes);
  // Two sub-vectors whose entries each rise by 10 raise the distance by 20.
  EXPECT_NEAR((*ds)[0] - (*d)[0], 20.0f, 0.1f);

  // With all entries equal to 0 the range between minimum and maximum is 0 too. The result must be
  // 0 and not the NaN that a division by that range could bring.
  std::vector<float> zeros(4 * 16, 0.0f);
  auto z = distance::distances_from_table(zeros, 4, 4, random_codes(2 * 20, 3));
  ASSERT_TRUE(z);
  for (float v : *z) EXPECT_EQ(v, 0.0f);
}

TEST(PqDistanceTable, SizesAndRefusals) {
  auto codebook = gaussian(4 * 256 * 2, 1);
  auto query = gaussian(8, 2);
  auto t = distance::build_l2_distance_table<float>(codebook, 8, 4, query);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 4u * 256);
  // Entry 256 + 5 belongs to codeword 5 of sub-vector 1: that sub-vector's part of the query
  // starts at value 2, and the codeword at float (256 + 5) * 2 = 522.
  float want = 0;
  for (int j = 0; j < 2; ++j)
    want += (query[2 + j] - codebook[(256 + 5) * 2 + j]) * (query[2 + j] - codebook[(256 + 5) * 2 + j]);
  EXPECT_NEAR((*t)[256 + 5], want, 1e-5f);
  auto dot = distance::build_dot_distance_table<float>(codebook, 8, 4, query);
  // A dot entry is 1 minus the product, so a larger product is a smaller distance. Codeword 5 of
  // sub-vector 0 starts at float 10.
  EXPECT_NEAR((*dot)[5], 1.0f - (query[0] * codebook[10] + query[1] * codebook[11]), 1e-5f);

  auto seven = distance::build_l2_distance_table<float>(codebook, 7, 4, query);
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(seven.error().display().find("Unsupported number of bits: 7"), std::string::npos);
  // 100 floats are given where 4 * 256 * 2 = 2048 are needed.
  EXPECT_FALSE(distance::build_l2_distance_table<float>(std::span<const float>(codebook).first(100), 8, 4, query));
  // Zero sub-vectors leave no width to split the query by, so this must be refused before any
  // division.
  EXPECT_FALSE(distance::build_l2_distance_table<float>(codebook, 8, 0, query));
  EXPECT_FALSE(distance::distances_from_table(*t, 8, 4, random_codes(7, 1)));   // not whole vectors
  // The table has 4 * 256 = 1024 entries, while 5 sub-vectors would need 1280.
  EXPECT_FALSE(distance::distances_from_table(*t, 8, 5, random_codes(10, 1)));  // table too short
  // No codes are zero vectors, which is an empty result and not an error.
  EXPECT_TRUE(distance::distances_from_table(*t, 8, 4, {})->empty());
}

// The tables built from the codebook by columns have the bits of the ones
// built row by row, for the sub-vector widths with their own row kernels (8,
// 16) and the others.
TEST(PqDistanceTable, ByColumnsHasTheSameBits) {
  struct Case {
    uint32_t bits;
    size_t m, dim;
  };
  // The widths dim / m are 4, 8, 16, 8, 3 and 20, so both widths with their own kernel appear,
  // along with narrower ones, wider ones and an odd one.
  for (const Case& c :
       {Case{8, 32, 128}, Case{8, 16, 128}, Case{8, 8, 128}, Case{4, 16, 128}, Case{8, 4, 12}, Case{8, 3, 60}}) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, m " << c.m << ", dim " << c.dim);
    const size_t k = c.bits == 4 ? 16 : 256;
    // Both builders read the same codebook; the second gets it rearranged by codebook_by_columns,
    // which must therefore be called with the same bits, m and dim.
    auto codebook = gaussian(c.m * k * (c.dim / c.m), 3);
    auto query = gaussian(c.dim, 4);
    auto rows = distance::build_l2_distance_table<float>(codebook, c.bits, c.m, query);
    auto columns = distance::codebook_by_columns(codebook, c.bits, c.m, c.dim);
    auto by_columns = distance::build_l2_distance_table_by_columns(columns, c.bits, c.m, query);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(by_columns);
    ASSERT_EQ(rows->size(), by_columns->size());
    for (size_t i = 0; i < rows->size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>((*rows)[i]), std::bit_cast<uint32_t>((*by_columns)[i])) << i;
  }
  // A codebook that is too short comes back as empty columns and not as an error. The next line
  // shows that the table builder refuses such columns, so the problem is still reported.
  EXPECT_TRUE(distance::codebook_by_columns(gaussian(100, 1), 8, 4, 8).empty());  // too short
  EXPECT_FALSE(distance::build_l2_distance_table_by_columns({}, 8, 4, gaussian(8, 1)));
}

// A residual table made from the centroid's and the query's terms holds the
// L2 table of the residual query q - c, up to rounding, and no entry below
// zero, whatever the instruction set.
TEST_F(SimdLevels, ResidualTablesAreTheTablesOfTheResidual) {
  struct Case {
    uint32_t bits;
    size_t m, dim;
  };
  for (const Case& c : {Case{8, 16, 128}, Case{8, 32, 128}, Case{4, 8, 32}, Case{8, 3, 60}}) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, m " << c.m << ", dim " << c.dim);
    const size_t k = c.bits == 4 ? 16 : 256, w = c.dim / c.m;
    auto codebook = gaussian(c.m * k * w, 3);
    auto query = gaussian(c.dim, 4);
    auto centroid = gaussian(c.dim, 5);
    // Code word 7 of sub-vector 0 is that sub-vector's residual: its entry is 0.
    for (size_t j = 0; j < w; ++j) codebook[7 * w + j] = query[j] - centroid[j];
    std::vector<float> residual(c.dim);
    for (size_t j = 0; j < c.dim; ++j) residual[j] = query[j] - centroid[j];
    // The reference subtracts the centroid from the query first and builds an ordinary L2 table
    // for the difference.
    auto want = distance::build_l2_distance_table<float>(codebook, c.bits, c.m, residual);
    ASSERT_TRUE(want);
    auto columns = distance::codebook_by_columns(codebook, c.bits, c.m, c.dim);
    for (auto level : kLevels) {
      vexil_linalg::force_simd_level(level);
      auto terms = distance::residual_centroid_terms(columns, c.bits, c.m, centroid);
      auto shared = distance::residual_query_terms(columns, c.bits, c.m, query);
      ASSERT_TRUE(terms);
      ASSERT_TRUE(shared);
      std::vector<float> got(c.m * k);
      // The centroid is needed again next to its terms, because the query and the centroid also
      // meet in a product that neither set of terms can hold alone.
      ASSERT_TRUE(distance::residual_table(*terms, *shared, centroid, c.bits, c.m, got));
      for (size_t e = 0; e < got.size(); ++e) {
        // Adding up separately rounded terms can land slightly below zero where the true distance
        // is 0. Sums that stop at a bound count on entries that do not lower them.
        ASSERT_GE(got[e], 0.0f) << e;
        // The tolerance grows with the entry: for a value of 100 it is 1e-4 * 101, about 0.01.
        ASSERT_NEAR(got[e], (*want)[e], 1e-4f * (1.0f + (*want)[e])) << e;
      }
      // Entry 7 should be exactly 0 but is what remains after large terms cancel, so a small
      // remainder is accepted.
      EXPECT_LT(got[7], 1e-3f);
    }
  }
  // Parts that do not agree are refused, nothing read past them.
  auto columns = distance::codebook_by_columns(gaussian(4 * 256 * 2, 1), 8, 4, 8);
  auto terms = distance::residual_centroid_terms(columns, 8, 4, gaussian(8, 2));
  auto shared = distance::residual_query_terms(columns, 8, 4, gaussian(8, 3));
  ASSERT_TRUE(terms);
  ASSERT_TRUE(shared);
  std::vector<float> out(4 * 256);
  EXPECT_FALSE(distance::residual_table(*terms, *shared, gaussian(12, 2), 8, 4, out));  // centroid of 12 values
  EXPECT_FALSE(distance::residual_table(*terms, *shared, gaussian(8, 2), 4, 4, out));   // 4-bit terms expected
  // The output must have room for 4 * 256 = 1024 entries; with 10 the call is refused and not cut
  // short.
  std::vector<float> short_out(10);
  EXPECT_FALSE(distance::residual_table(*terms, *shared, gaussian(8, 2), 8, 4, short_out));
  EXPECT_FALSE(distance::residual_centroid_terms(columns, 8, 4, gaussian(2, 2)));  // shorter than m
}

TEST(PqDistancesToCodes, DistanceTypes) {
  auto pq = with_codebook(gaussian(256 * 8, 5), 8, 4, 8);
  auto query = col::Float32Array::from_values(gaussian(8, 6));
  // 36 bytes at 4 codes a vector are the 9 vectors expected below.
  auto codes = col::UInt8Array::from_values(random_codes(4 * 9, 7));
  auto l2 = pq.distances_to_codes(*query, *codes);
  ASSERT_TRUE(l2);
  EXPECT_EQ((*l2)->len(), 9);
  EXPECT_EQ((*l2)->null_count(), 0);
  auto cos = pq;
  // The copy shares the codebook and differs in the metric, so the results can be compared value
  // by value.
  cos.distance_type = DistanceType::Cosine;
  auto half = cos.distances_to_codes(*query, *codes);
  ASSERT_TRUE(half);
  EXPECT_EQ((*half)->null_count(), 0);
  // Between unit vectors the squared L2 distance is 2 - 2cos, so half of it is the cosine
  // distance. Halving a binary float of ordinary size is exact, which allows an exact comparison.
  for (int64_t i = 0; i < 9; ++i) EXPECT_EQ((*half)->value(i), (*l2)->value(i) * 0.5f);
  auto ham = pq;
  ham.distance_type = DistanceType::Hamming;
  auto refused = ham.distances_to_codes(*query, *codes);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("ProductQuantization: distance type hamming not supported"),
            std::string::npos);
  // The query is of the wrong length as well as the wrong type; the exact message shows that the
  // type is what gets reported.
  auto ints = pq.distances_to_codes(*col::Int32Array::from_values({1}), *codes);
  ASSERT_FALSE(ints);
  EXPECT_EQ(ints.error().message(), "unsupported data type: Int32");
  // An empty code array gives an empty result, not an error.
  EXPECT_EQ((*pq.distances_to_codes(*query, *col::UInt8Array::from_values({})))->len(), 0);
  auto halves = halve_distances(std::vector<float>{2.0f, 0.5f});
  EXPECT_EQ(floats(*halves), (std::vector<float>{1.0f, 0.25f}));
}

}  // namespace
}  // namespace vexil_index::vector::pq
