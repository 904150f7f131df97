#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace census {

// Paths that another user's process can shape, walked without ever asking a
// file system that a process serves (FUSE): a lookup there may never
// return, and not even SIGKILL ends the wait.

// A file as the kernel names it: the device of its file system, as major
// and minor numbers, and its inode.
struct FileId {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The mount a descriptor's file is on, as /proc/self/fdinfo says: read from
// the kernel's own record, asking no file system.
std::optional<int> mountOf(int fd);

enum class MountKind { kKernelServed, kUserServed };

// What the mount table at `mountinfo` (a /proc/PID/mountinfo) says of mount
// `id`: served by the kernel, or by a user's process (FUSE). Nullopt when
// the table does not list it.
std::optional<MountKind> mountKindIn(const std::string& mountinfo, int id);

class Fd;

// Our own mount table, read again only when the kernel says it changed
// (a priority event on /proc/self/mountinfo, at each mount and unmount):
// a walk asks about every step's mount, and most walks find it the same.
class MountTable {
 public:
  MountTable();
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;
  MountTable(MountTable&&) = delete;
  MountTable& operator=(MountTable&&) = delete;
  ~MountTable();

  // What the table says of mount `id` now; nullopt where it lists none.
  std::optional<MountKind> kindOf(int id);

 private:
  void refresh();

  std::unique_ptr<Fd> file_;
  std::unordered_map<int, bool> userServed_;  // each mount, by its id
  bool loaded_ = false;
};

// The executable file a process runs, as the kernel holds it, asking no
// file system that a process serves: nullopt where it lies on one, or on a
// mount we cannot see.
std::optional<FileId> executableOf(std::int32_t pid, MountTable& mounts);

// The socket file at `path`, as stat() would find it, but walked one step
// at a time, each looked up in a directory known not to be on FUSE: a
// user's process can mount one, or link one, anywhere under a directory it
// owns, and a lookup there may never return, not even to SIGKILL. Nullopt
// where the path is not a socket, or leads onto FUSE.
std::optional<FileId> socketFileAt(const std::string& path, MountTable& mounts);

// Likewise, the regular file at `path`.
std::optional<FileId> regularFileAt(const std::string& path,
                                    MountTable& mounts);

}  // namespace census
