// The service's own document collections: listing them, searching them, and
// the text block that carries the hits into a chat request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "pv/base/result.h"
#include "pv/runtime/runtime.h"
#include "rag/etalab_collection.h"

namespace parlevox::rag::etalab_collections {

// The JSON records of both requests live with the other service records.
using api::ChunkData;
using api::ChunkMetadata;
using api::CollectionsResponse;
using api::EtalabCollectionRaw;
using api::SearchRequest;
using api::SearchResponse;
using api::SearchResult;

// ---------------------------------------------------------------- operations

// Whole-request time limit of both requests.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};

// The key of both requests: the environment variable ALBERT_API_KEY; missing
// or not valid UTF-8 gives the empty text.
std::string albert_api_key();

// GET of the collections list.
pv::runtime::Task<pv::Result<std::vector<EtalabCollection>, std::string>> fetch_collections(
    std::string url, std::string api_key, std::chrono::milliseconds timeout = kRequestTimeout);

// POST of a semantic search; the hits come back in the service's order.
pv::runtime::Task<pv::Result<std::vector<SearchResult>, std::string>> search_collections(
    std::string url, std::string api_key, std::string prompt, std::vector<uint32_t> collection_ids, int64_t limit,
    std::chrono::milliseconds timeout = kRequestTimeout);

// The text block that the send road places into the chat request; empty for
// no hit.
std::string format_search_results(std::vector<SearchResult> results);

// After a successful listing: the selected identifiers that name a listed
// collection, in the user's order.
std::vector<uint32_t> keep_listed_selection(const std::vector<uint32_t>& selected,
                                            const std::vector<EtalabCollection>& listed);

// The search text as the console line shows it: its first 50 bytes when it
// is at least that long and byte 50 begins a character, else the whole text.
std::string shown_prompt(const std::string& prompt);

}  // namespace parlevox::rag::etalab_collections
