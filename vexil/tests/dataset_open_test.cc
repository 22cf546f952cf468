#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../testing/span_recorder/span_recorder.h"
#include "dataset_test_support.h"
#include "pv/objectstore/memory.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/builder.h"
#include "vexil/index/cache.h"
#include "vexil_table/io/commit/naming.h"
#include "vexil_table/io/manifest.h"

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// A handler that knows no version.
class FailingLocations : public vc::CommitHandler {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("FailingLocations"); }
  pv::runtime::Task<vexil_core::Result<vc::ManifestLocation>> version_location(os::Path, uint64_t version,
                                                                               os::StorePtr) const override {
    co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg(fmt::format("no location for {}", version))));
  }
  pv::runtime::Task<vc::CommitResult<os::Path>> commit(tf::Manifest&, vc::IndexList, os::Path, vexil_io::ObjectStorePtr,
                                                       vc::ManifestWriter, vc::ManifestNamingScheme) const override {
    co_return pv::Err(vc::CommitError::other(vexil_core::Error::internal("not used")));
  }
};

// A local dataset directory with hand-published versions.
class LocalDataset : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("open");
    uri_ = (dir_ / "ds.vexil").string();
    auto [store, base] = vexil_io::object_store::object_store_from_path(uri_).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
    base_ = std::move(base);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path on_disk(const os::Path& p) const { return fs::path("/") / p.as_str(); }
  os::Path publish(tf::Manifest m, vc::ManifestNamingScheme scheme = vc::ManifestNamingScheme::V2,
                   bool keep_flags = false) {
    auto r = publish_by_hand(store_, base_, std::move(m), scheme, keep_flags);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value();
  }
  vexil_core::Result<Dataset> open(std::optional<uint64_t> version = std::nullopt) {
    auto b = DatasetBuilder::from_uri(uri_);
    if (version) b = std::move(b).with_version(*version);
    return block_on(std::move(b).load());
  }

  fs::path dir_;
  std::string uri_;
  vexil_io::ObjectStorePtr store_;
  os::Path base_;
};

TEST_F(LocalDataset, NoVersionsIsDatasetNotFoundNamingTheBase) {
  for (bool make_versions_dir : {false, true}) {
    SCOPED_TRACE(make_versions_dir);
    if (make_versions_dir) fs::create_directories(dir_ / "ds.vexil" / "_versions");
    auto r = open();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::DatasetNotFound);
    EXPECT_EQ(r.error().text(), base_.as_str());
  }
}

TEST_F(LocalDataset, OpensNewestNumberedAndTaggedVersions) {
  publish(manifest_with(1, 1));
  publish(manifest_with(2, 2));
  const os::Path third = publish(manifest_with(3, 3));

  auto newest = open();
  ASSERT_TRUE(newest.has_value()) << newest.error().display();
  const Dataset& ds = newest.value();
  EXPECT_EQ(ds.version(), 3u);
  EXPECT_EQ(ds.fragments().size(), 3u);
  EXPECT_EQ(ds.uri(), uri_);
  EXPECT_EQ(ds.base(), base_);
  EXPECT_EQ(ds.manifest_file(), third);
  EXPECT_EQ(ds.manifest_naming_scheme(), vc::ManifestNamingScheme::V2);
  EXPECT_EQ(ds.schema().fields.size(), 2u);
  ASSERT_NE(ds.session(), nullptr);
  EXPECT_EQ(ds.session()->index_cache_capacity(), 256u);
  EXPECT_EQ(ds.session()->metadata_cache_capacity(), 256u);
  EXPECT_EQ(ds.session()->cached_entries(), 0u);

  auto second = open(2);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second.value().version(), 2u);
  EXPECT_EQ(second.value().fragments().size(), 2u);

  ASSERT_TRUE(block_on(refs::create_tag(ds.tags(), "stable", 1)).has_value());
  auto tagged = block_on(DatasetBuilder::from_uri(uri_).with_tag("stable").load());
  ASSERT_TRUE(tagged.has_value()) << tagged.error().display();
  EXPECT_EQ(tagged.value().version(), 1u);

  auto missing_tag = block_on(DatasetBuilder::from_uri(uri_).with_tag("nightly").load());
  ASSERT_FALSE(missing_tag.has_value());
  EXPECT_EQ(missing_tag.error().kind(), ErrorKind::RefNotFound);
  EXPECT_EQ(missing_tag.error().message(), "tag nightly does not exist");
  auto bad_tag = block_on(DatasetBuilder::from_uri(uri_).with_tag("a..b").load());
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_EQ(bad_tag.error().kind(), ErrorKind::InvalidRef);
}

