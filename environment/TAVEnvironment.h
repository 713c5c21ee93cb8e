#pragma once

// Internal operations behind the environment identifiers of tav/TAVEnvironment.h.

#include "tav/Object.h"
#include "tav/TAVEnvironment.h"

namespace tav {

class String;

// The platform identifier as the current preference and platform answers make it, worked out
// anew on every call. TAVPlatformId publishes its first result and answers it from then on.
Ref<String> computePlatformId();

// For tests only: empty the kept platform identifier, or the three product-information slots, so
// that the next getter call works them out again.
void resetPlatformIdForTesting();
void resetProductInfoForTesting();

}  // namespace tav
