/*
 * Checks when a VexilBuffer shares storage and when it copies, mostly by comparing data pointers
 * before and after an operation. A buffer is either owned or borrowed: the tests refuse try_clone
 * on the owned kind, while share_and_clone and a typed view turn it into the borrowed kind in
 * place. A borrowed buffer may also hold several pieces that read as one run of bytes. The two
 * helpers supply the inputs, one copying out contents for comparison and the other placing bytes
 * at a chosen misalignment.
 */
#include "vexil_encoding/buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vexil_encoding::buffer {
namespace {

// The range comes from two separate as_bytes calls, so both must refer to the same storage, also
// for a buffer in pieces that is joined on demand.
std::vector<uint8_t> bytes_of(const VexilBuffer& b) { return {b.as_bytes().begin(), b.as_bytes().end()}; }

// Shared bytes whose start is `misalign` bytes past a 16-byte boundary.
pv::Bytes shared_at(size_t misalign, std::vector<uint8_t> content) {
  // The base starts on a 64-byte boundary, so the address modulo 16 equals misalign for values
  // below 16. The 32 spare bytes keep the shifted content inside the allocation.
  auto base = pv::Bytes::zeroed_aligned(content.size() + 32, 64);
  auto* p = const_cast<uint8_t*>(base.data()) + misalign;
  std::memcpy(p, content.data(), content.size());
  // Slicing must keep pointing into base, because a copy would lose the misalignment set up above.
  return base.slice(misalign, content.size());
}

TEST(VexilBufferTest, FromSharedBytesCopiesOnlyMisalignedPowerOfTwoWidths) {
  struct Case {
    size_t misalign;
    uint64_t bytes_per_value;
    bool borrowed;
  };
  // A copy is due when the width is a power of two and the start is not a multiple of it: offset 1
  // with width 4, or 2 with 8. Widths 3 and 12 are not powers of two and stay borrowed at any
  // offset here.
  const Case cases[] = {{1, 4, false}, {1, 3, true}, {4, 4, true}, {2, 8, false}, {1, 1, true}, {12, 12, true}};
  const std::vector<uint8_t> content = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const auto& c : cases) {
    auto shared = shared_at(c.misalign, content);
    auto b = VexilBuffer::from_shared_bytes(shared, c.bytes_per_value);
    EXPECT_EQ(b.is_borrowed(), c.borrowed) << c.misalign << " " << c.bytes_per_value;
    EXPECT_EQ(bytes_of(b), content);
    // Equal contents cannot tell a copy from a view, so the pointer decides: same address if
    // borrowed, another if copied.
    EXPECT_EQ(b.data() == shared.data(), c.borrowed);
  }
}

TEST(VexilBufferTest, SharingTurnsOwnedIntoBorrowedWithoutCopy) {
  VexilBuffer owned(std::vector<uint8_t>{1, 2, 3});
  const uint8_t* storage = owned.data();
  auto refused = owned.try_clone();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_EQ(refused.error().message(), "try_clone called on an owned buffer");
  EXPECT_TRUE(owned.is_owned());

  // This call changes the receiver too: its vector becomes shared storage at the same address,
  // which is why the later try_clone succeeds.
  auto clone = owned.share_and_clone();
  EXPECT_TRUE(owned.is_borrowed());
  EXPECT_TRUE(clone.is_borrowed());
  EXPECT_EQ(owned.data(), storage);
  EXPECT_EQ(clone.data(), storage);
  auto again = owned.try_clone();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value().data(), storage);

  VexilBuffer other(std::vector<uint8_t>{9, 8});
  // The address is taken before the move, since other gives up its storage to the Arrow buffer.
  const uint8_t* other_storage = other.data();
  auto arrow = std::move(other).into_arrow_buffer();
  EXPECT_EQ(arrow.data(), other_storage);
  EXPECT_EQ(arrow.size(), 2u);

  // The expected bytes are the in-memory form of the 16-bit values, low byte first, so 0x0102
  // reads as 02 01.
  auto typed = VexilBuffer::from_typed_list(std::vector<uint16_t>{0x0102, 0x0304});
  EXPECT_TRUE(typed.is_borrowed());
  EXPECT_EQ(bytes_of(typed), (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03}));
}

