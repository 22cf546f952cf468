/*
 * Adds columns to a dataset and renames, re-types or changes the nullability of existing ones.
 * Both entry points work out the new schema first, have the fragments write data files for the new
 * or cast values, and finish with a single commit that also moves the handle to the new version.
 * New values come from a batch mapper run over rows read from the fragments, or from a stream laid
 * out over the live rows. A change that touches no type skips the file work and commits a schema
 * alone. An error before the commit leaves the handle on the version it had.
 */
#include "vexil/dataset/write/columns.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "vexil/dataset/transaction.h"
#include "vexil/dataset/write/expression_text.h"
#include "vexil/io/commit/commit.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::schema_evolution {

using vexil_core::Error;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::Schema;
namespace vschema = vexil_core::datatypes::schema;
namespace vfield = vexil_core::datatypes::field;
namespace planner = vexil_query::planner;

namespace {

Error invalid(std::string text) { return Error::invalid_input(pv::BoxError::msg(std::move(text))); }

// Commits against the version the handle now shows, then swaps the committed manifest into the
// handle. References taken earlier from dataset.schema() or dataset.manifest() must not be used
// after this succeeds, since the handle may have held the last count on the old manifest. On
// failure the handle is left unchanged.
Task<Status> commit_operation(Dataset& dataset, Operation operation) {
  auto txn = new_transaction(dataset.version(), std::move(operation));
  io::commit::ManifestBuildOptions options;
  // The dataset's own stable row-id setting, kept as a delete keeps it.
  options.stable_row_ids = (dataset.manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0;
  io::commit::CommitOptions commit_options;
  commit_options.max_attempts = 20;
  auto committed =
      co_await io::commit::commit_transaction(dataset, dataset.object_store(), dataset.commit_handler(), std::move(txn),
                                              options, commit_options, dataset.manifest_naming_scheme());
  if (!committed) co_return pv::Err(std::move(committed).error());
  auto [manifest, path] = std::move(committed).value();
  dataset.set_manifest(std::make_shared<const vexil_table::format::Manifest>(std::move(manifest)), std::move(path));
  co_return Status{};
}

// The fragments with their new data files, one after another; the first
// failure ends the run.
Task<Result<std::vector<Fragment>>> rewrite_fragments_with_mapper(std::vector<fragment::FileFragment> fragments,
                                                                  std::optional<std::vector<std::string>> read_columns,
                                                                  std::optional<fragment::UpdaterSchemas> schemas,
                                                                  std::optional<uint32_t> batch_size,
                                                                  fragment::BatchMapper mapper,
                                                                  fragment::UpdateCheckpointStorePtr checkpoints) {
  auto stream = fragment::update_fragments(std::move(fragments), std::move(read_columns), std::move(schemas),
                                           batch_size, std::move(mapper), std::move(checkpoints));
  // Nothing partial is returned: when a fragment fails, those already collected are dropped with
  // this vector. A dataset without fragments gives an empty list, which is a success.
  std::vector<Fragment> out;
  while (auto next = co_await stream.next()) {
    if (!*next) co_return pv::Err(std::move(*next).error());
    out.push_back(std::move(*next).value());
  }
  co_return out;
}

// The stream's rows laid out over the fragments' live rows, source batch by
// source batch: each fragment's updater reads its row addresses only.
Task<Result<std::vector<Fragment>>> fill_columns_from_stream(std::vector<fragment::FileFragment> fragments,
                                                             pv::query::SendableRecordBatchStream stream,
                                                             std::optional<fragment::UpdaterSchemas> schemas,
                                                             std::optional<uint32_t> batch_size) {
  const col::SchemaRef stream_schema = stream->schema();
  // Declared outside the fragment loop because a stream batch may span two source batches or even
  // two fragments; the unused tail waits here for the next one.
  std::optional<col::RecordBatch> leftover;
  std::vector<Fragment> out;
  for (auto& f : fragments) {
    auto opened = co_await fragment::open_updater(std::move(f), std::vector<std::string>{}, schemas, batch_size);
    if (!opened) co_return pv::Err(std::move(opened).error());
    fragment::FragmentUpdater updater = std::move(opened).value();
    for (;;) {
      auto read = co_await updater.read_next_batch();
      if (!read) co_return pv::Err(std::move(read).error());
      if (!read.value()) break;
      // Example: source batches of 100 and 50 rows, stream batches of 60, 60 and 30. The first
      // round takes 60, then 40 of the second batch, and keeps 20 as leftover. The second round
      // takes those 20 and the 30, and the stream has to end there.
      int64_t needed = read.value()->num_rows();
      std::vector<col::RecordBatch> pieces;
      while (needed > 0) {
        col::RecordBatch piece;
        if (leftover) {
          piece = std::move(*leftover);
          leftover.reset();
        } else {
          auto item = co_await stream->next();
          if (!item) co_return pv::Err(invalid("Stream ended before producing values for all rows in dataset"));
          if (!*item) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(*item).error()));
          piece = std::move(*item).value();
        }
        // An exact fit goes this way too, so leftover is never set to an empty slice. A stream
        // batch without rows leaves needed as it is and the loop pulls the next one.
        if (piece.num_rows() <= needed) {
          needed -= piece.num_rows();
          pieces.push_back(std::move(piece));
        } else {
          pieces.push_back(piece.slice(0, needed));
          leftover = piece.slice(needed, piece.num_rows() - needed);
          needed = 0;
        }
      }
      // A batch whose rows are all deleted takes no rows: it is given an
      // empty batch of the stream's columns.
      col::RecordBatch joined = col::RecordBatch::new_empty(stream_schema);
      if (!pieces.empty()) {
        // The pieces are joined because the updater is given one replacement batch for each batch
        // it read, with the same number of rows.
        auto concatenated = col::concat_batches(pieces[0].schema(), pieces);
        if (!concatenated) co_return pv::Err(vexil_core::error_from_arrow_error(concatenated.error()));
        joined = std::move(concatenated).value();
      }
      if (auto st = co_await updater.write_replacement(std::move(joined)); !st)
        co_return pv::Err(std::move(st).error());
    }
    auto finished = co_await updater.finish_fragment();
    if (!finished) co_return pv::Err(std::move(finished).error());
    out.push_back(std::move(finished).value());
  }
  // The row counts must match exactly. A leftover already proves a surplus; without one the stream
  // is pulled once more, and it has to report its end.
  if (leftover || co_await stream->next()) {
    co_return pv::Err(invalid("Stream produced more values than expected for dataset"));
  }
  co_return out;
}

}  // namespace

