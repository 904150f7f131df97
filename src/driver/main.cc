// audio-census: reports the system's audio clients to the host that started
// it, one JSON line every 2 seconds, until the host closes standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "census/platform.h"
#include "driver/report_loop.h"
#include "driver/watchdog.h"

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Before anything opens a file: a descriptor of ours or of a library must
// never land on 0-2 and carry reports or messages into the wrong stream.
void settleStandardStreams() {
  // No input at all is input at its end.
  if (!isOpen(STDIN_FILENO)) std::_Exit(0);
  if (!isOpen(STDOUT_FILENO)) {
    if (isOpen(STDERR_FILENO)) {
      (void)std::fputs("audio-census: standard output is closed\n", stderr);
    }
    std::_Exit(1);
  }
  if (!isOpen(STDERR_FILENO)) {
    // The lowest free descriptor, now 2.
    if (open("/dev/null", O_WRONLY) != STDERR_FILENO) std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** /*argv*/) {
  settleStandardStreams();
  if (argc > 1) {
    (void)std::fputs(
        "usage: audio-census\n"
        "Takes no arguments. Writes one JSON line of the system's audio "
        "clients\nevery 2 seconds; exits when standard input closes.\n",
        stderr);
    return 2;
  }
  // Input already at its end asks for no report at all.
  if (census::inputHasEnded(STDIN_FILENO)) return 0;
  if (!census::startInputWatchdog()) return 1;
  // Reports go out with write(2); stdio stays unbuffered all the same, so
  // nothing can wait in a buffer.
  std::setbuf(stdout, nullptr);
  // A reader that went away shows as EPIPE, and the loop ends quietly.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return census::runReportingLoop(census::systemPlatform(), STDOUT_FILENO);
}
