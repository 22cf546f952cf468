#include "vexil/io/commit/transaction_file.h"

#include <fmt/format.h>

#include <system_error>

#include "pv/objectstore/local.h"
#include "pv/objectstore/store.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/io/commit/naming.h"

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

namespace {

// Flushes the directory of a local file to the disk (the store flushed the
// file's bytes when it wrote them), so that a version published after this
// never names a transaction file a crash can lose.
std::error_code sync_local_directory_of(const std::string& file) {
  return pv::objectstore::sync_directory(file.substr(0, file.rfind('/')));
}

}  // namespace

pv::runtime::Task<Result<std::string>> write_transaction_file(vexil_io::ObjectStorePtr store, os::Path base,
                                                            dataset::Transaction transaction) {
  std::string name = transaction_file_name(transaction);
  os::Path path = transaction_object_path(base, name);
  auto message = dataset::transaction_to_pb(transaction);
  if (!message) co_return pv::Err(std::move(message).error());
  pv::Bytes bytes = pv::Bytes::from_vector(vexil_table::pb::encode_transaction(message.value()));
  auto put = co_await store->inner->put(path, std::move(bytes));
  if (!put) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(put).error())));
  // A deferring view hands the file and its directory to the commit's
  // flush instead.
  if (store->scheme == "file" && !store->deferred_flushes) {
    auto job = [file = "/" + path.as_str()] { return sync_local_directory_of(file); };
    auto synced = co_await pv::runtime::spawn_blocking(std::move(job));
    if (!synced) co_return pv::Err(Error::io(vexil_core::error::box_text(synced.error().message)));
    if (synced.value()) co_return pv::Err(vexil_core::error_from_io_error(synced.value()));
  }
  co_return name;
}

pv::runtime::Task<Result<dataset::Transaction>> load_transaction_file(vexil_io::ObjectStorePtr store, os::Path base,
                                                                      std::string name) {
  // The name comes from a stored manifest: it must stay one segment under
  // the transactions directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    co_return pv::Err(
        Error::io(vexil_core::error::box_text(fmt::format("Invalid transaction file name: \"{}\"", name))));
  }
  os::Path path = transaction_object_path(base, name);
  // A file that cannot be fetched, or whose bytes do not decode, is an IO
  // error carrying the cause; a message that decodes but makes no
  // transaction gives the conversion's own error.
  auto got = co_await store->inner->get(path);
  if (!got) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(got).error())));
  auto message = vexil_table::pb::decode_transaction(got.value());
  if (!message)
    co_return pv::Err(vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(std::move(message).error())));
  auto transaction = dataset::transaction_from_pb(std::move(message).value());
  if (!transaction) co_return pv::Err(std::move(transaction).error());
  co_return std::move(transaction).value();
}

}  // namespace vexil::io::commit
