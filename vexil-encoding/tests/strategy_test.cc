// Strategies: column numbering, the dictionary decision, packed-struct tests
// and the page cuts of the primitive encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "pv/columnar/builder.h"
#include "pv/columnar/cast.h"
#include "pv/tracing/tracing.h"
#include "test_util.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/encodings/structural/structural.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encoder {
namespace {

namespace col = pv::columnar;
using testing::expect_ok;

// Sets an environment variable for the lifetime of the guard, or unsets it when `value` is null,
// and puts the former state back at the end. The environment belongs to the whole process, so
// other threads see the change as well.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string first, because `setenv` may invalidate the pointer
    // that `getenv` returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty string: the
  // destructor unsets it in the first case and restores it in the second.
  std::optional<std::string> old_;
};

// Converts the schema and then numbers its fields. The ids must be set before a `BatchEncoder` is
// built, as its column index is kept by field id.
Schema engine_schema(col::Fields fields) {
  auto s = expect_ok(vexil_core::datatypes::schema::schema_from_arrow_schema(col::Schema(std::move(fields))));
  vexil_core::datatypes::schema::schema_set_field_ids(s);
  return s;
}

TEST(ColumnNumbering, DepthFirstParentsBeforeChildren) {
  auto t = col::DataType::struct_(
      {col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::utf8())});
  auto s = col::DataType::struct_({col::Field::make("t", t), col::Field::make("c", col::DataType::float64())});
  auto schema = engine_schema({col::Field::make("x", col::DataType::int64()), col::Field::make("s", s),
                               col::Field::make("v", col::DataType::fixed_size_list_of(col::DataType::float32(), 8))});
  auto strategy = expect_ok(default_encoding_strategy(VexilFileVersion::V2_0));
  auto enc = expect_ok(BatchEncoder::try_new(schema, *strategy, {}));
  // The columns are x = 0, s = 1, t = 2, a = 3, b = 4, c = 5 and v = 6. Structs take a column of
  // their own in this layout, while the fixed-size list shares one with its items.
  EXPECT_EQ(enc.num_columns(), 7u);
  std::vector<uint32_t> columns;
  for (auto [id, column] : enc.field_id_to_column_index) columns.push_back(column);
  EXPECT_EQ(columns, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  // The second root field is `s`, which accounts for itself, `t`, `a`, `b` and `c`.
  EXPECT_EQ(enc.field_encoders[1]->num_columns(), 5u);
}

TEST(DefaultStrategy, VersionsAndRefusals) {
  EXPECT_TRUE(default_encoding_strategy(VexilFileVersion::V2_0).has_value());
  // `Stable` is resolved when the strategy is made, so the debug text shows the concrete version.
  auto stable = expect_ok(default_encoding_strategy(VexilFileVersion::Stable));
  EXPECT_EQ(pv::debug_string(*stable),
            "CoreFieldEncodingStrategy { array_encoding_strategy: CoreArrayEncodingStrategy { version: V2_0 }, "
            "version: V2_0 }");
  auto legacy = default_encoding_strategy(VexilFileVersion::Legacy);
  ASSERT_FALSE(legacy.has_value());
  EXPECT_EQ(legacy.error().kind(), vexil_core::ErrorKind::InvalidInput);
  auto next = expect_ok(default_encoding_strategy(VexilFileVersion::Next));
  EXPECT_EQ(pv::debug_string(*next),
            "StructuralEncodingStrategy { compression_strategy: CoreArrayEncodingStrategy { version: V2_0 }, "
            "version: V2_0 }");
  // The debug text shows the version the strategy holds.
  const encodings::structural::StructuralEncodingStrategy v21(
      encodings::physical::core_compression_strategy(VexilFileVersion::V2_1), VexilFileVersion::V2_1);
  EXPECT_EQ(pv::debug_string(v21),
            "StructuralEncodingStrategy { compression_strategy: CoreArrayEncodingStrategy { version: V2_1 }, "
            "version: V2_1 }");
}

// A root strategy that serves no field: the 2.1 strategy builds the
// encoders of list items and struct children itself, whatever root it got.
class RefusingRoot final : public FieldEncodingStrategy {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("RefusingRoot"); }
  Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy&, const Field&,
                                                             ColumnIndexSequence&,
                                                             const EncodingOptions&) const override {
    return pv::Err(vexil_core::Error::internal("the root strategy was asked"));
  }
};

TEST(DefaultStrategy, TheStructuralStrategyBuildsNestedEncodersItself) {
  auto item = col::Field::make("item", col::DataType::int32());
  auto s = col::DataType::struct_(
      {col::Field::make("a", col::DataType::list(item)), col::Field::make("b", col::DataType::utf8())});
  auto schema = engine_schema({col::Field::make("s", s)});
  auto next = expect_ok(default_encoding_strategy(VexilFileVersion::V2_1));
  // If the strategy asked this root for any nested encoder, the creation below would return its
  // error.
  RefusingRoot root;
  ColumnIndexSequence seq;
  auto enc = next->create_field_encoder(root, schema.fields[0], seq, {});
  ASSERT_TRUE(enc.has_value()) << enc.error().display();
  // Only the leaves take columns here, the items of the list and `b`; the struct and the list add
  // none, unlike the 2.0 numbering above.
  EXPECT_EQ(enc.value()->num_columns(), 2u);
}

