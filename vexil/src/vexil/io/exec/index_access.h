// What the index-aware plan nodes need of a dataset version's secondary
// indexes: the scalar indexes a filter may use, opening them, the fragments
// each covers, the deletion mask of a set of fragments, row-id sequences of
// versions with stable row ids, and the full-text indexes with the
// prefilter of their searches. The dataset handle provides it (see the
// scanner's dataset source).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pv/runtime/runtime.h"
#include "vexil/index/prefilter.h"
#include "vexil/io/exec/source.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/scalar/expression.h"
#include "vexil_index/scalar/inverted/index.h"
#include "vexil_index/scalar/query.h"
#include "vexil_index/vector/index.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"
#include "vexil_table/rowids/rowids.h"

namespace vexil::io::exec {

using vexil_core::utils::mask::Bitmap;
using vexil_core::utils::mask::RowIdMask;
using vexil_core::utils::mask::RowIdTreeMap;
using vexil_table::format::IndexMetadata;
using RowIdMaskPtr = std::shared_ptr<const RowIdMask>;
using InvertedIndexRef = std::shared_ptr<const vexil_index::scalar::inverted::index::InvertedIndex>;
using VectorIndexRef = ::vexil_index::vector::VectorIndexRef;
using IndexedColumnMapRef = std::shared_ptr<const vexil_index::scalar::expression::IndexedColumnMap>;

// One opened entry of an index: a scalar index (a full-text index is one
// too, and then also `inverted`) or a vector index.
struct OpenedDelta {
  vexil_index::scalar::ScalarIndexRef scalar;
  InvertedIndexRef inverted;
  VectorIndexRef vector;
};

// The vector index a nearest-neighbour search over one column uses: its
// entries (the index and its deltas, in list order) and the fragments of
// the version none of them covers.
struct VectorIndexEntries {
  std::vector<IndexMetadata> entries;
  std::vector<Fragment> unindexed;
  // Some entry does not record the fragments it covers (an older writer
  // left it so): `unindexed` is then unknown, and a search that must also
  // search the fragments outside the index cannot be planned.
  bool coverage_unknown = false;
};
using VectorIndexEntriesRef = std::shared_ptr<const VectorIndexEntries>;

// The search's handle on `entries` (an index and its deltas, in list
// order), with the fragments of `fragments` none of them covers.
VectorIndexEntriesRef vector_index_entries_of(std::vector<IndexMetadata> entries, const FragmentList& fragments);

class IndexAccess {
 public:
  virtual ~IndexAccess() = default;

  // Column path -> (type, query parser) of every single-column scalar
  // index of the version.
  virtual pv::runtime::Task<Result<IndexedColumnMapRef>> scalar_index_info() const = 0;
  // What `scalar_index_info` gives when the access holds it already, with
  // no task; null when it must be worked out (then `scalar_index_info`).
  virtual IndexedColumnMapRef held_scalar_index_info() const { return nullptr; }
  // The opened scalar index of the first index whose one field is `column`;
  // Internal error "Scanner created plan for index query on <column> but no
  // index on dataset for that column" when there is none. An index of
  // several entries that all record their fragments answers through every
  // entry, as one index (a full-text index excepted: its nodes search the
  // entries themselves).
  virtual pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexRef>> open_index_for_column(
      std::string column) const = 0;
  // What `open_index_for_column` gives when the access holds the opened
  // index already, with no task; null when it must be opened (then
  // `open_index_for_column`).
  virtual vexil_index::scalar::ScalarIndexRef held_index_for_column(const std::string&) const { return nullptr; }
  // That index's metadata (its first entry's); none when the column has no
  // index. When its entries answer together, the fragment bitmap is that of
  // every entry together.
  virtual pv::runtime::Task<Result<std::optional<IndexMetadata>>> index_for_column(std::string column) const = 0;
  // That fragment bitmap alone, shared rather than copied (sources that
  // keep their version's index list hand out the one they hold); null when
  // the column has no index or its index records no fragments.
  virtual pv::runtime::Task<Result<std::shared_ptr<const Bitmap>>> index_coverage(std::string column) const;
  // What `index_coverage` gives when it needs no task; none when it must be
  // looked up (then `index_coverage`).
  virtual std::optional<std::shared_ptr<const Bitmap>> index_coverage_at_once(const std::string&) const {
    return std::nullopt;
  }
  // Every entry of the index named `name` (the index and its deltas), in
  // list order.
  virtual pv::runtime::Task<Result<std::vector<IndexMetadata>>> index_deltas(std::string name) const = 0;
  // Every entry of `deltas` opened on `column`, one after the other, in
  // list order; the first failure ends the walk and is returned.
  virtual pv::runtime::Task<Result<std::vector<OpenedDelta>>> open_index_deltas(
      std::string column, std::vector<IndexMetadata> deltas) const {
    co_return pv::Err(vexil_core::Error::not_supported(pv::BoxError::msg("this source opens no index deltas")));
  }
  // The kind of a scalar index entry found for `column`.
  virtual pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexKind>> index_kind(IndexMetadata index,
                                                                                     std::string column) const = 0;
  // The mask that removes the deleted rows of these fragments and every row
  // of those no longer in the version; none when there is nothing to remove.
  // The ids are read during the call, not kept by the task.
  virtual std::optional<pv::runtime::Task<Result<RowIdMaskPtr>>> deletion_mask(
      std::span<const uint32_t> fragment_ids) const = 0;
  // Whether rows carry stable ids (else row ids are row addresses).
  virtual bool stable_row_ids() const = 0;
  // The ids of a fragment's rows, in row order (stable row ids only).
  virtual pv::runtime::Task<Result<std::shared_ptr<const vexil_table::rowids::RowIdSequence>>> row_id_sequence(
      Fragment fragment) const = 0;
  // The opened full-text index of that uuid; null when the index is of
  // another kind.
  virtual pv::runtime::Task<Result<InvertedIndexRef>> open_inverted_index(std::string column,
                                                                          std::string uuid) const = 0;
  // The full-text index of that uuid when it is already open and kept
  // (null otherwise: `open_inverted_index` opens it or reports why not).
  virtual InvertedIndexRef kept_inverted_index(const std::string& /*uuid*/) const { return nullptr; }
  // The opened vector index of that uuid on `column`.
  virtual pv::runtime::Task<Result<VectorIndexRef>> open_vector_index(std::string column, std::string uuid) const {
    co_return pv::Err(vexil_core::Error::not_supported(pv::BoxError::msg("this source opens no vector index")));
  }
  // The index a search over `column` uses and what it leaves uncovered of
  // `fragments` (the version's fragments); null when the column has none.
  // An entry without its fragment bitmap leaves the coverage unknown.
  virtual pv::runtime::Task<Result<VectorIndexEntriesRef>> vector_index_entries(std::string column,
                                                                                FragmentList fragments) const;
  // The handle `vector_index_entries` gave for `column`, when this access
  // keeps it already (it then lives as long as the access), else null.
  virtual const VectorIndexEntriesRef* kept_vector_index_entries(const std::string& /*column*/) const {
    return nullptr;
  }
  // The prefilter of a search over `indices`: deleted rows of their
  // fragments refused, and the rows `loader` yields (when given) allowed.
  virtual std::shared_ptr<vexil_index::prefilter::RowPrefilter> make_prefilter(
      const std::vector<IndexMetadata>& indices,
      std::unique_ptr<vexil::index::prefilter::PrefilterLoader> loader) const = 0;
};
using IndexAccessRef = std::shared_ptr<const IndexAccess>;

}  // namespace vexil::io::exec
