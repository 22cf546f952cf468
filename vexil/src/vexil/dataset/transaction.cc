/*
 * Turns transactions into protobuf messages and back, prints them for debugging and adds up the
 * heap memory they hold. Reading goes through transaction_from_pb, which consumes its message and
 * converts the main operation before the blob operation. Writing goes through transaction_to_pb,
 * which fills a message by visiting the operation, adds the blob operation and checks the texts
 * last. Both directions stop at the first error and hand back no partial result. The message
 * cannot tell an absent tag or configuration map from an empty one, so an empty one is read back
 * as absent.
 */
#include "vexil/dataset/transaction.h"

#include <fmt/format.h>

#include "pv/base/utf8.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/datatypes/fields.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil::dataset {

namespace pbt = ::pb::vexil::table;
namespace tf = vexil_table::format;
namespace vf = vexil_file::datatypes;
using vexil_core::Error;
using vexil_core::Result;

// ---- debug forms -------------------------------------------------------------

void RewriteGroup::debug_fmt(pv::DebugWriter& w) const {
  w.record("RewriteGroup").field("old_fragments", old_fragments).field("new_fragments", new_fragments).finish();
}

void RewrittenIndex::debug_fmt(pv::DebugWriter& w) const {
  w.record("RewrittenIndex")
      .field("old_id", pv::DebugRaw{tf::uuid_to_string(old_id)})
      .field("new_id", pv::DebugRaw{tf::uuid_to_string(new_id)})
      .finish();
}

namespace op {

void Append::debug_fmt(pv::DebugWriter& w) const { w.record("Append").field("fragments", fragments).finish(); }
void Delete::debug_fmt(pv::DebugWriter& w) const {
  w.record("Delete")
      .field("updated_fragments", updated_fragments)
      .field("deleted_fragment_ids", deleted_fragment_ids)
      .field("predicate", predicate)
      .finish();
}
void Overwrite::debug_fmt(pv::DebugWriter& w) const {
  w.record("Overwrite")
      .field("fragments", fragments)
      .field("schema", schema)
      .field("config_upsert_values", config_upsert_values)
      .finish();
}
void CreateIndex::debug_fmt(pv::DebugWriter& w) const {
  w.record("CreateIndex").field("new_indices", new_indices).field("removed_indices", removed_indices).finish();
}
void Rewrite::debug_fmt(pv::DebugWriter& w) const {
  w.record("Rewrite").field("groups", groups).field("rewritten_indices", rewritten_indices).finish();
}
void Merge::debug_fmt(pv::DebugWriter& w) const {
  w.record("Merge").field("fragments", fragments).field("schema", schema).finish();
}
void Restore::debug_fmt(pv::DebugWriter& w) const { w.record("Restore").field("version", version).finish(); }
void ReserveFragments::debug_fmt(pv::DebugWriter& w) const {
  w.record("ReserveFragments").field("num_fragments", num_fragments).finish();
}
void Update::debug_fmt(pv::DebugWriter& w) const {
  w.record("Update")
      .field("removed_fragment_ids", removed_fragment_ids)
      .field("updated_fragments", updated_fragments)
      .field("new_fragments", new_fragments)
      .finish();
}
void Project::debug_fmt(pv::DebugWriter& w) const { w.record("Project").field("schema", schema).finish(); }
void UpdateConfig::debug_fmt(pv::DebugWriter& w) const {
  w.record("UpdateConfig")
      .field("upsert_values", upsert_values)
      .field("delete_keys", delete_keys)
      .field("schema_metadata", schema_metadata)
      .field("field_metadata", field_metadata)
      .finish();
}

}  // namespace op

// The numeric value of the kind is the index into kNames, so the names must stay in the order of
// the enumerators: value 0 gives "Append" and value 3 gives "CreateIndex". There is no range
// check, so the value must be below kOperationKinds. A new kind needs its name added at the
// matching position.
std::string_view operation_kind_name(OperationKind k) {
  static constexpr std::string_view kNames[kOperationKinds] = {"Append",  "Delete",  "Overwrite",   "CreateIndex",
                                                               "Rewrite", "Merge",   "Restore",     "ReserveFragments",
                                                               "Update",  "Project", "UpdateConfig"};
  return kNames[static_cast<size_t>(k)];
}

