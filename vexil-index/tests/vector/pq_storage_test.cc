/*
 * Exercises the storage that holds product-quantization codes with their row ids, and the
 * calculators it hands out to measure those rows against a query. Much of the data comes from
 * encoded(), which quantizes random vectors with a random codebook, numbers the rows from 1000 and
 * passes both to make, where the codes are rearranged by sub-vector. It also keeps the bytes in
 * row order, so a test can add up the calculator's table entries itself and compare. Other tests
 * send a storage through batches, its metadata, a row-id mapping or a stored file, then compare
 * ids, codes and distances with the original.
 */
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "support.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/storage_file.h"

namespace vexil_index::vector::pq::storage {
namespace {

using namespace vector::testing;

// The size does not depend on the sub-vector count m: m * k centroids of d / m floats are k * d
// floats, held here as k rows of d.
std::shared_ptr<const col::FixedSizeListArray> codebook(size_t d, size_t k, uint64_t seed) {
  return f32_vectors(gaussian(k * d, seed), int32_t(d));
}

// l is the number of code bytes in a row, not the number of codes. Two ids with four bytes and l =
// 2 make two rows; with 4-bit codes each of those rows describes four sub-vectors.
col::RecordBatch pq_batch(std::vector<uint64_t> ids, std::vector<uint8_t> codes, int32_t l) {
  return batch_of({{"_rowid", row_ids(std::move(ids))}, {"__pq_code", vectors_of<col::UInt8Type>(codes, l)}});
}

TEST(ProductQuantizationStorage, TransposesOnceAtConstruction) {
  // The three numbers after the batch are the bits per code, the sub-vector count and the
  // dimension. Four codes of 4 bits fill the 2 bytes that each row brings.
  auto s = ProductQuantizationStorage::make(codebook(4, 16, 1), pq_batch({5, 6}, {0x21, 0x43, 0x65, 0x87}, 2), 4, 4, 4,
                                            DistanceType::L2, false);
  ASSERT_TRUE(s) << error_text(s);
  // The rows are (0x21, 0x43) and (0x65, 0x87). Transposed, the first byte of both rows comes
  // before the second byte of both. Whole bytes move; the two codes inside a byte stay together.
  EXPECT_EQ(std::vector<uint8_t>((*s)->pq_code().begin(), (*s)->pq_code().end()),
            (std::vector<uint8_t>{0x21, 0x65, 0x43, 0x87}));
  // Already transposed codes are kept as they are.
  auto t = ProductQuantizationStorage::make(codebook(4, 16, 1), pq_batch({5, 6}, {0x21, 0x43, 0x65, 0x87}, 2), 4, 4, 4,
                                            DistanceType::L2, true);
  EXPECT_EQ(std::vector<uint8_t>((*t)->pq_code().begin(), (*t)->pq_code().end()),
            (std::vector<uint8_t>{0x21, 0x43, 0x65, 0x87}));
  // row_id takes a position in the storage. With two rows, position 1 is the last and position 2
  // is already refused.
  EXPECT_EQ(*(*s)->row_id(1), 6u);
  EXPECT_FALSE((*s)->row_id(2));
  // A storage asked for cosine reports L2. Between unit vectors the squared L2 distance is twice
  // the cosine distance, so both put the rows in the same order.
  auto cosine = ProductQuantizationStorage::make(codebook(4, 16, 1), pq_batch({5}, {1, 2}, 2), 4, 4, 4,
                                                 DistanceType::Cosine, false);
  EXPECT_EQ((*cosine)->distance_type(), DistanceType::L2);
  EXPECT_GT((*s)->memory_size(), 0u);
}

TEST(ProductQuantizationStorage, HostileBatchesAreRefused) {
  auto cb = codebook(4, 256, 2);
  struct Case {
    const char* name;
    col::RecordBatch batch;
    // A fragment looked up inside the error's message, so the wording around it may vary.
    std::string message;
  };
  const Case cases[] = {
      {"no row ids", batch_of({{"__pq_code", vectors_of<col::UInt8Type>({1, 2}, 2)}}),
       "Row ID column not found from PQ storage"},
      {"row ids not UInt64",
       batch_of({{"_rowid", col::Int64Array::from_values({1})}, {"__pq_code", vectors_of<col::UInt8Type>({1, 2}, 2)}}),
       "Row ID column is not of type UInt64"},
      {"no codes", batch_of({{"_rowid", row_ids({1})}}), "PQ code column not found"},
      {"codes not bytes", batch_of({{"_rowid", row_ids({1})}, {"__pq_code", vectors_of<col::Int8Type>({1, 2}, 2)}}),
       "PQ code column is not FixedSizeList<u8>"},
      {"codes not a list", batch_of({{"_rowid", row_ids({1, 2})}, {"__pq_code", col::UInt8Array::from_values({1, 2})}}),
       "PQ code column is not FixedSizeList<u8>"},
      {"lists of the wrong size", pq_batch({1}, {1, 2, 3}, 3), "are not 1 rows of 2"},
  };
  for (const auto& c : cases) {
    // A batch has to be refused whichever layout its codes are declared to have, so each case runs
    // with both flags.
    for (bool transposed : {false, true}) {
      // Eight bits and two sub-vectors call for 2 bytes a row. The last case supplies 3, hence its
      // message about 1 row of 2.
      auto r = ProductQuantizationStorage::make(cb, c.batch, 8, 2, 4, DistanceType::L2, transposed);
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
  // Three 4-bit codes take 12 bits, which is not a whole number of bytes.
  EXPECT_FALSE(ProductQuantizationStorage::make(cb, pq_batch({1}, {1}, 1), 4, 3, 3, DistanceType::L2, false));
  // Reading a storage back from a batch depends on the record in the schema's metadata; this batch
  // has the two right columns but no such record.
  auto no_meta = pq_storage_from_batch(pq_batch({1}, {1, 2}, 2), DistanceType::L2);
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error().message(), "Metadata not found in schema");
  // A short codebook is refused when the calculator's table is built.
  auto short_cb =
      ProductQuantizationStorage::make(codebook(4, 2, 3), pq_batch({1}, {1, 2}, 2), 8, 2, 4, DistanceType::L2, false);
  // Construction succeeds although the codebook has 2 * 4 = 8 floats, where 8-bit codes over 4
  // dimensions need 256 * 4 = 1024. A made storage is therefore no proof that its codebook is
  // complete.
  ASSERT_TRUE(short_cb);
  EXPECT_FALSE((*short_cb)->distance_calculator(*col::Float32Array::from_values({1, 2, 3, 4})));
}

// Pairs a storage with its codes as they were before transposition, so that expected distances
// need not be read through the layout under test.
struct Encoded {
  std::shared_ptr<const ProductQuantizationStorage> storage;
  // With 8 sub-vectors, row p starts at byte p * 8 for 8-bit codes and at byte p * 4 for 4-bit
  // codes.
  std::vector<uint8_t> row_major;
};

Encoded encoded(uint32_t bits, size_t n, uint64_t seed, size_t m = 8) {
  // Each sub-vector is two floats wide. The default m = 8 gives d = 16, which is why many queries
  // below have 16 values; k is 16 for 4 bits and 256 for 8 bits.
  const size_t d = 2 * m, k = size_t(1) << bits;
  ProductQuantizer pq{m, bits, d, codebook(d, k, seed), DistanceType::L2};
  // The vectors come from another seed than the codebook, so they are not copies of its values.
  auto codes = *quantize_vectors(pq, *f32_vectors(gaussian(n * d, seed + 1), int32_t(d)));
  std::vector<uint64_t> ids(n);
  // Starting at 1000 keeps ids apart from positions, which stay below 40 in these tests, so a
  // mix-up of the two shows.
  for (size_t i = 0; i < n; ++i) ids[i] = 1000 + i;
  auto batch = batch_of({{"_rowid", row_ids(ids)}, {"__pq_code", codes}});
  auto s = ProductQuantizationStorage::make(pq.codebook, batch, bits, m, d, DistanceType::L2, false);
  // The bytes are taken from the quantizer's output, not from the storage, and so are still in row
  // order.
  return {*s, bytes_of(*std::static_pointer_cast<const col::FixedSizeListArray>(codes)->visible_values())};
}

// One row's distance is the exact float sum of its codes' table entries in
// sub-vector order, 4-bit codes included (two a byte, low half first); the
// distances of all rows are those sums for 8-bit codes, and the quantized
// table's approximation of them for 4-bit codes.
TEST(ProductQuantizationStorage, OneRowAndAllRowsAgree) {
  for (uint32_t bits : {4u, 8u}) {
    // No rows, a single one, one more than 16, and 40, which is two groups of 16 with 8 left over.
    for (size_t n : {size_t(0), size_t(1), size_t(17), size_t(40)}) {
      auto e = encoded(bits, n, 10 + n);
      auto calc = e.storage->distance_calculator(*col::Float32Array::from_values(gaussian(16, 99)));
      ASSERT_TRUE(calc) << error_text(calc);
      auto all = (*calc)->distance_all();
      ASSERT_EQ(all.size(), n);
      // Position n is one past the last row and must be refused, also when the storage is empty
      // and n is 0.
      EXPECT_FALSE((*calc)->distance(uint32_t(n)));
      // table() belongs to the concrete calculator. The cast is unchecked, so it relies on the
      // storage returning exactly this kind.
      auto* pqc = static_cast<const ProductQuantizationDistanceCalculator*>(calc->get());
      const size_t k = size_t(1) << bits;
      for (uint32_t p = 0; p < n; ++p) {
        float want = 0;
        if (bits == 8) {
          // The entry for code c of sub-vector i is at i * k + c: i = 2 and c = 5 give 517. The
          // comparison is exact and float addition depends on its order, so the loop must go
          // through the sub-vectors in ascending order.
          for (size_t i = 0; i < 8; ++i) want += pqc->table()[i * k + e.row_major[p * 8 + i]];
          EXPECT_EQ(all[p], want) << "row " << p;
        } else {
          // Byte t holds the codes of sub-vectors 2t and 2t + 1. For t = 1 and a byte of 0x31,
          // these are code 1 of sub-vector 2, at entry 2 * 16 + 1 = 33, and code 3 of sub-vector
          // 3, at entry 3 * 16 + 3 = 51.
          for (size_t t = 0; t < 4; ++t) {
            const uint8_t b = e.row_major[p * 4 + t];
            want += pqc->table()[2 * t * k + (b & 0x0F)];
            want += pqc->table()[(2 * t + 1) * k + (b >> 4)];
          }
          // The allowed error is 5% of the distance but at least 0.05, so that small distances are
          // not held to a tolerance close to zero.
          EXPECT_NEAR(all[p], want, 0.05f * std::max(1.0f, want)) << "row " << p;
        }
        // A single row is compared exactly for both widths, because it is summed from the float
        // table.
        EXPECT_EQ(*(*calc)->distance(p), want) << bits << " bits, row " << p;
      }
    }
  }
}

// A calculator over a table its caller wrote (the residual tables of an IVF
// partition) measures the rows as one whose table the storage built: the
// same table gives the same distances, 4-bit codes included.
TEST(ProductQuantizationStorage, CallersTableMeasuresAsTheBuiltOne) {
  for (uint32_t bits : {4u, 8u}) {
    // 21 rows are a group of 16 and 5 more.
    auto e = encoded(bits, 21, 30 + bits);
    auto built = e.storage->distance_calculator(*col::Float32Array::from_values(gaussian(16, 5)));
    ASSERT_TRUE(built) << error_text(built);
    const auto table = static_cast<const ProductQuantizationDistanceCalculator*>(built->get())->table();
    auto copy = std::make_unique<float[]>(table.size());
    std::copy(table.begin(), table.end(), copy.get());
    // The table is moved in and now belongs to the new calculator. Its size is passed beside it
    // because a float[] pointer does not carry one.
    auto given = e.storage->distance_calculator_from_table(std::move(copy), table.size());
    ASSERT_TRUE(given) << error_text(given);
    const auto want = (*built)->distance_all(), got = (*given)->distance_all();
    ASSERT_EQ(got.size(), 21u) << bits << " bits";
    for (uint32_t p = 0; p < 21; ++p) {
      // Comparing bits is stricter than comparing floats: it tells 0.0 from -0.0 and accepts a NaN
      // with the same bits.
      EXPECT_EQ(std::bit_cast<uint32_t>(got[p]), std::bit_cast<uint32_t>(want[p])) << bits << " bits, row " << p;
      EXPECT_EQ(*(*given)->distance(p), *(*built)->distance(p)) << bits << " bits, row " << p;
    }
  }
}

// The graph walks measure the vectors they reach several in one call: the
// same bits as one at a time, whatever the order and the count, with
// sub-vector counts that are and are not a multiple of eight.
TEST(ProductQuantizationStorage, VectorsMeasuredTogetherAsOneAtATime) {
  // 12 leaves a remainder of four after a group of eight, and 3 does not fill one group. The query
  // has 2 * m values because encoded() makes sub-vectors two floats wide.
  for (size_t m : {size_t(8), size_t(12), size_t(32), size_t(3)}) {
    auto e = encoded(8, 40, 70 + m, m);
    auto calc = e.storage->distance_calculator(*col::Float32Array::from_values(gaussian(2 * m, 7)));
    ASSERT_TRUE(calc) << error_text(calc);
    auto* pqc = static_cast<const ProductQuantizationDistanceCalculator*>(calc->get());
    auto rows = pqc->rows();
    ASSERT_TRUE(rows) << m;
    EXPECT_EQ(rows->rows, 40u);
    // The positions are unsorted, include the first and last row (0 and 39) and repeat both 5 and
    // 0, so results must follow the list and not the storage order.
    const std::vector<uint32_t> ids = {39, 0, 5, 5, 17, 2, 38, 11, 0, 23, 31};
    for (size_t count : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(7), ids.size()}) {
      // The extra last slot is a sentinel. Distances here are sums of squares, so -1 cannot be a
      // measured value.
      std::vector<float> out(count + 1, -1.0f);
      rows->distances(ids.data(), count, out.data());
      for (size_t i = 0; i < count; ++i) {
        const float want = *(*calc)->distance(ids[i]);
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want))
            << m << " sub-vectors, row " << ids[i];
      }
      EXPECT_EQ(out[count], -1.0f) << "only the rows named are written";
    }
  }
  // 4-bit codes are measured through their byte table only.
  auto four = encoded(4, 5, 3);
  auto calc = four.storage->distance_calculator(*col::Float32Array::from_values(gaussian(16, 7)));
  ASSERT_TRUE(calc);
  EXPECT_FALSE(static_cast<const ProductQuantizationDistanceCalculator*>(calc->get())->rows());
}

