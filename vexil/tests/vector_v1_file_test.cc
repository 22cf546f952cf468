// The single-file IVF_PQ layout: partition offsets and the footer as
// written, the Index message read back through the footer, the loader's
// stage walk, and damaged files refused without a crash.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "vector_v1_support.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/vector/ivf/v1/centroids.h"
#include "vexil/index/vector/ivf/v1/index.h"

namespace vexil::index::vector::ivf::v1::testing {
namespace {

// Gives each test a scratch directory. TearDown also runs after a failed ASSERT, so the files do
// not outlive the test.
class VectorV1File : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vexil::dataset::testing::scratch_dir("v1file"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Writes small files and checks the layout byte by byte before reading the same facts back through
// the footer. The raw checks come first so that a writer and a reader sharing one mistake cannot
// hide it.
TEST_F(VectorV1File, PartitionOffsetsFooterAndMessageAsWritten) {
  struct Case {
    uint64_t m;
    std::vector<uint32_t> rows;
    std::vector<uint64_t> offsets;
    uint64_t position;
  };
  // A row takes m code bytes and 8 bytes of row id. With m 4, three rows take 3 * 12 = 36 bytes
  // and two more take 24, so the second partition starts at 36 and the message at 60. With m 16 a
  // row takes 24 bytes, giving 72 and 192.
  const std::vector<Case> cases = {
      {4, {3, 2}, {0, 36}, 60},
      {16, {3, 5}, {0, 72}, 192},
      // An empty partition takes no bytes: its offset is the next one's.
      {4, {3, 0, 2}, {0, 36, 36}, 60},
      {4, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << ", " << c.rows.size() << " partitions");
    // The cases share one path, so what the previous case wrote is removed first.
    std::filesystem::remove_all(dir_ / "idx");
    // The last argument is false when there are no partitions; the message read back then has no
    // centroid tensor.
    auto w = write_file(dir_ / "idx", c.m, c.rows, 32, !c.rows.empty());
    EXPECT_EQ(w.offsets, c.offsets);
    EXPECT_EQ(w.lengths, c.rows);
    EXPECT_EQ(w.position, c.position);
    auto bytes = file_bytes(w.file);
    ASSERT_GE(bytes.size(), 24u);
    const std::vector<uint8_t> tail(bytes.end() - 8, bytes.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00, 'V', 'E', 'X', 'L'}));
    uint64_t pos = 0;
    // The footer is the last 16 bytes and starts with the message position as 8 little-endian
    // bytes. Putting it together by shifts keeps the check independent of the host's byte order.
    for (int b = 0; b < 8; ++b) pos |= uint64_t(bytes[bytes.size() - 16 + b]) << (8 * b);
    EXPECT_EQ(pos, c.position);
    uint32_t len = 0;
    for (int b = 0; b < 4; ++b) len |= uint32_t(bytes[pos + b]) << (8 * b);
    // Accounts for the whole file: partitions up to pos, a 4-byte length, the message, and the
    // 16-byte footer. Padding or a gap anywhere would break the equality.
    EXPECT_EQ(bytes.size(), pos + 4 + len + 16);
    // The row ids of the first partition follow its codes.
    if (!c.rows.empty() && c.rows[0] > 0) {
      // All codes of a partition come before its row ids, so with 3 rows and m 4 the first id
      // starts at byte 12. 1000 is 0x03E8, hence E8 and then 03.
      const size_t at = c.rows[0] * c.m;
      EXPECT_EQ(bytes[at], 0xE8);  // 1000 little-endian
      EXPECT_EQ(bytes[at + 1], 0x03);
    }

    // Read back through the footer, with blocks smaller and larger than the
    // message.
    for (size_t block : {size_t(64), size_t(4096)}) {
      auto message = block_on(read_index_proto(reader_of(w.file, block)));
      ASSERT_TRUE(message) << message.error().display();
      EXPECT_EQ(message->name, "v");
      EXPECT_EQ(message->columns, std::vector<std::string>{"vec"});
      EXPECT_EQ(message->dataset_version, 7u);
      const auto* vi = message->get_vector_index();
      ASSERT_NE(vi, nullptr);
      EXPECT_EQ(vi->spec_version, 1u);
      EXPECT_EQ(vi->dimension, 32u);
      ASSERT_EQ(vi->stages.size(), 2u);
      const auto* ivf = vi->stages[0].get_ivf();
      ASSERT_NE(ivf, nullptr);
      EXPECT_EQ(ivf->offsets, c.offsets);
      EXPECT_EQ(ivf->lengths, c.rows);
      // Centroids, like the codebook below, travel in the tensor field, and the plain list of
      // values beside it stays empty.
      EXPECT_TRUE(ivf->centroids.empty());
      EXPECT_EQ(ivf->centroids_tensor.has_value(), !c.rows.empty());
      const auto* pq = vi->stages[1].get_pq();
      ASSERT_NE(pq, nullptr);
      EXPECT_EQ(pq->num_sub_vectors, c.m);
      EXPECT_EQ(pq->num_bits, 8u);
      EXPECT_TRUE(pq->codebook.empty());
      ASSERT_TRUE(pq->codebook_tensor.has_value());
      // 8 bits give 256 code words, and each row of the tensor is as wide as the whole vector. The
      // shape is therefore the same for m 4 and m 16.
      EXPECT_EQ(pq->codebook_tensor->shape, (std::vector<uint32_t>{256, 32}));
    }
  }
}

// Makes an IVF stage whose partitions are all empty, with offset and length 0. That is enough for
// tests that assemble an index without loading a partition, and it keeps the debug text
// predictable.
pb::VectorIndexStage ivf_stage(size_t partitions, uint32_t dim) {
  pb::VectorIndexStage s;
  vv::ivf::IvfModel model;
  model.centroids = centroids_of(partitions, int32_t(dim));
  for (size_t p = 0; p < partitions; ++p) {
    model.offsets.push_back(0);
    model.lengths.push_back(0);
  }
  s.set_ivf(vv::ivf::ivf_model_to_pb(model).value());
  return s;
}

// Makes a PQ stage over a small quantizer. dim should be a multiple of m for a stage that opens;
// the case with 8 and 3 breaks this on purpose.
pb::VectorIndexStage pq_stage(uint32_t dim, uint32_t m) {
  pb::VectorIndexStage s;
  s.set_pq(vv::pq::product_quantizer_to_pb(small_pq(dim, m)).value());
  return s;
}

// Feeds hand-made stage lists to open_vector_index. The file written here only supplies a reader,
// as the stages do not come from its message. The walk starts at the last stage, so a PQ index
// exists before the IVF stage that wraps it is reached.
TEST_F(VectorV1File, StagesAreAssembledLastFirst) {
  auto w = write_file(dir_ / "idx", 4, {2}, 8);
  auto reader = reader_of(w.file);
  auto session = vexil::dataset::new_session();
  pb::VectorIndexStage transform;
  transform.set_transform();
  pb::VectorIndexStage diskann;
  diskann.set_diskann();
  pb::VectorIndexStage flat;
  flat.set_flat();
  // A stage with no kind set, which the debug text shows as "stage: None".
  const pb::VectorIndexStage none;
  // A codebook tensor whose bytes or shape disagree with what it says: the
  // tensor reader's refusal comes back as it is.
  pb::VectorIndexStage short_book = pq_stage(8, 4);
  // The shape promises 256 * 8 = 2048 floats, or 8192 bytes. Dropping 4 bytes leaves 2047 values.
  short_book.get_pq()->codebook_tensor->data.resize(256 * 8 * 4 - 4);
  pb::VectorIndexStage flat_book = pq_stage(8, 4);
  // 256 * 2 * 4 is still 2048 values, so the byte count agrees and only the number of dimensions
  // can cause the refusal.
  flat_book.get_pq()->codebook_tensor->shape = {256, 2, 4};
  struct Case {
    std::string what;
    std::vector<pb::VectorIndexStage> stages;
    // Kept as a plain integer so that a case can carry 4, which is no known metric.
    int32_t metric;
    std::string expect;  // "IVF", "PQ" or the start of the error text
  };
  // In "ivf ivf pq" the inner IVF wraps the PQ first, and the outer one then refuses that IVF as
  // its sub index, which is why the error names the inner index. A transform is accepted in front
  // of a complete index but not as the last stage, where nothing has been built yet. The long text
  // of "ivf alone" stops at the start of the tensor data, since a substring match needs no more.
  const std::vector<Case> cases = {
      {"ivf then pq", {ivf_stage(3, 8), pq_stage(8, 4)}, 0, "IVF"},
      {"pq alone", {pq_stage(8, 4)}, 1, "PQ"},
      // The messages carry the debug text of the whole stage list.
      {"ivf alone",
       {ivf_stage(3, 8)},
       0,
       "Invalid vector index stages: [VectorIndexStage { stage: "
       "Some(Ivf(Ivf { centroids: [], offsets: [0, 0, 0], lengths: [0, 0, 0], centroids_tensor: Some(Tensor { "
       "data_type: Float32, shape: [3, 8], data: ["},
      {"pq then ivf", {pq_stage(8, 4), ivf_stage(3, 8)}, 0, "Invalid vector index stages: "},
      {"ivf ivf pq",
       {ivf_stage(2, 8), ivf_stage(3, 8), pq_stage(8, 4)},
       0,
       "IVF sub index must be loadable, got: Ivf(l2) -> PQ(m=4, nbits=8, l2)"},
      {"transform first", {transform, ivf_stage(3, 8), pq_stage(8, 4)}, 0, "IVF"},
      {"transform last", {ivf_stage(3, 8), pq_stage(8, 4), transform}, 0, "Invalid vector index stages: "},
      {"nothing", {}, 2, "Invalid index stages: []"},
      {"only flat",
       {flat, none},
       0,
       "Invalid index stages: [VectorIndexStage { stage: Some(Flat(Flat)) }, VectorIndexStage { stage: None }]"},
      {"diskann", {pq_stage(8, 4), diskann}, 0, "DiskANN support is removed from Vexil."},
      {"metric 4", {ivf_stage(3, 8), pq_stage(8, 4)}, 4, "unknown enumeration value 4"},
      {"pq of 3 sub-vectors over 8 values", {ivf_stage(3, 8), pq_stage(8, 3)}, 0, "Encountered corrupt file"},
      {"codebook short of one value",
       {ivf_stage(3, 8), short_book},
       0,
       "Tensor shape [256, 8] does not match to data len: 2047"},
      {"codebook of three dimensions",
       {ivf_stage(3, 8), flat_book},
       0,
       "only accept 2-D tensor shape, got: [256, 2, 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::VectorIndex message;
    message.stages = c.stages;
    message.metric_type = pb::MetricKind(c.metric);
    auto r = block_on(open_vector_index(session, "vec", "u", message, reader));
    if (c.expect == "IVF") {
      ASSERT_TRUE(r) << r.error().display();
      auto ivf = std::dynamic_pointer_cast<const IVFIndex>(r.value());
      ASSERT_NE(ivf, nullptr);
      // Both lists that expect "IVF" use ivf_stage(3, 8), so one count serves them.
      EXPECT_EQ(ivf->num_partitions(), 3u);
      EXPECT_NE(std::dynamic_pointer_cast<const pq::PQIndex>(ivf->sub_index()), nullptr);
    } else if (c.expect == "PQ") {
      ASSERT_TRUE(r) << r.error().display();
      auto pq = std::dynamic_pointer_cast<const pq::PQIndex>(r.value());
      ASSERT_NE(pq, nullptr);
      // The cosine here follows the message's metric 1; the lists opened with metric 0 describe
      // themselves as l2.
      EXPECT_EQ(pq->debug_text(), "PQ(m=4, nbits=8, cosine)");
    } else {
      ASSERT_FALSE(r) << c.expect;
      EXPECT_NE(r.error().display().find(c.expect), std::string::npos) << r.error().display();
    }
  }
}

// Every damaged file is refused with an error; nothing is read past the
// file or allocated for lengths the file cannot hold.
TEST_F(VectorV1File, DamagedFilesAreRefused) {
  // Partitions of 3 and 2 rows with m 4 fill bytes 0 to 59, so the message starts at 60. The edits
  // below count from there or from the end of the file.
  auto w = write_file(dir_ / "idx", 4, {3, 2}, 8);
  const auto good = file_bytes(w.file);
  auto session = vexil::dataset::new_session();
  // Overwrites w.file with the given bytes and then takes the full path a user would: footer,
  // message, index, and each partition in turn. It returns the first error met, and nullopt only
  // if everything loaded. Loading the partitions matters, because a wrong offset may go unnoticed
  // until its bytes are read.
  auto open_and_load = [&](const std::vector<uint8_t>& bytes) -> std::optional<vexil_core::Error> {
    put_bytes(w.file, bytes);
    auto reader = reader_of(w.file, 64);
    auto message = block_on(read_index_proto(reader));
    if (!message) return std::move(message).error();
    const auto* vi = message->get_vector_index();
    if (!vi) return vexil_core::Error::index("no implementation");
    auto index = block_on(open_vector_index(session, "vec", "u", *vi, reader));
    if (!index) return std::move(index).error();
    auto ivf = std::dynamic_pointer_cast<const IVFIndex>(index.value());
    if (!ivf) return vexil_core::Error::index("not IVF");
    for (uint64_t p = 0; p < ivf->num_partitions(); ++p) {
      auto part = block_on(ivf->load_partition(p, false));
      if (!part) return std::move(part).error();
    }
    return std::nullopt;
  };
  // Writes 8 little-endian bytes in place, matching the footer's own order; the caller must leave
  // room for them after at.
  auto set_u64 = [](std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  auto set_u32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  // The undamaged file must load in full, otherwise the refusals below would prove nothing.
  ASSERT_FALSE(open_and_load(good).has_value());

  struct Case {
    std::string what;
    std::vector<uint8_t> bytes;
    std::string expect;
  };
  // The cases are collected first and run later. The block that moves a partition reads the
  // message from w.file, which must still hold the good bytes at that point, and each run replaces
  // them.
  std::vector<Case> cases;
  // Ten bytes still end in the right letters but are too few for the 16-byte footer.
  cases.push_back({"ten bytes", std::vector<uint8_t>(good.end() - 10, good.end()), "does not have sufficient data"});
  {
    auto b = good;
    set_u64(b, b.size() - 16, b.size() + 5);
    cases.push_back({"position past the end", b, "file size is too small"});
  }
  {
    auto b = good;
    // Two bytes before the footer begins, so the 4-byte length read from there would run into it.
    set_u64(b, b.size() - 16, b.size() - 18);
    cases.push_back({"position inside the footer", b, "Encountered corrupt file"});
  }
  {
    auto b = good;
    // The length at the start of the message claims almost 2^32 bytes, far more than the small
    // file holds.
    set_u32(b, w.position, 0xFFFFFFF0u);
    cases.push_back({"frame of 4 GiB", b, "Encountered corrupt file"});
  }
  {
    // The second partition of the message moved: the file rewritten with
    // that message before the footer.
    auto message = block_on(read_index_proto(reader_of(w.file))).value();
    // Points into message, so with_second edits that message in place. Each call sets both the
    // offset and the row count, so no call depends on the one before.
    auto* ivf = message.get_vector_index()->stages[0].get_ivf();
    const std::vector<uint8_t> footer(good.end() - 16, good.end());
    // Rebuilds the file around the edited message. The partition bytes are untouched, so the
    // message still starts at w.position and the old footer stays valid even if the body changes
    // length. With the offset UINT64_MAX - 3, the 8 code bytes alone would wrap round and end at
    // 4.
    auto with_second = [&](uint64_t offset, uint32_t rows) {
      ivf->offsets[1] = offset;
      ivf->lengths[1] = rows;
      auto body = message.encode();
      std::vector<uint8_t> b(good.begin(), good.begin() + long(w.position));
      std::vector<uint8_t> len(4);
      set_u32(len, 0, uint32_t(body.size()));
      b.insert(b.end(), len.begin(), len.end());
      b.insert(b.end(), body.begin(), body.end());
      b.insert(b.end(), footer.begin(), footer.end());
      return b;
    };
    // Copied by value before the first edit, so later calls do not see a count that with_second
    // has written.
    const uint32_t rows = ivf->lengths[1];
    // A partition read past the end of the file fails with the read's own
    // error: the codes (2 rows of 4 bytes) are read first.
    cases.push_back({"partition past the end", with_second(1000000000000ull, rows),
                     "IO): Generic LocalFileSystem error: failed to fill whole buffer. Expected 8 bytes, got 0"});
    // A range whose end does not fit in 64 bits.
    cases.push_back({"partition ending past 2^64", with_second(UINT64_MAX - 3, rows), "Encountered corrupt file"});
    // The offset 12 lies inside the file, so only the row count is wrong. At 4 bytes of codes per
    // row, 4294967295 rows ask for 17179869180 bytes.
    cases.push_back({"partition of 2^32 - 1 rows", with_second(12, 0xFFFFFFFFu),
                     "failed to fill whole buffer. Expected 17179869180 bytes"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = open_and_load(c.bytes);
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->display().find(c.expect), std::string::npos) << e->display();
  }

  // VEXIL_V1_SEED_DIR: where the seed of the file reader's fuzz harness is
  // written (the undamaged file).
  if (const char* seeds = std::getenv("VEXIL_V1_SEED_DIR"))
    put_bytes(std::filesystem::path(seeds) / "two_partitions", good);

  // Bytes flipped anywhere in the message or footer: an error or a usable
  // index, never a crash.
  std::mt19937_64 rng(5);
  // Each round starts from the good bytes and flips up to three single bits; two flips of the same
  // bit cancel out. The generator has a fixed seed, so a failing round can be repeated with the
  // same library. The result is dropped, because a flip in a name, for example, may well leave a
  // usable index.
  for (int round = 0; round < 200; ++round) {
    auto b = good;
    // Both ends of the range are included, hence the - 1. Starting at w.position leaves the codes
    // and row ids alone.
    std::uniform_int_distribution<size_t> at(size_t(w.position), b.size() - 1);
    for (int k = 0; k < 3; ++k) b[at(rng)] ^= uint8_t(1u << (rng() % 8));
    (void)open_and_load(b);
  }
}

TEST(VectorV1Pq, CodesHeldSubVectorMajorRemapAndFragments) {
  // The upper 32 bits of a row id hold the fragment and the lower 32 the row within it, so five +
  // 7 is row 7 of fragment 5.
  const uint64_t five = uint64_t(5) << 32, two = uint64_t(2) << 32;
  // Three rows of m 4, row-major as in the file.
  std::vector<uint8_t> codes = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
  auto pq = pq::PQIndex::with_rows(small_pq(8, 4), LinalgDistance::L2, codes, {five + 7, five + 9, two});
  ASSERT_TRUE(pq) << pq.error().display();
  // The code of row r for sub-vector i sits at i * 3 + r, 3 being the number of rows. Row 1 and
  // sub-vector 2 give index 7, which holds 13.
  EXPECT_EQ(pq.value()->codes(), (std::vector<uint8_t>{1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24}));
  EXPECT_EQ(pq.value()->row_major_codes(), codes);
  auto frags = pq.value()->included_fragments();
  ASSERT_TRUE(frags);
  // Three rows but two fragments, since two of the ids share fragment 5.
  EXPECT_EQ(frags->cardinality(), 2u);
  EXPECT_TRUE(frags->contains(2u));
  EXPECT_TRUE(frags->contains(5u));

  pq::PQIndex copy = *pq.value();
  // An id mapped to nullopt loses its row, a mapped id is replaced, and an id absent from the map
  // stays. Row five + 7 goes together with its codes 1, 2, 3, 4, five + 9 is kept, and two becomes
  // 77.
  copy.remap({{five + 7, std::nullopt}, {two, uint64_t(77)}});
  EXPECT_EQ(copy.row_ids(), (std::vector<uint64_t>{five + 9, 77}));
  EXPECT_EQ(copy.row_major_codes(), (std::vector<uint8_t>{11, 12, 13, 14, 21, 22, 23, 24}));
  // The second map must use the new id 77, as the old one is no longer in the index.
  copy.remap({{five + 9, std::nullopt}, {77, std::nullopt}});
  EXPECT_EQ(copy.num_rows(), 0u);
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  LegacyQuery q;
  q.key = col::Float32Array::from_values(std::vector<float>(8, 0.0f));
  q.k = 5;
  // An index emptied by remap still answers, with no rows but both result columns. This differs
  // from the index made without rows below, which refuses to search.
  auto empty = block_on(copy.search(q, pass));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 2u);
  // The index-level object holds no rows to search.
  auto base = pq::PQIndex::make(small_pq(8, 4), LinalgDistance::L2).value();
  auto refused = block_on(base->search(q, pass));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("PQIndex::search: PQ is not initialized"), std::string::npos);
}

// An index of hamming distances opens and describes itself; its searches
// refuse to measure codes, and a partition without rows answers no rows
// whatever the key.
TEST(VectorV1Pq, HammingIndexOpensAndEmptyPartitionsMeasureNothing) {
  std::vector<uint8_t> codes = {1, 2, 3, 4, 11, 12, 13, 14};
  auto quantizer = small_pq(8, 4);
  // The quantizer carries a distance of its own, so it is set to agree with the one passed to
  // with_rows.
  quantizer.distance_type = LinalgDistance::Hamming;
  auto hamming = pq::PQIndex::with_rows(quantizer, LinalgDistance::Hamming, codes, {1, 2});
  ASSERT_TRUE(hamming) << hamming.error().display();
  EXPECT_FALSE(hamming.value()->use_residual());
  EXPECT_EQ(hamming.value()->debug_text(), "PQ(m=4, nbits=8, hamming)");
  auto stats = hamming.value()->statistics();
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->to_string().find("\"metric_type\":\"hamming\""), std::string::npos) << stats->to_string();

  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  LegacyQuery q;
  q.key = col::Float32Array::from_values(std::vector<float>(8, 0.0f));
  q.k = 5;
  // This index holds two rows, so the search has codes to measure and must refuse, unlike the
  // empty partitions below.
  auto refused = block_on(hamming.value()->search(q, pass));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(refused.error().display().find("ProductQuantization: distance type hamming not supported"),
            std::string::npos)
      << refused.error().display();

  struct Case {
    std::string what;
    LinalgDistance metric;
    col::ArrayRef key;
  };
  // Either case would be a problem if rows had to be measured: hamming is unsupported, and the
  // other key has two integers where eight floats are expected.
  for (const Case& c : {Case{"hamming", LinalgDistance::Hamming, q.key},
                        Case{"l2, a key of integers", LinalgDistance::L2, col::Int32Array::from_values({1, 2})}}) {
    SCOPED_TRACE(c.what);
    auto quantized = small_pq(8, 4);
    quantized.distance_type = c.metric;
    auto empty = pq::PQIndex::with_rows(quantized, c.metric, {}, {});
    ASSERT_TRUE(empty) << empty.error().display();
    LegacyQuery eq = q;
    eq.key = c.key;
    auto found = block_on(empty.value()->search(eq, pass));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->num_rows(), 0);
    EXPECT_EQ(found->num_columns(), 2u);
  }
}

