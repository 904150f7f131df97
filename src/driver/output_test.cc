/*
 * Runs writeAll against real pipes: one test moves a large block to a slow reader while signals
 * interrupt the writer, the other checks which result each kind of failed write gives.
 */
#include "driver/output.h"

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

TEST(WriteAll, DeliversEverythingThroughShortWritesAndInterruptions) {
  installInterruptingHandler();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
#ifdef F_SETPIPE_SZ
  // A small pipe fills sooner; elsewhere (macOS) pipes are small already.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
#endif
  // 1 MiB far exceeds the pipe's capacity, so the writer blocks and the signals find it in the
  // middle of the transfer.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7);

  const pthread_t writer = pthread_self();
  std::string received;
  std::thread reader([&] {
    // Interrupt the writer while the pipe is full, then drain slowly.
    for (int i = 0; i < 20; ++i) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    char chunk[3000];
    ssize_t n = 0;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(writeAll(fds[1], bytes), WriteResult::kWritten);
  // The reader's loop ends only at end of file, so the write end must close before the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

TEST(WriteAll, TellsADepartedReaderFromOtherFailures) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(writeAll(fds[1], "line\n"), WriteResult::kReaderGone);
  close(fds[1]);

  EXPECT_EQ(writeAll(fds[1], "line\n"), WriteResult::kFailed);  // closed fd
  // With nothing to write the loop makes no system call, so even a closed descriptor gives
  // kWritten.
  EXPECT_EQ(writeAll(fds[1], ""), WriteResult::kWritten);
}

}  // namespace
}  // namespace census
