#pragma once

#include <chrono>

namespace tav::test {

// A generous bound for every wait: a safety net against a hang, never a synchronisation.
inline constexpr std::chrono::seconds kSafetyNet{60};

inline std::chrono::steady_clock::time_point safetyDeadline() { return std::chrono::steady_clock::now() + kSafetyNet; }

}  // namespace tav::test
