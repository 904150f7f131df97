#pragma once

#include <chrono>

#include "census/platform.h"

namespace census {

inline constexpr std::chrono::milliseconds kReportInterval{2000};

// Writes one snapshot line to `fd` at once and then after every pause of
// `interval`, for the rest of the process's life. Returns only to end the
// process: 0 when the reader went away, non-zero after a failure, which it has
// described on standard error.
int runReportingLoop(Platform& platform, int fd,
                     std::chrono::milliseconds interval = kReportInterval);

}  // namespace census
