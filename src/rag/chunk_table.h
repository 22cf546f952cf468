// The "document_chunks" table: its schema, and the mapping between chunks
// with their vectors and the table's record batches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/result.h"
#include "pv/columnar/record_batch.h"
#include "rag/chunking.h"

namespace parlevox::rag::database {

inline constexpr std::string_view kChunksTable = "document_chunks";

// Chunk id to vector.
using EmbeddingsMap = std::map<std::string, std::vector<float>>;

// vector (fixed-size list of `dimension` nullable floats, item "item"),
// text, filename (Utf8), page_number, chunk_number, start_pos, end_pos
// (Int32); every field nullable, no metadata. No null is written: a chunk
// without a page stores -1, and chunk numbers keep their 32 bits as signed.
pv::columnar::SchemaRef chunks_schema(uint32_t dimension);

// A text position as stored: its low 32 bits read as a signed number.
int32_t stored_position(uint64_t position);

// One record batch of `schema` (the table's stored schema) holding the
// chunks in order. Fails with "Embedding manquant pour chunk ID: <id>" or
// "Dimension d'embedding incorrecte pour chunk <id>: attendu <d>, trouvé <n>"
// for the first chunk without a usable vector, or with the columnar error's
// text when the stored schema does not fit (another vector size, say).
pv::Result<pv::columnar::RecordBatch, std::string> chunks_to_batch(const pv::columnar::SchemaRef& schema,
                                                                   const std::vector<DocumentChunk>& chunks,
                                                                   const EmbeddingsMap& embeddings, uint32_t dimension);

// The chunks of result batches, in batch and row order, each with a new id
// and the "source_type" "document" entry. A batch lacking one of the six
// columns (or holding it with another type) prints
// "❌ ERREUR: Colonne '<name>' manquante ou type invalide dans le RecordBatch"
// to standard error and gives no chunk. A page number of -1 or null reads
// as none; page and chunk numbers come back as their 32 bits unsigned; a
// position of -1 reads as 0, any other as its 32 bits unsigned.
std::vector<DocumentChunk> batches_to_chunks(const std::vector<pv::columnar::RecordBatch>& batches);

}  // namespace parlevox::rag::database
