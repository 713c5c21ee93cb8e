#pragma once

#include "tav/Class.h"

namespace tav {

// The class descriptors of the seven messages: each one's name and plain initialiser. Constant:
// nothing runs at load time. The class table lists them, and a request's responseClass() answers
// its response's, so that a lookup by name and the request agree on the very descriptor.
extern const Class kTAVLatLngClass;
extern const Class kTAVLocationClass;
extern const Class kTAVMapQueryClass;
extern const Class kTAVMapQueryCollectionRequestClass;
extern const Class kTAVMapQueryCollectionResponseClass;
extern const Class kTAVMapRegionClass;
extern const Class kTAVSessionIDClass;

}  // namespace tav
