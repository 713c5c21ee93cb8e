#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tav {

// The whole content of the regular file at path when it is no larger than limit bytes; none when
// it is missing, not a regular file (a FIFO in its place cannot hang the call), unreadable or
// larger. Reads at most limit + 1 bytes, so a file that grows while it is read is refused too.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit);

}  // namespace tav
