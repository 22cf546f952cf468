#include "pv/aws/dynamodb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "fake_service/fake_service.h"
#include "pv/json/codec.h"
#include "store_fakes/dynamodb_table.h"
#include "store_fakes/emulator.h"

namespace pv::aws::dynamodb {
namespace {

using pv::runtime::block_on;
namespace json = pv::json;

class CountingProvider : public CredentialProvider {
 public:
  explicit CountingProvider(Credentials c) : c_(std::move(c)) {}
  std::string name() const override { return "Counting"; }
  Task<pv::Result<Credentials, pv::BoxError>> provide() const override {
    ++calls;
    if (fail) co_return pv::Err(pv::BoxError::msg("no credentials today"));
    co_return c_;
  }
  mutable std::atomic<int> calls{0};
  bool fail = false;

 private:
  Credentials c_;
};

Credentials test_creds(std::optional<std::string> token = std::nullopt) {
  return Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token), std::nullopt};
}

ClientPtr client_for(std::string endpoint, CredentialProviderPtr creds, uint32_t retries = 3) {
  ClientConfig cfg;
  cfg.region = "eu-west-3";
  cfg.endpoint = std::move(endpoint);
  cfg.credentials = std::move(creds);
  cfg.max_retries = retries;
  cfg.initial_backoff = std::chrono::milliseconds(1);
  cfg.request_timeout = std::chrono::milliseconds(3000);
  auto c = Client::make(std::move(cfg));
  EXPECT_TRUE(c.has_value());
  return c.value();
}

// ---- the service itself (dynalite on loopback) ----------------------------------

void create_table(const Client& c, const std::string& name) {
  ASSERT_EQ(store_fakes::create_dynamodb_table(c, name), "");
}

Item version_item(const std::string& base, uint64_t v, const std::string& path) {
  return Item{{"base_uri", AttributeValue::s(base)},
              {"version", AttributeValue::n(std::to_string(v))},
              {"path", AttributeValue::s(path)}};
}

class DynaliteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new store_fakes::Dynalite(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->proc && fake_->proc->running()) << "dynalite did not start";
    client_ = client_for(fake_->endpoint(), static_provider(test_creds()));
  }
  static store_fakes::Dynalite* fake_;
  ClientPtr client_;
};
store_fakes::Dynalite* DynaliteTest::fake_ = nullptr;

TEST_F(DynaliteTest, DescribesTablesAndReportsMissingOnes) {
  create_table(*client_, "described");
  auto d = block_on(client_->describe_table("described"));
  ASSERT_TRUE(d.has_value()) << d.error().display();
  ASSERT_TRUE(d.value().table && d.value().table->key_schema);
  const auto& ks = *d.value().table->key_schema;
  ASSERT_EQ(ks.size(), 2u);
  EXPECT_EQ(ks[0].attribute_name, "base_uri");
  EXPECT_EQ(ks[0].key_type, "HASH");
  EXPECT_EQ(ks[1].attribute_name, "version");
  EXPECT_EQ(ks[1].key_type, "RANGE");

  auto missing = block_on(client_->describe_table("no-such-table"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Service);
  EXPECT_TRUE(missing.error().is_resource_not_found()) << missing.error().debug();
  EXPECT_EQ(missing.error().status(), 400);
}

TEST_F(DynaliteTest, ConditionalPutsGetsAndDeletes) {
  create_table(*client_, "items");
  const std::string absent = "attribute_not_exists(base_uri) AND attribute_not_exists(version)";
  const std::string present = "attribute_exists(base_uri) AND attribute_exists(version)";

  auto first = block_on(client_->put_item("items", version_item("b", 1, "p1"), absent));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto again = block_on(client_->put_item("items", version_item("b", 1, "other"), absent));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_conditional_check_failed()) << again.error().debug();

  auto not_there = block_on(client_->put_item("items", version_item("b", 2, "p2"), present));
  ASSERT_FALSE(not_there.has_value());
  EXPECT_TRUE(not_there.error().is_conditional_check_failed());

  Item key{{"base_uri", AttributeValue::s("b")}, {"version", AttributeValue::n("1")}};
  auto got = block_on(client_->get_item("items", key, true));
  ASSERT_TRUE(got.has_value() && got.value().has_value());
  EXPECT_EQ(got.value()->at("path").as_s(), "p1");
  EXPECT_EQ(got.value()->at("version").as_n(), "1");

  ASSERT_TRUE(block_on(client_->put_item("items", version_item("b", 1, "p1-final"), present)).has_value());
  got = block_on(client_->get_item("items", key, true));
  EXPECT_EQ(got.value()->at("path").as_s(), "p1-final");

  Item key2{{"base_uri", AttributeValue::s("b")}, {"version", AttributeValue::n("2")}};
  auto none = block_on(client_->get_item("items", key2, true));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none.value().has_value());

  ASSERT_TRUE(block_on(client_->delete_item("items", key)).has_value());
  none = block_on(client_->get_item("items", key, true));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none.value().has_value());
}