TEST(VexilBufferTest, SliceBytesViewsBorrowedAndCopiesOwned) {
  const std::vector<uint8_t> content = {10, 11, 12, 13, 14};
  VexilBuffer owned(content);
  VexilBuffer borrowed(pv::Bytes::copy_from(std::span<const uint8_t>(content)));

  // An owned buffer has no shared storage to hand out, so its slice is a fresh owned copy at
  // another address.
  auto a = owned.slice_bytes(2, 3);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a.value().is_owned());
  EXPECT_EQ(bytes_of(a.value()), (std::vector<uint8_t>{12, 13, 14}));
  EXPECT_NE(a.value().data(), owned.data() + 2);

  auto b = borrowed.slice_bytes(2, 3);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b.value().is_borrowed());
  EXPECT_EQ(b.value().data(), borrowed.data() + 2);

  for (auto* buf : {&owned, &borrowed}) {
    // 3 + 3 is 6, one past the 5 bytes held. The refusal is the same for both kinds of buffer.
    auto refused = buf->slice_bytes(3, 3);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the offset + length of the sliced Buffer cannot exceed the existing length");
    // UINT64_MAX + 2 would wrap to 1 and pass a plain comparison of the sum with the length.
    EXPECT_FALSE(buf->slice_bytes(UINT64_MAX, 2).has_value());  // no wrap-around
  }
}

TEST(VexilBufferTest, TypedSliceSharesAlignedAndCopiesMisaligned) {
  VexilBuffer six(std::vector<uint8_t>(6, 0));
  auto refused = six.borrow_to_typed_slice<uint32_t>();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "attempt to borrow_to_typed_slice to data type of size 4 but we have 6 bytes which isn't evenly divisible");

  // A uint32_t view needs an address divisible by 4, and this one is 1 past such a boundary, so
  // the values are copied to aligned storage.
  auto shared = shared_at(1, {1, 0, 0, 0, 2, 0, 0, 0});
  VexilBuffer misaligned(shared);
  auto view = misaligned.borrow_to_typed_slice<uint32_t>();
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view.value().size(), 2u);
  EXPECT_EQ(view.value()[0], 1u);
  EXPECT_EQ(view.value()[1], 2u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view.value().values().data()) % 4, 0u);
  EXPECT_EQ(misaligned.data(), shared.data());  // the buffer is left as it was

  // The vector's storage already suits uint16_t, so no copy is needed. The buffer becomes borrowed
  // so that it and the view can share the storage.
  VexilBuffer owned(std::vector<uint8_t>{1, 0, 2, 0});
  const uint8_t* storage = owned.data();
  auto aligned = owned.borrow_to_typed_slice<uint16_t>();
  ASSERT_TRUE(aligned.has_value());
  EXPECT_TRUE(owned.is_borrowed());
  EXPECT_EQ(aligned.value().values().data(), reinterpret_cast<const uint16_t*>(storage));
  EXPECT_EQ(aligned.value()[1], 2u);
}

