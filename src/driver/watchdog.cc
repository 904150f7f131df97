#include "driver/watchdog.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace census {

void drainUntilEnd(int fd) {
  // A fixed chunk, not a line buffer: a host that never writes a line end
  // must not grow our memory.
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void startInputWatchdog() {
  std::thread([] {
    drainUntilEnd(STDIN_FILENO);
    // Ends the process wherever the main thread is; nothing it holds needs
    // an orderly release.
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): the one exit, by design
  }).detach();
}

}  // namespace census
