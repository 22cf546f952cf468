/*
 * Checks two transforms that take a record batch and return a new one, a filter for vectors with
 * non-finite values and a normalizer, and then the reader for files of scalar-quantized codes. The
 * filter's rule is tried first on single vectors and then through whole batches, where the other
 * columns have to follow the dropped rows. The storage test writes its batches to a temporary
 * directory with stored_file, reads one partition back, and goes on to damaged, absent and
 * out-of-range input.
 */
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "support.h"
#include "vexil_index/vector/storage_file.h"
#include "vexil_index/vector/transform.h"

namespace vexil_index::vector::transform {
namespace {

using namespace vector::testing;

// Copies bit patterns unchanged into the native type, which pins down the exact NaN, infinity or
// half-precision value under test. `Bits` must have the same size as the native type, because the
// byte count of the copy is taken from `Bits`.
template <class ArrowType, class Bits>
col::ArrayRef from_bits(std::vector<Bits> bits) {
  std::vector<typename ArrowType::Native> v(bits.size());
  std::memcpy(v.data(), bits.data(), bits.size() * sizeof(Bits));
  return col::PrimitiveArray<ArrowType>::from_values(v);
}

TEST(KeepFiniteRow, BitTests) {
  struct Case {
    const char* name;
    col::ArrayRef vector;
    bool kept;
  };
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  // A float is infinite or NaN exactly when its exponent bits are all ones. 0x7F7FFFFF and 0x7BFF
  // have the highest exponent below that and are kept, while 0x7C00 is one step further and is
  // infinity. The subnormal 0x00000001 and the negative zero 0x80000000 are finite too. Integer
  // vectors fail by their type, whatever they hold, and an empty vector passes because no value in
  // it fails.
  const Case cases[] = {
      {"f32 finite", col::Float32Array::from_values({1.0f, -2.5f}), true},
      {"f32 NaN", col::Float32Array::from_values({1.0f, nan}), false},
      {"f32 -NaN", from_bits<col::Float32Type, uint32_t>({0xFFC00000u}), false},
      {"f32 +inf", col::Float32Array::from_values({inf, 0.0f}), false},
      {"f32 largest and subnormal", from_bits<col::Float32Type, uint32_t>({0x7F7FFFFFu, 0x00000001u, 0x80000000u}),
       true},
      {"f16 largest", from_bits<col::Float16Type, uint16_t>({0x7BFF}), true},
      {"f16 +inf", from_bits<col::Float16Type, uint16_t>({0x7C00}), false},
      {"f16 NaN", from_bits<col::Float16Type, uint16_t>({0xFE00}), false},
      {"f64 largest", from_bits<col::Float64Type, uint64_t>({0x7FEFFFFFFFFFFFFFull}), true},
      {"f64 -inf", from_bits<col::Float64Type, uint64_t>({0xFFF0000000000000ull}), false},
      {"integers", col::Int32Array::from_values({1, 2}), false},
      {"null row", nullptr, false},
      {"empty", col::Float32Array::from_values({}), true},
  };
  for (const auto& c : cases) {
    // The row number is passed through untouched, for dropped rows as well as kept ones; 9 is just
    // a recognisable value.
    auto [kept, row] = keep_finite_row(9, c.vector);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(row, 9u);
  }
}

TEST(KeepFiniteVectors, DropsOnlyTheRowsThatFail) {
  KeepFiniteVectors keep("v");
  auto finite = batch_of({{"id", col::Int32Array::from_values({1, 2})}, {"v", f32_vectors({1, 2, 3, 4}, 2)}});
  auto same = keep.transform(finite);
  ASSERT_TRUE(same);
  // Compares the column pointers, so a copy with equal contents would fail.
  EXPECT_EQ(same->column(1), finite.column(1));  // unchanged, shared

  // One NaN in the third vector removes that whole row, and its id 2 must go from the other column
  // as well.
  auto one_nan = batch_of({{"id", col::Int32Array::from_values({0, 1, 2, 3})},
                           {"v", f32_vectors({1, 1, 2, 2, 3, std::nanf(""), 4, 4}, 2)}});
  auto r = keep.transform(one_nan);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->num_rows(), 3);
  auto* ids = col::as_primitive<col::Int32Type>(*r->column(0));
  EXPECT_EQ(std::vector<int32_t>(ids->values().begin(), ids->values().end()), (std::vector<int32_t>{0, 1, 3}));

