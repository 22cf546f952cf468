/*
 * Checks how a URL, store parameters and an optional commit handler resolve into an object store
 * and a handler. One test runs a table of URLs over an in-memory store given by the caller; the
 * other passes its own handler, then a URL that must be refused.
 */
#include "vexil/dataset/builder.h"

#include <gtest/gtest.h>

#include "pv/objectstore/memory.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil::dataset::builder {
namespace {

using pv::runtime::block_on;
namespace vc = vexil_table::io::commit;

// Cuts the debug text at its first space; without one, find gives npos and substr keeps the whole
// text.
std::string handler_name(const vc::CommitHandlerPtr& h) {
  std::string d = pv::debug_string(*h);
  return d.substr(0, d.find(' '));
}

TEST(ResolveStoreAndCommitHandler, GivenStoreTakesTheOpenDefaults) {
  struct Case {
    std::string url;
    std::optional<std::string> retries;
    std::optional<size_t> block_size;
    size_t want_block;
    bool want_ordered;
    size_t want_retries;
    std::string want_handler;
  };
  // The retry text "x" is not a number, so the third row expects the same 3 as the rows without
  // the option.
  std::vector<Case> cases = {
      {"file:///data/ds", std::nullopt, std::nullopt, 4096, false, 3, "RenameCommitHandler"},
      {"memory://ds", "7", std::nullopt, 65536, true, 7, "RenameCommitHandler"},
      {"s3://bucket/ds", "x", 1024, 1024, true, 3, "RenameCommitHandler"},
      {"other://bucket/ds", std::nullopt, std::nullopt, 65536, true, 3, "UnsafeCommitHandler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    vexil_io::StoreParams params;
    auto handle = pv::objectstore::InMemory::make();
    params.given_store = std::make_pair(handle, *vexil_io::Url::parse(c.url));
    params.block_size = c.block_size;
    // Set to the opposite of the expected value, so that copying the parameter through would fail
    // the check below.
    params.list_is_lexically_ordered = !c.want_ordered;  // not consulted here
    if (c.retries)
      params.storage_options = std::unordered_map<std::string, std::string>{{"download_retry_count", *c.retries}};
    auto r = block_on(resolve_store_and_commit_handler(c.url, nullptr, params, nullptr));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value().store.inner, handle);
    EXPECT_EQ(r.value().store.block_size, c.want_block);
    EXPECT_EQ(r.value().store.list_is_lexically_ordered, c.want_ordered);
    EXPECT_EQ(r.value().store.io_parallelism, 64u);
    EXPECT_EQ(r.value().store.download_retry_count, c.want_retries);
    EXPECT_EQ(handler_name(r.value().commit_handler), c.want_handler);
  }
}

TEST(ResolveStoreAndCommitHandler, GivenHandlerWinsAndHandlerErrorsComeFirst) {
  auto mine = std::make_shared<vc::UnsafeCommitHandler>();
  // The empty table name in the query raises no error, because the given handler is used.
  auto r = block_on(resolve_store_and_commit_handler("memory://ds?ddbTableName=", mine, {}, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().commit_handler, mine);
  EXPECT_EQ(r.value().store.scheme, "memory");

  auto bad = block_on(resolve_store_and_commit_handler("s3+ddb://bucket/ds", nullptr, {}, nullptr));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace vexil::dataset::builder
