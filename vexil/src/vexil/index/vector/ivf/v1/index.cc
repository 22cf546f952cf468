#include "vexil/index/vector/ivf/v1/index.h"

#include "pv/runtime/buffered.h"

#include <fmt/format.h>

#include <algorithm>

#include "pv/columnar/compute.h"
#include "pv/json/reader.h"
#include "pv/json/value.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/index/cache.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/builder/pairs.h"
#include "vexil/index/vector/columns.h"
#include "vexil/index/vector/hnsw/sub_index.h"
#include "vexil/index/vector/ivf/v1/adapter.h"
#include "vexil/index/vector/ivf/v1/centroids.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil/index/vector/open.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/search.h"
#include "vexil_index/vector/ivf/model.h"
#include "vexil_index/vector/pb_debug.h"
#include "vexil_index/vector/records.h"
#include "vexil_linalg/arrow/batch.h"
#include "vexil_linalg/kernels/normalize.h"

namespace vexil::index::vector::ivf::v1 {

using pv::runtime::Task;
using v2::NearestSoFar;
using vexil_core::Error;

namespace {

Error corrupt(const std::string& path, std::string what) {
  return Error::corrupt_file(path, vexil_core::error::box_text(std::move(what)));
}

}  // namespace

Result<std::shared_ptr<const IVFIndex>> IVFIndex::new_over_sub_index(
    const vexil::dataset::SessionPtr& session, std::string uuid, vv::ivf::IvfModel ivf,
    std::shared_ptr<const vexil_io::ObjectReader> reader, LegacyVectorIndexRef sub_index, LinalgDistance metric) {
  if (!sub_index->is_loadable())
    return pv::Err(Error::index("IVF sub index must be loadable, got: " + sub_index->debug_text()));
  std::shared_ptr<IVFIndex> out(new IVFIndex());
  const size_t partitions = ivf.centroids ? size_t(ivf.centroids->len()) : ivf.offsets.size();
  out->uuid_ = std::move(uuid);
  out->ivf_ = std::move(ivf);
  out->partition_locks_.reserve(partitions);
  out->partition_keys_.reserve(partitions);
  for (size_t p = 0; p < partitions; ++p) {
    out->partition_locks_.push_back(std::make_shared<pv::runtime::Mutex<int>>(0));
    out->partition_keys_.push_back(fmt::format("{}-ivf-{}", out->uuid_, p));
  }
  out->reader_ = std::move(reader);
  out->sub_index_ = std::move(sub_index);
  out->session_ = session;
  out->metric_ = metric;
  return std::shared_ptr<const IVFIndex>(std::move(out));
}

std::string IVFIndex::debug_text() const {
  return fmt::format("Ivf({}) -> {}", vexil_linalg::distance::display_name(metric_), sub_index_->debug_text());
}

Task<Result<LegacyVectorIndexRef>> LegacyVectorIndex::load_for_partition(
    std::shared_ptr<const vexil_io::ObjectReader> reader, uint64_t offset, uint64_t length, uint64_t) const {
  co_return co_await load(std::move(reader), offset, length);
}

vexil_index::scalar::IndexType IVFIndex::index_type() const {
  using vexil_index::scalar::IndexType;
  // By the sub-index's own type: a kind of its own is a plain vector index.
  if (dynamic_cast<const pq::PQIndex*>(sub_index_.get())) return IndexType::IvfPq;
  if (dynamic_cast<const hnsw::HnswSubIndex*>(sub_index_.get())) {
    const auto pair = sub_index_->sub_index_pair();
    if (pair.quantization == vv::QuantizationType::Scalar) return IndexType::IvfHnswSq;
    if (pair.quantization == vv::QuantizationType::Product) return IndexType::IvfHnswPq;
  }
  return IndexType::Vector;
}

Task<Result<LegacyVectorIndexRef>> IVFIndex::load(std::shared_ptr<const vexil_io::ObjectReader>, uint64_t,
                                                  uint64_t) const {
  co_return pv::Err(Error::index("Flat index does not support load"));
}

size_t IVFIndex::memory_size() const { return sizeof(*this) + ivf_.size_of_children() + sub_index_->memory_size(); }

size_t IVFIndex::size_of_children(vexil_index::scalar::SizeContext& ctx) const {
  size_t n = uuid_.capacity();
  if (ctx.first_visit(reader_.get())) n += reader_->total_size();
  if (ctx.first_visit(sub_index_.get())) n += sub_index_->memory_size();
  return n;
}

Result<pv::json::Value> IVFIndex::statistics() const {
  // The centroids are converted before the sub-index is asked: of two
  // refusals, the centroids' is the one reported.
  vv::IvfIndexStatistics s;
  for (uint32_t len : ivf_.lengths) s.partitions.push_back({len});
  if (ivf_.centroids) {
    auto rows = centroids_as_float_rows(*ivf_.centroids);
    if (!rows) return pv::Err(std::move(rows).error());
    s.centroids = std::move(rows).value();
  }
  s.index_type = std::string(vexil_index::scalar::index_type_display_name(index_type()));
  s.uuid = uuid_;
  s.uri = std::string(reader_->path().as_str());
  s.metric_type = std::string(vexil_linalg::distance::display_name(metric_));
  s.num_partitions = uint64_t(num_partitions());
  auto sub = sub_index_->statistics();
  if (!sub) return pv::Err(std::move(sub).error());
  s.sub_index = std::move(sub).value();
  // Through the record's text: the centroids print as 32-bit floats.
  const std::string text = vv::encode_record(s);
  pv::json::Reader r(text);
  auto v = r.parse_value();
  if (!v) return pv::Err(Error::arrow(v.error().display()));
  return std::move(v).value();
}

Task<Result<vexil_core::utils::mask::Bitmap>> IVFIndex::fragments() const {
  vexil_core::utils::mask::Bitmap out;
  for (uint64_t p = 0; p < num_partitions(); ++p) {
    auto part = co_await load_partition(p, false);
    if (!part) co_return pv::Err(std::move(part).error());
    auto frags = co_await part.value()->fragments();
    if (!frags) co_return pv::Err(std::move(frags).error());
    out |= frags.value();
  }
  co_return out;
}

Task<Result<LegacyVectorIndexRef>> IVFIndex::load_partition(uint64_t p, bool write_cache) const {
  // Every probed partition of a search comes here: with debug tracing off
  // the fields are not even formatted.
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(
        pv::tracing::Level::debug, "vexil::index::vector::ivf", "load_partition",
        {pv::tracing::field("partition_id", p), pv::tracing::field("write_cache", write_cache)});
  co_return co_await pv::tracing::in_span(std::move(span), load_partition_in_span(p, write_cache));
}

Task<Result<LegacyVectorIndexRef>> IVFIndex::load_partition_in_span(uint64_t p, bool write_cache) const {
  auto session = session_.lock();
  if (!session) co_return pv::Err(Error::internal("attempt to use index after dataset was destroyed"));
  auto& cache = session->indexes();
  if (p >= num_partitions() || p >= ivf_.lengths.size()) {
    // Looked up as any other id (the lookup counts), then refused.
    if (auto hit = cache.vector_cache().get(fmt::format("{}-ivf-{}", uuid_, p)))
      co_return std::static_pointer_cast<const LegacyVectorIndex>(*hit);
    co_return pv::Err(
        Error::index(fmt::format("partition id {} is out of range of {} partitions", p, num_partitions())));
  }
  const std::string& key = partition_key(p);
  if (auto hit = cache.vector_cache().get(key)) co_return std::static_pointer_cast<const LegacyVectorIndex>(*hit);
  auto lock = partition_lock(partition_locks_, size_t(p));
  auto guard = co_await lock->lock();
  // Another search may have loaded it while this one waited.
  if (auto hit = cache.vector_cache().get(key)) co_return std::static_pointer_cast<const LegacyVectorIndex>(*hit);
  reads_->fetch_add(1);
  auto loaded = co_await sub_index_->load_for_partition(reader_, ivf_.offsets[p], ivf_.lengths[p], p);
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  if (write_cache) {
    const size_t weight = loaded.value()->memory_size();
    cache.vector_cache().insert(key, std::static_pointer_cast<const void>(loaded.value()), weight);
  }
  co_return std::move(loaded).value();
}

Result<col::ArrayRef> IVFIndex::search_key(const col::ArrayRef& key) const {
  if (metric_ != LinalgDistance::Cosine) return key;
  if (auto* f = col::as_primitive<col::Float32Type>(*key))
    return col::ArrayRef(col::Float32Array::from_values(vexil_linalg::kernels::normalize_vector(f->values())));
  return VEXIL_TRY_ARROW(vexil_linalg::kernels::normalize_array(*key));
}

Result<col::ArrayRef> IVFIndex::partition_query_key(const col::ArrayRef& key, uint64_t p) const {
  if (!use_residual()) return key;
  const auto& centroids = ivf_.centroids;
  if (!centroids || p >= uint64_t(centroids->len()))
    return pv::Err(Error::index(fmt::format("partition centroid {} does not exist", p)));
  auto* f = col::as_primitive<col::Float32Type>(*key);
  const size_t dim = size_t(centroids->value_length());
  if (f && f->len() == int64_t(dim) && centroids->item_field()->type().id() == col::TypeId::Float32) {
    // The centroid is read in place: every caller's search of a partition
    // reads the one matrix, without a view (and a hold) of its own.
    auto* all = col::as_primitive<col::Float32Type>(*centroids->values());
    const size_t first = (size_t(centroids->offset()) + size_t(p)) * dim;
    if (all && first + dim <= all->values().size()) {
      std::vector<float> q(f->values().begin(), f->values().end());
      const float* c = all->values().data() + first;
      for (size_t j = 0; j < q.size(); ++j) q[j] -= c[j];
      return col::ArrayRef(col::Float32Array::from_values(std::move(q)));
    }
  }
  // Any other key or element type: the columnar subtraction, which refuses
  // operands of different types or lengths.
  auto difference = col::sub(key, centroids->value(int64_t(p)));
  if (!difference) return pv::Err(Error::arrow(difference.error().display()));
  return std::move(difference).value();
}

Result<LegacyQuery> IVFIndex::partition_query(uint64_t p, LegacyQuery query) const {
  auto key = partition_query_key(query.key, p);
  if (!key) return pv::Err(std::move(key).error());
  query.key = std::move(key).value();
  return query;
}

col::ArrayRef IVFIndex::terms_key(const col::ArrayRef& key) const {
  if (!key || !ivf_.centroids || key->type() != ivf_.centroids->item_field()->type()) return nullptr;
  auto widened = float32_values(key);
  return widened ? widened.value() : nullptr;
}

Result<std::shared_ptr<const col::UInt32Array>> IVFIndex::select_partitions(const col::ArrayRef& key,
                                                                            uint64_t nprobes) const {
  if (!ivf_.centroids) return pv::Err(Error::index("the IVF model of the index holds no centroids"));
  const LinalgDistance assign = metric_ == LinalgDistance::Cosine ? LinalgDistance::L2 : metric_;
  return vv::ivf::ivf_assign_partitions(ivf_, *key, nprobes, assign);
}

Result<std::shared_ptr<const col::UInt32Array>> IVFIndex::find_partitions(const LegacyQuery& query) const {
  // The key as given: a search normalises a Cosine key before it selects.
  return select_partitions(query.key, query.nprobes);
}

Task<Result<col::RecordBatch>> IVFIndex::search_in_partition(uint64_t p, LegacyQuery query,
                                                             PrefilterRef prefilter) const {
  auto part = co_await load_partition(p, true);
  if (!part) co_return pv::Err(std::move(part).error());
  co_return co_await search_loaded_partition(std::move(part).value(), p, std::move(query), std::move(prefilter));
}

void IVFIndex::share_residual_terms(LegacyQuery& query, const col::ArrayRef& prepared) const {
  query.residual = nullptr;
  const auto* pq = dynamic_cast<const pq::PQIndex*>(sub_index_.get());
  if (!pq || !prepared) return;  // a key that could not be prepared: each partition's search reports it
  auto terms = pq->residual_query(*prepared);
  if (terms) query.residual = std::move(terms).value();
}

Task<Result<col::RecordBatch>> IVFIndex::search_loaded_partition(LegacyVectorIndexRef part, uint64_t p,
                                                                 LegacyQuery query, PrefilterRef prefilter) const {
  share_residual_terms(query, terms_key(query.key));
  auto partition = partition_query(p, std::move(query));
  if (!partition) co_return pv::Err(std::move(partition).error());
  co_return co_await part->search(std::move(partition).value(), std::move(prefilter));
}

namespace {

// What the searches of one query's partitions read: partition i searched
// with `local`, the caller's own copy of the query (its key and cutoff set
// here for each partition); none when its kind searches only as a task.
// Rows the partitions searched before it with the same `nearest` have
// beaten are left out.
struct PartitionSearches {
  const IVFIndex& index;
  std::vector<uint32_t> ids;
  std::vector<Result<LegacyVectorIndexRef>> parts;
  LegacyQuery query;
  PrefilterRef prefilter;
  // The key as the residual terms read it (null when it has none).
  col::ArrayRef prepared;

