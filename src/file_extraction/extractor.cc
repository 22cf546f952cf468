/*
 * Reads files into text, with one extractor class for each family of formats. The Office
 * extractors share one template that loads the file into memory, opens it with the mangou library,
 * takes its text and turns failures and exceptions into an Office error. Plain text is loaded by
 * the same reader but reports I/O errors. The extension tests at the end decide which path a file
 * takes.
 */
#include "file_extraction/extractor.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "file_extraction/text.h"
#include "mangou/document.h"
#include "mangou/presentation.h"
#include "pv/base/utf8.h"

namespace parlevox::file_extraction {
namespace {

pv::Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  // On Linux a directory can be opened as a stream and fails only when read, so it is refused
  // beforehand with a clear error.
  if (std::filesystem::is_directory(path, ec))
    return pv::Err(IoError::from_code(std::make_error_code(std::errc::is_a_directory)));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once, before another call can change it. If it is 0, the error becomes
    // ENOENT, because a zero code would mean success.
    int e = errno;
    return pv::Err(IoError::from_code(std::error_code(e ? e : ENOENT, std::generic_category())));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return pv::Err(IoError::from_code(std::make_error_code(std::errc::io_error)));
  return data;
}

// The shared algorithm of the two Office extractors.
template <class Open, class Text>
ExtractionResult office_extract(const std::filesystem::path& path, std::string_view prefix, Open open, Text text) {
  const std::string p(prefix);
  // Exceptions from reading or from the library end here as a "panicked" error, so callers only
  // have to handle the result.
  try {
    auto data = read_whole_file(path);
    if (!data) {
      // The read error is wrapped in the library's own error type, so its text is worded like the
      // library's I/O errors.
      mangou::Error err(mangou::Error::Io{mangou::IoError{mangou::IoErrorKind::Other, data.error().message}});
      return pv::Err(ExtractionError::office(p + " failed: " + err.display()));
    }
    auto opened = open(pv::Bytes::from_string(std::move(data).value()));
    if (!opened) return pv::Err(ExtractionError::office(p + " failed: " + opened.error().display()));
    auto t = text(opened.value());
    if (!t) return pv::Err(ExtractionError::office(p + " failed: " + t.error().display()));
    // A text of white space only counts as a failure. Otherwise the text is returned untrimmed;
    // the trimming serves the test alone.
    if (trim_unicode_space(t.value()).empty()) return pv::Err(ExtractionError::office(p + " returned empty text"));
    return std::move(t).value();
  } catch (...) {
    return pv::Err(ExtractionError::office(p + " panicked"));
  }
}

}  // namespace

ExtractionResult DocumentExtractor::extract_text(const std::filesystem::path& path) const {
  return office_extract(
      path, "Document extraction", [](pv::Bytes b) { return mangou::open_document_from_bytes(std::move(b)); },
      [](const mangou::Document& d) { return mangou::document_text(d); });
}

ExtractionResult PresentationExtractor::extract_text(const std::filesystem::path& path) const {
  return office_extract(
      path, "Presentation extraction", [](pv::Bytes b) { return mangou::open_presentation_from_bytes(std::move(b)); },
      [](const mangou::Presentation& p) { return mangou::presentation_text(p); });
}

ExtractionResult SpreadsheetExtractor::extract_text(const std::filesystem::path&) const {
  // The file is never opened, so a missing or damaged spreadsheet also gives this sentence and no
  // error.
  return std::string(kSpreadsheetPlaceholder);
}

ExtractionResult TextExtractor::extract_text(const std::filesystem::path& path) const {
  auto data = read_whole_file(path);
  if (!data) return pv::Err(ExtractionError::io(std::move(data).error()));
  std::string bytes = std::move(data).value();
  if (pv::is_valid_utf8(bytes)) return bytes;
  // Bytes that are not valid UTF-8 are all read as Latin-1, so the encoding never causes an error:
  // the byte E9 becomes "é". One invalid byte is enough to switch the whole file to this reading.
  return latin1_to_utf8(bytes);
}

// Audio and image extensions are not recognised here: "wav" would get the text extractor. Callers
// must test is_audio_file first, as extract_text_from_file does.
std::unique_ptr<Extractor> pick_extractor(std::string_view ext) {
  if (ext == "pdf") return std::make_unique<PdfExtractor>();
  if (ext == "doc" || ext == "docx" || ext == "odt") return std::make_unique<DocumentExtractor>();
  if (ext == "xls" || ext == "xlsx" || ext == "xlsb" || ext == "ods") return std::make_unique<SpreadsheetExtractor>();
  if (ext == "ppt" || ext == "pptx" || ext == "odp") return std::make_unique<PresentationExtractor>();
  return std::make_unique<TextExtractor>();
}

bool is_audio_file(const std::filesystem::path& path) {
  auto ext = path_extension(path);
  if (!ext) return false;
  // Lower-casing makes "NOTE.WAV" count as audio, whereas pick_extractor compares the extension as
  // it is given.
  auto lower = to_lower_unicode(*ext);
  return lower == "wav" || lower == "mp3";
}

bool is_image_file(const std::filesystem::path& path) {
  auto ext = path_extension(path);
  if (!ext) return false;
  auto lower = to_lower_unicode(*ext);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "gif" || lower == "webp";
}

}  // namespace parlevox::file_extraction
