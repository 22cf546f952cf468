// The text extractors, chosen by the file's extension.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_extraction/error.h"
#include "pv/base/result.h"

namespace parlevox::file_extraction {

using ExtractionResult = pv::Result<std::string, ExtractionError>;

// The sentence that stands for a spreadsheet's content.
inline constexpr std::string_view kSpreadsheetPlaceholder = "Extraction de tableur : fonctionnalité à venir";

class Extractor {
 public:
  virtual ~Extractor() = default;
  // Reads the file at `path` and returns its text (untrimmed). Blocking.
  virtual ExtractionResult extract_text(const std::filesystem::path& path) const = 0;
};

// How the PDF helper program is run.
struct PdfHelperOptions {
  // The helper program; empty: next to the running program, else the one of the build.
  std::filesystem::path program;
  // The helper is killed when it runs longer than this.
  std::chrono::milliseconds timeout{60000};
  // Address-space and CPU-time limits the helper applies to itself.
  uint64_t memory_limit_bytes = 2ull << 30;
  uint64_t cpu_limit_secs = 60;
};

// The helper program used when no other is given: "parlevox_pdf_helper" in
// the directory of the running program when it exists there, else the path
// the build placed it at.
std::filesystem::path default_pdf_helper();

class PdfExtractor : public Extractor {
 public:
  PdfExtractor() = default;
  explicit PdfExtractor(PdfHelperOptions options) : options_(std::move(options)) {}
  ExtractionResult extract_text(const std::filesystem::path& path) const override;

 private:
  PdfHelperOptions options_;
};

class DocumentExtractor : public Extractor {
 public:
  ExtractionResult extract_text(const std::filesystem::path& path) const override;
};

class PresentationExtractor : public Extractor {
 public:
  ExtractionResult extract_text(const std::filesystem::path& path) const override;
};

class SpreadsheetExtractor : public Extractor {
 public:
  ExtractionResult extract_text(const std::filesystem::path& path) const override;
};

class TextExtractor : public Extractor {
 public:
  ExtractionResult extract_text(const std::filesystem::path& path) const override;
};

// "pdf" → PDF; "doc", "docx", "odt" → document; "xls", "xlsx", "xlsb", "ods"
// → spreadsheet; "ppt", "pptx", "odp" → presentation; anything else → text.
// Exact, case-sensitive comparison.
std::unique_ptr<Extractor> pick_extractor(std::string_view extension);

// The extension, lower-cased, is "wav" or "mp3".
bool is_audio_file(const std::filesystem::path& path);
// The extension, lower-cased, is "jpg", "jpeg", "png", "gif" or "webp".
bool is_image_file(const std::filesystem::path& path);

}  // namespace parlevox::file_extraction
