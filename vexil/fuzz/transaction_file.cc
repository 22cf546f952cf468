// Reads arbitrary bytes as a transaction file. Whatever is accepted must
// convert back to a message and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vexil/dataset/transaction.h"
#include "vexil_table/format/pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexil::dataset;
  auto message = vexil_table::pb::decode_transaction(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  auto t = transaction_from_pb(std::move(message).value());
  if (!t) return 0;
  auto back = transaction_to_pb(t.value());
  if (!back) std::abort();
  auto bytes = vexil_table::pb::encode_transaction(back.value());
  auto decoded = vexil_table::pb::decode_transaction(std::span<const uint8_t>(bytes));
  if (!decoded) std::abort();
  auto again = transaction_from_pb(std::move(decoded).value());
  if (!again || transaction_debug(again.value()) != transaction_debug(t.value())) std::abort();
  return 0;
}
