// Chunks of local documents and their metadata, and the recursive chunker
// that cuts a document's text into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlevox::rag::chunking {

// Metadata of one chunk of a local document.
struct ChunkMetadata {
  std::optional<std::string> filename;
  std::optional<uint32_t> page_number;
  uint32_t chunk_number = 0;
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

namespace parlevox::rag::chunking {

// How documents are cut. `separators` are tried from first to last; the
// empty string cuts by characters. `chunk_size` bounds, in UTF-8 bytes, a
// text emitted whole or built by merging, and is the step and width, in
// characters, of the last-level windows; `chunk_overlap` characters of the
// preceding text go in front of each such window.
struct ChunkerSettings {
  std::vector<std::string> separators;
  size_t chunk_size = 800;
  size_t chunk_overlap = 100;
};
using RecursiveChunker = ChunkerSettings;

// The fixed settings of folder indexing: "\n\n", "\n", " ", "" with 800 and
// 100. No configuration key changes them.
ChunkerSettings default_chunker_settings();

// Cuts one document's text into chunks, in document order, numbered from 0.
// Runs of three or more line feeds count as two; every position refers to
// the text so normalized. Never fails; a blank text gives no chunk.
std::vector<DocumentChunk> chunk_document(const ChunkerSettings& settings, std::string_view text,
                                          std::optional<std::string> filename);

// The steps of `chunk_document`, open to tests.

// `text` with every run of three or more line feeds replaced by two.
std::string collapse_newline_runs(std::string_view text);

// Appends the chunks of `text`, split from the separator at `separator_index`
// on, to `out`; `counter` is the next chunk number and `base` the offset of
// `text` in the normalized document.
void split_recursive(const ChunkerSettings& settings, std::string_view text, size_t separator_index,
                     std::vector<DocumentChunk>& out, const std::optional<std::string>& filename, uint32_t& counter,
                     uint64_t base);

// One chunk with a new random id, no page number and the "source_type"
// "document" entry.
DocumentChunk make_chunk(std::string_view text, const std::optional<std::string>& filename, uint32_t chunk_number,
                         uint64_t start, uint64_t end);

// `text` cut at character boundaries into consecutive pieces of
// `chunk_size` characters (the last one shorter). Invalid UTF-8 bytes count
// as one character each.
std::vector<std::string_view> char_windows(std::string_view text, size_t chunk_size);

// The last-level windows of `piece`: every `chunk_size` characters a window
// of at most `chunk_size` characters, skipped when blank, emitted with up to
// `chunk_overlap` characters of the preceding text in front. Its start and
// end are the character indices of the window itself, without the overlap,
// added to `base`, the piece's byte offset.
void emit_char_windows(const ChunkerSettings& settings, std::string_view piece, std::vector<DocumentChunk>& out,
                       const std::optional<std::string>& filename, uint32_t& counter, uint64_t base);

}  // namespace parlevox::rag::chunking
