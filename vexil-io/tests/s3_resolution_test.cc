/*
 * Exercises how object stores find their credentials, region, client settings and encryption
 * headers, then moves real bytes through local emulators. The credential tests pair a counting
 * provider with a settable clock, so the number of provider calls shows whether a cached
 * credential was reused. The request tests run against fake services that record what reaches
 * them, and compare those records with the expected targets and headers. The emulator tests skip
 * themselves when their server is not running. Asynchronous calls go through block_on, so one step
 * has finished before the next starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_service/fake_service.h"

#include "pv/objectstore/azure.h"
#include "pv/objectstore/s3.h"
#include "store_fakes/emulator.h"
#include "vexil_io/aws_credentials.h"
#include "vexil_io/object_store.h"
#include "vexil_io/traced_store.h"

namespace vexil_io::object_store {
namespace {

using pv::runtime::block_on;
using Clock = std::chrono::system_clock;

// Hands out access keys numbered by call, K1, K2 and so on, so a test can tell from the key alone
// which call produced it. The expiry and fail fields may be changed between calls to steer the
// next answer.
class CountingProvider : public pv::aws::CredentialProvider {
 public:
  // Mutable because provide() is const yet has to count.
  mutable std::atomic<int> calls{0};
  std::optional<Clock::time_point> expiry;
  bool fail = false;
  std::string name() const override { return "Counting"; }
  Task<pv::Result<pv::aws::Credentials, pv::BoxError>> provide() const override {
    // The count rises before the failure check, so a failed call uses up a number too.
    int n = ++calls;
    if (fail) co_return pv::Err(pv::BoxError::msg("chain is down"));
    co_return pv::aws::Credentials{"K" + std::to_string(n), "S", std::nullopt, expiry};
  }
};

TEST(AwsCredentialAdapterTest, CacheUntilExpiryMinusOffset) {
  Clock::time_point now = Clock::from_time_t(1'700'000'000);
  // Captures now by reference: assigning to now later moves the time the adapter sees, without any
  // real waiting.
  auto clock = [&now] { return now; };
  struct Case {
    std::optional<std::chrono::seconds> expires_in;  // after the first fetch
    std::chrono::seconds later;
    // Total provider calls after two fetches: 1 means the second was served from the cache, 2 that
    // it went to the provider again.
    int calls_after_second;
  };
  // The refresh moment is the expiry minus the offset. With an expiry at 120 s and a 60 s offset
  // it falls at 60 s: a fetch at 60 still uses the cache, one at 61 does not. A credential without
  // an expiry stays fresh even 100000 s later.
  for (Case c : {Case{std::nullopt, std::chrono::seconds(100000), 1},
                 Case{std::chrono::seconds(30), std::chrono::seconds(0), 2},    // less than the 60 s offset
                 Case{std::chrono::seconds(120), std::chrono::seconds(60), 1},  // exactly at expiry - offset
                 Case{std::chrono::seconds(120), std::chrono::seconds(61), 2}}) {
    auto inner = std::make_shared<CountingProvider>();
    // Set before the first fetch, because the provider copies the expiry into the credential it
    // returns.
    if (c.expires_in) inner->expiry = now + *c.expires_in;
    AwsCredentialAdapter a(inner, std::chrono::seconds(60), clock);
    Clock::time_point start = now;
    EXPECT_EQ(block_on(a.fetch_credential()).value().access_key_id, "K1");
    now = start + c.later;
    (void)block_on(a.fetch_credential());
    EXPECT_EQ(inner->calls.load(), c.calls_after_second) << c.later.count();
    now = start;
  }
}

// An expiry so near either end of the clock's range that the offset takes
// the refresh moment out of it: before the first instant the credential is
// stale, past the last it stays fresh.
TEST(AwsCredentialAdapterTest, RefreshMomentsOutsideTheClocksRange) {
  Clock::time_point now = Clock::from_time_t(1'700'000'000);
  struct Case {
    Clock::time_point expiry;
    std::chrono::nanoseconds offset;
    int calls_after_second;
  };
  // Taking 60 s from min + 30 s would fall 30 s before the clock's first instant, and taking -60 s
  // from max - 30 s would land 30 s past its last. The third case stays in range at min + 30 s,
  // which is simply long past, so it is stale as well.
  for (Case c : {Case{Clock::time_point::min() + std::chrono::seconds(30), std::chrono::seconds(60), 2},
                 Case{Clock::time_point::max() - std::chrono::seconds(30), -std::chrono::seconds(60), 1},
                 Case{Clock::time_point::min() + std::chrono::seconds(90), std::chrono::seconds(60), 2}}) {
    auto inner = std::make_shared<CountingProvider>();
    inner->expiry = c.expiry;
    AwsCredentialAdapter a(inner, c.offset, [&now] { return now; });
    EXPECT_EQ(block_on(a.fetch_credential()).value().access_key_id, "K1");
    (void)block_on(a.fetch_credential());
    EXPECT_EQ(inner->calls.load(), c.calls_after_second) << c.offset.count();
  }
}

TEST(AwsCredentialAdapterTest, FailureKeepsTheCacheAndTriesAgain) {
  Clock::time_point now = Clock::from_time_t(1'700'000'000);
  auto inner = std::make_shared<CountingProvider>();
  // With a 60 s offset the refresh moment is already a minute ago, so the later fetches must go to
  // the provider although the clock never moves.
  inner->expiry = now;  // stale at once
  AwsCredentialAdapter a(inner, std::chrono::seconds(60), [&now] { return now; });
  ASSERT_TRUE(block_on(a.fetch_credential()).has_value());
  inner->fail = true;
  auto r = block_on(a.fetch_credential());
  ASSERT_FALSE(r.has_value());
  // The adapter puts its own words in front of the provider's message, so the cause stays readable
  // in the error.
  EXPECT_NE(r.error().display().find("Failed to get AWS credentials: chain is down"), std::string::npos)
      << r.error().display();
  inner->fail = false;
  // The failed fetch was call 2, so a fresh answer is K3. Seeing K1 here would mean the stale
  // credential had been returned.
  EXPECT_EQ(block_on(a.fetch_credential()).value().access_key_id, "K3");
}

// The adapter's debug form names its fields in their order: the inner
// provider, the cache by its entries' names (never a credential), the
// refresh offset as a duration.
TEST(AwsCredentialAdapterTest, DebugFormShowsNoCredential) {
  auto inner = std::make_shared<CountingProvider>();
  // The offset is written in the largest unit that fits, with a fraction where needed: 1500 ms
  // becomes 1.5s, while 250 microseconds stay in their own unit.
  const std::pair<std::chrono::nanoseconds, std::string> offsets[] = {
      {std::chrono::seconds(60), "60s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::microseconds(250), "250µs"},
      {std::chrono::nanoseconds(7), "7ns"}};
  for (const auto& [offset, text] : offsets) {
    AwsCredentialAdapter a(inner, offset);
    EXPECT_EQ(a.debug(), "AwsCredentialAdapter { inner: " + inner->name() +
                             ", cache: {}, credentials_refresh_offset: " + text + " }");
  }
  // The loop above never fetched, so its caches were empty. This adapter fetches first, which puts
  // an entry in the cache and makes the search for K1 below meaningful.
  AwsCredentialAdapter a(inner, std::chrono::seconds(60));
  ASSERT_TRUE(block_on(a.fetch_credential()).has_value());
  const std::string debug = a.debug();
  EXPECT_EQ(debug, "AwsCredentialAdapter { inner: " + inner->name() +
                       ", cache: {\"aws_credentials\": ..}, credentials_refresh_offset: 60s }");
  EXPECT_EQ(debug.find("K1"), std::string::npos) << debug;
}

TEST(ResolveAwsCredentialsTest, PrecedenceAndRegion) {
  // Takes the place of the environment lookup: HOME points at a directory that should not exist
  // and other names read as unset, so the results do not depend on variables of the machine
  // running the test.
  auto no_env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "HOME") return "/nonexistent";
    return std::nullopt;
  };
  auto explicit_provider = pv::aws::static_provider({"EXPLICIT", "S", std::nullopt, std::nullopt});
  TypedOptions keys{{"aws_access_key_id", "A"}, {"aws_secret_access_key", "B"}, {"aws_session_token", "T"}};
  // Both an explicit provider and a full set of keys are given. Comparing pointers shows that the
  // explicit provider wins and comes back as the same object, not wrapped. With no region from the
  // caller or the environment, us-west-2 is the fallback.
  auto r1 = block_on(resolve_aws_credentials(std::chrono::seconds(60), explicit_provider, &keys, std::nullopt, no_env));
  EXPECT_EQ(r1.provider, explicit_provider);
  EXPECT_EQ(r1.region, "us-west-2");

  // Without an explicit provider the keys from the options are used, session token included, and
  // the region argument replaces the fallback.
  auto r2 = block_on(resolve_aws_credentials(std::chrono::seconds(60), nullptr, &keys, "eu-west-3", no_env));
  auto c2 = block_on(r2.provider->provide()).value();
  EXPECT_EQ(c2.access_key_id, "A");
  EXPECT_EQ(c2.session_token.value(), "T");
  EXPECT_EQ(r2.region, "eu-west-3");

  // An id without its secret does not count as a key pair, so resolution goes on to the caching
  // adapter. Just the provider's type is checked; no credential is fetched.
  TypedOptions only_id{{"aws_access_key_id", "A"}};
  auto r3 = block_on(resolve_aws_credentials(std::chrono::seconds(60), nullptr, &only_id, std::nullopt, no_env));
  EXPECT_NE(dynamic_cast<const AwsCredentialAdapter*>(r3.provider.get()), nullptr);
}

TEST(S3ResolutionTest, RegionRules) {
  Url u = *Url::parse("s3://bucket/db");
  // The result holds an optional: the outer value() unwraps success, the inner one the region.
  // Giving an endpoint without a region, as in the next check, is a success with no region rather
  // than an error.
  EXPECT_EQ(block_on(s3_region_for_url(u, {{"aws_region", "r1"}})).value().value(), "r1");
  EXPECT_FALSE(block_on(s3_region_for_url(u, {{"aws_endpoint", "http://x"}})).value().has_value());
  // Three slashes leave the host empty, and the host is where the bucket name is read from.
  auto nohost = block_on(s3_region_for_url(*Url::parse("s3:///db"), {}));
  ASSERT_FALSE(nohost.has_value());
  EXPECT_EQ(nohost.error().kind(), vexil_core::ErrorKind::InvalidInput);
  ASSERT_NE(nohost.error().boxed(), nullptr);
  EXPECT_EQ(nohost.error().boxed()->display(), "Could not parse bucket from url: s3:///db");
}

// The bucket lookup's client takes the client settings of the store: its
// proxy (and the hosts kept from it), user agent and time limits; settings
// it cannot use refuse the lookup as an IO error of the HTTP client.
TEST(S3ResolutionTest, RegionLookupUsesTheClientSettings) {
  // The two services answer with different regions, so the region that comes back also tells which
  // of them was asked.
  pvtest::FakeService proxy;
  pvtest::FakeService direct;
  // Through a proxy the request names the whole URL; the host need not
  // resolve, the proxy reaches it.
  const std::string far = "http://s3.far.invalid";
  proxy.set_reply("HEAD", far + "/bucket", pvtest::Reply::text(301, "").with_header("x-amz-bucket-region", "eu-west-3"));
  direct.set_reply("HEAD", "/bucket", pvtest::Reply::text(301, "").with_header("x-amz-bucket-region", "us-east-2"));
  // Sleeps far beyond the 100 ms limit of the case that uses it. If the limit were ignored, the
  // region too-late would come back in place of an error.
  direct.set_handler("HEAD", "/slow/bucket", [](const pvtest::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return pvtest::Reply::text(301, "").with_header("x-amz-bucket-region", "too-late");
  });
  struct Case {
    const char* name;
    TypedOptions settings;
    std::string endpoint;
    const char* region;  // or null: refused
    const char* text;    // in the refusal
    size_t proxied;      // requests the proxy saw
  };
  // The exclusion entry must match the host of the direct service's URL for that request to bypass
  // the proxy. The unusable settings are paired with an endpoint that would answer, so the refusal
  // comes from the setting and not from an unreachable server.
  const std::vector<Case> cases = {
      {"through the proxy with its user agent",
       {{"proxy_url", proxy.base_url()}, {"user_agent", "parlevox-test/1"}},
       far,
       "eu-west-3",
       nullptr,
       1},
      {"a host kept from the proxy", {{"proxy_url", proxy.base_url()}, {"proxy_excludes", "127.0.0.1"}},
       direct.base_url(), "us-east-2", nullptr, 0},
      {"past the time limit", {{"timeout", "100ms"}}, direct.base_url() + "/slow", nullptr,
       "Failed to resolve region for bucket 'bucket'", 0},
      {"a time limit that is no duration", {{"timeout", "soon"}}, direct.base_url(), nullptr,
       "Generic HTTP client error: invalid timeout: soon", 0},
      {"a proxy that is no URL", {{"proxy_url", "proxy.local:3128"}}, direct.base_url(), nullptr,
       "Generic HTTP client error: ", 0},
      {"a pool size that is no number", {{"pool_max_idle_per_host", "many"}}, direct.base_url(), nullptr,
       "Generic HTTP client error: invalid pool_max_idle_per_host: many", 0},
      {"no connection kept", {{"pool_max_idle_per_host", "0"}, {"http1_only", "true"}}, direct.base_url(),
       "us-east-2", nullptr, 0},
  };
  const Url u = *Url::parse("s3://bucket/db");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy is shared by the cases. Without this, the request of the first case would still be
    // counted in the second, which expects none.
    proxy.clear_requests();
    auto r = block_on(s3_region_for_url(u, c.settings, c.endpoint));
    if (c.region) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value().value_or("<none>"), c.region);
    } else {
      ASSERT_FALSE(r.has_value()) << r.value().value_or("<none>");
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
      EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    }
    const auto seen = proxy.requests();
    // Also checked for refused lookups. It has to stop the test on a mismatch, because seen[0] is
    // read below.
    ASSERT_EQ(seen.size(), c.proxied);
    if (c.proxied) {
      EXPECT_EQ(seen[0].target, far + "/bucket");
      EXPECT_EQ(seen[0].header("User-Agent").value_or("<none>"), "parlevox-test/1");
    }
  }
}

// The store's own requests take the client settings too: through the
// proxy with the user agent; settings the client cannot use refuse the
// store when it is built, as an IO error.
TEST(S3ResolutionTest, StoreRequestsUseTheClientSettings) {
  pvtest::FakeService proxy;
  // The .invalid domain is reserved and does not resolve, so an answer for this host must have
  // come through the proxy.
  const std::string far = "http://s3.far.invalid";
  proxy.set_reply("HEAD", far + "/bucket/db/x", pvtest::Reply::text(200, "").with_header("Content-Length", "0"));
  // Just the timeout varies between calls, which ties the refusal at the end to that one setting.
  auto options = [&](std::string timeout) {
    StoreParams params;
    params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", far},
                                                                          {"allow_http", "true"},
                                                                          {"aws_region", "us-east-1"},
                                                                          {"aws_skip_signature", "true"},
                                                                          {"proxy_url", proxy.base_url()},
                                                                          {"user_agent", "parlevox-test/2"},
                                                                          {"timeout", std::move(timeout)}};
    return params;
  };
  auto r = block_on(object_store_from_uri_and_params(nullptr, "s3://bucket/db", options("30s")));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto exists = block_on(object_store_exists(r.value().first, os::Path::parse("db/x").value()));
  ASSERT_TRUE(exists.has_value()) << exists.error().display();
  EXPECT_TRUE(exists.value());
  const auto seen = proxy.requests();
  // The proxy's record covers both building the store and the existence check, so a count of one
  // shows that building it sent nothing through the proxy.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, far + "/bucket/db/x");
  EXPECT_EQ(seen[0].header("User-Agent").value_or("<none>"), "parlevox-test/2");

  auto refused = block_on(object_store_from_uri_and_params(nullptr, "s3://bucket/db", options("soon")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(refused.error().display().find("Generic HTTP client error: invalid timeout: soon"), std::string::npos)
      << refused.error().display();
}

// The encryption options reach every request that stores an object: the
// put, the start of a multipart upload and the copy; a part carries none,
// and a store given no such option sends none.
TEST(S3ResolutionTest, EncryptionOptionsGoWithEveryStoredObject) {
  pvtest::FakeService server;
  // Starting a multipart upload needs an upload id in the reply; u1 must then reappear in the
  // targets of the part and the completion. Other requests get an ETag, which S3 clients use to
  // name a part when completing an upload.
  server.set_fallback([](const pvtest::RecordedRequest& r) {
    if (r.method == "POST" && r.query.starts_with("uploads"))
      return pvtest::Reply::text(
          200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>",
          "application/xml");
    return pvtest::Reply::text(200, "").with_header("ETag", "\"e\"");
  });
  auto resolve = [&](bool encrypted) {
    std::unordered_map<std::string, std::string> options{{"aws_endpoint", server.base_url()},
                                                         {"allow_http", "true"},
                                                         {"aws_region", "us-east-1"},
                                                         {"aws_skip_signature", "true"}};
    if (encrypted) {
      options["aws_server_side_encryption"] = "aws:kms";
      options["aws_sse_kms_key_id"] = "key-1";
      // Given in upper case on purpose of the check below: the header is expected to carry
      // lower-case true.
      options["aws_sse_bucket_key_enabled"] = "TRUE";
    }
    StoreParams params;
    params.storage_options = std::move(options);
    auto r = block_on(object_store_from_uri_and_params(nullptr, "s3://bucket/db", params));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::move(r).value().first;
  };
  const auto path = [](const char* p) { return os::Path::parse(p).value(); };
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // The server outlives both rounds, so its record is emptied to let the five requests of this
    // round be matched by position.
    server.clear_requests();
    ObjectStore store = resolve(encrypted);
    ASSERT_TRUE(block_on(object_store_put(store, path("db/a"), pv::Bytes::from_string("x"))).has_value());
    ASSERT_TRUE(block_on(object_store_copy(store, path("db/a"), path("db/b"))).has_value());
    auto up = block_on(store.inner->put_multipart(path("db/c")));
    ASSERT_TRUE(up.has_value()) << up.error().display();
    // Parts are numbered from 0 here but from 1 in the S3 protocol, so this one is expected as
    // partNumber=1.
    ASSERT_TRUE(block_on(up.value()->put_part(0, pv::Bytes::from_string("part"))).has_value());
    ASSERT_TRUE(block_on(up.value()->complete()).has_value());
    const auto seen = server.requests();
    // One request each for the put, the copy, the upload's start, its part and its completion.
    // Stopping on another count also keeps the loop below within the five entries of wants.
    ASSERT_EQ(seen.size(), 5u);
    struct Want {
      std::string method, target;
      bool stores;
    };
    // In the order the calls were made. The copy appears as a PUT on its destination, db/b, and
    // the completion, like the part, is expected without encryption headers.
    const Want wants[] = {{"PUT", "/bucket/db/a", true},
                          {"PUT", "/bucket/db/b", true},
                          {"POST", "/bucket/db/c?uploads=", true},
                          {"PUT", "/bucket/db/c?partNumber=1&uploadId=u1", false},
                          {"POST", "/bucket/db/c?uploadId=u1", false}};
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(wants[i].target);
      EXPECT_EQ(seen[i].method, wants[i].method);
      EXPECT_EQ(seen[i].target, wants[i].target);
      const bool sent = encrypted && wants[i].stores;
      EXPECT_EQ(seen[i].header("x-amz-server-side-encryption").value_or("<none>"), sent ? "aws:kms" : "<none>");
      EXPECT_EQ(seen[i].header("x-amz-server-side-encryption-aws-kms-key-id").value_or("<none>"),
                sent ? "key-1" : "<none>");
      EXPECT_EQ(seen[i].header("x-amz-server-side-encryption-bucket-key-enabled").value_or("<none>"),
                sent ? "true" : "<none>");
    }
  }
}

TEST(S3ResolutionTest, ReadAndWriteThroughS3rver) {
  // The name given here is the bucket that the store URL below refers to.
  store_fakes::S3rver server("datasets");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  StoreParams params;
  // The access key id is spelled in upper case and its secret in lower case, so the pair is
  // complete only if both spellings are recognised.
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"AWS_ACCESS_KEY_ID", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  auto r = block_on(object_store_from_uri_and_params(nullptr, "s3://datasets/db", params));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // These names refer into r, which has to stay alive while they are used. The root is the URL's
  // path inside the bucket; the object paths below still start with db, since the store itself
  // works from the bucket's top.
  auto& [store, root] = r.value();
  EXPECT_EQ(store.scheme, "s3");
  EXPECT_EQ(root.as_str(), "db");
  auto obj = os::Path::parse("db/data/f.bin").value();
  ASSERT_TRUE(block_on(object_store_put(store, obj, pv::Bytes::copy_from(std::string_view("0123456789")))));
  auto reader = block_on(object_store_open(store, obj)).value();
  EXPECT_EQ(block_on(reader->size()).value(), 10u);
  // The end is exclusive: bytes 3, 4, 5 and 6 of the ten digits, which read 3456.
  auto range = block_on(reader->read_range(3, 7));
  ASSERT_TRUE(range.has_value()) << range.error().display();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(range.value().data()), range.value().size()), "3456");
  // Lists direct children by bare name, so the nested file shows up just as its directory, data.
  EXPECT_EQ(block_on(object_store_list_dir(store, "db")).value(), std::vector<std::string>{"data"});
  ASSERT_TRUE(block_on(object_store_remove_tree(store, "db")));
  // A missing object is a successful answer of false, not an error, which is why value() can be
  // called directly.
  EXPECT_FALSE(block_on(object_store_exists(store, obj)).value());
}

}  // namespace
}  // namespace vexil_io::object_store

namespace vexil_io::object_store {
namespace {

TEST(AzureResolutionTest, ReadAndWriteThroughAzurite) {
  store_fakes::Azurite server;
  if (!server.proc->running()) GTEST_SKIP() << "azurite did not start";
  StoreParams params;
  params.storage_options =
      std::unordered_map<std::string, std::string>{{"azure_storage_account_name", store_fakes::Azurite::account()},
                                                   {"azure_storage_account_key", store_fakes::Azurite::account_key()},
                                                   {"azure_storage_endpoint", server.endpoint()},
                                                   {"allow_http", "true"}};
  auto r = block_on(object_store_from_uri_and_params(nullptr, "az://box/db", params));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto& store = r.value().first;
  EXPECT_EQ(store.scheme, "az");
  // The resolved store is wrapped for tracing. The test unwraps it to reach the Azure store, whose
  // request() allows a call that the general store functions used here do not cover.
  auto* traced = dynamic_cast<tracing::TracedObjectStore*>(store.inner.get());
  ASSERT_NE(traced, nullptr);
  auto* az = dynamic_cast<pv::objectstore::AzureStore*>(traced->target().get());
  ASSERT_NE(az, nullptr);
  // In the Azure Blob protocol a PUT with restype=container creates the container. It has to come
  // before the first object is put, since the new server is not assumed to hold one named box.
  std::vector<std::pair<std::string, std::string>> q{{"restype", "container"}};
  ASSERT_TRUE(block_on(az->request("PUT", "", q, {}, pv::Bytes())).has_value());
  auto obj = os::Path::parse("db/f").value();
  ASSERT_TRUE(block_on(object_store_put(store, obj, pv::Bytes::copy_from(std::string_view("azure bytes")))));
  auto all = block_on(object_store_read_all(store, obj));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.value().data()), all.value().size()), "azure bytes");

  // The old entry must go first, because emplace leaves an existing key's value unchanged.
  params.storage_options->erase("azure_storage_account_key");
  params.storage_options->emplace("azure_storage_account_key", "d3Jvbmc=");
  auto wrong = block_on(object_store_from_uri_and_params(nullptr, "az://box/db", params));
  // Building a store does not check the key with the server, so this succeeds and the mismatch
  // shows up at the read. The object was read back above with the right key, so its absence cannot
  // explain the failure.
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(block_on(object_store_read_all(wrong.value().first, obj)).has_value()) << "a wrong key is refused";
}

}  // namespace
}  // namespace vexil_io::object_store
