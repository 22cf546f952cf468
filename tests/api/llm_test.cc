#include "api/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service/fake_service.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::llm {
namespace {

using namespace std::chrono_literals;
using pvtest::FakeService;
using pvtest::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class LlmTest : public ::testing::Test {
 protected:
  LlmClient client{"k-123", pv::http::Client::with_timeout(5s).value()};
  FakeService fake;
  ChatSettings settings() const { return ChatSettings{fake.url("/v1/chat/completions"), 200000}; }

  pv::Result<std::string, std::string> chat(std::string text, std::vector<ChatTurn> history = {}) {
    return pv::runtime::block_on(chat_completion(client, std::move(text), std::move(history), "m", settings()));
  }
  pv::Result<std::string, std::string> chat_images(std::string text, std::vector<EncodedImage> images = {}) {
    return pv::runtime::block_on(
        chat_completion_with_images(client, std::move(text), {}, std::move(images), "m", settings()));
  }
  // Scripts the next chat answer.
  void answer(Reply r) { fake.push_reply("POST", "/v1/chat/completions", std::move(r)); }
  void answer_json(std::string body) { answer(Reply::json(200, std::move(body))); }
};

std::string completion_with(std::string choices, std::string extra = "") {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":)" + choices + extra + "}";
}

TEST_F(LlmTest, TextRequestBodyHeadersAndEchoedAnswer) {
  auto r = chat("q é", {{"u1", "a1"}, {"u2", ""}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "q é");
  auto reqs = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, std::string(R"({"model":"m","messages":[{"role":"system","content":")") +
                              std::string(kTextSystemPrompt) +
                              R"("},{"role":"user","content":"u1"},{"role":"assistant","content":"a1"},)"
                              R"({"role":"user","content":"u2"},{"role":"user","content":"q é"}],)"
                              R"("temperature":0.7,"max_tokens":200000})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-123");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST_F(LlmTest, EmptyHistoryGivesSystemAndUser) {
  EXPECT_EQ(chat("x").value(), "x");
  auto body = fake.requests_to("/v1/chat/completions").at(0).body;
  EXPECT_THAT(body, HasSubstr(R"(},{"role":"user","content":"x"}],)"));
  EXPECT_EQ(body.find(R"("role":"user")"), body.rfind(R"("role":"user")"));
  EXPECT_EQ(body.find(R"("role":"assistant")"), std::string::npos);
}

TEST_F(LlmTest, ImageRequestPartsInOrder) {
  auto r = chat_images("décris", {{"image/png", "iVBO"}, {"image/jpeg", "/9j/"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "décris");
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").at(0).body,
            std::string(R"({"model":"m","messages":[{"role":"system","content":")") + std::string(kImageSystemPrompt) +
                R"("},{"role":"user","content":[{"type":"text","text":"décris"},)"
                R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},)"
                R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}}]}],)"
                R"("temperature":0.7,"max_tokens":200000})");
}

