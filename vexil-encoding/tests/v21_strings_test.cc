// String and binary pages that the 2.1 array strategy writes into 2.0-style
// pages: one common width (bytes only), FSST over large pages, page
// dictionaries; each read back by ranges and indices.
#include <gtest/gtest.h>

#include <random>

#include "test_util.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {
namespace {

namespace col = pv::columnar;
using namespace vexil_encoding::testing;

// Returns a value, so the check has to be the non-fatal EXPECT: gtest's ASSERT macros compile only
// in functions returning void.
encoder::EncodedBatch encode_v21(const col::RecordBatch& batch) {
  auto strategy = std::make_shared<encoder::CoreFieldEncodingStrategy>(
      std::make_shared<encoder::CoreArrayEncodingStrategy>(version::VexilFileVersion::V2_1));
  auto e = pv::runtime::block_on(encoder::encode_batch(batch, {}, strategy));
  EXPECT_TRUE(e.has_value()) << e.error().display();
  return std::move(e).value();
}

// Compares three selections with the rows of the source batch. With n = 500 they are all rows,
// then row 1 and rows 250 to 499, then rows 0, 166, 167 and 499. Batches need at least 4 rows:
// with 3, the last two indices would both be 2.
void check_reads(const col::RecordBatch& batch, const encoder::EncodedBatch& e) {
  const uint64_t n = uint64_t(batch.num_rows());
  for (auto sel : {decoder::RowSelection::ranges({{0, n}}), decoder::RowSelection::ranges({{1, 2}, {n / 2, n}}),
                   decoder::RowSelection::indices({0, n / 3, n / 3 + 1, n - 1})}) {
    auto got = read(e, sel, 64);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same_rows(concat(batch.schema(), *got), expected_rows(batch, sel));
  }
}

// Describes only the first page of the first column. A page without a legacy encoding gives an
// empty string, in which a search for an unwanted name finds nothing; the EXPECT_NE is what fails
// the test then.
std::string page_description(const encoder::EncodedBatch& e) {
  const auto* enc = e.page_table[0]->page_infos[0].encoding.as_legacy();
  EXPECT_NE(enc, nullptr);
  return enc ? format::debug_string(*enc) : "";
}

TEST(V21StringPages, OneCommonWidthStoresBytesOnly) {
  const size_t n = 500;
  std::vector<std::optional<std::string>> sixteen, with_empty, empties, eights;
  for (size_t i = 0; i < n; ++i) {
    // The largest number, 499 * 7919 = 3951581, has seven digits, so zero padding makes each
    // string 16 bytes and the last eight characters still hold the whole number.
    auto s = fmt::format("{:016d}", i * 7919);
    // Rows 166 and 499 are null and 167 is not, so the index read in check_reads meets both kinds.
    sixteen.push_back(i % 9 == 4 ? std::nullopt : std::optional<std::string>(s));
    // Row 250 is n / 2, where the last range in check_reads starts.
    with_empty.push_back(i == 250 ? std::string() : s);
    empties.push_back(std::string());
    eights.push_back(s.substr(8));
  }
  struct Case {
    const char* name;
    col::ArrayRef array;
    const char* kind;  // in the page description
  };
  std::vector<Case> cases = {
      {"16-byte strings with null rows", col::StringArray::from(sixteen), "FixedSizeBinary"},
      {"8-byte binaries", col::BinaryArray::from(eights), "FixedSizeBinary"},
      {"16-byte large strings", col::LargeStringArray::from(sixteen), "FixedSizeBinary"},
      {"a sliced array", col::StringArray::from(sixteen)->slice(3, 400), "FixedSizeBinary"},
      {"one empty value among them", col::BinaryArray::from(with_empty), "Binary"},
      {"only empty values", col::BinaryArray::from(empties), "Binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = make_batch({{"s", c.array}});
    auto e = encode_v21(batch);
    auto d = page_description(e);
    EXPECT_NE(d.find(c.kind), std::string::npos) << d;
    // "FixedSizeBinary" contains "Binary", so the search above would accept either layout; this
    // one rules out the fixed width.
    if (std::string_view(c.kind) == "Binary") EXPECT_EQ(d.find("FixedSizeBinary"), std::string::npos) << d;
    check_reads(batch, e);
  }
}

TEST(V21StringPages, LargePagesAreFsstCoded) {
  // A little over 4 MiB of French words with nulls: the page is coded.
  const char* words[] = {"maison ", "été ", "fenêtre ", "rivière ", "chemin ", "lumière ", "forêt "};
  std::mt19937 rng(11);
  std::vector<std::optional<std::string>> text;
  size_t bytes = 0;
  while (bytes <= 4700000) {
    std::string s;
    size_t len = 200 + rng() % 600;
    while (s.size() < len) s += words[rng() % 7];
    // Counts the text of null rows too. Dropping one row in 17 from 4.7 million bytes leaves
    // roughly 4.42 million, still above 4 MiB (4194304).
    bytes += s.size();
    text.push_back(text.size() % 17 == 3 ? std::nullopt : std::optional<std::string>(std::move(s)));
  }
  auto batch = make_batch({{"texte", col::StringArray::from(text)}});
  auto e = encode_v21(batch);
  auto d = page_description(e);
  EXPECT_NE(d.find("Fsst"), std::string::npos) << d.substr(0, 300);
  // The codes take fewer bytes than the text.
  uint64_t stored = 0;
  for (const auto& [pos, size] : e.page_table[0]->page_infos[0].buffer_offsets_and_sizes) stored += size;
  EXPECT_LT(stored, bytes);
  check_reads(batch, e);

  // A damaged table is an error of the read, not a crash.
  auto damaged = e;
  // The copied batch still points to the same column info, so the column is cloned before the edit
  // and e keeps its intact table.
  auto info = std::make_shared<decoder::ColumnInfo>(*e.page_table[0]);
  auto desc = *info->page_infos[0].encoding.as_legacy();
  // Matches only when FSST is the outermost encoding; get_if gives null otherwise, hence the fatal
  // check before the pointer is used.
  auto* fsst = std::get_if<::pb::vexil::encodings::Fsst>(&desc.array_encoding);
  ASSERT_NE(fsst, nullptr);
  fsst->symbol_table.resize(10);
  info->page_infos[0].encoding = PageEncoding::legacy(desc);
  damaged.page_table = {info};
  auto r = read(damaged, decoder::RowSelection::ranges({{0, 10}}), 16);
  // Fatal, because r.error() below may be read only when the read failed.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(decode_failure(r.error()).find("the symbol table buffer for FSST decoder must have size"), std::string::npos)
      << r.error().display();

  // Large strings are never coded.
  auto large = make_batch({{"texte", col::LargeStringArray::from(text)}});
  EXPECT_EQ(page_description(encode_v21(large)).find("Fsst"), std::string::npos);
}

TEST(V21StringPages, FewDistinctValuesUseADictionary) {
  // Gives 100 nulls, 300 "oui" and 600 "peut-être". The two values take 3 and 10 bytes in UTF-8,
  // so there is no common width to select the fixed-size layout.
  std::vector<std::optional<std::string>> few;
  for (size_t i = 0; i < 1000; ++i)
    few.push_back(i % 10 == 0 ? std::nullopt : std::optional<std::string>(i % 3 == 0 ? "oui" : "peut-être"));
  auto batch = make_batch({{"few", col::StringArray::from(few)}});
  auto e = encode_v21(batch);
  EXPECT_NE(page_description(e).find("Dictionary"), std::string::npos) << page_description(e);
  check_reads(batch, e);
}

}  // namespace
}  // namespace vexil_encoding::encodings::physical