  std::optional<Result<col::RecordBatch>> search_in_task(size_t i, NearestSoFar& nearest, LegacyQuery& local) const {
    if (!parts[i]) return Result<col::RecordBatch>(pv::Err(vexil_core::clone_error(parts[i].error())));
    const LegacyVectorIndex& part = *parts[i].value();
    if (prepared && part.measures_residual_terms(query)) {
      local.key = prepared;
    } else {
      auto key = index.partition_query_key(query.key, ids[i]);
      if (!key) return Result<col::RecordBatch>(pv::Err(std::move(key).error()));
      local.key = std::move(key).value();
    }
    local.cutoff = nearest.cutoff();
    auto found = part.search_in_task(local, *prefilter);
    if (found) nearest.add(*found);
    return found;
  }
};

}  // namespace

std::vector<std::optional<LegacyVectorIndexRef>> IVFIndex::cached_partitions(std::span<const uint32_t> ids) const {
  const size_t n = ids.size();
  std::vector<std::optional<LegacyVectorIndexRef>> out(n);
  auto session = session_.lock();
  if (!session) return out;
  // All or none: a partition that is not there is looked up (and counted)
  // by its load alone, so the session's counters see each load's lookups
  // and nothing more; ids past the model are never looked up here.
  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] >= num_partitions()) return out;
    keys.push_back(partition_key(ids[i]));
  }
  auto hits = session->indexes().vector_cache().get_all(keys);
  if (!hits) return out;
  for (size_t i = 0; i < n; ++i) out[i] = std::static_pointer_cast<const LegacyVectorIndex>(std::move((*hits)[i]));
  return out;
}