TEST(ProductQuantizationStorage, CalculatorRefusals) {
  auto e = encoded(8, 3, 1);
  // A query must hold the codebook's element type: another float width is
  // refused as integers are.
  struct Case {
    col::ArrayRef query;
    std::string text;
  };
  // Each query has the 16 values the storage expects, which leaves the element type as the reason
  // for the refusal.
  const Case cases[] = {
      {col::Float64Array::from_values(std::vector<double>(16, 0.5)),
       "PQ storage: the query is Float64 but the codebook holds Float32"},
      {col::Float16Array::from_values(std::vector<pv::f16>(16, pv::f16(0.5f))),
       "PQ storage: the query is Float16 but the codebook holds Float32"},
      {col::Int32Array::from_values(std::vector<int32_t>(16, 0)),
       "PQ storage: the query is Int32 but the codebook holds Float32"},
  };
  for (const auto& c : cases) {
    auto wrong = e.storage->distance_calculator(*c.query);
    ASSERT_FALSE(wrong) << c.text;
    EXPECT_EQ(wrong.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_NE(wrong.error().display().find(c.text), std::string::npos) << wrong.error().display();
  }
  // The counterpart of the cases above: a query of the same length in the codebook's own type is
  // accepted.
  EXPECT_TRUE(e.storage->distance_calculator(*col::Float32Array::from_values(std::vector<float>(16, 0.5f))));
  // The batch taken from the storage is passed with the transposed flag set. Construction accepts
  // Hamming; the refusal comes when a calculator is requested.
  auto ham = ProductQuantizationStorage::make(e.storage->codebook(), e.storage->batch(), 8, 8, 16,
                                              DistanceType::Hamming, true);
  auto refused = (*ham)->distance_calculator(*col::Float32Array::from_values(gaussian(16, 1)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("not implemented: DistanceType is not supported: Hamming"),
            std::string::npos);
  // A code width other than 4 or 8 bits is held, one byte a code, and its
  // calculator refused as unsupported.
  auto six =
      ProductQuantizationStorage::make(codebook(4, 64, 2), pq_batch({1}, {1, 2}, 2), 6, 2, 4, DistanceType::L2, false);
  ASSERT_TRUE(six) << error_text(six);
  // With one row, transposing changes nothing, so the bytes come back as they were given.
  EXPECT_EQ(std::vector<uint8_t>((*six)->pq_code().begin(), (*six)->pq_code().end()), (std::vector<uint8_t>{1, 2}));
  auto unsupported = (*six)->distance_calculator(*col::Float32Array::from_values({1, 2, 3, 4}));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(unsupported.error().display().find("Unsupported number of bits: 6"), std::string::npos)
      << unsupported.error().display();
  // Codebook and query are both Int32, so they agree with each other and the refusal has to come
  // from the type itself.
  auto ints = ProductQuantizationStorage::make(vectors_of<col::Int32Type>(std::vector<int32_t>(256 * 16), 16),
                                               e.storage->batch(), 8, 8, 16, DistanceType::L2, true);
  auto r = (*ints)->distance_calculator(*col::Int32Array::from_values(std::vector<int32_t>(16)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("not implemented: Unsupported data type: Int32"), std::string::npos);
}

TEST(ProductQuantizationStorage, BatchRoundTripKeepsTheTransposedCodes) {
  for (uint32_t bits : {4u, 8u}) {
    auto e = encoded(bits, 21, 5);
    auto batches = pq_storage_to_batches(*e.storage);
    ASSERT_TRUE(batches);
    ASSERT_EQ(batches->size(), 1u);
    // The pointer refers into batches, which must stay alive as long as it is used.
    const col::RecordBatch* batch = &batches->front();
    const auto& meta = (*batch).schema()->metadata();
    ASSERT_EQ(meta.size(), 1u);
    const auto& text = meta.at("storage_metadata");
    // rfind with start position 0 can match at the beginning and nowhere else, so this is a prefix
    // test. It fixes the order of the first two keys as well as their spelling.
    EXPECT_EQ(text.rfind(R"({"codebook_position":0,"num_bits":)", 0), 0u) << text;
    // The closing brace in the pattern makes this the last key. The flag tells a reader that the
    // codes are already arranged by sub-vector.
    EXPECT_NE(text.find(R"("transposed":true})"), std::string::npos);
    auto back = pq_storage_from_batch(*batch, DistanceType::L2);
    ASSERT_TRUE(back) << error_text(back);
    // With 21 rows of several bytes, a second transposition on reading would move bytes and fail
    // this comparison.
    EXPECT_TRUE(std::equal((*back)->pq_code().begin(), (*back)->pq_code().end(), e.storage->pq_code().begin(),
                           e.storage->pq_code().end()));
    EXPECT_EQ((*back)->row_ids(), e.storage->row_ids());
    EXPECT_TRUE(col::array_equal(*(*back)->codebook(), *e.storage->codebook()));
    auto q = col::Float32Array::from_values(gaussian(16, 3));
    EXPECT_EQ((*(*back)->distance_calculator(*q))->distance_all(),
              (*e.storage->distance_calculator(*q))->distance_all());
  }
}

TEST(ProductQuantizationStorage, RemapGathersWholeVectors) {
  auto e = encoded(8, 6, 3);
  // An id mapped to nullopt is dropped and an id mapped to a value is renamed. The four ids not
  // named keep their number, and the row order stays.
  vector::storage::RowIdMapping mapping{{1001, std::nullopt}, {1004, 44}};
  auto r = e.storage->remap(mapping);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)->row_ids(), (std::vector<uint64_t>{1000, 1002, 1003, 44, 1005}));
  auto q = col::Float32Array::from_values(gaussian(16, 8));
  auto before = (*e.storage->distance_calculator(*q))->distance_all();
  auto after = (*(*r)->distance_calculator(*q))->distance_all();
  // Position 1 is gone and the renamed row still has before[4]. As the codes lie by sub-vector,
  // dropping one row takes a byte out of each of the 8 runs; a single cut of 8 neighbouring bytes
  // would damage other rows.
  EXPECT_EQ(after, (std::vector<float>{before[0], before[2], before[3], before[4], before[5]}));
  auto none = e.storage->remap({{1000, std::nullopt},
                                {1001, std::nullopt},
                                {1002, std::nullopt},
                                {1003, std::nullopt},
                                {1004, std::nullopt},
                                {1005, std::nullopt}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->len(), 0u);
  // A storage with no rows left still gives a calculator, with no distances.
  EXPECT_TRUE((*(*none)->distance_calculator(*q))->distance_all().empty());
  auto same = e.storage->remap({});
  EXPECT_EQ((*same)->row_ids(), e.storage->row_ids());
}

TEST(ProductQuantizationStorage, PartitionsOfAStoredFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("vexil_pq_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto a = encoded(8, 5, 1);
  // These repeat what encoded() uses by default; both partitions need the same shape to share a
  // codebook.
  const size_t d = 16, m = 8;
  // A second partition with the same codebook.
  ProductQuantizer pq{m, 8, d, a.storage->codebook(), DistanceType::L2};
  auto codes = *quantize_vectors(pq, *f32_vectors(gaussian(3 * d, 77), int32_t(d)));
  auto b = *ProductQuantizationStorage::make(
      pq.codebook, batch_of({{"_rowid", row_ids({7, 8, 9})}, {"__pq_code", codes}}), 8, m, d, DistanceType::L2, false);
  // Each batch was transposed over its own rows, 5 and then 3. A load must therefore take exactly
  // one partition's rows: a slice across the border would combine bytes of different layouts.
  auto ba = (*pq_storage_to_batches(*a.storage)).front();
  auto bb = (*pq_storage_to_batches(*b)).front();
  auto file = stored_file(dir, "pq.vexil", ba.schema(), {ba, bb});
  ASSERT_TRUE(file) << error_text(file);
  auto md = *parse_record<ProductQuantizationMetadata>(ba.schema()->metadata().at("storage_metadata"));
  // The loads build with the record's in-memory codebook, as the index's
  // opening fills it in.
  md.codebook = a.storage->codebook();
  // The model records the partition lengths in file order, so partition 1 covers rows 5 to 7 of
  // the file. Its ids 7, 8 and 9 differ from the first partition's 1000 to 1004 and show which
  // rows were read.
  ivf::IvfModel model;
  model.add_partition(5);
  model.add_partition(3);
  auto loaded = pv::runtime::block_on(storage_file::load_pq_partition_storage(*file, DistanceType::L2, md, model, 1));
  ASSERT_TRUE(loaded) << error_text(loaded);
  EXPECT_EQ((*loaded)->row_ids(), (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_TRUE(
      std::equal((*loaded)->pq_code().begin(), (*loaded)->pq_code().end(), b->pq_code().begin(), b->pq_code().end()));
  // Two partitions have the indices 0 and 1, so 2 has to be refused.
  auto beyond = pv::runtime::block_on(storage_file::load_pq_partition_storage(*file, DistanceType::L2, md, model, 2));
  EXPECT_FALSE(beyond);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil_index::vector::pq::storage
