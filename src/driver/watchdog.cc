#include "driver/watchdog.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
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

bool inputHasEnded(int fd) {
  pollfd input{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&input, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // The writer is gone: whatever it left is the last there will be.
  if ((input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Readable: a read returns at once, with input or with its end.
  std::array<char, 4096> chunk{};
  ssize_t n = 0;
  do {
    n = read(fd, chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  return n <= 0;
}

bool startInputWatchdog() {
  try {
    std::thread([] {
      drainUntilEnd(STDIN_FILENO);
      // Ends the process wherever the main thread is; nothing it holds needs
      // an orderly release.
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): the one exit, by design
    }).detach();
  } catch (const std::system_error& error) {
    // Without the watchdog the reporter could outlive its host.
    (void)std::fprintf(stderr,
                       "audio-census: cannot start the input watchdog: %s\n",
                       error.code().message().c_str());
    return false;
  } catch (const std::bad_alloc&) {
    (void)std::fputs(
        "audio-census: cannot start the input watchdog: out of memory\n",
        stderr);
    return false;
  }
  return true;
}

}  // namespace census
