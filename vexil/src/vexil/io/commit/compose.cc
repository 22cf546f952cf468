/*
 * Turns a transaction and the manifest it builds on into the next manifest and index list,
 * entirely in memory. compose_manifest drives the work: it picks the schema, sets up the fragment
 * id and row id counters, lets one branch per operation edit the fragments and indices, and then
 * builds and finishes the manifest. The other functions serve those branches by giving out row
 * ids, dropping indices that no longer apply and moving index coverage from replaced fragments to
 * their replacements. The branches edit copies and moved-in lists, so after an error the
 * half-edited result is simply dropped and `current` is unchanged.
 */
#include "vexil/io/commit/compose.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "vexil_encoding/version.h"
#include "vexil_table/format/flags.h"
#include "vexil_table/rowids/rowids.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil::io::commit {

namespace tf = vexil_table::format;
namespace op = dataset::op;
namespace ver = vexil_encoding::version;
using dataset::Operation;
using dataset::OperationKind;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Field;
using vexil_core::utils::mask::Bitmap;

namespace {

// Descends into child fields too, so an index or data file that names a nested field is matched as
// well as one naming a top-level column. Ids are added to `out` without clearing it first.
void collect_field_ids(const std::vector<Field>& fields, std::unordered_set<int32_t>& out) {
  for (const auto& f : fields) {
    out.insert(f.id);
    collect_field_ids(f.children, out);
  }
}

tf::DataStorageFormat format_of(tf::VexilFileVersion v) {
  // Resolving comes before printing, so the stored text names the resolved version and not the
  // value the caller passed.
  std::string text(ver::print(ver::resolve(v)));
  return tf::DataStorageFormat{"vexil", std::move(text)};
}

Error internal_no_current(OperationKind k) {
  return Error::internal(fmt::format("No current manifest was provided while building manifest for operation {}",
                                     dataset::operation_kind_name(k)));
}

}  // namespace

// Gives each fragment the next consecutive block of row ids, one per physical row, and moves the
// counter past it. With next_row_id 100 and fragments of 10 and 5 rows, they get 100 to 109 and
// 110 to 114, and the counter ends at 115. On an error the fragments before the failing one are
// already stamped and the counter has moved, so callers must discard both.
Status stamp_row_ids(uint64_t& next_row_id, std::vector<tf::Fragment>& fragments) {
  for (auto& f : fragments) {
    // The count fixes the size of the block; a guess here could make two fragments share row ids.
    if (!f.physical_rows) return pv::Err(Error::internal("Fragment does not have physical rows"));
    const uint64_t end = next_row_id + *f.physical_rows;
    auto seq = vexil_table::rowids::RowIdSequence::from_range(next_row_id, end);
    f.row_id_meta = tf::RowIdMeta::inline_bytes(vexil_table::rowids::encode_row_id_sequence(seq));
    next_row_id = end;
  }
  return {};
}

// Drops indices in two passes. The first removes any index with at least one field missing from
// the schema, the second any index whose bitmap names no fragment in the list. Both arguments must
// therefore describe the version being built, not the one before it.
void prune_stale_indices(IndexList& indices, const tf::Schema& schema, const std::vector<tf::Fragment>& fragments) {
  std::unordered_set<int32_t> field_ids;
  collect_field_ids(schema.fields, field_ids);
  std::erase_if(indices, [&](const tf::IndexMetadata& i) {
    return std::any_of(i.fields.begin(), i.fields.end(), [&](int32_t id) { return !field_ids.count(id); });
  });
  std::unordered_set<uint64_t> fragment_ids;
  for (const auto& f : fragments) fragment_ids.insert(f.id);
  std::erase_if(indices, [&](const tf::IndexMetadata& i) {
    // No bitmap means the coverage is unknown, so the index stays. An empty bitmap is different:
    // the loop below finds nothing and the index is dropped.
    if (!i.fragment_bitmap) return false;
    for (uint32_t id : *i.fragment_bitmap)
      if (fragment_ids.count(id)) return false;
    return true;
  });
}

