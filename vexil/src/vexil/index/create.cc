// Opening and creating indexes.
#include <fmt/format.h>

#include <atomic>

#include "pv/base/random.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/transaction.h"
#include "vexil/index/index.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/io/commit/commit.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/label_list.h"

namespace vexil::index {

namespace dt = vexil_core::datatypes;
namespace vs = vexil_index::scalar;
using vexil_core::Error;

namespace {

// One pointer for the whole process, not per session. It stays null until set_vector_index_builder
// stores one, and it is atomic so that a store on one thread may meet a load on another.
std::atomic<VectorIndexBuilder> g_vector_builder{nullptr};

// Registration and lookup both build their key here, so the two must not drift apart. The number
// before the first colon holds no colon itself, so a family name that contains one still gives a
// distinct key.
std::string extension_key(IndexType type, std::string_view family) {
  return fmt::format("{}:{}", static_cast<unsigned>(type), family);
}

// Turns any loader's result into the common handle and passes a load error through. T selects the
// member at compile time, so exactly one of `scalar` and `inverted` is filled; `kind` is taken on
// the caller's word.
template <class T>
Result<OpenedScalarIndexRef> opened(ScalarIndexKind kind, Result<std::shared_ptr<const T>> loaded) {
  if (!loaded) return pv::Err(std::move(loaded).error());
  auto o = std::make_shared<OpenedScalarIndex>();
  o->kind = kind;
  if constexpr (std::is_same_v<T, vs::inverted::index::InvertedIndex>) {
    o->inverted = std::move(loaded).value();
  } else {
    o->scalar = std::move(loaded).value();
  }
  return OpenedScalarIndexRef(std::move(o));
}

// The weight counted against the scalar cache's byte bound. An entry without a `scalar` handle, as
// `opened` makes for a full-text index, counts as the bare struct.
size_t opened_weight(const OpenedScalarIndex& o) {
  if (o.scalar) return o.scalar->total_size();
  return sizeof(OpenedScalarIndex);
}

}  // namespace

void register_index_extension(const vexil::dataset::SessionPtr& session, IndexType type, std::string_view family,
                              std::shared_ptr<const IndexExtension> ext) {
  session->register_index_extension(extension_key(type, family), std::move(ext));
}

// Returns the dataset layer's base type, so a caller that wants to_vector must cast down, as
// create_index_steps does.
std::shared_ptr<const vexil::dataset::IndexExtension> registered_index_extension(
    const vexil::dataset::SessionPtr& session, IndexType type, std::string_view family) {
  return session->index_extension(extension_key(type, family));
}

void set_vector_index_builder(VectorIndexBuilder builder) { g_vector_builder.store(builder); }

// The arguments are taken by value because the coroutine suspends: its frame then owns them across
// every wait.
Task<Result<OpenedScalarIndexRef>> open_scalar_index(Dataset ds, std::string column, std::string uuid) {
  auto& cache = ds.session()->indexes();
  // The key is the uuid alone. A hit skips the index list and the kind detection, and `column` is
  // not looked at.
  if (auto hit = cache.scalar_cache().get(uuid)) co_return *hit;
  auto entry = co_await load_index(ds, uuid);
  if (!entry) co_return pv::Err(std::move(entry).error());
  // Two layers are unwrapped here: the outer result says whether the list could be read, the inner
  // optional whether it has this uuid.
  if (!entry.value()) co_return pv::Err(Error::index(fmt::format("Index with id {} does not exist", uuid)));
  const IndexMetadata meta = *entry.value();
  auto store = index_store_for(ds, vexil_table::format::uuid_to_string(meta.uuid));
  if (!store) co_return pv::Err(std::move(store).error());
  vs::IndexFileStoreRef file_store = store.value();
  auto kind = co_await scalar::detect_scalar_index_type(ds, meta, column);
  if (!kind) co_return pv::Err(std::move(kind).error());
  // A placeholder, since a result must hold something. It survives only if the kind matches no
  // case of the switch.
  Result<OpenedScalarIndexRef> result = pv::Err(Error::internal("unreachable"));
  switch (kind.value()) {
    case ScalarIndexKind::BTree:
      result = opened(kind.value(), co_await vs::btree::load_btree_index(file_store));
      break;
    case ScalarIndexKind::Bitmap:
      result = opened(kind.value(), co_await vs::bitmap::load_bitmap_index(file_store));
      break;
    case ScalarIndexKind::LabelList:
      result = opened(kind.value(), co_await vs::label_list::load_label_list_index(file_store));
      break;
    case ScalarIndexKind::Inverted:
      result = opened(kind.value(), co_await vs::inverted::load_inverted_index(file_store));
      break;
  }
  if (!result) co_return pv::Err(std::move(result).error());
  // Only a successful open is cached, so a failed one is tried again on the next call. Two tasks
  // that miss together may both load; the later insert replaces the earlier entry, and both
  // handles stay usable. The insert copies the handle, so it must come before the move below.
  cache.scalar_cache().insert(uuid, result.value(), opened_weight(*result.value()));
  co_return std::move(result).value();
}

namespace {

// Checks the request, builds the index files under a new uuid, commits the metadata and only then
// moves `ds`. `ds` and `params` are references held across waits, so the caller must keep both
// alive until the task ends.
Task<vexil_core::Status> create_index_steps(Dataset& ds, std::vector<std::string> columns, IndexType index_type,
                                            std::optional<std::string> name, const IndexParams& params, bool replace) {
  if (columns.size() != 1) co_return pv::Err(Error::index("Only support building index on 1 column at the moment"));
  const std::string column = columns[0];
  const dt::Field* field = dt::schema::schema_field_by_path(ds.schema(), column);
  if (!field) co_return pv::Err(Error::index(fmt::format("CreateIndex: column '{}' does not exist", column)));
  const int32_t field_id = field->id;
  auto existing = co_await load_indices(ds);
  if (!existing) co_return pv::Err(std::move(existing).error());
  // Without a name, column "cat" gives "cat_idx" and the nested path "meta.cat" gives
  // "meta.cat_idx".
  const std::string index_name = name ? *name : fmt::format("{}_idx", column);
  for (const auto& m : *existing.value()) {
    if (m.name != index_name) continue;
    // Tested before `replace`, so replacing never takes a name over from another column: if
    // "a_idx" covers field 3, a request for field 4 under that name is refused even with `replace`
    // set.
    if (m.fields != std::vector<int32_t>{field_id}) {
      co_return pv::Err(Error::index(fmt::format(
          "Index name '{}' already exists with different fields, please specify a different name", index_name)));
    }
    if (!replace) {
      co_return pv::Err(Error::index(fmt::format(
          "Index name '{}' already exists, please specify a different name or use replace=True", index_name)));
    }
    break;
  }
  // A name the transaction could not store is refused before any index file
  // is written.
  if (auto st = dataset::check_storable_text("the index name", index_name); !st) co_return st;

  // A new uuid per build keeps its files apart from those of an index it replaces, whose directory
  // is named by its own uuid.
  const std::string uuid = pv::uuid_v4();
  const std::string_view family = params.index_name();
  auto not_supported = [&] {
    return Error::index(
        fmt::format("Index type {} with name {} is not supported", index_type_display_name(index_type), family));
  };
  ::pb::vexil::table::Any details;
  const bool scalar_family = family == kScalarIndexFamily;
  // With an explicit scalar type, the type decides the kind and `params` gives no more than its
  // family name. BTree with parameters made for a bitmap still builds a B-tree.
  if (scalar_family && (index_type == IndexType::BTree || index_type == IndexType::Bitmap ||
                        index_type == IndexType::LabelList || index_type == IndexType::Inverted)) {
    auto kind = scalar_index_kind_from_index_type(index_type);
    if (!kind) co_return pv::Err(std::move(kind).error());
    ScalarIndexParams forced(kind.value());
    auto built = co_await scalar::build_scalar_index(ds, column, uuid, forced);
    if (!built) co_return pv::Err(std::move(built).error());
    details = std::move(built).value();
  } else if (scalar_family && index_type == IndexType::Scalar) {
    // The general Scalar type names no kind, so here the parameters must carry it.
    const auto* p = params_cast<ScalarIndexParams>(params);
    if (!p) co_return pv::Err(Error::index("Scalar index type must take a ScalarIndexParams"));
    auto built = co_await scalar::build_scalar_index(ds, column, uuid, *p);
    if (!built) co_return pv::Err(std::move(built).error());
    // Reached for Inverted only when the family is not the scalar one, since the first branch
    // takes that pair.
    details = std::move(built).value();
  } else if (index_type == IndexType::Inverted) {
    const auto* p = params_cast<InvertedIndexParams>(params);
    if (!p) co_return pv::Err(Error::index("Inverted index type must take a InvertedIndexParams"));
    auto built = co_await scalar::build_inverted_index(ds, column, uuid, *p);
    if (!built) co_return pv::Err(std::move(built).error());
    details = index_details_for_kind(ScalarIndexKind::Inverted);
  } else if (index_type == IndexType::Vector && family == kVectorIndexFamily) {
    const auto* p = params_cast<VectorIndexParams>(params);
    if (!p) co_return pv::Err(Error::index("Vector index type must take a VectorIndexParams"));
    // Loaded once into a local, so the null check and the call below see the same pointer.
    auto builder = g_vector_builder.load();
    if (!builder) {
      co_return pv::Err(Error::internal("the vector index builder is not installed"));
    }
    // The installed builder opens the "build_vector_index" span itself.
    auto built = co_await builder(ds, column, index_name, uuid, *p);
    if (!built) co_return pv::Err(std::move(built).error());
    details = vector_index_details();
  } else if (index_type == IndexType::Vector) {
    auto registered = registered_index_extension(ds.session(), index_type, family);
    if (!registered) co_return pv::Err(not_supported());
    // The cast fails for an extension that implements only the dataset layer's base, and to_vector
    // may return null; both end in the one error below.
    auto ext = std::dynamic_pointer_cast<const IndexExtension>(registered);
    auto vector_ext = ext ? ext->to_vector() : nullptr;
    if (!vector_ext) co_return pv::Err(Error::internal("unable to cast index extension to vector"));
    auto built = co_await vector_ext->create_index(ds, column, uuid, params);
    if (!built) co_return pv::Err(std::move(built).error());
    details = vector_index_details();
  } else {
    co_return pv::Err(not_supported());
  }

  IndexMetadata meta;
  auto parsed_uuid = vexil_table::format::Uuid{};
  // Packs the text into 16 bytes, two digits per byte: "3f" gives 3 * 16 + 15 = 63. A hyphen
  // advances `i` by one and a pair by two, which works because the hyphens of the 8-4-4-4-12 form
  // fall between pairs. `hex` expects lower-case digits.
  for (size_t i = 0, j = 0; i < uuid.size() && j < 16; ++i) {
    if (uuid[i] == '-') continue;
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    parsed_uuid[j++] = uint8_t(hex(uuid[i]) * 16 + hex(uuid[i + 1]));
    ++i;
  }
  meta.uuid = parsed_uuid;
  meta.fields = {field_id};
  meta.name = index_name;
  meta.dataset_version = ds.version();
  vexil_core::utils::mask::Bitmap bitmap;
  // Coverage is recorded as the fragments this handle sees, the same version stored in
  // `dataset_version` and given to the transaction as its base. Ids are narrowed to the 32 bits
  // the bitmap holds.
  for (const auto& f : ds.fragments()) bitmap.add(static_cast<uint32_t>(f.id));
  meta.fragment_bitmap = std::move(bitmap);
  meta.index_details = std::move(details);

  auto tx = dataset::new_transaction(ds.version(), dataset::Operation{dataset::op::CreateIndex{{meta}, {}}});
  io::commit::CommitOptions options;
  options.max_attempts = 20;
  io::commit::ManifestBuildOptions build_options;
  auto committed = co_await io::commit::commit_transaction(ds, ds.object_store(), ds.commit_handler(), std::move(tx),
                                                           std::move(build_options), std::move(options),
                                                           ds.manifest_naming_scheme());
  if (!committed) co_return pv::Err(std::move(committed).error());
  auto [manifest, path] = std::move(committed).value();
  // The handle moves only after the commit has succeeded; every error return above comes before
  // this line.
  ds.set_manifest(std::make_shared<const vexil_table::format::Manifest>(std::move(manifest)), std::move(path));
  co_return vexil_core::Status{};
}

}  // namespace

// Not a coroutine itself: the hooks are installed during the call, before the returned task is
// awaited, while the checks and the build belong to that task.
Task<vexil_core::Status> create_index(Dataset& ds, std::vector<std::string> columns, IndexType index_type,
                                      std::optional<std::string> name, const IndexParams& params, bool replace) {
  install_index_hooks();
  // Every step, the builds and the commit it waits for included, runs
  // inside the creation's span.
  return pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::info, "vexil::index", "create_index"),
      create_index_steps(ds, std::move(columns), index_type, std::move(name), params, replace));
}

}  // namespace vexil::index
