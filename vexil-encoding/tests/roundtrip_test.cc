// Batches written through the 2.0 encoders and read back through the
// scheduler and batch streams, by ranges and by repeated indices, with
// batch sizes that cut pages.
#include <gtest/gtest.h>

#include <functional>

#include "pv/columnar/cast.h"
#include "test_util.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::testing {
namespace {

using decoder::RowRange;
using decoder::RowSelection;

// 37 is a multiple of neither 3 nor 7, so full reads end in a short batch: 13 batches of 3 end
// with 1 row, 6 batches of 7 with 2. The index selections below name row 36 as the last row, so
// they must change along with this number.
constexpr int64_t kRows = 37;

// A true bit marks a valid row, so the rows with i % 3 == phase are null: 1, 4, 7 and so on for
// the default phase. The flags sit in a vector of char because std::vector<bool> packs its bits
// and has no bool array to view as a span.
col::NullBuffer every_third_null(int64_t n, int64_t phase = 1) {
  std::vector<char> raw(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) raw[size_t(i)] = i % 3 != phase;
  return col::NullBuffer(
      col::BooleanBuffer::from_bools(std::span<const bool>(reinterpret_cast<const bool*>(raw.data()), raw.size())));
}

// Fills the value buffer with a byte pattern instead of typed values, so one function serves every
// fixed-width type. The type must report a primitive width, as the optional is dereferenced
// directly. Bytes run 3, 10, 17 and wrap at 256; with one-byte types all 37 rows therefore differ.
// Null rows keep pattern bytes beneath them.
col::ArrayRef fixed_array(const col::DataType& type, int64_t n, bool nulls) {
  const auto w = size_t(*type.primitive_width());
  std::vector<uint8_t> bytes(size_t(n) * w);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
  std::optional<col::NullBuffer> validity;
  if (nulls) validity = every_third_null(n);
  auto data = col::ArrayData::try_new(type, n, validity, {col::Buffer::copy_from(bytes)}, {});
  EXPECT_TRUE(data.has_value());
  return col::make_array(std::move(data).value());
}

col::ArrayRef cast_to(const col::ArrayRef& a, const col::DataType& t) {
  // An array already of the wanted type is returned as it is, so Utf8 strings do not pass through
  // the cast.
  if (a->type() == t) return a;
  auto r = col::cast(*a, t);
  EXPECT_TRUE(r.has_value()) << t.to_string();
  return std::move(r).value();
}

// Empty strings, nulls and lengths up to 12.
col::ArrayRef strings(const col::DataType& type, int64_t n, bool nulls) {
  std::vector<std::optional<std::string>> v;
  for (int64_t i = 0; i < n; ++i) {
    // The null test comes first and wins over the empty string: row 10 is null with nulls on and
    // empty without. Row 4 is "eeee", and row 13 is empty too, because 13 % 13 is 0.
    if (nulls && i % 4 == 2)
      v.push_back(std::nullopt);
    else
      v.push_back(i % 5 == 0 ? std::string() : std::string(size_t(i % 13), char('a' + i % 26)));
  }
  return cast_to(col::StringArray::from(v), type);
}

// Builds n lists of dim floats, with nulls on whole rows, on single items, or both. Item i is i *
// 0.25 - 3, exact in a float. Item nulls follow the running index over all rows; with 768 items a
// row they fall at other positions in the next row, since 768 is not a multiple of 17.
col::ArrayRef vectors(int32_t dim, int64_t n, bool null_rows, bool null_items) {
  std::vector<std::optional<float>> items;
  for (int64_t i = 0; i < n * dim; ++i) {
    if (null_items && i % 17 == 5)
      items.push_back(std::nullopt);
    else
      items.push_back(float(i) * 0.25f - 3.0f);
  }
  auto values = col::Float32Array::from(items);
  std::optional<col::NullBuffer> nulls;
  // Phase 2 makes rows 2, 5, 8 and so on null. NullVectorRowComesBackNull needs row 2 null and row
  // 1 valid.
  if (null_rows) nulls = every_third_null(n, 2);
  auto fsl =
      col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), dim, values, nulls);
  EXPECT_TRUE(fsl.has_value());
  return std::move(fsl).value();
}

