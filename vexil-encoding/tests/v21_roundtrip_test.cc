// 2.1 columns written through the structural encoders into an in-memory
// file image and read back by ranges and indices.
#include <gtest/gtest.h>

#include <random>

#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_encoding/encodings/physical/miniblock.h"
#include "vexil_encoding/encodings/structural/structural.h"

namespace vexil_encoding::encodings::structural {
namespace {

namespace col = pv::columnar;
using vexil_core::ErrorKind;
using namespace vexil_encoding::testing;

encoder::EncodingOptions small_pages(uint64_t bytes = 8 * 1024 * 1024) {
  encoder::EncodingOptions o;
  o.cache_bytes_per_column = bytes;
  return o;
}

// Written in slices of `slice_rows` rows, so that small page thresholds cut pages.
vexil_core::Result<encoder::EncodedBatch> encode21(const col::RecordBatch& batch, encoder::EncodingOptions o = {},
                                                   int64_t slice_rows = 0) {
  auto s = encoder::default_encoding_strategy(version::VexilFileVersion::V2_1);
  EXPECT_TRUE(s.has_value());
  std::vector<col::RecordBatch> parts;
  if (slice_rows == 0) slice_rows = std::max<int64_t>(1, batch.num_rows());
  for (int64_t at = 0; at < batch.num_rows(); at += slice_rows)
    parts.push_back(batch.slice(at, std::min(slice_rows, batch.num_rows() - at)));
  if (parts.empty()) parts.push_back(batch);
  return pv::runtime::block_on(encoder::encode_batches(std::move(parts), o, s.value()));
}

// The file columns of a schema's leaves: one per leaf, in order.
std::vector<uint32_t> leaf_indices(const encoder::EncodedBatch& e) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < e.page_table.size(); ++i) out.push_back(i);
  return out;
}

vexil_core::Result<std::vector<col::RecordBatch>> read21(const encoder::EncodedBatch& e,
                                                         decoder::RowSelection selection, uint32_t batch_size) {
  decoder::DecodeConfig config;
  config.io = InMemoryEncodingsIo::make(e.data);
  config.batch_size = batch_size;
  config.should_validate = true;
  auto stream =
      decoder::open_decode_stream(e.page_table, std::move(selection), {}, leaf_indices(e), e.schema, std::move(config));
  return pv::runtime::block_on(decoder::collect_batches(std::move(stream)));
}

void check_reads(const col::RecordBatch& batch, const encoder::EncodedBatch& e) {
  const uint64_t n = uint64_t(batch.num_rows());
  std::vector<decoder::RowSelection> selections = {
      decoder::RowSelection::ranges({{0, n}}),
      decoder::RowSelection::ranges({{n / 3, n / 3 + 1}, {n / 2, n}}),
      decoder::RowSelection::indices({0, n / 4, n / 4 + 1, n - 1}),
  };
  for (auto& sel : selections) {
    for (uint32_t batch_size : {7u, 1024u}) {
      auto got = read21(e, sel, batch_size);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      auto joined = concat(batch.schema(), got.value());
      expect_same_rows(joined, expected_rows(batch, sel));
    }
  }
}

col::NullBuffer nulls_every(size_t n, size_t k) {
  col::BooleanBufferBuilder b(n);
  for (size_t i = 0; i < n; ++i) b.append(i % k != 0);
  return col::NullBuffer(b.finish());
}

// The stored layers of a mini-block or full-zip page (none for others).
std::vector<pb::RepDefLayer> stored_layers(const decoder::PageInfo& page) {
  const auto& layout = page.encoding.as_structural()->layout;
  if (const auto* m = std::get_if<pb::MiniBlockLayout>(&layout)) return m->layers;
  if (const auto* f = std::get_if<pb::FullZipLayout>(&layout)) return f->layers;
  return {};
}

// The child widths of a packed-struct mini-block page; nothing for a page
// of another layout or value compression.
std::optional<std::vector<uint32_t>> packed_child_bits(const decoder::PageInfo& page) {
  const auto* l = page.encoding.as_structural();
  if (l == nullptr || !std::holds_alternative<pb::MiniBlockLayout>(l->layout)) return std::nullopt;
  const auto& values = std::get<pb::MiniBlockLayout>(l->layout).value_compression;
  if (!values) return std::nullopt;
  const auto* packed = std::get_if<pb::PackedStructFixedWidthMiniBlock>(&values->array_encoding);
  if (packed == nullptr) return std::nullopt;
  return packed->bits_per_values;
}

// Whether the first page of file column `column` is a mini-block page with
// a page dictionary.
void expect_page_dictionary(const encoder::EncodedBatch& e, size_t column) {
  const auto* l = e.page_table[column]->page_infos[0].encoding.as_structural();
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(std::holds_alternative<pb::MiniBlockLayout>(l->layout));
  EXPECT_TRUE(std::get<pb::MiniBlockLayout>(l->layout).dictionary.has_value());
}

TEST(V21RoundTrip, Primitives) {
  const size_t n = 5000;
  std::vector<std::optional<int64_t>> small, wide;
  std::vector<std::optional<int32_t>> plain;
  std::vector<std::optional<bool>> flags;
  std::vector<std::optional<double>> floats;
  std::mt19937_64 rng(5);
  for (size_t i = 0; i < n; ++i) {
    small.push_back(i % 7 == 0 ? std::nullopt : std::optional<int64_t>(int64_t(rng() % 1000)));
    wide.push_back(int64_t(rng()));
    plain.push_back(i % 1100 < 1024 ? std::optional<int32_t>(0) : std::optional<int32_t>(int32_t(i)));
    flags.push_back(i % 5 == 0 ? std::nullopt : std::optional<bool>(i % 3 == 0));
    floats.push_back(double(i) * 0.5 - 17.25);
  }
  auto batch = make_batch({{"small", col::Int64Array::from(small)},
                           {"wide", col::Int64Array::from(wide)},
                           {"plain", col::Int32Array::from(plain)},
                           {"flags", col::BooleanArray::from(flags)},
                           {"floats", col::Float64Array::from(floats)}});
  // Small pages: the columns span several pages.
  auto e = encode21(batch, small_pages(16 * 1024), 700);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_GT(e->page_table[0]->page_infos.size(), 1u);
  check_reads(batch, *e);
}

