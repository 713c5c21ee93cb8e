#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tav/Export.h"

namespace tav {

// Objects are reference counted and shared. A Ref returned by a getter is the caller's own
// reference; "none" is nullptr; "the very object" is pointer identity.
template <class T>
using Ref = std::shared_ptr<T>;

class String;

// Root of every platform object.
class TAV_EXPORT Object : public std::enable_shared_from_this<Object> {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // The name under which the class is known to class lookup.
  virtual std::string_view className() const;
  // The object's text form. The root's form is "<ClassName: 0xADDRESS>".
  virtual Ref<String> description() const;
};

}  // namespace tav
