/*
 * Exercises the embeddings client over HTTP against a fake service, plus two of its pure helpers.
 * A typical test adjusts the settings from section(), builds a client, and lets run() drive the
 * request coroutine to its end. It then compares the returned vectors or error text with what the
 * fake recorded. Replies queued with push_reply must be in place before run(); they are used up in
 * order, and after that the fake answers with its own deterministic vectors. Error and log texts
 * are compared literally, so rewording a message in the client breaks tests here.
 */
#include "api/embeddings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/response_text.h"
#include "fake_service/fake_service.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::embeddings {
namespace {

using namespace std::chrono_literals;
using pvtest::FakeService;
using pvtest::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// googletest builds a new fixture for each TEST_F, so queued replies and recorded requests never
// leak from one test into the next.
class EmbeddingsTest : public ::testing::Test {
 protected:
  FakeService fake;
  // Baseline settings that tests copy and then change. Several assertions hard-code these values
  // (8 dimensions, batches of 10, gaps of 150 ms, the bearer key), so a change here has to be
  // carried into them.
  config::EmbeddingsConfig section() {
    config::EmbeddingsConfig c;
    c.api_url = fake.url("/v1/embeddings");
    c.api_key = "k-emb";
    c.model = "openweight-embeddings";
    c.dimensions = 8;
    c.batch_size = 10;
    c.request_delay_ms = 150;
    c.timeout_secs = 5;
    return c;
  }
  // value() presumes that the client could be built, so settings with an empty key must go to
  // new_embeddings_client directly, as EmptyListAndKeys does.
  EmbeddingsClient client(config::EmbeddingsConfig c) { return new_embeddings_client(c).value(); }
  pv::Result<std::vector<std::vector<float>>, std::string> run(const EmbeddingsClient& c,
                                                               std::vector<std::string> texts) {
    return pv::runtime::block_on(generate_embeddings(c, std::move(texts)));
  }
};

// 25 texts with a batch size of 10 give three requests of 10, 10 and 5 texts. The vectors must
// come back as one flat list in input order, across the batch borders.
TEST_F(EmbeddingsTest, BatchesAreSentInOrderAndSpaced) {
  std::vector<std::string> texts;
  for (int i = 0; i < 25; ++i) texts.push_back("texte numéro " + std::to_string(i));
  auto c = client(section());
  auto r = run(c, texts);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 25u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*r)[i], pvtest::fake_embedding(texts[i], 8)) << i;

  auto reqs = fake.requests_to("/v1/embeddings");
  ASSERT_EQ(reqs.size(), 3u);
  // The body is compared as a whole string, which also pins the key order, the lack of spaces and
  // the accented letters being sent unescaped.
  std::string first = R"({"input":[)";
  for (int i = 0; i < 10; ++i) first += (i ? ",\"" : "\"") + texts[i] + "\"";
  first += R"(],"model":"openweight-embeddings","dimensions":8,"encoding_format":"float"})";
  EXPECT_EQ(reqs[0].body, first);
  EXPECT_THAT(reqs[1].body, HasSubstr("\"texte numéro 10\""));
  // The closing bracket is part of the expected text, so it also proves that nothing follows text
  // 24 in the last batch.
  EXPECT_THAT(
      reqs[2].body,
      HasSubstr(R"("texte numéro 20","texte numéro 21","texte numéro 22","texte numéro 23","texte numéro 24"])"));
  for (const auto& q : reqs) {
    EXPECT_EQ(q.header("Authorization"), "Bearer k-emb");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
  }
  // Gaps are measured on arrival at the fake. Only a lower bound is checked, since a slow machine
  // can stretch them but must not fail the test.
  EXPECT_GE(reqs[1].received_at - reqs[0].received_at, 150ms);
  EXPECT_GE(reqs[2].received_at - reqs[1].received_at, 150ms);
}