TEST_F(LocalDataset, UnknownVersionNamesItsFallbackManifestPath) {
  publish(manifest_with(1, 1));
  auto r = open(7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DatasetNotFound);
  EXPECT_EQ(r.error().text(), vc::manifest_path(vc::ManifestNamingScheme::V1, base_, 7).as_str());
}

TEST_F(LocalDataset, ReaderFeatureFlagsAboveFifteenAreRefusedOnEveryRoad) {
  publish(manifest_with(1, 1));
  struct Case {
    uint64_t flags;
    bool readable;
  };
  uint64_t version = 2;
  for (const Case c : {Case{13, true}, Case{16, false}, Case{24, false}}) {
    SCOPED_TRACE(c.flags);
    auto m = manifest_with(version, 1);
    m.reader_feature_flags = c.flags;
    publish(std::move(m), vc::ManifestNamingScheme::V2, /*keep_flags=*/true);

    auto check = [&](const vexil_core::Status& st) {
      if (c.readable) {
        EXPECT_TRUE(st.has_value()) << st.error().display();
        return;
      }
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().kind(), ErrorKind::NotSupported);
      EXPECT_NE(
          st.error().display().find(fmt::format("Please upgrade Vexil to read this dataset.\n Flags: {}", c.flags)),
          std::string::npos)
          << st.error().display();
    };
    auto as_status = [](auto r) -> vexil_core::Status {
      if (r) return {};
      return pv::Err(std::move(r).error());
    };
    // Opening the newest, opening by number, checking out, moving to newest.
    check(as_status(open()));
    check(as_status(open(version)));
    auto old = open(1).value();
    check(as_status(block_on(old.checkout_version(version))));
    auto mover = old;
    check(block_on(mover.checkout_latest()));
    if (!c.readable) {
      EXPECT_EQ(mover.version(), 1u) << "a refused move leaves the handle where it was";
      EXPECT_EQ(old.fragments().size(), 1u);
    }
    ++version;
  }
}

// A manifest handed to the builder: its own version names the file, it is
// taken as given (reader flags included), and a tag is still looked up.
TEST_F(LocalDataset, ASuppliedManifestOpensItsOwnVersionAsGiven) {
  publish(manifest_with(1, 1));
  auto newer = manifest_with(2, 2);
  newer.reader_feature_flags = 16;
  const os::Path second = publish(newer, vc::ManifestNamingScheme::V2, /*keep_flags=*/true);
  ASSERT_EQ(open(2).error().kind(), ErrorKind::NotSupported) << "read from its file it is refused";

  // Five fragments in memory against two in the file: the one given is used.
  auto given = manifest_with(2, 5);
  given.reader_feature_flags = 16;
  auto opened = block_on(DatasetBuilder::from_uri(uri_).with_version(1).with_manifest(given).load());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened.value().version(), 2u) << "the manifest's version, not the one asked for";
  EXPECT_EQ(opened.value().fragments().size(), 5u);
  EXPECT_EQ(opened.value().manifest_file(), second);
  EXPECT_EQ(opened.value().manifest_naming_scheme(), vc::ManifestNamingScheme::V2);
  EXPECT_EQ(opened.value().uri(), uri_);

  auto missing_tag = block_on(DatasetBuilder::from_uri(uri_).with_tag("nightly").with_manifest(given).load());
  ASSERT_FALSE(missing_tag.has_value());
  EXPECT_EQ(missing_tag.error().kind(), ErrorKind::RefNotFound);
  EXPECT_EQ(missing_tag.error().message(), "tag nightly does not exist");

  // The location lookup's own error comes back as it is.
  auto given_handler = std::make_shared<FailingLocations>();
  auto refused = block_on(
      DatasetBuilder::from_uri(uri_).with_commit_handler(given_handler).with_manifest(manifest_with(1, 1)).load());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::IO);
  EXPECT_EQ(refused.error().display().find("Dataset not found"), std::string::npos) << refused.error().display();
  EXPECT_NE(refused.error().display().find("no location for 1"), std::string::npos) << refused.error().display();
}