TEST(V21RoundTrip, StringsAndBinaries) {
  const size_t n = 3000;
  std::vector<std::optional<std::string>> names, big, few;
  for (size_t i = 0; i < n; ++i) {
    names.push_back(i % 11 == 0 ? std::nullopt : std::optional<std::string>("nom-" + std::to_string(i * 7919 % 1000)));
    big.push_back(i % 500 == 0 ? std::string(10000, char('a' + i % 26)) : std::string(i % 300, 'x'));
    few.push_back(std::string(i % 3 == 0 ? "oui" : i % 3 == 1 ? "non" : ""));
  }
  auto batch = make_batch({{"names", col::StringArray::from(names)},
                           {"big", col::BinaryArray::from(big)},
                           {"few", col::StringArray::from(few)},
                           {"empty", col::StringArray::from(std::vector<std::optional<std::string>>(n, ""))}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  // Few distinct values: a page dictionary.
  expect_page_dictionary(*e, 2);
  check_reads(batch, *e);
}

// A page dictionary that holds fewer entries than its indices name marks
// the page as damaged, with 32-bit and 64-bit offsets alike.
TEST(V21RoundTrip, IndicesPastThePageDictionary) {
  std::vector<std::optional<std::string>> few;
  for (size_t i = 0; i < 1000; ++i) few.push_back(std::string(1, char('a' + i % 3)));
  for (const auto& values : {col::ArrayRef(col::StringArray::from(few)), col::ArrayRef(col::LargeStringArray::from(few))}) {
    SCOPED_TRACE(values->type().to_string());
    auto batch = make_batch({{"few", values}});
    auto e = encode21(batch);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    expect_page_dictionary(*e, 0);
    // The stored dictionary (buffer 2) is cut down to its first entry.
    const auto [at, size] = e->page_table[0]->page_infos[0].buffer_offsets_and_sizes.at(2);
    ASSERT_GE(size, 16u);
    std::vector<uint8_t> image(e->data.data(), e->data.data() + e->data.size());
    const uint32_t head[2] = {1, 16};
    std::memcpy(image.data() + at, head, 8);
    encoder::EncodedBatch damaged = *e;
    damaged.data = pv::Bytes::from_vector(std::move(image));
    auto r = read21(damaged, decoder::RowSelection::ranges({{0, 1000}}), 1024);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(reports_damage(r.error())) << r.error().display();
    EXPECT_NE(r.error().display().find("Dictionary index 1 past the 1 entries of the page"), std::string::npos)
        << r.error().display();
  }
}

// Values too long for a mini-block chunk: such pages are full-zip, each
// value behind its control word and its 4-byte length.
TEST(V21RoundTrip, WideStringsGoFullZip) {
  const size_t n = 60;
  std::vector<std::optional<std::string>> text, dense;
  for (size_t i = 0; i < n; ++i) {
    // Rows 0-19 short (a mini-block page), then pages with wide values,
    // nulls and empty strings.
    std::string v =
        i < 20 ? "court " + std::to_string(i) : std::string(i % 3 == 0 ? 20000 + i : i % 5, char('a' + i % 26));
    text.push_back(i >= 20 && i % 7 == 0 ? std::nullopt : std::optional<std::string>(v));
    dense.push_back(std::string(17000 + 13 * i, char('A' + i % 26)));
  }
  auto batch = make_batch({{"text", col::StringArray::from(text)}, {"blob", col::BinaryArray::from(dense)}});
  // Pages of about 100 KB, cut on slices of 20 rows.
  auto e = encode21(batch, small_pages(100 * 1024), 20);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  const auto& pages = e->page_table[0]->page_infos;
  ASSERT_GT(pages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<pb::MiniBlockLayout>(pages[0].encoding.as_structural()->layout));
  size_t full_zip = 0;
  for (const auto& p : pages) full_zip += std::holds_alternative<pb::FullZipLayout>(p.encoding.as_structural()->layout);
  EXPECT_GE(full_zip, 2u);
  for (const auto& p : e->page_table[1]->page_infos) {
    const auto* l = std::get_if<pb::FullZipLayout>(&p.encoding.as_structural()->layout);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->bits_def, 0u);  // no nulls: no control words
  }
  check_reads(batch, *e);
}

// The stored form of a page: [definition word][length, 4 bytes LE][bytes]
// per value, null slots included.
TEST(V21RoundTrip, WideStringPageBytes) {
  const std::string wide(kMaxMiniBlockValueBytes + 1, 'w');
  auto batch =
      make_batch({{"s", col::StringArray::from({std::optional<std::string>(wide), std::nullopt,
                                                std::optional<std::string>(""), std::optional<std::string>("fin")})}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  const auto& page = e->page_table[0]->page_infos.at(0);
  const auto* l = std::get_if<pb::FullZipLayout>(&page.encoding.as_structural()->layout);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->bits_rep, 0u);
  EXPECT_EQ(l->bits_def, 1u);
  ASSERT_TRUE(l->value_compression.has_value());
  EXPECT_EQ(physical::variable_per_value_offset_bits(*l->value_compression), std::optional<uint64_t>(32));
  ASSERT_EQ(page.buffer_offsets_and_sizes.size(), 1u);
  const auto [pos, size] = page.buffer_offsets_and_sizes[0];
  std::vector<uint8_t> got(e->data.data() + pos, e->data.data() + pos + size);
  std::vector<uint8_t> want{0};
  const uint32_t len = uint32_t(wide.size());
  for (int b = 0; b < 4; ++b) want.push_back(uint8_t(len >> (8 * b)));
  want.insert(want.end(), wide.begin(), wide.end());
  const std::vector<uint8_t> rest = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'f', 'i', 'n'};
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
  check_reads(batch, *e);
}

TEST(V21RoundTrip, VectorsWithNullRowsGoFullZip) {
  const int32_t dim = 768;
  const size_t n = 40;
  std::vector<float> v(n * dim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i) * 0.25f;
  auto values = col::Float32Array::from_values(v);
  auto fsl = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), dim, values,
                                              nulls_every(n, 6))
                 .value();
  auto batch = make_batch({{"vec", fsl}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  const auto* l = e->page_table[0]->page_infos[0].encoding.as_structural();
  ASSERT_TRUE(std::holds_alternative<pb::FullZipLayout>(l->layout));
  const auto& zip = std::get<pb::FullZipLayout>(l->layout);
  EXPECT_EQ(zip.bits_def, 1u);
  // One stored value is one whole vector: its items' description gives the
  // width of a row.
  ASSERT_TRUE(zip.value_compression.has_value());
  const auto* list = std::get_if<pb::FixedSizeList>(&zip.value_compression->array_encoding);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->dimension, uint32_t(dim));
  ASSERT_TRUE(list->items.has_value());
  const auto* flat = std::get_if<pb::Flat>(&list->items->array_encoding);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->bits_per_value, uint64_t(32 * dim));
  check_reads(batch, *e);

  // Pages whose items' description gives the width of one item (as earlier
  // builds wrote them) read the same rows; a width that fits neither a row
  // nor an item is damage.
  struct Case {
    const char* name;
    uint64_t items_bits;
    bool reads;
  };
  for (const auto& c : {Case{"one item's width", 32, true}, Case{"neither width", 64, false}}) {
    SCOPED_TRACE(c.name);
    auto older = *e;
    auto info = std::make_shared<decoder::ColumnInfo>(*e->page_table[0]);
    auto layout = *info->page_infos[0].encoding.as_structural();
    auto& z = std::get<pb::FullZipLayout>(layout.layout);
    std::get<pb::Flat>(std::get<pb::FixedSizeList>(z.value_compression->array_encoding).items->array_encoding)
        .bits_per_value = c.items_bits;
    info->page_infos[0].encoding = PageEncoding::structural(layout);
    older.page_table = {info};
    if (c.reads) {
      check_reads(batch, older);
      continue;
    }
    auto got = read21(older, decoder::RowSelection::ranges({{0, n}}), 16);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(reports_damage(got.error())) << got.error().display();
  }
}

col::ArrayRef list_of(const col::ArrayRef& items, std::vector<int32_t> offsets, std::optional<col::NullBuffer> nulls) {
  return col::ListArray::try_new(col::Field::make("item", items->type(), true), col::Buffer::from_vector(offsets),
                                 items, std::move(nulls))
      .value();
}

col::ArrayRef large_list_of(const col::ArrayRef& items, std::vector<int64_t> offsets,
                            std::optional<col::NullBuffer> nulls) {
  return col::LargeListArray::try_new(col::Field::make("item", items->type(), true), col::Buffer::from_vector(offsets),
                                      items, std::move(nulls))
      .value();
}

