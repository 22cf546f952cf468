/*
 * Tests a store that repeats writes on a second store, and the functions that put such a wrapper
 * into store or write parameters. Operations go through the mirror, and the two underlying local
 * stores are then inspected directly to see what reached each. A counting store can stand between
 * the mirror and a local store to refuse uploads and to count aborts and positioned parts. Every
 * test makes its own temporary directories and stores, so nothing carries over from one to the
 * next.
 */
#include "vexildb/io/object_store.h"

#include <gtest/gtest.h>

#include "pv/objectstore/local.h"
#include "test_support.h"
#include "vexil_io/traced_store.h"

namespace vexildb::io::object_store {
namespace {

using testing::run;
using testing::TempDir;

// Members are initialized in the order they are declared and destroyed in reverse. The directories
// must therefore come first, then the stores built on their paths, the wrapper, and last the
// mirror made from wrapper and primary; the directories also outlive the fixture's stores.
struct Fixture {
  TempDir primary_dir, secondary_dir;
  os::StorePtr primary = std::make_shared<os::LocalFileSystem>(primary_dir.path());
  os::StorePtr secondary = std::make_shared<os::LocalFileSystem>(secondary_dir.path());
  MirroringObjectStoreWrapper wrapper{secondary};
  os::StorePtr mirror = wrapper.wrap(primary);

  static os::Path p(const char* s) { return os::Path::parse(s).value(); }
  // Any failure of head counts as absent, not only a missing object.
  static bool has(const os::StorePtr& s, const char* path) { return run(s->head(p(path))).has_value(); }
  // A failed read turns into a marker text, so a comparison with the expected body fails with a
  // readable message instead of using a result that holds an error.
  static std::string text(const os::StorePtr& s, const char* path) {
    auto b = run(s->get(p(path)));
    return b ? b->to_string() : std::string("<missing>");
  }
};

// The steps build on each other: later ones rely on objects left by earlier ones, and the listing
// expects exactly what has been put so far. Moving or inserting a step can change the expected
// results.
TEST(MirroringStore, Routing) {
  Fixture f;
  auto put = [&](const char* path, const char* body) {
    return run(f.mirror->put(Fixture::p(path), pv::Bytes::copy_from(std::string_view(body))));
  };
  ASSERT_TRUE(put("t.vexil/_versions/1.manifest", "m1").has_value());
  ASSERT_TRUE(put("t.vexil/_latest.manifest", "L").has_value());
  ASSERT_TRUE(put("t.vexil/_latest.manifest.bak", "B").has_value());
  struct Where {
    const char* path;
    bool primary, secondary;
  };
  // Only the pointer file `_latest.manifest` stays off the secondary. The `.bak` name merely
  // contains it and is mirrored, so the rule may not be a plain substring search.
  const Where where[] = {{"t.vexil/_versions/1.manifest", true, true},
                         {"t.vexil/_latest.manifest", true, false},
                         {"t.vexil/_latest.manifest.bak", true, true}};
  for (const auto& w : where) {
    EXPECT_EQ(Fixture::has(f.primary, w.path), w.primary) << w.path;
    EXPECT_EQ(Fixture::has(f.secondary, w.path), w.secondary) << w.path;
  }

  // Reads never look at the secondary.
  ASSERT_TRUE(
      run(f.secondary->put(Fixture::p("only-secondary"), pv::Bytes::copy_from(std::string_view("s")))).has_value());
  auto got = run(f.mirror->get(Fixture::p("only-secondary")));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(os::is_not_found(got.error()));
  // The three objects are those put through the mirror above. A listing that merged both stores
  // would also show "only-secondary" and give four.
  auto listed = run(f.mirror->list(std::nullopt));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 3u);

  // A create-only put refused by the secondary leaves the primary alone.
  os::PutOptions create;
  create.mode = os::PutMode::Create;
  // The path exists on the secondary alone, so only that store has a reason to refuse. The primary
  // staying empty shows that its object is not created before the secondary has agreed.
  auto refused =
      run(f.mirror->put_opts(Fixture::p("only-secondary"), pv::Bytes::copy_from(std::string_view("x")), create));
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(Fixture::has(f.primary, "only-secondary"));

  // Delete: a missing secondary object is no error.
  ASSERT_TRUE(run(f.primary->put(Fixture::p("only-primary"), pv::Bytes::copy_from(std::string_view("p")))).has_value());
  ASSERT_TRUE(run(f.mirror->remove(Fixture::p("only-primary"))).has_value());
  EXPECT_FALSE(Fixture::has(f.primary, "only-primary"));

  // Conditional copy: the primary decides; a refusal changes neither store.
  ASSERT_TRUE(put("a", "A").has_value());
  ASSERT_TRUE(put("b", "B").has_value());
  // Both stores hold "b" already, so the copy is refused and each must keep "B". The copy to "c",
  // which exists in neither, then reaches both.
  auto exists = run(f.mirror->copy_if_not_exists(Fixture::p("a"), Fixture::p("b")));
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(Fixture::text(f.primary, "b"), "B");
  EXPECT_EQ(Fixture::text(f.secondary, "b"), "B");
  ASSERT_TRUE(run(f.mirror->copy_if_not_exists(Fixture::p("a"), Fixture::p("c"))).has_value());
  EXPECT_EQ(Fixture::text(f.primary, "c"), "A");
  EXPECT_EQ(Fixture::text(f.secondary, "c"), "A");

