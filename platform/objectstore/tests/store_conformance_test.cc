// One behaviour suite run against every store kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "pv/objectstore/azure.h"
#include "pv/objectstore/gcs.h"
#include "pv/objectstore/local.h"
#include "pv/objectstore/memory.h"
#include "pv/objectstore/s3.h"
#include "store_fakes/emulator.h"
#include "store_fakes/gcs_fake.h"

namespace pv::objectstore {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;

Path P(std::string_view s) { return Path::parse(s).value(); }
pv::Bytes B(std::string_view s) { return pv::Bytes::copy_from(s); }
std::string S(const pv::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct StoreCase {
  std::string name;
  std::function<StorePtr(const fs::path& scratch)> make;
  // Create-if-absent (conditional put, copy and rename) is offered.
  bool conditional = true;
  // Multipart uploads can be aborted.
  bool multipart_abort = true;
};

// One s3rver for the whole run; each test starts from an empty bucket.
// s3rver ignores If-None-Match: with conditional puts on, the creates of
// this process still take turns (racing threads below have one winner).
StorePtr s3rver_store(bool conditional) {
  static store_fakes::S3rver server("conformance");
  if (!server.proc->running()) return nullptr;
  S3Config c;
  c.bucket = server.bucket;
  c.endpoint = server.proc->endpoint();
  c.allow_http = true;
  c.conditional_put = conditional;
  c.credentials = pv::aws::static_provider(pv::aws::Credentials{"S3RVER", "S3RVER", std::nullopt, std::nullopt});
  c.retry.max_retries = 2;
  auto store = S3Store::make(c).value();
  auto all = block_on(store->list(std::nullopt));
  std::vector<Path> paths;
  if (all)
    for (auto& m : all.value()) paths.push_back(m.location);
  if (!paths.empty()) block_on(store->remove_many(paths));
  return store;
}

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

// One azurite for the whole run; each test starts from an empty container.
StorePtr azurite_store() {
  static store_fakes::Azurite server;
  if (!server.proc->running()) return nullptr;
  AzureConfig c;
  c.account = store_fakes::Azurite::account();
  c.access_key = store_fakes::Azurite::account_key();
  c.container = "conformance";
  c.endpoint = server.endpoint();
  c.allow_http = true;
  c.retry.max_retries = 2;
  auto store = AzureStore::make(c).value();
  static bool created = false;
  if (!created) {
    auto r = block_on(store->request("PUT", "", {{"restype", "container"}}, {}, pv::Bytes()));
    created = r.has_value() && (r.value().status / 100 == 2 || r.value().status == 409);
    if (!created)
      ADD_FAILURE() << "the test container could not be created: "
                    << (r.has_value() ? "status " + std::to_string(r.value().status) : r.error().display());
  }
  auto all = block_on(store->list(std::nullopt));
  if (all)
    for (auto& m : all.value()) (void)block_on(store->remove(m.location));
  return store;
}

// One GCS fake for the whole run, with tokens required: the store signs in
// with a service-account key made for the run; each test starts empty.
StorePtr gcs_store() {
  static store_fakes::GcsFake fake("conformance");
  static const std::string key_json = [] {
    auto keys = store_fakes::make_rsa_key_pair();
    fake.require_tokens("conformance@parlevox-tests.iam.gserviceaccount.com", keys.public_pem);
    return store_fakes::service_account_json("conformance@parlevox-tests.iam.gserviceaccount.com", keys.private_pem,
                                             fake.token_uri());
  }();
  fake.clear();
  RetryConfig retry;
  retry.max_retries = 2;
  retry.init_backoff = std::chrono::milliseconds(1);
  auto store = GoogleCloudStorageBuilder()
                   .with_url("gs://conformance/")
                   .with_config("google_service_account_key", key_json)
                   .with_config("google_base_url", fake.base_url())
                   .with_config("allow_http", "true")
                   .with_retry(retry)
                   .build();
  EXPECT_TRUE(store.has_value()) << store.error().display();
  return store ? store.value() : nullptr;
}

class StoreConformance : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / fmt::format("pv-os-{}-{}", GetParam().name, std::random_device{}());
    fs::create_directories(scratch_);
    store_ = GetParam().make(scratch_);
    if (!store_) GTEST_SKIP() << "the emulator did not start (is node on PATH?)";
  }
  void TearDown() override { fs::remove_all(scratch_); }

