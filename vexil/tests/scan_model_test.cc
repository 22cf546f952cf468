// Random scanner settings over small datasets written to real directories,
// against a direct evaluation of the same settings over the written rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include <fmt/ranges.h>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
using io::exec::testing::files::DatasetFiles;
using io::exec::testing::files::FragmentSpec;
using pv::runtime::block_on;

// Keeps every random dataset twice, as files and as model rows that remember which were deleted.
// Each round draws scanner settings and applies the same steps by hand to the model: choose
// fragments, drop deleted rows, filter, sort, then cut by offset and limit. Both sides are
// rendered to strings in one format, so the comparison covers values, nulls, column order and row
// order. A single generator feeds all the draws, so adding or removing one changes the cases after
// it.
struct ModelRow {
  uint64_t rowid;
  int64_t id;
  std::optional<int32_t> category;
  std::string text;
};

// The column order must match the arrays that make_model passes with this schema.
cl::SchemaRef model_schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                           cl::Field::make("category", cl::DataType::int32(), true),
                           cl::Field::make("text", cl::DataType::utf8(), false)});
}

// A dataset of one to four fragments of 1-14 rows, about a fifth of the
// rows deleted; ids unique but not in storage order.
struct Model {
  // Parallel to `rows`: the same index means the same fragment in both, and the test uses it for
  // the opened dataset's fragments too.
  std::vector<FragmentSpec> specs;
  // Every written row by fragment, with whether it is deleted.
  std::vector<std::vector<std::pair<ModelRow, bool>>> rows;
};

Model make_model(std::mt19937& rng, bool first_format) {
  Model m;
  size_t fragments = 1 + rng() % 4;
  // Fourteen ids for each fragment is the most rows it can have, so `next` cannot run past the
  // end.
  std::vector<int64_t> ids(fragments * 14);
  // Gives 1, 4, 7 and so on, up to 82 for two fragments. Every id leaves remainder 1 when divided
  // by 3, so in the filter that tests this the category half decides.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = int64_t(i) * 3 + 1;
  std::shuffle(ids.begin(), ids.end(), rng);
  size_t next = 0;
  for (size_t f = 0; f < fragments; ++f) {
    // Gives 0 or 1, then 2 or 3, and so on, so the ids stay distinct and rising.
    uint64_t frag_id = f * 2 + rng() % 2;  // ids with gaps
    size_t n = 1 + rng() % 14;
    std::vector<int64_t> col_id;
    std::vector<std::optional<int32_t>> col_cat;
    std::vector<std::string> col_text;
    std::set<uint32_t> deleted;
    std::vector<std::pair<ModelRow, bool>> rows;
    for (size_t i = 0; i < n; ++i) {
      ModelRow r;
      // The offset counts deleted rows too, so a deletion does not shift the ids of the rows after
      // it.
      r.rowid = (frag_id << 32) | i;
      r.id = ids[next++];
      // First-format files keep no nulls of this type.
      if (first_format || rng() % 5 != 0) r.category = int32_t(rng() % 4);
      r.text = fmt::format("t{}-{}", r.id, std::string(rng() % 12, 'x'));
      bool del = rng() % 5 == 0;
      if (del) deleted.insert(uint32_t(i));
      col_id.push_back(r.id);
      col_cat.push_back(r.category);
      col_text.push_back(r.text);
      // The row is moved last, after its fields have been copied into the columns.
      rows.emplace_back(std::move(r), del);
    }
    auto batch =
        cl::RecordBatch::try_new(model_schema(), {cl::Int64Array::from_values(col_id), cl::Int32Array::from(col_cat),
                                                  cl::StringArray::from_values(col_text)})
            .value();
    m.specs.push_back({frag_id, batch, deleted, size_t(2 + rng() % 5)});
    m.rows.push_back(std::move(rows));
  }
  return m;
}

// Filters as SQL with the same predicate written out; `x` is a random id
// bound.
struct FilterCase {
  std::string sql;
  std::function<bool(const ModelRow&)> keep;
};
// A comparison with NULL is not true in SQL, so such rows must drop out. In C++ an empty optional
// compares less than any value, so `< 2` needs the explicit check, while `= 1` and `>= 2` are
// already false for it. BETWEEN includes both ends: x = 10 keeps ids 10 to 28, as 31 is past the
// bound of 30.
std::vector<FilterCase> filter_cases(int64_t x) {
  return {
      {"category = 1", [](const ModelRow& r) { return r.category == 1; }},
      {"category < 2", [](const ModelRow& r) { return r.category && *r.category < 2; }},
      {"category IS NULL", [](const ModelRow& r) { return !r.category; }},
      {fmt::format("id > {}", x), [x](const ModelRow& r) { return r.id > x; }},
      {"id % 3 = 1 AND category >= 2", [](const ModelRow& r) { return r.id % 3 == 1 && r.category >= 2; }},
      {fmt::format("category IS NOT NULL OR id < {}", x),
       [x](const ModelRow& r) { return r.category.has_value() || r.id < x; }},
      {fmt::format("id BETWEEN {} AND {}", x, x + 20), [x](const ModelRow& r) { return r.id >= x && r.id <= x + 20; }},
  };
}