// Compares names exactly and at the top level only, so a new column may carry the name of a
// struct's child. The first clash is the one reported.
Status check_new_column_names(const Dataset& dataset, const col::Schema& new_columns) {
  for (const auto& f : dataset.schema().fields) {
    for (const auto& n : new_columns.fields()) {
      if (f.name == n->name()) return pv::Err(invalid(fmt::format("Column {} already exists in the dataset", f.name)));
    }
  }
  return {};
}

// The set merges repeats: for a + b and a * 2 it holds a and b, so each input column is asked for
// once.
std::set<std::string> expression_input_columns(const std::vector<std::pair<std::string, pv::query::ExprRef>>& columns) {
  std::set<std::string> names;
  for (const auto& [name, expr] : columns)
    for (auto& c : planner::column_names_in_expr(expr)) names.insert(std::move(c));
  return names;
}

// Gives one field per expression, in the order of the expressions. evaluate_expression_columns
// keeps the same order, which is what lets arrays and fields be paired by position. Whether a
// field is nullable depends on the input schema, so it must be the schema of the rows later
// evaluated.
Result<col::Fields> expression_fields(const std::vector<ExpressionColumn>& columns, const col::Schema& input) {
  col::Fields fields;
  fields.reserve(columns.size());
  for (const auto& [name, expr] : columns) {
    auto nullable = expr->nullable(input);
    if (!nullable) return pv::Err(vexil_core::error_from_query_engine_error(std::move(nullable).error()));
    fields.push_back(col::Field::make(name, expr->data_type(), nullable.value()));
  }
  return fields;
}

Result<std::vector<col::ArrayRef>> evaluate_expression_columns(const std::vector<ExpressionColumn>& columns,
                                                               const col::RecordBatch& batch) {
  std::vector<col::ArrayRef> arrays;
  arrays.reserve(columns.size());
  for (const auto& [name, expr] : columns) {
    auto v = expr->evaluate(batch);
    if (!v) return pv::Err(vexil_core::error_from_query_engine_error(std::move(v).error()));
    // The row count is passed so that a result which is not yet an array, such as that of a
    // constant expression, can be given the batch's length.
    auto a = v.value().into_array(batch.num_rows());
    if (!a) return pv::Err(vexil_core::error_from_query_engine_error(std::move(a).error()));
    arrays.push_back(std::move(a).value());
  }
  return arrays;
}

