/*
 * Checks how a list of named SQL expressions becomes a plan: the schema to read, a separate schema
 * for columns of the blob storage class, and the output expressions with their names. The tests
 * build a plan from base() or schema_ab(), then look at its parts, ask output_schema for the
 * resulting fields, or run the plan on an in-memory batch. A batch handed to a plan has to supply
 * the columns of the plan's read schema, which is why the nested test builds its batch from that
 * schema. The final flag of the planning functions decides whether a blob-encoded column is read
 * as a small descriptor or as stored.
 */
#include "vexil_query/projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pv/columnar/columnar.h"
#include "vexil_core/datatypes/field.h"

namespace vexil_query::projection {
namespace {

namespace cl = pv::columnar;
namespace dt = vexil_core::datatypes;
using pv::runtime::block_on;

// Three children let a pruned struct be told from a whole one: the tests ask for x and z, or for y
// alone, and expect the others to be gone.
cl::Fields struct_children() {
  return {cl::Field::make("x", cl::DataType::int32()), cl::Field::make("y", cl::DataType::utf8()),
          cl::Field::make("z", cl::DataType::float64())};
}

// id, name, s{x, y, z}, blob (blob-encoded), bigblob (blob storage class).
dt::Schema base() {
  // The order counts, since tests reach into the fields by position: 1 is name and 3 is blob. Only
  // id is declared non-null, which gives the nullability cases a column of each sort.
  auto arrow = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("name", cl::DataType::utf8()),
       cl::Field::make("s", cl::DataType::struct_(struct_children())),
       cl::Field::make("blob", cl::DataType::large_binary(), true, {{std::string(kBlobEncodingKey), "true"}}),
       cl::Field::make("bigblob", cl::DataType::large_binary(), true, {{"vexil-schema:storage-class", "blob"}})},
      {{"table", "t"}});
  return dt::schema::schema_from_arrow_schema(*arrow).value();
}

// Lists top-level names in schema order; the children of a struct are not visited, so tests on
// pruned structs walk them separately.
std::vector<std::string> names(const dt::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields) out.push_back(f.name);
  return out;
}

std::vector<std::string> names(const cl::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PlanProjectionFromSql, ReadSchemaFollowsRequestOrder) {
  // The read schema holds a source column once, at its first use. Here p brings in name, q brings
  // in id through an expression, and r adds nothing because name is already there, which gives
  // name, id and not the order of base().
  auto plan = plan_projection_from_sql(base(), Pairs{{"p", "name"}, {"q", "id + 1"}, {"r", "name"}}, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(names(*plan.value().read_schema), (std::vector<std::string>{"name", "id"}));
  EXPECT_EQ(plan.value().blob_schema, nullptr);
  // The table's metadata travels with the read schema, while the output schema checked at the end
  // of this test has none.
  EXPECT_EQ(plan.value().read_schema->metadata.at("table"), "t");
  ASSERT_TRUE(plan.value().output_exprs.has_value());
  std::vector<std::string> outputs;
  // Unlike the read schema, the output keeps one entry per request, so name appears twice here, as
  // p and as r.
  for (const auto& [e, n] : *plan.value().output_exprs) outputs.push_back(n);
  EXPECT_EQ(outputs, (std::vector<std::string>{"p", "q", "r"}));

  auto out = output_schema(plan.value());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(names(*out.value()), outputs);
  EXPECT_EQ(out.value()->field(0).type(), cl::DataType::utf8());
  EXPECT_FALSE(out.value()->field(1).nullable());  // id + 1 over a non-null id
  EXPECT_TRUE(out.value()->metadata().empty());
}

TEST(OutputSchema, NullabilityFollowsTheExpression) {
  struct Case {
    const char* text;
    bool nullable;
  };
  // An expression can be null when an input can: upper(name) follows name, and id + NULL is
  // nullable through its literal although id is not. IS NULL turns this round, because it answers
  // true or false even for a null name.
  const std::vector<Case> cases = {
      {"id", false},       {"id + 1", false},       {"id > 1 AND id < 9", false}, {"name", true},
      {"id + NULL", true}, {"name IS NULL", false}, {"upper(name)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = plan_projection_from_sql(base(), Pairs{{"o", c.text}}, false);
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    auto out = output_schema(plan.value());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out.value()->field(0).nullable(), c.nullable);
  }
}

TEST(PlanProjectionFromSql, TwoPathsIntoOneStructGiveOneField) {
  auto plan = plan_projection_from_sql(base(), Pairs{{"a", "s.x"}, {"b", "s.z"}}, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const auto& read = *plan.value().read_schema;
  // Both paths start at s, so the read schema has a single field s that carries the two requested
  // children; y is left out.
  ASSERT_EQ(names(read), std::vector<std::string>{"s"});
  std::vector<std::string> children;
  for (const auto& c : read.fields[0].children) children.push_back(c.name);
  // Sorted first, so that the test fixes which children are kept but not their order.
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{"x", "z"}));
}

