// Running this test program again, in a child process, on some of its own
// tests: for settings that a process reads once, and for processes that are
// to die part-way.
#pragma once

#include <string>
#include <vector>

namespace store_fakes {

// Runs the running program with "--gtest_filter=<filter>" in the current
// environment, less the variables named in `unset` and plus `add` (each
// "NAME=value", replacing a variable of that name), and waits for it to end.
// The test runner's sharding and report variables are never passed on.
// Returns its wait status, or -1 when it could not be started.
int run_tests_in_child(const std::string& filter, const std::vector<std::string>& add,
                       const std::vector<std::string>& unset = {});

}  // namespace store_fakes