// Builds dotted paths from the outermost ancestor down: a field c inside b inside a gives a.b.c,
// and a top-level field gives its bare name. If the ancestry lookup finds nothing, the field's own
// name stands alone.
std::vector<std::string> field_path_names(const Schema& schema, const std::vector<const Field*>& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const Field* field : fields) {
    auto ancestry = vschema::schema_field_ancestry_by_id(schema, field->id);
    std::string path;
    for (const Field* f : ancestry ? *ancestry : std::vector<const Field*>{field}) {
      if (!path.empty()) path += '.';
      path += f->name;
    }
    names.push_back(std::move(path));
  }
  return names;
}

// The returned mapper owns the expressions and shares the schema, since it runs after the caller's
// locals are gone. The schema must list one field per expression in the same order; try_new
// receives the arrays by position.
fragment::BatchMapper sql_expression_batch_mapper(std::vector<ExpressionColumn> exprs, col::SchemaRef output_schema) {
  return [exprs = std::move(exprs), output_schema](const col::RecordBatch& batch) -> Result<col::RecordBatch> {
    auto arrays = evaluate_expression_columns(exprs, batch);
    if (!arrays) return pv::Err(std::move(arrays).error());
    return VEXIL_TRY_ARROW(col::RecordBatch::try_new(output_schema, std::move(arrays).value()));
  };
}

// Each pair is the column as stored and the column as wanted. The lookup uses the first one's name
// and the output takes name and type from the second, so a rename and a type change can happen in
// one pass. Field i of the output schema belongs to pair i, which the cast below relies on.
fragment::BatchMapper cast_altered_columns(std::vector<std::pair<Field, Field>> columns) {
  col::Fields fields;
  fields.reserve(columns.size());
  for (const auto& [current, altered] : columns) fields.push_back(vfield::field_to_arrow_field_ref(altered));
  auto output_schema = col::Schema::make(std::move(fields));
  return [columns = std::move(columns), output_schema](const col::RecordBatch& batch) -> Result<col::RecordBatch> {
    std::vector<col::ArrayRef> arrays;
    arrays.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      // Found by name: the rows read need not hold the columns in the
      // order of the changes.
      auto column = batch.column_by_name(columns[i].first.name);
      if (!column) {
        return pv::Err(
            Error::internal(fmt::format("The rows read for a type change lack column {}", columns[i].first.name)));
      }
      auto cast = col::cast(*column, output_schema->field(i).type(), col::CastOptions{true});
      if (!cast) return pv::Err(vexil_core::error_from_arrow_error(cast.error()));
      arrays.push_back(std::move(cast).value());
    }
    return VEXIL_TRY_ARROW(col::RecordBatch::try_new(output_schema, std::move(arrays)));
  };
}

