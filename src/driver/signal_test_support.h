#pragma once

#include <pthread.h>

#include <csignal>

namespace census {

// Installs a do-nothing SIGUSR1 handler without SA_RESTART, so that sending
// SIGUSR1 to a thread blocked in read or write makes the call fail with EINTR
// or return short.
inline void installInterruptingHandler() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace census