// A partition's nearest rows: equal distances in row order, NaN distances
// after every number, and only k of them.
TEST(VectorV1PqSearch, EqualDistancesKeepRowOrderAndNaNComeLast) {
  // Two sub-vectors of two values, the codebook sub-vector-major (code word
  // c of sub-vector i at values (i * 256 + c) * 2): code word 0 is at the
  // query, 2 at distance 2, 1 is NaN in sub-vector 0; the others far away.
  std::vector<float> book(256 * 4, 100.0f);
  // Code word 2 is (1, 1) in both sub-vectors, so it adds 1 + 1 = 2 to the squared distance from
  // the zero key. A row coded (2, 2) is therefore at 4.
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 2; ++j) {
      book[(i * 256 + 0) * 2 + j] = 0.0f;
      book[(i * 256 + 2) * 2 + j] = 1.0f;
    }
  // One NaN component is enough to make the distance of any row using this code word NaN, whatever
  // its other code.
  book[(0 * 256 + 1) * 2] = std::numeric_limits<float>::quiet_NaN();
  auto fsl = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(book), 4).value();
  vv::pq::ProductQuantizer quantizer{2, 8, 4, fsl, LinalgDistance::L2};
  // Rows 0..6: NaN, 2, 0, 2, 4, NaN, 0.
  const std::vector<uint8_t> codes = {1, 0, 2, 0, 0, 0, 0, 2, 2, 2, 1, 1, 0, 0};
  std::vector<uint64_t> ids;
  // Ids follow the row order from 100, so an expected id minus 100 is the row's place in the list
  // above.
  for (uint64_t r = 0; r < 7; ++r) ids.push_back(100 + r);
  auto pq = pq::PQIndex::with_rows(quantizer, LinalgDistance::L2, codes, ids);
  ASSERT_TRUE(pq) << pq.error().display();
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  struct Case {
    size_t k;
    std::vector<uint64_t> ids;
  };
  // With k 5 the two rows at 0 come first, then the two at 2, then the one at 4. k 9 exceeds the 7
  // rows, so all are returned, with the NaN rows 100 and 105 last and in row order. k 1 must pick
  // 102 over its equal 106.
  for (const Case& c : {Case{5, {102, 106, 101, 103, 104}}, Case{9, {102, 106, 101, 103, 104, 100, 105}},
                        Case{1, {102}}}) {
    SCOPED_TRACE(c.k);
    LegacyQuery q;
    q.key = col::Float32Array::from_values(std::vector<float>(4, 0.0f));
    q.k = c.k;
    auto found = block_on(pq.value()->search(q, pass));
    ASSERT_TRUE(found) << found.error().display();
    auto got = std::dynamic_pointer_cast<const col::UInt64Array>(found->column_by_name("_rowid"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<uint64_t>(got->values().begin(), got->values().end()), c.ids);
    auto d = std::dynamic_pointer_cast<const col::Float32Array>(found->column_by_name("_distance"));
    ASSERT_NE(d, nullptr);
    // The five numeric distances in order. A smaller k checks a prefix of them, and results past
    // the fifth must be NaN, which needs isnan because NaN equals nothing.
    const std::vector<float> want = {0, 0, 2, 2, 4};
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (i < want.size()) EXPECT_EQ(d->value(int64_t(i)), want[i]) << i;
      else EXPECT_TRUE(std::isnan(d->value(int64_t(i)))) << i;
    }
  }
}