  auto values = col::Float32Array::from_values({1, 2, 3, 4});
  // The first row is null although its slot holds the finite values 1 and 2, so it has to be
  // dropped for its validity alone.
  bool valid[2] = {false, true};
  auto with_null = *col::FixedSizeListArray::try_new(
      col::Field::make("item", col::DataType::float32(), true), 2, values,
      col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(valid, 2))));
  EXPECT_EQ(keep.transform(batch_of({{"v", with_null}}))->num_rows(), 1);
  // Integer vectors are no error: both rows fail the test and an empty batch comes back. A column
  // that is not a list at all, as in `plain` below, is an error.
  EXPECT_EQ(keep.transform(batch_of({{"v", vectors_of<col::Int32Type>({1, 2}, 1)}}))->num_rows(), 0);

  auto missing = keep.transform(batch_of({{"w", f32_vectors({1}, 1)}}));
  EXPECT_EQ(missing.error().message(), "KeepFiniteVectors: column v not found in RecordBatch");
  auto plain = keep.transform(batch_of({{"v", col::Float32Array::from_values({1})}}));
  EXPECT_EQ(plain.error().message(), "KeepFiniteVectors: column v is not a fixed size list: Float32");
  EXPECT_EQ(keep.debug_text(), R"(KeepFiniteVectors { column: "v" })");
}

TEST(NormalizeTransformer, InPlaceOrAppended) {
  // Both rows have length 5: {3, 4} becomes {0.6, 0.8} and {0, 5} becomes {0, 1}.
  auto batch = batch_of({{"id", col::Int32Array::from_values({1, 2})}, {"v", f32_vectors({3, 4, 0, 5}, 2)}});
  auto in_place = NormalizeTransformer("v").transform(batch);
  ASSERT_TRUE(in_place) << error_text(in_place);
  EXPECT_EQ(in_place->num_columns(), 2u);
  auto* list = col::as_fixed_size_list(*in_place->column(1));
  EXPECT_EQ(floats(*list->visible_values()), (std::vector<float>{0.6f, 0.8f, 0.0f, 1.0f}));
  // With a second name the input column stays in place as the same shared array, and the result
  // goes to the end as a new nullable column.
  auto appended = NormalizeTransformer("v", "w").transform(batch);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->num_columns(), 3u);
  EXPECT_EQ(appended->schema()->field(2).name(), "w");
  EXPECT_TRUE(appended->schema()->field(2).nullable());
  EXPECT_EQ(appended->column(1), batch.column(1));

  // In place the vectors keep their column's type, whatever its item field
  // is named or declares, and their nulls (a null vector stays null, not a
  // vector of whatever its slot held); appended they are plain vectors.
  for (auto item : {col::Field::make("item", col::DataType::float32(), true),
                    col::Field::make("x", col::DataType::float32(), false),
                    col::Field::make("item", col::DataType::float32(), false),
                    col::Field::make("element", col::DataType::float32(), true)}) {
    SCOPED_TRACE(item->to_string());
    // The middle vector is null while its slot holds {3, 4}, so a normalizer that ignored validity
    // would turn it into {0.6, 0.8}.
    const bool valid[] = {true, false, true};
    auto odd =
        *col::FixedSizeListArray::try_new(item, 2, col::Float32Array::from_values({9, 9, 3, 4, 0, 2}),
                                          col::NullBuffer::from_bits_if_nulls(col::BooleanBuffer::from_bools(valid)));
    // The slice leaves out the {9, 9} row, so row 0 is the null and row 1 is {0, 2}. Values and
    // validity must both be read from the slice's offset, not from the start of the parent array.
    auto sliced = odd->slice(1, 2);
    auto odd_batch = batch_of({{"v", sliced}});
    auto replaced = NormalizeTransformer("v").transform(odd_batch);
    ASSERT_TRUE(replaced) << error_text(replaced);
    EXPECT_EQ(replaced->column(0)->type(), sliced->type());
    // Compares the whole field, so its name and nullability must survive along with the type.
    EXPECT_EQ(replaced->schema()->field(0), odd_batch.schema()->field(0));
    EXPECT_TRUE(replaced->column(0)->is_null(0));
    // Fatal, because the value of row 1 is read below and means nothing if the row is null.
    ASSERT_TRUE(replaced->column(0)->is_valid(1));
    auto* unit = col::as_fixed_size_list(*replaced->column(0));
    EXPECT_EQ(floats(*unit->value(1)), (std::vector<float>{0.0f, 1.0f}));
    auto appended = NormalizeTransformer("v", "w").transform(odd_batch);
    ASSERT_TRUE(appended) << error_text(appended);
    EXPECT_EQ(appended->column(0), sliced);
    // The appended column gets the plain item field, named "item" and nullable, whichever of the
    // four item fields the input had.
    EXPECT_EQ(appended->schema()->field(1).type(),
              (col::DataType::fixed_size_list(col::Field::make("item", col::DataType::float32(), true), 2)));
    EXPECT_TRUE(appended->column(1)->is_null(0));
    ASSERT_TRUE(appended->column(1)->is_valid(1));
    EXPECT_EQ(floats(*col::as_fixed_size_list(*appended->column(1))->value(1)), (std::vector<float>{0.0f, 1.0f}));
  }

  EXPECT_EQ(NormalizeTransformer("q").transform(batch).error().message(),
            "Normalize Transform: column q not found in RecordBatch");
  EXPECT_EQ(NormalizeTransformer("id").transform(batch).error().message(),
            "Normalize Transform: column id is not a fixed size list: Int32");
  // An integer list passes the check for a list column and fails in the normalization itself, so
  // the error is of the Arrow kind.
  auto ints = NormalizeTransformer("v").transform(batch_of({{"v", vectors_of<col::Int32Type>({1, 2}, 2)}}));
  ASSERT_FALSE(ints);
  EXPECT_EQ(ints.error().kind(), vexil_core::ErrorKind::Arrow);
  EXPECT_EQ(NormalizeTransformer("v", "w").debug_text(),
            R"(NormalizeTransformer { input_column: "v", output_column: Some("w") })");
}