  void put(std::string_view p, std::string_view data) {
    auto r = block_on(store_->put(P(p), B(data)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::vector<std::string> names(const std::vector<ObjectMeta>& v) {
    std::vector<std::string> out;
    for (auto& m : v) out.push_back(m.location.as_str());
    return out;
  }

  fs::path scratch_;
  StorePtr store_;
};

TEST_P(StoreConformance, PutGetHeadAndRanges) {
  put("a/b/c.bin", "0123456789");
  auto all = block_on(store_->get(P("a/b/c.bin")));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(S(all.value()), "0123456789");

  struct RangeCase {
    ByteRange range;
    std::optional<std::string> expect;  // nullopt: an error
  };
  std::vector<RangeCase> cases = {
      {{2, 5}, "234"}, {{0, 10}, "0123456789"}, {{10, 10}, ""}, {{8, 11}, std::nullopt}, {{11, 12}, std::nullopt}};
  for (const auto& c : cases) {
    auto r = block_on(store_->get_range(P("a/b/c.bin"), c.range));
    if (c.expect) {
      ASSERT_TRUE(r.has_value()) << debug_range(c.range) << ": " << r.error().display();
      EXPECT_EQ(S(r.value()), *c.expect) << debug_range(c.range);
    } else {
      EXPECT_FALSE(r.has_value()) << debug_range(c.range);
    }
  }

  auto h = block_on(store_->head(P("a/b/c.bin")));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h.value().size, 10u);
  EXPECT_EQ(h.value().location.as_str(), "a/b/c.bin");

  put("a/b/c.bin", "xy");
  EXPECT_EQ(S(block_on(store_->get(P("a/b/c.bin"))).value()), "xy");

  put("empty", "");
  EXPECT_EQ(block_on(store_->head(P("empty"))).value().size, 0u);
}

TEST_P(StoreConformance, MissingObjectsAreNotFound) {
  auto g = block_on(store_->get(P("nope/x")));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind(), ErrorKind::NotFound);
  auto h = block_on(store_->head(P("nope/x")));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), ErrorKind::NotFound);
  auto c = block_on(store_->copy(P("nope/x"), P("nope/y")));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::NotFound);
}

TEST_P(StoreConformance, ListingsRecursiveByDelimiterAndAfterOffset) {
  for (auto p : {"d/a", "d/b", "d/b0", "d/c", "d/sub/x", "d/sub/y/z", "d-other", "e/f"}) put(p, "v");
  auto all = block_on(store_->list(P("d")));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(names(all.value()), (std::vector<std::string>{"d/a", "d/b", "d/b0", "d/c", "d/sub/x", "d/sub/y/z"}));

  auto everything = block_on(store_->list(std::nullopt));
  EXPECT_EQ(everything.value().size(), 8u);

  auto lr = block_on(store_->list_with_delimiter(P("d")));
  ASSERT_TRUE(lr.has_value());
  ASSERT_EQ(lr.value().common_prefixes.size(), 1u);
  EXPECT_EQ(lr.value().common_prefixes[0].as_str(), "d/sub");
  EXPECT_EQ(names(lr.value().objects), (std::vector<std::string>{"d/a", "d/b", "d/b0", "d/c"}));

  auto off = block_on(store_->list_with_offset(P("d"), P("d/b")));
  EXPECT_EQ(names(off.value()), (std::vector<std::string>{"d/b0", "d/c", "d/sub/x", "d/sub/y/z"}));

  auto none = block_on(store_->list(P("absent")));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none.value().empty());
}

// The pages of a listing, each at most `page_size` long and never empty.
std::vector<std::string> paged_names(ObjectStore& store, const Path& prefix, size_t page_size) {
  auto pages = store.list_paged(prefix, page_size);
  std::vector<std::string> got;
  size_t count = 0;
  for (;;) {
    auto page = block_on(pages.next_page());
    EXPECT_TRUE(page.has_value()) << page.error().display();
    if (!page || page.value().empty()) break;
    EXPECT_LE(page.value().size(), page_size);
    for (const auto& m : page.value()) got.push_back(m.location.as_str());
    ++count;
  }
  EXPECT_GE(count, (got.size() + page_size - 1) / page_size);
  EXPECT_TRUE(pages.ended());
  EXPECT_TRUE(block_on(pages.next_page()).value().empty());
  return got;
}

