// Chunks of local documents and their metadata.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace parlevox::rag::chunking {

// Metadata of one chunk of a local document.
struct ChunkMetadata {
  std::optional<std::string> filename;
  std::optional<int32_t> page_number;
  int32_t chunk_number = 0;
  uint64_t start_pos = 0;
  uint64_t end_pos = 0;
  std::map<std::string, std::string> extra;

  friend bool operator==(const ChunkMetadata&, const ChunkMetadata&) = default;
};

}  // namespace parlevox::rag::chunking

namespace parlevox::rag {

// One chunk of a local document: a random id, its text and its metadata.
struct DocumentChunk {
  std::string id;
  std::string text;
  chunking::ChunkMetadata metadata;

  friend bool operator==(const DocumentChunk&, const DocumentChunk&) = default;
};

}  // namespace parlevox::rag