Task<std::vector<Result<col::RecordBatch>>> IVFIndex::search_partitions(std::vector<uint32_t> ids, LegacyQuery query,
                                                                        PrefilterRef prefilter) const {
  // With debug spans on, every partition is searched on its own, its load in
  // its "load_partition" span (at most the compute thread count at once).
  if (pv::tracing::enabled(pv::tracing::Level::debug)) {
    std::vector<Task<Result<col::RecordBatch>>> each;
    each.reserve(ids.size());
    for (uint32_t p : ids) each.push_back(search_in_partition(p, query, prefilter));
    co_return co_await vv::run_partition_searches(std::move(each));
  }
  const size_t n = ids.size();
  // When every partition is cached they are found with one hold of the
  // session and its cache; otherwise each is loaded (or refused) by
  // load_partition.
  auto cached = cached_partitions(ids);
  std::vector<Result<LegacyVectorIndexRef>> parts;
  parts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (cached[i]) {
      parts.emplace_back(std::move(*cached[i]));
      continue;
    }
    parts.push_back(co_await load_partition(ids[i], true));
  }
  co_return co_await search_loaded_partitions(std::move(ids), std::move(parts), std::move(query), std::move(prefilter));
}

Task<std::vector<Result<col::RecordBatch>>> IVFIndex::search_loaded_partitions(
    std::vector<uint32_t> ids, std::vector<Result<LegacyVectorIndexRef>> parts, LegacyQuery query,
    PrefilterRef prefilter) const {
  const size_t n = ids.size();
  std::vector<Result<col::RecordBatch>> out;
  out.reserve(n);
  if (!prefilter->ready()) {
    auto st = co_await prefilter->wait_for_ready();
    if (!st) {
      for (auto& part : parts)
        out.push_back(part ? pv::Err(vexil_core::clone_error(st.error())) : pv::Err(std::move(part).error()));
      co_return out;
    }
  }
  // The key as the residual terms read it, made once: a partition that
  // measures from the residual terms reads it as it is, the others read
  // their own residual of the key.
  const col::ArrayRef prepared_key = terms_key(query.key);
  share_residual_terms(query, prepared_key);
  std::vector<uint64_t> work(n, 0);
  bool in_task = false;
  for (size_t i = 0; i < n; ++i) {
    work[i] = parts[i] ? parts[i].value()->search_bytes() : 0;
    in_task = in_task || work[i] > 0;
  }
  if (!in_task) {
    // A kind that searches only as a task: its partitions' tasks side by
    // side, up to one a compute thread.
    std::vector<Task<Result<col::RecordBatch>>> searches;
    searches.reserve(n);
    for (size_t i = 0; i < n; ++i)
      searches.push_back(parts[i] ? search_loaded_partition(parts[i].value(), ids[i], query, prefilter)
                                  : search_in_partition(ids[i], query, prefilter));
    auto cpus = vexil_core::utils::runtime::compute_cpu_count();
    pv::runtime::Buffered<Result<col::RecordBatch>> running(std::max<uint64_t>(cpus ? *cpus : 1, 1),
                                                            std::move(searches));
    for (;;) {
      auto next = co_await running.next();
      if (!next) break;
      out.push_back(std::move(*next));
    }
    co_return out;
  }
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  const auto runs = ivf::v2::search_runs(work, std::max<uint64_t>(cpus ? *cpus : 1, 1), ivf::v2::kInTaskSearchBytes,
                                         ivf::v2::kSearchRunBytes);

  PartitionSearches searches{*this, std::move(ids), std::move(parts), query, prefilter, prepared_key};
  const size_t nearest_rows = query.k * query.refine_factor;
  if (runs.size() <= 1) {
    // On the calling task: the searches read the partitions, the query and
    // this index where they are.
    const auto own = vexil_core::utils::runtime::ComputeSlot::held();
    NearestSoFar nearest(nearest_rows);
    LegacyQuery local = query;
    for (size_t i = 0; i < n; ++i) {
      if (auto r = searches.search_in_task(i, nearest, local)) {
        out.push_back(std::move(*r));
        continue;
      }
      // Loaded (a failed load answered above), but searched only as a task.
      out.push_back(co_await search_loaded_partition(searches.parts[i].value(), searches.ids[i], query, prefilter));
    }
    co_return out;
  }
  // The nearest partition first, on this task: its nearest rows leave out
  // of every run's partitions the rows they beat (the partitions come
  // nearest first).
  NearestSoFar first(nearest_rows);
  {
    const auto own = vexil_core::utils::runtime::ComputeSlot::held();
    LegacyQuery local = query;
    auto r = searches.search_in_task(0, first, local);
    out.push_back(r ? std::move(*r)
                    : Result<col::RecordBatch>(pv::Err(Error::internal("a partition that searches only as a task"))));
  }
  std::vector<size_t> rest =
      ivf::v2::search_runs(std::span<const uint64_t>(work).subspan(1), std::max<uint64_t>(cpus ? *cpus : 1, 1),
                           ivf::v2::kInTaskSearchBytes, ivf::v2::kSearchRunBytes);
  for (size_t& end : rest) ++end;
  // The runs on the pool may outlive this task: they hold the index and the
  // searches' state.
  struct Held {
    std::shared_ptr<const IVFIndex> self;
    PartitionSearches searches;
    NearestSoFar first;
  };
  auto held = std::make_shared<const Held>(Held{shared_from_this(), std::move(searches), std::move(first)});
  // A named local, as in the second generation's search_partitions.
  ivf::v2::RunSearch search = [held](size_t begin, size_t end, std::vector<Result<col::RecordBatch>>& into) {
    NearestSoFar nearest = held->first;
    LegacyQuery local = held->searches.query;
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
      auto r = held->searches.search_in_task(i, nearest, local);
      into.push_back(
          r ? std::move(*r)
            : Result<col::RecordBatch>(pv::Err(Error::internal("a partition that searches only as a task"))));
    }
  };
  std::vector<Result<col::RecordBatch>> found = co_await ivf::v2::search_runs_on_pool(rest, std::move(search));
  for (auto& r : found) out.push_back(std::move(r));
  co_return out;
}

