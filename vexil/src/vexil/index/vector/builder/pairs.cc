/*
 * Puts each quantizer and sub-index behind a common interface, so that a builder can train, store
 * and load without knowing which pair it works on. The two factory functions at the end pick the
 * implementation; its objects hold only settings, while trained state travels in the Quantizer
 * value passed in and out. That value comes from train or from_metadata and goes into
 * build_storage and metadata_text. The rest names the pairs and casts Float16 and Float64 vectors
 * to Float32.
 */
#include "vexil/index/vector/builder/pairs.h"

#include <fmt/format.h>

#include "pv/columnar/cast.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/flat/index.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/ivf/transform.h"
#include "vexil_index/vector/pq/pq.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/records.h"
#include "vexil_index/vector/sq/sq.h"
#include "vexil_index/vector/sq/storage.h"
#include "vexil_index/vector/storage_builder.h"

namespace vexil::index::vector {

namespace vv = vexil_index::vector;
using vexil_core::Error;

std::string_view sub_index_kind_name(SubIndexKind k) { return k == SubIndexKind::Flat ? "FLAT" : "HNSW"; }

// Binary flat vectors share the name FLAT, so a name alone does not tell the two flat kinds apart.
// The return after the switch serves a value outside the enum.
std::string_view quantizer_kind_name(QuantizerKind k) {
  switch (k) {
    case QuantizerKind::Flat:
    case QuantizerKind::FlatBin:
      return "FLAT";
    case QuantizerKind::PQ:
      return "PQ";
    case QuantizerKind::SQ:
      return "SQ";
  }
  return "FLAT";
}

// A flat sub-index is left out of the name: FLAT with PQ gives IVF_PQ, FLAT with FLAT gives
// IVF_FLAT. HNSW with SQ gives IVF_HNSW_SQ. The second test keeps a name shared by both parts from
// appearing twice.
std::string format_ivf_index_type(std::string_view sub_index, std::string_view quantizer) {
  if (sub_index == "FLAT") return fmt::format("IVF_{}", quantizer);
  if (sub_index == quantizer) return fmt::format("IVF_{}", sub_index);
  return fmt::format("IVF_{}_{}", sub_index, quantizer);
}

bool is_index_pair(IndexPair p) {
  for (const auto& q : kIndexPairs)
    if (q == p) return true;
  return false;
}

std::string index_type_name(IndexPair p) {
  return format_ivf_index_type(sub_index_kind_name(p.sub_index), quantizer_kind_name(p.quantizer));
}

// Coarser than index_type_name: HNSW over flat vectors is named IVF_HNSW_FLAT there but is only
// Vector here. The inner switch returns for each quantizer kind, so the lines after it decide for
// the flat sub-index.
IndexType index_type_of(IndexPair p) {
  if (p.sub_index == SubIndexKind::Hnsw) {
    switch (p.quantizer) {
      case QuantizerKind::PQ:
        return IndexType::IvfHnswPq;
      case QuantizerKind::SQ:
        return IndexType::IvfHnswSq;
      case QuantizerKind::Flat:
      case QuantizerKind::FlatBin:
        // A graph over flat vectors has no IVF kind of its own.
        return IndexType::Vector;
    }
  }
  if (p.quantizer == QuantizerKind::PQ) return IndexType::IvfPq;
  if (p.quantizer == QuantizerKind::SQ) return IndexType::IvfSq;
  return IndexType::IvfFlat;
}

// The numbers are positions in the Quantizer's variant, so this switch depends on the order of its
// alternatives: flat, binary flat, PQ, then SQ. Reordering them could still compile and give wrong
// kinds, and a new one at the end would be taken for SQ.
QuantizerKind quantizer_kind_of(const Quantizer& q) {
  switch (q.value().index()) {
    case 0:
      return QuantizerKind::Flat;
    case 1:
      return QuantizerKind::FlatBin;
    case 2:
      return QuantizerKind::PQ;
    default:
      return QuantizerKind::SQ;
  }
}

namespace {

bool wider_or_narrower_float(const col::DataType& t) {
  return t.id() == col::TypeId::Float16 || t.id() == col::TypeId::Float64;
}

}  // namespace

// Null, Float32 and non-float vectors come back as the same pointer, with no copy. Otherwise the
// items are cast and the list length is kept: Float64 vectors of dimension 128 become Float32
// vectors of dimension 128, with the loss of precision that brings.
Result<std::shared_ptr<const col::FixedSizeListArray>> float32_vectors(
    const std::shared_ptr<const col::FixedSizeListArray>& vectors) {
  if (!vectors || !wider_or_narrower_float(vectors->item_field()->type())) return vectors;
  auto to = col::DataType::fixed_size_list_of(col::DataType::float32(), vectors->value_length());
  auto cast = VEXIL_TRY_ARROW(col::cast(*vectors, to));
  auto list = col::downcast<col::FixedSizeListArray>(cast);
  if (!list) return pv::Err(Error::internal("a cast of vectors gave no fixed-size list"));
  return std::shared_ptr<const col::FixedSizeListArray>(std::move(list));
}

Result<col::ArrayRef> float32_values(const col::ArrayRef& values) {
  if (!values || !wider_or_narrower_float(values->type())) return values;
  return VEXIL_TRY_ARROW(col::cast(*values, col::DataType::float32()));
}

namespace {

Result<std::string> metadata_of(const Quantizer& q) {
  vv::pq::QuantizationMetadata args;
  args.codebook_position = 0;
  args.transposed = true;
  auto json = PV_TRY(vv::ivf::quantizer_metadata(q, args));
  return json.to_string();
}

// What the storage of one partition, built by the storage builder of the
// quantizer's kind, gives for writing.
Result<std::vector<col::RecordBatch>> storage_batches(const Quantizer& q, std::string_view vectors,
                                                      const col::RecordBatch& rows, LDistance distance) {
  auto storage = PV_TRY(vv::storage::build_storage(vectors, q, distance, rows));
  return storage->to_batches();
}

// Flat quantizers learn nothing: the training sample size is 0 and train reads only the dimension.
// One flag selects the binary or the float variant wherever the two differ.
class FlatQuantizerOps final : public QuantizerInterface {
 public:
  explicit FlatQuantizerOps(bool binary) : binary_(binary) {}
  QuantizerKind kind() const override { return binary_ ? QuantizerKind::FlatBin : QuantizerKind::Flat; }
  uint64_t training_sample_size() const override { return 0; }
  // The index's distance is not an argument here, so the quantizer carries L2; from_metadata puts
  // in the distance it is given, and build_storage gets one of its own.
  Result<Quantizer> train(const std::shared_ptr<const col::FixedSizeListArray>&, int32_t dim) const override {
    if (binary_) return Quantizer(vv::FlatBinQuantizer{size_t(dim), LDistance::L2});
    return Quantizer(vv::FlatQuantizer{size_t(dim), LDistance::L2});
  }
  Result<std::vector<col::RecordBatch>> build_storage(const Quantizer& q, std::string_view vectors,
                                                      const col::RecordBatch& rows, LDistance d) const override {
    return storage_batches(q, vectors, rows, d);
  }
  Result<std::string> metadata_text(const Quantizer& q) const override { return metadata_of(q); }
  Result<VectorStorageRef> load_storage(const col::RecordBatch& batch, LDistance d) const override {
    if (binary_) return VectorStorageRef(PV_TRY(vv::flat::storage::flat_bin_storage_from_batch(batch, d)));
    // Float16 and Float64 vectors are kept as stored in the file and scored
    // as Float32.
    auto stored = col::downcast<col::FixedSizeListArray>(batch.column_by_name(std::string(vv::kFlatColumn)));
    if (stored && wider_or_narrower_float(stored->item_field()->type())) {
      auto vectors = PV_TRY(float32_vectors(stored));
      col::Fields fields;
      std::vector<col::ArrayRef> columns;
      // The vector column is swapped in place by name, so the column order, the other columns and
      // the schema metadata stay as they were. Its field is rebuilt along with it, since the item
      // type is now Float32.
      for (size_t i = 0; i < batch.num_columns(); ++i) {
        const bool flat = batch.schema()->field(i).name() == vv::kFlatColumn;
        fields.push_back(flat ? col::Field::make(std::string(vv::kFlatColumn), vectors->type(), true)
                              : batch.schema()->fields()[i]);
        columns.push_back(flat ? col::ArrayRef(vectors) : batch.column(i));
      }
      auto widened = VEXIL_TRY_ARROW(
          col::RecordBatch::try_new(col::Schema::make(std::move(fields), batch.schema()->metadata()), columns));
      return VectorStorageRef(PV_TRY(vv::flat::storage::flat_float_storage_from_batch(widened, d)));
    }
    return VectorStorageRef(PV_TRY(vv::flat::storage::flat_float_storage_from_batch(batch, d)));
  }
  Result<Quantizer> from_metadata(const std::string& text, LDistance d) const override {
    auto md = PV_TRY(vv::parse_record<vv::FlatMetadata>(text));
    if (binary_) return Quantizer(vv::FlatBinQuantizer{size_t(md.dim), d});
    return Quantizer(vv::FlatQuantizer{size_t(md.dim), d});
  }

