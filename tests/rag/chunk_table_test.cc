/*
 * Checks the round trip between document chunks and the columnar batches that store them.
 * chunks_to_batch takes the chunks, a map from chunk id to vector and the vector size, and gives
 * either a batch or an error text. batches_to_chunks rebuilds chunks from the columns alone, so
 * whatever has no column is lost or made anew. The cases pin down the stored integers, the errors
 * and what is read from batches of another shape. A last table separates remote from local
 * database locations.
 */
#include "rag/chunk_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "config/console.h"
#include "rag/location.h"

namespace parlevox::rag::database {
namespace {

namespace col = pv::columnar;
using ::testing::HasSubstr;

DocumentChunk chunk(std::string id, std::string text, std::optional<std::string> file, std::optional<uint32_t> page,
                    uint32_t number, uint64_t start, uint64_t end) {
  DocumentChunk c;
  c.id = std::move(id);
  c.text = std::move(text);
  c.metadata.filename = std::move(file);
  c.metadata.page_number = page;
  c.metadata.chunk_number = number;
  c.metadata.start_pos = start;
  c.metadata.end_pos = end;
  // No column of the table holds either entry. A chunk read back has "source_type" again but lacks
  // "kept", which shows that the extras themselves are not stored.
  c.metadata.extra = {{"source_type", "document"}, {"kept", "no"}};
  return c;
}

TEST(ChunksSchema, FieldsInOrderAllNullable) {
  auto s = chunks_schema(3);
  ASSERT_EQ(s->num_fields(), 7u);
  const char* names[] = {"vector", "text", "filename", "page_number", "chunk_number", "start_pos", "end_pos"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(s->field(i).name(), names[i]);
    EXPECT_TRUE(s->field(i).nullable());
  }
  const col::DataType& v = s->field(0).type();
  ASSERT_EQ(v.id(), col::TypeId::FixedSizeList);
  EXPECT_EQ(v.fixed_size(), 3);
  EXPECT_EQ(v.item_field()->name(), "item");
  // The child's name and nullability belong to the list type, so they decide whether a batch fits
  // the table. A later test has a batch refused over an "element" child that is not nullable.
  EXPECT_TRUE(v.item_field()->nullable());
  EXPECT_EQ(v.item_field()->type(), col::DataType::float32());
  EXPECT_EQ(s->field(1).type(), col::DataType::utf8());
  EXPECT_EQ(s->field(2).type(), col::DataType::utf8());
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(s->field(i).type(), col::DataType::int32());
  EXPECT_TRUE(s->metadata().empty());
}

// What a chunk becomes in the table and what comes back from it.
struct RowCase {
  const char* name;
  DocumentChunk in;
  int32_t page_stored, number_stored;
  int32_t start_stored, end_stored;
  // Serves for the column and for the chunk read back: a chunk without a file name is stored as ""
  // and returns with an empty name, not with none.
  std::string filename_stored;
  std::optional<uint32_t> page_read;
  uint64_t start_read, end_read;
};

TEST(ChunkRows, WrittenAndReadBack) {
  // Held in 64 bits so that kMax + 1 is 2147483648 instead of an overflow. As a stored position
  // that value has the bits of kMin, and it reads back as 2147483648.
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int32_t>::max());
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // Worked values: position 2^32 - 2 is stored as -2, and 2^32 + 5 as 5, which is also what is
  // read since the upper bits are gone. Page 3000000000 is stored as 3000000000 - 4294967296 =
  // -1294967296 and returns as 3000000000.
  const RowCase cases[] = {
      // No page is stored as -1, never as null.
      {"plain", chunk("a", "Bonjour", "notes.md", std::nullopt, 0, 0, 7), -1, 0, 0, 7, "notes.md", std::nullopt, 0, 7},
      {"no file name", chunk("b", "x", std::nullopt, 4, 2, 10, 11), 4, 2, 10, 11, "", 4, 10, 11},
      // Positions keep their low 32 bits; below 2^32 they read back whole.
      {"past Int32", chunk("c", "y", "big.txt", std::nullopt, 9, kMax + 1, (uint64_t(1) << 32) - 2), -1, 9, kMin, -2,
       "big.txt", std::nullopt, kMax + 1, (uint64_t(1) << 32) - 2},
      {"past 2^32", chunk("d", "y", "big.txt", std::nullopt, 9, uint64_t(1) << 32, (uint64_t(1) << 32) + 5), -1, 9, 0, 5,
       "big.txt", std::nullopt, 0, 5},
      {"largest Int32", chunk("e", "z", "f", 0, 1, kMax - 1, kMax), 0, 1, int32_t(kMax - 1), int32_t(kMax), "f", 0,
       kMax - 1, kMax},
      // Page and chunk numbers are unsigned: their 32 bits are stored as signed and read back unsigned.
      {"numbers past Int32", chunk("f", "w", "f", 3000000000u, uint32_t(kMax) + 1, 0, 1), int32_t(-1294967296), kMin,
       0, 1, "f", 3000000000u, 0, 1},
  };
  auto schema = chunks_schema(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both floats are exact in binary, so the stored vector can be compared for equality. The key
    // must be the chunk's id, since that is how its vector is found.
    EmbeddingsMap map{{c.in.id, {0.5f, -1.0f}}};
    auto batch = chunks_to_batch(schema, {c.in}, map, 2);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    ASSERT_EQ(batch->num_rows(), 1);
    EXPECT_EQ(batch->schema(), schema);
    auto vec = col::downcast<col::FixedSizeListArray>(batch->column(0));
    auto items = col::downcast<col::Float32Array>(vec->value(0));
    EXPECT_EQ(std::vector<float>(items->values().begin(), items->values().end()), (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(batch->column(0)->null_count(), 0);
    EXPECT_EQ(col::downcast<col::StringArray>(batch->column(1))->value(0), c.in.text);
    EXPECT_EQ(col::downcast<col::StringArray>(batch->column(2))->value(0), c.filename_stored);
    auto ints = [&](size_t i) { return col::downcast<col::Int32Array>(batch->column(i)); };
    // Compared as an optional so that a null page could not pass for -1.
    EXPECT_EQ(ints(3)->get(0), std::optional<int32_t>(c.page_stored));
    EXPECT_EQ(ints(4)->value(0), c.number_stored);
    EXPECT_EQ(ints(5)->value(0), c.start_stored);
    EXPECT_EQ(ints(6)->value(0), c.end_stored);

    auto back = batches_to_chunks({*batch});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].text, c.in.text);
    EXPECT_EQ(back[0].metadata.filename, c.filename_stored);
    EXPECT_EQ(back[0].metadata.page_number, c.page_read);
    EXPECT_EQ(back[0].metadata.chunk_number, c.in.metadata.chunk_number);
    EXPECT_EQ(back[0].metadata.start_pos, c.start_read);
    EXPECT_EQ(back[0].metadata.end_pos, c.end_read);
    EXPECT_EQ(back[0].metadata.extra, (std::map<std::string, std::string>{{"source_type", "document"}}));
    // Ids are not stored: every read gives a new one.
    EXPECT_NE(back[0].id, c.in.id);
    // Reading the very same batch twice shows that the id is made during the read and not derived
    // from the row.
    EXPECT_NE(batches_to_chunks({*batch})[0].id, back[0].id);
  }
}

TEST(ChunkRows, ManyChunksKeepTheirOrder) {
  std::vector<DocumentChunk> chunks;
  EmbeddingsMap map;
  for (int i = 0; i < 5; ++i) {
    chunks.push_back(chunk("id" + std::to_string(i), "t" + std::to_string(i), "f", std::nullopt, i, i, i + 1));
    map["id" + std::to_string(i)] = {float(i)};
  }
  auto batch = chunks_to_batch(chunks_schema(1), chunks, map, 1);
  ASSERT_TRUE(batch.has_value());
  auto items = col::downcast<col::Float32Array>(col::downcast<col::FixedSizeListArray>(batch->column(0))->values());
  EXPECT_EQ(std::vector<float>(items->values().begin(), items->values().end()), (std::vector<float>{0, 1, 2, 3, 4}));
  // The slice covers rows 3 and 4, so 5 + 2 chunks come back. A reader that ignored the slice's
  // offset would give "t0" instead of "t3" at index 5.
  auto back = batches_to_chunks({*batch, batch->slice(3, 2)});
  ASSERT_EQ(back.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i].text, "t" + std::to_string(i));
  EXPECT_EQ(back[5].text, "t3");
  EXPECT_EQ(back[6].metadata.start_pos, 4u);
}

