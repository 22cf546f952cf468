/*
 * Checks the order in which effects run and when the reducer changes the state. A list of effects
 * is worked off from its end, and the effects of a completion are appended there, so they run
 * before older ones. The fixture joins one io_context, a state and a Recorder whose procedure
 * replaces the real effects. Nothing spawned runs before io.run(), which lets a test queue several
 * lists first.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bridge/actions.h"
#include "bridge/effects.h"
#include "config/config.h"
#include "core/console.h"

namespace parlevox::bridge {
namespace {

namespace e = core::effect;
namespace a = core::action;

// Records every effect its procedure runs; some kinds wait on a timer first,
// and CheckLlmHealth completes with RefreshLlmModels (which asks for ListLlmModels).
struct Recorder {
  std::vector<std::string> events;
  std::vector<std::string> slow;
  // The coroutine reaches the recorder through the closure's this pointer, so both the recorder
  // and the stored procedure must outlive an effect that is waiting on its timer.
  EffectProcedure procedure() {
    return [this](core::Effect eff, EffectContext& ctx) -> boost::asio::awaitable<void> {
      std::string name = core::effect_name(eff);
      bool is_slow = std::find(slow.begin(), slow.end(), name) != slow.end();
      events.push_back(name + (is_slow ? " start" : ""));
      if (is_slow) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
        events.push_back(name + " end");
      }
      // Completes after the effect's own events are recorded, so in the log the follow-up effect
      // comes after it.
      if (std::holds_alternative<e::CheckLlmHealth>(eff)) ctx.complete(a::RefreshLlmModels{});
    };
  }
};

class Executor : public ::testing::Test {
 protected:
  Executor() : state(core::CoreState{}, io.get_executor()) {
    state.set_config(std::make_shared<config::Config>());
    state.set_procedure(rec.procedure());
  }
  void run(core::EffectList list) {
    // Spawns without running, so two calls in a row give two coroutines that compete on the same
    // io_context.
    boost::asio::co_spawn(io, effects::execute_effect(std::move(list), state), boost::asio::detached);
  }
  // Declared before state because the constructor takes its executor to build state.
  boost::asio::io_context io;
  Recorder rec;
  StateHandle state;
  core::console::Capture cap;
};

TEST_F(Executor, LastEffectOfAListRunsFirst) {
  run({e::ListLlmModels{}, e::PickFiles{}});
  io.run();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"PickFiles", "ListLlmModels"}));
}

TEST_F(Executor, CompletionEffectsRunBeforeOlderPendingOnes) {
  run({e::PickFiles{}, e::CheckLlmHealth{}});
  io.run();
  // CheckLlmHealth is last and runs first. Its completion appends ListLlmModels behind PickFiles,
  // so that one is taken next and PickFiles waits until the end.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"CheckLlmHealth", "ListLlmModels", "PickFiles"}));
}

// The completion step reduces at once and appends the reducer's effects
// after those already pending, without running anything.
TEST_F(Executor, CompletionStepAppendsTheReducersEffects) {
  core::EffectList pending{e::PickFiles{}};
  // With no folder set, the reducer stores a message and returns a Noop, which is why pending[1]
  // is one. The second dispatch, after the path is written, adds the indexing effect.
  effects::dispatch_completion(state, a::StartRagIndexing{}, pending);
  EXPECT_EQ(state.snapshot().rag_indexing_message, std::optional<std::string>("Aucun répertoire sélectionné"));
  state.write([](core::CoreState& s) { s.rag_database_path = "/docs"; });
  effects::dispatch_completion(state, a::StartRagIndexing{}, pending);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<e::PickFiles>(pending[0]));
  EXPECT_TRUE(std::holds_alternative<e::Noop>(pending[1]));
  ASSERT_TRUE(std::holds_alternative<e::IndexRagFolder>(pending[2]));
  EXPECT_EQ(std::get<e::IndexRagFolder>(pending[2]).folder, "/docs");
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(Executor, NoopsAreSkippedSilently) {
  // The executor drops these itself; they do not reach the procedure, or the recorder would hold
  // their names.
  run({e::Noop{}, e::NoopAfterEntryUpdate{}, e::Noop{}});
  io.run();
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(cap.out() + cap.err(), "");
}

TEST_F(Executor, TwoRunsInterleaveOnlyAtAwaits) {
  // The first run stops at its 20 ms timer, and the second, which has nothing to wait for,
  // finishes both its effects meanwhile. The first then resumes with its completion's effect ahead
  // of PickFiles.
  rec.slow = {"CheckLlmHealth"};
  run({e::PickFiles{}, e::CheckLlmHealth{}});
  run({e::PickSessionFile{}, e::ListAudioDevices{}});
  io.run();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"CheckLlmHealth start", "ListAudioDevices", "PickSessionFile",
                                                  "CheckLlmHealth end", "ListLlmModels", "PickFiles"}));
}

TEST_F(Executor, DispatchRunsReducerAtOnceAndEffectsLater) {
  // Turns on both sources, each with something to search, and adds a text to send, so that a
  // single action asks for two retrievals.
  state.write([](core::CoreState& s) {
    s.rag_enabled = true;
    s.etalab_enabled = true;
    s.etalab_selected_collection_ids = {1};
    s.rag_database_path = "/docs";
    core::Transcription t;
    t.content = t.text = "q";
    s.transcriptions.push_back(t);
  });
  int changes = 0;
  state.set_on_change([&] { ++changes; });
  actions::dispatch_action(state, a::SendToLlm{});
  // Checked before io.run(): the state has changed and the listener was called once, while no
  // effect has started.
  EXPECT_TRUE(state.read([](const core::CoreState& s) { return s.awaiting_retrieval; }));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(rec.events.empty());
  io.run();
  // The reducer returned [SearchLocalRag, SearchEtalab]: the collection search runs first.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"SearchEtalab", "SearchLocalRag"}));
}

TEST_F(Executor, NotifyEffectsIdleCompletesAtOnce) {
  int changes = 0;
  state.set_on_change([&] { ++changes; });
  run({e::NotifyEffectsIdle{}});
  io.run();
  // The executor handles this effect itself: it triggers one change notice and the procedure is
  // not called.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(rec.events.empty());
}

}  // namespace
}  // namespace parlevox::bridge
