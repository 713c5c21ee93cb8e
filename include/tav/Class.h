#pragma once

#include <cstdint>
#include <string_view>

#include "tav/Object.h"

namespace tav {

class QPRequesterDelegate;
class URL;

// A class known to the object runtime by its name.
struct Class {
  const char* name;
  // Makes a new instance as the class's plain initialiser does.
  Ref<Object> (*make)();
  // For an encrypted requester class: initWithURL:delegate:encryption: (a URL or none, a delegate
  // or none, the encryption selector); none for other classes. The answer is a QPRequester.
  Ref<Object> (*initWithURLDelegateEncryption)(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate,
                                               int32_t encryption) = nullptr;
};

// The class registered under name, or none. Consults the library's class table on every call;
// the same name always gives the same descriptor.
TAV_EXPORT const Class* classNamed(std::string_view name);

}  // namespace tav
