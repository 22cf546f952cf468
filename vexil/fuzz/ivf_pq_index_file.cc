// Reads arbitrary bytes as a single-file IVF_PQ index: the footer, the
// Index message, the stage walk, every partition and one search. Damaged
// input must give an error; nothing may crash or allocate what the input
// cannot hold.
#include <cstddef>
#include <cstdint>

#include "pv/objectstore/memory.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/vector/ivf/v1/file.h"
#include "vexil/index/vector/ivf/v1/index.h"

namespace {

using namespace vexil::index::vector::ivf::v1;

// Takes the bytes by value so that the coroutine frame owns them across suspensions until they are
// moved into the in-memory store. Each step feeds the next, and a refusal at any of them ends the
// run with 0, the same result as a full pass.
pv::runtime::Task<int> run(std::vector<uint8_t> bytes) {
  vexil_io::ObjectStore store;
  store.inner = pv::objectstore::InMemory::make();
  store.scheme = "memory";
  store.block_size = 64;
  auto path = pv::objectstore::Path::parse("idx/index.idx").value();
  auto put = co_await vexil_io::object_store::object_store_put(store, path, pv::Bytes::from_vector(std::move(bytes)));
  if (!put) co_return 0;
  auto opened = co_await vexil_io::object_store::object_store_open(store, path);
  if (!opened) co_return 0;
  std::shared_ptr<const vexil_io::ObjectReader> reader = std::move(opened).value();
  auto message = co_await read_index_proto(reader);
  if (!message) co_return 0;
  const auto* vi = message.value().get_vector_index();
  if (!vi) co_return 0;
  auto session = vexil::dataset::new_session();
  auto index = co_await open_vector_index(session, "vec", "u", *vi, reader);
  if (!index) co_return 0;
  auto ivf = std::dynamic_pointer_cast<const IVFIndex>(index.value());
  if (!ivf) co_return 0;
  // The partition count comes from the opened index, so the loop is capped: a count of 1000 loads
  // partitions 0 to 63. A partition that fails to load does not stop the others.
  for (uint64_t p = 0; p < std::min<uint64_t>(ivf->num_partitions(), 64); ++p) {
    auto part = co_await ivf->load_partition(p, true);
    (void)part;
  }
  auto pq = std::dynamic_pointer_cast<const vexil::index::vector::pq::PQIndex>(ivf->sub_index());
  // The dimension sizes the query vector below, so the check must come before that allocation. At
  // 4096 the key takes 16 KiB of floats; 4097 ends the run without a search.
  if (!pq || pq->quantizer().dimension > 4096) co_return 0;
  LegacyQuery q;
  q.key = pv::columnar::Float32Array::from_values(std::vector<float>(size_t(pq->quantizer().dimension), 0.5f));
  q.k = 5;
  q.nprobes = 2;
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  auto found = co_await ivf->search(q, pass);
  (void)found;
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pv::runtime::block_on(run(std::vector<uint8_t>(data, data + size)));
}
