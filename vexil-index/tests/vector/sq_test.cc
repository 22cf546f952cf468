/*
 * Tests scalar quantization from single values up to stored vectors that can be searched. Training
 * scans float vectors for the lowest and highest value, and those bounds turn a component into a
 * one-byte code. The storage tests build batches of row ids and codes by hand, so that expected
 * distances can be worked out from the bytes. A query passes through the storage's bounds to codes
 * and is then compared code with code: L2 in code units, Dot on the values the codes stand for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.h"
#include "vexil_index/vector/sq/sq.h"
#include "vexil_index/vector/sq/storage.h"
#include "vexil_linalg/simd.h"

namespace vexil_index::vector::sq {
namespace {

using namespace vector::testing;
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An array shared by two entries is counted once for each of them: the last case holds the same
// ids array twice and expects 2 * ids_bytes. An empty list gives 0.
TEST(StorageMemory, BatchesOfEntriesAddUp) {
  auto ids = row_ids({1, 2, 3, 4});
  auto codes = col::UInt8Array::from_values(std::vector<uint8_t>(4, 7));
  const size_t ids_bytes = size_t(ids->get_array_memory_size());
  const size_t codes_bytes = size_t(codes->get_array_memory_size());
  struct Entry {
    col::RecordBatch batch;
    int tag;
  };
  const Entry one{batch_of({{"_rowid", ids}}), 1};
  const Entry both{batch_of({{"_rowid", ids}, {"__sq_code", codes}}), 2};
  struct Case {
    std::vector<Entry> entries;
    size_t bytes;
  };
  const Case cases[] = {
      {{}, 0},
      {{one}, ids_bytes},
      {{both}, ids_bytes + codes_bytes},
      {{one, both}, 2 * ids_bytes + codes_bytes},
  };
  ASSERT_GT(ids_bytes, 0u);
  ASSERT_GT(codes_bytes, 0u);
  for (const auto& c : cases)
    EXPECT_EQ(vector::storage::batches_memory_size(c.entries), c.bytes) << c.entries.size() << " entries";
}

TEST(ScalarQuantizerCodes, WorkedValues) {
  struct Case {
    double lo, hi, v;
    uint8_t code;
  };
  // The reversed pair {kMax, -kMax} is what training on no vectors returns. Its width, -kMax -
  // kMax, overflows to -infinity, so 0.0 has a quotient of 0 and code 0.
  const Case cases[] = {
      {0, 1, 0.0, 0},
      {0, 1, 0.001, 0},
      {0, 1, 0.002, 1},
      {0, 1, 0.498, 127},
      {0, 1, 0.5, 128},
      {0, 1, 1.0, 255},
      {0, 1, 1.5, 255},
      {0, 1, -0.1, 0},
      {0, 1, -0.0, 0},
      {-1, 1, 0.0, 128},
      {-1, 1, -1.0, 0},
      {-1, 1, 0.5, 191},
      {-1, 1, 2.0, 255},
      {-1, 1, -5.0, 0},
      {0, 1, kInf, 255},
      {0, 1, -kInf, 0},
      {kMax, -kMax, 0.0, 0},
      {kMax, -kMax, kMax, 255},
      // No defined quotient: code 0, the same for stored values and queries.
      {0, 1, kNaN, 0},
      {2, 2, 2.0, 0},
      {-kInf, kInf, 0.0, 0},
      {0, kInf, 5.0, 0},
  };
  for (const auto& c : cases) {
    std::vector<double> one{c.v};
    EXPECT_EQ(quantize_values_to_codes<double>(one, c.lo, c.hi, c.hi - c.lo)[0], c.code)
        << c.v << " in [" << c.lo << ", " << c.hi << "]";
    std::vector<float> f{float(c.v)};
    // Only values that survive the trip through float are compared again, since 0.001 or 0.498
    // becomes a slightly different number there. NaN needs its own test because it never equals
    // itself and would otherwise be skipped.
    if (double(float(c.v)) == c.v || std::isnan(c.v))
      EXPECT_EQ(quantize_values_to_codes<float>(f, c.lo, c.hi, c.hi - c.lo)[0], c.code) << c.v;
  }
  std::vector<pv::f16> half{pv::f16(0.5f)};
  EXPECT_EQ(quantize_values_to_codes<pv::f16>(half, 0, 1, 1)[0], 128);
  EXPECT_TRUE(quantize_values_to_codes<float>({}, 0, 1, 1).empty());
}

TEST(ScalarQuantizerCodes, EveryInstructionSetGivesTheSameCodes) {
  // Some of these values sit where a small difference in arithmetic changes the code: 0.0019607842
  // and 0.0058823531 lie next to 0.5 / 255 and 1.5 / 255, where rounding switches codes, and
  // 0.99999994 is the largest float below 1.
  std::vector<float> values = {0.0f,   0.5f,          0.498f,      1.0f,      1.5f,          -0.1f,
                               -0.0f,  std::nanf(""), INFINITY,    -INFINITY, 0.25f,         0.75f,
                               0.001f, 0.002f,        0.99999994f, 1e-30f,    0.0019607842f, 0.0058823531f};
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<float> u(-0.2f, 1.2f);
  // 997 random values bring the total to 1015, which leaves a remainder of 7 for loops that step
  // by 8 or 16 floats, so tail handling is covered too.
  for (int i = 0; i < 997; ++i) values.push_back(u(rng));
  struct Bounds {
    double lo, hi;
  };
  const Bounds bounds[] = {{0, 1}, {-1, 1}, {2, 2}, {kMax, -kMax}, {-kInf, kInf}, {0, kInf}, {kNaN, 1}, {0.1, 0.9}};
  for (const auto& b : bounds) {
    vexil_linalg::force_simd_level(vexil_linalg::SimdLevel::Portable);
    auto want = quantize_values_to_codes<float>(values, b.lo, b.hi, b.hi - b.lo);
    std::vector<double> wide(values.begin(), values.end());
    EXPECT_EQ(quantize_values_to_codes<double>(wide, b.lo, b.hi, b.hi - b.lo), want);
    for (auto level : {vexil_linalg::SimdLevel::Avx2, vexil_linalg::SimdLevel::Avx512}) {
      vexil_linalg::force_simd_level(level);
      EXPECT_EQ(quantize_values_to_codes<float>(values, b.lo, b.hi, b.hi - b.lo), want) << b.lo << " " << b.hi;
    }
  }
  // The forced level outlives the call that sets it, so it has to be lifted before other tests
  // run. The loop uses EXPECT rather than ASSERT, so a mismatch does not return early and skip
  // this line.
  vexil_linalg::force_simd_level(std::nullopt);
}

TEST(ScalarQuantizerTraining, BoundsOverEveryStoredValue) {
  // The NaN takes no part in the bounds: the other values run from -2 to 7, a width of 9. The
  // first value then codes to (1 + 2) / 9 * 255 = 85.
  auto v = f32_vectors({1, -2, 3, std::nanf(""), 0.5, 7}, 3);
  auto q = build_sq_from_vectors(*v, DistanceType::L2, SQBuildParams{4, 256});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->dim, 3u);
  // num_bits is recorded as given but does not narrow the codes: with 4 here, the maximum still
  // codes to 255, more than four bits can hold.
  EXPECT_EQ(q->num_bits, 4);
  EXPECT_EQ(q->bounds, (Range{-2, 7}));
  auto codes = q->transform(*v);
  ASSERT_TRUE(codes);
  auto bytes = bytes_of(*std::static_pointer_cast<const col::FixedSizeListArray>(*codes)->visible_values());
  EXPECT_EQ(bytes.front(), uint8_t(std::round(3 * 255.0 / 9)));
  EXPECT_EQ(bytes[1], 0);        // the minimum
  EXPECT_EQ(bytes[3], 0);        // NaN
  EXPECT_EQ(bytes.back(), 255);  // the maximum

  // The bounds are taken over every stored value, those under null vectors
  // included, and null vectors are coded as well.
  auto values = col::Float32Array::from_values({1, 2, 100, -100, 3, 4});
  // The middle vector {100, -100} is the null one. The valid vectors alone would give bounds of
  // 1..4.
  bool valid[3] = {true, false, true};
  auto nulls = col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 3)));
  auto with_null =
      *col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), 2, values, nulls);
  auto qn = build_sq_from_vectors(*with_null, DistanceType::L2, {});
  ASSERT_TRUE(qn);
  EXPECT_EQ(qn->bounds, (Range{-100, 100}));
  auto cn = qn->transform(*with_null);
  ASSERT_TRUE(cn);
  EXPECT_EQ((*cn)->len(), 3);
  EXPECT_EQ((*cn)->null_count(), 0);

  auto empty = build_sq_from_vectors(*f32_vectors({}, 4), DistanceType::L2, {});
  ASSERT_TRUE(empty);
  // With nothing to scan the bounds come back reversed, start above end, and training still
  // succeeds, so success alone does not mean the bounds are usable.
  EXPECT_EQ(empty->bounds, (Range{kMax, -kMax}));

  // The three float types give the same bounds and codes.
  std::vector<float> f{0.25f, 1.5f, -3.0f, 2.0f};
  auto a = build_sq_from_vectors(*f32_vectors(f, 2), DistanceType::L2, {});
  auto b = build_sq_from_vectors(*vectors_of<col::Float64Type>({0.25, 1.5, -3.0, 2.0}, 2), DistanceType::L2, {});
  std::vector<pv::f16> h;
  for (float x : f) h.push_back(pv::f16(x));
  auto c = build_sq_from_vectors(*vectors_of<col::Float16Type>(h, 2), DistanceType::L2, {});
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  auto ca = a->transform(*f32_vectors(f, 2));
  auto cc = a->transform(*vectors_of<col::Float16Type>(h, 2));
  EXPECT_TRUE(col::array_equal(**ca, **cc));

  // The size is 2^num_bits times the second parameter: 256 * 256 = 65536 and 1 * 300 = 300. With
  // 64 bits the product is a multiple of 2^64, and the expected result is 0.
  EXPECT_EQ(sq_training_sample_size(SQBuildParams{8, 256}), 65536u);
  EXPECT_EQ(sq_training_sample_size(SQBuildParams{0, 300}), 300u);
  EXPECT_EQ(sq_training_sample_size(SQBuildParams{64, 300}), 0u);
  EXPECT_EQ(encode_record(ScalarQuantizer{3, 8, {0, 1}}.metadata_record()),
            R"({"dim":3,"num_bits":8,"bounds":{"start":0.0,"end":1.0}})");
  auto json = scalar_quantizer_metadata_json(ScalarQuantizer{3, 8, {-0.5, 2}});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json.value().to_string(), R"({"dim":3,"num_bits":8,"bounds":{"start":-0.5,"end":2.0}})");
}

TEST(ScalarQuantizerTraining, Refusals) {
  auto list = build_sq_from_vectors(*col::Float32Array::from_values({1}), DistanceType::L2, {});
  EXPECT_EQ(list.error().message(), "SQ builder: input is not a FixedSizeList: Float32");
  auto ints = build_sq_from_vectors(*vectors_of<col::Int8Type>({1, 2}, 2), DistanceType::L2, {});
  EXPECT_EQ(ints.error().message(), "SQ builder: unsupported data type: Int8");
  ScalarQuantizer q{2, 8, {0, 1}};
  auto t = q.transform(*col::Float32Array::from_values({1}));
  EXPECT_EQ(t.error().message(), "Expect to be a FixedSizeList<float> vector array, got: Float32 array");
  auto ti = q.transform(*vectors_of<col::Int32Type>({1, 2}, 2));
  EXPECT_EQ(ti.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(ti.error().display().find("unsupported data type Int32 for scalar quantizer"), std::string::npos);
  auto typed = sq_quantize_typed<float>(q, *vectors_of<col::Float64Type>({1, 2}, 2));
  EXPECT_EQ(typed.error().message(), "Expect to be a float vector array, got: Float64");
}

// ---- storage ----

col::RecordBatch sq_batch(std::vector<uint64_t> ids, std::vector<uint8_t> codes, int32_t dim, col::Metadata meta = {}) {
  // Codes are laid out vector after vector, dim bytes each, so codes must hold ids.size() * dim
  // bytes: five ids at width 8 need 40.
  return batch_of({{"_rowid", row_ids(std::move(ids))}, {"__sq_code", vectors_of<col::UInt8Type>(codes, dim)}},
                  std::move(meta));
}

TEST(ScalarQuantizationStorage, ChunksAndIds) {
  auto one = storage::ScalarQuantizationStorage::try_new(
      8, DistanceType::L2, {0, 1}, {sq_batch({10, 11, 12, 13, 14}, std::vector<uint8_t>(40, 1), 8)});
  ASSERT_TRUE(one) << error_text(one);
  EXPECT_EQ((*one)->offsets(), (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ((*one)->len(), 5u);
  EXPECT_EQ((*one)->quantizer().dim, 8u);
  for (uint32_t id = 0; id < 5; ++id) EXPECT_EQ((*one)->chunk(id).first, &(*one)->chunks()[0]);

  auto two = storage::ScalarQuantizationStorage::try_new(
      8, DistanceType::L2, {0, 1},
      {sq_batch({1, 2, 3}, {1, 2, 3, 4, 5, 6}, 2), sq_batch({}, {}, 2), sq_batch({4, 5}, {7, 8, 9, 10}, 2)});
  ASSERT_TRUE(two);
  // The empty middle chunk repeats the offset 3. Id 3 must then resolve to the third chunk, whose
  // first row id is 4, and not stop at the empty chunk that starts at the same offset.
  EXPECT_EQ((*two)->offsets(), (std::vector<uint32_t>{0, 3, 3, 5}));
  EXPECT_EQ(*(*two)->row_id(3), 4u);
  EXPECT_EQ(*(*two)->row_id(2), 3u);
  // The second member is 3 for the first row of its chunk, so it is not a position within the
  // chunk, which would be 0.
  EXPECT_EQ((*two)->chunk(3).second, 3u);
  EXPECT_EQ(std::vector<uint8_t>((*two)->codes_of(3).begin(), (*two)->codes_of(3).end()), (std::vector<uint8_t>{7, 8}));
  EXPECT_EQ((*two)->row_ids(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE((*two)->row_id(5));
}

TEST(ScalarQuantizationStorage, BuildRefusals) {
  auto no_ids = batch_of({{"__sq_code", vectors_of<col::UInt8Type>({1}, 1)}});
  auto no_codes = batch_of({{"_rowid", row_ids({1})}});
  auto int8 = batch_of({{"_rowid", row_ids({1})}, {"__sq_code", vectors_of<col::Int8Type>({1}, 1)}});
  struct Case {
    col::RecordBatch batch;
    std::string message;
  };
  const Case cases[] = {{no_ids, "Row ID column not found in the batch"},
                        {no_codes, "SQ code column not found in the batch"},
                        {int8, "SQ code column is not FixedSizeList<u8>"}};
  for (const auto& c : cases) {
    auto r = storage::ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1}, {c.batch});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(storage::ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 1}, {}));
  // Missing and malformed metadata are told apart by kind: no storage_metadata key gives Schema,
  // text that does not parse gives Arrow.
  auto no_meta = storage::sq_storage_from_batch(sq_batch({1}, {1, 2}, 2), DistanceType::L2);
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_EQ(no_meta.error().message(), "metadata not found");
  auto bad_meta =
      storage::sq_storage_from_batch(sq_batch({1}, {1, 2}, 2, {{"storage_metadata", "{"}}), DistanceType::L2);
  ASSERT_FALSE(bad_meta);
  EXPECT_EQ(bad_meta.error().kind(), vexil_core::ErrorKind::Arrow);
  auto ok = storage::sq_storage_from_batch(
      sq_batch({1}, {1, 2}, 2, {{"storage_metadata", R"({"dim":9,"num_bits":8,"bounds":{"start":-1,"end":1}})"}}),
      DistanceType::Dot);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->quantizer().dim, 2u);  // the code column decides
  EXPECT_EQ((*ok)->quantizer().bounds, (Range{-1, 1}));
}

TEST(ScalarQuantizationStorage, CodesAgainstCodes) {
  // Bounds 0..255: every code stands for its own value, so Dot is 1 minus
  // the products of the bytes too.
  const Range unit{0, 255};
  struct Case {
    std::vector<uint8_t> q, c;
    DistanceType dt;
    float expected;
  };
  // L2 is the squared distance, with no root: 4 + 0 + 4 = 8. Cosine is measured the same way, 255
  // * 255 = 65025 over the one shared position. Dot gives 1 - (3 + 8) = -10, so an empty code
  // gives 1 for Dot and 0 for L2.
  const Case cases[] = {
      {{1, 2, 3}, {3, 2, 1}, DistanceType::L2, 8.0f},
      {{0}, {255, 9}, DistanceType::Cosine, 65025.0f},  // over the shorter code
      {{1, 2}, {3, 4}, DistanceType::Dot, -10.0f},
      {{}, {3, 4}, DistanceType::Dot, 1.0f},
      {{}, {3, 4}, DistanceType::L2, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.dt));
    EXPECT_EQ(*storage::sq_distance(c.q, c.c, c.dt, unit), c.expected);
  }
  auto hamming = storage::sq_distance(std::vector<uint8_t>{0}, std::vector<uint8_t>{1}, DistanceType::Hamming, unit);
  ASSERT_FALSE(hamming);
  EXPECT_EQ(hamming.error().message(), "We should not reach here: sq distance can only be L2 or Dot");
}

// The query is encoded with the storage's bounds as a stored vector is and
// measured code against code: distances are in code units.
TEST(ScalarQuantizationStorage, QueryEncodedToCodes) {
  auto s = *storage::ScalarQuantizationStorage::try_new(
      8, DistanceType::L2, {0, 1}, {sq_batch({7, 8}, {0, 0, 0, 255, 255, 255}, 3), sq_batch({9}, {128, 128, 128}, 3)});
  // The bounds' start encodes to all zeros.
  auto calc = *s->distance_calculator(*col::Float32Array::from_values({0, 0, 0}));
  EXPECT_EQ(*calc->distance(0), 0.0f);
  EXPECT_EQ(*calc->distance(1), 3.0f * 255 * 255);
  EXPECT_EQ(*calc->distance(2), 3.0f * 128 * 128);
  EXPECT_EQ(calc->distance_all(), (std::vector<float>{*calc->distance(0), *calc->distance(1), *calc->distance(2)}));
  EXPECT_FALSE(calc->distance(3));
  // 0.5 encodes to 128 (a half rounds away from zero) and 0.3 to 77.
  auto mid = *s->distance_calculator(*col::Float32Array::from_values({0.5f, 0.5f, 0.3f}));
  // The stored vector is {128, 128, 128} and the query {128, 128, 77}, so just the last component
  // differs, by 51. The float nearest 0.3 lies slightly above it, which puts the product with 255
  // just over 76.5.
  EXPECT_EQ(*mid->distance(2), float(51 * 51));
  EXPECT_EQ(*mid->distance(0), float(2 * 128 * 128 + 77 * 77));
  // A shorter query: only its components count.
  auto shorter = *s->distance_calculator(*col::Float32Array::from_values({1}));
  EXPECT_EQ(*shorter->distance(2), float(127 * 127));
  // Ids 1 and 2 lie in different chunks, so this also covers a pair that crosses a chunk boundary.
  EXPECT_EQ(*s->distance_between(1, 2), 3.0f * 127 * 127);
  EXPECT_EQ(*(*s->distance_calculator_from_id(2))->distance(2), 0.0f);
  EXPECT_EQ(*(*s->distance_calculator_from_id(2))->distance(0), *s->distance_between(2, 0));

  // The rounded query decides the order: {0.45, 0.9} becomes {0, 1}, which
  // is nearer {0, 2} than {1, 0}.
  auto two =
      *storage::ScalarQuantizationStorage::try_new(8, DistanceType::L2, {0, 255}, {sq_batch({1, 2}, {0, 2, 1, 0}, 2)});
  auto near = *two->distance_calculator(*col::Float32Array::from_values({0.45f, 0.9f}));
  // Against {0, 1} the squared distances are 0 + 1 = 1 and 1 + 1 = 2. Without rounding, {0.45,
  // 0.9} would be 1.4125 from {0, 2} and 1.1125 from {1, 0}, the opposite order.
  EXPECT_EQ(*near->distance(0), 1.0f);
  EXPECT_EQ(*near->distance(1), 2.0f);
}

// A later chunk may hold codes of another width: each vector is measured
// over the shorter of the query and its own code, never reading the next
// vector's bytes.
TEST(ScalarQuantizationStorage, ChunksOfAnotherWidthAreMeasuredOverTheirOwnCodes) {
  auto s = *storage::ScalarQuantizationStorage::try_new(
      8, DistanceType::L2, {0, 255}, {sq_batch({1}, {0, 0, 0}, 3), sq_batch({2, 3}, {1, 1, 5, 5}, 2)});
  auto calc = *s->distance_calculator(*col::Float32Array::from_values({0, 0, 0}));
  // The codes of width 2 use the first two query components: 1 + 1 = 2 and 25 + 25 = 50. Reading a
  // third byte for vector 1 would add 5 * 5 and give 27.
  EXPECT_EQ(*calc->distance(1), 2.0f);
  EXPECT_EQ(*calc->distance(2), 50.0f);
  EXPECT_EQ(calc->distance_all(), (std::vector<float>{0.0f, 2.0f, 50.0f}));
}

TEST(ScalarQuantizationStorage, QueryElementTypes) {
  auto s = *storage::ScalarQuantizationStorage::try_new(8, DistanceType::L2, {-1, 1},
                                                        {sq_batch({1, 2}, {0, 255, 128, 64}, 2)});
  auto f32 = *s->distance_calculator(*col::Float32Array::from_values({0.5f, -0.25f}));
  auto f64 = *s->distance_calculator(*col::Float64Array::from_values({0.5, -0.25}));
  auto f16 = *s->distance_calculator(*col::Float16Array::from_values({pv::f16(0.5f), pv::f16(-0.25f)}));
  EXPECT_EQ(f32->distance_all(), f64->distance_all());
  EXPECT_EQ(f32->distance_all(), f16->distance_all());
  auto ints = s->distance_calculator(*col::Int32Array::from_values({1, 2}));
  ASSERT_FALSE(ints);
  EXPECT_EQ(ints.error().kind(), vexil_core::ErrorKind::Index);
  // A storage can be built for Hamming; the refusal comes when a calculator is requested, from a
  // query or from a stored id.
  auto hamming =
      *storage::ScalarQuantizationStorage::try_new(8, DistanceType::Hamming, {-1, 1}, {sq_batch({1}, {0, 255}, 2)});
  EXPECT_FALSE(hamming->distance_calculator(*col::Float32Array::from_values({0, 0})));
  EXPECT_FALSE(hamming->distance_calculator_from_id(0));
}

// Dot is taken on the values the codes stand for. With bounds -1..1 the
// query (1, -0.5) is nearest (1, -1) (dot 1.5) and farther from (1, 1)
// (dot 0.5); the products of the raw codes (255, 64) . (255, 0) = 65025 and
// (255, 64) . (255, 255) = 81345 would rank them the other way.
TEST(ScalarQuantizationStorage, DotOnTheValuesOfTheCodes) {
  auto s = *storage::ScalarQuantizationStorage::try_new(8, DistanceType::Dot, {-1, 1},
                                                        {sq_batch({1, 2}, {255, 0, 255, 255}, 2)});
  auto calc = *s->distance_calculator(*col::Float32Array::from_values({1.0f, -0.5f}));
  // -0.5 gives 0.5 / 2 * 255 = 63.75, so code 64, which stands for about -0.498 and not -0.5. The
  // expected distances are then about -0.498 and 0.498; a Dot distance may be negative.
  const double q1 = -1 + 64 * (2.0 / 255);  // the value of the query's second code
  EXPECT_FLOAT_EQ(*calc->distance(0), float(1 - (1 - q1)));
  EXPECT_FLOAT_EQ(*calc->distance(1), float(1 - (1 + q1)));
  EXPECT_LT(*calc->distance(0), *calc->distance(1));
  EXPECT_EQ(calc->distance_all(), (std::vector<float>{*calc->distance(0), *calc->distance(1)}));
  EXPECT_FLOAT_EQ(*s->distance_between(0, 1), 1.0f - (1 - 1));
}

TEST(ScalarQuantizationStorage, BatchesRoundTripAndRemap) {
  auto s = *storage::ScalarQuantizationStorage::try_new(8, DistanceType::L2, {-1, 1},
                                                        {sq_batch({7, 8}, {1, 2, 3, 4}, 2), sq_batch({9}, {5, 6}, 2)});
  auto batches = s->to_batches();
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 2u);
  // The second batch is read back alone, so it must carry the metadata itself: the bounds checked
  // next come from there.
  auto back = storage::sq_storage_from_batch((*batches)[1], DistanceType::L2);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->quantizer().bounds, (Range{-1, 1}));
  // An id mapped to nullopt is dropped, a mapped id is replaced, and an id absent from the map, 8
  // here, is kept. Vector 9 moves from position 2 to 1, and its codes {5, 6} must move with it.
  vector::storage::RowIdMapping map{{7, std::nullopt}, {9, 90}};
  auto remapped = s->remap(map);
  ASSERT_TRUE(remapped) << error_text(remapped);
  EXPECT_EQ((*remapped)->row_ids(), (std::vector<uint64_t>{8, 90}));
  auto r = std::static_pointer_cast<const storage::ScalarQuantizationStorage>(*remapped);
  EXPECT_EQ(std::vector<uint8_t>(r->codes_of(1).begin(), r->codes_of(1).end()), (std::vector<uint8_t>{5, 6}));
}

}  // namespace
}  // namespace vexil_index::vector::sq
