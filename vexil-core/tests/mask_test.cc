#include "vexil_core/utils/mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vexil_core::utils::mask {
namespace {

std::vector<uint8_t> ser(const RowIdTreeMap& m) {
  std::vector<uint8_t> out;
  row_id_tree_map_serialize_into(m, out);
  return out;
}
Bitmap bm(std::initializer_list<uint32_t> v) {
  Bitmap b;
  for (uint32_t x : v) b.add(x);
  return b;
}
uint64_t addr(uint32_t f, uint32_t o) { return (uint64_t(f) << 32) | o; }

TEST(RowIdTreeMapTest, SerializedFixtures) {
  struct Case {
    RowIdTreeMap map;
    std::vector<uint8_t> bytes;
  };
  RowIdTreeMap full7, part3, empty_partial;
  row_id_tree_map_insert_fragment(full7, 7);
  row_id_tree_map_insert_bitmap(part3, 3, bm({1, 2}));
  row_id_tree_map_insert_bitmap(empty_partial, 1, Bitmap());
  Case cases[] = {
      {RowIdTreeMap{}, {0, 0, 0, 0}},
      {full7, {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
      {part3, {0x01, 0, 0, 0, 0x03, 0, 0,    0, 0x14, 0, 0, 0, 0x3a, 0x30, 0,    0,
               0x01, 0, 0, 0, 0,    0, 0x01, 0, 0x10, 0, 0, 0, 0x01, 0,    0x02, 0}},
      {empty_partial, {1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0x3a, 0x30, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ser(c.map), c.bytes);
    EXPECT_EQ(row_id_tree_map_serialized_size(c.map), c.bytes.size());
    auto back = row_id_tree_map_deserialize_from(c.bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, c.map);
  }
  // A fixed region that is too short.
  std::vector<uint8_t> small(10);
  auto r = row_id_tree_map_serialize_into(part3, std::span<uint8_t>(small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().boxed()->display(), "failed to write whole buffer");
}

// Bitmaps are written without runs (cookie 12346) unless their run-free
// form would be larger than the threshold: only sets of hundreds of
// millions of rows in one fragment keep their runs.
TEST(RowIdTreeMapTest, RunsOnlyForVeryLargeBitmaps) {
  auto cookie_of = [](const Bitmap& b) {
    RowIdTreeMap m;
    row_id_tree_map_insert_bitmap(m, 2, b);
    const auto bytes = ser(m);
    return uint32_t(bytes[12]) | uint32_t(bytes[13]) << 8;
  };
  Bitmap dense;
  dense.addRange(0, 16u << 20);  // 16 Mi rows: 2 MiB without runs
  dense.runOptimize();
  EXPECT_EQ(cookie_of(dense), 12346u);
  Bitmap huge;
  huge.addRange(0, 0xffffffffull);  // every row but the last of a fragment
  EXPECT_GT(bitmap_portable_size_no_runs(huge), kRunFormThreshold);
  EXPECT_EQ(cookie_of(huge), 12347u);
}

TEST(RowIdTreeMapTest, RunFreeFormIsTheLibrarysOwnForRunFreeBitmaps) {
  // The run-free form is the library's portable form of a bitmap holding
  // the same values without run containers: arrays up to 4,096 values, bit
  // sets past that, several pieces of values per container.
  struct Case {
    const char* name;
    std::function<void(Bitmap&)> fill;
  };
  const std::vector<Case> cases = {
      {"empty", [](Bitmap&) {}},
      {"one value", [](Bitmap& b) { b.add(7); }},
      {"array of 4096",
       [](Bitmap& b) {
         for (uint32_t i = 0; i < 4096; ++i) b.add(i * 16);
       }},
      {"bit set of 4097",
       [](Bitmap& b) {
         for (uint32_t i = 0; i < 4097; ++i) b.add(i * 15);
       }},
      {"runs beside arrays and bit sets",
       [](Bitmap& b) {
         b.addRange(65000, 140000);
         b.addRange(300000, 300500);
         for (uint32_t i = 0; i < 3000; ++i) b.add(400000 + 3 * i);   // an array
         for (uint32_t i = 0; i < 10000; ++i) b.add(600000 + 6 * i);  // a bit set
         b.runOptimize();
       }},
      {"spread over many containers",
       [](Bitmap& b) {
         uint32_t x = 12345;
         for (int i = 0; i < 90000; ++i) {
           x = x * 1103515245u + 12345u;
           b.add(x % 3000000);
         }
       }},
      {"top of the range",
       [](Bitmap& b) {
         b.add(0xffffffffu);
         b.addRange(0xfffff000ull, 0xfffff800ull);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b;
    c.fill(b);
    Bitmap plain;
    for (uint32_t v : b) plain.add(v);
    std::vector<uint8_t> expected(plain.getSizeInBytes(true));
    plain.write(reinterpret_cast<char*>(expected.data()), true);
    std::vector<uint8_t> bytes = {0xaa};  // written after what the vector holds
    bitmap_serialize_portable_no_runs(b, bytes);
    ASSERT_EQ(bytes.size(), 1 + expected.size());
    EXPECT_EQ(bytes[0], 0xaa);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 1));
    EXPECT_EQ(bitmap_portable_size_no_runs(b), expected.size());
  }
}

TEST(RowIdTreeMapTest, BitsetContainerAndRunVariant) {
  // A container above 4096 values is a 1024-word bit block.
  Bitmap big;
  big.addRange(0, 5000);
  big.add(70000);
  std::vector<uint8_t> bytes;
  bitmap_serialize_portable_no_runs(big, bytes);
  ASSERT_EQ(bytes.size(), 8u + 16 + 8192 + 2);
  EXPECT_EQ(bytes.size(), bitmap_portable_size_no_runs(big));
  EXPECT_EQ(bytes[10] | (bytes[11] << 8), 4999);  // cardinality - 1 of the first container
  EXPECT_EQ(bitmap_deserialize_portable(bytes).value(), big);
  // The library's own form of a run-optimised bitmap (cookie 12347) reads.
  Bitmap runs;
  runs.addRange(10, 60000);
  runs.addRange(100000, 100100);
  runs.runOptimize();
  std::vector<uint8_t> rb(runs.getSizeInBytes(true));
  runs.write(reinterpret_cast<char*>(rb.data()), true);
  EXPECT_EQ(rb[0] | (rb[1] << 8), 12347);
  EXPECT_EQ(bitmap_deserialize_portable(rb).value(), runs);
  // Hand-made run form with four containers (offsets present).
  std::vector<uint8_t> four = {0x3b, 0x30, 0x03, 0x00, 0x0f};
  for (int k = 0; k < 4; ++k) four.insert(four.end(), {uint8_t(k), 0, 2, 0});  // key k, card 3
  for (int k = 0; k < 4; ++k) four.insert(four.end(), {0, 0, 0, 0});
  for (int k = 0; k < 4; ++k) four.insert(four.end(), {1, 0, 5, 0, 2, 0});  // one run 5..7
  Bitmap expect;
  for (uint32_t k = 0; k < 4; ++k) expect.addRange((k << 16) + 5, (k << 16) + 8);
  EXPECT_EQ(bitmap_deserialize_portable(four).value(), expect);
}

TEST(RowIdTreeMapTest, MalformedInputsRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto entry = [](const std::vector<uint8_t>& bitmap) {
    std::vector<uint8_t> b = {1, 0, 0, 0, 3, 0, 0, 0, uint8_t(bitmap.size()), 0, 0, 0};
    for (uint8_t x : bitmap) b.push_back(x);
    return b;
  };
  Case cases[] = {
      {{1, 0, 0}, "failed to fill whole buffer"},
      {{1, 0, 0, 0, 3, 0, 0, 0}, "failed to fill whole buffer"},
      {{1, 0, 0, 0, 3, 0, 0, 0, 20, 0, 0, 0, 0x3a, 0x30}, "failed to fill whole buffer"},
      {entry({1, 2, 3, 4}), "unknown cookie value"},
      {entry({0x3a, 0x30, 0, 0, 0x01, 0x00, 0x01, 0x00}), "size is greater than supported"},
      {entry({0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 1, 0}), "failed to fill whole buffer"},
      {entry({0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0, 0, 2, 0, 1, 0}),
       "invalid data: array values not strictly ascending"},
      {entry({0x3b, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0xff, 0x0f, 0x01, 0x00, 0x01, 0xf0, 0xff, 0x0f}),
       "invalid data: run passes 65535"},
  };
  for (const auto& c : cases) {
    auto r = row_id_tree_map_deserialize_from(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::IO);
    EXPECT_EQ(r.error().boxed()->display(), c.message);
  }
  // A bit block whose population differs from its cardinality.
  std::vector<uint8_t> bits = {0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0x00, 0x10, 16, 0, 0, 0};  // card 4097
  bits.resize(bits.size() + 8192, 0);
  bits[16] = 1;
  auto r = bitmap_deserialize_portable(bits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().boxed()->display(), "invalid data: bitset population differs from its cardinality");
}

TEST(RowIdTreeMapTest, ReadingRules) {
  std::vector<uint8_t> twice = {2, 0, 0, 0, 5, 0,    0,    0, 0, 0, 0, 0, 5, 0,    0,
                                0, 8, 0, 0, 0, 0x3a, 0x30, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
  auto m = row_id_tree_map_deserialize_from(twice).value();
  ASSERT_EQ(m.inner.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Bitmap>(m.inner.at(5)));
}

TEST(RowIdTreeMapTest, SetOperations) {
  RowIdTreeMap m;
  EXPECT_TRUE(row_id_tree_map_insert(m, addr(1, 4)));
  EXPECT_FALSE(row_id_tree_map_insert(m, addr(1, 4)));
  row_id_tree_map_insert_fragment(m, 3);
  EXPECT_FALSE(row_id_tree_map_insert(m, addr(3, 9)));
  EXPECT_FALSE(row_id_tree_map_len(m));
  EXPECT_FALSE(row_id_tree_map_row_ids(m));
  EXPECT_TRUE(row_id_tree_map_remove(m, addr(1, 4)));
  EXPECT_EQ(m.inner.count(1), 0u);
  EXPECT_TRUE(row_id_tree_map_remove(m, addr(3, 4)));
  const auto& b = std::get<Bitmap>(m.inner.at(3));
  EXPECT_EQ(b.cardinality(), 4294967295u);
  EXPECT_FALSE(b.contains(4));
  // A full fragment less one row stays small in memory and in its serial form.
  EXPECT_LT(b.getSizeInBytes(true), 1u << 20);
  auto bytes = ser(m);
  EXPECT_LT(bytes.size(), 1u << 20);
  EXPECT_EQ(row_id_tree_map_deserialize_from(bytes).value(), m);
  // The estimate keeps its run-free definition.
  EXPECT_GT(row_id_tree_map_size_estimate(m), size_t(512) << 20);

  RowIdTreeMap p3, f3;
  row_id_tree_map_insert_bitmap(p3, 3, bm({1, 2}));
  row_id_tree_map_insert_fragment(f3, 3);
  RowIdTreeMap u = p3;
  row_id_tree_map_union_assign(u, f3);
  EXPECT_TRUE(std::holds_alternative<Full>(u.inner.at(3)));
  RowIdTreeMap i1, i2;
  row_id_tree_map_insert_fragment(i1, 3);
  row_id_tree_map_insert_bitmap(i1, 4, bm({1}));
  row_id_tree_map_insert_bitmap(i2, 3, bm({5}));
  row_id_tree_map_insert_bitmap(i2, 4, bm({2}));
  row_id_tree_map_intersect_assign(i1, i2);
  ASSERT_EQ(i1.inner.size(), 1u);
  EXPECT_EQ(std::get<Bitmap>(i1.inner.at(3)), bm({5}));
  RowIdTreeMap d = f3;
  row_id_tree_map_difference_assign(d, f3);
  EXPECT_TRUE(d.inner.empty());
  EXPECT_EQ(row_id_tree_map_size_estimate(RowIdTreeMap{}), 0u);
  RowIdTreeMap ten;
  Bitmap zero_to_nine;
  zero_to_nine.addRange(0, 10);
  row_id_tree_map_insert_bitmap(ten, 1, zero_to_nine);
  EXPECT_EQ(row_id_tree_map_size_estimate(ten) - row_id_tree_map_size_estimate(f3), 8u + 8 + 20);
}

// Addresses put in at once, unordered and repeated, give the set their
// inserts one by one give; a fragment already whole stays whole.
TEST(RowIdTreeMapTest, ManyAddressesAtOnce) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> spread;
  for (int i = 0; i < 5000; ++i) spread.push_back(addr(uint32_t(rng() % 4), uint32_t(rng() % 200000)));
  spread.push_back(spread.front());
  std::vector<uint64_t> far;
  for (int i = 0; i < 700; ++i) far.push_back(addr(i % 2 ? 4294967295u : 0, uint32_t(rng())));
  // Offsets 0..70,000 of one fragment shuffled, some twice, and one far
  // off: containers past the size of a sorted array.
  std::vector<uint64_t> dense;
  for (uint32_t o = 0; o <= 70000; ++o) dense.push_back(addr(5, o));
  for (uint32_t o = 0; o < 70000; o += 7) dense.push_back(addr(5, o));
  dense.push_back(addr(5, 1000000));
  std::shuffle(dense.begin(), dense.end(), rng);
  // Most offsets of fragments 0, 2 and 7 (none of those between), shuffled,
  // some twice: offsets at each end of a 64-row word, and a last fragment
  // whose one row lies at offset 0.
  std::vector<uint64_t> dense_fragments;
  for (uint32_t f : {0u, 2u})
    for (uint32_t o = 0; o < 3000; ++o)
      if (o % 5 != 3) dense_fragments.push_back(addr(f, o));
  for (uint32_t o : {63u, 64u, 127u, 2999u}) dense_fragments.push_back(addr(2, o));
  dense_fragments.push_back(addr(7, 0));
  std::shuffle(dense_fragments.begin(), dense_fragments.end(), rng);
  // Values that differ in a few scattered bits only.
  std::vector<uint64_t> scattered_bits;
  for (int i = 0; i < 600; ++i) {
    const uint64_t r = rng();
    scattered_bits.push_back((r & 1) | ((r >> 1 & 1) << 9) | ((r >> 2 & 1) << 40) | ((r >> 3 & 1) << 63));
  }
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"none", {}},
      {"one", {addr(2, 7)}},
      {"descending with repeats", {addr(3, 9), addr(3, 9), addr(1, 0), addr(0, 4294967295u), addr(0, 1)}},
      {"spread over fragments", spread},
      {"the first and last fragment ids", far},
      {"dense containers with repeats", dense},
      {"dense fragments with gaps between", dense_fragments},
      {"a few scattered bits apart", scattered_bits},
  };
  for (const auto& [name, addrs] : cases) {
    RowIdTreeMap one_by_one, at_once;
    row_id_tree_map_insert_fragment(one_by_one, 1);
    row_id_tree_map_insert_fragment(at_once, 1);
    // A fragment holding rows already takes the new ones beside them.
    row_id_tree_map_insert(one_by_one, addr(2, 5));
    row_id_tree_map_insert(at_once, addr(2, 5));
    for (uint64_t a : addrs) row_id_tree_map_insert(one_by_one, a);
    row_id_tree_map_insert_many(at_once, addrs);
    EXPECT_EQ(at_once, one_by_one) << name;
    EXPECT_TRUE(std::holds_alternative<Full>(at_once.inner.at(1))) << name;
    // The addresses listed ascending, each once, as a comparison sort gives them.
    std::vector<uint64_t> sorted = addrs, want = addrs;
    sort_row_addresses(sorted);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(sorted, want) << name;
  }
}

// Many sets combined in one pass hold the rows, and the counts, of the sets
// folded in one after another: small sets that fill dense containers,
// sets of runs, a set with a fragment of its own, a whole fragment.
TEST(RowIdTreeMapTest, ManySetsUnitedAtOnce) {
  std::mt19937_64 rng(5);
  auto random_sets = [&](size_t count, uint32_t fragments, uint32_t span, size_t rows_each) {
    std::vector<RowIdTreeMap> sets(count);
    for (auto& s : sets)
      for (size_t k = 0; k < rows_each; ++k)
        row_id_tree_map_insert(s, addr(uint32_t(rng() % fragments), uint32_t(rng() % span)));
    return sets;
  };
  std::vector<RowIdTreeMap> runs(3);
  for (uint32_t k = 0; k < runs.size(); ++k) {
    Bitmap b;
    b.addRange(k * 50000, k * 50000 + 70000);
    row_id_tree_map_insert_bitmap(runs[k], 2, b);
  }
  row_id_tree_map_insert_bitmap(runs[1], 9, bm({3, 4}));
  std::vector<RowIdTreeMap> with_whole = random_sets(40, 3, 1000, 5);
  row_id_tree_map_insert_fragment(with_whole[17], 1);
  const std::vector<std::pair<std::string, std::vector<RowIdTreeMap>>> cases = {
      {"none", {}},
      {"one", random_sets(1, 2, 100, 3)},
      // 3,000 sets of 10 rows: containers pass the array size as they fill.
      {"thousands of small sets", random_sets(3000, 4, 200000, 10)},
      // The same within a narrow span: their offsets are united in a bit
      // array.
      {"thousands of small sets close together", random_sets(3000, 2, 20000, 10)},
      {"runs overlapping", runs},
      {"a whole fragment among them", with_whole},
  };
  for (const auto& [name, sets] : cases) {
    std::vector<const RowIdTreeMap*> ptrs;
    RowIdTreeMap folded;
    for (const auto& s : sets) {
      ptrs.push_back(&s);
      row_id_tree_map_union_assign(folded, s);
    }
    const RowIdTreeMap united = row_id_tree_map_union_all(ptrs);
    EXPECT_EQ(united, folded) << name;
    EXPECT_EQ(row_id_tree_map_len(united), row_id_tree_map_len(folded)) << name;
    for (const auto& [frag, sel] : united.inner)
      if (const auto* b = std::get_if<Bitmap>(&sel)) {
        EXPECT_EQ(b->cardinality(), std::get<Bitmap>(folded.inner.at(frag)).cardinality()) << name;
        EXPECT_EQ(ser(RowIdTreeMap{{{frag, *b}}}), ser(RowIdTreeMap{{{frag, folded.inner.at(frag)}}})) << name;
      }
  }
}

TEST(RowIdMaskTest, SelectionAndArrowForm) {
  EXPECT_TRUE(row_id_mask_selected(RowIdMask{}, addr(9, 9)));
  EXPECT_FALSE(row_id_mask_selected(RowIdMask::allow_nothing(), addr(9, 9)));
  RowIdMask m;
  m.allow_list.emplace();
  row_id_tree_map_insert_fragment(*m.allow_list, 3);
  m.block_list.emplace();
  row_id_tree_map_insert(*m.block_list, addr(3, 4));
  EXPECT_TRUE(row_id_mask_selected(m, addr(3, 5)));
  EXPECT_FALSE(row_id_mask_selected(m, addr(3, 4)));
  for (const RowIdMask& mask : {RowIdMask{}, m}) {
    auto arr = row_id_mask_into_arrow(mask).value();
    ASSERT_EQ(arr->len(), 2);
    EXPECT_EQ(arr->is_null(0), !mask.block_list);
    EXPECT_EQ(arr->is_null(1), !mask.allow_list);
    EXPECT_EQ(row_id_mask_from_arrow(*arr).value(), mask);
  }
  EXPECT_EQ(row_id_mask_into_arrow(RowIdMask{}).value()->value_data().size(), 0u);
  auto one = pv::columnar::BinaryArray::from_values({"x"});
  EXPECT_EQ(row_id_mask_from_arrow(*one).error().kind(), ErrorKind::InvalidInput);
}

// Brute-force model: a mask over a small universe of addresses.
using Model = std::set<uint64_t>;
constexpr uint32_t kFrags = 3, kOffsets = 12;

Model model_of(const RowIdMask& m) {
  Model out;
  for (uint32_t f = 0; f < kFrags; ++f)
    for (uint32_t o = 0; o < kOffsets; ++o)
      if (row_id_mask_selected(m, addr(f, o))) out.insert(addr(f, o));
  return out;
}

RowIdTreeMap random_map(std::mt19937& rng) {
  RowIdTreeMap m;
  for (uint32_t f = 0; f < kFrags; ++f) {
    switch (rng() % 4) {
      case 0:
        break;
      case 1:
        row_id_tree_map_insert_fragment(m, f);
        break;
      default: {
        Bitmap b;
        for (uint32_t o = 0; o < kOffsets; ++o)
          if (rng() % 2) b.add(o);
        row_id_tree_map_insert_bitmap(m, f, std::move(b));
      }
    }
  }
  return m;
}

RowIdMask random_mask(std::mt19937& rng) {
  RowIdMask m;
  if (rng() % 2) m.allow_list = random_map(rng);
  if (rng() % 2) m.block_list = random_map(rng);
  return m;
}

TEST(RowIdMaskTest, AndOrMatchSetModel) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 500; ++i) {
    RowIdMask a = random_mask(rng), b = random_mask(rng);
    Model ma = model_of(a), mb = model_of(b);
    Model want_and, want_or = ma;
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(want_and, want_and.end()));
    want_or.insert(mb.begin(), mb.end());
    // Rows outside the universe: a mask keeps them iff it has no allow list
    // (or a Full fragment); check one such row too.
    const uint64_t outside = addr(1, 1000);
    bool a_out = row_id_mask_selected(a, outside), b_out = row_id_mask_selected(b, outside);
    RowIdMask and_m = row_id_mask_and(a, b);
    RowIdMask or_m = row_id_mask_or(std::move(a), std::move(b));
    ASSERT_EQ(model_of(and_m), want_and) << "case " << i;
    ASSERT_EQ(model_of(or_m), want_or) << "case " << i;
    ASSERT_EQ(row_id_mask_selected(and_m, outside), a_out && b_out) << "case " << i;
    ASSERT_EQ(row_id_mask_selected(or_m, outside), a_out || b_out) << "case " << i;
  }
}

}  // namespace
}  // namespace vexil_core::utils::mask