// A 2.1 list encoder handed other data than lists refuses it.
TEST(DefaultStrategy, TheStructuralListEncoderRefusesOtherData) {
  auto schema = engine_schema({col::Field::make("l", col::DataType::list_of(col::DataType::int32()))});
  auto next = expect_ok(default_encoding_strategy(VexilFileVersion::V2_1));
  ColumnIndexSequence seq;
  auto enc = expect_ok(next->create_field_encoder(*next, schema.fields[0], seq, {}));
  OutOfLineBuffers external(0, 64);
  // An `Int32Array` goes to the encoder made for a list field. The mismatch must come back as an
  // `Internal` error from this call.
  auto r = enc->maybe_encode(col::Int32Array::from_values({1, 2}), external, nullptr, 0, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_NE(r.error().display().find("List encoder used for non-list data"), std::string::npos) << r.error().display();
}

TEST(DefaultStrategy, FixedSizeListsOfSizeZeroAreRefused) {
  // Such a column would be written, then read back as a damaged page.
  const auto empty = col::DataType::fixed_size_list_of(col::DataType::float32(), 0);
  // The second type hides the empty list one level down, as the item of a list of size 2, so the
  // check has to look through nested lists.
  const col::DataType types[] = {empty, col::DataType::fixed_size_list_of(empty, 2)};
  for (const auto& type : types) {
    for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
      SCOPED_TRACE(type.to_string() + " in " + std::string(version::print(version)));
      // The valid field `ok` comes first, so the message must single out `v` rather than blame the
      // first field.
      auto schema = engine_schema({col::Field::make("ok", col::DataType::int32()), col::Field::make("v", type)});
      auto strategy = expect_ok(default_encoding_strategy(version));
      auto r = BatchEncoder::try_new(schema, *strategy, {});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::NotSupported);
      EXPECT_NE(r.error().display().find("the field `v` of type " + type.to_string() + " cannot be stored"),
                std::string::npos)
          << r.error().display();
    }
  }
  // Lists of size 1 are stored as usual.
  auto schema = engine_schema({col::Field::make("v", col::DataType::fixed_size_list_of(col::DataType::float32(), 1))});
  EXPECT_TRUE(BatchEncoder::try_new(schema, *expect_ok(default_encoding_strategy(VexilFileVersion::V2_0)), {}));
}

TEST(PackedStructTest, OnePredicatePerLayout) {
  // Each row gives the metadata and what the two predicates answer. The 2.0 predicate wants
  // exactly "true" under `packed`, while the 2.1 one ignores case. In the third row `packed` is
  // present and false, and it wins over the prefixed key. In the fourth the prefixed key stands
  // alone with the value "non": its presence is enough for 2.0, while 2.1 looks at the value.
  struct Row {
    col::Metadata metadata;
    bool v2_0;
    bool v2_1;
  } rows[] = {
      {{{"packed", "true"}}, true, true},
      {{{"packed", "TRUE"}}, false, true},
      {{{"packed", "false"}, {"vexil-encoding:packed", "true"}}, false, false},
      {{{"vexil-encoding:packed", "non"}}, true, false},
      {{}, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_packed_struct_v2_0(r.metadata), r.v2_0) << col::metadata_to_string(r.metadata);
    EXPECT_EQ(is_packed_struct_v2_1(r.metadata), r.v2_1) << col::metadata_to_string(r.metadata);
    // The version picks the predicate: `Stable` uses the 2.0 rule and `Next` the 2.1 rule.
    EXPECT_EQ(is_packed_struct(r.metadata, VexilFileVersion::Stable), r.v2_0);
    EXPECT_EQ(is_packed_struct(r.metadata, VexilFileVersion::Next), r.v2_1);
  }
}

// Builds `n` rows that cycle through `distinct` strings, so with `n` at least `distinct` every one
// of them occurs. With `all_null` set, every row is null and `distinct` is not used; otherwise it
// must not be zero.
col::ArrayRef repeated(int n, int distinct, bool all_null = false) {
  std::vector<std::optional<std::string>> v;
  for (int i = 0; i < n; ++i)
    v.push_back(all_null ? std::nullopt : std::optional<std::string>("valeur " + std::to_string(i % distinct)));
  return col::StringArray::from(v);
}

