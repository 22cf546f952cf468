/*
 * Checks that embedding columns are computed from a text column, first through the batch reader
 * alone and then through a real table on disk. A small embedding function that returns string
 * lengths makes the expected floats easy to work out by hand. The tests register it under a name,
 * and the column definitions refer to it by that name, so registry, definitions and incoming
 * batches meet in the reader. The table test runs the same path through creation and appends, then
 * reads the rows back with a query.
 */
#include "vexildb/embeddings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "pv/base/random.h"
#include "pv/columnar/builder.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexildb/connection.h"

namespace vexildb {
namespace {

namespace col = pv::columnar;

// Embeds a text column as its lengths (one float per row).
class LengthEmbedding final : public EmbeddingFunction {
 public:
  // With fail set, registration and output_type still succeed and only embed returns an error, so
  // a test can tell a failure while computing from a failure while building the reader.
  explicit LengthEmbedding(bool fail = false) : fail_(fail) {}
  Result<col::DataType> output_type() const override { return col::DataType::float32(); }
  // The cast is unchecked, so the source must be a utf8 array. Each row gets a value without a
  // look at nulls, which leaves the result with no null entries: "ab" and "abcd" become 2.0 and
  // 4.0.
  Result<col::ArrayRef> embed(const col::ArrayRef& source) const override {
    if (fail_) return pv::Err(Error::runtime("service down"));
    const auto& text = static_cast<const col::StringArray&>(*source);
    col::Float32Builder b;
    for (int64_t i = 0; i < text.len(); ++i) b.append_value(static_cast<float>(text.value(i).size()));
    return col::ArrayRef(b.finish());
  }

 private:
  bool fail_;
};

// Each inner vector becomes one batch. An empty outer list gives a reader that still has a schema
// but yields no batches, which is enough for tests that fail or finish at build time. The rows
// never hold nulls, so nullable changes only the declared field.
std::unique_ptr<col::RecordBatchReader> text_reader(std::vector<std::vector<std::string>> batches, bool nullable) {
  auto schema = col::Schema::make({col::Field::make("text", col::DataType::utf8(), nullable)});
  std::vector<col::RecordBatch> out;
  for (const auto& rows : batches) {
    col::StringBuilder b;
    for (const auto& r : rows) b.append_value(r);
    col::ArrayRef a = b.finish().value();
    out.push_back(col::RecordBatch::try_new(schema, {a}).value());
  }
  return std::make_unique<col::VectorRecordBatchReader>(schema, std::move(out));
}

TEST(EmbeddingRegistry, RegisterReplaceGet) {
  MemoryRegistry reg;
  EXPECT_TRUE(reg.function_names().empty());
  EXPECT_FALSE(reg.get("a").has_value());
  auto first = std::make_shared<LengthEmbedding>();
  auto second = std::make_shared<LengthEmbedding>(true);
  ASSERT_TRUE(reg.register_function("a", first).has_value());
  // A second registration under a taken name succeeds and replaces the entry rather than being
  // refused.
  ASSERT_TRUE(reg.register_function("a", second).has_value());
  ASSERT_TRUE(reg.get("a").has_value());
  EXPECT_EQ(reg.get("a")->get(), second.get());
  // One owner left means the registry dropped its reference to the replaced function; a registry
  // that kept old entries alive would show 2.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(reg.function_names(), (std::set<std::string>{"a"}));
}

TEST(EmbeddingBatchReader, PlainAndComputingForms) {
  auto registry = std::make_shared<MemoryRegistry>();
  ASSERT_TRUE(registry->register_function("len", std::make_shared<LengthEmbedding>()).has_value());
  auto base = col::Schema::make({col::Field::make("text", col::DataType::utf8(), true)});

  // Only physical columns: batches and schema pass untouched.
  auto plain = embeddings::build_embedding_batch_reader(text_reader({{"a"}}, true),
                                                        physical_definition(base).column_definitions, registry);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain.value()->computing());
  EXPECT_EQ(plain.value()->schema()->num_fields(), 1u);