// 2.1 pages keep the validity of whole vectors only: vectors whose items
// hold nulls are refused, naming the column, rather than written with those
// items read back as values. Vectors whose items hold none, or only under
// null vectors, are written. Where the page could not be written anyway
// (every item null, lists of a width that is no whole number of bytes), the
// page's own refusal stands.
TEST(V21RoundTrip, VectorsWithNullItemsAreRefused) {
  auto vectors = [](std::vector<std::optional<float>> items, std::optional<col::NullBuffer> rows) {
    return col::ArrayRef(col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), 2,
                                                          col::Float32Array::from(items), std::move(rows))
                             .value());
  };
  auto flags = [](std::vector<std::optional<bool>> items) {
    return col::ArrayRef(col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::boolean(), true), 3,
                                                          col::BooleanArray::from(items), std::nullopt)
                             .value());
  };
  const std::vector<std::optional<float>> some_null = {1, std::nullopt, 3, 4, 5, 6, 7, 8, 9, std::nullopt};
  const std::vector<std::optional<float>> all_null(10);
  const std::vector<std::optional<float>> none_null = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Vector 0 and 3 are null (nulls_every(5, 3)): only their items are null.
  const std::vector<std::optional<float>> under_null_rows = {std::nullopt, std::nullopt, 3, 4, 5, 6,
                                                             std::nullopt, std::nullopt, 9, 10};
  auto nested = vectors(some_null, std::nullopt);
  // Vectors of a struct whose rows 0 and 3 are null: the vectors themselves
  // are all valid.
  auto in_struct = [](col::ArrayRef vec) {
    return col::ArrayRef(
        col::StructArray::try_new({col::Field::make("vec", vec->type(), true)}, {vec}, nulls_every(5, 3)).value());
  };
  const char* null_items = "the fixed-size list column `vec` has null items, which 2.1 pages cannot store";
  struct Case {
    const char* name;
    col::ArrayRef array;
    const char* refusal;  // none: written and read back
    ErrorKind kind = ErrorKind::NotSupported;
  } cases[] = {
      {"null items, no null vector", vectors(some_null, std::nullopt), null_items},
      {"null items in null vectors and in a valid one", vectors(some_null, nulls_every(5, 3)), null_items},
      {"every item null, no null vector", vectors(all_null, std::nullopt), "Cannot remove validity on all-null data",
       ErrorKind::Internal},
      {"every item null, some vectors null", vectors(all_null, nulls_every(5, 3)), null_items},
      // The refusal names the field of the vectors, the list's items.
      {"null items of vectors inside lists", list_of(nested, {0, 2, 2, 5}, std::nullopt),
       "the fixed-size list column `item` has null items"},
      {"lists of 3 bits with a null item", flags({true, std::nullopt, false, true, true, false}),
       "Non-byte aligned full-zip compression not yet supported"},
      {"null items under null struct rows and in a valid one", in_struct(vectors(some_null, std::nullopt)), null_items},
      {"items without nulls, null vectors", vectors(none_null, nulls_every(5, 3)), nullptr},
      {"null items under null struct rows only", in_struct(vectors(under_null_rows, std::nullopt)), nullptr},
      {"null items under null vectors only", vectors(under_null_rows, nulls_every(5, 3)), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = make_batch({{"vec", c.array}});
    auto e = encode21(batch);
    if (!c.refusal) {
      ASSERT_TRUE(e.has_value()) << e.error().display();
      check_reads(batch, *e);
      continue;
    }
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), c.kind) << e.error().display();
    EXPECT_NE(e.error().display().find(c.refusal), std::string::npos) << e.error().display();
  }
}

// Random lists of lists with null and empty lists at each level.
struct Nested {
  col::ArrayRef array;
};

Nested random_nested(std::mt19937& rng, size_t rows, bool large) {
  std::vector<int32_t> outer{0}, inner{0};
  std::vector<bool> outer_valid, inner_valid;
  std::vector<std::optional<int32_t>> items;
  for (size_t i = 0; i < rows; ++i) {
    bool valid = rng() % 5 != 0;
    outer_valid.push_back(valid);
    size_t len = valid ? rng() % 4 : 0;
    for (size_t j = 0; j < len; ++j) {
      bool iv = rng() % 5 != 0;
      inner_valid.push_back(iv);
      size_t ilen = iv ? rng() % 4 : 0;
      for (size_t k = 0; k < ilen; ++k)
        items.push_back(rng() % 4 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(rng() % 100000)));
      inner.push_back(int32_t(items.size()));
    }
    outer.push_back(int32_t(inner_valid.size()));
  }
  auto item_array = col::Int32Array::from(items);
  col::BooleanBufferBuilder ib(inner_valid.size()), ob(outer_valid.size());
  for (bool b : inner_valid) ib.append(b);
  for (bool b : outer_valid) ob.append(b);
  if (large) {
    auto in = large_list_of(item_array, std::vector<int64_t>(inner.begin(), inner.end()), col::NullBuffer(ib.finish()));
    return {large_list_of(in, std::vector<int64_t>(outer.begin(), outer.end()), col::NullBuffer(ob.finish()))};
  }
  auto in = list_of(item_array, inner, col::NullBuffer(ib.finish()));
  return {list_of(in, outer, col::NullBuffer(ob.finish()))};
}

// Rows of a dictionary page that hold no values (empty and null lists)
// read back as such: the dictionary is expanded for no indices.
TEST(V21RoundTrip, DictionaryPageRowsWithoutValues) {
  std::vector<std::string> words;
  std::vector<int32_t> offsets{0};
  std::vector<bool> valid;
  for (size_t r = 0; r < 200; ++r) {
    const bool without = r >= 100 && r < 110;
    for (size_t k = 0; k < (without ? 0 : 10); ++k) words.push_back((r + k) % 3 == 0 ? "oui" : "non");
    offsets.push_back(int32_t(words.size()));
    valid.push_back(!(without && r % 2 == 0));
  }
  col::BooleanBufferBuilder bits(valid.size());
  for (bool v : valid) bits.append(v);
  auto lists = list_of(col::StringArray::from_values(words), offsets, col::NullBuffer(bits.finish()));
  auto batch = make_batch({{"l", lists}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  ASSERT_NO_FATAL_FAILURE(expect_page_dictionary(*e, 0));
  for (const auto& sel : {decoder::RowSelection::ranges({{100, 110}}), decoder::RowSelection::indices({101, 104})}) {
    auto got = read21(*e, sel, 1024);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same_rows(concat(batch.schema(), got.value()), expected_rows(batch, sel));
  }
  check_reads(batch, *e);
}

TEST(V21RoundTrip, ListsTwoDeepWithNullAndEmptyLists) {
  std::mt19937 rng(9);
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "LargeList" : "List");
    auto a = random_nested(rng, 3000, large);
    auto batch = make_batch({{"ll", a.array}});
    auto e = encode21(batch, small_pages(32 * 1024), 450);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    check_reads(batch, *e);
  }
}

TEST(V21RoundTrip, StructsWithNulls) {
  const size_t n = 2000;
  std::vector<std::optional<int32_t>> a;
  std::vector<std::optional<std::string>> b;
  for (size_t i = 0; i < n; ++i) {
    a.push_back(i % 9 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(i)));
    b.push_back("texte " + std::to_string(i));
  }
  col::ArrayRef s = col::StructArray::try_new({col::Field::make("a", col::DataType::int32(), true),
                                               col::Field::make("b", col::DataType::utf8(), true)},
                                              {col::Int32Array::from(a), col::StringArray::from(b)}, nulls_every(n, 4))
                        .value();
  // A list of structs too.
  std::vector<int32_t> offsets{0};
  for (size_t i = 0; i < 500; ++i) offsets.push_back(int32_t(std::min<size_t>(n, offsets.back() + i % 6)));
  offsets.back() = int32_t(n);
  auto batch2 = make_batch({{"s", s->slice(0, 500)}, {"ls", list_of(s, offsets, std::nullopt)}});
  auto e = encode21(batch2);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->page_table.size(), 4u);  // the structs own no column
  check_reads(batch2, *e);
}

