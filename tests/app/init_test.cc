/*
 * Runs the start-up coroutine with an effect procedure that records each effect's name and prints
 * one line, then checks the printed text and the order of the five effects. Progress lines and
 * effect lines go to the same captured console, so their relative order shows that the actions are
 * announced before the first effect runs.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/init.h"
#include "config/config.h"
#include "core/console.h"

namespace parlevox::app {
namespace {

TEST(StartUp, RaisesFiveActionsInOrderBeforeAnyEffect) {
  boost::asio::io_context io;
  bridge::StateHandle state(core::CoreState{}, io.get_executor());
  state.set_config(std::make_shared<config::Config>());
  std::vector<std::string> effects;
  core::console::Capture cap;
  state.set_procedure([&](core::Effect e, bridge::EffectContext&) -> boost::asio::awaitable<void> {
    effects.push_back(core::effect_name(e));
    core::console::out(std::string("effet ") + core::effect_name(e));
    co_return;
  });
  boost::asio::co_spawn(io, init_task(state), boost::asio::detached);
  io.run();
  // Searching backwards from position 0 makes this a prefix test: the "effet" lines may follow the
  // block but may not interrupt it.
  EXPECT_EQ(cap.out().rfind(
                "🔍 Vérification API Transcription...\n🔍 Vérification API LLM...\n🎤 Initialisation périphériques "
                "audio...\n🤖 Initialisation modèles LLM...\n👤 Initialisation profil...\n✅ Initialisation "
                "terminée\n",
                0),
            0u);
  EXPECT_EQ(effects, (std::vector<std::string>{"CheckTranscriptionHealth", "CheckLlmHealth", "ListAudioDevices",
                                               "ListLlmModels", "LoadProfileFolder"}));
}

}  // namespace
}  // namespace parlevox::app
