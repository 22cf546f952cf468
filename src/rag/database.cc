#include "rag/database.h"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "config/console.h"
#include "pv/query/stream.h"
#include "rag/location.h"
#include "vexil_io/url.h"
#include "vexildb/connection.h"
#include "vexildb/names.h"
#include "vexildb/query.h"
#include "vexildb/table.h"

namespace parlevox::rag::database {

namespace console = config::console;
namespace col = pv::columnar;
using DatabaseRef = vexildb::connection::DatabaseRef;

namespace {

// The location as the table layer is given it. The table layer takes every
// location beginning with "db" for the remote service; a local path such as
// "dbfiles/base.vexil" goes to it as "./dbfiles/base.vexil", the same
// directory.
std::string table_layer_location(const std::string& location) {
  auto url = vexil_io::Url::parse(location);
  bool local = !url || url->scheme.size() == 1;
  if (local && location.rfind("db", 0) == 0) return "./" + location;
  return location;
}

// "filename IN ('a', 'b')", every name quoted by the table layer.
std::string filename_predicate(const std::vector<std::string>& names) {
  std::string p = "filename IN (";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) p += ", ";
    p += vexildb::quote_literal(names[i]);
  }
  return p + ")";
}

// The columns on which the replacing write pairs new rows with stored ones.
const std::vector<std::string> kPassageKey = {"filename", "chunk_number", "start_pos", "end_pos", "text"};

// The chunks without those that repeat an earlier chunk's passage (same file
// name, number, stored positions and text): two files of one name in
// different folders can share a passage, and the replacing write refuses two
// new rows paired with one stored row.
std::vector<DocumentChunk> distinct_passages(const std::vector<DocumentChunk>& chunks) {
  std::set<std::tuple<std::string_view, uint32_t, int32_t, int32_t, std::string_view>> seen;
  std::vector<DocumentChunk> out;
  for (const DocumentChunk& c : chunks) {
    const std::string_view name = c.metadata.filename ? std::string_view(*c.metadata.filename) : std::string_view();
    auto key = std::make_tuple(name, c.metadata.chunk_number, stored_position(c.metadata.start_pos),
                               stored_position(c.metadata.end_pos), std::string_view(c.text));
    if (seen.insert(key).second) out.push_back(c);
  }
  return out;
}

}  // namespace

pv::runtime::Task<pv::Result<RagDatabase, std::string>> connect_database(std::string location) {
  console::out("Connecting to VexilDB at: " + location + "\n");
  // Only the remote service's scheme is refused. Refusing every location
  // that begins with "db" would refuse local folders such as "dbfiles" or
  // "db_docs" as if they were remote, a plainly wrong refusal.
  if (is_remote_location(location)) {
    co_return pv::Err(
        vexildb::Error::runtime("cannot connect to VexilDb Cloud unless the 'remote' feature is enabled").display());
  }
  auto request = vexildb::connection::new_connect_request(table_layer_location(location));
  auto opened = co_await request.execute();
  if (!opened) co_return pv::Err(opened.error().display());
  console::out("Successfully connected to VexilDB\n");
  RagDatabase db;
  db.db_path = location;
  db.connection = std::make_shared<pv::runtime::Mutex<DatabaseRef>>(std::move(opened).value());
  co_return db;
}

pv::runtime::Task<pv::Result<void, std::string>> RagDatabase::init_table(uint32_t dimension) const {
  console::out(fmt::format("Initializing document_chunks table with embedding dimension: {}\n", dimension));
  auto guard = co_await connection->lock();
  const DatabaseRef& conn = *guard;
  auto opened = co_await conn->open_table(std::string(kChunksTable));
  if (opened) {
    console::out("Table document_chunks already exists, using existing table\n");
    co_return pv::Result<void, std::string>();
  }
  // Only a missing table is created: any other failure (a damaged manifest,
  // a permission error) is reported and nothing is written over it, since
  // creating the table then would put an empty table in place of the stored
  // passages (lost data).
  if (opened.error().kind() != vexildb::ErrorKind::TableNotFound) co_return pv::Err(opened.error().display());
  console::out("Creating new document_chunks table\n");
  auto created = co_await conn->create_empty_table(std::string(kChunksTable), chunks_schema(dimension));
  if (!created) co_return pv::Err(created.error().display());
  console::out("Successfully created document_chunks table\n");
  co_return pv::Result<void, std::string>();
}

