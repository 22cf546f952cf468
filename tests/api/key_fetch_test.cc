#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "api/key_fetch.h"
#include "config/build_settings.h"
#include "config/config.h"
#include "config/console.h"
#include "loopback_key_server.h"

namespace {

using namespace parlevox::api::key_fetch;
using parlevox::config::console::Capture;
using testing_support::LoopbackServer;

constexpr uint8_t kXor = parlevox::config::build::kKeyXorByte;

class EnvVar {
 public:
  EnvVar(std::string name, const char* value) : name_(std::move(name)) {
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvVar() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

Options fast() {
  Options o;
  o.time_limit = std::chrono::milliseconds(400);
  return o;
}

TEST(KeyFileDecoding, StrictBase64AndLineEnds) {
  const std::string key = "sk-clé-42";
  const std::string file = encode_key_file(key, kXor);
  struct Case {
    std::string body;
    bool decodes;
  };
  const Case cases[] = {
      {file, true},
      {file + "\r\n", true},
      {file + "\n\n\n", true},
      {file + "\r\r\n\n", true},
      {file + "\n\r", false},  // the line feed before the carriage return stays
      {file + " ", false},
      {" " + file, false},
      {file.substr(0, 4) + "\n" + file.substr(4), false},
      {file.substr(0, file.find('=')), false},  // padding left out
      {"", false},
      {"\r\n", false},
      {"QQ=", false},   // not a multiple of four
      {"QR==", false},  // unused bits not zero
      {"-_==", false},
  };
  ASSERT_NE(file.find('='), std::string::npos) << "the fixture key must need padding";
  for (const auto& c : cases) {
    auto got = decode_key_file(c.body, kXor);
    EXPECT_EQ(got.has_value(), c.decodes) << "[" << c.body << "]";
    if (c.decodes && got) {
      EXPECT_EQ(*got, key);
    }
  }
  // Bytes that are not UTF-8 once unscrambled are refused.
  EXPECT_FALSE(decode_key_file(encode_key_file(std::string(1, '\xFF'), kXor), kXor).has_value());
  EXPECT_EQ(decode_key_file(encode_key_file("a", 0x00), 0x00), std::optional<std::string>("a"));
}

TEST(KeyProvisioning, AgainstALoopbackKeyServer) {
  LoopbackServer server;
  const std::string key = "cle-secrete-123";
  server.route("/ok", {200, encode_key_file(key, kXor) + "\r\n"});
  server.route("/bad-base64", {200, encode_key_file(key, kXor) + "\n\r"});
  server.route("/empty", {200, ""});
  server.route("/missing", {404, "nope"});
  server.route("/broken", {500, "oops"});
  server.route("/odd", {599, "odd"});

  struct Case {
    std::string path;
    const char* env_value;  // nullptr: unset
    std::string key;
    std::string transcript;  // with URL and VAR substituted below
  };
  const std::string env_line = "out: Clé API chargée depuis la variable d'environnement {VAR}\n";
  const std::string no_env = "err: Variable d'environnement {VAR} non trouvée\n";
  const Case cases[] = {
      {"/ok", "from-env", key, "out: Clé API récupérée depuis {URL} et déchiffrée avec succès\n"},
      {"/bad-base64", "from-env", "from-env", env_line},
      {"/empty", "from-env", "from-env", env_line},
      {"/missing", "from-env", "from-env",
       "out: Récupération URL échouée ({URL}) : Erreur HTTP : 404 Not Found\n" + env_line},
      {"/broken", nullptr, "",
       "out: Récupération URL échouée ({URL}) : Erreur HTTP : 500 Internal Server Error\n" + no_env},
      {"/odd", "", "", "out: Récupération URL échouée ({URL}) : Erreur HTTP : 599 Unknown Status\n" + env_line},
  };
  for (const auto& c : cases) {
    EnvVar env("PV_TEST_KEY_VAR", c.env_value);
    Capture capture;
    std::string url = server.url(c.path);
    EXPECT_EQ(resolve_api_key(url, "PV_TEST_KEY_VAR", fast()), c.key) << c.path;
    std::string expected = c.transcript;
    for (std::string::size_type p; (p = expected.find("{URL}")) != std::string::npos;) expected.replace(p, 5, url);
    for (std::string::size_type p; (p = expected.find("{VAR}")) != std::string::npos;)
      expected.replace(p, 5, "PV_TEST_KEY_VAR");
    EXPECT_EQ(capture.transcript(), expected) << c.path;
    EXPECT_EQ(capture.transcript().find(key), std::string::npos) << "the key must never be printed";
  }
  EXPECT_EQ(server.hits("/ok"), 1);
}

TEST(KeyProvisioning, TimeOutThenEnvironment) {
  LoopbackServer server;
  server.route("/slow", {200, encode_key_file("k", kXor), std::chrono::milliseconds(3000)});
  EnvVar env("PV_TEST_KEY_VAR", "env-key");
  Capture capture;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_api_key(server.url("/slow"), "PV_TEST_KEY_VAR", fast()), "env-key");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  auto pieces = capture.pieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(
      pieces[0].second.rfind("Récupération URL échouée (" + server.url("/slow") + ") : Échec de la requête HTTP : ", 0),
      0u)
      << pieces[0].second;
  EXPECT_EQ(pieces[1].second, "Clé API chargée depuis la variable d'environnement PV_TEST_KEY_VAR\n");
}

TEST(KeyProvisioning, RefusedConnectionAndEmptyUrl) {
  int port;
  {
    LoopbackServer closed;  // a port that was just free and is closed again
    port = std::stoi(closed.url("").substr(17));
  }
  EnvVar env("PV_TEST_KEY_VAR", nullptr);
  {
    Capture capture;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/key";
    EXPECT_EQ(resolve_api_key(url, "PV_TEST_KEY_VAR", fast()), "");
    auto pieces = capture.pieces();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].second.rfind("Récupération URL échouée (" + url + ") : Échec de la requête HTTP : ", 0), 0u);
    EXPECT_EQ(pieces[1].second, "Variable d'environnement PV_TEST_KEY_VAR non trouvée\n");
  }
  {
    // A URL that cannot be parsed fails as a request.
    Capture capture;
    EXPECT_EQ(resolve_api_key("pas une url", "PV_TEST_KEY_VAR", fast()), "");
    auto pieces = capture.pieces();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].second.rfind("Récupération URL échouée (pas une url) : Échec de la requête HTTP : ", 0), 0u)
        << pieces[0].second;
  }
  {
    // No key server: the empty URL fails at once as a request, then the
    // environment decides.
    Capture capture;
    EXPECT_EQ(resolve_api_key("", "", fast()), "");
    EXPECT_EQ(capture.transcript(),
              "out: Récupération URL échouée () : Échec de la requête HTTP : builder error\n"
              "err: Variable d'environnement  non trouvée\n");
  }
}

