// The generator on every field kind: scalars of each wire form, proto3
// optional, unpacked repeated fields, maps with integer, bool and message
// parts, a oneof mixing scalars and messages, and a message that holds itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"
#include "proto/tests/kinds/kinds.pv.h"
#include "protoc_runner.h"

namespace {

namespace pvtest = pb::pvtest;

using proto_test::hex;
using proto_test::protoc;
using proto_test::to_hex;

pvtest::Kinds sample() {
  pvtest::Kinds k;
  k.s32 = -3;
  k.s64 = -4000000000;
  k.f32 = 0xDEADBEEF;
  k.f64 = 0x0123456789ABCDEFull;
  k.sf32 = -7;
  k.sf64 = -8;
  k.d = 2.5;
  k.f = -0.75f;
  k.i64 = -1;
  k.b = true;
  k.maybe = "";
  k.maybe_flag = false;
  k.blobs = {"", std::string("\x00\x01", 2)};
  k.zs = {-1, 1, -64};
  k.ds = {1.0, -2.0};
  k.unpacked = {5, -5};
  k.leaves[-9] = pvtest::Leaf{.name = "leaf"};
  k.flags[true] = "yes";
  k.colors["sky"] = pvtest::Kinds::Color::BLUE;
  k.set_num(-2);
  auto& next = k.next.emplace();
  next.set_leaf().name = "inner";
  next.more.emplace_back().color = pvtest::Kinds::Color::GREEN;
  k.more.emplace_back().s32 = 1;
  k.color = pvtest::Kinds::Color::GREEN;
  k.palette = {pvtest::Kinds::Color::RED, pvtest::Kinds::Color::BLUE};
  k.delete_ = 12;
  k.fixeds = {1, 2};
  return k;
}

const char* kSampleText = R"(
  s32: -3 s64: -4000000000 f32: 3735928559 f64: 81985529216486895 sf32: -7 sf64: -8 d: 2.5 f: -0.75 i64: -1
  b: true maybe: "" maybe_flag: false blobs: "" blobs: "\000\001" zs: [-1, 1, -64] ds: [1.0, -2.0]
  unpacked: 5 unpacked: -5
  leaves { key: -9 value { name: "leaf" } } flags { key: true value: "yes" } colors { key: "sky" value: BLUE }
  num: -2
  next { leaf { name: "inner" } more { color: GREEN } }
  more { s32: 1 }
  color: GREEN palette: [RED, BLUE] delete: 12 fixeds: [1, 2])";

TEST(ProtoKinds, MatchesTheReference) {
  const auto ours = sample().encode();
  auto ref = protoc({"--encode=pvtest.Kinds", "proto/tests/kinds/kinds.proto"}, kSampleText);
  ASSERT_EQ(ref.status, 0) << ref.err;
  EXPECT_EQ(to_hex(std::vector<uint8_t>(ref.out.begin(), ref.out.end())), to_hex(ours));
  auto back = pvtest::Kinds::decode(std::string_view(ref.out));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back.value(), sample());
  // Unpacked repeated ints are one record each.
  EXPECT_NE(to_hex(ours).find("80 01 05 80 01 fb ff ff ff ff ff ff ff ff 01"), std::string::npos);
}

TEST(ProtoKinds, PresenceAndSelfReference) {
  pvtest::Kinds k;
  EXPECT_TRUE(k.encode().empty());
  k.maybe_flag = false;  // present optional scalars are written even when default
  EXPECT_EQ(to_hex(k.encode()), "60 00");
  k.maybe_flag.reset();
  k.set_text("");  // a set oneof member is written even when empty
  EXPECT_EQ(to_hex(k.encode()), "aa 01 00");
  // A message holding itself, nested three deep, survives a copy.
  pvtest::Kinds a;
  a.next.emplace().next.emplace().next.emplace().s32 = 1;
  pvtest::Kinds copy = a;
  copy.next->next->next->s32 = 2;
  EXPECT_EQ(a.next->next->next->s32, 1);
  EXPECT_EQ(pvtest::Kinds::decode(a.encode()).value(), a);
}

