// Web pages named in messages and in the profile: download and plain text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/ocr.h"
#include "config/config.h"
#include "pv/base/result.h"
#include "pv/runtime/runtime.h"

namespace parlevox::web_fetch {

// The text of an HTML (or any other) text: one-line script and style
// elements and every tag become a blank, seven entities are decoded, runs of
// blanks and of line feeds shrink, white space is trimmed.
std::string html_to_text(std::string_view html);

struct FetchSettings {
  config::WebFetchConfig limits;
  // The OCR client's settings for PDF answers; the process-wide configuration when unset.
  std::optional<api::ocr::OcrSettings> ocr;
};

// Downloads the address within the `[web_fetch]` time and size limits and
// returns its text, or the French error text. PDF answers are read by OCR.
pv::runtime::Task<pv::Result<std::string, std::string>> fetch_url_text(std::string url, FetchSettings settings);
// With the process-wide configuration.
pv::runtime::Task<pv::Result<std::string, std::string>> fetch_url_text(std::string url);
inline pv::runtime::Task<pv::Result<std::string, std::string>> fetch_url(std::string url) {
  return fetch_url_text(std::move(url));
}

// The block that carries a page's text into a message.
std::string page_block(std::string_view url, std::string_view text);

}  // namespace parlevox::web_fetch
