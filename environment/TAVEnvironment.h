#pragma once

// Internal operations behind the environment identifiers of tav/TAVEnvironment.h.

#include "tav/Object.h"
#include "tav/TAVEnvironment.h"

namespace tav {

class String;

// The platform identifier as the current preference and platform answers make it, worked out
// anew on every call. initializePlatformInfo publishes its result once.
Ref<String> computePlatformId();

// Works out the platform identifier and publishes it when none is kept yet.
void initializePlatformInfo();

// Reads the system version record once and publishes its three values into those of the
// product-information slots that are empty.
void initializeProductInfo();

// For tests only: empty the kept platform identifier, or the three product-information slots, so
// that the next getter call works them out again.
void resetPlatformIdForTesting();
void resetProductInfoForTesting();

}  // namespace tav
