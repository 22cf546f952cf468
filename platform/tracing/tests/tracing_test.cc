/*
 * Checks the tracing library by recording events through a ScopedCapture or small subscribers and
 * comparing what arrives. The maximum level, the subscriber list and the default output are shared
 * by the whole process, so a test that changes one puts it back before it ends. Spans are followed
 * through nested scopes, other threads and runtime tasks, and the last test turns the exception of
 * a detached task into an event.
 */
#include "pv/tracing/tracing.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pv/runtime/runtime.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/subscribers.h"

namespace pv::tracing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(Tracing, InfoIsTheDefaultMaximumLevel) {
  EXPECT_EQ(max_level(), Level::info);
  // Passes the current level on purpose: a ScopedCapture without an argument lowers the maximum to
  // trace, and the two hidden events would then be recorded.
  ScopedCapture cap(max_level());
  PV_DEBUG("vexil::io", "hidden {}", 1);
  PV_TRACE("vexil::io", "hidden");
  PV_INFO("vexil::io", "shown {}", 2);
  PV_WARN("vexil::io", "warned");
  PV_ERROR("vexil::io", "failed");
  std::vector<std::string> got;
  for (auto& e : cap->events()) got.push_back(std::string(level_name(e.level)) + " " + e.message);
  EXPECT_THAT(got, ElementsAre("INFO shown 2", "WARN warned", "ERROR failed"));
}

TEST(Tracing, DisabledEventsDoNotEvaluateTheirArguments) {
  ScopedCapture cap(Level::warn);
  int calls = 0;
  // The counter makes evaluation visible. At warn (3) the info event (2) fails the level check, so
  // the lambda is not called; the error event (4) calls it once and formats "1".
  auto costly = [&] { return ++calls; };
  PV_INFO("t", "{}", costly());
  EXPECT_EQ(calls, 0);
  PV_ERROR("t", "{}", costly());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cap->contains("t", Level::error, "1"));
}

TEST(Tracing, MaximumLevelIsRestoredAfterCapture) {
  // Starts from a level other than the default, so that restoring the saved level can be told
  // apart from a reset to info.
  set_max_level(Level::warn);
  {
    ScopedCapture cap(Level::trace);
    EXPECT_TRUE(enabled(Level::trace));
  }
  EXPECT_EQ(max_level(), Level::warn);
  EXPECT_FALSE(enabled(Level::info));
  // Back to the default, which other tests here rely on.
  set_max_level(Level::info);
}

TEST(Tracing, ParseLevelNames) {
  struct Case {
    const char* text;
    // Covers mixed case as well as an unknown and an empty name, which both give nullopt.
    std::optional<Level> want;
  } cases[] = {{"trace", Level::trace}, {"DEBUG", Level::debug},   {"Info", Level::info}, {"warn", Level::warn},
               {"error", Level::error}, {"verbose", std::nullopt}, {"", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(parse_level(c.text), c.want) << c.text;
}

TEST(Tracing, EventsCarryTargetFieldsAndSpans) {
  // The default trace level matters: at info the debug span "read" would be empty and the first
  // event would list only "scan".
  ScopedCapture cap;
  auto outer = Span::make(Level::info, "vexil::dataset::scanner", "scan", {field("table", "docs"), field("k", 10)});
  {
    auto in_outer = outer.enter();
    // Takes "scan" as its parent because that span is current on this thread at this moment.
    auto inner = Span::make(Level::debug, "vexil::io", "read");
    auto in_inner = inner.enter();
    // Values become text through {fmt}, so 4096 is stored as "4096" and true as "true".
    event(Level::info, "vexil::io", "read range", {field("bytes", 4096), field("ok", true)});
  }
  event(Level::info, "vexil::io", "outside");

  auto evs = cap->find("vexil::io");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_THAT(evs[0].spans, ElementsAre("scan", "read"));
  EXPECT_EQ(evs[0].field("bytes"), "4096");
  EXPECT_EQ(evs[0].field("ok"), "true");
  EXPECT_EQ(evs[0].field("missing"), std::nullopt);
  EXPECT_THAT(evs[1].spans, IsEmpty()) << "leaving the guards leaves the spans";
  EXPECT_EQ(evs[1].span_id, 0u);
}

TEST(Tracing, FormatShowsSpansAndFields) {
  // An empty parent makes a root span whatever the thread has entered. No capture runs here, so
  // info must be enabled by the global level.
  auto outer = Span::make_child_of(Span(), Level::info, "t", "scan", {field("table", "docs")});
  auto inner = Span::make_child_of(outer, Level::info, "t", "read");
  // Replacing keeps the field's place: "table" still comes before "rows" in the formatted line.
  outer.record("table", "chunks");  // replaces
  outer.record("rows", "3");        // adds
  // Event holds references to the fields and the span, so both are named locals that outlive it.
  std::vector<Field> fields{field("n", 2)};
  Event e{Level::info, "vexil::io", "done", fields, inner};
  EXPECT_EQ(format_event(e), "vexil::io: scan{table=chunks rows=3}:read: done n=2");
  Span none;
  Event bare{Level::warn, "app", "plain", {}, none};
  EXPECT_EQ(format_event(bare), "app: plain");
}

TEST(Tracing, DisabledSpanIsEmpty) {
  ScopedCapture cap(Level::info);
  auto s = Span::make(Level::debug, "t", "hidden");
  EXPECT_TRUE(s.is_none());
  // Entering an empty span is allowed and leaves the thread without a current span, so the event
  // below carries none.
  auto g = s.enter();
  EXPECT_TRUE(Span::current().is_none());
  event(Level::info, "t", "x");
  EXPECT_THAT(cap->events().at(0).spans, IsEmpty());
}

// New spans reach exactly the subscribers installed when they are made,
// whichever of several is removed first.
TEST(Tracing, NewSpansReachTheInstalledSubscribers) {
  struct Names : Subscriber {
    std::vector<std::string> spans;
    void on_event(const Event&) override {}
    void on_span_new(const SpanData& s) override { spans.push_back(s.name); }
  };
  // Precondition for the "disabled" span further down, which must be below the maximum level.
  ASSERT_EQ(max_level(), Level::info);
  auto a = std::make_shared<Names>(), b = std::make_shared<Names>();
  // The default output alone is no subscriber.
  EXPECT_FALSE(has_subscribers());
  Span::make(Level::info, "t", "before");
  add_subscriber(a);
  add_subscriber(b);
  Span::make(Level::info, "t", "both");
  // Removes the older of the two while the other stays, so has_subscribers() must remain true and
  // "b only" must still reach b.
  remove_subscriber(a);
  EXPECT_TRUE(has_subscribers());
  Span::make(Level::info, "t", "b only");
  Span::make(Level::debug, "t", "disabled");
  remove_subscriber(b);
  EXPECT_FALSE(has_subscribers());
  Span::make(Level::info, "t", "after");
  EXPECT_THAT(a->spans, ElementsAre("both"));
  EXPECT_THAT(b->spans, ElementsAre("both", "b only"));
}

TEST(Tracing, SpanReenteredOnAnotherThread) {
  ScopedCapture cap;
  Span captured;
  {
    auto request = Span::make(Level::info, "vexil::scheduler", "request", {field("id", 7)});
    auto g = request.enter();
    // The copy shares the span's data with the original, so it stays usable after the guard and
    // the handle are gone, and both later events report the same id.
    captured = Span::current();  // hand it to other threads
  }
  ASSERT_FALSE(captured.is_none());
  EXPECT_TRUE(Span::current().is_none());

  std::thread worker([&] {
    EXPECT_TRUE(Span::current().is_none()) << "spans do not leak between threads";
    auto g = captured.enter();
    event(Level::info, "vexil::scheduler", "on worker");
  });
  // Joining first fixes the order of the captured events: the worker's is evs[0], the pool's
  // evs[1].
  worker.join();

  // And inside a task on the I/O pool (a blocking caller runs its own task
  // on its thread: the span goes to a task spawned onto the pool).
  runtime::block_on([](Span s) -> runtime::Task<void> {
    auto on_pool = runtime::spawn_joinable(runtime::io_executor(), [](Span s) -> runtime::Task<void> {
      // The span is entered just around a synchronous call, so no guard is held while the
      // coroutine is suspended.
      s.in_scope([] { event(Level::info, "vexil::scheduler", "on pool"); });
      co_return;
    }(std::move(s)));
    auto joined = co_await on_pool.join();
    EXPECT_TRUE(joined.has_value());
  }(captured));

  auto evs = cap->find("vexil::scheduler");
  ASSERT_EQ(evs.size(), 2u);
  for (auto& e : evs) {
    EXPECT_THAT(e.spans, ElementsAre("request")) << e.message;
    EXPECT_EQ(e.span_id, captured.id());
  }
  EXPECT_EQ(evs[1].thread, "pv-io");
}

TEST(Tracing, GuardsReleasedOutOfOrderKeepTheStackSound) {
  auto a = Span::make_child_of(Span(), Level::info, "t", "a");
  auto b = Span::make_child_of(Span(), Level::info, "t", "b");
  // The optionals let the guards end in a chosen order; plain locals would be released in reverse
  // order of entry.
  std::optional<Span::Entered> ga(a.enter());
  std::optional<Span::Entered> gb(b.enter());
  // Releases the outer guard while b is innermost. Removing simply the top entry would take b off
  // and leave a behind.
  ga.reset();
  EXPECT_EQ(Span::current(), b);
  gb.reset();
  EXPECT_TRUE(Span::current().is_none());
}

TEST(Tracing, DefaultOutputGoesThroughSpdlogToStderr) {
  ::testing::internal::CaptureStderr();
  event(Level::warn, "vexil::commit", "conflict", {field("version", 3)});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("warning"));
  EXPECT_THAT(err, HasSubstr("vexil::commit: conflict version=3"));

  set_default_output(false);
  ::testing::internal::CaptureStderr();
  event(Level::warn, "vexil::commit", "silent");
  err = ::testing::internal::GetCapturedStderr();
  // Switched on again before the check, so a failing expectation cannot leave later tests without
  // output.
  set_default_output(true);
  EXPECT_THAT(err, ::testing::Not(HasSubstr("silent")));
}

TEST(Tracing, RuntimeFailuresBecomeErrorEvents) {
  ScopedCapture cap;
  route_runtime_failures();
  std::promise<void> seen;
  // Signals the test thread when the event arrives. A promise accepts one value, which fits the
  // single failing task spawned below.
  struct Notifier : Subscriber {
    std::promise<void>* p;
    void on_event(const Event& e) override {
      if (e.target == "pv::runtime") p->set_value();
    }
  };
  auto n = std::make_shared<Notifier>();
  n->p = &seen;
  ScopedSubscriber sub(n);
  runtime::spawn(runtime::io_executor(), []() -> runtime::Task<void> {
    throw std::runtime_error("lost task");
    // Never reached, but its presence makes the lambda a coroutine, so the exception belongs to
    // the task instead of escaping from the call.
    co_return;
  }());
  // The task fails on another thread, so the test waits, for at most five seconds, before reading
  // the capture.
  ASSERT_EQ(seen.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto evs = cap->find("pv::runtime", Level::error);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].field("error"), "lost task");
  runtime::set_failure_hook(nullptr);
}

}  // namespace
}  // namespace pv::tracing
