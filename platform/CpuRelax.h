#pragma once

// Internal: the pause of a short busy wait, which eases the core (and its sibling thread) while
// the waiter looks again.

namespace tav {

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace tav
