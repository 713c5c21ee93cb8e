#include <array>

#include "platform/Class.h"

namespace tav {

// A constant table: nothing runs when the library is loaded.
std::span<const Class> registeredClasses() {
  static constexpr std::array<Class, 0> kClasses{};
  return kClasses;
}

}  // namespace tav
