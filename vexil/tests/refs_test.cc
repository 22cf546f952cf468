#include "vexil/dataset/refs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vexil_io/traced_store.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil::dataset::refs {
namespace {

namespace fs = std::filesystem;
namespace naming = vexil_table::io::commit;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

TEST(CheckValidRef, NamesAndTheFirstRuleTheyBreak) {
  const std::string chars = "Ref characters must be either alphanumeric, '.', '-' or '_'";
  struct Case {
    std::string name;
    std::string want;  // empty: valid
  };
  std::vector<Case> cases = {
      {"rc1.0", ""},
      {"release_2024-01", ""},
      {"\xC3\xA9tape", ""},              // étape
      {"\xE7\x89\x88\xE6\x9C\xAC", ""},  // 版本
      {"\xD9\xA3", ""},                  // Arabic-Indic digit three
      {"lock", ""},
      {"rc1.locked", ""},
      {"", "Ref cannot be empty"},
      {"rc1/0", chars},
      {"rc 1", chars},
      {"rc1:0", chars},
      {"..", "Ref cannot begin with a dot"},
      {".", "Ref cannot begin with a dot"},
      {"rc1.", "Ref cannot end with a dot"},
      {"rc1.lock", "Ref cannot end with .lock"},
      {"a..lock", "Ref cannot end with .lock"},
      {"rc1..2", "Ref cannot have two consecutive dots"},
      {"rc\xFF", chars},  // not UTF-8
      {"rc\xC3", chars},  // cut inside a character
      {std::string("rc\0x", 4), chars},
      {"../escape", chars},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_valid_ref(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRef);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(TagFilePath, LivesUnderRefsTags) {
  auto base = os::Path::parse("data/db.vexil").value();
  EXPECT_EQ(tag_file_path(base, "rc1").as_str(), "data/db.vexil/_refs/tags/rc1.json");
}

TEST(ParseTagContents, AcceptedAndRefusedFiles) {
  struct Case {
    std::string text;
    std::optional<TagContents> want;
    std::string error_part;  // a piece of the error text
  };
  std::string deep(200, '[');
  // The tag's own object is the first level; the rest nest in an unknown member.
  auto nested = [](int levels) {
    return R"({"version":1,"manifestSize":2,"x":)" + std::string(size_t(levels - 1), '[') +
           std::string(size_t(levels - 1), ']') + "}";
  };
  std::vector<Case> cases = {
      {R"({"version":3,"manifestSize":1024})", TagContents{3, 1024}, ""},
      {R"({"manifestSize":1024,"other":{"x":[1,2]},"version":3})", TagContents{3, 1024}, ""},
      {"{\"version\":3,\"manifestSize\":1024} \n\r\t", TagContents{3, 1024}, ""},
      {"[3, 1024]", TagContents{3, 1024}, ""},
      {R"({"version":18446744073709551615,"manifestSize":0})", TagContents{UINT64_MAX, 0}, ""},
      {R"({"version":3})", std::nullopt, "missing field `manifestSize`"},
      {R"({"version":-3,"manifestSize":1})", std::nullopt, "line 1"},
      {R"({"version":18446744073709551616,"manifestSize":1})", std::nullopt, "line 1"},
      {R"({"version":3.5,"manifestSize":1})", std::nullopt, "line 1"},
      {R"({"version":3,"version":4,"manifestSize":1})", std::nullopt, "duplicate field `version`"},
      {R"({"version":3,"manifestSize":1} {})", std::nullopt, "trailing characters"},
      {R"({"version":3,"manifestSize":1}x)", std::nullopt, "trailing characters"},
      {R"({"version":3,"manifestSize":)", std::nullopt, "EOF"},
      {"[3]", std::nullopt, "invalid length 1, expected struct TagContents with 2 elements"},
      {nested(127), TagContents{1, 2}, ""},
      {nested(128), std::nullopt, "recursion limit exceeded"},
      {"[3,4,5]", std::nullopt, "line 1"},
      {"", std::nullopt, "EOF"},
      {deep, std::nullopt, "line 1"},
      {"{\"version\":3,\"manifestSize\":1,\"n\":\"\xFF\"}", std::nullopt, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = parse_tag_contents(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find(c.error_part), std::string::npos) << r.error().display();
    }
  }
}

TEST(ParseTagContents, WrittenFilesReadBack) {
  TagContents c{42, 987654321};
  auto r = parse_tag_contents(tag_file_text(c));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value(), c);
}

// A dataset directory on the local disk with hand-made manifest files.
class TagsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(fs::temp_directory_path()) / ("vexil-refs-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    tags_.store = std::move(store);
    tags_.base = std::move(base);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path on_disk(const os::Path& p) const { return fs::path("/") / p.as_str(); }
  void write_file(const os::Path& p, const std::string& bytes) {
    fs::create_directories(on_disk(p).parent_path());
    std::ofstream(on_disk(p), std::ios::binary) << bytes;
  }
  void add_manifest(naming::ManifestNamingScheme scheme, uint64_t version, size_t size) {
    write_file(naming::manifest_path(scheme, tags_.base, version), std::string(size, 'm'));
  }
  void add_tag_file(const std::string& name, const std::string& bytes) {
    write_file(tag_file_path(tags_.base, name), bytes);
  }

  fs::path dir_;
  Tags tags_;
};

TEST_F(TagsFixture, CreateGetUpdateDelete) {
  add_manifest(naming::ManifestNamingScheme::V2, 1, 100);
  add_manifest(naming::ManifestNamingScheme::V1, 2, 250);

  ASSERT_TRUE(block_on(create_tag(tags_, "rc1", 1)).has_value());
  auto got = block_on(get_tag_contents(tags_, "rc1"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got.value(), (TagContents{1, 100}));
  std::ifstream in(on_disk(tag_file_path(tags_.base, "rc1")));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"version":1,"manifestSize":100})");

  auto again = block_on(create_tag(tags_, "rc1", 2));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::RefConflict);
  EXPECT_EQ(again.error().message(), "tag rc1 already exists");

