#pragma once

#include <atomic>
#include <memory>

#include "tav/Object.h"

namespace tav {

// A thread-safe holder of one Ref: readers get a reference of their own that stays valid
// whatever a concurrent store does.
template <class T>
class AtomicRef {
 public:
  Ref<T> load() const noexcept { return std::atomic_load(&ref_); }
  void store(Ref<T> value) noexcept { std::atomic_store(&ref_, std::move(value)); }
  // Publishes value when the slot is empty; answers the published value either way.
  Ref<T> publishIfEmpty(Ref<T> value) noexcept {
    Ref<T> expected;
    if (std::atomic_compare_exchange_strong(&ref_, &expected, value)) return value;
    return expected;
  }

 private:
  Ref<T> ref_;
};

}  // namespace tav