// Orderings with a unique last key, so that the expected order is the only
// one.
struct OrderCase {
  std::vector<OrderingColumn> columns;
  std::function<bool(const ModelRow&, const ModelRow&)> less;
};
std::vector<OrderCase> order_cases() {
  // The 64-bit extremes lie outside the 32-bit category range, so a null never ties with a value.
  // The comparators copy this helper because they outlive the function.
  auto cat_key = [](const ModelRow& r, bool nulls_first) {
    // Nulls before or after every value.
    return r.category ? int64_t(*r.category) : (nulls_first ? INT64_MIN : INT64_MAX);
  };
  return {
      {{OrderingColumn::asc_nulls_last("id")}, [](const ModelRow& a, const ModelRow& b) { return a.id < b.id; }},
      {{OrderingColumn::desc_nulls_first("id")}, [](const ModelRow& a, const ModelRow& b) { return a.id > b.id; }},
      {{OrderingColumn::asc_nulls_first("category"), OrderingColumn::asc_nulls_last("id")},
       [cat_key](const ModelRow& a, const ModelRow& b) {
         // Pairs compare the category first and the id on a tie: (null, 7), (0, 4), (0, 10) is in
         // order here.
         return std::pair(cat_key(a, true), a.id) < std::pair(cat_key(b, true), b.id);
       }},
      {{OrderingColumn::desc_nulls_last("category"), OrderingColumn::desc_nulls_last("id")},
       [cat_key](const ModelRow& a, const ModelRow& b) {
         // Descending with nulls last: nulls rank below every value.
         return std::pair(cat_key(a, true), a.id) > std::pair(cat_key(b, true), b.id);
       }},
  };
}

// Must produce the same text as render_batch, down to the space after each value. Row id and row
// address print the same number.
std::string render(const ModelRow& r, const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (c == "id") out += fmt::format("id={} ", r.id);
    if (c == "category") out += r.category ? fmt::format("category={} ", *r.category) : "category=null ";
    if (c == "text") out += "text=" + r.text + " ";
    if (c == "_rowid" || c == "_rowaddr") out += fmt::format("{}={} ", c, r.rowid);
  }
  return out;
}

// Works column by column, adding to every row's string, so the text follows the batch's own column
// order.
std::vector<std::string> render_batch(const cl::RecordBatch& b) {
  std::vector<std::string> out(size_t(b.num_rows()));
  for (size_t c = 0; c < b.num_columns(); ++c) {
    std::string name = b.schema()->field(c).name();
    const auto& col = b.column(c);
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      std::string v;
      // Checked before the type, so a null prints the same for each column type and no value is
      // read from its slot.
      if (col->is_null(i)) {
        v = "null";
      } else if (auto a = std::dynamic_pointer_cast<const cl::Int64Array>(col)) {
        v = std::to_string(a->value(i));
      } else if (auto a = std::dynamic_pointer_cast<const cl::Int32Array>(col)) {
        v = std::to_string(a->value(i));
      } else if (auto a = std::dynamic_pointer_cast<const cl::UInt64Array>(col)) {
        v = std::to_string(a->value(i));
      } else if (auto a = std::dynamic_pointer_cast<const cl::StringArray>(col)) {
        v = std::string(a->value(i));
      } else {
        // A type not handled above leaves its name in the text, so the comparison fails with a
        // readable cause.
        v = "?" + col->type().to_string();
      }
      out[size_t(i)] += name + "=" + v + " ";
    }
  }
  return out;
}

