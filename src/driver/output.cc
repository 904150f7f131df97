/*
 * Loops over write(2), dropping the accepted prefix each time; errno still holds the failing
 * call's error when the caller sees kFailed.
 */
#include "driver/output.h"

#include <unistd.h>

#include <cerrno>

namespace census {

WriteResult writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EPIPE ? WriteResult::kReaderGone : WriteResult::kFailed;
  }
  return WriteResult::kWritten;
}

}  // namespace census