  // Renaming onto the pointer file: copied on the primary only, the source
  // removed from both.
  ASSERT_TRUE(run(f.mirror->rename(Fixture::p("c"), Fixture::p("t.vexil/_latest.manifest"))).has_value());
  EXPECT_EQ(Fixture::text(f.primary, "t.vexil/_latest.manifest"), "A");
  EXPECT_FALSE(Fixture::has(f.secondary, "t.vexil/_latest.manifest"));
  EXPECT_FALSE(Fixture::has(f.primary, "c"));
  EXPECT_FALSE(Fixture::has(f.secondary, "c"));

  // Multipart uploads reach both stores.
  auto up = run(f.mirror->put_multipart(Fixture::p("big")));
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE(run(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("he")))).has_value());
  ASSERT_TRUE(run(up.value()->put_part(1, pv::Bytes::copy_from(std::string_view("llo")))).has_value());
  ASSERT_TRUE(run(up.value()->complete()).has_value());
  EXPECT_EQ(Fixture::text(f.primary, "big"), "hello");
  EXPECT_EQ(Fixture::text(f.secondary, "big"), "hello");

  EXPECT_EQ(f.mirror->display(),
            "MirrowingObjectStore\nprimary:\n" + f.primary->display() + "secondary:\n" + f.secondary->display());
  // The debug forms show each side by its own debug form.
  EXPECT_EQ(f.mirror->debug(),
            "MirroringObjectStore { primary: " + f.primary->debug() + ", secondary: " + f.secondary->debug() + " }");
  // This upload is started only to look at its debug text; it receives no parts and is not
  // completed.
  auto started = run(f.mirror->put_multipart(Fixture::p("more")));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started.value()->debug().rfind("MirroringUpload { primary: ", 0), 0u) << started.value()->debug();
  EXPECT_EQ(MirroringObjectStoreWrapper{f.secondary}.debug(),
            "MirroringObjectStoreWrapper { secondary: " + f.secondary->debug() + " }");
}

// A local store whose multipart uploads can be refused at their start, and
// that counts the uploads aborted and the parts sent with their position.
class CountingStore final : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  using TracedObjectStore::TracedObjectStore;
  // Passes every call on to the real upload. The counters are shared with the store that made it,
  // so the test can read them from the store even after the upload is gone.
  struct Upload final : os::MultipartUpload {
    std::unique_ptr<os::MultipartUpload> inner;
    std::shared_ptr<std::atomic<int>> aborts;
    std::shared_ptr<std::atomic<int>> positioned;
    os::Task<os::Result<void>> put_part(uint32_t n, pv::Bytes data) override {
      co_return co_await inner->put_part(n, std::move(data));
    }
    os::Task<os::Result<void>> put_part_at(uint32_t n, uint64_t offset, pv::Bytes data) override {
      // Only this path counts, not put_part, so the total tells whether positions were passed on.
      // It counts before forwarding, which includes parts the inner upload then refuses.
      ++*positioned;
      co_return co_await inner->put_part_at(n, offset, std::move(data));
    }
    os::Task<os::Result<void>> complete() override { co_return co_await inner->complete(); }
    os::Task<os::Result<void>> abort() override {
      ++*aborts;
      co_return co_await inner->abort();
    }
  };
  os::Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& location) override {
    // Refusing comes before the inner store is called, so no upload is begun there.
    if (refuse_uploads) co_return pv::Err(os::Error::generic("CountingStore", pv::BoxError::msg("upload refused")));
    // The qualified name calls the base class version; an unqualified call would enter this
    // override again without end.
    auto inner = co_await TracedObjectStore::put_multipart(location);
    if (!inner) co_return pv::Err(std::move(inner).error());
    auto up = std::make_unique<Upload>();
    up->inner = std::move(inner).value();
    // Copying the pointers, not the numbers, makes all uploads of one store add to the same
    // totals.
    up->aborts = aborts;
    up->positioned = positioned;
    co_return std::unique_ptr<os::MultipartUpload>(std::move(up));
  }
  bool refuse_uploads = false;
  std::shared_ptr<std::atomic<int>> aborts = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> positioned = std::make_shared<std::atomic<int>>(0);
};

