// audio-census: reports the system's audio clients to the host that started
// it, one JSON line every 2 seconds, until the host closes standard input.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "census/platform.h"
#include "driver/report_loop.h"
#include "driver/watchdog.h"

int main(int argc, char** /*argv*/) {
  if (argc > 1) {
    (void)std::fputs(
        "usage: audio-census\n"
        "Takes no arguments. Writes one JSON line of the system's audio "
        "clients\nevery 2 seconds; exits when standard input closes.\n",
        stderr);
    return 2;
  }
  census::startInputWatchdog();
  // Reports go out with write(2); stdio stays unbuffered all the same, so
  // nothing can wait in a buffer.
  std::setbuf(stdout, nullptr);
  // A reader that went away shows as EPIPE, and the loop ends quietly.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return census::runReportingLoop(census::systemPlatform(), STDOUT_FILENO);
}
