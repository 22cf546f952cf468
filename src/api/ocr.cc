#include "api/ocr.h"

#include "pv/base/debug.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "api/response_text.h"
#include "api/types.h"
#include "config/console.h"
#include "config/load.h"

namespace parlevox::api::ocr {

namespace {

std::string debug_quoted(std::string_view s) { return pv::debug_string(s); }

struct FileBytes {
  std::error_code error;
  uint64_t size = 0;
  bool too_large = false;
  std::string data;
};

// The size check and the read, done on the blocking pool.
FileBytes read_pdf(const std::string& path) {
  FileBytes out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out.error = std::error_code(errno, std::system_category());
    return out;
  }
  out.size = static_cast<uint64_t>(st.st_size);
  if (out.size > kMaxFileSize) {
    out.too_large = true;
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = std::error_code(errno, std::system_category());
    return out;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::error_code(errno, std::system_category());
      break;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string OcrError::display() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Io>) {
          return "I/O error: " + k.code.message();
        } else if constexpr (std::is_same_v<K, Http>) {
          return "HTTP error: " + k.error.display();
        } else if constexpr (std::is_same_v<K, Api>) {
          return "API error: " + k.message;
        } else {
          return fmt::format("File too large: {} bytes (max 100MB)", k.size);
        }
      },
      kind_);
}

std::string OcrError::debug() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Io>) {
          return fmt::format("Io(Os {{ code: {}, message: {} }})", k.code.value(), debug_quoted(k.code.message()));
        } else if constexpr (std::is_same_v<K, Http>) {
          return "Http(" + k.error.debug() + ")";
        } else if constexpr (std::is_same_v<K, Api>) {
          return "Api(" + debug_quoted(k.message) + ")";
        } else {
          return fmt::format("FileTooLarge({})", k.size);
        }
      },
      kind_);
}

std::string part_file_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "document.pdf";
  return name;
}

std::string shortened_body(const std::string& body) {
  if (body.size() <= 1000) return body;
  size_t cut = 1000;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... [tronqué, {} chars total]", body.substr(0, cut), body.size());
}

pv::runtime::Task<pv::Result<std::string, OcrError>> ocr_extract(std::string path, OcrSettings settings) {
  const config::OcrConfig& cfg = settings.ocr;
  config::console::err(fmt::format("🔍 OCR: Début extraction pour {}\n", path));
  if (cfg.api_key.empty()) {
    OcrError e = OcrError::api("API key not found: Clé API non initialisée");
    config::console::err(fmt::format("❌ OCR: {}\n", e.display()));
    co_return pv::Err(std::move(e));
  }
  config::console::err("✅ OCR: Clé API récupérée\n");

  // The job captures only a pointer: g++ 12 may destroy the job object twice
  // inside spawn_blocking, which is harmless only for trivial captures. The
  // frame outlives the job, since it waits for it.
  const std::string* path_ptr = &path;
  auto job = [path_ptr] { return read_pdf(*path_ptr); };
  auto read = co_await pv::runtime::spawn_blocking(std::move(job));
  if (!read) co_return pv::Err(OcrError::io(std::make_error_code(std::errc::io_error)));
  FileBytes file = std::move(read).value();
  if (file.error) co_return pv::Err(OcrError::io(file.error));
  if (file.too_large) co_return pv::Err(OcrError::file_too_large(file.size));

  std::string name = part_file_name(path);
  config::console::out(fmt::format("🔍 OCR: Envoi requête pour {} ({} bytes)\n", name, file.size));
  config::console::out(fmt::format("🔍 OCR: Modèle = {}\n", cfg.default_model));
  config::console::out(fmt::format("🔍 OCR: URL = {}\n", cfg.api_url));
  config::console::out(fmt::format("🔍 OCR: DPI = {}\n", cfg.dpi));

  auto client = pv::http::Client::with_timeout(pv::http::timeout_of_seconds(settings.http_timeout_secs));
  if (!client) co_return pv::Err(OcrError::http(client.error()));
  pv::http::Multipart form;
  if (auto part = form.file("file", pv::Bytes::from_string(std::move(file.data)), name, "application/pdf"); !part)
    co_return pv::Err(OcrError::http(part.error()));
  form.text("model", cfg.default_model).text("dpi", std::to_string(cfg.dpi)).text("prompt", cfg.prompt);

  config::console::out("🔍 OCR: Envoi de la requête POST multipart...\n");
  auto sent = co_await client->send(
      pv::http::Request::post(cfg.api_url).header("Authorization", "Bearer " + cfg.api_key).multipart(std::move(form)));
  if (!sent) co_return pv::Err(OcrError::http(sent.error()));
  const pv::http::Response& resp = *sent;
  std::string status = resp.status_display();
  config::console::out(fmt::format("🔍 OCR: Code HTTP reçu = {}\n", status));

  if (!resp.is_success()) {
    std::string body = error_body_text(resp, "OCR");
    config::console::err(fmt::format("❌ OCR: Erreur HTTP {} - {}\n", status, shortened_body(body)));
    co_return pv::Err(OcrError::api("HTTP " + status + " - " + body));
  }
  auto text = resp.text();
  if (!text) co_return pv::Err(OcrError::http(text.error()));
  auto parsed = pv::json::from_str<OcrResponse>(*text);
  if (!parsed) co_return pv::Err(OcrError::api("Erreur parsing JSON: " + parsed.error().display()));
  std::string joined;
  for (size_t i = 0; i < parsed->data.size(); ++i) {
    if (i) joined += "\n\n";
    joined += parsed->data[i].content;
  }
  if (is_blank(joined)) co_return pv::Err(OcrError::api("OCR n'a extrait aucun texte"));
  co_return joined;
}

pv::runtime::Task<pv::Result<std::string, OcrError>> ocr_extract(std::string path) {
  const config::Config& cfg = config::global_config();
  OcrSettings settings{cfg.ocr, cfg.http.timeout_secs};
  co_return co_await ocr_extract(std::move(path), std::move(settings));
}

}  // namespace parlevox::api::ocr
