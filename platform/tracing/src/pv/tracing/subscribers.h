// Whether anything besides the default output listens: for spans that no
// event is ever recorded in, which only an installed subscriber (told of
// every new span) can see.
#pragma once

namespace pv::tracing {

// True while at least one subscriber is installed (add_subscriber,
// ScopedSubscriber, ScopedCapture); the default output does not count.
bool has_subscribers();

}  // namespace pv::tracing
