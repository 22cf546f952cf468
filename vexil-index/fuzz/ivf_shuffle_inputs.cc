// Outside bytes as the inputs of the IVF build and its stored files: the
// global-buffer number of "vexil:ivf", Ivf messages read from a buffer (and
// the partition ranges they give), and batches handed to the partition
// split of the shuffle. The first byte chooses the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pv/columnar/ipc.h"
#include "vexil_index/vector/ivf/shuffler.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/v3/shuffler.h"

namespace {

namespace v = vexil_index::vector;
namespace col = pv::columnar;

void buffer_index(std::string_view text) { (void)v::ivf::storage::parse_ivf_buffer_index(text); }

void model(std::span<const uint8_t> in) {
  auto m = v::ivf::storage::ivf_model_from_buffer(pv::Bytes::copy_from(in));
  if (!m) return;
  for (size_t p = 0; p <= m->num_partitions(); ++p) {
    auto r = v::ivf::storage::ivf_partition_row_range(*m, p);
    if (p == m->num_partitions() && r) std::abort();
  }
}

void split(std::span<const uint8_t> in) {
  auto batches = col::ipc::read_file(pv::Bytes::copy_from(in));
  if (!batches) return;
  for (const auto& b : *batches) {
    auto parts = v::v3::shuffler::split_by_partition(b, 8);
    if (!parts) continue;
    int64_t rows = 0;
    for (const auto& list : *parts)
      for (const auto& s : list) rows += s.num_rows();
    if (rows != b.num_rows()) std::abort();
  }
}

void plan(std::span<const uint8_t> in) {
  std::vector<uint64_t> counts;
  for (size_t i = 2; i < in.size(); ++i) counts.push_back(in[i]);
  if (in.size() < 2) return;
  auto r = v::ivf::shuffler::plan_spill_ranges(counts, in[0], in[1]);
  if (!r) return;
  for (const auto& s : *r)
    if (s.file >= counts.size() || s.first > s.end || s.end > counts[s.file]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      buffer_index(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      break;
    case 1:
      model(in);
      break;
    case 2:
      split(in);
      break;
    default:
      plan(in);
      break;
  }
  return 0;
}