// Names from outside (a table, a tag, a recorded file name) become one
// segment under their parent whatever they hold: none of them reaches or
// overwrites an object elsewhere, each reads back where it was put, and the
// listings hand back the stored paths themselves, so joining a listed name
// again is never needed.
TEST_P(StoreConformance, OddChildNamesStayOneSegmentUnderTheirParent) {
  // s3rver lists in the order of its own file names ("x._S3rver_object"
  // after "x%25y._S3rver_object") and finds a directory only from objects
  // directly below it.
  if (GetParam().name.starts_with("s3rver")) GTEST_SKIP() << "s3rver's listings are not in key order";
  put("root/x", "decoy");
  put("root/dir/x", "neighbour");
  const std::vector<std::string> odd = {
      "../x", "a/b", "%2F",         "..",          ".",         std::string("a\0b", 3), "\xC3\xA9t\xC3\xA9", "a b",
      "x%y",  "...", "back\\slash", "line\nbreak", "../../../x"};
  std::vector<std::string> stored = {"root/dir/x"};
  std::vector<std::string> nested;
  for (const auto& name : odd) {
    SCOPED_TRACE(name);
    const Path file = P("root/dir").child(name);
    ASSERT_EQ(file.parts().size(), 3u) << file.as_str();
    put(file.as_str(), name);
    auto back = block_on(store_->get(file));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(S(back.value()), name);
    stored.push_back(file.as_str());
    const Path dir = P("root/nest").child(name);
    put(dir.child("f").as_str(), "in");
    nested.push_back(dir.as_str());
  }
  std::sort(stored.begin(), stored.end());
  std::sort(nested.begin(), nested.end());
  EXPECT_EQ(S(block_on(store_->get(P("root/x"))).value()), "decoy");
  EXPECT_EQ(S(block_on(store_->get(P("root/dir/x"))).value()), "neighbour");

  auto all = block_on(store_->list(P("root/dir")));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(names(all.value()), stored);
  EXPECT_EQ(paged_names(*store_, P("root/dir"), 2), stored);
  auto flat = block_on(store_->list_with_delimiter(P("root/dir")));
  ASSERT_TRUE(flat.has_value()) << flat.error().display();
  EXPECT_EQ(names(flat.value().objects), stored);
  EXPECT_TRUE(flat.value().common_prefixes.empty());

  auto dirs = block_on(store_->list_with_delimiter(P("root/nest")));
  ASSERT_TRUE(dirs.has_value()) << dirs.error().display();
  // Directories come in the order of their objects' keys on some stores.
  std::vector<std::string> prefixes;
  for (const auto& p : dirs.value().common_prefixes) prefixes.push_back(p.as_str());
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, nested);
  // A listed directory names its objects again as it stands.
  for (const auto& p : dirs.value().common_prefixes) {
    auto in = block_on(store_->get(p.child("f")));
    ASSERT_TRUE(in.has_value()) << p.as_str() << ": " << in.error().display();
    EXPECT_EQ(S(in.value()), "in");
  }

  // Nothing was written beside the two directories.
  auto top = block_on(store_->list_with_delimiter(P("root")));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(names(top.value().objects), (std::vector<std::string>{"root/x"}));
  std::vector<std::string> top_dirs;
  for (const auto& p : top.value().common_prefixes) top_dirs.push_back(p.as_str());
  std::sort(top_dirs.begin(), top_dirs.end());
  EXPECT_EQ(top_dirs, (std::vector<std::string>{"root/dir", "root/nest"}));
  EXPECT_EQ(block_on(store_->list(std::nullopt)).value().size(), 1 + stored.size() + nested.size());
}

// A paged listing gives the objects of the whole listing, in its order, in
// pages no larger than asked for (the cloud stores ask their service for
// pages of that size).
TEST_P(StoreConformance, PagedListingsGiveTheWholeListingPageByPage) {
  for (auto p : {"d/a", "d/b", "d/b0", "d/c", "d/sub/x", "d/sub/y/z", "d-other", "e/f"}) put(p, "v");
  const std::vector<std::string> expected{"d/a", "d/b", "d/b0", "d/c", "d/sub/x", "d/sub/y/z"};
  for (size_t page_size : {size_t{1}, size_t{4}, size_t{1000}}) {
    SCOPED_TRACE(page_size);
    EXPECT_EQ(paged_names(*store_, P("d"), page_size), expected);
  }
  EXPECT_TRUE(paged_names(*store_, P("absent"), 10).empty());
}

// The local walk reads one directory at a time and still gives the order of
// the whole listing: a directory's objects come where its name and "/"
// sort, so "a-b" comes before "a/x" and "a/y" before "a0".
TEST(LocalPagedListing, DirectoriesSortAsTheirNameAndASlash) {
  auto dir = fs::temp_directory_path() / fmt::format("pv-os-walk-{}", std::random_device{}());
  auto store = LocalFileSystem::make(dir);
  for (auto p : {"d/a-b", "d/a/x", "d/a/y/z", "d/a0", "d/b", "d/sub/x", "d/#tmp", "e/f"})
    ASSERT_TRUE(block_on(store->put(P(p), B("v"))).has_value());
  fs::create_directories(dir / "d" / "empty");
  auto whole = block_on(store->list(P("d")));
  ASSERT_TRUE(whole.has_value());
  std::vector<std::string> expected;
  for (const auto& m : whole.value()) expected.push_back(m.location.as_str());
  ASSERT_EQ(expected, (std::vector<std::string>{"d/a-b", "d/a/x", "d/a/y/z", "d/a0", "d/b", "d/sub/x"}));
  for (size_t page_size : {size_t{1}, size_t{2}, size_t{1000}}) {
    SCOPED_TRACE(page_size);
    EXPECT_EQ(paged_names(*store, P("d"), page_size), expected);
  }
  fs::remove_all(dir);
}