TEST_F(LocalDataset, CheckoutMakesANewHandleAndLeavesTheSourceAlone) {
  publish(manifest_with(1, 1), vc::ManifestNamingScheme::V1);
  publish(manifest_with(2, 2), vc::ManifestNamingScheme::V1);
  auto ds = open().value();
  EXPECT_EQ(ds.manifest_naming_scheme(), vc::ManifestNamingScheme::V1);

  auto same = block_on(ds.checkout_version(2));
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_NE(same.value().manifest_ptr(), ds.manifest_ptr()) << "read again from its file";
  EXPECT_EQ(same.value().fragments(), ds.fragments());

  auto first = block_on(ds.checkout_version(1));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first.value().version(), 1u);
  EXPECT_EQ(first.value().manifest_file(), vc::manifest_path(vc::ManifestNamingScheme::V1, base_, 1));
  EXPECT_EQ(first.value().session(), ds.session());
  EXPECT_EQ(first.value().object_store(), ds.object_store());
  EXPECT_EQ(first.value().commit_handler(), ds.commit_handler());
  EXPECT_EQ(ds.version(), 2u);

  auto beyond = block_on(ds.checkout_version(9));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind(), ErrorKind::DatasetNotFound);
  EXPECT_EQ(ds.version(), 2u);

  // Caches filled through one handle are seen through the other.
  vexil_core::cache::metadata_cache_insert<int>(first.value().session()->file_metadata_cache(), "k",
                                                std::make_shared<const int>(5));
  auto seen = vexil_core::cache::metadata_cache_get<int>(ds.session()->file_metadata_cache(), "k");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*seen, 5);
}

TEST_F(LocalDataset, CheckoutLatestMovesOnlyThisHandle) {
  publish(manifest_with(1, 1));
  auto ds = open().value();
  auto copy = ds;

  // Already newest: same content and path, nothing read.
  auto before = ds.manifest_ptr();
  ASSERT_TRUE(block_on(ds.checkout_latest()).has_value());
  EXPECT_EQ(ds.manifest_file(), copy.manifest_file());
  EXPECT_EQ(ds.fragments(), copy.fragments());

  const os::Path second = publish(manifest_with(2, 4));
  auto latest = block_on(ds.read_latest_manifest());
  ASSERT_TRUE(latest.has_value()) << latest.error().display();
  EXPECT_EQ(latest.value().first.version, 2u);
  EXPECT_EQ(ds.version(), 1u) << "reading the newest does not move the handle";

  ASSERT_TRUE(block_on(ds.checkout_latest()).has_value());
  EXPECT_EQ(ds.version(), 2u);
  EXPECT_EQ(ds.fragments().size(), 4u);
  EXPECT_EQ(ds.manifest_file(), second);
  EXPECT_EQ(copy.version(), 1u);
  EXPECT_EQ(copy.manifest_ptr(), before);

  // Once the versions are gone the handler's error comes back unchanged.
  fs::remove_all(dir_ / "ds.vexil" / "_versions");
  auto gone = block_on(ds.checkout_latest());
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().kind(), ErrorKind::DatasetNotFound);
  EXPECT_EQ(ds.version(), 2u);
}

TEST_F(LocalDataset, ACopyOutlivesItsSource) {
  publish(manifest_with(1, 2));
  std::optional<Dataset> original = open().value();
  Dataset copy = *original;
  original.reset();
  EXPECT_EQ(copy.fragments().size(), 2u);
  auto again = block_on(copy.checkout_version(1));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again.value().fragments().size(), 2u);
}

