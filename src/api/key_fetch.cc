#include "api/key_fetch.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "config/build_settings.h"
#include "config/console.h"
#include "pv/http/client.h"

namespace parlevox::api::key_fetch {

namespace console = parlevox::config::console;

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with the padding required and the unused bits zero.
std::optional<std::string> decode_base64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last) {
      if (s[i + 3] == '=') pad = (s[i + 2] == '=') ? 2 : 1;
    }
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = sextet(s[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2) {
      if ((v[1] & 0x0F) != 0) return std::nullopt;
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    } else if (pad == 1) {
      if ((v[2] & 0x03) != 0) return std::nullopt;
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
    } else {
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
      out.push_back(static_cast<char>(((v[2] & 0x03) << 6) | v[3]));
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

uint8_t xor_byte_of(const Options& options) { return options.xor_byte.value_or(config::build::kKeyXorByte); }

}  // namespace

Options& default_options() {
  static Options options;
  return options;
}

pv::Result<HttpAnswer, GetFailure> http_get(const std::string& url, std::chrono::milliseconds limit) {
  // A client of its own per download, with no header, user agent or
  // credential of its own; the limit bounds the whole exchange.
  auto client = pv::http::Client::with_timeout(limit);
  if (!client) return pv::Err(GetFailure{GetFailure::Stage::Client, client.error().display()});
  auto response = client->send_blocking(pv::http::Request::get(url));
  if (!response) return pv::Err(GetFailure{GetFailure::Stage::Request, response.error().display()});
  HttpAnswer answer;
  answer.status = response->status();
  if (!response->is_success()) return answer;
  auto text = response->text();
  if (!text) return pv::Err(GetFailure{GetFailure::Stage::Body, text.error().display()});
  answer.body = std::move(text).value();
  return answer;
}

pv::Result<std::string, std::string> download_key_file(const std::string& key_url, const Options& options) {
  const HttpGet& get = options.get ? options.get : HttpGet(http_get);
  auto answer = get(key_url, options.time_limit);
  if (!answer) {
    const GetFailure& f = answer.error();
    switch (f.stage) {
      case GetFailure::Stage::Client:
        return pv::Err("Échec de la création du client HTTP : " + f.description);
      case GetFailure::Stage::Request:
        return pv::Err("Échec de la requête HTTP : " + f.description);
      case GetFailure::Stage::Body:
        return pv::Err("Échec de la lecture de la réponse : " + f.description);
    }
  }
  uint16_t status = answer->status;
  if (status < 200 || status > 299) {
    auto reason = pv::http::canonical_reason(status);
    return pv::Err("Erreur HTTP : " + std::to_string(status) + " " +
                   (reason ? std::string(*reason) : std::string("Unknown Status")));
  }
  return std::move(answer->body);
}

pv::Result<std::string, std::string> fetch_key_file_on_thread(const std::string& key_url, const Options& options) {
  std::optional<pv::Result<std::string, std::string>> result;
  std::string panic;
  bool panicked = false;
  try {
    std::thread worker([&] {
      try {
        result.emplace(download_key_file(key_url, options));
      } catch (const std::exception& e) {
        panicked = true;
        panic = e.what();
      } catch (...) {
        panicked = true;
        panic = "panic inconnu";
      }
    });
    worker.join();
  } catch (const std::exception& e) {
    // The worker could not be started: the download did not take place.
    return pv::Err("Échec du démarrage du thread de récupération : " + std::string(e.what()));
  }
  if (panicked || !result) {
    if (panic.empty()) panic = "panic inconnu";
    console::err("⚠️  Key Fetch: Thread de récupération a panic: " + panic + "\n");
    return pv::Err("Thread panic: " + panic);
  }
  return std::move(*result);
}

std::optional<std::string> decode_key_file(std::string_view body, uint8_t xor_byte) {
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  auto bytes = decode_base64(body);
  if (!bytes) return std::nullopt;
  for (char& c : *bytes) c = static_cast<char>(static_cast<uint8_t>(c) ^ xor_byte);
  if (bytes->empty() || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::string encode_key_file(std::string_view key, uint8_t xor_byte) {
  std::string scrambled(key);
  for (char& c : scrambled) c = static_cast<char>(static_cast<uint8_t>(c) ^ xor_byte);
  return encode_base64(scrambled);
}

std::string resolve_api_key(const std::string& key_url, const std::string& variable_name, const Options& options) {
  // No key server configured: the environment decides, without a word about
  // the download.
  if (!key_url.empty()) {
    auto body = fetch_key_file_on_thread(key_url, options);
    if (!body) {
      console::out("Récupération URL échouée (" + key_url + ") : " + body.error() + "\n");
    } else if (auto key = decode_key_file(*body, xor_byte_of(options))) {
      console::out("Clé API récupérée depuis " + key_url + " et déchiffrée avec succès\n");
      return std::move(*key);
    }
  }
  const char* value = variable_name.empty() ? nullptr : std::getenv(variable_name.c_str());
  if (value && valid_utf8(value)) {
    console::out("Clé API chargée depuis la variable d'environnement " + variable_name + "\n");
    return value;
  }
  console::err("Variable d'environnement " + variable_name + " non trouvée\n");
  return {};
}

}  // namespace parlevox::api::key_fetch
