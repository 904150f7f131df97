/*
 * Checks linuxPidPath against a direct read of /proc/self/exe, then with pids that have no process
 * and with a buffer that has no spare byte.
 */
#include "census/linux/pid_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>

#include "census/platform.h"

namespace census {
namespace {

std::string selfExe() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n =
      readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : "";
}

TEST(LinuxPidPath, ReadsOwnExecutableAndTerminatesIt) {
  std::array<char, kPathBufferSize> buffer;
  // The filler makes the terminator count: in a zeroed buffer the string would end in the right
  // place even if none were written.
  buffer.fill('x');
  const std::string expected = selfExe();
  ASSERT_FALSE(expected.empty());
  const int n = linuxPidPath(getpid(), buffer.data(), kPathBufferSize);
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buffer.data()), expected);
}

TEST(LinuxPidPath, FailsForPidsWithoutAProcess) {
  std::array<char, kPathBufferSize> buffer{};
  // INT32_MIN gives the longest pid text, 11 characters; INT32_MAX is above any pid Linux hands
  // out.
  for (const std::int32_t pid : {-1, 0, INT32_MAX, INT32_MIN}) {
    EXPECT_LE(linuxPidPath(pid, buffer.data(), kPathBufferSize), 0) << pid;
  }
}

TEST(LinuxPidPath, PathThatFillsTheBufferIsNotTerminated) {
  const std::string expected = selfExe();
  // Exactly the path's length, so the link text takes every byte.
  const auto size = static_cast<std::uint32_t>(expected.size());
  std::string buffer(size, 'x');
  EXPECT_EQ(linuxPidPath(getpid(), buffer.data(), size),
            static_cast<int>(size));
  EXPECT_EQ(buffer, expected);
}

}  // namespace
}  // namespace census
