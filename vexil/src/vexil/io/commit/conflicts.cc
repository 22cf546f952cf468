#include "vexil/io/commit/conflicts.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace vexil::io::commit {

namespace op = dataset::op;
using dataset::Operation;
using dataset::OperationKind;
using vexil_core::Error;

namespace {

// The fragment ids an operation changes or removes.
std::vector<uint64_t> touched_fragment_ids(const Operation& o) {
  std::vector<uint64_t> ids;
  if (const auto* d = o.get<op::Delete>()) {
    for (const auto& f : d->updated_fragments) ids.push_back(f.id);
    ids.insert(ids.end(), d->deleted_fragment_ids.begin(), d->deleted_fragment_ids.end());
  } else if (const auto* u = o.get<op::Update>()) {
    for (const auto& f : u->updated_fragments) ids.push_back(f.id);
    ids.insert(ids.end(), u->removed_fragment_ids.begin(), u->removed_fragment_ids.end());
  } else if (const auto* r = o.get<op::Rewrite>()) {
    for (const auto& g : r->groups)
      for (const auto& f : g.old_fragments) ids.push_back(f.id);
  } else if (const auto* m = o.get<op::Merge>()) {
    for (const auto& f : m->fragments) ids.push_back(f.id);
  }
  return ids;
}

bool fragments_overlap(const Operation& a, const Operation& b) {
  const auto mine = touched_fragment_ids(a);
  std::unordered_set<uint64_t> set(mine.begin(), mine.end());
  for (uint64_t id : touched_fragment_ids(b))
    if (set.count(id)) return true;
  return false;
}

const dataset::StringMap* upserted_keys(const Operation& o) {
  if (const auto* w = o.get<op::Overwrite>()) return w->config_upsert_values ? &*w->config_upsert_values : nullptr;
  if (const auto* u = o.get<op::UpdateConfig>()) return u->upsert_values ? &*u->upsert_values : nullptr;
  return nullptr;
}

const std::vector<std::string>* deleted_keys(const Operation& o) {
  if (const auto* u = o.get<op::UpdateConfig>()) return u->delete_keys ? &*u->delete_keys : nullptr;
  return nullptr;
}

// Some upserted key of one side is upserted or deleted by the other. A key
// deleted by both sides is no conflict.
bool keys_overlap(const Operation& a, const Operation& b) {
  const auto* u1 = upserted_keys(a);
  const auto* u2 = upserted_keys(b);
  const auto* d1 = deleted_keys(a);
  const auto* d2 = deleted_keys(b);
  auto hits = [](const dataset::StringMap* upserts, const dataset::StringMap* other_upserts,
                 const std::vector<std::string>* other_deletes) {
    if (!upserts) return false;
    for (const auto& [k, v] : *upserts) {
      if (other_upserts && other_upserts->count(k)) return true;
      if (other_deletes && std::find(other_deletes->begin(), other_deletes->end(), k) != other_deletes->end())
        return true;
    }
    return false;
  };
  return hits(u1, u2, d2) || hits(u2, u1, d1);
}

bool metadata_overlap(const op::UpdateConfig& a, const op::UpdateConfig& b) {
  if (a.schema_metadata && b.schema_metadata) return true;
  if (a.field_metadata && b.field_metadata) {
    for (const auto& [id, md] : *a.field_metadata)
      if (b.field_metadata->count(id)) return true;
  }
  return false;
}

// Two index creations clash when the committed one published an index under
// a name this one publishes too. Applied on top, this one replaces every
// entry of that name, so the other writer's index, reported committed,
// would vanish from the next version unseen: lost data, so the pair is
// refused rather than let through.
bool index_names_overlap(const op::CreateIndex& mine, const op::CreateIndex& theirs) {
  std::unordered_set<std::string> names;
  for (const auto& i : mine.new_indices) names.insert(i.name);
  for (const auto& i : theirs.new_indices)
    if (names.count(i.name)) return true;
  return false;
}

enum Cell : uint8_t { N, Y, F, K, M, KM, I };

// Rows: this transaction's kind; columns: the committed one's, both in the
// order of OperationKind.
constexpr Cell kMatrix[dataset::kOperationKinds][dataset::kOperationKinds] = {
    //          App Del Ovw CrI Rwr Mrg Rst Rsv Upd Prj Cfg
    /* App */ {N, N, Y, N, N, Y, Y, N, N, N, N},
    /* Del */ {N, F, Y, N, F, Y, Y, N, F, N, N},
    /* Ovw */ {N, N, K, N, N, N, N, N, N, N, K},
    /* CrI */ {N, N, Y, I, Y, N, Y, N, N, Y, N},
    /* Rwr */ {N, F, Y, Y, F, Y, Y, N, F, N, N},
    /* Mrg */ {Y, Y, Y, N, Y, Y, Y, N, Y, Y, N},
    /* Rst */ {N, N, N, N, N, N, N, N, N, N, N},
    /* Rsv */ {N, N, Y, N, N, N, Y, N, N, N, N},
    /* Upd */ {N, F, Y, N, F, Y, Y, N, F, N, N},
    /* Prj */ {Y, Y, N, N, Y, Y, Y, Y, Y, Y, N},
    /* Cfg */ {N, N, M, N, N, N, N, N, N, N, KM},
};

}  // namespace

bool conflicts_with(const Transaction& self, const Transaction& committed) {
  const Operation& a = self.operation;
  const Operation& b = committed.operation;
  switch (kMatrix[static_cast<size_t>(a.kind())][static_cast<size_t>(b.kind())]) {
    case N:
      return false;
    case Y:
      return true;
    case F:
      return fragments_overlap(a, b);
    case K:
      return keys_overlap(a, b);
    case M: {
      const auto* u = a.get<op::UpdateConfig>();
      if (u->schema_metadata || u->field_metadata) return true;
      return keys_overlap(a, b);
    }
    case KM:
      return keys_overlap(a, b) || metadata_overlap(*a.get<op::UpdateConfig>(), *b.get<op::UpdateConfig>());
    case I:
      return index_names_overlap(*a.get<op::CreateIndex>(), *b.get<op::CreateIndex>());
  }
  return true;
}

vexil_core::Status check_transaction_conflict(const Transaction& self, uint64_t committed_version,
                                              const Transaction* committed) {
  if (!committed) {
    return pv::Err(Error::internal(
        fmt::format("There was a conflicting transaction at version {}, and it was missing transaction metadata.",
                    committed_version)));
  }
  if (conflicts_with(self, *committed)) {
    return pv::Err(Error::commit_conflict(
        committed_version,
        vexil_core::error::box_text(fmt::format(
            "There was a concurrent commit that conflicts with this one and it cannot be automatically resolved. "
            "Please rerun the operation off the latest version of the table.\n Transaction: {}\n Conflicting "
            "Transaction: Some({})",
            dataset::transaction_debug(self), dataset::transaction_debug(*committed)))));
  }
  return {};
}

std::chrono::milliseconds retry_delay(uint32_t attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, 199);
  // Beyond 2^13 the base exceeds the cap; keep the shift in range.
  const int64_t base = attempt == 0 ? 0 : (attempt >= 13 ? int64_t{1} << 13 : int64_t{1} << attempt) * 100 - 100;
  return std::chrono::milliseconds(std::clamp<int64_t>(base + jitter(rng), 10, 5000));
}

}  // namespace vexil::io::commit