TEST(KeyProvisioning, AbnormalEndOfTheWorkerThread) {
  EnvVar env("PV_TEST_KEY_VAR", "env-key");
  Options o = fast();
  o.get = [](const std::string&, std::chrono::milliseconds) -> pv::Result<HttpAnswer, GetFailure> {
    throw std::runtime_error("boom");
  };
  Capture capture;
  EXPECT_EQ(resolve_api_key("http://127.0.0.1:1/k", "PV_TEST_KEY_VAR", o), "env-key");
  EXPECT_EQ(capture.transcript(),
            "err: ⚠️  Key Fetch: Thread de récupération a panic: boom\n"
            "out: Récupération URL échouée (http://127.0.0.1:1/k) : Thread panic: boom\n"
            "out: Clé API chargée depuis la variable d'environnement PV_TEST_KEY_VAR\n");
}

TEST(KeyProvisioning, FourSectionsOneAfterTheOther) {
  LoopbackServer server;
  server.route("/speakes", {200, encode_key_file("k-speakes", kXor) + "\n"});
  server.route("/llm", {404, ""});
  server.route("/ocr", {200, encode_key_file("k-ocr", kXor)});
  server.route("/embeddings", {200, "not base64!"});
  EnvVar env("PV_TEST_KEY_VAR", "env-key");
  parlevox::config::Config c;
  c.speakes.api_key_url = server.url("/speakes");
  c.speakes.api_key_env = "PV_TEST_KEY_VAR";
  c.llm.api_key_url = server.url("/llm");
  c.llm.api_key_env = "PV_TEST_KEY_VAR";
  c.ocr.api_key_url = server.url("/ocr");
  c.embeddings.api_key_url = server.url("/embeddings");
  c.embeddings.api_key_env = "PV_TEST_KEY_VAR_UNSET";
  Capture capture;
  c.load_api_keys(fast());
  EXPECT_EQ(c.speakes.api_key, "k-speakes");
  EXPECT_EQ(c.llm.api_key, "env-key");
  EXPECT_EQ(c.ocr.api_key, "k-ocr");
  EXPECT_EQ(c.embeddings.api_key, "");
  EXPECT_EQ(capture.transcript(),
            "out: Clé API récupérée depuis " + server.url("/speakes") + " et déchiffrée avec succès\n" +
                "out: Récupération URL échouée (" + server.url("/llm") + ") : Erreur HTTP : 404 Not Found\n" +
                "out: Clé API chargée depuis la variable d'environnement PV_TEST_KEY_VAR\n" +
                "out: Clé API récupérée depuis " + server.url("/ocr") + " et déchiffrée avec succès\n" +
                "err: Variable d'environnement PV_TEST_KEY_VAR_UNSET non trouvée\n");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /speakes HTTP/1.1", "GET /llm HTTP/1.1",
                                                         "GET /ocr HTTP/1.1", "GET /embeddings HTTP/1.1"}));
}

}  // namespace