pv::runtime::Task<pv::Result<void, InsertError>> RagDatabase::insert_chunks(
    std::vector<DocumentChunk> chunks, EmbeddingsMap embeddings, uint32_t dimension,
    std::vector<std::string> replaced_files) const {
  console::out(fmt::format("Inserting {} chunks into the database\n", chunks.size()));
  auto guard = co_await connection->lock();
  const DatabaseRef& conn = *guard;
  auto table = co_await conn->open_table(std::string(kChunksTable));
  if (!table) co_return pv::Err(InsertError{table.error().display()});
  auto schema = co_await table->schema();
  if (!schema) co_return pv::Err(InsertError{schema.error().display()});
  auto batch = chunks_to_batch(*schema, chunks, embeddings, dimension);
  if (!batch) co_return pv::Err(InsertError{batch.error()});

  // A changed file's stored rows are replaced, not kept beside the new ones:
  // appending alone would leave its stale passages in the table, where the
  // search would keep finding text the file no longer holds. Only files with
  // stored rows need the replacing write; the others are appended.
  uint64_t stale = 0;
  if (!replaced_files.empty()) {
    auto counted = co_await table->count_rows(filename_predicate(replaced_files));
    if (!counted) co_return pv::Err(InsertError{counted.error().display()});
    stale = *counted;
  }

  vexildb::Result<void> written;
  if (stale == 0) {
    std::vector<col::RecordBatch> one;
    one.push_back(std::move(batch).value());
    auto reader = std::make_unique<col::VectorRecordBatchReader>(*schema, std::move(one));
    vexildb::table::AddDataOptions options;
    written = co_await table->add(std::move(reader), std::move(options));
  } else {
    // The stored rows of the replaced files go in the same commit as the new
    // rows: a failed write leaves the table as it was. A stored passage
    // identical to a new one (same file, place and text) is rewritten with
    // its new vector; the files' other stored rows are deleted.
    std::vector<DocumentChunk> distinct = distinct_passages(chunks);
    if (distinct.size() != chunks.size()) {
      auto rebuilt = chunks_to_batch(*schema, distinct, embeddings, dimension);
      if (!rebuilt) co_return pv::Err(InsertError{rebuilt.error()});
      batch = std::move(rebuilt);
    }
    std::vector<col::RecordBatch> one;
    one.push_back(std::move(batch).value());
    auto reader = std::make_unique<col::VectorRecordBatchReader>(*schema, std::move(one));
    vexildb::table::MergeInsertRequest replace;
    replace.on_columns = kPassageKey;
    replace.update_matched = true;
    replace.insert_unmatched = true;
    replace.delete_unmatched_by_source = true;
    replace.delete_condition = filename_predicate(replaced_files);
    written = co_await table.value()->merge_insert(std::move(replace), std::move(reader));
  }
  if (!written) co_return pv::Err(InsertError{written.error().display()});
  console::out(fmt::format("Successfully inserted {} chunks into the database\n", chunks.size()));
  co_return pv::Result<void, InsertError>();
}

pv::runtime::Task<pv::Result<std::vector<DocumentChunk>, std::string>> RagDatabase::search(std::vector<float> query,
                                                                                              uint64_t limit) const {
  console::out(fmt::format("Starting vector search with query embedding length: {}, k: {}\n", query.size(), limit));
  auto guard = co_await connection->lock();
  const DatabaseRef& conn = *guard;
  auto table = co_await conn->open_table(std::string(kChunksTable));
  if (!table) {
    std::string e = table.error().display();
    console::out("ERROR: Failed to open table for search: " + e + "\n");
    co_return pv::Err(std::move(e));
  }
  auto nearest = table->query().nearest_to(query);
  if (!nearest) {
    std::string e = nearest.error().display();
    console::out("ERROR: nearest_to() failed: " + e + "\n");
    co_return pv::Err(std::move(e));
  }
  auto stream = co_await nearest->limit(limit).execute();
  if (!stream) {
    std::string e = stream.error().display();
    console::out("ERROR: Query execution failed: " + e + "\n");
    co_return pv::Err(std::move(e));
  }
  auto batches = co_await pv::query::collect(std::move(stream).value());
  if (!batches) {
    std::string e = batches.error().display();
    console::out("ERROR: Failed to collect search results: " + e + "\n");
    co_return pv::Err(std::move(e));
  }
  console::out(fmt::format("Retrieved {} batches from vector search\n", batches->size()));
  std::vector<DocumentChunk> chunks = batches_to_chunks(*batches);
  console::out(fmt::format("Vector search returning {} chunks\n", chunks.size()));
  co_return chunks;
}

}  // namespace parlevox::rag::database
