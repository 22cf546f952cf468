/*
 * Turns a fragment's row-id record into a shared, immutable sequence and builds from those
 * sequences a lookup from row id to row address. A caller of `get_row_id_index` passes through
 * `FragmentRowIdStream`, which runs `load_pair` and so `load_row_id_sequence` for each fragment.
 * Sequences and the finished index go through the same metadata cache under different keys, and
 * are inserted only after they have loaded and passed their checks. `mask_deleted_row_ids` works
 * apart from this path, on sequences its caller already holds.
 */
#include "vexil/dataset/rowids/rowids.h"

#include <fmt/format.h>

#include "vexil_table/io/deletion.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil::dataset::rowids {

namespace os = pv::objectstore;
using vexil_core::Error;
using vexil_table::format::RowIdMeta;

std::string fragment_row_ids_key(const os::Path& base, uint64_t fragment_id) {
  return base.child(std::to_string(fragment_id)).child("row_ids").as_str();
}

std::string row_id_index_key(const os::Path& base, uint64_t version) {
  return base.child("row_ids").child(std::to_string(version)).as_str();
}

// An id beyond 32 bits is refused rather than cut to its low 32 bits: the
// cut id would name another fragment, and the row-id index would send its
// row ids to that fragment's rows.
Result<uint32_t> fragment_id_u32(uint64_t fragment_id) {
  // 4294967295 still passes; 4294967296 is the first id refused.
  if (fragment_id > UINT32_MAX) {
    return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("Fragment id {} does not fit in the 32 bits of a row address", fragment_id)));
  }
  return static_cast<uint32_t>(fragment_id);
}

namespace {

Result<RowIdSequencePtr> decode_shared(std::span<const uint8_t> bytes) {
  auto seq = vexil_table::rowids::decode_row_id_sequence(bytes);
  if (!seq) return pv::Err(std::move(seq).error());
  return std::make_shared<const RowIdSequence>(std::move(seq).value());
}

}  // namespace

namespace {

Task<Result<RowIdSequencePtr>> read_external(DatasetContext ctx, vexil_table::format::ExternalFile file) {
  // Tested by subtraction, since the sum itself would wrap: offset 2^64 - 10 with size 20 would
  // end at 10, before its own start.
  if (file.offset > UINT64_MAX - file.size) {
    co_return pv::Err(vexil_core::error::corrupt_file_from_str(
        ctx.base.as_str(), fmt::format("Row id range at {} of {} bytes overflows", file.offset, file.size)));
  }
  os::Path path = ctx.base.child(file.path);
  auto opened = co_await vexil_io::object_store::object_store_open(ctx.store, path);
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto reader = std::move(opened).value();
  auto bytes = co_await reader->read_range(file.offset, file.offset + file.size);
  reader.reset();
  if (!bytes) co_return pv::Err(Error::io(pv::BoxError::from(std::move(bytes).error())));
  const pv::Bytes& b = bytes.value();
  // A truncated buffer must not reach the decoder, so a short read is reported as an I/O error
  // with both byte counts.
  if (b.size() != file.size) {
    co_return pv::Err(Error::io(pv::BoxError::msg(
        fmt::format("short read of row ids in {}: {} of {} bytes", path.as_str(), b.size(), file.size))));
  }
  co_return decode_shared(std::span<const uint8_t>(b.data(), b.size()));
}

}  // namespace

namespace {

// The cache key of a fragment's sequence. Fragment ids come back after an
// overwrite, which renumbers from 0 while row ids go on: the key also tells
// the stored sequence apart, or a later fragment of the same id would be
// served the row ids of one that is gone.
std::string row_ids_cache_key(const os::Path& base, const Fragment& fragment) {
  // `row_id_meta` must be set, because both branches below dereference it; `load_row_id_sequence`
  // checks that before it calls here.
  std::string key = fragment_row_ids_key(base, fragment.id);
  if (const auto* in = std::get_if<RowIdMeta::Inline>(&fragment.row_id_meta->value)) {
    const std::string_view bytes(reinterpret_cast<const char*>(in->bytes.data()), in->bytes.size());
    return key + fmt::format("/inline-{}-{:016x}", bytes.size(), std::hash<std::string_view>{}(bytes));
  }
  const auto& file = std::get<RowIdMeta::External>(fragment.row_id_meta->value).file;
  // Offset and size belong in the key because sequences may lie at different ranges of one
  // external file.
  return key + fmt::format("/{}-{}-{}", file.path, file.offset, file.size);
}

}  // namespace