void Operation::debug_fmt(pv::DebugWriter& w) const {
  // The held operation writes its own record and no "Operation" layer is added around it, so an
  // append prints as an Append record.
  std::visit([&](const auto& o) { o.debug_fmt(w); }, value);
}

void Transaction::debug_fmt(pv::DebugWriter& w) const {
  w.record("Transaction")
      .field("read_version", read_version)
      .field("uuid", uuid)
      .field("operation", operation)
      .field("blobs_op", blobs_op)
      .field("tag", tag)
      .finish();
}

// transaction_to_pb also puts this text into its error for a blob operation it cannot store.
std::string transaction_debug(const Transaction& t) { return pv::debug_string(t); }

// Each call draws a fresh random uuid, so two calls with equal arguments still give distinct
// transactions. The kind of blobs_op is not checked here: one that is neither an append nor an
// overwrite is refused only when transaction_to_pb runs.
Transaction new_transaction(uint64_t read_version, Operation operation, std::optional<Operation> blobs_op,
                            std::optional<std::string> tag) {
  return Transaction{read_version, vexil_table::io::commit::random_uuid_text(), std::move(operation),
                     std::move(blobs_op), std::move(tag)};
}

// ---- message to record -------------------------------------------------------

namespace {

// All or nothing: the first fragment that fails to convert ends the loop, its error is returned
// and the fragments converted so far are dropped. The order of the list is kept, and an empty list
// gives an empty vector. The list is taken by value so that each message can be moved from.
Result<std::vector<Fragment>> fragments_from_pb(std::vector<pbt::DataFragment> list) {
  std::vector<Fragment> out;
  out.reserve(list.size());
  for (auto& m : list) {
    auto f = tf::fragment_from_pb(std::move(m));
    if (!f) return pv::Err(std::move(f).error());
    out.push_back(std::move(f).value());
  }
  return out;
}

// Unlike the reading direction this has no error path, so callers use the vector directly.
std::vector<pbt::DataFragment> fragments_to_pb(const std::vector<Fragment>& list) {
  std::vector<pbt::DataFragment> out;
  out.reserve(list.size());
  for (const auto& f : list) out.push_back(tf::fragment_to_pb(f));
  return out;
}

// Follows the same rule as fragments_from_pb: one bad index fails the whole list.
Result<std::vector<IndexMetadata>> indices_from_pb(std::vector<pbt::IndexMetadata> list) {
  std::vector<IndexMetadata> out;
  out.reserve(list.size());
  for (auto& m : list) {
    auto i = tf::index_metadata_from_pb(std::move(m));
    if (!i) return pv::Err(std::move(i).error());
    out.push_back(std::move(i).value());
  }
  return out;
}

std::vector<pbt::IndexMetadata> indices_to_pb(const std::vector<IndexMetadata>& list) {
  std::vector<pbt::IndexMetadata> out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back(tf::index_metadata_to_pb(i));
  return out;
}

// A schema travels as its field list only: its metadata stays behind.
Result<Schema> schema_from_fields(const std::vector<::pb::vexil::file::Field>& fields) {
  return vf::schema_from_pb_fields(fields);
}

// Refuses a schema nested too deep to be read back.
Result<std::vector<::pb::vexil::file::Field>> schema_to_fields(const Schema& s) {
  return vf::pb_fields_from_field_list(s.fields);
}

// Maps the empty containers of a message to an absent optional. The distinction is lost on a round
// trip: an optional holding an empty map is written as an empty map and comes back as nullopt.
template <class M>
std::optional<M> present_if_not_empty(M m) {
  if (m.empty()) return std::nullopt;
  return std::optional<M>(std::move(m));
}

pbt::Uuid uuid_to_pb(const Uuid& u) {
  pbt::Uuid m;
  // The raw bytes are stored in order, not the text form that the debug output uses.
  m.uuid.assign(u.begin(), u.end());
  return m;
}

// Serves both the main operation and the blob append, which share one message type.
Result<op::Append> append_from_pb(pbt::Append m) {
  auto f = fragments_from_pb(std::move(m.fragments));
  if (!f) return pv::Err(std::move(f).error());
  return op::Append{std::move(f).value()};
}

// Serves the main operation and the blob overwrite. Fragments are converted before the schema, so
// when both are bad the caller sees the fragment error.
Result<op::Overwrite> overwrite_from_pb(pbt::Overwrite m) {
  auto f = fragments_from_pb(std::move(m.fragments));
  if (!f) return pv::Err(std::move(f).error());
  auto s = schema_from_fields(m.schema);
  if (!s) return pv::Err(std::move(s).error());
  return op::Overwrite{std::move(f).value(), std::move(s).value(),
                       present_if_not_empty(std::move(m.config_upsert_values))};
}

pbt::Append append_to_pb(const op::Append& a) {
  pbt::Append m;
  m.fragments = fragments_to_pb(a.fragments);
  return m;
}

// Only the schema can make this fail. PV_TRY then returns that error from here, and the partly
// filled message is dropped.
Result<pbt::Overwrite> overwrite_to_pb(const op::Overwrite& o) {
  pbt::Overwrite m;
  m.fragments = fragments_to_pb(o.fragments);
  m.schema = PV_TRY(schema_to_fields(o.schema));
  // An absent map leaves the message's map empty, which overwrite_from_pb turns back into an
  // absent one.
  if (o.config_upsert_values) m.config_upsert_values = *o.config_upsert_values;
  return m;
}

// Moves the payload of the operation out of `m`, so it must run only once per message. The read
// version, uuid, tag and blob operation are left in place for transaction_from_pb to take
// afterwards.
Result<Operation> operation_from_pb(TransactionMessage& m) {
  // Lifts the result of a converter for one operation type into a Result<Operation>, passing its
  // error on unchanged.
  auto wrap = [](auto r) -> Result<Operation> {
    if (!r) return pv::Err(std::move(r).error());
    return Operation{std::move(r).value()};
  };
  switch (m.operation.index()) {
    case TransactionMessage::kAppend:
      return wrap(append_from_pb(std::move(*m.get_append())));
    case TransactionMessage::kDelete: {
      auto& d = *m.get_delete();
      auto f = fragments_from_pb(std::move(d.updated_fragments));
      if (!f) return pv::Err(std::move(f).error());
      // These are positional initialisers, here and in the other cases, so their order must follow
      // the fields of the op struct.
      return Operation{op::Delete{std::move(f).value(), std::move(d.deleted_fragment_ids), std::move(d.predicate)}};
    }
    case TransactionMessage::kOverwrite:
      return wrap(overwrite_from_pb(std::move(*m.get_overwrite())));
    case TransactionMessage::kCreateIndex: {
      auto& c = *m.get_create_index();
      auto added = indices_from_pb(std::move(c.new_indices));
      if (!added) return pv::Err(std::move(added).error());
      auto removed = indices_from_pb(std::move(c.removed_indices));
      if (!removed) return pv::Err(std::move(removed).error());
      return Operation{op::CreateIndex{std::move(added).value(), std::move(removed).value()}};
    }
    case TransactionMessage::kRewrite: {
      auto& r = *m.get_rewrite();
      op::Rewrite out;
      // A message may carry its fragments in groups or directly in two lists of its own. Without
      // groups, the two direct lists become a single group, so the record has at least one group
      // even when both lists are empty. Once any group is present, the direct lists are ignored.
      if (r.groups.empty()) {
        pbt::RewriteGroup g;
        g.old_fragments = std::move(r.old_fragments);
        g.new_fragments = std::move(r.new_fragments);
        auto group = rewrite_group_from_pb(std::move(g));
        if (!group) return pv::Err(std::move(group).error());
        out.groups.push_back(std::move(group).value());
      } else {
        for (auto& g : r.groups) {
          auto group = rewrite_group_from_pb(std::move(g));
          if (!group) return pv::Err(std::move(group).error());
          out.groups.push_back(std::move(group).value());
        }
      }
      // Rewritten indices sit beside the groups and are read the same way for either form of the
      // message.
      for (const auto& ri : r.rewritten_indices) {
        auto idx = rewritten_index_from_pb(ri);
        if (!idx) return pv::Err(std::move(idx).error());
        out.rewritten_indices.push_back(idx.value());
      }
      return Operation{std::move(out)};
    }
    case TransactionMessage::kMerge: {
      auto& g = *m.get_merge();
      auto f = fragments_from_pb(std::move(g.fragments));
      if (!f) return pv::Err(std::move(f).error());
      auto s = schema_from_fields(g.schema);
      if (!s) return pv::Err(std::move(s).error());
      return Operation{op::Merge{std::move(f).value(), std::move(s).value()}};
    }
    case TransactionMessage::kRestore:
      // This operation and the next hold just one number, so there is nothing to convert that
      // could fail.
      return Operation{op::Restore{m.get_restore()->version}};
    case TransactionMessage::kReserveFragments:
      return Operation{op::ReserveFragments{m.get_reserve_fragments()->num_fragments}};
    case TransactionMessage::kUpdate: {
      auto& u = *m.get_update();
      auto updated = fragments_from_pb(std::move(u.updated_fragments));
      if (!updated) return pv::Err(std::move(updated).error());
      auto added = fragments_from_pb(std::move(u.new_fragments));
      if (!added) return pv::Err(std::move(added).error());
      return Operation{
          op::Update{std::move(u.removed_fragment_ids), std::move(updated).value(), std::move(added).value()}};
    }
    case TransactionMessage::kProject: {
      auto s = schema_from_fields(m.get_project()->schema);
      if (!s) return pv::Err(std::move(s).error());
      return Operation{op::Project{std::move(s).value()}};
    }
    case TransactionMessage::kUpdateConfig: {
      auto& u = *m.get_update_config();
      op::UpdateConfig out;
      out.upsert_values = present_if_not_empty(std::move(u.upsert_values));
      out.delete_keys = present_if_not_empty(std::move(u.delete_keys));
      out.schema_metadata = present_if_not_empty(std::move(u.schema_metadata));
      // Only the outer map collapses to absent when empty. An entry whose own metadata is empty is
      // kept: {7: {}} is read as a present map in which field 7 has an empty StringMap.
      if (!u.field_metadata.empty()) {
        std::map<uint32_t, StringMap> fm;
        for (auto& [id, update] : u.field_metadata) fm.emplace(id, std::move(update.metadata));
        out.field_metadata = std::move(fm);
      }
      return Operation{std::move(out)};
    }
    default:
      // Reached when the variant holds none of the kinds above. A blob operation alone is not
      // enough: a message without a main operation is refused even if its blob part is set.
      return pv::Err(Error::internal("Transaction message did not contain an operation"));
  }
}

}  // namespace

