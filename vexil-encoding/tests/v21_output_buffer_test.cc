// Output memory of 2.1 reads: released buffers are reused, within a bound.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vexil_encoding/encodings/structural/output_buffer.h"

namespace vexil_encoding::encodings::structural {
namespace {

TEST(OutputBuffer, ReleasedMemoryIsReusedWithinTheBound) {
  const size_t size = (size_t(1) << 20) + 123;  // kept as 2 MiB
  uint8_t* first = nullptr;
  {
    OutputBuffer b(size);
    first = b.data();
    std::memset(b.data(), 0xAB, size);
    pv::Bytes bytes = std::move(b).finish(size - 3);
    EXPECT_EQ(bytes.size(), size - 3);
    EXPECT_EQ(bytes.data()[size - 4], 0xAB);
    pv::Bytes slice = bytes.slice(10, 5);
    bytes = pv::Bytes();
    // A slice still holds the memory.
    OutputBuffer other(size);
    EXPECT_NE(other.data(), first);
  }
  // Both buffers are back in the pool; the next one of that size reuses one.
  const size_t pooled = OutputBuffer::pooled_bytes();
  EXPECT_GE(pooled, size_t(4) << 20);
  OutputBuffer again(size);
  EXPECT_EQ(OutputBuffer::pooled_bytes(), pooled - (size_t(2) << 20));

  // Many released buffers: the pool keeps no more than its bound.
  {
    std::vector<OutputBuffer> many;
    for (int i = 0; i < 100; ++i) many.emplace_back(size_t(3) << 20);
  }
  EXPECT_LE(OutputBuffer::pooled_bytes(), OutputBuffer::kPoolBytes);
  EXPECT_GT(OutputBuffer::pooled_bytes(), OutputBuffer::kPoolBytes / 2);

  // Small outputs do not go through the pool.
  const size_t before = OutputBuffer::pooled_bytes();
  { OutputBuffer small(100); }
  EXPECT_EQ(OutputBuffer::pooled_bytes(), before);
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural
