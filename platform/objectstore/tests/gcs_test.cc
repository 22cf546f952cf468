// Google Cloud Storage beyond the shared suite: sign-in with a
// service-account key, the token cache, configuration errors, retries and
// secrets kept out of texts, against the loopback fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pv/base/base64.h"
#include "pv/json/json.h"
#include "pv/objectstore/gcs.h"
#include "store_fakes/gcs_fake.h"

namespace pv::objectstore {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;

constexpr const char* kEmail = "reader@parlevox-tests.iam.gserviceaccount.com";

Path P(std::string_view s) { return Path::parse(s).value(); }
pv::Bytes B(std::string_view s) { return pv::Bytes::copy_from(s); }

const store_fakes::RsaKeyPair& keys() {
  static const store_fakes::RsaKeyPair k = store_fakes::make_rsa_key_pair();
  return k;
}
const store_fakes::RsaKeyPair& other_keys() {
  static const store_fakes::RsaKeyPair k = store_fakes::make_rsa_key_pair();
  return k;
}

// The base64 body of a PEM text: what must never show in a message.
std::string pem_body_line(const std::string& pem) {
  auto a = pem.find('\n') + 1;
  return pem.substr(a, 40);
}

RetryConfig fast_retry(size_t n) {
  RetryConfig r;
  r.max_retries = n;
  r.init_backoff = std::chrono::milliseconds(1);
  r.max_backoff = std::chrono::milliseconds(2);
  return r;
}

Result<std::shared_ptr<GcsStore>> build(const store_fakes::GcsFake& fake, const std::string& key_json,
                                        size_t retries = 1) {
  return GoogleCloudStorageBuilder()
      .with_url("gs://" + fake.bucket() + "/db")
      .with_config("google_service_account_key", key_json)
      .with_config("google_base_url", fake.base_url())
      .with_config("allow_http", "true")
      .with_retry(fast_retry(retries))
      .build();
}

class TempFile {
 public:
  explicit TempFile(const std::string& text)
      : path_(fs::temp_directory_path() / ("pv-gcs-key-" + std::to_string(std::random_device{}()) + ".json")) {
    std::ofstream(path_) << text;
  }
  ~TempFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(GcsTokenTest, SignedTokensAreCachedUntilNearExpiry) {
  struct Case {
    std::chrono::seconds lifetime;
    size_t expected_tokens;  // after three operations
  };
  for (Case c : {Case{std::chrono::seconds(3600), 1}, Case{std::chrono::seconds(30), 3}}) {
    store_fakes::GcsFake fake;
    fake.require_tokens(kEmail, keys().public_pem, c.lifetime);
    auto store = build(fake, store_fakes::service_account_json(kEmail, keys().private_pem, fake.token_uri()));
    ASSERT_TRUE(store.has_value()) << store.error().display();
    ASSERT_TRUE(block_on(store.value()->put(P("a/b"), B("data"))).has_value());
    auto head = block_on(store.value()->head(P("a/b")));
    ASSERT_TRUE(head.has_value()) << head.error().display();
    EXPECT_EQ(head.value().size, 4u);
    EXPECT_TRUE(block_on(store.value()->list(std::nullopt)).has_value());
    // A token that expires within the refresh margin is fetched again.
    EXPECT_EQ(fake.tokens_issued(), c.expected_tokens) << c.lifetime.count();
    for (const auto& r : fake.service().requests_to("/token")) {
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
      EXPECT_NE(r.body.find("assertion="), std::string::npos);
    }
  }
}

TEST(GcsTokenTest, RefusedSignInsFailWithoutShowingTheKey) {
  store_fakes::GcsFake fake;
  fake.require_tokens(kEmail, keys().public_pem);
  struct Case {
    std::string name;
    std::string key_json;
    std::string expect;  // in the error text
  };
  std::vector<Case> cases = {
      {"signed by another key", store_fakes::service_account_json(kEmail, other_keys().private_pem, fake.token_uri()),
       "Invalid JWT Signature"},
      {"another issuer",
       store_fakes::service_account_json("intruder@example.com", keys().private_pem, fake.token_uri()),
       "invalid_grant"},
  };
  for (const auto& c : cases) {
    auto store = build(fake, c.key_json);
    ASSERT_TRUE(store.has_value()) << c.name;
    auto r = block_on(store.value()->put(P("x"), B("v")));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.error().display().find(pem_body_line(keys().private_pem)), std::string::npos) << c.name;
    EXPECT_EQ(r.error().display().find(pem_body_line(other_keys().private_pem)), std::string::npos) << c.name;
  }
  EXPECT_EQ(fake.tokens_issued(), 0u);
  EXPECT_TRUE(fake.service().requests_to("/upload/storage/v1/b/bkt/o").empty())
      << "nothing reaches the bucket without a token";

  // No credentials at all: anonymous requests, refused by a bucket that
  // wants tokens.
  auto anonymous = GoogleCloudStorageBuilder()
                       .with_url("gs://bkt")
                       .with_config("google_base_url", fake.base_url())
                       .with_config("allow_http", "true")
                       .build();
  ASSERT_TRUE(anonymous.has_value()) << anonymous.error().display();
  auto h = block_on(anonymous.value()->head(P("x")));
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().display().find("401"), std::string::npos) << h.error().display();
}

TEST(GcsTokenTest, AssertionClaims) {
  ServiceAccountKey key;
  key.client_email = kEmail;
  key.private_key = keys().private_pem;
  key.private_key_id = "kid-1";
  key.token_uri = "http://127.0.0.1:1/token";
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto jwt = service_account_assertion(key, "scope-x", at);
  ASSERT_TRUE(jwt.has_value()) << jwt.error().display();
  auto d1 = jwt.value().find('.'), d2 = jwt.value().rfind('.');
  ASSERT_NE(d1, d2);
  auto part = [&](size_t a, size_t b) {
    std::string t = jwt.value().substr(a, b - a);
    for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (t.size() % 4) t += '=';
    return pv::json::from_str<pv::json::Value>(pv::base64_decode(t).value_or("")).value();
  };
  auto header = part(0, d1), claims = part(d1 + 1, d2);
  EXPECT_EQ(header.find("alg")->as_string(), "RS256");
  EXPECT_EQ(header.find("kid")->as_string(), "kid-1");
  EXPECT_EQ(claims.find("iss")->as_string(), kEmail);
  EXPECT_EQ(claims.find("aud")->as_string(), key.token_uri);
  EXPECT_EQ(claims.find("scope")->as_string(), "scope-x");
  EXPECT_EQ(claims.find("iat")->as_number().u, 1'800'000'000u);
  EXPECT_EQ(claims.find("exp")->as_number().u, 1'800'003'600u);

  EXPECT_EQ(key.debug().find(pem_body_line(keys().private_pem)), std::string::npos);
  EXPECT_NE(key.debug().find(kEmail), std::string::npos);
  TokenExchangeOptions exchange;
  exchange.allow_http = true;
  auto provider = service_account_token_provider(key, exchange);
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(provider.value()->debug().find(pem_body_line(keys().private_pem)), std::string::npos);

  key.private_key = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  auto bad = service_account_assertion(key, "scope-x", at);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display().find("bm90IGEga2V5"), std::string::npos) << bad.error().display();
}

TEST(GcsBuilderTest, ConfigurationsThatCannotBuild) {
  std::string good = store_fakes::service_account_json(kEmail, keys().private_pem, "https://oauth2.example/token");
  TempFile key_file(good);
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> options;
    std::optional<std::string> error;  // nullopt: builds
  };
  std::vector<Case> cases = {
      {"key text", "gs://b", {{"google_service_account_key", good}}, std::nullopt},
      {"key file", "gs://b", {{"google_service_account", key_file.path()}}, std::nullopt},
      {"application credentials", "gs://b", {{"google_application_credentials", key_file.path()}}, std::nullopt},
      {"bucket from the options",
       "gs://",
       {{"google_bucket", "b"}, {"google_service_account_key", good}},
       std::nullopt},
      {"no bucket", "gs://", {{"google_service_account_key", good}}, "a bucket name is required"},
      {"no credentials", "gs://b", {}, "no Google credentials"},
      {"anonymous on loopback",
       "gs://b",
       {{"google_base_url", "http://127.0.0.1:9"}, {"allow_http", "true"}},
       std::nullopt},
      {"plain HTTP refused", "gs://b", {{"google_base_url", "http://127.0.0.1:9"}}, "refused unless allow_http"},
      {"plain-HTTP token endpoint refused",
       "gs://b",
       {{"google_service_account_key",
         store_fakes::service_account_json(kEmail, keys().private_pem, "http://oauth2.example/token")}},
       "refused unless allow_http"},
      {"unknown key", "gs://b", {{"google_colour", "blue"}, {"google_service_account_key", good}}, "google_colour"},
      {"key not JSON", "gs://b", {{"google_service_account_key", "{\"private_key\": \"abc"}}, "not a JSON object"},
      {"user credentials",
       "gs://b",
       {{"google_service_account_key", R"({"type": "authorized_user"})"}},
       "only service_account"},
      {"key without private key",
       "gs://b",
       {{"google_service_account_key", R"({"type": "service_account", "client_email": "a@b"})"}},
       "no private_key"},
      {"missing key file", "gs://b", {{"google_service_account", "/nonexistent/key.json"}}, "cannot be read"},
      {"not a gs URL", "s3://b", {{"google_service_account_key", good}}, "not a Google Cloud Storage URL"},
  };
  for (const auto& c : cases) {
    GoogleCloudStorageBuilder b;
    b.with_url(c.url);
    for (const auto& [k, v] : c.options) b.with_config(k, v);
    auto r = b.build();
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      if (r) {
        EXPECT_EQ(r.value()->display(), "GoogleCloudStorage(b)") << c.name;
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().display().find(*c.error), std::string::npos) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.error().display().find(pem_body_line(keys().private_pem)), std::string::npos) << c.name;
  }
}

