#include <string_view>

#include "collection/TavQueryCollectionRequester.h"
#include "encryption/VQDRequester.h"
#include "messages/MessageClasses.h"
#include "tav/Class.h"

namespace tav {
namespace {

// The classes that callers may find by name, each by its own descriptor. A constant table:
// nothing runs when the library is loaded.
constexpr const Class* kClasses[] = {
    &kTAVLatLngClass,
    &kTAVLocationClass,
    &kTAVMapQueryClass,
    &kTAVMapQueryCollectionRequestClass,
    &kTAVMapQueryCollectionResponseClass,
    &kTAVMapRegionClass,
    &kTAVSessionIDClass,
    &kTavQueryCollectionRequesterClass,
    &kVQDRequesterClass,
};

}  // namespace

const Class* classNamed(std::string_view name) {
  for (const Class* c : kClasses) {
    if (name == c->name) return c;
  }
  return nullptr;
}

}  // namespace tav