TEST_F(EmbeddingsTest, BodyWithoutDimensionsAndUrlWithoutTrailingSlashes) {
  auto s = section();
  // With no dimensions set, the key has to be absent from the body rather than null. The fake then
  // has no size to follow, so its default of 4 decides the vector length.
  s.dimensions.reset();
  s.api_url = fake.url("/v1/embeddings//");
  fake.set_default_dimensions(4);
  auto r = run(client(s), {"a"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at(0).size(), 4u);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/embeddings");
  EXPECT_EQ(reqs[0].body, R"({"input":["a"],"model":"openweight-embeddings","encoding_format":"float"})");
}

// The reply lists its items as index 2, 0, 1. The result must follow the index field and not the
// arrival order, or vectors would be paired with the wrong texts.
TEST_F(EmbeddingsTest, VectorsAreOrderedByIndex) {
  fake.push_reply("POST", "/v1/embeddings",
                  Reply::json(200, R"({"object":"list","data":[{"embedding":[2],"index":2},)"
                                   R"({"embedding":[0,0.5],"index":0},{"embedding":[1],"index":1}]})"));
  auto r = run(client(section()), {"x", "y", "z"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(*r, ElementsAre(std::vector<float>{0, 0.5f}, std::vector<float>{1}, std::vector<float>{2}));
}

// Once an HTTP answer has arrived, whatever its status, it is final. A body with a "message" is
// reported through that message, other error bodies are quoted raw, and a 200 without usable data
// becomes a parsing error naming the URL.
TEST_F(EmbeddingsTest, ErrorAnswersAreNotRetried) {
  std::string url = fake.url("/v1/embeddings");
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::json(500, R"({"message":"modèle indisponible","code":17})"),
       "Erreur API (500 Internal Server Error): modèle indisponible"},
      {Reply::json(400, R"({"detail":"x"})"), R"(Erreur HTTP 400 Bad Request : {"detail":"x"})"},
      {Reply::text(502, "<html>passerelle</html>", "text/html"),
       "Erreur HTTP 502 Bad Gateway : <html>passerelle</html>"},
      {Reply::json(200, R"({"object":"list"})"),
       "Erreur de parsing de la réponse JSON: error decoding response body for url (" + url + ")"},
      {Reply::json(200, "pas du json"),
       "Erreur de parsing de la réponse JSON: error decoding response body for url (" + url + ")"},
  };
  auto c = client(section());
  for (auto& k : cases) {
    // Resetting the log makes the count below apply to this case alone; a retry would show up as
    // 2.
    fake.clear_requests();
    fake.push_reply("POST", "/v1/embeddings", k.reply);
    auto r = run(c, {"a"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), k.error);
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

TEST_F(EmbeddingsTest, UnreadableErrorBodyIsReported) {
  Reply cut = Reply::text(503, std::string(40, 'z'));
  // The body breaks off after 3 of its 40 bytes, so the status is known but the text is not. The
  // error must keep the 503 and put the read failure where the body would stand.
  cut.cut_body_after = 3;
  fake.push_reply("POST", "/v1/embeddings", cut);
  ::testing::internal::CaptureStderr();
  auto r = run(client(section()), {"a"});
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string read_error = "request or response body error for url (" + fake.url("/v1/embeddings") + ")";
  EXPECT_EQ(r.error(), "Erreur HTTP 503 Service Unavailable : [Corps de réponse illisible - " + read_error + "]");
  EXPECT_THAT(err, HasSubstr("⚠️  Embeddings: Impossible de lire le corps de la réponse d'erreur HTTP 503 "
                             "Service Unavailable: " +
                             read_error));
}

// The first batch succeeds and the second gets a 200 without "data". The call must return the
// error alone, without the vector already received.
TEST_F(EmbeddingsTest, FailureInALaterBatchDropsEverything) {
  fake.push_reply("POST", "/v1/embeddings", Reply::json(200, R"({"data":[{"embedding":[1],"index":0}]})"));
  fake.push_reply("POST", "/v1/embeddings", Reply::json(200, R"({"nodata":[]})"));
  auto s = section();
  s.batch_size = 1;
  s.request_delay_ms = 0;
  auto r = run(client(s), {"a", "b", "c"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("Erreur de parsing de la réponse JSON: "));
  EXPECT_EQ(fake.request_count(), 2u);  // the third batch is not sent
}

TEST_F(EmbeddingsTest, FailedSendsAreRetriedThreeTimesOneSecondApart) {
  // Exactly as many dropped connections as there are attempts; a fourth attempt would reach the
  // fake's normal answer and turn the failure into a success.
  for (int i = 0; i < 3; ++i) fake.push_reply("POST", "/v1/embeddings", Reply::dropped());
  std::string url = fake.url("/v1/embeddings");
  ::testing::internal::CaptureStdout();
  // The client keeps its default retry delay here, so this test takes at least two seconds: two
  // waits between three attempts.
  auto r = run(client(section()), {"a"});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string send_error = "error sending request for url (" + url + ")";
  EXPECT_EQ(r.error(), "Échec de la requête après 3 tentatives: " + send_error);
  EXPECT_THAT(out, HasSubstr("Request failed (attempt 1/3): " + send_error + "\n"));
  EXPECT_THAT(out, HasSubstr("Request failed (attempt 2/3): " + send_error + "\n"));
  EXPECT_THAT(out, HasSubstr("Request failed (attempt 3/3): " + send_error + "\n"));
  EXPECT_EQ(out.find("Request successful"), std::string::npos);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_GE(reqs[1].received_at - reqs[0].received_at, 1000ms);
  EXPECT_GE(reqs[2].received_at - reqs[1].received_at, 1000ms);
}

TEST_F(EmbeddingsTest, OneFailedSendThenSuccess) {
  fake.push_reply("POST", "/v1/embeddings", Reply::dropped());
  auto c = client(section());
  // Shortens the wait between attempts, which is not under test here. The second attempt finds no
  // queued reply left and gets the fake's normal answer.
  c.retry_delay = 10ms;
  auto r = run(c, {"a"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(EmbeddingsTest, RefusedConnection) {
  auto s = section();
  // Nothing listens on this port, so the connection itself fails. That counts as a failed send and
  // ends in the same message as a dropped connection.
  s.api_url = "http://127.0.0.1:" + std::to_string(pvtest::unused_port()) + "/v1/embeddings";
  auto c = client(s);
  c.retry_delay = 10ms;
  auto r = run(c, {"a"});
  EXPECT_EQ(r.error(), "Échec de la requête après 3 tentatives: error sending request for url (" + s.api_url + ")");
}

TEST_F(EmbeddingsTest, EmptyListAndKeys) {
  ::testing::internal::CaptureStdout();
  auto r = run(client(section()), {});
  // Equality rather than a substring: for an empty list the client prints this line and nothing
  // else, and succeeds without sending a request.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Starting to generate embeddings for 0 texts\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(fake.request_count(), 0u);

  auto s = section();
  s.api_key = "";
  EXPECT_EQ(new_embeddings_client(s).error(), "Clé API non initialisée");
  // The key is checked again on each call, so blanking it in a client that was built with a valid
  // one still stops the request before it is sent.
  auto c = client(section());
  c.config.api_key = "";
  EXPECT_EQ(run(c, {"a"}).error(), "Clé API non initialisée");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(EmbeddingsTest, SingleText) {
  auto c = client(section());
  auto one = pv::runtime::block_on(generate_embedding(c, "bonjour"));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(*one, pvtest::fake_embedding("bonjour", 8));
  // Two vectors for one text: the single-text call must refuse the answer instead of picking the
  // first.
  fake.push_reply("POST", "/v1/embeddings",
                  Reply::json(200, R"({"data":[{"embedding":[1],"index":0},{"embedding":[2],"index":1}]})"));
  EXPECT_EQ(pv::runtime::block_on(generate_embedding(c, "x")).error(), "Nombre inattendu d'embeddings retourné");
}

TEST(Batches, SplitIntoConsecutiveBatches) {
  auto texts = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(std::to_string(i));
    return v;
  };
  auto sizes = [](const std::vector<std::vector<std::string>>& b) {
    std::vector<size_t> s;
    for (const auto& x : b) s.push_back(x.size());
    return s;
  };
  EXPECT_THAT(sizes(split_into_batches(10, texts(25))), ElementsAre(10, 10, 5));
  // A missing batch size and a size of 0 both fall back to 10, so 0 can neither loop forever nor
  // yield empty batches.
  EXPECT_THAT(sizes(split_into_batches(std::nullopt, texts(25))), ElementsAre(10, 10, 5));
  EXPECT_THAT(sizes(split_into_batches(0, texts(12))), ElementsAre(10, 2));
  EXPECT_THAT(sizes(split_into_batches(3, texts(3))), ElementsAre(3));
  EXPECT_TRUE(split_into_batches(3, {}).empty());
  // Texts "0", "1", "2" in pairs give ["0","1"] and ["2"], so the second batch starts with "2".
  EXPECT_EQ(split_into_batches(2, texts(3))[1][0], "2");
}

// The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
// dropped: 734,200,000 ns is below a second, so it prints as 734.2ms. Zero falls through to ns.
TEST(Elapsed, LargestUnitWithFraction) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {{250'000'000, "250ms"},
               {2'000'000'000, "2s"},
               {1'500'000'000, "1.5s"},
               {734'200'000, "734.2ms"},
               {1'234'567'891, "1.234567891s"},
               {1'500, "1.5µs"},
               {999, "999ns"},
               {0, "0ns"},
               {1'000'000, "1ms"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace parlevox::api::embeddings