TEST(VexilBufferTest, ConcatKeepsSingleBufferAndJoinsSeveral) {
  // With one input there is nothing to join, so the result keeps both its borrowed state and its
  // address.
  VexilBuffer single(pv::Bytes::copy_from(std::string_view("abc")));
  const uint8_t* p = single.data();
  std::vector<VexilBuffer> one;
  one.push_back(std::move(single));
  auto same = VexilBuffer::concat_buffers(std::move(one));
  EXPECT_TRUE(same.is_borrowed());
  EXPECT_EQ(same.data(), p);

  auto none = VexilBuffer::concat_buffers({});
  EXPECT_TRUE(none.is_owned());
  EXPECT_EQ(none.size(), 0u);

  // Mixes owned, borrowed and empty inputs. The empty one must add nothing and not disturb the
  // order.
  std::vector<VexilBuffer> several;
  several.emplace_back(std::vector<uint8_t>{1, 2});
  several.emplace_back(pv::Bytes::copy_from(std::string_view("\x03")));
  several.emplace_back(std::vector<uint8_t>{});
  several.emplace_back(std::vector<uint8_t>{4});
  auto joined = VexilBuffer::concat_buffers(std::move(several));
  EXPECT_TRUE(joined.is_owned());
  EXPECT_EQ(bytes_of(joined), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Pieces read as their bytes in order: sizes without a join, clones and
// slices sharing the pieces, the joined span built once, and a writer's
// walk over the pieces handing out the original bytes.
TEST(VexilBufferTest, PiecesReadAsTheirBytesInOrder) {
  const auto a = pv::Bytes::copy_from(std::string_view("\x01\x02\x03"));
  const auto b = pv::Bytes::copy_from(std::string_view("\x04"));
  const auto c = pv::Bytes::copy_from(std::string_view("\x05\x06"));
  auto pieces = VexilBuffer::from_pieces({a, b, c});
  EXPECT_TRUE(pieces.is_borrowed());
  EXPECT_TRUE(pieces.in_pieces());
  EXPECT_EQ(pieces.size(), 6u);
  std::vector<const uint8_t*> walked;
  pieces.for_each_piece([&](std::span<const uint8_t> p) { walked.push_back(p.data()); });
  EXPECT_EQ(walked, (std::vector<const uint8_t*>{a.data(), b.data(), c.data()}));

  struct Slice {
    uint64_t offset, length;
    std::vector<uint8_t> bytes;
    bool in_pieces;
  };
  // The pieces cover bytes 0 to 2, 3, and 4 to 5. A slice of 3 bytes from 2 touches all three and
  // stays in pieces, while 2 bytes from 1 lie within the first piece and come back as a plain
  // view, as does an empty slice.
  for (const Slice& s : std::vector<Slice>{{0, 6, {1, 2, 3, 4, 5, 6}, true},
                                           {2, 3, {3, 4, 5}, true},
                                           {1, 2, {2, 3}, false},
                                           {4, 0, {}, false}}) {
    auto sliced = pieces.slice_bytes(s.offset, s.length).value();
    EXPECT_TRUE(sliced.is_borrowed()) << s.offset;
    EXPECT_EQ(sliced.in_pieces(), s.in_pieces) << s.offset;
    EXPECT_EQ(bytes_of(sliced), s.bytes) << s.offset;
  }
  EXPECT_FALSE(pieces.slice_bytes(5, 2).has_value());

  auto clone = pieces.try_clone().value();
  EXPECT_TRUE(clone.in_pieces());
  EXPECT_EQ(bytes_of(clone), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // Asking for one pointer forces the pieces to be joined; the second call must return that same
  // joined storage, or earlier pointers would not match later ones.
  const uint8_t* joined = pieces.data();
  EXPECT_EQ(pieces.data(), joined);
  EXPECT_EQ(bytes_of(pieces), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  // Reading the clone's bytes above needed a joined span, yet its pieces survive: the second is
  // still b's own storage.
  auto parts = std::move(clone).into_pieces();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].data(), b.data());
  auto one = std::move(pieces).into_bytes();
  EXPECT_EQ(std::vector<uint8_t>(one.data(), one.data() + one.size()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // A single piece needs no joining, so it counts as a plain borrowed buffer.
  EXPECT_FALSE(VexilBuffer::from_pieces({a}).in_pieces());
}

TEST(VexilBufferTest, ZipIntoOneInterleavesRows) {
  // Widths are in bits: each row takes 4 bytes from the first input and 1 from the second, so 2
  // rows give 10 bytes.
  std::vector<std::pair<VexilBuffer, uint64_t>> inputs;
  inputs.emplace_back(VexilBuffer(std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}), 32);
  inputs.emplace_back(VexilBuffer(std::vector<uint8_t>{0x0A, 0x0B}), 8);
  auto zipped = VexilBuffer::zip_into_one(std::move(inputs), 2);
  ASSERT_TRUE(zipped.has_value());
  EXPECT_TRUE(zipped.value().is_owned());
  EXPECT_EQ(bytes_of(zipped.value()), (std::vector<uint8_t>{1, 0, 0, 0, 0x0A, 2, 0, 0, 0, 0x0B}));

  // Widths 1 and 3 both fail to fill a byte; the message names the first of them.
  std::vector<std::pair<VexilBuffer, uint64_t>> bad;
  bad.emplace_back(VexilBuffer(std::vector<uint8_t>{1}), 8);
  bad.emplace_back(VexilBuffer(std::vector<uint8_t>{1}), 1);
  bad.emplace_back(VexilBuffer(std::vector<uint8_t>{1}), 3);
  auto refused = VexilBuffer::zip_into_one(std::move(bad), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(refused.error().display().find("VexilBuffer::zip_into_one only supports full-byte buffers currently and "
                                           "received a buffer with 1 bits per value"),
            std::string::npos);

  // Too few values in an input is refused rather than read past its end.
  std::vector<std::pair<VexilBuffer, uint64_t>> short_input;
  // Two bytes at 16 bits make one value, but two are asked for.
  short_input.emplace_back(VexilBuffer(std::vector<uint8_t>{1, 2}), 16);
  EXPECT_FALSE(VexilBuffer::zip_into_one(std::move(short_input), 2).has_value());
}

TEST(VexilBufferTest, DebugTextShowsPreviewAndLength) {
  // The preview stops after ten bytes and adds an ellipsis, while the count still gives all 12.
  std::vector<uint8_t> twelve(12);
  for (size_t i = 0; i < 12; ++i) twelve[i] = uint8_t(i);
  VexilBuffer borrowed(pv::Bytes::from_vector(twelve));
  EXPECT_EQ(pv::debug_string(borrowed), "VexilBuffer::Borrowed(bytes=0x00010203040506070809... #bytes=12)");
  VexilBuffer owned(std::vector<uint8_t>{0x01, 0xAB});
  EXPECT_EQ(pv::debug_string(owned), "VexilBuffer::Owned(bytes=0x01AB #bytes=2)");
  EXPECT_EQ(pv::debug_string(VexilBuffer()), "VexilBuffer::Owned(bytes=0x #bytes=0)");
}

}  // namespace
}  // namespace vexil_encoding::buffer
