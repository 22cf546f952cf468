/*
 * Uploads recorded audio as a multipart form and turns the JSON answer into plain text or a framed
 * French error text. The overloads without settings take them from the process-wide configuration
 * and hand over to those that receive them. A transcription passes through form building, sending,
 * status check, decoding, chunk assembly and a blank check, and the first step that fails ends it.
 * The health check sends through the same kind of client but reports its errors unframed.
 */
#include "api/transcription.h"

#include <fmt/format.h>

#include "api/response_text.h"
#include "config/console.h"
#include "config/load.h"

namespace parlevox::api::transcription {

namespace {

std::string framed(std::string_view text) { return ">>>>>>>>> " + std::string(text) + " <<<<<<<<<<<"; }

}  // namespace

TranscriptionClient new_transcription_client(const config::SpeachesConfig& speakes) {
  auto http = pv::http::Client::with_timeout(pv::http::timeout_of_seconds(speakes.timeout_secs));
  return TranscriptionClient{http ? std::move(http).value() : pv::http::Client()};
}

std::string assemble_transcription_text(const TranscriptionResponse& response) {
  if (!response.chunks || response.chunks->empty()) return response.text;
  std::string out;
  float previous_end = 0.0f;
  for (const auto& chunk : *response.chunks) {
    float start = chunk.timestamp[0];
    // With chunks at 0.0-1.5, 1.8-3.0 and 6.0-7.0, the second follows directly (gap 0.3) and the
    // third gets a break (gap 3.0). The first also gets one, as its start of 0.0 is not after the
    // initial end of 0.0.
    if (previous_end >= start || start - previous_end > 2.0f) out += "\n\n";
    // No space is inserted between chunks, so any spacing comes from the chunk texts themselves.
    out += chunk.text;
    previous_end = chunk.timestamp[1];
  }
  return out;
}

// The client is held by reference while the task is suspended, so it must outlive the task. The
// audio and the settings are taken by value.
pv::runtime::Task<pv::Result<std::string, std::string>> transcribe_audio(pv::Bytes audio,
                                                                         const TranscriptionClient& client,
                                                                         config::SpeachesConfig speakes) {
  // Every upload, a whole recording or a piece of an attached file, is the
  // form's "audio.wav" file.
  pv::http::Multipart form;
  if (auto file = form.file("file", std::move(audio), "audio.wav", "audio/wav"); !file) {
    co_return pv::Err(framed("Erreur : impossible de créer la requête - " + file.error().display()));
  }
  form.text("model", speakes.whisper_model).text("language", speakes.language).text("response_format", "json");
  auto request = pv::http::Request::post(speakes.api_url).multipart(std::move(form));
  // An empty key is not an error: the request goes out without the Authorization header, after a
  // warning.
  if (!speakes.api_key.empty()) {
    request.header("Authorization", "Bearer " + speakes.api_key);
  } else {
    config::console::err("⚠️  Clé API non disponible, transcription sans authentification\n");
  }
  auto sent = co_await client.http_client.send(std::move(request));
  if (!sent) {
    const auto& e = sent.error();
    if (e.is_timeout()) co_return pv::Err(framed("Erreur : timeout - le serveur ne répond pas"));
    if (e.is_connect()) co_return pv::Err(framed("Erreur : connexion refusée - vérifier que Speaches est démarré"));
    co_return pv::Err(framed("Erreur réseau : " + e.display()));
  }
  const pv::http::Response& resp = *sent;
  if (!resp.is_success()) {
    std::string body = error_body_text(resp, "Transcription");
    co_return pv::Err(framed(fmt::format("Erreur HTTP {} : {}", resp.status(), body)));
  }
  // The body can still fail to read after a success status; this is reported like JSON that does
  // not parse.
  auto bytes = resp.bytes();
  if (!bytes) co_return pv::Err(framed("Erreur : réponse JSON invalide - " + bytes.error().display()));
  auto parsed = pv::json::from_str<TranscriptionResponse>(bytes->view());
  if (!parsed) {
    co_return pv::Err(
        framed("Erreur : réponse JSON invalide - " + resp.decode_error(parsed.error().display()).display()));
  }
  std::string text = assemble_transcription_text(*parsed);
  // Silence can give a successful answer with blank text. Making it an error means that a returned
  // text holds at least one character that is not white space.
  if (is_blank(text)) co_return pv::Err(framed("Erreur : audio non transcrit (silence détecté?)"));
  co_return text;
}

pv::runtime::Task<pv::Result<bool, std::string>> health_check(const TranscriptionClient& client,
                                                              std::string health_url) {
  pv::http::Request request = pv::http::Request::get(std::move(health_url));
  request.head_only = true;  // the body is not read
  auto sent = co_await client.http_client.send(std::move(request));
  if (!sent) co_return pv::Err("Erreur réseau health check: " + sent.error().display());
  co_return sent->is_success();
}

TranscriptionClient new_transcription_client() { return new_transcription_client(config::global_config().speakes); }

pv::runtime::Task<pv::Result<std::string, std::string>> transcribe_audio(pv::Bytes audio,
                                                                         const TranscriptionClient& client) {
  config::SpeachesConfig speakes = config::global_config().speakes;
  co_return co_await transcribe_audio(std::move(audio), client, speakes);
}

}  // namespace parlevox::api::transcription