TEST_F(LlmTest, AnswerExtraction) {
  const std::string kLong =
      "Le LLM n'a pas généré de réponse (content est null). Le modèle a peut-être refusé de "
      "répondre ou a rencontré une erreur.";
  const std::string kShort = "Le LLM n'a pas généré de réponse (content est null)";
  const std::string kNoText = "Le LLM n'a pas généré de réponse textuelle";
  struct Case {
    const char* name;
    std::string body;
    std::string text_result;  // "ok:" prefix for an answer
    std::string image_result;
  } cases[] = {
      {"no choice", completion_with("[]"), "Aucun choix dans la réponse du LLM", "Aucun choix dans la réponse du LLM"},
      {"null content at the token limit",
       completion_with(R"([{"index":0,"message":{"role":"assistant","content":null},"finish_reason":"length"}])",
                       R"(,"usage":{"prompt_tokens":120,"completion_tokens":0,"total_tokens":120})"),
       "Le LLM a atteint la limite de tokens sans générer de réponse finale. Tokens utilisés: prompt=120, "
       "completion=0. Essayez avec un texte plus court ou augmentez max_tokens dans config.toml.",
       kShort},
      {"no usage at the token limit",
       completion_with(R"([{"index":0,"message":{"role":"assistant"},"finish_reason":"length"}])"),
       "Le LLM a atteint la limite de tokens sans générer de réponse finale. Tokens utilisés: prompt=0, "
       "completion=0. Essayez avec un texte plus court ou augmentez max_tokens dans config.toml.",
       kShort},
      {"null content, stop",
       completion_with(R"([{"index":0,"message":{"role":"assistant","content":null},"finish_reason":"stop"}])"), kLong,
       kShort},
      {"empty string", completion_with(R"([{"index":0,"message":{"role":"assistant","content":""}}])"), kLong, kShort},
      {"empty part list", completion_with(R"([{"index":0,"message":{"role":"assistant","content":[]}}])"), kLong,
       kShort},
      {"parts a, image, b",
       completion_with(R"([{"index":0,"message":{"role":"assistant","content":[{"type":"text","text":"a"},)"
                       R"({"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]}}])"),
       "ok:a b", "ok:a b"},
      {"only an image part",
       completion_with(
           R"([{"index":0,"message":{"role":"assistant","content":[{"type":"image_url","image_url":{"url":"u"}}]}}])"),
       kNoText, kNoText},
      {"two empty texts",
       completion_with(
           R"([{"index":0,"message":{"role":"assistant","content":[{"type":"text","text":""},{"type":"text","text":""}]}}])"),
       "ok: ", "ok: "},
      {"blanks are an answer", completion_with(R"([{"index":0,"message":{"role":"assistant","content":"   "}}])"),
       "ok:   ", "ok:   "},
      {"cut answer at the limit",
       completion_with(R"([{"index":3,"message":{"role":"assistant","content":"début"},"finish_reason":"length"}])"),
       "ok:début", "ok:début"},
      {"only the first choice counts",
       completion_with(
           R"([{"index":0,"message":{"role":"assistant","content":null}},{"index":1,"message":{"role":"assistant","content":"x"}}])"),
       kLong, kShort},
  };
  for (const auto& c : cases) {
    answer_json(c.body);
    answer_json(c.body);
    auto text = chat("q");
    auto image = chat_images("q");
    auto show = [](const pv::Result<std::string, std::string>& r) { return r ? "ok:" + *r : r.error(); };
    EXPECT_EQ(show(text), c.text_result) << c.name;
    EXPECT_EQ(show(image), c.image_result) << c.name;
  }
}

TEST_F(LlmTest, ErrorTexts) {
  std::string url = fake.url("/v1/chat/completions");
  answer(Reply::json(401, R"({"error":{"message":"clé invalide"}})"));
  EXPECT_EQ(chat("q").error(), R"(HTTP 401 Unauthorized : {"error":{"message":"clé invalide"}})");

  answer(Reply::text(500, "<html><body>panne</body></html>", "text/html"));
  EXPECT_EQ(chat("q").error(), "HTTP 500 Internal Server Error : <html><body>panne</body></html>");

  answer(Reply::text(599, "x"));
  EXPECT_EQ(chat("q").error(), "HTTP 599 <unknown status code> : x");

  answer(Reply::text(200, "<html>pas du json</html>", "text/html"));
  EXPECT_EQ(chat("q").error(),
            "Erreur parsing JSON : expected value at line 1 column 1. Réponse reçue: <html>pas du json</html>");

  answer(Reply::text(204, ""));
  EXPECT_EQ(chat("q").error(), "Erreur parsing JSON : EOF while parsing a value at line 1 column 0. Réponse reçue: ");

  std::string trailing = completion_with(R"([{"index":0,"message":{"role":"assistant","content":"x"}}])") + " x";
  answer(Reply::json(200, trailing));
  EXPECT_THAT(chat("q").error(), StartsWith("Erreur parsing JSON : trailing characters at line 1 column "));

  Reply cut_error = Reply::text(500, std::string(50, 'e'));
  cut_error.cut_body_after = 5;
  answer(cut_error);
  ::testing::internal::CaptureStderr();
  auto unreadable = chat("q");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string read_error = "request or response body error for url (" + url + ")";
  EXPECT_EQ(unreadable.error(), "HTTP 500 Internal Server Error : [Corps de réponse illisible - " + read_error + "]");
  EXPECT_THAT(err, HasSubstr("⚠️  LLM: Impossible de lire le corps de la réponse d'erreur HTTP 500 Internal "
                             "Server Error: " +
                             read_error + "\n"));

  Reply cut_ok = Reply::json(200, completion_with("[]"));
  cut_ok.cut_body_after = 10;
  answer(cut_ok);
  EXPECT_EQ(chat("q").error(), "Erreur lecture réponse : " + read_error);

  answer(Reply::dropped());
  EXPECT_EQ(chat("q").error(), "Erreur réseau : error sending request for url (" + url + ")");

  LlmClient bad_key{"a\nb", client.http_client};
  auto builder = pv::runtime::block_on(chat_completion(bad_key, "q", {}, "m", settings()));
  EXPECT_EQ(builder.error(), "Erreur réseau : builder error");
}

