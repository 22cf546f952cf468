/*
 * Checks which commit handler a location and its options lead to, and how the DynamoDB client
 * behind "s3+ddb" locations is set up. Most cases go through choose(), which reduces a handler or
 * an error to a short text that can be compared. Endpoint rules are also tested directly, and a
 * recording HTTP service shows the region and credentials with which requests are signed. The last
 * test runs a chosen handler against local emulators, with several threads committing to one
 * dataset.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "commit_fixtures.h"
#include "fake_service/fake_service.h"
#include "pv/tracing/tracing.h"
#include "store_fakes/dynamodb_table.h"
#include "store_fakes/emulator.h"
#include "vexil_table/io/commit/from_url.h"

namespace commit_test {
namespace {

using vc::ManifestNamingScheme;
using Options = std::unordered_map<std::string, std::string>;

// Gives the handler's type name, or "error: " and the message. Debug text such as
// "ExternalManifestCommitHandler { ... }" is cut at its first space; text without a space is kept
// whole, since find() then returns npos.
std::string choose(const std::string& location, std::optional<vexil_io::StoreParams> params = std::nullopt) {
  auto h = block_on(vc::commit_handler_from_url(location, std::move(params)));
  if (!h) return "error: " + h.error().display();
  std::string d = pv::debug_string(*h.value());
  return d.substr(0, d.find(' '));
}

TEST(HandlerChoice, BySchemeAndPath) {
  vexil_io::StoreParams no_conditional;
  // Without conditional puts the store cannot refuse a second writer of the same name, so the same
  // S3 location falls to UnsafeCommitHandler.
  no_conditional.storage_options = Options{{"aws_conditional_put", "disabled"}};
  struct Case {
    std::string location;
    std::optional<vexil_io::StoreParams> params;
    std::string handler;
  };
  // The scheme is matched without regard to case, and a text with no scheme is a local path.
  // "C:\data\ds" counts as a path as well, not as a scheme named "C". A scheme that is not known
  // gets UnsafeCommitHandler and not an error.
  std::vector<Case> cases = {
      {"s3://bucket/ds", {}, "RenameCommitHandler"},
      {"S3://bucket/ds", {}, "RenameCommitHandler"},
      {"s3://bucket/ds", no_conditional, "UnsafeCommitHandler"},
      {"gs://bucket/ds", {}, "RenameCommitHandler"},
      {"az://container/ds", {}, "RenameCommitHandler"},
      {"file:///tmp/ds", {}, "RenameCommitHandler"},
      {"file-object-store:///tmp/ds", {}, "RenameCommitHandler"},
      {"memory://ds", {}, "RenameCommitHandler"},
      {"/tmp/ds", {}, "RenameCommitHandler"},
      {"ds", {}, "RenameCommitHandler"},
      {"C:\\data\\ds", {}, "RenameCommitHandler"},
      {"weird+scheme://x/ds", {}, "UnsafeCommitHandler"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.location, c.params), c.handler) << c.location;
}

TEST(HandlerChoice, DynamoDbQueriesThatAreRefused) {
  const std::string one = "error: Invalid user input: `s3+ddb://` scheme and expects exactly one query `ddbTableName`";
  const std::string empty = "error: Invalid user input: `s3+ddb://` scheme requires non empty dynamodb table name";
  struct Case {
    std::string query;
    std::string expected;
  };
  // The query must be one pair with exactly this key, compared as written: "%54" encodes "T", yet
  // the encoded key is refused. Values with "+" or "%2D" are refused too. In the last case the
  // empty piece before "&" is not counted, so the complaint is about the name and not about the
  // number of queries.
  std::vector<Case> cases = {
      {"", one},
      {"?", one},
      {"?ddbTableName=t&x=1", one},
      {"?ddbtablename=t", one},
      {"?ddbTableName=my+table", one},
      {"?ddbTableName=a%2Db", one},
      {"?ddb%54ableName=t", one},
      {"?ddbTableName=", empty},
      {"?ddbTableName", empty},
      {"?&ddbTableName=", empty},
  };
  for (const auto& c : cases) {
    std::string got = choose("s3+ddb://bucket/ds" + c.query);
    // Only the start is compared, so the message may go on after the expected text.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.query << " gave " << got;
  }
}

TEST(HandlerChoice, EndpointPrecedenceAndChecks) {
  auto env_with = [](std::optional<std::string> v) {
    return [v](const std::string& name) -> std::optional<std::string> {
      return name == "DYNAMODB_ENDPOINT" ? v : std::nullopt;
    };
  };
  // The option wins over the environment, and an unrelated option does not hide the environment
  // value.
  EXPECT_EQ(vc::dynamodb_endpoint_option({{"dynamodb_endpoint", "https://a"}}, env_with("https://b")), "https://a");
  EXPECT_EQ(vc::dynamodb_endpoint_option({}, env_with("https://b")), "https://b");
  EXPECT_EQ(vc::dynamodb_endpoint_option({{"other", "x"}}, env_with("https://b")), "https://b");
  EXPECT_FALSE(vc::dynamodb_endpoint_option({}, env_with(std::nullopt)).has_value());
  // An environment value that is not UTF-8 is taken as unset, not refused
  // later as an endpoint.
  EXPECT_FALSE(vc::dynamodb_endpoint_option({}, env_with("https://\xff\xfe")).has_value());
  // The unusable environment value does not matter here, because the option is present.
  EXPECT_EQ(vc::dynamodb_endpoint_option({{"dynamodb_endpoint", "https://a"}}, env_with("\xff")), "https://a");

  for (const char* ok : {"https://dynamodb.eu-west-3.amazonaws.com", "http://127.0.0.1:8000", "http://localhost:1",
                         "http://[::1]:9", "http://127.1.2.3"})
    EXPECT_TRUE(vc::check_dynamodb_endpoint(ok).has_value()) << ok;
  for (const char* bad :
       {"http://example.com", "http://127.0.0.1.example.com", "ftp://127.0.0.1", "127.0.0.1:8000", "http://10.0.0.1"})
    EXPECT_FALSE(vc::check_dynamodb_endpoint(bad).has_value()) << bad;

  vexil_io::StoreParams p;
  p.storage_options = Options{{"dynamodb_endpoint", "http://attacker.example:80"}};
  // The same check applies on the way through commit_handler_from_url, and its message reaches the
  // caller.
  EXPECT_NE(choose("s3+ddb://b/ds?ddbTableName=t", p).find("loopback"), std::string::npos);

  // Choosing a handler logs nothing, an endpoint given or not.
  pv::tracing::ScopedCapture capture;
  p.storage_options = Options{{"dynamodb_endpoint", "http://127.0.0.1:8000"}, {"region", "eu-west-3"}};
  // The results are dropped on purpose: whether anything answers at the endpoint does not matter,
  // only that no event is captured.
  choose("s3+ddb://b/ds?ddbTableName=t", p);
  choose("s3+ddb://b/ds?ddbTableName=t");
  // front() is reached only when the check fails, which means that there is at least one event.
  EXPECT_TRUE(capture->events().empty()) << capture->events().front().message;
}

// What the DynamoDB client of an "s3+ddb" location is given, as its first
// request (the table check) shows it to a recording stand-in: the endpoint
// option, the region of the options, and the credentials of the caller's
// provider, else the key pair of the options with its session token.
TEST(HandlerChoice, DynamoDbClientTakesEndpointRegionAndCredentials) {
  pvtest::FakeService fake;
  // Answers the table check for whichever table is asked for: the name is cut out of the request
  // body and echoed back. The key schema, base_uri as HASH and version as RANGE, is the one that
  // the handler's table check has to accept.
  fake.set_handler("POST", "/", [](const pvtest::RecordedRequest& r) {
    const std::string key = "\"TableName\":\"";
    auto at = r.body.find(key);
    std::string table = at == std::string::npos ? "" : r.body.substr(at + key.size());
    table = table.substr(0, table.find('"'));
    return pvtest::Reply::json(
        200, fmt::format(R"({{"Table":{{"TableName":"{}","TableStatus":"ACTIVE","KeySchema":[)"
                         R"({{"AttributeName":"base_uri","KeyType":"HASH"}},)"
                         R"({{"AttributeName":"version","KeyType":"RANGE"}}]}}}})",
                         table));
  });
  struct Case {
    std::string table;
    Options options;
    pv::aws::CredentialProviderPtr given;
    std::string region, key_id;
    std::optional<std::string> token;
  };
  // The first two cases reach the same settings under different option names, "region" or
  // "aws_region" and upper or lower case. The third has both a key pair and a provider, and the
  // provider must win with its key and its token.
  const Case cases[] = {
      {"cfg-alias-keys",
       {{"region", "eu-west-3"}, {"AWS_ACCESS_KEY_ID", "AKALIAS"}, {"aws_secret_access_key", "s"},
        {"aws_session_token", "tok-1"}},
       nullptr, "eu-west-3", "AKALIAS", "tok-1"},
      {"cfg-canonical-no-token",
       {{"aws_region", "ap-south-1"}, {"aws_access_key_id", "AKPAIR"}, {"aws_secret_access_key", "s"}},
       nullptr, "ap-south-1", "AKPAIR", std::nullopt},
      {"cfg-given-provider",
       {{"aws_region", "ca-central-1"}, {"aws_access_key_id", "AKPAIR"}, {"aws_secret_access_key", "s"}},
       pv::aws::static_provider(pv::aws::Credentials{"AKGIVEN", "g", std::string("tok-2"), std::nullopt}),
       "ca-central-1", "AKGIVEN", "tok-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Dropping the requests of the case before lets the count of one below stand for this case
    // alone.
    fake.clear_requests();
    vexil_io::StoreParams params;
    params.storage_options = c.options;
    // emplace keeps an existing entry, so a case that brought its own endpoint would not reach the
    // fake service; none of them does.
    params.storage_options->emplace("dynamodb_endpoint", fake.base_url());
    params.credentials = c.given;
    EXPECT_EQ(choose("s3+ddb://bucket/ds?ddbTableName=" + c.table, params), "ExternalManifestCommitHandler");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u) << "one table check at the endpoint of the options";
    EXPECT_EQ(seen[0].header("X-Amz-Target").value_or(""), "DynamoDB_20120810.DescribeTable");
    const std::string auth = seen[0].header("Authorization").value_or("");
    // A Signature Version 4 header has the form Credential=key/date/region/service/aws4_request.
    // The slashes in the searched texts make each part match whole, so a longer key or region
    // would not pass.
    EXPECT_NE(auth.find("Credential=" + c.key_id + "/"), std::string::npos) << auth;
    EXPECT_NE(auth.find("/" + c.region + "/dynamodb/aws4_request"), std::string::npos) << auth;
    // Compares optionals, so for the case without a token the header must be absent, not just
    // empty.
    EXPECT_EQ(seen[0].header("X-Amz-Security-Token"), c.token);
  }
}

// A provider that counts its calls and can be told to fail. The counter is mutable because
// provide() is const, and it rises before the failure check, so failed calls count too.
class CountingCreds : public pv::aws::CredentialProvider {
 public:
  std::string name() const override { return "counting"; }
  pv::runtime::Task<pv::Result<pv::aws::Credentials, pv::BoxError>> provide() const override {
    ++calls;
    if (fail) co_return pv::Err(pv::BoxError::msg("store credentials unavailable"));
    co_return pv::aws::Credentials{"AK", "SK", token, std::nullopt};
  }
  mutable std::atomic<int> calls{0};
  std::optional<std::string> token;
  bool fail = false;
};

TEST(StoreCredentials, FreshForEveryRequestAndExpiringAfterTenMinutes) {
  auto inner = std::make_shared<CountingCreds>();
  inner->token = "session";
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The clock is captured by reference, so moving "now" forward below changes what the adaptor
  // sees.
  vc::OSObjectStoreToAwsCredAdaptor adaptor(inner, [&] { return now; });
  auto c = block_on(adaptor.provide());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c.value().access_key_id, "AK");
  EXPECT_EQ(c.value().secret_access_key, "SK");
  EXPECT_EQ(c.value().session_token, "session");
  // The inner credentials carry no expiry; the adaptor sets one 600 seconds from its clock:
  // 1700000600 here, and 1700000605 after the clock moves by 5.
  EXPECT_EQ(c.value().expiry, now + std::chrono::seconds(600));
  now += std::chrono::seconds(5);
  EXPECT_EQ(block_on(adaptor.provide()).value().expiry, now + std::chrono::seconds(600));
  // Two calls reached the inner provider for two requests, so the adaptor keeps no credentials
  // between them.
  EXPECT_EQ(inner->calls.load(), 2);
  inner->fail = true;
  auto e = block_on(adaptor.provide());
  ASSERT_FALSE(e.has_value());
  // The adaptor wraps the provider's error and keeps it as the source, so the cause can still be
  // read.
  ASSERT_NE(e.error().source(), nullptr);
  EXPECT_EQ(e.error().source()->display(), "store credentials unavailable");
}

// The whole road of an "s3+ddb" location: manifests on s3rver (which
// ignores conditional writes), versions claimed in dynalite.
TEST(HandlerChoice, S3PlusDynamoDbCommitsConcurrently) {
  store_fakes::Dynalite dynalite;
  store_fakes::S3rver s3("datasets");
  ASSERT_TRUE(dynalite.proc->running() && s3.proc->running()) << "an emulator did not start";
  pv::aws::dynamodb::ClientConfig cfg;
  cfg.endpoint = dynalite.endpoint();
  cfg.credentials = pv::aws::static_provider(pv::aws::Credentials{"S3RVER", "S3RVER", std::nullopt, std::nullopt});
  auto admin = pv::aws::dynamodb::Client::make(cfg).value();
  // The table must exist before a handler is chosen, because choosing one checks the table. An
  // empty string means that it was created.
  ASSERT_EQ(store_fakes::create_dynamodb_table(*admin, "versions"), "");

  vexil_io::StoreParams params;
  // One set of options serves both services: aws_endpoint leads to the manifests,
  // dynamodb_endpoint to the versions. The key pair is used for both.
  params.storage_options = Options{{"aws_endpoint", s3.proc->endpoint()}, {"allow_http", "true"},
                                   {"aws_access_key_id", "S3RVER"},       {"aws_secret_access_key", "S3RVER"},
                                   {"aws_region", "us-east-1"},           {"dynamodb_endpoint", dynalite.endpoint()}};
  const std::string location = "s3+ddb://datasets/ds?ddbTableName=versions";
  auto handler = block_on(vc::commit_handler_from_url(location, params));
  ASSERT_TRUE(handler.has_value()) << handler.error().display();
  EXPECT_EQ(choose("s3+ddb://datasets/ds?&ddbTableName=versions", params), "ExternalManifestCommitHandler");
  // Resolves the same location to a store and base path, so the commits and the checks below work
  // on the objects that the handler manages.
  auto resolved = block_on(vexil_io::object_store::object_store_from_uri_and_params(nullptr, location, params));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  Backend b{"s3+ddb", std::make_shared<vexil_io::ObjectStore>(resolved.value().first), resolved.value().second, {}};

  constexpr int kWriters = 3, kEach = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (block_on(commit_next(handler.value(), b, fmt::format("w{}-{}", w, i), ManifestNamingScheme::V2)) < 0)
          ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::multiset<std::string> markers;
  // Three writers with three commits each must fill versions 1 to 9. The object store does not
  // stop two writers of one name, so the claims in the table have to keep them apart.
  for (uint64_t v = 1; v <= kWriters * kEach; ++v) {
    auto p = block_on(handler.value()->version_path(b.base, v, b.store->inner));
    ASSERT_TRUE(p.has_value()) << p.error().display();
    auto m = block_on(vexil_table::io::manifest::read_manifest(b.store, p.value(), std::nullopt));
    ASSERT_TRUE(m.has_value()) << m.error().display();
    markers.insert(m.value().config.at("marker"));
  }
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(markers.count(fmt::format("w{}-{}", w, i)), 1u);
  auto listed = block_on(b.store->inner->list(b.base.child("_versions")));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed.value().size(), static_cast<size_t>(kWriters * kEach));  // no staged file left
}

}  // namespace
}  // namespace commit_test