TEST(ProtoKinds, DecodeRules) {
  // Zig-zag and fixed-width kinds read back; a field named like a C++ keyword
  // keeps its own name in error paths.
  auto k = pvtest::Kinds::decode(hex("08 05 1d 01 00 00 00 31 fe ff ff ff ff ff ff ff")).value();
  EXPECT_EQ(k.s32, -3);
  EXPECT_EQ(k.f32, 1u);
  EXPECT_EQ(k.sf64, -2);
  EXPECT_EQ(pvtest::Kinds::decode(hex("d8 01 00 d8 01 0a")).value().delete_, 10);
  auto bad = pvtest::Kinds::decode(hex("da 01 00"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "failed to decode Protobuf message: Kinds.delete: invalid wire type: LengthDelimited (expected Varint)");
  // Wrong wire types name the expected fixed widths.
  EXPECT_EQ(pvtest::Kinds::decode(hex("18 01")).error().display(),
            "failed to decode Protobuf message: Kinds.f32: invalid wire type: Varint (expected ThirtyTwoBit)");
  EXPECT_EQ(pvtest::Kinds::decode(hex("38 01")).error().display(),
            "failed to decode Protobuf message: Kinds.d: invalid wire type: Varint (expected SixtyFourBit)");
  // A map value message error carries the value's own path, then the map's.
  EXPECT_EQ(pvtest::Kinds::decode(hex("8a 01 05 12 03 0a 01 ff")).error().display(),
            "failed to decode Protobuf message: Leaf.name: Kinds.leaves: invalid string value: data is not UTF-8 "
            "encoded");
  // Oneof: a scalar member replaced by a message member, and back.
  auto p = pvtest::Kinds::decode(hex("a0 01 03 b2 01 03 0a 01 61")).value();
  ASSERT_NE(p.get_leaf(), nullptr);
  EXPECT_EQ(p.get_leaf()->name, "a");
  auto q = pvtest::Kinds::decode(hex("b2 01 03 0a 01 61 a0 01 03")).value();
  ASSERT_NE(q.get_num(), nullptr);
  EXPECT_EQ(*q.get_num(), -2);
}

// Byte forms of every field kind, alone and merged: a message read into one
// that held another must equal the message read fresh.
std::vector<std::vector<uint8_t>> reuse_forms() {
  auto joined = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  pvtest::Kinds small;
  small.s32 = 7;
  small.more.emplace_back().maybe = "m";
  pvtest::Kinds deep;
  deep.set_text("a text longer than any short-string buffer");
  for (int i = 0; i < 3; ++i) {
    auto& m = deep.more.emplace_back();
    m.next.emplace().blobs = {"x", std::string(40, 'b')};
    m.set_leaf().name = "leaf of " + std::to_string(i);
  }
  pvtest::Kinds next_a;
  next_a.next.emplace().more.emplace_back().s32 = 1;
  next_a.next->set_leaf().name = "first";
  pvtest::Kinds next_b;
  next_b.next.emplace().color = pvtest::Kinds::Color::BLUE;
  next_b.next->set_leaf().name = "";  // the same member again: merged
  pvtest::Kinds text, leaf, empty_leaf, num;
  text.set_text("t");
  leaf.set_leaf().name = "l";
  empty_leaf.set_leaf();  // merged into the leaf before it, it changes nothing
  num.set_num(5);
  return {
      sample().encode(),
      {},
      small.encode(),
      deep.encode(),
      joined({next_a.encode(), next_b.encode()}),
      joined({text.encode(), leaf.encode(), num.encode()}),
      joined({num.encode(), leaf.encode(), empty_leaf.encode()}),
      joined({sample().encode(), small.encode(), sample().encode()}),
  };
}

TEST(ProtoKinds, ReadIntoAHeldMessageEqualsAFreshRead) {
  const auto forms = reuse_forms();
  for (size_t a = 0; a < forms.size(); ++a) {
    for (size_t b = 0; b < forms.size(); ++b) {
      pvtest::Kinds held;
      ASSERT_TRUE(held.decode_reusing(forms[a]).has_value()) << a;
      ASSERT_EQ(held, pvtest::Kinds::decode(forms[a]).value()) << a;
      ASSERT_TRUE(held.decode_reusing(forms[b]).has_value()) << a << " then " << b;
      EXPECT_EQ(held, pvtest::Kinds::decode(forms[b]).value()) << a << " then " << b;
    }
  }
  // Every cut of a merged form, and every byte of it changed, read into a
  // message that held the largest form: the same message or the same error,
  // and after an error the message is empty.
  const auto& whole = forms.back();
  auto compare = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
    pvtest::Kinds held = pvtest::Kinds::decode(forms[3]).value();
    ASSERT_TRUE(held.decode_reusing(forms[3]).has_value());
    auto fresh = pvtest::Kinds::decode(bytes);
    auto reused = held.decode_reusing(bytes);
    ASSERT_EQ(fresh.has_value(), reused.has_value()) << what;
    if (fresh.has_value()) {
      EXPECT_EQ(held, fresh.value()) << what;
    } else {
      EXPECT_EQ(reused.error().display(), fresh.error().display()) << what;
      EXPECT_EQ(held, pvtest::Kinds{}) << what;
    }
  };
  for (size_t n = 0; n < whole.size(); ++n) {
    compare(std::vector<uint8_t>(whole.begin(), whole.begin() + n), "cut at " + std::to_string(n));
  }
  for (size_t i = 0; i < forms[3].size(); ++i) {
    auto changed = forms[3];
    changed[i] ^= 0x81;
    compare(changed, "byte " + std::to_string(i) + " changed");
  }
}

TEST(ProtoKinds, ReadIntoAHeldMessageKeepsItsStorage) {
  pvtest::Kinds big;
  for (int i = 0; i < 4; ++i) big.more.emplace_back().blobs = {std::string(64, 'a')};
  big.zs = {1, 2, 3, 4, 5, 6, 7, 8};
  big.next.emplace().set_text(std::string(64, 't'));
  pvtest::Kinds small;
  small.more.emplace_back().blobs = {"b"};
  small.zs = {9};
  small.next.emplace().set_text("u");

  pvtest::Kinds held;
  ASSERT_TRUE(held.decode_reusing(big.encode()).has_value());
  const auto* more = held.more.data();
  const auto* zs = held.zs.data();
  const auto* next = &*held.next;
  const auto* text = held.next->get_text()->data();
  ASSERT_TRUE(held.decode_reusing(small.encode()).has_value());
  EXPECT_EQ(held, small);
  EXPECT_EQ(held.more.data(), more);
  EXPECT_EQ(held.zs.data(), zs);
  EXPECT_EQ(&*held.next, next);
  EXPECT_EQ(held.next->get_text()->data(), text);
  EXPECT_GE(held.zs.capacity(), 8u);
}

}  // namespace
