/*
 * Reads IVF index data back from its stored forms: a buffer index kept as decimal text, a
 * serialized model, a first-format file and a v2 file of quantized rows. FirstFormatFile and
 * AuxiliaryFile write real files into a temporary directory and open them again, with settings for
 * wrong keys, offsets or rows. In both, rows are written first, then the model, then the metadata,
 * and finish comes last. Loading goes from the metadata to the model, and in the v2 file the
 * model's offsets and lengths then select the rows of a partition.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/vector/ivf/quantization_storage.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_io/huge_pages.h"
#include "vexil_io/scheduler.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::vector::ivf::storage {
namespace {

using namespace vector::testing;
namespace fs = std::filesystem;

// Runs a task to completion on the calling thread's behalf and hands out its result, so the tests
// can stay plain functions around asynchronous file calls.
template <class T>
T wait(pv::runtime::Task<T> t) {
  return pv::runtime::block_on(std::move(t));
}

// One leading plus is accepted, but no minus, blank or trailing text. The largest index is
// 4294967295, the top of uint32_t; one more is reported as too large and not wrapped to 0. A lone
// plus counts as an invalid digit, not as an empty string.
TEST(IvfBufferIndex, ParsesUnsignedDecimal) {
  struct Case {
    std::string value;
    std::optional<uint32_t> index;
    std::string reason;
  };
  const Case cases[] = {
      {"7", 7, ""},
      {"+12", 12, ""},
      {"4294967295", 4294967295u, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1x", std::nullopt, "invalid digit found in string"},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = parse_ivf_buffer_index(c.value);
    if (c.index) {
      ASSERT_TRUE(r) << c.value << ": " << error_text(r);
      EXPECT_EQ(*r, *c.index);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
      EXPECT_EQ(r.error().message(), "Failed to decode IVF metadata: " + c.reason) << c.value;
    }
  }
}

// Bytes that do not decode give an IO error, whereas the index text tested above gives an Index
// error. Callers can tell the two failures apart by kind.
TEST(IvfBufferIndex, BufferBytesDecodeOrFailAsIo) {
  IvfModel m;
  m.centroids = f32_vectors({1, 2, 3, 4}, 2);
  m.add_partition(3);
  m.add_partition(4);
  auto bytes = ivf_model_to_pb(m)->encode();
  auto back = ivf_model_from_buffer(pv::Bytes::from_vector(bytes));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->offsets, m.offsets);
  EXPECT_EQ(floats(*back->centroids->visible_values()), (std::vector<float>{1, 2, 3, 4}));
  const uint8_t junk[] = {0x0a, 0xff, 0xff, 0xff};
  auto bad = ivf_model_from_buffer(pv::Bytes::copy_from(std::span<const uint8_t>(junk, sizeof junk)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::IO);
}

// The directory name depends only on the process id, and both constructor and destructor delete
// it. Two objects alive at once in one process would therefore destroy each other's file, so the
// tests create them one after another.
struct FirstFormatFile {
  fs::path dir;
  vexil_io::ObjectStore store = vexil_io::object_store::new_local_object_store();
  pv::objectstore::Path path;
  // First rows of the partitions when set; else each follows the last.
  std::optional<std::vector<uint64_t>> offsets;

  FirstFormatFile() {
    dir = fs::temp_directory_path() / ("vexil_ivf_v1_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = pv::objectstore::Path::from_absolute_path(dir / "index.idx").value();
  }
  ~FirstFormatFile() { fs::remove_all(dir); }

  // A file of a few rows with the model written between its batches, or
  // with a metadata value of our own.
  void write(const IvfModel* model, std::optional<std::string> value = std::nullopt) {
    // The three rows only give the file some content. They need not match the partition lengths of
    // the model, since these tests load the model and no partitions.
    auto batch = batch_of({{"_rowid", row_ids({1, 2, 3})}});
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*batch.schema()).value();
    auto w = wait(vexil_file::writer::FileWriter::try_new(store, path, engine, {},
                                                          vexil_table::format::first_format_schema_manifest()))
                 .value();
    // The ASSERT macros return from the enclosing function, which is why write returns void and
    // load, which returns a Result, passes errors on instead. A failure here ends write, not the
    // test that called it.
    ASSERT_TRUE(wait(w->write({batch})));
    if (model) ASSERT_TRUE(wait(write_ivf_model(std::make_shared<const IvfModel>(*model), *w)));
    // Comes after write_ivf_model, which records a value under this same key, and before finish.
    // With neither model nor value the file has no such key.
    if (value) w->add_metadata(std::string(kIvfMetadataKey), *value);
    ASSERT_TRUE(wait(w->finish()));
  }

  Result<IvfModel> load() {
    auto r = wait(vexil_table::format::open_self_described_file(store, path, nullptr));
    if (!r) return pv::Err(std::move(r).error());
    return wait(load_ivf_model(std::make_shared<const vexil_file::reader::FileReader>(std::move(r).value())));
  }
};

TEST(IvfModelFile, FirstFormatRoundTrip) {
  IvfModel m;
  m.centroids = f32_vectors(gaussian(8 * 600, 5), 8);  // longer than one block
  // Lengths run through 0 to 6 again and again, so empty partitions are covered among the 600.
  for (uint32_t i = 0; i < 600; ++i) m.add_partition(i % 7);
  // A model without centroids must come back with a null pointer, not with an empty array; the
  // bool comparison below checks this.
  IvfModel without = m;
  without.centroids = nullptr;
  for (const IvfModel* model : {&m, &without}) {
    FirstFormatFile f;
    f.write(model);
    auto back = f.load();
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(back->offsets, model->offsets);
    EXPECT_EQ(back->lengths, model->lengths);
    ASSERT_EQ(bool(back->centroids), bool(model->centroids));
    if (model->centroids)
      EXPECT_EQ(floats(*back->centroids->visible_values()), floats(*model->centroids->visible_values()));
  }
}

TEST(IvfModelFile, FirstFormatMetadataValues) {
  struct Case {
    std::optional<std::string> value;
    std::string message;  // empty: loads
  };
  // No model is written in these cases, so the value alone decides the error: no key, no
  // pb_position member, text after the object, a negative position, and a position far past the
  // end of this small file.
  const Case cases[] = {
      {std::nullopt, "vexil:ivf not found during search"},
      {"{\"other\":1}", "Failed to parse IVF metadata: "},
      {"{\"pb_position\":0} x", "Failed to parse IVF metadata: "},
      {"{\"pb_position\":-1}", "Failed to parse IVF metadata: "},
      {"{\"pb_position\":99999999}", "file size is too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    FirstFormatFile f;
    f.write(nullptr, c.value);
    auto r = f.load();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  // White space and extra members around a good position are accepted:
  // the same file, its value rewritten with both, loads the same model.
  FirstFormatFile f;
  IvfModel m;
  m.add_partition(2);
  m.add_partition(5);
  f.write(&m);
  auto first = f.load();
  ASSERT_TRUE(first) << error_text(first);
  auto opened = wait(vexil_table::format::open_self_described_file(f.store, f.path, nullptr));
  ASSERT_TRUE(opened) << error_text(opened);
  const auto& meta = opened->schema().metadata;
  auto stored = meta.find(std::string(kIvfMetadataKey));
  ASSERT_NE(stored, meta.end());
  // A copy is taken because the text is edited below; the metadata it comes from belongs to the
  // opened file and stays untouched.
  std::string padded = stored->second;
  // The insertion below goes just before the last character, which yields a valid object only if
  // that character is the closing brace.
  ASSERT_EQ(padded.back(), '}') << padded;
  padded.insert(padded.size() - 1, ", \"version\": 2, \"note\": {\"a\": [1]}");
  padded = " \n" + padded + " \t\n";
  // The position inside the padded text was recorded for the earlier file. It still fits because
  // the same rows and the same model are written again, which puts the model at the same place; a
  // different model or batch here would break that.
  f.write(&m, padded);
  auto again = f.load();
  ASSERT_TRUE(again) << padded << ": " << error_text(again);
  EXPECT_EQ(again->offsets, m.offsets);
  EXPECT_EQ(again->lengths, m.lengths);
}

// An auxiliary file of flat vectors: rows of partitions one after another,
// the model in a global buffer, the keys as the index build writes them.
struct AuxiliaryFile {
  // As with the first-format fixture, the name is fixed per process, so only one object may be
  // alive at a time. Its prefix differs, which keeps the two fixtures apart.
  fs::path dir;
  vexil_io::ObjectStore store = vexil_io::object_store::new_local_object_store();
  pv::objectstore::Path path;
  // First rows of the partitions when set; else each follows the last.
  std::optional<std::vector<uint64_t>> offsets;

  AuxiliaryFile() {
    dir = fs::temp_directory_path() / ("vexil_ivf_aux_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = pv::objectstore::Path::from_absolute_path(dir / "auxiliary.idx").value();
  }
  ~AuxiliaryFile() { fs::remove_all(dir); }

  // `keys` replace the defaults; a value of "-" leaves the key out.
  // `rows` replace the five flat vectors.
  void write(std::vector<uint32_t> lengths, std::map<std::string, std::string> keys = {},
             std::optional<col::RecordBatch> rows = std::nullopt) {
    // By default row i has id 10 + i and the vector (i, i), so a loaded partition can be
    // recognised by its ids.
    auto batch = rows ? *rows
                      : batch_of({{"_rowid", row_ids({10, 11, 12, 13, 14})},
                                  {"flat", f32_vectors({0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, 2)}});
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*batch.schema()).value();
    auto ow = wait(vexil_io::object_store::object_store_create(store, path)).value();
    auto w = vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(ow), engine, {}).value();
    ASSERT_TRUE(wait(w->write_batch(batch)));
    // The lengths are not compared with the number of rows. Tests rely on this to describe
    // partitions that reach past the file.
    IvfModel m;
    // One two-dimensional zero centroid per partition: the count has to fit the lengths, while the
    // values play no part in these tests.
    m.centroids = f32_vectors(std::vector<float>(2 * lengths.size(), 0), 2);
    for (uint32_t l : lengths) m.add_partition(l);
    // Replaces the running starts that add_partition produced, so it has to follow the loop. A
    // test must set the field before it calls write.
    if (offsets) m.offsets = *offsets;
    auto bytes = ivf_model_to_pb(m)->encode();
    // The index returned here becomes the decimal text under vexil:ivf, so the buffer has to be
    // appended before the keys are put together.
    auto index = wait(w->append_global_buffer(pv::Bytes::from_vector(bytes)));
    ASSERT_TRUE(index);
    // The storage metadata is a JSON list whose one element is itself JSON text, hence the double
    // escaping. Readers get the inner text, {"dim":2}.
    std::map<std::string, std::string> all = {
        {"distance_type", "L2"}, {"vexil:ivf", std::to_string(*index)}, {"storage_metadata", "[\"{\\\"dim\\\":2}\"]"}};
    // Overrides are merged first and left out afterwards, so "-" removes a default key as well as
    // replacing its value would.
    for (auto& [k, v] : keys) all[k] = v;
    for (auto& [k, v] : all)
      if (v != "-") w->insert_schema_metadata(k, v);
    ASSERT_TRUE(wait(w->finish()));
  }

  Result<vector::storage::IvfQuantizationStorageRef> open() {
    // Goes through the scheduler, the file and the v2 reader to the storage, and returns the first
    // error met, so a test can examine a refusal from any of these layers the same way.
    auto shared = std::make_shared<const vexil_io::ObjectStore>(store);
    auto sstore = vexil_io::scheduler::scheduler_store(shared);
    auto scheduler = vexil_io::scheduler::scan_scheduler_new(sstore, 1 << 20);
    auto file = wait(vexil_io::scheduler::scan_scheduler_open_file(scheduler, path));
    if (!file) return pv::Err(std::move(file).error());
    auto reader = wait(vexil_file::v2::reader::FileReader::try_open(std::move(file).value(), std::nullopt,
                                                                    vexil_core::cache::metadata_cache_new(0)));
    if (!reader) return pv::Err(std::move(reader).error());
    return wait(vector::storage::open_ivf_quantization_storage(std::move(reader).value()));
  }
};

TEST(IvfQuantizationStorage, LoadsEveryPartitionAsBuilt) {
  AuxiliaryFile f;
  // The other name for the distance must be understood as L2, which the check after opening
  // confirms.
  f.write({2, 0, 3}, {{"distance_type", "EUCLIDEAN"}});
  auto s = f.open();
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ((*s)->distance_type, DistanceType::L2);
  const size_t expected[] = {2, 0, 3};
  for (uint64_t p = 0; p < 3; ++p) {
    auto batch = wait(vector::storage::load_partition_batch(*s, p));
    ASSERT_TRUE(batch) << error_text(batch);
    // The batch carries the element taken out of the stored list, not the list itself.
    EXPECT_EQ(batch->schema()->metadata().at("storage_metadata"), "{\"dim\":2}");
    auto flat = wait(vector::storage::load_flat_quantization_partition(*s, p));
    ASSERT_TRUE(flat) << error_text(flat);
    EXPECT_EQ((*flat)->len(), expected[p]);
  }
  // Lengths 2 and 0 come before partition 2, so it starts at row 2 and holds ids 12, 13 and 14.
  auto third = wait(vector::storage::load_partition_batch(*s, 2));
  auto* ids = col::as_primitive<col::UInt64Type>(*third->column_by_name("_rowid"));
  EXPECT_EQ(std::vector<uint64_t>(ids->values().begin(), ids->values().end()), (std::vector<uint64_t>{12, 13, 14}));
  // There are three partitions, 0 to 2; index 3 must give an error and not an empty batch.
  EXPECT_FALSE(wait(vector::storage::load_partition_batch(*s, 3)));
}

// A partition's 8-bit codes of at least one huge page come back as views of
// a read buffer that starts on a 2 MB boundary (a graph walk reads them at
// random), each byte as written; a small partition's come back alike.
TEST(IvfQuantizationStorage, LargeCodeColumnsArePlacedForRandomReads) {
  using vexil_io::kHugePageBytes;
  // 2 MB in rows of 64 bytes is 32768 rows, and 1000 more make 33768. Taking away the small
  // partition's 7 leaves 33761 rows or 2160704 bytes, still more than one huge page, while the
  // small one has 448 bytes.
  constexpr size_t dim = 64, rows = kHugePageBytes / dim + 1000, small = 7;
  std::vector<uint8_t> codes(rows * dim);
  // The product alone repeats every 256 bytes, so data displaced by that much would compare equal.
  // Mixing in the shifted index makes such an error visible.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t((i * 131) ^ (i >> 9));
  std::vector<uint64_t> ids(rows);
  for (size_t i = 0; i < rows; ++i) ids[i] = 1000 + i;
  auto list = *col::FixedSizeListArray::from_values(col::UInt8Array::from_values(codes), int32_t(dim));
  AuxiliaryFile f;
  // The small partition goes first, so the large one begins 448 bytes into the column. Its
  // alignment in memory then cannot follow simply from starting where the column starts.
  f.write({uint32_t(small), uint32_t(rows - small)}, {}, batch_of({{"_rowid", row_ids(ids)}, {"__sq_code", list}}));
  auto s = f.open();
  ASSERT_TRUE(s) << error_text(s);
  const size_t firsts[] = {0, small}, lens[] = {small, rows - small};
  for (uint64_t p = 0; p < 2; ++p) {
    auto batch = wait(vector::storage::load_partition_batch(*s, p));
    ASSERT_TRUE(batch) << error_text(batch);
    ASSERT_EQ(size_t(batch->num_rows()), lens[p]);
    auto read = col::downcast<col::FixedSizeListArray>(batch->column_by_name("__sq_code"));
    ASSERT_TRUE(read);
    auto bytes = col::downcast<col::UInt8Array>(read->visible_values());
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->values().size(), lens[p] * dim);
    // The expected bytes start at the partition's first row times 64: 0 for the small partition
    // and 448 for the large one.
    EXPECT_TRUE(std::equal(bytes->values().begin(), bytes->values().end(), codes.begin() + firsts[p] * dim)) << p;
    auto* got = col::as_primitive<col::UInt64Type>(*batch->column_by_name("_rowid"));
    EXPECT_EQ(got->values()[0], 1000 + firsts[p]);
    // Placement is required only of the large partition; for the small one just the content is
    // checked.
    if (p == 1)
      EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes->values().data()) % kHugePageBytes, 0u)
          << "the large partition's codes start on a huge page";
  }
}

// An empty partition reads nothing, so where its range starts does not
// matter; a partition with rows must lie inside the file.
TEST(IvfQuantizationStorage, EmptyPartitionsReadNothingWhereverTheyStart) {
  AuxiliaryFile f;
  // Partition 1 starts at row 9 of a five-row file but has length 0, so it must load. Partition 2
  // covers rows 3 to 6, and rows 5 and 6 do not exist, so it must fail.
  f.offsets = std::vector<uint64_t>{0, 9, 3};
  f.write({3, 0, 4});
  auto s = f.open();
  ASSERT_TRUE(s) << error_text(s);
  auto empty = wait(vector::storage::load_partition_batch(*s, 1));
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_EQ(empty->num_rows(), 0);
  // Even without rows, the batch keeps both columns and the storage metadata, so the flat loader
  // can work on it like on any other partition.
  EXPECT_EQ(empty->schema()->fields().size(), 2u);
  EXPECT_EQ(empty->schema()->metadata().at("storage_metadata"), "{\"dim\":2}");
  auto flat = wait(vector::storage::load_flat_quantization_partition(*s, 1));
  ASSERT_TRUE(flat) << error_text(flat);
  EXPECT_EQ((*flat)->len(), 0u);
  auto past = wait(vector::storage::load_partition_batch(*s, 2));
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().display().find("past the 5 rows of the file"), std::string::npos) << past.error().display();
}

TEST(IvfQuantizationStorage, HostileFilesGiveErrors) {
  struct Case {
    std::string name;
    std::vector<uint32_t> lengths;
    std::map<std::string, std::string> keys;
    std::string message;
    bool at_load = false;
  };
  // The first case removes two keys and expects the distance to be named, which fixes the order of
  // the checks. An empty message accepts any error text, since searching for an empty string
  // succeeds at once.
  const Case cases[] = {
      {"no distance", {5}, {{"distance_type", "-"}, {"storage_metadata", "-"}}, "distance_type not found"},
      {"bad distance", {5}, {{"distance_type", "manhattan"}}, "Metric type 'manhattan' is not supported"},
      {"no model", {5}, {{"vexil:ivf", "-"}}, "vexil:ivf not found"},
      {"buffer past the table", {5}, {{"vexil:ivf", "9"}}, ""},
      {"model not a number", {5}, {{"vexil:ivf", "x"}}, "invalid digit found in string"},
      {"no storage metadata", {5}, {{"storage_metadata", "-"}}, "storage_metadata not found"},
      {"metadata object", {5}, {{"storage_metadata", "{}"}}, ""},
      // An empty list opens; the first partition load fails.
      {"empty metadata list", {2, 3}, {{"storage_metadata", "[]"}}, "holds no quantizer metadata", true},
      {"partition past the file", {2, 9}, {}, "past the 5 rows of the file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuxiliaryFile f;
    f.write(c.lengths, c.keys);
    auto s = f.open();
    // These files must open, with the error held back until rows are requested. Partition 1 is
    // loaded: with lengths {2, 9} it would cover rows 2 to 10 of five, while with {2, 3} it fits,
    // so only the empty metadata list can be the cause.
    if (c.at_load) {
      ASSERT_TRUE(s) << error_text(s);
      auto b = wait(vector::storage::load_partition_batch(*s, 1));
      ASSERT_FALSE(b);
      EXPECT_NE(b.error().display().find(c.message), std::string::npos) << b.error().display();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().display().find(c.message), std::string::npos) << s.error().display();
  }
}

}  // namespace
}  // namespace vexil_index::vector::ivf::storage