TEST_P(StoreConformance, CopyRenameAndIfNotExists) {
  put("src", "one");
  put("taken", "two");
  ASSERT_TRUE(block_on(store_->copy(P("src"), P("dir/copy"))).has_value());
  EXPECT_EQ(S(block_on(store_->get(P("dir/copy"))).value()), "one");

  if (!GetParam().conditional) {
    auto r = block_on(store_->copy_if_not_exists(P("src"), P("taken")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotSupported) << "never a silent overwrite";
    EXPECT_EQ(S(block_on(store_->get(P("taken"))).value()), "two");
    ASSERT_TRUE(block_on(store_->rename(P("src"), P("moved/here"))).has_value());
    EXPECT_EQ(S(block_on(store_->get(P("moved/here"))).value()), "one");
    return;
  }
  auto refused = block_on(store_->copy_if_not_exists(P("src"), P("taken")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(S(block_on(store_->get(P("taken"))).value()), "two");
  ASSERT_TRUE(block_on(store_->copy_if_not_exists(P("src"), P("fresh"))).has_value());

  auto rn = block_on(store_->rename_if_not_exists(P("src"), P("taken")));
  ASSERT_FALSE(rn.has_value());
  EXPECT_EQ(rn.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_TRUE(block_on(store_->head(P("src"))).has_value()) << "a refused rename keeps its source";

  ASSERT_TRUE(block_on(store_->rename(P("src"), P("moved/here"))).has_value());
  EXPECT_FALSE(block_on(store_->head(P("src"))).has_value());
  EXPECT_EQ(S(block_on(store_->get(P("moved/here"))).value()), "one");

  auto create = block_on(store_->put_opts(P("taken"), B("three"), PutOptions{PutMode::Create}));
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(S(block_on(store_->get(P("taken"))).value()), "two");
}

// The rename that also flushes the directory it names into: refused onto
// an object (both kept), made into a new directory otherwise; the local
// store flushes that directory in the same job and says so, the others
// leave it to the caller.
TEST_P(StoreConformance, RenameIfNotExistsAndSync) {
  if (!GetParam().conditional) GTEST_SKIP() << "no conditional requests on this store";
  put("src", "one");
  put("taken", "two");
  auto refused = block_on(store_->rename_if_not_exists_and_sync(P("src"), P("taken")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(S(block_on(store_->get(P("src"))).value()), "one");
  EXPECT_EQ(S(block_on(store_->get(P("taken"))).value()), "two");

  auto moved = block_on(store_->rename_if_not_exists_and_sync(P("src"), P("new/dir/here")));
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_FALSE(block_on(store_->head(P("src"))).has_value());
  EXPECT_EQ(S(block_on(store_->get(P("new/dir/here"))).value()), "one");
  const bool local = std::string(GetParam().name) == "local";
  ASSERT_EQ(moved.value().has_value(), local);
  if (local) EXPECT_FALSE(*moved.value()) << moved.value()->message();

  auto missing = block_on(store_->rename_if_not_exists_and_sync(P("src"), P("elsewhere")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(block_on(store_->head(P("elsewhere"))).has_value());
}

TEST_P(StoreConformance, DeleteAndBulkDelete) {
  for (auto p : {"x/1", "x/2", "x/3"}) put(p, "v");
  ASSERT_TRUE(block_on(store_->remove(P("x/1"))).has_value());
  EXPECT_FALSE(block_on(store_->head(P("x/1"))).has_value());
  auto res = block_on(store_->remove_many({P("x/2"), P("x/3")}));
  ASSERT_EQ(res.size(), 2u);
  for (auto& r : res) EXPECT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(block_on(store_->list(P("x"))).value().empty());
}

// Several puts at once: each object in place with its bytes (one already
// there replaced, an empty one kept), one outcome per object in order.
TEST_P(StoreConformance, PutManyPlacesEveryObject) {
  put("many/a", "old");
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"many/a", "new a"}, {"many/sub/b", std::string(70000, 'b')}, {"many/c", ""}};
  std::vector<std::pair<Path, pv::Bytes>> given;
  for (const auto& [p, data] : objects) given.emplace_back(P(p), B(data));
  auto outcomes = block_on(store_->put_many(std::move(given)));
  ASSERT_EQ(outcomes.size(), objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_TRUE(outcomes[i].has_value()) << objects[i].first << ": " << outcomes[i].error().display();
    EXPECT_EQ(block_on(store_->get(P(objects[i].first))).value().to_string(), objects[i].second) << objects[i].first;
  }
  EXPECT_TRUE(block_on(store_->put_many({})).empty());
}

TEST_P(StoreConformance, MultipartJoinsPartsInNumberOrder) {
  auto up = block_on(store_->put_multipart(P("mp/obj")));
  ASSERT_TRUE(up.has_value()) << up.error().display();
  auto& u = *up.value();
  // Sent out of order, and part 1 sent twice: the second attempt replaces it.
  ASSERT_TRUE(block_on(u.put_part(2, B("cc"))).has_value());
  ASSERT_TRUE(block_on(u.put_part(0, B("aa"))).has_value());
  ASSERT_TRUE(block_on(u.put_part(1, B("XX"))).has_value());
  ASSERT_TRUE(block_on(u.put_part(1, B("bb"))).has_value());
  EXPECT_FALSE(block_on(store_->head(P("mp/obj"))).has_value()) << "nothing visible before completion";
  ASSERT_TRUE(block_on(u.complete()).has_value());
  EXPECT_EQ(S(block_on(store_->get(P("mp/obj"))).value()), "aabbcc");
  // Nothing of the staging is left in a listing.
  EXPECT_EQ(names(block_on(store_->list(P("mp"))).value()), (std::vector<std::string>{"mp/obj"}));

  if (!GetParam().multipart_abort) return;
  auto up2 = block_on(store_->put_multipart(P("mp/aborted")));
  ASSERT_TRUE(block_on(up2.value()->put_part(0, B("zz"))).has_value());
  ASSERT_TRUE(block_on(up2.value()->abort()).has_value());
  EXPECT_FALSE(block_on(store_->head(P("mp/aborted"))).has_value());
  EXPECT_EQ(names(block_on(store_->list(P("mp"))).value()), (std::vector<std::string>{"mp/obj"}));
}

TEST_P(StoreConformance, MultipartPartsWithPositionsJoinInNumberOrder) {
  auto up = block_on(store_->put_multipart(P("mp/placed")));
  ASSERT_TRUE(up.has_value()) << up.error().display();
  auto& u = *up.value();
  // Out of order, part 1 sent twice: the object reads as the parts in order.
  ASSERT_TRUE(block_on(u.put_part_at(2, 5, B("ccc"))).has_value());
  ASSERT_TRUE(block_on(u.put_part_at(0, 0, B("aa"))).has_value());
  ASSERT_TRUE(block_on(u.put_part_at(1, 2, B("bbb"))).has_value());
  ASSERT_TRUE(block_on(u.put_part_at(1, 2, B("bbb"))).has_value());
  EXPECT_FALSE(block_on(store_->head(P("mp/placed"))).has_value()) << "nothing visible before completion";
  ASSERT_TRUE(block_on(u.complete()).has_value());
  EXPECT_EQ(S(block_on(store_->get(P("mp/placed"))).value()), "aabbbccc");
  EXPECT_EQ(names(block_on(store_->list(P("mp"))).value()), (std::vector<std::string>{"mp/placed"}));
}

// Only the local store places parts itself; the others take the positions
// as given and join by number.
TEST(LocalUpload, PlacedPartsMustJoinUp) {
  auto scratch = fs::temp_directory_path() / fmt::format("pv-os-placed-{}", std::random_device{}());
  fs::create_directories(scratch);
  auto store = LocalFileSystem::make(scratch);
  struct Case {
    const char* name;
    std::vector<std::tuple<uint32_t, uint64_t, std::string>> parts;  // number, offset, bytes
    std::string error;                                               // empty: completes
  };
  const std::vector<Case> cases = {
      {"joined", {{0, 0, "ab"}, {1, 2, "cd"}}, ""},
      // The file is cut back to the parts' length: nothing of the longer
      // first attempt stays behind.
      {"last part sent again shorter", {{0, 0, "ab"}, {1, 2, "cdef"}, {1, 2, "cd"}}, ""},
      {"missing part", {{0, 0, "ab"}, {2, 4, "ef"}}, "Missing part 1"},
      {"gap", {{0, 0, "ab"}, {1, 3, "cd"}}, "part 1 starts at byte 3, the parts before it end at byte 2"},
      {"overlap", {{0, 0, "abc"}, {1, 2, "cd"}}, "part 1 starts at byte 2, the parts before it end at byte 3"},
      {"not at the start", {{0, 1, "ab"}}, "part 0 starts at byte 1"},
  };
  for (const auto& c : cases) {
    std::string name = std::string("obj-") + c.name;
    for (auto& ch : name)
      if (ch == ' ') ch = '-';
    auto up = block_on(store->put_multipart(P(name))).value();
    for (const auto& [n, off, bytes] : c.parts) ASSERT_TRUE(block_on(up->put_part_at(n, off, B(bytes))).has_value());
    auto r = block_on(up->complete());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      EXPECT_EQ(S(block_on(store->get(P(name))).value()), "abcd");
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.name << ": " << r.error().display();
      EXPECT_FALSE(block_on(store->head(P(name))).has_value()) << c.name;
    }
    up.reset();
  }
  // Parts with and without positions in one upload are refused.
  auto mixed = block_on(store->put_multipart(P("mixed"))).value();
  ASSERT_TRUE(block_on(mixed->put_part_at(0, 0, B("ab"))).has_value());
  ASSERT_TRUE(block_on(mixed->put_part(1, B("cd"))).has_value());
  auto r = block_on(mixed->complete());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("both with and without their positions"), std::string::npos);
  mixed.reset();
  // An aborted upload and the failed ones leave no staging file behind.
  auto aborted = block_on(store->put_multipart(P("aborted"))).value();
  ASSERT_TRUE(block_on(aborted->put_part_at(0, 0, B("zz"))).has_value());
  ASSERT_TRUE(block_on(aborted->abort()).has_value());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(scratch)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"obj-joined", "obj-last-part-sent-again-shorter"}));
  fs::remove_all(scratch);
}

// A file's pages in the page cache, from the kernel's page-cache
// statistics: all of them, and those still waiting for the disk; nullopt
// where the kernel cannot tell.
struct CachedPages {
  uint64_t cached = 0;
  uint64_t not_on_disk = 0;
};
std::optional<CachedPages> cached_pages(const fs::path& p) {
  struct Range {
    uint64_t off, len;
  } range{0, 0};
  struct Stat {
    uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } st{};
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr long kCachestat = 451;
  long rc = ::syscall(kCachestat, fd, &range, &st, 0);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return CachedPages{st.cache, st.dirty + st.writeback};
}
std::optional<uint64_t> pages_not_on_disk(const fs::path& p) {
  auto pages = cached_pages(p);
  if (!pages) return std::nullopt;
  return pages->not_on_disk;
}

// A file of 4 MiB, each page of it marked with its number, and the ways a
// local store writes one, each to the path it is given.
struct DurableWrite {
  const char* name;
  std::function<void(const Path&)> write;
};
std::string durable_bytes() {
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  return big;
}
std::vector<DurableWrite> durable_writes(const StorePtr& store, const std::string& big) {
  const std::string half = big.substr(0, big.size() / 2);
  return {
      {"put", [=](const Path& p) { ASSERT_TRUE(block_on(store->put(p, B(big))).has_value()); }},
      {"create if absent",
       [=](const Path& p) {
         PutOptions o;
         o.mode = PutMode::Create;
         ASSERT_TRUE(block_on(store->put_opts(p, B(big), o)).has_value());
       }},
      {"parts by number",
       [=](const Path& p) {
         auto up = block_on(store->put_multipart(p)).value();
         ASSERT_TRUE(block_on(up->put_part(0, B(half))).has_value());
         ASSERT_TRUE(block_on(up->put_part(1, B(half))).has_value());
         ASSERT_TRUE(block_on(up->complete()).has_value());
       }},
      {"parts by position",
       [=](const Path& p) {
         auto up = block_on(store->put_multipart(p)).value();
         ASSERT_TRUE(block_on(up->put_part_at(1, half.size(), B(half))).has_value());
         ASSERT_TRUE(block_on(up->put_part_at(0, 0, B(half))).has_value());
         ASSERT_TRUE(block_on(up->complete()).has_value());
       }},
      {"copy",
       [=](const Path& p) {
         ASSERT_TRUE(block_on(store->put(P(std::string(p.as_str()) + "-source"), B(big))).has_value());
         ASSERT_TRUE(block_on(store->copy(P(std::string(p.as_str()) + "-source"), p)).has_value());
       }},
  };
}
std::string durable_name(const char* prefix, const char* write) {
  std::string name = std::string(prefix) + write;
  for (auto& ch : name)
    if (ch == ' ') ch = '-';
  return name;
}

// A version published after a write may name the written object, so what
// the local store wrote must be on the disk when the write returns, not
// only in the page cache: a power loss must not leave a version naming an
// empty or torn file.
TEST(LocalFileSystemWrites, AreOnTheDiskWhenTheyReturn) {
  auto scratch = fs::temp_directory_path() / fmt::format("pv-os-durable-{}", std::random_device{}());
  fs::create_directories(scratch);
  auto store = LocalFileSystem::make(scratch);
  if (!pages_not_on_disk(scratch / ".")) {
    fs::remove_all(scratch);
    GTEST_SKIP() << "this kernel gives no page-cache statistics";
  }
  const std::string big = durable_bytes();
  for (const auto& c : durable_writes(store, big)) {
    const std::string name = durable_name("durable-", c.name);
    c.write(P(name));
    auto waiting = pages_not_on_disk(scratch / name);
    ASSERT_TRUE(waiting.has_value()) << c.name;
    EXPECT_EQ(*waiting, 0u) << c.name << ": pages still in the page cache only";
    EXPECT_EQ(block_on(store->get(P(name))).value().size(), big.size()) << c.name;
  }
  fs::remove_all(scratch);
}

// Writes through a deferring view are published at once and wait in its
// batch, file and directory, until the batch is flushed: then every one of
// them is on the disk. A write after the flush is on the disk when it
// returns, as without a view.
TEST(LocalFileSystemWrites, DeferredToABatchAreOnTheDiskOnceItIsFlushed) {
  auto scratch = fs::temp_directory_path() / fmt::format("pv-os-deferred-{}", std::random_device{}());
  fs::create_directories(scratch / "sub");
  if (!pages_not_on_disk(scratch / ".")) {
    fs::remove_all(scratch);
    GTEST_SKIP() << "this kernel gives no page-cache statistics";
  }
  auto flushes = std::make_shared<DeferredFlushes>();
  auto view = LocalFileSystem::make(scratch)->deferring_flushes(flushes);
  ASSERT_NE(view, nullptr);
  const std::string big = durable_bytes();
  std::vector<std::string> names;
  std::vector<fs::path> expected;
  for (const auto& c : durable_writes(view, big)) {
    names.push_back(durable_name("sub/deferred-", c.name));
    c.write(P(names.back()));
    EXPECT_EQ(block_on(view->get(P(names.back()))).value().size(), big.size()) << c.name;
    // A copy flushes its own bytes; its source was put through the view.
    expected.push_back(scratch / (names.back() + (std::string(c.name) == "copy" ? "-source" : "")));
  }
  expected.push_back(scratch / "sub");
  EXPECT_EQ(flushes->pending(), expected);
  EXPECT_FALSE(flushes->closed());

  ASSERT_TRUE(block_on(flushes->flush()).has_value());
  EXPECT_TRUE(flushes->closed());
  EXPECT_TRUE(flushes->pending().empty());
  for (const auto& name : names) {
    auto waiting = pages_not_on_disk(scratch / name);
    ASSERT_TRUE(waiting.has_value()) << name;
    EXPECT_EQ(*waiting, 0u) << name << ": pages still in the page cache only after the flush";
  }

  for (const auto& c : durable_writes(view, big)) {
    const std::string name = durable_name("sub/after-", c.name);
    c.write(P(name));
    auto waiting = pages_not_on_disk(scratch / name);
    ASSERT_TRUE(waiting.has_value()) << c.name;
    EXPECT_EQ(*waiting, 0u) << c.name << ": written after the flush, pages still in the page cache only";
  }
  EXPECT_TRUE(flushes->pending().empty());
  fs::remove_all(scratch);
}

// Files put together through a deferring view that starts each flush (as
// an update's): all are in place, their directory waits in the batch once
// (every entry already made when its flush starts), and they are on the
// disk once the batch is flushed. A file that cannot be written fails in
// its own place and leaves nothing behind; the others are written. Once the
// batch is closed, the files are flushed by the put itself.
TEST(LocalFileSystemWrites, PutTogetherThroughADeferringViewEachInItsPlace) {
  auto scratch = fs::temp_directory_path() / fmt::format("pv-os-many-{}", std::random_device{}());
  fs::create_directories(scratch / "sub");
  { std::ofstream blocker(scratch / "blocker"); }
  auto flushes = std::make_shared<DeferredFlushes>(true);
  auto view = LocalFileSystem::make(scratch)->deferring_flushes(flushes);
  const std::string big = durable_bytes();
  std::vector<std::pair<Path, pv::Bytes>> objects;
  for (auto name : {"sub/a", "sub/b", "blocker/c", "sub/d"}) objects.emplace_back(P(name), B(big));
  auto outcomes = block_on(view->put_many(std::move(objects)));
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0].has_value() && outcomes[1].has_value() && outcomes[3].has_value());
  ASSERT_FALSE(outcomes[2].has_value());
  EXPECT_NE(outcomes[2].error().display().find("blocker"), std::string::npos) << outcomes[2].error().display();
  EXPECT_EQ(flushes->pending(),
            (std::vector<fs::path>{scratch / "sub/a", scratch / "sub/b", scratch / "sub/d", scratch / "sub"}));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) left.push_back(e.path().lexically_relative(scratch));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"blocker", "sub", "sub/a", "sub/b", "sub/d"}));

  ASSERT_TRUE(block_on(flushes->flush()).has_value());
  std::vector<std::pair<Path, pv::Bytes>> after;
  after.emplace_back(P("sub/e"), B(big));
  auto late = block_on(view->put_many(std::move(after)));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(late[0].has_value());
  EXPECT_TRUE(flushes->pending().empty());
  for (auto name : {"sub/a", "sub/b", "sub/d", "sub/e"}) {
    EXPECT_TRUE(block_on(view->get(P(name))).value().to_string() == big) << name;
    if (auto waiting = pages_not_on_disk(scratch / name)) EXPECT_EQ(*waiting, 0u) << name << ": not on the disk";
  }
  fs::remove_all(scratch);
}

