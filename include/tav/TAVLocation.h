#pragma once

// A user location (a required pair and optional measurements), which callers build and hand to
// the query collector.
#include "messages/TAVLocation.h"
