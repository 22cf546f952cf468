/*
 * Tests the extractors and their helpers directly, without the OCR step. The first tests cover the
 * choice of extractor by extension and the path and trimming helpers; the later ones run each
 * extractor on small files and compare text or error prefixes. The PDF tests also replace the
 * helper program that PdfExtractor starts, to check how its abnormal ends are reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_extraction/extractor.h"
#include "file_extraction/text.h"
#include "pdf_fixtures.h"

namespace fs = std::filesystem;
using namespace parlevox::file_extraction;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The inner #if is
// nested because a compiler without __has_feature could not parse the call in a combined
// condition.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Temporary directory tied to a scope, so it is also removed when a failed ASSERT returns early
// from a test.
class Dir {
 public:
  Dir() {
    std::string t = (fs::temp_directory_path() / "pvfx_XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~Dir() {
    // The error_code overload keeps remove_all from throwing filesystem errors out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& bytes, bool executable = false) const {
    auto p = path_ / name;
    // The temporary stream closes at the end of this statement. That matters for scripts, since
    // Linux can refuse to execute a file still open for writing.
    std::ofstream(p, std::ios::binary) << bytes;
    if (executable) fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Kind { Pdf, Document, Presentation, Spreadsheet, Text };

// Finds the concrete type through RTTI. Text is the fallback and is not checked itself, so a new
// extractor class needs its own line here or it will be counted as Text.
Kind kind_of(const Extractor& e) {
  if (dynamic_cast<const PdfExtractor*>(&e)) return Kind::Pdf;
  if (dynamic_cast<const DocumentExtractor*>(&e)) return Kind::Document;
  if (dynamic_cast<const PresentationExtractor*>(&e)) return Kind::Presentation;
  if (dynamic_cast<const SpreadsheetExtractor*>(&e)) return Kind::Spreadsheet;
  return Kind::Text;
}

}  // namespace

TEST(PickExtractor, ExactCaseSensitiveTable) {
  // The lookup does not fold case, so "PDF" and "Docx" end up as Text. Neighbouring formats such
  // as docm, xlsm and rtf are also listed to pin down that they are read as text.
  const std::pair<const char*, Kind> cases[] = {
      {"pdf", Kind::Pdf},
      {"PDF", Kind::Text},
      {"doc", Kind::Document},
      {"docx", Kind::Document},
      {"odt", Kind::Document},
      {"docm", Kind::Text},
      {"rtf", Kind::Text},
      {"xls", Kind::Spreadsheet},
      {"xlsx", Kind::Spreadsheet},
      {"xlsb", Kind::Spreadsheet},
      {"ods", Kind::Spreadsheet},
      {"xlsm", Kind::Text},
      {"csv", Kind::Text},
      {"ppt", Kind::Presentation},
      {"pptx", Kind::Presentation},
      {"odp", Kind::Presentation},
      {"txt", Kind::Text},
      {"md", Kind::Text},
      {"", Kind::Text},
      {"Docx", Kind::Text},
  };
  for (auto& [ext, kind] : cases) EXPECT_EQ(kind_of(*pick_extractor(ext)), kind) << ext;
}

TEST(FileKinds, AudioAndImageTestsFoldCase) {
  // Columns are path, expected audio, expected image. Only the last extension counts, so
  // "x.wav.txt" is not audio, and ".wav" is a bare name with a leading dot and so has no
  // extension.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"Memo.WAV", true, false},   {"dir/song.mp3", true, false}, {"memo.ogg", false, false},
      {"memo.m4a", false, false},  {"memo", false, false},        {".wav", false, false},
      {"photo.JPEG", false, true}, {"a.webp", false, true},       {"photo.bmp", false, false},
      {"photo.svg", false, false}, {"x.wav.txt", false, false},   {"archive.", false, false},
  };
  for (auto& [path, audio, image] : cases) {
    EXPECT_EQ(is_audio_file(path), audio) << path;
    EXPECT_EQ(is_image_file(path), image) << path;
  }
  // 0xFF and 0xFE never occur in UTF-8; such an extension must simply give false.
  EXPECT_FALSE(is_audio_file(std::string("bad.\xFF\xFE")));
}

TEST(TextHelpers, TrimUnicodeSpaceAndExtension) {
  // The ideographic space, no-break space and paragraph separator are stripped at the ends, while
  // the space between a and b stays.
  EXPECT_EQ(trim_unicode_space("\u3000\u00A0 a b\t\u2029\n"), "a b");
  EXPECT_EQ(trim_unicode_space(" \u200B x"), "\u200B x");  // zero-width space is not white space
  // An invalid byte counts as content: it is kept and the space after it is still removed.
  EXPECT_EQ(trim_unicode_space("\xFF "), "\xFF");
  EXPECT_EQ(path_extension("a/b.tar.gz").value(), "gz");
  // A trailing dot gives an empty extension, which is distinct from no extension at all, as for
  // ".profile" and "README" below.
  EXPECT_EQ(path_extension("archive.").value(), "");
  EXPECT_FALSE(path_extension(".profile").has_value());
  EXPECT_FALSE(path_extension("README").has_value());
}

TEST(TextExtractor, EncodingsAndEmptyFile) {
  Dir dir;
  // Columns are file name, bytes written and expected UTF-8 text. The byte order mark is kept in
  // the output. In the Latin-1 case 0xE9 is followed by a space, which is not valid UTF-8, so the
  // bytes are converted one by one.
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"utf8.txt", "Été à Paris\n", "Été à Paris\n"},
      {"bom.md", "\xEF\xBB\xBFTitre", "\xEF\xBB\xBFTitre"},
      // Latin-1 bytes: 0xE9 is é and 0x80 stays U+0080 (not the euro sign).
      {"latin1.txt", "caf\xE9 \x80", "caf\u00E9 \u0080"},
      {"empty.txt", "", ""},
  };
  for (auto& [name, bytes, expected] : cases) {
    auto r = TextExtractor().extract_text(dir.write(name, bytes));
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().display();
    EXPECT_EQ(r.value(), expected) << name;
  }
  auto missing = TextExtractor().extract_text(dir.path() / "absent.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");
}

TEST(SpreadsheetExtractor, PlaceholderEvenForMissingFile) {
  // Success on a path that does not exist shows that the placeholder does not depend on reading
  // the file.
  auto r = SpreadsheetExtractor().extract_text("/nonexistent/table.ods");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), "Extraction de tableur : fonctionnalité à venir");
}

TEST(OfficeExtractors, BinaryFilesThroughTheReader) {
  // PV_SOURCE_ROOT has to be defined by the build; these binary samples are read from the source
  // tree, not generated.
  const fs::path fixtures = fs::path(PV_SOURCE_ROOT) / "mangou/tests/fixtures";
  auto doc = DocumentExtractor().extract_text(fixtures / "lettre.doc");
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_NE(doc.value().find("Bonjour Madame Dupr\u00E9"), std::string::npos);
  auto ppt = PresentationExtractor().extract_text(fixtures / "diapos.ppt");
  ASSERT_TRUE(ppt.has_value()) << ppt.error().display();
  EXPECT_NE(ppt.value().find("Conclusion"), std::string::npos);
}

TEST(OfficeExtractors, FailuresCarryTheirPrefix) {
  Dir dir;
  auto missing = DocumentExtractor().extract_text(dir.path() / "absent.docx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_office());
  // Only the prefix is compared, because the rest of the message varies with the cause.
  EXPECT_EQ(missing.error().display().rfind("Office document error: Document extraction failed: ", 0), 0u)
      << missing.error().display();
  auto junk = PresentationExtractor().extract_text(dir.write("junk.ppt", "not an office file at all"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().display().rfind("Office document error: Presentation extraction failed: ", 0), 0u)
      << junk.error().display();
}

TEST(PdfExtractor, TextLayerBlankAndBrokenFiles) {
  Dir dir;
  auto text = PdfExtractor().extract_text(dir.write("hello.pdf", pvtest_pdf::text_pdf()));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_NE(text.value().find("Bonjour le monde"), std::string::npos) << text.value();

  // A well-formed PDF without text is an error rather than an empty string, and its message
  // differs from that of an unreadable file.
  auto blank = PdfExtractor().extract_text(dir.write("scan.pdf", pvtest_pdf::image_only_pdf()));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display(), "PDF error: PDF extraction returned empty text");

  auto broken = PdfExtractor().extract_text(dir.write("broken.pdf", "this is not a PDF"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is_pdf());
  EXPECT_EQ(broken.error().display().rfind("PDF error: PDF extraction failed: ", 0), 0u) << broken.error().display();

  auto missing = PdfExtractor().extract_text(dir.path() / "absent.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display().rfind("PDF error: PDF extraction failed: ", 0), 0u);
}

// Whatever ends the reader abnormally (a crash, a hang, exhausted memory)
// comes back as the panicked error and the program goes on.
TEST(PdfExtractor, AbnormalEndsOfTheReader) {
  Dir dir;
  auto pdf = dir.write("hello.pdf", pvtest_pdf::text_pdf());

  PdfHelperOptions crash;
  // $$ is the shell's own process id, so the script dies from a real signal instead of returning
  // an exit code.
  crash.program = dir.write("crash.sh", "#!/bin/sh\nkill -SEGV $$\n", true);
  PdfHelperOptions hang;
  // exec replaces the shell with sleep, so ending the helper process ends the sleep too and leaves
  // no child behind.
  hang.program = dir.write("hang.sh", "#!/bin/sh\nexec sleep 30\n", true);
  hang.timeout = std::chrono::milliseconds(300);
  PdfHelperOptions tiny_memory;  // the real reader with almost no address space
  // 8 << 20 is 8388608 bytes.
  tiny_memory.memory_limit_bytes = 8 << 20;

  std::vector<const PdfHelperOptions*> runs = {&crash, &hang};
  // Under AddressSanitizer the reader cannot limit its address space.
  if (!kSanitized) runs.push_back(&tiny_memory);
  for (const auto* options : runs) {
    auto started = std::chrono::steady_clock::now();
    auto r = PdfExtractor(*options).extract_text(pdf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "PDF error: PDF extraction panicked");
    // The hanging script would sleep for 30 seconds, so finishing within 10 proves that the 300 ms
    // timeout cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }

  PdfHelperOptions absent;
  absent.program = dir.path() / "no_such_helper";
  // A helper that cannot be started is an ordinary failure, reported with the "failed" prefix and
  // not as panicked.
  auto r = PdfExtractor(absent).extract_text(pdf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("PDF error: PDF extraction failed: ", 0), 0u) << r.error().display();
}

TEST(PdfExtractor, HelperIsFoundByDefault) {
  auto helper = default_pdf_helper();
  EXPECT_EQ(helper.filename(), "parlevox_pdf_helper");
  // The helper must be built and in its default place before this test runs.
  EXPECT_TRUE(fs::exists(helper)) << helper;
}