// The batch is held as a function, so its arrays are built when a test runs and not while the
// suite is being registered. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct Case {
  std::string name;
  std::function<col::RecordBatch()> batch;
  encoder::EncodingOptions options;
};

// 64 bytes hold only a few rows: 37 Int64 values need 296 bytes. Cases with these options
// therefore read across page edges.
encoder::EncodingOptions small_pages() {
  encoder::EncodingOptions o;
  o.max_page_bytes = 64;
  return o;
}

// GoogleTest finds this overload by argument lookup when it prints a parameter; without it the
// output would be the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Returns one past the highest selected row, so it can be compared with a row count: indices
// ending in 36 give 37, and so does a closing empty range 37..37. The selection must not be empty
// and must be in ascending order, because only its last entry is looked at.
uint64_t last_row(const RowSelection& sel) {
  if (auto* r = std::get_if<0>(&sel.rows)) return r->back().end;
  return std::get<1>(sel.rows).back() + 1;
}

// SmallPagesCutEveryColumnIntoSeveralPages takes the entry at position 0, so the fixed-width case
// has to stay first.
std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"fixed_width_types",
                 [] {
                   std::vector<std::pair<std::string, col::ArrayRef>> cols;
                   std::vector<col::DataType> types = {col::DataType::int8(),
                                                       col::DataType::int16(),
                                                       col::DataType::int32(),
                                                       col::DataType::int64(),
                                                       col::DataType::uint8(),
                                                       col::DataType::uint16(),
                                                       col::DataType::uint32(),
                                                       col::DataType::uint64(),
                                                       col::DataType::float16(),
                                                       col::DataType::float32(),
                                                       col::DataType::float64(),
                                                       col::DataType::date32(),
                                                       col::DataType::date64(),
                                                       col::DataType::timestamp(col::TimeUnit::Microsecond, "+01:00"),
                                                       col::DataType::time32(col::TimeUnit::Millisecond),
                                                       col::DataType::time64(col::TimeUnit::Nanosecond),
                                                       col::DataType::duration(col::TimeUnit::Second),
                                                       col::DataType::decimal128(20, 3),
                                                       col::DataType::decimal256(60, 5),
                                                       col::DataType::fixed_size_binary(5)};
                   // Every type gives a column with nulls and one without, named by position: n3
                   // and v3 are the Int64 pair.
                   for (size_t i = 0; i < types.size(); ++i) {
                     cols.push_back({"n" + std::to_string(i), fixed_array(types[i], kRows, true)});
                     cols.push_back({"v" + std::to_string(i), fixed_array(types[i], kRows, false)});
                   }
                   std::vector<std::optional<bool>> bools;
                   for (int64_t i = 0; i < kRows; ++i)
                     bools.push_back(i % 5 == 3 ? std::nullopt : std::optional<bool>(i % 3 == 0));
                   cols.push_back({"bool", col::BooleanArray::from(bools)});
                   cols.push_back({"null", col::NullArray::make(kRows)});
                   return make_batch(std::move(cols));
                 },
                 small_pages()});
  out.push_back({"strings_and_binaries",
                 [] {
                   std::vector<std::pair<std::string, col::ArrayRef>> cols;
                   // Each type comes with nulls, without nulls and as a slice. The slice is cut
                   // from 48 rows, so its first row is row 11 of a longer array.
                   for (const auto& t : {col::DataType::utf8(), col::DataType::large_utf8(), col::DataType::binary(),
                                         col::DataType::large_binary()}) {
                     cols.push_back({"n_" + t.to_string(), strings(t, kRows, true)});
                     cols.push_back({"v_" + t.to_string(), strings(t, kRows, false)});
                     // A slice whose first offset is not 0.
                     cols.push_back({"s_" + t.to_string(), strings(t, kRows + 11, true)->slice(11, kRows)});
                   }
                   return make_batch(std::move(cols));
                 },
                 small_pages()});
  out.push_back(
      {"zstd_strings",
       [] {
         auto a = strings(col::DataType::utf8(), kRows, true);
         auto b = strings(col::DataType::large_binary(), kRows, false);
         // Compression is requested through field metadata, with the level as text, while the
         // encoder options keep their defaults. That is why the schema is built by hand here
         // instead of by make_batch.
         col::Metadata zstd{{"vexil-encoding:compression", "zstd"}, {"vexil-encoding:compression-level", "3"}};
         auto schema = col::Schema::make(
             {col::Field::make("a", a->type(), true, zstd), col::Field::make("b", b->type(), true, zstd)});
         return col::RecordBatch::try_new(schema, {a, b}).value();
       },
       {}});
  out.push_back({"vectors_768",
                 [] {
                   // One row takes 768 * 4 = 3,072 bytes, 48 times the page limit, so this case
                   // covers rows larger than a page. The columns differ in where nulls sit: on
                   // rows and items, nowhere, or on items only.
                   return make_batch({{"with_nulls", vectors(768, kRows, true, true)},
                                      {"plain", vectors(768, kRows, false, false)},
                                      {"null_items", vectors(768, kRows, false, true)}});
                 },
                 small_pages()});
  out.push_back(
      {"nested_structs",
       [] {
         auto c = strings(col::DataType::utf8(), kRows, true);
         // 111 items in lists of 3, with items 1, 4, 7 and so on null, leave the middle item of
         // every list null. Neither struct has nulls of its own, so nulls occur only in the
         // leaves.
         auto d = col::FixedSizeListArray::from_values(fixed_array(col::DataType::int16(), kRows * 3, true), 3).value();
         auto inner = col::StructArray::try_new({col::Field::make("c", c->type()), col::Field::make("d", d->type())},
                                                {c, d}, std::nullopt)
                          .value();
         auto a = fixed_array(col::DataType::int32(), kRows, true);
         auto outer =
             col::StructArray::try_new({col::Field::make("a", a->type()), col::Field::make("b", inner->type())},
                                       {a, inner}, std::nullopt)
                 .value();
         return make_batch({{"x", fixed_array(col::DataType::int64(), kRows, false)}, {"s", outer}});
       },
       small_pages()});
  out.push_back(
      {"arrow_dictionaries",
       [] {
         std::vector<std::optional<int32_t>> keys;
         // Nulls are in the keys and not in the dictionary: row 4 has no key, row 5 has key 2 and
         // reads "trois".
         for (int64_t i = 0; i < kRows; ++i) keys.push_back(i % 6 == 4 ? std::nullopt : std::optional(int32_t(i % 3)));
         auto k = col::Int32Array::from(keys);
         auto dict_s =
             col::DictionaryArray::try_new(*k, col::StringArray::from_values({"un", "deux", "trois"})).value();
         // No key here is null, which covers dictionaries without validity: even rows read -5, odd
         // rows 1234567890123.
         std::vector<std::optional<uint8_t>> k8;
         for (int64_t i = 0; i < kRows; ++i) k8.push_back(uint8_t(i % 2));
         auto dict_i = col::DictionaryArray::try_new(*col::UInt8Array::from(k8),
                                                     col::Int64Array::from_values({-5, 1234567890123}))
                           .value();
         return make_batch({{"ds", dict_s}, {"di", dict_i}});
       },
       {}});
  out.push_back(
      {"all_null_pages",
       [] {
         // No row has a value in any column, for a fixed-width, a variable-width and a list
         // layout, so rows must be rebuilt from validity alone.
         return make_batch(
             {{"i", col::new_null_array(col::DataType::int32(), kRows)},
              {"s", col::new_null_array(col::DataType::utf8(), kRows)},
              {"v", col::new_null_array(col::DataType::fixed_size_list_of(col::DataType::float32(), 4), kRows)}});
       },
       small_pages()});
  return out;
}