TEST(ScanModelTest, RandomSettingsOnFilesMatchANaiveEvaluation) {
  // A fixed seed repeats the same cases from run to run, though std::shuffle may order things
  // differently in another standard library.
  std::mt19937 rng(20261219);
  for (int dataset = 0; dataset < 8; ++dataset) {
    const bool first_format = dataset % 2 == 1;
    auto dir = dataset::testing::scratch_dir("scan-model");
    Model m = make_model(rng, first_format);
    DatasetFiles files(dir, first_format, *model_schema());
    files.write(m.specs);
    auto ds = files.open();
    for (int round = 0; round < 14; ++round) {
      SCOPED_TRACE(fmt::format("dataset {} ({} format) round {}", dataset, first_format ? "first" : "second", round));
      auto s = scan(ds);
      std::vector<std::string> columns{"id", "category", "text"};
      std::shuffle(columns.begin(), columns.end(), rng);
      // Cutting after the shuffle gives one to three columns, both chosen and ordered at random.
      columns.resize(1 + rng() % 3);
      ASSERT_TRUE(s.project_owned_columns(columns).has_value());

      // Fragments: all in storage order, or some in a random order.
      std::vector<size_t> order(m.specs.size());
      // Holds positions in m.specs, not fragment ids, since the ids have gaps.
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (rng() % 3 == 0) {
        std::shuffle(order.begin(), order.end(), rng);
        // Keeps at least one fragment, so the scanner is not handed an empty choice.
        order.resize(1 + rng() % order.size());
        std::vector<Fragment> chosen;
        for (size_t i : order) chosen.push_back(ds.fragments()[i]);
        s.set_fragments(chosen);
      }
      std::optional<FilterCase> filter;
      if (rng() % 3 != 0) {
        // Fourteen ids in steps of 3 span 42 numbers per fragment, so the bound can fall before,
        // among or after the ids present.
        int64_t x = int64_t(rng() % (m.specs.size() * 42));
        auto cases = filter_cases(x);
        filter = cases[rng() % cases.size()];
        s.set_sql_filter(filter->sql);
      }
      std::optional<OrderCase> ordering;
      if (rng() % 3 == 0) {
        auto cases = order_cases();
        ordering = cases[rng() % cases.size()];
        ASSERT_TRUE(s.set_ordering(ordering->columns).has_value());
      }
      // Either may stay unset. A limit can be 0, and an offset can lie past the last row.
      std::optional<int64_t> limit, offset;
      if (rng() % 2) limit = int64_t(rng() % 10);
      if (rng() % 2) offset = int64_t(rng() % 20);
      ASSERT_TRUE(s.set_limit_offset(limit, offset).has_value());
      // The names are added in the order the output is expected to have: projected columns, then
      // row id, then row address.
      if (rng() % 2) {
        s.set_with_row_id();
        columns.push_back("_rowid");
      }
      if (rng() % 3 == 0) {
        s.with_row_address();
        columns.push_back("_rowaddr");
      }
      const bool sized = rng() % 4 == 0;
      if (sized) s.batch_size(1 + rng() % 4);

      std::vector<ModelRow> want;
      for (size_t f : order)
        for (const auto& [row, deleted] : m.rows[f])
          if (!deleted && (!filter || filter->keep(row))) want.push_back(row);
      if (ordering) std::stable_sort(want.begin(), want.end(), ordering->less);
      // Clamping the start first makes an offset past the end give no rows. With 5 rows, offset 3
      // and limit 4, start is 3 and end is 5, so two rows remain.
      size_t start = std::min(size_t(offset.value_or(0)), want.size());
      size_t end = limit ? std::min(start + size_t(*limit), want.size()) : want.size();
      std::vector<std::string> expected;
      for (size_t i = start; i < end; ++i) expected.push_back(render(want[i], columns));

      SCOPED_TRACE(fmt::format("columns {} filter '{}' ordered {} limit {} offset {} fragments {}",
                               fmt::join(columns, ","), filter ? filter->sql : "", ordering.has_value(),
                               limit.value_or(-1), offset.value_or(-1), fmt::join(order, ",")));
      auto batches = block_on(s.try_into_batches());
      // A plain scan, or the statistics scan of first-format files, without
      // row ids cannot fetch an ordering column the output leaves out.
      bool outside = false;
      if (ordering)
        for (const auto& o : ordering->columns)
          outside = outside || std::find(columns.begin(), columns.end(), o.column_name) == columns.end();
      // A batch size set by hand rules the statistics scan out, which is why `sized` is
      // remembered.
      const bool statistics = filter && first_format && !sized;
      // For example, output of `text` alone ordered by `id`, with no filter and no row id, must
      // fail; asking for `_rowid` makes the same scan succeed.
      if (outside && (!filter || statistics) && std::find(columns.begin(), columns.end(), "_rowid") == columns.end()) {
        ASSERT_FALSE(batches.has_value());
        EXPECT_NE(batches.error().display().find("TakeExec requires the input plan"), std::string::npos)
            << batches.error().display();
        // The failure was the expected result, so there are no rows or count to compare.
        continue;
      }
      ASSERT_TRUE(batches.has_value()) << batches.error().display();
      std::vector<std::string> got;
      for (const auto& b : batches.value()) {
        std::vector<std::string> names;
        for (const auto& f : b.schema()->fields()) names.push_back(f->name());
        // Every batch must carry exactly these columns in this order, even one without rows.
        ASSERT_EQ(names, columns);
        for (auto& r : render_batch(b)) got.push_back(std::move(r));
      }
      // The plan is attached to the failure messages of the checks that follow in this round.
      SCOPED_TRACE(block_on(s.explain_plan(false)).value());
      EXPECT_EQ(got, expected) << (filter ? filter->sql : "no filter");
      auto counted = block_on(s.count_rows());
      ASSERT_TRUE(counted.has_value()) << counted.error().display();
      // The count takes limit and offset into account: in the example of five rows it is 2, not 5.
      EXPECT_EQ(counted.value(), expected.size());
    }
    // A failed ASSERT returns from the test before this, so the files of that dataset stay on
    // disk.
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner
