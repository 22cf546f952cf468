// The secondary indexes of a dataset version: the cached index list and its
// lookups, the index directories, opening, creation and statistics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/cache.h"
#include "vexil/index/params.h"
#include "vexil_core/error.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil_file::reader {
class FileReader;
}
namespace vexil_index::vector {
class VectorIndexInterface;
}

namespace vexil::index {

using vexil::dataset::Dataset;
using vexil_table::format::Fragment;
using vexil_table::format::IndexMetadata;
template <class T = void>
using Task = pv::runtime::Task<T>;
template <class T>
using Result = vexil_core::Result<T>;

inline constexpr std::string_view kIndicesDir = "_indices";
inline constexpr std::string_view kBTreeDetailsUrl = "/vexil.table.BTreeIndexDetails";
inline constexpr std::string_view kBitmapDetailsUrl = "/vexil.table.BitmapIndexDetails";
inline constexpr std::string_view kLabelListDetailsUrl = "/vexil.table.LabelListIndexDetails";
inline constexpr std::string_view kInvertedDetailsUrl = "/vexil.table.InvertedIndexDetails";
inline constexpr std::string_view kVectorDetailsUrl = "/vexil.table.VectorIndexDetails";

// ---- index list --------------------------------------------------------------------

// The index list of the handle's version: read from its manifest once per
// session, then served from the session's index cache under
// "<base>:<version>".
Task<Result<IndexListRef>> load_indices(Dataset ds);
// Copies of the entries of that name (byte for byte), in list order.
Task<Result<std::vector<IndexMetadata>>> find_indices_by_name(Dataset ds, std::string name);
// A copy of the first entry whose uuid, as lower-case hyphenated text,
// equals `uuid` byte for byte; none when no entry does.
Task<Result<std::optional<IndexMetadata>>> find_index_by_uuid(Dataset ds, std::string uuid);
// The same two lookups under the names the planning and maintenance code use.
inline Task<Result<std::vector<IndexMetadata>>> load_indices_by_name(Dataset ds, std::string name) {
  return find_indices_by_name(std::move(ds), std::move(name));
}
// Every entry of that name, as the dataset's index interface gives them: an
// index appended to holds one entry per delta under one name.
inline Task<Result<std::vector<IndexMetadata>>> indices_named(Dataset ds, std::string name) {
  return find_indices_by_name(std::move(ds), std::move(name));
}
inline Task<Result<std::optional<IndexMetadata>>> load_index(Dataset ds, std::string uuid) {
  return find_index_by_uuid(std::move(ds), std::move(uuid));
}

// The lookups of the handle's version (column to first index, name to
// entries), built from its index list once per session and version.
Task<Result<VersionIndexesRef>> version_indexes(Dataset ds);
// The same when the session already holds them, else null; never reads.
VersionIndexesRef cached_version_indexes(const Dataset& ds);

// The dotted path of the field with that id ("a.b" for child b of a), or
// none when the schema has no such field.
std::optional<std::string> field_path_of_id(const vexil_core::datatypes::Schema& schema, int32_t id);

// The first single-column index whose field's full dotted path is `column`.
Task<Result<std::optional<IndexMetadata>>> find_index_for_column(Dataset ds, std::string column);

// For every entry named `name`, the version's fragments it covers. An entry
// without a fragment bitmap fails the call.
Task<Result<std::vector<std::vector<Fragment>>>> indexed_fragments(Dataset ds, std::string name);

// The indexed columns a filter planner may use: dotted column path to the
// index and the parser family of its filters, for single-column scalar
// indexes. `kind` is the detected kind of a string column's index (never
// Inverted: those are left out), LabelList for a List or LargeList column
// and BTree (comparisons) for every other type.
struct IndexedColumn {
  std::string index_name;
  std::string uuid;
  ScalarIndexKind kind = ScalarIndexKind::BTree;
  pv::columnar::DataType data_type;
};
Task<Result<std::map<std::string, IndexedColumn>>> build_indexed_column_info(Dataset ds);

// ---- index directories ---------------------------------------------------------------

// True for the 36-character lower-case hyphenated form (8-4-4-4-12).
bool is_uuid_text(std::string_view text);
// "<base>/_indices/<uuid>"; `IndexNotFound` for a text not of the uuid form.
Result<pv::objectstore::Path> index_dir_for_uuid(const Dataset& ds, std::string_view uuid);
// The index store of that directory over the session's file metadata cache
// (no I/O); `IndexNotFound` for a text not of the uuid form, as above.
Result<std::shared_ptr<const vexil_index::scalar::vexil_format::VexilIndexStore>> index_store_for(
    const Dataset& ds, std::string_view uuid);

// The details record of a kind, with an empty value.
::pb::vexil::table::Any index_details_for_kind(ScalarIndexKind kind);
::pb::vexil::table::Any vector_index_details();

// ---- opening ----------------------------------------------------------------------------

// The opened scalar index of that uuid, from the session's scalar index
// cache or loaded with the loader of its kind.
Task<Result<OpenedScalarIndexRef>> open_scalar_index(Dataset ds, std::string column, std::string uuid);

// ---- creation -------------------------------------------------------------------------------

// A registered way of building an index kind outside the built-in ones,
// and of opening the indexes it built.
class VectorIndexExtension {
 public:
  virtual ~VectorIndexExtension() = default;
  virtual Task<vexil_core::Status> create_index(Dataset ds, std::string column, std::string uuid,
                                                const IndexParams& params) const = 0;
  // The index of `uuid` on `column`, given the opened first-format
  // "index.idx" whose "vexil:index" description names this extension's type.
  virtual Task<Result<std::shared_ptr<const ::vexil_index::vector::VectorIndexInterface>>> open_index(
      Dataset ds, std::string column, std::string uuid,
      std::shared_ptr<const ::vexil_file::reader::FileReader> reader) const = 0;
};
class IndexExtension : public vexil::dataset::IndexExtension {
 public:
  // Null when the extension does not build vector indexes.
  virtual std::shared_ptr<const VectorIndexExtension> to_vector() const = 0;
};
// Registers `ext` in the session for the pair (type, family name).
void register_index_extension(const vexil::dataset::SessionPtr& session, IndexType type, std::string_view family,
                              std::shared_ptr<const IndexExtension> ext);
// The extension registered in the session for the pair (type, family name),
// or null.
std::shared_ptr<const vexil::dataset::IndexExtension> registered_index_extension(
    const vexil::dataset::SessionPtr& session, IndexType type, std::string_view family);

// The vector index build. Index management installs it before its first
// build (the vector code lives above this layer).
using VectorIndexBuilder = Task<vexil_core::Status> (*)(Dataset ds, std::string column, std::string name,
                                                        std::string uuid, const VectorIndexParams& params);
void set_vector_index_builder(VectorIndexBuilder builder);

// Builds one index on one column and commits it as a new version; `ds`
// moves to that version. On failure `ds` is unchanged.
Task<vexil_core::Status> create_index(Dataset& ds, std::vector<std::string> columns, IndexType index_type,
                                      std::optional<std::string> name, const IndexParams& params, bool replace);

// ---- statistics ----------------------------------------------------------------------------

// The JSON statistics of the index named `name`.
Task<Result<std::string>> index_statistics(Dataset ds, std::string name);

// ---- optimize --------------------------------------------------------------------------------

struct OptimizeOptions {
  // Vector indexes: how many of the newest deltas to merge (0: none).
  size_t num_indices_to_merge = 1;
  // Empty: every index.
  std::optional<std::vector<std::string>> index_names;
};
// Brings the selected indexes up to every fragment of the version; one
// commit for all of them, none when nothing is selected.
Task<vexil_core::Status> optimize_indices(Dataset& ds, OptimizeOptions options);

// Installs the coverage hook of the commit loop: the fragments an index
// covers, asked of the opened index.
void install_commit_hooks();
// Registers the rewrite after compaction of the B-tree, bitmap, label-list
// and full-text kinds.
void register_index_remaps();
// Everything the dataset layer asks of index management through hooks:
// the commit loop's coverage and the rewrite of indexes after compaction.
// Idempotent; opening a dataset calls it.
void install_index_hooks();

}  // namespace vexil::index

namespace vexil::index {

// The forms other layers call through dynamic dispatch; the same tasks.
inline Task<Result<IndexListRef>> load_indices_boxed(Dataset ds) { return load_indices(std::move(ds)); }
inline Task<Result<std::optional<IndexMetadata>>> find_index_for_column_boxed(Dataset ds, std::string column) {
  return find_index_for_column(std::move(ds), std::move(column));
}
inline Task<vexil_core::Status> create_index_boxed(Dataset& ds, std::vector<std::string> columns, IndexType index_type,
                                                   std::optional<std::string> name, const IndexParams& params,
                                                   bool replace) {
  return create_index(ds, std::move(columns), index_type, std::move(name), params, replace);
}
inline Task<Result<std::string>> index_statistics_boxed(Dataset ds, std::string name) {
  return index_statistics(std::move(ds), std::move(name));
}

}  // namespace vexil::index