namespace {

Task<Result<col::RecordBatch>> search_one(std::shared_ptr<const IVFIndex> index, uint64_t p, LegacyQuery query,
                                          PrefilterRef prefilter) {
  co_return co_await index->search_in_partition(p, std::move(query), std::move(prefilter));
}

// The `rows` nearest of the partitions' results (those with rows), nearest
// first. `first` is the columns of the first result collected: when no
// partition found a row, the answer is an empty batch of those columns (a
// graph partition's distances are not nullable), and of the flat search's
// when no partition was searched.
Result<col::RecordBatch> nearest_of(std::vector<col::RecordBatch> found, size_t rows, const col::SchemaRef& first) {
  if (found.empty()) found.push_back(col::RecordBatch::new_empty(first ? first : vv::flat::distance_schema()));
  auto all = col::concat_batches(found.front().schema(), found);
  if (!all) return pv::Err(Error::arrow(all.error().display()));
  auto distances = all.value().column_by_name("_distance");
  if (!distances) {
    return pv::Err(Error::io(vexil_core::error::box_text(
        fmt::format("_distance column does not exist in batch: {}", all.value().schema()->fields_to_string()))));
  }
  col::SortOptions order;
  auto sorted = col::sort_to_indices(*distances, order, rows);
  if (!sorted) return pv::Err(Error::arrow(sorted.error().display()));
  auto top = col::take_record_batch(all.value(), *sorted.value());
  if (!top) return pv::Err(Error::arrow(top.error().display()));
  return std::move(top).value();
}

}  // namespace

