// Runs many reports back to back, without the pause, so that a memory
// checker can watch the census and the writer over a long run:
//   census_soak fake COUNT     over a scripted platform of 20 objects
//   census_soak system COUNT   over the build's platform
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "census/census.h"
#include "census/fake_platform.h"
#include "driver/output.h"
#include "snapshot/json_line.h"

namespace {

void script(census::FakePlatform& fake) {
  for (std::int32_t i = 0; i < 20; ++i) {
    fake.objects.push_back(
        {static_cast<census::AudioObjectID>(100 + i),
         i % 7 == 6 ? std::nullopt : std::optional(1000 + i),
         i % 5 == 4 ? std::nullopt
                    : std::optional("org.app\xff" + std::to_string(i)),
         i % 3 == 2 ? std::nullopt : std::optional<std::uint32_t>(i % 2)});
    if (i % 4 != 3) fake.paths[1000 + i] = "/bin/app " + std::to_string(i);
  }
  fake.recordReads = false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs("usage: census_soak fake|system COUNT\n", stderr);
    return 2;
  }
  const std::string_view which = argv[1];
  const int count = std::atoi(argv[2]);
  census::FakePlatform fake;
  script(fake);
  census::Platform& platform = which == "fake"
                                   ? static_cast<census::Platform&>(fake)
                                   : census::systemPlatform();
  census::JsonLineEncoder encoder;
  for (int i = 0; i < count; ++i) {
    const std::string& line =
        encoder.encodeLine(census::currentSnapshot(platform));
    if (census::writeAll(STDOUT_FILENO, line) != census::WriteResult::kWritten)
      return 1;
  }
  return fake.liveStrings() == 0 ? 0 : 3;
}
