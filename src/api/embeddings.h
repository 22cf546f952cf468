// Client of the embeddings endpoint: texts in, one vector of 32-bit floats
// per text out, sent in batches with retried sends and spaced requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "config/config.h"
#include "pv/base/result.h"
#include "pv/http/client.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::embeddings {

struct EmbeddingsClient {
  // A copy of `[embeddings]` (with its key) taken when the client is built.
  config::EmbeddingsConfig config;
  // Pause before a new attempt after a failed send.
  std::chrono::milliseconds retry_delay{1000};
  pv::http::Client http_client;
  // Send attempts per batch.
  uint32_t max_retries = 3;
};

// An empty key gives "Clé API non initialisée"; a client that cannot get the
// time limit gives "Erreur de configuration du client HTTP: " + its error.
pv::Result<EmbeddingsClient, std::string> new_embeddings_client(const config::EmbeddingsConfig& section);
// The same from the process-wide configuration.
pv::Result<EmbeddingsClient, std::string> new_embeddings_client();

// Consecutive batches of `batch_size` texts (10 when unset or 0), in order.
std::vector<std::vector<std::string>> split_into_batches(std::optional<uint64_t> batch_size,
                                                         std::vector<std::string> texts);

// One vector per text, in the order of the texts, or an error text.
pv::runtime::Task<pv::Result<std::vector<std::vector<float>>, std::string>> generate_embeddings(
    const EmbeddingsClient& client, std::vector<std::string> texts);

// The vector of one text. An answer with another number of vectors than one
// fails with `unexpected_count`: the client's own text by default; the local
// search's task words it in the plural.
inline constexpr const char* kUnexpectedEmbeddingCount = "Nombre inattendu d'embeddings retourné";
inline constexpr const char* kUnexpectedQueryEmbeddingCount = "Nombre inattendu d'embeddings retournés";
pv::runtime::Task<pv::Result<std::vector<float>, std::string>> generate_embedding(
    const EmbeddingsClient& client, std::string text, const char* unexpected_count = kUnexpectedEmbeddingCount);

}  // namespace parlevox::api::embeddings