TEST_F(LlmTest, RefusedConnection) {
  std::string url = "http://127.0.0.1:" + std::to_string(pvtest::unused_port()) + "/v1/chat/completions";
  auto r = pv::runtime::block_on(chat_completion(client, "q", {}, "m", ChatSettings{url, 10}));
  EXPECT_EQ(r.error(), "Erreur réseau : error sending request for url (" + url + ")");
}

TEST(LlmClientBuild, EmptyKeyIsRefusedWithTheVariableName) {
  config::LlmConfig llm;
  llm.api_key_env = "MA_CLE";
  auto none = new_llm_client(llm);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Variable d'environnement MA_CLE absente");
  llm.api_key = "k";
  llm.timeout_secs = 7;
  auto ok = new_llm_client(llm);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->api_key, "k");
  EXPECT_EQ(ok->http_client.options().timeout, std::chrono::milliseconds(7000));
}

TEST(LlmHealth, UrlDerivation) {
  struct Case {
    const char* api_url;
    const char* health;
  } cases[] = {
      {"https://s.example/v1/chat/completions", "https://s.example/health"},
      {"https://s.example/v1/chat/completions/v1/chat/completions", "https://s.example/health"},
      {"https://s.example/v1/v1", "https://s.example/health"},
      {"https://s.example/api", "https://s.example/api/health"},
      {"https://s.example/v1/chat/completions/", "https://s.example/v1/chat/completions//health"},
  };
  for (const auto& c : cases) EXPECT_EQ(health_url(c.api_url), c.health) << c.api_url;
}

TEST_F(LlmTest, HealthCheck) {
  std::string api_url = fake.url("/v1/chat/completions");
  EXPECT_TRUE(pv::runtime::block_on(check_health(client, api_url)).has_value());
  fake.push_reply("GET", "/health", Reply::text(503, "maintenance"));
  EXPECT_EQ(pv::runtime::block_on(check_health(client, api_url)).error(),
            "Health check échoué : HTTP 503 Service Unavailable");
  auto reqs = fake.requests_to("/health");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has_header("Authorization"));

  std::string down = "http://127.0.0.1:" + std::to_string(pvtest::unused_port());
  EXPECT_EQ(pv::runtime::block_on(check_health(client, down + "/v1/chat/completions")).error(),
            "Erreur réseau /health : error sending request for url (" + down + "/health)");
}

TEST(LlmHttps, ChatOverTlsTrustsOnlyTheTestCa) {
  FakeService tls({.tls = true});
  config::LlmConfig llm;
  llm.api_key = "k";
  llm.api_url = tls.url("/v1/chat/completions");
  pv::http::set_test_extra_ca_file(tls.ca_file());
  auto client = new_llm_client(llm).value();
  pv::http::set_test_extra_ca_file("");
  auto r = pv::runtime::block_on(chat_completion(client, "salut", {}, "m", chat_settings(llm)));
  EXPECT_EQ(r.value(), "salut");
  auto untrusted = new_llm_client(llm).value();
  auto refused = pv::runtime::block_on(chat_completion(untrusted, "salut", {}, "m", chat_settings(llm)));
  EXPECT_EQ(refused.error(), "Erreur réseau : error sending request for url (" + llm.api_url + ")");
}

TEST(CollectTextParts, TextsInOrderImagesSkipped) {
  std::vector<MessageContentPart> parts{text_part("a"), image_part("u"), text_part(""), text_part("b")};
  auto texts = collect_text_parts(parts);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "a");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], "b");
  EXPECT_TRUE(collect_text_parts({image_part("u")}).empty());
}

}  // namespace
}  // namespace parlevox::api::llm