// Ranges and indices are in ascending order, as last_row requires. A repeated index yields its row
// again, so the 8 indices of the fourth selection give 8 rows. The last selection repeats the
// first and the last row of the batch.
std::vector<RowSelection> selections() {
  return {RowSelection::ranges({RowRange{0, kRows}}),
          RowSelection::ranges({RowRange{2, 9}, RowRange{15, 16}, RowRange{20, kRows}}),
          // Empty ranges select nothing, wherever they fall.
          RowSelection::ranges({RowRange{0, 0}, RowRange{2, 9}, RowRange{9, 9}, RowRange{12, 12}, RowRange{20, kRows},
                                RowRange{kRows, kRows}}),
          RowSelection::indices({0, 3, 3, 4, 9, 20, 20, 36}), RowSelection::indices({0, 0, 1, 36, 36})};
}

class RoundTripTest : public ::testing::TestWithParam<Case> {};

// Each case is encoded once, and all selections and batch sizes read that one encoding, so a
// failure at a single batch size points to the reading side.
TEST_P(RoundTripTest, RangesAndIndicesAtSeveralBatchSizes) {
  const Case& c = GetParam();
  auto batch = c.batch();
  auto e = encode(batch, c.options);
  const uint64_t rows = uint64_t(batch.num_rows());
  for (const auto& sel : selections()) {
    for (uint32_t batch_size : {3u, 7u, 1000u}) {
      // Leaves out selections that reach past the batch, so that a case with fewer rows than kRows
      // could be added.
      if (last_row(sel) > rows) continue;
      auto got = read(e, sel, batch_size);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      uint64_t n = sel.num_rows();
      // The division rounds up. The second selection has 7 + 1 + 17 = 25 rows, which in batches of
      // 7 gives (25 + 6) / 7 = 4 batches: 7, 7, 7 and 4.
      ASSERT_EQ(got.value().size(), (n + batch_size - 1) / batch_size) << "batch size " << batch_size;
      // Every batch but the last must be full, even where a page or a range ends inside it.
      // Writing b + 1 < size keeps the unsigned bound from wrapping when there are no batches.
      for (size_t b = 0; b + 1 < got.value().size(); ++b) EXPECT_EQ(got.value()[b].num_rows(), int64_t(batch_size));
      expect_same_rows(concat(batch.schema(), got.value()), expected_rows(batch, sel));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, RoundTripTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Checks that small_pages really cuts pages, which the cases above depend on. It passes at the
// first column with more than one page and fails only if each column fitted into one.
TEST(RoundTrip, SmallPagesCutEveryColumnIntoSeveralPages) {
  auto batch = cases()[0].batch();
  auto e = encode(batch, small_pages());
  for (const auto& col : e.page_table) {
    if (col->page_infos.size() > 1) return;
  }
  FAIL() << "no column was split into pages";
}

TEST(RoundTrip, LowCardinalityStringsAreDictionaryEncoded) {
  std::vector<std::optional<std::string>> v;
  // 300 rows hold just two distinct strings, with a null at 3, 10, 17 and so on. The dictionary is
  // expected to hold 2 items, so the nulls do not count as one.
  for (int i = 0; i < 300; ++i)
    v.push_back(i % 7 == 3 ? std::nullopt : std::optional<std::string>(i % 3 ? "rapport.pdf" : "notes.md"));
  auto batch = make_batch({{"filename", col::StringArray::from(v)}});
  auto e = encode(batch);
  const auto* page = e.page_table[0]->page_infos[0].encoding.as_legacy();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(format::array_encoding_kind(*page), "Dictionary");
  EXPECT_EQ(page->get_dictionary()->num_dictionary_items, 2u);
  // Rows 3 and 10 are null and row 299 is "rapport.pdf", so the index read mixes repeated nulls
  // with a value.
  for (const auto& sel : {RowSelection::ranges({RowRange{0, 300}}), RowSelection::indices({3, 10, 10, 299})}) {
    auto got = expect_ok(read(e, sel, 64));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  }
}

// The application's table of document chunks.
col::RecordBatch document_chunks(int64_t n) {
  std::vector<std::optional<std::string>> text, file;
  std::vector<std::optional<int32_t>> a, b, c, d;
  for (int64_t i = 0; i < n; ++i) {
    // Texts are over 900 bytes long and end in a character that takes more than one byte in UTF-8,
    // so byte and character counts differ. Row 3 is the only null.
    text.push_back(i == 3 ? std::nullopt
                          : std::optional<std::string>(std::string(900 + size_t(i % 200), char('a' + i % 26)) + "é"));
    // Only four names occur, which leads to the dictionary page that DocumentChunksBatch expects.
    file.push_back("docs/fichier_" + std::to_string(i % 4) + ".txt");
    a.push_back(int32_t(i));
    b.push_back(i % 5 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(i * 3)));
    c.push_back(int32_t(i % 7));
    d.push_back(int32_t(-i));
  }
  // The column order matters: DocumentChunksBatch looks for the pages of filename at
  // page_table[2].
  return make_batch({{"vector", vectors(16, n, true, false)},
                     {"text", col::StringArray::from(text)},
                     {"filename", col::StringArray::from(file)},
                     {"chunk_index", col::Int32Array::from(a)},
                     {"start", col::Int32Array::from(b)},
                     {"end", col::Int32Array::from(c)},
                     {"page", col::Int32Array::from(d)}});
}

TEST(RoundTrip, DocumentChunksBatch) {
  auto batch = document_chunks(150);
  auto e = encode(batch);
  EXPECT_EQ(format::array_encoding_kind(*e.page_table[2]->page_infos[0].encoding.as_legacy()), "Dictionary");
  // The index read takes row 3, whose text is null, and rows 17 and 149, whose vectors are null
  // because both leave 2 when divided by 3.
  for (const auto& sel : {RowSelection::ranges({RowRange{0, 150}}), RowSelection::ranges({RowRange{40, 41}}),
                          RowSelection::indices({3, 17, 17, 149})}) {
    auto got = expect_ok(read(e, sel, 50));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  }
}

TEST(RoundTrip, NullVectorRowComesBackNull) {
  // Of the four rows only row 2 is null, and no single item is, so the nulls seen below belong to
  // the rows.
  auto batch = make_batch({{"v", vectors(768, 4, true, false)}});
  ASSERT_TRUE(batch.column(0)->is_null(2));
  auto e = encode(batch);
  // The null layer wraps the list layer.
  const auto* page = e.page_table[0]->page_infos[0].encoding.as_legacy();
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->get_nullable(), nullptr);
  const auto* some = page->get_nullable()->get_some_nulls();
  ASSERT_NE(some, nullptr);
  EXPECT_EQ(format::array_encoding_kind(*some->values), "FixedSizeList");
  // Reads a valid row and its null neighbour together: position 0 of the result is row 1, position
  // 1 is row 2.
  auto got = expect_ok(read(e, RowSelection::indices({1, 2}), 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].column(0)->is_null(0));
  EXPECT_TRUE(got[0].column(0)->is_null(1));
  expect_same_rows(got[0], expected_rows(batch, RowSelection::indices({1, 2})));
}

// Arrow dictionary arrays of Int8 keys whose dictionaries together need
// more keys than Int8 holds are paged apart, so that every page keeps the
// column's key type; arrays whose dictionaries fit share a page.
TEST(RoundTrip, DictionaryPagesKeepTheColumnsKeyType) {
  // Keys count down, so the first row holds the last word; mixing up row positions and keys would
  // change the values. Key 127 is the highest an Int8 holds, so values may be at most 128. With a
  // null the array has one row more than it has words.
  auto int8_dictionary = [](const std::string& prefix, int values, bool with_null) {
    std::vector<std::string> words;
    std::vector<std::optional<int8_t>> keys;
    for (int i = 0; i < values; ++i) {
      words.push_back(prefix + std::to_string(i));
      keys.push_back(int8_t(values - 1 - i));
    }
    if (with_null) keys.push_back(std::nullopt);
    return col::DictionaryArray::try_new(*col::Int8Array::from(keys), col::StringArray::from_values(words)).value();
  };
  const auto type = col::DataType::dictionary(col::DataType::int8(), col::DataType::utf8());
  auto schema = col::Schema::make({col::Field::make("d", type, true)});
  std::vector<col::RecordBatch> parts;
  // Rows [0, 101) and [101, 112) share a page (111 keys), rows [112, 213) take another.
  for (auto [prefix, values] : {std::pair{"a", 100}, std::pair{"b", 10}, std::pair{"c", 100}})
    parts.push_back(col::RecordBatch::try_new(schema, {int8_dictionary(prefix, values, true)}).value());
  auto e = expect_ok(pv::runtime::block_on(encoder::encode_batches(parts, {})));
  // Parts a and b need 100 + 10 keys for values and one for the nulls, 111 of the 128 that Int8
  // offers. Adding the 100 values of c would take 211, so c begins the second page. The first page
  // holds 101 + 11 = 112 rows.
  ASSERT_EQ(e.page_table[0]->page_infos.size(), 2u);
  EXPECT_EQ(e.page_table[0]->page_infos[0].num_rows, 112u);
  // Compares values instead of keys, because parts that share a page may come back with other keys
  // for the same strings.
  auto as_strings = [](const col::ArrayRef& a) { return col::cast(*a, col::DataType::utf8()).value(); };
  std::vector<col::ArrayRef> want_parts;
  for (const auto& p : parts) want_parts.push_back(as_strings(p.column(0)));
  auto want = col::concat(want_parts).value();
  // Batches within pages read the stored values back.
  for (const auto& sel : {RowSelection::ranges({RowRange{0, 112}}), RowSelection::ranges({RowRange{112, 213}}),
                          RowSelection::ranges({RowRange{5, 7}, RowRange{100, 105}})}) {
    // The batch size exceeds every selection here (112, 101 and 7 rows), so no selection is cut by
    // it.
    auto got = expect_ok(read(e, sel, 200));
    std::vector<col::ArrayRef> got_parts;
    for (const auto& b : got) {
      EXPECT_EQ(b.column(0)->type(), type);
      got_parts.push_back(as_strings(b.column(0)));
    }
    std::vector<col::ArrayRef> want_rows;
    for (const auto& r : std::get<0>(sel.rows)) want_rows.push_back(want->slice(int64_t(r.start), int64_t(r.size())));
    EXPECT_TRUE(col::array_equal(*col::concat(got_parts).value(), *col::concat(want_rows).value()));
  }
  // A batch across the two pages would need 211 keys: an error, not other values.
  auto across = read(e, RowSelection::ranges({RowRange{110, 114}}), 20);
  ASSERT_FALSE(across.has_value());
  EXPECT_NE(across.error().display().find("Dictionary key bigger than the key type"), std::string::npos)
      << across.error().display();

  // One array whose 128 values fill the Int8 keys leaves no key for its nulls.
  auto full = col::RecordBatch::try_new(schema, {int8_dictionary("x", 128, true)}).value();
  // This array is refused while encoding, unlike the batch above, whose pages were written and
  // which failed only when read.
  auto refused = pv::runtime::block_on(encoder::encode_batch(full, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(refused.error().display().find("needs 129 keys"), std::string::npos) << refused.error().display();
}

// Structs without children hold only their rows.
TEST(RoundTrip, StructsWithoutChildren) {
  // The ranges reach row 5, so the batch from structs_without_fields_batch must have at least that
  // many rows.
  const int64_t n = 5;
  auto batch = structs_without_fields_batch();
  auto e = encode(batch);
  for (const auto& sel : {RowSelection::ranges({RowRange{0, n}}),
                          RowSelection::ranges({RowRange{1, 2}, RowRange{3, n}}), RowSelection::indices({0, 0, 4})}) {
    // Batches of 2 cut every selection: 5 rows come as 2, 2 and 1. With no child array to take a
    // length from, the row count must be carried by the struct itself.
    auto got = expect_ok(read(e, sel, 2));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
