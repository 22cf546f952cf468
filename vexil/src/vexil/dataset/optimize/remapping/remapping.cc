#include "vexil/dataset/optimize/remapping/remapping.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "pv/base/random.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil/dataset/utils/handle.h"
#include "vexil_table/rowids/serialization.h"
#include "vexil_table/rowids_rechunk.h"

namespace vexil::dataset::optimize::remapping {

using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_table::rowids::RowIdSequence;

Result<AddressMap> build_address_map(const Roaring64Map& captured, const std::vector<Fragment>& old_fragments,
                                     const std::vector<Fragment>& new_fragments) {
  if (old_fragments.empty()) {
    return pv::Err(vexil_core::error::invalid_input_from_string("A rewrite task must have old fragments"));
  }
  size_t capacity = captured.cardinality();
  uint64_t prev_id = 0;
  for (size_t i = 0; i < old_fragments.size(); ++i) {
    const auto& f = old_fragments[i];
    if (!f.physical_rows) {
      return pv::Err(vexil_core::error::invalid_input_from_string("Fragment doesn't have physical rows recorded"));
    }
    // The kept addresses are paired in ascending order with the rows as
    // they were rewritten: old fragments out of that order (or with ids
    // wider than an address holds) would pair rows with the wrong new
    // addresses, and every index remapped by the map would point at the
    // wrong rows. They are refused rather than mapped.
    if (f.id > 0xFFFFFFFFull || (i > 0 && f.id <= prev_id)) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("Old fragments must be in ascending id order with 32-bit ids, got {}", f.id)));
    }
    prev_id = f.id;
    if (f.deletion_file && f.deletion_file->num_deleted_rows) capacity += *f.deletion_file->num_deleted_rows;
  }
  for (const auto& f : new_fragments) {
    if (!f.physical_rows) {
      return pv::Err(vexil_core::error::invalid_input_from_string("Fragment doesn't have physical rows recorded"));
    }
  }
  AddressMap map;
  map.reserve(capacity);
  // Moved rows.
  auto it = captured.begin();
  auto end = captured.end();
  for (const auto& nf : new_fragments) {
    uint32_t rows = uint32_t(*nf.physical_rows);
    for (uint32_t off = 0; off < rows && it != end; ++off, ++it) map.emplace(*it, (nf.id << 32) | off);
    if (it == end) break;
  }
  // Vanished rows: walk the captured ids beside every old address.
  it = captured.begin();
  for (const auto& of : old_fragments) {
    uint32_t rows = uint32_t(*of.physical_rows);
    for (uint32_t off = 0; off < rows; ++off) {
      uint64_t addr = (of.id << 32) | off;
      while (it != end && *it < addr) ++it;
      if (it != end && *it == addr) {
        ++it;
        continue;
      }
      map.emplace(addr, std::nullopt);
    }
  }
  return map;
}

Task<Status> carry_stable_row_ids(Dataset dataset, std::vector<Fragment>& new_fragments,
                                  std::vector<Fragment> old_fragments) {
  auto ctx = utils::rowids_context(dataset);
  auto frag_ds = fragment::fragment_dataset_of(dataset);
  std::vector<RowIdSequence> masked;
  masked.reserve(old_fragments.size());
  for (const auto& of : old_fragments) {
    auto seq = co_await rowids::load_row_id_sequence(ctx, of);
    if (!seq) co_return pv::Err(std::move(seq).error());
    RowIdSequence copy = *seq.value();
    fragment::FileFragment ff(frag_ds, of);
    auto dv = co_await ff.deletion_vector_if_any();
    if (!dv) co_return pv::Err(std::move(dv).error());
    if (dv.value()) {
      auto offsets = vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*dv.value().value());
      auto st = copy.remove_positions(offsets);
      if (!st) co_return pv::Err(std::move(st).error());
    }
    masked.push_back(std::move(copy));
  }
  auto chunks = vexil_table::rowids::rechunk_row_id_sequences(std::move(masked), new_fragments);
  if (!chunks) co_return pv::Err(std::move(chunks).error());
  for (size_t i = 0; i < new_fragments.size(); ++i) {
    new_fragments[i].row_id_meta =
        vexil_table::format::RowIdMeta::inline_bytes(vexil_table::rowids::encode_row_id_sequence(chunks.value()[i]));
  }
  co_return Status{};
}

