// Small file-system and time helpers shared by the engine.
#pragma once

#include <string>

namespace ptt {

constexpr size_t kMaxPathBytes = 1023;

// Creates the directory and every missing parent ("/" separators; "a//b" and a trailing "/"
// are fine). True when the whole path exists as directories afterwards; false for an empty
// path, one longer than kMaxPathBytes, or when a component exists but is no directory or
// cannot be created.
bool create_directories(const std::string& path);

// The current local time formatted with a strftime pattern, e.g. "%Y%m%d%H%M%S".
// Empty when the result does not fit in 255 bytes.
std::string local_time_stamp(const char* pattern);

}  // namespace ptt
