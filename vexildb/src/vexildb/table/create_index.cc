// Index creation through the table: the column's type checked against the
// index kind, the options the caller left open filled in from the table's
// size and the vector dimension, then the engine's index build under the
// write lock.
#include <memory>

#include "vexil/index/index.h"
#include "vexildb/index.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb::table {

namespace col = pv::columnar;

namespace {

// Builds the shared refusal text. With "A BTree index", "field" and a column v it gives: A BTree
// index cannot be created on the field `v` which has data type, then the type's own name.
std::string bad_type(std::string_view what, std::string_view noun, const col::Field& f) {
  return std::string(what) + " cannot be created on the " + std::string(noun) + " `" + f.name() +
         "` which has data type " + f.type().to_string();
}

// The dimension is the fixed length in the list type itself, so no row is read. A type without
// such a length gives a schema error, and the defaults derived from the dimension are then not
// computed.
Result<uint64_t> dimension_of(const col::Field& f) {
  if (f.type().id() != col::TypeId::FixedSizeList) {
    return pv::Err(Error::schema("Column '" + f.name() + "' is not a FixedSizeList"));
  }
  return static_cast<uint64_t>(f.type().fixed_size());
}

}  // namespace

// Turns a request into an index type and a parameter object without building anything. The choice
// is tested against one kind after another; each matching block checks the column type, fills in
// what the caller left open and returns. Rows are counted only when a partition count is missing.
Task<Result<IndexBuild>> plan_index_build(const NativeTable& table, IndexRequest request) {
  // Also refuses an empty list, so the access to columns[0] below has an element to read.
  if (request.columns.size() != 1) {
    co_return pv::Err(Error::schema("Multi-column (composite) indices are not yet supported"));
  }
  auto schema = co_await table.schema();
  if (!schema) co_return pv::Err(std::move(schema).error());
  auto pos = schema.value()->try_index_of(request.columns[0]);
  if (!pos) co_return pv::Err(Error::arrow(std::move(pos).error()));
  const col::Field& field = schema.value()->field(pos.value());

  // A copy, so that Auto can be replaced by a concrete kind here and the blocks below need not
  // know about it.
  IndexChoice choice = request.index;
  if (std::holds_alternative<index::Auto>(choice)) {
    // The vector test comes first, so a type that passed both tests would get IVF PQ and not a
    // BTree.
    if (is_vector_type(field.type())) {
      // What is not set here keeps the defaults of IvfPq. The IvfPq block below then treats the
      // result like a caller's own choice and fills in the counts that are empty.
      index::IvfPq pq;
      pq.distance_type = DistanceType::L2;
      pq.sample_rate = 256;
      pq.max_iters = 50;
      choice = pq;
    } else if (is_btree_type(field.type())) {
      choice = index::BTree{};
    } else {
      co_return pv::Err(Error::invalid_input("there are no indices supported for the field `" + field.name() +
                                             "` with the data type " + field.type().to_string()));
    }
  }

  // Stays empty: the partition defaults come from the count of the whole table, not of a filtered
  // part.
  std::optional<std::string> no_filter;
  if (std::holds_alternative<index::BTree>(choice)) {
    if (!is_btree_type(field.type())) co_return pv::Err(Error::schema(bad_type("A BTree index", "field", field)));
    co_return IndexBuild{IndexType::BTree, std::make_shared<ScalarIndexParams>(ScalarKind::BTree)};
  }
  if (std::holds_alternative<index::Bitmap>(choice)) {
    if (!is_bitmap_type(field.type())) co_return pv::Err(Error::schema(bad_type("A Bitmap index", "field", field)));
    co_return IndexBuild{IndexType::Bitmap, std::make_shared<ScalarIndexParams>(ScalarKind::Bitmap)};
  }
  if (std::holds_alternative<index::LabelList>(choice)) {
    if (!is_label_list_type(field.type())) {
      co_return pv::Err(Error::schema(bad_type("A LabelList index", "field", field)));
    }
    co_return IndexBuild{IndexType::LabelList, std::make_shared<ScalarIndexParams>(ScalarKind::LabelList)};
  }
  if (const auto* fts = std::get_if<index::FTS>(&choice)) {
    if (!is_fts_type(field.type())) co_return pv::Err(Error::schema(bad_type("A FTS index", "field", field)));
    co_return IndexBuild{IndexType::Inverted, std::make_shared<InvertedIndexParams>(fts->params)};
  }
  if (const auto* flat = std::get_if<index::IvfFlat>(&choice)) {
    if (!is_vector_type(field.type())) {
      co_return pv::Err(Error::invalid_input(bad_type("An IVF Flat index", "column", field)));
    }
    // A count given by the caller is taken as it is, with no row count and no range check.
    // Otherwise it is derived from the number of rows at this moment. The write lock is not yet
    // held, so rows may still change before the build; that affects only how well the default
    // fits.
    uint32_t partitions = 0;
    if (flat->num_partitions) {
      partitions = *flat->num_partitions;
    } else {
      auto n = co_await table.count_rows(no_filter);
      if (!n) co_return pv::Err(std::move(n).error());
      partitions = sqrt_partitions(n.value());
    }
    co_return IndexBuild{IndexType::Vector, std::make_shared<VectorIndexParams>(
                                                VectorIndexParams::ivf_flat(partitions, flat->distance_type))};
  }
  if (const auto* pq = std::get_if<index::IvfPq>(&choice)) {
    if (!is_vector_type(field.type())) {
      co_return pv::Err(Error::invalid_input(bad_type("An IVF PQ index", "column", field)));
    }
    uint32_t partitions = 0;
    if (pq->num_partitions) {
      partitions = *pq->num_partitions;
    } else {
      auto n = co_await table.count_rows(no_filter);
      if (!n) co_return pv::Err(std::move(n).error());
      partitions = sqrt_partitions(n.value());
    }
    uint32_t sub_vectors = 0;
    if (pq->num_sub_vectors) {
      sub_vectors = *pq->num_sub_vectors;
    } else {
      // The dimension is needed only for the default, so a caller who gives the number of
      // sub-vectors skips this check of the list type.
      auto dim = dimension_of(field);
      if (!dim) co_return pv::Err(std::move(dim).error());
      sub_vectors = index::vector::default_num_sub_vectors(static_cast<uint32_t>(dim.value()));
    }
    co_return IndexBuild{IndexType::Vector, std::make_shared<VectorIndexParams>(VectorIndexParams::ivf_pq(
                                                partitions, 8, sub_vectors, pq->distance_type, pq->max_iters))};
  }
  // The graph kinds.
  if (!is_vector_type(field.type())) {
    // The flat, PQ and scalar kinds have returned by now, so a choice that is not IvfHnswPq is
    // named as the SQ kind.
    const char* what =
        std::holds_alternative<index::IvfHnswPq>(choice) ? "An IVF HNSW PQ index" : "An IVF HNSW SQ index";
    co_return pv::Err(Error::invalid_input(bad_type(what, "column", field)));
  }
  // Read even when the caller gave every option, unlike in the IVF PQ block: a column that is not
  // a FixedSizeList is refused here for both graph kinds.
  auto dim = dimension_of(field);
  if (!dim) co_return pv::Err(std::move(dim).error());
  // The visitor must compile for every alternative of the choice, also for those without a
  // num_partitions member; the compile-time test gives these an empty value. At run time only a
  // graph kind gets here.
  std::optional<uint32_t> given_partitions = std::visit(
      [](const auto& c) -> std::optional<uint32_t> {
        if constexpr (requires { c.num_partitions; }) {
          return c.num_partitions;
        } else {
          return std::nullopt;
        }
      },
      choice);
  uint32_t graph_parts = 0;
  if (given_partitions) {
    graph_parts = *given_partitions;
  } else {
    // The graph kinds derive their default from the row count and the dimension together, where
    // the IVF kinds above use the row count alone.
    auto n = co_await table.count_rows(no_filter);
    if (!n) co_return pv::Err(std::move(n).error());
    graph_parts = graph_partitions(n.value(), dim.value());
  }
  // The stages are filled by position, so the order of the values must follow the order of the
  // members in each stage type. A missing number of sub-vectors gets the same default from the
  // dimension as in the IVF PQ block.
  if (const auto* hp = std::get_if<index::IvfHnswPq>(&choice)) {
    IvfStage ivf{graph_parts, hp->max_iters, hp->sample_rate, 10240, 2};
    HnswStage hnsw{7, hp->m, hp->ef_construction, 2};
    PqStage pqs{8,
                hp->num_sub_vectors ? *hp->num_sub_vectors
                                    : index::vector::default_num_sub_vectors(static_cast<uint32_t>(dim.value())),
                50, 1, 256};
    co_return IndexBuild{IndexType::Vector, std::make_shared<VectorIndexParams>(
                                                VectorIndexParams::ivf_hnsw_pq(hp->distance_type, ivf, hnsw, pqs))};
  }
  // std::get throws if the choice holds another kind. A kind added to IndexChoice therefore needs
  // its own block above this line.
  const auto& hs = std::get<index::IvfHnswSq>(choice);
  IvfStage ivf{graph_parts, hs.max_iters, hs.sample_rate, 10240, 2};
  HnswStage hnsw{7, hs.m, hs.ef_construction, 2};
  SqStage sq{8, hs.sample_rate};
  co_return IndexBuild{IndexType::Vector, std::make_shared<VectorIndexParams>(
                                              VectorIndexParams::ivf_hnsw_sq(hs.distance_type, ivf, hnsw, sq))};
}