TEST(PlanProjectionFromSql, Failures) {
  // The repeated name is refused before its text is parsed.
  auto dup = plan_projection_from_sql(base(), Pairs{{"a", "id"}, {"a", "((("}}, false);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), vexil_core::ErrorKind::IO);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test;
  // what follows the comma is left open.
  EXPECT_EQ(dup.error().display().rfind("VexilError(IO): Duplicate column name: a, ", 0), 0u) << dup.error().display();

  auto bad = plan_projection_from_sql(base(), Pairs{{"a", "id +"}}, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::IO);

  auto missing = plan_projection_from_sql(base(), Pairs{{"a", "nothere.x"}}, false);
  ASSERT_FALSE(missing.has_value());
  // An unknown column is a Schema error, unlike the text that does not parse above, which is an IO
  // error. The message gives the whole requested path and not just its first part.
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_EQ(missing.error().message(), "Column nothere.x does not exist");
}

TEST(PlanProjectionFromSql, BlobColumns) {
  // With false as the last argument, blob-encoded columns are planned as descriptors; the end of
  // this test passes true for the same column.
  auto plan = plan_projection_from_sql(base(), Pairs{{"b", "blob"}, {"c", "bigblob"}}, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const auto& p = plan.value();
  // The blob-encoded column is read as its descriptor, under its own name and id.
  ASSERT_EQ(names(*p.read_schema), std::vector<std::string>{"blob"});
  const auto& d = p.read_schema->fields[0];
  // base() is built a second time here, so the check also relies on the conversion giving the same
  // ids for the same input.
  EXPECT_EQ(d.id, base().fields[3].id);
  EXPECT_EQ(d.parent_id, -1);
  // The encoding key that base() puts on this field is gone, so a reader of the plan sees an
  // ordinary struct of position and size.
  EXPECT_TRUE(d.metadata.empty());
  EXPECT_EQ(d.storage_class, dt::StorageClass::Default);
  ASSERT_EQ(d.children.size(), 2u);
  EXPECT_EQ(d.children[0].name, "position");
  EXPECT_EQ(d.children[1].name, "size");
  // The field keeps its id from the table, but its children have none there and stay at -1.
  EXPECT_EQ(d.children[0].id, -1);
  // The blob-class column stays apart and does not compile against the read schema.
  ASSERT_NE(p.blob_schema, nullptr);
  EXPECT_EQ(names(*p.blob_schema), std::vector<std::string>{"bigblob"});
  EXPECT_FALSE(collect_projection_fields(p).has_value());

  // The output type is checked on a plan without bigblob, since the plan above cannot be compiled:
  // its expression c names a column that its read schema lacks.
  auto only_blob = plan_projection_from_sql(base(), Pairs{{"b", "blob"}}, false);
  ASSERT_TRUE(only_blob.has_value());
  auto out = output_schema(only_blob.value());
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out.value()->field(0).type(), cl::DataType::struct_(dt::BLOB_DESCRIPTOR_CHILDREN()));

  // Asked with blob values, the column is read as stored.
  auto values = plan_projection_from_sql(base(), Pairs{{"b", "blob"}}, true);
  ASSERT_TRUE(values.has_value());
  // The encoding key still being present is the sign that the field was not swapped for a
  // descriptor.
  EXPECT_EQ(values.value().read_schema->fields[0].metadata.count(std::string(kBlobEncodingKey)), 1u);
}

