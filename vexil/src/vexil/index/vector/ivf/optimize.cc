#include "vexil/index/vector/ivf/optimize.h"

#include <fmt/format.h>

#include "pv/base/random.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/open.h"

namespace vexil::index::vector::ivf {

using pv::runtime::Task;
using vexil_core::Error;

namespace {

// Partition rows of an opened index, for the builder's take-over.
class IndexPartitionRows final : public ExistingPartitionSource {
 public:
  explicit IndexPartitionRows(v2::IVFIndexRef index) : index_(std::move(index)) {}
  // The row ids of the partition's stored rows, in storage order. Only the
  // storage file is read: the rows' vectors are taken again from the
  // dataset, so the old sub-index (an HNSW graph) and the codes' search
  // terms are never loaded.
  Task<Result<std::vector<uint64_t>>> partition_row_ids(uint64_t p) const override {
    auto batch = co_await index_->storage_rows(p);
    if (!batch) co_return pv::Err(std::move(batch).error());
    auto storage = index_->quantizer_ops()->load_storage(batch.value(), index_->storage().distance_type);
    if (!storage) co_return pv::Err(std::move(storage).error());
    co_return storage.value()->row_ids();
  }
  std::optional<IndexPair> pair() const override { return index_->pair(); }

 private:
  v2::IVFIndexRef index_;
};

// An index of another layout in the take-over window: the builder refuses
// it as not being one of its kind.
class OtherLayoutIndex final : public ExistingPartitionSource {
 public:
  Task<Result<std::vector<uint64_t>>> partition_row_ids(uint64_t) const override {
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("existing index is not IVF index")));
  }
  std::optional<IndexPair> pair() const override { return std::nullopt; }
};

// A scan of the vector column with row ids.
Result<dataset::scanner::Scanner> column_scanner(const dataset::Dataset& ds, const std::string& column) {
  auto scanner = dataset::scanner::scan(ds);
  std::vector<std::string> columns;
  columns.push_back(column);
  auto projected = scanner.project_owned_columns(columns);
  if (!projected) return pv::Err(std::move(projected).error());
  scanner.set_with_row_id();
  return scanner;
}

// The column's rows with row ids, none of them.
Task<Result<pv::query::SendableRecordBatchStream>> no_rows_of(dataset::Dataset ds, std::string column) {
  auto scanner = column_scanner(ds, column);
  if (!scanner) co_return pv::Err(std::move(scanner).error());
  auto stream = co_await scanner.value().try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());
  co_return pv::query::empty_stream(stream.value()->schema());
}

}  // namespace

