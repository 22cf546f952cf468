// The bytes the index files hold: the storage file's IVF model, the scalar
// codes and the rows of partitions written one after another.
#include <filesystem>

#include "vector_index_fixture.h"
#include "vexil/index/vector/builder/files.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil_io/scheduler_store.h"

namespace vexil::index::vector::testing {
namespace {

namespace vv = ::vexil_index::vector;

// Runs both asynchronous steps to completion with block_on, first the scheduler's open of the file
// and then the reader's try_open on it, so a test gets a ready reader back. Each error text is
// built only when its expectation fails.
std::shared_ptr<const vexil_file::v2::reader::FileReader> open_file(const std::filesystem::path& file) {
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto scheduler = vexil_io::scheduler::scan_scheduler_new(store, 1 << 20);
  auto f = block_on(vexil_io::scheduler::scan_scheduler_open_file(
      scheduler, pv::objectstore::Path::from_absolute_path(file).value()));
  EXPECT_TRUE(f) << f.error().display();
  auto r = block_on(vexil_file::v2::reader::FileReader::try_open(std::move(f).value(), std::nullopt,
                                                                 vexil_core::cache::metadata_cache_new(0)));
  EXPECT_TRUE(r) << r.error().display();
  return std::move(r).value();
}

// A partition's rows as the builder hands them to the quantizer: the
// vectors under "vec", then "_rowid".
col::RecordBatch partition_rows(std::vector<uint64_t> ids, std::shared_ptr<const col::FixedSizeListArray> vectors) {
  // Ids and vectors pair up by position, so there must be as many ids as vectors. The column names
  // matter: the tests pass "vec" to build_storage as the vector column.
  return col::RecordBatch::try_new(col::Schema::make({col::Field::make("vec", vectors->type(), true),
                                                      col::Field::make("_rowid", col::DataType::uint64(), true)}),
                                   {vectors, col::UInt64Array::from_values(std::move(ids))})
      .value();
}

// Writes three partitions with an empty one in the middle, then reads both files back. The empty
// partition must keep its place in the per-partition records although it adds no row.
TEST(VectorIndexFormat, PartitionsOfThreeNoneAndFiveRows) {
  auto dir = vexil::dataset::testing::scratch_dir("vecfmt");
  auto q_ops = quantizer_interface(QuantizerKind::Flat).value();
  auto s_ops = sub_index_interface(SubIndexKind::Flat);
  // Six values at width 2 make three centroids, one for each entry of sizes below.
  auto centroids = f32_vectors_of({0, 0, 1, 1, 2, 2}, 2);
  auto w = IndexFilesWriter::create(
      vexil_io::object_store::new_local_object_store(), pv::objectstore::Path::from_absolute_path(dir).value(),
      IndexPair{SubIndexKind::Flat, QuantizerKind::Flat}, s_ops, LDistance::L2, centroids);
  ASSERT_TRUE(w) << w.error().display();
  const std::vector<uint64_t> sizes = {3, 0, 5};
  // Runs on across partitions, so no id repeats: the first partition gets 100 to 102, the empty
  // one takes none and the last gets 103 to 107.
  uint64_t next_id = 100;
  for (uint64_t n : sizes) {
    std::vector<col::RecordBatch> storage;
    // An empty partition skips the quantizer and hands over an empty batch list. It still goes
    // through add_partition, because partitions are told apart by the order of the calls.
    if (n) {
      std::vector<uint64_t> ids;
      std::vector<float> v;
      for (uint64_t i = 0; i < n; ++i) {
        ids.push_back(next_id++);
        // Row i is the vector (i, i), pushed as two floats to match the quantizer's dimension of
        // 2.
        v.push_back(float(i));
        v.push_back(float(i));
      }
      auto vectors = f32_vectors_of(v, 2);
      storage = q_ops
                    ->build_storage(Quantizer(vv::FlatQuantizer{2, LDistance::L2}), "vec", partition_rows(ids, vectors),
                                    LDistance::L2)
                    .value();
    }
    ASSERT_TRUE(block_on(w.value()->add_partition(std::move(storage), std::nullopt, "")));
  }
  // Both files are opened only after this call has succeeded.
  ASSERT_TRUE(block_on(w.value()->finish("{\"dim\":2}")));

  auto aux = open_file(dir / "auxiliary.idx");
  // 3 + 0 + 5 rows from the three partitions.
  EXPECT_EQ(aux->num_rows(), 8u);
  auto buffer = block_on(aux->read_global_buffer(1));
  ASSERT_TRUE(buffer) << buffer.error().display();
  // The buffer is compared whole, so a change in the order, the width or the number of the encoded
  // values fails here, even if a reader could still make sense of it.
  const std::vector<uint8_t> golden = {0x12, 0x03, 0x00, 0x03, 0x03, 0x1A, 0x03, 0x03, 0x00, 0x05};
  EXPECT_EQ(std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size()), golden);
  auto index = open_file(dir / "index.idx");
  // With the flat sub-index the index file carries only a schema and its metadata; the rows are
  // all in the storage file.
  EXPECT_EQ(index->num_rows(), 0u);
  ASSERT_EQ(index->metadata()->file_schema->fields.size(), 1u);
  EXPECT_EQ(index->metadata()->file_schema->fields[0].name, "__flat_marker");
  // One empty text for each partition, the empty one included, so the list's length is the
  // partition count and not the count of partitions with rows.
  EXPECT_EQ(index->metadata()->file_schema->metadata.at("vexil:flat"), "[\"\",\"\",\"\"]");
  std::filesystem::remove_all(dir);
}

// Each partition's entry under the sub-index key is the text its index part
// carries once that part was read, also when the part holds no graph row;
// a part that was not read gives the empty text.
TEST(VectorIndexFormat, SubIndexTextsFollowTheIndexPartsRead) {
  auto dir = vexil::dataset::testing::scratch_dir("vecfmt-hnsw");
  auto q_ops = quantizer_interface(QuantizerKind::Flat).value();
  auto s_ops = sub_index_interface(SubIndexKind::Hnsw, HnswBuildParams{});
  auto w = IndexFilesWriter::create(
      vexil_io::object_store::new_local_object_store(), pv::objectstore::Path::from_absolute_path(dir).value(),
      IndexPair{SubIndexKind::Hnsw, QuantizerKind::SQ}, s_ops, LDistance::L2, f32_vectors_of({0, 0, 1, 1}, 2));
  ASSERT_TRUE(w) << w.error().display();
  auto storage = q_ops->build_storage(Quantizer(vv::FlatQuantizer{2, LDistance::L2}), "vec",
                                      partition_rows({7}, f32_vectors_of({0.5f, 0.5f}, 2)), LDistance::L2);
  ASSERT_TRUE(storage) << storage.error().display();
  // Here the storage and index parts are added by separate calls, storage first for each
  // partition, where the other tests use add_partition.
  ASSERT_TRUE(block_on(w.value()->add_storage(storage.value())));
  // A batch with the stored schema but no rows still counts as an index part that was read, so its
  // text has to be kept.
  ASSERT_TRUE(block_on(
      w.value()->add_index(col::RecordBatch::new_empty(s_ops->stored_schema()), "{\"entry_point\":0}")));
  // The second partition has neither storage rows nor an index part. The text passed beside
  // std::nullopt must not reach the file.
  ASSERT_TRUE(block_on(w.value()->add_storage({})));
  ASSERT_TRUE(block_on(w.value()->add_index(std::nullopt, "ignored")));
  ASSERT_TRUE(block_on(w.value()->finish("{\"dim\":2}")));

  auto index = open_file(dir / "index.idx");
  EXPECT_EQ(index->num_rows(), 0u);
  // Each text is stored as a JSON string inside the array, not as a nested object, which is why
  // its quotes are escaped once more.
  EXPECT_EQ(index->metadata()->file_schema->metadata.at("vexil:hnsw"), "[\"{\\\"entry_point\\\":0}\",\"\"]");
  // The two models count separately: the first partition has one storage row but no graph row, so
  // its lengths are 1 and 0.
  EXPECT_EQ(w.value()->index_model().lengths, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(w.value()->storage_model().lengths, (std::vector<uint32_t>{1, 0}));
  std::filesystem::remove_all(dir);
}

// A failure on the index file's side (centroids without a tensor type)
// comes before either file is finished: no storage file is left behind.
TEST(VectorIndexFormat, AFailedIndexFileLeavesNoFinishedStorageFile) {
  auto dir = vexil::dataset::testing::scratch_dir("vecfmt-fail");
  auto q_ops = quantizer_interface(QuantizerKind::Flat).value();
  auto s_ops = sub_index_interface(SubIndexKind::Flat);
  // Int32 centroids are accepted by create and by both add_partition calls; the error shows up
  // only in finish.
  auto centroids = vexil_arrow::fixed_size_list_from_values(col::Int32Array::from_values({0, 0, 1, 1}), 2).value();
  auto storage = q_ops->build_storage(Quantizer(vv::FlatQuantizer{2, LDistance::L2}), "vec",
                                      partition_rows({7}, f32_vectors_of({0.5f, 0.5f}, 2)), LDistance::L2);
  ASSERT_TRUE(storage) << storage.error().display();
  auto w = IndexFilesWriter::create(
      vexil_io::object_store::new_local_object_store(), pv::objectstore::Path::from_absolute_path(dir).value(),
      IndexPair{SubIndexKind::Flat, QuantizerKind::Flat}, s_ops, LDistance::L2, centroids);
  ASSERT_TRUE(w) << w.error().display();
  // This partition stores a row, so finish cannot be refused for having no rows and the centroid
  // type is what makes it fail.
  ASSERT_TRUE(block_on(w.value()->add_partition(storage.value(), std::nullopt, "")));
  ASSERT_TRUE(block_on(w.value()->add_partition({}, std::nullopt, "")));
  auto done = block_on(w.value()->finish("{\"dim\":2}"));
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().display().find("pb tensor type not supported"), std::string::npos) << done.error().display();
  EXPECT_FALSE(std::filesystem::exists(dir / "auxiliary.idx"));
  EXPECT_FALSE(std::filesystem::exists(dir / "index.idx"));
  std::filesystem::remove_all(dir);
}

// Partitions none of which stores a row give no index: finishing is
// refused and neither file is finished.
TEST(VectorIndexFormat, PartitionsWithoutAnyStoredRowAreRefused) {
  auto dir = vexil::dataset::testing::scratch_dir("vecfmt-none");
  auto s_ops = sub_index_interface(SubIndexKind::Flat);
  auto w = IndexFilesWriter::create(
      vexil_io::object_store::new_local_object_store(), pv::objectstore::Path::from_absolute_path(dir).value(),
      IndexPair{SubIndexKind::Flat, QuantizerKind::Flat}, s_ops, LDistance::L2, f32_vectors_of({0, 0, 1, 1}, 2));
  ASSERT_TRUE(w) << w.error().display();
  // Two empty partitions match the two centroids, so the missing rows are the only thing wrong
  // with this input.
  for (int p = 0; p < 2; ++p) ASSERT_TRUE(block_on(w.value()->add_partition({}, std::nullopt, "")));
  auto done = block_on(w.value()->finish("{\"dim\":2}"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(done.error().message(), "no partition of the index holds a stored row");
  EXPECT_FALSE(std::filesystem::exists(dir / "auxiliary.idx"));
  EXPECT_FALSE(std::filesystem::exists(dir / "index.idx"));
  std::filesystem::remove_all(dir);
}

// With bounds 0 to 1 and 8 bits, a value scales by 255. So 0.5 gives 127.5, which rounds up to
// 128, while -0.5 clamps to 0 and 1.5 clamps to 255.
TEST(VectorIndexFormat, ScalarCodesClampAndRoundHalvesUp) {
  auto q_ops = quantizer_interface(QuantizerKind::SQ, std::nullopt, SQBuildParams{}).value();
  vv::ScalarQuantizer sq;
  // Matches the single five-value vector below, so one row covers both clamps, both bounds and the
  // half.
  sq.dim = 5;
  sq.num_bits = 8;
  sq.bounds = vv::Range{0, 1};
  auto vectors = f32_vectors_of({-0.5f, 0, 0.5f, 1, 1.5f}, 5);
  auto batches = q_ops->build_storage(Quantizer(sq), "vec", partition_rows({7}, vectors), LDistance::L2);
  ASSERT_TRUE(batches) << batches.error().display();
  ASSERT_EQ(batches->size(), 1u);
  auto codes = col::downcast<col::FixedSizeListArray>(batches->front().column_by_name("__sq_code"));
  ASSERT_TRUE(codes);
  // With one row in the batch, the list's flat values are exactly that row's five codes.
  auto bytes = col::as_primitive<col::UInt8Type>(*codes->visible_values())->values();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{0, 0, 128, 255, 255}));
  // Round trip: the metadata text alone must be enough to rebuild a quantizer equal to the one
  // that wrote it.
  auto meta = q_ops->metadata_text(Quantizer(sq));
  ASSERT_TRUE(meta);
  auto back = q_ops->from_metadata(*meta, LDistance::L2);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<vv::ScalarQuantizer>(back->value()), sq);
}

}  // namespace
}  // namespace vexil::index::vector::testing