TEST_F(LocalDataset, DamagedManifestFilesAreErrors) {
  const os::Path good = publish(manifest_with(1, 1));
  std::string bytes;
  {
    std::ifstream in(on_disk(good), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    std::string name;
    std::string contents;
    std::string error_part;
  };
  std::string bad_magic = bytes;
  bad_magic[bad_magic.size() - 1] = 'X';
  std::string past_end = bytes;
  past_end[past_end.size() - 16] = '\xff';
  past_end[past_end.size() - 9] = '\x7f';
  std::string long_prefix = bytes;
  {
    // The length prefix announces more bytes than the file has.
    uint64_t pos = 0;
    std::memcpy(&pos, bytes.data() + bytes.size() - 16, 8);
    long_prefix[pos + 3] = '\x40';
  }
  const std::vector<Case> cases = {
      {"ten bytes", std::string(10, 'x'), "does not have sufficient data, len: 10, bytes: b\"xxxxxxxxxx\""},
      {"empty", "", "does not have sufficient data, len: 0, bytes: b\"\""},
      {"position past the end", past_end, "file size is too small"},
      {"length prefix too long", long_prefix, "Invalid format: manifest length does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(on_disk(good), std::ios::binary | std::ios::trunc);
      out << c.contents;
    }
    auto r = open();
    ASSERT_FALSE(r.has_value());
    // The framing fault's own IO error, with nothing added.
    EXPECT_EQ(r.error().kind(), ErrorKind::IO) << r.error().display();
    ASSERT_NE(r.error().boxed(), nullptr) << r.error().display();
    EXPECT_EQ(r.error().boxed()->display().rfind(c.error_part, 0), 0u) << r.error().display();
  }
  // Only the footer's position is read: a damaged magic still loads.
  {
    std::ofstream out(on_disk(good), std::ios::binary | std::ios::trunc);
    out << bad_magic;
  }
  auto r = open();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().version(), 1u);
}

// Contents that would give wrong rows are refused as a corrupt manifest,
// named relative to the dataset with its version.
TEST_F(LocalDataset, ManifestsWhoseContentsContradictThemselvesAreCorrupt) {
  Manifest m = manifest_with(1, 2);
  auto fragments = *m.fragments;
  fragments[1].id = fragments[0].id;
  m.fragments = vexil_table::format::make_fragments(std::move(fragments));
  const os::Path path = publish(m);
  auto r = open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile) << r.error().display();
  EXPECT_EQ(r.error().text(), "_versions/" + std::string(path.filename()));
  EXPECT_NE(r.error().display().find("the manifest of version 1 cannot be read: the fragment id 0 is listed twice"),
            std::string::npos)
      << r.error().display();
}
// A manifest that asks for reader features this build lacks is refused as
// one to upgrade for, even where its contents look damaged to this build.
TEST_F(LocalDataset, NewerReaderFlagsAreReportedBeforeTheContentChecks) {
  Manifest m = manifest_with(1, 2);
  auto fragments = *m.fragments;
  fragments[1].id = fragments[0].id;
  m.fragments = vexil_table::format::make_fragments(std::move(fragments));
  m.reader_feature_flags = 16;
  publish(std::move(m), vc::ManifestNamingScheme::V2, /*keep_flags=*/true);
  auto r = open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NotSupported) << r.error().display();
  EXPECT_NE(r.error().display().find("Please upgrade Vexil to read this dataset.\n Flags: 16"), std::string::npos)
      << r.error().display();
}

