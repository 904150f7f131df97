#include "driver/report_loop.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

#include "census/census.h"
#include "driver/output.h"
#include "snapshot/json_line.h"

namespace census {
namespace {

int fail(const char* what, const char* error) {
  (void)std::fprintf(stderr, "audio-census: %s: %s\n", what, error);
  return 1;
}

}  // namespace

int runReportingLoop(Platform& platform, int fd,
                     std::chrono::milliseconds interval) {
  JsonLineEncoder encoder;
  for (;;) {
    const std::string* line = nullptr;
    try {
      Snapshot snapshot = currentSnapshot(platform);
      // An empty list from a platform that can no longer look would be a
      // silent lie.
      if (const char* failure = platform.fatalFailure()) {
        return fail("cannot connect to the audio server", failure);
      }
      line = &encoder.encodeLine(snapshot);
    } catch (const std::bad_alloc&) {
      // Every value in a snapshot has a JSON form; memory is all that can
      // run out, in the census or in the writer.
      return fail("making a report failed", "out of memory");
    }
    switch (writeAll(fd, *line)) {
      case WriteResult::kWritten:
        break;
      case WriteResult::kReaderGone:
        return 0;
      case WriteResult::kFailed:
        return fail("writing a report failed",
                    std::generic_category().message(errno).c_str());
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace census
