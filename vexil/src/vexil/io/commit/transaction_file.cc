#include "vexil/io/commit/transaction_file.h"

#include <fmt/format.h>

#include "pv/objectstore/store.h"

namespace vexil::io::commit {

namespace os = pv::objectstore;
using vexil_core::Error;
using vexil_core::Result;

std::string transaction_file_name(const dataset::Transaction& t) {
  return fmt::format("{}-{}.txn", t.read_version, t.uuid);
}

os::Path transaction_object_path(const os::Path& base, std::string_view name) {
  return base.child(kTransactionsDir).child(name);
}

pv::runtime::Task<Result<std::string>> write_transaction_file(vexil_io::ObjectStorePtr store, os::Path base,
                                                              dataset::Transaction transaction) {
  std::string name = transaction_file_name(transaction);
  os::Path path = transaction_object_path(base, name);
  auto message = dataset::transaction_to_pb(transaction);
  if (!message) co_return pv::Err(std::move(message).error());
  pv::Bytes bytes = pv::Bytes::from_vector(message.value().encode());
  auto put = co_await store->inner->put(path, std::move(bytes));
  if (!put) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(put).error())));
  co_return name;
}

pv::runtime::Task<Result<dataset::Transaction>> read_transaction_file(vexil_io::ObjectStorePtr store, os::Path base,
                                                                      std::string name) {
  // The name comes from a stored manifest: it must stay one segment under
  // the transactions directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    co_return pv::Err(
        Error::io(vexil_core::error::box_text(fmt::format("Invalid transaction file name: \"{}\"", name))));
  }
  os::Path path = transaction_object_path(base, name);
  auto got = co_await store->inner->get(path);
  if (!got) {
    if (os::is_not_found(got.error())) co_return pv::Err(Error::not_found(path.as_str()));
    co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(got).error())));
  }
  auto message = dataset::TransactionMessage::decode(got.value());
  if (!message) {
    co_return pv::Err(
        Error::io(pv::BoxError::msg_with_source(fmt::format("Failed to decode transaction file {}", path.as_str()),
                                                pv::BoxError::from(std::move(message).error()))));
  }
  co_return dataset::transaction_from_pb(std::move(message).value());
}

}  // namespace vexil::io::commit