TEST(ChunkRows, RefusedBeforeAnyRowIsBuilt) {
  auto schema = chunks_schema(2);
  std::vector<DocumentChunk> chunks = {chunk("a", "x", "f", std::nullopt, 0, 0, 1),
                                       chunk("b", "y", "f", std::nullopt, 1, 1, 2)};
  // The second chunk has no vector.
  auto r = chunks_to_batch(schema, chunks, {{"a", {1, 2}}}, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Embedding manquant pour chunk ID: b");
  r = chunks_to_batch(schema, chunks, {{"a", {1, 2}}, {"b", {1, 2, 3}}}, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Dimension d'embedding incorrecte pour chunk b: attendu 2, trouvé 3");
  // A configured dimension far beyond any embedding is refused by the length
  // check, before room is made for vectors of that size.
  const uint32_t huge = std::numeric_limits<uint32_t>::max();
  r = chunks_to_batch(schema, chunks, {{"a", {1, 2}}, {"b", {3, 4}}}, huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Dimension d'embedding incorrecte pour chunk a: attendu 4294967295, trouvé 2");
  // A table created with another vector size: the batch does not fit its schema.
  r = chunks_to_batch(chunks_schema(3), chunks, {{"a", {1, 2}}, {"b", {3, 4}}}, 2);
  ASSERT_FALSE(r.has_value());
  // Both vectors have the two floats asked for, so the length check passes and the refusal comes
  // from fitting the columns to a schema that wants three.
  EXPECT_THAT(r.error(), HasSubstr("Invalid argument error"));
  // Nor does a stored table whose vectors of the right size have another
  // child: the vectors are built with the chunk table's own "item" child.
  col::Fields fields = schema->fields();
  // Size 2 and the Float32 items are unchanged; only the child's name and its nullability differ,
  // and that is enough to make the types unequal.
  fields[0] = col::Field::make(
      "vector", col::DataType::fixed_size_list(col::Field::make("element", col::DataType::float32(), false), 2), true);
  r = chunks_to_batch(col::Schema::make(fields), chunks, {{"a", {1, 2}}, {"b", {3, 4}}}, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("column types must match schema types"));
}

TEST(ChunkRows, BatchesWithoutAUsableColumnGiveNoChunk) {
  // End position 6 counts bytes: "gardé" has five characters, and its last one takes two bytes.
  auto good = chunks_to_batch(chunks_schema(1), {chunk("a", "gardé", "f", std::nullopt, 0, 0, 6)}, {{"a", {1}}}, 1);
  ASSERT_TRUE(good.has_value());
  // The same rows without "filename", and with "start_pos" as Int64.
  auto no_name = good->remove_column(2);
  auto fields = good->schema()->fields();
  // The field and the array change type together. With only one of them changed, try_new would
  // refuse the batch and the reader would not be reached.
  fields[5] = col::Field::make("start_pos", col::DataType::int64(), true);
  auto columns = good->columns();
  columns[5] = col::Int64Array::from_values({0});
  auto wide = col::RecordBatch::try_new(col::Schema::make(fields), columns);
  ASSERT_TRUE(wide.has_value());
  config::console::Capture cap;
  // The good batch stands between the two others, so its chunk shows that an unusable batch is
  // passed over without ending the read. The messages come in batch order.
  auto back = batches_to_chunks({no_name, *good, *wide});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, "gardé");
  EXPECT_EQ(cap.err(),
            "❌ ERREUR: Colonne 'filename' manquante ou type invalide dans le RecordBatch\n"
            "❌ ERREUR: Colonne 'start_pos' manquante ou type invalide dans le RecordBatch\n");
  EXPECT_TRUE(batches_to_chunks({}).empty());
}

// -1 reads as no page, and so does the null of rows stored earlier; -1
// positions read as 0.
TEST(ChunkRows, MinusOneAndNullReadAsNoPage) {
  auto good = chunks_to_batch(chunks_schema(1), {chunk("a", "t", "f", 7, 0, 0, 1)}, {{"a", {1}}}, 1);
  ASSERT_TRUE(good.has_value());
  auto columns = good->columns();
  columns[3] = col::Int32Array::from_values({-1});
  columns[5] = col::Int32Array::from_values({-1});
  columns[6] = col::Int32Array::from_values({-1});
  auto batch = col::RecordBatch::try_new(good->schema(), columns);
  ASSERT_TRUE(batch.has_value());
  auto back = batches_to_chunks({*batch});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].metadata.page_number, std::nullopt);
  EXPECT_EQ(back[0].metadata.start_pos, 0u);
  EXPECT_EQ(back[0].metadata.end_pos, 0u);

  // Starts again from the stored columns, so the null page is the only change and the -1 positions
  // are gone.
  columns = good->columns();
  columns[3] = col::Int32Array::from(std::vector<std::optional<int32_t>>{std::nullopt});
  auto earlier = col::RecordBatch::try_new(good->schema(), columns);
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(batches_to_chunks({*earlier}).at(0).metadata.page_number, std::nullopt);
  EXPECT_EQ(batches_to_chunks({*good}).at(0).metadata.page_number, 7);
}

TEST(DatabaseLocation, OnlyTheRemoteSchemeIsRemote) {
  // The scheme is matched without regard to case, and beginning with the letters "db" is not
  // enough. Other schemes, a drive letter and the empty location also count as not remote.
  struct Case {
    const char* location;
    bool remote;
  } cases[] = {
      {"db://team/base", true},
      {"DB://team/base", true},
      {"dbfiles/rag_database.vexil", false},
      {"db_docs", false},
      {"./documents_database/rag_database.vexil", false},
      {"/home/u/Documents/rag_database.vexil", false},
      {"C:\\Users\\u\\rag_database.vexil", false},
      {"file:///tmp/x", false},
      {"s3://bucket/base", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_remote_location(c.location), c.remote) << c.location;
}

}  // namespace
}  // namespace parlevox::rag::database