Task<Result<RowIdSequencePtr>> load_row_id_sequence(DatasetContext ctx, Fragment fragment) {
  if (!fragment.row_id_meta) co_return pv::Err(Error::internal("Missing row id meta"));
  const std::string key = row_ids_cache_key(ctx.base, fragment);
  if (auto hit = vexil_core::cache::metadata_cache_get<RowIdSequence>(ctx.cache, key)) co_return hit;
  // A placeholder null pointer; one of the two branches below replaces it before it is read.
  Result<RowIdSequencePtr> loaded = RowIdSequencePtr{};
  if (auto* in = std::get_if<RowIdMeta::Inline>(&fragment.row_id_meta->value)) {
    loaded = decode_shared(in->bytes);
  } else {
    auto file = std::get<RowIdMeta::External>(fragment.row_id_meta->value).file;
    loaded = co_await read_external(ctx, std::move(file));
  }
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  // A fragment holds one row id per stored row. A damaged record claiming
  // far more would have every reader of the ids (prefilters, index lookups)
  // hold them all in memory.
  if (fragment.physical_rows && loaded.value()->count() != *fragment.physical_rows) {
    co_return pv::Err(vexil_core::error::corrupt_file_from_str(
        ctx.base.as_str(), fmt::format("Row id sequence of fragment {} holds {} ids for {} rows", fragment.id,
                                       loaded.value()->count(), *fragment.physical_rows)));
  }
  vexil_core::cache::metadata_cache_insert<RowIdSequence>(ctx.cache, key, loaded.value());
  co_return loaded;
}

namespace {

Task<Result<FragmentRowIds>> load_pair(std::shared_ptr<const DatasetContext> ctx, Fragment fragment) {
  // The id is checked before the load, so an id that cannot fit costs no read, and before
  // `fragment` is moved from.
  auto id = fragment_id_u32(fragment.id);
  if (!id) co_return pv::Err(std::move(id).error());
  auto seq = co_await load_row_id_sequence(*ctx, std::move(fragment));
  if (!seq) co_return pv::Err(std::move(seq).error());
  co_return FragmentRowIds{id.value(), std::move(seq).value()};
}

}  // namespace

FragmentRowIdStream::FragmentRowIdStream(DatasetContext ctx, std::vector<Fragment> fragments)
    : ctx_(std::make_shared<const DatasetContext>(std::move(ctx))),
      fragments_(std::make_shared<std::vector<Fragment>>(std::move(fragments))) {}

// The first call on a non-empty list creates the runner; later calls only draw from it. An empty
// list leaves `runner_` null and gives none on every call.
Task<std::optional<Result<FragmentRowIds>>> FragmentRowIdStream::next() {
  if (!runner_) {
    if (fragments_->empty()) co_return std::nullopt;
    auto parallelism = vexil_io::object_store::object_store_io_parallelism(ctx_->store);
    if (!parallelism) {
      // Emptying the list makes the next call return none, so this error is delivered once and the
      // stream then ends.
      fragments_->clear();
      co_return std::optional<Result<FragmentRowIds>>(pv::Err(std::move(parallelism).error()));
    }
    auto ctx = ctx_;
    auto frags = fragments_;
    size_t i = 0;
    // The callback holds the context and the list by shared pointer rather than through `this`, so
    // moving the stream object does not disturb it. Its own copy of `i` is the cursor over the
    // list.
    runner_ = std::make_unique<pv::runtime::BufferUnordered<Result<FragmentRowIds>>>(
        parallelism.value(), [ctx, frags, i]() mutable -> std::optional<Task<Result<FragmentRowIds>>> {
          if (i == frags->size()) return std::nullopt;
          return load_pair(ctx, (*frags)[i++]);
        });
  }
  co_return co_await runner_->next();
}