TEST_F(DynaliteTest, QueryOrdersNumericallyAndPages) {
  create_table(*client_, "ordered");
  for (uint64_t v : {3u, 10u, 9u}) ASSERT_TRUE(block_on(client_->put_item("ordered", version_item("d", v, "x"), {})));
  ASSERT_TRUE(block_on(client_->put_item("ordered", version_item("other", 99, "x"), {})));

  QueryInput q;
  q.table_name = "ordered";
  q.key_condition_expression = "base_uri = :base_uri";
  q.expression_attribute_values = {{":base_uri", AttributeValue::s("d")}};
  q.scan_index_forward = false;
  q.limit = 1;
  q.consistent_read = true;
  auto newest = block_on(client_->query(q));
  ASSERT_TRUE(newest.has_value()) << newest.error().display();
  ASSERT_TRUE(newest.value().items && newest.value().items->size() == 1);
  EXPECT_EQ(newest.value().items->front().at("version").as_n(), "10");

  // Pages of two, followed to the end: every version once, ascending.
  q.scan_index_forward.reset();
  q.limit = 2;
  std::vector<std::string> seen;
  int pages = 0;
  for (;;) {
    auto page = block_on(client_->query(q));
    ASSERT_TRUE(page.has_value());
    ++pages;
    for (const auto& it : *page.value().items) seen.push_back(*it.at("version").as_n());
    if (!page.value().last_evaluated_key) break;
    q.exclusive_start_key = page.value().last_evaluated_key;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"3", "9", "10"}));
  EXPECT_GE(pages, 2);
}

// ---- the wire, on a scripted loopback fake --------------------------------------

// Recomputes the signature of a received request from its own headers and
// body, as the service does.
std::string expected_signature(const pvtest::RecordedRequest& r, const Credentials& c, std::string& signed_list) {
  auto auth = r.header("Authorization").value_or("");
  auto field = [&](std::string_view name) {
    auto pos = auth.find(name);
    if (pos == std::string::npos) return std::string();
    pos += name.size();
    auto end = auth.find_first_of(", ", pos);
    return auth.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  };
  std::string credential = field("Credential=");
  signed_list = field("SignedHeaders=");
  // AKID/date/region/service/aws4_request
  std::vector<std::string> scope;
  std::stringstream ss(credential);
  for (std::string part; std::getline(ss, part, '/');) scope.push_back(part);
  if (scope.size() != 5) return "bad credential " + credential;
  std::string canonical_headers;
  std::stringstream hs(signed_list);
  for (std::string h; std::getline(hs, h, ';');) {
    auto v = r.header(h).value_or("");
    canonical_headers += h + ":" + v + "\n";
  }
  std::string canonical = r.method + "\n" + r.path + "\n" + r.query + "\n" + canonical_headers + "\n" + signed_list +
                          "\n" + hex_sha256(r.body);
  std::string date = r.header("x-amz-date").value_or("");
  std::string sts = "AWS4-HMAC-SHA256\n" + date + "\n" + scope[1] + "/" + scope[2] + "/" + scope[3] +
                    "/aws4_request\n" + hex_sha256(canonical);
  std::string k = hmac_sha256("AWS4" + c.secret_access_key, scope[1]);
  k = hmac_sha256(k, scope[2]);
  k = hmac_sha256(k, scope[3]);
  k = hmac_sha256(k, "aws4_request");
  return hex_encode(hmac_sha256(k, sts));
}

