#pragma once

namespace census {

// Starts a thread that reads and discards standard input and ends the process
// with status 0 once no more input can come (end of input or a read error),
// so the reporter never outlives the host that holds the pipe. False, with a
// message on standard error, when no thread can be started.
bool startInputWatchdog();

// Whether input on `fd` has already ended, asked without waiting: the
// writer has closed it, or it is at its end (`/dev/null`). Any input it
// finds there is read and discarded, as the watchdog would. Only for before
// the watchdog starts: it reads only what is there, and nobody else may.
bool inputHasEnded(int fd);

// The thread's body: returns only when input has ended.
void drainUntilEnd(int fd);

}  // namespace census