TEST(VectorV1Centroids, RowsOfFloats) {
  auto f64 =
      vexil_arrow::fixed_size_list_from_values(col::Float64Array::from_values({0.1, 1.5, 2.0, 1e300}), 2).value();
  auto rows = centroids_as_float_rows(*f64);
  ASSERT_TRUE(rows) << rows.error().display();
  // Doubles are narrowed to float, so the expected values are floats too: 0.1f differs from the
  // double 0.1.
  EXPECT_EQ(rows.value(), (std::vector<std::vector<float>>{{0.1f, 1.5f}, {2.0f, float(1e300)}}));
  auto u8 = vexil_arrow::fixed_size_list_from_values(col::UInt8Array::from_values({0, 255, 7, 9}), 2).value();
  // Bytes are converted by value without scaling, so 255 becomes 255.0.
  EXPECT_EQ(centroids_as_float_rows(*u8).value(), (std::vector<std::vector<float>>{{0, 255}, {7, 9}}));
  // Integers of 32 bits are refused by type, even though 1 and 2 would fit a float exactly.
  auto i32 = vexil_arrow::fixed_size_list_from_values(col::Int32Array::from_values({1, 2}), 2).value();
  auto refused = centroids_as_float_rows(*i32);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("IVF centroids must be FixedSizeList of floating number, got: Int32"),
            std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace vexil::index::vector::ivf::v1::testing
