#include "rag/embeddings_api.h"

#include <fmt/format.h>

#include "config/console.h"

namespace parlevox::rag::embeddings_api {

namespace console = config::console;

pv::runtime::Task<pv::Result<database::EmbeddingsMap, std::string>> embed_chunks_with(
    const api::embeddings::EmbeddingsClient& client, std::vector<DocumentChunk> chunks) {
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(c.text);
  console::out(fmt::format("Extracted {} text samples for embedding\n", texts.size()));
  auto vectors = co_await api::embeddings::generate_embeddings(client, std::move(texts));
  if (!vectors) co_return pv::Err(std::move(vectors).error());
  console::out(fmt::format("Received embeddings for {} text samples\n", vectors->size()));
  database::EmbeddingsMap map;
  for (size_t i = 0; i < chunks.size() && i < vectors->size(); ++i)
    map.insert_or_assign(chunks[i].id, std::move((*vectors)[i]));
  console::out(fmt::format("Successfully generated embeddings for {} chunks\n", map.size()));
  co_return map;
}

pv::runtime::Task<pv::Result<database::EmbeddingsMap, std::string>> embed_chunks(std::vector<DocumentChunk> chunks) {
  console::out(fmt::format("Generating embeddings for {} chunks\n", chunks.size()));
  auto client = api::embeddings::new_embeddings_client();
  if (!client) co_return pv::Err(std::move(client).error());
  console::out("Embeddings client created successfully\n");
  co_return co_await embed_chunks_with(*client, std::move(chunks));
}

}  // namespace parlevox::rag::embeddings_api