Task<Result<col::RecordBatch>> IVFIndex::search(LegacyQuery query, PrefilterRef prefilter) const {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::vector::ivf", "IVFIndex::search");
  // The partition choice, loads and searches run in the span.
  co_return co_await pv::tracing::in_span(std::move(span), search_in_span(std::move(query), std::move(prefilter)));
}

Task<Result<col::RecordBatch>> IVFIndex::search_in_span(LegacyQuery query, PrefilterRef prefilter) const {
  auto schema = vv::flat::distance_schema();
  // The partitions are selected and searched by the normalised key. A key
  // the normalisation or the selection refuses is refused however few
  // partitions are probed: only a choice that comes out empty answers with
  // no rows.
  auto key = search_key(query.key);
  if (!key) co_return pv::Err(std::move(key).error());
  query.key = std::move(key).value();
  auto ids = select_partitions(query.key, query.nprobes);
  if (!ids) co_return pv::Err(std::move(ids).error());
  if (ids.value()->len() == 0) co_return col::RecordBatch::new_empty(schema);
  // Refinement re-ranks k x refine_factor candidates: all of them leave.
  const size_t rows = query.k * query.refine_factor;
  std::vector<uint32_t> list(ids.value()->values().begin(), ids.value()->values().end());
  // With debug spans on, every partition goes through its own search and
  // load, so each load shows in its "load_partition" span, a cached one too.
  std::vector<std::optional<LegacyVectorIndexRef>> cached;
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) cached = cached_partitions(list);
  if (!cached.empty() && std::all_of(cached.begin(), cached.end(), [](const auto& c) { return c.has_value(); })) {
    // Every partition is in memory: searched as the table's plan searches
    // them, in this task while their work stays under kInTaskSearchBytes
    // (64 MiB, measured where it is set), in runs on the compute pool above
    // it. One IVF_PQ partition of 400 rows searched here answers in about
    // 25 us; handed to a task and back it took about 290 us (four thread
    // switches).
    std::vector<Result<LegacyVectorIndexRef>> parts;
    parts.reserve(cached.size());
    for (auto& c : cached) parts.emplace_back(std::move(*c));
    auto results = co_await search_loaded_partitions(std::move(list), std::move(parts), query, prefilter);
    std::vector<col::RecordBatch> found;
    col::SchemaRef first;
    for (auto& r : results) {
      if (!r) co_return pv::Err(std::move(r).error());
      if (!first) first = r.value().schema();
      if (r.value().num_rows() > 0) found.push_back(std::move(r).value());
    }
    co_return nearest_of(std::move(found), rows, first);
  }
  // Partitions to read: one task each, up to one a compute thread, so the
  // reads overlap.
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  const size_t window = std::max<uint64_t>(cpus ? cpus.value() : 1, 1);
  auto self = shared_from_this();
  pv::runtime::TaskSet<Result<col::RecordBatch>> running;
  std::vector<col::RecordBatch> found;
  col::SchemaRef first;
  std::optional<Error> failure;
  size_t next = 0;
  const size_t total = list.size();
  while ((next < total || !running.empty())) {
    while (!failure && next < total && running.size() < window) {
      // Each partition's search runs in the search's span.
      auto task = pv::tracing::in_span(pv::tracing::Span::current(), search_one(self, list[next], query, prefilter));
      running.spawn(std::move(task));
      ++next;
    }
    auto done = co_await running.join_next();
    if (!done) break;
    if (!*done) {
      if (!failure) failure = vexil_core::error_from_join_error(std::move(*done).error());
      continue;
    }
    auto r = std::move(*done).value();
    if (!r) {
      if (!failure) failure = std::move(r).error();
      continue;
    }
    if (!first) first = r.value().schema();
    if (r.value().num_rows() > 0) found.push_back(std::move(r).value());
  }
  if (failure) co_return pv::Err(std::move(*failure));
  co_return nearest_of(std::move(found), rows, first);
}

