/*
 * Checks that memory pools count what reservations hold, that a bounded pool refuses what does not
 * fit, and that query execution charges the pool of its session. A reservation comes from a pool
 * by name, grows and shrinks against it, and gives back what it still holds when it is freed or
 * destroyed. The pool reaches an operator through a chain: RuntimeEnv holds it, SessionContext
 * carries the environment, and TaskContext hands it to execute(). The last test follows that chain
 * with a real operator that buffers batches.
 */
#include "pv/query/memory_pool.h"

#include <gtest/gtest.h>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"
#include "pv/query/plan.h"

namespace pv::query {
namespace {

TEST(MemoryPool, UnboundedCountsAndReleasesOnDestruction) {
  auto pool = unbounded_memory_pool();
  EXPECT_EQ(pool->capacity(), std::nullopt);
  {
    auto r = pool->reserve("sort");
    // The cast comes before the shift because shifting a plain int by 40 bits is undefined where
    // int has 32.
    ASSERT_TRUE(r->try_grow(size_t(1) << 40).has_value());
    EXPECT_EQ(pool->reserved(), size_t(1) << 40);
    r->shrink(size_t(1) << 39);
    EXPECT_EQ(pool->reserved(), size_t(1) << 39);
  }
  // The inner scope has ended and destroyed the reservation, which still held 2^39 bytes; no
  // explicit free() was needed to return them.
  EXPECT_EQ(pool->reserved(), 0u);
}

TEST(MemoryPool, FairSpillPoolSharesBetweenSpillingConsumers) {
  auto pool = fair_spill_pool(1000);
  auto fixed = pool->reserve("hash table");
  ASSERT_TRUE(fixed->try_grow(200).has_value());
  auto a = pool->reserve("sort a", true);
  auto b = pool->reserve("sort b", true);
  // 800 left for two spilling consumers: 400 each.
  ASSERT_TRUE(a->try_grow(400).has_value());
  // Only 600 of the 1000 bytes are taken here, yet a is refused: it already holds its full share
  // of 400, and the rest is kept for b.
  auto refused = a->try_grow(1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Resources exhausted: Failed to allocate additional 1 bytes for sort a"),
            std::string::npos);
  // A refused growth leaves the reservation at its former size, so the caller can go on with what
  // it has.
  EXPECT_EQ(a->size(), 400u);
  ASSERT_TRUE(b->try_grow(400).has_value());
  // The pool is full: a consumer that cannot spill is refused too.
  EXPECT_FALSE(fixed->try_grow(1).has_value());
  // Destroying b returns its 400 bytes and also takes it out of the count of spilling consumers,
  // so the share becomes (1000 - 200) / 1 = 800.
  b.reset();
  // With b gone, a's share is all 800.
  EXPECT_TRUE(a->try_grow(400).has_value());
  EXPECT_EQ(pool->reserved(), 1000u);
  a->free();
  fixed->free();
  EXPECT_EQ(pool->reserved(), 0u);
}

TEST(MemoryPool, ZeroCapacityRefusesAnyGrowth) {
  auto pool = fair_spill_pool(0);
  auto r = pool->reserve("sort", true);
  // Growing by nothing fits even an empty pool; the first real byte does not.
  EXPECT_TRUE(r->try_grow(0).has_value());
  EXPECT_FALSE(r->try_grow(1).has_value());
}

TEST(MemoryPool, SessionCopiesShareTheirPool) {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool = fair_spill_pool(4096);
  SessionContext session(SessionConfig{}, env);
  SessionContext copy = session;
  EXPECT_EQ(copy.session_id(), session.session_id());
  EXPECT_NE(SessionContext().session_id(), session.session_id());
  auto task = TaskContext::from_session(copy);
  // The same pool object has to come through the copied session, not merely one of equal capacity,
  // or two copies could each use up the full limit.
  EXPECT_EQ(task->memory_pool(), env->memory_pool);
  EXPECT_EQ(task->memory_pool()->capacity(), 4096u);
  EXPECT_EQ(TaskContext::from_session(SessionContext())->memory_pool()->capacity(), std::nullopt);
}

}  // namespace
}  // namespace pv::query

namespace pv::query {
namespace {

namespace cl = pv::columnar;

TEST(MemoryPool, CoalescedBatchesAreHeldInThePool) {
  auto schema = cl::Schema::make({cl::Field::make("v", cl::DataType::int64())});
  // Gives n consecutive int64 values starting at from, so a batch of 100 rows holds 800 bytes of
  // values.
  auto batch = [&](int64_t from, int64_t n) {
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = from + i;
    return cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(std::move(v))}).value();
  };
  // Three small batches wait for a fourth; a large one passes unheld.
  auto scan = MemoryExec::try_new(
                  {{batch(0, 100), batch(100, 100), batch(200, 100), batch(300, 100), batch(400, 1000)}}, schema)
                  .value();
  // With a target of 400 rows, the first four batches of 100 merge into one, and the batch of 1000
  // already exceeds the target.
  auto coalesce = std::make_shared<const CoalesceBatchesExec>(scan, 400);
  auto run_with = [&](std::shared_ptr<MemoryPool> pool) {
    auto env = std::make_shared<RuntimeEnv>();
    env->memory_pool = std::move(pool);
    return coalesce->execute(0, TaskContext::from_session(SessionContext(SessionConfig{}, env))).value();
  };

  auto pool = unbounded_memory_pool();
  auto stream = run_with(pool);
  auto first = runtime::block_on(stream->next());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(first->value().num_rows(), 400);
  // The bytes held for the waiting batches are given back by the time the merged batch is handed
  // out.
  EXPECT_EQ(pool->reserved(), 0u);
  auto rest = runtime::block_on(collect(std::move(stream)));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().num_rows(), 1000);

  // A pool with room for less than the waiting batches refuses them.
  auto small = run_with(fair_spill_pool(2000));
  auto refused = runtime::block_on(small->next());
  // The outer optional tells whether the stream gave an item at all, the inner result whether that
  // item is a batch or an error.
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind(), QueryErrorKind::ResourcesExhausted);
  EXPECT_NE(refused->error().display().find("Resources exhausted: Failed to allocate additional"), std::string::npos)
      << refused->error().display();
  // The error is the stream's last item: asked again, it reports its end and does not resume with
  // the remaining batches.
  EXPECT_FALSE(runtime::block_on(small->next()).has_value());
}

}  // namespace
}  // namespace pv::query
