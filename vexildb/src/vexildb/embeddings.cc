/*
 * Stores a table's column definitions as JSON in schema metadata, reads them back, and computes
 * embedding columns while batches are read. Definitions are written by to_schema_with_definitions
 * and recovered by stored_column_definitions; a schema that stores none counts as all physical.
 * build_embedding_batch_reader looks up each named function in the registry, settles the output
 * schema and hands back a reader whose next() appends the computed columns. MemoryRegistry guards
 * its map with a shared mutex, so lookups can run side by side while a registration has the map to
 * itself.
 */
#include "vexildb/embeddings.h"

#include "vexil_arrow/vexil_arrow.h"
#include "vexildb/json_records.h"

namespace vexildb {

namespace col = pv::columnar;
using JError = pv::json::Error;
using pv::json::Reader;
using pv::json::Writer;

namespace {

// The object form of an embedding definition, read by the record codec.
struct EmbeddingDefinitionRecord {
  std::string source_column;
  std::optional<std::string> dest_column;
  std::string embedding_name;
};
// These keys must stay the same as the ones Codec<EmbeddingDefinition>::write puts out at the end
// of the file, or stored definitions no longer read back.
constexpr auto json_record(pv::json::Tag<EmbeddingDefinitionRecord>) {
  using pv::json::field;
  return pv::json::record<EmbeddingDefinitionRecord>(
      "EmbeddingDefinition", field("source_column", &EmbeddingDefinitionRecord::source_column),
      field("dest_column", &EmbeddingDefinitionRecord::dest_column),
      field("embedding_name", &EmbeddingDefinitionRecord::embedding_name));
}

// Used for both the string and the object form, so a new kind has to be added to this list as well
// as to both branches of deserialize_column_kind.
JError unknown_kind(std::string_view found) { return JError::unknown_variant(found, {"Physical", "Embedding"}); }

}  // namespace

pv::Result<EmbeddingDefinition, JError> deserialize_embedding_definition(Reader& r) {
  auto rec = PV_TRY(json::read_record<EmbeddingDefinitionRecord>(r));
  // Filled by position in the declaration order of EmbeddingDefinition. The first and last members
  // are both strings, so swapping them would still compile.
  return EmbeddingDefinition{std::move(rec.source_column), std::move(rec.dest_column), std::move(rec.embedding_name)};
}

// Accepts a bare string, as in "Physical", or an object whose key names the kind, as in
// {"Embedding": {...}}. Physical may also come as an object with a null value; Embedding needs the
// object, since it carries a definition.
pv::Result<ColumnDefinitionKind, JError> deserialize_column_kind(Reader& r) {
  auto c = r.skip_whitespace();
  if (!c) return pv::Err(r.peek_error(pv::json::Code::EofWhileParsingValue));
  if (*c == '"') {
    r.eat();
    std::string s = PV_TRY(r.parse_string_rest());
    if (s == "Physical") return ColumnDefinitionKind(column_kind::Physical{});
    // The name is known but its definition is missing, so this is reported as a wrong type and not
    // as an unknown kind.
    if (s == "Embedding") {
      return pv::Err(JError::invalid_type("unit variant", "newtype variant").at(r.position()));
    }
    return pv::Err(unknown_kind(s).at(r.position()));
  }
  if (*c == '{') {
    PV_TRY(r.enter());
    r.eat();
    bool first = true;
    std::string key;
    // Run as a lambda so that a failing PV_TRY leaves only the lambda, and r.leave() below still
    // balances r.enter() on every outcome.
    auto body = [&]() -> pv::Result<ColumnDefinitionKind, JError> {
      if (!PV_TRY(r.next_key(first, key))) {
        // An empty object names no kind.
        return pv::Err(JError::invalid_type("map", "enum ColumnDefinitionKind").at(r.position()));
      }
      if (key == "Physical") {
        PV_TRY(r.parse_colon());
        PV_TRY(json::read_null(r));
        return ColumnDefinitionKind(column_kind::Physical{});
      }
      if (key == "Embedding") {
        PV_TRY(r.parse_colon());
        return ColumnDefinitionKind(column_kind::Embedding{PV_TRY(deserialize_embedding_definition(r))});
      }
      return pv::Err(unknown_kind(key).at(r.position()));
    }();
    r.leave();
    // An error in the body is returned before the closing of the object is checked, so the first
    // failure is the one reported.
    if (!body) return body;
    PV_TRY(r.end_object());
    return body;
  }
  return pv::Err(r.peek_invalid_type("enum ColumnDefinitionKind"));
}

// Physical becomes a plain string and Embedding a one-key object, the two forms
// deserialize_column_kind reads. One column of each kind gives
// [{"kind":"Physical"},{"kind":{"Embedding":{...}}}] as the stored array.
void serialize_column_kind(Writer& w, const ColumnDefinitionKind& kind) {
  if (std::holds_alternative<column_kind::Physical>(kind)) {
    w.string("Physical");
    return;
  }
  const auto& d = std::get<column_kind::Embedding>(kind).definition;
  w.begin_object();
  w.key("Embedding");
  pv::json::Codec<EmbeddingDefinition>::write(w, d);
  w.end_object();
}

void serialize_column_definition(Writer& w, const ColumnDefinition& def) {
  w.begin_object();
  w.key("kind");
  serialize_column_kind(w, def.kind);
  w.end_object();
}

std::string column_definitions_to_json(const std::vector<ColumnDefinition>& defs) {
  Writer w;
  w.begin_array();
  for (const auto& d : defs) serialize_column_definition(w, d);
  w.end_array();
  return w.take();
}

pv::Result<std::vector<ColumnDefinition>, JError> column_definitions_from_json(std::string_view text) {
  Reader r(text);
  auto out = PV_TRY(json::read_records<ColumnDefinition>(r));
  // Text left over after the array makes the whole parse fail.
  PV_TRY(r.end());
  return out;
}

// Keeps the schema's other metadata and replaces definitions already stored under the key. A null
// schema is treated as one with no fields and no metadata.
col::SchemaRef to_schema_with_definitions(TableSchemaDefinition def) {
  std::string text = column_definitions_to_json(def.column_definitions);
  col::Metadata md = def.schema ? def.schema->metadata() : col::Metadata{};
  md[std::string(kColumnDefinitionsKey)] = std::move(text);
  return col::Schema::make(def.schema ? def.schema->fields() : col::Fields{}, std::move(md));
}

// The schema must not be null. Its field count is read before the pointer is moved into the
// result.
TableSchemaDefinition physical_definition(col::SchemaRef schema) {
  std::vector<ColumnDefinition> defs(schema->num_fields(), ColumnDefinition{column_kind::Physical{}});
  return TableSchemaDefinition{std::move(defs), std::move(schema)};
}

// An absent key gives an empty optional, while a stored empty array gives an optional holding an
// empty vector. Text that does not parse is a Runtime error, never taken as "no definitions".
Result<std::optional<std::vector<ColumnDefinition>>> stored_column_definitions(const col::Metadata& metadata) {
  auto it = metadata.find(std::string(kColumnDefinitionsKey));
  if (it == metadata.end()) return std::optional<std::vector<ColumnDefinition>>();
  auto defs = column_definitions_from_json(it->second);
  if (!defs) {
    return pv::Err(Error::runtime("Failed to deserialize column definitions: " + defs.error().display()));
  }
  return std::optional<std::vector<ColumnDefinition>>(std::move(defs).value());
}

Result<TableSchemaDefinition> from_schema_with_definitions(col::SchemaRef schema) {
  auto stored = PV_TRY(stored_column_definitions(schema->metadata()));
  if (!stored) return physical_definition(std::move(schema));
  return TableSchemaDefinition{std::move(*stored), std::move(schema)};
}

std::string embedding_column_name(const EmbeddingDefinition& def) {
  // A source column "text" without a destination gives "text_embedding". A destination that is set
  // wins even when it is an empty string.
  return def.dest_column ? *def.dest_column : def.source_column + "_embedding";
}

// ---- registry

void MemoryRegistry::debug_fmt(pv::DebugWriter& w) const {
  // Held until the record is finished, because the nested callback walks functions_.
  std::shared_lock lock(mu_);
  w.record("MemoryRegistry")
      .field_with("functions",
                  [&](pv::DebugWriter& dw) {
                    auto m = dw.map();
                    for (const auto& [name, f] : functions_) m.entry(name, std::string_view("EmbeddingFunction"));
                    m.finish();
                  })
      .finish();
}

std::set<std::string> MemoryRegistry::function_names() const {
  std::shared_lock lock(mu_);
  std::set<std::string> names;
  for (const auto& [name, f] : functions_) names.insert(name);
  return names;
}

Result<void> MemoryRegistry::register_function(std::string_view name, EmbeddingFunctionRef function) {
  EmbeddingFunctionRef replaced;
  std::unique_lock lock(mu_);
  // Registering a name again replaces its function; a new name gets an empty slot first, which is
  // then filled.
  auto& slot = functions_[std::string(name)];
  replaced = std::move(slot);
  slot = std::move(function);
  replaced.reset();
  return {};
}

std::optional<EmbeddingFunctionRef> MemoryRegistry::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = functions_.find(name);
  if (it == functions_.end()) return std::nullopt;
  // The caller gets its own shared reference, so the function stays alive for it even if the name
  // is registered again later.
  return it->second;
}

