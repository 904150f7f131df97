#include "census/linux/safe_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "census/linux/proc_files.h"

namespace census {
namespace {

// What the table said stays only while nothing is mounted: a mount made
// after the table was read is known at the next question. Run in a child
// with a mount namespace of its own, so no mount is seen outside it.
TEST(SafeWalk, TheMountTableIsReadAgainAfterAMount) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 77: this machine cannot make the namespace or the mount.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(77);
    }
    char folder[] = "/tmp/mount-table-XXXXXX";
    if (mkdtemp(folder) == nullptr) _exit(77);
    MountTable mounts;
    const Fd root(open("/", O_PATH | O_CLOEXEC));
    const std::optional<int> rootMount = mountOf(root.get());
    if (!rootMount || mounts.kindOf(*rootMount) != MountKind::kKernelServed) {
      _exit(1);
    }
    if (mount("none", folder, "tmpfs", 0, nullptr) != 0) {
      rmdir(folder);
      _exit(77);
    }
    const Fd inside(open(folder, O_PATH | O_CLOEXEC));
    const std::optional<int> added = mountOf(inside.get());
    const bool known = added && *added != *rootMount &&
                       mounts.kindOf(*added) == MountKind::kKernelServed;
    umount(folder);
    rmdir(folder);
    _exit(known ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "a mount namespace or a tmpfs mount cannot be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the root's mount not known; 2: the new mount not known";
}

}  // namespace
}  // namespace census
