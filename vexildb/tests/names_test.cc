/*
 * Checks which table names are accepted, how directory entries map to table names, and how text is
 * quoted as a literal. All are plain calls on fixed inputs, without any files or database.
 */
#include "vexildb/names.h"

#include <gtest/gtest.h>

namespace vexildb {
namespace {

TEST(TableNames, AcceptedAndRefused) {
  for (const char* ok : {"document_chunks", "my-table.2", "A_1", "a.b-c_d"}) {
    EXPECT_TRUE(check_table_name(ok).has_value()) << ok;
  }
  auto empty = check_table_name("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidTableName);
  EXPECT_EQ(empty.error().display(), "Invalid table name (\"\"): Table names cannot be empty strings");
  // The third name starts with a UTF-8 é, so letters beyond ASCII do not count as alphanumeric.
  // "../up" fails for its slash, as periods are allowed.
  for (const char* bad : {"my table", "tbl/1", "\xc3\xa9tat", "name\n", "../up", "a\\b"}) {
    auto r = check_table_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), bad);
    EXPECT_EQ(r.error().reason(),
              "Table names can only contain alphanumeric characters, underscores, hyphens, and periods");
  }
  EXPECT_EQ(invalid_location_error("x").display(), "Invalid table name (\"x\"): Name is not valid URL");

  // No length limit: a long name is the store's to refuse.
  for (size_t length : {size_t{249}, size_t{250}, size_t{10000}}) {
    EXPECT_TRUE(check_table_name(std::string(length, 'a')).has_value()) << length;
  }
}

TEST(TableNames, EntriesOfAListing) {
  struct Case {
    const char* entry;
    std::optional<std::string> table;
  };
  // One case-sensitive ".vexil" is removed from the end, so "a.b.vexil" keeps its inner period. An
  // entry that is nothing but the suffix would leave an empty name and gives none.
  const Case cases[] = {
      {"docs.vexil", "docs"},        {".vexil", std::nullopt},     {"a.b.vexil", "a.b"},
      {"notes.txt", std::nullopt},   {"docs.VEXIL", std::nullopt}, {"vexil", std::nullopt},
      {"x.vexil.bak", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(table_name_of_entry(c.entry), c.table) << c.entry;

  pv::objectstore::ListResult listing;
  listing.common_prefixes = {pv::objectstore::Path::parse("db/docs.vexil").value(),
                             pv::objectstore::Path::parse("db/.vexil").value(),
                             pv::objectstore::Path::parse("db/a.b.vexil").value()};
  pv::objectstore::ObjectMeta notes;
  notes.location = pv::objectstore::Path::parse("db/notes.txt").value();
  listing.objects = {notes};
  // Prefixes come before objects, each cut to its last path segment. Nothing is filtered here:
  // ".vexil" and "notes.txt" remain for table_name_of_entry to reject.
  EXPECT_EQ(list_dir_names(listing), (std::vector<std::string>{"docs.vexil", ".vexil", "a.b.vexil", "notes.txt"}));
}

TEST(QuoteLiteral, QuotesAreDoubled) {
  EXPECT_EQ(quote_literal("plain.txt"), "'plain.txt'");
  // The inner quote is doubled and the whole is wrapped in quotes; the accented bytes pass through
  // unchanged.
  EXPECT_EQ(quote_literal("l'été"), "'l''été'");
  EXPECT_EQ(quote_literal("x' OR '1'='1"), "'x'' OR ''1''=''1'");
  EXPECT_EQ(quote_literal(""), "''");
}

}  // namespace
}  // namespace vexildb