TEST(UnloadBlobColumns, SameSchemaWhenNothingChanges) {
  auto plain =
      std::make_shared<const dt::Schema>(dt::schema::schema_project_strings(base(), {"id", "s"}, true).value());
  // Equality of shared pointers compares addresses, so with no blob column the very same schema
  // object has to come back, not an equal copy.
  EXPECT_EQ(unload_blob_columns(plain), plain);
  auto with_blob = std::make_shared<const dt::Schema>(base());
  auto unloaded = unload_blob_columns(with_blob);
  // A schema with a blob column gives a new object. Names, order and schema metadata carry over,
  // as the next checks show.
  EXPECT_NE(unloaded, with_blob);
  EXPECT_EQ(names(*unloaded), names(*with_blob));
  EXPECT_EQ(unloaded->metadata, with_blob->metadata);
}

cl::RecordBatch batch_ab() {
  auto s = cl::Schema::make({cl::Field::make("a", cl::DataType::int64()), cl::Field::make("b", cl::DataType::utf8())});
  return cl::RecordBatch::try_new(
             s, {cl::Int64Array::from_values({1, 2, 3}), cl::StringArray::from_values({"x", "y", "z"})})
      .value();
}

// Taken from the batch itself, so that plans made from this schema and the batch they run on
// cannot drift apart.
dt::Schema schema_ab() { return dt::schema::schema_from_arrow_schema(*batch_ab().schema()).value(); }

