// IPC files and streams from untrusted bytes (seeds: the files that
// columnar_ipc_interop_tool writes): every input is either refused
// with an error or read into arrays that pass full validation.
#include <cstdint>
#include <cstdlib>

#include "pv/columnar/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = pv::Bytes::copy_from(std::span<const uint8_t>(data, size));
  auto check = [](const std::vector<pv::columnar::RecordBatch>& batches) {
    for (const auto& b : batches)
      for (const auto& c : b.columns())
        if (!c->data().validate_full().has_value()) std::abort();
  };
  if (auto f = pv::columnar::ipc::FileReader::open(bytes); f.has_value()) check(f.value().batches());
  if (auto s = pv::columnar::ipc::StreamReader::open(bytes); s.has_value()) check(s.value().batches());
  return 0;
}