// ---- batch reader

pv::Result<std::optional<col::RecordBatch>, col::Error> EmbeddingBatchReader::next() {
  auto item = PV_TRY(input_->next());
  // The end of the input passes through here too, as an empty optional, so no function is called
  // for it.
  if (!item || pairs_.empty()) return item;
  col::RecordBatch batch = std::move(*item);
  // Columns are appended in the order of pairs_, the same order in which
  // build_embedding_batch_reader added the fields to the schema.
  for (const auto& [def, function] : pairs_) {
    auto source = batch.column_by_name(def.source_column);
    if (!source) {
      return pv::Err(col::Error::schema("Embedding source column `" + def.source_column + "` is not in the batch"));
    }
    auto embedded = function->embed(source);
    // The reader interface returns columnar errors, so the function's own error is carried over as
    // text.
    if (!embedded) return pv::Err(col::Error::compute("Error computing embedding: " + embedded.error().display()));
    const auto& array = embedded.value();
    auto field = col::Field::make(embedding_column_name(def), array->type(), array->nulls().has_value());
    batch = PV_TRY(vexil_arrow::record_batch_try_with_column(batch, std::move(field), array));
  }
  return std::optional<col::RecordBatch>(std::move(batch));
}

Result<std::unique_ptr<EmbeddingBatchReader>> embeddings::build_embedding_batch_reader(
    std::unique_ptr<col::RecordBatchReader> input, const std::vector<ColumnDefinition>& definitions,
    const std::optional<EmbeddingRegistryRef>& registry) {
  auto out = std::unique_ptr<EmbeddingBatchReader>(new EmbeddingBatchReader());
  auto in_schema = input->schema();
  // The registry may be absent or a null pointer; in both cases embedding definitions are ignored
  // and the batches pass through.
  if (registry && *registry) {
    for (const auto& def : definitions) {
      const auto* embedding = std::get_if<column_kind::Embedding>(&def.kind);
      if (!embedding) continue;
      const EmbeddingDefinition* e = &embedding->definition;
      auto f = (*registry)->get(e->embedding_name);
      if (!f) {
        return pv::Err(Error::embedding_function_not_found(
            e->embedding_name, "Table was defined with an embedding column `" + e->embedding_name +
                                   "` but no embedding function was found with that name within the registry."));
      }
      // The definition is copied and the function shared, so the reader does not depend on the
      // caller's `definitions` outliving it.
      out->pairs_.emplace_back(*e, *f);
    }
  }
  if (out->pairs_.empty()) {
    out->schema_ = in_schema;
    out->input_ = std::move(input);
    return out;
  }
  // The computing form's schema is settled here, so that a missing source
  // column or a failing output type is an error before any batch is read.
  col::Fields fields = in_schema->fields();
  // The input's own columns are all marked physical and the computed ones follow. With inputs "id"
  // and "text" and one embedding of "text", the fields are id, text, text_embedding and the kinds
  // Physical, Physical, Embedding.
  std::vector<ColumnDefinition> defs(in_schema->num_fields(), ColumnDefinition{column_kind::Physical{}});
  for (const auto& [def, function] : out->pairs_) {
    const auto* source = in_schema->field_with_name(def.source_column);
    if (!source) {
      return pv::Err(Error::schema("Embedding source column `" + def.source_column + "` is not in the data"));
    }
    auto type = PV_TRY(function->output_type());
    fields.push_back(col::Field::make(embedding_column_name(def), std::move(type), source->nullable()));
    defs.push_back(ColumnDefinition{column_kind::Embedding{def}});
  }
  // Input metadata is carried over, but definitions it already held are replaced by the list built
  // here.
  out->schema_ = to_schema_with_definitions(
      TableSchemaDefinition{std::move(defs), col::Schema::make(std::move(fields), in_schema->metadata())});
  out->input_ = std::move(input);
  return out;
}

}  // namespace vexildb

namespace pv::json {

Result<vexildb::EmbeddingDefinition, Error> Codec<vexildb::EmbeddingDefinition>::read(Reader& r) {
  return vexildb::deserialize_embedding_definition(r);
}

void Codec<vexildb::EmbeddingDefinition>::write(Writer& w, const vexildb::EmbeddingDefinition& d) {
  w.begin_object();
  w.key("source_column");
  w.string(d.source_column);
  w.key("dest_column");
  if (d.dest_column) {
    w.string(*d.dest_column);
  } else {
    // An absent destination is written as an explicit null, so the key is present in every written
    // definition.
    w.null();
  }
  w.key("embedding_name");
  w.string(d.embedding_name);
  w.end_object();
}

Result<vexildb::ColumnDefinitionKind, Error> Codec<vexildb::ColumnDefinitionKind>::read(Reader& r) {
  return vexildb::deserialize_column_kind(r);
}

void Codec<vexildb::ColumnDefinitionKind>::write(Writer& w, const vexildb::ColumnDefinitionKind& k) {
  vexildb::serialize_column_kind(w, k);
}

}  // namespace pv::json