// A manifest under another version's name (copied, or renamed by hand) is
// refused on every road that reads it, naming the file: it must never pass
// for the version its name claims.
TEST_F(LocalDataset, AManifestUnderAnotherVersionsNameIsRefused) {
  const os::Path one = publish(manifest_with(1, 1), vc::ManifestNamingScheme::V1);
  publish(manifest_with(2, 1), vc::ManifestNamingScheme::V1);
  const fs::path versions = on_disk(one).parent_path();
  fs::copy_file(versions / "1.manifest", versions / "7.manifest");
  const std::string why = "its name gives version 7, but the manifest records version 1";
  auto newest = open();
  ASSERT_FALSE(newest.has_value());
  EXPECT_EQ(newest.error().kind(), ErrorKind::CorruptFile);
  EXPECT_EQ(newest.error().text(), "_versions/7.manifest");
  EXPECT_NE(newest.error().display().find(why), std::string::npos) << newest.error().display();
  auto seven = open(7);
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().text(), "_versions/7.manifest");
  auto listed = block_on(
      vexil_table::io::manifest::read_manifest(store_, base_.child("_versions").child("7.manifest"), std::nullopt));
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().display().find(why), std::string::npos) << listed.error().display();

  // The versions whose names are right still open, the handle of version 2
  // refuses to move onto the stray file, and without it 2 is the newest.
  auto two = open(2);
  ASSERT_TRUE(two.has_value()) << two.error().display();
  EXPECT_FALSE(block_on(two.value().checkout_latest()).has_value());
  EXPECT_EQ(two.value().version(), 2u);
  fs::remove(versions / "7.manifest");
  auto latest = open();
  ASSERT_TRUE(latest.has_value()) << latest.error().display();
  EXPECT_EQ(latest.value().version(), 2u);
}

// A handler that reports its lookup as an event before it fails it.
class TracedLocations final : public FailingLocations {
 public:
  pv::runtime::Task<vexil_core::Result<vc::ManifestLocation>> version_location(os::Path base, uint64_t version,
                                                                               os::StorePtr store) const override {
    pv::tracing::event(pv::tracing::Level::info, "test::handler", "locating");
    co_return co_await FailingLocations::version_location(std::move(base), version, std::move(store));
  }
};

// An open runs inside its "load" span, the steps it waits for included (the
// handler's lookup here), and leaves no span current on the caller's thread.
TEST_F(LocalDataset, TheOpenAndItsStepsRunInsideTheLoadSpan) {
  publish(manifest_with(1, 1));
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  auto handler = std::make_shared<const TracedLocations>();
  auto r = block_on(DatasetBuilder::from_uri(uri_).with_commit_handler(handler).with_version(1).load());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("no location for 1"), std::string::npos) << r.error().display();
  pv::tracing::event(pv::tracing::Level::info, "test::handler", "after the open");
  const auto events = capture->find("test::handler");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "locating");
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"load"});
  EXPECT_EQ(events[1].message, "after the open");
  EXPECT_TRUE(events[1].spans.empty());
}

// The "load" span is the open's first step: made when the open is first
// awaited, not when it is asked for, and never for an open dropped unawaited.
TEST_F(LocalDataset, TheLoadSpanOpensWhenTheOpenIsAwaited) {
  publish(manifest_with(1, 1));
  auto spans = std::make_shared<pvtest::SpanRecorder>("vexil::dataset::builder",
                                                      [](const pv::tracing::SpanData& s) { return s.name; });
  pv::tracing::ScopedSubscriber listening(spans);
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  { auto dropped = DatasetBuilder::from_uri(uri_).load(); }
  auto open = DatasetBuilder::from_uri(uri_).load();
  EXPECT_TRUE(spans->take().empty());
  auto r = block_on(std::move(open));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(spans->take(), std::vector<std::string>{"load"});
}

TEST(DatasetBuilderTest, SettersAndReadParams) {
  auto session = new_session(3, 4);
  vexil_io::StoreParams params;
  params.block_size = 512;
  auto b = DatasetOpenBuilder::from_uri("memory://x").with_storage_options({{"download_retry_count", "5"}});
  EXPECT_EQ(b.index_cache_capacity(), 256u);
  EXPECT_FALSE(b.version().has_value());
  EXPECT_EQ(b.session(), nullptr);

  DatasetReadParams no_store;
  no_store.index_cache_capacity = 7;
  no_store.metadata_cache_capacity = 8;
  b = std::move(b).with_read_params(no_store);
  EXPECT_EQ(b.index_cache_capacity(), 7u);
  EXPECT_EQ(b.metadata_cache_capacity(), 8u);
  ASSERT_TRUE(b.store_params().storage_options.has_value()) << "kept without store parameters";
  EXPECT_EQ(b.store_registry(), no_store.store_registry);

  DatasetReadParams with_store;
  with_store.store_params = params;
  with_store.session = session;
  b = std::move(b).with_read_params(with_store).with_version(4);
  EXPECT_FALSE(b.store_params().storage_options.has_value()) << "replaced as a whole";
  EXPECT_EQ(b.store_params().block_size, 512u);
  EXPECT_EQ(b.session(), session);
  EXPECT_EQ(b.index_cache_capacity(), 256u);
  ASSERT_TRUE(b.version().has_value());
  EXPECT_EQ(*b.version()->as_version(), 4u);
}

