#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace census {

// Handles that close themselves, and what /proc says of a process, read
// from the kernel's own records: none of these asks another process's file
// system anything.

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) (void)close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(const std::string& path) : dir_(opendir(path.c_str())) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  Dir(Dir&&) = delete;
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (dir_ != nullptr) (void)closedir(dir_);
  }
  // Its descriptor, to look up names in it; -1 when it did not open.
  [[nodiscard]] int fd() const { return dir_ != nullptr ? dirfd(dir_) : -1; }
  // Where the next entry is, to go on from there later; and going there.
  [[nodiscard]] long tell() const {
    return dir_ != nullptr ? telldir(dir_) : 0;
  }
  void seek(long position) {
    if (dir_ != nullptr) seekdir(dir_, position);
  }
  // The next entry's name; empty at the end.
  std::string_view next() {
    if (dir_ == nullptr) return {};
    const dirent* entry = readdir(dir_);  // NOLINT(concurrency-mt-unsafe)
    return entry != nullptr ? entry->d_name : std::string_view{};
  }

 private:
  DIR* dir_;
};

// "/proc/PID" followed by `rest`.
std::string procPath(std::int32_t pid, std::string_view rest);

// A small regular file of /proc whole, up to `limit` bytes; nullopt when it
// cannot be read.
std::optional<std::string> readFile(const std::string& path, std::size_t limit);

// When the process started, in clock ticks after boot: with its pid, what
// tells it from a later process with the same pid. Nullopt once it is gone.
std::optional<std::uint64_t> processStartTime(std::int32_t pid);

// The last pid of the "NSpid:" line of a process's status: its pid in its
// innermost pid namespace; absent when it lives in ours alone.
std::optional<std::int32_t> innermostPid(std::string_view status);

}  // namespace census