// Both lists must convert, old fragments first. The function is shared by the two forms of a
// rewrite message, with the direct lists packed into a temporary group beforehand.
Result<RewriteGroup> rewrite_group_from_pb(pbt::RewriteGroup m) {
  auto old_f = fragments_from_pb(std::move(m.old_fragments));
  if (!old_f) return pv::Err(std::move(old_f).error());
  auto new_f = fragments_from_pb(std::move(m.new_fragments));
  if (!new_f) return pv::Err(std::move(new_f).error());
  return RewriteGroup{std::move(old_f).value(), std::move(new_f).value()};
}

// Both ids are optional in the message but required here. Each is tested for presence before it is
// dereferenced, and the old id is dealt with completely before the new one, so a message lacking
// both reports old_id.
Result<RewrittenIndex> rewritten_index_from_pb(const pbt::RewrittenIndex& m) {
  if (!m.old_id) return pv::Err(Error::io(vexil_core::error::box_text("required field (old_id) missing from message")));
  auto old_id = tf::uuid_from_pb(*m.old_id);
  if (!old_id) return pv::Err(std::move(old_id).error());
  if (!m.new_id) return pv::Err(Error::io(vexil_core::error::box_text("required field (new_id) missing from message")));
  auto new_id = tf::uuid_from_pb(*m.new_id);
  if (!new_id) return pv::Err(std::move(new_id).error());
  return RewrittenIndex{old_id.value(), new_id.value()};
}