// Memory store behind a counter: what an open costs in requests.
class CountedMemoryDataset : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = std::make_shared<CountingStore>(pv::objectstore::InMemory::make());
    params_.given_store = std::make_pair(counter_, *vexil_io::Url::parse("memory://bucket/ds"));
    auto store = vexil_io::object_store::object_store_new(counter_, *vexil_io::Url::parse("memory://bucket/ds"), 65536,
                                                          nullptr, false, true, 64, 3);
    store_ = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
    base_ = os::Path::parse("ds").value();
  }
  vexil_core::Result<Dataset> open(std::optional<size_t> block_size = std::nullopt) {
    auto p = params_;
    p.block_size = block_size;
    return block_on(DatasetBuilder::from_uri("memory://bucket/ds").with_store_params(p).load());
  }

  std::shared_ptr<CountingStore> counter_;
  vexil_io::StoreParams params_;
  vexil_io::ObjectStorePtr store_;
  os::Path base_;
};

TEST_F(CountedMemoryDataset, ASmallManifestCostsOneRangedRead) {
  auto published = publish_by_hand(store_, base_, manifest_with(1, 3));
  ASSERT_TRUE(published.has_value()) << published.error().display();
  counter_->reset();
  auto ds = open();
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  EXPECT_EQ(ds.value().version(), 1u);
  EXPECT_EQ(counter_->gets, 1) << "the listing gave the size; one read of the last block";
  EXPECT_EQ(counter_->heads, 0);
  EXPECT_EQ(ds.value().manifest_naming_scheme(), vc::ManifestNamingScheme::V2);
}

TEST_F(CountedMemoryDataset, ALargeManifestIsReadFromItsPosition) {
  // About 40 bytes a fragment: 2,000 fragments do not fit in 4 KiB.
  ASSERT_TRUE(publish_by_hand(store_, base_, manifest_with(1, 2000)).has_value());
  counter_->reset();
  auto small_block = open(4096);
  ASSERT_TRUE(small_block.has_value()) << small_block.error().display();
  EXPECT_EQ(small_block.value().fragments().size(), 2000u);
  EXPECT_EQ(counter_->gets, 2);
  counter_->reset();
  auto big_block = open();
  ASSERT_TRUE(big_block.has_value()) << big_block.error().display();
  EXPECT_EQ(counter_->gets, 1);
  EXPECT_EQ(big_block.value().fragments(), small_block.value().fragments());
}

TEST_F(CountedMemoryDataset, DeletedManifestOnACloudStoreIsDatasetNotFound) {
  ASSERT_TRUE(publish_by_hand(store_, base_, manifest_with(1, 1)).has_value());
  auto ds = open().value();
  auto path = ds.manifest_file();
  ASSERT_TRUE(block_on(counter_->remove(path)).has_value());
  auto r = block_on(ds.checkout_version(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::DatasetNotFound) << r.error().display();
  // What the store says of the missing object, its own cause underneath.
  auto missing = block_on(counter_->head(os::Path::parse(r.error().text()).value()));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().cause(), nullptr);
  // The path is the store's, the source the store's own cause: the store's
  // not-found text is not repeated inside the engine's.
  EXPECT_EQ(r.error().text(), missing.error().path());
  ASSERT_NE(r.error().boxed(), nullptr);
  EXPECT_EQ(r.error().boxed()->display(), missing.error().cause()->display());
  EXPECT_EQ(r.error().display().find("Object at location"), std::string::npos) << r.error().display();
}

