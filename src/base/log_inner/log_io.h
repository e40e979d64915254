// Raw output used inside the logging module: whole writes to a descriptor.
#pragma once

#include <cstddef>
#include <string>

namespace toolkit {
namespace detail {

// Writes all bytes unless the descriptor fails; retries partial writes and interruptions.
bool write_all(int fd, const char* data, size_t len);
// Logging's own failures: straight to standard error, never through the logger.
void write_stderr(const std::string& text);

}  // namespace detail
}  // namespace toolkit
