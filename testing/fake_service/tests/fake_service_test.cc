/*
 * Checks the fake at two levels. The embedding, key text and multipart tests call the free
 * functions directly, while the service tests each start their own server on a free port and send
 * it real HTTP requests through a blocking client. As each test owns its server, scripted routes
 * and recorded requests never carry over from one to the next.
 */
#include "fake_service/fake_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "pv/http/client.h"

namespace {

using namespace std::chrono_literals;
using pv::http::Client;
using pv::http::Request;
using pvtest::FakeService;
using pvtest::Reply;
using ::testing::HasSubstr;

Client client() { return Client::with_timeout(5s).value(); }

TEST(FakeEmbedding, DeterministicNormalisedAndWordBased) {
  auto a = pvtest::fake_embedding("Le chat dort", 64);
  auto b = pvtest::fake_embedding("le CHAT, dort !", 64);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a, b);  // case and punctuation do not matter
  double norm = 0;
  for (float x : a) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  auto dot = [](const std::vector<float>& x, const std::vector<float>& y) {
    double s = 0;
    for (size_t i = 0; i < x.size(); ++i) s += double(x[i]) * y[i];
    return s;
  };
  // The first text holds all three words of a, with "le" twice; the second shares none, so any
  // similarity it has comes from different words hashing to the same axis.
  auto near = pvtest::fake_embedding("le chat dort sur le canapé", 64);
  auto far = pvtest::fake_embedding("budget annuel de la mairie", 64);
  EXPECT_GT(dot(a, near), dot(a, far));
  // Without words there is nothing to normalise, so the result is the first-axis unit vector and
  // the length stays 1.
  auto empty = pvtest::fake_embedding("  ... ", 8);
  EXPECT_EQ(empty, (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FakeKeyFile, ScrambledBase64) {
  // "ab" XOR 0x2A = 0x4B 0x48 -> "S0g="
  EXPECT_EQ(pvtest::key_file_text("ab", 0x2A), "S0g=");
  EXPECT_EQ(pvtest::base64_encode(""), "");
  EXPECT_EQ(pvtest::base64_encode("abc"), "YWJj");
  // Four bytes make one full group of three plus one left over, hence the two padding signs.
  EXPECT_EQ(pvtest::base64_encode("abcd"), "YWJjZA==");
}

TEST(FakeMultipart, SplitsPartsInOrder) {
  // The file data contains a line starting with "--x", which looks like a delimiter but does not
  // match "--XyZ", so it must stay in the data.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n%PDF\r\n--x\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"dpi\"\r\n\r\n150\r\n--XyZ--\r\n";
  auto parts = pvtest::parse_multipart(body, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].file_name, "a b.pdf");
  EXPECT_EQ(parts[0].content_type, "application/pdf");
  // The line break just before a delimiter belongs to the delimiter, so the data ends at "--x".
  EXPECT_EQ(parts[0].data, "%PDF\r\n--x");
  EXPECT_EQ(parts[1].name, "dpi");
  EXPECT_EQ(parts[1].data, "150");
  EXPECT_FALSE(parts[1].file_name.has_value());
  // Without a boundary parameter the same body yields no parts.
  EXPECT_TRUE(pvtest::parse_multipart(body, "multipart/form-data").empty());
}

TEST(FakeService, ScriptedRepliesComeBeforeTheBuiltInRoute) {
  FakeService fake;
  fake.push_reply("GET", "/health", Reply::text(503, "occupé"));
  fake.push_reply("GET", "/health", Reply::text(502, "passerelle"));
  auto c = client();
  EXPECT_EQ(c.send_blocking(Request::get(fake.url("/health")))->status(), 503);
  EXPECT_EQ(c.send_blocking(Request::get(fake.url("/health")))->status(), 502);
  // The two queued replies are used up, so the built-in route answers the third request.
  EXPECT_EQ(c.send_blocking(Request::get(fake.url("/health")))->status(), 200);

  fake.set_handler("POST", "/v1/search", [](const pvtest::RecordedRequest& r) {
    // Echoes the body's size, which proves the handler saw the request: "{}" gives 2.
    return Reply::json(200, R"({"data":[],"echo":)" + std::to_string(r.body.size()) + "}");
  });
  auto s = c.send_blocking(Request::post(fake.url("/v1/search")).json("{}"));
  EXPECT_EQ(s->text().value(), R"({"data":[],"echo":2})");
  fake.reset_route("POST", "/v1/search");
  // Routes match on the path alone, so "?x=1" still reaches the built-in search once the handler
  // is removed.
  auto d = c.send_blocking(
      Request::post(fake.url("/v1/search?x=1")).json(R"({"collections":[4],"prompt":"impôts","limit":5})"));
  EXPECT_THAT(d->text().value(), HasSubstr("Passage de la collection 4 : impôts"));

  auto reqs = fake.requests();
  // Three health requests and two searches, in order of arrival, so index 4 is the search with the
  // query.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].path, "/v1/search");
  EXPECT_EQ(reqs[4].query, "x=1");
  EXPECT_EQ(fake.requests_to("/health").size(), 3u);
  fake.clear_requests();
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(FakeService, BuiltInRoutesAnswerTheServiceShapes) {
  FakeService fake;
  auto c = client();
  // The expected answer joins the user message's two text parts with a space, giving "a b"; the
  // image part and the system message leave no trace in it.
  auto chat = c.send_blocking(Request::post(fake.url("/v1/chat/completions"))
                                  .json(R"({"model":"m","messages":[{"role":"system","content":"s"},)"
                                        R"({"role":"user","content":[{"type":"text","text":"a"},)"
                                        R"({"type":"image_url","image_url":{"url":"data:x"}},)"
                                        R"({"type":"text","text":"b"}]}]})"));
  EXPECT_THAT(chat->text().value(), HasSubstr(R"("message":{"role":"assistant","content":"a b"})"));

  auto emb = c.send_blocking(
      Request::post(fake.url("/v1/embeddings")).json(R"({"input":["x","y"],"model":"e","dimensions":3})"));
  // Indexes count from zero, so 1 shows that the second input got its own embedding.
  EXPECT_THAT(emb->text().value(), HasSubstr(R"("index":1)"));

  // Values follow the field order of FakeCollection: id, name, description, visibility, documents.
  fake.set_collections({{7, "Sept", "", "private", 2}});
  auto list = c.send_blocking(Request::get(fake.url("/v1/collections")));
  EXPECT_THAT(list->text().value(), HasSubstr(R"("id":7,"name":"Sept")"));

  auto bad = c.send_blocking(Request::post(fake.url("/v1/embeddings")).json("pas du json"));
  EXPECT_EQ(bad->status(), 400);
  // No route and no fallback is set for this path, so the answer is 404.
  EXPECT_EQ(c.send_blocking(Request::get(fake.url("/nulle-part")))->status(), 404);
}

TEST(FakeService, KeyFileAndPages) {
  FakeService fake;
  fake.serve_key("/keys/llm.key", "sk-test", 0x2A);
  // The page is three ISO-8859-1 bytes, where 0xE9 is "é". The client has to decode them by the
  // declared charset to match the five-byte UTF-8 literal below.
  fake.serve("/page", Reply::text(200, "\xe9t\xe9", "text/html; charset=iso-8859-1"));
  auto c = client();
  // serve_key adds its default line ending to the Base64 text and key_file_text does not, so the
  // expected value appends it.
  EXPECT_EQ(c.send_blocking(Request::get(fake.url("/keys/llm.key")))->text().value(),
            pvtest::key_file_text("sk-test", 0x2A) + "\r\n");
  EXPECT_EQ(c.send_blocking(Request::get(fake.url("/page")))->text().value(), "été");
}

TEST(FakeService, WaitsForRequests) {
  FakeService fake;
  // Nothing has been sent yet, so this waits out the full 20 ms and returns false.
  EXPECT_FALSE(fake.wait_for_requests(1, 20ms));
  client().send_blocking(Request::get(fake.url("/health"))).value();
  // One recorded request meets the count, so the 1000 ms is only an upper limit.
  EXPECT_TRUE(fake.wait_for_requests(1, 1000ms));
}

}  // namespace
