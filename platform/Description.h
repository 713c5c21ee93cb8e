#pragma once

#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

// The text that stands for an absent object wherever a text form shows one.
inline constexpr std::string_view kAbsentObjectText = "(null)";

// Appends the text form of obj, or the absent-object text when obj is none.
void appendDescription(std::string& out, const Object* obj);

}  // namespace tav
