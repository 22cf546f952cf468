#include "api/ocr.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/console.h"
#include "fake_service/fake_service.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::ocr {
namespace {

using namespace std::chrono_literals;
using pvtest::FakeService;
using pvtest::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class OcrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("pv-ocr-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string file(const std::string& name, const std::string& content) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // A sparse file of the given size (no data blocks written).
  std::string sparse(const std::string& name, off_t size) {
    auto p = (dir / name).string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
  OcrSettings settings() {
    OcrSettings s;
    s.ocr.api_url = fake.url("/v1/ocr-beta");
    s.ocr.api_key = "k-ocr";
    s.ocr.default_model = "ocr-model";
    s.ocr.dpi = 150;
    s.ocr.prompt = "Extrais le texte.";
    s.http_timeout_secs = 60;  // generous: the size-limit case sends 100 MB
    return s;
  }
  pv::Result<std::string, OcrError> run(std::string path, OcrSettings s) {
    return pv::runtime::block_on(ocr_extract(std::move(path), std::move(s)));
  }
  pv::Result<std::string, OcrError> run(std::string path) { return run(std::move(path), settings()); }
  static std::string pages(std::vector<std::string> contents) {
    std::string data;
    for (size_t i = 0; i < contents.size(); ++i) {
      if (i) data += ",";
      data += R"({"object":"page","content":")" + contents[i] + R"(","images":null,"metadata":null})";
    }
    return R"({"object":"list","data":[)" + data + "]}";
  }
  void answer(Reply r) { fake.push_reply("POST", "/v1/ocr-beta", std::move(r)); }

  std::filesystem::path dir;
  FakeService fake;
};

TEST_F(OcrTest, FormPartsInOrder) {
  auto path = file("rapport.docx", "PK\3\4 pas un pdf");
  auto r = run(path);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, "Texte reconnu de rapport.docx (15 octets)");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-ocr");
  const auto& p = reqs[0].parts;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].name, "file");
  EXPECT_EQ(p[0].file_name, "rapport.docx");
  EXPECT_EQ(p[0].content_type, "application/pdf");
  EXPECT_EQ(p[0].data, "PK\3\4 pas un pdf");
  EXPECT_EQ(p[1].name, "model");
  EXPECT_EQ(p[1].data, "ocr-model");
  EXPECT_EQ(p[2].name, "dpi");
  EXPECT_EQ(p[2].data, "150");
  EXPECT_EQ(p[3].name, "prompt");
  EXPECT_EQ(p[3].data, "Extrais le texte.");
}

TEST_F(OcrTest, PagesAreJoined) {
  auto path = file("a.pdf", "%PDF-1.4");
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {pages({"A", "B"}), "ok:A\n\nB"},
      {pages({"A", "", "B"}), "ok:A\n\n\n\nB"},
      {pages({" ", "\\n\\t"}), "err:API error: OCR n'a extrait aucun texte"},
      {pages({}), "err:API error: OCR n'a extrait aucun texte"},
      {pages({" A "}), "ok: A "},
  };
  for (const auto& c : cases) {
    answer(Reply::json(200, c.body));
    auto r = run(path);
    EXPECT_EQ(r ? "ok:" + *r : "err:" + r.error().display(), c.result) << c.body;
  }
}

TEST_F(OcrTest, InvalidAnswers) {
  auto path = file("a.pdf", "%PDF");
  answer(Reply::json(200, R"({"data":[{"object":"p","content":"A","images":[],"metadata":{}}]})"));
  auto no_object = run(path);
  ASSERT_FALSE(no_object.has_value());
  EXPECT_THAT(no_object.error().display(),
              StartsWith("API error: Erreur parsing JSON: missing field `object` at line 1 column "));

  answer(Reply::json(200, R"({"object":"l","data":[{"object":"p","content":"A","metadata":{}}]})"));
  EXPECT_THAT(run(path).error().display(), HasSubstr("missing field `images`"));

  Reply cut = Reply::json(200, pages({"A"}));
  cut.cut_body_after = 4;
  answer(cut);
  EXPECT_EQ(run(path).error().display(),
            "HTTP error: request or response body error for url (" + fake.url("/v1/ocr-beta") + ")");
}

TEST_F(OcrTest, ErrorStatusKeepsTheWholeBody) {
  auto path = file("a.pdf", "%PDF");
  std::string body(1500, 'e');
  answer(Reply::text(500, body));
  ::testing::internal::CaptureStderr();
  auto r = run(path);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "API error: HTTP 500 Internal Server Error - " + body);
  EXPECT_THAT(err, HasSubstr("❌ OCR: Erreur HTTP 500 Internal Server Error - " + std::string(1000, 'e') +
                             "... [tronqué, 1500 chars total]\n"));
}