Task<Result<OptimizeResult>> optimize_vector_index_v2(dataset::Dataset ds,
                                                      std::optional<pv::query::SendableRecordBatchStream> unindexed,
                                                      std::string column, std::vector<VectorIndexRef> existing,
                                                      uint64_t num_indices_to_merge, BuilderOptions options) {
  if (existing.empty()) co_return pv::Err(Error::index("optimizing vector index: no existing index found"));
  const v2::IVFIndexRef first = as_ivf_v2(existing.front());
  if (!first) {
    // The first index gives the model, the quantizer and the pair, asked
    // in that order: an index without a model (a single partition page)
    // says so, and only the two-file layout reports its pair.
    const auto& head = existing.front();
    if (auto model = head->ivf_model(); !model) co_return pv::Err(std::move(model).error());
    if (auto quantizer = head->quantizer(); !quantizer) co_return pv::Err(std::move(quantizer).error());
    if (auto reported = head->sub_index_type(); !reported) co_return pv::Err(std::move(reported).error());
    co_return pv::Err(Error::index("optimizing vector index: it is not a IVF index"));
  }
  OptimizeResult result;
  result.uuid = pv::uuid_v4();
  auto dir = index_dir_for_uuid(ds, result.uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  // What the new index takes of the first one: its model, its quantizer (of
  // whatever kind), its distance and its pair.
  auto first_quantizer = first->quantizer();
  if (!first_quantizer) co_return pv::Err(std::move(first_quantizer).error());
  const IndexPair pair = first->pair();

  auto temp = TempDir::create();
  if (!temp) co_return pv::Err(std::move(temp).error());
  auto temp_path = temp.value()->object_path();
  if (!temp_path) co_return pv::Err(std::move(temp_path).error());
  const uint64_t num_partitions = std::max<uint64_t>(first->num_partitions(), 1);
  auto shuffler = v3s::new_ivf_shuffler(temp_path.value(), num_partitions);
  // A pair no builder serves is refused with the shuffle directory made
  // (and removed again on the way out).
  if (!is_index_pair(pair)) {
    co_return pv::Err(
        Error::index(fmt::format("optimizing vector index: unsupported index type IVF_{}_{}",
                                 sub_index_kind_name(pair.sub_index), quantizer_kind_name(pair.quantizer))));
  }

  // The new graphs are built with the default parameters (7 levels, m 20,
  // ef_construction 150, prefetch 2), whatever the first index used.
  std::optional<HnswBuildParams> hnsw;
  if (pair.sub_index == SubIndexKind::Hnsw) hnsw = HnswBuildParams{};
  auto q_ops = quantizer_interface(pair.quantizer, std::nullopt, std::nullopt, options.seed);
  if (!q_ops) co_return pv::Err(std::move(q_ops).error());
  auto s_ops = sub_index_interface(pair.sub_index, hnsw, options.seed);
  const DistanceType distance = from_linalg_distance(first->distance_type());
  auto made = IvfIndexBuilder::make(pair, ds, column, dir.value(), distance, std::move(shuffler), std::nullopt,
                                    q_ops.value(), false, s_ops, true, options);
  if (!made) co_return pv::Err(std::move(made).error());
  IvfIndexBuilder& builder = *made.value();
  vexil_index::vector::ivf::IvfModel model;
  model.centroids = first->ivf_model().centroids;
  builder.with_ivf(std::move(model));
  // The quantizer is taken as the builder's kind. Both flat quantizers
  // report the FLAT kind, so a binary IVF_FLAT index (whose quantizer is
  // not a FlatQuantizer) is refused here.
  Quantizer q = std::move(first_quantizer).value();
  switch (pair.quantizer) {
    case QuantizerKind::Flat:
    case QuantizerKind::FlatBin: {
      auto flat = Quantizer(q).into_flat();
      if (!flat) co_return pv::Err(std::move(flat).error());
      q = Quantizer(std::move(flat).value());
      break;
    }
    case QuantizerKind::PQ: {
      auto pq = Quantizer(q).into_product();
      if (!pq) co_return pv::Err(std::move(pq).error());
      // New rows are coded as the first build coded them (nearest code by L2).
      q = Quantizer(vexil_index::vector::ProductQuantizer{pq->num_sub_vectors, pq->num_bits, pq->dimension,
                                                          pq->codebook, LDistance::L2});
      break;
    }
    case QuantizerKind::SQ: {
      auto sq = vexil_index::vector::sq::expect_scalar_quantizer(q);
      if (!sq) co_return pv::Err(std::move(sq).error());
      q = Quantizer(std::move(sq).value());
      break;
    }
  }
  builder.with_quantizer(std::move(q));
  const size_t take = size_t(std::min<uint64_t>(num_indices_to_merge, existing.size()));
  std::vector<ExistingPartitionSourceRef> taken_over;
  taken_over.reserve(take);
  for (size_t i = existing.size() - take; i < existing.size(); ++i) {
    auto v2_index = as_ivf_v2(existing[i]);
    if (v2_index) {
      taken_over.push_back(std::make_shared<IndexPartitionRows>(std::move(v2_index)));
    } else {
      taken_over.push_back(std::make_shared<OtherLayoutIndex>());
    }
  }
  builder.with_existing_indices(std::move(taken_over));
  result.merged = take;

  // Without a stream and without a take-over the build reads every row of
  // the column itself. With a take-over no stream means no new rows: the
  // partitions hold what the taken-over indexes carry, which reading the
  // whole column would index a second time.
  if (!unindexed && take > 0) {
    auto none = co_await no_rows_of(ds, column);
    if (!none) co_return pv::Err(std::move(none).error());
    unindexed = std::move(none).value();
  }
  auto shuffled = co_await builder.shuffle_data(std::move(unindexed));
  if (!shuffled) co_return pv::Err(std::move(shuffled).error());
  auto built = co_await builder.build();
  if (!built) co_return pv::Err(std::move(built).error());
  co_return result;
}

Task<Result<OptimizeResult>> optimize_vector_index_v2(dataset::Dataset ds,
                                                      std::optional<pv::query::SendableRecordBatchStream> unindexed,
                                                      std::string column, std::vector<VectorIndexRef> existing,
                                                      const OptimizeOptions& options) {
  co_return co_await optimize_vector_index_v2(std::move(ds), std::move(unindexed), std::move(column),
                                              std::move(existing), uint64_t(options.num_indices_to_merge));
}

namespace {

// The column's rows (with row ids) of the given fragments, none of them
// when the list is empty.
Task<Result<pv::query::SendableRecordBatchStream>> rows_of_fragments(dataset::Dataset ds, std::string column,
                                                                     std::vector<Fragment> fragments) {
  if (fragments.empty()) co_return co_await no_rows_of(std::move(ds), std::move(column));
  auto scanner = column_scanner(ds, column);
  if (!scanner) co_return pv::Err(std::move(scanner).error());
  scanner.value().set_fragments(std::move(fragments));
  co_return co_await scanner.value().try_into_stream();
}

}  // namespace

Task<Result<pv::query::SendableRecordBatchStream>> unindexed_rows(dataset::Dataset ds, std::string column,
                                                                  std::string index_name) {
  auto fragments = co_await unindexed_fragments(ds, index_name);
  if (!fragments) co_return pv::Err(std::move(fragments).error());
  co_return co_await rows_of_fragments(std::move(ds), std::move(column), std::move(fragments).value());
}

Task<Result<OptimizeResult>> optimize_vector_index_group(dataset::Dataset ds, std::string column,
                                                         std::string index_name,
                                                         std::vector<vexil_table::format::IndexMetadata> entries,
                                                         uint64_t num_indices_to_merge) {
  // Every entry as a vector index, whatever its layout.
  std::vector<VectorIndexRef> existing;
  for (const auto& e : entries) {
    auto opened = co_await open_vector_index(ds, column, vexil_table::format::uuid_to_string(e.uuid));
    if (!opened) co_return pv::Err(std::move(opened).error());
    existing.push_back(std::move(opened).value());
  }
  // The two-file deltas of one index are of one kind: their model and codes
  // are taken as the first one's.
  std::optional<IndexPair> kind;
  for (const auto& index : existing) {
    auto v2_index = as_ivf_v2(index);
    if (!v2_index) continue;
    if (kind && v2_index->pair() != *kind)
      co_return pv::Err(Error::index("Append index: invalid index deltas: " + pv::debug_string(entries)));
    kind = v2_index->pair();
  }
  auto fragments = co_await unindexed_fragments(ds, index_name);
  if (!fragments) co_return pv::Err(std::move(fragments).error());
  // Every fragment covered: no new row, and no stream for the optimizer.
  std::optional<pv::query::SendableRecordBatchStream> stream;
  if (!fragments.value().empty()) {
    auto rows = co_await rows_of_fragments(ds, column, std::move(fragments).value());
    if (!rows) co_return pv::Err(std::move(rows).error());
    stream = std::move(rows).value();
  } else if (num_indices_to_merge == 0) {
    // Nothing to add and nothing taken over. Without a stream the optimizer
    // would index every row of the column again into a delta beside the
    // entries that all stay, so each row would be found twice by a search.
    // The group is left as it is: no index is written.
    co_return OptimizeResult{};
  }
  co_return co_await optimize_vector_index_v2(std::move(ds), std::move(stream), std::move(column), std::move(existing),
                                              num_indices_to_merge);
}

}  // namespace vexil::index::vector::ivf
