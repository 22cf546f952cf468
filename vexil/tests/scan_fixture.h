// The rows of the scan tests: three fragments of ten rows, rows deleted in
// two of them, every seventh vector null.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/scanner/scanner.h"

namespace vexil::io::exec::testing::fixture {

namespace cl = pv::columnar;
using vexil::dataset::scanner::Scanner;

// Builds the batches that scan tests write out, states the rows that should survive deletion, and
// reads columns back from scan results. Both batch builders fill the same four-column schema, and
// a test typically writes a batch, runs a scanner through `collect`, then compares the extracted
// columns with the expected rows. The expected rows are computed separately from the written ones,
// so the formulas for ids, categories, nulls and deletions must change in both places together.
constexpr int kRows = 10;

// The order of the fields is the order in which both batch builders pass their arrays. Only `id`
// refuses nulls.
inline cl::SchemaRef table_schema() {
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                           cl::Field::make("category", cl::DataType::int32(), true),
                           cl::Field::make("vec", cl::DataType::fixed_size_list(item, 2), true),
                           cl::Field::make("text", cl::DataType::utf8(), true)});
}

inline float coord(int64_t id, int j) { return float((id * 37 + j * 11) % 23) / 7.0f - 1.5f; }

// Rows id = fragment * 100 + i; every seventh vector is null.
// Without `nulls` (first-format files keep no nulls of these types) every
// category and vector is set.
inline cl::RecordBatch fragment_rows(uint64_t frag, bool nulls = true) {
  std::vector<int64_t> ids;
  std::vector<std::optional<int32_t>> cats;
  std::vector<float> flat;
  std::vector<std::string> texts;
  std::vector<bool> valid;
  for (int i = 0; i < kRows; ++i) {
    int64_t id = int64_t(frag) * 100 + i;
    ids.push_back(id);
    // With nulls the ten categories are 0, 1, 2, 3, null, 1, 2, 3, 0, null.
    cats.push_back(nulls && i % 5 == 4 ? std::nullopt : std::optional<int32_t>(i % 4));
    // Both coordinates are stored even when the vector is null, since a fixed-size list keeps two
    // child values for every slot.
    flat.push_back(coord(id, 0));
    flat.push_back(coord(id, 1));
    texts.push_back("t" + std::to_string(id));
    // This goes by id, not offset, so the null vectors differ by fragment: ids 3, 101, 108 and
    // 206.
    valid.push_back(!nulls || id % 7 != 3);
  }
  auto values = cl::Float32Array::from_values(flat);
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  cl::BooleanBufferBuilder bits(valid.size());
  for (bool v : valid) bits.append(v);
  auto vec = cl::FixedSizeListArray::try_new(item, 2, values,
                                             nulls ? std::optional(cl::NullBuffer(bits.finish())) : std::nullopt)
                 .value();
  return cl::RecordBatch::try_new(table_schema(), {cl::Int64Array::from_values(ids), cl::Int32Array::from(cats), vec,
                                                   cl::StringArray::from_values(texts)})
      .value();
}

// Larger fragments with no nulls: id = fragment * `id_stride` + offset,
// category = offset % `categories`, the vector (id, -id), text "t<id>".
inline cl::RecordBatch wide_rows(uint64_t frag, int64_t rows, int64_t id_stride, int32_t categories) {
  std::vector<int64_t> ids;
  std::vector<int32_t> cats;
  std::vector<float> flat;
  std::vector<std::string> texts;
  for (int64_t i = 0; i < rows; ++i) {
    // Ids stay unique across fragments only while `rows` does not exceed `id_stride`.
    const int64_t id = int64_t(frag) * id_stride + i;
    ids.push_back(id);
    cats.push_back(int32_t(i % categories));
    // A float holds whole numbers exactly up to 16,777,216; with larger ids neighbouring vectors
    // could become equal.
    flat.push_back(float(id));
    flat.push_back(-float(id));
    texts.push_back("t" + std::to_string(id));
  }
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  auto vec = cl::FixedSizeListArray::try_new(item, 2, cl::Float32Array::from_values(flat), std::nullopt).value();
  return cl::RecordBatch::try_new(table_schema(), {cl::Int64Array::from_values(ids), cl::Int32Array::from_values(cats),
                                                   vec, cl::StringArray::from_values(texts)})
      .value();
}

// The texts of a batch, "<null>" for a null; none without a text column.
inline std::vector<std::string> texts_of(const cl::RecordBatch& b) {
  std::vector<std::string> out;
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  // A missing column or one of another type leaves the pointer null, and the loop then ends at
  // once with an empty result.
  for (int64_t i = 0; text && i < text->len(); ++i)
    out.push_back(text->is_null(i) ? std::string("<null>") : std::string(text->value(i)));
  return out;
}

// Offsets deleted in each fragment.
inline std::set<uint32_t> deleted_in(uint64_t fragment) {
  // These are offsets within the fragment, not ids: in fragment 2 they remove ids 200 and 205. In
  // all, 27 of the 30 rows stay live.
  if (fragment == 0) return {2};
  if (fragment == 2) return {0, 5};
  return {};
}

template <class T>
inline T run(pv::runtime::Task<T> t) {
  return pv::runtime::block_on(std::move(t));
}

// A failed scan is recorded as a test failure and yields a default batch, as the expectation does
// not stop the test. The schema is taken from a plan rather than from the first batch, so a scan
// that returns no batches still gives an empty batch with the right columns.
inline cl::RecordBatch collect(const Scanner& s) {
  auto batches = run(s.try_into_batches());
  EXPECT_TRUE(batches.has_value()) << (batches.has_value() ? "" : batches.error().display());
  if (!batches.has_value()) return cl::RecordBatch();
  auto schema = run(s.create_plan()).value()->schema();
  return cl::concat_batches(schema, batches.value()).value();
}

// Null slots are not checked, which holds because `id` is declared non-nullable.
inline std::vector<int64_t> ids_of(const cl::RecordBatch& b) {
  std::vector<int64_t> out;
  auto col = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
  for (int64_t i = 0; col && i < col->len(); ++i) out.push_back(col->value(i));
  return out;
}

inline std::vector<uint64_t> u64_of(const cl::RecordBatch& b, std::string_view name) {
  std::vector<uint64_t> out;
  auto col = std::dynamic_pointer_cast<const cl::UInt64Array>(b.column_by_name(name));
  for (int64_t i = 0; col && i < col->len(); ++i) out.push_back(col->value(i));
  return out;
}

// Live rows of the fixture, in fragment order.
struct Row {
  // The fragment number sits in the upper 32 bits and the row offset in the lower 32.
  uint64_t rowid;
  int64_t id;
  std::optional<int32_t> category;
};
// `nulls` must match the value given to `fragment_rows` for the data under test, or the categories
// disagree.
inline std::vector<Row> live_rows(bool nulls = true) {
  std::vector<Row> out;
  // Repeats the offsets of `deleted_in` as (fragment, offset) pairs; a change to one must be made
  // to the other.
  std::set<std::pair<uint64_t, int>> deleted{{0, 2}, {2, 0}, {2, 5}};
  for (uint64_t f = 0; f < 3; ++f)
    for (int i = 0; i < kRows; ++i) {
      if (deleted.count({f, i})) continue;
      // Fragment 2, offset 1 gives row id 2 * 2^32 + 1 = 8589934593, id 201 and category 1.
      out.push_back({(f << 32) | uint64_t(i), int64_t(f) * 100 + i,
                     nulls && i % 5 == 4 ? std::nullopt : std::optional<int32_t>(i % 4)});
    }
  return out;
}

}  // namespace vexil::io::exec::testing::fixture
