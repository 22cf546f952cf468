/*
 * Checks how sessions are configured and shared and how plans are started in them. The environment
 * tests pass values straight to the parsing functions and read the log through Records, so they
 * need no change to the process environment. The session tests tell shared contexts from fresh
 * ones by session id and memory pool, and skip themselves when either variable is set. The plan
 * tests use one-shot nodes, which can run once, and ContextProbe, which stores the context that
 * each run hands it.
 */
#include "vexil_query/exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"
#include "pv/tracing/tracing.h"

namespace vexil_query::exec {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
namespace tr = pv::tracing;
using pv::runtime::block_on;

// Records of the target "vexil_query::exec", as "LEVEL message".
class Records final : public tr::Subscriber {
 public:
  void on_event(const tr::Event& e) override {
    // Records of other targets are dropped, because the tests compare the whole list and an
    // unrelated record would break them.
    if (e.target != kTraceTarget) return;
    // The same mutex guards take(), so a record that arrives from another thread cannot collide
    // with the list being emptied.
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(tr::level_name(e.level)) + " " + std::string(e.message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Empties the list as it returns it, so each call sees only the records since the previous
    // one. The loops over cases rely on this.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The column names matter: they reappear as "columns=[a,b]" in the plan text that is expected in
// the log.
cl::RecordBatch batch_ab() {
  auto s = cl::Schema::make({cl::Field::make("a", cl::DataType::int64()), cl::Field::make("b", cl::DataType::int64())});
  return cl::RecordBatch::try_new(s, {cl::Int64Array::from_values({1, 2}), cl::Int64Array::from_values({3, 4})})
      .value();
}

// The session tests assume the process was started without the two variables.
bool environment_is_clean() {
  // A variable that is set but empty counts as set here, in line with the bypass, which an empty
  // value also triggers.
  return std::getenv("VEXIL_MEM_POOL_SIZE") == nullptr && std::getenv("VEXIL_BYPASS_SPILLING") == nullptr;
}

TEST(ExecEnvironment, PoolSizeValues) {
  struct Case {
    std::optional<std::string> value;
    uint64_t size;
    std::string warning;  // reason in the warning, empty: no warning
  };
  const std::string invalid = "invalid digit found in string";
  // The second case gives the default without a warning, so the default is 104857600 bytes, or 100
  // * 1024 * 1024. One leading plus is accepted; spaces, suffixes and a minus are not.
  // 18446744073709551615 is the largest 64-bit value, and one more falls back to the default. An
  // unset variable does so silently, while a bad one leaves a warning with the reason.
  const std::vector<Case> cases = {
      {std::nullopt, DEFAULT_MEM_POOL_SIZE, ""},
      {"104857600", DEFAULT_MEM_POOL_SIZE, ""},
      {"+2048", 2048, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {" 2048", DEFAULT_MEM_POOL_SIZE, invalid},
      {"2048 ", DEFAULT_MEM_POOL_SIZE, invalid},
      {"2K", DEFAULT_MEM_POOL_SIZE, invalid},
      {"-1", DEFAULT_MEM_POOL_SIZE, invalid},
      {"+", DEFAULT_MEM_POOL_SIZE, invalid},
      {"++1", DEFAULT_MEM_POOL_SIZE, invalid},
      {"", DEFAULT_MEM_POOL_SIZE, "cannot parse integer from empty string"},
      {"18446744073709551616", DEFAULT_MEM_POOL_SIZE, "number too large to fit in target type"},
  };
  auto records = std::make_shared<Records>();
  tr::ScopedSubscriber sub(records);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::optional<std::string_view> v;
    // The view points into the case's own string, which outlives the call.
    if (c.value) v = *c.value;
    EXPECT_EQ(pool_size_from_env_value(v), c.size);
    std::vector<std::string> expected;
    if (!c.warning.empty())
      expected.push_back("WARN Failed to parse VEXIL_MEM_POOL_SIZE: " + c.warning + ", using default");
    // Compares the full list, so a case without a warning also proves that nothing was logged.
    EXPECT_EQ(records->take(), expected);
  }
}

TEST(ExecEnvironment, SpillingBypass) {
  struct Case {
    bool use_spilling;
    std::optional<std::string_view> bypass;
    bool enabled;
    bool info_record;
  };
  // The record appears only where the variable switches off spilling that was asked for. Without
  // that request the result is false whatever the variable holds.
  const std::vector<Case> cases = {
      {false, std::nullopt, false, false},
      {false, "1", false, false},  // not consulted
      {true, std::nullopt, true, false},
      {true, "0", false, true},  // any value bypasses
      {true, "", false, true},
  };
  auto records = std::make_shared<Records>();
  tr::ScopedSubscriber sub(records);
  for (const auto& c : cases) {
    EXPECT_EQ(spilling_from_env_value(c.use_spilling, c.bypass), c.enabled);
    std::vector<std::string> expected;
    if (c.info_record) expected.push_back("INFO Bypassing spilling because VEXIL_BYPASS_SPILLING is set");
    EXPECT_EQ(records->take(), expected);
  }
}

TEST(ExecSession, SharedSessionsAreReusedAndFreshOnesAreNot) {
  if (!environment_is_clean()) GTEST_SKIP() << "VEXIL_* variables are set";
  const auto a = get_session_context({});
  const auto b = get_session_context({});
  EXPECT_EQ(a.session_id(), b.session_id());
  EXPECT_EQ(a.runtime_env()->memory_pool, b.runtime_env()->memory_pool);
  // Without spilling the pool has no limit, which is reported as no capacity.
  EXPECT_EQ(a.runtime_env()->memory_pool->capacity(), std::nullopt);

  // The default size given explicitly still selects the shared sessions.
  const auto s1 = get_session_context({.use_spilling = true, .mem_pool_size = DEFAULT_MEM_POOL_SIZE});
  const auto s2 = get_session_context({.use_spilling = true});
  EXPECT_EQ(s1.session_id(), s2.session_id());
  // Spilling and non-spilling callers each have a shared session of their own.
  EXPECT_NE(s1.session_id(), a.session_id());
  EXPECT_EQ(s1.runtime_env()->memory_pool->capacity(), std::optional<size_t>(DEFAULT_MEM_POOL_SIZE));

  struct Case {
    ExecutionOptions options;
    std::optional<size_t> capacity;
  };
  // Two things are covered here. A size other than the default gives a new session on each call,
  // and zero is taken as a real limit of 0 bytes, not as a request for the default. The last case
  // shows that such a size leads to a fresh session even without spilling, although the pool then
  // stays unlimited.
  const std::vector<Case> fresh = {
      {{.use_spilling = true, .mem_pool_size = 2048}, 2048},
      {{.use_spilling = true, .mem_pool_size = 0}, 0},
      {{.use_spilling = false, .mem_pool_size = 50 * 1024 * 1024}, std::nullopt},
  };
  for (const auto& c : fresh) {
    const auto x = get_session_context(c.options);
    const auto y = get_session_context(c.options);
    EXPECT_NE(x.session_id(), y.session_id());
    EXPECT_NE(x.session_id(), a.session_id());
    EXPECT_EQ(x.runtime_env()->memory_pool->capacity(), c.capacity);
  }
}

TEST(ExecSession, ConcurrentFirstUseSeesOneSession) {
  if (!environment_is_clean()) GTEST_SKIP() << "VEXIL_* variables are set";
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&ids, i] { ids[i] = get_session_context({.use_spilling = true}).session_id(); });
  // All threads must be joined before the ids are read, or the comparison would race with the
  // writes.
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

TEST(RunPlanStream, RunsOnceThenReportsTheNodeError) {
  auto node = OneShotExec::from_batch(batch_ab());
  auto records = std::make_shared<Records>();
  // The plan is logged at debug level, so the level is raised for the run and put back after the
  // inner block.
  const auto level = tr::max_level();
  tr::set_max_level(tr::Level::debug);
  {
    tr::ScopedSubscriber sub(records);
    auto stream = run_plan_stream(node);
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto batches = block_on(q::collect(std::move(stream.value())));
    ASSERT_TRUE(batches.has_value());
    ASSERT_EQ(batches.value().size(), 1u);
    EXPECT_EQ(batches.value()[0].num_rows(), 2);
  }
  tr::set_max_level(level);
  // Exactly one record is expected. The second run below is outside the subscriber's scope and
  // does not add to it.
  EXPECT_EQ(records->take(), std::vector<std::string>{"DEBUG Executing plan:\nOneShotStream: columns=[a,b]\n"});

  // The stream is refused at the start, not through an error item. The node's own message comes
  // through, with the query engine's "Execution error: " in front.
  auto again = run_plan_stream(node);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), vexil_core::ErrorKind::Execution);
  EXPECT_EQ(again.error().message(), "Execution error: OneShotExec has already been executed");
}

// A leaf of no rows that keeps the task context it was started with.
class ContextProbe final : public q::ExecutionPlan {
 public:
  // One partition, because run_plan_stream refuses plans that have more.
  ContextProbe() : props_(q::PlanProperties::make(cl::Schema::empty(), q::Partitioning::unknown(1))) {}
  std::string display_line(q::DisplayFormat) const override { return "ContextProbe"; }
  std::string_view name() const override { return "ContextProbe"; }
  const q::PlanProperties& properties() const override { return props_; }
  std::vector<q::ExecutionPlanRef> children() const override { return {}; }
  q::QResult<q::ExecutionPlanRef> with_new_children(std::vector<q::ExecutionPlanRef>) const override {
    // A leaf has no children to replace, so it returns itself. shared_from_this needs the probe to
    // be owned by a shared_ptr, which is why the tests create it with make_shared.
    return q::ExecutionPlanRef(shared_from_this());
  }
  q::QResult<q::SendableRecordBatchStream> execute(size_t, q::TaskContextRef context) const override {
    seen.push_back(std::move(context));
    return q::empty_stream(schema());
  }
  // Mutable because execute() is const; it gains one entry per run, in the order of the runs.
  mutable std::vector<q::TaskContextRef> seen;

