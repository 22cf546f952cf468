// Levels of 2.1 pages: collection, serialization, unravelling, stored
// layer kinds and control words.
#include <gtest/gtest.h>

#include <random>

#include "vexil_encoding/repdef.h"

namespace vexil_encoding::repdef {
namespace {

using K = RepDefLayerKind;
using Levels = std::vector<uint16_t>;

col::BooleanBuffer bits(std::vector<bool> v) {
  col::BooleanBufferBuilder b(v.size());
  for (bool x : v) b.append(x);
  return b.finish();
}

// An absent buffer and an empty one both give an empty vector here, so a comparison with a
// non-empty expectation also fails when the validity is missing.
std::vector<bool> to_bools(const std::optional<col::BooleanBuffer>& b) {
  std::vector<bool> out;
  if (b)
    for (size_t i = 0; i < b->len(); ++i) out.push_back(b->value(i));
  return out;
}

// Absent levels come back as an empty vector, the same as levels that are present with no entries.
// Where the difference matters, the tests check `has_value()` as well.
Levels get(const std::optional<std::shared_ptr<const std::vector<uint16_t>>>& l) { return l ? **l : Levels{}; }

// Layers go into the collector from the outermost inward and come out of the unraveler in the
// opposite order: item validity first, then the lists. Definition levels are numbered from the
// innermost layer: 0 is a value, 1 a null item, 2 a null list, 3 an empty list. Repetition 1 opens
// a list and 0 continues it.
TEST(V21Levels, NullableListOfNullableItems) {
  // [[1, null], [], null, [4]]
  RepDefCollector c;
  std::vector<int32_t> offsets{0, 2, 2, 2, 3};
  // The return value tells whether a null list covers items. The null list here spans offsets 2 to
  // 2, so it covers none and the answer is false.
  EXPECT_FALSE(c.add_list_offsets(std::span<const int32_t>(offsets), bits({true, true, false, true})));
  // After a list layer, `len()` is the number of slots that the next layer inward has to describe.
  EXPECT_EQ(c.len(), 3u);
  c.add_validity(bits({true, false, true}));
  auto s = serialize_levels({c});
  EXPECT_EQ(get(s.rep_levels), (Levels{1, 0, 1, 1, 1}));
  EXPECT_EQ(get(s.def_levels), (Levels{0, 1, 3, 2, 0}));
  EXPECT_EQ(s.def_meaning, (std::vector<K>{K::NullableItem, K::NullableAndEmptyableList}));
  // Levels above 1 are null or empty lists, which have an entry but no item. Of the five entries,
  // those with definition 0, 1 and 0 are the three items.
  EXPECT_EQ(s.max_visible_level, 1);

  auto meaning = std::make_shared<const std::vector<K>>(s.def_meaning);
  std::vector<LevelUnraveler> pages;
  // The last argument counts items, not entries: 3, although the page holds five levels, because
  // the empty and the null list add a level without an item.
  pages.emplace_back(get(s.rep_levels), get(s.def_levels), meaning, 3);
  CompositeLevelUnraveler u(std::move(pages));
  auto items = u.unravel_item_validity(3);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(to_bools(*items), (std::vector<bool>{true, false, true}));
  auto lists = u.unravel_list_offsets(false);
  ASSERT_TRUE(lists.has_value()) << lists.error().display();
  EXPECT_EQ(lists->offsets, (std::vector<int64_t>{0, 2, 2, 2, 3}));
  EXPECT_EQ(to_bools(lists->validity), (std::vector<bool>{true, true, false, true}));
  // Reading a list layer rewrites the levels in place for the next layer out. The entry that
  // continued a list (repetition 0, definition 1) is dropped, the others have their repetition
  // lowered from 1 to 0, and one entry per list remains.
  EXPECT_EQ(*u.pages()[0].rep_levels(), (Levels{0, 0, 0, 0}));
  EXPECT_EQ(*u.pages()[0].def_levels(), (Levels{0, 3, 2, 0}));
}

TEST(V21Levels, SerializedShapes) {
  struct Case {
    const char* name;
    std::function<std::vector<RepDefCollector>()> make;
    Levels rep, def;
    // Kept apart from the expected levels because `get()` cannot tell absent levels from empty
    // ones.
    bool has_rep, has_def;
    // Innermost layer first, the reverse of the order in which `make` adds them.
    std::vector<K> meaning;
    // The highest definition level that still stands for an item slot; nothing when no layer is a
    // list, since every entry is then an item.
    std::optional<uint16_t> max_visible;
  };
  std::vector<Case> cases = {
      {"all valid struct and leaf, two arrays",
       [] {
         // Neither array has a null, so no levels are written at all, yet both layers still appear
         // in the meaning.
         RepDefCollector a, b;
         a.add_all_valid(3);
         a.add_all_valid(3);
         b.add_all_valid(2);
         b.add_all_valid(2);
         return std::vector<RepDefCollector>{a, b};
       },
       {},
       {},
       false,
       false,
       {K::AllValidItem, K::AllValidItem},
       std::nullopt},
      {"list of lists holding only [[]]",
       [] {
         RepDefCollector c;
         // One outer list holds one inner list, which is empty. The single entry has repetition 2,
         // as it opens a list at both depths, and definition 1, the one level that the emptyable
         // inner layer needs.
         std::vector<int32_t> outer{0, 1}, inner{0, 0};
         c.add_list_offsets(std::span<const int32_t>(outer), std::nullopt);
         c.add_list_offsets(std::span<const int32_t>(inner), std::nullopt);
         c.add_all_valid(0);
         return std::vector<RepDefCollector>{c};
       },
       {2},
       {1},
       true,
       true,
       {K::AllValidItem, K::EmptyableList, K::AllValidList},
       0},
      {"[[], null] over an all-valid leaf",
       [] {
         RepDefCollector c;
         // For a list layer that can be both, null takes the lower level and empty the next one.
         // Over an all-valid leaf these are 1 and 2, so [[], null] gives {2, 1}.
         std::vector<int32_t> o{0, 0, 0};
         c.add_list_offsets(std::span<const int32_t>(o), bits({true, false}));
         c.add_all_valid(0);
         return std::vector<RepDefCollector>{c};
       },
       {1, 1},
       {2, 1},
       true,
       true,
       {K::AllValidItem, K::NullableAndEmptyableList},
       0},
      {"empty null-type array",
       [] {
         RepDefCollector c;
         // A validity buffer of length 0 still makes the layer nullable: the definition levels are
         // present but have no entries.
         c.add_validity(bits({}));
         return std::vector<RepDefCollector>{c};
       },
       {},
       {},
       false,
       true,
       {K::NullableItem},
       std::nullopt},
      {"non-nullable list over nullable items",
       [] {
         RepDefCollector c;
         // The lists are [null, x] and [null]. With no null or empty list, the list layer takes no
         // definition level, and level 1 belongs to the null items. This case also goes through
         // the 64-bit offsets.
         std::vector<int64_t> o{0, 2, 3};
         c.add_list_offsets(std::span<const int64_t>(o), std::nullopt);
         c.add_validity(bits({false, true, false}));
         return std::vector<RepDefCollector>{c};
       },
       {1, 0, 1},
       {1, 0, 1},
       true,
       true,
       {K::NullableItem, K::AllValidList},
       1},
      {"second array brings the nulls",
       [] {
         // A layer is nullable for the whole page as soon as one array has nulls in it; the two
         // rows of the all-valid array are filled in with level 0.
         RepDefCollector a, b;
         a.add_all_valid(2);
         b.add_validity(bits({true, false}));
         return std::vector<RepDefCollector>{a, b};
       },
       {},
       {0, 0, 0, 1},
       false,
       true,
       {K::NullableItem},
       std::nullopt},
      {"nullable struct over nullable leaf",
       [] {
         // The outer null wins. Row 1 has a valid leaf under a null struct and gets the struct's
         // level 2, while row 0, a null leaf in a valid struct, gets 1.
         RepDefCollector c;
         c.add_validity(bits({true, false, true}));
         c.add_validity(bits({false, true, true}));
         return std::vector<RepDefCollector>{c};
       },
       {},
       {1, 2, 0},
       false,
       true,
       {K::NullableItem, K::NullableItem},
       std::nullopt},
      {"trailing empty outer list",
       [] {
         RepDefCollector c;
         // The rows are [[x, y]] and []. The empty outer list covers no inner list but still needs
         // an entry of its own, here repetition 2 with definition 1, or the row would be lost.
         std::vector<int32_t> outer{0, 1, 1}, inner{0, 2};
         c.add_list_offsets(std::span<const int32_t>(outer), std::nullopt);
         c.add_list_offsets(std::span<const int32_t>(inner), std::nullopt);
         c.add_all_valid(2);
         return std::vector<RepDefCollector>{c};
       },
       {2, 0, 2},
       {0, 0, 1},
       true,
       true,
       {K::AllValidItem, K::AllValidList, K::EmptyableList},
       0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = serialize_levels(tc.make());
    EXPECT_EQ(s.rep_levels.has_value(), tc.has_rep);
    EXPECT_EQ(s.def_levels.has_value(), tc.has_def);
    EXPECT_EQ(get(s.rep_levels), tc.rep);
    EXPECT_EQ(get(s.def_levels), tc.def);
    EXPECT_EQ(s.def_meaning, tc.meaning);
    EXPECT_EQ(s.max_visible_level, tc.max_visible);
  }
}

TEST(V21Levels, NullListCoveringItemsIsFlagged) {
  RepDefCollector c;
  std::vector<int32_t> o{0, 2, 3};
  // The null list spans offsets 0 to 2 and so covers two items, unlike the null list of the first
  // test, which spans none.
  EXPECT_TRUE(c.add_list_offsets(std::span<const int32_t>(o), bits({false, true})));
  EXPECT_EQ(c.len(), 1u);  // the null list's two items are no longer counted
}

TEST(V21Levels, ListOfListsUnravels) {
  // [[1], []] and [[2]]
  auto meaning =
      std::make_shared<const std::vector<K>>(std::vector<K>{K::AllValidItem, K::EmptyableList, K::AllValidList});
  std::vector<LevelUnraveler> pages;
  // Three entries for two items: the first opens an outer and an inner list, the second opens an
  // empty inner list in the same outer one, and the third opens a new outer list. Once the inner
  // layer is read, the repetition left is {1, 0, 1}, which gives the outer offsets 0, 2, 3.
  pages.emplace_back(Levels{2, 1, 2}, Levels{0, 1, 0}, meaning, 2);
  CompositeLevelUnraveler u(std::move(pages));
  auto v = u.unravel_item_validity(2);
  ASSERT_TRUE(v.has_value());
  // The outer `has_value()` is success and the inner one is the presence of a buffer: an all-valid
  // layer yields no validity.
  EXPECT_FALSE(v->has_value());
  auto inner = u.unravel_list_offsets(false);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->offsets, (std::vector<int64_t>{0, 1, 1, 2}));
  EXPECT_FALSE(inner->validity.has_value());
  auto outer = u.unravel_list_offsets(true);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->offsets, (std::vector<int64_t>{0, 2, 3}));
}

TEST(V21Levels, PagesContinueEachOther) {
  auto meaning = std::make_shared<const std::vector<K>>(std::vector<K>{K::AllValidItem, K::NullableList});
  std::vector<LevelUnraveler> pages;
  // page 1: [a, b], [c ... ; page 2: ... d], null; page 3 without levels of def
  pages.emplace_back(Levels{1, 0, 1}, Levels{0, 0, 0}, meaning, 3);
  // The leading repetition 0 opens no list. It extends the one left open by page 1, so the last
  // offset moves from 3 to 4 before the null list repeats that 4.
  pages.emplace_back(Levels{0, 1}, Levels{0, 1}, meaning, 1);
  // Without definition levels every entry of the page counts as valid, although the layer is
  // nullable: the page adds one valid list of two items, and the offsets end at 6.
  pages.emplace_back(Levels{1, 0}, std::nullopt, meaning, 2);
  CompositeLevelUnraveler u(std::move(pages));
  ASSERT_TRUE(u.unravel_item_validity(6).has_value());
  auto l = u.unravel_list_offsets(false);
  ASSERT_TRUE(l.has_value()) << l.error().display();
  EXPECT_EQ(l->offsets, (std::vector<int64_t>{0, 2, 4, 4, 6}));
  EXPECT_EQ(to_bools(l->validity), (std::vector<bool>{true, true, false, true}));
}

// Damage shows up when the layer that needs the levels is read, so two of these cases pass the
// item step and fail at the lists.
TEST(V21Levels, UnravelErrors) {
  auto list_meaning = std::make_shared<const std::vector<K>>(std::vector<K>{K::AllValidItem, K::AllValidList});
  {
    std::vector<LevelUnraveler> pages;
    pages.emplace_back(std::nullopt, std::nullopt, list_meaning, 3);
    CompositeLevelUnraveler u(std::move(pages));
    ASSERT_TRUE(u.unravel_item_validity(3).has_value());
    auto r = u.unravel_list_offsets(false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(r.error().display().find("Expected repetition level but data didn't contain repetition"),
              std::string::npos);
  }
  {
    auto meaning = std::make_shared<const std::vector<K>>(std::vector<K>{K::NullableItem});
    std::vector<LevelUnraveler> pages;
    // A single nullable item layer defines levels 0 and 1, so a 5 fits no layer.
    pages.emplace_back(std::nullopt, Levels{0, 5}, meaning, 2);
    CompositeLevelUnraveler u(std::move(pages));
    EXPECT_FALSE(u.unravel_item_validity(2).has_value());
  }
  {
    std::vector<LevelUnraveler> pages;
    // Two repetition levels against one definition level: the two must have the same number of
    // entries.
    pages.emplace_back(Levels{1, 0}, Levels{0}, list_meaning, 2);
    CompositeLevelUnraveler u(std::move(pages));
    ASSERT_TRUE(u.unravel_item_validity(2).has_value());
    EXPECT_FALSE(u.unravel_list_offsets(false).has_value());
  }
}

TEST(V21Levels, LaterPageContinuesFromTheLastOffset) {
  auto meaning = std::make_shared<const std::vector<K>>(std::vector<K>{K::AllValidItem, K::AllValidList});
  // A page continues from the offset the earlier pages ended at, widened.
  std::vector<LevelUnraveler> pages;
  pages.emplace_back(Levels{1, 0}, std::nullopt, meaning, 2);
  CompositeLevelUnraveler u(std::move(pages));
  ASSERT_TRUE(u.unravel_item_validity(2).has_value());
  // Seeded with the largest 32-bit signed value, so that the list of two items ends at an offset
  // which needs 64 bits.
  std::vector<int64_t> offsets{int64_t{2147483647}};
  ASSERT_TRUE(u.pages()[0].append_list_offsets(offsets, nullptr).has_value());
  EXPECT_EQ(offsets.back(), int64_t{2147483649});
}

TEST(V21Levels, StoredLayerKinds) {
  std::vector<int32_t> stored{3, 6};
  auto k = layer_kinds_from_stored(stored);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, (std::vector<K>{K::NullableItem, K::NullableAndEmptyableList}));
  EXPECT_EQ(layer_kinds_to_stored(*k), stored);
  // Zero, numbers outside the known kinds and an empty list of layers are all reported as a
  // corrupt file.
  for (std::vector<int32_t> bad : {std::vector<int32_t>{0}, {7}, {-1}, {}}) {
    auto r = layer_kinds_from_stored(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile);
  }
  auto zero = layer_kinds_from_stored(std::vector<int32_t>{1, 0});
  EXPECT_NE(zero.error().display().find("Unspecified repdef layer"), std::string::npos);
}

TEST(V21Levels, ControlWords) {
  struct Case {
    // The maxima, not the presence of levels, set the widths. 15 needs 4 bits, so 15/15 fits one
    // byte; 31/15 needs 5 + 4 = 9 bits and takes two; 511/255 needs 17 and takes four, as there is
    // no three-byte word. A maximum of 0 takes no bits even when levels are passed.
    uint16_t max_rep, max_def;
    bool rep, def;
    uint32_t bytes;
    CtrlWordParser::Kind kind;
    // The numbers after BOTH are the shift that brings down the repetition, stored above the
    // definition, and the mask that keeps the definition: a maximum definition of 3 gives shift 2
    // and mask 3.
    std::string text;  // the parser's debug text
  };
  std::vector<Case> cases = {
      {0, 0, false, false, 0, CtrlWordParser::Kind::Nil, "NIL"},
      {0, 0, false, true, 0, CtrlWordParser::Kind::Nil, "NIL"},  // definition levels that are all 0
      {0, 0, true, true, 0, CtrlWordParser::Kind::Nil, "NIL"},
      {0, 1, false, true, 1, CtrlWordParser::Kind::Def, "DEF8"},
      {1, 3, true, true, 1, CtrlWordParser::Kind::Both, "BOTH8(2, 3)"},
      {15, 15, true, true, 1, CtrlWordParser::Kind::Both, "BOTH8(4, 15)"},      // 8 bits
      {31, 15, true, true, 2, CtrlWordParser::Kind::Both, "BOTH16(4, 15)"},     // 9 bits
      {255, 255, true, true, 2, CtrlWordParser::Kind::Both, "BOTH16(8, 255)"},  // 16 bits
      {511, 255, true, true, 4, CtrlWordParser::Kind::Both, "BOTH32(8, 255)"},  // 17 bits
      {0, 5, true, true, 1, CtrlWordParser::Kind::Def, "DEF8"},                 // every repetition level 0
      {300, 0, true, false, 2, CtrlWordParser::Kind::Rep, "REP16"},
  };
  std::mt19937 rng(7);
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.max_rep << "/" << tc.max_def);
    Levels rep, def;
    for (int i = 0; i < 50; ++i) {
      rep.push_back(tc.max_rep ? rng() % (tc.max_rep + 1) : 0);
      def.push_back(tc.max_def ? rng() % (tc.max_def + 1) : 0);
    }
    // Makes sure that the largest repetition level, which fills its whole bit width, is written at
    // least once.
    rep.back() = tc.max_rep;
    auto w = ControlWordWriter::make(tc.rep ? &rep : nullptr, tc.max_rep, tc.def ? &def : nullptr, tc.max_def);
    EXPECT_EQ(w.bytes_per_word(), tc.bytes);
    std::vector<uint8_t> out;
    for (int i = 0; i < 50; ++i) w.write_next(out);
    EXPECT_EQ(out.size(), 50 * tc.bytes);
    // The parser is built from the two bit widths alone and has to arrive at the same word size as
    // the writer.
    auto p = CtrlWordParser::make(w.bits_rep(), w.bits_def());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->kind(), tc.kind);
    EXPECT_EQ(pv::debug_string(*p), tc.text);
    EXPECT_EQ(p->bytes_per_word(), tc.bytes);
    Levels rep_back, def_back;
    for (size_t i = 0; i < 50; ++i) p->parse_word(out.data() + i * tc.bytes, rep_back, def_back);
    // Levels whose maximum is 0 are not stored, and the parser appends nothing for them, so there
    // is nothing to compare.
    if (p->has_rep()) EXPECT_EQ(rep_back, rep);
    if (p->has_def()) EXPECT_EQ(def_back, def);
  }
  // repetition 1 over definition 3 with 1 + 2 bits is the byte 0x07
  Levels r{1}, d{3};
  auto w = ControlWordWriter::make(&r, 1, &d, 3);
  std::vector<uint8_t> out;
  w.write_next(out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x07}));

  // Stored widths wider than a level: 4-byte words whose low 16 bits are
  // read; widths above 255, or a split that would shift the whole word,
  // are damage.
  struct Stored {
    uint32_t bits_rep, bits_def;
    bool parses;
    uint16_t rep, def;
  };
  // The bytes are read little-endian. With a 12/20 split the repetition is 0xABCD1234 >> 20 =
  // 0xABC; the low 20 bits are 0xD1234, of which a 16-bit level keeps 0x1234. A split of 1/32
  // would need a 32-bit shift of a 32-bit word, which C++ leaves undefined.
  const uint8_t word[4] = {0x34, 0x12, 0xCD, 0xAB};  // 0xABCD1234
  for (const auto& c : {Stored{17, 0, true, 0x1234, 0}, Stored{0, 255, true, 0, 0x1234},
                        Stored{12, 20, true, 0xABC, 0x1234}, Stored{256, 0, false, 0, 0},
                        Stored{0, 256, false, 0, 0}, Stored{1, 32, false, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.bits_rep << "/" << c.bits_def);
    auto p = CtrlWordParser::make(c.bits_rep, c.bits_def);
    if (!c.parses) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().kind(), vexil_core::ErrorKind::CorruptFile);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(p->bytes_per_word(), 4u);
    EXPECT_EQ(pv::debug_string(*p), c.bits_rep == 0 ? "DEF32" : c.bits_def == 0 ? "REP32" : "BOTH32(20, 1048575)");
    Levels rep_back, def_back;
    p->parse_word(word, rep_back, def_back);
    EXPECT_EQ(rep_back, c.bits_rep ? Levels{c.rep} : Levels{});
    EXPECT_EQ(def_back, c.bits_def ? Levels{c.def} : Levels{});
  }
}