// The lines of one call, on their streams and in their order.
TEST_F(OcrTest, ConsoleLinesOfOneCall) {
  auto path = file("a.pdf", "%PDF");
  const std::string url = fake.url("/v1/ocr-beta");
  const std::string sending =
      "out: 🔍 OCR: Envoi requête pour a.pdf (4 bytes)\n"
      "out: 🔍 OCR: Modèle = ocr-model\n"
      "out: 🔍 OCR: URL = " +
      url +
      "\n"
      "out: 🔍 OCR: DPI = 150\n"
      "out: 🔍 OCR: Envoi de la requête POST multipart...\n";
  const std::string opening = "err: 🔍 OCR: Début extraction pour " + path + "\nerr: ✅ OCR: Clé API récupérée\n";
  {
    answer(Reply::json(200, pages({"A"})));
    parlevox::config::console::Capture console;
    ASSERT_TRUE(run(path).has_value());
    EXPECT_EQ(console.transcript(), opening + sending + "out: 🔍 OCR: Code HTTP reçu = 200 OK\n");
  }
  {
    // An error answer whose body breaks off: the read error stands for the body.
    Reply cut = Reply::text(502, "0123456789");
    cut.cut_body_after = 3;
    answer(cut);
    parlevox::config::console::Capture console;
    auto r = run(path);
    ASSERT_FALSE(r.has_value());
    const std::string read_error = "request or response body error for url (" + url + ")";
    EXPECT_EQ(r.error().display(),
              "API error: HTTP 502 Bad Gateway - [Corps de réponse illisible - " + read_error + "]");
    EXPECT_EQ(console.transcript(),
              opening + sending +
                  "out: 🔍 OCR: Code HTTP reçu = 502 Bad Gateway\n"
                  "err: ⚠️  OCR: Impossible de lire le corps de la réponse d'erreur HTTP 502 Bad Gateway: " +
                  read_error + "\nerr: ❌ OCR: Erreur HTTP 502 Bad Gateway - [Corps de réponse illisible - " +
                  read_error + "]\n");
  }
}

TEST(OcrConsole, ShortenedBodyCutsAtACharacterBoundary) {
  EXPECT_EQ(shortened_body(std::string(1000, 'a')), std::string(1000, 'a'));
  std::string accents = std::string(999, 'a') + "é" + "zz";  // byte 1000 is inside "é"
  EXPECT_EQ(shortened_body(accents), std::string(999, 'a') + "... [tronqué, 1003 chars total]");
}

TEST_F(OcrTest, SizeLimitWithSparseFiles) {
  auto over = sparse("grand.pdf", kMaxFileSize + 1);
  auto r = run(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "File too large: 104857601 bytes (max 100MB)");
  EXPECT_EQ(r.error().debug(), "FileTooLarge(104857601)");
  EXPECT_EQ(fake.request_count(), 0u);

  fake.set_handler("POST", "/v1/ocr-beta", [](const pvtest::RecordedRequest& req) {
    return Reply::json(200, pages({"taille " + std::to_string(req.part("file")->data.size())}));
  });
  auto limit = sparse("limite.pdf", kMaxFileSize);
  auto ok = run(limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(*ok, "taille 104857600");
}

TEST_F(OcrTest, KeyFileAndTransportErrors) {
  auto s = settings();
  s.ocr.api_key = "";
  ::testing::internal::CaptureStderr();
  auto no_key = run((dir / "absent.pdf").string(), s);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().display(), "API error: API key not found: Clé API non initialisée");
  EXPECT_EQ(no_key.error().debug(), "Api(\"API key not found: Clé API non initialisée\")");
  EXPECT_THAT(err, HasSubstr("❌ OCR: API error: API key not found: Clé API non initialisée\n"));

  auto missing = run((dir / "absent.pdf").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().display(), StartsWith("I/O error: "));
  EXPECT_THAT(missing.error().debug(), StartsWith("Io("));
  EXPECT_EQ(fake.request_count(), 0u);

  auto path = file("a.pdf", "%PDF");
  auto down = settings();
  down.ocr.api_url = "http://127.0.0.1:" + std::to_string(pvtest::unused_port()) + "/v1/ocr-beta";
  EXPECT_EQ(run(path, down).error().display(), "HTTP error: error sending request for url (" + down.ocr.api_url + ")");

  auto slow = settings();
  slow.http_timeout_secs = 1;
  answer(Reply::json(200, pages({"A"})).after(2500ms));
  auto timed_out = run(path, slow);
  ASSERT_FALSE(timed_out.has_value());
  const auto* http = std::get_if<OcrError::Http>(&timed_out.error().kind());
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(http->error.is_timeout());
}

TEST(OcrFileName, FinalComponentOrDefault) {
  EXPECT_EQ(part_file_name("/tmp/x/rapport final.pdf"), "rapport final.pdf");
  EXPECT_EQ(part_file_name("doc.pdf"), "doc.pdf");
  EXPECT_EQ(part_file_name("/tmp/x/"), "document.pdf");
  EXPECT_EQ(part_file_name("/"), "document.pdf");
  EXPECT_EQ(part_file_name("/tmp/.."), "document.pdf");
  EXPECT_EQ(part_file_name("/tmp/caf\xe9.pdf"), "document.pdf");
}

TEST(OcrErrorText, DisplayAndDebug) {
  EXPECT_EQ(OcrError::api("OCR n'a extrait aucun texte").debug(), "Api(\"OCR n'a extrait aucun texte\")");
  EXPECT_EQ(OcrError::api("a \"b\"").debug(), "Api(\"a \\\"b\\\"\")");
  EXPECT_EQ(OcrError::file_too_large(7).display(), "File too large: 7 bytes (max 100MB)");
  auto io = OcrError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.display(), "I/O error: No such file or directory");
  EXPECT_EQ(OcrError::http(pv::http::Error(pv::http::ErrorKind::Request, "http://h/", "")).display(),
            "HTTP error: error sending request for url (http://h/)");
}

}  // namespace
}  // namespace parlevox::api::ocr