 private:
  bool binary_;
};

// Absent parameters are replaced by a default PQBuildParams at each use, so training_sample_size
// and train work from the same values.
class PqQuantizerOps final : public QuantizerInterface {
 public:
  PqQuantizerOps(std::optional<PQBuildParams> params, std::optional<uint64_t> seed)
      : params_(std::move(params)), seed_(seed) {}
  QuantizerKind kind() const override { return QuantizerKind::PQ; }
  uint64_t training_sample_size() const override {
    const PQBuildParams p = params_.value_or(PQBuildParams{});
    vv::pq::PQBuildParams q;
    q.num_bits = p.num_bits;
    q.sample_rate = p.sample_rate;
    return vv::pq::pq_training_sample_size(q);
  }
  bool uses_residual(LDistance d) const override { return d == LDistance::L2 || d == LDistance::Cosine; }
  Result<Quantizer> train(const std::shared_ptr<const col::FixedSizeListArray>& sample, int32_t) const override {
    const PQBuildParams p = params_.value_or(PQBuildParams{});
    vv::pq::PQBuildParams q;
    q.num_sub_vectors = p.num_sub_vectors;
    q.num_bits = p.num_bits;
    q.max_iters = p.max_iters;
    q.kmeans_redos = p.kmeans_redos;
    q.sample_rate = p.sample_rate;
    q.seed = seed_;
    if (p.codebook) q.codebook = std::static_pointer_cast<const col::Array>(*p.codebook);
    // Training runs under L2 whatever the index measures with; the index's distance comes in as an
    // argument of build_storage, load_storage and from_metadata.
    return Quantizer(PV_TRY(vv::pq::build_pq_from_data(*sample, LDistance::L2, q)));
  }
  Result<std::vector<col::RecordBatch>> build_storage(const Quantizer& q, std::string_view vectors,
                                                      const col::RecordBatch& rows, LDistance d) const override {
    return storage_batches(q, vectors, rows, d);
  }
  Result<std::string> metadata_text(const Quantizer& q) const override { return metadata_of(q); }
  Result<VectorStorageRef> load_storage(const col::RecordBatch& batch, LDistance d) const override {
    return VectorStorageRef(PV_TRY(vv::pq::storage::pq_storage_from_batch(batch, d)));
  }
  Result<Quantizer> from_metadata(const std::string& text, LDistance d) const override {
    auto md = PV_TRY(vv::parse_record<vv::ProductQuantizationMetadata>(text));
    return vv::product_quantizer_from_metadata(md, d);
  }

