/*
 * Round trips batches through index file stores and checks row ranges, numbered chunks, column
 * projection, schema metadata, copies between stores and errors for damaged or missing files. Most
 * tests go through write_file, which creates a file, appends, closes the writer and only then
 * opens the name for reading. Values from int_batch equal their row number when batches are laid
 * end to end, so expected results follow from positions. Each TempDir is declared before the
 * stores in it, so it is destroyed after them.
 */
#include <gtest/gtest.h>

#include "test_util.h"

namespace vexil_index::scalar {
namespace {

using namespace testing;

// int_batch(3, 5) holds the values 3 to 7. Row addresses start at 0 again in each batch, so across
// several batches `_rowid` repeats and only `value` identifies a row.
RecordBatch int_batch(int64_t start, int64_t n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = int32_t(start + i);
  return pair_batch(col::Int32Array::from_values(v), addresses(size_t(n), 0));
}

// The schema comes from batches[0], so the list must hold at least one batch.
std::shared_ptr<const IndexFileReader> write_file(IndexFileStoreRef store, const std::string& name,
                                                  const std::vector<RecordBatch>& batches) {
  auto w = wait(store->create_file(name, batches[0].schema())).value();
  uint64_t last = 0;
  for (const auto& b : batches) {
    auto pos = wait(w->append_batch(b)).value();
    // Positions may repeat but must not go backwards from one append to the next.
    EXPECT_GE(pos, last);
    last = pos;
  }
  EXPECT_TRUE(wait(w->close()).has_value());
  return wait(store->open_file(name)).value();
}

TEST(IndexStoreTest, ReadsRowsAndChunksAtTheEdges) {
  TempDir dir;
  auto store = local_store(dir, "idx");
  auto r = write_file(store, "f.vexil", {int_batch(0, 3), int_batch(3, 5)});
  EXPECT_EQ(r->row_count(), 8u);
  EXPECT_EQ(wait(r->stored_batch_count()).value(), 2u);

  // The projection names one column, yet both come back: it is not applied when start equals end.
  auto empty = wait(r->read_rows(4, 4, std::vector<std::string>{"value"})).value();
  EXPECT_EQ(empty.num_rows(), 0);
  EXPECT_EQ(empty.num_columns(), 2u) << "an empty range keeps the full schema";

  // A range across both stored batches comes back as one batch.
  auto mid = wait(r->read_rows(1, 7, std::nullopt)).value();
  // The end is exclusive: rows 1 and 2 come from the first stored batch, rows 3 to 6 from the
  // second.
  ASSERT_EQ(mid.num_rows(), 6);
  auto* v = col::as_primitive<col::Int32Type>(*mid.column(0));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v->value(i), i + 1);

  struct Case {
    uint64_t n, size;
    int64_t rows;
    int32_t first;
  };
  // Chunk n starts at row n * size and is cut at the row count, whatever the stored batches are.
  // Chunk 2 of size 3 starts at row 6 and has two rows left of 8; chunk 3 would start at 9 and is
  // empty, not an error.
  for (auto c : std::vector<Case>{{0, 3, 3, 0}, {2, 3, 2, 6}, {3, 3, 0, 0}, {100, 3, 0, 0}, {0, 100, 8, 0}}) {
    auto b = wait(r->read_chunk(c.n, c.size)).value();
    EXPECT_EQ(b.num_rows(), c.rows) << c.n << "/" << c.size;
    if (c.rows) EXPECT_EQ(col::as_primitive<col::Int32Type>(*b.column(0))->value(0), c.first);
  }