TEST(StorageFile, ScalarPartitionsAndTheFileRecord) {
  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("vexil_sq_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto codes = vectors_of<col::UInt8Type>({1, 2, 3, 4, 5, 6, 7, 8}, 2);
  // The quantizer's description travels as JSON in the schema's metadata. Its `dim` of 2 agrees
  // with the two code bytes per row.
  auto meta = R"({"dim":2,"num_bits":8,"bounds":{"start":0.0,"end":1.0}})";
  auto batch = batch_of({{"_rowid", row_ids({1, 2, 3, 4})}, {"__sq_code", codes}}, {{"vexil:sq", meta}});
  // The file takes its metadata from the schema passed here, so it has to be the batch's own
  // schema, which holds the "vexil:sq" key.
  auto stored = stored_file(dir, "sq.vexil", batch.schema(), {batch});
  ASSERT_TRUE(stored) << error_text(stored);
  auto file = *stored;
  auto md = storage_file::load_sq_metadata(*file);
  ASSERT_TRUE(md) << error_text(md);
  // The model says which rows belong to which partition: lengths 1 and 3 put partition 1 at rows
  // 1..4 of the file, which are the ids 2, 3 and 4.
  ivf::IvfModel model;
  model.add_partition(1);
  model.add_partition(3);
  auto part = pv::runtime::block_on(storage_file::load_sq_partition_storage(file, DistanceType::L2, *md, model, 1));
  ASSERT_TRUE(part) << error_text(part);
  EXPECT_EQ((*part)->row_ids(), (std::vector<uint64_t>{2, 3, 4}));
  // Rows are counted from the start of the partition, so 0 is the file's row 1 with the codes {3,
  // 4}.
  auto c = (*part)->codes_of(0);
  EXPECT_EQ(std::vector<uint8_t>(c.begin(), c.end()), (std::vector<uint8_t>{3, 4}));

  auto bad = batch_of({{"_rowid", row_ids({1})}, {"__sq_code", vectors_of<col::UInt8Type>({1, 2}, 2)}},
                      {{"vexil:sq", "not json"}});
  auto bad_file = stored_file(dir, "bad.vexil", bad.schema(), {bad});
  // The file must still open: the metadata is parsed by load_sq_metadata, not on opening.
  ASSERT_TRUE(bad_file) << error_text(bad_file);
  auto bad_md = storage_file::load_sq_metadata(**bad_file);
  EXPECT_EQ(bad_md.error().message(), "Failed to parse index metadata: not json");
  // Without the key the error names what is missing, distinct from the parse failure above.
  auto none = batch_of({{"_rowid", row_ids({1})}, {"__sq_code", vectors_of<col::UInt8Type>({1, 2}, 2)}});
  auto none_file = stored_file(dir, "none.vexil", none.schema(), {none});
  ASSERT_TRUE(none_file) << error_text(none_file);
  auto none_md = storage_file::load_sq_metadata(**none_file);
  EXPECT_EQ(none_md.error().message(), "Reading SQ metadata: metadata key vexil:sq not found");
  auto store = scalar::vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(),
                                                     pv::objectstore::Path::from_absolute_path(dir).value(),
                                                     vexil_core::cache::metadata_cache_new(1 << 20));
  // A file that does not exist is reported by the open itself.
  EXPECT_FALSE(pv::runtime::block_on(storage_file::open_storage_file(store, "missing.vexil")));
  // Rows outside the file are refused before any read.
  auto outside = pv::runtime::block_on(file->read_range(2, 5));
  ASSERT_FALSE(outside);
  // The end is exclusive, so 2..4 would be the last two rows. A range reaching 5 is refused whole
  // and not cut down to the rows that exist.
  EXPECT_EQ(outside.error().message(), "rows 2..5 are not in a file of 4 rows");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil_index::vector::transform
