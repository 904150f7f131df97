/*
 * Reads a process's /proc link straight into the caller's buffer, with 0 for any failure.
 */
#include "census/linux/pid_path.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>

namespace census {

int linuxPidPath(std::int32_t pid, char* buffer, std::uint32_t size) {
  if (size == 0) return 0;
  // "/proc/" + at most 11 characters of pid + "/exe" + terminator.
  std::array<char, 32> link{};
  constexpr std::string_view kPrefix = "/proc/";
  constexpr std::string_view kSuffix = "/exe";
  char* cursor = kPrefix.copy(link.data(), kPrefix.size()) + link.data();
  cursor = std::to_chars(cursor, link.data() + link.size(), pid).ptr;
  // The zeros in link end the name, since neither copy nor to_chars writes a terminator.
  kSuffix.copy(cursor, kSuffix.size());

  const ssize_t length = readlink(link.data(), buffer, size);
  if (length <= 0) return 0;
  // With size 4, "/a/b" returns 4 and stays unterminated.
  if (static_cast<std::uint32_t>(length) < size) buffer[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace census