  auto proj = wait(r->read_rows(0, 2, std::vector<std::string>{"_rowid"})).value();
  ASSERT_EQ(proj.num_columns(), 1u);
  EXPECT_EQ(proj.schema()->field(0).name(), "_rowid");
  EXPECT_FALSE(wait(r->read_rows(0, 2, std::vector<std::string>{"nope"})).has_value());
  // Unlike a chunk number past the end, an explicit range is not shortened to fit.
  EXPECT_FALSE(wait(r->read_rows(0, 9, std::nullopt)).has_value()) << "a range past the end is refused";
}

TEST(IndexStoreTest, MetadataOnCloseReplacesKeys) {
  TempDir dir;
  auto store = local_store(dir, "idx");
  auto b = int_batch(0, 2);
  // `batch_size` is given here and again at close, `keep` only here. Closing merges key by key:
  // the later value wins and untouched keys survive.
  auto schema = col::Schema::make(b.schema()->fields(), {{"batch_size", "1"}, {"keep", "x"}});
  auto w = wait(store->create_file("m.vexil", schema)).value();
  ASSERT_TRUE(wait(w->append_batch(b)).has_value());
  ASSERT_TRUE(wait(w->close_with_metadata({{"batch_size", "4096"}})).has_value());
  auto r = wait(store->open_file("m.vexil")).value();
  EXPECT_EQ(r->schema()->metadata().at("batch_size"), "4096");
  EXPECT_EQ(r->schema()->metadata().at("keep"), "x");
}

TEST(IndexStoreTest, CopiesWithinAStoreAndRewritesIntoAnother) {
  TempDir dir;
  auto src = local_store(dir, "a");
  write_file(src, "big.vexil", {int_batch(0, 10000)});

  // Same object store: the object is copied as it is (one stored batch).
  auto same = local_store(dir, "b", src.get());
  // A rewrite would leave three stored batches, so a count of one shows which way the copy went.
  ASSERT_TRUE(wait(src->copy_file("big.vexil", same)).has_value());
  EXPECT_EQ(wait(wait(same->open_file("big.vexil")).value()->stored_batch_count()).value(), 1u);

  // Another object store: rewritten 4096 rows at a time.
  auto other = memory_store("c");
  ASSERT_TRUE(wait(src->copy_file("big.vexil", other)).has_value());
  auto r = wait(other->open_file("big.vexil")).value();
  EXPECT_EQ(r->row_count(), 10000u);
  ASSERT_EQ(wait(r->stored_batch_count()).value(), 3u);
  std::vector<int64_t> sizes;
  // Chunks are cut by row number, so these sizes alone would not reveal the stored layout; the
  // count above does.
  for (uint64_t n = 0; n < 3; ++n) sizes.push_back(wait(r->read_chunk(n, 4096)).value().num_rows());
  EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 1808}));
  auto last = wait(r->read_rows(9999, 10000, std::nullopt)).value();
  EXPECT_EQ(col::as_primitive<col::Int32Type>(*last.column(0))->value(0), 9999);
}

TEST(IndexStoreTest, DamagedAndMissingFilesAreErrors) {
  TempDir dir;
  auto store = local_store(dir, "idx");
  EXPECT_EQ(wait(store->open_file("missing.vexil")).error().kind(), vexil_core::ErrorKind::NotFound);

  write_file(store, "ok.vexil", {int_batch(0, 5), int_batch(5, 5)});
  const auto path = dir.path() / "idx" / "ok.vexil";
  const auto size = fs::file_size(path);
  std::string bytes(size, '\0');
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_EQ(std::fread(bytes.data(), 1, size, f), size);
    std::fclose(f);
  }
  auto put = [&](const std::string& name, const std::string& content) {
    std::FILE* f = std::fopen((dir.path() / "idx" / name).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
  put("short.vexil", bytes.substr(0, 10));
  put("tail.vexil", bytes.substr(0, size - 1));
  std::string flipped = bytes;
  // XOR with a nonzero mask changes the byte whatever it held, so the damage never depends on the
  // file's contents.
  flipped[size - 20] ^= 0x7f;  // the schema offset
  put("footer.vexil", flipped);
  std::string body = bytes;
  body[40] ^= 0x55;  // inside the first segment
  put("body.vexil", body);
  for (const char* name : {"short.vexil", "tail.vexil", "footer.vexil"})
    EXPECT_FALSE(wait(store->open_file(name)).has_value()) << name;
  // Three outcomes pass: the open fails, the read fails, or ten rows come back. The values
  // themselves are not compared.
  auto r = wait(store->open_file("body.vexil"));
  if (r) {
    auto rows = wait(r.value()->read_rows(0, 10, std::nullopt));
    if (rows) EXPECT_EQ(rows.value().num_rows(), 10) << "a damaged segment either fails or keeps its shape";
  }
}

}  // namespace
}  // namespace vexil_index::scalar