// The large parts an update writes (through a deferring view) go past the
// page cache in whole blocks, their unaligned ends through it: whatever the
// parts' offsets, lengths and order, and a part sent again, the object is
// the parts' bytes, on the disk once the batch is flushed, and most of its
// pages were never cached.
TEST(LocalFileSystemWrites, LargeDeferredPartsAtAnyOffsetKeepTheirBytes) {
  auto scratch = fs::temp_directory_path() / fmt::format("pv-os-direct-{}", std::random_device{}());
  fs::create_directories(scratch);
  std::string bytes((7 << 20) + 4321, '\0');
  std::mt19937 rng(7);
  for (auto& ch : bytes) ch = static_cast<char>(rng());
  // The object's bytes on memory aligned as direct writes need it (each
  // block of the object on an aligned address: those parts go to the disk
  // from where they lie) and a little past such an address (copied on).
  constexpr size_t kAligned = size_t(2) << 20;
  auto placed = [&](size_t skew) {
    auto* p =
        static_cast<uint8_t*>(std::aligned_alloc(kAligned, (bytes.size() + skew + kAligned) / kAligned * kAligned));
    if (p) std::memcpy(p + skew, bytes.data(), bytes.size());
    return std::shared_ptr<uint8_t>(p, &std::free);
  };
  const auto aligned = placed(0), skewed = placed(64);
  ASSERT_TRUE(aligned && skewed);
  const std::tuple<const char*, std::shared_ptr<uint8_t>, const uint8_t*> sources[] = {
      {"unaligned", skewed, skewed.get() + 64}, {"aligned", aligned, aligned.get()}};
  // Offsets and lengths that start and end inside blocks, one part under
  // the size that goes past the cache, the parts sent out of order.
  const std::vector<std::pair<size_t, size_t>> parts = {{0, 1000},
                                                        {1000, (3 << 20) + 777},
                                                        {(3 << 20) + 1777, 4096},
                                                        {(3 << 20) + 5873, bytes.size() - (3 << 20) - 5873}};
  for (const auto& [name, owner, source] : sources) {
    SCOPED_TRACE(name);
    auto flushes = std::make_shared<DeferredFlushes>();
    auto view = LocalFileSystem::make(scratch)->deferring_flushes(flushes);
    auto up = block_on(view->put_multipart(P(name))).value();
    for (uint32_t n : {3u, 1u, 0u, 2u, 1u}) {
      const auto [offset, len] = parts[n];
      // A view of the source, not a copy: the part's bytes keep its placing.
      const pv::Bytes part = pv::Bytes::with_owner(owner, source + offset, len);
      ASSERT_TRUE(block_on(up->put_part_at(n, offset, part)).has_value()) << n;
    }
    ASSERT_TRUE(block_on(up->complete()).has_value());
    ASSERT_TRUE(block_on(flushes->flush()).has_value());
    auto pages = cached_pages(scratch / name);
    const std::string got = block_on(view->get(P(name))).value().to_string();
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes) << "the object differs from its parts";
    if (pages) {
      EXPECT_EQ(pages->not_on_disk, 0u);
      EXPECT_LT(pages->cached, bytes.size() / 4096 / 4) << "the large parts went through the page cache";
    }
  }
  fs::remove_all(scratch);
}

