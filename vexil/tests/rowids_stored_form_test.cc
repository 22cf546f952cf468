// The row-id member of a stored fragment record: its bytes and the merge
// of repeated members while decoding.
#include <gtest/gtest.h>

#include "proto/table.pv.h"

namespace {

using pb::vexil::table::DataFragment;
using pb::vexil::table::ExternalFile;

// Takes ints so that calls can use plain literals; each is narrowed to one byte, so values must
// stay within 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(RowIdStoredForm, MemberBytes) {
  DataFragment inline_three;
  inline_three.set_inline_sequence(std::string("\x01\x02\x03", 3));
  // 42 is field 5 with wire type 2 (5 * 8 + 2), followed by the length and the payload.
  EXPECT_EQ(inline_three.encode(), bytes({42, 3, 1, 2, 3}));

  DataFragment inline_empty;
  inline_empty.set_inline_sequence(std::string());
  // A member that is set but empty still writes its tag and a zero length, which keeps it distinct
  // from no member at all.
  EXPECT_EQ(inline_empty.encode(), bytes({42, 0}));

  DataFragment external_default;
  external_default.set_external_sequence(ExternalFile{});
  // 50 is field 6 with wire type 2; a default message has an empty body.
  EXPECT_EQ(external_default.encode(), bytes({50, 0}));

  DataFragment none;
  EXPECT_TRUE(none.encode().empty());
}

TEST(RowIdStoredForm, RepeatedMembersMerge) {
  struct Case {
    std::string name;
    std::vector<uint8_t> wire;
    size_t member;  // 1 inline, 2 external
    std::string inline_bytes;
    ExternalFile external;
  };
  // In an external body, 16 and 24 are the varint tags of fields 2 and 3. A different member
  // replaces the earlier one, while two externals merge field by field, giving 5 and 7.
  std::vector<Case> cases = {
      {"external then inline", bytes({50, 2, 16, 5, 42, 1, 9}), 1, "\x09", {}},
      {"inline then external", bytes({42, 1, 9, 50, 2, 16, 5}), 2, "", {"", 5, 0}},
      {"two externals merge", bytes({50, 2, 16, 5, 50, 2, 24, 7}), 2, "", {"", 5, 7}},
      {"two inlines: the later wins", bytes({42, 1, 1, 42, 1, 2}), 1, "\x02", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DataFragment::decode(std::span<const uint8_t>(c.wire));
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d.value().row_id_sequence.index(), c.member);
    if (c.member == 1) {
      EXPECT_EQ(*d.value().get_inline_sequence(), c.inline_bytes);
    } else {
      EXPECT_EQ(*d.value().get_external_sequence(), c.external);
    }
  }
  // A member cut short fails the decode.
  EXPECT_FALSE(DataFragment::decode(std::span<const uint8_t>(bytes({42, 5, 1}))).has_value());
  // 40 is field 5 with wire type 0, a varint.
  EXPECT_FALSE(DataFragment::decode(std::span<const uint8_t>(bytes({40, 1}))).has_value());  // wrong wire type
}

}  // namespace