namespace {

std::mutex& remap_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, IndexRemapFn>& remap_table() {
  static std::map<std::string, IndexRemapFn> table;
  return table;
}

std::string details_url(const IndexMetadata& index) {
  return index.index_details ? index.index_details->type_url : std::string();
}

}  // namespace

void register_index_remap(std::string details_type_url, IndexRemapFn fn) {
  std::lock_guard lock(remap_mu());
  remap_table()[std::move(details_type_url)] = std::move(fn);
}

IndexRemapFn index_remap_for(const IndexMetadata& index) {
  std::lock_guard lock(remap_mu());
  auto& table = remap_table();
  auto it = table.find(details_url(index));
  // Details this table does not name (another spelling of a known type URL,
  // or a kind it has no entry for) leave the kind to the index itself: it
  // is opened as an entry without details is. Refusing by the URL alone
  // would fail the compaction of an index that can be rewritten.
  if (it == table.end()) it = table.find(std::string());
  return it == table.end() ? IndexRemapFn{} : it->second;
}

bool index_is_touched(const IndexMetadata& index, const std::vector<uint64_t>& affected) {
  if (!index.fragment_bitmap) return true;
  for (uint64_t id : affected)
    if (id <= 0xFFFFFFFFull && index.fragment_bitmap->contains(uint32_t(id))) return true;
  return false;
}

Task<Result<std::optional<Uuid>>> remap_index(Dataset dataset, Uuid id, std::shared_ptr<const AddressMap> map) {
  auto indices = co_await dataset.load_indices();
  if (!indices) co_return pv::Err(std::move(indices).error());
  const IndexMetadata* found = nullptr;
  for (const auto& idx : *indices.value())
    if (idx.uuid == id) {
      found = &idx;
      break;
    }
  if (!found) {
    co_return pv::Err(
        Error::index(fmt::format("Index with id {} does not exist", vexil_table::format::uuid_to_string(id))));
  }
  if (found->fields.size() >= 2) {
    co_return pv::Err(Error::index("Remapping indices with multiple fields is not supported"));
  }
  auto fn = index_remap_for(*found);
  if (!fn) {
    co_return pv::Err(Error::index(fmt::format("Index {} of kind {} cannot be remapped",
                                               vexil_table::format::uuid_to_string(id), details_url(*found))));
  }
  Uuid new_id{};
  pv::os_random_bytes(new_id);
  new_id[6] = uint8_t((new_id[6] & 0x0F) | 0x40);
  new_id[8] = uint8_t((new_id[8] & 0x3F) | 0x80);
  IndexMetadata record = *found;
  auto st = co_await fn(std::move(dataset), std::move(record), new_id, std::move(map));
  if (!st) co_return pv::Err(std::move(st).error());
  if (st.value() == IndexRemapped::no_rows_left) co_return std::optional<Uuid>{};
  co_return std::optional<Uuid>(new_id);
}

Task<Result<std::vector<RemappedIndex>>> IndexIdRemapper::remap_indices(AddressMap map,
                                                                        std::vector<uint64_t> affected_fragments) {
  auto changes = co_await remap_touched_indices(std::move(map), std::move(affected_fragments));
  if (!changes) co_return pv::Err(std::move(changes).error());
  std::vector<RemappedIndex> out;
  out.reserve(changes.value().size());
  for (const auto& c : changes.value()) out.push_back(RemappedIndex{c.before, c.after});
  co_return out;
}

Task<Result<std::vector<IndexIdChange>>> DatasetIndexRemapping::remap_touched_indices(
    AddressMap map, std::vector<uint64_t> affected_fragments) {
  auto indices = co_await dataset_.load_indices();
  if (!indices) co_return pv::Err(std::move(indices).error());
  auto shared = std::make_shared<const AddressMap>(std::move(map));
  std::vector<IndexIdChange> out;
  out.reserve(indices.value()->size());
  for (const auto& idx : *indices.value()) {
    if (!index_is_touched(idx, affected_fragments)) continue;
    auto after = co_await remap_index(dataset_, idx.uuid, shared);
    if (!after) co_return pv::Err(std::move(after).error());
    // An index none of whose rows stays has no copy to write: it is named
    // no rewrite, so the commit leaves its entry as it was, covering none of
    // the new fragments, and searches read those fragments unindexed. (A
    // rewrite that wrote an index of no stored row, or failed for want of
    // one, would fail this compaction and every later one.)
    if (!after.value()) continue;
    out.push_back(IndexIdChange{idx.uuid, *after.value()});
  }
  co_return out;
}

}  // namespace vexil::dataset::optimize::remapping
