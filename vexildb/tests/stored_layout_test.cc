// The bytes of the data files a table write stores, pinned: the same rows
// written through the table layer give the same files, whatever the
// writer does inside. A changed digest means stored files changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "test_support.h"
#include "vexildb/connection.h"

namespace vexildb {
namespace {

namespace col = pv::columnar;
using testing::run;
using testing::TempDir;

// Every kind the writer lays out differently: nulls, strings with and
// without a dictionary, booleans, vectors, lists, a struct, long strings.
col::RecordBatch mixed_batch(int rows, int seed, bool large_strings) {
  // The columns drop values at different periods (11, 13, 17, 9 and 6 rows), so nulls fall on
  // different rows from column to column.
  std::vector<std::optional<int64_t>> ids;
  std::vector<std::optional<std::string>> low, high, big;
  std::vector<std::optional<bool>> flags;
  std::vector<float> vec;
  std::vector<int32_t> offsets{0};
  std::vector<std::optional<int32_t>> items;
  std::vector<std::optional<double>> xs;
  std::vector<std::string> ys;
  for (int r = 0; r < rows; ++r) {
    // Batches of up to 100,000 rows with different seeds share no id: seed 1 starts at 100000,
    // seed 2 at 200000.
    ids.push_back(r % 11 == 5 ? std::nullopt : std::optional<int64_t>(seed * 100000 + r));
    // Five distinct strings repeat here, while the next column gives every row its own.
    low.push_back(r % 13 == 1 ? std::nullopt : std::optional<std::string>("cat" + std::to_string(r % 5)));
    high.push_back(r % 17 == 2 ? std::nullopt : std::optional<std::string>("value-" + std::to_string(r * 7919 + seed)));
    // Multiples of 9 are taken as null first, so true is left for the other multiples of 3: row 3
    // is true, row 4 false, row 9 null.
    flags.push_back(r % 9 == 0 ? std::nullopt : std::optional<bool>(r % 3 == 0));
    // Eight floats a row, the same 8 that the fixed-size list below is built with; the two must
    // change together.
    for (int k = 0; k < 8; ++k) vec.push_back(float(r) * 0.5f + float(k) + float(seed));
    // Row r has r % 4 items, so every fourth row is an empty list. Only a second item can be null:
    // row 15 gives {15, null, 17}, while row 5 has the single item 5 and no null.
    for (int k = 0; k < r % 4; ++k) items.push_back(k == 1 && r % 5 == 0 ? std::nullopt : std::optional<int32_t>(r + k));
    // Pushed after the row's items, this is the row's end and the next row's start. Rows 0 to 3
    // give 0, 0, 1, 3, 6, one offset more than there are rows.
    offsets.push_back(int32_t(items.size()));
    xs.push_back(r % 6 == 4 ? std::nullopt : std::optional<double>(r * 1.25));
    ys.push_back("s" + std::to_string(r % 50));
    // One letter repeated 100 to 129 times: row 27 is 127 times 'b'.
    big.push_back(std::string(size_t(100 + r % 30), char('a' + r % 26)));
  }
  auto list = col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                                      col::Buffer::from_vector(offsets), col::Int32Array::from(items), std::nullopt)
                  .value();
  auto vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(vec), 8).value();
  col::Fields point_fields{col::Field::make("x", col::DataType::float64(), true),
                           col::Field::make("y", col::DataType::utf8(), false)};
  auto point =
      col::StructArray::try_new(point_fields, {col::Float64Array::from(xs), col::StringArray::from_values(ys)},
                                std::nullopt)
          .value();
  // The nested columns take their types from the arrays already built, so the schema cannot drift
  // from the data. The order here must be that of the arrays passed to the batch below.
  col::Fields fields{
      col::Field::make("id", col::DataType::int64(), true),
      col::Field::make("low", col::DataType::utf8(), true),
      col::Field::make("high", col::DataType::utf8(), true),
      col::Field::make("flag", col::DataType::boolean(), true),
      col::Field::make("vec", vectors->type(), true),
      col::Field::make("items", list->type(), true),
      col::Field::make("point", point->type(), true),
      col::Field::make("big", large_strings ? col::DataType::large_utf8() : col::DataType::utf8(), true),
  };
  // Both branches are converted to ArrayRef because the conditional operator needs one common
  // type.
  col::ArrayRef big_array = large_strings ? col::ArrayRef(col::LargeStringArray::from(big))
                                          : col::ArrayRef(col::StringArray::from(big));
  return col::RecordBatch::try_new(std::make_shared<const col::Schema>(std::move(fields)),
                                   {col::Int64Array::from(ids), col::StringArray::from(low),
                                    col::StringArray::from(high), col::BooleanArray::from(flags), vectors, list,
                                    point, big_array})
      .value();
}

