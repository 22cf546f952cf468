/*
 * Checks how a location text and its options become a store record plus a path inside that store,
 * how the file operations behave on such records, and which spans the tracing wrapper opens around
 * them. Most operations hand back a task, which the tests drive to its end with block_on, so the
 * moment a task is made and the moment it runs can be told apart. Tests that need failures put a
 * FaultStore under the code and seed or inspect its `mem` store directly, past both the faults and
 * the tracing. Environment variables and the tracing level belong to the whole process, so they
 * are changed for a scope and put back afterwards.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

#include "../../testing/fault_store/fault_store.h"
#include "fake_service/fake_service.h"
#include "jail.h"
#include "pv/objectstore/memory.h"
#include "pv/tracing/tracing.h"
#include "store_fakes/gcs_fake.h"
#include "vexil_io/object_store.h"
#include "vexil_io/traced_store.h"

namespace vexil_io::object_store {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;

// Builds the string from pointer and size, so a NUL byte inside the data does not cut it short.
// The result owns its characters, which lets callers pass the temporary that a
// block_on(...).value() yields.
std::string S(const pv::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Sets or clears one environment variable for the life of the object. Two objects on the same name
// may be nested, as the HOME ones are in PathsFromText: they are destroyed in reverse order, so
// the inner one puts back the outer one's value and the outer one puts back what the process
// started with. The change is seen by the whole process, not just by the current thread.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may no longer be valid after setenv or unsetenv.
    if (const char* v = std::getenv(name)) old_ = v;
    // An empty optional removes the variable, which is a different state from setting it to the
    // empty string: io_parallelism_from, for example, answers 8 for the first and an error for the
    // second.
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left behind as an empty
  // string, so code that runs later still sees it as unset.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Borrowed, not copied: the text must live until the destructor has used it. The callers here
  // pass string literals.
  const char* name_;
  // Empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

// Owns a fresh directory and deletes it, with whatever a test left in it, when the scope ends. The
// random number in the name keeps tests that run at the same time out of each other's files.
class TempDir {
 public:
  // The parent is made canonical first, so path() holds no symbolic link and its text can be
  // compared exactly with a path that has been resolved. canonical needs an existing path, which
  // is why it is applied to the system's temporary directory and not to the new name, created in
  // the body.
  TempDir() : path_(fs::canonical(fs::temp_directory_path()) / ("vexil-os-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The default block size follows from the URL's scheme, while the kind of a store follows from the
// scheme in its record. Being local and being cloud are not opposites: a memory store is neither.
TEST(ObjectStoreRecordTest, BlockSizesAndKinds) {
  auto mem = pv::objectstore::InMemory::make();
  struct Case {
    std::string url;
    std::optional<size_t> block;
    size_t expect;
  };
  // "file-object-store" names files on disk too, yet gets the 65536 bytes of a cloud store and not
  // the 4096 of "file". The last row shows that a block size the caller gives replaces the
  // default, even one as small as 1.
  for (const auto& c : std::vector<Case>{{"file:///x", std::nullopt, 4096},
                                         {"s3://b/x", std::nullopt, 65536},
                                         {"file-object-store:///x", std::nullopt, 65536},
                                         {"file:///x", 1, 1}}) {
    // The same in-memory store stands behind each row, so a difference in block size can come only
    // from the URL and the explicit block argument.
    auto s = object_store_new(mem, *Url::parse(c.url), c.block, nullptr, false, false, 64, 3);
    EXPECT_EQ(s.block_size, c.expect) << c.url;
  }
  auto fos = object_store_from_path_with_scheme("/tmp", "file-object-store").value().first;
  EXPECT_FALSE(object_store_is_local(fos));
  EXPECT_TRUE(object_store_is_cloud(fos));
  // The scheme is the one field set here, and it is enough: both questions are answered without an
  // inner store behind the record.
  ObjectStore m;
  m.scheme = "memory";
  EXPECT_FALSE(object_store_is_local(m));
  EXPECT_FALSE(object_store_is_cloud(m));
  auto local = object_store_from_path("/tmp").value().first;
  EXPECT_TRUE(object_store_is_local(local));
  EXPECT_EQ(local.io_parallelism, 8u);
  EXPECT_EQ(local.download_retry_count, 3u);
  // The display text nests from the outside in, so this also pins that a plain path comes back
  // already wrapped for tracing, exactly once.
  EXPECT_EQ(local.inner->display(), "TracedObjectStore(LocalFileSystem(file:///))");
}

// Turns plain text into the path inside a local store. Such a path has no leading slash, so
// "/data/db/" becomes "data/db", and relative text is joined to the current directory before it is
// cleaned up.
TEST(ObjectStoreRecordTest, PathsFromText) {
  ScopedEnv home("HOME", "/home/someone");
  auto cwd = fs::current_path();
  struct Case {
    std::string in;
    // The expected path as text, or empty when the input must be refused.
    std::optional<std::string> raw;
  };
  // With a current directory of /w, "a/./b/../c" is expected as "w/a/c": the "." goes, "b/.."
  // cancels out, and relative_path() takes off the leading slash. The tilde stands for HOME only
  // when it is alone or followed by a separator, so "~user/db" stays an ordinary relative name.
  // "/.." climbs above the root and is an IO error.
  std::vector<Case> cases = {
      {"~", "home/someone"},
      {"~/db", "home/someone/db"},
      // Either separator after the tilde starts at the home directory.
      {"~\\db", "home/someone/db"},
      {"~\\", "home/someone"},
      {"~user/db", (cwd / "~user/db").relative_path().generic_string()},
      {"a/./b/../c", (cwd / "a/c").relative_path().generic_string()},
      {"/data/db/", "data/db"},
      {"/..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = object_store_from_path(c.in);
    if (c.raw) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r.value().second.as_str(), *c.raw) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO) << c.in << ": " << r.error().display();
    }
  }
  // A home directory whose name is not valid UTF-8 is not used: the text
  // stays as it was written.
  ScopedEnv bad_home("HOME", "/home/\xff");
  auto r = object_store_from_path("~/db");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value().second.as_str(), (cwd / "~/db").relative_path().generic_string());
}

// The parser is first tried on given texts, with no environment involved, and then once through
// the real variable. Text that is not a positive number is reported and does not quietly become
// the default.
TEST(ObjectStoreRecordTest, IoParallelismFromEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::optional<size_t> expect;  // nullopt: a configuration error
  };
  // A leading "+" is accepted, but empty text, a trailing blank, a minus sign and zero are not.
  // 4294967296 is 2^32 and must come through whole, not cut to 32 bits. 18446744073709551615 is
  // the largest 64-bit value and equals SIZE_MAX; one more must be an error and must not wrap
  // round to 0.
  for (const auto& c : std::vector<Case>{{std::nullopt, 8},
                                         {"+16", 16},
                                         {"16", 16},
                                         {"", std::nullopt},
                                         {"16 ", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"0", std::nullopt},
                                         {"4294967295", 4294967295},
                                         {"4294967296", 4294967296},
                                         {"18446744073709551615", SIZE_MAX},
                                         {"18446744073709551616", std::nullopt},
                                         // not UTF-8: taken as unset
                                         {std::string("\xff"), 8},
                                         {std::string("1\xff"), 8}}) {
    auto r = io_parallelism_from(c.env, 8);
    EXPECT_EQ(r.has_value(), c.expect.has_value()) << c.env.value_or("<unset>");
    // The values are compared only when both sides have one. A mismatch in that respect has
    // already been reported by the line above, and reading r.value() of a failed result is
    // avoided.
    if (c.expect && r) {
      EXPECT_EQ(r.value(), *c.expect);
    }
  }
  // A local store answers 8 when nothing is configured, as BlockSizesAndKinds shows, so 16 here
  // can come only from the variable.
  ScopedEnv env("VEXIL_IO_THREADS", "+16");
  EXPECT_EQ(object_store_io_parallelism(new_local_object_store()).value(), 16u);
}

// Covers three separate rules: how numeric options are read, how the environment can switch plain
// HTTP on, and how S3 variables fill in what the caller left out without replacing what the caller
// gave.
TEST(StorageOptionsTest, NumbersAndEnvironmentPrecedence) {
  struct Case {
    std::unordered_map<std::string, std::string> opts;
    size_t retries;
    uint64_t timeout;
  };
  // Option names match in any mix of upper and lower case. A value that does not parse falls back
  // to the default, 3 retries or 180 for the timeout, without an error, unlike the thread count
  // taken from VEXIL_IO_THREADS. "-5" is not a valid unsigned number and leaves 180, while "+30"
  // is read as 30.
  for (const auto& c : std::vector<Case>{{{{"Download_Retry_COUNT", "7"}}, 7, 180},
                                         {{{"download_retry_count", "x"}}, 3, 180},
                                         {{}, 3, 180},
                                         {{{"client_retry_timeout", "-5"}}, 3, 180},
                                         {{{"client_retry_timeout", "+30"}}, 3, 30}}) {
    StorageOptions o{c.opts};
    EXPECT_EQ(storage_option_download_retry_count(o), c.retries);
    EXPECT_EQ(storage_option_client_retry_timeout(o), c.timeout);
    // No row sets client_max_retries, so this is its default. It also shows that
    // download_retry_count, 7 in the first row, is a separate setting.
    EXPECT_EQ(storage_option_client_max_retries(o), 10u);
  }

  {
    // For allow_http a true variable beats the caller's "no", and the false Azure variable does
    // not hold it back. That is the reverse of the precedence checked further down for the region.
    // AZURE_STORAGE_USE_HTTP is cleared so that a value set on the machine cannot decide the
    // result, and the inner block puts the three variables back before the next part.
    ScopedEnv a("AZURE_STORAGE_ALLOW_HTTP", "false");
    ScopedEnv b("AZURE_STORAGE_USE_HTTP", std::nullopt);
    ScopedEnv c("AWS_ALLOW_HTTP", "true");
    auto o = storage_options_new({{"allow_http", "no"}});
    EXPECT_EQ(o.options.at("allow_http"), "true");
  }

  ScopedEnv region("AWS_REGION", "eu-west-3");
  // Starts with no options, so the region can come only from AWS_REGION. The `given` record below
  // already has one and must keep it under the same environment.
  StorageOptions o;
  storage_options_with_env_s3(o);
  EXPECT_EQ(o.options.at("aws_region"), "eu-west-3");
  StorageOptions given{{{"aws_region", "us-east-1"}}};
  storage_options_with_env_s3(given);
  EXPECT_EQ(given.options.at("aws_region"), "us-east-1");

  // A key given under another of its names holds it too: the environment
  // adds nothing beside it, and the typed view keeps the caller's value.
  ScopedEnv endpoint("AWS_ENDPOINT_URL", "https://env.example");
  struct AliasCase {
    const char* key;
    const char* typed;
  };
  // AWS_REGION and AWS_ENDPOINT_URL are both set at this point, so in each row the environment has
  // a value it could wrongly add. The caller's key is one of several spellings of the typed name
  // on its right.
  for (const AliasCase& c : {AliasCase{"region", "aws_region"}, AliasCase{"AWS_REGION", "aws_region"},
                             AliasCase{"Endpoint", "aws_endpoint"}, AliasCase{"aws_endpoint_url", "aws_endpoint"}}) {
    SCOPED_TRACE(c.key);
    StorageOptions aliased{{{c.key, "from-caller"}}};
    storage_options_with_env_s3(aliased);
    // The options map is keyed by the text exactly as the caller wrote it, so a count of 0 means
    // the environment step added no second entry under the typed name. For "AWS_REGION" the
    // caller's own entry stays in upper case and does not match either.
    EXPECT_EQ(aliased.options.count(c.typed), 0u) << "nothing added for a key the caller gave";
    EXPECT_EQ(storage_options_collect_typed_s3(aliased).at(c.typed), "from-caller");
  }
}

// The typed view is a filtered copy of the options: known keys appear under their lower-case names
// and unknown ones are dropped. Static credentials are then built from that view, not from the raw
// options.
TEST(StorageOptionsTest, TypedSubsetsStaticCredentialsAndRedaction) {
  StorageOptions o{{{"AWS_SECRET_ACCESS_KEY", "s3cr3t"}, {"nobody_knows", "v"}, {"aws_access_key_id", "AKID"}}};
  auto s3 = storage_options_collect_typed_s3(o);
  EXPECT_EQ(s3.at("aws_secret_access_key"), "s3cr3t");
  EXPECT_EQ(s3.count("nobody_knows"), 0u);
  // None of the three options belongs to Google storage, so its view of the same record is empty
  // and no error is raised.
  EXPECT_TRUE(storage_options_collect_typed_gcs(o).empty());

  // Credentials exist only when both the key id and the secret are there; the session token is an
  // optional extra. The last check of this test gives an id and a token but no secret, and gets
  // nothing.
  auto creds = storage_options_static_s3_credentials(s3);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ((*creds)->key_id, "AKID");
  EXPECT_FALSE((*creds)->session_token.has_value());
  // The secret must appear in neither debug text, the credentials' or the options'. The key id
  // stays readable in the options, so a log can still tell which key was in use.
  EXPECT_EQ((*creds)->debug().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(o.debug().find("s3cr3t"), std::string::npos);
  EXPECT_NE(o.debug().find("AKID"), std::string::npos);

  auto with_token = storage_options_static_s3_credentials(
      {{"aws_access_key_id", "A"}, {"aws_secret_access_key", "B"}, {"aws_session_token", "T"}});
  EXPECT_EQ((*with_token)->session_token.value(), "T");
  EXPECT_FALSE(storage_options_static_s3_credentials({{"aws_access_key_id", "A"}, {"aws_session_token", "T"}}));
}

// Normalizes a location into a URL. File locations are resolved against the disk, so the
// directories must exist before the table runs, whereas the s3 rows need nothing on disk and just
// lose their trailing slash and any upper case in the scheme.
TEST(PathToUrlTest, Table) {
  TempDir dir;
  fs::create_directories(dir.path() / "db");
  fs::create_directories(dir.path() / "sub");
  // A name that mixes characters a URL path keeps with ones it must encode. The last one is not
  // ASCII and takes two bytes in UTF-8, which the expected text shows as %C3%A9.
  fs::create_directories(dir.path() / "a [b]^|c d%\u00e9");
  // The directory's path starts with "/", so this text has three slashes and an empty host.
  std::string canon = "file://" + (dir.path() / "db").string();
  struct Case {
    std::string in;
    std::optional<std::string> out;
    // Read only for rows whose `out` is empty.
    vexil_core::ErrorKind kind = vexil_core::ErrorKind::IO;
  };
  // In the encoding rows a blank becomes %20 and "%" becomes %25, while "[", "]", "^" and "|"
  // stay. Input that spells "^" as %5E gives the same result as the plain path: it is decoded
  // first and then encoded by one set of rules. The drive-letter row comes out in lower case, as a
  // URL's scheme does. A NUL byte is an invalid location in a URL but a missing dataset in a plain
  // path.
  std::vector<Case> cases = {
      {"s3://bucket/db/", "s3://bucket/db"},
      {"s3://bucket/db", "s3://bucket/db"},
      {"S3://bucket/db", "s3://bucket/db"},
      {"C:\\data", "c:\\data"},
      {(dir.path() / "db").string() + "/", canon},
      {"file://" + (dir.path() / "db").string(), canon},
      {"file://" + (dir.path() / "db").string() + "/", canon},
      {(dir.path() / "absent").string(), std::nullopt, vexil_core::ErrorKind::DatasetNotFound},
      {"file://otherhost/x", std::nullopt, vexil_core::ErrorKind::InvalidTableLocation},
      // A NUL byte ends no path: the file system would read the name only up
      // to it, which here is the existing "db".
      {"file://" + (dir.path() / "db").string() + "%00/x", std::nullopt, vexil_core::ErrorKind::InvalidTableLocation},
      {(dir.path() / "db").string() + std::string("\0/x", 3), std::nullopt, vexil_core::ErrorKind::DatasetNotFound},
      // "file" URLs with no slashes, one slash, or the host localhost.
      {"file:" + (dir.path() / "db").relative_path().string(), canon},
      {"file:" + (dir.path() / "db").string() + "/", canon},
      {"FILE://LocalHost" + (dir.path() / "db").string(), canon},
      {"file://" + (dir.path() / "sub" / ".." / "db").string(), canon},
      // The URL keeps what the URL rules keep in a path and encodes the rest.
      {(dir.path() / "a [b]^|c d%\u00e9").string(), "file://" + dir.path().string() + "/a%20[b]^|c%20d%25%C3%A9"},
      {"file://" + dir.path().string() + "/a%20[b]%5E%7Cc%20d%25%C3%A9",
       "file://" + dir.path().string() + "/a%20[b]^|c%20d%25%C3%A9"},
  };
  for (const auto& c : cases) {
    auto r = path_to_url(c.in);
    if (c.out) {
      // Reading r.error() in the message is fine here because gtest evaluates what is streamed
      // into an assertion only when the assertion fails, and then there is an error to read. The
      // same pattern is used throughout these tests.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().display();
      EXPECT_EQ(r.value().to_string(), *c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().kind(), c.kind) << c.in;
      if (c.kind == vexil_core::ErrorKind::DatasetNotFound) {
        // A missing dataset is reported with the text the caller passed, not with the resolved
        // path. For the plain path with a NUL inside, that includes the NUL and what follows it.
        EXPECT_EQ(r.error().text(), c.in);
      }
    }
  }
}

// A store wrapper that counts its uses and adds a traced layer. The layer makes its work visible
// twice, in `calls` and as one more "TracedObjectStore(" in the store's display text.
class WrapperCounter : public StoreWrapper {
 public:
  // Mutable because wrap() is const and the params hold the wrapper through a shared pointer to
  // which the resolution has const access.
  mutable int calls = 0;
  std::string debug() const override { return "WrapperCounter"; }
  os::StorePtr wrap(os::StorePtr inner) const override {
    ++calls;
    return std::make_shared<tracing::TracedObjectStore>(std::move(inner));
  }
};

// A provider a caller could register for a scheme of its own. Its block size of 123 differs from
// the 4096 and 65536 of the built-in schemes, so a record that carries 123 must have come from
// here.
class FixedProvider : public StoreProvider {
 public:
  // The wrapper of the last params seen.
  mutable std::shared_ptr<const StoreWrapper> wrapper_seen;
  Task<vexil_core::Result<ObjectStore>> new_store(Url url, const StoreParams& params) const override {
    // The wrapper is noted but not applied: the in-memory store goes back as it is.
    // GivenStoreAndWrapper compares this pointer with the one it passed in.
    wrapper_seen = params.store_wrapper;
    ObjectStore s;
    s.inner = pv::objectstore::InMemory::make();
    s.scheme = url.scheme;
    s.block_size = 123;
    co_return s;
  }
};

// Follows a location through the resolution for each kind of scheme and compares the resulting
// record and path. The path must come out without leading, doubled or trailing slashes, whatever
// the location looked like.
TEST(ResolutionTest, LocationsTable) {
  TempDir dir;
  fs::create_directories(dir.path() / "db");
  auto registry = std::make_shared<StoreProviderRegistry>();
  (*registry)["custom"] = std::make_shared<FixedProvider>();
  // The same directory written relative to the current one, so the row that uses it must resolve
  // to the same path as the absolute rows.
  auto rel = fs::relative(dir.path() / "db", fs::current_path()).string();
  struct Case {
    std::string location;
    std::optional<std::unordered_map<std::string, std::string>> options;
    std::string scheme;
    std::string path;
    size_t block_size;
    size_t retries;
    // When set, only `kind` is compared; the scheme, path and sizes of such a row are fillers.
    bool error = false;
    vexil_core::ErrorKind kind = vexil_core::ErrorKind::IO;
  };
  // Paths inside a store have no leading slash, so this is the absolute path with its root taken
  // off. It also serves the row that writes "file:" with no slash after it.
  std::string abs_raw = (dir.path() / "db").relative_path().string();
  // A key is only read when the store is built; nothing is signed yet.
  std::string gcs_key = R"({"type": "service_account", "client_email": "a@b.iam", "private_key": "PEM"})";
  std::vector<Case> cases = {
      {(dir.path() / "db").string(), std::nullopt, "file", abs_raw, 4096, 3},
      {(dir.path() / "db").string() + "/", std::nullopt, "file", abs_raw, 4096, 3},
      {rel, std::nullopt, "file", abs_raw, 4096, 3},
      {"file:" + abs_raw, std::nullopt, "file", abs_raw, 4096, 3},
      {"file://" + (dir.path() / "db").string(), std::nullopt, "file", abs_raw, 4096, 3},
      {"file-object-store://" + (dir.path() / "db").string(), std::nullopt, "file-object-store", abs_raw, 4096, 3},
      {"memory://", std::nullopt, "memory", "", 65536, 3},
      {"MEMORY://x/y", std::unordered_map<std::string, std::string>{{"download_retry_count", "5"}}, "memory", "y",
       65536, 5},
      // Empty segments of a URL's path (a doubled "/") are dropped.
      {"memory://h//a///b//", std::nullopt, "memory", "a/b", 65536, 3},
      {"file://" + (dir.path() / "db").string() + "//", std::nullopt, "file", abs_raw, 4096, 3},
      {"s3://bucket//team//db", std::unordered_map<std::string, std::string>{{"aws_region", "eu-west-3"}}, "s3",
       "team/db", 65536, 3},
      // The URL rules resolve a ".." segment of the path before it names an
      // object.
      {"memory://h/a/../b", std::nullopt, "memory", "b", 65536, 3},
      {"custom://h/p", std::nullopt, "custom", "p", 123, 3},
      {"s3://bucket/db/", std::unordered_map<std::string, std::string>{{"aws_region", "eu-west-3"}}, "s3", "db", 65536,
       3},
      {"s3+ddb://bucket/db?ddbTableName=t",
       std::unordered_map<std::string, std::string>{{"aws_region", "eu-west-3"}, {"download_retry_count", "1"}}, "s3",
       "db", 65536, 1},
      {"az://container/db", std::nullopt, "", "", 0, 0, true},  // no account: the store's own error
      {"az://container/db",
       std::unordered_map<std::string, std::string>{{"azure_storage_account_name", "acct"},
                                                    {"azure_storage_account_key", "a2V5"}},
       "az", "db", 65536, 3},
      {"gs://bucket/db", std::nullopt, "", "", 0, 0, true},  // no credentials
      {"gs://bucket/db/",
       std::unordered_map<std::string, std::string>{{"google_base_url", "http://127.0.0.1:9"}, {"allow_http", "true"}},
       "gs", "db", 65536, 3},
      {"GS://bucket/a/db",
       std::unordered_map<std::string, std::string>{{"service_account_key", gcs_key}, {"download_retry_count", "7"}},
       "gs", "a/db", 65536, 7},
      {"gs://bucket/db", std::unordered_map<std::string, std::string>{{"google_service_account_key", "{"}}, "", "", 0,
       0, true},
      {"unknown://h/p", std::nullopt, "", "", 0, 0, true},
  };
  for (const auto& c : cases) {
    StoreParams params;
    params.storage_options = c.options;
    // The registry given here has "custom" added to it, and the built-in schemes still resolve
    // beside it. Other tests pass a null registry, which is enough for built-in schemes.
    auto r = block_on(object_store_from_uri_and_params(registry, c.location, params));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.location;
      EXPECT_EQ(r.error().kind(), c.kind) << c.location;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.location << ": " << r.error().display();
    EXPECT_EQ(r.value().first.scheme, c.scheme) << c.location;
    EXPECT_EQ(r.value().second.as_str(), c.path) << c.location;
    EXPECT_EQ(r.value().first.block_size, c.block_size) << c.location;
    EXPECT_EQ(r.value().first.download_retry_count, c.retries) << c.location;
    // Fields that matter for Google storage beyond the common columns. The display text holds the
    // bucket, which is the URL's host and, like other hosts, does not appear in the path.
    if (c.scheme == "gs") {
      EXPECT_EQ(r.value().first.io_parallelism, 64u);
      EXPECT_TRUE(r.value().first.list_is_lexically_ordered);
      EXPECT_FALSE(r.value().first.use_constant_size_upload_parts);
      EXPECT_EQ(r.value().first.inner->display(), "TracedObjectStore(GoogleCloudStorage(bucket))");
    }
  }
  // The table compares only the kind of the error. Here the message is checked too: it must name
  // both the scheme and the full URL, so a user can see which location was meant.
  auto unknown = block_on(object_store_from_uri_and_params(registry, "unknown://h/p", {}));
  EXPECT_NE(
      unknown.error().display().find("Operation not supported: Unsupported URI scheme: unknown in url unknown://h/p"),
      std::string::npos)
      << unknown.error().display();
}

// An S3 store sends every part at the first part's size only behind a
// Cloudflare R2 endpoint; the rest of its record is the same either way.
TEST(ResolutionTest, S3ConstantSizePartsOnlyForR2Endpoints) {
  struct Case {
    std::optional<std::string> endpoint;
    bool constant;
  };
  // The decision rests on the endpoint's host being under r2.cloudflarestorage.com.
  // "r2.example.com" has the same first label but is not that service, and a missing endpoint
  // counts as ordinary S3.
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {"https://acct.r2.cloudflarestorage.com", true},
                                         {"https://s3.eu-west-3.amazonaws.com", false},
                                         {"https://r2.example.com", false}}) {
    StoreParams params;
    params.storage_options = std::unordered_map<std::string, std::string>{{"aws_region", "auto"}};
    if (c.endpoint) (*params.storage_options)["aws_endpoint"] = *c.endpoint;
    auto r = block_on(object_store_from_uri_and_params(nullptr, "s3://bucket/db", params));
    const std::string what = c.endpoint.value_or("<no endpoint>");
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error().display();
    const ObjectStore& s = r.value().first;
    EXPECT_EQ(s.use_constant_size_upload_parts, c.constant) << what;
    EXPECT_EQ(s.io_parallelism, 64u) << what;
    EXPECT_TRUE(s.list_is_lexically_ordered) << what;
    // rfind with a start position of 0 can match only at the very beginning, so comparing its
    // result with 0 is a test for a prefix. The rest of the display text is left open.
    EXPECT_EQ(s.inner->display().rfind("TracedObjectStore(", 0), 0u) << what << ": " << s.inner->display();
  }
}

TEST(StorageOptionsTest, GcsKeysAliasesAndEnvironment) {
  // Mixes short names, full names, a client setting and a foreign key. "SERVICE_ACCOUNT" must
  // appear as google_service_account and "bucket_name" as google_bucket, "timeout" stays because
  // it applies to the HTTP client, and the aws_region entry must vanish from the Google view.
  StorageOptions o{{{"SERVICE_ACCOUNT", "/keys/a.json"},
                    {"google_service_account_key", "{\"private_key\": \"s3cr3t-pem\"}"},
                    {"bucket_name", "b"},
                    {"google_base_url", "http://127.0.0.1:1"},
                    {"aws_region", "r"},
                    {"timeout", "30s"}}};
  auto gcs = storage_options_collect_typed_gcs(o);
  EXPECT_EQ(gcs, (TypedOptions{{"google_service_account", "/keys/a.json"},
                               {"google_service_account_key", "{\"private_key\": \"s3cr3t-pem\"}"},
                               {"google_bucket", "b"},
                               {"google_base_url", "http://127.0.0.1:1"},
                               {"timeout", "30s"}}));
  // The whole service account JSON is one option value, so the private key inside it must be
  // hidden from the debug text along with the rest.
  EXPECT_EQ(o.debug().find("s3cr3t-pem"), std::string::npos);

  ScopedEnv creds("GOOGLE_APPLICATION_CREDENTIALS", "/keys/env.json");
  ScopedEnv bucket("GOOGLE_BUCKET", "from-env");
  StorageOptions e{{{"google_bucket", "given"}}};
  // GOOGLE_APPLICATION_CREDENTIALS is missing from the options and is added under its lower-case
  // name, whereas GOOGLE_BUCKET meets a value already given and changes nothing.
  storage_options_with_env_gcs(e);
  EXPECT_EQ(e.options.at("google_application_credentials"), "/keys/env.json");
  EXPECT_EQ(e.options.at("google_bucket"), "given") << "the options win over the environment";
}

// A "gs" location end to end: the key file named by the environment, the
// token exchange and the engine's writer and reader over the fake.
TEST(ResolutionTest, GcsLocationReadsAndWritesThroughTheFake) {
  store_fakes::GcsFake fake("datasets");
  auto keys = store_fakes::make_rsa_key_pair();
  const std::string email = "engine@parlevox-tests.iam.gserviceaccount.com";
  // The fake is told the public half of the key; the private half goes into the key file below.
  // Requests succeed only after the store has exchanged a token signed with that private key, so
  // this must be in place before the first operation.
  fake.require_tokens(email, keys.public_pem);
  TempDir dir;
  std::string key_path = (dir.path() / "key.json").string();
  // The stream is a temporary and is destroyed at the end of the statement, which flushes and
  // closes the file before the resolution reads it.
  std::ofstream(key_path) << store_fakes::service_account_json(email, keys.private_pem, fake.token_uri());
  ScopedEnv creds("GOOGLE_APPLICATION_CREDENTIALS", key_path);

  StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{
      {"google_base_url", fake.base_url()}, {"allow_http", "true"}, {"client_max_retries", "1"}};
  auto r = block_on(object_store_from_uri_and_params(nullptr, "gs://datasets/db", params));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The names refer into `r`, so `r` must stay alive and unchanged while they are used.
  auto& [store, root] = r.value();
  EXPECT_EQ(store.scheme, "gs");
  EXPECT_EQ(root.as_str(), "db");
  auto obj = os::Path::parse("db/data/f.bin").value();
  ASSERT_TRUE(block_on(object_store_put(store, obj, pv::Bytes::copy_from(std::string_view("0123456789")))));
  auto reader = block_on(object_store_open(store, obj)).value();
  EXPECT_EQ(block_on(reader->size()).value(), 10u);
  // The end of the range is exclusive: bytes 3 to 6 of "0123456789" are "3456".
  EXPECT_EQ(S(block_on(reader->read_range(3, 7)).value()), "3456");
  auto names = block_on(object_store_list_dir(store, "db"));
  ASSERT_TRUE(names.has_value()) << names.error().display();
  // The listing gives the last segment of the immediate child, "data", and neither the full path
  // nor the object deeper down.
  EXPECT_EQ(names.value(), std::vector<std::string>{"data"});
  // The put, the size, the read and the listing shared one token, so it was kept and reused and
  // not fetched anew for each request.
  EXPECT_EQ(fake.tokens_issued(), 1u);

  // A key the bucket does not trust: the resolution succeeds, the first
  // operation fails as an IO error.
  auto stranger = store_fakes::make_rsa_key_pair();
  // Opening the stream again empties the old key file and writes the new one to the same path,
  // which the environment variable still names. The fake goes on checking against the first public
  // key, so the token exchange is what fails.
  std::ofstream(key_path) << store_fakes::service_account_json(email, stranger.private_pem, fake.token_uri());
  auto other = block_on(object_store_from_uri_and_params(nullptr, "gs://datasets/db", params));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  auto refused = block_on(object_store_size(other.value().first, obj));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::IO);
}

// The client_* retry options shape S3's retries only: an Azure store given
// client_max_retries 0 still retries a failed request.
TEST(ResolutionTest, AzureKeepsTheClientsOwnRetries) {
  pvtest::FakeService svc;
  StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"azure_storage_account_name", "acct"},
                                                                        {"azure_storage_sas_key", "sig=x"},
                                                                        {"azure_storage_endpoint", svc.url("/acct")},
                                                                        {"allow_http", "true"},
                                                                        {"client_max_retries", "0"}};
  const std::string object = "/acct/cont/db/f";
  // The queued reply is used up by the first PUT and the standing 201 answers the next. Success
  // with exactly two recorded requests therefore means one failed attempt followed by one retry,
  // despite client_max_retries being "0".
  svc.push_reply("PUT", object, pvtest::Reply::text(503, "busy"));
  svc.set_reply("PUT", object, pvtest::Reply::text(201, ""));
  auto r = block_on(object_store_from_uri_and_params(nullptr, "az://cont/db", params));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto put = block_on(r.value().first.inner->put(os::Path::parse("db/f").value(),
                                                 pv::Bytes::copy_from(std::string_view("0123456789"))));
  EXPECT_TRUE(put.has_value()) << put.error().display();
  EXPECT_EQ(svc.requests_to(object).size(), 2u);
}

// The client settings given with a "gs" or "az" location reach every
// request of its store (a Google store's token requests included): through
// the proxy, with the user agent, a body without a type sent as the default
// type. Far hosts need not resolve: the proxy reaches them.
TEST(ResolutionTest, GcsAndAzureStoresUseTheClientSettings) {
  pvtest::FakeService proxy;
  // The .invalid domain is reserved and does not resolve. A request that tried to reach the host
  // directly would fail, so a successful put shows that the proxy was used.
  const std::string far = "http://store.far.invalid";
  // Any path not ending in "/token" gets an empty JSON object, enough for both kinds of upload.
  // The token lives for 3600 seconds, so one exchange covers the single put of the Google row.
  proxy.set_fallback([](const pvtest::RecordedRequest& req) {
    if (req.path.ends_with("/token")) return pvtest::Reply::json(200, R"({"access_token":"tok","expires_in":3600})");
    return pvtest::Reply::json(200, "{}");
  });
  auto keys = store_fakes::make_rsa_key_pair();
  const std::unordered_map<std::string, std::string> client{{"allow_http", "true"},
                                                            {"proxy_url", proxy.base_url()},
                                                            {"user_agent", "parlevox-test/3"},
                                                            {"default_content_type", "application/x-vexil"}};
  struct Case {
    const char* location;
    std::unordered_map<std::string, std::string> own;
    std::vector<std::string> targets;  // as the proxy sees them, in order
    std::string upload;                // the one that carries the object
  };
  // The Google row has a service account key, so a token request comes before the upload, and the
  // slash of the object's name is sent as %2F because it stands in a query. The Azure row gives no
  // key, so its upload is the only request and the object's name is part of the URL's path.
  const Case cases[] = {
      {"gs://bkt/db",
       {{"google_base_url", far},
        {"google_service_account_key",
         store_fakes::service_account_json("e@parlevox-tests.iam.gserviceaccount.com", keys.private_pem,
                                           far + "/token")}},
       {far + "/token", far + "/upload/storage/v1/b/bkt/o?name=db%2Fx&uploadType=media"},
       far + "/upload/storage/v1/b/bkt/o?name=db%2Fx&uploadType=media"},
      {"az://ctr/db",
       {{"azure_storage_account_name", "acct"}, {"azure_storage_endpoint", far + "/acct"}},
       {far + "/acct/ctr/db/x"},
       far + "/acct/ctr/db/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Both rows share one proxy; without this the second would also see the requests of the first.
    proxy.clear_requests();
    StoreParams params;
    params.storage_options = client;
    // insert leaves an existing key alone, so the two sets of options must not overlap. They do
    // not here.
    params.storage_options->insert(c.own.begin(), c.own.end());
    auto r = block_on(object_store_from_uri_and_params(nullptr, c.location, params));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto put = block_on(object_store_put(r.value().first, os::Path::parse("db/x").value(),
                                         pv::Bytes::copy_from(std::string_view("0123456789"))));
    ASSERT_TRUE(put.has_value()) << put.error().display();
    const auto seen = proxy.requests();
    std::vector<std::string> targets;
    for (const auto& req : seen) {
      targets.push_back(req.target);
      EXPECT_EQ(req.header("User-Agent").value_or("<none>"), "parlevox-test/3") << req.target;
      // The default content type is checked on the upload alone, since the token request has a
      // type of its own, while the user agent is checked on every request the proxy saw.
      if (req.target == c.upload) {
        EXPECT_EQ(req.body, "0123456789");
        EXPECT_EQ(req.header("Content-Type").value_or("<none>"), "application/x-vexil");
      }
    }
    // Comparing the full list pins the order and the number too: a retry or an additional request
    // would make it longer.
    EXPECT_EQ(targets, c.targets);
  }
}

// Client settings that cannot be used refuse a cloud store when it is
// built, as an IO error of the HTTP client, the newer keys as the older.
TEST(ResolutionTest, CloudStoresRefuseUnusableClientSettings) {
  // Runs parallel to `locations` below: entry i holds the options that make locations[i] usable,
  // so the two arrays must be kept in the same order and of the same length.
  const std::unordered_map<std::string, std::string> stores[] = {
      {{"google_base_url", "http://127.0.0.1:9"}, {"allow_http", "true"}},
      {{"azure_storage_account_name", "acct"}, {"azure_storage_endpoint", "http://127.0.0.1:9/acct"},
       {"allow_http", "true"}},
      {{"aws_endpoint", "http://127.0.0.1:9"}, {"aws_region", "us-east-1"}, {"allow_http", "true"},
       {"aws_skip_signature", "true"}},
  };
  const char* locations[] = {"gs://bkt/db", "az://ctr/db", "s3://bkt/db"};
  struct Case {
    std::unordered_map<std::string, std::string> settings;
    const char* text;
  };
  // Each value reaches the message as it was written. A duration needs a unit, so "10" is refused,
  // and so is a negative one. The last row has two settings that are valid alone but contradict
  // each other, and "yes" counts as true just as "true" does.
  const Case cases[] = {
      {{{"timeout", "soon"}}, "invalid timeout: soon"},
      {{{"pool_idle_timeout", "a while"}}, "invalid pool_idle_timeout: a while"},
      {{{"http2_keep_alive_interval", "10"}}, "invalid http2_keep_alive_interval: 10"},
      {{{"http2_keep_alive_timeout", "-5s"}}, "invalid http2_keep_alive_timeout: -5s"},
      {{{"pool_max_idle_per_host", "many"}}, "invalid pool_max_idle_per_host: many"},
      {{{"pool_max_idle_per_host", "-1"}}, "invalid pool_max_idle_per_host: -1"},
      {{{"http1_only", "true"}, {"http2_only", "yes"}}, "http1_only and http2_only cannot both be set"},
  };
  for (size_t i = 0; i < std::size(locations); ++i) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locations[i]) + " " + c.text);
      StoreParams params;
      params.storage_options = stores[i];
      params.storage_options->insert(c.settings.begin(), c.settings.end());
      auto r = block_on(object_store_from_uri_and_params(nullptr, locations[i], params));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
      EXPECT_NE(r.error().display().find(std::string("Generic HTTP client error: ") + c.text), std::string::npos)
          << r.error().display();
    }
    // The counterpart of the refusals: the same keys with usable values must build a store, which
    // shows that the values were at fault and not the keys. 0 is a valid pool size, the unit may
    // be spelled out as in "30seconds", and http1_only does not clash with an http2_only that is
    // false.
    StoreParams usable;
    usable.storage_options = stores[i];
    usable.storage_options->insert({{"pool_max_idle_per_host", "0"},
                                    {"pool_idle_timeout", "90s"},
                                    {"http2_keep_alive_interval", "30seconds"},
                                    {"http2_keep_alive_timeout", "10s"},
                                    {"http2_keep_alive_while_idle", "true"},
                                    {"http1_only", "true"},
                                    {"http2_only", "false"}});
    auto ok = block_on(object_store_from_uri_and_params(nullptr, locations[i], usable));
    EXPECT_TRUE(ok.has_value()) << locations[i] << ": " << ok.error().display();
  }
}

TEST(ResolutionTest, GivenStoreAndWrapper) {
  auto wrapper = std::make_shared<WrapperCounter>();
  StoreParams params;
  // For a store the caller hands in, the scheme and the path come from this URL: "mine" and "a/b".
  // The location argument is not used, which is why it can be the word "ignored".
  params.given_store = std::make_pair(os::StorePtr(pv::objectstore::InMemory::make()), *Url::parse("mine://h/a/b"));
  params.store_wrapper = wrapper;
  auto r = block_on(object_store_from_uri_and_params(nullptr, "ignored", params));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value().first.scheme, "mine");
  EXPECT_EQ(r.value().first.io_parallelism, 64u);
  EXPECT_EQ(r.value().second.as_str(), "a/b");
  EXPECT_EQ(wrapper->calls, 1);

  StoreParams p2;
  p2.store_wrapper = wrapper;
  auto m = block_on(object_store_from_uri_and_params(nullptr, "memory://", p2));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(wrapper->calls, 2);
  // One traced layer comes from the normal resolution and the other from WrapperCounter::wrap, so
  // a display with one layer or with three would mean that one of them was skipped or repeated.
  EXPECT_EQ(m.value().first.inner->display(), "TracedObjectStore(TracedObjectStore(InMemory))");

  // A registered provider is given the params as they are, wrapper included.
  auto registry = std::make_shared<StoreProviderRegistry>();
  auto provider = std::make_shared<FixedProvider>();
  (*registry)["custom"] = provider;
  auto c = block_on(object_store_from_uri_and_params(registry, "custom://h/p", p2));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // Compares the pointers themselves: the provider must be handed the caller's wrapper object and
  // not a substitute.
  EXPECT_EQ(provider->wrapper_seen.get(), wrapper.get());
}

// Every kind of location has the wrapper applied once; a given store keeps
// 64 KiB blocks, 3 retries and the params' flags whatever its URL and the
// storage options say.
TEST(ResolutionTest, TheWrapperIsAppliedOnceForEveryKindOfLocation) {
  TempDir dir;
  auto wrapper = std::make_shared<WrapperCounter>();
  const std::unordered_map<std::string, std::string> seven{{"download_retry_count", "7"}};
  struct Case {
    const char* name;
    std::string location;
    bool given;
    std::string scheme;
    size_t block_size, retries;
  };
  // Only the "memory" URL takes the 7 retries from the options; the other rows stay at 3. The
  // given store keeps 65536 even though its URL says "file", whose own default is 4096. The plain
  // path row names a directory that was not created, so resolving a path does not require it to
  // exist.
  const Case cases[] = {
      {"given store", "ignored", true, "file", 65536, 3},
      {"plain path", (dir.path() / "db").string(), false, "file", 4096, 3},
      {"drive-letter path", "C:\\data", false, "file", 4096, 3},
      {"URL", "memory://h/db", false, "memory", 65536, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreParams params;
    params.store_wrapper = wrapper;
    params.storage_options = seven;
    if (c.given) {
      params.given_store = std::make_pair(os::StorePtr(pv::objectstore::InMemory::make()), *Url::parse("file:///x/db"));
      params.use_constant_size_upload_parts = true;
      params.list_is_lexically_ordered = true;
    }
    // One wrapper serves all rows and its count keeps growing, so each row is measured against the
    // count just before it.
    const int before = wrapper->calls;
    auto r = block_on(object_store_from_uri_and_params(nullptr, c.location, params));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(wrapper->calls, before + 1);
    EXPECT_EQ(r.value().first.scheme, c.scheme);
    EXPECT_EQ(r.value().first.block_size, c.block_size);
    EXPECT_EQ(r.value().first.download_retry_count, c.retries);
    EXPECT_EQ(r.value().first.use_constant_size_upload_parts, c.given);
    // In-memory listings are ordered without being asked for it. The other flag has no such
    // exception, and is true only where the params of the given store set it.
    EXPECT_EQ(r.value().first.list_is_lexically_ordered, c.given || c.scheme == "memory");
  }
}

// The warning must come from resolving the location. The result is dropped on purpose: the check
// is on the log alone and holds whether or not a store was built.
TEST(ResolutionTest, PlainHttpIsWarnedAbout) {
  pv::tracing::ScopedCapture cap(pv::tracing::Level::warn);
  StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"allow_http", "true"}};
  (void)block_on(object_store_from_uri_and_params(nullptr, "s3://bucket/db", params));
  EXPECT_TRUE(cap->contains("vexil_io::object_store", pv::tracing::Level::warn, "plain HTTP is allowed"));
}

// Runs the same operations on a local store, on the same files treated as a cloud store, and in
// memory. The parameter is the scheme, and tests branch on it where the behaviour differs by
// design.
class OperationsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "file" || GetParam() == "file-object-store") {
      auto r = object_store_from_path_with_scheme(dir.path().string(), GetParam()).value();
      store = r.first;
      root = r.second;
    } else {
      // The root stays empty here, so test paths begin at the top of the store. Each test gets a
      // new in-memory store of its own.
      store = block_on(object_store_from_uri_and_params(nullptr, "memory://", {})).value().first;
    }
  }
  // Builds a path below this test's root: with root "tmp/x", "t/f" becomes "tmp/x/t/f". An empty
  // root must not be joined, as that would put a slash in front of the name.
  os::Path at(const std::string& rel) const {
    return root.empty() ? os::Path::parse(rel).value() : os::Path::parse(root.as_str() + "/" + rel).value();
  }
  // Declared before the store so that it is destroyed after it: the directory is deleted once the
  // store that uses it is gone.
  TempDir dir;
  ObjectStore store;
  os::Path root;
};

TEST_P(OperationsTest, PutReadExistsSizeListAndRemove) {
  ASSERT_TRUE(block_on(object_store_put(store, at("t/empty"), pv::Bytes())).has_value());
  EXPECT_EQ(block_on(object_store_size(store, at("t/empty"))).value(), 0u);
  ASSERT_TRUE(block_on(object_store_put(store, at("t/sub/f"), pv::Bytes::copy_from(std::string_view("hello")))));
  EXPECT_EQ(S(block_on(object_store_read_all(store, at("t/sub/f"))).value()), "hello");
  EXPECT_TRUE(block_on(object_store_exists(store, at("t/sub/f"))).value());
  EXPECT_FALSE(block_on(object_store_exists(store, at("t/none"))).value());
  auto size = block_on(object_store_size(store, at("t/none")));
  ASSERT_FALSE(size.has_value());
  // Asking for the size of a missing object is an IO error on all three stores, whereas asking
  // whether it exists is a plain false.
  EXPECT_EQ(size.error().kind(), vexil_core::ErrorKind::IO);

  auto names = block_on(object_store_list_dir(store, at("t").as_str()));
  ASSERT_TRUE(names.has_value());
  // Sub-directories come before objects, so "sub" stands ahead of "empty" although it sorts after
  // it. Only immediate children appear: "f" inside "sub" does not.
  EXPECT_EQ(names.value(), (std::vector<std::string>{"sub", "empty"}));

  // The copy is made after the listing above, which expects two names. Its modification time then
  // serves as the bound, so the filter is tried at the exact moment of equality.
  ASSERT_TRUE(block_on(object_store_copy(store, at("t/sub/f"), at("t/g"))));
  auto meta = block_on(store.inner->head(at("t/g"))).value();
  auto stream = object_store_list_all(store, at("t"), meta.last_modified);
  std::vector<std::string> listed;
  while (auto item = block_on(stream.next())) listed.push_back(item->value().location.as_str());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), at("t/g").as_str()), 0)
      << "modified_before equal to the modification time leaves the object out";

  ASSERT_TRUE(block_on(object_store_remove_tree(store, at("t").as_str())));
  EXPECT_FALSE(block_on(object_store_exists(store, at("t/sub/f"))).value());
  auto again = block_on(object_store_remove_tree(store, at("t").as_str()));
  // Removing the tree a second time tells the stores apart: for "file" the directory itself is
  // gone, which is NotFound, while the other two have nothing under the prefix and succeed.
  if (GetParam() == "file") {
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), vexil_core::ErrorKind::NotFound);
  } else {
    EXPECT_TRUE(again.has_value()) << "an empty prefix on a store is nothing to delete";
  }
}

TEST_P(OperationsTest, RemovingATreeDropsOneSlashAtEachEnd) {
  const std::string t = at("t").as_str();
  struct Case {
    std::string dir;
    bool removes;
  };
  // One slash is taken off at each end and what remains must be a valid path. "/t/" becomes "t"
  // and is removed. "//t" leaves "/t" and "t//" leaves "t/", both with an empty segment, and a
  // doubled slash in the middle is not touched by the trimming at all.
  for (const Case& c : {Case{"//" + t, false}, Case{t + "//", false}, Case{t + "//sub", false},
                        Case{"/" + t + "/", true}}) {
    SCOPED_TRACE(c.dir);
    // Written again in each round, so a refused row has an object that could be lost and the
    // accepted row has one to delete.
    ASSERT_TRUE(block_on(object_store_put(store, at("t/sub/f"), pv::Bytes::copy_from(std::string_view("x")))));
    auto r = block_on(object_store_remove_tree(store, c.dir));
    EXPECT_EQ(block_on(object_store_exists(store, at("t/sub/f"))).value(), !c.removes);
    if (c.removes) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
      EXPECT_NE(r.error().display().find("contained empty path segment"), std::string::npos) << r.error().display();
    }
  }
}

TEST_P(OperationsTest, OpenPicksTheReaderByScheme) {
  auto missing = block_on(object_store_open(store, at("nope")));
  if (GetParam() == "file") {
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::NotFound);
  } else {
    ASSERT_TRUE(missing.has_value()) << "opening on a store makes no request";
    // On the stores that make no request at opening, the missing object shows up at the first read
    // instead.
    EXPECT_FALSE(block_on(missing.value()->read_all()).has_value());
  }
  ASSERT_TRUE(block_on(object_store_put(store, at("x"), pv::Bytes::copy_from(std::string_view("abc")))));
  auto r = block_on(object_store_open(store, at("x"))).value();
  EXPECT_EQ(r->debug().rfind(GetParam() == "file" ? "LocalObjectReader" : "CloudObjectReader", 0), 0u) << r->debug();
}

// Creating is a step of its own that is awaited; the writer is made when it
// is asked for, so the caller's path may be gone by then, and nothing
// reaches the store before the writer's shutdown.
TEST_P(OperationsTest, CreateIsAwaitedAndSendsNothingBeforeShutdown) {
  // The path is local to a lambda that is called at once, so it is destroyed before the task is
  // awaited below. The task must therefore hold its own copy.
  auto pending = [&] {
    const os::Path path = at("c/obj");
    return object_store_create(store, path);
  }();
  auto created = block_on(std::move(pending));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // The writer is owned by `created`; this is only a reference to it.
  ObjectWriter& w = *created.value();
  EXPECT_EQ(w.path().as_str(), at("c/obj").as_str());
  const std::string_view data = "abc";
  ASSERT_TRUE(
      block_on(w.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())))
          .has_value());
  // The write has succeeded but the data is still held by the writer, so the object must not exist
  // yet. Shutdown is what publishes it, and a caller that skips it has stored nothing at this
  // point.
  EXPECT_FALSE(block_on(object_store_exists(store, at("c/obj"))).value());
  ASSERT_TRUE(block_on(object_writer::object_writer_shutdown(w)).has_value());
  EXPECT_EQ(S(block_on(object_store_read_all(store, at("c/obj"))).value()), "abc");
}

// The values are the schemes that SetUp compares against. A value other than the two file kinds
// would run on the in-memory store.
INSTANTIATE_TEST_SUITE_P(Stores, OperationsTest, ::testing::Values("file", "file-object-store", "memory"));

// A "file-object-store" store's root path is the machine's file system
// root: removing its tree is refused as the local store refuses it, and
// never lists nor deletes a file. The call runs shut inside a directory
// of its own, so that a wrong answer deletes only that directory's marker.
TEST(OperationsTest, FileObjectStoreNeverRemovesTheFileSystemRoot) {
  TempDir jail;
  std::ofstream(jail.path() / "marker") << "keep";
  auto store = object_store_from_path_with_scheme(jail.path().string(), "file-object-store").value().first;
  // The verdict travels back as the bool the callback returns, which run_jailed turns into an
  // outcome. The store is resolved before entering the jail; only the removals run inside it.
  auto outcome = testing::run_jailed(jail.path(), [&store] {
    // Both spellings mean the root, since "/" loses its one slash and becomes empty. Each must
    // give NotFound with an empty text.
    for (std::string_view text : {"", "/"}) {
      auto r = block_on(object_store_remove_tree(store, text));
      if (r.has_value() || r.error().kind() != vexil_core::ErrorKind::NotFound || r.error().text() != "") return false;
    }
    return true;
  });
  // Without isolation the removal is not tried in the open, and the test is skipped.
  if (outcome == testing::JailOutcome::NoIsolation) GTEST_SKIP() << "no user namespace to isolate the call in";
  EXPECT_EQ(outcome, testing::JailOutcome::Passed);
  EXPECT_TRUE(fs::exists(jail.path() / "marker"));
}

// On a store other than a local one, each page of the listing is deleted
// as it comes: a listing that fails after its first page ends the removal
// with an IO error, the first page's objects already deleted and the rest
// untouched.
TEST(OperationsTest, RemovingATreeDeletesEachListedPageAsItComes) {
  auto inner = std::make_shared<testing::FaultStore>();
  ObjectStore store;
  store.inner = inner;
  store.scheme = "memory";
  // One full page and 200 more, so the listing needs a second page, and that page is the one made
  // to fail.
  const size_t total = ObjectMetaStream::kPageSize + 200;
  for (size_t i = 0; i < total; ++i) {
    // Five digits with leading zeros make the order of the names the order of the numbers, so the
    // first page holds exactly the objects 0 to kPageSize - 1. Without the padding "10" would sort
    // before "9" and the check on the first survivor would not hold.
    auto p = os::Path::parse(fmt::format("t/{:05}", i)).value();
    ASSERT_TRUE(block_on(inner->mem->put(p, pv::Bytes())).has_value());
  }
  // Lets one listing page through and refuses the next. The fault is lifted again by heal()
  // further down, before the second removal.
  inner->lists_left = 1;
  auto r = block_on(object_store_remove_tree(store, "t"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
  inner->heal();
  auto left = block_on(inner->mem->list(os::Path::parse("t").value())).value();
  // Exactly the 200 objects beyond the first page remain, and the first of them has the number
  // kPageSize. A removal that collected the whole listing before deleting would have left all of
  // them.
  ASSERT_EQ(left.size(), total - ObjectMetaStream::kPageSize);
  EXPECT_EQ(left.front().location.as_str(), fmt::format("t/{:05}", ObjectMetaStream::kPageSize));

  ASSERT_TRUE(block_on(object_store_remove_tree(store, "t")).has_value());
  EXPECT_TRUE(block_on(inner->mem->list(os::Path::parse("t").value())).value().empty());
}

TEST(OperationsTest, FileObjectStoreReadsThroughTheCloudReader) {
  TempDir dir;
  // The root path and the store come from the same call, so objects must be named below `p` to
  // land in this test's directory.
  auto [s, p] = object_store_from_path_with_scheme(dir.path().string(), "file-object-store").value();
  auto obj = os::Path::parse(p.as_str() + "/o").value();
  ASSERT_TRUE(block_on(object_store_put(s, obj, pv::Bytes::copy_from(std::string_view("abc")))));
  auto r = block_on(object_store_open(s, obj)).value();
  EXPECT_EQ(r->debug().rfind("CloudObjectReader", 0), 0u);
  EXPECT_EQ(S(block_on(r->read_range(1, 3)).value()), "bc");
}

// A listing's names are the last segments of its sub-directories, then of
// its objects, appended after what the caller's list already holds.
TEST(ListingNamesTest, SubDirectoriesThenObjectsAppended) {
  auto meta = [](std::string_view p) {
    os::ObjectMeta m;
    m.location = os::Path::parse(p).value();
    return m;
  };
  std::vector<std::string> names{"kept"};
  // Empty input must leave the caller's list as it was, neither clearing it nor adding an empty
  // name.
  read_dir_names({}, {}, names);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  // "db/_refs/tags" gives "tags" and "db/_refs/v1.json" gives "v1.json". A name with no directory
  // in front, such as "top", is used whole.
  read_dir_names({os::Path::parse("db/_refs/tags").value(), os::Path::parse("db/x").value()},
                 {meta("db/_refs/v1.json"), meta("top")}, names);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "tags", "x", "v1.json", "top"}));
  read_dir_object_names({meta("a/b/c")}, names);
  EXPECT_EQ(names.back(), "c");
}

TEST(RemoveStreamTest, EngineErrorsComeBackInPlace) {
  auto store = block_on(object_store_from_uri_and_params(nullptr, "memory://", {})).value().first;
  ASSERT_TRUE(block_on(object_store_put(store, os::Path::parse("a").value(), pv::Bytes())));
  std::vector<vexil_core::Result<os::Path>> in;
  // The input mixes a path to delete with an error from an earlier step. The output must have one
  // entry per input in the same order, so the caller can match them by position, and the error
  // must not stop the deletion of "a".
  in.emplace_back(os::Path::parse("a").value());
  in.emplace_back(pv::Err(vexil_core::Error::internal("upstream failed")));
  auto out = block_on(object_store_remove_stream(store, std::move(in)));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].has_value());
  ASSERT_FALSE(out[1].has_value());
  EXPECT_NE(out[1].error().display().find("upstream failed"), std::string::npos);
  EXPECT_FALSE(block_on(object_store_exists(store, os::Path::parse("a").value())).value());
  EXPECT_TRUE(block_on(object_store_remove_stream(store, {})).empty());
}

// Only a missing object answers "no": a store that refuses to describe one
// is an error, never taken for absence.
TEST(ExistsTest, OnlyNotFoundIsFalse) {
  auto inner = std::make_shared<testing::FaultStore>();
  ObjectStore store;
  store.inner = inner;
  auto p = os::Path::parse("d/obj").value();
  ASSERT_TRUE(block_on(inner->mem->put(p, pv::Bytes::copy_from(std::string_view("x")))).has_value());
  EXPECT_TRUE(block_on(object_store_exists(store, p)).value());
  EXPECT_FALSE(block_on(object_store_exists(store, os::Path::parse("d/none").value())).value());
  // Refuses the next head request. The object is still there, so an answer of false would be
  // wrong, and the refusal itself must reach the caller.
  inner->failing_heads = 1;
  auto refused = block_on(object_store_exists(store, p));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(refused.error().display().find("request refused"), std::string::npos) << refused.error().display();
}

// Checks that the wrapper passes results and errors of the wrapped store through unchanged, by
// comparing them with the data that ends up in `inner->mem`.
TEST(TracedStoreTest, SpansAtDebugAndPlainForwardingOtherwise) {
  auto inner = std::make_shared<testing::FaultStore>();
  auto traced = tracing::wrap_traced(inner);
  EXPECT_EQ(traced->display(), "TracedObjectStore(FaultStore)");
  auto p = os::Path::parse("a/b").value();
  ASSERT_TRUE(block_on(traced->put(p, pv::Bytes::copy_from(std::string_view("0123456789")))));
  auto missing = block_on(traced->head(os::Path::parse("zz").value()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), os::ErrorKind::NotFound);
  EXPECT_EQ(S(block_on(traced->get_range(p, {2, 4})).value()), "23");

  // Listing after an offset, and rename-if-absent through copy and delete.
  for (auto n : {"l/a", "l/b", "l/b0", "l/c"})
    ASSERT_TRUE(block_on(traced->put(os::Path::parse(n).value(), pv::Bytes())));
  auto after = block_on(traced->list_with_offset(os::Path::parse("l").value(), os::Path::parse("l/b").value()));
  // "l/b0" sorts between "l/b" and "l/c". The offset itself is left out, so of the four names
  // "l/b0" and "l/c" remain.
  ASSERT_EQ(after.value().size(), 2u);
  EXPECT_EQ(after.value()[0].location.as_str(), "l/b0");
  auto rn = block_on(traced->rename_if_not_exists(os::Path::parse("l/a").value(), os::Path::parse("l/c").value()));
  EXPECT_FALSE(rn.has_value());
  // The target was taken, so the rename is refused and the source must still be there. Deleting it
  // before the copy had succeeded would lose the object.
  EXPECT_TRUE(block_on(traced->head(os::Path::parse("l/a").value())).has_value());

  auto up = block_on(traced->put_multipart(os::Path::parse("m").value()));
  ASSERT_TRUE(block_on(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("xy")))));
  ASSERT_TRUE(block_on(up.value()->complete()));
  EXPECT_EQ(S(block_on(inner->mem->get(os::Path::parse("m").value())).value()), "xy");
}

// A store made from the traced one that does more in its renames has them
// made through its own rename_if_not_exists when the rename and the
// directory's flush are asked for together; the directory is left to the
// caller.
TEST(TracedStoreTest, ADerivedStoresRenameServesTheSyncedRename) {
  // Overrides only the plain rename and counts its calls. If the synced rename went straight to
  // the wrapped store, `renames` would stay 0 and the derived class's extra work would be skipped.
  class Hooked final : public tracing::TracedObjectStore {
   public:
    using TracedObjectStore::TracedObjectStore;
    Task<os::Result<void>> rename_if_not_exists(const os::Path& from, const os::Path& to) override {
      ++renames;
      return TracedObjectStore::rename_if_not_exists(from, to);
    }
    int renames = 0;
  };
  auto inner = std::make_shared<testing::FaultStore>();
  auto hooked = std::make_shared<Hooked>(inner);
  const auto a = os::Path::parse("h/a").value(), b = os::Path::parse("h/b").value();
  ASSERT_TRUE(block_on(inner->mem->put(a, pv::Bytes::copy_from(std::string_view("x")))));
  auto r = block_on(hooked->rename_if_not_exists_and_sync(a, b));
  ASSERT_TRUE(r.has_value());
  // Success on the outside with nothing inside: the rename was made, but no outcome of a directory
  // flush is reported.
  EXPECT_FALSE(r.value().has_value());
  EXPECT_EQ(hooked->renames, 1);
  EXPECT_EQ(S(block_on(inner->mem->get(b)).value()), "x");
}

// A store made from the traced one that does more in its puts has several
// puts at once made through its own put, not handed past it to the target.
TEST(TracedStoreTest, ADerivedStoresPutServesSeveralPuts) {
  // Counts the single puts, then forwards to the base class. Two objects given to put_many must
  // give a count of two.
  class Hooked final : public tracing::TracedObjectStore {
   public:
    using TracedObjectStore::TracedObjectStore;
    Task<os::Result<void>> put(const os::Path& location, pv::Bytes data) override {
      ++puts;
      return TracedObjectStore::put(location, std::move(data));
    }
    // Atomic, so the count stays right even if puts overlap.
    std::atomic<int> puts = 0;
  };
  auto inner = std::make_shared<testing::FaultStore>();
  auto hooked = std::make_shared<Hooked>(inner);
  std::vector<std::pair<os::Path, pv::Bytes>> objects;
  for (auto n : {"h/a", "h/b"})
    objects.emplace_back(os::Path::parse(n).value(), pv::Bytes::copy_from(std::string_view(n)));
  auto r = block_on(hooked->put_many(std::move(objects)));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].has_value() && r[1].has_value());
  EXPECT_EQ(hooked->puts.load(), 2);
  EXPECT_EQ(S(block_on(inner->mem->get(os::Path::parse("h/b").value())).value()), "h/b");
}

// The spans of the traced store: name, fields and parent of each.
class TracedSpans final : public pv::tracing::Subscriber {
 public:
  struct Made {
    std::string name;
    std::vector<pv::tracing::Field> fields;
    // The parent's name, or empty for a span with no parent.
    std::string parent;
  };
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    // Spans of another target are skipped, such as the "outer" ones the tests open themselves.
    // They still show up as the parent's name of a recorded span.
    if (s.target != tracing::kTarget) return;
    std::lock_guard lock(mu_);
    made_.push_back({s.name, s.fields(), s.parent.is_none() ? std::string() : s.parent.data()->name});
  }
  // Hands over what was recorded and leaves the list empty, so each call returns just the spans
  // made since the one before. Calling it and dropping the result is how tests discard the spans
  // of their preparations.
  std::vector<Made> take() {
    std::lock_guard lock(mu_);
    return std::exchange(made_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Made> made_;
};

// Runs each operation on its own and compares the spans it made, by name and by fields, then looks
// at when a span picks its parent, at uploads, and at the level below which no spans are made.
TEST(TracedStoreTest, EveryOperationOpensItsOwnSpanWithItsArguments) {
  using F = std::vector<pv::tracing::Field>;
  auto inner = std::make_shared<testing::FaultStore>();
  auto traced = tracing::wrap_traced(inner);
  EXPECT_EQ(traced->debug(), "TracedObjectStore { target: FaultStore }");
  auto spans = std::make_shared<TracedSpans>();
  pv::tracing::ScopedSubscriber listening(spans);
  // The level is process-wide, so the old one is kept and put back at the end of the test.
  const auto saved = pv::tracing::max_level();
  pv::tracing::set_max_level(pv::tracing::Level::debug);

  const auto a = os::Path::parse("d/a").value(), b = os::Path::parse("d/b").value();
  const std::string da = a.debug(), db = b.debug();
  // Ten digits and 26 letters, 36 bytes in all. The letter "a" is at index 10, so the range 10..20
  // is "abcdefghij".
  auto bytes = [] { return pv::Bytes::copy_from(std::string_view("0123456789abcdefghijklmnopqrstuvwxyz")); };
  // Written to the store behind the fault layer and the tracing, so it leaves no span.
  ASSERT_TRUE(block_on(inner->mem->put(a, bytes())));
  struct Case {
    const char* what;
    std::function<bool()> run;  // whether the outcome is the wrapped store's
    std::vector<std::pair<std::string, F>> want;
  };
  // The order of the rows matters, as they share one store. The first put creates "d/b"; later
  // rows rely on it for the AlreadyExists results, the listing of two objects and the single
  // object after the offset. The delete row removes it near the end, and the last row writes it
  // again.
  const std::vector<Case> cases = {
      {"put", [&] { return block_on(traced->put(b, bytes())).has_value(); }, {{"put", F{{"location", db}}}}},
      {"put_opts",
       [&] {
         auto r = block_on(traced->put_opts(b, bytes(), os::PutOptions{os::PutMode::Create}));
         return !r && r.error().kind() == os::ErrorKind::AlreadyExists;
       },
       {{"put_opts", F{{"location", db}, {"opts", "PutOptions { mode: Create }"}}}}},
      {"read without options",
       [&] { return S(block_on(traced->get(a)).value()).size() == 36; },
       {{"get_opts", F{{"location", da}}}}},
      {"get_range",
       [&] {
         return S(block_on(traced->get_range(a, {10, 20})).value()) == "abcdefghij";
       },
       {{"get_range", F{{"location", da}, {"range", "10..20"}}}}},
      {"get_ranges",
       [&] {
         auto r = block_on(traced->get_ranges(a, {{0, 2}, {10, 12}})).value();
         return r.size() == 2 && S(r[0]) == "01" && S(r[1]) == "ab";
       },
       {{"get_ranges", F{{"location", da}}}}},
      {"get_ranges past the end",
       [&] {
         // The object has 36 bytes, so 30..40 runs past its end. The whole call fails although the
         // first range is fine, and the span is still made.
         return !block_on(traced->get_ranges(a, {{0, 2}, {30, 40}})).has_value();
       },
       {{"get_ranges", F{{"location", da}}}}},
      {"head of a missing object",
       [&] {
         auto r = block_on(traced->head(os::Path::parse("zz").value()));
         return !r && r.error().kind() == os::ErrorKind::NotFound;
       },
       {{"head", F{{"location", os::Path::parse("zz").value().debug()}}}}},
      {"list without a prefix",
       [&] { return block_on(traced->list(std::nullopt)).value().size() == 2; },
       {{"list", F{{"prefix", "None"}}}}},
      {"listing after an offset",
       [&] {
         auto r = block_on(traced->list_with_offset(os::Path::parse("d").value(), a)).value();
         return r.size() == 1 && r[0].location == b;
       },
       {{"list", F{{"prefix", "Some(" + os::Path::parse("d").value().debug() + ")"}}}}},
      {"copy_if_not_exists onto an object",
       [&] { return !block_on(traced->copy_if_not_exists(a, b)).has_value(); },
       {{"copy_if_not_exists", F{{"from", da}, {"to", db}}}}},
      {"rename_if_not_exists onto an object",
       [&] {
         auto r = block_on(traced->rename_if_not_exists(a, b));
         return !r && r.error().kind() == os::ErrorKind::AlreadyExists;
       },
       {{"rename_if_not_exists", F{{"from", da}, {"to", db}}}}},
      {"the same with the directory's flush",
       [&] {
         auto r = block_on(traced->rename_if_not_exists_and_sync(a, b));
         return !r && r.error().kind() == os::ErrorKind::AlreadyExists;
       },
       {{"rename_if_not_exists", F{{"from", da}, {"to", db}}}}},
      {"copy", [&] { return block_on(traced->copy(a, b)).has_value(); }, {{"copy", F{{"from", da}, {"to", db}}}}},
      {"delete_stream", [&] { return block_on(traced->remove_many({b})).size() == 1; }, {{"delete_stream", F{}}}},
      {"several puts at once, each its own put",
       [&] {
         std::vector<std::pair<os::Path, pv::Bytes>> objects;
         objects.emplace_back(b, bytes());
         auto r = block_on(traced->put_many(std::move(objects)));
         return r.size() == 1 && r[0].has_value() && S(block_on(inner->mem->get(b)).value()).size() == 36;
       },
       {{"put", F{{"location", db}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spans->take();
    EXPECT_TRUE(c.run());
    auto made = spans->take();
    // The count is checked first, so an operation built on another traced one cannot slip in a
    // second span, and the loop below stays within both lists.
    ASSERT_EQ(made.size(), c.want.size());
    for (size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].name, c.want[i].first);
      EXPECT_EQ(made[i].fields, c.want[i].second);
    }
  }

  // The parent of a span is the span current when the operation is first
  // awaited, not when its task was made.
  {
    auto outer = pv::tracing::Span::make(pv::tracing::Level::debug, "test", "outer");
    auto entered = outer.enter();
    ASSERT_TRUE(block_on(traced->get_range(a, {10, 20})).has_value());
  }
  auto made = spans->take();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].parent, "outer");
  {
    // The task is made while no span is open and awaited inside "outer", which must therefore be
    // its parent.
    auto made_outside = traced->head(a);
    auto outer = pv::tracing::Span::make(pv::tracing::Level::debug, "test", "outer");
    auto entered = outer.enter();
    ASSERT_TRUE(block_on(std::move(made_outside)).has_value());
  }
  made = spans->take();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "head");
  EXPECT_EQ(made[0].parent, "outer");
  // Both renames make their span when awaited too (of a missing object: both
  // refused, nothing moved).
  {
    const auto missing = os::Path::parse("missing").value();
    const auto elsewhere = os::Path::parse("elsewhere").value();
    auto plain = traced->rename_if_not_exists(missing, elsewhere);
    auto synced = traced->rename_if_not_exists_and_sync(missing, elsewhere);
    auto outer = pv::tracing::Span::make(pv::tracing::Level::debug, "test", "outer");
    auto entered = outer.enter();
    EXPECT_FALSE(block_on(std::move(plain)).has_value());
    EXPECT_FALSE(block_on(std::move(synced)).has_value());
  }
  made = spans->take();
  ASSERT_EQ(made.size(), 2u);
  for (const auto& m : made) {
    // The synced rename has no span name of its own, so both are found under the plain rename's.
    EXPECT_EQ(m.name, "rename_if_not_exists");
    EXPECT_EQ(m.parent, "outer");
  }
  // Holds a task that is made in the inner block and awaited after it. `a` and `b` live until the
  // end of the test, so the task's arguments are valid either way.
  std::optional<pv::runtime::Task<os::Result<void>>> made_inside;
  {
    auto outer = pv::tracing::Span::make(pv::tracing::Level::debug, "test", "outer");
    auto entered = outer.enter();
    made_inside.emplace(traced->copy(a, b));
  }
  // Making the task has opened no span. It is made at the await below, when "outer" is no longer
  // current, and so has no parent.
  EXPECT_TRUE(spans->take().empty());
  ASSERT_TRUE(block_on(std::move(*made_inside)).has_value());
  made = spans->take();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "copy");
  EXPECT_EQ(made[0].parent, "");

  // An upload runs in the span of its start; completing it names the upload.
  auto up = block_on(traced->put_multipart(b));
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE(block_on(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("xy")))));
  ASSERT_TRUE(block_on(up.value()->complete()));
  made = spans->take();
  // Two spans for three calls: the start and the completion each have one, while the part between
  // them opens none.
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].name, "put_multipart_opts");
  EXPECT_TRUE(made[0].fields.empty());
  EXPECT_EQ(made[1].name, "complete");
  EXPECT_EQ(made[1].fields,
            (F{{"self",
                "TracedMultipartUpload { write_span: Span { name: \"put_multipart_opts\", level: Level(DEBUG), "
                "target: \"vexil_io::object_store::tracing\" }, target: MultipartUpload }"}}));
  EXPECT_EQ(S(block_on(inner->mem->get(b)).value()), "xy");
  // A start the store refuses opens no span.
  inner->writes_left = 0;
  // The wrapped store allows no more writes at this point, so the start itself fails. heal() must
  // come before the steps below, which write again.
  EXPECT_FALSE(block_on(traced->put_multipart(a)).has_value());
  inner->heal();
  EXPECT_TRUE(spans->take().empty());

  // Below DEBUG nothing is traced; outcomes stay the same.
  pv::tracing::set_max_level(pv::tracing::Level::info);
  EXPECT_EQ(S(block_on(traced->get_range(a, {0, 3})).value()), "012");
  EXPECT_TRUE(block_on(traced->put(b, bytes())).has_value());
  auto quiet = block_on(traced->put_multipart(b));
  // An upload started below DEBUG has no span to run in, yet its parts and its completion must
  // still reach the wrapped store.
  ASSERT_TRUE(block_on(quiet.value()->put_part(0, bytes())));
  ASSERT_TRUE(block_on(quiet.value()->complete()));
  EXPECT_EQ(S(block_on(inner->mem->get(b)).value()).size(), 36u);
  EXPECT_TRUE(spans->take().empty());
  pv::tracing::set_max_level(saved);
}

}  // namespace
}  // namespace vexil_io::object_store

namespace vexil_io::object_store {
namespace {

// A bulk delete's or a listing's span covers the making of its task: a
// traced store over another sees the other's span made inside its own,
// while the work the task does when awaited (here a store in between whose
// calls run then) happens outside it.
TEST(TracedStoreTest, AStreamSpanCoversOnlyTheMakingOfItsTask) {
  auto mem = std::make_shared<testing::FaultStore>();
  const auto a = os::Path::parse("d/a").value();
  ASSERT_TRUE(block_on(mem->mem->put(a, pv::Bytes::copy_from(std::string_view("x")))));
  // The inner traced store is called directly while the outer one makes its task, so its span is
  // made inside the outer span.
  auto doubled = tracing::wrap_traced(tracing::wrap_traced(mem));
  // Here a FaultStore sits between the two traced layers. It calls the inner one only when its own
  // task runs, and by then the outer span is no longer current.
  auto deferred = tracing::wrap_traced(std::make_shared<testing::FaultStore>(tracing::wrap_traced(mem)));
  auto spans = std::make_shared<TracedSpans>();
  pv::tracing::ScopedSubscriber listening(spans);
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  struct Case {
    const char* what;
    os::StorePtr store;
    std::function<bool(const os::StorePtr&)> run;
    std::string name, inner_name, inner_parent;
  };
  const auto list = [&](const os::StorePtr& s) { return block_on(s->list(std::nullopt)).value().size() == 1; };
  // Asks for pages of 10 and takes the first. The paged form is expected under the same span name,
  // "list".
  const auto paged = [&](const os::StorePtr& s) {
    auto pages = s->list_paged(std::nullopt, 10);
    return block_on(pages.next_page()).value().size() == 1;
  };
  // The path does not exist, but a bulk delete still gives one result per path, so the size of the
  // answer is 1 whatever that result is.
  const auto remove = [&](const os::StorePtr& s) {
    auto r = block_on(s->remove_many({os::Path::parse("d/none").value()}));
    return r.size() == 1;
  };
  const Case cases[] = {
      {"listing, made inside", doubled, list, "list", "list", "list"},
      {"paged listing, made inside", doubled, paged, "list", "list", "list"},
      {"bulk delete, made inside", doubled, remove, "delete_stream", "delete_stream", "delete_stream"},
      // The store in between deletes path by path.
      {"listing, run outside", deferred, list, "list", "list", ""},
      {"bulk delete, run outside", deferred, remove, "delete_stream", "delete", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spans->take();
    ASSERT_TRUE(c.run(c.store));
    auto made = spans->take();
    // The outer span is created first and is therefore entry 0. The inner one follows, with either
    // the outer span's name or nothing as its parent.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].name, c.name);
    EXPECT_EQ(made[0].parent, "");
    EXPECT_EQ(made[1].name, c.inner_name);
    EXPECT_EQ(made[1].parent, c.inner_parent);
  }
}

// An upload's start keeps its own copy of the location: the caller's path
// may be gone, its memory used again, before the start is awaited.
TEST(TracedStoreTest, AnUploadStartOutlivesTheCallersPath) {
  auto inner = std::make_shared<testing::FaultStore>();
  auto traced = tracing::wrap_traced(inner);
  // Long enough not to fit the buffer inside a string object, so the characters live on the heap
  // and are released together with the path.
  const std::string name = "uploads/a-name-longer-than-any-inline-text";
  // The path is a temporary that is gone at the end of this statement, before the start is
  // awaited.
  auto start = traced->put_multipart(os::Path::parse(name).value());
  // Has the same length as the first name, so it may well be given the memory just released. A
  // start that kept a reference would then create its object under this name, which the last check
  // of the test looks for.
  const auto other = os::Path::parse("uploads/b-name-longer-than-any-inline-text").value();
  auto up = block_on(std::move(start));
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE(block_on(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("xy")))));
  ASSERT_TRUE(block_on(up.value()->complete()));
  EXPECT_EQ(S(block_on(inner->mem->get(os::Path::parse(name).value())).value()), "xy");
  EXPECT_FALSE(block_on(inner->mem->head(other)).has_value());
}

// A rename that must not replace, through the traced local store a path
// opens: the file itself takes the new name (the bytes synced under the
// old name are the ones published), and a name already taken is refused
// with both files left as they were.
// The wrapped store's work runs inside the call's span: a traced store
// over another sees each of its spans made inside the outer one's, the
// parts of an upload inside the upload's span included.
TEST(TracedStoreTest, TheWrappedCallRunsInsideTheSpan) {
  auto inner = std::make_shared<testing::FaultStore>();
  auto traced = tracing::wrap_traced(tracing::wrap_traced(inner));
  const auto a = os::Path::parse("d/a").value();
  ASSERT_TRUE(block_on(inner->mem->put(a, pv::Bytes::copy_from(std::string_view("0123456789")))));
  auto spans = std::make_shared<TracedSpans>();
  pv::tracing::ScopedSubscriber listening(spans);
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  struct Case {
    const char* name;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"get_range", [&] { return block_on(traced->get_range(a, {2, 5})).has_value(); }},
      {"head", [&] { return block_on(traced->head(a)).has_value(); }},
      {"put", [&] { return block_on(traced->put(a, pv::Bytes::copy_from(std::string_view("ab")))).has_value(); }},
      {"copy", [&] { return block_on(traced->copy(a, os::Path::parse("d/c").value())).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.run());
    auto made = spans->take();
    // One span from each layer, both named after the operation: the first has no check on its
    // parent, and the second must have been made while the first was current.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].name, c.name);
    EXPECT_EQ(made[1].name, c.name);
    EXPECT_EQ(made[1].parent, c.name);
  }
  auto up = block_on(traced->put_multipart(os::Path::parse("d/m").value()));
  ASSERT_TRUE(up.has_value());
  // Drops the spans of the start, so that what is recorded next belongs to the part and the
  // completion.
  spans->take();
  ASSERT_TRUE(block_on(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("xy")))));
  ASSERT_TRUE(block_on(up.value()->complete()));
  auto made = spans->take();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].name, "complete");
  EXPECT_EQ(made[1].name, "complete");
  EXPECT_EQ(made[1].parent, "complete");
}

// A part is handed to the wrapped upload when it is submitted, not when
// its task is first awaited: a store that starts writing a part as it is
// handed over (the local one) has it under way while the writer does other
// work, with or without tracing.
TEST(TracedStoreTest, APartReachesTheWrappedUploadWhenSubmitted) {
  struct Counting final : os::MultipartUpload {
    // The counter is shared and not owned by the upload alone, so the test can still read it after
    // the upload has been destroyed.
    explicit Counting(std::shared_ptr<std::atomic<int>> c) : calls(std::move(c)) {}
    static Task<os::Result<void>> done() { co_return os::Result<void>(); }
    // Counts the hand-over itself, before any of the part's task runs.
    Task<os::Result<void>> put_part(uint32_t, pv::Bytes) override {
      // put_part is an ordinary function and not a coroutine, so the count goes up during the
      // call. Put inside the coroutine done(), it would depend on when that task is run.
      ++*calls;
      return done();
    }
    Task<os::Result<void>> complete() override { return done(); }
    Task<os::Result<void>> abort() override { return done(); }
    std::shared_ptr<std::atomic<int>> calls;
  };
  struct Store final : testing::FaultStore {
    Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path&) override {
      co_return std::unique_ptr<os::MultipartUpload>(std::make_unique<Counting>(calls));
    }
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  };
  // Both levels are tried because the wrapper handles an upload differently with and without a
  // span, and the hand-over must be immediate in either case.
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "DEBUG on" : "DEBUG off");
    auto spans = std::make_shared<TracedSpans>();
    pv::tracing::ScopedSubscriber listening(spans);
    pv::tracing::ScopedCapture level(debug ? pv::tracing::Level::debug : pv::tracing::Level::info);
    auto inner = std::make_shared<Store>();
    auto traced = tracing::wrap_traced(inner);
    auto up = block_on(traced->put_multipart(os::Path::parse("p/m").value()));
    ASSERT_TRUE(up.has_value());
    auto first = up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("ab")));
    EXPECT_EQ(inner->calls->load(), 1);
    // Counting overrides only put_part, so the form that also takes an offset must arrive there
    // too. The offset 2 is the length of the first part.
    auto second = up.value()->put_part_at(1, 2, pv::Bytes::copy_from(std::string_view("cd")));
    EXPECT_EQ(inner->calls->load(), 2);
    // The tasks are awaited in the reverse of the order they were submitted. The count stays at 2
    // afterwards, so awaiting a part does not hand it over a second time.
    EXPECT_TRUE(block_on(std::move(second)).has_value());
    EXPECT_TRUE(block_on(std::move(first)).has_value());
    EXPECT_EQ(inner->calls->load(), 2);
    // The parts' tasks outlive the upload's wrapper.
    auto third = up.value()->put_part(2, pv::Bytes::copy_from(std::string_view("e")));
    // Destroys the upload while the task of its third part is still waiting to be awaited. The
    // task must not depend on the upload object.
    up.value().reset();
    EXPECT_TRUE(block_on(std::move(third)).has_value());
    EXPECT_EQ(inner->calls->load(), 3);
  }
}

TEST(TracedStoreTest, RenameIfNotExistsMovesTheFileItself) {
  TempDir dir;
  auto [store, base] = object_store_from_path(dir.path().string()).value();
  const auto staged = base.child("staged"), published = base.child("published"), other = base.child("other");
  ASSERT_TRUE(block_on(store.inner->put(staged, pv::Bytes::from_string("mine"))).has_value());
  ASSERT_TRUE(block_on(store.inner->put(other, pv::Bytes::from_string("theirs"))).has_value());
  // The word struct is needed because the function stat has the same name and hides the type.
  struct ::stat before {};
  ASSERT_EQ(::stat((dir.path() / "staged").c_str(), &before), 0);

  ASSERT_TRUE(block_on(store.inner->rename_if_not_exists(staged, published)).has_value());
  struct ::stat after {};
  ASSERT_EQ(::stat((dir.path() / "published").c_str(), &after), 0);
  // An equal inode number in the same directory means that this is the same file under a new name.
  // A copy followed by a delete would show a different number, since the original still existed
  // while the copy was made.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(dir.path() / "staged"));

  // "published" exists by now, so this rename must be refused. The two reads below show that
  // neither the target's "mine" nor the source's "theirs" was touched.
  auto refused = block_on(store.inner->rename_if_not_exists(other, published));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), pv::objectstore::ErrorKind::AlreadyExists);
  EXPECT_EQ(S(block_on(store.inner->get(published)).value()), "mine");
  EXPECT_EQ(S(block_on(store.inner->get(other)).value()), "theirs");
}

}  // namespace
}  // namespace vexil_io::object_store
