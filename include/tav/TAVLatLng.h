#pragma once

// A latitude/longitude pair, which callers build to pass a user location.
#include "messages/TAVLatLng.h"
