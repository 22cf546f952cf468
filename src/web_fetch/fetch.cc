#include "web_fetch/fetch.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "config/console.h"
#include "config/load.h"
#include "file_extraction/text.h"
#include "pv/http/client.h"
#include "web_fetch/temp_file.h"

namespace parlevox::web_fetch {
namespace {

constexpr uint64_t kMiB = 1048576;

const RE2& script_re() {
  static const RE2 re("<script[^>]*>.*?</script>");
  return re;
}
const RE2& style_re() {
  static const RE2 re("<style[^>]*>.*?</style>");
  return re;
}
const RE2& tags_re() {
  static const RE2 re("<[^>]+>");
  return re;
}
const RE2& spaces_re() {
  static const RE2 re(" +");
  return re;
}
const RE2& newlines_re() {
  static const RE2 re("\\n\\n+");
  return re;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The media type of a Content-Type value: before ";", trimmed, lower-cased;
// nullopt when the value holds anything but printable ASCII and tabs.
std::optional<std::string> media_type(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  }
  std::string v = header->substr(0, header->find(';'));
  auto b = v.find_first_not_of(" \t");
  auto e = v.find_last_not_of(" \t");
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v;
}

bool ends_with_pdf(std::string url) {
  std::transform(url.begin(), url.end(), url.begin(), [](unsigned char c) { return std::tolower(c); });
  return url.size() >= 4 && url.compare(url.size() - 4, 4, ".pdf") == 0;
}

std::string too_large(std::string_view what, uint64_t bytes, uint64_t max_mb) {
  return std::string(what) + std::to_string(bytes / kMiB) + " Mo (max " + std::to_string(max_mb) + " Mo)";
}

bool over_cap(const pv::http::Error& e) { return e.is_body() && e.detail().rfind("body larger than", 0) == 0; }

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, script_re(), " ");
  RE2::GlobalReplace(&s, style_re(), " ");
  RE2::GlobalReplace(&s, tags_re(), " ");
  replace_all(s, "&nbsp;", " ");
  replace_all(s, "&amp;", "&");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&apos;", "'");
  RE2::GlobalReplace(&s, spaces_re(), " ");
  RE2::GlobalReplace(&s, newlines_re(), "\n\n");
  return std::string(file_extraction::trim_unicode_space(s));
}

std::string page_block(std::string_view url, std::string_view text) {
  std::string out = "\n\n>>>>>>>>>>> contenu web de : ";
  out.append(url)
      .append(" >>>>>>>>>\n")
      .append(text)
      .append("\n>>>>> fin contenu web : ")
      .append(url)
      .append(" >>>>>>>>>>>");
  return out;
}

pv::runtime::Task<pv::Result<std::string, std::string>> fetch_url_text(std::string url, FetchSettings settings) {
  const uint64_t max_mb = settings.limits.max_size_mb;
  // Counted in bytes, a limit beyond what 64 bits hold stays the largest
  // count: wrapping round would turn a huge limit into a tiny one that
  // refuses every page.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = max_mb > kMax / kMiB ? kMax : max_mb * kMiB;

  pv::http::ClientOptions options;
  options.timeout = pv::http::timeout_of_seconds(settings.limits.timeout_secs);
  options.user_agent = "Parlevox/1.0";
  auto client = pv::http::Client::build(std::move(options));
  if (!client) co_return pv::Err("Erreur client HTTP: " + client.error().display());

  auto request = pv::http::Request::get(url);
  // The body is never held beyond twice the limit (a UTF-16 page decodes to
  // half its bytes): anything longer is refused whatever its encoding. An
  // answer without a declared length is otherwise read whole until the time
  // limit, so a fast or endless body could fill the memory with outside
  // input; such a body is refused as too large with the size read so far.
  request.max_body_bytes = limit > (kMax - 16) / 2 ? kMax : limit * 2 + 16;
  auto sent = co_await client.value().send(std::move(request));
  if (!sent) co_return pv::Err("Erreur téléchargement: " + sent.error().display());
  const pv::http::Response& response = sent.value();

  if (response.status() != 200) co_return pv::Err("Code HTTP: " + response.status_display());

  const auto content_type = response.header("Content-Type");
  const auto media = media_type(content_type);
  const bool is_pdf = (media && *media == "application/pdf") || ends_with_pdf(url);

  if (auto declared = response.content_length(); declared && *declared > limit) {
    co_return pv::Err(too_large("Page trop grande: ", *declared, max_mb));
  }

  if (!is_pdf) {
    auto text = response.text();
    if (!text) {
      if (over_cap(text.error()))
        co_return pv::Err(too_large("Page trop grande: ", response.raw_body().size(), max_mb));
      co_return pv::Err("Erreur lecture: " + text.error().display());
    }
    if (text.value().size() > limit) co_return pv::Err(too_large("Page trop grande: ", text.value().size(), max_mb));
    co_return html_to_text(text.value());
  }

  config::console::out("📄 URL détectée comme PDF : " + url + "\n");
  auto bytes = response.bytes();
  if (!bytes) {
    if (over_cap(bytes.error())) co_return pv::Err(too_large("PDF trop grand: ", response.raw_body().size(), max_mb));
    co_return pv::Err("Erreur lecture: " + bytes.error().display());
  }
  if (bytes.value().size() > limit) co_return pv::Err(too_large("PDF trop grand: ", bytes.value().size(), max_mb));

  const std::string name = "parlevox_pdf_" + std::to_string(unix_millis_now()) + ".pdf";
  auto file = PrivateTempFile::create(
      name, std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size()));
  if (!file) co_return pv::Err("Erreur écriture fichier temporaire: " + file.error());
  PrivateTempFile temp = std::move(file).value();

  config::console::out("⚠️  Extraction locale PDF désactivée, tentative OCR...\n");
  std::optional<pv::Result<std::string, api::ocr::OcrError>> ocr;
  if (settings.ocr) {
    ocr.emplace(co_await api::ocr::ocr_extract(temp.path().string(), *settings.ocr));
  } else {
    ocr.emplace(co_await api::ocr::ocr_extract(temp.path().string()));
  }
  temp.remove();
  if (ocr->has_value()) {
    config::console::out("✅ Extraction OCR réussie\n");
    co_return std::move(*ocr).value();
  }
  config::console::err("❌ Extraction OCR échouée : " + ocr->error().debug() + "\n");
  co_return pv::Err(std::string("Extraction PDF échouée (OCR uniquement - extraction locale désactivée)"));
}

pv::runtime::Task<pv::Result<std::string, std::string>> fetch_url_text(std::string url) {
  const auto& cfg = config::CONFIG();
  FetchSettings settings{cfg.web_fetch, std::nullopt};
  co_return co_await fetch_url_text(std::move(url), std::move(settings));
}

}  // namespace parlevox::web_fetch
