#include "messages/MessageClasses.h"

#include <memory>

#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVMapQueryCollectionResponse.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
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

constinit const Class kTAVLatLngClass{"TAVLatLng", &make<TAVLatLng>};
constinit const Class kTAVLocationClass{"TAVLocation", &make<TAVLocation>};
constinit const Class kTAVMapQueryClass{"TAVMapQuery", &make<TAVMapQuery>};
constinit const Class kTAVMapQueryCollectionRequestClass{"TAVMapQueryCollectionRequest",
                                                         &make<TAVMapQueryCollectionRequest>};
constinit const Class kTAVMapQueryCollectionResponseClass{"TAVMapQueryCollectionResponse",
                                                          &make<TAVMapQueryCollectionResponse>};
constinit const Class kTAVMapRegionClass{"TAVMapRegion", &make<TAVMapRegion>};
constinit const Class kTAVSessionIDClass{"TAVSessionID", &make<TAVSessionID>};

}  // namespace tav