// Each byte is mixed in by xor before the multiplication, which wraps modulo 2^64. Reading bytes
// as unsigned matters: a signed 0xff would widen to all ones and change the digest. Empty input
// returns the starting value.
uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// (size, digest) of every data file of the table, sorted.
std::vector<std::pair<size_t, uint64_t>> data_files(const std::filesystem::path& table) {
  // File names are left out of the result and directory order is unspecified, so sorting by size
  // and then digest makes two listings comparable.
  std::vector<std::pair<size_t, uint64_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(table / "data")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.emplace_back(bytes.size(), fnv1a(bytes));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoredLayout, DataFilesOfACreateAndAnAppend) {
  using Files = std::vector<std::pair<size_t, uint64_t>>;
  struct Case {
    const char* version;  // none: the default
    bool large_strings;
    Files created;
    // Empty means the appended file's bytes are not compared; that exactly one file was added is
    // still checked.
    std::optional<std::pair<size_t, uint64_t>> appended;
  } cases[] = {
      {nullptr, true, {{218264, 0x8c3ed486fb378d45ull}}, std::make_pair(size_t(106573), 0x3a4bc62dbd68d417ull)},
      // The appended 500 rows hold a string column of 50 values, right at
      // the 2.1 dictionary limit (ten rows a value), where the estimated
      // count of values decides; that file is not pinned.
      {"2.1", false, {{219743, 0xa3b0f4d714d6aea4ull}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const char* name = c.version ? c.version : "default";
    TempDir dir;
    auto db = run(connection::connect(dir.str()).execute()).value();
    const bool large = c.large_strings;
    // Two batches of 1,000 and 37 rows go into one create, which is pinned as a single file.
    std::vector<col::RecordBatch> first{mixed_batch(1000, 1, large), mixed_batch(37, 2, large)};
    std::vector<col::RecordBatch> second{mixed_batch(500, 3, large)};
    // Kept before the batches are moved into the reader; the append's reader needs the same
    // schema.
    auto schema = first[0].schema();
    connection::TableCreateOptions o;
    o.name = "t";
    if (c.version) o.storage_version = c.version;
    auto table =
        run(db->create_table(std::move(o), std::make_unique<col::VectorRecordBatchReader>(schema, std::move(first))));
    ASSERT_TRUE(table.has_value()) << table.error().display();
    const Files created = data_files(dir.path() / "t.vexil");
    EXPECT_EQ(created, c.created) << name;
    auto added = run(table.value().add(std::make_unique<col::VectorRecordBatchReader>(schema, std::move(second))));
    ASSERT_TRUE(added.has_value()) << added.error().display();
    Files after = data_files(dir.path() / "t.vexil");
    // An append leaves the created files in place and adds exactly one.
    ASSERT_EQ(after.size(), created.size() + 1) << name;
    if (!c.appended) continue;
    Files expected = created;
    expected.push_back(*c.appended);
    // The appended file need not sort last: in the default case its 106573 bytes come before the
    // created file's 218264.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected) << name;
  }
}

}  // namespace
}  // namespace vexildb
