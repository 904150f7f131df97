#pragma once

namespace census {

// Starts a thread that reads and discards standard input and ends the process
// with status 0 once no more input can come (end of input or a read error),
// so the reporter never outlives the host that holds the pipe. False, with a
// message on standard error, when no thread can be started.
bool startInputWatchdog();

// The thread's body: returns only when input has ended.
void drainUntilEnd(int fd);

}  // namespace census
