/*
 * Checks the memory and bit layer under the arrays. The first tests pin down how a mutable buffer
 * aligns, grows and reuses its blocks, and how freezing one hands the same bytes to an immutable
 * buffer. The next ones cover when outside bytes are wrapped in place and when they are copied.
 * The rest compare bit counting, bit copying and the two bitmap builders with results worked out
 * bit by bit or by hand.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "test_util.h"

namespace pv::columnar {
namespace {

TEST(ColumnarMutableBufferTest, AllocatesOn128ByteBoundariesInStepsOf64) {
  MutableBuffer b(1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 128, 0u);
  EXPECT_EQ(b.capacity(), 64u);
  MutableBuffer c(65);
  EXPECT_EQ(c.capacity(), 128u);
  // Growth doubles, or rounds the requirement up to 64 when that is larger.
  b.extend_zeros(64);
  // The 64 zeros filled the first block exactly, so this byte is the first to need growth, and
  // doubling 64 gives 128.
  b.push<uint8_t>(1);
  EXPECT_EQ(b.capacity(), 128u);
  b.extend_zeros(1000);
  // 65 + 1000 bytes are needed, more than the doubled capacity of 256, so the size is 1065 rounded
  // up to 1088.
  EXPECT_EQ(b.capacity(), round_up_to_64(1065));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 128, 0u);
}

// Small blocks are handed out again after they are freed: a block in use is
// never handed out twice, whichever thread frees it, and every block keeps
// the alignment and the room asked for.
TEST(ColumnarMutableBufferTest, FreedSmallBlocksComeBackAlignedAndNeverShared) {
  const size_t sizes[] = {1, 64, 100, 128, 200, 500, 1000, 1024, 1025, 4000};
  // Blocks freed by one pass are there for the next to pick up, so a single pass would not
  // exercise reuse across frees.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<MutableBuffer> live;
    std::vector<Buffer> frozen;
    for (size_t size : sizes) {
      for (int copy = 0; copy < 12; ++copy) {
        MutableBuffer b(size);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 128, 0u) << size;
        ASSERT_GE(b.capacity(), size);
        // The fill byte wraps at 256: size 1000, copy 11 writes 1011 - 768 = 243. The twelve
        // copies of one size all differ, so an overlap between them shows up in the bytes.
        b.resize(size, uint8_t(size + copy));
        if (copy % 2) {
          frozen.push_back(b.into_buffer());
        } else {
          live.push_back(std::move(b));
        }
      }
    }
    std::set<const uint8_t*> starts;
    // The insert reports false when the address is already in the set, that is, when two buffers
    // in use start at the same block. Both kinds of buffer go into one set.
    for (const auto& b : live) EXPECT_TRUE(starts.insert(b.data()).second);
    for (const auto& b : frozen) EXPECT_TRUE(starts.insert(b.data()).second);
    // Every byte still holds what its own buffer wrote.
    size_t at_live = 0, at_frozen = 0;
    for (size_t size : sizes) {
      for (int copy = 0; copy < 12; ++copy) {
        // Even copies stayed mutable and odd ones were frozen, so stepping the two indexes in turn
        // visits the buffers in the order they were filled.
        const uint8_t* data = copy % 2 ? frozen[at_frozen++].data() : live[at_live++].data();
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(data[i], uint8_t(size + copy)) << size << " " << copy << " " << i;
      }
    }
    // Half of them are freed on another thread, the rest here.
    std::thread other([&] { frozen.clear(); });
    // The join has to come before the next pass, as the other thread works on this pass's vector
    // by reference.
    other.join();
    live.clear();
  }
}

TEST(ColumnarMutableBufferTest, FreezingSharesTheAllocationAndKeepsItsCapacity) {
  MutableBuffer m(100);
  m.push<int32_t>(7);
  const uint8_t* p = m.data();
  Buffer b = m.into_buffer();
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.capacity(), 128u);
  EXPECT_EQ(b.typed<int32_t>()[0], 7);
  Buffer s = b.slice(1, 2);
  EXPECT_EQ(s.data(), p + 1);
  EXPECT_TRUE(s.same_allocation(b));
  // The frozen buffer took the block, which leaves the source empty.
  EXPECT_EQ(m.size(), 0u);
}

TEST(ColumnarBufferTest, WrapsAlignedBytesWithoutCopyAndCopiesMisalignedOnes) {
  auto owner = pv::Bytes::zeroed_aligned(64, 64);
  // The owner starts on a 64-byte boundary, so offset 8 is still a multiple of 8, while offset 1
  // below is not.
  pv::Bytes at8 = owner.slice(8, 16);
  Buffer same = buffer_from_bytes_aligned(at8, 8);
  EXPECT_EQ(same.data(), at8.data());
  pv::Bytes odd = owner.slice(1, 16);
  Buffer moved = buffer_from_bytes_aligned(odd, 8);
  EXPECT_NE(moved.data(), odd.data());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(moved.data()) % 128, 0u);
  EXPECT_EQ(moved.bytes(), odd);
  // The same odd address is fine when the required alignment is 1, so nothing is copied.
  EXPECT_EQ(buffer_from_bytes_aligned(odd, 1).data(), odd.data());
}

TEST(ColumnarBufferTest, CopyToAlignedBufferPadsWithZeros) {
  auto five = pv::Bytes::copy_from(std::string_view("\x01\x02\x03\x04\x05", 5));
  Buffer b = copy_to_aligned_buffer(five, 12);
  ASSERT_EQ(b.size(), 12u);
  std::vector<uint8_t> want{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + 12), want);
  EXPECT_EQ(copy_to_aligned_buffer(five, 5).size(), 5u);
}

TEST(ColumnarBitsTest, CountAndCopyAtAnyBitOffset) {
  std::vector<uint8_t> bits(40);
  // Bit i is set exactly when i is a multiple of 3, since 7 and 3 share no factor. That pattern
  // does not line up with bytes or words.
  for (size_t i = 0; i < bits.size() * 8; ++i)
    if ((i * 7) % 3 == 0) set_bit(bits.data(), i);
  for (size_t off : {0, 1, 7, 8, 13}) {
    for (size_t len : {0, 5, 64, 150, 200}) {
      size_t expect = 0;
      for (size_t i = off; i < off + len; ++i) expect += get_bit(bits.data(), i);
      EXPECT_EQ(count_set_bits(bits.data(), off, len), expect) << off << " " << len;
      std::vector<uint8_t> dst(40);
      // Writing at bit 3 makes source and target offsets differ, so bits have to be shifted and
      // not just copied as bytes.
      copy_bits(dst.data(), 3, bits.data(), off, len);
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(get_bit(dst.data(), 3 + i), get_bit(bits.data(), off + i));
    }
  }
}

TEST(ColumnarBitsTest, BuilderAppendsRunsAndRanges) {
  BooleanBufferBuilder b;
  b.append(true);
  b.append_n(10, false);
  b.append_n(20, true);
  std::vector<uint8_t> src{0b10110000};
  // Bits count from the lowest one, so bits 4 to 7 of 0b10110000 are 1, 1, 0, 1 and land at
  // positions 31 to 34.
  b.append_packed_range(src.data(), 4, 4);
  BooleanBuffer out = b.finish();
  ASSERT_EQ(out.len(), 35u);
  EXPECT_TRUE(out.value(0));
  EXPECT_FALSE(out.value(1));
  EXPECT_FALSE(out.value(10));
  EXPECT_TRUE(out.value(11));
  EXPECT_TRUE(out.value(30));
  EXPECT_TRUE(out.value(31));
  EXPECT_TRUE(out.value(32));
  EXPECT_FALSE(out.value(33));
  EXPECT_TRUE(out.value(34));
  // 1 single bit, 20 from the run and 3 from the packed range.
  EXPECT_EQ(out.count_set_bits(), 24u);
  // A slice keeps its bit offset; re-packing moves it to 0.
  BooleanBuffer s = out.slice(9, 4);
  EXPECT_EQ(s.offset(), 9u);
  BooleanBuffer packed(s.sliced_buffer(), 0, 4);
  EXPECT_EQ(packed, s);
}

TEST(ColumnarNullBufferTest, BuilderStaysUnallocatedWithoutNulls) {
  NullBufferBuilder b;
  b.append_n_non_nulls(5);
  EXPECT_FALSE(b.finish().has_value());
  // The builder starts over after finish: the length below is 3 + 1, without the earlier 5.
  b.append_n_non_nulls(3);
  b.append_null();
  auto n = b.finish();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->len(), 4u);
  EXPECT_EQ(n->null_count(), 1u);
  EXPECT_TRUE(n->is_null(3));
}

}  // namespace
}  // namespace pv::columnar
