/*
 * Resolves paths and processes' executables to device and inode numbers, looking at the mount of
 * each opened file before asking for its metadata. An O_PATH descriptor pins the file, mountOf
 * reads its mount id from fdinfo, and MountTable turns that id into a kind from its cached copy of
 * mountinfo. walkTo does this step by step and follows symbolic links itself; the two public path
 * lookups differ in the file type they accept. Passing the same MountTable to successive lookups
 * reuses its cache.
 */
#include "census/linux/safe_walk.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "census/linux/pipewire_graph.h"
#include "census/linux/proc_files.h"

namespace census {
namespace {

// Each mount of a mount table's text, with whether a user's process
// serves it.
template <typename Visit>
void forEachMountIn(std::string_view rest, Visit visit) {
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // The file system type follows the " - " separator: in "36 35 98:0 / /mnt rw - fuse.x src rw"
    // the id is 36 and the text after the dash starts with "fuse".
    const std::size_t dash = line.find(" - ");
    const auto id = parseDecimal<int>(line.substr(0, line.find(' ')));
    if (dash == std::string_view::npos || !id) continue;
    visit(*id, line.substr(dash + 3).starts_with("fuse"));
  }
}

}  // namespace

std::optional<int> mountOf(int fd) {
  const std::optional<std::string> info =
      readFile("/proc/self/fdinfo/" + std::to_string(fd), 4096);
  if (!info) return std::nullopt;
  constexpr std::string_view kKey = "\nmnt_id:\t";
  // The added newline lets the key match on the first line too, but shifts positions by one, hence
  // the minus one below: a key at the very start gives 0, and its value begins at 0 + 9 - 1 = 8.
  const std::size_t at = ("\n" + *info).find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest =
      std::string_view(*info).substr(at + kKey.size() - 1);
  return parseDecimal<int>(rest.substr(0, rest.find('\n')));
}

std::optional<MountKind> mountKindIn(const std::string& mountinfo, int id) {
  const std::optional<std::string> table = readFile(mountinfo, 1U << 22U);
  if (!table) return std::nullopt;
  std::optional<MountKind> kind;
  forEachMountIn(*table, [&](int mount, bool userServed) {
    if (mount == id) {
      kind = userServed ? MountKind::kUserServed : MountKind::kKernelServed;
    }
  });
  return kind;
}

// Defined here because unique_ptr needs the complete Fd to destroy it, and the header only
// declares that type.
MountTable::MountTable() = default;
MountTable::~MountTable() = default;

std::optional<MountKind> MountTable::kindOf(int id) {
  refresh();
  const auto found = userServed_.find(id);
  if (found == userServed_.end()) return std::nullopt;
  return found->second ? MountKind::kUserServed : MountKind::kKernelServed;
}

void MountTable::refresh() {
  if (!file_ || file_->get() < 0) {
    file_ = std::make_unique<Fd>(
        open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    loaded_ = false;
  }
  if (file_->get() < 0) {
    userServed_.clear();
    return;
  }
  // The poll takes the change it reports, so one read follows each.
  pollfd changed{file_->get(), POLLPRI, 0};
  // The zero timeout makes this a check, not a wait. It comes before the read so that a mount made
  // during the read is reported at the next refresh.
  if (poll(&changed, 1, 0) > 0 &&
      (changed.revents & (POLLPRI | POLLERR)) != 0) {
    loaded_ = false;
  }
  if (loaded_) return;
  userServed_.clear();
  std::string table;
  constexpr std::size_t kLimit = 1U << 22U;
  std::array<char, 16384> chunk{};
  if (lseek(file_->get(), 0, SEEK_SET) != 0) return;
  for (;;) {
    const ssize_t got = read(file_->get(), chunk.data(), chunk.size());
    // Leaving early keeps loaded_ false and the map empty: every id is unlisted until a later call
    // reads the table in full.
    if (got < 0 || table.size() > kLimit) return;
    if (got == 0) break;
    table.append(chunk.data(), static_cast<std::size_t>(got));
  }
  forEachMountIn(
      table, [&](int id, bool userServed) { userServed_[id] = userServed; });
  loaded_ = true;
}

std::optional<FileId> executableOf(std::int32_t pid, MountTable& mounts) {
  const Fd exe(open(procPath(pid, "/exe").c_str(), O_PATH | O_CLOEXEC));
  if (exe.get() < 0) return std::nullopt;
  const std::optional<int> mount = mountOf(exe.get());
  // Decided before fstat, which may ask the file system; a mount the table does not list is
  // refused as well.
  if (!mount || mounts.kindOf(*mount) != MountKind::kKernelServed) {
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(exe.get(), &info) != 0) return std::nullopt;
  return FileId{major(info.st_dev), minor(info.st_dev), info.st_ino};
}

namespace {

// The file at `path`, walked as `socketFileAt` says.
std::optional<struct stat> walkTo(const std::string& path, MountTable& mounts) {
  if (!path.starts_with('/')) return std::nullopt;
  auto dir = std::make_unique<Fd>(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> todo;  // the steps left, the next one last
  const auto push = [&](std::string_view steps) {
    std::vector<std::string> parts;
    while (!steps.empty()) {
      const std::size_t slash = steps.find('/');
      const std::string_view part = steps.substr(0, slash);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      steps.remove_prefix(slash + 1);
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  int links = 0;
  while (!todo.empty()) {
    if (dir->get() < 0) return std::nullopt;
    const std::string step = std::move(todo.back());
    todo.pop_back();
    // O_NOFOLLOW opens a link itself, so that its target is walked step by step like the rest of
    // the path.
    auto next = std::make_unique<Fd>(
        openat(dir->get(), step.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next->get() < 0) return std::nullopt;
    const std::optional<int> mount = mountOf(next->get());
    if (!mount || mounts.kindOf(*mount) == MountKind::kUserServed) {
      return std::nullopt;
    }
    struct stat info {};
    if (fstat(next->get(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) {
      constexpr int kMaxLinks = 40;  // as the kernel allows
      std::array<char, 4096> target{};
      const ssize_t length =
          readlinkat(next->get(), "", target.data(), target.size());
      // A target that fills the buffer may have been cut short, so it is refused.
      if (++links > kMaxLinks || length <= 0 ||
          static_cast<std::size_t>(length) == target.size()) {
        return std::nullopt;
      }
      const std::string_view text(target.data(),
                                  static_cast<std::size_t>(length));
      // A relative target continues from dir, which is still the directory holding the link.
      if (text.starts_with('/')) {
        dir = std::make_unique<Fd>(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      push(text);
      continue;
    }
    if (todo.empty()) return info;
    dir = std::move(next);
  }
  // Reached when the steps run out without naming a file, as for "/" alone.
  return std::nullopt;
}

std::optional<FileId> fileOfKind(const std::string& path, unsigned kind,
                                 MountTable& mounts) {
  const std::optional<struct stat> info = walkTo(path, mounts);
  if (!info || (info->st_mode & S_IFMT) != kind) return std::nullopt;
  return FileId{major(info->st_dev), minor(info->st_dev), info->st_ino};
}

}  // namespace

std::optional<FileId> socketFileAt(const std::string& path,
                                   MountTable& mounts) {
  return fileOfKind(path, S_IFSOCK, mounts);
}

std::optional<FileId> regularFileAt(const std::string& path,
                                    MountTable& mounts) {
  return fileOfKind(path, S_IFREG, mounts);
}

}  // namespace census