namespace {

Task<Result<LegacyVectorIndexRef>> open_stages(vexil::dataset::SessionPtr session, std::string uuid,
                                               pb::VectorIndex message,
                                               std::shared_ptr<const vexil_io::ObjectReader> reader) {
  auto metric = metric_from_pb(int32_t(message.metric_type));
  if (!metric) co_return pv::Err(std::move(metric).error());
  const std::string path(reader->path().as_str());
  LegacyVectorIndexRef last;
  const auto& stages = message.stages;
  for (size_t i = stages.size(); i-- > 0;) {
    const auto& s = stages[i];
    if (s.get_transform()) {
      if (!last) co_return pv::Err(Error::index("Invalid vector index stages: " + pv::debug_string(stages)));
    } else if (const auto* ivf = s.get_ivf()) {
      if (!last) co_return pv::Err(Error::index("Invalid vector index stages: " + pv::debug_string(stages)));
      auto model = vv::ivf::storage::ivf_model_from_pb(*ivf);
      if (!model) co_return pv::Err(std::move(model).error());
      if (model->centroids && size_t(model->centroids->len()) != model->lengths.size()) {
        co_return pv::Err(corrupt(
            path, fmt::format("{} centroids for {} partitions", model->centroids->len(), model->lengths.size())));
      }
      if (const auto* pq = dynamic_cast<const pq::PQIndex*>(last.get())) {
        if (model->centroids && uint64_t(model->centroids->value_length()) != pq->quantizer().dimension) {
          co_return pv::Err(corrupt(path, fmt::format("centroids of {} values over a PQ of dimension {}",
                                                      model->centroids->value_length(), pq->quantizer().dimension)));
        }
        // Its partitions keep their terms of the residual tables, measured
        // in 32-bit floats whatever the model's element type.
        auto centroids32 = float32_vectors(model->centroids);
        if (!centroids32) co_return pv::Err(std::move(centroids32).error());
        last = pq->with_centroids(std::move(centroids32).value());
      }
      auto index = IVFIndex::new_over_sub_index(session, uuid, std::move(model).value(), reader, last, metric.value());
      if (!index) co_return pv::Err(std::move(index).error());
      last = std::move(index).value();
    } else if (const auto* pqm = s.get_pq()) {
      if (last) co_return pv::Err(Error::index("Invalid vector index stages: " + pv::debug_string(stages)));
      // The tensor reader refuses a codebook whose bytes or shape disagree
      // with what it says; the index then checks that the codebook is 2^bits
      // rows of floating-point values (Float16 and Float64 codebooks keep
      // the type they were trained in).
      auto pq = vv::pq::product_quantizer_from_proto(*pqm, metric.value());
      if (!pq) co_return pv::Err(std::move(pq).error());
      auto index = pq::PQIndex::make(std::move(pq).value(), metric.value());
      if (!index) co_return pv::Err(corrupt(path, index.error().display()));
      last = std::move(index).value();
    } else if (s.get_diskann()) {
      co_return pv::Err(Error::index("DiskANN support is removed from Vexil."));
    }
  }
  if (!last) co_return pv::Err(Error::index("Invalid index stages: " + pv::debug_string(stages)));
  co_return last;
}

}  // namespace

