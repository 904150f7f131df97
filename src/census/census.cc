/*
 * Turns the platform's audio process objects into one Snapshot. currentSnapshot first asks whether
 * process objects are offered at all; if so, audioProcesses walks the id list and reads pid,
 * bundle id, path and running state for each object in list order. The small readers below it turn
 * a failed platform call into nullopt or an empty value, and the caller picks the default for the
 * field. No state is kept here between snapshots, so each one reads everything again.
 */
#include "census/census.h"

#include <array>
#include <cstring>

#include "snapshot/utf8.h"

namespace census {
namespace {

// Releases a string reference exactly once, whatever path the read takes.
class OwnedString {
 public:
  OwnedString(Platform& platform, StringRef string)
      : platform_(platform), string_(string) {}
  // Neither copied nor moved: two owners of one reference would release it twice.
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;
  OwnedString(OwnedString&&) = delete;
  OwnedString& operator=(OwnedString&&) = delete;
  ~OwnedString() {
    if (string_ != nullptr) platform_.releaseString(string_);
  }

 private:
  Platform& platform_;
  StringRef string_;
};

template <typename Value>
std::optional<Value> scalarProperty(Platform& platform, AudioObjectID object,
                                    std::uint32_t selector) {
  const AudioObjectPropertyAddress address = propertyAddress(selector);
  Value value = 0;
  // Passed as the room available in value; the status alone decides whether value is used.
  std::uint32_t size = sizeof value;
  if (platform.getPropertyData(object, address, size, &value) != kNoError) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

AudioObjectPropertyAddress propertyAddress(std::uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal,
          kAudioObjectPropertyElementMain};
}

std::vector<AudioObjectID> processObjectIDs(Platform& platform) {
  const AudioObjectPropertyAddress address =
      propertyAddress(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  // A failed size query gives an empty list, so the report still says supported, just with no
  // processes.
  if (platform.getPropertyDataSize(kAudioObjectSystemObject, address, size) !=
      kNoError) {
    return {};
  }
  // Whole ids only: a size of 9 bytes gives 9 / 4 = 2 ids, and a size of 3 gives none and ends
  // before the data read.
  const std::size_t count = size / sizeof(AudioObjectID);
  if (count == 0) return {};

  std::vector<AudioObjectID> ids(count, 0);
  std::uint32_t capacity = size;
  if (platform.getPropertyData(kAudioObjectSystemObject, address, capacity,
                               ids.data()) != kNoError) {
    return {};
  }
  // A list that shrank meanwhile leaves trailing zeros; they name no object
  // and drop out at their pid read.
  return ids;
}

std::optional<std::int32_t> int32Property(Platform& platform,
                                          AudioObjectID object,
                                          std::uint32_t selector) {
  return scalarProperty<std::int32_t>(platform, object, selector);
}

std::optional<std::uint32_t> uint32Property(Platform& platform,
                                            AudioObjectID object,
                                            std::uint32_t selector) {
  return scalarProperty<std::uint32_t>(platform, object, selector);
}

std::string stringProperty(Platform& platform, AudioObjectID object,
                           std::uint32_t selector) {
  const AudioObjectPropertyAddress address = propertyAddress(selector);
  StringRef string = nullptr;
  std::uint32_t size = sizeof string;
  const OSStatus status =
      platform.getPropertyData(object, address, size, &string);
  // Takes ownership before the status is looked at, because a failed read may still have handed
  // out a reference. It also holds the reference until stringBytes has returned its copy.
  const OwnedString owned(platform, string);
  if (status != kNoError || string == nullptr) return {};
  return repairUtf8(platform.stringBytes(string));
}

std::string executablePath(Platform& platform, std::int32_t pid) {
  std::array<char, kPathBufferSize> buffer{};
  // The result serves only as a success flag, with zero and negative values both meaning no path.
  // The length comes from the terminator found below.
  if (platform.pidPath(pid, buffer.data(), kPathBufferSize) < 1) return {};
  const void* end = std::memchr(buffer.data(), 0, buffer.size());
  // A path that fills the buffer may have been cut: a wrong path is worse
  // than none.
  if (end == nullptr) return {};
  const auto length =
      static_cast<std::size_t>(static_cast<const char*>(end) - buffer.data());
  return repairUtf8({buffer.data(), length});
}

std::vector<AudioProcess> audioProcesses(Platform& platform) {
  std::vector<AudioProcess> processes;
  for (const AudioObjectID object : processObjectIDs(platform)) {
    const std::optional<std::int32_t> pid =
        int32Property(platform, object, kAudioProcessPropertyPID);
    // Without a pid the object is left out and gets no further reads; the objects around it keep
    // their order.
    if (!pid) continue;
    std::string bundleId =
        stringProperty(platform, object, kAudioProcessPropertyBundleID);
    std::string path = executablePath(platform, *pid);
    // A failed read counts as running: hosts would rather over-report a
    // microphone in use than miss one.
    const std::optional<std::uint32_t> runningInput =
        uint32Property(platform, object, kAudioProcessPropertyIsRunningInput);
    // A missing value gives true, 0 gives false and any other number gives true. The test for a
    // missing value must come first, since it guards the dereference.
    processes.push_back({*pid, std::move(bundleId), std::move(path),
                         !runningInput || *runningInput != 0});
  }
  return processes;
}

Snapshot currentSnapshot(Platform& platform) {
  // Supported is false only here, which lets a reader tell a system without process objects from
  // one whose list is empty or could not be read.
  if (!platform.offersProcessObjects()) return {false, {}};
  return {true, audioProcesses(platform)};
}

}  // namespace census
