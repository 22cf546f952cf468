// The effects of local document retrieval: indexing a folder into the
// vector database and searching it for a question.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "bridge/global_state.h"
#include "core/effect.h"

namespace parlevox::bridge::effects {

// Pauses of an indexing run: before the walk, and after each file's progress.
struct IndexingPauses {
  std::chrono::milliseconds start{100};
  std::chrono::milliseconds per_file{50};
};

// Indexes the new and changed documents of `folder` into the
// "document_chunks" table of the database inside it; reports progress and
// ends with one RagIndexingFinished.
boost::asio::awaitable<void> rag_indexing_effect(std::string folder, EffectContext& ctx, IndexingPauses pauses = {});

// Retrieves the chunks nearest to the query; ends with one LocalRagResults
// or LocalRagFailed.
boost::asio::awaitable<void> local_rag_search_effect(core::effect::SearchLocalRag search, EffectContext& ctx);

// The query as shown on the console: whole when at most 100 bytes long,
// else its whole characters within the first 100 bytes and "...".
std::string query_preview(const std::string& query);

// The progress of an indexing run when file `index` of `count` starts.
float file_progress(size_t index, size_t count);

}  // namespace parlevox::bridge::effects