  // One physical column and two embeddings of the same source. The first embedding gives no
  // destination name, so its column becomes source plus "_embedding", here text_embedding; the
  // second names its column vec.
  TableSchemaDefinition def{{{column_kind::Physical{}},
                             {column_kind::Embedding{{"text", std::nullopt, "len"}}},
                             {column_kind::Embedding{{"text", std::string("vec"), "len"}}}},
                            base};
  auto computing = embeddings::build_embedding_batch_reader(text_reader({{"ab", "abcd"}, {"x"}}, true),
                                                            def.column_definitions, registry);
  ASSERT_TRUE(computing.has_value()) << computing.error().display();
  auto schema = computing.value()->schema();
  ASSERT_EQ(schema->num_fields(), 3u);
  EXPECT_EQ(schema->field(1).name(), "text_embedding");
  EXPECT_EQ(schema->field(2).name(), "vec");
  // The declared nullability follows the source field: true here because text is nullable, false
  // in the failing case below, where the source is not.
  EXPECT_TRUE(schema->field(1).nullable());
  EXPECT_TRUE(schema->metadata().count(std::string(kColumnDefinitionsKey)));
  auto b1 = computing.value()->next();
  ASSERT_TRUE(b1.has_value() && b1->has_value());
  ASSERT_EQ((*b1)->num_columns(), 3u);
  // Column 0 is the source text and computed columns follow in definition order, so column 2 is
  // vec. The float32 cast relies on the output type the embedding function reports.
  const auto& lens = static_cast<const col::Float32Array&>(*(*b1)->column(2));
  EXPECT_EQ(lens.value(0), 2.0f);
  EXPECT_EQ(lens.value(1), 4.0f);
  // The batch's own schema therefore differs from the reader's schema checked above, and code that
  // compares the two must not expect them to be equal.
  EXPECT_FALSE((*b1)->schema()->field(1).nullable());  // no validity bitmap on the computed array
  // The outer result reports errors and the inner optional reports the end of the data. The second
  // call returns the batch with "x"; the third succeeds but holds nothing.
  ASSERT_TRUE(computing.value()->next().value().has_value());
  EXPECT_FALSE(computing.value()->next().value().has_value());

  // Without a registry nothing is looked up.
  auto none = embeddings::build_embedding_batch_reader(text_reader({}, true), def.column_definitions, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none.value()->computing());

  TableSchemaDefinition unknown{{{column_kind::Physical{}}, {column_kind::Embedding{{"text", std::nullopt, "e5"}}}},
                                base};
  // An unknown function name is refused while the reader is built, before a batch is pulled, so an
  // empty input is enough to trigger it.
  auto missing = embeddings::build_embedding_batch_reader(text_reader({}, true), unknown.column_definitions, registry);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Embedding function 'e5' was not found. : Table was defined with an embedding column `e5` but no "
            "embedding function was found with that name within the registry.");

  // The function "len" is registered here, so the missing source column "body" is the only cause
  // left for the error.
  TableSchemaDefinition wrong_source{{{column_kind::Embedding{{"body", std::nullopt, "len"}}}}, base};
  auto no_source =
      embeddings::build_embedding_batch_reader(text_reader({}, true), wrong_source.column_definitions, registry);
  ASSERT_FALSE(no_source.has_value());
  EXPECT_EQ(no_source.error().kind(), ErrorKind::Schema);

  ASSERT_TRUE(registry->register_function("bad", std::make_shared<LengthEmbedding>(true)).has_value());
  TableSchemaDefinition failing{{{column_kind::Physical{}}, {column_kind::Embedding{{"text", std::nullopt, "bad"}}}},
                                base};
  auto reader =
      embeddings::build_embedding_batch_reader(text_reader({{"a"}}, false), failing.column_definitions, registry);
  // Building succeeds because the function exists; its error appears only when next() computes the
  // first batch.
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader.value()->schema()->field(1).nullable());
  auto failed = reader.value()->next();
  ASSERT_FALSE(failed.has_value());
  // A substring is searched because only this part matters: the embedding's own error text must
  // survive inside the wrapping message.
  EXPECT_NE(failed.error().display().find("Error computing embedding: Runtime error: service down"), std::string::npos);
}