TEST(DynamoDbWireTest, SignsEveryRequestWithFreshCredentials) {
  pvtest::FakeService fake;
  fake.set_reply("POST", "/", pvtest::Reply::json(200, R"({"Item":{"path":{"S":"p"}}})"));
  auto creds = test_creds("session-token-1");
  auto provider = std::make_shared<CountingProvider>(creds);
  auto client = client_for(fake.base_url(), provider);

  Item key{{"base_uri", AttributeValue::s("b")}, {"version", AttributeValue::n("7")}};
  auto got = block_on(client->get_item("t", key, true));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(got.value()->at("path").as_s(), "p");
  ASSERT_TRUE(block_on(client->delete_item("t", key)).has_value());
  EXPECT_EQ(provider->calls.load(), 2);

  auto reqs = fake.requests_to("/");
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.header("X-Amz-Target"), "DynamoDB_20120810.GetItem");
  EXPECT_EQ(reqs[1].header("X-Amz-Target"), "DynamoDB_20120810.DeleteItem");
  EXPECT_EQ(r.header("Content-Type"), "application/x-amz-json-1.0");
  EXPECT_EQ(r.header("x-amz-security-token"), "session-token-1");
  auto body = json::from_str<json::Value>(r.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body.value().find("TableName")->as_string(), "t");
  EXPECT_TRUE(body.value().find("ConsistentRead")->as_bool());
  EXPECT_EQ(body.value().find("Key")->find("version")->find("N")->as_string(), "7");

  std::string signed_list;
  std::string sig = expected_signature(r, creds, signed_list);
  auto auth = r.header("Authorization").value_or("");
  EXPECT_NE(auth.find("Credential=AKIDEXAMPLE/"), std::string::npos) << auth;
  EXPECT_NE(auth.find("/eu-west-3/dynamodb/aws4_request"), std::string::npos) << auth;
  for (const char* h : {"host", "x-amz-date", "x-amz-target", "content-type", "x-amz-security-token"}) {
    EXPECT_NE(signed_list.find(h), std::string::npos) << h << " not signed: " << signed_list;
  }
  EXPECT_NE(auth.find("Signature=" + sig), std::string::npos) << auth;

  // A request changed on the way no longer matches its signature.
  auto tampered = r;
  tampered.body += " ";
  EXPECT_NE(expected_signature(tampered, creds, signed_list), sig);
}

TEST(DynamoDbWireTest, RetriesThrottlingAndServerErrorsOnly) {
  struct Case {
    const char* name;
    std::vector<pvtest::Reply> replies;
    bool ok;
    size_t requests;
    std::string type;
  };
  auto throttled = pvtest::Reply::json(
      400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ThrottlingException","message":"slow down"})");
  auto invalid = pvtest::Reply::json(
      400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ValidationException","message":"bad input"})");
  auto server = pvtest::Reply::json(500, R"({"__type":"InternalServerError","message":"oops"})");
  auto ok = pvtest::Reply::json(200, "{}");
  std::vector<Case> cases = {
      {"throttled then 5xx then ok", {throttled, server, ok}, true, 3, ""},
      {"dropped answer then ok", {pvtest::Reply::dropped(), ok}, true, 2, ""},
      {"validation error is final", {invalid, ok}, false, 1, "ValidationException"},
      {"retries run out", {server, server, server, server, ok}, false, 4, "InternalServerError"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pvtest::FakeService fake;
    for (auto& r : c.replies) fake.push_reply("POST", "/", r);
    auto client = client_for(fake.base_url(), static_provider(test_creds()), 3);
    auto r = block_on(client->put_item("t", version_item("b", 1, "p"), std::nullopt));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().debug());
    if (!c.ok) {
      EXPECT_EQ(r.error().error_type(), c.type);
      EXPECT_EQ(r.error().kind(), Error::Kind::Service);
    }
    EXPECT_EQ(fake.requests_to("/").size(), c.requests);
  }
}

TEST(DynamoDbWireTest, CredentialFailureSendsNothingAndDebugHidesSecrets) {
  pvtest::FakeService fake;
  auto provider = std::make_shared<CountingProvider>(test_creds("tok"));
  provider->fail = true;
  auto client = client_for(fake.base_url(), provider);
  auto r = block_on(client->describe_table("t"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Credentials);
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(r.error().source()->display(), "no credentials today");
  EXPECT_EQ(fake.requests_to("/").size(), 0u);

  std::string d = client->debug();
  EXPECT_NE(d.find(fake.base_url()), std::string::npos) << d;
  EXPECT_EQ(d.find("wJalr"), std::string::npos) << d;
  EXPECT_EQ(d.find("tok"), std::string::npos) << d;
}

TEST(DynamoDbWireTest, RefusesEndpointsThatAreNotUrls) {
  for (const char* e : {"127.0.0.1:8000", "ftp://host", "http://", "http://user@host"}) {
    ClientConfig cfg;
    cfg.endpoint = e;
    cfg.credentials = static_provider(test_creds());
    EXPECT_FALSE(Client::make(cfg).has_value()) << e;
  }
  ClientConfig cfg;
  cfg.region = "eu-west-3";
  cfg.credentials = static_provider(test_creds());
  auto c = Client::make(cfg);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c.value()->endpoint(), "https://dynamodb.eu-west-3.amazonaws.com");
}

}  // namespace
}  // namespace pv::aws::dynamodb