// The message is taken by value because its fragments and texts are moved into the record. Any
// failure, including one in the blob part, discards the whole transaction.
Result<Transaction> transaction_from_pb(TransactionMessage m) {
  auto operation = operation_from_pb(m);
  if (!operation) return pv::Err(std::move(operation).error());

  std::optional<Operation> blobs_op;
  // With neither blob form present, blobs_op stays empty. These two forms are the ones
  // transaction_to_pb can write.
  if (auto* a = m.get_blob_append()) {
    auto b = append_from_pb(std::move(*a));
    if (!b) return pv::Err(std::move(b).error());
    blobs_op = Operation{std::move(b).value()};
  } else if (auto* o = m.get_blob_overwrite()) {
    auto b = overwrite_from_pb(std::move(*o));
    if (!b) return pv::Err(std::move(b).error());
    blobs_op = Operation{std::move(b).value()};
  }

  std::optional<std::string> tag;
  // An empty string stands for no tag, so a transaction tagged "" comes back with no tag.
  if (!m.tag.empty()) tag = std::move(m.tag);
  return Transaction{m.read_version, std::move(m.uuid), std::move(operation).value(), std::move(blobs_op),
                     std::move(tag)};
}

// ---- record to message -------------------------------------------------------

vexil_core::Status check_storable_text(std::string_view what, std::string_view text) {
  // The refused text is put into the error through utf8_lossy, because its raw bytes are by
  // definition not valid text to quote.
  if (pv::is_valid_utf8(text)) return {};
  return pv::Err(vexil_core::error::invalid_input_from_string(
      fmt::format("{} `{}` is not valid UTF-8, which no transaction file may hold", what, pv::utf8_lossy(text))));
}

