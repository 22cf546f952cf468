// The one entry that turns a file on the disk into text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "api/ocr.h"
#include "file_extraction/extractor.h"
#include "pv/runtime/runtime.h"

namespace parlevox::file_extraction {

// Largest file extracted: 100 MiB (a file of exactly this size is accepted).
inline constexpr uint64_t kMaxFileSize = 104857600;

struct ExtractSettings {
  // The OCR client's settings; the process-wide configuration when unset.
  std::optional<api::ocr::OcrSettings> ocr;
  // How PDF files are read.
  PdfHelperOptions pdf;
};

// Refuses audio files and files above 100 MiB, runs the extractor chosen by
// the extension (on the blocking pool) and, for ".pdf" files whose text is
// missing or blank, asks the OCR service instead; when OCR fails too the
// extractor's own result is returned.
pv::runtime::Task<ExtractionResult> extract_text_from_file(std::filesystem::path path, ExtractSettings settings);
pv::runtime::Task<ExtractionResult> extract_text_from_file(std::filesystem::path path);

}  // namespace parlevox::file_extraction