// A positioned part's write starts when the part is handed over, before
// its outcome is awaited (the writer awaits it from a task of its own);
// awaited, the part is placed, and the object is its parts' bytes, through
// a view whose flushes are deferred as through the plain store.
TEST(LocalFileSystemWrites, APartsWriteStartsWhenItIsHandedOver) {
  auto scratch = fs::temp_directory_path() / fmt::format("pv-os-eager-{}", std::random_device{}());
  const std::string bytes = durable_bytes() + durable_bytes();
  const size_t half = bytes.size() / 2;
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "plain");
    fs::create_directories(scratch);
    auto flushes = std::make_shared<DeferredFlushes>();
    StorePtr store = LocalFileSystem::make(scratch);
    if (deferred) store = store->deferring_flushes(flushes);
    auto up = block_on(store->put_multipart(P("obj"))).value();
    auto first = up->put_part_at(0, 0, B(bytes.substr(0, half)));
    // Only the upload's staging file is in the directory.
    auto staged = [&]() -> uintmax_t {
      for (const auto& e : fs::directory_iterator(scratch)) return e.file_size();
      return 0;
    };
    for (int i = 0; i < 2000 && staged() < half; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(staged(), half) << "the part was not written before it was awaited";
    ASSERT_TRUE(block_on(std::move(first)).has_value());
    ASSERT_TRUE(block_on(up->put_part_at(1, half, B(bytes.substr(half)))).has_value());
    ASSERT_TRUE(block_on(up->complete()).has_value());
    ASSERT_TRUE(block_on(flushes->flush()).has_value());
    EXPECT_TRUE(block_on(store->get(P("obj"))).value().to_string() == bytes);
    fs::remove_all(scratch);
  }
}