// Removes an object once a range of it has been read: a manifest deleted
// between the read of its tail and the read of its message.
class RemovedAfterFirstRead : public CountingStore {
 public:
  using CountingStore::CountingStore;
  pv::runtime::Task<os::Result<os::GetResult>> get_opts(const os::Path& location, os::GetOptions opts) override {
    auto got = co_await CountingStore::get_opts(location, std::move(opts));
    if (armed.exchange(false)) {
      auto removed = co_await remove(location);
      if (!removed) co_return pv::Err(std::move(removed).error());
    }
    co_return got;
  }
  std::atomic<bool> armed{false};
};

// Only the tail's reads tell a missing manifest as a missing version: a
// failure of the read of a message that lies before the tail is an I/O
// error, whatever the store reports.
TEST(ManifestReadTest, AMessageReadFailingAfterTheTailIsAnIoError) {
  auto store_ptr = std::make_shared<RemovedAfterFirstRead>(pv::objectstore::InMemory::make());
  const auto url = *vexil_io::Url::parse("memory://bucket/ds");
  auto store = std::make_shared<const vexil_io::ObjectStore>(
      vexil_io::object_store::object_store_new(store_ptr, url, 4096, nullptr, false, true, 64, 3));
  // About 40 bytes a fragment: 2,000 fragments do not fit in the 4 KiB tail.
  ASSERT_TRUE(publish_by_hand(store, os::Path::parse("ds").value(), manifest_with(1, 2000)).has_value());
  vexil_io::StoreParams params;
  params.given_store = std::make_pair(store_ptr, url);
  params.block_size = 4096;
  store_ptr->reset();
  store_ptr->armed = true;
  auto ds = block_on(DatasetBuilder::from_uri("memory://bucket/ds").with_store_params(params).load());
  ASSERT_FALSE(ds.has_value());
  EXPECT_EQ(ds.error().kind(), ErrorKind::IO) << ds.error().display();
  EXPECT_NE(ds.error().display().find("not found"), std::string::npos) << ds.error().display();
}

}  // namespace
}  // namespace vexil::dataset

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;
namespace vd = vexil_core::datatypes;

// A manifest whose schema has a dictionary field: opening and moving to the
// newest version both bring its values back from the manifest file.
TEST(DictionaryFields, ValuesAreLoadedOnOpenAndOnMoveToNewest) {
  auto dir = scratch_dir("dict");
  const std::string uri = (dir / "ds.vexil").string();
  auto [raw, base] = vexil_io::object_store::object_store_from_path(uri).value();
  auto store = std::make_shared<const vexil_io::ObjectStore>(std::move(raw));
  auto with_dictionary = [](uint64_t version, std::vector<std::string> values) {
    auto m = manifest_with(version, 1);
    vd::Field f;
    f.name = "colour";
    f.id = 2;
    f.logical_type = vd::LogicalType("dict:string:int32:false");
    f.dictionary = vd::Dictionary{0, 0, col::StringArray::from_values(values)};
    m.schema.fields.push_back(f);
    return m;
  };
  ASSERT_TRUE(publish_by_hand(store, base, with_dictionary(1, {"rouge", "vert"})).has_value());
  auto ds = block_on(DatasetBuilder::from_uri(uri).load());
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  auto values_of = [](const Dataset& d) {
    const auto& dict = d.schema().fields.back().dictionary;
    EXPECT_TRUE(dict && dict->values && *dict->values);
    return dict && dict->values && *dict->values ? (*dict->values)->len() : -1;
  };
  EXPECT_EQ(values_of(ds.value()), 2);
  ASSERT_TRUE(publish_by_hand(store, base, with_dictionary(2, {"bleu", "blanc", "rouge"})).has_value());
  Dataset moved = ds.value();
  ASSERT_TRUE(block_on(moved.checkout_latest()).has_value());
  EXPECT_EQ(moved.version(), 2u);
  EXPECT_EQ(values_of(moved), 3);
  EXPECT_EQ(values_of(ds.value()), 2);

  // A manifest given without its values gets them from its version's file.
  Manifest given = ds.value().manifest();
  given.schema.fields.back().dictionary->values.reset();
  auto supplied = block_on(DatasetBuilder::from_uri(uri).with_manifest(given).load());
  ASSERT_TRUE(supplied.has_value()) << supplied.error().display();
  EXPECT_EQ(supplied.value().version(), 1u);
  EXPECT_EQ(values_of(supplied.value()), 2);
  fs::remove(fs::path("/") / ds.value().manifest_file().as_str());
  auto gone = block_on(DatasetBuilder::from_uri(uri).with_manifest(given).load());
  ASSERT_FALSE(gone.has_value()) << "the values cannot be read without the file";
  EXPECT_EQ(gone.error().kind(), vexil_core::ErrorKind::NotFound) << gone.error().display();
  fs::remove_all(dir);
}