// Each kind of source sets output, the schema of the new columns, and then either a mapper or a
// stream. From there on a non-null stream decides the path: it is spread over the live rows and
// read_columns plays no part, while a mapper is run over the rows read from each fragment.
Task<Status> add_columns(Dataset& dataset, NewColumnSource source, std::optional<std::vector<std::string>> read_columns,
                         std::optional<uint32_t> batch_size) {
  col::SchemaRef output;
  fragment::BatchMapper mapper;
  fragment::UpdateCheckpointStorePtr checkpoints;
  pv::query::SendableRecordBatchStream stream;
  if (auto* fn = std::get_if<FromFunction>(&source)) {
    output = fn->output_schema;
    mapper = std::move(fn->mapper);
    checkpoints = std::move(fn->checkpoint);
  } else if (auto* sql = std::get_if<FromSql>(&source)) {
    // Parsing needs the full schema, because the columns an expression uses are not known until it
    // has been parsed. The narrowed schema and the second planner follow from the names found.
    auto p = planner::new_planner(vschema::schema_to_arrow_schema_ref(dataset.schema()));
    std::vector<std::pair<std::string, pv::query::ExprRef>> exprs;
    for (const auto& [name, text] : sql->columns) {
      if (auto s = write::check_single_expression(text); !s) co_return pv::Err(std::move(s).error());
      auto parsed = planner::parse_expr(p, text);
      if (!parsed) co_return pv::Err(std::move(parsed).error());
      auto optimized = planner::optimize_expr(p, std::move(parsed).value());
      if (!optimized) co_return pv::Err(std::move(optimized).error());
      exprs.emplace_back(name, std::move(optimized).value());
    }
    // Gathered after optimizing, so a column that the optimizer removed from an expression is not
    // read.
    const std::set<std::string> names = expression_input_columns(exprs);
    // A dotted name reaches into a struct column: the struct is read with
    // the children named.
    auto projected = vschema::schema_project_strings(dataset.schema(), {names.begin(), names.end()}, true);
    if (!projected) co_return pv::Err(std::move(projected).error());
    const Schema read = std::move(projected).value();
    auto read_arrow = vschema::schema_to_arrow_schema_ref(read);
    // Physical expressions are made against the narrowed schema, because that is the shape of the
    // batches the mapper will receive. With columns a, b and c and the expression a + c, the
    // batches hold a and c only.
    auto p2 = planner::new_planner(read_arrow);
    std::vector<ExpressionColumn> physical;
    for (const auto& [name, expr] : exprs) {
      auto ph = planner::create_physical_expr(p2, expr);
      if (!ph) co_return pv::Err(std::move(ph).error());
      physical.emplace_back(name, std::move(ph).value());
    }
    auto fields = expression_fields(physical, *read_arrow);
    if (!fields) co_return pv::Err(std::move(fields).error());
    output = col::Schema::make(std::move(fields).value());
    mapper = sql_expression_batch_mapper(std::move(physical), output);
    // Replaces whatever list the caller passed: the expressions alone decide what is read.
    // Expressions that use no column leave an empty list here, not an unset one. Top-level names
    // are listed, so a struct that is used in part is named as a whole.
    read_columns.emplace();
    for (const auto& f : read.fields) read_columns->push_back(f.name);
  } else if (auto* from_reader = std::get_if<FromReader>(&source)) {
    if (!from_reader->reader) co_return pv::Err(Error::invalid_input(pv::BoxError::msg("No reader of new columns")));
    // The reader is turned into a stream so that it shares the path of a source that is one
    // already.
    stream = pv::query::background_batch_stream(std::move(from_reader->reader));
    output = stream->schema();
  } else {
    stream = std::move(std::get<FromStream>(source).stream);
    output = stream->schema();
  }
  // Runs before any fragment is opened, so a clash of names is refused without a data file having
  // been written.
  if (auto s = check_new_column_names(dataset, *output); !s) co_return pv::Err(std::move(s).error());
  auto schemas = fragment::schemas_with_columns(dataset.schema(), dataset.manifest(), *output);
  if (!schemas) co_return pv::Err(std::move(schemas).error());
  // The second schema of the pair is the one committed with the fragments below.
  Schema new_schema = std::move(schemas.value().second);

  auto fragments = fragment::list_file_fragments(dataset);
  Result<std::vector<Fragment>> written = std::vector<Fragment>{};
  if (stream) {
    written = co_await fill_columns_from_stream(std::move(fragments), std::move(stream), std::nullopt, batch_size);
  } else {
    written = co_await rewrite_fragments_with_mapper(std::move(fragments), std::move(read_columns), std::nullopt,
                                                     batch_size, std::move(mapper), std::move(checkpoints));
  }
  if (!written) co_return pv::Err(std::move(written).error());
  // The merge carries the complete fragment list together with the complete schema, so the new
  // files and the columns that describe them become visible in one version.
  op::Merge merge;
  merge.fragments = std::move(written).value();
  merge.schema = std::move(new_schema);
  Operation operation{std::move(merge)};
  co_return co_await commit_operation(dataset, std::move(operation));
}

// ---- altering columns ----------------------------------------------------------

