// The root component: owns the core state, publishes it to the screens and
// starts the start-up task once.
#pragma once

#include <memory>

#include "bridge/procedures.h"
#include "pv/ui/runtime.h"

namespace parlevox::app {

// The services the effects of the window use (dialogs and the like). Set by
// the program's entry before the window opens; without it the effects get
// the dialogs of a session without display.
void set_effect_services(std::shared_ptr<bridge::effects::EffectServices> services);

pv::ui::Element App(pv::ui::Scope& cx);

}  // namespace parlevox::app
