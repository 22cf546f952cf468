// Index creation through the table: the column's type checked against the
// index kind, the options the caller left open filled in from the table's
// size and the vector dimension, then the engine's index build under the
// write lock.
#include <memory>

#include "vexildb/index.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb::table {

namespace col = pv::columnar;

namespace {

std::string bad_type(std::string_view what, std::string_view noun, const col::Field& f) {
  return std::string(what) + " cannot be created on the " + std::string(noun) + " `" + f.name() +
         "` which has data type " + f.type().to_string();
}

Result<uint64_t> dimension_of(const col::Field& f) {
  if (f.type().id() != col::TypeId::FixedSizeList) {
    return pv::Err(Error::schema("Column '" + f.name() + "' is not a FixedSizeList"));
  }
  return static_cast<uint64_t>(f.type().fixed_size());
}

// What the engine's index build is given.
struct IndexBuild {
  IndexType kind;
  std::shared_ptr<const IndexParams> params;
};

}  // namespace

// The checks and defaults of index creation, without building anything.
Task<Result<IndexBuild>> plan_index_build(const NativeTable& table, IndexRequest request) {
  if (request.columns.size() != 1) {
    co_return pv::Err(Error::schema("Multi-column (composite) indices are not yet supported"));
  }
  auto schema = co_await table.schema();
  if (!schema) co_return pv::Err(std::move(schema).error());
  auto pos = schema.value()->try_index_of(request.columns[0]);
  if (!pos) co_return pv::Err(Error::arrow(std::move(pos).error()));
  const col::Field& field = schema.value()->field(pos.value());

  IndexChoice choice = request.index;
  if (std::holds_alternative<index::Auto>(choice)) {
    if (is_vector_type(field.type())) {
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
  if (const auto* fts = std::get_if<index::Fts>(&choice)) {
    if (!is_fts_type(field.type())) co_return pv::Err(Error::schema(bad_type("A FTS index", "field", field)));
    co_return IndexBuild{IndexType::Inverted, std::make_shared<InvertedIndexParams>(fts->params)};
  }
  if (const auto* flat = std::get_if<index::IvfFlat>(&choice)) {
    if (!is_vector_type(field.type())) {
      co_return pv::Err(Error::invalid_input(bad_type("An IVF Flat index", "column", field)));
    }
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
      auto dim = dimension_of(field);
      if (!dim) co_return pv::Err(std::move(dim).error());
      sub_vectors = default_sub_vectors(dim.value());
    }
    co_return IndexBuild{IndexType::Vector, std::make_shared<VectorIndexParams>(VectorIndexParams::ivf_pq(
                                                partitions, 8, sub_vectors, pq->distance_type, pq->max_iters))};
  }
  // The graph kinds.
  if (!is_vector_type(field.type())) {
    const char* what =
        std::holds_alternative<index::IvfHnswPq>(choice) ? "An IVF HNSW PQ index" : "An IVF HNSW SQ index";
    co_return pv::Err(Error::invalid_input(bad_type(what, "column", field)));
  }
  auto dim = dimension_of(field);
  if (!dim) co_return pv::Err(std::move(dim).error());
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
    auto n = co_await table.count_rows(no_filter);
    if (!n) co_return pv::Err(std::move(n).error());
    graph_parts = graph_partitions(n.value(), dim.value());
  }
  if (const auto* hp = std::get_if<index::IvfHnswPq>(&choice)) {
    IvfStage ivf{graph_parts, hp->max_iters, hp->sample_rate, 10240, 2};
    HnswStage hnsw{7, hp->m, hp->ef_construction, 2};
    PqStage pqs{8, hp->num_sub_vectors ? *hp->num_sub_vectors : default_sub_vectors(dim.value()), 50, 1, 256};
    co_return IndexBuild{IndexType::Vector, std::make_shared<VectorIndexParams>(
                                                VectorIndexParams::ivf_hnsw_pq(hp->distance_type, ivf, hnsw, pqs))};
  }
  const auto& hs = std::get<index::IvfHnswSq>(choice);
  IvfStage ivf{graph_parts, hs.max_iters, hs.sample_rate, 10240, 2};
  HnswStage hnsw{7, hs.m, hs.ef_construction, 2};
  SqStage sq{8, hs.sample_rate};
  co_return IndexBuild{IndexType::Vector, std::make_shared<VectorIndexParams>(
                                              VectorIndexParams::ivf_hnsw_sq(hs.distance_type, ivf, hnsw, sq))};
}

Task<Result<void>> NativeTable::create_index(IndexRequest request) const {
  auto build = co_await plan_index_build(*this, std::move(request));
  if (!build) co_return pv::Err(std::move(build).error());
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  // The engine's index builds are not in this build yet.
  co_return pv::Err(engine_missing("create_index (" + std::string(index_type_name(build->kind)) + ")"));
}

}  // namespace vexildb::table
