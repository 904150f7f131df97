/*
 * Drives runReportingLoop with a FakePlatform and a pipe, and checks how the loop ends: status 0
 * once the reader has gone, status 1 with a message on standard error after a failed write, a
 * platform failure or exhausted memory. The tests pass a 5 ms interval in place of the 2-second
 * default.
 */
#include "driver/report_loop.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "census/fake_platform.h"

namespace census {
namespace {

using std::chrono::milliseconds;

TEST(ReportingLoop, WritesWholeLinesUntilTheReaderGoesAway) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  FakePlatform fake;
  fake.objects = {{10, 42, "org.a", 1}};
  fake.paths = {{42, "/bin/a"}};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = -1;
  std::thread loop(
      [&] { status = runReportingLoop(fake, fds[1], milliseconds(5)); });

  // The encoder escapes slashes inside strings, so /bin/a is expected as \/bin\/a.
  const std::string line =
      R"({"supported":true,"processes":[{"pid":42,"bundleId":"org.a","path":"\/bin\/a","isRunningInput":true}]})"
      "\n";
  std::string received;
  char chunk[4096];
  // Reads from a pipe needn't match line boundaries, so bytes accumulate until three lines' worth
  // is there; the last check cuts off any surplus.
  while (received.size() < 3 * line.size()) {
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    received.append(chunk, static_cast<std::size_t>(n));
  }
  // Closing the read end turns the loop's next write into EPIPE, which makes it return 0; the join
  // would otherwise wait forever.
  close(fds[0]);
  loop.join();
  // The loop thread writes to this descriptor until it is joined, so closing it earlier could
  // produce EBADF and status 1.
  close(fds[1]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received.substr(0, 3 * line.size()), line + line + line);
}

TEST(ReportingLoop, FailedWriteEndsWithADiagnostic) {
  FakePlatform fake;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);  // writing to it fails with EBADF, not EPIPE
  testing::internal::CaptureStderr();
  EXPECT_EQ(runReportingLoop(fake, fds[1], milliseconds(5)), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audio-census: writing a report failed: Bad file descriptor\n");
}

TEST(ReportingLoop, APlatformThatCanNoLongerLookEndsItWithoutALine) {
  FakePlatform fake;
  fake.objects = {{10, 42, "org.a", 1}};
  fake.fatal = "Too many open files";
  fake.fatalFromReport = 2;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(runReportingLoop(fake, fds[1], milliseconds(5)), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audio-census: cannot connect to the audio server: Too many open "
            "files\n");
  // Once no write end is open, the read loop below meets end of file instead of blocking.
  close(fds[1]);
  std::string received;
  char chunk[4096];
  for (ssize_t n = 0; (n = read(fds[0], chunk, sizeof chunk)) > 0;) {
    received.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 1)
      << "the first report only";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CENSUS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CENSUS_SANITIZED 1
#endif
#endif

// An address space limit is what makes memory run out on demand: Linux
// enforces RLIMIT_AS, macOS does not.
#if !defined(CENSUS_SANITIZED) && defined(__linux__)
std::size_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      // VmSize is given in units of 1024 bytes: a value of 2000 becomes 2048000.
      return kib * 1024;
    }
  }
  return 0;
}

// Runs one report with room for what exists, not for another copy of a
// 64 MiB bundle id.
[[noreturn]] void reportWithoutMemory() {
  FakePlatform fake;
  fake.objects = {{10, 42, std::string(64U << 20U, 'x'), 1}};
  // Measured after the 64 MiB id exists, so the limit already includes it; the 16 MiB on top
  // leaves room for small allocations but not for a second copy.
  const rlim_t limit = addressSpaceBytes() + (16U << 20U);
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
  std::exit(  // NOLINT(concurrency-mt-unsafe): the death test's child
      runReportingLoop(fake, STDOUT_FILENO, milliseconds(5)));
}

TEST(ReportingLoopDeathTest, RunningOutOfMemoryEndsWithADiagnostic) {
  // This style runs the test binary afresh for the child, instead of continuing in a bare fork of
  // a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reportWithoutMemory(), testing::ExitedWithCode(1),
              "audio-census: making a report failed: out of memory");
}
#endif

}  // namespace
}  // namespace census