 private:
  std::optional<PQBuildParams> params_;
  std::optional<uint64_t> seed_;
};

class SqQuantizerOps final : public QuantizerInterface {
 public:
  explicit SqQuantizerOps(std::optional<SQBuildParams> params) : params_(std::move(params)) {}
  QuantizerKind kind() const override { return QuantizerKind::SQ; }
  uint64_t training_sample_size() const override {
    const SQBuildParams p = params_.value_or(SQBuildParams{});
    vv::sq::SQBuildParams q;
    q.num_bits = p.num_bits;
    q.sample_rate = size_t(p.sample_rate);
    return vv::sq::sq_training_sample_size(q);
  }
  Result<Quantizer> train(const std::shared_ptr<const col::FixedSizeListArray>& sample, int32_t) const override {
    const SQBuildParams p = params_.value_or(SQBuildParams{});
    vv::sq::SQBuildParams q;
    q.num_bits = p.num_bits;
    q.sample_rate = size_t(p.sample_rate);
    return Quantizer(PV_TRY(vv::sq::build_sq_from_vectors(*sample, LDistance::L2, q)));
  }
  Result<std::vector<col::RecordBatch>> build_storage(const Quantizer& q, std::string_view vectors,
                                                      const col::RecordBatch& rows, LDistance d) const override {
    return storage_batches(q, vectors, rows, d);
  }
  Result<std::string> metadata_text(const Quantizer& q) const override { return metadata_of(q); }
  Result<VectorStorageRef> load_storage(const col::RecordBatch& batch, LDistance d) const override {
    return VectorStorageRef(PV_TRY(vv::sq::storage::sq_storage_from_batch(batch, d)));
  }
  // The distance is unused: dimension, bit count and bounds are all that is restored. Scalar codes
  // can be turned back into approximate values only with the bounds they were made with, so those
  // are read from the text and not computed again from data.
  Result<Quantizer> from_metadata(const std::string& text, LDistance) const override {
    auto md = PV_TRY(vv::parse_record<vv::ScalarQuantizationMetadata>(text));
    vv::ScalarQuantizer q;
    q.dim = size_t(md.dim);
    q.num_bits = md.num_bits;
    q.bounds = md.bounds;
    return Quantizer(std::move(q));
  }

