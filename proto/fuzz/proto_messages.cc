// Decodes outside bytes as one of the stored root messages, chosen by the
// first byte; whatever decodes must round-trip through the encoder.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/encodings.pv.h"
#include "proto/file.pv.h"
#include "proto/file2.pv.h"
#include "proto/index.pv.h"
#include "proto/rowids.pv.h"
#include "proto/table.pv.h"
#include "proto/transaction.pv.h"

namespace {

// Undecodable input is an ordinary outcome and returns quietly; std::abort is what the fuzzer
// records as a crash. The reference bytes are the first encoding, not the input, because one
// message can arrive in several spellings, such as packed or single values.
template <class M>
void round_trip(std::span<const uint8_t> in, bool has_floats = false) {
  auto m = M::decode(in);
  if (!m.has_value()) return;
  auto bytes = m.value().encode();
  if (bytes.size() != m.value().encoded_len()) std::abort();
  auto again = M::decode(bytes);
  if (!again.has_value()) std::abort();
  // NaN never compares equal; messages with floats are compared by their bytes.
  if (has_floats) {
    if (again.value().encode() != bytes) std::abort();
  } else if (!(again.value() == m.value())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The empty check has to come first, since size - 1 would wrap at zero. A lone selector byte
  // leaves an empty span, which is still decoded.
  std::span<const uint8_t> in(data + 1, size - 1);
  // The modulus must match the number of cases: byte 13 gives 3, Metadata. Changing it remaps
  // saved inputs to other messages.
  switch (data[0] % 10) {
    case 0:
      round_trip<pb::vexil::table::Transaction>(in);
      break;
    case 1:
      round_trip<pb::vexil::table::IndexSection>(in);
      break;
    case 2:
      round_trip<pb::vexil::table::RowIdSequence>(in);
      break;
    case 3:
      round_trip<pb::vexil::file::Metadata>(in);
      break;
    case 4:
      round_trip<pb::vexil::file::v2::FileDescriptor>(in);
      break;
    case 5:
      round_trip<pb::vexil::file::v2::ColumnMetadata>(in);
      break;
    case 6:
      round_trip<pb::vexil::encodings::ArrayEncoding>(in);
      break;
    case 7:
      round_trip<pb::vexil::encodings::PageLayout>(in);
      break;
    case 8:
      round_trip<pb::vexil::encodings::ColumnEncoding>(in);
      break;
    case 9:
      // An Index can hold float lists, such as Ivf centroids, so it takes the byte comparison.
      round_trip<pb::vexil::index::pb::Index>(in, true);
      break;
  }
  return 0;
}
