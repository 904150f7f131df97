/*
 * Builds the same synthetic processes in two forms, a scripted fake platform and a ready snapshot,
 * so benchmarks can run with or without the census step.
 */
#pragma once

#include <cstdint>
#include <string>

#include "census/fake_platform.h"
#include "snapshot/snapshot.h"

namespace census {

// A desktop-like process object: a reverse-DNS id and an absolute path.
inline std::string bundleIdFor(std::int32_t i) {
  return "org.example.App" + std::to_string(i);
}
inline std::string pathFor(std::int32_t i) {
  return "/Applications/Example " + std::to_string(i) +
         ".app/Contents/MacOS/Example";
}

inline void scriptObjects(FakePlatform& fake, std::int32_t count) {
  // Recording would make the fake's lists grow with each timed snapshot.
  fake.recordReads = false;
  fake.objects.clear();
  fake.paths.clear();
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t pid = 1000 + i;
    // Index 0 gives 0 (idle), 1 and 2 give non-zero (running); snapshotOf mirrors this with i % 3
    // != 0.
    fake.objects.push_back({static_cast<AudioObjectID>(100 + i), pid,
                            bundleIdFor(i), static_cast<std::uint32_t>(i % 3)});
    fake.paths[pid] = pathFor(i);
  }
}

inline Snapshot snapshotOf(std::int32_t count) {
  Snapshot snapshot{true, {}};
  for (std::int32_t i = 0; i < count; ++i) {
    snapshot.processes.push_back(
        {1000 + i, bundleIdFor(i), pathFor(i), i % 3 != 0});
  }
  return snapshot;
}

}  // namespace census
