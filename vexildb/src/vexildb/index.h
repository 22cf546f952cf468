// Index requests through a table, their parameter kinds, and what a table
// reports about its indexes.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/columnar/types.h"
#include "pv/json/error.h"
#include "vexil_index/scalar/query.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexildb/error.h"

namespace vexildb {

namespace table {
class TableInterface;
}

// The engine's index type codes.
using IndexType = vexil_index::scalar::IndexType;
std::string_view index_type_name(IndexType t);

// Index parameters as the engine's index creation sees them.
class IndexParams {
 public:
  virtual ~IndexParams() = default;
  virtual std::any as_any() const = 0;
  virtual IndexType index_type() const = 0;
  virtual std::string_view index_name() const = 0;
};

enum class ScalarKind : uint8_t { BTree = 0, Bitmap = 1, LabelList = 2, Inverted = 3 };

struct ScalarIndexParams final : IndexParams {
  std::optional<ScalarKind> force_index_type;
  explicit ScalarIndexParams(std::optional<ScalarKind> k = std::nullopt) : force_index_type(k) {}
  std::any as_any() const override { return this; }
  IndexType index_type() const override;
  std::string_view index_name() const override { return "__vexil_scalar_index"; }
};

// Full-text index settings (tokenizer and positions).
struct InvertedIndexParams final : IndexParams {
  bool with_position = true;
  std::string base_tokenizer = "simple";
  std::string language = "English";
  std::optional<uint32_t> max_token_length = 40;
  bool lower_case = true;
  bool stem = false;
  bool remove_stop_words = false;
  bool ascii_folding = false;
  std::any as_any() const override { return this; }
  IndexType index_type() const override { return IndexType::Inverted; }
  std::string_view index_name() const override { return "INVERTED"; }
};

struct IvfStage {
  uint32_t num_partitions = 1;
  uint32_t max_iters = 50;
  uint32_t sample_rate = 256;
  uint32_t shuffle_partition_batches = 10240;
  uint32_t shuffle_partition_concurrency = 2;
};
struct PqStage {
  uint32_t num_bits = 8;
  uint32_t num_sub_vectors = 1;
  uint32_t max_iters = 50;
  uint32_t kmeans_redos = 1;
  uint32_t sample_rate = 256;
};
struct HnswStage {
  uint32_t max_level = 7;
  uint32_t m = 20;
  uint32_t ef_construction = 150;
  uint32_t prefetch_distance = 2;
};
struct SqStage {
  uint32_t num_bits = 8;
  uint32_t sample_rate = 256;
};

// The stages of a vector index build, in order.
struct VectorIndexParams final : IndexParams {
  using Stage = std::variant<IvfStage, PqStage, HnswStage, SqStage>;
  std::vector<Stage> stages;
  vexil_linalg::distance::DistanceType metric_type = vexil_linalg::distance::DistanceType::L2;
  std::any as_any() const override { return this; }
  IndexType index_type() const override { return IndexType::Vector; }
  std::string_view index_name() const override { return "__vexil_vector_index"; }

