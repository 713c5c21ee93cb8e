#pragma once

#include "tav/Object.h"

namespace tav {

// The null placeholder: an object that stands for "nothing" inside collections.
class Null : public Object {
 public:
  // The one placeholder of the process.
  static const Ref<Null>& null();
  std::string_view className() const override { return "Null"; }
  Ref<String> description() const override;
};

inline bool isNull(const Object* obj) { return dynamic_cast<const Null*>(obj) != nullptr; }

}  // namespace tav