 private:
  q::PlanProperties props_;
};

// Plans run in the session that get_session_context gives for their
// options: its id, configuration and memory pool.
TEST(RunPlanStream, RunsInTheSessionOfItsOptions) {
  if (!environment_is_clean()) GTEST_SKIP() << "VEXIL_* variables are set";
  // All three option sets lead to a shared session. The last names the default size outright,
  // which must make no difference.
  const std::vector<ExecutionOptions> cases = {
      {}, {.use_spilling = true}, {.use_spilling = true, .mem_pool_size = DEFAULT_MEM_POOL_SIZE}};
  for (const auto& options : cases) {
    auto probe = std::make_shared<ContextProbe>();
    // The returned streams are dropped unread. The probe still has both contexts, because
    // run_plan_stream calls execute() before it returns.
    for (int run = 0; run < 2; ++run) ASSERT_TRUE(run_plan_stream(probe, options).has_value());
    ASSERT_EQ(probe->seen.size(), 2u);
    const auto session = get_session_context(options);
    for (const auto& ctx : probe->seen) {
      EXPECT_EQ(ctx->session_id(), session.session_id());
      EXPECT_EQ(ctx->memory_pool(), session.runtime_env()->memory_pool);
      EXPECT_EQ(ctx->config().batch_size, session.config().batch_size);
    }
  }
  // A pool of its own size: a fresh session each run.
  auto probe = std::make_shared<ContextProbe>();
  // 4096 is not the default size, so no shared session fits and the two runs must differ in both
  // session id and pool.
  const ExecutionOptions sized{.use_spilling = true, .mem_pool_size = 4096};
  for (int run = 0; run < 2; ++run) ASSERT_TRUE(run_plan_stream(probe, sized).has_value());
  ASSERT_EQ(probe->seen.size(), 2u);
  EXPECT_NE(probe->seen[0]->session_id(), probe->seen[1]->session_id());
  EXPECT_NE(probe->seen[0]->memory_pool(), probe->seen[1]->memory_pool());
  EXPECT_EQ(probe->seen[0]->memory_pool()->capacity(), std::optional<size_t>(4096));
}

TEST(RunPlanStream, RefusesPlansOfSeveralPartitions) {
  auto left = OneShotExec::from_batch(batch_ab());
  auto right = OneShotExec::from_batch(batch_ab());
  // The union keeps its inputs' partitions apart, so two inputs of one partition each give two, as
  // asserted below.
  auto u = q::UnionExec::try_new({left, right});
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u.value()->output_partition_count(), 2u);
  auto r = run_plan_stream(u.value());
  ASSERT_FALSE(r.has_value());
  // The refusal must come before either input is started, since a one-shot node that has been
  // executed cannot be run again.
  EXPECT_FALSE(left->exhausted());
  EXPECT_FALSE(right->exhausted());
}

}  // namespace
}  // namespace vexil_query::exec