namespace {

// Visitor that fills `m` from whichever operation the transaction holds. The call operators return
// nothing, so a schema that cannot be flattened is reported through `refused`, which the caller
// must test after the visit and before using the message. `m` is held by reference and must
// outlive the visitor.
struct OperationToPb {
  TransactionMessage& m;
  // The refusal of an operation's schema, when it has one.
  vexil_core::Status refused;

  void operator()(const op::Append& a) { m.set_append(append_to_pb(a)); }
  void operator()(const op::Delete& d) {
    auto& out = m.set_delete();
    out.updated_fragments = fragments_to_pb(d.updated_fragments);
    out.deleted_fragment_ids = d.deleted_fragment_ids;
    out.predicate = d.predicate;
  }
  void operator()(const op::Overwrite& o) {
    // The conversion is finished before the message is touched, so a refused schema leaves `m`
    // without an operation.
    auto out = overwrite_to_pb(o);
    if (!out) {
      refused = pv::Err(std::move(out).error());
      return;
    }
    m.set_overwrite(std::move(out).value());
  }
  void operator()(const op::CreateIndex& c) {
    auto& out = m.set_create_index();
    out.new_indices = indices_to_pb(c.new_indices);
    out.removed_indices = indices_to_pb(c.removed_indices);
  }
  void operator()(const op::Rewrite& r) {
    auto& out = m.set_rewrite();
    // Groups are written as groups, even a single one; the direct fragment lists of the message
    // are left unset. A record with one group is therefore read back through the branch that loops
    // over groups.
    for (const auto& g : r.groups) {
      pbt::RewriteGroup pg;
      pg.old_fragments = fragments_to_pb(g.old_fragments);
      pg.new_fragments = fragments_to_pb(g.new_fragments);
      out.groups.push_back(std::move(pg));
    }
    for (const auto& ri : r.rewritten_indices) {
      pbt::RewrittenIndex pr;
      pr.old_id = uuid_to_pb(ri.old_id);
      pr.new_id = uuid_to_pb(ri.new_id);
      out.rewritten_indices.push_back(std::move(pr));
    }
  }
  void operator()(const op::Merge& g) {
    auto& out = m.set_merge();
    out.fragments = fragments_to_pb(g.fragments);
    auto fields = schema_to_fields(g.schema);
    // The message is already set to a merge with its fragments when the schema is refused. That is
    // harmless because transaction_to_pb returns the error and drops the message.
    if (!fields) {
      refused = pv::Err(std::move(fields).error());
      return;
    }
    out.schema = std::move(fields).value();
  }
  void operator()(const op::Restore& r) { m.set_restore().version = r.version; }
  void operator()(const op::ReserveFragments& r) { m.set_reserve_fragments().num_fragments = r.num_fragments; }
  void operator()(const op::Update& u) {
    auto& out = m.set_update();
    out.removed_fragment_ids = u.removed_fragment_ids;
    out.updated_fragments = fragments_to_pb(u.updated_fragments);
    out.new_fragments = fragments_to_pb(u.new_fragments);
  }
  void operator()(const op::Project& p) {
    auto fields = schema_to_fields(p.schema);
    if (!fields) {
      refused = pv::Err(std::move(fields).error());
      return;
    }
    // Set only once the fields are known to be good, so a refusal leaves no project operation
    // behind.
    m.set_project().schema = std::move(fields).value();
  }
  void operator()(const op::UpdateConfig& u) {
    auto& out = m.set_update_config();
    // Absent parts leave their message fields empty, which is also how present but empty ones are
    // written. Both are read back as absent.
    if (u.upsert_values) out.upsert_values = *u.upsert_values;
    if (u.delete_keys) out.delete_keys = *u.delete_keys;
    if (u.schema_metadata) out.schema_metadata = *u.schema_metadata;
    if (u.field_metadata) {
      // Indexing creates the entry even if `md` is empty, so the field id itself survives the
      // round trip.
      for (const auto& [id, md] : *u.field_metadata) out.field_metadata[id].metadata = md;
    }
  }
};

// The message's texts are stored as protobuf strings: one that is not UTF-8
// would leave a transaction file that no conflict check could decode.
// Field names and schema metadata keys are checked where the schema is
// flattened.
vexil_core::Status check_stored_texts(const TransactionMessage& m) {
  // Checks keys as well as values and builds the label from `what`: "configuration" yields "the
  // configuration key" and "the configuration value". A PV_TRY inside the lambda returns only from
  // the lambda, so the calls below need a PV_TRY of their own.
  auto check_map = [](std::string_view what, const StringMap& map) -> vexil_core::Status {
    for (const auto& [key, value] : map) {
      PV_TRY(check_storable_text(fmt::format("the {} key", what), key));
      PV_TRY(check_storable_text(fmt::format("the {} value", what), value));
    }
    return {};
  };
  // Checks run in a fixed order and stop at the first bad text, so only one problem is reported at
  // a time. An absent tag is an empty string here and passes.
  PV_TRY(check_storable_text("the tag", m.tag));
  PV_TRY(check_storable_text("the uuid", m.uuid));
  if (const auto* d = m.get_delete()) PV_TRY(check_storable_text("the predicate", d->predicate));
  // An index's name and details type are stored the same way, here and in
  // the index list of every later version: a name given by the caller that
  // is not UTF-8 would leave a dataset whose indexes no one can list.
  if (const auto* c = m.get_create_index()) {
    // Removed indices are checked too, since their full metadata is written into the message
    // alongside the new ones.
    for (const auto* list : {&c->new_indices, &c->removed_indices}) {
      for (const auto& index : *list) {
        PV_TRY(check_storable_text("the index name", index.name));
        // The details are optional, hence the test before the type is read.
        if (index.index_details) PV_TRY(check_storable_text("the index details type", index.index_details->type_url));
      }
    }
  }
  if (const auto* o = m.get_overwrite()) PV_TRY(check_map("configuration", o->config_upsert_values));
  // The blob overwrite has a configuration map of its own, which is present or absent regardless
  // of what the main operation is.
  if (const auto* o = m.get_blob_overwrite()) PV_TRY(check_map("configuration", o->config_upsert_values));
  if (const auto* u = m.get_update_config()) {
    PV_TRY(check_map("configuration", u->upsert_values));
    // Deleted keys form a plain list with no values, so they are checked one by one instead of
    // through check_map.
    for (const auto& key : u->delete_keys) PV_TRY(check_storable_text("the deleted configuration key", key));
    PV_TRY(check_map("schema metadata", u->schema_metadata));
    for (const auto& [id, update] : u->field_metadata) PV_TRY(check_map("field metadata", update.metadata));
  }
  return {};
}

}  // namespace