FragmentRowIdStream load_fragment_row_id_sequences(DatasetContext ctx, std::vector<Fragment> fragments) {
  return FragmentRowIdStream(std::move(ctx), std::move(fragments));
}

Task<Result<std::optional<RowIdIndexPtr>>> get_row_id_index(DatasetContext ctx, uint64_t reader_feature_flags,
                                                            uint64_t version, FragmentList fragments) {
  using Out = std::optional<RowIdIndexPtr>;
  if ((reader_feature_flags & vexil_table::format::kFlagStableRowIds) == 0) co_return Out{};
  const std::string key = row_id_index_key(ctx.base, version);
  if (auto hit = vexil_core::cache::metadata_cache_get<RowIdIndex>(ctx.cache, key)) co_return Out{hit};
  // A null list counts as no fragments, and the index is then built from no pairs.
  std::vector<Fragment> list = fragments ? *fragments : std::vector<Fragment>{};
  FragmentRowIdStream stream(ctx, std::move(list));
  std::vector<FragmentRowIds> pairs;
  // Pairs arrive in the order their loads finish, so their order may differ from the fragments'.
  // The first error ends the whole build, and no index is cached.
  while (auto item = co_await stream.next()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    pairs.push_back(std::move(*item).value());
  }
  auto built = vexil_table::rowids::row_id_index_new(pairs);
  pairs.clear();
  if (!built) co_return pv::Err(std::move(built).error());
  auto index = std::make_shared<const RowIdIndex>(std::move(built).value());
  vexil_core::cache::metadata_cache_insert<RowIdIndex>(ctx.cache, key, index);
  co_return Out{std::move(index)};
}

// With an index the result can be shorter than `row_ids`, so positions need not line up; repeats
// are kept. If id 5 lies at fragment 1, offset 2 and id 9 is unknown, {5, 9, 5} gives {4294967298,
// 4294967298}.
std::vector<uint64_t> resolve_with_index(const RowIdIndex* index, const std::vector<uint64_t>& row_ids) {
  if (!index) return row_ids;
  std::vector<uint64_t> out;
  out.reserve(row_ids.size());
  for (uint64_t id : row_ids) {
    if (auto addr = vexil_table::rowids::row_id_index_get(*index, id)) out.push_back(*addr);
  }
  return out;
}

}  // namespace vexil::dataset::rowids

namespace vexil::dataset::optimize {

// The task writes through `slots`, so the caller keeps that vector alive until the task ends.
// Slots must hold unmasked sequences, because deletion offsets count stored rows. After an error,
// slots before the failing one stay masked.
pv::runtime::Task<vexil_core::Status> mask_deleted_row_ids(rowids::DatasetContext ctx,
                                                           std::vector<rowids::Fragment> fragments,
                                                           std::vector<rowids::RowIdSequencePtr>& slots) {
  const size_t n = std::min(fragments.size(), slots.size());
  for (size_t k = 0; k < n; ++k) {
    auto dv = co_await vexil_table::io::deletion::read_deletion_file(ctx.base, fragments[k], ctx.store);
    if (!dv) co_return pv::Err(std::move(dv).error());
    if (!dv.value() || !slots[k]) continue;
    auto offsets = vexil_core::utils::deletion::deletion_vector_into_sorted_iter(std::move(*dv.value()));
    // The slot's sequence is const and may be shared with the cache or other readers, so rows are
    // removed from a copy. With ids {10, 11, 12, 13} and deleted offsets {1, 3}, the copy keeps
    // {10, 12}.
    rowids::RowIdSequence copy = *slots[k];
    auto removed = copy.remove_positions(offsets);
    if (!removed) co_return pv::Err(std::move(removed).error());
    // Replaced only once the removal succeeded; on failure the slot still points to its old
    // sequence.
    slots[k] = std::make_shared<const rowids::RowIdSequence>(std::move(copy));
  }
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset::optimize