namespace {

namespace ei = vexil::index;

// Maps by name, so the two enums need not share numeric values. There is no default label, which
// lets a compiler warn when a new enumerator is not handled; the return after the switch serves
// values outside the enum.
ei::DistanceType engine_distance(vexil_linalg::distance::DistanceType d) {
  switch (d) {
    case vexil_linalg::distance::DistanceType::L2:
      return ei::DistanceType::L2;
    case vexil_linalg::distance::DistanceType::Cosine:
      return ei::DistanceType::Cosine;
    case vexil_linalg::distance::DistanceType::Dot:
      return ei::DistanceType::Dot;
    case vexil_linalg::distance::DistanceType::Hamming:
      return ei::DistanceType::Hamming;
  }
  return ei::DistanceType::L2;
}

// Same pattern as engine_distance: mapped by name, with BTree as the result for a value outside
// the enum.
ei::ScalarIndexKind engine_kind(ScalarKind k) {
  switch (k) {
    case ScalarKind::BTree:
      return ei::ScalarIndexKind::BTree;
    case ScalarKind::Bitmap:
      return ei::ScalarIndexKind::Bitmap;
    case ScalarKind::LabelList:
      return ei::ScalarIndexKind::LabelList;
    case ScalarKind::Inverted:
      return ei::ScalarIndexKind::Inverted;
  }
  return ei::ScalarIndexKind::BTree;
}

// Used only for the three-stage graph shapes. The shapes without a graph hand the engine a
// partition count and let its constructor set the rest.
ei::IvfBuildParams engine_ivf(const IvfStage& s) {
  ei::IvfBuildParams p;
  p.num_partitions = s.num_partitions;
  p.max_iters = s.max_iters;
  p.sample_rate = s.sample_rate;
  p.shuffle_partition_batches = s.shuffle_partition_batches;
  p.shuffle_partition_concurrency = s.shuffle_partition_concurrency;
  return p;
}
ei::PQBuildParams engine_pq(const PqStage& s) {
  ei::PQBuildParams p;
  p.num_bits = s.num_bits;
  p.num_sub_vectors = s.num_sub_vectors;
  p.max_iters = s.max_iters;
  p.kmeans_redos = s.kmeans_redos;
  p.sample_rate = s.sample_rate;
  return p;
}
ei::HnswBuildParams engine_hnsw(const HnswStage& s) {
  ei::HnswBuildParams p;
  // The engine's field is 16 bits wide; the planner sets a small constant here, so the cast loses
  // nothing.
  p.max_level = static_cast<uint16_t>(s.max_level);
  p.m = s.m;
  p.ef_construction = s.ef_construction;
  p.prefetch_distance = s.prefetch_distance;
  return p;
}
ei::SQBuildParams engine_sq(const SqStage& s) {
  ei::SQBuildParams p;
  // Narrowed to 16 bits as well, again from a small constant of the planner.
  p.num_bits = static_cast<uint16_t>(s.num_bits);
  p.sample_rate = s.sample_rate;
  return p;
}

// The engine's own constructor for each stage shape, so the engine decides
// the layout version and the defaults it does not take from the table.
Result<ei::VectorIndexParams> engine_vector_params(const VectorIndexParams& v) {
  const auto d = engine_distance(v.metric_type);
  const auto& st = v.stages;
  // Null when there are no stages or the first is not an IVF stage. Each shape below requires it,
  // so such a list falls through to the error at the end.
  const auto* ivf = st.empty() ? nullptr : std::get_if<IvfStage>(&st[0]);
  if (ivf && st.size() == 1) return ei::vector::ivf_flat_params(ivf->num_partitions, d);
  // The number of stages and the type at each position pick the constructor. IVF then PQ is
  // handled here; IVF, HNSW, then PQ or SQ in the next block. The same stages in another order
  // match nothing.
  if (ivf && st.size() == 2) {
    if (const auto* pq = std::get_if<PqStage>(&st[1])) {
      return ei::vector::ivf_pq_params(ivf->num_partitions, static_cast<uint8_t>(pq->num_bits), pq->num_sub_vectors, d,
                                       pq->max_iters);
    }
  }
  if (ivf && st.size() == 3) {
    if (const auto* hnsw = std::get_if<HnswStage>(&st[1])) {
      if (const auto* pq = std::get_if<PqStage>(&st[2]))
        return ei::vector::ivf_hnsw_pq_params(d, engine_ivf(*ivf), engine_hnsw(*hnsw), engine_pq(*pq));
      if (const auto* sq = std::get_if<SqStage>(&st[2]))
        return ei::vector::ivf_hnsw_sq_params(d, engine_ivf(*ivf), engine_hnsw(*hnsw), engine_sq(*sq));
    }
  }
  // Reached by an empty list, a list of more than three stages, or stages in an order not matched
  // above.
  return pv::Err(Error::invalid_input("unsupported stages of a vector index build"));
}

}  // namespace

