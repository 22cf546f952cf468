/*
 * Checks the metadata cache through its handles: values are stored and looked up by path and type,
 * and the tests read back sizes, hit counts, weights and rendered text. Small local types serve as
 * the cached values, one of them claiming whatever deep size a test needs. Each test makes its own
 * caches, but the steps within a test build on one another, since insertions, replacements and
 * lookups change what the later checks see.
 */
#include "vexil_core/cache.h"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

namespace vexil_core::cache {
namespace {

struct A {
  int v;
};
struct B {
  std::string s;
};
struct Heavy {
  size_t bytes;
};
// Reports the size a test asked for instead of measuring memory, so a value can claim 2^40 bytes
// without allocating them. The cache's figures add sizeof(Heavy) on top.
size_t vexil_deep_size(const Heavy& h) { return h.bytes; }

TEST(MetadataCacheTest, KeysByPathAndType) {
  auto c = metadata_cache_new(16);
  metadata_cache_insert<A>(c, "p", std::make_shared<const A>(A{1}));
  metadata_cache_insert<B>(c, "p", std::make_shared<const B>(B{"b"}));
  EXPECT_EQ(metadata_cache_get<A>(c, "p")->v, 1);
  EXPECT_EQ(metadata_cache_get<B>(c, "p")->s, "b");
  metadata_cache_insert<A>(c, "p", std::make_shared<const A>(A{2}));
  EXPECT_EQ(metadata_cache_get<A>(c, "p")->v, 2);
  EXPECT_EQ(metadata_cache_get<A>(c, "q"), nullptr);
  EXPECT_EQ(metadata_cache_size(c), 2u);
  // Three lookups of p succeeded and the one of q failed. The counters are read before the base
  // path checks, whose lookups would add to them.
  EXPECT_EQ(c.cache->hits(), 3u);
  EXPECT_EQ(c.cache->misses(), 1u);

  // The new handle shares its store with c and puts a/ before its paths: x/y stored here is a/x/y
  // there.
  auto based = c.with_base_path("a");
  metadata_cache_insert<A>(based, "x/y", std::make_shared<const A>(A{3}));
  EXPECT_EQ(metadata_cache_get<A>(based, "x/y")->v, 3);
  EXPECT_EQ(metadata_cache_get<A>(c, "a/x/y")->v, 3);
  EXPECT_EQ(metadata_cache_get<A>(c.with_base_path("b"), "x/y"), nullptr);
  EXPECT_EQ(utils::path::child_path("a", ""), "a");
  EXPECT_EQ(utils::path::child_path("", "x/y"), "x/y");
}

// Both forms of the cache's rendering: switched off, and a store with one
// entry under a base path, whose record nests like any other value.
TEST(MetadataCacheTest, DebugRendering) {
  auto stored = metadata_cache_new(16).with_base_path("a");
  metadata_cache_insert<A>(stored, "p", std::make_shared<const A>(A{1}));
  struct Case {
    const char* what;
    FileMetadataCache cache;
    std::string compact;
    std::string pretty;
  };
  const std::vector<Case> cases = {
      {"switched off", metadata_cache_no_store(), "FileMetadataCache { cache: None, base_path: None }",
       "FileMetadataCache {\n    cache: None,\n    base_path: None,\n}"},
      {"one entry", stored,
       "FileMetadataCache { cache: Some(Cache { items: 1, capacity: 16 }), base_path: Some(\"a\") }",
       "FileMetadataCache {\n"
       "    cache: Some(\n"
       "        Cache {\n"
       "            items: 1,\n"
       "            capacity: 16,\n"
       "        },\n"
       "    ),\n"
       "    base_path: Some(\n"
       "        \"a\",\n"
       "    ),\n"
       "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::debug_string(c.cache), c.compact) << c.what;
    EXPECT_EQ(pv::debug_string_pretty(c.cache), c.pretty) << c.what;
  }
}

TEST(MetadataCacheTest, NoStoreCachesNothing) {
  auto c = metadata_cache_no_store();
  metadata_cache_insert<A>(c, "p", std::make_shared<const A>(A{1}));
  EXPECT_EQ(metadata_cache_get<A>(c, "p"), nullptr);
  EXPECT_EQ(metadata_cache_size(c), 0u);
  EXPECT_EQ(metadata_cache_deep_size(c), 0u);
}

TEST(MetadataCacheTest, CapacityAndWeigher) {
  auto items = metadata_cache_new(256);
  for (int i = 0; i < 1000; ++i) metadata_cache_insert<A>(items, std::to_string(i), std::make_shared<const A>(A{i}));
  EXPECT_EQ(metadata_cache_size(items), 256u);
  EXPECT_NE(metadata_cache_get<A>(items, "999"), nullptr);
  EXPECT_EQ(metadata_cache_get<A>(items, "0"), nullptr);

  SizedRecord huge{std::make_shared<const Heavy>(Heavy{size_t(1) << 40}),
                   [](const void* p) { return sized_record_size(*static_cast<const Heavy*>(p)); }};
  // The size is over 2^40, more than a 32-bit weight can hold, so it stops at 2^32 - 1 and does
  // not wrap to a small number.
  EXPECT_EQ(metadata_cache_weigher(huge), 4294967295u);

  auto bytes = metadata_cache_with_capacity(1000, CapacityMode::Bytes);
  for (int i = 0; i < 5; ++i)
    metadata_cache_insert<Heavy>(bytes, std::to_string(i), std::make_shared<const Heavy>(Heavy{300}));
  EXPECT_LE(bytes.cache->total_weight(), 1000u);
  // With an 8-byte size_t each entry weighs 308: three make 924, and a fourth would bring 1232,
  // over the bound of 1000.
  EXPECT_EQ(metadata_cache_size(bytes), 3u);
  EXPECT_EQ(metadata_cache_deep_size(bytes), 3 * (300 + sizeof(Heavy)));

  // Counted by entries and bounded in deep size: the oldest go until both
  // bounds hold; an entry deeper than the byte bound is not kept and drops
  // nothing.
  auto both = metadata_cache_new(256, 1000);
  for (int i = 0; i < 5; ++i)
    metadata_cache_insert<Heavy>(both, std::to_string(i), std::make_shared<const Heavy>(Heavy{300}));
  EXPECT_EQ(metadata_cache_size(both), 3u);
  EXPECT_EQ(both.cache->held_bytes(), 3 * (300 + sizeof(Heavy)));
  // Keys 0 and 1 made room for 3 and 4, leaving 2, 3 and 4.
  EXPECT_EQ(metadata_cache_get<Heavy>(both, "1"), nullptr);
  EXPECT_NE(metadata_cache_get<Heavy>(both, "4"), nullptr);
  metadata_cache_insert<Heavy>(both, "huge", std::make_shared<const Heavy>(Heavy{5000}));
  EXPECT_EQ(metadata_cache_get<Heavy>(both, "huge"), nullptr);
  EXPECT_EQ(metadata_cache_size(both), 3u);
  // Replacing an entry gives its bytes back.
  metadata_cache_insert<Heavy>(both, "4", std::make_shared<const Heavy>(Heavy{10}));
  // Keys 2 and 3 stay at 308 each and the new 4 takes 18, 634 in all with an 8-byte size_t.
  EXPECT_EQ(both.cache->held_bytes(), 2 * (300 + sizeof(Heavy)) + 10 + sizeof(Heavy));

  // Engine values weigh by their own estimates.
  utils::deletion::DeletionVector dv = utils::deletion::DeletionVector::set({1, 2, 3});
  EXPECT_EQ(sized_record_size(dv), sizeof(dv) + utils::deletion::deletion_vector_deep_size(dv));
}

TEST(MetadataCacheTest, GetOrInsertCachesOnlySuccess) {
  auto c = metadata_cache_new(8);
  int calls = 0;
  // A coroutine lambda keeps its captures in the lambda object, so this one has to outlive the
  // task it returns; block_on finishes the task while the lambda is still in scope.
  auto failing = [&](std::string) -> pv::runtime::Task<Result<A>> {
    ++calls;
    co_return pv::Err(Error::io(error::box_text("unreachable"), Location{"F", 1, 1}));
  };
  auto r = pv::runtime::block_on(metadata_cache_get_or_insert<A>(c, "p", failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "VexilError(IO): unreachable, F:1:1");
  EXPECT_EQ(metadata_cache_get<A>(c, "p"), nullptr);
  auto loader = [&](std::string path) -> pv::runtime::Task<Result<A>> {
    ++calls;
    co_return A{int(path.size())};
  };
  EXPECT_EQ(pv::runtime::block_on(metadata_cache_get_or_insert<A>(c, "pp", loader)).value()->v, 2);
  EXPECT_EQ(pv::runtime::block_on(metadata_cache_get_or_insert<A>(c, "pp", loader)).value()->v, 2);
  // One call came from the failing loader and one from the first load of pp; the second request
  // for pp was answered from the cache.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vexil_core::cache