TEST(MirroringStore, UploadRefusedByThePrimaryIsDroppedOnTheSecondaryWithoutAnAbort) {
  TempDir primary_dir, secondary_dir;
  // Kept as the concrete type rather than as a StorePtr, because the switch and the counters are
  // read and set through it below.
  auto primary = std::make_shared<CountingStore>(std::make_shared<os::LocalFileSystem>(primary_dir.path()));
  auto secondary = std::make_shared<CountingStore>(std::make_shared<os::LocalFileSystem>(secondary_dir.path()));
  MirroringObjectStoreWrapper wrapper{secondary};
  os::StorePtr mirror = wrapper.wrap(primary);
  primary->refuse_uploads = true;
  auto refused = run(mirror->put_multipart(Fixture::p("big")));
  ASSERT_FALSE(refused.has_value());
  // The primary's own error must come through to the caller, not one made up by the mirror.
  EXPECT_NE(refused.error().display().find("upload refused"), std::string::npos) << refused.error().display();
  EXPECT_EQ(secondary->aborts->load(), 0);
  // An upload whose both starts succeed is not aborted either.
  primary->refuse_uploads = false;
  auto up = run(mirror->put_multipart(Fixture::p("big")));
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE(run(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("x")))).has_value());
  ASSERT_TRUE(run(up.value()->complete()).has_value());
  EXPECT_EQ(secondary->aborts->load(), 0);
  EXPECT_EQ(Fixture::text(secondary, "big"), "x");
}

// Parts sent with their positions, out of order, reach both local stores
// as positioned parts and leave two byte-identical copies.
TEST(MirroringStore, PositionedPartsOutOfOrderGiveIdenticalCopies) {
  TempDir primary_dir, secondary_dir;
  auto primary = std::make_shared<CountingStore>(std::make_shared<os::LocalFileSystem>(primary_dir.path()));
  auto secondary = std::make_shared<CountingStore>(std::make_shared<os::LocalFileSystem>(secondary_dir.path()));
  MirroringObjectStoreWrapper wrapper{secondary};
  os::StorePtr mirror = wrapper.wrap(primary);

  // Parts of unequal sizes; every byte tells its position.
  const std::vector<size_t> sizes{70000, 1, 4096, 65537, 300};
  std::string whole;
  std::vector<std::pair<uint64_t, std::string>> parts;
  for (size_t n : sizes) {
    std::string part;
    // The value depends on the position in the whole: 0 gives 0, 1 gives 131, 2 gives 262 % 251 =
    // 11. As 251 is prime, values repeat only every 251 bytes, so a part shifted by any other
    // distance shows up in the comparison.
    for (size_t i = 0; i < n; ++i) part.push_back(char((whole.size() + i) * 131 % 251));
    // The offset is the length so far, so it must be taken before the part is appended.
    parts.emplace_back(whole.size(), part);
    whole += part;
  }
  auto up = run(mirror->put_multipart(Fixture::p("t.vexil/data/big.vexil")));
  ASSERT_TRUE(up.has_value());
  // Part 3 goes first, at offset 74097, while nothing before it has been written; the gap is
  // filled by the later parts.
  for (uint32_t n : {3u, 0u, 4u, 2u, 1u}) {
    auto sent =
        run(up.value()->put_part_at(n, parts[n].first, pv::Bytes::copy_from(std::string_view(parts[n].second))));
    ASSERT_TRUE(sent.has_value()) << "part " << n << ": " << sent.error().display();
  }
  ASSERT_TRUE(run(up.value()->complete()).has_value());
  // Five on each side means that no part was turned into one without a position on its way through
  // the mirror.
  EXPECT_EQ(primary->positioned->load(), int(sizes.size()));
  EXPECT_EQ(secondary->positioned->load(), int(sizes.size()));
  const std::string on_primary = Fixture::text(primary, "t.vexil/data/big.vexil");
  const std::string on_secondary = Fixture::text(secondary, "t.vexil/data/big.vexil");
  EXPECT_EQ(on_primary.size(), whole.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both texts of 139934 bytes.
  EXPECT_TRUE(on_primary == whole);
  EXPECT_TRUE(on_secondary == whole);
}

TEST(MirroringStore, PatchingStoreParams) {
  Fixture f;
  auto wrapper = std::make_shared<MirroringObjectStoreWrapper>(f.secondary);
  auto patched = patch_store_params_with_store_wrapper(std::nullopt, wrapper);
  ASSERT_TRUE(patched.has_value());
  // Comparing addresses shows that the very wrapper passed in is installed, not a copy.
  EXPECT_EQ(patched->store_wrapper.get(), wrapper.get());
  // Parameters that already carry a wrapper are refused, even when it is the same one.
  auto twice = patch_store_params_with_store_wrapper(patched.value(), wrapper);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().display(), "can not patch param because object store is already set");

  // Write parameters: absent store parameters become the defaults with the
  // wrapper; parameters that carry one are refused.
  vexil::dataset::write::DatasetWriteParams write;
  // A value set by hand, checked again after patching to show that the other write parameters are
  // carried over.
  write.max_file_rows = 7;
  auto with = patch_write_params_with_store_wrapper(write, wrapper);
  ASSERT_TRUE(with.has_value());
  ASSERT_TRUE(with->object_store_params.has_value());
  EXPECT_EQ(with->object_store_params->store_wrapper.get(), wrapper.get());
  // The caller gave no store parameters, so this can only come from their defaults.
  EXPECT_EQ(with->object_store_params->credentials_refresh_offset, std::chrono::seconds(60));
  EXPECT_EQ(with->max_file_rows, 7u);
  auto again = patch_write_params_with_store_wrapper(with.value(), wrapper);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Other);
  EXPECT_EQ(again.error().display(), "can not patch param because object store is already set");
}

}  // namespace
}  // namespace vexildb::io::object_store
