// The configuration is loaded once per process and never changes afterwards
// (config::CONFIG()). Tests that point the services at their own fake service
// each need a process of their own, which is how CTest runs them; run after
// another such test in the same process, one would talk to the previous
// test's closed address and fail for that reason alone, so it is skipped.
#pragma once

#include <gtest/gtest.h>

namespace parlevox::testing_support {
inline bool first_configured_test_of_process() {
  static int started = 0;
  return started++ == 0;
}
}  // namespace parlevox::testing_support

#define PV_SKIP_UNLESS_OWN_PROCESS()                                                                  \
  do {                                                                                                \
    if (!::parlevox::testing_support::first_configured_test_of_process())                            \
      GTEST_SKIP() << "needs a process of its own (the configuration is loaded once per process): "   \
                      "run it through ctest or alone with --gtest_filter";                            \
  } while (0)
