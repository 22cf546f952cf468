// The handle through which code outside the reducer reaches the core state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "core/action.h"
#include "core/effect.h"
#include "core/state.h"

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
  // The complete step: reduce `action`, append the returned effects to the
  // end of the pending list (they run before older pending effects).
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
