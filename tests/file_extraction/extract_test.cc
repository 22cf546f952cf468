/*
 * Runs extract_text_from_file from end to end on files written to a temporary directory, with OCR
 * pointed at a local fake service. Each test checks the returned text or the exact error message.
 * The number of requests the fake received shows whether the OCR path ran, which the returned text
 * alone would not always reveal.
 */
#include "file_extraction/extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_service/fake_service.h"
#include "pdf_fixtures.h"

namespace fs = std::filesystem;
using namespace parlevox::file_extraction;

namespace {

// GoogleTest builds a new fixture for each test, so the directory, the settings and the fake
// service object are not shared between tests.
class ExtractEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather than
    // a literal.
    std::string t = (fs::temp_directory_path() / "pvfx_XXXXXX").string();
    dir = ::mkdtemp(t.data());
    settings.ocr.emplace();
    settings.ocr->ocr.api_url = fake.url("/v1/ocr-beta");
    settings.ocr->ocr.api_key = "k-ocr";
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  fs::path sparse(const std::string& name, uintmax_t size) {
    // Growing an empty file fills it with zero bytes, which gives a file of any size without
    // building its contents in memory.
    auto p = write(name, "");
    fs::resize_file(p, size);
    return p;
  }
  ExtractionResult run(const fs::path& p) { return pv::runtime::block_on(extract_text_from_file(p, settings)); }

  pvtest::FakeService fake;
  ExtractSettings settings;
  fs::path dir;
};

}  // namespace

TEST_F(ExtractEntry, AudioFilesAreRefusedBeforeAnythingElse) {
  for (auto p : {dir / "notes.WAV", dir / "song.mp3"}) {
    auto r = run(p);  // the files do not even exist
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "I/O error: Les fichiers audio doivent être traités séparément");
    auto& io = std::get<ExtractionError::Io>(r.error().kind());
    EXPECT_EQ(io.error.kind, std::errc::invalid_argument);
  }
  // An audio file above the size limit still gets the audio message.
  auto big = run(sparse("big.wav", 200u << 20));
  // 200u << 20 is 209715200 bytes, twice the limit, so a size check running first would give the
  // other message.
  EXPECT_EQ(big.error().display(), "I/O error: Les fichiers audio doivent être traités séparément");
}

TEST_F(ExtractEntry, SizeLimitIsInclusive) {
  auto at_limit = run(sparse("limit.txt", kMaxFileSize));
  ASSERT_TRUE(at_limit.has_value());
  // Zero bytes are valid one-byte UTF-8 characters, so the text is exactly as long as the file.
  EXPECT_EQ(at_limit.value().size(), kMaxFileSize);
  auto over = run(sparse("over.txt", kMaxFileSize + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "I/O error: File too large: 104857601 bytes (max 100MB)");
}

TEST_F(ExtractEntry, ExtensionChoosesTheExtractor) {
  EXPECT_EQ(run(write("README", "lisez-moi")).value(), "lisez-moi");
  EXPECT_EQ(run(write("archive.", "vide")).value(), "vide");
  EXPECT_EQ(run(write("table.xlsx", "")).value(), "Extraction de tableur : fonctionnalité à venir");
  // Upper-case PDF goes to the text extractor and never to OCR.
  auto upper = run(write("scan.PDF", pvtest_pdf::image_only_pdf()));
  ASSERT_TRUE(upper.has_value());
  // rfind with position 0 is a prefix test: the raw bytes of the PDF come back as plain text.
  EXPECT_EQ(upper.value().rfind("%PDF-1.4", 0), 0u);
  auto docx = run(dir / "absent.docx");
  ASSERT_FALSE(docx.has_value());
  // A missing file is reported by the office extractor, not as an I/O error.
  EXPECT_TRUE(docx.error().is_office());
  EXPECT_EQ(fake.requests_to("/v1/ocr-beta").size(), 0u);
}

TEST_F(ExtractEntry, PdfWithTextDoesNotCallOcr) {
  auto r = run(write("hello.pdf", pvtest_pdf::text_pdf()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_NE(r.value().find("Bonjour le monde"), std::string::npos);
  EXPECT_EQ(fake.requests_to("/v1/ocr-beta").size(), 0u);
}

TEST_F(ExtractEntry, PdfWithoutTextGoesToOcrOnce) {
  auto r = run(write("scan.pdf", pvtest_pdf::image_only_pdf()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The reply names the file and its length, which shows that the whole file was sent.
  EXPECT_EQ(r.value(),
            "Texte reconnu de scan.pdf (" + std::to_string(pvtest_pdf::image_only_pdf().size()) + " octets)");
  auto reqs = fake.requests_to("/v1/ocr-beta");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-ocr");
}

TEST_F(ExtractEntry, WhenOcrFailsTheExtractorResultStands) {
  fake.set_reply("POST", "/v1/ocr-beta", pvtest::Reply::json(500, R"({"message":"panne"})"));
  auto blank = run(write("scan.pdf", pvtest_pdf::image_only_pdf()));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display(), "PDF error: PDF extraction returned empty text");
  auto broken = run(write("broken.pdf", "garbage"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display().rfind("PDF error: PDF extraction failed: ", 0), 0u);
  // One request per file: a failed OCR call is not repeated.
  EXPECT_EQ(fake.requests_to("/v1/ocr-beta").size(), 2u);
}

TEST_F(ExtractEntry, BrokenPdfWithWorkingOcrGivesOcrText) {
  auto r = run(write("broken.pdf", "garbage"));
  ASSERT_TRUE(r.has_value());
  // "garbage" is 7 bytes long.
  EXPECT_EQ(r.value(), "Texte reconnu de broken.pdf (7 octets)");
}
