/*
 * Exercises the DynamoDB store of manifest versions at three depths: single store calls, whole
 * commits through the external manifest handler, and the check of a table's key schema. The
 * fixture tests talk to one dynalite process shared by the suite, with a fresh table for each
 * test. The schema tests talk to a scripted HTTP service instead, whose recorded requests show
 * when a check really went out. A passed check is remembered by table name, across clients, so a
 * test that needs a real check must take a name not used before.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "commit_fixtures.h"
#include "fake_service/fake_service.h"
#include "pv/http/client.h"
#include "pv/json/codec.h"
#include "store_fakes/dynamodb_table.h"
#include "store_fakes/emulator.h"
#include "vexil_table/io/commit/dynamodb/store.h"
#include "vexil_table/io/commit/external_manifest/handler.h"
#include "vexil_table/io/commit/from_url.h"

namespace commit_test {
namespace {

namespace ddb = pv::aws::dynamodb;
namespace vd = vexil_table::io::commit::dynamodb;
using vc::ManifestNamingScheme;
namespace em = vexil_table::io::commit::external_manifest;

// The one millisecond backoff keeps retried requests from slowing the tests. Pass 0 retries where
// a lost answer has to reach the caller instead of being covered by a resend inside the client.
ddb::ClientPtr make_client(const std::string& endpoint, uint32_t retries = 3) {
  ddb::ClientConfig cfg;
  cfg.region = "us-east-1";
  cfg.endpoint = endpoint;
  cfg.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SECRET", std::nullopt, std::nullopt});
  cfg.max_retries = retries;
  cfg.initial_backoff = std::chrono::milliseconds(1);
  return ddb::Client::make(cfg).value();
}

// The counter separates calls within one process and the random part separates runs, giving names
// such as `check-48213-0`. The counter is atomic and static, so it is shared by every prefix. A
// repeated name would find its check already done and skip the request a test wants to see.
std::string unique_table(const std::string& prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", prefix, std::random_device{}() % 100000, n++);
}

// Fixture whose `client_` and `store_` reach the same table, so a test can write or read raw items
// beside the store's own calls. The process outlives the single tests and the table does not carry
// over, hence records of one test are never met by another, even under equal base names.
class DynaliteStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new store_fakes::Dynalite(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // The order matters: the endpoint is only usable once the process runs, and the table must exist
  // before the check asks for its key schema. The fatal assertions stop a test here, before it
  // could use a null `store_`.
  void SetUp() override {
    ASSERT_TRUE(fake_->proc && fake_->proc->running()) << "dynalite did not start";
    client_ = make_client(fake_->endpoint());
    table_ = unique_table("versions");
    ASSERT_EQ(store_fakes::create_dynamodb_table(*client_, table_), "");
    auto s = block_on(vd::check_manifest_table(client_, table_, "vexildb"));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    store_ = s.value();
  }
  // Writes through the client and past the store, so a test can plant items of a shape the store's
  // own calls would not produce.
  void put_raw(ddb::Item item) { ASSERT_TRUE(block_on(client_->put_item(table_, std::move(item), std::nullopt))); }

  static store_fakes::Dynalite* fake_;
  ddb::ClientPtr client_;
  std::string table_;
  em::ExternalManifestStorePtr store_;
};
store_fakes::Dynalite* DynaliteStore::fake_ = nullptr;

// Follows one dataset through its life: nothing there, first put, refused second put, overwrite,
// newest version, deletion. The steps build on each other's records, so their order cannot be
// changed freely.
TEST_F(DynaliteStore, PutsGetsAndTheNewestVersion) {
  auto missing = block_on(store_->get("b/ds", 4));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::NotFound);
  EXPECT_NE(missing.error().display().find("dynamodb not found: base_uri: b/ds; version: 4"), std::string::npos);
  EXPECT_FALSE(block_on(store_->latest_version("b/ds")).value().has_value());

  ASSERT_TRUE(block_on(store_->put_if_absent("b/ds", 3, "p3")));
  // The refused put must also leave the record alone, which is why the path is read back and has
  // to be `p3`, not `other`.
  auto again = block_on(store_->put_if_absent("b/ds", 3, "other"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_EQ(block_on(store_->get("b/ds", 3)).value(), "p3");

  // An update of a version that was never put has to fail without creating the record; the get
  // that follows would find `p5` otherwise.
  auto absent = block_on(store_->put_if_present("b/ds", 5, "p5"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_FALSE(block_on(store_->get("b/ds", 5)).has_value());
  ASSERT_TRUE(block_on(store_->put_if_present("b/ds", 3, "p3-final")));
  EXPECT_EQ(block_on(store_->get("b/ds", 3)).value(), "p3-final");
  auto item = block_on(client_->get_item(
      table_, ddb::Item{{"base_uri", ddb::AttributeValue::s("b/ds")}, {"version", ddb::AttributeValue::n("3")}}, true));
  EXPECT_EQ(item.value()->at("committer").as_s(), "vexildb");

  // 10 goes in before 9 on purpose. Picking the last record written would give 9, and so would
  // comparing the versions as text, where "9" sorts after "10"; only numeric order gives 10.
  for (uint64_t v : {10u, 9u}) ASSERT_TRUE(block_on(store_->put_if_absent("b/ds", v, fmt::format("p{}", v))));
  auto newest = block_on(store_->latest_version("b/ds"));
  ASSERT_TRUE(newest.has_value() && newest.value().has_value());
  EXPECT_EQ(newest.value()->first, 10u);
  EXPECT_EQ(newest.value()->second, "p10");
  // A trailing slash is another dataset.
  EXPECT_FALSE(block_on(store_->latest_version("b/ds/")).value().has_value());

  // The location helpers' names reach the same records.
  EXPECT_EQ(block_on(store_->get_version_path("b/ds", 9)).value(), "p9");
  ASSERT_TRUE(block_on(store_->delete_versions("b/ds")));
  EXPECT_EQ(block_on(store_->get_version_path("b/ds", 9)).error().kind(), vexil_core::ErrorKind::NotFound);
}

TEST_F(DynaliteStore, ExtremeVersionsAndDetachedRecords) {
  // All 64 bits set, 18446744073709551615. It checks that the largest version survives the trip
  // through a DynamoDB number, and its top bit makes it a detached version.
  const uint64_t top = ~uint64_t{0};
  ASSERT_TRUE(block_on(store_->put_if_absent("e", 0, "zero")));
  ASSERT_TRUE(block_on(store_->put_if_absent("e", top, "top")));
  EXPECT_EQ(block_on(store_->get("e", 0)).value(), "zero");
  EXPECT_EQ(block_on(store_->get("e", top)).value(), "top");
  auto item = block_on(client_->get_item(
      table_, ddb::Item{{"base_uri", ddb::AttributeValue::s("e")}, {"version", ddb::AttributeValue::n("0")}}, true));
  ASSERT_TRUE(item.value().has_value());
  // The newest attached version, never a detached one.
  auto newest = block_on(store_->latest_version("e"));
  ASSERT_TRUE(newest.value().has_value());
  // The table holds 0 and the detached top version at this point. A plain maximum would return the
  // latter, so 0 shows that the search is bounded.
  EXPECT_EQ(newest.value()->first, 0u);
  // 2^63 - 1 is the greatest version with the top bit clear, so it must still count as attached:
  // the bound includes it.
  ASSERT_TRUE(block_on(store_->put_if_absent("e", (uint64_t{1} << 63) - 1, "last-attached")));
  EXPECT_EQ(block_on(store_->latest_version("e")).value()->first, (uint64_t{1} << 63) - 1);
}

TEST_F(DynaliteStore, ItemsOfOtherProgramsAreReadStrictly) {
  auto key = [](const char* base, const char* v) {
    return ddb::Item{{"base_uri", ddb::AttributeValue::s(base)}, {"version", ddb::AttributeValue::n(v)}};
  };
  // One planted item and the texts its reading must produce. A `path` of nullopt leaves the
  // attribute out of the item altogether, and a null `get_error` skips the get: version 1.5 cannot
  // be asked for through an integer argument.
  struct Case {
    const char* base;
    const char* version;
    std::optional<ddb::AttributeValue> path;
    const char* latest_error;
    const char* get_error;
  };
  std::vector<Case> cases = {
      {"num-path", "1", ddb::AttributeValue::n("5"), "but the returned data is not number type",
       "key path is not a string"},
      {"no-path", "1", std::nullopt, "but the returned data does not contain path column", "key path is not present"},
      {"fraction", "1.5", ddb::AttributeValue::s("p"),
       "could not parse the version number returned 1.5, error: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto item = key(c.base, c.version);
    if (c.path) item["path"] = *c.path;
    put_raw(item);
    auto latest = block_on(store_->latest_version(c.base));
    ASSERT_FALSE(latest.has_value());
    EXPECT_EQ(latest.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(latest.error().display().find(c.latest_error), std::string::npos) << latest.error().display();
    if (c.get_error) {
      auto got = block_on(store_->get(c.base, 1));
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().display().find(c.get_error), std::string::npos) << got.error().display();
    }
  }
}

// 15 records of about 100,000 bytes come to 1.5 MB, so a query for them needs more than one page.
// A deletion that stopped after the first page would leave the later versions behind.
TEST_F(DynaliteStore, DeleteFollowsEveryPage) {
  // Large paths push the records over one page (1 MB).
  std::string big(100000, 'x');
  for (uint64_t v = 1; v <= 15; ++v) ASSERT_TRUE(block_on(store_->put_if_absent("big", v, big + std::to_string(v))));
  ASSERT_TRUE(block_on(store_->put_if_absent("kept", 1, "k")));
  ddb::QueryInput q;
  q.table_name = table_;
  q.key_condition_expression = "base_uri = :b";
  q.expression_attribute_values = {{":b", ddb::AttributeValue::s("big")}};
  // Proves the premise before the deletion is tried: a last evaluated key means more records
  // follow. Without it the test could pass on a single page and show nothing about paging.
  auto first_page = block_on(client_->query(q));
  ASSERT_TRUE(first_page.has_value());
  ASSERT_TRUE(first_page.value().last_evaluated_key.has_value()) << "the records fit one page";

  ASSERT_TRUE(block_on(store_->delete_("big")));
  EXPECT_FALSE(block_on(store_->latest_version("big")).value().has_value());
  for (uint64_t v = 1; v <= 15; ++v) EXPECT_FALSE(block_on(store_->get("big", v)).has_value()) << v;
  EXPECT_EQ(block_on(store_->get("kept", 1)).value(), "k");
  // Deleting a dataset that has no records is a success, not a NotFound error.
  ASSERT_TRUE(block_on(store_->delete_("nothing-here")));
}

// Three writers make four commits each against one table and one in-memory object store, so
// versions 1 to 12 must come out with no gap, no lost commit and no double one. Conflicts are
// expected and retried in `commit_next`; only its -1 counts as a failure.
TEST_F(DynaliteStore, ConcurrentCommitsThroughTheTable) {
  Backend b = memory_backend();
  auto h = std::make_shared<em::ExternalManifestCommitHandler>(store_);
  constexpr int kWriters = 3, kEach = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // `w` is captured by value because the loop variable moves on while the thread runs.
      // Failures go to an atomic counter and are asserted after the join, on the main thread.
      for (int i = 0; i < kEach; ++i)
        if (block_on(commit_next(h, b, fmt::format("w{}-{}", w, i), ManifestNamingScheme::V2)) < 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A multiset keeps duplicates, so a commit that landed under two versions shows as a count of 2
  // and a lost one as 0.
  std::multiset<std::string> markers;
  for (uint64_t v = 1; v <= kWriters * kEach; ++v) {
    auto p = block_on(h->version_path(b.base, v, b.store->inner));
    ASSERT_TRUE(p.has_value()) << v << ": " << p.error().display();
    auto m = block_on(vexil_table::io::manifest::read_manifest(b.store, p.value(), std::nullopt));
    ASSERT_TRUE(m.has_value());
    markers.insert(m.value().config.at("marker"));
  }
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(markers.count(fmt::format("w{}-{}", w, i)), 1u);
  // Exactly 12 objects under `_versions` means that neither lost races nor finished commits left
  // other objects beside the manifests.
  auto listed = block_on(b.store->inner->list(b.base.child("_versions")));
  EXPECT_EQ(listed.value().size(), static_cast<size_t>(kWriters * kEach));
}

// A front that forwards every request to dynalite and drops the answer of
// the first PutItem after passing it on: the claim went through, the writer
// never heard of it.
TEST_F(DynaliteStore, AClaimWhoseAnswerWasDroppedIsStillOurs) {
  pvtest::FakeService front;
  std::atomic<int> puts{0};
  std::string target = fake_->endpoint();
  front.set_fallback([&](const pvtest::RecordedRequest& r) {
    pv::http::Request fwd = pv::http::Request::post(target + "/");
    // These three headers belong to the incoming connection and the new request gets its own.
    // Names are lowered first since HTTP header names ignore case, and the cast to unsigned char
    // is needed because `tolower` is undefined for negative values.
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "host" || lower == "content-length" || lower == "connection") continue;
      fwd.header(k, v);
    }
    fwd.raw(pv::Bytes::copy_from(r.body), r.header("Content-Type"));
    // The request is sent on before the choice to drop the answer; the other way round the claim
    // would never reach the table and the test would cover a plain failed write.
    auto answer = pv::http::Client().send_blocking(std::move(fwd));
    bool is_put = r.header("X-Amz-Target").value_or("").ends_with(".PutItem");
    // The short circuit lets `puts` count PutItem calls only. The old value is 0 for the first of
    // them alone, so later ones get their answers.
    if (is_put && puts++ == 0) return pvtest::Reply::dropped();
    if (!answer) return pvtest::Reply::text(502, "no upstream");
    return pvtest::Reply::json(answer.value().status(), answer.value().text().value());
  });
  // `SetUp` has already checked this table name, so no new description is asked for, yet the store
  // returned carries the client of the front. With 0 retries that client does not resend the
  // claim, which leaves it to the commit to find out that the record is its own.
  auto store = block_on(vd::check_manifest_table(make_client(front.base_url(), 0), table_, "vexildb"));
  ASSERT_TRUE(store.has_value()) << store.error().display();
  Backend b = memory_backend();
  auto h = std::make_shared<em::ExternalManifestCommitHandler>(store.value());
  auto m = marked_manifest(1, "mine");
  auto r = block_on(h->commit(m, std::nullopt, b.base, b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_TRUE(r.has_value()) << pv::debug_string(r.error());
  // Read through the fixture's store, which bypasses the front: the table itself must hold the
  // very path the commit returned.
  EXPECT_EQ(block_on(store_->get(b.base.as_str(), 1)).value(), r.value().as_str());
  auto back = block_on(vexil_table::io::manifest::read_manifest(b.store, r.value(), std::nullopt));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value().config.at("marker"), "mine");
  // One PutItem lost its answer, so a second shows that the commit went on writing to the table
  // after the drop.
  EXPECT_GE(puts.load(), 2);
}

// ---- the table check, on a scripted service ----------------------------------------

std::string describe_answer(const std::string& key_schema) {
  // Two words select malformed answers, one with no table and one with a table lacking a key
  // schema. Anything else is pasted in unquoted as the JSON of `KeySchema`, so it must be valid
  // JSON; the doubled braces are how fmt writes a literal brace.
  if (key_schema == "no-table") return "{}";
  if (key_schema == "no-schema") return R"({"Table":{"TableName":"t"}})";
  return fmt::format(R"({{"Table":{{"TableName":"t","TableStatus":"ACTIVE","KeySchema":{}}}}})", key_schema);
}

TEST(ManifestTableCheck, KeySchemas) {
  const std::string hash = R"({"AttributeName":"base_uri","KeyType":"HASH"})";
  const std::string range = R"({"AttributeName":"version","KeyType":"RANGE"})";
  struct Case {
    std::string schema;
    std::string message;  // empty: accepted
  };
  // The two keys are accepted in either order, but names are compared with case and tied to their
  // key type. With both names swapped the message names `base_uri`, the RANGE entry. Messages are
  // matched as substrings, so the short "must have HASH and RANGE keys" would also match the
  // longer form.
  std::vector<Case> cases = {
      {"[" + hash + "," + range + "]", ""},
      {"[" + range + "," + hash + "]", ""},
      {"[]", " must have HASH and RANGE keys"},
      {"[" + hash + "]", " must have HASH and RANGE keys"},
      {"[" + hash + "," + hash + "]", " must have HASH and RANGE keys, named `base_uri` and `version` respectively"},
      {R"([{"AttributeName":"a","KeyType":"HASH"},{"AttributeName":"b","KeyType":"RANGE"}])",
       " unknown key type encountered name:b"},
      {R"([{"AttributeName":"version","KeyType":"HASH"},{"AttributeName":"base_uri","KeyType":"RANGE"}])",
       " unknown key type encountered name:base_uri"},
      {R"([{"AttributeName":"Base_uri","KeyType":"HASH"},)" + range + "]",
       " unknown key type encountered name:Base_uri"},
      {R"([{"AttributeName":"zz","KeyType":"HASH"}])", " unknown key type encountered name:zz"},
      {"no-table", " does not exist"},
      {"no-schema", " does not have a key schema"},
  };
  pvtest::FakeService fake;
  auto client = make_client(fake.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // A new name for each case is essential. With a shared one, the accepted first case would be
    // remembered and the bad schemas after it would pass without being looked at.
    std::string table = unique_table("check");
    fake.set_reply("POST", "/", pvtest::Reply::json(200, describe_answer(c.schema)));
    auto r = block_on(vd::check_manifest_table(client, table, "vexildb"));
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(block_on(vd::manifest_table_checked(table)));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
      EXPECT_NE(r.error().display().find("dynamodb table: " + table + c.message), std::string::npos)
          << r.error().display();
      EXPECT_FALSE(block_on(vd::manifest_table_checked(table)));
    }
  }
}

// Covers what is remembered and what is not: a passed check spares later requests for the same
// name, a failed one is repeated, and in both skipped checks the store is still built from the
// caller's arguments.
TEST(ManifestTableCheck, OneDescriptionPerTableName) {
  const std::string good =
      R"([{"AttributeName":"base_uri","KeyType":"HASH"},{"AttributeName":"version","KeyType":"RANGE"}])";
  pvtest::FakeService a, other;
  a.set_reply("POST", "/", pvtest::Reply::json(200, describe_answer(good)));
  other.set_reply("POST", "/", pvtest::Reply::json(200, describe_answer(good)));
  std::string table = unique_table("once");
  auto ca = make_client(a.base_url());
  ASSERT_TRUE(block_on(vd::check_manifest_table(ca, table, "first")));
  auto second = block_on(vd::check_manifest_table(make_client(a.base_url()), table, "second"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(a.requests_to("/").size(), 1u);
  // The store of a skipped check is the caller's own.
  auto* s = dynamic_cast<const vd::DynamoDBExternalManifestStore*>(second.value().get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->committer_name, "second");
  // A name checked once is checked for every client, whatever its endpoint
  // or region; the store still carries the caller's client.
  ddb::ClientConfig elsewhere;
  elsewhere.region = "eu-west-3";
  elsewhere.endpoint = other.base_url();
  elsewhere.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SECRET", std::nullopt, std::nullopt});
  auto co = ddb::Client::make(elsewhere).value();
  auto third = block_on(vd::check_manifest_table(co, table, "third"));
  ASSERT_TRUE(third.has_value()) << third.error().display();
  EXPECT_EQ(other.requests_to("/").size(), 0u);
  auto* t = dynamic_cast<const vd::DynamoDBExternalManifestStore*>(third.value().get());
  ASSERT_NE(t, nullptr);
  // Compares the client pointers themselves: the store must hold this very client, not the one
  // that made the first check.
  EXPECT_EQ(t->client, co);
  EXPECT_EQ(t->committer_name, "third");

  // A failed check is not remembered.
  pvtest::FakeService missing;
  missing.set_reply(
      "POST", "/",
      pvtest::Reply::json(400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException",)"
                               R"("message":"Requested resource not found"})"));
  auto cm = make_client(missing.base_url());
  std::string absent = unique_table("absent");
  // Two checks must give exactly two requests. That shows both that the failure was not remembered
  // and that the client, which allows 3 retries, does not retry this error.
  for (int i = 0; i < 2; ++i) {
    auto r = block_on(vd::check_manifest_table(cm, absent, "vexildb"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_NE(r.error().source()->display().find("ResourceNotFoundException"), std::string::npos);
  }
  EXPECT_EQ(missing.requests_to("/").size(), 2u);
  EXPECT_FALSE(block_on(vd::manifest_table_checked(absent)));

  // The debug text of the store includes its client, and the client was built with the key
  // `SECRET`, so the text must name the client without printing that key.
  std::string d = pv::debug_string(*s);
  EXPECT_NE(d.find("DynamoDBExternalManifestStore { client: DynamoDbClient {"), std::string::npos) << d;
  EXPECT_EQ(d.find("SECRET"), std::string::npos) << d;
}

}  // namespace
}  // namespace commit_test
