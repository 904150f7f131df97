#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "census/platform.h"

namespace census {

// One scripted process object. An absent value makes its read fail.
struct FakeObject {
  AudioObjectID id = 0;
  std::optional<std::int32_t> pid;
  std::optional<std::string> bundleId;
  std::optional<std::uint32_t> runningInput;
};

// A platform whose answers a test writes down beforehand, and which counts
// every call made to it and every string it hands out and gets back.
class FakePlatform final : public Platform {
 public:
  FakePlatform() = default;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;
  FakePlatform(FakePlatform&&) = delete;
  FakePlatform& operator=(FakePlatform&&) = delete;
  ~FakePlatform() override;

  // --- the script ---
  bool offers = true;
  std::vector<FakeObject> objects;
  OSStatus listSizeStatus = kNoError;
  std::optional<std::uint32_t> listSizeBytes;  // reported instead of the real
  OSStatus listDataStatus = kNoError;
  std::optional<std::size_t> listShrinksTo;  // entries left at the data read
  // Reads of (object, selector) that fail with this status.
  std::map<std::pair<AudioObjectID, std::uint32_t>, OSStatus> failures;
  // A failing bundle identifier read that still hands out a reference.
  bool failedStringReadHandsOutReference = false;
  // Executable path bytes per pid; a missing pid makes the lookup fail.
  std::map<std::int32_t, std::string> paths;
  // What fatalFailure says, from the report numbered `fatalFromReport` on
  // (counted by list size queries, from 1).
  const char* fatal = nullptr;
  int fatalFromReport = 1;

  // --- what happened ---
  int versionQuestions = 0;
  int calls = 0;  // every call, the version question included
  int stringsHandedOut = 0;
  int stringsReleased = 0;
  int badReleases = 0;      // releases of a reference not live
  bool recordReads = true;  // benchmarks turn this off
  std::vector<std::pair<AudioObjectID, std::uint32_t>> reads;
  std::vector<std::int32_t> pathLookups;

  [[nodiscard]] std::size_t liveStrings() const { return live_.size(); }

  OSStatus getPropertyDataSize(AudioObjectID object,
                               const AudioObjectPropertyAddress& address,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(AudioObjectID object,
                           const AudioObjectPropertyAddress& address,
                           std::uint32_t& size, void* data) override;
  std::string stringBytes(StringRef string) override;
  void releaseString(StringRef string) override;
  int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) override;
  [[nodiscard]] const char* fatalFailure() const override {
    return listQueries_ >= fatalFromReport ? fatal : nullptr;
  }

 private:
  bool systemIsAtLeast(SystemVersion version) override;
  [[nodiscard]] const FakeObject* find(AudioObjectID object) const;
  StringRef handOut(std::string text);

  std::set<const std::string*> live_;
  int listQueries_ = 0;
  // Position of each object by id, taken at every list size query: tests
  // change the script only between snapshots.
  std::unordered_map<AudioObjectID, std::size_t> index_;
};

}  // namespace census
