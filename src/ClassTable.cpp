#include <array>

#include "collection/TavQueryCollectionRequester.h"
#include "encryption/VQDRequester.h"
#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVMapQueryCollectionResponse.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
#include "tav/Class.h"
#include "tav/TAVLatLng.h"
#include "tav/TAVLocation.h"

namespace tav {
namespace {

// Makes a new instance with the class's plain initialiser.
template <class T>
Ref<Object> make() {
  return std::make_shared<T>();
}

}  // namespace

// A constant table: nothing runs when the library is loaded. One entry per class that callers
// may find by name.
std::span<const Class> registeredClasses() {
  static constexpr Class kClasses[] = {
      {"TAVLatLng", &make<TAVLatLng>},
      {"TAVLocation", &make<TAVLocation>},
      {"TAVMapQuery", &make<TAVMapQuery>},
      {"TAVMapQueryCollectionRequest", &make<TAVMapQueryCollectionRequest>},
      {"TAVMapQueryCollectionResponse", &make<TAVMapQueryCollectionResponse>},
      {"TAVMapRegion", &make<TAVMapRegion>},
      {"TAVSessionID", &make<TAVSessionID>},
      {"TavQueryCollectionRequester", &makeTavQueryCollectionRequester},
      {"VQDRequester", &makeVQDRequester, &makeVQDRequesterWithURL},
  };
  return kClasses;
}

}  // namespace tav