  static VectorIndexParams ivf_flat(uint32_t partitions, vexil_linalg::distance::DistanceType d);
  static VectorIndexParams ivf_pq(uint32_t partitions, uint32_t num_bits, uint32_t sub_vectors,
                                  vexil_linalg::distance::DistanceType d, uint32_t max_iters);
  static VectorIndexParams ivf_hnsw_pq(vexil_linalg::distance::DistanceType d, IvfStage ivf, HnswStage hnsw,
                                       PqStage pq);
  static VectorIndexParams ivf_hnsw_sq(vexil_linalg::distance::DistanceType d, IvfStage ivf, HnswStage hnsw,
                                       SqStage sq);
};

namespace index {
struct Auto {};
struct BTree {};
struct Bitmap {};
struct LabelList {};
struct FTS {
  InvertedIndexParams params;
};
struct IvfFlat {
  vexil_linalg::distance::DistanceType distance_type = vexil_linalg::distance::DistanceType::L2;
  std::optional<uint32_t> num_partitions;
};
struct IvfPq {
  vexil_linalg::distance::DistanceType distance_type = vexil_linalg::distance::DistanceType::L2;
  std::optional<uint32_t> num_partitions;
  std::optional<uint32_t> num_sub_vectors;
  uint32_t max_iters = 50;
  uint32_t sample_rate = 256;
};
struct IvfHnswPq {
  vexil_linalg::distance::DistanceType distance_type = vexil_linalg::distance::DistanceType::L2;
  std::optional<uint32_t> num_partitions;
  std::optional<uint32_t> num_sub_vectors;
  uint32_t sample_rate = 256;
  uint32_t max_iters = 50;
  uint32_t m = 20;
  uint32_t ef_construction = 300;
};
struct IvfHnswSq {
  vexil_linalg::distance::DistanceType distance_type = vexil_linalg::distance::DistanceType::L2;
  std::optional<uint32_t> num_partitions;
  uint32_t sample_rate = 256;
  uint32_t max_iters = 50;
  uint32_t m = 20;
  uint32_t ef_construction = 300;
};
}  // namespace index
using IndexChoice = std::variant<index::Auto, index::BTree, index::Bitmap, index::LabelList, index::FTS, index::IvfFlat,
                                 index::IvfPq, index::IvfHnswPq, index::IvfHnswSq>;

struct IndexRequest {
  IndexChoice index = index::Auto{};
  std::vector<std::string> columns;
  std::shared_ptr<table::TableInterface> table;
  bool replace = true;
};

enum class TableIndexType : uint8_t { IvfFlat, IvfPq, IvfHnswPq, IvfHnswSq, BTree, Bitmap, LabelList, FTS };
// The first spelling of the kind ("IVF_PQ", "BTREE", "FTS").
std::string_view table_index_type_name(TableIndexType t);
// Every accepted spelling, case-sensitive.
std::optional<TableIndexType> table_index_type_from_spelling(std::string_view text);
// The kind named by an index type text, compared in upper case.
namespace index {
Result<TableIndexType> table_index_type_from_text(std::string_view text);
}

struct IndexConfig {
  std::string name;
  TableIndexType index_type;
  std::vector<std::string> columns;
};

struct IndexStatistics {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  TableIndexType index_type;
  std::optional<vexil_linalg::distance::DistanceType> distance_type;
  std::optional<uint32_t> num_indices;
};

// The statistics text of an index as the engine writes it; an entry of
// its `indices` (not the manifest's index record).
struct IndexMetadata {
  std::optional<vexil_linalg::distance::DistanceType> metric_type;
  std::optional<TableIndexType> index_type;
};
struct IndexStatisticsImpl {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  std::vector<IndexMetadata> indices;
  std::optional<TableIndexType> index_type;
  std::optional<uint32_t> num_indices;
};
pv::Result<IndexStatisticsImpl, pv::json::Error> parse_index_statistics(std::string_view text);
// What a table reports of an index from its statistics text.
Result<IndexStatistics> index_statistics_from_text(std::string_view text);
// The "index_type" member of a statistics text (any other member ignored).
Result<TableIndexType> index_type_of_statistics(std::string_view text);

// Default option values of index creation.
uint32_t sqrt_partitions(uint64_t rows);
uint32_t graph_partitions(uint64_t rows, uint64_t dim);
namespace index::vector {
// dim / 16, dim / 8, else 1 (with a warning).
uint32_t default_num_sub_vectors(uint32_t dim);
}  // namespace index::vector

// The column type classes the index kinds accept.
bool is_vector_type(const pv::columnar::DataType& t);
bool is_btree_type(const pv::columnar::DataType& t);
bool is_bitmap_type(const pv::columnar::DataType& t);
bool is_label_list_type(const pv::columnar::DataType& t);
bool is_fts_type(const pv::columnar::DataType& t);

}  // namespace vexildb
