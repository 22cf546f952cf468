// The process-wide state outside the reducer: the handle through which code
// reaches the core state, and the clients shared by the effects.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/llm.h"
#include "api/transcription.h"
#include "core/action.h"
#include "core/effect.h"
#include "core/state.h"
#include "pv/base/result.h"

namespace parlevox::config {
struct Config;
}

namespace parlevox::bridge {

class StateHandle;

// What a running effect can do besides its own work: apply its completion
// action through the reducer; the effects that returns join the running list.
class EffectContext {
 public:
  EffectContext(StateHandle& state, core::EffectList& pending) : state_(state), pending_(pending) {}
  StateHandle& state() { return state_; }
  core::EffectList& pending() { return pending_; }
  // The completion step (effects::dispatch_completion) on this effect's
  // state and pending list.
  void complete(core::Action action);

 private:
  StateHandle& state_;
  core::EffectList& pending_;
};

// Runs one effect's procedure to its end.
using EffectProcedure = std::function<boost::asio::awaitable<void>(core::Effect, EffectContext&)>;

// A copyable reference to the cell that holds the core state. Borrows are
// scoped to one call and never held across an await.
class StateHandle {
 public:
  StateHandle(core::CoreState initial, boost::asio::any_io_executor ui_executor);

  // Reads the state; the result of `f` is returned.
  template <class F>
  decltype(auto) read(F&& f) const {
    return std::forward<F>(f)(std::as_const(cell_->state));
  }
  // Changes the state; the change is announced once `f` returns.
  template <class F>
  decltype(auto) write(F&& f) {
    struct Notify {
      Cell* c;
      ~Notify() {
        if (c->on_change) c->on_change();
      }
    } notify{cell_.get()};
    return std::forward<F>(f)(cell_->state);
  }
  core::CoreState snapshot() const { return cell_->state; }

  // The executor on which effect tasks run (the UI thread).
  boost::asio::any_io_executor executor() const { return cell_->executor; }
  // Called after every write (the interface schedules its re-render).
  void set_on_change(std::function<void()> f) { cell_->on_change = std::move(f); }
  // The configuration the reducer reads; the process-wide one when unset.
  void set_config(std::shared_ptr<const config::Config> c) { cell_->config = std::move(c); }
  const config::Config& config() const;
  // The procedures of the effect kinds.
  void set_procedure(EffectProcedure p) { cell_->procedure = std::move(p); }
  const EffectProcedure& procedure() const { return cell_->procedure; }

  friend bool operator==(const StateHandle& a, const StateHandle& b) { return a.cell_ == b.cell_; }

 private:
  struct Cell {
    core::CoreState state;
    boost::asio::any_io_executor executor;
    std::function<void()> on_change;
    std::shared_ptr<const config::Config> config;
    EffectProcedure procedure;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace parlevox::bridge

// The process-wide clients: the HTTP client of the transcription service
// (its requests and its health check) and the language-model client, built
// once on first use and never changed.
//
// When the language-model client cannot be built (its key is missing), the
// start-up fails as a whole with "Failed to initialize LLM client" and the
// client's own error: no client state exists, and every effect that needs
// the clients (transcription and both health checks) reports that error.
// The program goes on rather than stopping there: stopping would close the
// window of a user whose key is not set yet, before any screen could say
// why or let them set it.
namespace parlevox::bridge::global_state {

struct GlobalState {
  // Time limit `[speakes]` `timeout_secs`.
  api::transcription::TranscriptionClient http_client;
  // Time limit `[llm]` `timeout_secs`; also serves the language-model
  // health check, which sends no key.
  api::llm::LlmClient llm_client;
};

using GlobalStateResult = pv::Result<GlobalState, std::string>;

// The message that leads the error of a start-up without a language-model
// client.
inline constexpr std::string_view kLlmClientFailure = "Failed to initialize LLM client";

GlobalStateResult make_global_state(const config::Config& config);

// The state of this process, or why it could not be built, from the
// process-wide configuration on the first call (concurrent first callers
// wait; a failed start-up is not tried again).
const GlobalStateResult& init_global_state();

}  // namespace parlevox::bridge::global_state