  ASSERT_TRUE(block_on(update_tag(tags_, "rc1", 2)).has_value());
  auto v = block_on(get_version(tags_, "rc1"));
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ(v.value(), 2u);
  EXPECT_EQ(block_on(get_tag_contents(tags_, "rc1")).value(), (TagContents{2, 250}));

  ASSERT_TRUE(block_on(delete_tag(tags_, "rc1")).has_value());
  EXPECT_FALSE(fs::exists(on_disk(tag_file_path(tags_.base, "rc1"))));
  auto gone = block_on(get_version(tags_, "rc1"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::RefNotFound);
  EXPECT_EQ(gone.error().message(), "tag rc1 does not exist");
}

TEST_F(TagsFixture, RefusalsLeaveTheTagFilesAsTheyWere) {
  add_manifest(naming::ManifestNamingScheme::V2, 1, 10);
  ASSERT_TRUE(block_on(create_tag(tags_, "kept", 1)).has_value());
  const auto kept = on_disk(tag_file_path(tags_.base, "kept"));
  const auto before = fs::file_size(kept);

  struct Case {
    std::string what;
    vexil_core::Status result;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"create at a missing version", block_on(create_tag(tags_, "new", 7)), ErrorKind::VersionNotFound,
                   "version 7 does not exist"});
  cases.push_back({"update to a missing version", block_on(update_tag(tags_, "kept", 7)), ErrorKind::VersionNotFound,
                   "version 7 does not exist"});
  cases.push_back({"update a missing tag", block_on(update_tag(tags_, "nightly", 1)), ErrorKind::RefNotFound,
                   "tag nightly does not exist"});
  cases.push_back({"delete a missing tag", block_on(delete_tag(tags_, "nightly")), ErrorKind::RefNotFound,
                   "tag nightly does not exist"});
  cases.push_back({"create with a bad name", block_on(create_tag(tags_, "../kept", 1)), ErrorKind::InvalidRef,
                   "Ref characters must be either alphanumeric, '.', '-' or '_'"});
  cases.push_back({"delete with a bad name", block_on(delete_tag(tags_, "kept.")), ErrorKind::InvalidRef,
                   "Ref cannot end with a dot"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), c.kind);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_FALSE(fs::exists(on_disk(tag_file_path(tags_.base, "new"))));
  EXPECT_FALSE(fs::exists(on_disk(tag_file_path(tags_.base, "nightly"))));
  EXPECT_EQ(fs::file_size(kept), before);
  EXPECT_EQ(block_on(get_tag_contents(tags_, "kept")).value(), (TagContents{1, 10}));
}

