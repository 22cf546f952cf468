// Strings and binaries with 64-bit offsets that hold few distinct values,
// alone, inside a list and inside a struct, written to files of both
// versions and read back whole, by a range and by indices.
#include <gtest/gtest.h>

#include <functional>

#include "pv/columnar/compute.h"
#include "support.h"

namespace vexil_file::v2::testing {
namespace {

using reader::FileReader;
using vexil_io::RowRangeSelection;

// Rows in each written file. The test writes them in batches of 2500, so this has to stay a
// multiple of 2500, and the largest index it takes, 9999, is the last row.
constexpr int64_t kRows = 10000;

// Joins column `c` of the batches into one array, so that data written in batches of 2500 rows can
// be compared with data read back in batches of another size. Callers check first that a read gave
// at least one batch.
col::ArrayRef column_of(const std::vector<col::RecordBatch>& batches, size_t c) {
  std::vector<col::ArrayRef> parts;
  for (const auto& b : batches) parts.push_back(b.column(c));
  return vexil_core::from_arrow(col::concat(parts)).value();
}

// Values drawn from three words, the third being `long_len` bytes of 'x' or, at 0, a short word
// with a non-ASCII letter. Adding i / 3 shifts the order after each three rows: rows 0 to 8 pick
// words 0, 2, 1, 1, 0, 2, 2, 1, 0. With `nulls`, rows 3, 10, 17 and so on are null instead.
std::vector<std::optional<std::string>> few_values(int64_t n, bool nulls, size_t long_len) {
  const std::vector<std::string> words = {"oui", "non", long_len ? std::string(long_len, 'x') : "peut-être"};
  std::vector<std::optional<std::string>> out;
  for (int64_t i = 0; i < n; ++i) {
    if (nulls && i % 7 == 3)
      out.push_back(std::nullopt);
    else
      out.push_back(words[size_t(i * 5 + i / 3) % 3]);
  }
  return out;
}

// Validity in which the last row of each group of `k` is null, since a set bit means valid: k = 5
// gives nulls at rows 4, 9, 14. `k` must not be 0.
col::NullBuffer every(size_t n, size_t k) {
  col::BooleanBufferBuilder b(n);
  for (size_t i = 0; i < n; ++i) b.append(i % k != k - 1);
  return col::NullBuffer(b.finish());
}

// A way of nesting the values, kept apart from their type: `make` gets the leaf maker as an
// argument, so each nesting runs with both string and binary leaves.
struct Shape {
  const char* name;
  // The column for `n` rows, from a maker of the leaf values.
  std::function<col::ArrayRef(int64_t n, bool nulls,
                              const std::function<col::ArrayRef(std::vector<std::optional<std::string>>)>&)>
      make;
};

std::vector<Shape> shapes(bool struct_nulls) {
  return {
      {"flat", [](int64_t n, bool nulls, const auto& leaf) { return leaf(few_values(n, nulls, 0)); }},
      {"long values",
       [](int64_t n, bool nulls, const auto& leaf) { return leaf(few_values(n, nulls, 300)); }},
      {"list",
       [](int64_t n, bool nulls, const auto& leaf) -> col::ArrayRef {
         // Rows of 0 to 3 items; some lists null when nulls are asked.
         std::vector<int32_t> offsets{0};
         // Lengths repeat 0, 1, 2, 3, so the offsets begin 0, 0, 1, 3, 6, 6. The last offset is
         // also the number of items to make, 3750 for 2500 rows.
         for (int64_t r = 0; r < n; ++r) offsets.push_back(offsets.back() + int32_t(r % 4));
         auto items = leaf(few_values(offsets.back(), nulls, 0));
         std::optional<col::NullBuffer> lv;
         // Null lists fall at rows 4, 9, 14 and 19, whose lengths are 0, 1, 2 and 3, so some null
         // lists still have items beneath them.
         if (nulls) lv = every(size_t(n), 5);
         return col::ListArray::try_new(col::Field::make("item", items->type(), true),
                                        col::Buffer::from_vector(offsets), items, lv)
             .value();
       }},
      {"struct",
       [struct_nulls](int64_t n, bool nulls, const auto& leaf) -> col::ArrayRef {
         auto child = leaf(few_values(n, nulls, 0));
         std::optional<col::NullBuffer> sv;
         // Struct nulls at rows 10, 21 and so on meet both cases of the child: at row 10 the child
         // is null too, at row 21 it holds a value under a null struct.
         if (nulls && struct_nulls) sv = every(size_t(n), 11);
         return col::StructArray::try_new({col::Field::make("valeur", child->type(), true)}, {child}, sv).value();
       }},
  };
}

// A failure is recorded with EXPECT, as ASSERT can't be used in a function that returns a value,
// and gives an empty vector. Callers therefore assert that the result isn't empty before they use
// it.
std::vector<col::RecordBatch> read(const FileReader& r, RowRangeSelection sel, uint32_t batch_size) {
  auto s = r.read_stream_with_projection(sel, batch_size, 3, r.base_projection());
  EXPECT_TRUE(s.has_value()) << s.error().display();
  if (!s) return {};
  auto b = block_on(reader::collect_stream(std::move(s).value()));
  EXPECT_TRUE(b.has_value()) << b.error().display();
  if (!b) return {};
  return b.value();
}

TEST(FewLargeValues, RoundTripInBothVersions) {
  struct Leaf {
    const char* name;
    std::function<col::ArrayRef(std::vector<std::optional<std::string>>)> make;
  };
  const std::vector<Leaf> leaves = {
      {"LargeUtf8", [](std::vector<std::optional<std::string>> v) -> col::ArrayRef {
         return col::LargeStringArray::from(v);
       }},
      {"LargeBinary", [](std::vector<std::optional<std::string>> v) -> col::ArrayRef {
         return col::LargeBinaryArray::from(v);
       }},
  };
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    // 2.0 files hold no null struct rows.
    for (const auto& shape : shapes(version == VexilFileVersion::V2_1)) {
      for (const auto& leaf : leaves) {
        for (bool nulls : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "version " << int(version) << ", " << shape.name << " of "
                                            << leaf.name << (nulls ? ", with nulls" : ""));
          std::vector<col::RecordBatch> batches;
          for (int64_t first = 0; first < kRows; first += 2500) {
            // Each batch starts the pattern again from its own row 0, so row 2500 of the file
            // holds the same value as row 0.
            auto a = shape.make(2500, nulls, leaf.make);
            auto ids = col::Int64Array::from_values(std::vector<int64_t>(2500, first));
            batches.push_back(col::RecordBatch::try_new(col::Schema::make({col::Field::make("v", a->type(), true),
                                                                           col::Field::make("id", ids->type(), false)}),
                                                        {a, ids})
                                  .value());
          }
          auto schema = vd::schema::schema_from_arrow_schema(*batches[0].schema()).value();
          MemoryStore m;
          writer::FileWriterOptions o;
          o.file_version = version;
          auto rows = block_on(writer::write_file_from_batches(m.record(), os::Path::parse("f.vexil").value(), schema,
                                                               batches, std::move(o)));
          ASSERT_TRUE(rows.has_value()) << rows.error().display();
          auto r = block_on(FileReader::try_open(m.open("f.vexil"), std::nullopt, {}, {}));
          ASSERT_TRUE(r.has_value()) << r.error().display();
          if (version == VexilFileVersion::V2_1) {
            // Every page of the values keeps its few values in a page dictionary.
            const auto& pages = r.value()->metadata()->column_infos.at(0)->page_infos;
            // Without this check a column with no pages would pass the loop below untested.
            ASSERT_FALSE(pages.empty());
            for (const auto& page : pages) {
              const auto* layout = page.encoding.as_structural();
              ASSERT_NE(layout, nullptr);
              const auto* mini = std::get_if<::pb::vexil::encodings::MiniBlockLayout>(&layout->layout);
              ASSERT_NE(mini, nullptr);
              EXPECT_TRUE(mini->dictionary.has_value());
            }
          }
          const auto want = column_of(batches, 0);
          auto whole = read(*r.value(), RowRangeSelection::full(), 1024);
          ASSERT_FALSE(whole.empty());
          // Values kept in a page dictionary must still come back in the type they were written
          // with.
          EXPECT_EQ(column_of(whole, 0)->type(), want->type());
          EXPECT_TRUE(col::array_equal(*column_of(whole, 0), *want));
          // The range leaves out its end: 7321 - 2400 = 4921 rows. It starts 100 rows before the
          // end of the first written batch, covers the second and stops inside the third.
          auto part = read(*r.value(), RowRangeSelection::range(2400, 7321), 1000);
          ASSERT_FALSE(part.empty());
          EXPECT_TRUE(col::array_equal(*column_of(part, 0), *want->slice(2400, 4921)));
          // Out of order and with row 3 twice, so order and repeats must both be kept. 9999 is the
          // last row and 2500 the first of the second batch. Seven rows at a batch size of 4 don't
          // fit in one batch.
          auto idx = col::UInt32Array::from_values({9999, 3, 3, 0, 2500, 7777, 12});
          auto taken = read(*r.value(), RowRangeSelection::indices(idx), 4);
          ASSERT_FALSE(taken.empty());
          EXPECT_TRUE(
              col::array_equal(*column_of(taken, 0), *vexil_core::from_arrow(col::take(*want, *idx)).value()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexil_file::v2::testing
