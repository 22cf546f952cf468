#include "vexil_core/utils/derived.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vexil_core::utils {
namespace {

std::string key_of(size_t i) { return "k" + std::to_string(i); }

// Writers put values under the same keys at once while readers look every
// key up: a key holds the first value put under it, every put hands back
// that value, and a reader sees nothing or that value, never another.
TEST(DerivedValuesTest, LookupsBesidePutsSeeOnlyTheFirstValueOfAKey) {
  DerivedValues values;
  constexpr size_t kKeys = 300;
  constexpr int kWriters = 4;
  // kept[i]: the value every put of key i handed back, per writer.
  std::vector<std::vector<std::shared_ptr<const void>>> kept(kWriters, std::vector<std::shared_ptr<const void>>(kKeys));
  std::atomic<bool> writing{true};
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        for (size_t i = 0; i < kKeys; ++i) {
          // Read in place, the value is the one a held look-up finds.
          const size_t* in_place = values.find_as<size_t>(key_of(i));
          auto v = values.get_as<size_t>(key_of(i));
          if (in_place && v.get() != in_place) wrong.fetch_add(1);
          if (!v) continue;
          // Every value put under key i is i plus a multiple of kKeys.
          if (*v % kKeys != i) wrong.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (size_t i = 0; i < kKeys; ++i)
        kept[w][i] = values.put(key_of(i), std::make_shared<const size_t>(i + kKeys * size_t(w)));
    });
  }
  for (auto& t : writers) t.join();
  writing.store(false);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(values.size(), kKeys);
  for (size_t i = 0; i < kKeys; ++i) {
    auto now = values.get(key_of(i));
    ASSERT_NE(now, nullptr) << i;
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kept[w][i].get(), now.get()) << "key " << i << " writer " << w;
  }
}

TEST(DerivedValuesTest, NullIsNeverKeptAndTheBoundHandsValuesBackUnkept) {
  DerivedValues values;
  EXPECT_EQ(values.put("absent", nullptr), nullptr);
  EXPECT_EQ(values.get("absent"), nullptr);
  EXPECT_EQ(values.size(), 0u);
  for (size_t i = 0; i < DerivedValues::kMaxKeys; ++i) values.put(key_of(i), std::make_shared<const size_t>(i));
  EXPECT_EQ(values.size(), DerivedValues::kMaxKeys);
  auto extra = std::make_shared<const size_t>(7);
  EXPECT_EQ(values.put("one more", extra), extra);
  EXPECT_EQ(values.get("one more"), nullptr);
  EXPECT_EQ(values.find_as<size_t>("one more"), nullptr);
  // A value handed back unkept is held by its holder alone.
  DerivedValues::Held<size_t> held(std::move(extra));
  EXPECT_EQ(*held, 7u);
  EXPECT_EQ(*values.find_as<size_t>(key_of(5)), 5u);
  // Keys already held still answer, the first value put.
  EXPECT_EQ(*values.get_as<size_t>(key_of(0)), 0u);
  EXPECT_EQ(*values.get_as<size_t>(key_of(DerivedValues::kMaxKeys - 1)), DerivedValues::kMaxKeys - 1);
  EXPECT_EQ(*values.put_as<size_t>(key_of(3), std::make_shared<const size_t>(99)), 3u);
  EXPECT_EQ(values.size(), DerivedValues::kMaxKeys);
}

}  // namespace
}  // namespace vexil_core::utils