TEST_P(StoreConformance, RacingCreateIfAbsentHasOneWinner) {
  if (!GetParam().conditional) GTEST_SKIP() << "no conditional requests on this store";
  put("seed", "s");
  for (int round = 0; round < 5; ++round) {
    std::string target = fmt::format("race/{}", round);
    constexpr int kWriters = 8;
    std::vector<std::thread> threads;
    std::atomic<int> wins{0}, exists{0};
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        auto r = (i % 2 == 0) ? block_on(store_->put_opts(P(target), B(std::to_string(i)), PutOptions{PutMode::Create}))
                              : block_on(store_->copy_if_not_exists(P("seed"), P(target)));
        if (r.has_value())
          ++wins;
        else if (r.error().kind() == ErrorKind::AlreadyExists)
          ++exists;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << target;
    EXPECT_EQ(exists.load(), kWriters - 1) << target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreConformance,
    ::testing::Values(StoreCase{"memory", [](const fs::path&) -> StorePtr { return InMemory::make(); }},
                      StoreCase{"local", [](const fs::path& d) -> StorePtr { return LocalFileSystem::make(d); }},
                      StoreCase{"s3rver", [](const fs::path&) { return s3rver_store(false); }, false, false},
                      StoreCase{"s3rver_in_process_creates", [](const fs::path&) { return s3rver_store(true); }, true,
                                false},
                      StoreCase{"azurite", [](const fs::path&) { return azurite_store(); }},
                      StoreCase{"gcs", [](const fs::path&) { return gcs_store(); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pv::objectstore
