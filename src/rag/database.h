// The local vector database of document retrieval: the connection to its
// directory and the operations on its "document_chunks" table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pv/base/result.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"
#include "rag/chunk_table.h"
#include "rag/chunking.h"

namespace vexildb::connection {
class Database;
}

namespace parlevox::rag::database {

// Why an insertion failed. The stored rows of the replaced files are
// deleted in the commit that adds the new rows, so a failed insertion leaves
// the table as it was.
struct InsertError {
  std::string message;
};

// An opened database: the location it was opened at and the table layer's
// connection, which each operation below holds locked for its whole run.
struct RagDatabase {
  std::string db_path;
  std::shared_ptr<pv::runtime::Mutex<std::shared_ptr<const vexildb::connection::Database>>> connection;

  // Opens "document_chunks", or creates it empty with `dimension` floats per
  // vector when (and only when) the table does not exist. Any other failure
  // to open it is returned and nothing is created.
  pv::runtime::Task<pv::Result<void, std::string>> init_table(uint32_t dimension) const;

  // Appends the chunks as one record batch, in one commit. The rows already
  // stored for `replaced_files` (file names) are deleted in that same commit,
  // so that a changed file's passages are never kept twice; either the whole
  // change is stored or nothing is.
  pv::runtime::Task<pv::Result<void, InsertError>> insert_chunks(std::vector<DocumentChunk> chunks,
                                                                 EmbeddingsMap embeddings, uint32_t dimension,
                                                                 std::vector<std::string> replaced_files) const;

  // The chunks of the `limit` rows nearest to `query`, nearest first.
  pv::runtime::Task<pv::Result<std::vector<DocumentChunk>, std::string>> search(std::vector<float> query,
                                                                                uint64_t limit) const;
};

// The same handle under the name the indexing and search code uses.
using VectorDatabase = RagDatabase;

// Opens the database at `location` (a local directory, created when
// missing, or a store URL). Only locations of the remote service (scheme
// "db") are refused; a local folder named "dbfiles" opens.
pv::runtime::Task<pv::Result<RagDatabase, std::string>> connect_database(std::string location);

// The names the operations go by elsewhere.
inline pv::runtime::Task<pv::Result<void, std::string>> ensure_chunks_table(const RagDatabase& db,
                                                                            uint32_t dimension) {
  return db.init_table(dimension);
}
inline pv::runtime::Task<pv::Result<std::vector<DocumentChunk>, std::string>> search_similar_chunks(
    const RagDatabase& db, std::vector<float> query, uint64_t limit) {
  return db.search(std::move(query), limit);
}

}  // namespace parlevox::rag::database
