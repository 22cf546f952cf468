// Client of the audio-transcription endpoint, the assembly of its timed
// chunks into text, and the transcription service's health check.
#pragma once

#include <string>

#include "api/types.h"
#include "config/config.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"
#include "pv/http/client.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::transcription {

// The HTTP client of transcriptions, with the `[speakes]` time limit. It
// holds no key: the key is read from the configuration at every request.
struct TranscriptionClient {
  pv::http::Client http_client;
};

// Never fails: a client that cannot get the time limit is replaced by a
// default one.
TranscriptionClient new_transcription_client(const config::SpeachesConfig& speakes);
TranscriptionClient new_transcription_client();

// Uploads the audio as "audio.wav" (audio/wav) with the model, the language
// and response_format "json"; returns the text or an error text framed by
// ">>>>>>>>> " and " <<<<<<<<<<<".
pv::runtime::Task<pv::Result<std::string, std::string>> transcribe_audio(pv::Bytes audio,
                                                                         const TranscriptionClient& client,
                                                                         config::SpeachesConfig speakes);
// With the `[speakes]` settings of the process-wide configuration.
pv::runtime::Task<pv::Result<std::string, std::string>> transcribe_audio(pv::Bytes audio,
                                                                         const TranscriptionClient& client);

// The text of an answer: `text` when there is no chunk, else the chunk texts
// in order, each preceded by "\n\n" when it starts at or before the end of
// the previous one (0.0 before the first) or more than 2.0 s after it.
std::string assemble_transcription_text(const TranscriptionResponse& response);

// GET of the health URL: true for a status 200 to 299, false for any other;
// a failed send gives "Erreur réseau health check: " + the error.
pv::runtime::Task<pv::Result<bool, std::string>> health_check(const TranscriptionClient& client,
                                                              std::string health_url);

}  // namespace parlevox::api::transcription