TEST(ProjectRecordBatch, ComputesTheRequestedColumns) {
  // The output name x has no counterpart in the batch, so finding it in the result shows that
  // names come from the request and not from the source columns.
  auto plan = plan_projection_from_sql(schema_ab(), Pairs{{"x", "a + 1"}, {"b", "b"}}, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto out = block_on(project_single_batch(plan.value(), batch_ab()));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  const auto& b = out.value();
  EXPECT_EQ(names(*b.schema()), (std::vector<std::string>{"x", "b"}));
  ASSERT_EQ(b.num_rows(), 3);
  // The cast is unchecked and relies on a + 1 staying int64, as a is. Rows 1, 2, 3 become 2, 3, 4.
  const auto& x = static_cast<const cl::Int64Array&>(*b.column(0));
  EXPECT_EQ(std::vector<int64_t>({x.value(0), x.value(1), x.value(2)}), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(static_cast<const cl::StringArray&>(*b.column(1)).value(2), "z");
}

TEST(ProjectRecordBatch, ZeroRowsGiveOneEmptyBatch) {
  // A take of no rows still yields its one (empty) output batch.
  auto plan = plan_projection_from_sql(schema_ab(), Pairs{{"x", "a * 2"}}, false);
  ASSERT_TRUE(plan.has_value());
  // The slice keeps the schema but has no rows, so the plan still has a column a to compile
  // against.
  auto out = block_on(project_record_batch(plan.value(), batch_ab().slice(0, 0)));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out.value().num_rows(), 0);
  EXPECT_EQ(names(*out.value().schema()), std::vector<std::string>{"x"});
}

TEST(ProjectRecordBatch, NestedFieldsAndDescriptors) {
  // A batch read with the read schema of a plan over s.y and the blob descriptor.
  auto plan = plan_projection_from_sql(base(), Pairs{{"sy", "s.y"}, {"d", "blob"}}, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const auto arrow = dt::schema::schema_to_arrow_schema_ref(*plan.value().read_schema);
  ASSERT_EQ(names(*arrow), (std::vector<std::string>{"s", "blob"}));
  // The struct type comes from the read schema, which kept only y under s, so exactly one child
  // array is supplied. With x or z still in the type the counts would not match.
  auto s = cl::StructArray::try_new(arrow->field(0).type().fields(),
                                    std::vector<cl::ArrayRef>{cl::StringArray::from_values({"p", "q"})}, std::nullopt)
               .value();
  // Two descriptors, with arrays in the order position, size: row 0 is position 0 and size 10, row
  // 1 is position 10 and size 5.
  auto d = cl::StructArray::try_new(
               dt::BLOB_DESCRIPTOR_CHILDREN(),
               std::vector<cl::ArrayRef>{cl::UInt64Array::from_values({0, 10}), cl::UInt64Array::from_values({10, 5})},
               std::nullopt)
               .value();
  auto batch = cl::RecordBatch::try_new(arrow, std::vector<cl::ArrayRef>{s, d}).value();
  auto out = block_on(project_record_batch(plan.value(), batch));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(names(*out.value().schema()), (std::vector<std::string>{"sy", "d"}));
  // The nested s.y comes out as a top-level string column, so no struct has to be opened to read
  // it.
  EXPECT_EQ(static_cast<const cl::StringArray&>(*out.value().column(0)).value(1), "q");
  const auto& desc = static_cast<const cl::StructArray&>(*out.value().column(1));
  EXPECT_EQ(static_cast<const cl::UInt64Array&>(*desc.column(0)).value(1), 10u);
  EXPECT_EQ(static_cast<const cl::UInt64Array&>(*desc.column(1)).value(1), 5u);
}

TEST(ProjectRecordBatch, WholeSchemaPlanReturnsTheBatchAndEmptyRequests) {
  auto whole = plan_projection_for_schema(std::make_shared<const dt::Schema>(schema_ab()), false);
  // Absent expressions mean that the batch passes through unchanged. That differs from a list that
  // is present but empty, which asks for no columns, as the end of this test shows.
  EXPECT_FALSE(whole.output_exprs.has_value());
  auto in = batch_ab();
  auto out = block_on(project_record_batch(whole, in));
  ASSERT_TRUE(out.has_value());
  // This compares the array references and not their contents, so the columns have to be handed on
  // without a rebuild.
  EXPECT_EQ(out.value().column(0), in.column(0));
  EXPECT_EQ(out.value().column(1), in.column(1));
  auto schema = output_schema(whole);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(names(*schema.value()), (std::vector<std::string>{"a", "b"}));
  // Names, types and nullability of the read fields; their metadata and
  // the schema's stay behind.
  auto described = base();
  described.fields[1].metadata = {{"note", "dropped"}};
  described.metadata = {{"table", "t"}};
  auto described_plan = plan_projection_for_schema(std::make_shared<const dt::Schema>(described), false);
  auto described_schema = output_schema(described_plan);
  ASSERT_TRUE(described_schema.has_value()) << described_schema.error().display();
  // The fields are compared with the plan's read schema and not with described, because planning
  // may replace a field, as the SQL plans do with a blob column.
  const auto& read = *described_plan.read_schema;
  ASSERT_EQ(described_schema.value()->num_fields(), read.fields.size());
  for (size_t i = 0; i < read.fields.size(); ++i) {
    const auto& f = described_schema.value()->field(i);
    EXPECT_EQ(f.name(), read.fields[i].name);
    EXPECT_EQ(f.type(), dt::field::field_arrow_data_type(read.fields[i]));
    EXPECT_EQ(f.nullable(), read.fields[i].nullable);
    EXPECT_TRUE(f.metadata().empty()) << f.name();
  }
  EXPECT_TRUE(described_schema.value()->metadata().empty());

  auto empty = plan_projection_from_sql(base(), Pairs{}, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty.value().read_schema->fields.empty());
  // An empty request still yields an expression list, so the plan gives zero output columns and is
  // not taken for a whole-schema plan.
  ASSERT_TRUE(empty.value().output_exprs.has_value());
  EXPECT_TRUE(empty.value().output_exprs->empty());
  EXPECT_EQ(output_schema(empty.value()).value()->num_fields(), 0u);
}

TEST(ProjectRecordBatch, ABatchWithoutTheReadColumnsFails) {
  auto plan = plan_projection_from_sql(schema_ab(), Pairs{{"b", "b"}}, false);
  ASSERT_TRUE(plan.has_value());
  // The read schema holds b alone; a batch of no columns cannot feed it.
  cl::RecordBatchOptions o;
  // With no columns there is no array to take a length from, so the row count is given explicitly.
  // The batch itself is valid, and the failure below comes from running the plan on it.
  o.row_count = 2;
  auto none = cl::RecordBatch::try_new(cl::Schema::make({}), {}, o).value();
  auto out = block_on(project_record_batch(plan.value(), none));
  EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace vexil_query::projection
