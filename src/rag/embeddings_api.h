// Vectors for the chunks of an indexing run, through the service's
// embeddings endpoint.
#pragma once

#include <string>
#include <vector>

#include "api/embeddings.h"
#include "pv/base/result.h"
#include "pv/runtime/runtime.h"
#include "rag/chunk_table.h"
#include "rag/chunking.h"

namespace parlevox::rag::embeddings_api {

// The vectors of the chunks' texts, by chunk id. The client comes from the
// process-wide configuration; its errors are returned as they are. When the
// service answers fewer vectors than texts, the chunks beyond them get no
// entry (the insertion then names the first of them).
pv::runtime::Task<pv::Result<database::EmbeddingsMap, std::string>> embed_chunks(std::vector<DocumentChunk> chunks);

// The same with a given client.
pv::runtime::Task<pv::Result<database::EmbeddingsMap, std::string>> embed_chunks_with(
    const api::embeddings::EmbeddingsClient& client, std::vector<DocumentChunk> chunks);

}  // namespace parlevox::rag::embeddings_api
