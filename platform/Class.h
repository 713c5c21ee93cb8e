#pragma once

#include <span>
#include <string_view>

#include "platform/Object.h"

namespace tav {

// A class known to the object runtime by its name.
struct Class {
  const char* name;
  // Makes a new instance as the class's plain initialiser does.
  Ref<Object> (*make)();
};

// The class registered under name, or none. Consults the library's class table on every call.
TAV_EXPORT const Class* classNamed(std::string_view name);

// The library's class table. Defined outside the platform layer, by the library that registers
// its classes; a constant table, so nothing runs at load time.
std::span<const Class> registeredClasses();

}  // namespace tav
