/*
 * Pins the page table, an ordered map from field id and batch number to a pair of int64 numbers,
 * both in memory and as written to a file. Writing lays it out as a dense block, one row per field
 * id from a given offset to the largest id and one pair per batch, with zeros where there is no
 * entry. The block does not hold its own shape, so a load must be given the position, field range
 * and batch count that match the write.
 */
#include "vexil_file/page_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "pv/objectstore/memory.h"
#include "vexil_io/object_store.h"

namespace vexil_file::page_table {
namespace {

namespace os = pv::objectstore;
using pv::runtime::block_on;

// Writers over an in-memory store; a small part size makes the writer take
// a few bytes of each offer at a time.
struct Store {
  std::shared_ptr<os::InMemory> mem = os::InMemory::make();
  os::Path path = os::Path::parse("data/file.vexil").value();

  std::unique_ptr<vexil_io::ObjectWriter> writer(size_t part_size = 5 * 1024 * 1024) {
    vexil_io::object_writer::UploadSettings s;
    s.initial_upload_size = part_size;
    return std::make_unique<vexil_io::ObjectWriter>(mem, std::make_shared<const os::Path>(path), true, s);
  }
  // Shutdown comes first so that bytes still buffered in the writer are in the store before the
  // object is fetched.
  std::string finish(vexil_io::ObjectWriter& w) {
    EXPECT_TRUE(block_on(vexil_io::object_writer::object_writer_shutdown(w)).has_value());
    auto b = block_on(mem->get(path)).value();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

// `filler` lives in the coroutine frame, so the span over it stays valid while the write is
// suspended. `w` is held by reference and must outlive the task.
Task<vexil_core::Status> lead(vexil_io::ObjectWriter& w, size_t n) {
  std::string filler(n, 'p');
  co_return co_await vexil_io::encodings::write_all_bytes(
      w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(filler.data()), filler.size()));
}

// Copies rather than casts, because the bytes at `from` need not be aligned for int64. The
// division drops a trailing part of a cell, so the byte count has to be checked apart from the
// cells.
std::vector<int64_t> cells_of(const std::string& bytes, size_t from) {
  std::vector<int64_t> out((bytes.size() - from) / 8);
  std::memcpy(out.data(), bytes.data() + from, out.size() * 8);
  return out;
}

// Field 3 is left out and field 4 has no batch 1, so the written block needs filler for a whole
// row and for a single pair.
PageTable example() {
  PageTable t;
  page_table_set(t, 2, 0, 100, 10);
  page_table_set(t, 2, 1, 300, 5);
  page_table_set(t, 4, 0, 200, 7);
  return t;
}

TEST(PageTableTest, GetAndSet) {
  PageTable t = example();
  ASSERT_NE(page_table_get(t, 2, 1), nullptr);
  EXPECT_EQ(*page_table_get(t, 2, 1), (PageEntry{300, 5}));
  EXPECT_EQ(page_table_get(t, 2, 7), nullptr);
  EXPECT_EQ(page_table_get(t, 3, 0), nullptr);
  page_table_set(t, 2, 1, 900, 9);
  EXPECT_EQ(*page_table_get(t, 2, 1), (PageEntry{900, 9}));
  EXPECT_EQ(*page_table_get(t, 2, 0), (PageEntry{100, 10}));
  auto missing = page_for_field(t, "text", 3, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_EQ(missing.error().boxed()->display(), "No page info found for field: text, field_id=3 batch=0");
  EXPECT_EQ(page_for_field(t, "text", 4, 0).value(), (PageEntry{200, 7}));
  // Negative ids are ordinary keys in memory and sort before the others.
  page_table_set(t, -3, -1, 1, 2);
  EXPECT_EQ(t.begin()->first, -3);
  EXPECT_EQ(*page_table_get(t, -3, -1), (PageEntry{1, 2}));
}

TEST(PageTableTest, BlockLayout) {
  PageTable single;
  page_table_set(single, 0, 0, 40, 3);
  PageTable sparse;
  page_table_set(sparse, 0, 5, 11, 1);
  for (int b = 0; b < 3; ++b) page_table_set(sparse, 1, b, 20 + b, 2);
  struct Case {
    std::string name;
    PageTable table;
    int32_t offset;
    size_t part_size;
    std::vector<int64_t> cells;
  };
  // From offset 2 the example has 3 fields by 2 batches by 2 numbers, 12 cells or 96 bytes; offset
  // 0 puts two zero rows in front, making 20 cells. In the sparse table batch 5 of field 0 gives
  // both rows six batches, hence 24 cells. A part size of 7 is less than one 8-byte cell, so a
  // write can stop inside a cell and has to carry on from there.
  std::vector<Case> cases = {
      {"the 96-byte example", example(), 2, 5 << 20, {100, 10, 300, 5, 0, 0, 0, 0, 200, 7, 0, 0}},
      {"rows below the smallest field", example(), 0, 5 << 20, {0,   0, 0, 0, 0, 0, 0,   0, 100, 10,
                                                                300, 5, 0, 0, 0, 0, 200, 7, 0,   0}},
      {"a writer taking a few bytes at a time", example(), 2, 7, {100, 10, 300, 5, 0, 0, 0, 0, 200, 7, 0, 0}},
      {"one page", single, 0, 5 << 20, {40, 3}},
      {"batches beyond a field's last page", sparse, 0, 5 << 20, {0,  0, 0,  0, 0,  0, 0, 0, 0, 0, 11, 1,
                                                                  20, 2, 21, 2, 22, 2, 0, 0, 0, 0, 0,  0}},
  };
  for (const auto& c : cases) {
    Store store;
    auto w = store.writer(c.part_size);
    // With 1000 bytes in front, a write that returned 0 or the position after the block would be
    // noticed.
    ASSERT_TRUE(block_on(lead(*w, 1000)).has_value());
    auto pos = block_on(page_table_write(c.table, *w, c.offset));
    ASSERT_TRUE(pos.has_value()) << c.name << ": " << pos.error().display();
    EXPECT_EQ(pos.value(), 1000u) << c.name;
    const std::string bytes = store.finish(*w);
    EXPECT_EQ(bytes.size(), 1000 + 8 * c.cells.size()) << c.name;
    EXPECT_EQ(cells_of(bytes, 1000), c.cells) << c.name;
  }
}

TEST(PageTableTest, RefusedTablesLeaveTheWriterUntouched) {
  struct Case {
    std::string name;
    PageTable table;
    int32_t offset;
    std::string message;
  };
  // A field's row is its id minus the offset, so offset 3 would put field 2 at row -1. Both checks
  // come before the first byte is written, as the tell of 0 shows.
  std::vector<Case> cases = {
      {"empty", {}, 0, "empty page table"},
      {"offset above the smallest field", example(), 3, "field_id_offset 3 is greater than the minimum field_id 2"},
  };
  for (const auto& c : cases) {
    Store store;
    auto w = store.writer();
    auto r = block_on(page_table_write(c.table, *w, c.offset));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().boxed()->display(), c.message) << c.name;
    EXPECT_EQ(block_on(w->tell()).value(), 0u) << c.name;
  }
}

TEST(PageTableTest, LoadsWhatWasWrittenFromALocalFile) {
  auto dir = std::filesystem::temp_directory_path() / ("vexil-pt-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  auto store = vexil_io::object_store::new_local_object_store();
  auto path = os::Path::from_absolute_path(dir / "t.bin").value();
  auto w = block_on(vexil_io::object_store::object_store_create(store, path)).value();
  ASSERT_TRUE(block_on(lead(*w, 24)).has_value());
  // Offset 1 adds a zero row for field 1, and the load has to start at the same id or entries
  // would land on other fields. The block takes 4 * 2 * 16 = 128 bytes after the 24 in front, so
  // the file ends at 152; a load of 3 batches needs 192 and runs past it.
  auto pos = block_on(page_table_write(example(), *w, 1)).value();
  ASSERT_TRUE(block_on(vexil_io::object_writer::object_writer_shutdown(*w)).has_value());
  std::shared_ptr<const vexil_io::ObjectReader> reader(
      block_on(vexil_io::object_store::object_store_open(store, path)).value());

  auto loaded = block_on(page_table_load(reader, pos, 1, 4, 2));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  for (const auto& [field, batches] : example())
    for (const auto& [batch, entry] : batches) EXPECT_EQ(*page_table_get(loaded.value(), field, batch), entry);
  // Filler comes back as a present entry of zeros, so after a load a missing page is not a null
  // pointer, as it is in a table built by hand.
  EXPECT_EQ(*page_table_get(loaded.value(), 3, 1), (PageEntry{0, 0}));

  auto backwards = block_on(page_table_load(reader, pos, 4, 1, 2));
  ASSERT_FALSE(backwards.has_value());
  EXPECT_EQ(backwards.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_EQ(backwards.error().text(), "max_field_id 1 is less than min_field_id 4");
  // A geometry larger than the file is an error, not a read past the end.
  EXPECT_FALSE(block_on(page_table_load(reader, pos, 1, 4, 3)).has_value());
  // No batch: nothing is read, and every field id of the range is there
  // with no entries.
  auto none = block_on(page_table_load(reader, pos, 2, 5, 0));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  ASSERT_EQ(none.value().size(), 4u);
  for (int32_t field = 2; field <= 5; ++field) {
    ASSERT_EQ(none.value().count(field), 1u) << field;
    EXPECT_TRUE(none.value().at(field).empty()) << field;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil_file::page_table