Task<Result<LegacyVectorIndexRef>> open_vector_index(vexil::dataset::SessionPtr session, std::string column,
                                                     std::string uuid, pb::VectorIndex message,
                                                     std::shared_ptr<const vexil_io::ObjectReader> reader) {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil::index::vector", "open_vector_index",
                                      {pv::tracing::field("column", column), pv::tracing::field("uuid", uuid)});
  return pv::tracing::in_span(std::move(span),
                              open_stages(std::move(session), std::move(uuid), std::move(message), std::move(reader)));
}

Task<Result<LegacyVectorIndexRef>> open_single_file_index_from(vexil::dataset::Dataset ds, std::string column,
                                                               std::string uuid,
                                                               std::shared_ptr<const vexil_io::ObjectReader> reader) {
  auto message = co_await read_index_proto(reader);
  if (!message) co_return pv::Err(std::move(message).error());
  const auto* vi = message.value().get_vector_index();
  if (!vi) co_return pv::Err(Error::internal("Index proto was missing implementation field"));
  co_return co_await open_vector_index(ds.session(), column, uuid, *vi, reader);
}

Task<Result<IVFIndexRef>> open_ivf_pq_index_from(vexil::dataset::Dataset ds, std::string column, std::string uuid,
                                                 std::shared_ptr<const vexil_io::ObjectReader> reader) {
  auto index = co_await open_single_file_index_from(ds, column, uuid, reader);
  if (!index) co_return pv::Err(std::move(index).error());
  auto ivf = std::dynamic_pointer_cast<const IVFIndex>(index.value());
  if (!ivf) co_return pv::Err(Error::index("the index file holds no IVF stage over its PQ stage"));
  co_return ivf;
}

Task<Result<IVFIndexRef>> open_ivf_pq_index(vexil::dataset::Dataset ds, std::string column, std::string uuid) {
  auto& cache = ds.session()->indexes();
  if (auto hit = cached_vector_index(cache, uuid)) {
    if (auto v1 = as_ivf_v1(hit)) co_return v1;
    co_return pv::Err(Error::index(fmt::format("vector index {} is not a single-file IVF index", uuid)));
  }
  auto dir = index_dir_for_uuid(ds, uuid);
  if (!dir) co_return pv::Err(std::move(dir).error());
  auto opened =
      co_await vexil_io::object_store::object_store_open(*ds.object_store(), dir.value().child(kIndexFileName));
  if (!opened) co_return pv::Err(std::move(opened).error());
  std::shared_ptr<const vexil_io::ObjectReader> reader = std::move(opened).value();
  auto ivf = co_await open_ivf_pq_index_from(ds, column, uuid, reader);
  if (!ivf) co_return pv::Err(std::move(ivf).error());
  cache_vector_index(cache, uuid, std::make_shared<const IvfV1Interface>(ivf.value()), ivf.value()->memory_size());
  co_return std::move(ivf).value();
}

}  // namespace vexil::index::vector::ivf::v1