 private:
  std::optional<SQBuildParams> params_;
};

// Builds nothing per partition, yet still names a metadata key and a schema, because
// IndexFilesWriter creates the index file from the schema and writes the key whatever the
// sub-index.
class FlatSubIndexOps final : public SubIndexInterface {
 public:
  SubIndexKind kind() const override { return SubIndexKind::Flat; }
  std::string_view metadata_key() const override { return "vexil:flat"; }
  col::SchemaRef stored_schema() const override { return vv::flat::index::flat_marker_schema(); }
  Result<std::optional<std::pair<col::RecordBatch, std::string>>> build(
      const std::shared_ptr<const col::FixedSizeListArray>&, LDistance) const override {
    // An empty optional, not an error: there are no sub-index rows to write. In
    // IndexFilesWriter::add_index absent rows count as 0 and leave an empty metadata text.
    return std::optional<std::pair<col::RecordBatch, std::string>>();
  }
  Status remap() const override { return {}; }
};

// Builds one graph per call, over the vectors themselves and not over PQ or SQ codes, so the
// choice of quantizer does not enter into the graph.
class HnswSubIndexOps final : public SubIndexInterface {
 public:
  HnswSubIndexOps(std::optional<HnswBuildParams> params, std::optional<uint64_t> seed)
      : params_(std::move(params)), seed_(seed) {}
  SubIndexKind kind() const override { return SubIndexKind::Hnsw; }
  std::string_view metadata_key() const override { return vv::hnsw::builder::kHnswMetadataKey; }
  col::SchemaRef stored_schema() const override { return vv::hnsw::build_graph_schema(); }
  Result<std::optional<std::pair<col::RecordBatch, std::string>>> build(
      const std::shared_ptr<const col::FixedSizeListArray>& vectors, LDistance d) const override {
    // The two HnswBuildParams are different types; a parameter added to both must also be copied
    // here, or the graph builder keeps its default.
    const HnswBuildParams p = params_.value_or(HnswBuildParams{});
    vv::HnswBuildParams hp;
    hp.max_level = p.max_level;
    hp.m = p.m;
    hp.ef_construction = p.ef_construction;
    hp.prefetch_distance = p.prefetch_distance;
    // The graph measures the partition's vectors with the index's own
    // distance (its stored "_distance" values are of that distance).
    auto storage = vv::flat::storage::FlatFloatStorage::from_vectors(PV_TRY(float32_vectors(vectors)), d);
    vv::hnsw::builder::HnswBuildOptions options;
    options.seed = seed_;
    // Threads inserting at once can make a graph depend on their timing, so a seeded build runs on
    // one thread to be repeatable. Without a seed the thread count keeps its default.
    if (seed_) options.threads = 1;
    auto graph = PV_TRY(vv::hnsw::builder::build_hnsw_graph(*storage, hp, options));
    auto batch = PV_TRY(vv::hnsw::builder::hnsw_graph_to_batch(graph));
    std::string meta;
    // The metadata text has to be lifted out before the batch is stripped below, or it would be
    // lost. A batch without the key gives an empty text. The text travels beside the rows because
    // the finished file has one value under this key, a list of every partition's text.
    if (auto it = batch.schema()->metadata().find(std::string(metadata_key())); it != batch.schema()->metadata().end())
      meta = it->second;
    auto bare = VEXIL_TRY_ARROW(vexil_arrow::record_batch_with_metadata(batch, {}));
    return std::optional<std::pair<col::RecordBatch, std::string>>(std::pair{std::move(bare), std::move(meta)});
  }
  Status remap() const override { return vv::hnsw::builder::remap_hnsw(); }

