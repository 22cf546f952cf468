// First-format reads that select some children of a struct column: values
// equal the written ones reduced to the selection, and no page of an
// unselected field is fetched.
#include <gtest/gtest.h>

#include "pv/columnar/columnar.h"
#include "v1_fixture.h"
#include "v1_test_support.h"
#include "vexil_file/reader.h"
#include "vexil_file/writer.h"

namespace vexil_file::reader {
namespace {

namespace vd = vexil_core::datatypes;
using pv::runtime::block_on;

// Writes nested rows through the file writer, reads them back through FileReader and checks the
// result against the batches kept in memory. The first test puts a CountingReader under the file
// reader, so the recorded byte ranges can be held against the page table for the fields a
// projection leaves out. Its expected values come from reduce, which cuts the written arrays down
// to the projected type. The second test reads a struct that has no fields under several row
// selections. Both tests take the schema from the writer after finish and open the file with that
// one.
col::FieldRef f(std::string name, col::DataType t) { return col::Field::make(std::move(name), std::move(t), true); }

// id; s {a, b, inner {x, y}}; l: list of {p, q}.
col::RecordBatch nested_rows(int first, int n) {
  // The offsets start with 0 and gain one entry per row, so n rows give n + 1 offsets. They count
  // from 0 again in each batch, whatever `first` is.
  std::vector<int32_t> ids, xs, ys, ps, qs, offsets{0};
  std::vector<int64_t> as;
  std::vector<std::string> bs;
  for (int i = first; i < first + n; ++i) {
    ids.push_back(i);
    as.push_back(int64_t(i) * 1000);
    bs.push_back("b" + std::to_string(i));
    xs.push_back(i * 3);
    ys.push_back(-i);
    // Row i has i % 4 list items, so each fourth row holds an empty list. Row 6 adds p = 60, 61
    // and q = -60, -61; row 8 adds nothing and repeats the previous offset.
    for (int k = 0; k < i % 4; ++k) {
      ps.push_back(i * 10 + k);
      qs.push_back(-(i * 10 + k));
    }
    offsets.push_back(int32_t(ps.size()));
  }
  col::Fields inner_fields{f("x", col::DataType::int32()), f("y", col::DataType::int32())};
  auto inner = col::StructArray::try_new(
                   inner_fields, {col::Int32Array::from_values(xs), col::Int32Array::from_values(ys)}, std::nullopt)
                   .value();
  col::Fields s_fields{f("a", col::DataType::int64()), f("b", col::DataType::utf8()), f("inner", inner->type())};
  auto s = col::StructArray::try_new(
               s_fields, {col::Int64Array::from_values(as), col::StringArray::from_values(bs), inner}, std::nullopt)
               .value();
  col::Fields pq{f("p", col::DataType::int32()), f("q", col::DataType::int32())};
  auto items =
      col::StructArray::try_new(pq, {col::Int32Array::from_values(ps), col::Int32Array::from_values(qs)}, std::nullopt)
          .value();
  auto l =
      col::ListArray::try_new(f("item", items->type()), col::Buffer::from_vector(offsets), items, std::nullopt).value();
  auto schema = col::Schema::make({f("id", col::DataType::int32()), f("s", s->type()), f("l", l->type())});
  return col::RecordBatch::try_new(schema, {col::Int32Array::from_values(ids), s, l}).value();
}

// The written array reduced to the children `want` keeps.
col::ArrayRef reduce(const col::ArrayRef& a, const col::Field& want) {
  const col::DataType& t = want.type();
  if (t.id() == col::TypeId::Struct) {
    const auto* s = col::as_struct(*a);
    std::vector<col::ArrayRef> kids;
    // Children are looked up by name but emitted in the order of `want`, so the result has the
    // projected layout even where sibling fields were dropped.
    for (const auto& c : t.fields()) kids.push_back(reduce(s->column_by_name(c->name()), *c));
    return col::StructArray::try_new(t.fields(), std::move(kids), s->nulls()).value();
  }
  if (t.id() == col::TypeId::List) {
    const auto* l = col::as_list(*a);
    // Selecting fields inside the items drops no item, so the offsets and nulls carry over
    // unchanged and only the values are reduced.
    auto offsets = l->value_offsets();
    return col::ListArray::try_new(t.item_field(), col::Buffer::from_values(offsets),
                                   reduce(l->values(), *t.item_field()), l->nulls())
        .value();
  }
  return a;
}

// Lists each field before its children. The pointers lead into `fields` itself, so the schema must
// outlive them and must not be reassigned while they are in use.
void pre_order(const std::vector<vd::Field>& fields, std::vector<const vd::Field*>& out) {
  for (const auto& x : fields) {
    out.push_back(&x);
    pre_order(x.children, out);
  }
}

TEST(FirstFormatStructChildren, SelectedChildrenAloneAreRead) {
  testing::TempFiles files;
  // Two write calls give file batches 0 and 1 with 40 and 25 rows. The read of 65 rows and the
  // loop over two batches below depend on these numbers.
  const std::vector<col::RecordBatch> batches = {nested_rows(0, 40), nested_rows(40, 25)};
  auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
  {
    auto w = block_on(
        writer::FileWriter::try_new(files.store(), files.path("n.vexil"), schema, {}, testing::store_test_manifest));
    ASSERT_TRUE(w.has_value()) << w.error().display();
    for (const auto& b : batches) ASSERT_TRUE(block_on(w.value()->write({b})).has_value());
    ASSERT_TRUE(block_on(w.value()->finish()).has_value());
    // Field ids and the page table lookups below use the writer's schema, so it replaces the
    // converted one before any pointer into it is taken.
    schema = w.value()->schema();
  }
  auto all = col::concat_batches(batches[0].schema(), batches).value();
  auto counting = std::make_shared<testing::CountingReader>(files.open("n.vexil"));
  std::vector<const vd::Field*> every;
  pre_order(schema.fields, every);
  // Nested fields count too: the largest id is sought over the whole tree, not just the top-level
  // columns.
  int32_t max_id = 0;
  for (const auto* x : every) max_id = std::max(max_id, x->id);
  auto opened = block_on(FileReader::open_with_object_reader(
      "n.vexil", counting, nullptr, vd::schema::schema_try_copy(schema), 0, 0, max_id, nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const FileReader& r = opened.value();

  struct Case {
    const char* what;
    std::vector<std::string> paths;  // the selected fields, parents included
  };
  const std::vector<Case> cases = {
      {"one child", {"s", "s.b"}},
      {"a child of a child", {"s", "s.inner", "s.inner.y"}},
      {"children at two depths", {"s", "s.a", "s.inner", "s.inner.x"}},
      {"a struct's child beside a whole column", {"id", "s", "s.b"}},
      {"a child of the structs in a list", {"l", "l.item", "l.item.q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> ids;
    for (const auto& path : c.paths) {
      const auto* field = vd::schema::schema_field_by_path(schema, path);
      // A path that matches no field ends the test here, before the null pointer would be
      // dereferenced.
      ASSERT_NE(field, nullptr) << path;
      ids.push_back(field->id);
    }
    auto projected = vd::schema::schema_project_by_ids(schema, ids, false);
    // Forgets the reads made while opening the file and by the previous case, so only this
    // projection's reads are judged.
    counting->clear();
    // The range spans both batches, so each case also checks that rows are joined across the batch
    // boundary at row 40.
    auto got = block_on(r.read_range(0, 65, projected));
    ASSERT_TRUE(got.has_value()) << got.error().display();

    auto want_schema = vd::schema::schema_to_arrow_schema_ref(projected);
    ASSERT_EQ(got.value().num_columns(), want_schema->num_fields());
    for (size_t k = 0; k < want_schema->num_fields(); ++k) {
      const auto& field = want_schema->field_ref(k);
      auto want = reduce(all.column_by_name(field->name()), *field);
      EXPECT_TRUE(col::array_equal(*got.value().column(k), *want))
          << field->name() << ": " << got.value().column(k)->type().to_string() << " vs " << want->type().to_string();
    }

    // No read covers the start of a page of a field left out (the pages
    // of structs hold no bytes).
    std::set<int32_t> selected(ids.begin(), ids.end());
    const auto reads = counting->reads();
    // Without any recorded read the loop below would pass without testing anything.
    EXPECT_FALSE(reads.empty());
    for (const auto* x : every) {
      // For the paths s and s.b this leaves id, s.a, s.inner.x, s.inner.y, l, l.item.p and
      // l.item.q to check; s.inner and l.item are passed over as structs.
      if (selected.count(x->id) || x->logical_type.is_struct()) continue;
      for (int32_t batch = 0; batch < 2; ++batch) {
        const auto* page = page_table::page_table_get(*r.page_table(), x->id, batch);
        if (!page) continue;
        // Ranges are half-open. For a page at position 100, a read of [60, 100) stops just before
        // it and passes, while [60, 101) takes its first byte and fails.
        for (const auto& [start, end] : reads)
          EXPECT_FALSE(start <= page->position && page->position < end)
              << "the page of " << x->name << " in batch " << batch << " was read";
      }
    }
  }
}

// A struct column without children has no page: read back, it has the
// rows of its batch, so the batch it stands in still builds.
TEST(FirstFormatStructChildren, StructWithoutChildrenKeepsTheBatchRows) {
  testing::TempFiles files;
  // There is no child array to take a length from, so the row count 3 is given outright.
  auto empty = col::StructArray::new_empty_fields(3, std::nullopt);
  auto arrow = col::Schema::make({f("id", col::DataType::int32()), f("e", empty->type())});
  auto batch = col::RecordBatch::try_new(arrow, {col::Int32Array::from_values({7, 8, 9}), empty}).value();
  auto schema = vd::schema::schema_from_arrow_schema(*arrow).value();
  {
    auto w = block_on(
        writer::FileWriter::try_new(files.store(), files.path("e.vexil"), schema, {}, testing::store_test_manifest));
    ASSERT_TRUE(w.has_value()) << w.error().display();
    ASSERT_TRUE(block_on(w.value()->write({batch})).has_value());
    ASSERT_TRUE(block_on(w.value()->finish()).has_value());
    schema = w.value()->schema();
  }
  auto opened = block_on(FileReader::open_with_object_reader("e.vexil", files.open("e.vexil"), nullptr,
                                                             vd::schema::schema_try_copy(schema), 0, 0, 1, nullptr));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  struct Case {
    const char* what;
    vexil_io::RowRangeSelection selection;
    int64_t rows;
  };
  // The range is half-open, so 1 to 3 yields rows 1 and 2. The index list names row 2 twice and
  // must yield it twice, giving 3 rows.
  const Case cases[] = {
      {"whole batch", vexil_io::RowRangeSelection::full(), 3},
      {"range", vexil_io::RowRangeSelection::range(1, 3), 2},
      {"rows", vexil_io::RowRangeSelection::indices(col::UInt32Array::from_values({0, 2, 2})), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = block_on(opened.value().read_batch(0, c.selection, schema));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value().num_rows(), c.rows);
    // The struct column's own length is checked besides the batch's, because no child could reveal
    // a wrong one.
    EXPECT_EQ(got.value().column(1)->len(), c.rows);
  }
  // The batch has rows 0 to 2, so a range ending at 4 reaches one row too far. It must be refused
  // with an IO error rather than shortened to the one row that exists.
  auto past = block_on(opened.value().read_batch(0, vexil_io::RowRangeSelection::range(2, 4), schema));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::IO);
}

}  // namespace
}  // namespace vexil_file::reader
