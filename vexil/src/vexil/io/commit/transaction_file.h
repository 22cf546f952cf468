// Transaction files: one encoded transaction message per object, under the
// dataset's "_transactions" directory, named
// "<read_version>-<uuid>.txn".
#pragma once

#include <string>

#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/transaction.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"

namespace vexil::io::commit {

inline constexpr std::string_view kTransactionsDir = "_transactions";

// "<read_version>-<uuid>.txn".
std::string transaction_file_name(const dataset::Transaction& t);
// base / "_transactions" / name.
pv::objectstore::Path transaction_object_path(const pv::objectstore::Path& base, std::string_view name);

// Encodes the transaction, then stores it with one whole-object put on the
// inner store; returns the file name the manifest records. Nothing is written
// when the transaction cannot be encoded. A failed put is an `IO` error with
// the store's error as its source.
pv::runtime::Task<vexil_core::Result<std::string>> write_transaction_file(vexil_io::ObjectStorePtr store,
                                                                          pv::objectstore::Path base,
                                                                          dataset::Transaction transaction);

// The same write under the name the dataset layer's commit uses.
inline pv::runtime::Task<vexil_core::Result<std::string>> put_transaction_file(vexil_io::ObjectStorePtr store,
                                                                               pv::objectstore::Path base,
                                                                               dataset::Transaction transaction) {
  return write_transaction_file(std::move(store), std::move(base), std::move(transaction));
}

// Reads the file a manifest names and decodes it whole. An object that cannot
// be fetched (a missing one included), bytes that do not decode, or a name
// that is not a plain file name, are `IO` errors; a message that decodes but
// makes no transaction gives the conversion's own error.
pv::runtime::Task<vexil_core::Result<dataset::Transaction>> load_transaction_file(vexil_io::ObjectStorePtr store,
                                                                                  pv::objectstore::Path base,
                                                                                  std::string name);

}  // namespace vexil::io::commit
