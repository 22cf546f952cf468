#include "components/app_state.h"

namespace parlevox::components {

AppState make_app_state(pv::ui::Scope& cx, bridge::StateHandle handle) {
  auto version = cx.create_signal<uint64_t>(0);
  handle.set_on_change([version] {
    // Effect work may still finish after the window's scope is gone.
    if (!version.alive()) return;
    uint64_t v = *version.peek();
    version.set(v + 1);
  });
  return AppState{std::move(handle), version};
}

}  // namespace parlevox::components
