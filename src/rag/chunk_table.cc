#include "rag/chunk_table.h"

#include <fmt/format.h>

#include "config/console.h"
#include "pv/base/random.h"

namespace parlevox::rag::database {

namespace col = pv::columnar;

namespace {

constexpr const char* kTextColumns[] = {"text", "filename"};
constexpr const char* kIntColumns[] = {"page_number", "chunk_number", "start_pos", "end_pos"};

// The child of every vector column the chunk table holds.
col::FieldRef vector_item_field() { return col::Field::make("item", col::DataType::float32(), true); }

// The stored low 32 bits read back; -1 marks no position.
uint64_t read_position(int32_t stored) { return stored == -1 ? 0 : uint64_t(uint32_t(stored)); }

void missing_column(std::string_view name) {
  config::console::err(fmt::format("❌ ERREUR: Colonne '{}' manquante ou type invalide dans le RecordBatch\n", name));
}

}  // namespace

col::SchemaRef chunks_schema(uint32_t dimension) {
  return col::Schema::make({
      col::Field::make("vector", col::DataType::fixed_size_list(vector_item_field(), int32_t(dimension)), true),
      col::Field::make("text", col::DataType::utf8(), true),
      col::Field::make("filename", col::DataType::utf8(), true),
      col::Field::make("page_number", col::DataType::int32(), true),
      col::Field::make("chunk_number", col::DataType::int32(), true),
      col::Field::make("start_pos", col::DataType::int32(), true),
      col::Field::make("end_pos", col::DataType::int32(), true),
  });
}

int32_t stored_position(uint64_t position) { return int32_t(uint32_t(position)); }

pv::Result<col::RecordBatch, std::string> chunks_to_batch(const col::SchemaRef& schema,
                                                          const std::vector<DocumentChunk>& chunks,
                                                          const EmbeddingsMap& embeddings, uint32_t dimension) {
  std::vector<float> flat;
  std::vector<std::string> texts, filenames;
  std::vector<int32_t> pages, numbers, starts, ends;
  for (const DocumentChunk& c : chunks) {
    auto it = embeddings.find(c.id);
    if (it == embeddings.end()) return pv::Err("Embedding manquant pour chunk ID: " + c.id);
    const std::vector<float>& v = it->second;
    if (v.size() != dimension)
      return pv::Err(fmt::format("Dimension d'embedding incorrecte pour chunk {}: attendu {}, trouvé {}", c.id,
                                 dimension, v.size()));
    // Room for all vectors is made once the first one has the configured
    // length: sized from the configuration alone, a mistyped dimension would
    // ask for more memory than exists and end the indexing with no answer.
    if (flat.empty()) flat.reserve(chunks.size() * v.size());
    flat.insert(flat.end(), v.begin(), v.end());
    texts.push_back(c.text);
    filenames.push_back(c.metadata.filename.value_or(""));
    pages.push_back(c.metadata.page_number ? int32_t(*c.metadata.page_number) : -1);  // -1: no page
    numbers.push_back(int32_t(c.metadata.chunk_number));  // the same 32 bits, signed
    starts.push_back(stored_position(c.metadata.start_pos));
    ends.push_back(stored_position(c.metadata.end_pos));
  }
  auto values = col::Float32Array::from_values(std::move(flat));
  // The vectors are always built as the table is created; a stored vector
  // column of another shape (size, child name or type) fails the batch check.
  auto vectors = col::FixedSizeListArray::try_new(vector_item_field(), int32_t(dimension), values, std::nullopt);
  if (!vectors) return pv::Err(vectors.error().display());
  std::vector<col::ArrayRef> columns = {
      *vectors,
      col::StringArray::from_values(texts),
      col::StringArray::from_values(filenames),
      col::Int32Array::from_values(std::move(pages)),
      col::Int32Array::from_values(std::move(numbers)),
      col::Int32Array::from_values(std::move(starts)),
      col::Int32Array::from_values(std::move(ends)),
  };
  auto batch = col::RecordBatch::try_new(schema, std::move(columns));
  if (!batch) return pv::Err(batch.error().display());
  return std::move(batch).value();
}

std::vector<DocumentChunk> batches_to_chunks(const std::vector<col::RecordBatch>& batches) {
  std::vector<DocumentChunk> chunks;
  for (const col::RecordBatch& batch : batches) {
    const col::StringArray* text_cols[2] = {};
    const col::Int32Array* int_cols[4] = {};
    bool usable = true;
    for (size_t i = 0; i < 2 && usable; ++i) {
      col::ArrayRef a = batch.column_by_name(kTextColumns[i]);
      text_cols[i] = a ? col::as_string(*a) : nullptr;
      if (!text_cols[i]) {
        missing_column(kTextColumns[i]);
        usable = false;
      }
    }
    for (size_t i = 0; i < 4 && usable; ++i) {
      col::ArrayRef a = batch.column_by_name(kIntColumns[i]);
      int_cols[i] = a ? col::as_primitive<col::Int32Type>(*a) : nullptr;
      if (!int_cols[i]) {
        missing_column(kIntColumns[i]);
        usable = false;
      }
    }
    if (!usable) continue;
    for (int64_t r = 0; r < batch.num_rows(); ++r) {
      DocumentChunk c;
      c.id = pv::uuid_v4();
      c.text = std::string(text_cols[0]->value(r));
      c.metadata.filename = std::string(text_cols[1]->value(r));
      // No page is stored as -1; a null comes only from rows written before
      // no page was stored that way, and means no page as well: the value
      // under a null is filler, and taking it would give those passages a
      // page they never had.
      int32_t page = int_cols[0]->value(r);
      if (page != -1 && !int_cols[0]->is_null(r)) c.metadata.page_number = uint32_t(page);
      c.metadata.chunk_number = uint32_t(int_cols[1]->value(r));
      c.metadata.start_pos = read_position(int_cols[2]->value(r));
      c.metadata.end_pos = read_position(int_cols[3]->value(r));
      c.metadata.extra = {{"source_type", "document"}};
      chunks.push_back(std::move(c));
    }
  }
  return chunks;
}

}  // namespace parlevox::rag::database
