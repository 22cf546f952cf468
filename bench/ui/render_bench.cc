// Native side of one click on the 200-turn page: handler, render of the
// screen, diff and edit stream (no page).
#include "conversation_page.h"
#include "pv/ui/protocol.h"
#include "pv/ui/test_page.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ClickRendersConversation(benchmark::State& st) {
  pv::ui::TestPage page(pv::ui::component(pv::ui::bench::BenchRoot));
  auto go = page.with_id("go");
  for (auto _ : st) page.click(go);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ClickRendersConversation)->Unit(benchmark::kMicrosecond);

void BM_SnapshotEncode(benchmark::State& st) {
  pv::ui::TestPage page(pv::ui::component(pv::ui::bench::BenchRoot));
  size_t bytes = 0;
  for (auto _ : st) {
    auto text = pv::ui::encode_edits(page.runtime().snapshot());
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
