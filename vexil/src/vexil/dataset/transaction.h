// A change to a dataset, as prepared by a writer and stored in its
// transaction file: the version it was prepared against, a random identity,
// the operation, the operation on the companion blob dataset and a tag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/transaction.pv.h"
#include "pv/base/debug.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset {

using vexil_core::datatypes::Schema;
using vexil_table::format::Fragment;
using vexil_table::format::IndexMetadata;
using vexil_table::format::Uuid;
using StringMap = std::map<std::string, std::string>;

struct RewriteGroup {
  std::vector<Fragment> old_fragments;
  std::vector<Fragment> new_fragments;
  void debug_fmt(pv::DebugWriter& w) const;
};

struct RewrittenIndex {
  Uuid old_id{};
  Uuid new_id{};
  void debug_fmt(pv::DebugWriter& w) const;
};

namespace op {

struct Append {
  std::vector<Fragment> fragments;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct Delete {
  std::vector<Fragment> updated_fragments;
  std::vector<uint64_t> deleted_fragment_ids;
  std::string predicate;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct Overwrite {
  std::vector<Fragment> fragments;
  Schema schema;
  std::optional<StringMap> config_upsert_values;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct CreateIndex {
  std::vector<IndexMetadata> new_indices;
  std::vector<IndexMetadata> removed_indices;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct Rewrite {
  std::vector<RewriteGroup> groups;
  std::vector<RewrittenIndex> rewritten_indices;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct Merge {
  std::vector<Fragment> fragments;
  Schema schema;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct Restore {
  uint64_t version = 0;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct ReserveFragments {
  uint32_t num_fragments = 0;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct Update {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<Fragment> updated_fragments;
  std::vector<Fragment> new_fragments;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct Project {
  Schema schema;
  void debug_fmt(pv::DebugWriter& w) const;
};
struct UpdateConfig {
  std::optional<StringMap> upsert_values;
  std::optional<std::vector<std::string>> delete_keys;
  std::optional<StringMap> schema_metadata;
  std::optional<std::map<uint32_t, StringMap>> field_metadata;
  void debug_fmt(pv::DebugWriter& w) const;
};

}  // namespace op

// The eleven kinds, in this order everywhere (stored numbers 100 to 110,
// rows and columns of the conflict rules).
enum class OperationKind : uint8_t {
  Append,
  Delete,
  Overwrite,
  CreateIndex,
  Rewrite,
  Merge,
  Restore,
  ReserveFragments,
  Update,
  Project,
  UpdateConfig,
};
inline constexpr size_t kOperationKinds = 11;
std::string_view operation_kind_name(OperationKind k);

struct Operation {
  std::variant<op::Append, op::Delete, op::Overwrite, op::CreateIndex, op::Rewrite, op::Merge, op::Restore,
               op::ReserveFragments, op::Update, op::Project, op::UpdateConfig>
      value;

  OperationKind kind() const { return static_cast<OperationKind>(value.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  void debug_fmt(pv::DebugWriter& w) const;
};

struct Transaction {
  uint64_t read_version = 0;
  std::string uuid;
  Operation operation;
  // Always an Append or an Overwrite when present.
  std::optional<Operation> blobs_op;
  std::optional<std::string> tag;

  void debug_fmt(pv::DebugWriter& w) const;
};

// The record forms that commit-conflict errors quote, every list whole:
// `Transaction { read_version: .., uuid: "..", operation: Append { .. },
// blobs_op: None, tag: None }`.
std::string transaction_debug(const Transaction& t);

// Adds a fresh random version-4 uuid to the arguments.
Transaction new_transaction(uint64_t read_version, Operation operation, std::optional<Operation> blobs_op = {},
                            std::optional<std::string> tag = {});

using TransactionMessage = ::pb::vexil::table::Transaction;

vexil_core::Result<RewriteGroup> rewrite_group_from_pb(::pb::vexil::table::RewriteGroup m);
vexil_core::Result<RewrittenIndex> rewritten_index_from_pb(const ::pb::vexil::table::RewrittenIndex& m);

// InvalidInput "{what} `{text}` is not valid UTF-8, which no transaction
// file may hold" for a text that is not UTF-8: a transaction or manifest
// holding it could never be read back.
vexil_core::Status check_storable_text(std::string_view what, std::string_view text);

// `Internal` "Transaction message did not contain an operation" when no
// operation is set; the first failing fragment, index, uuid or schema
// conversion otherwise.
vexil_core::Result<Transaction> transaction_from_pb(TransactionMessage m);
// `Internal` "Invalid blob operation: …" for a blobs_op that is neither an
// Append nor an Overwrite.
vexil_core::Result<TransactionMessage> transaction_to_pb(const Transaction& t);

// Heap bytes a value owns, as the metadata cache weighs it: texts by their
// capacity, lists by capacity times element size plus their elements' own
// heap, maps by entries times entry size plus keys and values, fragments,
// index entries and schemas by their own estimates.
size_t operation_heap_size(const Operation& op);
size_t transaction_heap_size(const Transaction& t);
// The weight of a cached transaction: the record plus its heap.
inline size_t vexil_deep_size(const Transaction& t) { return transaction_heap_size(t); }

}  // namespace vexil::dataset

namespace vexil_table::format {

// One operation in the record form a transaction shows it in, every list
// whole: `Restore { version: 2 }`, `Append { fragments: [..] }`. It sits in
// the table-format namespace with the other stored records' renderings; the
// record itself is the dataset layer's, so it is declared here.
std::string operation_debug(const vexil::dataset::Operation& operation);

}  // namespace vexil_table::format