TEST(GcsStoreTest, ServerErrorsAreRetriedAndAbortDropsTheUpload) {
  store_fakes::GcsFake fake;
  auto store = GoogleCloudStorageBuilder()
                   .with_url("gs://bkt")
                   .with_config("google_base_url", fake.base_url())
                   .with_config("allow_http", "true")
                   .with_retry(fast_retry(1))
                   .build()
                   .value();
  ASSERT_TRUE(block_on(store->put(P("flaky"), B("data"))).has_value());
  const std::string meta_path = "/storage/v1/b/bkt/o/flaky";
  fake.service().push_reply("GET", meta_path, pvtest::Reply::json(503, R"({"error":{"code":503,"message":"busy"}})"));
  EXPECT_TRUE(block_on(store->head(P("flaky"))).has_value());
  EXPECT_EQ(fake.service().requests_to(meta_path).size(), 2u);

  fake.service().clear_requests();
  fake.service().set_reply("GET", meta_path, pvtest::Reply::json(500, R"({"error":{"code":500,"message":"down"}})"));
  auto down = block_on(store->head(P("flaky")));
  ASSERT_FALSE(down.has_value());
  EXPECT_NE(down.error().display().find("down"), std::string::npos) << down.error().display();
  EXPECT_EQ(fake.service().requests_to(meta_path).size(), 2u) << "one try and max_retries = 1";

  auto up = block_on(store->put_multipart(P("big")));
  ASSERT_TRUE(up.has_value()) << up.error().display();
  ASSERT_TRUE(block_on(up.value()->put_part(0, B("part"))).has_value());
  EXPECT_EQ(fake.open_uploads(), 1u);
  ASSERT_TRUE(block_on(up.value()->abort()).has_value());
  EXPECT_EQ(fake.open_uploads(), 0u);
  EXPECT_FALSE(block_on(store->head(P("big"))).has_value());
}

}  // namespace
}  // namespace pv::objectstore
