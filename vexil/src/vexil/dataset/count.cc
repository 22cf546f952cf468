#include "vexil/dataset/count.h"

#include "pv/runtime/buffered.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/take.h"

namespace vexil::dataset {

namespace {

constexpr size_t kCountsInFlight = 16;

pv::runtime::Task<vexil_core::Result<uint64_t>> live_rows(fragment::FileFragment f) {
  co_return co_await f.live_row_count();
}

}  // namespace

pv::runtime::Task<vexil_core::Result<uint64_t>> count_rows_unfiltered(DatasetPtr dataset) {
  auto frags = std::make_shared<std::vector<fragment::FileFragment>>(
      fragment::list_file_fragments(take::fragment_dataset_of(*dataset)));
  size_t i = 0;
  pv::runtime::BufferUnordered<vexil_core::Result<uint64_t>> runner(
      kCountsInFlight, [frags, i]() mutable -> std::optional<pv::runtime::Task<vexil_core::Result<uint64_t>>> {
        if (i == frags->size()) return std::nullopt;
        return live_rows((*frags)[i++]);
      });
  uint64_t total = 0;
  while (auto r = co_await runner.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    total += r->value();
  }
  co_return total;
}

pv::runtime::Task<vexil_core::Result<uint64_t>> count_rows(DatasetPtr dataset, std::optional<std::string> filter) {
  auto span = pv::tracing::Span::make(pv::tracing::Level::info, "vexil::dataset", "count_rows");
  if (!filter) co_return co_await count_rows_unfiltered(std::move(dataset));
  auto scanner = scanner::scan(*dataset);
  if (auto s = scanner.filter(std::move(*filter)); !s) co_return pv::Err(std::move(s).error());
  if (auto s = scanner.project({}); !s) co_return pv::Err(std::move(s).error());
  scanner.with_row_id();
  co_return co_await scanner.count_rows();
}

pv::runtime::Task<vexil_core::Result<uint64_t>> total_row_count(DatasetPtr dataset) {
  co_return co_await count_rows_unfiltered(std::move(dataset));
}

}  // namespace vexil::dataset
