#pragma once

// Marks a declaration as part of libtav's exported interface; everything else is hidden.
#define TAV_EXPORT __attribute__((visibility("default")))
