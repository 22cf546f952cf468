/*
 * Checks how file versions convert between number pairs, text and enum values, and how they
 * compare. The first two tests run from_parts and parse over tables in which an empty expected
 * value means the input must be refused with InvalidInput and a message naming it. The last test
 * starts from the enum instead: it prints each version, splits it into parts and feeds both
 * results back through the two functions above.
 */
#include "vexil_encoding/version.h"

#include <gtest/gtest.h>

namespace vexil_encoding::version {
namespace {

using V = VexilFileVersion;

// Several pairs share one version: 0.0, 0.1 and 0.2 all give Legacy, and 0.3 gives V2_0 just as
// 2.0 does. The original pair therefore cannot be recovered from the result.
TEST(VersionTest, FromPartsMapsKnownPairsAndRefusesOthers) {
  struct Case {
    uint32_t major, minor;
    std::optional<V> expected;
  };
  const Case cases[] = {
      {0, 0, V::Legacy}, {0, 1, V::Legacy}, {0, 2, V::Legacy}, {0, 3, V::V2_0}, {2, 0, V::V2_0},
      {2, 1, V::V2_1},   {0, 4, {}},        {1, 0, {}},        {2, 2, {}},      {3, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = from_parts(c.major, c.minor);
    if (c.expected) {
      // This must be an ASSERT, since the next line reads the value, which exists only on success.
      ASSERT_TRUE(r.has_value()) << c.major << "." << c.minor;
      EXPECT_EQ(r.value(), *c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.major << "." << c.minor;
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find(fmt::format("Unknown Vexil storage version: {}.{}", c.major, c.minor)),
                std::string::npos)
          << r.error().display();
    }
  }
}

// Aliases are accepted beside numbers, so "0.3" and "2.0" meet in V2_0, but "stable" stays Stable
// and is not resolved here. The entry with a leading space shows that the text is not trimmed.
TEST(VersionTest, ParseIgnoresCaseAndRefusesNextAndPadding) {
  struct Case {
    const char* text;
    std::optional<V> expected;
  };
  const Case cases[] = {{"legacy", V::Legacy},
                        {"LEGACY", V::Legacy},
                        {"0.1", V::Legacy},
                        {"2.0", V::V2_0},
                        {"0.3", V::V2_0},
                        {"Stable", V::Stable},
                        {"STABLE", V::Stable},
                        {"2.1", V::V2_1},
                        {"next", {}},
                        {" 2.1", {}},
                        {"", {}},
                        {"2.2", {}}};
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r.value(), *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find(std::string("Unknown Vexil storage version: ") + c.text), std::string::npos);
    }
  }
  // The message shows the text as given, not lower-cased.
  auto r = parse("NeXt");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("version: NeXt"), std::string::npos);
}

TEST(VersionTest, PrintPartsDebugAndOrder) {
  struct Case {
    V v;
    const char* printed;
    const char* debug;
    std::pair<uint32_t, uint32_t> parts;
  };
  const Case cases[] = {{V::Legacy, "0.1", "Legacy", {0, 2}},
                        {V::V2_0, "2.0", "V2_0", {2, 0}},
                        {V::Stable, "stable", "Stable", {2, 0}},
                        {V::V2_1, "2.1", "V2_1", {2, 1}},
                        {V::Next, "next", "Next", {2, 1}}};
  for (const auto& c : cases) {
    EXPECT_EQ(print(c.v), c.printed);
    EXPECT_EQ(pv::debug_string(c.v), c.debug);
    EXPECT_EQ(to_parts(c.v), c.parts);
    // Round trips: numbers give the resolved version, text the version itself (Next has no text form).
    auto back = from_parts(to_parts(c.v).first, to_parts(c.v).second);
    ASSERT_TRUE(back.has_value());
    // Parts cannot tell an alias from its target. Stable gives {2, 0}, which comes back as V2_0,
    // and Next gives {2, 1}, which comes back as V2_1, so the comparison is with resolve and not
    // with the version itself.
    EXPECT_EQ(back.value(), resolve(c.v));
    auto reparsed = parse(print(c.v));
    EXPECT_EQ(reparsed.has_value(), c.v != V::Next);
    if (reparsed.has_value()) {
      EXPECT_EQ(reparsed.value(), c.v);
    }
  }
  // Each alias sorts just after the version it resolves to. Stable is thus greater than V2_0
  // although both have the parts {2, 0}; code that compares versions by meaning has to resolve
  // them first.
  EXPECT_LT(V::Legacy, V::V2_0);
  EXPECT_LT(V::V2_0, V::Stable);
  EXPECT_LT(V::Stable, V::V2_1);
  EXPECT_LT(V::V2_1, V::Next);
}

}  // namespace
}  // namespace vexil_encoding::version