 private:
  std::optional<HnswBuildParams> params_;
  std::optional<uint64_t> seed_;
};

}  // namespace

// Only the parameters of the chosen kind are used: pq and the seed for PQ, sq for SQ, none for the
// flat kinds. They are copied into the object, so the caller's optionals need not outlive this
// call. A value outside the enum is an error, not a default.
Result<std::shared_ptr<const QuantizerInterface>> quantizer_interface(QuantizerKind kind,
                                                                      const std::optional<PQBuildParams>& pq,
                                                                      const std::optional<SQBuildParams>& sq,
                                                                      std::optional<uint64_t> seed) {
  switch (kind) {
    case QuantizerKind::Flat:
      return std::shared_ptr<const QuantizerInterface>(std::make_shared<FlatQuantizerOps>(false));
    case QuantizerKind::FlatBin:
      return std::shared_ptr<const QuantizerInterface>(std::make_shared<FlatQuantizerOps>(true));
    case QuantizerKind::PQ:
      return std::shared_ptr<const QuantizerInterface>(std::make_shared<PqQuantizerOps>(pq, seed));
    case QuantizerKind::SQ:
      return std::shared_ptr<const QuantizerInterface>(std::make_shared<SqQuantizerOps>(sq));
  }
  return pv::Err(Error::index("unknown quantizer kind"));
}

// Every kind but Hnsw gives the flat sub-index, with no error path; hnsw and seed are then
// ignored.
std::shared_ptr<const SubIndexInterface> sub_index_interface(SubIndexKind kind,
                                                             const std::optional<HnswBuildParams>& hnsw,
                                                             std::optional<uint64_t> seed) {
  if (kind == SubIndexKind::Hnsw) return std::make_shared<HnswSubIndexOps>(hnsw, seed);
  return std::make_shared<FlatSubIndexOps>();
}

}  // namespace vexil::index::vector