namespace {

// Groups of types between which a column may be re-typed. A change from one group to another is
// refused even where the cast kernel could do it, such as an integer to text.
enum class Family { Boolean, Integer, Float, Temporal, Binary, Text, List, Decimal, Other };

Family family_of(col::TypeId id) {
  using T = col::TypeId;
  switch (id) {
    case T::Boolean:
      return Family::Boolean;
    case T::Int8:
    case T::Int16:
    case T::Int32:
    case T::Int64:
    case T::UInt8:
    case T::UInt16:
    case T::UInt32:
    case T::UInt64:
      return Family::Integer;
    case T::Float16:
    case T::Float32:
    case T::Float64:
      return Family::Float;
    case T::Timestamp:
    case T::Date32:
    case T::Date64:
    case T::Time32:
    case T::Time64:
    case T::Duration:
    case T::Interval:
      return Family::Temporal;
    case T::Binary:
    case T::LargeBinary:
      return Family::Binary;
    case T::Utf8:
    case T::LargeUtf8:
      return Family::Text;
    case T::List:
    case T::FixedSizeList:
    case T::LargeList:
      return Family::List;
    case T::Decimal128:
    case T::Decimal256:
      return Family::Decimal;
    default:
      return Family::Other;
  }
}

// Int32 to Int64 stays within a group and passes on to can_cast_types; Int32 to Utf8 fails at the
// group test. Types in Other, structs among them, are refused even when both sides are equal.
bool castable(const col::DataType& from, const col::DataType& to) {
  const Family f = family_of(from.id());
  if (f == Family::Other || f != family_of(to.id())) return false;
  if (f == Family::List) {
    // Two fixed-size lists must agree in length, as a list of 4 cannot become one of 8. A change
    // between a fixed-size and a variable list is not stopped here and is left to can_cast_types.
    if (from.id() == col::TypeId::FixedSizeList && to.id() == col::TypeId::FixedSizeList &&
        from.fixed_size() != to.fixed_size())
      return false;
    // The items follow the same group rule, at every depth: a list of Int32 may become a large
    // list of Int64, but not a list of text.
    if (!castable(from.fields()[0]->type(), to.fields()[0]->type())) return false;
  }
  return col::can_cast_types(from, to);
}

// Searches depth first, a parent before its children. The pointer leads into the given vector and
// holds until that vector, or one of the child lists on the way, changes size.
Field* find_by_id(std::vector<Field>& fields, int32_t id) {
  for (auto& f : fields) {
    if (f.id == id) return &f;
    if (auto* c = find_by_id(f.children, id)) return c;
  }
  return nullptr;
}

}  // namespace

