// Embedding functions, their registry, the column definitions that name
// them, and the batch reader that computes embedding columns on insert.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"
#include "pv/json/codec.h"
#include "vexildb/error.h"

namespace vexildb {

// The schema metadata key that holds a table's column definitions.
inline constexpr std::string_view kColumnDefinitionsKey = "vexildb::column_definitions";

struct EmbeddingDefinition {
  std::string source_column;
  std::optional<std::string> dest_column;
  std::string embedding_name;
  friend bool operator==(const EmbeddingDefinition&, const EmbeddingDefinition&) = default;
};

// The kinds of a table column: stored as given, or computed by an
// embedding function.
namespace column_kind {
struct Physical {
  friend bool operator==(const Physical&, const Physical&) = default;
};
struct Embedding {
  EmbeddingDefinition definition;
  friend bool operator==(const Embedding&, const Embedding&) = default;
};
}  // namespace column_kind
using ColumnDefinitionKind = std::variant<column_kind::Physical, column_kind::Embedding>;

struct ColumnDefinition {
  ColumnDefinitionKind kind;
  friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

// The column definitions of a table, one per top-level field of `schema`.
struct TableSchemaDefinition {
  std::vector<ColumnDefinition> column_definitions;
  pv::columnar::SchemaRef schema;
};

// The JSON array of definitions: compact, keys in declaration order.
std::string column_definitions_to_json(const std::vector<ColumnDefinition>& defs);
pv::Result<std::vector<ColumnDefinition>, pv::json::Error> column_definitions_from_json(std::string_view text);
void serialize_column_definition(pv::json::Writer& w, const ColumnDefinition& def);
void serialize_column_kind(pv::json::Writer& w, const ColumnDefinitionKind& kind);
pv::Result<ColumnDefinitionKind, pv::json::Error> deserialize_column_kind(pv::json::Reader& r);
pv::Result<EmbeddingDefinition, pv::json::Error> deserialize_embedding_definition(pv::json::Reader& r);

// The schema with the definitions stored in its metadata.
pv::columnar::SchemaRef to_schema_with_definitions(TableSchemaDefinition def);
// The definitions stored in the schema, or one physical column per field.
Result<TableSchemaDefinition> from_schema_with_definitions(pv::columnar::SchemaRef schema);
// The definitions stored in a table schema's metadata; none when it stores
// none, and then every column is physical.
Result<std::optional<std::vector<ColumnDefinition>>> stored_column_definitions(const pv::columnar::Metadata& metadata);

// A table whose columns are all physical.
TableSchemaDefinition physical_definition(pv::columnar::SchemaRef schema);

// The name of the computed column: `dest_column`, else source + "_embedding".
std::string embedding_column_name(const EmbeddingDefinition& def);

class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;
  virtual Result<pv::columnar::DataType> output_type() const = 0;
  virtual Result<pv::columnar::ArrayRef> embed(const pv::columnar::ArrayRef& source) const = 0;
};
using EmbeddingFunctionRef = std::shared_ptr<const EmbeddingFunction>;

class EmbeddingRegistry {
 public:
  virtual ~EmbeddingRegistry() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual std::set<std::string> function_names() const = 0;
  virtual Result<void> register_function(std::string_view name, EmbeddingFunctionRef function) = 0;
  virtual std::optional<EmbeddingFunctionRef> get(std::string_view name) const = 0;
};
using EmbeddingRegistryRef = std::shared_ptr<EmbeddingRegistry>;

class MemoryRegistry final : public EmbeddingRegistry {
 public:
  void debug_fmt(pv::DebugWriter& w) const override;
  std::set<std::string> function_names() const override;
  Result<void> register_function(std::string_view name, EmbeddingFunctionRef function) override;
  std::optional<EmbeddingFunctionRef> get(std::string_view name) const override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, EmbeddingFunctionRef, std::less<>> functions_;
};

class EmbeddingBatchReader;
namespace embeddings {
// The input with the embedding columns of the table's `definitions` added.
// Fails with EmbeddingFunctionNotFound when the registry lacks a function
// an embedding column names, and with Schema when a source column is
// missing from the input or a function's output type cannot be had.
Result<std::unique_ptr<EmbeddingBatchReader>> build_embedding_batch_reader(
    std::unique_ptr<pv::columnar::RecordBatchReader> input, const std::vector<ColumnDefinition>& definitions,
    const std::optional<EmbeddingRegistryRef>& registry);
}  // namespace embeddings

// Passes batches through (no embedding column, or no registry), or appends
// one computed column per embedding definition.
class EmbeddingBatchReader final : public pv::columnar::RecordBatchReader {
 public:
  pv::columnar::SchemaRef schema() const override { return schema_; }
  pv::Result<std::optional<pv::columnar::RecordBatch>, pv::columnar::Error> next() override;
  bool computing() const { return !pairs_.empty(); }

 private:
  friend Result<std::unique_ptr<EmbeddingBatchReader>> embeddings::build_embedding_batch_reader(
      std::unique_ptr<pv::columnar::RecordBatchReader>, const std::vector<ColumnDefinition>&,
      const std::optional<EmbeddingRegistryRef>&);
  std::unique_ptr<pv::columnar::RecordBatchReader> input_;
  std::vector<std::pair<EmbeddingDefinition, EmbeddingFunctionRef>> pairs_;
  pv::columnar::SchemaRef schema_;
};

}  // namespace vexildb
