#include "api/embeddings.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/response_text.h"
#include "config/load.h"

namespace parlevox::api::embeddings {

namespace {

constexpr uint64_t kDefaultBatchSize = 10;

pv::runtime::Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

pv::Result<EmbeddingsClient, std::string> new_embeddings_client(const config::EmbeddingsConfig& section) {
  if (section.api_key.empty()) return pv::Err(std::string("Clé API non initialisée"));
  auto http = pv::http::Client::with_timeout(pv::http::timeout_of_seconds(section.timeout_secs));
  if (!http) return pv::Err("Erreur de configuration du client HTTP: " + http.error().display());
  EmbeddingsClient client{section, std::chrono::milliseconds(1000), std::move(http).value(), 3};
  return client;
}

std::vector<std::vector<std::string>> split_into_batches(std::optional<uint64_t> batch_size,
                                                         std::vector<std::string> texts) {
  // A size of 0 cannot cut anything; it is taken as the default size.
  uint64_t size = batch_size.value_or(kDefaultBatchSize);
  if (size == 0) size = kDefaultBatchSize;
  std::vector<std::vector<std::string>> batches;
  for (size_t i = 0; i < texts.size(); i += size) {
    size_t end = std::min<size_t>(texts.size(), i + size);
    batches.emplace_back(std::make_move_iterator(texts.begin() + i), std::make_move_iterator(texts.begin() + end));
  }
  return batches;
}

pv::runtime::Task<pv::Result<std::vector<std::vector<float>>, std::string>> generate_embeddings(
    const EmbeddingsClient& client, std::vector<std::string> texts) {
  const auto& cfg = client.config;
  fmt::print("Starting to generate embeddings for {} texts\n", texts.size());
  std::vector<std::vector<float>> result;
  if (texts.empty()) co_return result;
  auto batches = split_into_batches(cfg.batch_size, std::move(texts));
  fmt::print("Divided texts into {} batches\n", batches.size());
  const size_t m = batches.size();
  for (size_t i = 0; i < m; ++i) {
    auto start = std::chrono::steady_clock::now();
    fmt::print("📤 Requête {}/{} → API Embeddings (batch de {} textes)\n", i + 1, m, batches[i].size());
    std::string url = trim_trailing_slashes(cfg.api_url);
    EmbeddingRequest request{std::move(batches[i]), cfg.model, cfg.dimensions, std::string("float")};
    std::string body = pv::json::to_string(request);
    fmt::print("Sending request to: {}\n", url);
    if (cfg.api_key.empty()) co_return pv::Err(std::string("Clé API non initialisée"));

    std::optional<pv::http::Response> response;
    uint32_t attempts = 0;
    while (!response) {
      auto sent = co_await client.http_client.send(pv::http::Request::post(url)
                                                       .header("Authorization", "Bearer " + cfg.api_key)
                                                       .header("Content-Type", "application/json")
                                                       .json(body));
      if (sent) {
        response = std::move(sent).value();
        break;
      }
      ++attempts;
      std::string error = sent.error().display();
      fmt::print("Request failed (attempt {}/{}): {}\n", attempts, client.max_retries, error);
      if (attempts >= client.max_retries) {
        co_return pv::Err(fmt::format("Échec de la requête après {} tentatives: {}", client.max_retries, error));
      }
      co_await pause(client.retry_delay);
    }
    fmt::print("Request successful\n");

    if (!response->is_success()) {
      std::string status = response->status_display();
      std::string text = error_body_text(*response, "Embeddings");
      auto api_error = pv::json::from_str<ApiError>(text);
      if (api_error) co_return pv::Err(fmt::format("Erreur API ({}): {}", status, api_error->message));
      co_return pv::Err(fmt::format("Erreur HTTP {} : {}", status, text));
    }
    auto bytes = response->bytes();
    if (!bytes) co_return pv::Err("Erreur de parsing de la réponse JSON: " + bytes.error().display());
    auto parsed = pv::json::from_str<EmbeddingResponse>(bytes->view());
    if (!parsed) {
      co_return pv::Err("Erreur de parsing de la réponse JSON: " +
                        response->decode_error(parsed.error().display()).display());
    }
    auto& data = parsed->data;
    std::stable_sort(data.begin(), data.end(),
                     [](const EmbeddingData& a, const EmbeddingData& b) { return a.index < b.index; });
    fmt::print("   ✅ Reçu {} embeddings (dim: {}) en {}\n", data.size(),
               data.empty() ? 0 : data.front().embedding.size(),
               format_elapsed(std::chrono::steady_clock::now() - start));
    for (auto& d : data) result.push_back(std::move(d.embedding));
    if (i + 1 < m) co_await pause(std::chrono::milliseconds(cfg.request_delay_ms));
  }
  fmt::print("Successfully generated {} embeddings\n", result.size());
  co_return result;
}

pv::runtime::Task<pv::Result<std::vector<float>, std::string>> generate_embedding(const EmbeddingsClient& client,
                                                                                  std::string text,
                                                                                  const char* unexpected_count) {
  fmt::print("Generating embedding for text of length: {}\n", text.size());
  std::vector<std::string> one;
  one.push_back(text);
  auto vectors = co_await generate_embeddings(client, std::move(one));
  if (!vectors) co_return pv::Err(std::move(vectors).error());
  if (vectors->size() != 1) co_return pv::Err(std::string(unexpected_count));
  fmt::print("Successfully generated embedding of length: {}\n", vectors->front().size());
  co_return std::move(vectors->front());
}

pv::Result<EmbeddingsClient, std::string> new_embeddings_client() {
  return new_embeddings_client(config::global_config().embeddings);
}

}  // namespace parlevox::api::embeddings
