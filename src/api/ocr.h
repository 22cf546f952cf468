// Client of the OCR endpoint: a PDF file from the disk in, the text of its
// pages out.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "config/config.h"
#include "pv/base/result.h"
#include "pv/http/client.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::ocr {

// Largest file sent: 100 MiB (a file of exactly this size is sent).
inline constexpr uint64_t kMaxFileSize = 104857600;

class OcrError {
 public:
  struct Io {
    std::error_code code;
  };
  struct Http {
    pv::http::Error error;
  };
  struct Api {
    std::string message;
  };
  struct FileTooLarge {
    uint64_t size = 0;
  };
  using Kind = std::variant<Io, Http, Api, FileTooLarge>;

  explicit OcrError(Kind kind) : kind_(std::move(kind)) {}
  static OcrError io(std::error_code code) { return OcrError(Io{code}); }
  static OcrError http(pv::http::Error e) { return OcrError(Http{std::move(e)}); }
  static OcrError api(std::string message) { return OcrError(Api{std::move(message)}); }
  static OcrError file_too_large(uint64_t size) { return OcrError(FileTooLarge{size}); }

  const Kind& kind() const noexcept { return kind_; }
  // "I/O error: …", "HTTP error: …", "API error: …",
  // "File too large: N bytes (max 100MB)".
  std::string display() const;
  // The variant name and its value's debug form: Api("…"), FileTooLarge(N).
  std::string debug() const;

 private:
  Kind kind_;
};

// What one call reads from the configuration.
struct OcrSettings {
  config::OcrConfig ocr;
  uint64_t http_timeout_secs = 30;  // `[http]` `timeout_secs`
};

pv::runtime::Task<pv::Result<std::string, OcrError>> ocr_extract(std::string path, OcrSettings settings);
// With the process-wide configuration.
pv::runtime::Task<pv::Result<std::string, OcrError>> ocr_extract(std::string path);

// The name of the file part: the path's final component, or "document.pdf"
// when there is none or it is not valid UTF-8.
std::string part_file_name(const std::string& path);

// The console copy of an error body: whole up to 1000 bytes, else its first
// 1000 bytes (cut back to a character boundary) and
// "... [tronqué, N chars total]".
std::string shortened_body(const std::string& body);

}  // namespace parlevox::api::ocr
