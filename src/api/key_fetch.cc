#include "api/key_fetch.h"

#include <cstdlib>
#include <exception>
#include <thread>

#include "config/build_settings.h"
#include "config/console.h"
#include "pv/base/base64.h"
#include "pv/base/utf8.h"
#include "pv/http/client.h"

namespace parlevox::api::key_fetch {

namespace console = parlevox::config::console;

namespace {

bool valid_utf8(std::string_view s) { return pv::is_valid_utf8(s); }

std::optional<std::string> decode_base64(std::string_view s) { return pv::base64_decode(s); }
std::string encode_base64(std::string_view bytes) { return pv::base64_encode(bytes); }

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
  // An empty URL goes the same way: the HTTP layer refuses it at once.
  auto body = fetch_key_file_on_thread(key_url, options);
  if (!body) {
    console::out("Récupération URL échouée (" + key_url + ") : " + body.error() + "\n");
  } else if (auto key = decode_key_file(*body, xor_byte_of(options))) {
    console::out("Clé API récupérée depuis " + key_url + " et déchiffrée avec succès\n");
    return std::move(*key);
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
