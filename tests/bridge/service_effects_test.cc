/*
 * Runs the effects that call remote services (model list, health checks, chat completion, history
 * compression, collection search and transcription) against a fake HTTP service, and checks both
 * the requests it recorded and the state left behind. The fixture writes a configuration whose
 * addresses point at the fake, and run() drives a list of effects to its end and returns a
 * snapshot of the state. Tests first put the state in the condition a user action would leave,
 * such as a raised busy flag, because the effects only finish that work. Two tests at the end
 * check plain lookup and formatting functions without the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "bridge/effects.h"
#include "bridge/procedures.h"
#include "bridge/service_effects.h"
#include "config/load.h"
#include "core/console.h"
#include "fake_service/fake_service.h"
#include "own_process.h"

namespace parlevox::bridge::effects {
namespace {
namespace fs = std::filesystem;
namespace e = core::effect;
namespace a = core::action;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test runs in its own process (CTest), in a fresh working directory
// whose configuration points every service address at the fake.
class ServiceEffects : public ::testing::Test {
 protected:
  ServiceEffects() : state(core::CoreState{}, io.get_executor()) {
    char tmpl[] = "/tmp/pv_svc_XXXXXX";
    dir = mkdtemp(tmpl);
    previous = fs::current_path();
    fs::current_path(dir);
    setenv("ALBERT_API_KEY", "cle-de-test", 1);
    // The [llm] section names no key variable, yet the chat test sees the value set above being
    // sent, so the default variable is ALBERT_API_KEY. The temporary stream closes with the
    // statement, so the file is complete before it is read.
    std::ofstream(dir / "parlevox_config.toml")
        << "[speakes]\napi_url = \"" << fake.url("/v1/audio/transcriptions") << "\"\nhealth_url = \""
        << fake.url("/health") << "\"\napi_key_env = \"ALBERT_API_KEY\"\napi_key_url = \"\"\n"
        << "[llm]\napi_url = \"" << fake.url("/v1/chat/completions") << "\"\napi_key_url = \"\"\n"
        << "default_model = \"openweight-small\"\n"
        << "[rag]\nsearch_url = \"" << fake.url("/v1/search") << "\"\n";
    auto services = std::make_shared<EffectServices>();
    services->dialogs = std::make_shared<pv::dialogs::ScriptedDialogs>(std::vector<std::string>{});
    state.set_procedure(make_procedure(services));
  }
  void SetUp() override { PV_SKIP_UNLESS_OWN_PROCESS(); }
  ~ServiceEffects() override {
    // Step out of the temporary directory first, so the process is not left in a deleted one.
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  core::CoreState run(core::EffectList list) {
    // Keeps io.run() alive while the effects wait on network replies; the completion handler
    // releases it once the whole list has ended.
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, execute_effect(std::move(list), state), [&](std::exception_ptr) { guard.reset(); });
    io.run();
    // Clears the stopped mark that a finished run() leaves, without which a second call in the
    // same test would do nothing.
    io.restart();
    return state.snapshot();
  }
  pvtest::FakeService fake;
  boost::asio::io_context io;
  StateHandle state;
  fs::path dir, previous;
  core::console::Capture cap;
};

TEST_F(ServiceEffects, HealthChecksAndModelList) {
  auto s = run({e::ListLlmModels{}, e::CheckLlmHealth{}, e::CheckTranscriptionHealth{}});
  EXPECT_FALSE(s.transcription_api_down);
  EXPECT_FALSE(s.llm_api_down);
  // The state holds preset names, not the service's model ids. The configured default
  // openweight-small is likewise selected as "Petit".
  EXPECT_EQ(s.llm_models, (std::vector<std::string>{"Grand", "Moyen", "Petit"}));
  EXPECT_EQ(s.selected_llm_model, "Petit");
  // Health checks send no key.
  for (const auto& r : fake.requests_to("/health")) EXPECT_FALSE(r.header("Authorization").has_value());

  // One reply governs both checks, since both flags follow /health. They were false after the
  // first run, so this also shows that a later check updates an earlier verdict.
  fake.set_reply("GET", "/health", pvtest::Reply::text(503, "down"));
  s = run({e::CheckLlmHealth{}, e::CheckTranscriptionHealth{}});
  EXPECT_TRUE(s.transcription_api_down);
  EXPECT_TRUE(s.llm_api_down);
}

TEST_F(ServiceEffects, TurnCarriesLocationTimestampAndImages) {
  state.write([](core::CoreState& s) {
    s.timestamp_enabled = true;
    s.transmit_location = true;
    s.location_country = "France";
    s.selected_llm_model = "Petit";
    s.generating = true;
  });
  e::RequestLlmCompletion r;
  r.user_text = "Bonjour";
  r.user_text_display = "Bonjour";
  r.model = "openweight-small";
  // An earlier turn whose answer is empty. It travels only in the request, which is why the
  // state's own history holds one turn at the end and not two.
  r.history = {{"avant", ""}};
  // The data is already base64 text, and it must reach the data URL below unchanged.
  r.local_images = {{"image/png", "QUJD"}};
  auto s = run({r});
  auto reqs = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& body = reqs[0].body;
  // The body is raw JSON, so the line break appears as a backslash followed by n. The second
  // bracket opens the timestamp, whose value varies, so nothing after it is matched.
  EXPECT_THAT(body, HasSubstr("[Localisation: Pays: France]\\n["));
  EXPECT_THAT(body, HasSubstr("data:image/png;base64,QUJD"));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer cle-de-test");
  // The empty answer of the earlier turn sends no assistant message.
  EXPECT_EQ(body.find("\"role\":\"assistant\""), std::string::npos);
  ASSERT_EQ(s.conversation_history.size(), 1u);
  EXPECT_FALSE(s.conversation_history[0].is_error);
  EXPECT_THAT(s.conversation_history[0].assistant_text, HasSubstr("Bonjour"));
  EXPECT_FALSE(s.generating);
  EXPECT_THAT(cap.out(), HasSubstr("   🖼️  Mode texte + images\n"));
  EXPECT_THAT(cap.out(), HasSubstr("🏁 Envoi au LLM terminé\n"));
}

TEST_F(ServiceEffects, ServiceErrorBecomesAnErrorTurn) {
  fake.set_reply("POST", "/v1/chat/completions", pvtest::Reply::json(500, R"({"error":"boom"})"));
  state.write([](core::CoreState& s) { s.generating = true; });
  e::RequestLlmCompletion r;
  r.user_text = r.user_text_display = "q";
  r.model = "m";
  auto s = run({r});
  // A failed call is kept as a turn marked as an error instead of being dropped, so the history
  // grows by one here too.
  ASSERT_EQ(s.conversation_history.size(), 1u);
  EXPECT_TRUE(s.conversation_history[0].is_error);
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur API LLM: "));
}

TEST_F(ServiceEffects, CompressionSendsThePromptAndReplacesHistory) {
  state.write([](core::CoreState& s) {
    // Placeholder turn, as in a conversation where compression is already under way.
    s.conversation_history.push_back({"Compression en cours...", "", std::nullopt, std::nullopt, false});
    s.generating = true;
  });
  // The 800 ends up as the word count in the prompt, and the optional text is sent as a user
  // message of its own rather than merged into the prompt.
  auto s = run({e::CompressHistory{"**Utilisateur** : salut\n\n", std::string("profil"), "openweight-small", 800}});
  auto reqs = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr("Tu dois résumer l'historique de conversation suivant en environ 800 mots."));
  EXPECT_THAT(reqs[0].body, HasSubstr("{\"role\":\"user\",\"content\":\"profil\"}"));
  ASSERT_EQ(s.conversation_history.size(), 2u);
  // The finished compression is the second entry, after the slot that held the placeholder.
  EXPECT_EQ(s.conversation_history[1].user_text, "[Compression terminée]");
  EXPECT_THAT(cap.out(), HasSubstr("🏁 Compression de l'historique terminée\n"));
}

TEST_F(ServiceEffects, CollectionSearchPassages) {
  // As a send leaves the state when it launches the search.
  state.write([](core::CoreState& s) {
    s.etalab_search_launched = true;
    s.etalab_search_running = true;
  });
  ::testing::internal::CaptureStdout();
  auto s = run({e::SearchEtalab{"Quelle est la question posée ici ?", {12, 34}, 5}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // every line goes through the console
  auto reqs = fake.requests_to("/v1/search");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr("\"collections\":[12,34]"));
  ASSERT_TRUE(s.etalab_passages.has_value());
  EXPECT_THAT(*s.etalab_passages, StartsWith(">>>>>>> RAG Etalab : Résultats de recherche >>>>>>>\n"));
  // Each of the search's two lines is printed once, in this order.
  const std::string out = cap.out();
  // Matched as one block, so the two lines must be adjacent as well as in order.
  const std::string lines =
      "🔍 Recherche RAG Etalab: prompt='Quelle est la question posée ici ?', collections=[12, 34], limit=5\n"
      "✅ RAG Etalab: 2 chunks trouvés\n";
  EXPECT_THAT(out, HasSubstr(lines));
  // The first and last positions agree only if the text occurs once. They would also agree if it
  // were absent, but the block match above has ruled that out.
  EXPECT_EQ(out.find("Recherche RAG Etalab"), out.rfind("Recherche RAG Etalab")) << out;
  EXPECT_EQ(out.find("chunks trouvés"), out.rfind("chunks trouvés")) << out;

  unsetenv("ALBERT_API_KEY");
  // Forget the first search's request, so that the zero below concerns the second search alone.
  fake.clear_requests();
  s = run({e::SearchEtalab{"q", {1}, 5}});
  EXPECT_EQ(fake.requests_to("/v1/search").size(), 0u);
  // The passages of the first search do not linger after a search that could not be sent.
  EXPECT_FALSE(s.etalab_passages.has_value());
}

TEST_F(ServiceEffects, RecordingTranscription) {
  fake.set_transcript("Bonjour le monde");
  std::vector<uint8_t> wav(32044, 0);
  state.write([](core::CoreState& s) { s.transcribing = true; });
  // The 7 is the recording's id and comes back on the transcription, which ties the text to its
  // recording.
  auto s = run({e::TranscribeAudio{{wav, 7}}});
  ASSERT_EQ(s.transcriptions.size(), 1u);
  EXPECT_EQ(s.transcriptions[0].id, 7u);
  EXPECT_EQ(s.transcriptions[0].text, "Bonjour le monde");
  EXPECT_FALSE(s.transcribing);
  auto reqs = fake.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_FALSE(reqs[0].parts.empty());
}

// Without the language-model key the clients cannot start: the checks and
// the transcription report the start-up error, and nothing is sent.
TEST_F(ServiceEffects, WithoutTheLlmKeyTheEffectsNeedingTheClientsFail) {
  // Truncates and replaces the constructor's file. This has to happen before run(), whose effects
  // read the configuration.
  std::ofstream(dir / "parlevox_config.toml")
      << "[speakes]\napi_url = \"" << fake.url("/v1/audio/transcriptions") << "\"\nhealth_url = \""
      << fake.url("/health") << "\"\napi_key_env = \"ALBERT_API_KEY\"\napi_key_url = \"\"\n"
      << "[llm]\napi_url = \"" << fake.url("/v1/chat/completions") << "\"\napi_key_url = \"\"\n"
      << "api_key_env = \"PV_TEST_MISSING_KEY\"\n";
  unsetenv("PV_TEST_MISSING_KEY");
  state.write([](core::CoreState& s) { s.transcribing = true; });
  auto s = run({e::CheckLlmHealth{}, e::CheckTranscriptionHealth{}, e::TranscribeAudio{{std::vector<uint8_t>(44), 3}}});
  EXPECT_TRUE(s.transcription_api_down);
  EXPECT_TRUE(s.llm_api_down);
  ASSERT_EQ(s.transcriptions.size(), 1u);
  EXPECT_TRUE(s.transcriptions[0].is_error);
  // The transcription key is set, yet this effect fails with the language-model client's error,
  // because the clients start together. The error takes the place of the transcribed text, so the
  // failure stays visible as an entry.
  EXPECT_EQ(s.transcriptions[0].text,
            "[Erreur] Failed to initialize LLM client: Variable d'environnement PV_TEST_MISSING_KEY absente");
  // The busy flag falls on failure as well as on success.
  EXPECT_FALSE(s.transcribing);
  EXPECT_TRUE(fake.requests_to("/health").empty());
  EXPECT_TRUE(fake.requests_to("/v1/audio/transcriptions").empty());
}

TEST(LocationLine, OnlyFilledItemsInOrder) {
  core::CoreState s;
  EXPECT_EQ(location_line(s), "");
  s.location_city = "Lyon";
  s.location_service = "DINUM";
  // The city was set first but the service is printed first: the order is fixed by the function
  // and does not follow the assignments. Unset items leave no label or stray comma.
  EXPECT_EQ(location_line(s), "Service: DINUM, Ville: Lyon");
}

// The two lookups between presets and the service's model ids, on the
// default presets and on an empty table.
TEST(PresetLookups, ModelIdsAndPresets) {
  config::LlmConfig llm;
  struct Case {
    const char* in;
    const char* model;
    const char* preset;
  };
  // Each input goes through both lookups, and a name that a lookup does not know comes back
  // unchanged. "Petit" becomes openweight-small in one direction and stays "Petit" in the other,
  // while "petit" matches nothing because case counts.
  const Case cases[] = {
      {"Petit", "openweight-small", "Petit"},
      {"openweight-large", "openweight-large", "Grand"},
      {"inconnu", "inconnu", "inconnu"},
      {"petit", "petit", "petit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_name_for_preset(llm, c.in), c.model) << c.in;
    EXPECT_EQ(preset_for_model_name(llm, c.in), c.preset) << c.in;
  }
  // With no presets at all, both functions simply return their input.
  llm.models.clear();
  EXPECT_EQ(model_name_for_preset(llm, "Petit"), "Petit");
  EXPECT_EQ(preset_for_model_name(llm, "openweight-small"), "openweight-small");
}

}  // namespace
}  // namespace parlevox::bridge::effects
