// Pages of vectors that lie end to end in one read join into a batch
// without copying a value; anything else is copied, with the same result.
#include <gtest/gtest.h>

#include <numeric>

#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"

namespace vexil::io::exec {
namespace {

namespace cl = pv::columnar;

// Lays fixed-size list arrays over byte ranges of a float buffer, joins them with cl::concat, and
// compares the address of the first visible value before and after to tell a shared result from a
// copied one. Row count, values and validity are checked as well, since a shared result must read
// the same as a copied one.
constexpr int32_t kDim = 3;

// One read of `n` floats 0, 1, 2, ...
pv::Bytes one_read(size_t n) {
  // Each value equals its index, so row r holds 3r, 3r+1 and 3r+2, and a misplaced row shows up in
  // the values.
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  std::vector<uint8_t> bytes(n * sizeof(float));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return pv::Bytes::from_vector(std::move(bytes));
}

// Rows [first, first + rows) of the read as a fixed-size list array.
cl::ArrayRef rows_of(const pv::Bytes& read, size_t first, size_t rows) {
  // The slice is given in bytes: first 10 and rows 5 start at byte 120 and span 60 bytes.
  auto slice = read.slice(first * kDim * sizeof(float), rows * kDim * sizeof(float));
  auto items = cl::Float32Array::try_new(cl::Buffer(slice), std::nullopt).value();
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  return cl::FixedSizeListArray::try_new(item, kDim, items, std::nullopt).value();
}

// The address is borrowed from the array's buffer, so compare it only while both arrays are alive.
const float* first_value(const cl::Array& a) {
  const auto& fsl = dynamic_cast<const cl::FixedSizeListArray&>(a);
  auto items = std::dynamic_pointer_cast<const cl::Float32Array>(fsl.visible_values());
  return items->values().data();
}

std::vector<float> values_of(const cl::Array& a) {
  const auto& fsl = dynamic_cast<const cl::FixedSizeListArray&>(a);
  auto items = std::dynamic_pointer_cast<const cl::Float32Array>(fsl.visible_values());
  return {items->values().begin(), items->values().end()};
}

TEST(ScanKnnViewsTest, AdjacentPiecesOfOneReadAreNotCopied) {
  auto read = one_read(30 * kDim);
  auto other = one_read(30 * kDim);
  struct Case {
    const char* name;
    std::vector<cl::ArrayRef> parts;
    bool shared;
  };
  // The sliced list covers rows 2 to 9 and so ends where row 10 begins. The two reads use
  // adjoining offsets but separate buffers, so matching offsets alone must not count as adjacent.
  const std::vector<Case> cases = {
      {"end to end", {rows_of(read, 0, 10), rows_of(read, 10, 5), rows_of(read, 15, 15)}, true},
      {"sliced lists end to end", {rows_of(read, 0, 20)->slice(2, 8), rows_of(read, 10, 10)}, true},
      {"a gap between pieces", {rows_of(read, 0, 10), rows_of(read, 11, 5)}, false},
      {"pieces out of order", {rows_of(read, 10, 5), rows_of(read, 0, 10)}, false},
      {"two reads", {rows_of(read, 0, 10), rows_of(other, 10, 5)}, false},
  };
  for (const auto& c : cases) {
    auto joined = cl::concat(c.parts);
    ASSERT_TRUE(joined.has_value()) << c.name;
    std::vector<float> want;
    int64_t rows = 0;
    for (const auto& p : c.parts) {
      auto v = values_of(*p);
      want.insert(want.end(), v.begin(), v.end());
      rows += p->len();
    }
    EXPECT_EQ(joined.value()->len(), rows) << c.name;
    EXPECT_EQ(values_of(*joined.value()), want) << c.name;
    // This shows only where the result begins; the value comparison before it covers the rest.
    EXPECT_EQ(first_value(*joined.value()) == first_value(*c.parts[0]), c.shared) << c.name;
    EXPECT_TRUE(joined.value()->data().validate_full().has_value()) << c.name;
  }
}

TEST(ScanKnnViewsTest, NullRowsAreCopiedWithTheirValidity) {
  auto read = one_read(20 * kDim);
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  auto slice = read.slice(0, 10 * kDim * sizeof(float));
  auto items = cl::Float32Array::try_new(cl::Buffer(slice), std::nullopt).value();
  cl::BooleanBufferBuilder b(10);
  for (int i = 0; i < 10; ++i) b.append(i != 4);
  auto with_null = cl::FixedSizeListArray::try_new(item, kDim, items, cl::NullBuffer(b.finish())).value();
  // Rows 0 to 9 and 10 to 19 adjoin in one read, so the null at row 4 is what sets this case apart
  // from a shared join.
  auto joined = cl::concat(std::vector<cl::ArrayRef>{with_null, rows_of(read, 10, 10)}).value();
  EXPECT_EQ(joined->len(), 20);
  EXPECT_EQ(joined->null_count(), 1);
  EXPECT_TRUE(joined->is_null(4));
  EXPECT_FALSE(joined->is_null(5));
  EXPECT_NE(first_value(*joined), first_value(*with_null));
}

}  // namespace
}  // namespace vexil::io::exec
