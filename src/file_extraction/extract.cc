/*
 * Takes one file through the checks, the extractor and, for PDF, the OCR fallback. The audio and
 * size checks come first, before any content is read. The extractor's result, text or error, is
 * kept while OCR runs, so that it can still be returned if OCR fails. The overload without
 * settings passes default ones to the other.
 */
#include "file_extraction/extract.h"

#include <system_error>

#include "file_extraction/text.h"

namespace parlevox::file_extraction {

pv::runtime::Task<ExtractionResult> extract_text_from_file(std::filesystem::path path, ExtractSettings settings) {
  if (is_audio_file(path)) {
    co_return pv::Err(ExtractionError::io(
        IoError::with_message(std::errc::invalid_argument, "Les fichiers audio doivent être traités séparément")));
  }
  // A file without an extension is treated as plain text.
  const std::string extension = path_extension(path).value_or("txt");

  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // When the size cannot be read, this check is skipped and the extractor reports what is wrong
  // with the file.
  if (!ec && size > kMaxFileSize) {
    co_return pv::Err(ExtractionError::io(IoError::with_message(
        std::errc::illegal_byte_sequence, "File too large: " + std::to_string(size) + " bytes (max 100MB)")));
  }

  // The extractors block: they run on the blocking pool while this task waits.
  auto job = [path, extension, pdf = settings.pdf]() -> ExtractionResult {
    // PDF is handled apart because pick_extractor builds a PdfExtractor with default options,
    // which would lose the caller's time-out and limits. The job owns copies of what it uses, as
    // it runs on another thread.
    if (extension == "pdf") return PdfExtractor(pdf).extract_text(path);
    return pick_extractor(extension)->extract_text(path);
  };
  auto joined = co_await pv::runtime::spawn_blocking(std::move(job));
  ExtractionResult result = joined.has_value()
                                ? std::move(joined).value()
                                : ExtractionResult(pv::Err(ExtractionError::pdf("PDF extraction panicked")));
  // A job that ended without a result first gets the PDF message; for other extensions it is
  // replaced by an I/O error carrying the job's own message.
  if (!joined.has_value() && extension != "pdf") {
    result = pv::Err(ExtractionError::io(IoError::with_message(std::errc::io_error, joined.error().message)));
  }

  if (extension != "pdf") co_return result;
  if (result.has_value() && !trim_unicode_space(result.value()).empty()) co_return result;

  // Optional, because the result is only built inside one of the two branches below.
  std::optional<pv::Result<std::string, api::ocr::OcrError>> ocr;
  if (settings.ocr) {
    ocr.emplace(co_await api::ocr::ocr_extract(path.string(), *settings.ocr));
  } else {
    ocr.emplace(co_await api::ocr::ocr_extract(path.string()));
  }
  if (ocr->has_value()) co_return std::move(*ocr).value();
  co_return result;
}

pv::runtime::Task<ExtractionResult> extract_text_from_file(std::filesystem::path path) {
  // Named, not a temporary inside the co_await: g++ 12 would destroy it twice.
  ExtractSettings settings;
  auto task = extract_text_from_file(std::move(path), std::move(settings));
  co_return co_await std::move(task);
}

}  // namespace parlevox::file_extraction