// Returns the bitmap with replaced fragments swapped for their replacements. For {1, 2, 5} and a
// group turning 1 and 2 into 7, the result is {5, 7}. A group must be covered completely or not at
// all: if only 1 were in the bitmap, fragment 7 would mix indexed and unindexed rows, and neither
// listing it nor leaving it out would be right.
Result<Bitmap> rebase_fragment_bitmap(const Bitmap& bitmap, const std::vector<dataset::RewriteGroup>& groups) {
  Bitmap out = bitmap;
  for (const auto& g : groups) {
    size_t covered = 0;
    // Bitmaps hold 32-bit ids. The range test keeps a larger id from being cut down to a small one
    // that happens to be in the bitmap.
    for (const auto& f : g.old_fragments)
      if (f.id <= UINT32_MAX && bitmap.contains(static_cast<uint32_t>(f.id))) ++covered;
    // This also passes over groups without old fragments, so fragments that replace nothing are
    // not counted as indexed.
    if (covered == 0) continue;
    if (covered != g.old_fragments.size()) {
      return pv::Err(vexil_core::error::invalid_input_from_str(
          "The compaction plan included a rewrite group that was a split of indexed and non-indexed data"));
    }
    // All old ids were found in the bitmap at this point, so each fits in 32 bits and the cast
    // loses nothing.
    for (const auto& f : g.old_fragments) out.remove(static_cast<uint32_t>(f.id));
    for (const auto& f : g.new_fragments) out.add(static_cast<uint32_t>(f.id));
  }
  return out;
}

// Points each listed index entry at its rewritten index: the bitmap is rebased and the uuid
// replaced, while the other members stay. Entries that are not listed are left alone. The groups
// must already carry final fragment ids, since those ids go into the bitmaps.
Status remap_rewritten_indices(IndexList& indices, const std::vector<dataset::RewrittenIndex>& rewritten,
                               const std::vector<dataset::RewriteGroup>& groups) {
  std::set<tf::Uuid> handled;
  for (const auto& r : rewritten) {
    const std::string old_text = tf::uuid_to_string(r.old_id);
    // Checked before the lookup because the first change gives the entry its new uuid; a repeated
    // old id would otherwise be reported as an index that does not exist.
    if (!handled.insert(r.old_id).second) {
      return pv::Err(vexil_core::error::invalid_input_from_string(fmt::format(
          "An invalid compaction plan must have been generated because multiple tasks modified the same index: {}",
          old_text)));
    }
    auto it =
        std::find_if(indices.begin(), indices.end(), [&](const tf::IndexMetadata& i) { return i.uuid == r.old_id; });
    if (it == indices.end()) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("Invalid compaction plan refers to index {} which does not exist", old_text)));
    }
    if (!it->fragment_bitmap) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("Cannot rewrite index {} which did not store fragment bitmap", old_text)));
    }
    // Rebased before the uuid changes, so an entry whose groups are only partly covered fails with
    // its old identity intact.
    auto rebased = rebase_fragment_bitmap(*it->fragment_bitmap, groups);
    if (!rebased) return pv::Err(std::move(rebased).error());
    it->fragment_bitmap = std::move(rebased).value();
    it->uuid = r.new_id;
  }
  return {};
}