// The steps depend on their order: the refusal must be tested right after the visit, and the text
// check must come last because it looks at the finished message, blob part included. A message is
// returned only if all of them succeed.
Result<TransactionMessage> transaction_to_pb(const Transaction& t) {
  TransactionMessage m;
  m.read_version = t.read_version;
  m.uuid = t.uuid;
  if (t.tag) m.tag = *t.tag;
  // The visitor is a named object because its `refused` status is read after the visit; with a
  // temporary that status would be gone.
  OperationToPb to_pb{m};
  std::visit(to_pb, t.operation.value);
  PV_TRY(std::move(to_pb.refused));
  if (t.blobs_op) {
    // The message has blob slots for an append and an overwrite alone. Any other kind, such as a
    // delete, ends in the internal error below, which carries the debug text of the whole
    // transaction.
    if (const auto* a = t.blobs_op->get<op::Append>()) {
      m.set_blob_append(append_to_pb(*a));
    } else if (const auto* o = t.blobs_op->get<op::Overwrite>()) {
      m.set_blob_overwrite(PV_TRY(overwrite_to_pb(*o)));
    } else {
      return pv::Err(Error::internal(fmt::format("Invalid blob operation: {}", transaction_debug(t))));
    }
  }
  PV_TRY(check_stored_texts(m));
  return m;
}

