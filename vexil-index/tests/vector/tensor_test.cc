/*
 * Checks the conversion between fixed-size-list arrays and the protobuf tensor message in both
 * directions, then the IVF model that carries its centroids in such a tensor. A tensor is a type
 * number, a shape and raw bytes, so the tests build them by hand, well-formed or not, and compare
 * row counts, widths, values and error text. The model tests go from model to message and back,
 * and also start from hand-made messages. The remaining tests cover the reordering of code bytes
 * between row and column order and the debug text of a whole index description.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pb_debug.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/utils.h"

namespace vexil_index::vector {
namespace {

using namespace testing;

// The type number is cast without a check and the shape is not compared with the data, so tests
// can build messages that a well-behaved writer would not produce, such as type 9 or a shape with
// too few bytes.
pb::Tensor tensor(int type, std::vector<uint32_t> shape, std::string data) {
  pb::Tensor t;
  t.data_type = static_cast<pb::TensorElementType>(type);
  t.shape = std::move(shape);
  t.data = std::move(data);
  return t;
}

// Copies the floats' memory as it stands, four bytes each in the host's byte order.
std::string f32_bytes(std::vector<float> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

TEST(TensorToFixedSizeList, ReadsRowsOfTheNamedType) {
  // Type 2 is read as float32: 2 rows of 3 need 6 elements, which is the 24 bytes given.
  auto a = utils::tensor_to_fixed_size_list(tensor(2, {2, 3}, f32_bytes({1, 2, 3, 4, 5, 6})));
  ASSERT_TRUE(a) << error_text(a);
  EXPECT_EQ((*a)->len(), 2);
  EXPECT_EQ((*a)->value_length(), 3);
  EXPECT_EQ(floats(*(*a)->visible_values()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ((*a)->item_field()->name(), "item");
  EXPECT_TRUE((*a)->item_field()->nullable());

  // Type 4 is read as uint8, one byte per element, so 4 rows of 16 take exactly 64 bytes.
  auto b = utils::tensor_to_fixed_size_list(tensor(4, {4, 16}, std::string(64, '\x07')));
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->len(), 4);
  EXPECT_EQ((*b)->item_field()->type(), col::DataType::uint8());

  // Zero rows need zero bytes, and the width of 8 must survive although no row shows it.
  auto empty = utils::tensor_to_fixed_size_list(tensor(2, {0, 8}, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->len(), 0);
  EXPECT_EQ((*empty)->value_length(), 8);

}

TEST(TensorToFixedSizeList, RefusesWhatItCannotRead) {
  struct Case {
    pb::Tensor t;
    std::string message;
  };
  // The length in the message counts whole elements, not bytes: 15 bytes of the 8-byte type 3 are
  // reported as 1. A width of 0x80000000 is one more than an int32_t can hold and is refused as
  // negative before the length is compared. The shape 4294967295 by 2147483647 has a product just
  // below 2^63, so the comparison must be made in 64 bits, and a shape of 2^30 elements with no
  // data has to fail on the comparison.
  const Case cases[] = {
      {tensor(2, {6}, ""), "only accept 2-D tensor shape, got: [6]"},
      {tensor(2, {1, 2, 3}, ""), "only accept 2-D tensor shape, got: [1, 2, 3]"},
      {tensor(0, {1, 1}, "ab"), "not implemented"},
      {tensor(9, {1, 1}, "abcd"), "pb tensor data type 9 is not a known element type"},
      {tensor(-3, {1, 1}, "abcd"), "pb tensor data type -3 is not a known element type"},
      {tensor(2, {1, 0x80000000u}, ""), "Size cannot be negative"},
      // A damaged tensor whose data is shorter or longer than its shape.
      {tensor(2, {2, 2}, f32_bytes({7, 8, 9})), "Tensor shape [2, 2] does not match to data len: 3"},
      {tensor(2, {2, 2}, f32_bytes({7, 8, 9, 10, 11})), "Tensor shape [2, 2] does not match to data len: 5"},
      {tensor(3, {1, 2}, std::string(15, '\0')), "Tensor shape [1, 2] does not match to data len: 1"},
      {tensor(4, {0, 8}, "x"), "Tensor shape [0, 8] does not match to data len: 1"},
      {tensor(3, {0xFFFFFFFFu, 0x7FFFFFFFu}, ""), "Tensor shape [4294967295, 2147483647] does not match to data len: 0"},
      {tensor(2, {1u << 20, 1u << 10}, ""), "Tensor shape [1048576, 1024] does not match to data len: 0"},
  };
  for (const auto& c : cases) {
    auto r = utils::tensor_to_fixed_size_list(c.t);
    ASSERT_FALSE(r) << c.message;
    // Matched as a substring, because the display text also carries the error's kind and location.
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

TEST(FixedSizeListToTensor, CodesAndShapes) {
  auto f64 = vectors_of<col::Float64Type>({1, 2, 3, 4}, 2);
  auto t = ivf::fixed_size_list_to_tensor(*f64);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->data_type, pb::TensorElementType::FLOAT64);
  EXPECT_EQ(t->shape, (std::vector<uint32_t>{2, 2}));
  // Four doubles of 8 bytes each.
  EXPECT_EQ(t->data.size(), 32u);
  // A slice contributes only its own rows.
  auto sliced = std::static_pointer_cast<const col::FixedSizeListArray>(f64->slice(1, 1));
  // The slice holds the second row, {3, 4}, so the tensor must start at the slice's offset and
  // hold 16 bytes rather than 32.
  auto ts = ivf::fixed_size_list_to_tensor(*sliced);
  ASSERT_TRUE(ts);
  double v[2];
  // Copied out instead of cast, since a string's buffer is not promised to be aligned for double.
  std::memcpy(v, ts->data.data(), 16);
  EXPECT_EQ(v[0], 3.0);
  EXPECT_EQ(v[1], 4.0);
  // Int32 arrays are valid lists but are not supported as tensors, so the conversion returns an
  // error naming the type.
  auto i32 = vectors_of<col::Int32Type>({1, 2}, 2);
  auto bad = ivf::fixed_size_list_to_tensor(*i32);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pb tensor type not supported: Int32");
}

TEST(FixedSizeListFromValues, WholeListsOnly) {
  // Twelve values make 3 lists of 4, or 2 lists of 5 with the last two values left out. Width 0
  // gives no lists instead of a division by zero, and a negative width is an error.
  auto values = col::Float32Array::from_values(std::vector<float>(12, 1.0f));
  EXPECT_EQ((*vexil_arrow::fixed_size_list_from_values(values, 4))->len(), 3);
  EXPECT_EQ((*vexil_arrow::fixed_size_list_from_values(values, 5))->len(), 2);
  EXPECT_EQ((*vexil_arrow::fixed_size_list_from_values(values, 0))->len(), 0);
  EXPECT_FALSE(vexil_arrow::fixed_size_list_from_values(values, -1));
  auto u8 = col::UInt8Array::from_values({1, 2});
  auto l = vexil_arrow::fixed_size_list_from_values(u8, 1);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->item_field()->name(), "item");
}

TEST(IvfModel, RoundTripsThroughTheMessage) {
  ivf::IvfModel m;
  m.centroids = f32_vectors(gaussian(32, 1), 8);
  // Each offset is the sum of the lengths before it: 0, 10, 10 + 0, 10 + 15. The empty second
  // partition therefore shares its offset with the third. The 32 floats of width 8 make four
  // centroids, one per partition.
  m.offsets = {0, 10, 10, 25};
  m.lengths = {10, 0, 15, 5};
  auto msg = ivf::ivf_model_to_pb(m);
  ASSERT_TRUE(msg);
  // The model is written with the tensor alone; the flat `centroids` list, which carries no width,
  // stays empty.
  EXPECT_TRUE(msg->centroids.empty());
  ASSERT_TRUE(msg->centroids_tensor);
  EXPECT_EQ(msg->centroids_tensor->data_type, pb::TensorElementType::FLOAT32);
  EXPECT_EQ(msg->centroids_tensor->shape, (std::vector<uint32_t>{4, 8}));
  EXPECT_EQ(msg->centroids_tensor->data.size(), 128u);
  auto decoded = pb::Ivf::decode(std::span<const uint8_t>(msg->encode()));
  ASSERT_TRUE(decoded);
  auto back = ivf::storage::ivf_model_from_pb(std::move(*decoded));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->offsets, m.offsets);
  EXPECT_EQ(back->lengths, m.lengths);
  EXPECT_TRUE(col::array_equal(*back->centroids, *m.centroids));

  // An empty model encodes to zero bytes, since protobuf leaves out unset fields. It must come
  // back with a null centroids pointer, not an array of length 0.
  ivf::IvfModel empty;
  auto e = ivf::ivf_model_to_pb(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->encode().empty());
  auto eb = ivf::storage::ivf_model_from_pb(*e);
  ASSERT_TRUE(eb);
  EXPECT_FALSE(eb->centroids);
  EXPECT_TRUE(eb->offsets.empty());
}

TEST(IvfModel, FirstFormAndMalformedMessages) {
  // The flat form stores neither width nor offsets. The width comes from the number of lengths, 6
  // floats / 2 partitions = 3, and the offsets are running sums of the lengths, 0 and 3.
  pb::Ivf first;
  first.centroids = {1, 2, 3, 4, 5, 6};
  first.lengths = {3, 4};
  auto m = ivf::storage::ivf_model_from_pb(first);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->centroids->len(), 2);
  EXPECT_EQ(m->centroids->value_length(), 3);
  EXPECT_EQ(m->offsets, (std::vector<uint64_t>{0, 3}));

  // With both forms present the tensor wins: the width is 2, not the 3 that the flat list would
  // give.
  pb::Ivf both = first;
  both.centroids_tensor = *ivf::fixed_size_list_to_tensor(*f32_vectors({9, 9}, 2));
  auto b = ivf::storage::ivf_model_from_pb(both);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->centroids->value_length(), 2);

  // Offsets need their lengths, and flat floats without lengths leave no partition count to divide
  // by, so both messages are refused.
  pb::Ivf offsets_only;
  offsets_only.offsets = {0};
  EXPECT_FALSE(ivf::storage::ivf_model_from_pb(offsets_only));
  pb::Ivf floats_only;
  floats_only.centroids = {1, 2};
  EXPECT_FALSE(ivf::storage::ivf_model_from_pb(floats_only));

  // add_partition takes a length and derives the offset from the partitions already added, so the
  // order of calls fixes the row layout. Partition 2 starts at 10 + 0 and ends before 10 + 7;
  // index 3 is one past the last and gives an error.
  ivf::IvfModel built;
  built.add_partition(10);
  built.add_partition(0);
  built.add_partition(7);
  EXPECT_EQ(built.offsets, (std::vector<uint64_t>{0, 10, 10}));
  EXPECT_EQ(*ivf::storage::ivf_partition_row_range(built, 2), (std::pair<uint64_t, uint64_t>{10, 17}));
  EXPECT_FALSE(ivf::storage::ivf_partition_row_range(built, 3));
  EXPECT_GT(built.size_of_children(), 0u);
}

TEST(TransposeCodes, RowAndColumnOrder) {
  auto codes = std::shared_ptr<const col::UInt8Array>(col::UInt8Array::from_values({1, 2, 3, 4, 5, 6}));
  // The two rows {1, 2, 3} and {4, 5, 6} are written column by column. The value at row r, column
  // c lands at c * 2 + r, so the 6 at row 1, column 2 goes to index 5. Calling again with the
  // counts swapped undoes it.
  auto t = utils::transpose_codes(codes, 2, 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(bytes_of(**t), (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
  auto back = utils::transpose_codes(*t, 3, 2);
  EXPECT_EQ(bytes_of(**back), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  auto empty = std::shared_ptr<const col::UInt8Array>(col::UInt8Array::from_values({}));
  // This compares pointers: empty input is handed back as the same array, not as a new empty one.
  EXPECT_EQ(*utils::transpose_codes(empty, 0, 4), empty);
  // Counts that do not describe the codes are refused; no column at all is
  // refused by name, also when the row count is 0, and only for codes that
  // are not empty.
  EXPECT_FALSE(utils::transpose_codes(codes, 4, 2));
  for (size_t rows : {size_t(6), size_t(0)}) {
    SCOPED_TRACE(rows);
    auto refused = pq::storage::transpose_codes(codes, rows, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(refused.error().message(), "chunk size must be non-zero");
  }
  // Emptiness is checked before the column count, so zero columns are accepted here.
  EXPECT_EQ(*pq::storage::transpose_codes(empty, 3, 0), empty);
  EXPECT_TRUE(utils::transpose_bytes({}, 3, 0).value().empty());
}

// The description's debug text names every field; enumerations by name,
// numbers outside them as numbers.
TEST(VectorIndexDebugText, EveryFieldOfEveryStage) {
  pb::VectorIndex m;
  m.spec_version = 1;
  m.dimension = 2;
  m.metric_type = pb::MetricKind(7);
  pb::VectorIndexStage transform;
  transform.set_transform().type = pb::TransformKind(3);
  // get_transform gives access to the stage chosen by set_transform, so it has to come second.
  transform.get_transform()->shape = {2, 2};
  pb::VectorIndexStage pq;
  auto& p = pq.set_pq();
  p.num_bits = 8;
  // The length is passed explicitly, and the byte 0xff must print as 255, not as a negative
  // number.
  p.codebook_tensor = tensor(1, {1, 1}, std::string("\x01\xff", 2));
  pb::VectorIndexStage disk;
  disk.set_diskann().filename = "g";
  m.stages = {transform, pq, disk};
  EXPECT_EQ(pv::debug_string(m),
            "VectorIndex { spec_version: 1, dimension: 2, stages: [VectorIndexStage { stage: Some(Transform(Transform "
            "{ position: 0, shape: [2, 2], type: 3 })) }, VectorIndexStage { stage: Some(Pq(Pq { num_bits: 8, "
            "num_sub_vectors: 0, dimension: 0, codebook: [], codebook_tensor: Some(Tensor { data_type: Float16, "
            "shape: [1, 1], data: [1, 255] }) })) }, VectorIndexStage { stage: Some(Diskann(DiskAnn { spec: 0, "
            "filename: \"g\", r: 0, alpha: 0.0, l: 0, entries: [] })) }], metric_type: 7 }");
}

}  // namespace
}  // namespace vexil_index::vector