TEST_F(TagsFixture, HostileTagFilesGiveErrors) {
  struct Case {
    std::string bytes;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"\xFF\xFE{\"version\":1,\"manifestSize\":1}", "UTF-8"},
      {R"({"version":1,"manifestSize":1}garbage)", "trailing characters"},
      {std::string(100000, '['), "line 1"},
      {"", "EOF"},
      {R"({"version":"1","manifestSize":1})", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    add_tag_file("bad", c.bytes);
    auto r = block_on(get_tag_contents(tags_, "bad"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  }
}

// Counts the store's existence and listing requests; can remove a file right
// after answering that it exists.
class WatchedStore : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  using TracedObjectStore::TracedObjectStore;
  vexil_io::Task<os::Result<os::ObjectMeta>> head(const os::Path& location) override {
    ++requests;
    auto r = co_await TracedObjectStore::head(location);
    if (r && vanish && location == *vanish) std::filesystem::remove(std::filesystem::path("/") / location.as_str());
    co_return r;
  }
  vexil_io::Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> prefix) override {
    ++requests;
    co_return co_await TracedObjectStore::list_with_delimiter(std::move(prefix));
  }
  int requests = 0;
  std::optional<os::Path> vanish;
};

TEST_F(TagsFixture, BadNamesNeverReachTheStore) {
  auto watched = std::make_shared<WatchedStore>(tags_.store.inner);
  tags_.store.inner = watched;
  add_manifest(naming::ManifestNamingScheme::V2, 1, 10);
  for (std::string name : {"", "a/b", ".hidden", "x.lock", "a..b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(block_on(get_tag_contents(tags_, name)).error().kind(), ErrorKind::InvalidRef);
    EXPECT_EQ(block_on(create_tag(tags_, name, 1)).error().kind(), ErrorKind::InvalidRef);
    EXPECT_EQ(block_on(update_tag(tags_, name, 1)).error().kind(), ErrorKind::InvalidRef);
    EXPECT_EQ(block_on(delete_tag(tags_, name)).error().kind(), ErrorKind::InvalidRef);
  }
  EXPECT_EQ(watched->requests, 0);
  ASSERT_TRUE(block_on(create_tag(tags_, "ok", 1)).has_value());
  EXPECT_GT(watched->requests, 0);
}

TEST_F(TagsFixture, TagFileVanishingAfterTheCheckIsNotRefNotFound) {
  auto watched = std::make_shared<WatchedStore>(tags_.store.inner);
  tags_.store.inner = watched;
  add_tag_file("brief", tag_file_text({1, 1}));
  watched->vanish = tag_file_path(tags_.base, "brief");
  auto r = block_on(get_tag_contents(tags_, "brief"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().kind(), ErrorKind::RefNotFound) << r.error().display();
  EXPECT_FALSE(fs::exists(on_disk(tag_file_path(tags_.base, "brief"))));
}

TEST_F(TagsFixture, ListingReadsEveryTagFile) {
  auto empty = block_on(list_tags(tags_));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty.value().empty());

  std::unordered_map<std::string, TagContents> want;
  for (uint64_t i = 0; i < 25; ++i) {
    std::string name = "t" + std::to_string(i);
    TagContents c{i, 100 + i};
    add_tag_file(name, tag_file_text(c));
    want[name] = c;
  }
  add_tag_file("", tag_file_text({99, 1}));  // the file ".json"
  want[""] = TagContents{99, 1};
  write_file(tags_dir(tags_.base).child("notes.txt"), "not a tag");
  write_file(tags_dir(tags_.base).child("json"), "not a tag");
  // A file whose stored name holds an escape is read where it was listed.
  std::ofstream(on_disk(tags_dir(tags_.base)) / "x%2Ey.json", std::ios::binary) << tag_file_text({5, 6});
  want["x%2Ey"] = TagContents{5, 6};

  auto all = block_on(list_tags(tags_));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(all.value(), want);

  add_tag_file("t7", R"({"version":7})");
  auto broken = block_on(list_tags(tags_));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Arrow);
}

}  // namespace
}  // namespace vexil::dataset::refs