// Builds the candidate manifest without publishing it. `current` is null for a new dataset and is
// only read, while `current_indices` is taken over and edited. The schema must be settled first
// because pruning depends on it, and it is moved into the manifest later, so no branch may run
// after that point.
Result<std::pair<tf::Manifest, IndexList>> compose_manifest(const dataset::Transaction& transaction,
                                                            const tf::Manifest* current, IndexList current_indices,
                                                            std::string transaction_file,
                                                            const ManifestBuildOptions& options,
                                                            std::optional<uint64_t> new_blob_version) {
  const Operation& operation = transaction.operation;
  const OperationKind kind = operation.kind();
  if (kind == OperationKind::Restore) {
    return pv::Err(Error::internal("A restore is not applied as a transaction on a newer manifest"));
  }
  // Taken from the existing manifest's flags and not from the options, so a writer that did not
  // ask for stable row ids still follows the dataset's setting.
  const bool current_stable = current && (current->reader_feature_flags & tf::kFlagStableRowIds) != 0;

  // 1. Stable row ids cannot be switched on later.
  if (current && options.stable_row_ids && !current_stable) {
    return pv::Err(vexil_core::error::not_supported_from_str("Cannot enable stable row ids on existing dataset"));
  }

  // 2. Schema.
  tf::Schema schema;
  // Three operations bring their own schema and the others inherit the current one. An append to a
  // dataset that does not exist therefore ends in the error below.
  if (const auto* o = operation.get<op::Overwrite>()) {
    schema = o->schema;
  } else if (const auto* m = operation.get<op::Merge>()) {
    schema = m->schema;
  } else if (const auto* p = operation.get<op::Project>()) {
    schema = p->schema;
  } else if (current) {
    schema = current->schema;
  } else {
    return pv::Err(Error::internal("Cannot create a new dataset without a schema"));
  }

  // 3. and 4. Counters.
  uint64_t next_fragment_id = 0;
  // An overwrite keeps no old fragment, so its numbering starts at 0 again, as for a new dataset.
  if (current && kind != OperationKind::Overwrite) {
    auto max_id = tf::manifest_max_fragment_id(*current);
    // A stored counter below a fragment the manifest lists (a damaged or
    // hand-edited manifest) would hand out that fragment's id again, and the
    // version published then could not be read back ("listed twice"): the
    // new ids start past both.
    uint64_t largest = max_id.value_or(0);
    for (const auto& f : *current->fragments) largest = std::max(largest, f.id);
    // With a stored maximum of 4 and a listed fragment 7, numbering goes on at 8. An existing
    // manifest without fragments or a stored maximum gives 1.
    next_fragment_id = largest + 1;
  }
  // Also serves as the switch for the branches below: rows are stamped only when it holds a value.
  // An overwrite of a dataset with stable ids continues the old counter, so ids of replaced rows
  // are not given out again.
  std::optional<uint64_t> next_row_id;
  if (current_stable) {
    next_row_id = current->next_row_id;
  } else if (!current && options.stable_row_ids) {
    next_row_id = 0;
  }

  // Id 0 stands for "not numbered yet" and other ids are kept. With the counter at 5, ids 0, 3, 0
  // become 5, 3, 6. Only fragments coming from the transaction may pass through here, because an
  // existing fragment may really have id 0.
  auto with_ids = [&](const std::vector<tf::Fragment>& list) {
    std::vector<tf::Fragment> out = list;
    for (auto& f : out)
      if (f.id == 0) f.id = next_fragment_id++;
    return out;
  };
  // Hands out a copy, so a branch can erase and replace fragments without changing the list
  // `current` points to.
  auto existing = [&]() -> Result<std::vector<tf::Fragment>> {
    if (!current) return pv::Err(internal_no_current(kind));
    return *current->fragments;
  };

  std::vector<tf::Fragment> final_fragments;
  // Starts with every current index. Append, reservation and config changes leave the list as it
  // is; new fragments are in no bitmap and so count as not covered.
  IndexList final_indices = std::move(current_indices);

  // 5. to 7. The operation.
  if (const auto* a = operation.get<op::Append>()) {
    auto base = existing();
    if (!base) return pv::Err(std::move(base).error());
    final_fragments = std::move(base).value();
    auto added = with_ids(a->fragments);
    if (next_row_id) {
      auto s = stamp_row_ids(*next_row_id, added);
      if (!s) return pv::Err(std::move(s).error());
    }
    final_fragments.insert(final_fragments.end(), added.begin(), added.end());
  } else if (const auto* d = operation.get<op::Delete>()) {
    auto base = existing();
    if (!base) return pv::Err(std::move(base).error());
    final_fragments = std::move(base).value();
    std::unordered_set<uint64_t> deleted(d->deleted_fragment_ids.begin(), d->deleted_fragment_ids.end());
    // Removal comes first, so a fragment named in both lists is gone and not brought back by its
    // updated record.
    std::erase_if(final_fragments, [&](const tf::Fragment& f) { return deleted.count(f.id) > 0; });
    for (auto& f : final_fragments) {
      auto u = std::find_if(d->updated_fragments.begin(), d->updated_fragments.end(),
                            [&](const tf::Fragment& x) { return x.id == f.id; });
      if (u != d->updated_fragments.end()) f = *u;
    }
    prune_stale_indices(final_indices, schema, final_fragments);
  } else if (const auto* o = operation.get<op::Overwrite>()) {
    final_fragments = with_ids(o->fragments);
    if (next_row_id) {
      auto s = stamp_row_ids(*next_row_id, final_fragments);
      if (!s) return pv::Err(std::move(s).error());
    }
    // The old indices describe rows that this version no longer contains.
    final_indices.clear();
  } else if (const auto* c = operation.get<op::CreateIndex>()) {
    auto base = existing();
    if (!base) return pv::Err(std::move(base).error());
    final_fragments = std::move(base).value();
    // A new index replaces any existing one of the same name, even if the transaction does not
    // list that one as removed.
    std::erase_if(final_indices, [&](const tf::IndexMetadata& i) {
      for (const auto& n : c->new_indices)
        if (n.name == i.name) return true;
      for (const auto& r : c->removed_indices)
        if (r.uuid == i.uuid) return true;
      return false;
    });
    final_indices.insert(final_indices.end(), c->new_indices.begin(), c->new_indices.end());
  } else if (const auto* r = operation.get<op::Rewrite>()) {
    auto base = existing();
    if (!base) return pv::Err(std::move(base).error());
    final_fragments = std::move(base).value();
    // The groups as committed: their new fragments carry the ids given here,
    // which is what the index bitmaps must name.
    std::vector<dataset::RewriteGroup> numbered;
    for (const auto& g : r->groups) {
      if (g.old_fragments.empty()) {
        // Nothing to replace: the new fragments join the list.
        auto added = with_ids(g.new_fragments);
        final_fragments.insert(final_fragments.end(), added.begin(), added.end());
        numbered.push_back(dataset::RewriteGroup{{}, std::move(added)});
        continue;
      }
      const uint64_t first = g.old_fragments.front().id;
      auto pos = std::find_if(final_fragments.begin(), final_fragments.end(),
                              [&](const tf::Fragment& f) { return f.id == first; });
      if (pos == final_fragments.end()) {
        return pv::Err(Error::commit_conflict(
            current ? current->version : 0,
            vexil_core::error::box_text(fmt::format(
                "dataset does not contain a fragment a rewrite operation wants to replace: id={}", first))));
      }
      const size_t start = static_cast<size_t>(pos - final_fragments.begin());
      // Tests whether the old fragments form one unbroken run in the group's order. The length
      // check comes first so that the loop cannot read past the end of the list.
      bool contiguous = start + g.old_fragments.size() <= final_fragments.size();
      for (size_t i = 1; contiguous && i < g.old_fragments.size(); ++i)
        contiguous = final_fragments[start + i].id == g.old_fragments[i].id;
      auto added = with_ids(g.new_fragments);
      // Recorded with the numbered fragments, before the list changes; the bitmaps would otherwise
      // name 0 instead of the real ids.
      numbered.push_back(dataset::RewriteGroup{g.old_fragments, added});
      if (contiguous) {
        final_fragments.erase(final_fragments.begin() + static_cast<ptrdiff_t>(start),
                              final_fragments.begin() + static_cast<ptrdiff_t>(start + g.old_fragments.size()));
        final_fragments.insert(final_fragments.begin() + static_cast<ptrdiff_t>(start), added.begin(), added.end());
      } else {
        std::unordered_set<uint64_t> old_ids;
        for (const auto& f : g.old_fragments) old_ids.insert(f.id);
        std::erase_if(final_fragments, [&](const tf::Fragment& f) { return old_ids.count(f.id) > 0; });
        final_fragments.insert(final_fragments.end(), added.begin(), added.end());
      }
    }
    // With stable row ids, indices keep their uuid and only their coverage moves to the new
    // fragments. Otherwise the transaction must supply rewritten indices, and the entries are
    // switched over to them.
    if (next_row_id) {
      for (auto& i : final_indices) {
        if (!i.fragment_bitmap) continue;
        auto rebased = rebase_fragment_bitmap(*i.fragment_bitmap, numbered);
        if (!rebased) return pv::Err(std::move(rebased).error());
        i.fragment_bitmap = std::move(rebased).value();
      }
    } else {
      auto s = remap_rewritten_indices(final_indices, r->rewritten_indices, numbered);
      if (!s) return pv::Err(std::move(s).error());
    }
  } else if (const auto* m = operation.get<op::Merge>()) {
    // The transaction's list is taken whole: nothing is merged in from `current`, and no ids or
    // row ids are given out here.
    final_fragments = m->fragments;
    prune_stale_indices(final_indices, schema, final_fragments);
  } else if (operation.get<op::ReserveFragments>() || operation.get<op::UpdateConfig>()) {
    auto base = existing();
    if (!base) return pv::Err(std::move(base).error());
    final_fragments = std::move(base).value();
  } else if (const auto* u = operation.get<op::Update>()) {
    auto base = existing();
    if (!base) return pv::Err(std::move(base).error());
    std::unordered_set<uint64_t> removed(u->removed_fragment_ids.begin(), u->removed_fragment_ids.end());
    // One pass settles each existing fragment: removed ones are skipped, updated ones are swapped
    // for their new record, and the rest are moved out of the copy.
    for (auto& f : base.value()) {
      if (removed.count(f.id)) continue;
      auto up = std::find_if(u->updated_fragments.begin(), u->updated_fragments.end(),
                             [&](const tf::Fragment& x) { return x.id == f.id; });
      final_fragments.push_back(up != u->updated_fragments.end() ? *up : std::move(f));
    }
    auto added = with_ids(u->new_fragments);
    if (next_row_id) {
      auto s = stamp_row_ids(*next_row_id, added);
      if (!s) return pv::Err(std::move(s).error());
    }
    final_fragments.insert(final_fragments.end(), added.begin(), added.end());
    prune_stale_indices(final_indices, schema, final_fragments);
  } else if (operation.get<op::Project>()) {
    auto base = existing();
    if (!base) return pv::Err(std::move(base).error());
    final_fragments = std::move(base).value();
    std::unordered_set<int32_t> kept;
    collect_field_ids(schema.fields, kept);
    // A data file goes only when none of its fields remain. With field 2 kept, a file holding
    // fields 1 and 2 stays whole, while one holding only field 3 is dropped.
    for (auto& f : final_fragments) {
      std::erase_if(f.files, [&](const tf::DataFile& file) {
        return std::none_of(file.fields.begin(), file.fields.end(), [&](int32_t id) { return kept.count(id) > 0; });
      });
    }
    prune_stale_indices(final_indices, schema, final_fragments);
  }

  // 8. Sorted by id.
  std::stable_sort(final_fragments.begin(), final_fragments.end(),
                   [](const tf::Fragment& a, const tf::Fragment& b) { return a.id < b.id; });

  // 9. Requested file version.
  std::optional<tf::VexilFileVersion> requested;
  // An explicit storage format wins over the older flag. That flag has three states: true asks for
  // Legacy, false for V2_0, and unset leaves the choice open.
  if (options.requested_storage_format) {
    auto v = tf::storage_format_file_version(*options.requested_storage_format);
    if (!v) return pv::Err(std::move(v).error());
    requested = v.value();
  } else if (options.legacy_file_format) {
    requested = *options.legacy_file_format ? tf::VexilFileVersion::Legacy : tf::VexilFileVersion::V2_0;
  }

  // 10. The manifest.
  tf::Manifest manifest;
  if (current) {
    manifest = tf::manifest_next_version(*current, std::move(schema), tf::make_fragments(std::move(final_fragments)),
                                         new_blob_version);
    // On an existing dataset only an overwrite can change the format, since other operations may
    // keep files written in the old one. A requested version is not applied for them.
    if (kind == OperationKind::Overwrite && requested) manifest.data_storage_format = format_of(*requested);
  } else {
    // For a new dataset the data files decide. Without a version to infer, the requested one is
    // used, or V2_0 if there is none. A request that disagrees with the files is an error, so the
    // manifest cannot claim a format its files do not have. This must run before the fragments are
    // moved into the manifest.
    auto found = tf::fragments_infer_file_version(final_fragments);
    if (!found) return pv::Err(std::move(found).error());
    tf::DataStorageFormat format;
    if (!found.value()) {
      format = format_of(requested.value_or(tf::VexilFileVersion::V2_0));
    } else {
      if (requested && *requested != *found.value()) {
        return pv::Err(vexil_core::error::invalid_input_from_string(
            fmt::format("User requested data storage version ({}) does not match version in data files ({})",
                        ver::print(*requested), ver::print(*found.value()))));
      }
      format = format_of(*found.value());
    }
    manifest = tf::manifest_new(std::move(schema), tf::make_fragments(std::move(final_fragments)), std::move(format),
                                new_blob_version);
  }

  // 11. to 13.
  manifest.tag = transaction.tag;
  if (options.set_feature_flags) {
    // A dataset with stable row ids keeps them whoever commits: recomputed
    // from a version without fragments and a writer that did not ask for
    // them (an index's commit, say), the flag would be lost, no later
    // commit could switch it on again, and the rows appended afterwards
    // would get no stable ids.
    auto s = vexil_table::feature_flags::recompute_feature_flags(manifest, options.stable_row_ids || current_stable);
    if (!s) return pv::Err(std::move(s).error());
  }
  const auto when = options.commit_time.value_or(std::chrono::system_clock::now());
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned value;
  // it is stored as 0 instead.
  manifest.timestamp_nanos = static_cast<tf::u128>(std::max<int64_t>(nanos, 0));

  // 14. and 15.
  auto raised = tf::manifest_update_max_fragment_id(manifest);
  if (!raised) return pv::Err(std::move(raised).error());
  if (const auto* o = operation.get<op::Overwrite>()) {
    if (o->config_upsert_values)
      for (const auto& [k, v] : *o->config_upsert_values) manifest.config[k] = v;
  } else if (const auto* u = operation.get<op::UpdateConfig>()) {
    // Deletes run before upserts, so a key named in both ends up with its new value.
    if (u->delete_keys) tf::manifest_delete_config_keys(manifest, *u->delete_keys);
    if (u->upsert_values)
      for (const auto& [k, v] : *u->upsert_values) manifest.config[k] = v;
    if (u->schema_metadata) tf::manifest_replace_schema_metadata(manifest, *u->schema_metadata);
    if (u->field_metadata)
      for (const auto& [id, md] : *u->field_metadata)
        tf::manifest_replace_field_metadata(manifest, static_cast<int32_t>(id), md);
  } else if (const auto* r = operation.get<op::ReserveFragments>()) {
    // Reserving only raises the maximum and adds no fragments. From 9, reserving 5 gives 14, so
    // the next commit numbers from 15 and leaves 10 to 14 to the holder of the reservation. The
    // sum is made in 64 bits so that passing the 32-bit limit is noticed and does not wrap round.
    const uint64_t reserved = uint64_t{manifest.max_fragment_id} + r->num_fragments;
    if (reserved > UINT32_MAX) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("Cannot reserve {} fragment ids: fragment ids would pass 32 bits", r->num_fragments)));
    }
    manifest.max_fragment_id = static_cast<uint32_t>(reserved);
  }

  // 16. to 18.
  manifest.transaction_file = std::move(transaction_file);
  // Stores the counter as the branches left it. A later commit starts from this value, so leaving
  // it out would give the ids stamped here to other rows.
  if (next_row_id) manifest.next_row_id = *next_row_id;
  return std::make_pair(std::move(manifest), std::move(final_indices));
}

}  // namespace vexil::io::commit
