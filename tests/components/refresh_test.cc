/*
 * Runs the collections refresh coroutine to its end on a private io_context, then checks the final
 * state, the effects it asked for and the text captured from the error output. Each test picks the
 * URL and puts a KeyEnv in place first, because the key variable has to be settled before
 * refresh() starts the task. The cases are a local fake service that answers, a loopback port
 * nobody listens on, and no key at all.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bridge/global_state.h"
#include "components/settings_screen.h"
#include "config/config.h"
#include "core/console.h"
#include "fake_service/fake_service.h"

namespace parlevox::components {
namespace {

// Runs the collection refresh against `url` from a state holding one
// collection and the selection {1, 7}; returns the final state and the
// effects it asked for.
struct Outcome {
  core::CoreState state;
  std::vector<std::string> effects;
  std::string err;
};

Outcome refresh(const std::string& url) {
  boost::asio::io_context io;
  core::CoreState s;
  s.etalab_enabled = true;
  s.etalab_loading = true;
  s.etalab_collections = {{9, "Ancienne", "", "public", 1}};
  s.etalab_selected_collection_ids = {1, 7};
  bridge::StateHandle h(s, io.get_executor());
  auto cfg = std::make_shared<config::Config>();
  cfg->rag.collections_url = url;
  h.set_config(cfg);
  auto effects = std::make_shared<std::vector<std::string>>();
  // Records the effect's name and completes at once, so no effect does real work here. The lambda
  // shares ownership of the vector with this function.
  h.set_procedure([effects](core::Effect e, bridge::EffectContext&) -> boost::asio::awaitable<void> {
    effects->push_back(core::effect_name(e));
    co_return;
  });
  core::console::Capture cap;
  bool done = false;
  boost::asio::co_spawn(io, settings_screen::collections_refresh_task(h), [&](std::exception_ptr) { done = true; });
  io.run();
  // run() returns when no work is left. A task still suspended at that point would leave done
  // false.
  EXPECT_TRUE(done);
  return {h.snapshot(), *effects, cap.err()};
}

// Fixes the key variable for one scope; null means absent. The destructor unsets it, whatever it
// held before.
struct KeyEnv {
  explicit KeyEnv(const char* v) {
    if (v)
      ::setenv("ALBERT_API_KEY", v, 1);
    else
      ::unsetenv("ALBERT_API_KEY");
  }
  ~KeyEnv() { ::unsetenv("ALBERT_API_KEY"); }
};

TEST(CollectionsRefresh, SuccessReplacesListPrunesSelectionAndSaves) {
  pvtest::FakeService fake;
  KeyEnv key("cle");
  auto out = refresh(fake.url("/v1/collections"));
  ASSERT_EQ(out.state.etalab_collections.size(), 2u);
  EXPECT_EQ(out.state.etalab_collections[0].name, "Documentation administrative");
  // The selection started as {1, 7}; 7 is not in the fetched list, so only 1 stays.
  EXPECT_EQ(out.state.etalab_selected_collection_ids, (std::vector<uint32_t>{1}));
  EXPECT_FALSE(out.state.etalab_loading);
  EXPECT_EQ(out.effects, (std::vector<std::string>{"SaveEtalabPreferences"}));
  auto reqs = fake.requests_to("/v1/collections");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer cle");
}

TEST(CollectionsRefresh, FailureEmptiesListKeepsSelection) {
  KeyEnv key("cle");
  auto out = refresh("http://127.0.0.1:" + std::to_string(pvtest::unused_port()) + "/v1/collections");
  EXPECT_TRUE(out.state.etalab_collections.empty());
  EXPECT_EQ(out.state.etalab_selected_collection_ids, (std::vector<uint32_t>{1, 7}));
  EXPECT_FALSE(out.state.etalab_loading);
  // rfind with position 0 matches only a prefix, which leaves the system's own error text after it
  // free.
  EXPECT_EQ(out.err.rfind("❌ Erreur fetch collections Etalab: Erreur requête HTTP: ", 0), 0u) << out.err;
  EXPECT_EQ(out.effects, (std::vector<std::string>{"SaveEtalabPreferences"}));
}

TEST(CollectionsRefresh, NoKeySendsNothingAndOnlyClearsTheBusyFlag) {
  pvtest::FakeService fake;
  KeyEnv key(nullptr);
  auto out = refresh(fake.url("/v1/collections"));
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_FALSE(out.state.etalab_loading);
  // The one entry left is the collection refresh() put in the starting state.
  EXPECT_EQ(out.state.etalab_collections.size(), 1u);
  EXPECT_TRUE(out.effects.empty());
}

}  // namespace
}  // namespace parlevox::components