TEST(DictionaryDecision, ThresholdAndCardinality) {
  // Unsets the variable so that a value from the surrounding environment cannot move the default
  // threshold of 100 rows.
  EnvGuard env("VEXIL_DICT_ENCODING_THRESHOLD", nullptr);
  // Fixed hash keys make the cardinality estimate, and so the decision, the same on every run.
  HashKeys keys = std::make_pair(uint64_t(1), uint64_t(2));
  struct Row {
    std::string name;
    col::ArrayRef array;
    bool want;
  } rows[] = {
      {"99 rows", repeated(99, 1), false},
      {"1000 rows, 3 values", repeated(1000, 3), true},
      {"200 null rows", repeated(200, 1, true), true},
      {"1000 rows, 500 values", repeated(1000, 500), false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(should_dictionary_encode({r.array}, dictionary_encoding_threshold(), keys), r.want) << r.name;

  CoreArrayEncodingStrategy strategy(VexilFileVersion::V2_0, keys);
  Field f;
  // The same 1000 rows are tried with 64-bit and with 32-bit offsets: only the latter get a
  // dictionary.
  auto large = col::cast(*repeated(1000, 3), col::DataType::large_utf8()).value();
  // `rfind` with position 0 can match at the very start only, which makes it a prefix test on the
  // encoder's debug text.
  EXPECT_EQ(encoder::debug_string(*expect_ok(strategy.create_array_encoder({large}, f))).rfind("BinaryEncoder", 0), 0u);
  EXPECT_EQ(encoder::debug_string(*expect_ok(strategy.create_array_encoder({repeated(1000, 3)}, f)))
                .rfind("DictionaryEncoder", 0),
            0u);
}

TEST(DictionaryDecision, ThresholdFromTheEnvironment) {
  // A leading plus sign is accepted. A negative number, text, an empty value and a number too
  // large for 64 bits all fall back to 100, as an unset variable does.
  struct Row {
    const char* value;
    uint64_t want;
  } rows[] = {{"+50", 50},
              {"-5", 100},
              {"abc", 100},
              {"", 100},
              {nullptr, 100},
              {"1000", 1000},
              {"99999999999999999999999", 100}};
  for (const auto& r : rows) {
    // Destroyed at the end of each round, so each value is tested from the same starting
    // environment.
    EnvGuard env("VEXIL_DICT_ENCODING_THRESHOLD", r.value);
    EXPECT_EQ(dictionary_encoding_threshold(), r.want) << (r.value ? r.value : "(unset)");
  }
  // A threshold above 255 still decides by the page's row count: 500 rows
  // of three strings stay below 1000 and are written plainly.
  EnvGuard env("VEXIL_DICT_ENCODING_THRESHOLD", "1000");
  CoreArrayEncodingStrategy strategy(VexilFileVersion::V2_0, std::make_pair(uint64_t(1), uint64_t(2)));
  Field f;
  EXPECT_EQ(encoder::debug_string(*expect_ok(strategy.create_array_encoder({repeated(500, 3)}, f))).rfind("BinaryEncoder", 0),
            0u);
  EXPECT_EQ(encoder::debug_string(*expect_ok(strategy.create_array_encoder({repeated(1000, 3)}, f)))
                .rfind("DictionaryEncoder", 0),
            0u);
}

TEST(DictionaryEncoder, FallsBackToBinaryBeforeA256thEntry) {
  namespace phys = encodings::physical;
  auto value = std::make_shared<phys::BasicEncoder>(std::make_shared<phys::ValueEncoder>());
  auto binary = std::make_shared<phys::BinaryEncoder>(value, std::nullopt, nullptr);
  phys::DictionaryEncoder dict(value, binary, binary);
  // Keys are single bytes and 0 stands for null, which leaves 1 to 255 for entries. 255 distinct
  // strings just fit; the 256th makes the encoder give up the dictionary and write the page as
  // plain binary.
  for (int distinct : {255, 256}) {
    // 600 rows are more than either count of distinct strings, so all of them really occur in the
    // block.
    auto block = expect_ok(data::from_array(repeated(600, distinct)));
    uint32_t counter = 0;
    auto encoded = expect_ok(dict.encode(std::move(block), col::DataType::utf8(), counter));
    EXPECT_EQ(format::array_encoding_kind(encoded.encoding), distinct == 255 ? "Dictionary" : "Binary") << distinct;
  }
}

TEST(DictionaryEncoder, KeysAndItemsOfAPage) {
  namespace phys = encodings::physical;
  auto value = std::make_shared<phys::BasicEncoder>(std::make_shared<phys::ValueEncoder>());
  auto binary = std::make_shared<phys::BinaryEncoder>(value, std::nullopt, nullptr);
  phys::DictionaryEncoder dict(value, binary, binary);
  auto block = expect_ok(data::from_array(col::StringArray::from({"b", std::nullopt, "a", "b"})));
  uint32_t counter = 0;
  auto encoded = expect_ok(dict.encode(std::move(block), col::DataType::utf8(), counter));
  // The null row takes no place among the items: only "b" and "a" are counted.
  EXPECT_EQ(encoded.encoding.get_dictionary()->num_dictionary_items, 2u);
  auto buffers = data::DataBlock::into_buffers(std::move(encoded.data));
  // The first buffer holds the keys and the last one the bytes of the items, which are the two
  // checked here.
  ASSERT_GE(buffers.size(), 3u);
  // Keys are given in order of first appearance: "b" gets 1, null is 0, "a" gets 2 and the second
  // "b" gets 1 again. The item bytes therefore read "ba", not sorted.
  EXPECT_EQ(std::vector<uint8_t>(buffers[0].data(), buffers[0].data() + buffers[0].size()),
            (std::vector<uint8_t>{1, 0, 2, 1}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers.back().data()), buffers.back().size()), "ba");
}

TEST(PrimitiveEncoder, SplitsOneLargeArrayIntoEqualPages) {
  // Pages come from dividing the buffer size by the limit, rounding up, then spreading the rows
  // evenly. For 17 bytes, 64 / 17 gives 4 pages, and 10 rows over 4 pages give 3 each with 1 left.
  // For 11 bytes there are 6 pages of 2 rows, so the rows run out after five and the sixth is
  // empty. A limit of 1 stops at ten pages of one row.
  struct Row {
    uint64_t page_bytes;  // the array holds 64 bytes of buffers (10 Int32)
    std::vector<uint64_t> pages;
  } rows[] = {{17, {3, 3, 3, 1}}, {11, {2, 2, 2, 2, 2, 0}}, {1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, {64, {10}}};
  auto a = col::Int32Array::from_values({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The arithmetic rests on the allocated 64 bytes, not on the 40 bytes of values. If the
  // allocation size changed, the expected pages would have to change with it.
  ASSERT_EQ(a->get_buffer_memory_size(), 64u);
  for (const auto& r : rows) {
    EncodingOptions o;
    o.max_page_bytes = r.page_bytes;
    auto e = testing::encode(testing::make_batch({{"a", a}}), o);
    std::vector<uint64_t> got;
    for (const auto& p : e.page_table[0]->page_infos) got.push_back(p.num_rows);
    EXPECT_EQ(got, r.pages) << r.page_bytes;
  }
  EncodingOptions zero;
  // A limit of zero is reported as invalid input by the encoding call.
  zero.max_page_bytes = 0;
  auto r = pv::runtime::block_on(encode_batch(testing::make_batch({{"a", a}}), zero));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
}

// Queued strings and binaries with 32-bit offsets are cut into pages that
// their offsets can describe (2 GiB of values, here a few bytes): whole
// arrays, in order, each counted by its own span of values.
TEST(PrimitiveEncoder, QueuedNarrowStringsAreCutWithinTheirOffsets) {
  auto strings = [](std::vector<std::string> v) { return col::StringArray::from_values(v); };
  auto sliced = strings({"zzzzzzzz", "ab", "cd", "zzzzzzzz"})->slice(1, 2);  // 4 bytes of values
  // `limit` is the most value bytes a run may hold, and `run_sizes` counts the arrays in each run.
  struct Row {
    const char* name;
    std::vector<col::ArrayRef> arrays;
    uint64_t limit;
    std::vector<size_t> run_sizes;
  };
  // The limit is inclusive: 3 + 4 bytes fit 7, and the next byte opens a new run. With 6, the
  // second array no longer joins the first, but its 4 bytes and the 1 after it do fit together. An
  // array larger than the limit is not split; it gets a run to itself. Large strings and numbers
  // have no 32-bit offsets, so the limit does not apply to them.
  const Row rows[] = {
      {"3 + 4 bytes fit 7", {strings({"abc"}), strings({"de", "fg"}), strings({"h"})}, 7, {2, 1}},
      {"each alone past 6", {strings({"abc"}), strings({"de", "fg"}), strings({"h"})}, 6, {1, 2}},
      {"an array past the limit on its own", {strings({"abcdefgh"}), strings({"i"})}, 4, {1, 1}},
      {"a slice counts its own values", {sliced, sliced, strings({"x"})}, 8, {2, 1}},
      {"binaries", {col::BinaryArray::from_values({"abcd"}), col::BinaryArray::from_values({"ef"})}, 5, {1, 1}},
      {"large strings stay one page",
       {col::LargeStringArray::from_values({"abcd"}), col::LargeStringArray::from_values({"efgh"})},
       4,
       {2}},
      {"numbers stay one page", {col::Int32Array::from_values({1, 2}), col::Int32Array::from_values({3})}, 1, {2}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto runs = narrow_offset_runs(r.arrays, r.limit);
    std::vector<size_t> sizes;
    // Arrays are compared by address, so this also shows that the runs hold the very arrays given,
    // neither copied nor reordered, dropped or repeated.
    std::vector<const col::Array*> order;
    for (const auto& run : runs) {
      sizes.push_back(run.size());
      for (const auto& a : run) order.push_back(a.get());
    }
    EXPECT_EQ(sizes, r.run_sizes);
    std::vector<const col::Array*> given;
    for (const auto& a : r.arrays) given.push_back(a.get());
    EXPECT_EQ(order, given);
  }
  // The slice shows "ab" and "cd"; the 16 bytes around them in the shared buffer are not counted.
  EXPECT_EQ(narrow_offset_value_bytes(*sliced), 4u);
}

// The field encoders of both versions cut queued strings there, at whole
// batches, each page with the rows (and, in 2.1, the levels) of its
// batches: here at 7 bytes of values instead of 2 GiB. The rows read back
// as written.
TEST(PrimitiveEncoder, QueuedStringsPastTheLimitMakeSeveralPages) {
  // Lowers the page limit to 7 bytes, so that a few short strings are enough to reach it.
  ScopedNarrowOffsetPageLimit limit(7);
  auto strings = [](std::vector<std::string> v) { return col::StringArray::from_values(v); };
  // Builds a list array without nulls. `offsets` has one entry more than there are lists, and
  // equal neighbours make an empty list.
  auto lists = [&](std::vector<std::string> items, std::vector<int32_t> offsets) {
    auto item = col::Field::make("item", col::DataType::utf8(), true);
    auto l = col::ListArray::try_new(item, col::Buffer::from_vector(offsets), strings(items), std::nullopt);
    EXPECT_TRUE(l.has_value());
    return col::ArrayRef(std::move(l).value());
  };
  struct Row {
    const char* name;
    VexilFileVersion version;
    std::vector<col::ArrayRef> batches;  // of one column
    std::vector<uint64_t> page_rows;
  };
  // The first two batches hold 3 + 4 = 7 bytes and share a page; the third would pass the limit
  // and starts another. For strings that is 1 + 2 rows, then 1. For lists, the offsets 0, 0, 2
  // describe two rows, the first of them empty, so the pages have 3 and 2 rows.
  const Row rows[] = {
      {"2.0 strings", VexilFileVersion::V2_0, {strings({"abc"}), strings({"de", "fg"}), strings({"h"})}, {3, 1}},
      {"2.1 strings", VexilFileVersion::V2_1, {strings({"abc"}), strings({"de", "fg"}), strings({"h"})}, {3, 1}},
      {"2.1 lists of strings",
       VexilFileVersion::V2_1,
       {lists({"abc"}, {0, 1}), lists({"de", "fg"}, {0, 0, 2}), lists({"h", "ijk"}, {0, 1, 2})},
       {3, 2}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<col::RecordBatch> batches;
    for (const auto& a : r.batches) batches.push_back(testing::make_batch({{"s", a}}));
    EncodingOptions options;
    options.cache_bytes_per_column = uint64_t{1} << 30;  // nothing is due before the flush
    auto encoded = expect_ok(
        pv::runtime::block_on(encode_batches(batches, options, expect_ok(default_encoding_strategy(r.version)))));
    std::vector<uint64_t> page_rows;
    for (const auto& p : encoded.page_table[0]->page_infos) page_rows.push_back(p.num_rows);
    EXPECT_EQ(page_rows, r.page_rows);
    // All rows are asked for in one range, so the read crosses the page boundary.
    uint64_t total = 0;
    for (const auto& b : batches) total += uint64_t(b.num_rows());
    auto back = testing::read(encoded, decoder::RowSelection::ranges({{0, total}}), 1000);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // The reader may cut its batches elsewhere than the writer did, so both sides are joined
    // before they are compared.
    testing::expect_same_rows(testing::concat(batches[0].schema(), *back),
                              testing::concat(batches[0].schema(), batches));
  }
}

// A strategy that has no encoder for a page refuses it in the call that
// cuts the page, not when the page's task is awaited.
TEST(PrimitiveEncoder, AStrategyRefusalIsTheErrorOfTheCallThatCutsThePage) {
  // Serves no page at all, which makes the call that asks it for an encoder the one where the
  // error has to appear.
  struct Refusing final : ArrayEncodingStrategy {
    void debug_fmt(pv::DebugWriter& w) const override { w.write("Refusing"); }
    vexil_core::Result<ArrayEncoderPtr> create_array_encoder(const std::vector<col::ArrayRef>&,
                                                             const Field&) const override {
      return pv::Err(vexil_core::Error::not_supported(pv::BoxError::msg("no encoder for these values")));
    }
  };
  auto field = expect_ok(vexil_core::datatypes::field::field_from_arrow_field(
      *col::Field::make("a", col::DataType::int32(), true)));
  auto a = col::Int32Array::from_values({1, 2, 3});
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "final flush" : "threshold passed");
    EncodingOptions o;
    // Three integers pass a budget of 1 byte at once, so `maybe_encode` itself cuts the page. They
    // stay well below 1 MiB, so in the other round the page is first cut by `flush`.
    o.cache_bytes_per_column = flushed ? 1 << 20 : 1;
    auto encoder = expect_ok(encodings::logical::PrimitiveFieldEncoder::make(o, std::make_shared<Refusing>(), 0, field));
    encoder::OutOfLineBuffers external(0, 64);
    auto accepted = encoder->maybe_encode(a, external, nullptr, 0, 3);
    if (!flushed) {
      ASSERT_FALSE(accepted.has_value());
      EXPECT_EQ(accepted.error().kind(), vexil_core::ErrorKind::NotSupported);
      continue;
    }
    ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
    // Accepted without a task: the values are only buffered, and the strategy's refusal has not
    // come up yet.
    EXPECT_TRUE(accepted.value().empty());
    auto flushed_pages = encoder->flush(external);
    ASSERT_FALSE(flushed_pages.has_value());
    EXPECT_EQ(flushed_pages.error().kind(), vexil_core::ErrorKind::NotSupported);
  }
}

TEST(PrimitiveEncoder, BufferedArraysHoldOnlyTheMemoryTheyShow) {
  // A few values in room for a thousand are copied before being held; an
  // array whose buffers are just its values is held as it is.
  auto schema = engine_schema({col::Field::make("a", col::DataType::int32())});
  for (auto version : {VexilFileVersion::V2_0, VexilFileVersion::V2_1}) {
    auto strategy = expect_ok(default_encoding_strategy(version));
    for (bool roomy : {true, false}) {
      const std::string label = fmt::format("{} {}", pv::debug_string(version), roomy ? "roomy" : "compact");
      auto enc = expect_ok(BatchEncoder::try_new(schema, *strategy, {}));
      // Watches the array's buffer without keeping it alive, so it tells whether the encoder still
      // holds that allocation.
      std::weak_ptr<const void> allocation;
      {
        // Reserving 1000 slots for three values gives the roomy array; reserving exactly 3 gives
        // the compact one.
        col::Int32Builder b(roomy ? 1000 : 3);
        for (int32_t v : {4, 5, 6}) b.append_value(v);
        col::ArrayRef array = b.finish();
        allocation = array->data().buffer(0).bytes().owner();
        OutOfLineBuffers external(0, 64);
        auto tasks = expect_ok(enc.field_encoders[0]->maybe_encode(array, external, nullptr, 0, 3));
        // No page is due yet, so the encoder has to hold the values itself when `array` goes out
        // of scope.
        ASSERT_TRUE(tasks.empty()) << label;
      }
      // The local array is gone by now. The roomy allocation must have been freed, since the
      // encoder kept a copy; the compact one must still be alive, since the encoder kept the array
      // itself.
      EXPECT_EQ(allocation.expired(), roomy) << label;
      OutOfLineBuffers external(0, 64);
      auto tasks = expect_ok(enc.field_encoders[0]->flush(external));
      ASSERT_EQ(tasks.size(), 1u) << label;
      // The page still has all three rows, whether they were copied or held as they were.
      auto page = tasks[0].run();
      ASSERT_TRUE(page.has_value()) << label << ": " << page.error().display();
      EXPECT_EQ(page->num_rows, 3u) << label;
    }
  }
}

// A page task runs inside the span that was current where the encoder
// handed it out, on whatever thread runs it.
TEST(PrimitiveEncoder, PageTasksRunInTheSpanThatMadeThem) {
  auto schema = engine_schema({col::Field::make("a", col::DataType::int32())});
  auto strategy = expect_ok(default_encoding_strategy(VexilFileVersion::V2_1));
  auto enc = expect_ok(BatchEncoder::try_new(schema, *strategy, {}));
  pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
  std::vector<EncodeTask> tasks;
  {
    // The span is entered only inside this block and has been left again before the task runs. If
    // its name shows up in the event, the task must have carried it along.
    auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_encoding::tests", "encode_batch");
    auto entered = span.enter();
    OutOfLineBuffers external(0, 64);
    ASSERT_TRUE(enc.field_encoders[0]->maybe_encode(col::Int32Array::from_values({4, 5, 6}), external, nullptr, 0, 3)
                    .has_value());
    tasks = expect_ok(enc.field_encoders[0]->flush(external));
  }
  ASSERT_EQ(tasks.size(), 1u);
  // A new thread has entered no span of its own, so nothing else could supply the name. Joining it
  // makes sure the event is recorded before the capture is searched.
  std::thread([&] { ASSERT_TRUE(tasks[0].run().has_value()); }).join();
  auto events = capture->find("vexil_encoding::encodings::logical::primitive", pv::tracing::Level::debug);
  auto layout = std::find_if(events.begin(), events.end(),
                             [](const auto& e) { return e.message.find("using mini-block layout") != std::string::npos; });
  ASSERT_NE(layout, events.end());
  EXPECT_EQ(layout->message, "Encoding column 0 with 3 items using mini-block layout");
  // Exactly one span is expected, so the task must not add further ones around the event.
  EXPECT_EQ(layout->spans, std::vector<std::string>{"encode_batch"});
}

TEST(StructEncoder, NullRowsAreRefusedNamingTheFieldAndVersion) {
  auto x = col::Int32Array::from_values({1, 2, 3});
  col::BooleanBufferBuilder bits(3);
  bits.append(true);
  // Only the middle struct row is null; the child `x` has no nulls of its own. The refusal is
  // therefore about the struct's own validity.
  bits.append(false);
  bits.append(true);
  col::ArrayRef s =
      col::StructArray::try_new({col::Field::make("x", col::DataType::int32())}, {x}, col::NullBuffer(bits.finish()))
          .value();
  auto r = pv::runtime::block_on(encode_batch(testing::make_batch({{"adresse", s}})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
  EXPECT_NE(r.error().display().find("`adresse`"), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find("2.1"), std::string::npos);
}

// Pages handed out by many page tasks: those of later tasks may be made
// first, and they are still taken in task order; a failure, of a task or
// of the taker, ends the walk with its error.
TEST(PageRuns, PagesAreTakenInTaskOrderUpToTheFirstFailure) {
  enum class Fault { None, Page, Throw, Take };
  struct Case {
    const char* name;
    size_t tasks;
    Fault fault;
    // For `Page` and `Throw` this is the index of the task; for `Take` it is the number of pages
    // already taken when the taker refuses. Either way, exactly `at` pages have been taken before
    // the walk ends.
    size_t at;  // the task or the take that fails
    std::string error;
    // The default matches no index, so every task weighs the same unless a case names one.
    size_t heavy = SIZE_MAX;  // a task that outweighs all the others together
  } cases[] = {
      {"one task", 1, Fault::None, 0, ""},
      {"more tasks than runs", 300, Fault::None, 0, ""},
      {"a failed page", 300, Fault::Page, 170, "page 170 failed"},
      {"an escaped exception", 300, Fault::Throw, 5, "a page encode task ended abnormally: page 5 threw"},
      {"a failed take", 300, Fault::Take, 222, "take 222 failed"},
      {"a heavy page among few", 4, Fault::None, 0, "", 2},
      {"a heavy page among more tasks than runs", 300, Fault::None, 0, "", 250},
      {"a failed heavy page", 6, Fault::Page, 4, "page 4 failed", 4},
      {"a failed page before a heavy one", 6, Fault::Page, 1, "page 1 failed", 4},
      {"a failed take after a heavy page", 6, Fault::Take, 5, "take 5 failed", 3},
  };
  for (const auto& c : cases) {
    std::vector<EncodeTask> tasks;
    for (size_t i = 0; i < c.tasks; ++i) {
      // A failing take leaves all the tasks intact; its error comes from the callback further
      // down.
      const bool fails = c.fault != Fault::None && c.fault != Fault::Take && i == c.at;
      const bool throws = c.fault == Fault::Throw;
      // The others weigh 1 each, so 1000 times the task count outweighs their sum: with 4 tasks it
      // is 4000 against 3.
      const uint64_t weight = i == c.heavy ? 1000 * c.tasks : 1;
      if (fails && throws) {
        // The exception must not leave the walk. It becomes an `Internal` error made of the prefix
        // given here and the exception's own text.
        tasks.push_back(
            page_task([i]() -> Result<EncodedPage> { throw std::runtime_error(fmt::format("page {} threw", i)); },
                      "a page encode task ended abnormally: ", weight));
        continue;
      }
      // Earlier tasks wait longer, so later pages are often made first.
      tasks.push_back(page_task(
          [i, n = c.tasks, fails]() -> Result<EncodedPage> {
            // The wait falls from 120 microseconds to none within each group of seven. With 300
            // tasks, task 0 waits 6 * 20 and task 6 not at all, so neighbours tend to finish out
            // of order.
            std::this_thread::sleep_for(std::chrono::microseconds(20 * ((n - i) % 7)));
            if (fails) return pv::Err(vexil_core::Error::internal(fmt::format("page {} failed", i)));
            EncodedPage p;
            p.row_number = i;
            return p;
          },
          "a page encode task ended abnormally: ", weight));
    }
    std::vector<uint64_t> taken;
    auto done = pv::runtime::block_on(
        take_pages_in_order(std::move(tasks), [&](EncodedPage p) -> Task<Status> {
          // `taken.size()` is the index of the page being offered, so with `at` = 222 the pages 0
          // to 221 are kept and this one is refused.
          if (c.fault == Fault::Take && taken.size() == c.at)
            co_return pv::Err(vexil_core::Error::internal(fmt::format("take {} failed", c.at)));
          taken.push_back(p.row_number);
          co_return Status{};
        }));
    // With page 170 failing, pages 0 to 169 must still be taken, even if later pages were made
    // before the failure was seen.
    const size_t expected = c.fault == Fault::None ? c.tasks : c.at;
    ASSERT_EQ(taken.size(), expected) << c.name;
    for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i) << c.name;
    if (c.fault == Fault::None) {
      EXPECT_TRUE(done.has_value()) << c.name << ": " << done.error().display();
    } else {
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_EQ(done.error().kind(), vexil_core::ErrorKind::Internal) << c.name;
      // The case expects the error of its own fault, by text, so an unrelated internal error would
      // not pass.
      EXPECT_NE(done.error().display().find(c.error), std::string::npos) << c.name << ": " << done.error().display();
    }
  }
}

// What `take_pages_in_order` gives for `tasks`: its outcome, and the row
// numbers of the pages it handed on, in the order it handed them.
std::pair<Status, std::vector<uint64_t>> row_numbers_taken(std::vector<EncodeTask> tasks) {
  std::vector<uint64_t> taken;
  auto done = pv::runtime::block_on(take_pages_in_order(std::move(tasks), [&](EncodedPage p) -> Task<Status> {
    taken.push_back(p.row_number);
    co_return Status{};
  }));
  // `taken` can be moved out because `block_on` has returned by then, so the callback that refers
  // to it is finished.
  return {std::move(done), std::move(taken)};
}

// With every thread of the CPU pool busy, the caller encodes the runs no
// helper has started: the pages are all made and taken, in task order, on
// the caller's thread, without waiting for the pool. The pool's threads are
// held until then (a walk that waited for them would find them released
// only when their hold gives up).
TEST(PageRuns, TheCallerEncodesTheRunsNoHelperStarted) {
  // State shared with the jobs that keep the pool busy. `holding` counts the jobs that have
  // started, `released` lets them go, and `gave_up` counts those that timed out first. `mu` guards
  // all three.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    size_t holding = 0;
    bool released = false;
    size_t gave_up = 0;
  };
  // Held through a shared pointer that each job copies, since a job may still be waking up after
  // the test has returned.
  auto hold = std::make_shared<Hold>();
  const size_t threads = pv::runtime::cpu_threads();
  // Each job blocks its thread, so as many jobs as there are threads occupy the whole pool.
  for (size_t k = 0; k < threads; ++k) {
    boost::asio::post(pv::runtime::cpu_executor(), [hold] {
      std::unique_lock lock(hold->mu);
      ++hold->holding;
      hold->cv.notify_all();
      // The timeout turns a walk that waits for the pool into a failed check instead of a hang.
      // The predicate is tested again under the lock, so a release that came before the wait is
      // not missed.
      if (!hold->cv.wait_for(lock, std::chrono::seconds(20), [&] { return hold->released; })) ++hold->gave_up;
    });
  }
  {
    std::unique_lock lock(hold->mu);
    // The walk may start only once every pool thread is held; otherwise a free thread could encode
    // a page and the check on thread ids would fail.
    hold->cv.wait(lock, [&] { return hold->holding == threads; });
  }
  const auto caller = std::this_thread::get_id();
  // Sized up front: each task writes its own slot through the captured reference, so the vector
  // must not grow.
  std::vector<std::thread::id> made_on(40);
  std::vector<EncodeTask> tasks;
  for (size_t i = 0; i < made_on.size(); ++i) {
    tasks.push_back(page_task(
        [i, &made_on]() -> Result<EncodedPage> {
          made_on[i] = std::this_thread::get_id();
          EncodedPage p;
          p.row_number = i;
          return p;
        },
        "a page encode task ended abnormally: "));
  }
  auto [done, taken] = row_numbers_taken(std::move(tasks));
  {
    // The pool is released before the first assertion on the result, so a failure there does not
    // leave its threads held for the tests that follow.
    std::lock_guard lock(hold->mu);
    hold->released = true;
  }
  hold->cv.notify_all();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  ASSERT_EQ(taken.size(), made_on.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i], i);
    // With the pool held, the calling thread was the only one that could have made the page.
    EXPECT_EQ(made_on[i], caller) << "page " << i;
  }
  std::lock_guard lock(hold->mu);
  EXPECT_EQ(hold->gave_up, 0u);
}

// Long pages are made by the caller and by as many pool threads as there
// are runs for, all at once: each page here waits until that many threads
// are making pages together (the caller wakes one helper, and each helper
// the next, so a helper that never asked for the next would leave the
// others waiting until they give up).
TEST(PageRuns, LongPagesAreMadeOnSeveralThreadsAtOnce) {
  // With 8 pool threads, four threads must meet: three helpers and the caller. With a single pool
  // thread it is two.
  const size_t threads = pv::runtime::cpu_threads();
  // The caller and up to three helpers, each on a thread of its own.
  const size_t together = std::min<size_t>(threads, 3) + 1;
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    // Thread ids are added and never removed, so a thread that makes several pages counts once,
    // and the condition stays true once enough threads have met.
    std::set<std::thread::id> inside;
    size_t gave_up = 0;
  } meeting;
  std::vector<EncodeTask> tasks;
  // Twice as many pages as threads that must meet, so each of those threads can find a page of its
  // own while the others wait in theirs.
  for (size_t i = 0; i < 2 * together; ++i) {
    tasks.push_back(page_task(
        [i, together, &meeting]() -> Result<EncodedPage> {
          std::unique_lock lock(meeting.mu);
          meeting.inside.insert(std::this_thread::get_id());
          meeting.cv.notify_all();
          // After one has given up, the others do not wait any more.
          const auto met = [&] { return meeting.inside.size() >= together || meeting.gave_up > 0; };
          // The wait releases the mutex, which lets the other threads enter and add their ids.
          // After 20 seconds without a meeting the page is made anyway, and the check on `gave_up`
          // fails the test instead of blocking it.
          if (!meeting.cv.wait_for(lock, std::chrono::seconds(20), met)) {
            ++meeting.gave_up;
            // Wakes the others so that they see `gave_up` and stop waiting too, rather than each
            // running into its own timeout.
            meeting.cv.notify_all();
          }
          EncodedPage p;
          p.row_number = i;
          return p;
        },
        "a page encode task ended abnormally: "));
  }
  auto [done, taken] = row_numbers_taken(std::move(tasks));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  ASSERT_EQ(taken.size(), 2 * together);
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
  std::lock_guard lock(meeting.mu);
  EXPECT_EQ(meeting.gave_up, 0u);
  // Shows that enough different threads took part; the check on `gave_up` shows that they did so
  // at the same time.
  EXPECT_GE(meeting.inside.size(), together);
}

// A page that weighs more than all the others together is made by the
// caller before it takes any page, while the pool makes the small ones;
// the pages still go out in task order. Were the heavy page left to a
// helper, the caller would hand on the small pages first and then wait
// for that helper to be woken.
TEST(PageRuns, TheCallerStartsOnAHeavyPage) {
  struct Case {
    const char* name;
    size_t tasks;
    size_t heavy;
    // Has to exceed the sum of the other weights of 1 each: 100 against 3, and 100000 against 199.
    uint64_t heavy_weight;
  } cases[] = {
      {"the last of four", 4, 3, 100},
      {"the first of four", 4, 0, 100},
      {"one of many", 200, 150, 100000},
  };
  const auto caller = std::this_thread::get_id();
  for (const auto& c : cases) {
    // Guards `taken`, `heavy_on` and `taken_before_heavy`, since tasks may run on pool threads
    // while the caller takes pages.
    std::mutex mu;
    std::vector<uint64_t> taken;
    std::optional<std::thread::id> heavy_on;
    // The number of pages already taken when the heavy task began. Being an optional, it tells a
    // start at zero from a task that never ran.
    std::optional<size_t> taken_before_heavy;
    std::vector<EncodeTask> tasks;
    for (size_t i = 0; i < c.tasks; ++i) {
      tasks.push_back(page_task(
          [&, i]() -> Result<EncodedPage> {
            if (i == c.heavy) {
              // Only the heavy task takes the lock and records anything; the light ones just
              // return their page.
              std::lock_guard lock(mu);
              heavy_on = std::this_thread::get_id();
              taken_before_heavy = taken.size();
            }
            EncodedPage p;
            p.row_number = i;
            return p;
          },
          "a page encode task ended abnormally: ", i == c.heavy ? c.heavy_weight : 1));
    }
    auto done = pv::runtime::block_on(take_pages_in_order(std::move(tasks), [&](EncodedPage p) -> Task<Status> {
      std::lock_guard lock(mu);
      taken.push_back(p.row_number);
      co_return Status{};
    }));
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().display();
    ASSERT_EQ(taken.size(), c.tasks) << c.name;
    for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i) << c.name;
    ASSERT_TRUE(heavy_on.has_value()) << c.name;
    EXPECT_EQ(*heavy_on, caller) << c.name;
    // Zero means that the heavy page was begun before the first page was handed on, even where it
    // is the last in task order.
    EXPECT_EQ(*taken_before_heavy, 0u) << c.name;
  }
}

// A wide batch, each column its own page, reads back column for column.
TEST(PageRuns, WideBatchesKeepColumnOrder) {
  // Column i holds i, i + 1 and i + 2, so no two columns are alike and a swapped pair would show
  // in the values as well as in the names.
  std::vector<std::pair<std::string, col::ArrayRef>> columns;
  for (int i = 0; i < 500; ++i)
    columns.emplace_back("c" + std::to_string(i), col::Int32Array::from_values({i, i + 1, i + 2}));
  const auto batch = testing::make_batch(columns);
  auto encoded = testing::encode(batch);
  ASSERT_EQ(encoded.page_table.size(), columns.size());
  // All three rows are asked for with a batch size of 3, so they come back as the single batch
  // expected below.
  auto read = testing::expect_ok(testing::read(encoded, decoder::RowSelection::ranges({{0, 3}}), 3));
  ASSERT_EQ(read.size(), 1u);
  testing::expect_same_rows(read[0], batch);
}

}  // namespace
}  // namespace vexil_encoding::encoder