// Rows appended to a table get the embedding columns its stored definitions
// name, computed by the registry the append brings; definitions that do not
// parse refuse the append and write nothing.
TEST(EmbeddingBatchReader, AppendsComputeTheStoredEmbeddingColumns) {
  using pv::runtime::block_on;
  // The random suffix keeps parallel or repeated runs from sharing a directory. The removal at the
  // end is skipped when an ASSERT returns early.
  const auto dir = std::filesystem::temp_directory_path() / ("vexildb-embed-" + pv::uuid_v4());
  auto registry = std::make_shared<MemoryRegistry>();
  auto len = std::make_shared<LengthEmbedding>();
  ASSERT_TRUE(registry->register_function("len", len).has_value());
  auto request = connection::connect(dir.string());
  // This registry belongs to the connection. It does not stand in for the one an append passes
  // itself, as the third row below shows.
  request.embedding_registry = EmbeddingRegistryRef(registry);
  auto db = block_on(request.execute()).value();

  connection::TableCreateOptions o;
  o.name = "docs";
  o.embeddings.emplace_back(EmbeddingDefinition{"text", std::nullopt, "len"}, len);
  auto table = block_on(db->create_table(std::move(o), text_reader({{"ab"}}, true)));
  ASSERT_TRUE(table.has_value()) << table.error().display();
  table::AddDataOptions with_registry;
  with_registry.embedding_registry = EmbeddingRegistryRef(registry);
  ASSERT_TRUE(block_on(table.value().add(text_reader({{"abcd"}}, true), with_registry)).has_value());
  auto stream = block_on(table.value().query(TableQuery{}));
  ASSERT_TRUE(stream.has_value());
  auto batches = block_on(pv::query::collect(std::move(stream).value()));
  ASSERT_TRUE(batches.has_value());
  // A multiset makes the comparison independent of row and batch order while still counting
  // duplicates.
  std::multiset<float> lengths;
  for (const auto& b : batches.value()) {
    const auto& column = static_cast<const col::Float32Array&>(*b.column_by_name("text_embedding"));
    for (int64_t r = 0; r < b.num_rows(); ++r) lengths.insert(column.value(r));
  }
  EXPECT_EQ(lengths, (std::multiset<float>{2.0f, 4.0f}));
  // Without a registry of its own an append's rows pass unchanged: the
  // embedding column of that row stays empty.
  ASSERT_TRUE(block_on(table.value().add(text_reader({{"abcdef"}}, true))).has_value());
  auto after = block_on(pv::query::collect(block_on(table.value().query(TableQuery{})).value()));
  ASSERT_TRUE(after.has_value());
  // Keying by text ties each embedding to its row whatever the scan order. An empty optional
  // stands for null, so "abcdef" must map to nothing and not to 6.
  std::map<std::string, std::optional<float>> by_text;
  for (const auto& b : after.value()) {
    const auto& text = static_cast<const col::StringArray&>(*b.column_by_name("text"));
    // Held as the base array so that is_null can be asked before the float value is read.
    const auto& column = *b.column_by_name("text_embedding");
    for (int64_t r = 0; r < b.num_rows(); ++r)
      by_text[std::string(text.value(r))] =
          column.is_null(r) ? std::nullopt
                            : std::optional<float>(static_cast<const col::Float32Array&>(column).value(r));
  }
  EXPECT_EQ(by_text, (std::map<std::string, std::optional<float>>{{"ab", 2.0f}, {"abcd", 4.0f}, {"abcdef", {}}}));

  // Creating the table accepts metadata that does not parse; the error comes with the first
  // append, even though that append brings no registry.
  auto damaged = col::Schema::make({col::Field::make("text", col::DataType::utf8(), true)},
                                   {{std::string(kColumnDefinitionsKey), "not json"}});
  auto plain = block_on(db->create_empty_table("damaged", damaged));
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  auto refused = block_on(plain.value().add(text_reader({{"a"}}, true)));
  ASSERT_FALSE(refused.has_value());
  // Calling rfind with position 0 and comparing to 0 is a prefix test. The parser's own detail
  // follows the prefix and is left open.
  EXPECT_EQ(refused.error().display().rfind("Runtime error: Failed to deserialize column definitions: ", 0), 0u)
      << refused.error().display();
  EXPECT_EQ(block_on(plain.value().count_rows()).value(), 0u);
  // The definitions are read before write access is asked for: a table
  // pinned to a version still reports them first.
  ASSERT_TRUE(block_on(plain.value()->checkout(1)).has_value());
  auto pinned = block_on(plain.value().add(text_reader({{"a"}}, true)));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().display().rfind("Runtime error: Failed to deserialize column definitions: ", 0), 0u)
      << pinned.error().display();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexildb
