// Reads that select some children of a struct column, in both layouts:
// values equal the written ones reduced to the selection, and no byte of an
// unselected column is fetched.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "pv/columnar/columnar.h"
#include "support.h"

namespace vexil_file::v2::testing {
namespace {

using reader::FileReader;
using reader::ReaderProjection;
using vexil_io::RowRangeSelection;

// A memory store that records the byte range of every read.
class RangeStore : public vexil_io::testing::FaultStore {
 public:
  // Just the requests that carry a range are logged. The guard's scope ends with the if block, so
  // the mutex is released before the co_await and is not held while the read is suspended.
  Task<os::Result<os::GetResult>> get_opts(const os::Path& l, os::GetOptions o) override {
    if (o.range) {
      std::lock_guard lock(mu_);
      ranges_.push_back(*o.range);
    }
    co_return co_await FaultStore::get_opts(l, o);
  }
  // Hands out the log and leaves it empty, so each call returns the reads made since the previous
  // one.
  std::vector<os::ByteRange> taken() {
    std::lock_guard lock(mu_);
    return std::exchange(ranges_, {});
  }

 private:
  std::mutex mu_;
  std::vector<os::ByteRange> ranges_;
};

col::FieldRef f(std::string name, col::DataType t) { return col::Field::make(std::move(name), std::move(t), true); }

// id; s {a, b, inner {x, y}}; l: list of {p, q}.
col::RecordBatch nested_rows(int n) {
  // The offsets start with 0 and gain one entry per row, which gives the n + 1 entries a list
  // array of n rows needs.
  std::vector<int32_t> ids, xs, ys, ps, qs, offsets{0};
  std::vector<int64_t> as;
  std::vector<std::string> bs;
  for (int i = 0; i < n; ++i) {
    ids.push_back(i);
    as.push_back(int64_t(i) * 1000);
    bs.push_back("b" + std::to_string(i));
    xs.push_back(i * 3);
    ys.push_back(-i);
    // Row i holds i % 4 items, so every fourth row has an empty list. Row 3 gets p = 30, 31, 32
    // and q = -30, -31, -32, and the offsets after rows 0 to 3 read 0, 0, 1, 3, 6.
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
  auto item = f("item", items->type());
  auto l = col::ListArray::try_new(item, col::Buffer::from_vector(offsets), items, std::nullopt).value();
  auto schema = col::Schema::make({f("id", col::DataType::int32()), f("s", s->type()), f("l", l->type())});
  return col::RecordBatch::try_new(schema, {col::Int32Array::from_values(ids), s, l}).value();
}

// The written array reduced to the children `want` keeps.
col::ArrayRef reduce(const col::ArrayRef& a, const col::Field& want) {
  // Recurses along the wanted type, not the array's own, so a child missing from `want` is never
  // visited. Anything but a struct or a list is a leaf and comes back as it is.
  const col::DataType& t = want.type();
  if (t.id() == col::TypeId::Struct) {
    const auto* s = col::as_struct(*a);
    std::vector<col::ArrayRef> kids;
    // Children are looked up by name because positions shift once a sibling is dropped: b is child
    // 1 of the written s, but child 0 when it is selected alone.
    for (const auto& c : t.fields()) kids.push_back(reduce(s->column_by_name(c->name()), *c));
    return col::StructArray::try_new(t.fields(), std::move(kids), s->nulls()).value();
  }
  if (t.id() == col::TypeId::List) {
    const auto* l = col::as_list(*a);
    // Dropping children of the item leaves the number of items per row unchanged, so the offsets
    // and nulls carry over as they are.
    auto offsets = l->value_offsets();
    return col::ListArray::try_new(t.item_field(), col::Buffer::from_values(offsets),
                                   reduce(l->values(), *t.item_field()), l->nulls())
        .value();
  }
  return a;
}

bool overlaps(const os::ByteRange& r, uint64_t start, uint64_t size) {
  // Both ranges are half-open, so ranges that merely touch do not overlap: a read of [100, 164) is
  // clear of a buffer that starts at 164. A buffer of size 0 overlaps nothing.
  return size > 0 && r.start < start + size && start < r.end;
}

class StructChildrenTest : public ::testing::TestWithParam<VexilFileVersion> {};

TEST_P(StructChildrenTest, SelectedChildrenAloneAreRead) {
  MemoryStore m;
  auto store = std::make_shared<RangeStore>();
  m.store = store;
  // The 300 rows stay below the 1000 passed to the read, which goes with the single batch asserted
  // after it.
  const auto rows = nested_rows(300);
  auto schema = vd::schema::schema_from_arrow_schema(*rows.schema()).value();
  writer::FileWriterOptions o;
  o.file_version = GetParam();
  auto w = writer::FileWriter::file_writer_try_new(m.create("n.vexil"), schema, std::move(o));
  // The streamed message is evaluated just when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(w.has_value()) << w.error().display();
  ASSERT_TRUE(block_on(w.value()->write_batch(rows)).has_value());
  ASSERT_TRUE(block_on(w.value()->finish()).has_value());
  std::map<uint32_t, uint32_t> columns(w.value()->field_columns().begin(), w.value()->field_columns().end());

  // Ranges of one read stay apart: nothing is merged across a gap.
  m.block_size = 64;
  // open() builds its store record from the current block_size, so the 64 has to be set before
  // this call. The file itself was written with the default.
  auto opened = block_on(FileReader::try_open(m.open("n.vexil"), std::nullopt, {}, {}));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const auto& r = *opened.value();
  const auto& file_schema = *r.metadata()->file_schema;

  struct Case {
    const char* what;
    std::vector<std::string> paths;  // the selected fields, parents included
  };
  // Each path is turned into exactly one field id, so a selected child needs its parents listed
  // too. The last case names s.inner.y ahead of s.inner, so ids also arrive with a child before
  // its parent.
  const std::vector<Case> cases = {
      {"one child", {"s", "s.b"}},
      {"a child of a child", {"s", "s.inner", "s.inner.y"}},
      {"children at two depths", {"s", "s.a", "s.inner", "s.inner.x"}},
      {"a struct's child beside a whole column", {"id", "s", "s.b"}},
      {"a child of the structs in a list", {"l", "l.item", "l.item.q"}},
      {"both struct columns in part", {"s", "s.inner.y", "s.inner", "l", "l.item", "l.item.p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> ids;
    for (const auto& path : c.paths) {
      const auto* field = vd::schema::schema_field_by_path(file_schema, path);
      ASSERT_NE(field, nullptr) << path;
      ids.push_back(field->id);
    }
    auto projected = vd::schema::schema_project_by_ids(file_schema, ids, false);
    auto p = reader::projection_from_field_ids(r, projected, columns);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    // Discards the reads made by opening the file or by the previous case, so that the check below
    // sees those of this projection alone.
    store->taken();
    auto stream = r.read_stream_with_projection(RowRangeSelection::full(), 1000, 2, p.value());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto batches = block_on(reader::collect_stream(std::move(stream).value()));
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    ASSERT_EQ(batches.value().size(), 1u);
    const auto& got = batches.value()[0];

    auto want_schema = vd::schema::schema_to_arrow_schema_ref(projected);
    // Comparing the counts first keeps got.column(k) in range in the loop.
    ASSERT_EQ(got.num_columns(), want_schema->num_fields());
    for (size_t k = 0; k < want_schema->num_fields(); ++k) {
      const auto& field = want_schema->field_ref(k);
      auto want = reduce(rows.column_by_name(field->name()), *field);
      EXPECT_TRUE(col::array_equal(*got.column(k), *want))
          << field->name() << ": " << got.column(k)->type().to_string() << " vs " << want->type().to_string();
    }

    // Every read lies clear of the columns the projection leaves out.
    std::set<uint32_t> selected(p.value().column_indices.begin(), p.value().column_indices.end());
    // Taken after the stream has been collected to its end, so the log covers the whole read.
    auto reads = store->taken();
    // Without any recorded read the loops below would pass without checking anything.
    EXPECT_FALSE(reads.empty());
    for (const auto& info : r.metadata()->column_infos) {
      if (selected.count(info->index)) continue;
      for (const auto& range : reads) {
        // Page buffers and column-level buffers are listed separately in the metadata, so both
        // lists are checked against each read.
        for (const auto& page : info->page_infos)
          for (const auto& [start, size] : page.buffer_offsets_and_sizes)
            EXPECT_FALSE(overlaps(range, start, size)) << "column " << info->index << " was read";
        for (const auto& [start, size] : info->buffer_offsets_and_sizes)
          EXPECT_FALSE(overlaps(range, start, size)) << "column " << info->index << " was read";
      }
    }
  }
}

// The lambda supplies the test name suffix, and gtest needs suffixes to be unique. Every version
// other than V2_0 is named V2_1 here, so a further version needs a branch of its own.
INSTANTIATE_TEST_SUITE_P(BothLayouts, StructChildrenTest,
                         ::testing::Values(VexilFileVersion::V2_0, VexilFileVersion::V2_1),
                         [](const auto& info) { return info.param == VexilFileVersion::V2_0 ? "V2_0" : "V2_1"; });

}  // namespace
}  // namespace vexil_file::v2::testing
