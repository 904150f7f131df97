/*
 * Tests the two ways of noticing that input has ended. Drain runs drainUntilEnd on its own thread
 * over a pipe, so a test can write, send signals or close the writer and watch whether the thread
 * has returned. inputHasEnded is called directly on pipes in various states and on /dev/null.
 */
#include "driver/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "driver/signal_test_support.h"

namespace census {
namespace {

using std::chrono::milliseconds;

// The drain runs on its own thread; `ended` tells when it has returned.
struct Drain {
  int fds[2]{-1, -1};
  std::atomic<bool> ended{false};
  pthread_t handle{};
  std::thread thread;

  Drain() {
    EXPECT_EQ(pipe(fds), 0);
    // Waiting for this flag ensures that handle is set before a test signals the thread, and that
    // the thread is finished with this local variable before the constructor returns.
    std::atomic<bool> started{false};
    thread = std::thread([this, &started] {
      handle = pthread_self();
      started = true;
      drainUntilEnd(fds[0]);
      ended = true;
    });
    while (!started) std::this_thread::yield();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  Drain(Drain&&) = delete;
  Drain& operator=(Drain&&) = delete;
  ~Drain() {
    // The drain returns only when input ends, so the writer must be closed before the join or the
    // destructor would hang.
    if (fds[1] >= 0) close(fds[1]);
    thread.join();
    close(fds[0]);
  }
  void closeInput() {
    close(fds[1]);
    // Marks the write end as closed, so the destructor doesn't close the same number again.
    fds[1] = -1;
  }
  // Returns as soon as the drain has ended, so a generous limit costs time only on failure;
  // expecting false waits out the whole limit.
  [[nodiscard]] bool endsWithin(milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return ended;
  }
};

TEST(Watchdog, DiscardsInputWithOrWithoutLineEndsUntilItEnds) {
  Drain drain;
  // 1 MiB is more than a pipe holds by default, so the writes below complete only if the drain
  // keeps reading.
  const std::string noLineEnd(1 << 20, 'x');
  ASSERT_EQ(write(drain.fds[1], "a line\n", 7), 7);
  std::size_t written = 0;
  while (written < noLineEnd.size()) {
    const ssize_t n = write(drain.fds[1], noLineEnd.data() + written,
                            noLineEnd.size() - written);
    ASSERT_GT(n, 0);
    written += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(write(drain.fds[1], "partial", 7), 7);
  EXPECT_FALSE(drain.endsWithin(milliseconds(50)));
  drain.closeInput();
  EXPECT_TRUE(drain.endsWithin(milliseconds(2000)));
}

TEST(Watchdog, InterruptedReadIsRetriedNotTakenForTheEnd) {
  installInterruptingHandler();
  Drain drain;
  for (int i = 0; i < 10; ++i) {
    // Aimed at the drain's thread, where the handler makes a blocked read fail with EINTR.
    pthread_kill(drain.handle, SIGUSR1);
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(drain.endsWithin(milliseconds(50)));
  drain.closeInput();
  EXPECT_TRUE(drain.endsWithin(milliseconds(2000)));
}

TEST(Watchdog, ReadErrorEndsLikeTheEndOfInput) {
  // A descriptor that cannot be read from: reading it fails with EBADF.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  drainUntilEnd(fds[0]);  // returns instead of spinning or blocking
  SUCCEED();
}

TEST(InputHasEnded, AskedWithoutWaiting) {
  struct Case {
    const char* name;
    bool writeSomething;
    bool closeWriter;
    bool ended;
  };
  // With the writer open, a waiting byte is read and the answer is still no; with it closed, the
  // hang-up decides, even if a byte is left.
  const Case cases[] = {
      {"open and empty: it may come yet", false, false, false},
      {"input waiting, writer open", true, false, false},
      {"writer closed", false, true, true},
      {"input left, writer closed", true, true, true},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.writeSomething) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    if (c.closeWriter) (void)close(fds[1]);
    EXPECT_EQ(inputHasEnded(fds[0]), c.ended) << c.name;
    (void)close(fds[0]);
    if (!c.closeWriter) (void)close(fds[1]);
  }
  // /dev/null has no writer to hang up: it polls as readable, and the read that follows returns 0.
  const int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(inputHasEnded(empty)) << "/dev/null";
  (void)close(empty);
}

}  // namespace
}  // namespace census
