// How components reach the core state: the state lives in a bridge handle;
// every write bumps a version signal, which components read (subscribing)
// before they read the state through the handle.
#pragma once

#include <cstdint>
#include <utility>

#include "bridge/global_state.h"
#include "core/state.h"
#include "pv/ui/runtime.h"

namespace parlevox::components {

struct AppState {
  bridge::StateHandle handle;
  pv::ui::Signal<uint64_t> version;

  // Reads the state for a render: subscribes the rendering component.
  template <class F>
  decltype(auto) read(F&& f) const {
    (void)*version.read();
    return handle.read(std::forward<F>(f));
  }
  // Reads without subscribing (handlers and tasks).
  template <class F>
  decltype(auto) peek(F&& f) const {
    return handle.read(std::forward<F>(f));
  }
};

// Links a handle to a fresh version signal owned by `cx`: every write of the
// state marks the components that read it.
AppState make_app_state(pv::ui::Scope& cx, bridge::StateHandle handle);

// The state published by the root component.
inline AppState use_app_state(pv::ui::Scope& cx) { return cx.use_context<AppState>(); }

}  // namespace parlevox::components