// A struct's layer in its children's levels follows its own bitmap: a
// nullable layer when the array has one, an all-valid layer otherwise (the
// columnar arrays keep a bitmap only while it holds a null). Rows read from
// a nullable layer where none of them is null come back without a bitmap.
TEST(V21RoundTrip, StructLayerFollowsItsBitmap) {
  const size_t n = 300;
  std::vector<int32_t> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = int32_t(i * 7);
  col::BooleanBufferBuilder valid(n);
  for (size_t i = 0; i < n; ++i) valid.append(i != 5);
  struct Case {
    const char* name;
    std::optional<col::NullBuffer> nulls;
    std::vector<pb::RepDefLayer> layers;  // the child's, then the struct's
  };
  const Case cases[] = {
      {"a bitmap", col::NullBuffer(valid.finish()), {pb::RepDefLayer(1), pb::RepDefLayer(3)}},
      {"no bitmap", std::nullopt, {pb::RepDefLayer(1), pb::RepDefLayer(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    col::ArrayRef s =
        col::StructArray::try_new({col::Field::make("a", col::DataType::int32(), false)},
                                  {col::Int32Array::from_values(a)}, c.nulls)
            .value();
    auto batch = make_batch({{"s", s}});
    auto e = encode21(batch);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    ASSERT_EQ(e->page_table.size(), 1u);
    const auto& pages = e->page_table[0]->page_infos;
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(stored_layers(pages[0]), c.layers);
    check_reads(batch, *e);
    auto after = read21(*e, decoder::RowSelection::ranges({{6, 40}}), 1024);
    ASSERT_TRUE(after.has_value()) << after.error().display();
    ASSERT_EQ(after->size(), 1u);
    EXPECT_FALSE(after->front().column(0)->nulls().has_value());
    EXPECT_EQ(after->front().num_rows(), 34);
  }
}

// The schedulers of a read as the field tree holds them: structs and lists
// over the leaf columns' schedulers, taken in depth-first order.
TEST(V21RoundTrip, SchedulerDebugFormsFollowTheFieldTree) {
  auto a = col::Field::make("a", col::DataType::int32(), true);
  auto b = col::Field::make("b", col::DataType::utf8(), true);
  col::ArrayRef s =
      col::StructArray::try_new(
          {a, b}, {col::Int32Array::from_values({1, 2, 3}), col::StringArray::from_values({"x", "y", "z"})},
          std::nullopt)
          .value();
  auto batch = make_batch({{"s", s}, {"ls", list_of(s, {0, 2, 2, 3}, std::nullopt)}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  ASSERT_EQ(e->page_table.size(), 4u);
  std::vector<StructuralPrimitiveFieldSchedulerRef> leaves;
  std::vector<std::string> leaf_texts;
  for (const auto& column : e->page_table) {
    auto leaf = StructuralPrimitiveFieldScheduler::try_new(column, physical::core_decompressor_strategy());
    ASSERT_TRUE(leaf.has_value()) << leaf.error().display();
    leaf_texts.push_back(pv::debug_string(*leaf.value()));
    leaves.push_back(std::move(leaf).value());
  }
  EXPECT_EQ(leaf_texts[1].rfind("StructuralPrimitiveFieldScheduler { page_schedulers: [", 0), 0u) << leaf_texts[1];
  const std::string fields = "child_fields: [" + a->to_string() + ", " + b->to_string() + "] }";
  size_t next = 0;
  auto render = [&](const col::Field& f) {
    std::string out;
    pv::DebugWriter w(out);
    debug_fmt_field_scheduler(w, f, leaves, next);
    return out;
  };
  EXPECT_EQ(render(batch.schema()->field(0)),
            "StructuralStructScheduler { children: [" + leaf_texts[0] + ", " + leaf_texts[1] + "], " + fields);
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(render(batch.schema()->field(1)),
            "StructuralListScheduler { child: StructuralStructScheduler { children: [" + leaf_texts[2] + ", " +
                leaf_texts[3] + "], " + fields + " }");
  EXPECT_EQ(next, 4u);
}

// Null struct rows above lists: the lists under them may hold items, be
// empty or null; a list of such structs nests the same case one level down.
TEST(V21RoundTrip, NullStructsAboveLists) {
  std::mt19937 rng(21);
  const size_t n = 1500;
  std::vector<int32_t> offsets{0};
  std::vector<bool> list_valid;
  std::vector<std::optional<int32_t>> items, xs;
  for (size_t i = 0; i < n; ++i) {
    bool valid = rng() % 6 != 0;
    list_valid.push_back(valid);
    size_t len = rng() % 5;  // null lists may cover items too
    for (size_t k = 0; k < len; ++k)
      items.push_back(rng() % 7 == 0 ? std::nullopt : std::optional<int32_t>(int32_t(rng() % 1000)));
    offsets.push_back(int32_t(items.size()));
    xs.push_back(std::optional<int32_t>(int32_t(i)));
  }
  col::BooleanBufferBuilder lb(n), sb(n);
  for (bool b : list_valid) lb.append(b);
  for (size_t i = 0; i < n; ++i) sb.append(rng() % 3 != 0);
  auto l = list_of(col::Int32Array::from(items), offsets, col::NullBuffer(lb.finish()));
  auto s = col::StructArray::try_new(
               {col::Field::make("l", l->type(), true), col::Field::make("x", col::DataType::int32(), true)},
               {l, col::Int32Array::from(xs)}, col::NullBuffer(sb.finish()))
               .value();
  // A struct nested in a null struct, and lists of the structs.
  auto outer = col::StructArray::try_new({col::Field::make("s", s->type(), true)}, {s}, nulls_every(n, 5)).value();
  std::vector<int32_t> rows{0};
  for (size_t i = 0; i < 400; ++i) rows.push_back(int32_t(std::min<size_t>(n, rows.back() + rng() % 6)));
  rows.back() = int32_t(n);
  auto batch =
      make_batch({{"s", s->slice(0, 400)}, {"o", outer->slice(0, 400)}, {"ls", list_of(s, rows, std::nullopt)}});
  for (int64_t slice : {int64_t(0), int64_t(37)}) {
    auto e = encode21(batch, small_pages(4 * 1024), slice);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    check_reads(batch, *e);
  }
}

// A packed struct owns one column: its rows are stored side by side in
// mini-block chunks, the struct's nulls in the levels.
TEST(V21RoundTrip, PackedStructsInOneColumn) {
  const size_t n = 3000;  // several chunks
  std::vector<int32_t> a;
  std::vector<double> b;
  std::vector<uint8_t> c;
  for (size_t i = 0; i < n; ++i) {
    a.push_back(int32_t(i * 7) - 100);
    b.push_back(double(i) / 8);
    c.push_back(uint8_t(i % 251));
  }
  col::Fields children{col::Field::make("a", col::DataType::int32(), false),
                       col::Field::make("b", col::DataType::float64(), false),
                       col::Field::make("c", col::DataType::uint8(), false)};
  for (bool nullable : {false, true}) {
    SCOPED_TRACE(nullable ? "with null rows" : "without nulls");
    auto s = col::StructArray::try_new(
                 children,
                 {col::Int32Array::from_values(a), col::Float64Array::from_values(b), col::UInt8Array::from_values(c)},
                 nullable ? std::optional(nulls_every(n, 5)) : std::nullopt)
                 .value();
    auto field = col::Field::make("p", s->type(), true, {{"packed", "true"}});
    auto batch = col::RecordBatch::try_new(col::Schema::make({field}), {s}).value();
    auto e = encode21(batch, small_pages(16 * 1024), 1000);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    ASSERT_EQ(e->page_table.size(), 1u) << "one column for the whole struct";
    EXPECT_EQ(packed_child_bits(e->page_table[0]->page_infos[0]), (std::vector<uint32_t>{32, 64, 8}));
    check_reads(batch, *e);
  }
}

// Packed rows of 256 bytes and more have no full-zip form: they are still
// written in mini-block chunks, a few rows to a chunk (one row to a chunk
// past 4 KiB), and read back equal. Rows wider than a chunk are refused as
// such.
TEST(V21RoundTrip, WidePackedStructs) {
  struct Case {
    const char* name;
    size_t children;  // 64-bit children: 8 bytes of each row apiece
    size_t rows;
    bool written;
  };
  const Case cases[] = {
      {"rows of 256 bytes", 32, 2000, true},
      {"rows of 2400 bytes", 300, 300, true},
      {"rows of 4096 bytes", 512, 10, true},
      {"rows of 16800 bytes", 2100, 3, false},
  };
  for (const auto& c : cases) {
    for (bool nullable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (nullable ? ", with null rows" : ", without nulls"));
      col::Fields children;
      std::vector<col::ArrayRef> values;
      for (size_t k = 0; k < c.children; ++k) {
        children.push_back(col::Field::make("f" + std::to_string(k), col::DataType::int64(), false));
        std::vector<int64_t> column;
        for (size_t i = 0; i < c.rows; ++i) column.push_back(int64_t(i * 1000 + k) * (k % 2 == 0 ? 1 : -1));
        values.push_back(col::Int64Array::from_values(column));
      }
      auto s =
          col::StructArray::try_new(children, values, nullable ? std::optional(nulls_every(c.rows, 7)) : std::nullopt)
              .value();
      auto field = col::Field::make("p", s->type(), true, {{"packed", "true"}});
      auto batch = col::RecordBatch::try_new(col::Schema::make({field}), {s}).value();
      auto e = encode21(batch);
      if (!c.written) {
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind(), ErrorKind::NotSupported) << e.error().display();
        EXPECT_NE(e.error().display().find("too wide for a mini-block page"), std::string::npos) << e.error().display();
        continue;
      }
      ASSERT_TRUE(e.has_value()) << e.error().display();
      ASSERT_EQ(e->page_table.size(), 1u);
      for (const auto& page : e->page_table[0]->page_infos)
        EXPECT_EQ(packed_child_bits(page), std::vector<uint32_t>(c.children, 64));
      check_reads(batch, *e);
    }
  }
  // Under a list, with empty and null lists between the rows.
  col::Fields children;
  std::vector<col::ArrayRef> values;
  const size_t rows = 400;
  std::vector<int32_t> offsets{0};
  for (size_t r = 0; r < rows; ++r) offsets.push_back(offsets.back() + (r % 9 == 0 ? 0 : int32_t(r % 4)));
  const size_t items = size_t(offsets.back());
  for (size_t k = 0; k < 40; ++k) {
    children.push_back(col::Field::make("f" + std::to_string(k), col::DataType::float64(), false));
    std::vector<double> column;
    for (size_t i = 0; i < items; ++i) column.push_back(double(i) + double(k) / 64);
    values.push_back(col::Float64Array::from_values(column));
  }
  auto s = col::StructArray::try_new(children, values, std::nullopt).value();
  auto lists = col::ListArray::try_new(col::Field::make("item", s->type(), false, {{"packed", "true"}}),
                                       col::Buffer::from_vector(offsets), s, nulls_every(rows, 9))
                   .value();
  auto batch = make_batch({{"l", lists}});
  auto e = encode21(batch, small_pages(64 * 1024), 150);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  check_reads(batch, *e);
}

TEST(V21RoundTrip, NullColumnsAndAllNullPages) {
  const size_t n = 300;
  std::vector<std::optional<int32_t>> nothing(n);
  // A list whose items are all null, and lists that are all empty or null.
  std::vector<int32_t> o1{0}, o2{0};
  for (size_t i = 0; i < n; ++i) {
    o1.push_back(o1.back() + int32_t(i % 3));
    o2.push_back(0);
  }
  std::vector<std::optional<int32_t>> null_items(size_t(o1.back()));
  auto batch = make_batch({{"null", col::NullArray::make(int64_t(n))},
                           {"ints", col::Int32Array::from(nothing)},
                           {"list_of_nulls", list_of(col::Int32Array::from(null_items), o1, std::nullopt)},
                           {"empty_lists", list_of(col::Int32Array::from({}), o2, nulls_every(n, 3))}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  for (size_t c = 0; c < 4; ++c) {
    const auto* l = e->page_table[c]->page_infos[0].encoding.as_structural();
    ASSERT_TRUE(std::holds_alternative<pb::AllNullLayout>(l->layout)) << c;
  }
  // Under a list the page keeps its levels.
  EXPECT_EQ(std::get<pb::AllNullLayout>(e->page_table[2]->page_infos[0].encoding.as_structural()->layout).layers.size(),
            2u);
  check_reads(batch, *e);
}

TEST(V21RoundTrip, RowOfTenThousandItemsSpansChunks) {
  std::vector<int32_t> items(10000);
  for (size_t i = 0; i < items.size(); ++i) items[i] = int32_t(i * 3);
  std::vector<int32_t> offsets{0, 2, 2 + 10000 - 4, 10000 - 1, 10000};
  auto batch = make_batch({{"l", list_of(col::Int32Array::from_values(items), offsets, std::nullopt)}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  check_reads(batch, *e);
  for (uint64_t r = 0; r < 4; ++r) {
    auto got = read21(*e, decoder::RowSelection::ranges({{r, r + 1}}), 10);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same_rows(concat(batch.schema(), *got), expected_rows(batch, decoder::RowSelection::ranges({{r, r + 1}})));
  }
}

// Lists whose values carry more level bytes than value bytes: four bytes
// of levels a boolean under a nullable list, more with empty or null lists
// between the values. Plain values are cut into smaller chunks, so that each
// fits a mini-block chunk with its levels; bit-packed chunks cannot be cut,
// and such pages are written full-zip.
TEST(V21RoundTrip, ValuesWithManyLevelsFitTheirPages) {
  const size_t rows = 6000;
  std::vector<std::optional<bool>> flags;
  std::vector<int32_t> two_each{0};
  for (size_t r = 0; r < rows; ++r) {
    two_each.push_back(two_each.back() + 2);
    flags.push_back(r % 7 == 0 ? std::nullopt : std::optional<bool>(r % 3 == 0));
    flags.push_back(r % 5 == 0);
  }
  // One value every fourth row, the rows between them empty or null lists;
  // zeros first (plain values) or wide numbers (bit-packed).
  std::vector<std::optional<int32_t>> zeros_first;
  std::vector<std::optional<int64_t>> wide;
  std::vector<int32_t> sparse{0};
  col::BooleanBufferBuilder valid(rows);
  std::mt19937_64 rng(11);
  for (size_t r = 0; r < rows; ++r) {
    const bool one = r % 4 == 0;
    sparse.push_back(sparse.back() + (one ? 1 : 0));
    valid.append(r % 4 != 2);
    if (!one) continue;
    zeros_first.push_back(r % 11 == 0 ? std::nullopt : std::optional<int32_t>(r < 4800 ? 0 : int32_t(r)));
    wide.push_back(r % 11 == 0 ? std::nullopt : std::optional<int64_t>(int64_t(rng() | (uint64_t(1) << 63))));
  }
  const col::NullBuffer list_nulls(valid.finish());
  // A row of 40,000 empty lists before its only value (more levels than
  // any mini-block chunk describes), then empty rows.
  std::vector<int32_t> inner(40001, 0);
  inner.push_back(1);
  auto one_value = list_of(list_of(col::Int32Array::from_values({7}), inner, std::nullopt),
                           {0, 40001, 40001, 40001, 40001}, std::nullopt);
  // Packed rows of 6 bytes, one every fourth row: they have no full-zip
  // form, so their chunks are cut smaller instead. After long runs of empty
  // rows (more levels than a chunk holds) they and booleans, which have no
  // full-zip form either, go to pages of their own between pages of levels
  // alone.
  std::vector<int32_t> as;
  std::vector<int16_t> bs;
  for (int32_t i = 0; i < sparse.back(); ++i) {
    as.push_back(i * 3 - 7);
    bs.push_back(int16_t(i % 300));
  }
  auto rows6 =
      col::StructArray::try_new(
          {col::Field::make("a", col::DataType::int32(), false), col::Field::make("b", col::DataType::int16(), false)},
          {col::Int32Array::from_values(as), col::Int16Array::from_values(bs)}, std::nullopt)
          .value();
  auto packed_rows = col::ListArray::try_new(col::Field::make("item", rows6->type(), false, {{"packed", "true"}}),
                                             col::Buffer::from_vector(sparse), rows6, list_nulls)
                         .value();
  // Rows: 40,001 empty or null lists, two values, 3,000 empty lists, one
  // value, then 5 empty lists.
  std::vector<int32_t> runs(40001, 0);
  runs.push_back(2);
  for (int i = 0; i < 3000; ++i) runs.push_back(2);
  runs.push_back(3);
  for (int i = 0; i < 5; ++i) runs.push_back(3);
  col::BooleanBufferBuilder run_valid(runs.size() - 1);
  for (size_t r = 0; r + 1 < runs.size(); ++r) run_valid.append(r % 3 != 1 || runs[r + 1] > runs[r]);
  const col::NullBuffer run_nulls(run_valid.finish());
  auto packed_after_runs = col::ListArray::try_new(col::Field::make("item", rows6->type(), false, {{"packed", "true"}}),
                                                   col::Buffer::from_vector(runs), rows6->slice(5, 3), run_nulls)
                               .value();
  struct Case {
    const char* name;
    col::ArrayRef lists;
    bool full_zip;
    bool levels_only_pages = false;  // some pages hold levels alone
  };
  std::vector<Case> cases = {
      {"booleans under a nullable list", list_of(col::BooleanArray::from(flags), two_each, nulls_every(rows, 13)),
       false},
      {"plain numbers between empty lists", list_of(col::Int32Array::from(zeros_first), sparse, list_nulls), false},
      {"bit-packed numbers between empty lists", list_of(col::Int64Array::from(wide), sparse, list_nulls), true},
      {"a value after 40,000 empty lists", one_value, true},
      {"packed rows between empty lists", packed_rows, false},
      {"packed rows after runs of empty lists", packed_after_runs, false, true},
      {"booleans after runs of empty lists",
       list_of(col::BooleanArray::from({true, std::nullopt, false}), runs, run_nulls), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = make_batch({{"l", c.lists}});
    auto e = encode21(batch);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    size_t levels_only = 0;
    for (const auto& page : e->page_table[0]->page_infos) {
      const auto* l = page.encoding.as_structural();
      ASSERT_NE(l, nullptr);
      if (c.full_zip) {
        EXPECT_TRUE(std::holds_alternative<pb::FullZipLayout>(l->layout));
        continue;
      }
      if (c.levels_only_pages && std::holds_alternative<pb::AllNullLayout>(l->layout)) {
        ++levels_only;
        continue;
      }
      const auto* m = std::get_if<pb::MiniBlockLayout>(&l->layout);
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(std::holds_alternative<pb::Flat>(m->value_compression->array_encoding) ||
                  packed_child_bits(page).has_value());
    }
    // The two long runs.
    if (c.levels_only_pages) EXPECT_EQ(levels_only, 2u);
    check_reads(batch, *e);
  }
}

// Rows of one batch taken from a page of vectors and from a page whose rows
// hold none (empty lists): the vectors of the first page keep their values.
TEST(V21RoundTrip, ListsOfVectorsNextToAPageWithoutVectors) {
  const size_t rows = 30;
  std::vector<int32_t> offsets{0};
  std::vector<float> items;
  for (size_t r = 0; r < rows; ++r) {
    const bool empty = r >= 10 && r < 20;
    offsets.push_back(offsets.back() + (empty ? 0 : 1));
    if (!empty)
      for (int d = 0; d < 3; ++d) items.push_back(float(r) + 0.5f * float(d));
  }
  auto vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(items), 3).value();
  auto batch = make_batch({{"l", list_of(vectors, offsets, nulls_every(rows, 7))}});
  // A page of every ten rows.
  auto e = encode21(batch, small_pages(1), 10);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  ASSERT_EQ(e->page_table[0]->page_infos.size(), 3u);
  for (const auto& sel : {decoder::RowSelection::ranges({{5, 15}}), decoder::RowSelection::ranges({{15, 25}}),
                          decoder::RowSelection::indices({3, 12, 27})}) {
    for (bool validate : {false, true}) {
      decoder::DecodeConfig config;
      config.io = InMemoryEncodingsIo::make(e->data);
      config.batch_size = 100;
      config.should_validate = validate;
      auto got = pv::runtime::block_on(decoder::collect_batches(
          decoder::open_decode_stream(e->page_table, sel, {}, leaf_indices(*e), e->schema, std::move(config))));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      expect_same_rows(concat(batch.schema(), *got), expected_rows(batch, sel));
    }
  }
}

// A 2.1 file keeps a column marked as blob inline, as its own type.
TEST(V21RoundTrip, BlobMarkedColumnsStayInline) {
  auto values = col::BinaryArray::from({"abc", std::nullopt, "", "de"});
  auto field = col::Field::make("b", col::DataType::binary(), true, {{"vexil-encoding:blob", ""}});
  auto batch = col::RecordBatch::try_new(col::Schema::make({field}), {values}).value();
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  ASSERT_EQ(e->page_table.size(), 1u);
  EXPECT_EQ(e->page_table[0]->encoding->column_encoding.index(), pb::ColumnEncoding::kValues);
  check_reads(batch, *e);
}

TEST(V21RoundTrip, RefusedColumns) {
  struct Case {
    const char* name;
    col::ArrayRef array;
    ErrorKind kind;
    const char* text;
  };
  auto keys = col::Int32Array::from_values({0, 1, 0});
  auto dictionary = col::DictionaryArray::try_new(*keys, col::StringArray::from_values({"un", "deux"})).value();
  auto null_empties = col::StructArray::new_empty_fields(3, nulls_every(3, 2));
  auto listed_empties = list_of(col::StructArray::new_empty_fields(3, std::nullopt), {0, 2, 3}, std::nullopt);
  auto empties = col::StructArray::new_empty_fields(3, std::nullopt);
  auto null_parents = col::StructArray::try_new({col::Field::make("e", empties->type(), true)}, {empties},
                                                nulls_every(3, 2))
                          .value();
  std::vector<Case> cases = {
      {"dictionary arrays", dictionary, ErrorKind::Internal, "dictionary arrays"},
      {"null rows of a struct without fields", null_empties, ErrorKind::NotSupported, "null rows"},
      {"a struct without fields inside a list", listed_empties, ErrorKind::NotSupported, "inside a list"},
      {"null rows above a struct without fields", null_parents, ErrorKind::NotSupported, "null rows"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode21(make_batch({{"big", c.array}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural

namespace vexil_encoding::encodings::structural {
namespace {
TEST(V21RoundTrip, IndicesAcrossPages) {
  std::vector<std::optional<int64_t>> ids;
  for (int64_t r = 0; r < 733; ++r) ids.push_back(r % 6 == 0 ? std::nullopt : std::optional<int64_t>(r));
  auto batch = make_batch({{"id", col::Int64Array::from(ids)}});
  auto e = encode21(batch, small_pages(1024), 400);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  auto sel = decoder::RowSelection::indices({5, 399, 732});
  auto got = read21(*e, sel, 3);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_same_rows(concat(batch.schema(), *got), expected_rows(batch, sel));
}
}  // namespace
}  // namespace vexil_encoding::encodings::structural

namespace vexil_encoding::encodings::structural {
namespace {

// Values too wide for a mini-block chunk inside lists: full-zip pages whose
// control words carry the repetition levels, with word-only entries for
// empty and null lists.
col::ArrayRef wide_strings_in_lists(std::mt19937& rng, size_t rows, bool binary, std::vector<int32_t>& offsets,
                                    std::vector<bool>& valid) {
  std::vector<std::optional<std::string>> items;
  offsets = {0};
  valid.clear();
  for (size_t i = 0; i < rows; ++i) {
    const bool ok = rng() % 6 != 0;
    valid.push_back(ok);
    const size_t len = ok ? rng() % 4 : 0;  // 0: an empty list
    for (size_t k = 0; k < len; ++k) {
      const auto kind = rng() % 5;
      if (kind == 0)
        items.push_back(std::nullopt);
      else if (kind == 1)
        items.push_back(std::string());
      else
        items.push_back(std::string(kind == 2 ? 17000 + rng() % 3000 : rng() % 40, char('a' + rng() % 26)));
    }
    offsets.push_back(int32_t(items.size()));
  }
  if (binary) return col::BinaryArray::from(items);
  return col::StringArray::from(items);
}

col::NullBuffer null_buffer(const std::vector<bool>& valid) {
  col::BooleanBufferBuilder b(valid.size());
  for (bool v : valid) b.append(v);
  return col::NullBuffer(b.finish());
}

size_t repeated_full_zip_pages(const encoder::EncodedBatch& e, size_t column) {
  size_t n = 0;
  for (const auto& p : e.page_table[column]->page_infos) {
    const auto* l = std::get_if<pb::FullZipLayout>(&p.encoding.as_structural()->layout);
    n += l && l->bits_rep > 0;
  }
  return n;
}

TEST(V21RoundTrip, WideValuesInsideLists) {
  std::mt19937 rng(23);
  std::vector<int32_t> offsets, inner_offsets;
  std::vector<bool> valid, inner_valid;
  auto strings = wide_strings_in_lists(rng, 90, false, offsets, valid);
  auto list_of_strings = list_of(strings, offsets, null_buffer(valid));
  auto binaries = wide_strings_in_lists(rng, 90, true, offsets, valid);
  auto large_list_of_binaries =
      large_list_of(binaries, std::vector<int64_t>(offsets.begin(), offsets.end()), null_buffer(valid));
  // Two deep: lists of the lists of strings above, with null and empty
  // outer lists.
  auto inner = wide_strings_in_lists(rng, 150, false, inner_offsets, inner_valid);
  auto inner_lists = list_of(inner, inner_offsets, null_buffer(inner_valid));
  std::vector<int32_t> outer{0};
  std::vector<bool> outer_valid;
  for (size_t i = 0; i < 90; ++i) {
    const bool ok = i % 7 != 3;
    outer_valid.push_back(ok);
    outer.push_back(std::min<int32_t>(150, outer.back() + (ok ? int32_t(i % 4) : 0)));
  }
  outer.back() = 150;
  auto two_deep = list_of(inner_lists, outer, null_buffer(outer_valid));
  // Wide fixed-width values: vectors of 300 floats in lists.
  std::vector<float> v(200 * 300);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 977) * 0.25f;
  auto vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(v), 300).value();
  std::vector<int32_t> voff{0};
  std::vector<bool> vvalid;
  for (size_t i = 0; i < 90; ++i) {
    vvalid.push_back(i % 5 != 1);
    voff.push_back(std::min<int32_t>(200, voff.back() + (i % 5 == 1 ? 0 : int32_t(i % 4))));
  }
  voff.back() = 200;
  auto list_of_vectors = list_of(vectors, voff, null_buffer(vvalid));

  struct Case {
    const char* name;
    col::ArrayRef array;
  };
  std::vector<Case> cases = {{"List<Utf8>", list_of_strings},
                             {"LargeList<Binary>", large_list_of_binaries},
                             {"List<List<Utf8>>", two_deep},
                             {"List<FixedSizeList<Float32, 300>>", list_of_vectors}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = make_batch({{"l", c.array}});
    // Pages of about 200 KB, cut on slices of 30 rows.
    auto e = encode21(batch, small_pages(200 * 1024), 30);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    EXPECT_GE(repeated_full_zip_pages(*e, 0), 2u);
    check_reads(batch, *e);
  }
}

// [[wide], [], null, ["", null]]: one word per entry, (rep << 2) | def, with
// def 0 a value, 1 a null item, 2 a null list and 3 an empty list; values
// behind their length, none behind the empty and the null list.
TEST(V21RoundTrip, WideValuesInsideListsPageBytes) {
  const std::string wide(kMaxMiniBlockValueBytes + 1, 'w');
  auto items = col::BinaryArray::from(
      {std::optional<std::string>(wide), std::optional<std::string>(""), std::optional<std::string>()});
  auto lists = list_of(items, {0, 1, 1, 1, 3}, null_buffer({true, true, false, true}));
  auto batch = make_batch({{"l", lists}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  const auto& page = e->page_table[0]->page_infos.at(0);
  EXPECT_EQ(page.num_rows, 4u);
  const auto* l = std::get_if<pb::FullZipLayout>(&page.encoding.as_structural()->layout);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->bits_rep, 1u);
  EXPECT_EQ(l->bits_def, 2u);
  const auto [pos, size] = page.buffer_offsets_and_sizes.at(0);
  std::vector<uint8_t> got(e->data.data() + pos, e->data.data() + pos + size);
  std::vector<uint8_t> want{4};
  const uint32_t len = uint32_t(wide.size());
  for (int b = 0; b < 4; ++b) want.push_back(uint8_t(len >> (8 * b)));
  want.insert(want.end(), wide.begin(), wide.end());
  const std::vector<uint8_t> rest = {7, 6, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
  check_reads(batch, *e);
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural

namespace vexil_encoding::encodings::structural {
namespace {

// A read whose schema has more leaves than the column indices it names
// fails its first batch; it must not read some other column in their place.
TEST(V21RoundTrip, LeavesWithoutAColumnIndexFailTheRead) {
  auto batch = make_batch({{"a", col::Int32Array::from_values({1, 2, 3})},
                           {"b", col::Int32Array::from_values({10, 20, 30})},
                           {"c", col::Int32Array::from_values({100, 200, 300})}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  ASSERT_EQ(e->page_table.size(), 3u);
  struct Case {
    const char* name;
    std::vector<uint32_t> indices;
  };
  std::vector<Case> cases = {
      {"one index short", {2, 0}},
      {"no index", {}},
      {"an index past the file's columns", {0, 1, 3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoder::DecodeConfig config;
    config.io = InMemoryEncodingsIo::make(e->data);
    config.batch_size = 2;
    auto stream = decoder::open_decode_stream(e->page_table, decoder::RowSelection::ranges({{0, 3}}), {}, c.indices,
                                              e->schema, std::move(config));
    auto got = pv::runtime::block_on(decoder::collect_batches(std::move(stream)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidInput);
    ASSERT_NE(got.error().boxed(), nullptr);
    EXPECT_EQ(got.error().boxed()->display(),
              "there were more fields in the schema than provided column indices / infos");
  }
}

// A field of a type without a 2.1 decoder, at the top or inside a struct,
// refuses the read before anything is scheduled; no column is read in its
// place.
TEST(V21RoundTrip, FieldsWithoutADecoderAreRefused) {
  auto batch = make_batch({{"a", col::Int32Array::from_values({1, 2, 3})}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  auto entries = col::Field::make("entries",
                                  col::DataType::struct_({col::Field::make("key", col::DataType::utf8(), false),
                                                          col::Field::make("value", col::DataType::int32(), true)}),
                                  false);
  auto map = col::Field::make("m", col::DataType::map(entries, false), true);
  struct Case {
    const char* name;
    col::FieldRef field;
  } cases[] = {
      {"a map", map},
      {"a map in a struct", col::Field::make("s", col::DataType::struct_({map}), true)},
      {"a list view",
       col::Field::make("v", col::DataType::list_view(col::Field::make("item", col::DataType::int32(), true)), true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoder::DecodeConfig config;
    config.io = InMemoryEncodingsIo::make(e->data);
    auto stream = decoder::open_decode_stream(e->page_table, decoder::RowSelection::ranges({{0, 3}}), {}, {0},
                                              col::Schema::make({c.field}), std::move(config));
    auto got = pv::runtime::block_on(decoder::collect_batches(std::move(stream)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::NotSupported) << got.error().display();
  }
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural

namespace vexil_encoding::encodings::structural {
namespace {

// The page one flush of a column makes: values shorter than 256 bytes go
// mini-block and longer ones full-zip, strings included; a flush larger
// than the page size still makes one page.
TEST(V21RoundTrip, PageOfAFlush) {
  auto strings_up_to = [](size_t longest) {
    std::vector<std::string> v;
    for (size_t i = 0; i < 40; ++i) v.push_back(std::string(i == 17 ? longest : i % 9, char('a' + i % 26)));
    return col::ArrayRef(col::StringArray::from_values(v));
  };
  std::vector<int32_t> many(300000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = int32_t(i * 2654435761u);
  struct Case {
    const char* name;
    col::ArrayRef array;
    bool full_zip;
    pb::RepDefLayer layer;
  };
  const std::vector<Case> cases = {
      {"strings of at most 255 bytes", strings_up_to(255), false, pb::RepDefLayer(1)},
      {"a string of 256 bytes", strings_up_to(256), true, pb::RepDefLayer(1)},
      {"1.2 MB of integers", col::Int32Array::from_values(many), false, pb::RepDefLayer(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = make_batch({{"v", c.array}});
    encoder::EncodingOptions o = small_pages();
    o.max_page_bytes = 64 * 1024;
    auto e = encode21(batch, o);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    const auto& pages = e->page_table[0]->page_infos;
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(std::holds_alternative<pb::FullZipLayout>(pages[0].encoding.as_structural()->layout), c.full_zip);
    EXPECT_EQ(stored_layers(pages[0]), std::vector<pb::RepDefLayer>{c.layer});
    check_reads(batch, *e);
  }
}

// A read's scheduling as trace lines: each column's page steps, row-major
// (the column furthest behind steps first), and after each scan line the
// rows it completes and the page reads it carries; an index read first
// names its rows, each of them a range of its own. Columns whose pages end
// at different rows make lines of one and of two page reads.
TEST(V21RoundTrip, ScanLinesAreTraced) {
  std::vector<int64_t> wide(400);
  std::vector<int32_t> narrow(400);
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = int64_t(i * 7919);
    narrow[i] = int32_t(i * 31);
  }
  auto a = col::Int64Array::from_values(wide);
  auto b = col::Int32Array::from_values(narrow);
  const uint64_t slice64 = uint64_t(a->slice(0, 100)->get_array_memory_size());
  const uint64_t slice32 = uint64_t(b->slice(0, 100)->get_array_memory_size());
  // Two slices of `a` pass the threshold, three of `b`.
  const uint64_t threshold = std::max(slice64, 2 * slice32);
  ASSERT_LT(threshold, std::min(2 * slice64, 3 * slice32));
  auto batch = make_batch({{"a", a}, {"b", b}});
  auto e = encode21(batch, small_pages(threshold), 100);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  auto page_rows = [&](size_t c) {
    std::vector<uint64_t> rows;
    for (const auto& p : e->page_table[c]->page_infos) rows.push_back(p.num_rows);
    return rows;
  };
  ASSERT_EQ(page_rows(0), (std::vector<uint64_t>{200, 200}));
  ASSERT_EQ(page_rows(1), (std::vector<uint64_t>{300, 100}));

  auto step = [](const std::string& range, uint64_t page, uint64_t rows, uint64_t n, uint64_t priority, int column,
                 int index) {
    return std::vector<std::string>{
        "Current range is " + range + " and current page has " + std::to_string(page) + " rows",
        fmt::format("Scheduling {} rows across {} ranges from page with {} rows (priority={}, column_index={}, "
                    "page_index={})",
                    rows, n, page, priority, column, index)};
  };
  auto line = [](uint64_t rows, uint64_t decoders) {
    return std::vector<std::string>{fmt::format("Scheduled scan line of {} rows and {} decoders", rows, decoders)};
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    decoder::RowSelection selection;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every row",
       decoder::RowSelection::ranges({{0, 400}}),
       join({step("0..400", 200, 200, 1, 0, 0, 0), step("0..400", 300, 300, 1, 0, 1, 0), line(200, 2),
             step("0..400", 200, 200, 1, 0, 0, 1), line(100, 1), step("0..400", 100, 100, 1, 0, 1, 1),
             line(100, 1)})},
      // Each row taken is a range of its own, neighbours too.
      {"five rows taken",
       decoder::RowSelection::indices({0, 1, 199, 200, 399}),
       join({{"Scheduling take of 5 rows"}, step("0..1", 200, 3, 3, 0, 0, 0), step("0..1", 300, 4, 4, 0, 1, 0),
             line(3, 2), step("200..201", 200, 2, 2, 200, 0, 1), line(1, 1), step("399..400", 100, 1, 1, 399, 1, 1),
             line(1, 1)})},
  };
  // A read is scheduled as one pass over its rows, however many batches
  // it takes.
  for (const auto& [c, batch_size] : {std::pair{&cases[0], 1024u}, {&cases[0], 150u}, {&cases[1], 1024u},
                                     {&cases[1], 2u}}) {
    SCOPED_TRACE(::testing::Message() << c->name << ", batches of " << batch_size);
    std::vector<std::string> got;
    {
      pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
      auto read = read21(*e, c->selection, batch_size);
      ASSERT_TRUE(read.has_value()) << read.error().display();
      for (const auto& ev : capture->events()) {
        if (ev.level != pv::tracing::Level::trace) continue;
        const bool decoder = ev.target == "vexil_encoding::decoder" && ev.message.rfind("Schedul", 0) == 0;
        if (!decoder && ev.target != "vexil_encoding::encodings::logical::primitive") continue;
        got.push_back(ev.message);
        if (ev.message.rfind("Scheduled scan line", 0) == 0)
          EXPECT_NE(std::find(ev.spans.begin(), ev.spans.end(), "schedule_ranges"), ev.spans.end())
              << "scan lines are scheduled in the read's schedule_ranges span";
      }
    }
    EXPECT_EQ(got, c->want);
  }
}

// Each batch of a read is traced as it is drained: the rows left, drained
// and scheduled before it, what it needs scheduled, and the rows it wants.
TEST(V21RoundTrip, BatchDrainingIsTraced) {
  std::vector<int32_t> v(10);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i);
  auto batch = make_batch({{"v", col::Int32Array::from_values(v)}});
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  auto batch_lines = [](uint64_t left, uint64_t drained, uint64_t take) {
    std::vector<std::string> out = {
        fmt::format("Draining batch task (rows_remaining={} rows_drained={} rows_scheduled={})", left, drained,
                    drained)};
    if (left == 0) return out;
    out.push_back(fmt::format("scheduled_need = {} because rows_drained = {} and to_take = {} and rows_scheduled = {}",
                              take, drained, take, drained));
    out.push_back(fmt::format("Draining from scheduler (desire at least {} scheduled rows)", drained + take));
    return out;
  };
  std::vector<std::string> want;
  for (auto [left, drained, take] : {std::tuple{10, 0, 4}, {6, 4, 4}, {2, 8, 2}, {0, 10, 0}}) {
    auto lines = batch_lines(left, drained, take);
    want.insert(want.end(), lines.begin(), lines.end());
  }
  std::vector<std::string> got;
  std::vector<uint64_t> sizes;
  {
    pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
    auto read = read21(*e, decoder::RowSelection::ranges({{0, 10}}), 4);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    for (const auto& b : read.value()) sizes.push_back(uint64_t(b.num_rows()));
    for (const auto& ev : capture->find("vexil_encoding::decoder", pv::tracing::Level::trace))
      if (ev.message.rfind("Draining", 0) == 0 || ev.message.rfind("scheduled_need", 0) == 0)
        got.push_back(ev.message);
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{4, 4, 2}));
  EXPECT_EQ(got, want);
}

// Arrays wait until their sizes pass the column's threshold; the array that
// passes it closes the page, and the end of the data flushes what waits.
TEST(V21RoundTrip, PagesCutAtTheThreshold) {
  std::vector<int64_t> v(400);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i * 7919);
  auto column = col::Int64Array::from_values(v);
  const uint64_t slice = uint64_t(column->slice(0, 100)->get_array_memory_size());
  struct Case {
    const char* name;
    size_t rows;
    std::vector<uint64_t> page_rows;
    std::vector<std::string> records;
  };
  const std::string acc = "Accumulating data for column 0.  Now at ";
  const std::vector<Case> cases = {
      {"the last array cuts a page",
       400,
       {200, 200},
       {acc + std::to_string(slice) + " bytes",
        "Flushing column 0 page of size " + std::to_string(2 * slice) + " bytes (unencoded)",
        acc + std::to_string(slice) + " bytes",
        "Flushing column 0 page of size " + std::to_string(2 * slice) + " bytes (unencoded)",
        "No final flush since no data at column 0"}},
      {"the end of the data flushes",
       300,
       {200, 100},
       {acc + std::to_string(slice) + " bytes",
        "Flushing column 0 page of size " + std::to_string(2 * slice) + " bytes (unencoded)",
        acc + std::to_string(slice) + " bytes", "Final flush of column 0 which has " + std::to_string(slice) + " bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = make_batch({{"v", column->slice(0, int64_t(c.rows))}});
    std::vector<std::string> got;
    vexil_core::Result<encoder::EncodedBatch> e = pv::Err(vexil_core::Error::internal("not written"));
    {
      pv::tracing::ScopedCapture capture(pv::tracing::Level::trace);
      // One slice stays below the threshold, two pass it.
      e = encode21(batch, small_pages(slice + slice / 2), 100);
      for (const auto& ev : capture->find("vexil_encoding::encodings::logical::primitive"))
        if (ev.message.rfind("Accumulating", 0) == 0 || ev.message.rfind("Flushing", 0) == 0 ||
            ev.message.find("final flush") != std::string::npos || ev.message.rfind("Final flush", 0) == 0)
          got.push_back(ev.message);
    }
    ASSERT_TRUE(e.has_value()) << e.error().display();
    EXPECT_EQ(got, c.records);
    std::vector<uint64_t> rows;
    for (const auto& p : e->page_table[0]->page_infos) rows.push_back(p.num_rows);
    EXPECT_EQ(rows, c.page_rows);
    check_reads(batch, *e);
  }
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural

namespace vexil_encoding::encodings::structural {
namespace {

// A struct without fields writes no column; its rows come back from the
// row count, beside the file's other columns and inside other structs.
TEST(V21RoundTrip, StructsWithoutFields) {
  auto batch = structs_without_fields_batch();
  auto e = encode21(batch);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->page_table.size(), 2u);
  check_reads(batch, *e);
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural
