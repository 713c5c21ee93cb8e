#include "tav/Class.h"

#include <cstring>

namespace tav {

const Class* classNamed(std::string_view name) {
  for (const Class& c : registeredClasses()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace tav
