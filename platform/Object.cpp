#include "tav/Object.h"


#include "platform/Description.h"
#include "tav/String.h"

namespace tav {

Object::~Object() = default;

std::string_view Object::className() const { return "Object"; }

Ref<String> Object::description() const {
  std::string name(className());
  return String::format("<%s: %p>", name.c_str(), static_cast<const void*>(this));
}

void appendDescription(std::string& out, const Object* obj) {
  if (obj == nullptr) {
    out.append(kAbsentObjectText);
    return;
  }
  out.append(obj->description()->str());
}

}  // namespace tav
