#include "vexil/dataset/count.h"

#include "pv/runtime/buffered.h"
#include "pv/tracing/in_span.h"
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
  // Each fragment's count is work of the count: it runs inside the span the
  // count runs in.
  auto span = pv::tracing::Span::current();
  pv::runtime::BufferUnordered<vexil_core::Result<uint64_t>> runner(
      kCountsInFlight, [frags, i, span]() mutable -> std::optional<pv::runtime::Task<vexil_core::Result<uint64_t>>> {
        if (i == frags->size()) return std::nullopt;
        return pv::tracing::in_span(span, live_rows((*frags)[i++]));
      });
  uint64_t total = 0;
  while (auto r = co_await runner.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    total += r->value();
  }
  co_return total;
}

namespace {

// The count's steps are taken inside `span`, entered for each between the
// waits (never across one: the thread goes on to other work meanwhile); the
// scanner's count is asked and waited for inside it.
pv::runtime::Task<vexil_core::Result<uint64_t>> count_in(pv::tracing::Span span, DatasetPtr dataset,
                                                         std::optional<std::string> filter) {
  if (!filter) {
    co_return co_await pv::tracing::call_in_span(span, [&] { return count_rows_unfiltered(std::move(dataset)); });
  }
  auto scanner = span.in_scope([&] { return scanner::scan(*dataset); });
  {
    const auto entered = span.enter();
    scanner.set_sql_filter(std::move(*filter));
    if (auto s = scanner.project_str_columns({}); !s) co_return pv::Err(std::move(s).error());
    scanner.set_with_row_id();
  }
  co_return co_await pv::tracing::call_in_span(span, [&] { return scanner.count_rows(); });
}

}  // namespace

pv::runtime::Task<vexil_core::Result<uint64_t>> count_rows(DatasetPtr dataset, std::optional<std::string> filter) {
  // Made under the caller's span as the count is asked.
  auto span = pv::tracing::Span::make(pv::tracing::Level::info, "vexil::dataset", "count_rows");
  return count_in(std::move(span), std::move(dataset), std::move(filter));
}

pv::runtime::Task<vexil_core::Result<uint64_t>> total_row_count(DatasetPtr dataset) {
  co_return co_await count_rows_unfiltered(std::move(dataset));
}

}  // namespace vexil::dataset
