/*
 * Checks how manifest versions become file names and how names, paths and listings are read back.
 * Tables of literal cases go through the naming functions, first writing names, then detecting
 * their scheme and parsing the version under it. Detection goes by a name's bytes and parsing by
 * the number in it, so a name can have a scheme and yet no version. The listing tests pull a
 * filter dry through drain(), fed by a scripted queue or an in-memory store, and compare the kept
 * entries in order.
 */
#include "vexil_table/io/commit/naming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "pv/objectstore/memory.h"
#include "vexil_table/io/commit/location.h"

namespace vexil_table::io::commit {
namespace {

using pv::runtime::block_on;
using vexil_core::ErrorKind;
using S = ManifestNamingScheme;

os::Path path_of(std::string_view text) { return os::Path::parse(text).value(); }

// V1 writes the version in decimal; V2 writes 18446744073709551615 minus the version, padded to 20
// digits, so version 12 becomes 18446744073709551603. Once the top bit is set, from
// 9223372036854775808 on, both schemes write "d" and the plain version.
TEST(ManifestNaming, PathsOfVersions) {
  struct Case {
    S scheme;
    std::string base;
    uint64_t version;
    std::string path;
  };
  const Case cases[] = {
      {S::V1, "ds", 0, "ds/_versions/0.manifest"},
      {S::V1, "ds", 12, "ds/_versions/12.manifest"},
      {S::V1, "", 3, "_versions/3.manifest"},
      {S::V1, "ds", 9223372036854775807ull, "ds/_versions/9223372036854775807.manifest"},
      {S::V2, "ds", 0, "ds/_versions/18446744073709551615.manifest"},
      {S::V2, "ds", 1, "ds/_versions/18446744073709551614.manifest"},
      {S::V2, "ds", 12, "ds/_versions/18446744073709551603.manifest"},
      {S::V2, "a/b", 9223372036854775807ull, "a/b/_versions/09223372036854775808.manifest"},
      {S::V1, "ds", 9223372036854775808ull, "ds/_versions/d9223372036854775808.manifest"},
      {S::V2, "ds", 9223372036854775808ull, "ds/_versions/d9223372036854775808.manifest"},
      {S::V2, "ds", 9223372036854775813ull, "ds/_versions/d9223372036854775813.manifest"},
  };
  for (const auto& c : cases) {
    // An empty base stands for the root and is built directly as an empty Path; the result then
    // has no leading slash.
    os::Path base = c.base.empty() ? os::Path() : path_of(c.base);
    EXPECT_EQ(manifest_path(c.scheme, base, c.version).as_str(), c.path) << c.version;
  }
  // Every V2 name has the same length, and newer versions sort first.
  EXPECT_EQ(manifest_file_name(S::V2, 0).size(), kV2NameLength);
  // The largest version without the top bit leaves 9223372036854775808, which has 19 digits, so
  // this is where the padding zero is needed to reach the full length.
  EXPECT_EQ(manifest_file_name(S::V2, 9223372036854775807ull).size(), kV2NameLength);
  // Version 10 ends in 605 and version 9 in 606, so a listing sorted by name meets the newer one
  // first.
  EXPECT_LT(manifest_file_name(S::V2, 10), manifest_file_name(S::V2, 9));
  // 19 digits and the 9 bytes of ".manifest" make 28, one short of a V2 name, so length keeps the
  // two schemes apart for versions below the top bit.
  EXPECT_EQ(manifest_file_name(S::V1, 9223372036854775807ull).size(), 28u);
}

TEST(ManifestNaming, RecognisesAndReadsBackNames) {
  struct Case {
    std::string name;
    std::optional<S> scheme;
    std::optional<uint64_t> version;  // under the detected scheme
  };
  // A leading "d", or the 29-byte length of a V2 name with the extension, gives V2; other names
  // ending in "manifest" give V1, with or without the dot. The number is what stands before the
  // first ".", where a "+" is accepted and a "-" is not. Under V2, 42 reads as
  // 18446744073709551615 - 42 = 18446744073709551573.
  const Case cases[] = {
      {"12.manifest", S::V1, 12},
      {"+12.manifest", S::V1, 12},
      {"0.manifest", S::V1, 0},
      {"9223372036854775807.manifest", S::V1, 9223372036854775807ull},
      {"18446744073709551615.manifest", S::V2, 0},
      {"18446744073709551614.manifest", S::V2, 1},
      {"00000000000000000042.manifest", S::V2, 18446744073709551573ull},
      {"09223372036854775808.manifest", S::V2, 9223372036854775807ull},
      // 20 digits above the 64-bit range: a V2 name without a version.
      {"99999999999999999999.manifest", S::V2, std::nullopt},
      {"d9223372036854775808.manifest", S::V2, std::nullopt},
      {"d42.manifest", S::V2, std::nullopt},
      // Only the first byte, the extension and the length are looked at.
      {"d", S::V2, std::nullopt},
      {"data.json", S::V2, std::nullopt},
      {"dx.manifest", S::V2, std::nullopt},
      {"latest.manifest", S::V1, std::nullopt},
      {"x.manifest", S::V1, std::nullopt},
      {".manifest", S::V1, std::nullopt},
      {"+.manifest", S::V1, std::nullopt},
      {"-12.manifest", S::V1, std::nullopt},
      {"12manifest", S::V1, std::nullopt},
      {"1 2.manifest", S::V1, std::nullopt},
      {"123456789012345678901.manifest", S::V1, std::nullopt},
      {"12.manifest.manifest", S::V1, 12},
      {"manifest", S::V1, std::nullopt},
      // Not manifest names.
      {"", std::nullopt, std::nullopt},
      {"12.manifest-0f4b2c1e-8d7a-4a51-9a7e-0c1f6d2b3a44", std::nullopt, std::nullopt},
      {"18446744073709551614.manifest-0f4b2c1e-8d7a-4a51-9a7e-0c1f6d2b3a44", std::nullopt, std::nullopt},
      {"12.txt", std::nullopt, std::nullopt},
      {"version.txt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto scheme = detect_naming_scheme(c.name);
    EXPECT_EQ(scheme, c.scheme) << c.name;
    if (scheme) {
      EXPECT_EQ(parse_manifest_version(*scheme, c.name), c.version) << c.name;
    }
  }
  // The number before the first "." reads under the scheme asked for,
  // whatever the name's length.
  struct Read {
    S scheme;
    std::string name;
    std::optional<uint64_t> version;
  };
  // Here the scheme is the caller's word: the 20-digit 42 stays 42 under V1, and 12 under V2 is
  // inverted to 18446744073709551603. 18446744073709551616 is one past the 64-bit range and gives
  // no version, while the extension is not looked at.
  const Read reads[] = {
      {S::V1, "00000000000000000042.manifest", 42},
      {S::V2, "12.manifest", ~uint64_t{12}},
      {S::V1, "18446744073709551615.manifest", 18446744073709551615ull},
      {S::V1, "18446744073709551616.manifest", std::nullopt},
      {S::V2, "+.manifest", std::nullopt},
      {S::V1, "12", std::nullopt},
      {S::V1, "12.txt", 12},
  };
  for (const auto& r : reads) EXPECT_EQ(parse_manifest_version(r.scheme, r.name), r.version) << r.name;
  EXPECT_TRUE(is_detached_manifest_name("d42.manifest"));
  EXPECT_FALSE(is_detached_manifest_name("42.manifest"));
}

// The versions stop below the top bit, because from there both schemes write the "d" form, which
// parse_manifest_version does not read.
TEST(ManifestNaming, NamesRoundTrip) {
  for (uint64_t v : {0ull, 1ull, 7ull, 1000000ull, 9223372036854775807ull}) {
    for (S s : {S::V1, S::V2}) {
      std::string name = manifest_file_name(s, v);
      EXPECT_EQ(detect_naming_scheme(name), s) << name;
      EXPECT_EQ(parse_manifest_version(s, name), v) << name;
    }
  }
}

// The version any manifest name gives, and a file's path seen from its
// table, as errors name damaged files.
TEST(ManifestNaming, VersionOfAnyNameAndPathsFromTheTable) {
  // Its value is 9223372036854775850. manifest_name_version must take the "d" form as well, which
  // parse_manifest_version gives no version for.
  const uint64_t detached = (uint64_t{1} << 63) | 42;
  struct Name {
    std::string name;
    std::optional<uint64_t> version;
  };
  const Name names[] = {
      {"7.manifest", 7},
      {"+7.manifest", 7},
      {manifest_file_name(S::V2, 7), 7},
      {manifest_file_name(S::V2, detached), detached},
      {"7.manifest-0f4b2c1e-8d7a-4a51-9a7e-0c1f6d2b3a44", std::nullopt},
      {"latest.manifest", std::nullopt},
      // Twenty digits past 64 bits.
      {"99999999999999999999.manifest", std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(manifest_name_version(n.name), n.version) << n.name;

  struct Rel {
    std::string path;
    std::string dir;
    std::string relative;
  };
  // The result starts at the last component equal to dir, or at a `_blobs` just before it, and is
  // the whole path when no component matches.
  const Rel rels[] = {
      {"tmp/db/t.vexil/_versions/3.manifest", "_versions", "_versions/3.manifest"},
      {"tmp/db/t.vexil/_blobs/_versions/3.manifest", "_versions", "_blobs/_versions/3.manifest"},
      {"tmp/db/t.vexil/_deletions/1-2-3.arrow", "_deletions", "_deletions/1-2-3.arrow"},
      // The last such directory counts; a name that only ends so does not.
      {"a/_versions/b/_versions/3.manifest", "_versions", "_versions/3.manifest"},
      {"a/x_versions/3.manifest", "_versions", "a/x_versions/3.manifest"},
      {"_versions/3.manifest", "_versions", "_versions/3.manifest"},
  };
  for (const auto& r : rels) EXPECT_EQ(table_relative_path(path_of(r.path), r.dir), r.relative) << r.path;
}

// The first two names end in "-" and a 36-character id, which detect_naming_scheme refuses; here
// the part before it decides. A name too short to hold such a suffix falls back to V1.
TEST(ManifestNaming, StagingScheme) {
  EXPECT_EQ(detect_staging_naming_scheme("18446744073709551614.manifest-0f4b2c1e-8d7a-4a51-9a7e-0c1f6d2b3a44"), S::V2);
  EXPECT_EQ(detect_staging_naming_scheme("12.manifest-0f4b2c1e-8d7a-4a51-9a7e-0c1f6d2b3a44"), S::V1);
  EXPECT_EQ(detect_staging_naming_scheme("short"), S::V1);
}

TEST(ManifestNaming, SchemeOfPath) {
  EXPECT_EQ(scheme_of_manifest_path(path_of("ds/_versions/3.manifest")).value(), S::V1);
  EXPECT_EQ(external_manifest::naming_scheme_of_path(path_of("ds/_versions/18446744073709551612.manifest")).value(),
            S::V2);
  // Only the bytes decide: a name starting with "d" counts as V2, so the
  // stranger refused here starts otherwise.
  EXPECT_EQ(scheme_of_manifest_path(path_of("ds/_versions/data.txt")).value(), S::V2);
  // A default Path has no file name at all and must fail in the same way as a stranger's name.
  for (const os::Path& p : {path_of("ds/_versions/version.txt"), os::Path()}) {
    auto r = external_manifest::scheme_of_manifest_path(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile);
    EXPECT_EQ(r.error().text(), p.as_str());
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->display(), "Path does not follow known manifest naming convention.");
  }
  EXPECT_EQ(pv::debug_string(S::V1), "V1");
  EXPECT_EQ(pv::debug_string(S::V2), "V2");
}

TEST(ManifestLocationText, FromStoredPathText) {
  auto loc = manifest_location_from_path_text(7, "bucket//table/_versions/7.manifest").value();
  EXPECT_EQ(loc.path.as_str(), "bucket/table/_versions/7.manifest");
  EXPECT_EQ(loc.version, 7u);
  EXPECT_EQ(loc.size, std::nullopt);
  EXPECT_EQ(loc.naming_scheme, S::V1);
  EXPECT_EQ(pv::debug_string(loc),
            "ManifestLocation { version: 7, path: Path { raw: \"bucket/table/_versions/7.manifest\" }, size: None, "
            "naming_scheme: V1 }");
  // The pieces stay as stored; one that is no segment is escaped, never
  // refused and never a step up.
  struct Case {
    std::string_view text, path;
  };
  // An existing "%25" must not be escaped a second time, while "." and ".." become ordinary names,
  // so the path keeps its depth.
  for (const auto& c : std::vector<Case>{{"x%25y/_versions/7.manifest", "x%25y/_versions/7.manifest"},
                                         {"a/../_versions/7.manifest", "a/%2E%2E/_versions/7.manifest"},
                                         {"./_versions/7.manifest", "%2E/_versions/7.manifest"}}) {
    auto r = manifest_location_from_path_text(7, c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    EXPECT_EQ(r.value().path.as_str(), c.path);
  }
  for (std::string_view text : {"", "/", "bucket/table/_versions/latest.txt"}) {
    auto r = manifest_location_from_path_text(7, text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile) << text;
    EXPECT_EQ(r.error().source()->display(), "Path does not follow known manifest naming convention.");
  }
}

// A listing that yields the given items in order.
class ScriptedListing {
 public:
  using Item = ManifestListingFilter::ListingItem;
  void add(std::string name) {
    os::ObjectMeta m;
    m.location = path_of("ds/_versions/" + name);
    m.size = name.size();
    items_.push_back(vexil_core::Result<os::ObjectMeta>(std::move(m)));
  }
  void add_error(std::string message) {
    items_.push_back(vexil_core::Result<os::ObjectMeta>(pv::Err(vexil_core::Error::internal(std::move(message)))));
  }
  // Takes items from the front and, once the queue is empty, returns an empty Item on further
  // calls, which ends drain()'s loop.
  pv::runtime::Task<Item> next() {
    if (items_.empty()) co_return Item();
    auto r = std::move(items_.front());
    items_.pop_front();
    co_return Item(std::move(r));
  }

 private:
  std::deque<vexil_core::Result<os::ObjectMeta>> items_;
};

struct Pulled {
  std::vector<std::string> entries;  // "V1 name" or "error: text"
};

// Pulls until the filter gives an empty item; an error is noted and pulling goes on. The filter is
// taken by value so that it lives in the task's own frame.
pv::runtime::Task<Pulled> drain(ManifestListingFilter filter) {
  Pulled out;
  while (auto item = co_await filter.next()) {
    if (item->has_value()) {
      out.entries.push_back(std::string(naming_scheme_name(item->value().naming_scheme)) + " " +
                            std::string(item->value().meta.location.filename()));
    } else {
      out.entries.push_back("error: " + item->error().text());
    }
  }
  co_return out;
}

TEST(ManifestListingFilter, KeepsOrderSkipsStrangersPassesErrors) {
  // Shared because the lambda given to the filter holds its own reference, while the test adds
  // items through this one.
  auto listing = std::make_shared<ScriptedListing>();
  for (auto n :
       {"1.manifest", "18446744073709551614.manifest", "d42.manifest", "latest.manifest", "version.txt", "data.json"})
    listing->add(n);
  // Placed mid-list so that the "2.manifest" after it shows the filter carrying on past an error.
  listing->add_error("listing broke");
  listing->add("2.manifest");
  listing->add("2.manifest-0f4b2c1e-8d7a-4a51-9a7e-0c1f6d2b3a44");
  ManifestListingFilter filter([listing]() { return listing->next(); });
  auto got = block_on(drain(std::move(filter)));
  // Names are kept by their bytes alone: "latest.manifest" ends like a
  // manifest, "data.json" starts like a detached one; readers of the
  // listing find no version in either.
  EXPECT_EQ(got.entries,
            (std::vector<std::string>{"V1 1.manifest", "V2 18446744073709551614.manifest", "V2 d42.manifest",
                                      "V1 latest.manifest", "V2 data.json", "error: listing broke", "V1 2.manifest"}));
}

TEST(ManifestListingFilter, OverAStoreListing) {
  auto mem = pv::objectstore::InMemory::make();
  // notes.txt is inside the listed directory and is dropped by the filter; x.vexil lies outside it
  // and is not listed. The contents are plain filler, since names alone decide.
  for (auto n : {"ds/_versions/3.manifest", "ds/_versions/notes.txt", "ds/_versions/4.manifest", "ds/data/x.vexil"}) {
    block_on(mem->put(path_of(n), pv::Bytes::copy_from(std::string_view("abc")))).value();
  }
  auto filter = manifest_listing_filter(
      vexil_io::object_store::inner_store_list_all(mem, versions_dir(path_of("ds")), std::nullopt));
  auto got = block_on(drain(std::move(filter)));
  EXPECT_EQ(got.entries, (std::vector<std::string>{"V1 3.manifest", "V1 4.manifest"}));
}

}  // namespace
}  // namespace vexil_table::io::commit