// A slot read by every query of a handle while the first plan puts its
// value: readers see nothing or the first value put, never a later one, and
// a null put keeps nothing.
TEST(VersionSlotTest, KeepsTheFirstValueAndEveryReaderSeesOnlyIt) {
  VersionSlot slot;
  EXPECT_EQ(slot.put(nullptr), nullptr);
  EXPECT_EQ(slot.get(), nullptr);
  std::atomic<bool> putting{true};
  std::atomic<int> wrong{0};
  std::vector<std::shared_ptr<const void>> handed(4);
  std::vector<std::thread> readers;
  std::atomic<const void*> first{nullptr};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (putting.load()) {
        auto v = slot.get();
        if (!v) continue;
        const void* expected = nullptr;
        // The first value seen is the one every later read must see.
        if (!first.compare_exchange_strong(expected, v.get()) && expected != v.get()) wrong.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> putters;
  for (int w = 0; w < 4; ++w) putters.emplace_back([&, w] { handed[w] = slot.put(std::make_shared<const int>(w)); });
  for (auto& t : putters) t.join();
  putting.store(false);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto kept = slot.get();
  ASSERT_NE(kept, nullptr);
  for (const auto& h : handed) EXPECT_EQ(h.get(), kept.get());
  if (first.load()) {
    EXPECT_EQ(first.load(), kept.get());
  }
  EXPECT_EQ(slot.put(std::make_shared<const int>(9)).get(), kept.get());
}

// The byte budgets of a session's index caches: the default, the setting
// that replaces it (text that is no number is ignored), and its split over
// the index caches. The file-metadata cache counts entries only, 256 by
// default, and weighs nothing.
TEST(SessionBudgetsTest, DefaultsSettingsAndSplit) {
  struct Case {
    const char* index;
    uint64_t index_bytes;
  };
  const std::vector<Case> cases = {
      {nullptr, CacheBudgets::kDefaultIndexBytes},
      {"16000", 16000},
      {"12 MB", CacheBudgets::kDefaultIndexBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index ? c.index : "unset");
    if (c.index) ::setenv("VEXIL_INDEX_CACHE_BYTES", c.index, 1);
    ::setenv("VEXIL_METADATA_CACHE_BYTES", "1000", 1);
    auto session = new_session();
    ::unsetenv("VEXIL_METADATA_CACHE_BYTES");
    ::unsetenv("VEXIL_INDEX_CACHE_BYTES");
    EXPECT_EQ(session->budgets().index_bytes, c.index_bytes);
    const auto& files = *session->file_metadata_cache().cache;
    EXPECT_EQ(files.mode(), vexil_core::cache::CapacityMode::Items);
    EXPECT_EQ(files.capacity(), 256u);
    EXPECT_EQ(files.max_bytes(), 0u);
    EXPECT_EQ(session->index_cache().cache->max_bytes(), c.index_bytes / 16);
    auto& indexes = session->indexes();
    EXPECT_EQ(indexes.scalar_cache().max_bytes(), c.index_bytes / 16 * 7);
    EXPECT_EQ(indexes.vector_cache().max_bytes(), c.index_bytes / 16 * 6);
    EXPECT_EQ(indexes.lookup_cache().max_bytes(), c.index_bytes / 16);
  }
}

}  // namespace
}  // namespace vexil::dataset