// Random nested nullable lists: levels and back give the same structure.
TEST(V21Levels, RandomNestedListsRoundTrip) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Outer list of inner list of items, with nulls and empties at each level.
    size_t n_outer = rng() % 6;
    std::vector<int32_t> outer{0}, inner{0};
    std::vector<bool> outer_valid, inner_valid, item_valid;
    for (size_t i = 0; i < n_outer; ++i) {
      bool valid = rng() % 4 != 0;
      // A null list gets length 0, here and for the inner lists. Items under a null list are
      // dropped by the collector, and the offsets read back could then not equal those written.
      size_t len = valid ? rng() % 3 : 0;
      outer_valid.push_back(valid);
      for (size_t j = 0; j < len; ++j) {
        bool iv = rng() % 4 != 0;
        size_t ilen = iv ? rng() % 3 : 0;
        inner_valid.push_back(iv);
        for (size_t k = 0; k < ilen; ++k) item_valid.push_back(rng() % 3 != 0);
        inner.push_back(static_cast<int32_t>(item_valid.size()));
      }
      // Outer offsets count inner lists, whereas inner offsets count items.
      outer.push_back(static_cast<int32_t>(inner_valid.size()));
    }
    RepDefCollector c;
    c.add_list_offsets(std::span<const int32_t>(outer), bits(outer_valid));
    c.add_list_offsets(std::span<const int32_t>(inner), bits(inner_valid));
    c.add_validity(bits(item_valid));
    auto s = serialize_levels({c});
    auto meaning = std::make_shared<const std::vector<K>>(s.def_meaning);
    std::vector<LevelUnraveler> pages;
    // Absent definition levels have to stay absent: the empty vector from `get()` would not match
    // the number of repetition levels.
    pages.emplace_back(get(s.rep_levels), s.def_levels ? std::optional<Levels>(get(s.def_levels)) : std::nullopt,
                       meaning, item_valid.size());
    CompositeLevelUnraveler u(std::move(pages));
    auto items = u.unravel_item_validity(item_valid.size());
    ASSERT_TRUE(items.has_value());
    // No buffer means that no item is null, so the generated validity must not contain a false.
    if (items->has_value()) {
      EXPECT_EQ(to_bools(*items), item_valid);
    } else {
      EXPECT_EQ(std::count(item_valid.begin(), item_valid.end(), false), 0);
    }
    auto in = u.unravel_list_offsets(false);
    ASSERT_TRUE(in.has_value()) << in.error().display();
    EXPECT_EQ(in->offsets, std::vector<int64_t>(inner.begin(), inner.end()));
    // Offsets are compared in every round, validity when a buffer comes back, since a layer
    // without nulls may yield none.
    if (in->validity) EXPECT_EQ(to_bools(in->validity), inner_valid);
    // The outer lists can be read only now, from the levels that the inner read left behind.
    auto out = u.unravel_list_offsets(false);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->offsets, std::vector<int64_t>(outer.begin(), outer.end()));
    if (out->validity) EXPECT_EQ(to_bools(out->validity), outer_valid);
  }
}

}  // namespace
}  // namespace vexil_encoding::repdef
