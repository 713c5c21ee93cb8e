#include "platform/Null.h"

#include "tav/String.h"

namespace tav {

const Ref<Null>& Null::null() {
  static const Ref<Null> placeholder = std::make_shared<Null>();
  return placeholder;
}

Ref<String> Null::description() const { return String::make("<null>"); }

}  // namespace tav
