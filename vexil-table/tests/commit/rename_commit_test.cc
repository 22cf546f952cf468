/*
 * Checks how the newest manifest under a dataset's _versions directory is found, and how the
 * rename and unsafe handlers publish a new one. The lookup tests mostly wrap an in-memory store in
 * CountingStore, fill it with named objects, run the search and compare both its answer and the
 * requests it took. Switches on that wrapper change the listing order or make pages and deletes
 * fail, and a test sets them before the call they should affect. The commit tests write manifests
 * that carry a marker and read it back to learn whose manifest stayed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "commit_fixtures.h"
#include "pv/objectstore/local.h"
#include "pv/tracing/tracing.h"
#include "vexil_table/io/commit/rename.h"

namespace commit_test {
namespace {

using vc::ManifestNamingScheme;

// A store that counts the calls that reach it.
class CountingStore : public os::ObjectStore {
 public:
  explicit CountingStore(os::StorePtr inner) : inner_(std::move(inner)) {}
  std::string display() const override { return "Counting"; }
  // The name is noted before the write is tried, so a put that fails is in put_order as well. The
  // vector has no lock, unlike the atomic counters, so puts through this store must come from one
  // thread at a time.
  Task<os::Result<void>> put_opts(const os::Path& l, pv::Bytes d, os::PutOptions o) override {
    put_order.push_back(l.as_str());
    return inner_->put_opts(l, std::move(d), o);
  }
  Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& l) override {
    return inner_->put_multipart(l);
  }
  Task<os::Result<os::GetResult>> get_opts(const os::Path& l, os::GetOptions o) override {
    return inner_->get_opts(l, o);
  }
  Task<os::Result<os::ObjectMeta>> head(const os::Path& l) override {
    ++heads;
    return inner_->head(l);
  }
  Task<os::Result<void>> remove(const os::Path& l) override {
    if (fail_removes) return fail_remove();
    return inner_->remove(l);
  }
  Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> p) override {
    ++lists;
    if (as_put) co_return co_await listed_as_put(std::move(p));
    auto all = co_await inner_->list(std::move(p));
    if (all) listed += all.value().size();
    co_return all;
  }
  // The inner store's pages, each counted as a listing call.
  os::ListPages list_paged(std::optional<os::Path> p, size_t page_size) override {
    if (as_put) return os::ObjectStore::list_paged(std::move(p), page_size);
    return os::ListPages::watched(inner_->list_paged(std::move(p), page_size),
                                  [this](const std::vector<os::ObjectMeta>& page) {
                                    // The count goes up before the comparison, so the page that
                                    // fails is counted too. With pages_before_failure at 1, the
                                    // first page gives 1 > 1 and passes, the second gives 2 > 1
                                    // and fails, and lists ends at 2 with listed holding the first
                                    // page alone.
                                    if (++lists > pages_before_failure)
                                      return os::Result<void>(
                                          pv::Err(os::Error::generic("Counting", pv::BoxError::msg("listing broke"))));
                                    listed += page.size();
                                    return os::Result<void>();
                                  });
  }
  // The listing in the order the objects were put (an unsorted listing).
  Task<os::Result<std::vector<os::ObjectMeta>>> listed_as_put(std::optional<os::Path> p) {
    auto all = co_await inner_->list(std::move(p));
    if (!all) co_return all;
    std::vector<os::ObjectMeta> out;
    // Going through put_order on the outside gives the result its order. A name outside the listed
    // prefix matches nothing and drops out, while a name put twice appears twice.
    for (const auto& name : put_order)
      for (const auto& m : all.value())
        if (m.location.as_str() == name) out.push_back(m);
    co_return out;
  }
  bool as_put = false;
  std::vector<std::string> put_order;
  Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> p) override {
    return inner_->list_with_delimiter(std::move(p));
  }
  Task<os::Result<void>> copy(const os::Path& f, const os::Path& t) override { return inner_->copy(f, t); }
  Task<os::Result<void>> copy_if_not_exists(const os::Path& f, const os::Path& t) override {
    return inner_->copy_if_not_exists(f, t);
  }
  Task<os::Result<void>> rename_if_not_exists(const os::Path& f, const os::Path& t) override {
    return inner_->rename_if_not_exists(f, t);
  }
  static Task<os::Result<void>> fail_remove() {
    co_return pv::Err(os::Error::generic("Counting", pv::BoxError::msg("delete refused")));
  }
  std::atomic<int> heads{0};
  std::atomic<int> lists{0};
  // Objects handed out by listings.
  std::atomic<size_t> listed{0};
  // Pages of a paged listing that come before it fails.
  int pages_before_failure = 1 << 30;
  bool fail_removes = false;

 private:
  os::StorePtr inner_;
};

// The test gets the same store twice, inside the Backend and through out, so it can set switches
// and read counters after the Backend is built. The ordered flag sets what the record claims; the
// real listing order is the inner store's, or put order with as_put.
Backend counting_memory(bool ordered, std::shared_ptr<CountingStore>* out) {
  auto counting = std::make_shared<CountingStore>(os::InMemory::make());
  vexil_io::ObjectStore s;
  s.inner = counting;
  s.scheme = ordered ? "memory" : "file-object-store";
  s.list_is_lexically_ordered = ordered;
  *out = counting;
  return Backend{"counting", std::make_shared<vexil_io::ObjectStore>(std::move(s)), os::Path::parse("ds").value(), {}};
}

// Each object's body is its own name, which lets tests predict the listed size. ASSERT_TRUE leaves
// just this helper on failure, so the calling test goes on, already marked as failed.
void put_names(const Backend& b, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto r = block_on(b.store->inner->put(b.base.child("_versions").child(n), pv::Bytes::copy_from(n)));
    ASSERT_TRUE(r.has_value());
  }
}

// Returns whatever lies in _versions, staging files included, so comparing the result with the
// expected manifests also shows that no staged file was left behind.
std::vector<std::string> version_names(const Backend& b) {
  auto r = block_on(b.store->inner->list(b.base.child("_versions")));
  std::vector<std::string> out;
  for (const auto& m : r.value()) out.emplace_back(m.location.filename());
  return out;
}

// V2 names sort with the highest version first, so an ordered listing can answer from its start.
// V1 names are plain numbers, which sort as 1, 10, 2, so the newest is found by comparing
// versions.
std::string v2(uint64_t v) { return vc::manifest_file_name(ManifestNamingScheme::V2, v); }
std::string v1(uint64_t v) { return vc::manifest_file_name(ManifestNamingScheme::V1, v); }
// The number is 2^63 + 1: the top bit marks a detached version. The leading d sorts after the
// digits, so in an ordered listing this name follows the numbered ones.
const std::string kDetached = "d9223372036854775809.manifest";

// ---- newest version -------------------------------------------------------------

TEST(NewestVersion, ListingCasesOnOrderedAndUnorderedStores) {
  // The in-memory store lists by name, so the order inside names has no effect in this test.
  struct Case {
    const char* name;
    bool ordered;
    std::vector<std::string> names;
    std::optional<uint64_t> version;  // none: an error
    vexil_core::ErrorKind error = vexil_core::ErrorKind::NotFound;
    ManifestNamingScheme scheme = ManifestNamingScheme::V1;
  };
  // In the first case the listing reads 1, 10, 2, so taking the last name would give 2 where 10 is
  // right. A detached name does not win on its large number: the ordered V2 case still answers 5,
  // and a directory that holds nothing else gives NotFound, as an empty one does.
  std::vector<Case> cases = {
      {"V1 numeric order", false, {v1(1), v1(10), v1(2)}, 10},
      {"V1 with a stray name first", false, {"x.manifest", v1(5)}, 5},
      // A detached name is a V2 one.
      {"V1 with a detached name", false, {v1(1), kDetached, v1(3)}, std::nullopt, vexil_core::ErrorKind::Internal},
      {"V2 on an unordered listing", false, {v2(1), v2(3), v2(2)}, 3, {}, ManifestNamingScheme::V2},
      {"V2 ordered", true, {v2(1), v2(2), v2(3), v2(4), v2(5), kDetached}, 5, {}, ManifestNamingScheme::V2},
      {"mixed, V1 first", false, {v1(1), v2(2)}, std::nullopt, vexil_core::ErrorKind::Internal},
      // Listed in name order, "1.manifest" comes first.
      {"mixed, V1 listed first", false, {v2(2), v1(1)}, std::nullopt, vexil_core::ErrorKind::Internal},
      {"only detached", true, {kDetached}, std::nullopt, vexil_core::ErrorKind::NotFound},
      {"nothing", true, {}, std::nullopt, vexil_core::ErrorKind::NotFound},
      {"staging files are not manifests", false, {v1(1) + "-abc", v1(2)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CountingStore> counting;
    Backend b = counting_memory(c.ordered, &counting);
    put_names(b, c.names);
    auto r = block_on(vc::find_latest_location(b.base, b.store));
    if (c.version) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value().version, *c.version);
      EXPECT_EQ(r.value().naming_scheme, c.scheme);
      EXPECT_EQ(r.value().path, vc::manifest_path(c.scheme, b.base, *c.version));
      // The listed size is carried (the fixture's objects hold their name).
      EXPECT_EQ(r.value().size, r.value().path.filename().size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.error) << r.error().display();
      if (c.error == vexil_core::ErrorKind::Internal) {
        EXPECT_NE(r.error().display().find("Found V2 manifest in a V1 manifest directory"), std::string::npos);
      }
    }
    // One listing must be enough, and no HEAD may follow, because the location and size come from
    // the listed entry.
    EXPECT_EQ(counting->lists.load(), 1);
    EXPECT_EQ(counting->heads.load(), 0);
  }
}

// An unordered listing whose first name is a V2 one: the V1 names after it
// are compared by version (the answer keeps the first name's scheme), and
// only a V2 name after a first V1 one is refused.
TEST(NewestVersion, UnorderedListingOfAMixedDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> names;     // in listing order
    std::optional<std::string> newest;  // none: refused
  };
  // In the first row v2(5) fixes the scheme as V2, then v1(7) wins since 7 > 5, and v1(3) loses.
  // In the second, 5 beats both 3 and 4. In the third the V1 name comes first, so v2(5) after it
  // is an error.
  std::vector<Case> cases = {
      {"V2 first, a newer V1 after", {v2(5), v1(7), v1(3)}, v1(7)},
      {"V2 first, older V1 after", {v2(5), v1(3), v2(4)}, v2(5)},
      {"V1 first, a V2 after", {v1(3), v2(5)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CountingStore> counting;
    Backend b = counting_memory(false, &counting);
    counting->as_put = true;
    put_names(b, c.names);
    auto r = block_on(vc::find_latest_location(b.base, b.store));
    if (!c.newest) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Internal);
      EXPECT_NE(r.error().display().find("Found V2 manifest in a V1 manifest directory"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value().path.filename(), *c.newest);
    EXPECT_EQ(r.value().version, *vc::manifest_name_version(*c.newest));
    // Holds for v1(7) as well, so naming_scheme and the form of the file name can differ; path is
    // the field that names the file.
    EXPECT_EQ(r.value().naming_scheme, ManifestNamingScheme::V2);
  }
}

TEST(NewestVersion, OrderedListingWarnings) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    const char* warning;  // nullptr: none
  };
  // The warnings do not change the answer. In the second row v2(4) is listed before v2(5), and the
  // search still returns version 4, the first name, while it logs that the order was broken.
  std::vector<Case> cases = {
      {"V1 name among V2", {v2(5), v2(4), v1(3)}, "Found V1 Manifest in a V2 directory."},
      {"out of order", {v2(4), v2(5)}, "List operation was expected to be lexically ordered, but was not."},
      {"clean", {v2(5), v2(4), kDetached}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pv::tracing::ScopedCapture cap(pv::tracing::Level::warn);
    std::shared_ptr<CountingStore> counting;
    Backend b = counting_memory(true, &counting);
    counting->as_put = true;  // a store that claims order but lists as written
    put_names(b, c.names);
    auto r = block_on(vc::find_latest_location(b.base, b.store));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto events = cap->find("vexil_table::io::commit", pv::tracing::Level::warn);
    EXPECT_EQ(r.value().path.filename(), c.names.front());
    if (c.warning) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_NE(events[0].message.find(c.warning), std::string::npos) << events[0].message;
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(NewestVersion, LargeV2DirectoryAnswersFromTheFirstName) {
  std::shared_ptr<CountingStore> counting;
  Backend b = counting_memory(true, &counting);
  std::vector<std::string> names;
  for (uint64_t v = 1; v <= 2000; ++v) names.push_back(v2(v));
  put_names(b, names);
  pv::tracing::ScopedCapture cap(pv::tracing::Level::warn);
  auto r = block_on(vc::find_latest_location(b.base, b.store));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value().version, 2000u);
  // The first name and 999 more to check, in one page of the listing.
  EXPECT_EQ(counting->lists.load(), 1);
  // Half of the 2000 names are handed out: the search stops after one page instead of walking the
  // older versions.
  EXPECT_EQ(counting->listed.load(), 1000u);
  EXPECT_TRUE(cap->find("vexil_table::io::commit").empty());
}

// Where the search reads past the first page, a page that fails ends it
// with the store's error.
TEST(NewestVersion, AListingThatBreaksOffEndsTheSearch) {
  struct Case {
    const char* name;
    bool ordered;
    std::vector<std::string> names;
  };
  // Each list holds more than the 1000 names of one page, so the search has to ask for a second:
  // 1500 V1 names, 1000 staging names plus a manifest, and 2 + 1000 names in the last.
  std::vector<std::string> v1_names, staged_v2;
  for (uint64_t v = 1; v <= 1500; ++v) v1_names.push_back(v1(v));
  // The newest manifest comes after a page of staging files.
  for (uint64_t v = 1; v <= 1000; ++v) staged_v2.push_back(v2(5000) + "-" + std::to_string(v));
  // Higher V2 versions sort first, so the staging names built on version 5000 take up the whole
  // first page and this manifest falls on the second.
  staged_v2.push_back(v2(1));
  // A V1 name right after the newest V2 one: the names that follow it are
  // still gathered for the order check, and the second page fails.
  std::vector<std::string> v1_then_more = {v2(5000), v1(19)};
  for (uint64_t v = 1; v <= 1000; ++v) v1_then_more.push_back("x" + std::to_string(v));
  const Case cases[] = {{"V1 directory read whole", false, v1_names},
                        {"V2 manifest after a page of staging files", true, staged_v2},
                        {"V1 name among the names checked", true, v1_then_more}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CountingStore> counting;
    Backend b = counting_memory(c.ordered, &counting);
    put_names(b, c.names);
    counting->pages_before_failure = 1;
    auto r = block_on(vc::find_latest_location(b.base, b.store));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(r.error().display().find("listing broke"), std::string::npos) << r.error().display();
    // The failing page is counted as well, so 2 means the search read one good page, met the error
    // and asked for nothing more.
    EXPECT_EQ(counting->lists.load(), 2);
  }
}

// latest_location_local takes the path alone and reads the directory itself, while
// find_latest_location can turn to the store's listing when that read refuses. Both run on the
// same files here to show the two stages apart.
TEST(NewestVersion, LocalDirectoryReadAndItsFallback) {
  Backend b = local_backend("file");
  auto dir = b.dir->path() / "ds" / "_versions";
  std::filesystem::create_directories(dir);
  auto put = [&](const std::string& n, const std::string& body) { std::ofstream(dir / n) << body; };

  auto missing = block_on(vc::find_latest_location(b.base, b.store));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::NotFound);

  put(v1(1), "a");
  put(v1(2), "bbb");
  auto scan = vc::latest_location_local(b.base);
  ASSERT_TRUE(scan.has_value() && scan.value().has_value());
  EXPECT_EQ(scan.value()->version, 2u);
  EXPECT_EQ(scan.value()->size, 3u);
  EXPECT_EQ(scan.value()->naming_scheme, ManifestNamingScheme::V1);

  // Both schemes (a detached name is a V2 one): the direct read refuses,
  // and the listing decides.
  for (const std::string& other : {kDetached, v2(3)}) {
    SCOPED_TRACE(other);
    put(other, "c");
    auto mixed = vc::latest_location_local(b.base);
    ASSERT_FALSE(mixed.has_value());
    EXPECT_NE(mixed.error().display().find("Found multiple manifest naming schemes in the same directory"),
              std::string::npos);
    // The refusal of the direct read does not reach this caller; the error it sees is the Internal
    // one from the listing.
    auto r = block_on(vc::find_latest_location(b.base, b.store));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Internal);
    std::filesystem::remove(dir / other);
  }
}

TEST(NewestVersion, V2DirectoryOnAnUnorderedLocalListing) {
  Backend b = local_backend("file-object-store");
  auto dir = b.dir->path() / "ds" / "_versions";
  std::filesystem::create_directories(dir);
  for (uint64_t v : {1, 3, 2}) std::ofstream(dir / v2(v)) << "m";
  std::ofstream(dir / kDetached) << "d";
  auto r = block_on(vc::find_latest_location(b.base, b.store));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The detached file is a V2 name with a far larger number, and it is still passed over.
  EXPECT_EQ(r.value().version, 3u);
  EXPECT_EQ(r.value().naming_scheme, ManifestNamingScheme::V2);
  EXPECT_EQ(r.value().size, 1u);
}

// Version 4 exists under its V2 name, so one HEAD finds it and supplies the size. Nothing exists
// for version 7: its HEAD misses and the V1 path comes back without a check, which is why size is
// empty. Success here therefore does not prove that the manifest exists.
TEST(VersionLocation, HeadDecidesAndDetachedNeedsNoRequest) {
  std::shared_ptr<CountingStore> counting;
  Backend b = counting_memory(true, &counting);
  put_names(b, {v2(4)});
  auto found = block_on(vc::default_version_location(b.base, 4, b.store->inner));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found.value().naming_scheme, ManifestNamingScheme::V2);
  EXPECT_EQ(found.value().size, v2(4).size());
  auto fallback = block_on(vc::default_version_location(b.base, 7, b.store->inner));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback.value().path, vc::manifest_path(ManifestNamingScheme::V1, b.base, 7));
  EXPECT_FALSE(fallback.value().size.has_value());
  EXPECT_EQ(counting->heads.load(), 2);
  // The top bit marks a detached version, so its name follows from the number alone and heads
  // stays at 2.
  uint64_t detached = (uint64_t{1} << 63) | 1;
  auto d = block_on(vc::default_version_location(b.base, detached, b.store->inner));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d.value().path.filename(), "d9223372036854775809.manifest");
  EXPECT_EQ(counting->heads.load(), 2);
}

// Unlike the search for the newest version, this listing keeps detached manifests. The -tmp
// staging name and notes.txt are dropped.
TEST(ManifestListing, YieldsEveryManifestNameInListingOrder) {
  Backend b = memory_backend();
  put_names(b, {v1(1), v1(1) + "-tmp", "d9223372036854775808.manifest", "notes.txt"});
  vc::RenameCommitHandler h;
  auto s = block_on(h.list_manifest_paths(b.base, b.store->inner));
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> got;
  for (;;) {
    auto item = block_on(s.value()->next());
    if (!item) break;
    ASSERT_TRUE(item->has_value());
    got.emplace_back(item->value().filename());
  }
  EXPECT_EQ(got, (std::vector<std::string>{v1(1), "d9223372036854775808.manifest"}));
}

// ---- staging names ----------------------------------------------------------------

TEST(StagingPath, FinalNameDashUuidAndNeverAManifest) {
  os::Path final_path = vc::manifest_path(ManifestNamingScheme::V2, os::Path::parse("a/b").value(), 1);
  auto s = vc::staging_manifest_path(final_path);
  ASSERT_TRUE(s.has_value());
  auto name = std::string(s.value().filename());
  // 29 characters of manifest name, the dash and a 36-character UUID make 66.
  ASSERT_EQ(name.size(), 29u + 1 + 36);
  EXPECT_EQ(name.substr(0, 30), v2(1) + "-");
  // The UUID starts at 30, and in its 8-4-4-4-12 layout the version digit is at 8 + 1 + 4 + 1 =
  // 14.
  EXPECT_EQ(name[30 + 14], '4');  // version nibble
  // A lookup must not take a staged file for a version, so the normal detector refuses the name,
  // while the staging detector still tells its scheme.
  EXPECT_FALSE(vc::detect_naming_scheme(name).has_value());
  EXPECT_EQ(vc::detect_staging_naming_scheme(name), ManifestNamingScheme::V2);
  // A new UUID on each call keeps two writers of the same version from sharing one staging file.
  EXPECT_NE(vc::staging_manifest_path(final_path).value(), s.value());
}

// ---- rename and unsafe commits -----------------------------------------------------------

TEST(RenameCommit, SecondWriterOfAVersionConflictsAndLeavesNothing) {
  // The unary plus turns each lambda into a plain function pointer, which gives the braced list a
  // single element type.
  for (auto make : {+[] { return local_backend("file"); }, +[] { return local_backend("file-object-store"); },
                    +[] { return memory_backend(); }}) {
    Backend b = make();
    SCOPED_TRACE(b.name);
    auto h = std::make_shared<vc::RenameCommitHandler>();
    auto m1 = marked_manifest(7, "first");
    auto r1 = block_on(h->commit(m1, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2));
    ASSERT_TRUE(r1.has_value()) << pv::debug_string(r1.error());
    EXPECT_EQ(r1.value(), vc::manifest_path(ManifestNamingScheme::V2, b.base, 7));
    auto m2 = marked_manifest(7, "second");
    auto r2 = block_on(h->commit(m2, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2));
    ASSERT_FALSE(r2.has_value());
    EXPECT_TRUE(r2.error().is_conflict());
    // One name left means that the loser's staging file was removed, and the marker below shows
    // that its content did not replace the winner's.
    EXPECT_EQ(version_names(b), (std::vector<std::string>{v2(7)}));
    auto back = block_on(vexil_table::io::manifest::read_manifest(b.store, r1.value(), std::nullopt));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(back.value().config.at("marker"), "first");
    EXPECT_TRUE(block_on(h->delete_(b.base)).has_value());
    EXPECT_EQ(version_names(b).size(), 1u);
  }
}

TEST(RenameCommit, FailedStagingDeleteStillConflictsAndWriterErrorsPassThrough) {
  std::shared_ptr<CountingStore> counting;
  Backend b = counting_memory(true, &counting);
  auto h = std::make_shared<vc::RenameCommitHandler>();
  auto m = marked_manifest(1, "a");
  ASSERT_TRUE(block_on(h->commit(m, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2)));
  // Switched on after the first commit, so it affects the loser's clean-up. The refused delete
  // must not hide the conflict, because is_conflict is how a caller tells a lost race from another
  // failure.
  counting->fail_removes = true;
  auto m2 = marked_manifest(1, "b");
  auto r = block_on(h->commit(m2, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_conflict());

  vc::ManifestWriter failing = [](vexil_io::ObjectStorePtr, fmt_::Manifest&, vc::IndexList,
                                  os::Path) -> Task<vexil_core::Status> {
    co_return pv::Err(vexil_core::Error::internal("disk full"));
  };
  auto m3 = marked_manifest(2, "c");
  auto e = block_on(h->commit(m3, std::nullopt, b.base, b.store, failing, ManifestNamingScheme::V2));
  ASSERT_FALSE(e.has_value());
  ASSERT_NE(e.error().other_error(), nullptr);
  EXPECT_NE(e.error().other_error()->display().find("disk full"), std::string::npos);
}

// A local store whose flush of the directory after a rename fails; the
// rename itself is done.
class FailingDirectorySync final : public os::LocalFileSystem {
 public:
  using os::LocalFileSystem::LocalFileSystem;
  // An outer error means the rename did not happen. A code inside the optional means it did and
  // the flush failed, which is the one outcome this store gives after a good rename.
  Task<os::Result<std::optional<std::error_code>>> rename_if_not_exists_and_sync(const os::Path& from,
                                                                                 const os::Path& to) override {
    auto r = co_await rename_if_not_exists(from, to);
    if (!r) co_return pv::Err(std::move(r).error());
    co_return std::optional<std::error_code>(std::error_code(EIO, std::generic_category()));
  }
};

// A version whose name is in place is published even when the directory's
// flush after the rename fails: the commit reports it, so that a caller
// does not commit the same change a second time.
TEST(RenameCommit, DirectoryFlushFailureAfterTheRenameStillPublishes) {
  struct Case {
    const char* name;
    // The store under a "file" record and the dataset's base path in it.
    std::function<std::pair<os::StorePtr, os::Path>(const TempDir&)> make;
  };
  const std::vector<Case> cases = {
      {"the store's flush fails",
       [](const TempDir& d) {
         auto base = os::Path::parse((d.path() / "ds").string()).value();
         return std::pair<os::StorePtr, os::Path>(std::make_shared<FailingDirectorySync>("/"), base);
       }},
      // A store that leaves the flush to the caller, over a directory that
      // is not on the disk: the caller's flush fails.
      {"the caller's flush fails",
       [](const TempDir&) {
         return std::pair<os::StorePtr, os::Path>(os::InMemory::make(), os::Path::parse("ds").value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owned by this loop and declared ahead of the store, so it outlives it; the Backend's own
    // slot for a directory stays empty.
    TempDir dir;
    auto [inner, base] = c.make(dir);
    vexil_io::ObjectStore s;
    s.inner = inner;
    s.scheme = "file";
    Backend b{"file", std::make_shared<vexil_io::ObjectStore>(std::move(s)), base, {}};
    auto h = std::make_shared<vc::RenameCommitHandler>();
    auto m = marked_manifest(1, "once");
    auto r = block_on(h->commit(m, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2));
    EXPECT_EQ(version_names(b), (std::vector<std::string>{v2(1)}));
    if (!r) {
      // Records the failure and moves on, so the second case still runs; an ASSERT would end the
      // test here.
      ADD_FAILURE() << pv::debug_string(r.error());
      continue;
    }
    EXPECT_EQ(r.value(), vc::manifest_path(ManifestNamingScheme::V2, b.base, 1));
    auto latest = block_on(h->latest_version(b.base, b.store));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest.value(), 1u);
  }
}

TEST(RenameCommit, ConcurrentWritersLoseNoVersion) {
  for (auto make : {+[] { return local_backend("file"); }, +[] { return memory_backend(); }}) {
    Backend b = make();
    SCOPED_TRACE(b.name);
    auto h = std::make_shared<vc::RenameCommitHandler>();
    constexpr int kWriters = 4, kEach = 5;
    std::atomic<int> conflicts{0}, failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // w is copied because the loop changes it while threads start. The rest is taken by
      // reference, which holds because the threads are joined before those variables go away.
      threads.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          // A negative result is a failure; otherwise it is the number of conflicts met on the
          // way, which depends on timing and so is not checked.
          int c = block_on(commit_next(h, b, fmt::format("w{}-{}", w, i), ManifestNamingScheme::V2));
          if (c < 0)
            ++failures;
          else
            conflicts += c;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Versions 1..20 without a gap, each marker in exactly one of them, no
    // staged file left.
    auto names = version_names(b);
    ASSERT_EQ(names.size(), static_cast<size_t>(kWriters * kEach));
    // A multiset, so that a marker published under two versions counts as 2 instead of being
    // merged.
    std::multiset<std::string> markers;
    for (uint64_t v = 1; v <= kWriters * kEach; ++v) {
      auto path = vc::manifest_path(ManifestNamingScheme::V2, b.base, v);
      auto m = block_on(vexil_table::io::manifest::read_manifest(b.store, path, std::nullopt));
      ASSERT_TRUE(m.has_value()) << "version " << v << ": " << m.error().display();
      EXPECT_EQ(m.value().version, v);
      markers.insert(m.value().config.at("marker"));
    }
    for (int w = 0; w < kWriters; ++w)
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(markers.count(fmt::format("w{}-{}", w, i)), 1u);
    auto latest = block_on(h->latest_version(b.base, b.store));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest.value(), static_cast<uint64_t>(kWriters * kEach));
  }
}

TEST(UnsafeCommit, OverwritesAVersionAndWarnsOnce) {
  pv::tracing::ScopedCapture cap(pv::tracing::Level::warn);
  Backend b = memory_backend();
  auto h = std::make_shared<vc::UnsafeCommitHandler>();
  // The warning is given once per process, so an earlier commit may have used it up. The flag has
  // to be read before the first commit here, and the expected number of warnings follows from it:
  // 0 if it was set, 1 if not.
  bool warned_before = vc::unsafe_warning_given();
  auto m1 = marked_manifest(1, "first");
  ASSERT_TRUE(block_on(h->commit(m1, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2)));
  auto m2 = marked_manifest(1, "second");
  // The same version again: where the rename handler reports a conflict, this one succeeds and
  // replaces the manifest.
  auto r = block_on(h->commit(m2, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_TRUE(r.has_value());
  // The first writer's update is gone.
  auto back = block_on(vexil_table::io::manifest::read_manifest(b.store, r.value(), std::nullopt));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value().config.at("marker"), "second");
  auto warnings = cap->find("vexil_table::io::commit", pv::tracing::Level::warn);
  EXPECT_EQ(warnings.size(), warned_before ? 0u : 1u);
  if (!warnings.empty()) {
    EXPECT_NE(warnings[0].message.find("Using unsafe commit handler."), std::string::npos);
  }
  EXPECT_TRUE(vc::unsafe_warning_given());
}

}  // namespace
}  // namespace commit_test