// Applies the changes to a copy of the schema and looks every path up in the old one. After a
// rename of a to b, a later change in the same call must still say a. cast_fields points into the
// old schema, which is sound because the handle is not changed before the commit at the end.
Task<Status> alter_columns(Dataset& dataset, std::vector<ColumnChange> changes) {
  const Schema& old_schema = dataset.schema();
  Schema new_schema = old_schema;
  // New ids start above the highest id of both the manifest and the schema, so a re-typed column
  // does not take the id of another field. With 7 in the manifest and 5 in the schema, the first
  // one is 8.
  int32_t next_id = vexil_table::format::manifest_max_field_id(dataset.manifest());
  if (auto m = vschema::schema_max_field_id(old_schema); m && *m > next_id) next_id = *m;
  ++next_id;
  std::vector<std::pair<const Field*, int32_t>> cast_fields;  // old field, new field id
  for (const auto& change : changes) {
    const Field* field = vschema::schema_field_by_path(old_schema, change.path);
    if (!field) co_return pv::Err(invalid(fmt::format("Column \"{}\" does not exist in the dataset", change.path)));
    if (field->storage_class != vexil_core::datatypes::StorageClass::Default) {
      co_return pv::Err(Error::not_supported(pv::BoxError::msg(
          fmt::format("Column \"{}\" is not a default storage column and cannot yet be altered", change.path))));
    }
    // Only the step from nullable to non-nullable is refused. Asking for the setting a column
    // already has passes, and a non-nullable column may become nullable.
    if (change.nullable && !*change.nullable && field->nullable) {
      co_return pv::Err(
          invalid(fmt::format("Column \"{}\" is already nullable and thus cannot be made non-nullable", change.path)));
    }
    // Matched by id, not by path, because an earlier change may already have renamed the field or
    // its parent in the copy.
    Field* target = find_by_id(new_schema.fields, field->id);
    if (!target) co_return pv::Err(Error::internal(fmt::format("Field id {} vanished from the schema", field->id)));
    // Name and nullability are set before the type, since the replacement field below is built
    // from the target's current name and nullability. A change with all three parts therefore
    // needs no special case.
    if (change.new_name) target->name = *change.new_name;
    if (change.nullable) target->nullable = *change.nullable;
    if (change.data_type) {
      const col::DataType current = vfield::field_arrow_data_type(*field);
      if (!castable(current, *change.data_type)) {
        co_return pv::Err(invalid(fmt::format("Cannot cast column \"{}\" from {} to {}", change.path,
                                              current.to_string(), change.data_type->to_string())));
      }
      // The rewrite reads and writes top-level columns only; a child
      // column cannot be re-typed without rewriting its parent.
      if (field->parent_id != -1) {
        co_return pv::Err(Error::not_supported(
            pv::BoxError::msg(fmt::format("Changing the type of nested column \"{}\" is not supported", change.path))));
      }
      auto made = vfield::field_new_arrow(target->name, *change.data_type, target->nullable);
      if (!made) co_return pv::Err(std::move(made).error());
      Field replacement = std::move(made).value();
      vfield::field_set_id(replacement, field->parent_id, next_id);
      // The new id is noted before the replacement is moved into the schema. This pair is the one
      // link from the stored column to its successor, as the new schema no longer holds the old
      // id.
      cast_fields.emplace_back(field, replacement.id);
      *target = std::move(replacement);
    }
  }
  // Checked once all changes are in, so that two columns swapping names are not judged at the
  // halfway point, where both would have the same name.
  if (auto s = vschema::schema_validate(new_schema); !s) co_return pv::Err(std::move(s).error());

  // Without a type change the stored values stay as they are. Data files list their columns by
  // field id, and those ids are kept, so a new schema is all that has to be committed.
  if (cast_fields.empty()) {
    op::Project project;
    project.schema = std::move(new_schema);
    Operation operation{std::move(project)};
    co_return co_await commit_operation(dataset, std::move(operation));
  }

  // The new file holds the altered fields as the new schema has them: in
  // its order and with its metadata, whatever order the changes came in.
  // Each cast column is found by its old name, so the pairs follow the
  // file's order.
  std::vector<int32_t> new_ids;
  new_ids.reserve(cast_fields.size());
  for (const auto& [old_field, id] : cast_fields) new_ids.push_back(id);
  Schema written = vschema::schema_project_by_ids(new_schema, new_ids, true);
  std::vector<const Field*> read_fields;
  std::vector<std::pair<Field, Field>> pairs;
  for (const Field& altered : written.fields) {
    // Leads from the new id back to the stored column. An id that is not found means the
    // projection returned a field that was not re-typed, and going on would write a column without
    // a source.
    auto it = std::find_if(cast_fields.begin(), cast_fields.end(),
                           [&](const auto& cast) { return cast.second == altered.id; });
    if (it == cast_fields.end())
      co_return pv::Err(Error::internal(fmt::format("Field id {} vanished from the schema", altered.id)));
    read_fields.push_back(it->first);
    pairs.emplace_back(*it->first, altered);
  }
  // Old names are used here, because the existing files are read through the schema the dataset
  // still has. The mapper looks its columns up by the same old names.
  std::vector<std::string> read_names = field_path_names(old_schema, read_fields);
  auto mapper = cast_altered_columns(std::move(pairs));
  // The updater gets the schema of the file to write and a copy of the full new schema; the
  // original is still needed below for the live ids and the merge.
  auto fragments = co_await rewrite_fragments_with_mapper(
      fragment::list_file_fragments(dataset), std::move(read_names),
      fragment::UpdaterSchemas{std::move(written), vschema::schema_try_copy(new_schema)}, std::nullopt,
      std::move(mapper), nullptr);
  if (!fragments) co_return pv::Err(std::move(fragments).error());
  // Files holding none of the new schema's fields are dropped.
  std::set<int32_t> live_ids;
  // Nested fields count as well, since a file may list the ids of children. A re-typed column's
  // old id is absent: if column 2 became 8, a file holding only 2 leaves the fragment's list,
  // while one holding 1 and 2 stays for the sake of 1.
  for (const auto* f : vschema::schema_fields_pre_order_vec(new_schema)) live_ids.insert(f->id);
  for (auto& fr : fragments.value()) {
    std::vector<vexil_table::format::DataFile> kept;
    for (auto& file : fr.files) {
      bool used = false;
      for (int32_t id : file.fields) used = used || live_ids.count(id);
      if (used) kept.push_back(std::move(file));
    }
    fr.files = std::move(kept);
  }
  op::Merge merge;
  merge.fragments = std::move(fragments).value();
  merge.schema = std::move(new_schema);
  Operation operation{std::move(merge)};
  co_return co_await commit_operation(dataset, std::move(operation));
}

}  // namespace vexil::dataset::schema_evolution
