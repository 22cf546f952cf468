/*
 * Drives fetch_url_text from a URL to its text against a fake service: pages are decoded and
 * reduced to plain text, while a PDF goes through a temporary file to OCR. The tests cover the
 * status, size and time limits on that path with their exact messages, and then the life of the
 * temporary file itself. They adjust the fixture's settings before fetching. The OCR address
 * points to the same fake, so a PDF test can see both the download and the OCR request.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "config/console.h"
#include "fake_service/fake_service.h"
#include "web_fetch/fetch.h"
#include "web_fetch/temp_file.h"

using namespace parlevox::web_fetch;
using pvtest::Reply;

namespace {

class Fetch : public ::testing::Test {
 protected:
  Fetch() {
    settings.limits.timeout_secs = 2;
    // The unit is 1048576 bytes, as the size tests show.
    settings.limits.max_size_mb = 1;
    // ocr is an optional and has to be filled before its members can be set.
    settings.ocr.emplace();
    settings.ocr->ocr.api_url = fake.url("/v1/ocr-beta");
    settings.ocr->ocr.api_key = "k";
  }
  pv::Result<std::string, std::string> fetch(const std::string& path) {
    return pv::runtime::block_on(fetch_url_text(fake.url(path), settings));
  }
  pvtest::FakeService fake;
  FetchSettings settings;
};

}  // namespace

TEST_F(Fetch, HtmlPageBecomesTextWithTheUserAgent) {
  fake.serve("/page", Reply::text(200, "<html><body><h1>Titre</h1>  <p>Un &amp; deux</p></body></html>",
                                  "text/html; charset=utf-8"));
  auto r = fetch("/page");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The tags and spaces between the words come down to single spaces, and the entity is decoded.
  EXPECT_EQ(r.value(), "Titre Un & deux");
  auto reqs = fake.requests_to("/page");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Parlevox/1.0");
}

TEST_F(Fetch, CharsetOfTheContentType) {
  // E9 and E8 are é and è in ISO-8859-1. The double space is reduced to one in plain text as well
  // as in HTML.
  fake.serve("/latin1", Reply::text(200, "caf\xE9  cr\xE8me", "text/plain; charset=ISO-8859-1"));
  // Without a charset the bytes are read as UTF-8. FF can never occur there and becomes U+FFFD,
  // without failing the fetch.
  fake.serve("/nocharset", Reply::text(200, "d\xC3\xA9j\xC3\xA0 \xFF", "text/plain"));
  EXPECT_EQ(fetch("/latin1").value(), "café crème");
  EXPECT_EQ(fetch("/nocharset").value(), "déjà \uFFFD");
}

TEST_F(Fetch, OnlyStatus200IsAccepted) {
  // Other success codes are refused too, as 204 and 206 show.
  const std::pair<int, const char*> cases[] = {
      {404, "Code HTTP: 404 Not Found"},
      {204, "Code HTTP: 204 No Content"},
      {206, "Code HTTP: 206 Partial Content"},
      {599, "Code HTTP: 599 <unknown status code>"},
  };
  for (auto& [status, text] : cases) {
    fake.serve("/s", Reply::text(status, "x"));
    auto r = fetch("/s");
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(Fetch, SizeLimits) {
  // The limit is inclusive: 1048576 bytes pass and one more is refused. The message gives whole
  // megabytes, so the page that is one byte over still reads as 1 Mo.
  fake.serve("/exact", Reply::text(200, std::string(1048576, 'a')));
  EXPECT_EQ(fetch("/exact").value().size(), 1048576u);
  fake.serve("/over", Reply::text(200, std::string(1048577, 'a')));
  EXPECT_EQ(fetch("/over").error(), "Page trop grande: 1 Mo (max 1 Mo)");

  // A declared length above the limit is refused without reading the body.
  Reply declared = Reply::text(200, "short");
  // The header announces 12 MB but only 5 bytes are sent, so the 12 Mo in the message can come
  // from nowhere but the header.
  declared.headers.emplace_back("Content-Length", std::to_string(12 * 1048576));
  declared.cut_body_after = 5;
  fake.serve("/declared", declared);
  settings.limits.max_size_mb = 5;
  EXPECT_EQ(fetch("/declared").error(), "Page trop grande: 12 Mo (max 5 Mo)");

  // Latin-1 text grows when decoded: the decoded size is what counts.
  settings.limits.max_size_mb = 1;
  // The 600000 bytes received are under the limit, but é takes two bytes in UTF-8, which makes
  // 1200000, above 1048576.
  fake.serve("/grows", Reply::text(200, std::string(600000, '\xE9'), "text/plain; charset=iso-8859-1"));
  EXPECT_EQ(fetch("/grows").error(), "Page trop grande: 1 Mo (max 1 Mo)");

  // Zero is a real limit and does not mean unlimited: a single byte is refused and an empty page
  // passes.
  settings.limits.max_size_mb = 0;
  fake.serve("/tiny", Reply::text(200, "x"));
  EXPECT_EQ(fetch("/tiny").error(), "Page trop grande: 0 Mo (max 0 Mo)");
  fake.serve("/empty", Reply::text(200, ""));
  EXPECT_EQ(fetch("/empty").value(), "");

  // A limit too large to count in bytes takes every page: it never wraps
  // round to a small one.
  for (uint64_t huge : {uint64_t(1) << 43, uint64_t(1) << 44, ~uint64_t(0)}) {
    // Times 2^20, the first value gives 2^63, past the signed 64-bit range, and the second gives
    // 2^64, which wraps to 0 in unsigned arithmetic. A plain multiplication would then refuse this
    // small page.
    settings.limits.max_size_mb = huge;
    fake.serve("/page", Reply::text(200, "<p>une page de plus de seize octets</p>"));
    auto page = fetch("/page");
    ASSERT_TRUE(page.has_value()) << huge << ": " << page.error();
    EXPECT_EQ(page.value(), "une page de plus de seize octets");
  }
}

TEST_F(Fetch, TimeLimitAndNetworkFailures) {
  // The fixture allows 2 s, which would let the 1.5 s answer through.
  settings.limits.timeout_secs = 1;
  fake.serve("/slow", Reply::text(200, "x").after(std::chrono::milliseconds(1500)));
  auto slow = fetch("/slow");
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), "Erreur téléchargement: error sending request for url (" + fake.url("/slow") + ")");

  Reply cut = Reply::text(200, "0123456789");
  // The body breaks off after 3 of its 10 bytes. The headers have arrived by then, so this counts
  // as a read error and not as a failed request.
  cut.cut_body_after = 3;
  fake.serve("/cut", cut);
  auto r = fetch("/cut");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erreur lecture: request or response body error for url (" + fake.url("/cut") + ")");

  // Nothing listens on this port, so the connection itself fails, with the same text as a timeout.
  const std::string down = "http://127.0.0.1:" + std::to_string(pvtest::unused_port()) + "/x";
  auto refused = pv::runtime::block_on(fetch_url_text(down, settings));
  EXPECT_EQ(refused.error(), "Erreur téléchargement: error sending request for url (" + down + ")");
}

TEST_F(Fetch, PdfAnswersGoToOcrThroughAPrivateTemporaryFile) {
  // A temporary folder of this test's own, so files of other programs running
  // at the same time are not mistaken for ours.
  char tmpl[] = "/tmp/pv_fetch_tmp_XXXXXX";
  const std::filesystem::path own_tmp = mkdtemp(tmpl);
  // Has to come before the fetches, because temp_directory_path() takes the folder from this
  // variable.
  setenv("TMPDIR", own_tmp.c_str(), 1);
  // There are two ways to be taken for a PDF: the content type, whatever its letter case and
  // parameters, or the ending of the URL path, here in capitals, even when the type says
  // text/html.
  Reply by_type = Reply::text(200, "%PDF-1.4 fake", "Application/PDF; charset=binary");
  fake.serve("/doc", by_type);
  fake.serve("/files/DOC.PDF", Reply::text(200, "<p>%PDF</p>", "text/html"));
  for (const char* path : {"/doc", "/files/DOC.PDF"}) {
    // Without this the second pass would count the OCR request of the first one as well.
    fake.clear_requests();
    parlevox::config::console::Capture console;
    auto r = fetch(path);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto ocr = fake.requests_to("/v1/ocr-beta");
    ASSERT_EQ(ocr.size(), 1u);
    const auto* file = ocr[0].part("file");
    ASSERT_NE(file, nullptr);
    const std::string name = file->file_name.value_or("");
    // The middle of the name is not fixed, so only its prefix and ending are checked.
    EXPECT_EQ(name.rfind("parlevox_pdf_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".pdf");
    // The OCR text comes back as is, without the HTML steps.
    EXPECT_EQ(r.value(), "Texte reconnu de " + name + " (" + std::to_string(file->data.size()) + " octets)");
    EXPECT_NE(console.out().find("📄 URL détectée comme PDF : " + fake.url(path) + "\n"), std::string::npos);
    EXPECT_NE(console.out().find("⚠️  Extraction locale PDF désactivée, tentative OCR...\n"), std::string::npos);
    EXPECT_NE(console.out().find("✅ Extraction OCR réussie\n"), std::string::npos);
  }
  // Nothing is left in the temporary directory.
  ASSERT_EQ(std::filesystem::temp_directory_path(), own_tmp);
  EXPECT_TRUE(std::filesystem::is_empty(own_tmp));
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (e.path().filename().string().rfind("parlevox_", 0) == 0 && e.is_directory()) {
      for (auto& inner : std::filesystem::directory_iterator(e.path())) {
        EXPECT_EQ(inner.path().filename().string().rfind("parlevox_pdf_", 0), std::string::npos) << inner.path();
      }
    }
  }
  std::filesystem::remove_all(own_tmp);
}

TEST_F(Fetch, PdfSizeLimits) {
  // A fixed OCR answer, so that an accepted PDF gives the known text "lu" whatever its bytes are.
  fake.set_reply("POST", "/v1/ocr-beta",
                 Reply::json(200, R"({"object":"list","data":[{"object":"page","content":"lu","images":null,)"
                                  R"("metadata":null}]})"));
  // The result joins outcome and text, "ok:" before a text and "err:" before an error, so one
  // comparison covers both.
  struct Case {
    const char* path;
    Reply reply;
    const char* result;
  };
  Reply declared = Reply::text(200, "%PDF", "application/pdf");
  declared.headers.emplace_back("Content-Length", std::to_string(3 * 1048576));
  declared.cut_body_after = 4;
  Reply unannounced = Reply::text(200, std::string(1048577, 'p'), "application/pdf");
  // Sent in chunks, the reply carries no Content-Length, and the size is known only from the bytes
  // read. This body is one byte over the limit, and the next one is exactly at it.
  unannounced.chunked = 65536;
  Reply at_limit = Reply::text(200, std::string(1048576, 'p'), "application/pdf");
  at_limit.chunked = 65536;
  const Case cases[] = {
      // An announced length is refused before reading, under the page wording.
      {"/annonce.pdf", declared, "err:Page trop grande: 3 Mo (max 1 Mo)"},
      // Without an announced length the bytes read are measured.
      {"/flux", unannounced, "err:PDF trop grand: 1 Mo (max 1 Mo)"},
      {"/limite", at_limit, "ok:lu"},
  };
  for (const auto& c : cases) {
    fake.serve(c.path, c.reply);
    fake.clear_requests();
    auto r = fetch(c.path);
    EXPECT_EQ(r ? "ok:" + r.value() : "err:" + r.error(), c.result) << c.path;
    // A PDF that is too large must be stopped before OCR, so a refusal goes with zero OCR
    // requests.
    EXPECT_EQ(fake.requests_to("/v1/ocr-beta").size(), r ? 1u : 0u) << c.path;
  }
}

TEST_F(Fetch, OcrFailureOfAPdf) {
  fake.serve("/scan.pdf", Reply::text(200, "%PDF", "application/pdf"));
  fake.set_reply("POST", "/v1/ocr-beta", Reply::json(500, R"({"message":"panne"})"));
  parlevox::config::console::Capture console;
  auto r = fetch("/scan.pdf");
  ASSERT_FALSE(r.has_value());
  // The caller gets a fixed text without the cause, which goes to the error console.
  EXPECT_EQ(r.error(), "Extraction PDF échouée (OCR uniquement - extraction locale désactivée)");
  // The OCR error in its debug form.
  EXPECT_NE(console.err().find("❌ Extraction OCR échouée : Api(\"HTTP 500 Internal Server Error - "
                               "{\\\"message\\\":\\\"panne\\\"}\")\n"),
            std::string::npos)
      << console.err();
}

// Each file gets a directory of its own that only the owner can enter, so equal names do not
// collide. Both the file and its directory go away when the object is destroyed.
TEST(PrivateTempFile, ExclusiveAndRemoved) {
  // Declared outside the block, so that they can still be checked once f is gone.
  std::filesystem::path path, dir;
  {
    auto f = PrivateTempFile::create("parlevox_pdf_1.pdf", "abc");
    ASSERT_TRUE(f.has_value()) << f.error();
    path = f.value().path();
    dir = path.parent_path();
    EXPECT_EQ(path.filename(), "parlevox_pdf_1.pdf");
    auto perms = std::filesystem::status(dir).permissions();
    // The mask leaves the nine permission bits, which must be 0700.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    auto g = PrivateTempFile::create("parlevox_pdf_1.pdf", "def");  // same name: another directory
    ASSERT_TRUE(g.has_value());
    EXPECT_NE(g.value().path(), path);
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir));
}
