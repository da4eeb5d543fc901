// Test support: the suite's one limit for a wait, in every test and helper
// (watched_children.LIMIT is the same for the python scripts, and the node
// scripts hold the same figure). A wait for what a child, a server or
// another thread should bring about gives up only after it: far above what a
// slow machine running the whole suite beside other work needs, and below
// CTest's limit for a test (600 s), so that a wait that fails says why before
// the test is killed.
#pragma once

#include <chrono>
#include <string>

namespace qel::testing_support {

inline constexpr std::chrono::seconds kGenerousWait{300};

// kGenerousWait in seconds as text, for the waits a test hands its children
// (`curl --max-time`, the time-out of a script's socket).
inline std::string generous_wait_seconds() { return std::to_string(kGenerousWait.count()); }

}  // namespace qel::testing_support