// ---- memory sizes ---------------------------------------------------------------------

namespace {

namespace tf = vexil_table::format;

// Capacity is counted, not length, since that is what was allocated. An empty string's capacity
// gives the size of the in-record buffer: if that is 15, a string of capacity 15 counts 0 and one
// of capacity 40 counts 40. The terminating null is left out.
size_t text_heap(const std::string& s) {
  // Texts short enough for the in-record buffer own no heap.
  return s.capacity() > std::string().capacity() ? s.capacity() : 0;
}
// The array is charged by capacity, so unused slots count as well: 3 fragments in a vector of
// capacity 4 cost four slots plus fragment_memory for each of the 3.
size_t fragments_heap(const std::vector<Fragment>& fs) {
  size_t n = fs.capacity() * sizeof(Fragment);
  for (const auto& f : fs) n += tf::fragment_memory(f);
  return n;
}
size_t indices_heap(const std::vector<IndexMetadata>& is) {
  size_t n = is.capacity() * sizeof(IndexMetadata);
  for (const auto& i : is) n += tf::index_metadata_memory(i);
  return n;
}
size_t ids_heap(const std::vector<uint64_t>& ids) { return ids.capacity() * sizeof(uint64_t); }
// An estimate: it counts the key and value pairs and their long texts, but not the bookkeeping the
// container adds per entry. The string objects are already part of value_type, so text_heap adds
// just what lies outside them.
size_t string_map_heap(const StringMap& m) {
  size_t n = m.size() * sizeof(StringMap::value_type);
  for (const auto& [k, v] : m) n += text_heap(k) + text_heap(v);
  return n;
}
size_t schema_heap(const Schema& s) { return vexil_core::datatypes::schema::schema_heap_size(s); }

// Visitor returning the heap owned by an operation, without the size of the operation object
// itself. A new operation type needs an overload here, in OperationToPb and in the reading switch;
// a field that owns memory must be added to its sum, or the total comes out too low.
struct OperationHeap {
  size_t operator()(const op::Append& a) const { return fragments_heap(a.fragments); }
  size_t operator()(const op::Delete& d) const {
    return fragments_heap(d.updated_fragments) + ids_heap(d.deleted_fragment_ids) + text_heap(d.predicate);
  }
  size_t operator()(const op::Overwrite& o) const {
    return fragments_heap(o.fragments) + schema_heap(o.schema) +
           (o.config_upsert_values ? string_map_heap(*o.config_upsert_values) : 0);
  }
  size_t operator()(const op::CreateIndex& c) const {
    return indices_heap(c.new_indices) + indices_heap(c.removed_indices);
  }
  size_t operator()(const op::Rewrite& r) const {
    // Charges the two arrays by capacity, then adds the fragments inside each group. A rewritten
    // index adds nothing beyond its slot.
    size_t n = r.groups.capacity() * sizeof(RewriteGroup) + r.rewritten_indices.capacity() * sizeof(RewrittenIndex);
    for (const auto& g : r.groups) n += fragments_heap(g.old_fragments) + fragments_heap(g.new_fragments);
    return n;
  }
  size_t operator()(const op::Merge& m) const { return fragments_heap(m.fragments) + schema_heap(m.schema); }
  size_t operator()(const op::Restore&) const { return 0; }
  size_t operator()(const op::ReserveFragments&) const { return 0; }
  size_t operator()(const op::Update& u) const {
    return ids_heap(u.removed_fragment_ids) + fragments_heap(u.updated_fragments) + fragments_heap(u.new_fragments);
  }
  size_t operator()(const op::Project& p) const { return schema_heap(p.schema); }
  size_t operator()(const op::UpdateConfig& u) const {
    size_t n = 0;
    if (u.upsert_values) n += string_map_heap(*u.upsert_values);
    if (u.delete_keys) {
      // The slots of the vector already hold the string objects, so the loop adds only keys too
      // long for their in-record buffer.
      n += u.delete_keys->capacity() * sizeof(std::string);
      for (const auto& k : *u.delete_keys) n += text_heap(k);
    }
    if (u.schema_metadata) n += string_map_heap(*u.schema_metadata);
    if (u.field_metadata) {
      using Entry = std::map<uint32_t, StringMap>::value_type;
      // Each entry includes the inner map object, and string_map_heap then adds what that map
      // holds. With 2 fields this is two entries plus the contents of two maps.
      n += u.field_metadata->size() * sizeof(Entry);
      for (const auto& [id, m] : *u.field_metadata) n += string_map_heap(m);
    }
    return n;
  }
};

}  // namespace

size_t operation_heap_size(const Operation& op) { return std::visit(OperationHeap{}, op.value); }

// Counts only what lies outside the record, so a caller wanting the full footprint has to add
// sizeof(Transaction). The blob operation and the tag sit inside their optionals, so just their
// own heap is added when present.
size_t transaction_heap_size(const Transaction& t) {
  size_t n = text_heap(t.uuid) + operation_heap_size(t.operation);
  if (t.blobs_op) n += operation_heap_size(*t.blobs_op);
  if (t.tag) n += text_heap(*t.tag);
  return n;
}

}  // namespace vexil::dataset

namespace vexil_table::format {

std::string operation_debug(const vexil::dataset::Operation& operation) { return pv::debug_string(operation); }

}  // namespace vexil_table::format
