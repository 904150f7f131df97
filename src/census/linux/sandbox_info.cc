/*
 * Finds which Flatpak application a process runs as, by reading the key file at the root of that
 * process's own file system. flatpakAppId opens the root, then the file relative to it, and has
 * onSafeMountOf check each descriptor before the next step uses it. The bytes read go to
 * flatpakAppName, a plain parser that touches no files.
 */
#include "census/linux/sandbox_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "census/linux/proc_files.h"
#include "census/linux/safe_walk.h"

namespace census {
namespace {

constexpr std::size_t kInfoLimit = std::size_t{64} * 1024;

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Whether `fd` lies on a mount that `pid`'s mount table lists and that no
// process serves.
bool onSafeMountOf(std::int32_t pid, int fd) {
  const std::optional<int> mount = mountOf(fd);
  if (!mount) return false;
  const std::optional<MountKind> kind =
      mountKindIn(procPath(pid, "/mountinfo"), *mount);
  // A mount missing from the table leaves `kind` empty, which never equals a value, so it is
  // refused like a FUSE one.
  return kind == MountKind::kKernelServed;
}

}  // namespace

std::optional<std::string> flatpakAppName(std::string_view info) {
  std::optional<std::string> name;
  bool inApplication = false;
  while (!info.empty()) {
    const std::string_view line = trimmed(info.substr(0, info.find('\n')));
    info.remove_prefix(std::min(info.size(), info.find('\n') + 1));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each header sets this afresh, so the next group ends the application's keys and a second
      // [Application] would resume them.
      inApplication = line == "[Application]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inApplication || equals == std::string_view::npos) continue;
    if (trimmed(line.substr(0, equals)) == "name") {
      name = std::string(trimmed(line.substr(equals + 1)));
    }
  }
  // Only the last value counts: `name=a` followed by `name=` yields nothing, not "a".
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> flatpakAppId(std::int32_t pid) {
  const Fd root(
      open(procPath(pid, "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0 || !onSafeMountOf(pid, root.get())) return std::nullopt;
  // O_PATH reads nothing and sets off no device or FIFO. With O_NOFOLLOW a symbolic link is opened
  // as itself, and the S_ISREG test below then refuses it.
  const Fd file(
      openat(root.get(), ".flatpak-info", O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0 || !onSafeMountOf(pid, file.get())) return std::nullopt;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  // Opened again through our own descriptor, no lookup in between.
  const Fd readable(
      open(("/proc/self/fd/" + std::to_string(file.get())).c_str(),
           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (readable.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  // The last request shrinks to the room left, so `text` never passes the limit: 16 full chunks of
  // 4096 fill it.
  while (text.size() < kInfoLimit) {
    const ssize_t n = read(readable.get(), chunk.data(),
                           std::min(chunk.size(), kInfoLimit - text.size()));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return flatpakAppName(text);
}

}  // namespace census