// Translates the planned parameters into the engine's own types. The concrete type is found by
// trying casts in turn, and the result is a new object that shares nothing with the build's
// parameters.
Result<std::shared_ptr<const vexil::index::IndexParams>> engine_index_params(const IndexBuild& build) {
  const std::any any = build.params->as_any();
  // The any holds a pointer to the concrete parameters. Casting its address gives a pointer to
  // that pointer, or null on another type, where the cast by value would throw.
  if (const auto* const* scalar = std::any_cast<const ScalarIndexParams*>(&any)) {
    std::optional<ei::ScalarIndexKind> kind;
    // Without a forced type the kind stays empty and is passed on that way, so the choice is left
    // to the engine.
    if ((*scalar)->force_index_type) kind = engine_kind(*(*scalar)->force_index_type);
    return std::shared_ptr<const ei::IndexParams>(std::make_shared<ei::ScalarIndexParams>(kind));
  }
  if (const auto* const* fts = std::any_cast<const InvertedIndexParams*>(&any)) {
    auto p = std::make_shared<ei::InvertedIndexParams>();
    // The language is the one option looked up by name, so it is the one that can fail here; the
    // others are copied unchanged.
    auto language = vexil_index::scalar::inverted::language_from_name((*fts)->language);
    if (!language) return pv::Err(Error::invalid_input("unknown language " + (*fts)->language));
    auto& config = p->params.tokenizer_config;
    config.base_tokenizer = (*fts)->base_tokenizer;
    config.language = *language;
    config.max_token_length = (*fts)->max_token_length;
    config.lower_case = (*fts)->lower_case;
    config.stem = (*fts)->stem;
    config.remove_stop_words = (*fts)->remove_stop_words;
    config.ascii_folding = (*fts)->ascii_folding;
    p->params.with_position = (*fts)->with_position;
    return std::shared_ptr<const ei::IndexParams>(std::move(p));
  }
  if (const auto* const* vec = std::any_cast<const VectorIndexParams*>(&any)) {
    auto p = engine_vector_params(**vec);
    if (!p) return pv::Err(std::move(p).error());
    return std::shared_ptr<const ei::IndexParams>(std::make_shared<ei::VectorIndexParams>(std::move(p).value()));
  }
  return pv::Err(Error::other("index parameters of an unknown kind"));
}

// Plans, translates, then takes write access and builds. Both early steps come before
// acquire_write, so an unsuitable column or option is refused without asking for the exclusive
// lock here. On a table with a pinned version the request is planned first and refused only at
// acquire_write.
Task<Result<void>> NativeTable::create_index(IndexRequest request) const {
  // Taken before the request is moved into the planner, after which its members can no longer be
  // relied on.
  const std::vector<std::string> columns = request.columns;
  const bool replace = request.replace;
  auto build = co_await plan_index_build(*this, std::move(request));
  if (!build) co_return pv::Err(std::move(build).error());
  auto params = engine_index_params(build.value());
  if (!params) co_return pv::Err(std::move(params).error());
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  std::optional<std::string> no_name;
  // The engine works on the guarded handle itself, not on a copy as delete_rows does. Whatever the
  // handle holds when the guard ends is published, also after an error. The empty name leaves
  // naming to the engine.
  auto built = co_await vexil::index::create_index_boxed(*guard.value(), columns, build->kind, no_name, *params.value(),
                                                         replace);
  if (!built) co_return pv::Err(Error::vexil(std::move(built).error()));
  co_return Result<void>{};
}

}  // namespace vexildb::table
