/*
 * Dispatches the five start-up actions in a fixed order on one state handle. No result is looked
 * at, so the closing line means that the actions were raised, not that the checks succeeded.
 */
#include "app/init.h"

#include "bridge/actions.h"
#include "core/console.h"

namespace parlevox::app {

boost::asio::awaitable<void> init_task(bridge::StateHandle state) {
  namespace a = core::action;
  using bridge::actions::dispatch_action;
  core::console::out("🔍 Vérification API Transcription...");
  dispatch_action(state, a::CheckTranscriptionApi{});
  core::console::out("🔍 Vérification API LLM...");
  dispatch_action(state, a::CheckLlmApi{});
  core::console::out("🎤 Initialisation périphériques audio...");
  dispatch_action(state, a::RefreshAudioDevices{});
  core::console::out("🤖 Initialisation modèles LLM...");
  dispatch_action(state, a::RefreshLlmModels{});
  core::console::out("👤 Initialisation profil...");
  dispatch_action(state, a::LoadProfile{});
  core::console::out("✅ Initialisation terminée");
  // With no co_await in the body, this keyword is what makes the function a coroutine.
  co_return;
}

}  // namespace parlevox::app
