/*
 * Writes small product-quantizer storage files to a temporary directory and reads them back. The
 * fixture puts the codebook tensor between two row batches and records its position in the file
 * metadata; the metadata loader follows that position, and the partition loaders then read a range
 * of rows with the metadata it returned. Two ways of loading a partition, straight from the file
 * reader and through the storage reader of the HNSW sub-index, are held to the same results and
 * errors. A last test checks the conversion of a general quantizer to a scalar one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../../../testing/span_recorder/span_recorder.h"
#include "pv/tracing/in_span.h"
#include "support.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/writer.h"
#include "vexil_index/vector/hnsw/index.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/quantizer.h"
#include "vexil_index/vector/utils.h"
#include "vexil_io/utils.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::vector::pq::storage {
namespace {

using namespace vector::testing;
namespace fs = std::filesystem;

// Blocks the calling thread until the task is done and hands back its result, so the tests can be
// plain functions. The task is consumed.
template <class T>
T wait(pv::runtime::Task<T> t) {
  return pv::runtime::block_on(std::move(t));
}

// Two sub-vectors of two components each. The codebook has 256 rows of this width, 1024 floats in
// all.
constexpr uint64_t kDim = 4;

// A first-format PQ storage file: six rows of two 8-bit codes, the codebook
// tensor written between the batches, and "vexil:pq" as given (the
// position placeholder @ replaced by the tensor's position).
struct PqFile {
  // Every instance in one process uses the same directory, and both constructor and destructor
  // delete it. Only one instance at a time can therefore keep a file on disk; others may only lend
  // their in-memory parts.
  fs::path dir;
  vexil_io::ObjectStore store = vexil_io::object_store::new_local_object_store();
  pv::objectstore::Path path;
  std::shared_ptr<const col::FixedSizeListArray> codebook = f32_vectors(gaussian(256 * kDim, 8), int32_t(kDim));
  // Row i has the id 10 + i and the codes 2i and 2i + 1, so a wrong range shows up directly in the
  // row ids.
  col::RecordBatch rows =
      batch_of({{"_rowid", row_ids({10, 11, 12, 13, 14, 15})},
                {"__pq_code", vectors_of<col::UInt8Type>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 2)}});

  PqFile() {
    // The process id keeps test programs that run at the same time apart. The directory is cleared
    // first in case an earlier run with the same id left files behind.
    dir = fs::temp_directory_path() / ("vexil_pq_v1_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = pv::objectstore::Path::from_absolute_path(dir / "auxiliary.idx").value();
  }
  ~PqFile() { fs::remove_all(dir); }

  std::string record(bool transposed = false) const {
    ProductQuantizationMetadata md;
    // The zero is a marker: write() looks for exactly this member and puts the real position in
    // its place.
    md.codebook_position = 0;
    md.num_bits = 8;
    md.num_sub_vectors = 2;
    md.dimension = kDim;
    // Three arbitrary bytes, not an encoded tensor. They only have to come back unchanged, while
    // the usable codebook is read from its position in the file.
    md.codebook_tensor = {1, 2, 3};
    md.transposed = transposed;
    return encode_record(md);
  }

  // `value` of "vexil:pq"; its "codebook_position":0 becomes the tensor's.
  void write(std::optional<std::string> value, const pb::Tensor& tensor) {
    auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*rows.schema()).value();
    auto w = wait(vexil_file::writer::FileWriter::try_new(store, path, engine, {},
                                                          vexil_table::format::first_format_schema_manifest()))
                 .value();
    // The rows go out as two batches of three with the tensor between them, so a range such as 1
    // to 4 crosses from one batch to the other. The tensor's position is known only once it is
    // written, and the metadata has to be added before finish(). A failed ASSERT leaves only this
    // function, not the test that called it.
    ASSERT_TRUE(wait(w->write({rows.slice(0, 3)})));
    auto position = wait(vexil_io::traits::write_message(w->object_writer(), tensor));
    ASSERT_TRUE(position);
    ASSERT_TRUE(wait(w->write({rows.slice(3, 3)})));
    if (value) {
      const std::string zero = "\"codebook_position\":0";
      // A record without the marker is stored as it is, which lets a test write a position of its
      // own choosing.
      if (auto at = value->find(zero); at != std::string::npos)
        value->replace(at, zero.size(), "\"codebook_position\":" + std::to_string(*position));
      w->add_metadata(std::string(kPqFileMetadataKey), *value);
    }
    ASSERT_TRUE(wait(w->finish()));
  }
  void write(std::optional<std::string> value) {
    write(std::move(value), vector::ivf::fixed_size_list_to_tensor(*codebook).value());
  }

  // Call this only after write() has finished the file.
  std::shared_ptr<const vexil_file::reader::FileReader> open() const {
    auto r = wait(vexil_table::format::open_self_described_file(store, path, nullptr));
    EXPECT_TRUE(r) << error_text(r);
    return std::make_shared<const vexil_file::reader::FileReader>(std::move(r).value());
  }
};

TEST(LoadPqMetadata, RecordAndCodebookFromTheFile) {
  PqFile f;
  // The record is valid but untidy: an unknown member right behind the opening brace, and white
  // space around the whole. The loader must skip both and still read every known member.
  // Transposed is set to true so that a default of false would be noticed.
  std::string with_extra = f.record(true);
  with_extra.insert(1, "\"extra\":[1,2],");
  f.write("  " + with_extra + "\n");
  auto md = wait(load_pq_metadata(f.open()));
  ASSERT_TRUE(md) << error_text(md);
  EXPECT_EQ(md->num_bits, 8u);
  EXPECT_EQ(md->num_sub_vectors, 2u);
  EXPECT_EQ(md->dimension, kDim);
  EXPECT_EQ(md->codebook_tensor, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(md->transposed);
  ASSERT_TRUE(md->codebook);
  EXPECT_EQ(md->codebook->len(), 256);
  EXPECT_EQ(floats(*md->codebook->visible_values()), floats(*f.codebook->visible_values()));
}

TEST(LoadPqMetadata, DamagedRecordsAndCodebooks) {
  // Used only for its record text and codebook; its file is never written, because the instances
  // made in the loop share its directory.
  PqFile sample;
  std::string no_transposed = sample.record();
  // Erasing to the end of the text takes the closing brace along, so it is added back. This needs
  // "transposed" to be the last member of the encoded record; otherwise the members after it would
  // go missing too.
  no_transposed.erase(no_transposed.find(",\"transposed\""));
  no_transposed += "}";
  std::string far = sample.record();
  // 21 is the length of the text "codebook_position":0 with its quotes. The new number no longer
  // matches the marker, so write() leaves it alone.
  far.replace(far.find("\"codebook_position\":0"), 21, "\"codebook_position\":999999");
  pb::Tensor flat_tensor = vector::ivf::fixed_size_list_to_tensor(*sample.codebook).value();
  // The same 256 * 4 = 1024 values declared as one dimension, so that only the shape is wrong.
  flat_tensor.shape = {1024};
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::optional<pb::Tensor> tensor;
    std::string message;
  };
  // The first four cases fail on the metadata text, the last two on reading the codebook. For the
  // negative number only the start of the message is given, which leaves the parser's own wording
  // open.
  const Case cases[] = {
      {"no key", std::nullopt, std::nullopt, "Reading PQ storage: metadata key vexil:pq not found"},
      {"member missing", no_transposed, std::nullopt, "Failed to parse PQ metadata: missing field `transposed`"},
      {"trailing text", sample.record() + " x", std::nullopt, "Failed to parse PQ metadata: trailing characters"},
      {"negative bits", "{\"num_bits\":-8}", std::nullopt, "Failed to parse PQ metadata: "},
      {"position past the end", far, std::nullopt, "file size is too small"},
      {"one-dimensional tensor", sample.record(), flat_tensor, "only accept 2-D tensor shape, got: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PqFile f;
    if (c.tensor)
      f.write(c.value, *c.tensor);
    else
      f.write(c.value);
    auto md = wait(load_pq_metadata(f.open()));
    ASSERT_FALSE(md);
    EXPECT_NE(md.error().display().find(c.message), std::string::npos) << md.error().display();
  }
}

TEST(PqStorageLoadPartition, RowsOfTheRangeWithTheCodebook) {
  PqFile f;
  f.write(f.record());
  auto reader = f.open();
  auto md = wait(load_pq_metadata(reader)).value();
  // The range is half-open and spans the two batches: rows 1, 2 and 3 with the ids 11, 12 and 13.
  auto part = wait(pq_storage_load_partition(reader, {1, 4}, DistanceType::Cosine, md));
  ASSERT_TRUE(part) << error_text(part);
  EXPECT_EQ((*part)->row_ids(), (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_EQ((*part)->codebook()->value_length(), int32_t(kDim));
  // The same rows and codebook built in memory measure the same distances.
  auto expected =
      ProductQuantizationStorage::make(f.codebook, f.rows.slice(1, 3), 8, 2, kDim, DistanceType::Cosine, false).value();
  // The comparison storage was cut with slice(1, 3), which takes a start and a length, so it holds
  // the same three rows as the range {1, 4}. The distances have to be equal to the last bit, not
  // just close.
  auto query = list_values(*f32_vectors(gaussian(kDim, 2), int32_t(kDim)));
  EXPECT_EQ((*part)->distance_calculator(*query).value()->distance_all(),
            expected->distance_calculator(*query).value()->distance_all());

  // An empty range is a valid partition without rows.
  auto empty = wait(pq_storage_load_partition(reader, {3, 3}, DistanceType::L2, md));
  ASSERT_TRUE(empty) << error_text(empty);
  EXPECT_EQ((*empty)->len(), 0u);

  ProductQuantizationMetadata no_codebook = md;
  no_codebook.codebook = nullptr;
  auto missing = wait(pq_storage_load_partition(reader, {0, 2}, DistanceType::L2, no_codebook));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Codebook not found in PQ metadata");
  ProductQuantizationMetadata doubles = md;
  // Shape and length are those of the real codebook; only the element type differs.
  doubles.codebook = vectors_of<col::Float64Type>(std::vector<double>(256 * kDim, 0.5), int32_t(kDim));
  auto refused = wait(pq_storage_load_partition(reader, {0, 2}, DistanceType::L2, doubles));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
  // Damaged metadata of no dimension is refused before the codebook is used.
  ProductQuantizationMetadata no_dimension = md;
  no_dimension.dimension = 0;
  auto flat = wait(pq_storage_load_partition(reader, {0, 2}, DistanceType::L2, no_dimension));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().kind(), vexil_core::ErrorKind::Index);

  // The storage-file road of the HNSW sub-index refuses the same records:
  // the in-memory codebook is the one it builds with, so a record that only
  // carries the encoded tensor is refused too, as by the first road.
  auto rows = hnsw::index::first_format_storage_reader(reader);
  auto through = wait(storage_file::load_pq_storage(rows, {1, 4}, DistanceType::L2, md));
  ASSERT_TRUE(through) << error_text(through);
  EXPECT_EQ((*through)->row_ids(), (std::vector<uint64_t>{11, 12, 13}));
  EXPECT_EQ((*through)->codebook()->value_length(), int32_t(kDim));
  // The record now carries a properly encoded tensor, so the refusal below cannot be blamed on
  // unreadable bytes.
  no_codebook.codebook_tensor = ivf::fixed_size_list_to_tensor(*f.codebook).value().encode();
  auto load = [&](const ProductQuantizationMetadata& m) {
    return wait(storage_file::load_pq_storage(rows, {0, 2}, DistanceType::L2, m));
  };
  auto tensor_only = load(no_codebook);
  ASSERT_FALSE(tensor_only);
  EXPECT_EQ(tensor_only.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(tensor_only.error().message(), "Codebook not found in PQ metadata");
  EXPECT_EQ(load(doubles).error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(load(no_dimension).error().kind(), vexil_core::ErrorKind::Index);

  // On both roads the rows come from the file reader's range read as it
  // answers: a range that ends past the six rows is its out-of-bounds
  // error, and a range that ends before it starts is an empty partition.
  using Load = std::function<Result<std::shared_ptr<const ProductQuantizationStorage>>(std::pair<uint64_t, uint64_t>)>;
  const std::pair<std::string, Load> roads[] = {
      {"file reader", [&](auto range) { return wait(pq_storage_load_partition(reader, range, DistanceType::L2, md)); }},
      {"storage file",
       [&](auto range) { return wait(storage_file::load_pq_storage(rows, range, DistanceType::L2, md)); }},
  };
  // Six rows are stored, so 4 to 9 ends three rows too far and must fail as a whole, without
  // returning the two rows that exist. The range 5 to 2 succeeds with no rows.
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    auto past = road({4, 9});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_NE(past.error().display().find("Range 4..9 is out of bounds 6"), std::string::npos)
        << past.error().display();
    auto backwards = road({5, 2});
    ASSERT_TRUE(backwards) << error_text(backwards);
    EXPECT_EQ((*backwards)->len(), 0u);
  }
}

// Both roads read a partition's rows in the file reader's own "read_range"
// debug span, made in the caller's, an empty partition too; the load makes
// no span of its own around it.
TEST(PqStorageLoadPartition, TheRowsAreReadInTheRangeReadSpan) {
  PqFile f;
  f.write(f.record());
  auto reader = f.open();
  auto md = wait(load_pq_metadata(reader)).value();
  auto log = std::make_shared<pvtest::SpanParents>();
  // Capture starts only now, after the file is written and its metadata loaded, so the reads done
  // for those are not recorded.
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber installed(log);
  auto caller = pv::tracing::Span::make(pv::tracing::Level::info, "test", "caller");
  const auto rows = hnsw::index::first_format_storage_reader(reader);
  // Two ranges on two roads make four loads, and each must add one read span.
  for (std::pair<uint64_t, uint64_t> range : {std::pair<uint64_t, uint64_t>{1, 4}, {3, 3}}) {
    auto first = wait(pv::tracing::in_span(caller, pq_storage_load_partition(reader, range, DistanceType::L2, md)));
    ASSERT_TRUE(first) << error_text(first);
    auto second = wait(pv::tracing::in_span(caller, storage_file::load_pq_storage(rows, range, DistanceType::L2, md)));
    ASSERT_TRUE(second) << error_text(second);
  }
  // Only direct children of the caller's span are kept. If a load wrapped the read in a span of
  // its own, that span would be listed here in place of the read, and the comparison would fail.
  std::vector<std::string> in_caller;
  for (const auto& [made, parent] : log->made())
    if (parent == "test caller") in_caller.push_back(made);
  EXPECT_EQ(in_caller, std::vector<std::string>(4, "vexil_file::reader read_range"));
}

TEST(ExpectScalarQuantizer, OnlyTheScalarKindPasses) {
  ScalarQuantizer sq{4, 8, Range{-1.0, 1.0}};
  auto back = Quantizer(sq).into_scalar();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sq);
  const Quantizer others[] = {Quantizer(FlatQuantizer{4}), Quantizer(FlatBinQuantizer{4}),
                              Quantizer(ProductQuantizer{})};
  // Each quantizer is copied out of the constant array because the conversion consumes the object
  // it is called on.
  for (auto q : others) {
    auto r = std::move(q).into_scalar();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index);
    EXPECT_EQ(r.error().message(), "Expect to be a ScalarQuantizer");
  }
}

}  // namespace
}  // namespace vexil_index::vector::pq::storage
