/*
 * Draws samples and turns the dataset handle's take calls into tasks over the take machinery.
 * Offsets go through the traced helper and row ids through a TakeRequest, while a sample first
 * counts the rows, draws offsets and then follows the offset path. The member functions hand each
 * task a shared copy of the handle, so a task doesn't depend on the object it was called on.
 */
#include "vexil/dataset/take/dataset_take.h"

#include <random>

#include "pv/base/random.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/count.h"

namespace vexil::dataset {

namespace {

std::mt19937_64& thread_rng() {
  // One engine per thread, seeded on that thread's first call, so draws need no lock. The
  // reference must stay on its thread; reservoir_offsets doesn't suspend while holding it.
  thread_local std::mt19937_64 rng = [] {
    std::array<uint8_t, 8> seed{};
    pv::os_random_bytes(seed);
    uint64_t s = 0;
    for (uint8_t b : seed) s = (s << 8) | b;
    return std::mt19937_64(s);
  }();
  return rng;
}

}  // namespace

// With n = 3 and count = 5 the reservoir starts as 0, 1, 2. If j = 3 picks 1 it becomes 0, 3, 2,
// and if j = 4 picks 4 nothing changes. The result is therefore not sorted in general, and sampled
// rows come back in this order.
std::vector<uint64_t> reservoir_offsets(uint64_t n, uint64_t count) {
  std::vector<uint64_t> reservoir;
  const uint64_t k = std::min(n, count);
  reservoir.reserve(k);
  for (uint64_t i = 0; i < k; ++i) reservoir.push_back(i);
  auto& rng = thread_rng();
  for (uint64_t j = n; j < count && n > 0; ++j) {
    // Both bounds are inclusive, so offset j enters with probability n / (j + 1), which keeps the
    // sample uniform.
    const uint64_t pick = std::uniform_int_distribution<uint64_t>(0, j)(rng);
    if (pick < n) reservoir[pick] = j;
  }
  return reservoir;
}

namespace {

take::Task<take::Result<take::RecordBatch>> take_offsets_in_span(DatasetPtr dataset, std::vector<uint64_t> offsets,
                                                                 take::ProjectionSpec projection) {
  // The whole take runs inside its span, entered again at each resumption.
  auto span = pv::tracing::Span::make(pv::tracing::Level::info, "vexil::dataset", "take",
                                      {pv::tracing::field("num_rows", offsets.size())});
  co_return co_await pv::tracing::in_span(
      std::move(span), take::take_offsets(std::move(dataset), std::move(offsets), std::move(projection)));
}

take::Task<take::Result<take::RecordBatch>> take_row_ids(DatasetPtr dataset, std::vector<uint64_t> row_ids,
                                                         take::ProjectionSpec projection) {
  auto request = take::TakeRequest::from_row_ids(std::move(dataset), std::move(row_ids), projection);
  if (!request) co_return pv::Err(std::move(request).error());
  co_return co_await std::move(request).value().execute();
}

take::Task<take::Result<take::RecordBatch>> sample_of(DatasetPtr dataset, uint64_t n,
                                                      vexil_core::datatypes::Schema projection) {
  // The handle is passed by copy because the take below still needs it.
  auto count = co_await count_rows(dataset, std::nullopt);
  if (!count) co_return pv::Err(std::move(count).error());
  auto offsets = reservoir_offsets(n, count.value());
  co_return co_await take_offsets_in_span(std::move(dataset), std::move(offsets),
                                          take::ProjectionSpec::schema(std::move(projection)));
}

}  // namespace

Task<vexil_core::Result<pv::columnar::RecordBatch>> Dataset::take(std::vector<uint64_t> offsets,
                                                                  take::ProjectionSpec projection) const {
  return take_offsets_in_span(std::make_shared<const Dataset>(*this), std::move(offsets), std::move(projection));
}

Task<vexil_core::Result<pv::columnar::RecordBatch>> Dataset::take_by_row_ids(std::vector<uint64_t> row_ids,
                                                                             take::ProjectionSpec projection) const {
  return take_row_ids(std::make_shared<const Dataset>(*this), std::move(row_ids), std::move(projection));
}

Task<vexil_core::Result<pv::columnar::RecordBatch>> Dataset::take_rows(std::vector<uint64_t> row_ids,
                                                                       take::ProjectionSpec projection) const {
  return take_by_row_ids(std::move(row_ids), std::move(projection));
}

Task<vexil_core::Result<pv::columnar::RecordBatch>> Dataset::sample_rows(
    uint64_t n, vexil_core::datatypes::Schema projection) const {
  return sample_of(std::make_shared<const Dataset>(*this), n, std::move(projection));
}

}  // namespace vexil::dataset
