/*
 * Checks the parser on literal key files and the process lookup on cases that must give nothing.
 * The parser cases need no sandbox, so the positive path through a real sandbox's root is not
 * exercised here.
 */
#include "census/linux/sandbox_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace census {
namespace {

TEST(SandboxInfo, TakesTheApplicationsNameAlone) {
  struct Case {
    const char* name;
    const char* info;
    std::optional<std::string> id;
  };
  // Each entry holds a label, the file's text and the expected id; nullopt means no usable name.
  // The label is printed on failure, since all entries share one EXPECT_EQ.
  const std::vector<Case> cases = {
      {"as Flatpak writes it",
       "[Application]\nname=org.example.App\nruntime=org.example.Platform\n\n"
       "[Instance]\ninstance-id=123\n",
       "org.example.App"},
      {"spaces around the sign, a carriage return",
       "[Application]\n  name = org.example.App \r\n", "org.example.App"},
      {"a name in another group only", "[Runtime]\nname=org.example.Runtime\n",
       std::nullopt},
      {"another group after it changes nothing",
       "[Application]\nname=org.example.App\n[Context]\nname=other\n",
       "org.example.App"},
      {"given twice: the last", "[Application]\nname=a\nname=b\n", "b"},
      {"a comment, a key that only starts alike",
       "[Application]\n# name=no\nnames=no\nname=yes\n", "yes"},
      {"empty", "[Application]\nname=\n", std::nullopt},
      {"no groups at all", "name=org.example.App\n", std::nullopt},
      {"a group name that only starts alike",
       "[Application2]\nname=org.example.App\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flatpakAppName(c.info), c.id) << c.name;
  }
}

TEST(SandboxInfo, NoneOutsideASandbox) {
  if (access("/.flatpak-info", F_OK) == 0) {
    GTEST_SKIP() << "this test runs inside a Flatpak sandbox";
  }
  EXPECT_EQ(flatpakAppId(getpid()), std::nullopt);
  // This number lies far above the kernel's highest possible pid, 4194304, so no running process
  // can have it by chance.
  EXPECT_EQ(flatpakAppId(0x7ffffff0), std::nullopt);  // no such process
}

}  // namespace
}  // namespace census
